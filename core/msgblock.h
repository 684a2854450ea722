// Message blocks: the buffer type of every byte stream and datagram that
// moves between components. A message is a chain of MsgBlocks linked by
// their continuation field; each block is a readable window (read pointer
// to write pointer) inside a reference-counted MsgDataBlock. Whoever
// receives a chain owns it and frees it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/host/host_types.h"

struct MsgDataBlock;

struct MsgBlock {
  MsgBlock* next;          // owner-defined queue link; cleared in every copy
  MsgBlock* link2;         // second owner-defined link; cleared in every copy
  MsgBlock* cont;          // next block of the same message, null at the end
  uint8_t* rptr;           // first unread byte
  uint8_t* wptr;           // one past the last written byte
  uint32_t word6;          // not carried by a deep copy
  uint8_t userInfo[16];    // per-message information of the user; carried by copies
  uint32_t userWord;       // carried by copies
  MsgDataBlock* data;      // the data block the pointers point into
  uint32_t flags;          // bit 0: lives in the same allocation as its data block
  uint32_t word11;         // not carried by a deep copy
  alignas(8) uint8_t userArea[32];  // carried by copies; [0..8) receive time (host microseconds)
};

struct MsgDataBlock {
  uint8_t* base;     // first data byte
  uint8_t* limit;    // one past the last data byte
  int32_t refCount;  // message blocks that point at it
  uint8_t zero[10];
};

constexpr uint32_t kMsgBlockSameAllocation = 0x1;

// lmsd 186: -50 for a null out pointer, -108 when no memory.
LMSErr MsgBlock_Alloc(uint32_t size, uint32_t flags, MsgBlock** outBlock);
// lmsd 95
MsgBlock* MsgBlock_New(uint32_t size);
// lmsd 96: frees every block along the continuation links.
void MsgBlock_FreeChain(MsgBlock* chain);
// lmsd 135: readable bytes along the chain.
uint32_t MsgBlock_ChainLength(const MsgBlock* chain);
// lmsd 188
MsgDataBlock* MsgBlock_GetBuffer(MsgBlock* block, uint8_t** outLimit, uint32_t* outCapacity);
// lmsd 187: mode bit 0 copies the bytes, bit 1 coalesces into one block.
LMSErr MsgBlock_CopyChainMode(const MsgBlock* chain, uint32_t mode, MsgBlock** outCopy);
// lmsd 97, 98, 99
MsgBlock* MsgBlock_DupChain(const MsgBlock* chain);
MsgBlock* MsgBlock_CopyChain(const MsgBlock* chain);
MsgBlock* MsgBlock_CoalesceChain(const MsgBlock* chain);

// Readable length of one block.
inline uint32_t MsgBlock_Length(const MsgBlock* b) { return uint32_t(b->wptr - b->rptr); }
// Room left behind the write pointer of one block.
inline uint32_t MsgBlock_Room(const MsgBlock* b) { return uint32_t(b->data->limit - b->wptr); }

// Typed accessors of the user areas (byte copies: no alignment or aliasing
// assumptions). The receive time is the 64-bit host microsecond time at
// which a network component read the block.
inline void MsgBlock_SetRecvTime(MsgBlock* b, uint64_t micros) {
  std::memcpy(b->userArea, &micros, sizeof micros);
}
inline uint64_t MsgBlock_RecvTime(const MsgBlock* b) {
  uint64_t v;
  std::memcpy(&v, b->userArea, sizeof v);
  return v;
}

// Move-only owner of a chain for internal code: release() hands it over.
struct MsgChainDeleter {
  void operator()(MsgBlock* b) const { MsgBlock_FreeChain(b); }
};
using MsgChain = std::unique_ptr<MsgBlock, MsgChainDeleter>;

// ---------------------------------------------------------------------------
// RTP metadata words (receive and send paths). Each word has one meaning and
// one place; none overlaps the 64-bit receive time at userArea[0..8).
//   userInfo[0..4)    time word: receive, RTP timestamp relative to the stream
//                     clock's anchor; send, the packetizer's timestamp
//   userInfo[4..8)    sequence word (send path)
//   userInfo[8..12)   tick word: receive, arrival tick (60 Hz); send, marker
//   userInfo[12..16)  presentation time in RTP units at arrival (0: not playing)
//   userArea[8..12)   reorder stamp (relative timestamp while queued; 0: none)
//   userArea[12..16)  sender IPv4 address (host order; 0: unknown)
//   userArea[16..18)  sender port (host order)
// Coalescing copies (mode 2) do not carry these: stamp after coalescing.
namespace msgblock_detail {
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace msgblock_detail

inline void MsgBlock_SetRtpTime(MsgBlock* b, uint32_t v) { msgblock_detail::Put32(b->userInfo + 0, v); }
inline uint32_t MsgBlock_RtpTime(const MsgBlock* b) { return msgblock_detail::Get32(b->userInfo + 0); }
inline void MsgBlock_SetRtpSequenceWord(MsgBlock* b, uint32_t v) { msgblock_detail::Put32(b->userInfo + 4, v); }
inline uint32_t MsgBlock_RtpSequenceWord(const MsgBlock* b) { return msgblock_detail::Get32(b->userInfo + 4); }
inline void MsgBlock_SetRtpTick(MsgBlock* b, uint32_t v) { msgblock_detail::Put32(b->userInfo + 8, v); }
inline uint32_t MsgBlock_RtpTick(const MsgBlock* b) { return msgblock_detail::Get32(b->userInfo + 8); }
inline void MsgBlock_SetRtpArrivalPresentation(MsgBlock* b, uint32_t v) {
  msgblock_detail::Put32(b->userInfo + 12, v);
}
inline uint32_t MsgBlock_RtpArrivalPresentation(const MsgBlock* b) {
  return msgblock_detail::Get32(b->userInfo + 12);
}
inline void MsgBlock_SetRtpReorderStamp(MsgBlock* b, uint32_t v) { msgblock_detail::Put32(b->userArea + 8, v); }
inline uint32_t MsgBlock_RtpReorderStamp(const MsgBlock* b) { return msgblock_detail::Get32(b->userArea + 8); }
inline void MsgBlock_SetSender(MsgBlock* b, uint32_t ipv4, uint16_t port) {
  msgblock_detail::Put32(b->userArea + 12, ipv4);
  std::memcpy(b->userArea + 16, &port, sizeof port);
}
inline uint32_t MsgBlock_SenderAddress(const MsgBlock* b) { return msgblock_detail::Get32(b->userArea + 12); }
inline uint16_t MsgBlock_SenderPort(const MsgBlock* b) {
  uint16_t v;
  std::memcpy(&v, b->userArea + 16, sizeof v);
  return v;
}

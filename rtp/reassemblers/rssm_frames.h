// The base reassembler's packet records and its frame grouping, as plain
// records and functions with no host call (releasing a packet is the
// caller's routine), so that the rules can be driven directly and fuzzed.
//
// A frame is the run of packets with one timestamp that ends with a
// marker. Kept on purpose, and different from a literal reading:
//  - A packet whose timestamp differs from the frame being collected ends
//    that frame (incomplete: no marker came), and then its own marker ends
//    its own frame in the same call, so one lost marker costs at most the
//    next frame, never a cascade of late, incomplete single-packet frames.
//  - A packet whose sequence number does not follow the tail's (a late
//    one, or a duplicate of the tail) is released; its marker still ends
//    the frame.
//  - A packet is filled only when its RTP header (CSRCs and extension) and
//    the payload format's header fit inside it; otherwise -5402, so no
//    payload length can underflow.
//  - A frame that would pass a cap (packets or payload bytes) is dropped as
//    lost, and the rest of it (packets of the same timestamp up to its
//    marker) is released as it comes, so a timestamp that never ends
//    cannot grow memory and no truncated frame is handed on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sample_feed.h"
#include "platform/host/host_types.h"

struct MsgBlock;

constexpr uint32_t kRssmPacketMarker = 0x1;
constexpr uint32_t kRssmPacketExtraValid = 0x10000;

struct RTPRssmPacket {
  RTPRssmPacket* next;
  RTPRssmPacket* previous;
  MsgBlock* block;  // owned
  uint8_t filled;
  uint16_t sequence;
  uint32_t headerLength;         // RTP header with CSRCs and extension
  uint32_t payloadHeaderLength;  // the payload format's own header
  uint32_t payloadLength;
  SampleExtra extra;     // valid with kRssmPacketExtraValid
  int64_t time;          // high word: wrap count; low word: the timestamp
  uint32_t sampleFlags;  // OR-ed into the chunk's flags
  uint32_t packetFlags;  // bit 0 marker; bit 16 extra valid; others the format's
};

// Caps, with their defaults and the most a setting may raise them to.
struct RssmCaps {
  uint32_t framePackets;
  uint64_t frameBytes;
  uint32_t chunkBytes;
};
constexpr RssmCaps kRssmDefaultCaps{4096, 16u << 20, 16u << 20};
constexpr RssmCaps kRssmHardCaps{65536, kSampleMaxDataBytes, kSampleMaxDataBytes};

struct RTPRssmFrameList {
  bool haveLastSequence;
  uint16_t lastSequence;  // last packet of the previous frame
  uint32_t count;
  uint64_t bytes;  // payload bytes held
  RTPRssmPacket* head;
  RTPRssmPacket* tail;
  bool discarding;  // the rest of a dropped frame is being released
  int64_t discardTime;
};

struct RssmFrame {
  RTPRssmPacket* head;
  uint32_t flags;  // bit 0: incomplete
};

// What adding one packet completed: up to two frames, oldest first, and
// whether a frame over a cap was dropped.
struct RssmAddResult {
  RssmFrame frames[2];
  uint32_t count;
  bool dropped;
};

using RssmPacketRelease = void (*)(RTPRssmPacket* packet);

int64_t RssmExtendedTime(uint32_t timestamp, int32_t wrap);

// Fills the packet from the RTP packet bytes (the packet keeps its block
// and flags the caller set). 0, or -5402 when the headers do not fit.
LMSErr RssmFillPacket(RTPRssmPacket* p, const uint8_t* bytes, size_t length, uint32_t payloadHeaderLength,
                      uint32_t timestamp, int32_t wrap);

void RssmFrameList_Init(RTPRssmFrameList* list);
RssmAddResult RssmFrameList_Add(RTPRssmFrameList* list, RTPRssmPacket* p, const RssmCaps& caps,
                                RssmPacketRelease release);
// Releases the packets held (the last sequence number kept unless asked).
void RssmFrameList_Clear(RTPRssmFrameList* list, RssmPacketRelease release, bool forgetSequence);
// Releases every packet of a list following the next links.
void RssmReleaseList(RTPRssmPacket* head, RssmPacketRelease release);

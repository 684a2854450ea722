// RTPPacketQueue: message blocks holding RTP packets, kept in 16-bit serial
// order of their sequence numbers (read from the packet bytes). Intrusive:
// a queued block's `next` field links to the following block and `link2` to
// the preceding one; a block that leaves the queue has both cleared. No
// allocation per insertion.
#pragma once

#include <cstdint>

#include "core/msgblock.h"

struct RTPPacketQueue {
  uint32_t count;
  uint32_t received;    // insertions ever made (blocks freed as twins included)
  uint32_t outOfOrder;  // non-tail insertions not following the last inserted number
  uint16_t lastSequence;
  MsgBlock* head;
  MsgBlock* tail;
};

constexpr uint32_t kRtpQueueKeepBlocks = 0x1;

void RTPPacketQueue_Init(RTPPacketQueue* q);
// Takes ownership of the block; a block whose number equals the head's is freed.
void RTPPacketQueue_Insert(RTPPacketQueue* q, MsgBlock* block);
bool RTPPacketQueue_IsContiguous(const RTPPacketQueue* q);
MsgBlock* RTPPacketQueue_PopHead(RTPPacketQueue* q);
// Without kRtpQueueKeepBlocks the blocks are freed and null is returned;
// with it the blocks are handed back to the caller as a list in sequence
// order linked through `next` (the caller owns them). Counters are cleared.
MsgBlock* RTPPacketQueue_Reset(RTPPacketQueue* q, uint32_t keepFlags);
MsgBlock* RTPPacketQueue_Dispose(RTPPacketQueue* q, uint32_t keepFlags);
// Sequence numbers of head and tail (0 when empty).
uint16_t RTPPacketQueue_HeadSequence(const RTPPacketQueue* q);
uint16_t RTPPacketQueue_TailSequence(const RTPPacketQueue* q);

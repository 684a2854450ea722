/*
 * Keeps received packets in a doubly linked list ordered by 16-bit serial comparison, so that
 * numbers past the wrap at 65535 sort after those before it. An insertion tries the tail first,
 * then the head, and then walks back from the tail, which keeps a nearly ordered arrival cheap.
 * Insertions that do not extend the tail are also checked against the last inserted number to
 * count disorder. Packets leave singly at the head, or all together at a reset.
 */
#include "rtp/rtp_packet_queue.h"

#include "core/time_arith.h"
#include "rtp/rtp_header.h"

namespace {

MsgBlock*& Next(MsgBlock* b) { return b->next; }
MsgBlock*& Prev(MsgBlock* b) { return b->link2; }

void ClearLinks(MsgBlock* b) {
  Next(b) = nullptr;
  Prev(b) = nullptr;
}

// Links `block` right after `after` (which is in the queue).
void LinkAfter(RTPPacketQueue* q, MsgBlock* after, MsgBlock* block) {
  MsgBlock* following = Next(after);
  Prev(block) = after;
  Next(block) = following;
  Next(after) = block;
  if (following) Prev(following) = block; else q->tail = block;
}

// Has to run before lastSequence is overwritten. The cast wraps the expected number, so after
// 65535 it is 0.
void CountOutOfOrder(RTPPacketQueue* q, uint16_t s) {
  if (s != uint16_t(q->lastSequence + 1)) ++q->outOfOrder;
}

}  // namespace

void RTPPacketQueue_Init(RTPPacketQueue* q) { *q = RTPPacketQueue{}; }

void RTPPacketQueue_Insert(RTPPacketQueue* q, MsgBlock* block) {
  const uint16_t s = RTPBlockSequence(block);
  ++q->received;
  ClearLinks(block);
  if (q->head == nullptr) {
    q->head = q->tail = block;
    q->count = 1;
    q->lastSequence = s;
    return;
  }
  if (SeqCompare16(s, RTPBlockSequence(q->tail)) > 0) {
    LinkAfter(q, q->tail, block);
    ++q->count;
    q->lastSequence = s;
    return;
  }
  if (SeqCompare16(s, RTPBlockSequence(q->head)) < 0) {
    Next(block) = q->head;
    Prev(q->head) = block;
    q->head = block;
    ++q->count;
    CountOutOfOrder(q, s);
    q->lastSequence = s;
    return;
  }
  // The first smaller number found from the back marks the place. With 10, 12, 13 queued, 11
  // passes 13 and 12 and lands after 10. Equal numbers do not stop the walk, so a second 12 also
  // lands after 10, ahead of the first.
  for (MsgBlock* b = q->tail; b; b = Prev(b)) {
    if (SeqCompare16(RTPBlockSequence(b), s) < 0) {
      LinkAfter(q, b, block);
      ++q->count;
      CountOutOfOrder(q, s);
      q->lastSequence = s;
      return;
    }
  }
  // Same number as the head: nothing to place it after.
  MsgBlock_FreeChain(block);
  q->lastSequence = s;
}

bool RTPPacketQueue_IsContiguous(const RTPPacketQueue* q) {
  if (q->head == nullptr) return true;
  uint16_t previous = uint16_t(RTPBlockSequence(q->head) - 1);
  for (MsgBlock* b = q->head; b; b = b->next) {
    const uint16_t s = RTPBlockSequence(b);
    if (s != uint16_t(previous + 1)) return false;
    previous = s;
  }
  return true;
}

MsgBlock* RTPPacketQueue_PopHead(RTPPacketQueue* q) {
  MsgBlock* block = q->head;
  if (block == nullptr) return nullptr;
  q->head = Next(block);
  if (q->head) Prev(q->head) = nullptr; else q->tail = nullptr;
  --q->count;
  ClearLinks(block);
  return block;
}

MsgBlock* RTPPacketQueue_Reset(RTPPacketQueue* q, uint32_t keepFlags) {
  MsgBlock* list = q->head;
  // Back links are cleared up front, so a list handed back is linked through `next` alone.
  for (MsgBlock* b = list; b; b = Next(b)) Prev(b) = nullptr;
  if (!(keepFlags & kRtpQueueKeepBlocks)) {
    while (list) {
      MsgBlock* following = Next(list);
      Next(list) = nullptr;
      MsgBlock_FreeChain(list);
      list = following;
    }
  }
  *q = RTPPacketQueue{};
  return list;
}

MsgBlock* RTPPacketQueue_Dispose(RTPPacketQueue* q, uint32_t keepFlags) { return RTPPacketQueue_Reset(q, keepFlags); }

uint16_t RTPPacketQueue_HeadSequence(const RTPPacketQueue* q) { return q->head ? RTPBlockSequence(q->head) : 0; }
uint16_t RTPPacketQueue_TailSequence(const RTPPacketQueue* q) { return q->tail ? RTPBlockSequence(q->tail) : 0; }

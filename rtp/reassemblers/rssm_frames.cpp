/*
 * Parses RTP headers into packet records and groups the records into frames by timestamp and
 * marker. RssmFillPacket sets the sequence, lengths, time and marker flag that RssmFrameList_Add
 * relies on, so it has to run first. A packet given to the list leaves it either inside a frame in
 * the result or through the release routine. The last sequence number outlives its frame, so
 * Continuity can spot a gap between frames as well as inside one.
 */
#include "rtp/reassemblers/rssm_frames.h"

#include "core/time_arith.h"

namespace {

constexpr size_t kFixedHeader = 12;

uint16_t ReadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

RTPRssmPacket* TakeAll(RTPRssmFrameList* list) {
  RTPRssmPacket* head = list->head;
  list->head = list->tail = nullptr;
  list->count = 0;
  list->bytes = 0;
  return head;
}

// A completed frame: the previous number is the last one known, else the
// frame's first; the first packet that does not follow it marks the frame
// incomplete.
uint32_t Continuity(RTPRssmFrameList* list, const RTPRssmPacket* head) {
  uint16_t previous = list->haveLastSequence ? list->lastSequence : head->sequence;
  uint32_t flags = 0;
  const RTPRssmPacket* last = head;
  for (const RTPRssmPacket* p = head; p; p = p->next) {
    // The cast wraps at 16 bits, so 0 follows 65535 without a gap being flagged.
    if (p->sequence != uint16_t(previous + 1)) flags |= 1;
    previous = p->sequence;
    last = p;
  }
  list->lastSequence = last->sequence;
  list->haveLastSequence = true;
  return flags;
}

void Push(RssmAddResult* r, RTPRssmPacket* head, uint32_t flags) {
  // Two slots are enough for one Add: a changed timestamp can finish the old frame, and a marker
  // can then finish the new one.
  if (head && r->count < 2) r->frames[r->count++] = RssmFrame{head, flags};
}

void Append(RTPRssmFrameList* list, RTPRssmPacket* p) {
  p->next = nullptr;
  p->previous = list->tail;
  if (list->tail) {
    list->tail->next = p;
  } else {
    list->head = p;
  }
  list->tail = p;
  ++list->count;
  list->bytes += p->payloadLength;
}

}  // namespace

int64_t RssmExtendedTime(uint32_t timestamp, int32_t wrap) {
  return int64_t(uint64_t(uint32_t(wrap)) << 32 | timestamp);
}

LMSErr RssmFillPacket(RTPRssmPacket* p, const uint8_t* bytes, size_t length, uint32_t payloadHeaderLength,
                      uint32_t timestamp, int32_t wrap) {
  if (p == nullptr || bytes == nullptr || length < kFixedHeader) return kErrStreamBadData;
  size_t header = kFixedHeader + 4 * size_t(bytes[0] & 0x0F);
  // The extension's first four bytes must fit before its length word is read. With two CSRCs and
  // an extension of three words, header goes from 20 to 36.
  if (bytes[0] & 0x10) {
    if (header + 4 > length) return kErrStreamBadData;
    header += 4 + 4 * size_t(ReadBE16(bytes + header + 2));
  }
  // Testing header > length first keeps the subtraction from wrapping.
  if (header > length || length - header < payloadHeaderLength) return kErrStreamBadData;
  p->sequence = ReadBE16(bytes + 2);
  p->headerLength = uint32_t(header);
  p->payloadHeaderLength = payloadHeaderLength;
  p->payloadLength = uint32_t(length - header - payloadHeaderLength);
  p->time = RssmExtendedTime(timestamp, wrap);
  if (bytes[1] & 0x80) {
    p->packetFlags |= kRssmPacketMarker;
  } else {
    p->packetFlags &= ~kRssmPacketMarker;
  }
  return kErrNone;
}

void RssmFrameList_Init(RTPRssmFrameList* list) { *list = RTPRssmFrameList{}; }

RssmAddResult RssmFrameList_Add(RTPRssmFrameList* list, RTPRssmPacket* p, const RssmCaps& caps,
                                RssmPacketRelease release) {
  RssmAddResult r{};
  // Read now because some paths below release p before they need the marker.
  const bool marker = (p->packetFlags & kRssmPacketMarker) != 0;
  if (list->discarding) {
    if (p->time == list->discardTime) {
      if (marker) list->discarding = false;
      list->lastSequence = p->sequence;
      list->haveLastSequence = true;
      release(p);
      return r;
    }
    list->discarding = false;
  }
  if (list->head && p->time != list->tail->time) {
    // A new timestamp without a marker: the frame so far is over.
    RTPRssmPacket* frame = TakeAll(list);
    const RTPRssmPacket* last = frame;
    while (last->next) last = last->next;
    list->lastSequence = last->sequence;
    list->haveLastSequence = true;
    Push(&r, frame, 1);
  }
  if (list->tail && SeqCompare16(p->sequence, list->tail->sequence) <= 0) {
    release(p);
    if (marker) {
      RTPRssmPacket* frame = TakeAll(list);
      Push(&r, frame, Continuity(list, frame));
    }
    return r;
  }
  // Checked before the packet is linked, so a frame may reach a cap but not pass it: with
  // framePackets at 4096, the 4097th packet drops the whole frame. If that packet carries the
  // marker, nothing of the frame is left to discard.
  if (list->count + 1 > caps.framePackets || list->bytes + p->payloadLength > caps.frameBytes) {
    RssmReleaseList(TakeAll(list), release);
    list->lastSequence = p->sequence;
    list->haveLastSequence = true;
    list->discarding = !marker;
    list->discardTime = p->time;
    release(p);
    r.dropped = true;
    return r;
  }
  Append(list, p);
  if (marker) {
    RTPRssmPacket* frame = TakeAll(list);
    Push(&r, frame, Continuity(list, frame));
  }
  return r;
}

void RssmReleaseList(RTPRssmPacket* head, RssmPacketRelease release) {
  while (head) {
    // Read before the release, which may free the packet.
    RTPRssmPacket* next = head->next;
    head->next = head->previous = nullptr;
    release(head);
    head = next;
  }
}

void RssmFrameList_Clear(RTPRssmFrameList* list, RssmPacketRelease release, bool forgetSequence) {
  RssmReleaseList(TakeAll(list), release);
  list->discarding = false;
  if (forgetSequence) list->haveLastSequence = false;
}

/*
 * Collects interleaved speech packets into two groups, the current one and its neighbour, and
 * sends groups out as samples in frame order. QcelpStream_Add checks a packet's first octet, picks
 * a group by sequence distance, and flushes a group when it is complete or a later packet needs
 * its place. Where both groups are flushed, the older goes first to keep the output in order. A
 * packet's owner passes to an entry when it joins and is released when that group is cleared;
 * until then the adding code must release it.
 */
#include "rtp/reassemblers/qcelp_payload.h"

#include <cstring>

#include "core/lms_errors.h"

namespace {

void ClearGroup(QcelpGroup* g, const QcelpSink& sink) {
  for (QcelpEntry& e : g->entries)
    if (e.owner) sink.release(e.owner);
  *g = QcelpGroup{};
}

// Frames of an entry, counted by their rate octets up to its bytes; -5402
// for an invalid rate octet or a frame that passes the entry's end.
LMSErr CountFrames(const QcelpEntry& e, uint32_t* count) {
  uint32_t n = 0;
  for (uint32_t at = 0; at < e.bytesLeft; ++n) {
    const uint32_t size = Qcelp_FrameBytes(e.frames[at]);
    // at is below bytesLeft here, so the subtraction cannot wrap. An entry of 39 bytes holding a
    // 35-byte and a 4-byte frame counts 2.
    if (size == 0 || size > e.bytesLeft - at) return kErrStreamBadData;
    at += size;
  }
  *count = n;
  return kErrNone;
}

// Takes the entry's next frame into slot; erases the slot when the entry
// is missing or has no whole frame left.
LMSErr NextFrame(QcelpEntry* e, uint8_t* slot, QcelpStreamCounters* counters) {
  if (e->owner && e->bytesLeft > 0) {
    const uint32_t size = Qcelp_FrameBytes(e->frames[0]);
    if (size == 0) return kErrStreamBadData;
    if (size <= e->bytesLeft) {
      std::memcpy(slot, e->frames, size);
      e->frames += size;
      e->bytesLeft -= size;
      return kErrNone;
    }
    e->bytesLeft = 0;  // a cut frame: nothing more is read from this packet
  }
  slot[0] = kQcelpErasure;
  ++counters->erased;
  return kErrNone;
}

// s - base, modulo 65536.
uint16_t Ahead(uint16_t s, uint16_t base) { return uint16_t(s - base); }

bool Join(QcelpGroup* g, const QcelpSink& sink, void* owner, const uint8_t* frames, uint32_t bytes, uint16_t sequence,
          int64_t time, uint8_t index, uint8_t size, QcelpStreamCounters* counters) {
  if (g->entries[index].owner) {
    ++counters->duplicates;
    sink.release(owner);
    return false;
  }
  if (g->received == 0) {
    g->size = size;
    // The base is the sequence number of index 0, even if that packet has not arrived: sequence 2
    // with index 5 gives 65533.
    g->baseSequence = uint16_t(sequence - index);
  }
  ++g->received;
  g->entries[index] = QcelpEntry{owner, frames, bytes, time};
  return true;
}

// An empty group has size 0, so without the first test it would count as complete.
bool Complete(const QcelpGroup& g) { return g.received > 0 && g.received >= g.size; }

LMSErr FlushBoth(QcelpStream* s, const QcelpSink& sink, QcelpGroup* first, QcelpGroup* second) {
  LMSErr err = first ? QcelpGroup_Flush(first, sink, &s->counters) : kErrNone;
  if (!err && second) err = QcelpGroup_Flush(second, sink, &s->counters);
  // This releases packets already joined to either group, so callers release only a packet that
  // has not joined yet.
  if (err) QcelpStream_Clear(s, sink);
  return err;
}

}  // namespace

uint32_t Qcelp_FrameBytes(uint8_t rate) {
  switch (rate) {
    case 0:
      return 1;
    case 1:
      return 4;
    case 2:
      return 8;
    case 3:
      return 17;
    case 4:
      return 35;
    case kQcelpErasure:
      return 1;
    default:
      return 0;
  }
}

void QcelpStream_Init(QcelpStream* s) { *s = QcelpStream{}; }

void QcelpStream_Clear(QcelpStream* s, const QcelpSink& sink) {
  ClearGroup(&s->groups[0], sink);
  ClearGroup(&s->groups[1], sink);
}

LMSErr QcelpGroup_Flush(QcelpGroup* g, const QcelpSink& sink, QcelpStreamCounters* counters) {
  if (g->received == 0) {
    ClearGroup(g, sink);
    return kErrNone;
  }
  uint32_t first = 0;
  while (first < kQcelpMaxGroup && g->entries[first].owner == nullptr) ++first;
  if (first >= g->size) {  // only packets that announced a larger group
    ClearGroup(g, sink);
    return kErrNone;
  }
  uint32_t n = 0;
  LMSErr err = CountFrames(g->entries[first], &n);
  // Entry i begins with the group's frame i, so the time is moved back by that many frames: entry
  // 2 at time 10320 gives 10000.
  const int64_t groupTime = g->entries[first].time - int64_t(kQcelpSamplesPerFrame) * first;
  for (uint32_t k = 0; !err && n > 0 && k < g->size; ++k) {
    uint8_t* data = sink.begin(sink.context, n * kQcelpSlotBytes, groupTime + int64_t(k) * n * kQcelpSamplesPerFrame);
    if (data == nullptr) {
      err = kErrMemFull;
      break;
    }
    for (uint32_t m = 0; m < n && !err; ++m) {
      // With size 3 and n 4, sample 1 takes frames 4 to 7 from entries 1, 2, 0, 1; over the whole
      // group each entry is asked for n frames.
      const uint32_t j = k * n + m;
      err = NextFrame(&g->entries[j % g->size], data + m * kQcelpSlotBytes, counters);
    }
    const LMSErr sent = sink.end(sink.context);  // a failed sample is still handed back
    if (!err) err = sent;
    ++counters->samples;
  }
  if (!err) ++counters->groups;
  ClearGroup(g, sink);
  return err;
}

LMSErr QcelpStream_Add(QcelpStream* s, const QcelpSink& sink, void* owner, const uint8_t* payload, size_t size,
                       uint16_t sequence, int64_t time) {
  // 0xFF stands in for an empty payload so that payload[0] is not read. Octet 0x12 gives group
  // size 3 and index 2.
  const uint8_t octet = size > 0 ? payload[0] : 0xFF;
  const uint8_t groupSize = uint8_t(((octet >> 3) & 7) + 1);
  const uint8_t index = octet & 7;
  if (size == 0 || size - 1 > UINT32_MAX || groupSize > kQcelpMaxGroup || index >= groupSize) {
    ++s->counters.badPackets;
    sink.release(owner);
    QcelpStream_Clear(s, sink);
    return kErrStreamBadData;
  }
  const uint8_t* frames = payload + 1;
  const uint32_t bytes = uint32_t(size - 1);
  QcelpGroup* current = &s->groups[s->current];
  QcelpGroup* other = &s->groups[1 - s->current];
  auto join = [&](QcelpGroup* g) {
    return Join(g, sink, owner, frames, bytes, sequence, time, index, groupSize, &s->counters);
  };
  const uint16_t lc = current->size;
  // An empty current group takes any valid packet. The distance survives wraparound: base 65534
  // and sequence 0 give 2, inside a group of 3.
  if (current->received == 0 || Ahead(sequence, current->baseSequence) < lc) {
    if (join(current) && Complete(*current)) return FlushBoth(s, sink, other, current);
    return kErrNone;
  }
  const uint16_t ahead = Ahead(sequence, current->baseSequence);
  if (ahead < 2 * lc) {
    if (LMSErr err = FlushBoth(s, sink, other, nullptr)) {
      sink.release(owner);
      return err;
    }
    // The group just emptied becomes current, while the former current one stays open as the other
    // group for late packets.
    s->current = uint8_t(1 - s->current);
    join(&s->groups[s->current]);
    if (Complete(s->groups[s->current])) return FlushBoth(s, sink, &s->groups[1 - s->current], &s->groups[s->current]);
    return kErrNone;
  }
  const uint16_t behind = Ahead(current->baseSequence, sequence);
  // A late packet from just before the current group joins the other group, which is flushed alone
  // because it is older.
  if (behind >= 1 && behind <= lc) {
    if (join(other) && Complete(*other)) return FlushBoth(s, sink, other, nullptr);
    return kErrNone;
  }
  // The sequence jumped too far either way, so both groups are flushed as they stand and the
  // packet starts a new one.
  if (LMSErr err = FlushBoth(s, sink, other, current)) {
    sink.release(owner);
    return err;
  }
  join(current);
  if (Complete(*current)) return FlushBoth(s, sink, current, nullptr);
  return kErrNone;
}

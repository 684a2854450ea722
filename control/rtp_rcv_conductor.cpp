/*
 * Runs a set of RTP receive streams on top of a delegate conductor and decides when enough media
 * has arrived to report prerolled or started. Initialize copies the atom description, asks the
 * owner for a stream per 'mstr' atom and settles one buffer time for them. Preroll and Start set
 * playState and set the streams going; Idle must then keep being called, because its wait check
 * compares packet age or buffered amount with the buffer time or the wait record and sends the
 * completion note. Info requests that neither the conductor nor its streams take go on to the
 * delegate.
 */
#include "control/rtp_rcv_conductor.h"

#include <algorithm>
#include <cstring>

#include "control/base_rcv_conductor.h"
#include "core/atom_helpers.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/statistics.h"
#include "core/time_arith.h"
#include "core/time_map.h"

namespace {

using G = RTPRcvConductorGlobals;

constexpr FourCC kStreamAtom = FCC("mstr");
constexpr FourCC kMetaAtom = FCC("meta");
constexpr FourCC kBufferAtom = FCC("bufr");
// ORed into a time map segment's empty field when a non-empty segment comes later in the map.
constexpr int32_t kSegmentFollowedBit = 0x10000000;
// Least distance, in HostTicks units, between two waiting notes.
constexpr uint32_t kStatusTicks = 15;
constexpr int32_t kStatusWaiting = 12;

// ---- notifications ----------------------------------------------------------------------

void Notify(G* g, int32_t error, FourCC code, void* param) {
  ConductorNotify(g->h.delegate, g->set.proc, g->set.refcon, error, code, param);
}

void NotifyStatus(G* g, int32_t kind, int32_t value) {
  ConductorStatusNote note{kind, nullptr, value, nullptr};
  Notify(g, 0, kConductorNoteStatus, &note);
}

// The flag is set before the note goes out, so a receiver that calls back into Preroll or Start
// does not cause a second one.
void FirstStatus(G* g) {
  if (g->set.firstStatusSent) return;
  g->set.firstStatusSent = 1;
  NotifyStatus(g, 2, 3);
}

// ---- streams -------------------------------------------------------------------------------

template <class F>
void EachStream(G* g, F&& f) {
  // The ids are collected first and each stream is looked up again just before its call. A
  // callback may therefore add or remove streams: a removed one is skipped, and one added during
  // the walk is not visited.
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= RTPRcvStreamSet_Count(&g->set); ++i)
    if (RTPRcvStream* s = RTPRcvStreamSet_At(&g->set, i)) ids.push_back(s->streamId);
  for (uint32_t id : ids)
    if (RTPRcvStream* s = RTPRcvStreamSet_Find(&g->set, id)) f(s);
}

// ---- buffer time -------------------------------------------------------------------------------

int32_t FixedToMs(Fixed seconds) {
  // Clamping comes before the scaling, so a negative time gives 0 and the result fits 32 bits. For
  // example, 2.5 seconds is 0x28000 (163840), and 163840 * 1000 >> 16 is 2500 ms.
  const int64_t clamped = std::clamp<int64_t>(seconds, 0, int64_t(kRcvMaxBufferSeconds) << 16);
  return int32_t((clamped * 1000) >> 16);
}

// Offers a buffer time under a priority. A higher priority replaces the current time even with a
// shorter one, an equal priority can only lengthen it, and the forced priority always wins. With
// updateWait the wait record is adjusted by the same ranking, and with spread the streams receive
// the time now in force, which need not be the one offered.
void SetBuffer(G* g, Fixed time, int32_t priority, bool spread, bool updateWait) {
  if (priority > g->bufferPriority || (priority == g->bufferPriority && time > g->bufferTime) ||
      priority == kRcvBufferPriorityForced) {
    g->bufferTime = std::clamp<Fixed>(time, 0, Fixed(kRcvMaxBufferSeconds << 16));
    g->bufferMicros = RTPRcvBufferInMicroseconds(time);
    // Zero lets the next wait check report at once instead of sitting out the rest of the status
    // interval.
    g->nextStatusTick = 0;
    g->bufferPriority = priority;
  }
  if (updateWait && g->waitTime != nullptr) {
    const int32_t ms = FixedToMs(time);
    WaitTimeRecord* w = g->waitTime;
    // The record is ranked by waitPriority, apart from bufferPriority, because some callers change
    // the buffer without touching the record. The two priorities can therefore differ.
    if (priority > g->waitPriority || priority == kRcvBufferPriorityForced) {
      w->waitMs = ms;
      w->mediaDurationMs = ms;
      g->waitPriority = priority;
    } else if (priority == g->waitPriority) {
      w->waitMs = std::max(w->waitMs, ms);
      w->mediaDurationMs = std::max(w->mediaDurationMs, ms);
    }
  }
  // Runs even when the offer lost, so that a stream created meanwhile still gets the common time.
  if (spread) EachStream(g, [&](RTPRcvStream* s) { RTPRcvStream_SetBufferTime(s, g->bufferTime, g->bufferPriority, nullptr); });
}

// Reads the default from the component's own resource, a big-endian 32-bit count of tenths of a
// second. A count of 25 gives 25 * 65536 / 10 = 163840, which is 2.5 seconds in 16.16. A missing
// resource, or one shorter than four bytes, gives the built-in default.
Fixed DefaultBufferTime(G* g) {
  Handle h = nullptr;
  const Component self = HostComponentOfInstance(g->h.self);
  if (self == 0 || HostGetComponentResource(self, kBufferTimeResourceType, kBufferTimeResourceID, &h) != kErrNone ||
      h == nullptr)
    return kDefaultBufferTime;
  Fixed result = kDefaultBufferTime;
  if (HostHandleSize(h) >= 4) {
    const auto* b = reinterpret_cast<const uint8_t*>(*h);
    const uint32_t tenths = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    // The product is formed in 64 bits, as a large count would overflow 32 bits before the limit
    // is applied.
    result = Fixed(std::min<uint64_t>(uint64_t(tenths) * 0x10000 / 10, uint64_t(kRcvMaxBufferSeconds) << 16));
  }
  HostFreeHandle(h);
  return result;
}

// ---- play control ---------------------------------------------------------------------------

LMSErr StopEverything(G* g, uint32_t stream, uint32_t flags) {
  if (stream != 0) return kErrStreamNotImplemented;
  g->hasPrerollTime = 0;
  g->prerollTime = 0;
  g->set.playState = 0;
  LMSErr first = kErrNone;
  // A failing stream does not keep the others from being stopped. The first error is remembered
  // and returned, in which case the delegate's stop is not called.
  EachStream(g, [&](RTPRcvStream* s) {
    const LMSErr e = RTPRcvStream_Stop(s);
    if (first == kErrNone) first = e;
  });
  if (first != kErrNone) return first;
  return LMSErr(ConductorMapFanOutResult(ConductorStop(g->h.delegate, 0, flags)));
}

// Reports a refused play request through the notification the caller is waiting for. The call
// itself returns 0, so callers must look for the error in the note.
ComponentResult Refuse(G* g, FourCC code, int32_t error, uint32_t stream) {
  Notify(g, error, code, ConductorStreamIdParam(stream));
  return 0;
}

bool AnyReceived(G* g) {
  bool any = false;
  EachStream(g, [&](RTPRcvStream* s) { any = any || s->received; });
  return any;
}

// Tells whether the wait before playing is over. Without a wait record the buffer time decides, a
// wall-clock record uses its waitMs, and an instant-on record with a known preroll time compares
// buffered media instead of elapsed time. A record of another kind never ends the wait here.
bool WaitIsOver(G* g, uint64_t now) {
  const WaitTimeRecord* w = g->waitTime;
  auto olderThan = [&](uint64_t micros) {
    bool ready = false;
    EachStream(g, [&](RTPRcvStream* s) {
      // One stream with an old enough first packet is sufficient; the others may have received
      // nothing. The difference is taken as signed, so a first packet stamped later than now
      // counts as not old enough rather than as very old.
      if (s->received && int64_t(now - s->firstPacketTime) > int64_t(micros)) ready = true;
    });
    return ready;
  };
  if (w == nullptr) return olderThan(g->bufferMicros);
  const uint64_t waitMicros = uint64_t(std::max(w->waitMs, 0)) * 1000u;
  if (w->kind == kWaitKindWall) return olderThan(waitMicros);
  if (w->kind != kWaitKindInstantOn) return false;
  // With no preroll position there is nothing to measure the buffered media against, so the
  // instant-on wait falls back to elapsed time.
  if (!g->hasPrerollTime) return olderThan(waitMicros);
  const uint32_t preroll = uint32_t(uint64_t(g->prerollTime));
  // The record holds milliseconds while the buffered amount is compared in the conductor's time
  // scale. At a scale of 600, a media duration of 2000 ms becomes 1200 units.
  const uint32_t media = ConvertTimeValue(uint32_t(std::max(w->mediaDurationMs, 0)), 1000, g->set.timeScale);
  bool ready = false;
  uint32_t best = 0;
  bool anyAmount = false;
  EachStream(g, [&](RTPRcvStream* s) {
    if (!s->received) return;
    uint32_t amount = 0;
    if (RTPRcvStream_GetInfo(s, kRcvInfoBufferedAmount, &amount) != kErrNone) return;
    if (!anyAmount || amount > best) best = amount;
    anyAmount = true;
  });
  // The furthest stream must lie more than the media duration beyond the preroll time. With a
  // preroll time of 1200 and a duration of 1200 units, 2400 is not enough and 2401 is. Testing
  // best > preroll first keeps the unsigned subtraction from wrapping.
  if (anyAmount && best > preroll && best - preroll > media) ready = true;
  return ready;
}

// Completes a pending preroll (state 1 to 2) or start (state 3 to 4) once the wait is over, and
// otherwise sends a waiting status now and then. The state changes before the note is sent, so a
// receiver that calls back, for instance to start after a preroll, finds the new state.
void WaitCheck(G* g) {
  const uint64_t now = HostMicrosecondClock();
  if (WaitIsOver(g, now)) {
    g->readyTime = now;
    // The wait is measured from prerollStart, which Preroll sets, or Start when no preroll came
    // before it.
    g->actualWait = int32_t(std::min<uint64_t>((now - g->prerollStart) / 1000, INT32_MAX));
    if (g->set.playState == 1) {
      g->set.playState = 2;
      Notify(g, 0, kConductorNotePrerolled, nullptr);
    } else if (g->set.playState == 3) {
      g->set.playState = 4;
      Notify(g, 0, kConductorNoteStarted, nullptr);
    }
    return;
  }
  const uint32_t ticks = HostTicks();
  // SeqCompare32 orders the ticks across a wrap of the 32-bit counter, which a plain comparison
  // would get wrong.
  if (g->nextStatusTick != 0 && SeqCompare32(ticks, g->nextStatusTick) < 0) return;
  // Nothing is reported before the first packet, and the tick is left alone so that the first
  // packet brings a status at the very next check.
  if (!AnyReceived(g)) return;
  g->nextStatusTick = ticks + kStatusTicks;
  // Zero means "report at once", so a sum that wraps to zero is moved to 1. For example,
  // 0xFFFFFFF1 + 15 is 0 in 32 bits.
  if (g->nextStatusTick == 0) g->nextStatusTick = 1;
  NotifyStatus(g, kStatusWaiting, 0);
}

// ---- time map ---------------------------------------------------------------------------------

LMSErr BuildTimeMap(G* g, Handle editList) {
  Handle map = nullptr;
  if (LMSErr err = TimeMap_Build(editList, &map)) return err;
  const size_t size = HostHandleSize(map);
  uint32_t count = 0;
  if (size >= sizeof count) std::memcpy(&count, *map, sizeof count);
  // The map is a 32-bit count followed by the segments. The count is limited to what the handle
  // can hold; in a handle too short for the count it stays 0, so the wrapped subtraction has no
  // effect.
  const size_t segments = std::min<size_t>(count, (size - sizeof count) / sizeof(TimeMapSegment));
  auto at = [&](size_t i) { return reinterpret_cast<TimeMapSegment*>(*map + sizeof count + i * sizeof(TimeMapSegment)); };
  for (size_t i = 0; i < segments; ++i) {
    TimeMapSegment seg;
    // Segments are copied out and back because they begin four bytes into the handle, where their
    // alignment is not assured.
    std::memcpy(&seg, at(i), sizeof seg);
    seg.mediaStart = seg.start;
    seg.mediaEnd = seg.end;
    bool followed = false;
    for (size_t j = i + 1; j < segments && !followed; ++j) {
      TimeMapSegment next;
      std::memcpy(&next, at(j), sizeof next);
      // Only segments ahead are tested, and this loop has not yet put the followed bit into their
      // empty field.
      followed = !TimeMap_IsSegmentEmpty(&next);
    }
    if (followed) seg.empty |= kSegmentFollowedBit;
    std::memcpy(at(i), &seg, sizeof seg);
  }
  if (g->set.timeMap != nullptr) HostFreeHandle(g->set.timeMap);
  g->set.timeMap = map;
  return kErrNone;
}

// Copies one segment out of the stored map. It returns false without a map, for a negative index,
// or when the segment would reach past the end of the handle.
bool SegmentAt(const G* g, int32_t index, TimeMapSegment* out) {
  if (g->set.timeMap == nullptr || index < 0) return false;
  const size_t size = HostHandleSize(g->set.timeMap);
  const size_t offset = sizeof(uint32_t) + size_t(index) * sizeof(TimeMapSegment);
  if (offset + sizeof(TimeMapSegment) > size) return false;
  std::memcpy(out, *g->set.timeMap + offset, sizeof *out);
  return true;
}

// ---- statistics ---------------------------------------------------------------------------------

void WriteEntry(G* g, const LMSStatRequest* q, HostAtom parent, FourCC tag, int32_t value, FourCC format,
                const char* name) {
  LMSStatEntrySpec e{};
  e.container = q->container;
  e.parent = parent;
  e.tag = tag;
  e.value = &value;
  e.valueSize = 4;
  e.format = format;
  e.units = 0;
  e.flags = q->flags;
  e.name = name;
  e.nameLength = int32_t(std::strlen(name));
  e.component = g->h.self;
  LMSStatWriteEntry(&e);
}

// Writes one wait statistic under parent, or a set of them for 'all ', by calling itself with the
// single tags. Values held in the wait record are left out when there is no record, while the two
// measured waits are written regardless. Unknown tags write nothing.
void WriteConductorEntry(G* g, const LMSStatRequest* q, HostAtom parent, FourCC tag) {
  const WaitTimeRecord* w = g->waitTime;
  switch (tag) {
    case FCC("iomd"):
      if (w) WriteEntry(g, q, parent, tag, int32_t(w->kind), kStatFormatOSType, "start mode");
      break;
    case FCC("iomf"):
      if (w) WriteEntry(g, q, parent, tag, int32_t(w->reason), kStatFormatOSType, "startmode reason");
      break;
    case FCC("iomw"):
      if (w) WriteEntry(g, q, parent, tag, w->waitMs, kStatFormatSInt32, "start mode duration");
      break;
    case FCC("iomm"):
      if (w) WriteEntry(g, q, parent, tag, w->mediaDurationMs, kStatFormatSInt32, "start mode media dur");
      break;
    case FCC("ioma"):
      WriteEntry(g, q, parent, tag, g->actualWait, kStatFormatSInt32, "actual wait");
      break;
    case FCC("iome"):
      WriteEntry(g, q, parent, tag, g->trafficWait, kStatFormatSInt32, "actual wait (traffic alrt)");
      break;
    case FCC("iomt"):
      if (w) WriteEntry(g, q, parent, tag, w->roundTripMs, kStatFormatSInt32, "rtt");
      break;
    case FCC("all "):
      WriteConductorEntry(g, q, parent, FCC("iomd"));
      // An instant-on wait is described by its media duration, other kinds by their reason and
      // wall-clock duration.
      if (w != nullptr && w->kind == kWaitKindInstantOn) {
        WriteConductorEntry(g, q, parent, FCC("iomm"));
      } else {
        WriteConductorEntry(g, q, parent, FCC("iomf"));
        WriteConductorEntry(g, q, parent, FCC("iomw"));
      }
      WriteConductorEntry(g, q, parent, FCC("ioma"));
      WriteConductorEntry(g, q, parent, FCC("iome"));
      WriteConductorEntry(g, q, parent, FCC("iomt"));
      break;
    default:
      break;
  }
}

// Finds the stream's atom or inserts it, so that repeated requests on one container add to the
// same atom. Returns 0 if it cannot be inserted.
HostAtom StreamStatAtom(const LMSStatRequest* q, uint32_t streamId) {
  HostAtom atom = HostAtomFindChildByID(q->container, q->parent, kStatStreamAtom, streamId, nullptr);
  if (atom != 0) return atom;
  if (HostAtomInsertChild(q->container, q->parent, kStatStreamAtom, streamId, 0, 0, nullptr, &atom) != kErrNone)
    return 0;
  return atom;
}

ComponentResult Statistics(G* g, const LMSStatRequest* q) {
  if (q == nullptr || q->container == nullptr) return kErrParam;
  bool answered = false;
  EachStream(g, [&](RTPRcvStream* s) {
    const HostAtom atom = StreamStatAtom(q, s->streamId);
    if (atom == 0) return;
    // The stream gets a copy of the request that points at its own atom; the caller's request
    // stays as it was for the next stream.
    LMSStatRequest sub = *q;
    sub.parent = atom;
    if (RTPRcvStream_GetInfo(s, kRcvInfoStatistics, &sub) == kErrNone) answered = true;
    // The conductor's values are repeated under each stream's atom but do not count as an answer.
    // If no stream answers, the caller gets an error and can turn to the delegate.
    WriteConductorEntry(g, q, atom, q->key);
  });
  return answered ? 0 : kErrStreamUnsupported;
}

// ---- selectors --------------------------------------------------------------------------------

ComponentResult Rcv_Open(G*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReceiveConductorType, sizeof(G), &storage);
  auto* g = static_cast<G*>(storage);
  if (g == nullptr) return err;
  if (LMSErr e = RTPRcvStreamSet_Init(&g->set)) return e;
  g->set.outermost = self;
  g->startKindOverride = 0;
  return err;
}

ComponentResult Rcv_Close(G* g) {
  // Without a record there is nothing to release.
  if (g == nullptr) return 0;
  while (RTPRcvStreamSet_Count(&g->set) > 0) {
    RTPRcvStream* s = RTPRcvStreamSet_At(&g->set, 1);
    // The stream leaves the set before it is disposed, so a lookup made during the disposal cannot
    // return it.
    DynArray_Remove(&g->set.streams, 1);
    RTPRcvStream_Dispose(s);
  }
  if (g->meta != nullptr) HostDisposeAtomContainer(g->meta);
  g->meta = nullptr;
  RTPRcvStreamSet_Dispose(&g->set);
  if (g->description != nullptr) HostFreeHandle(g->description);
  g->description = nullptr;
  if (g->waitTime != nullptr) WaitTimeRecord_Release(g->waitTime);
  g->waitTime = nullptr;
  // Comes last, because everything above still reads the record.
  return CloseRecord(&g->h);
}

ComponentResult Rcv_Version(G*) { return kConductorVersion; }

ComponentResult Rcv_Target(G* g, ComponentInstance target) {
  g->h.target = target;
  // Stream requests and the description's metadata are addressed to the outermost instance, so a
  // conductor built on this one gets to see them first.
  g->set.outermost = target;
  return ComponentTarget(g->h.delegate, target);
}

// Takes over the parameters, initializes the delegate and then, if a description is given, has its
// streams created. With no data it succeeds without streams, which can be added later. The later
// steps depend on the order: the streams must exist before their buffer times are compared.
ComponentResult Rcv_Initialize(G* g, ConductorInitParams* p) {
  if (p == nullptr) return kErrParam;
  g->set.timeBase = p->timeBase;
  g->set.timeScale = p->timeScale;
  g->set.proc = p->proc;
  g->set.refcon = p->refcon;
  g->set.conductorFlags = p->flags;
  g->set.initWord6 = uint32_t(p->reserved6);
  SetBuffer(g, DefaultBufferTime(g), kRcvBufferPriorityDefault, false, false);
  if (p->waitTime != nullptr && p->waitTime != g->waitTime) {
    if (g->waitTime != nullptr) WaitTimeRecord_Release(g->waitTime);
    // The record is shared and counted, and this conductor holds one reference until it is
    // replaced or the conductor closes.
    WaitTimeRecord_Retain(p->waitTime);
    g->waitTime = p->waitTime;
  }
  ConductorInitParams base = *p;
  base.flags = (p->flags | kConductorFlagFromRTPReceive) & ~kConductorFlagChildMode;
  if (ComponentResult err = ConductorInitialize(g->h.delegate, &base); err != 0) return err;

  if (p->proc == nullptr) return kErrParam;
  if (p->dataType == kConductorDataNone) return 0;
  if (p->dataType != kConductorDataAtoms || p->data == nullptr) return kErrStreamNoComponent;
  const auto* atoms = static_cast<const ConductorAtomData*>(p->data);
  if (atoms->container == nullptr) return kErrParam;
  g->hasDescription = 1;
  if (g->waitTime != nullptr) ChooseWaitPolicy(g->waitTime, 0);
  Handle copy = nullptr;
  // The description is duplicated because the conductor keeps it beyond this call. The parent atom
  // stays valid, as the copy has the same layout.
  if (LMSErr err = HostDuplicateHandle(atoms->container, &copy)) return err;
  if (g->description != nullptr) HostFreeHandle(g->description);
  g->description = copy;
  g->parent = atoms->parent;
  // While this is set, Rcv_NewStream does not spread each new stream's buffer time; one pass below
  // does it for all. Each exit from here on has to clear it.
  g->initializing = 1;

  const int32_t count = HostAtomCountChildrenOfType(copy, g->parent, kStreamAtom);
  // The index is passed as 16 bits, so the loop ends at 0xFFFF rather than wrapping.
  for (int32_t i = 1; i <= count && i <= 0xFFFF; ++i) {
    const HostAtom stream = HostAtomFindChildByIndex(copy, g->parent, kStreamAtom, uint16_t(i), nullptr);
    if (stream == 0) continue;
    ConductorAtomData data{copy, stream};
    ConductorNewStreamRequest request{kConductorDataAtoms, &data, kRcvAtomDataSize, g->set.outermost, 0, 0};
    // The stream is not created here. The owner gets the atom and the instance to use, and a
    // stream it makes comes in through Rcv_NewStream. The first refusal ends the initialization.
    const int32_t err = g->set.proc(0, kConductorNoteNewStreamRequest, &request, g->set.refcon);
    if (err != 0) {
      g->initializing = 0;
      return err;
    }
  }
  if (const HostAtom meta = HostAtomFindChildByIndex(copy, g->parent, kMetaAtom, 1, nullptr); meta != 0) {
    ConductorAtomData data{copy, meta};
    // Sent through the outermost instance, from which it can come back to Rcv_SetInfo here, where
    // the atoms are copied.
    ConductorSetInfo(g->set.outermost, 0, kRcvCondInfoMeta, &data);
  }
  // The buffer time: the streams' atoms, then the description's own.
  Fixed time = g->bufferTime;
  int32_t priority = g->bufferPriority;
  EachStream(g, [&](RTPRcvStream* s) {
    Fixed t = 0;
    int32_t pr = 0;
    RTPRcvStream_GetBufferTime(s, &t, &pr);
    // Once the priority in hand is the atom's, a longer time replaces a shorter one, so stream
    // times of 2 s and then 5 s leave 5 s.
    if (pr > priority || (priority == kRcvBufferPriorityAtom && t > time)) {
      time = t;
      priority = pr;
    }
  });
  // The container stays locked while bufr points into it.
  HostAtomLockContainer(copy);
  int32_t size = 0;
  Ptr bufr = FindChildData(copy, g->parent, kBufferAtom, 1, &size);
  // The atom counts only at exactly eight bytes, and the time is its second half.
  if (bufr != nullptr && size == 8) {
    Fixed value = 0;
    std::memcpy(&value, bufr + 4, sizeof value);
    if (priority < kRcvBufferPriorityAtom || (priority == kRcvBufferPriorityAtom && value > time)) {
      time = value;
      priority = kRcvBufferPriorityAtom;
    }
  }
  HostAtomUnlockContainer(copy);
  SetBuffer(g, time, priority, true, true);
  if (p->editList != nullptr) {
    if (LMSErr err = BuildTimeMap(g, p->editList)) {
      g->initializing = 0;
      return err;
    }
  }
  // The duration note is left to the first Idle rather than sent from inside this call.
  g->durationPending = 1;
  g->initializing = 0;
  return 0;
}

ComponentResult Rcv_SetNotificationProc(G* g, ConductorNotificationProc proc, uintptr_t refcon) {
  g->set.proc = proc;
  g->set.refcon = refcon;
  return ConductorSetNotificationProc(g->h.delegate, proc, refcon);
}

ComponentResult Rcv_Preroll(G* g, uint32_t stream, const int64_t* timePtr, Fixed rate, uint32_t flags) {
  const int64_t time = timePtr != nullptr ? *timePtr : 0;
  if (stream != 0 || rate != kConductorRateOne) return Refuse(g, kConductorNotePrerolled, kErrStreamNotImplemented, stream);
  if (g->set.playState != 0 && g->set.playState != 2) return Refuse(g, kConductorNotePrerolled, kErrStreamState, stream);
  if (g->set.playState == 2) {
    if (g->hasPrerollTime && g->prerollTime != time) {
      Notify(g, 0, kConductorNotePrerolled, nullptr);
      return 0;
    }
    StopEverything(g, 0, flags);
  }
  // These fields are set after any stop above, since stopping clears the play state and the
  // preroll time.
  g->prerollStart = HostMicrosecondClock();
  g->set.playState = 1;
  g->hasPrerollTime = 1;
  g->prerollTime = time;
  if (g->set.timeMap != nullptr) {
    const int32_t index = TimeMap_FindSegmentAtTime(g->set.timeMap, &time);
    TimeMapSegment segment{};
    // A time outside the map has no media to wait for, so the preroll completes at once and the
    // streams are not started on it.
    if (index < 0 || !SegmentAt(g, index, &segment)) {
      g->set.playState = 2;
      Notify(g, 0, kConductorNotePrerolled, nullptr);
      return 0;
    }
    g->set.segmentIndex = index;
    EachStream(g, [&](RTPRcvStream* s) {
      s->editIndex = index;
      // The streams must have their edit before they are prerolled below.
      RTPRcvStream_SetEdit(s, &segment);
    });
  }
  FirstStatus(g);
  LMSErr err = kErrNone;
  EachStream(g, [&](RTPRcvStream* s) {
    // After the first failure the remaining streams are not prerolled. The cleanup below then
    // stops them all, including those already running, and the error goes out in the note.
    if (err == kErrNone) err = RTPRcvStream_Preroll(s, &time, kConductorRateOne, flags);
  });
  if (err == kErrNone) {
    const ComponentResult r = ConductorMapFanOutResult(ConductorPreroll(g->h.delegate, 0, &time, kConductorRateOne, flags));
    err = LMSErr(r);
  }
  if (err != kErrNone) {
    StopEverything(g, 0, flags);
    Notify(g, err, kConductorNotePrerolled, nullptr);
  }
  return 0;
}

// Starts from idle or after a completed preroll; any other state is refused. Success is not
// reported here: state 3 makes the wait check in Idle send the started note.
ComponentResult Rcv_Start(G* g, uint32_t stream, uint32_t flags) {
  if (stream != 0) return Refuse(g, kConductorNoteStarted, kErrStreamNotImplemented, stream);
  if (g->set.playState != 0 && g->set.playState != 2) return Refuse(g, kConductorNoteStarted, kErrStreamState, stream);
  // Without a preroll the measured wait begins here; after one, the preroll's start time is kept.
  if (g->set.playState == 0) g->prerollStart = HostMicrosecondClock();
  g->set.playState = 3;
  FirstStatus(g);
  LMSErr err = kErrNone;
  EachStream(g, [&](RTPRcvStream* s) {
    if (err == kErrNone) err = RTPRcvStream_Start(s, flags);
  });
  if (err == kErrNone) err = LMSErr(ConductorMapFanOutResult(ConductorStart(g->h.delegate, 0, flags)));
  if (err != kErrNone) {
    StopEverything(g, 0, flags);
    Notify(g, err, kConductorNoteStarted, nullptr);
  }
  return 0;
}

ComponentResult Rcv_Stop(G* g, uint32_t stream, uint32_t flags) {
  const LMSErr err = StopEverything(g, stream, flags);
  Notify(g, err, kConductorNoteStopped, ConductorStreamIdParam(stream));
  return 0;
}

ComponentResult Rcv_Idle(G* g, uint32_t stream, const int64_t* time, uint32_t idleFlags, uint32_t* outFlags) {
  if (outFlags != nullptr) *outFlags = 0;
  if (g->durationPending && g->set.proc != nullptr) {
    // Cleared before the note is sent, so an Idle made from the receiver does not repeat it.
    g->durationPending = 0;
    ConductorDurationNote d{0, g->set.timeScale, kConductorDurationIndefinite};
    Notify(g, 0, kConductorNoteDuration, &d);
  }
  // Only states 1 and 3 have a completion to report, so a stopped or running conductor skips the
  // check.
  if (g->set.playState == 1 || g->set.playState == 3) WaitCheck(g);
  NetHolder_Idle(&g->set.holder);
  return ConductorIdle(g->h.delegate, stream, time, idleFlags, outFlags);
}

ComponentResult Rcv_SetPreferredRate(G*, Fixed rate, uint32_t) { return ConductorCheckPreferredRate(rate); }
ComponentResult Rcv_GetPreferredRate(G*, Fixed* out) {
  if (out != nullptr) *out = kConductorRateOne;
  return 0;
}

ComponentResult Rcv_SetTimeBase(G* g, ConductorTimeBase tb) {
  g->set.timeBase = tb;
  return ConductorSetTimeBase(g->h.delegate, tb);
}
ComponentResult Rcv_SetTimeScale(G* g, uint32_t scale) {
  g->set.timeScale = scale;
  return ConductorSetTimeScale(g->h.delegate, scale);
}

// Creates a stream with the conductor's flags, start kind and buffer time added to the caller's
// values. The set owns it only once it has been appended; if that fails it is disposed here.
ComponentResult Rcv_NewStream(G* g, uint32_t id, FourCC type, void* data, uint32_t size, uint32_t flags) {
  RTPRcvStreamCreate params{&g->set, type, data, size, flags | g->set.conductorFlags, g->startKindOverride,
                            g->bufferTime, id};
  RTPRcvStream* s = nullptr;
  if (LMSErr err = RTPRcvStream_Create(params, &s)) return err;
  RTPRcvStream_SetDuration(s, &g->duration);
  if (LMSErr err = DynArray_Append(&g->set.streams, &s)) {
    RTPRcvStream_Dispose(s);
    return err;
  }
  if (!g->initializing) {
    Fixed t = 0;
    int32_t pr = 0;
    RTPRcvStream_GetBufferTime(s, &t, &pr);
    // A stream added after initialization may raise the common buffer time, so the result goes to
    // the other streams as well. A shorter time at the same priority leaves the common one in
    // force.
    SetBuffer(g, t, pr, true, true);
  }
  return 0;
}

ComponentResult Rcv_SetInfo(G* g, uint32_t stream, FourCC type, void* info) {
  if (stream != 0) {
    RTPRcvStream* s = RTPRcvStreamSet_Find(&g->set, stream);
    if (s != nullptr && RTPRcvStream_SetInfo(s, type, info) == kErrNone) return 0;
    // Reached both when no stream has this id and when the stream refused the info.
    return ConductorSetInfo(g->h.delegate, stream, type, info);
  }
  switch (type) {
    case kRcvInfoBuffer:
    case kRcvCondInfoForcedBuffer:
      if (info == nullptr) return kErrParam;
      // Both keys force the buffer time, even to a shorter one, but only kRcvInfoBuffer carries it
      // into the wait record.
      SetBuffer(g, *static_cast<const Fixed*>(info), kRcvBufferPriorityForced, true, type == kRcvInfoBuffer);
      return 0;
    // Records, in milliseconds, how long ago the earliest first packet came. Streams that cannot
    // give a first packet time are passed over, and without any the result is 0.
    case kRcvCondInfoTrafficWait: {
      const uint64_t now = HostMicrosecondClock();
      int64_t longest = 0;
      EachStream(g, [&](RTPRcvStream* s) {
        uint64_t first = 0;
        if (RTPRcvStream_GetInfo(s, kRcvInfoFirstPacketTime, &first) != kErrNone) return;
        const int64_t d = int64_t(now - first);
        if (d > longest) longest = d;
      });
      g->trafficWait = int32_t(std::min<int64_t>(longest / 1000, INT32_MAX));
      return 0;
    }
    case kRcvInfoDuration:
      if (info == nullptr) return kErrParam;
      // Kept as well as passed on, because Rcv_NewStream gives it to streams created later.
      std::memcpy(&g->duration, info, sizeof g->duration);
      EachStream(g, [&](RTPRcvStream* s) { RTPRcvStream_SetDuration(s, &g->duration); });
      return 0;
    case kBaseRcvInfoPacketLog: {
      if (info == nullptr) return kErrParam;
      LogRef ref;
      std::memcpy(&ref, info, sizeof ref);
      if (ref.tag == kLogRefTag) {
        g->set.packetLog = ref;
        g->set.hasPacketLog = 1;
      }
      EachStream(g, [&](RTPRcvStream* s) {
        LogRef copy = ref;
        // Each stream gets its own copy of the reference carrying its id; the delegate gets the
        // caller's reference unchanged.
        copy.streamId = s->streamId;
        RTPRcvStream_SetInfo(s, type, &copy);
      });
      return ConductorSetInfo(g->h.delegate, 0, type, info);
    }
    case kRcvCondInfoMeta: {
      const auto* atoms = static_cast<const ConductorAtomData*>(info);
      HostAtomContainer copy = nullptr;
      // The atoms are copied into a container of their own, so the caller's may go away. The old
      // metadata is dropped only once the copy exists; if it cannot be made, the request goes to
      // the delegate.
      if (atoms == nullptr || HostAtomCopyToNewContainer(atoms->container, atoms->parent, &copy) != kErrNone ||
          copy == nullptr)
        return ConductorSetInfo(g->h.delegate, 0, type, info);
      if (g->meta != nullptr) HostDisposeAtomContainer(g->meta);
      g->meta = copy;
      // The note carries no data; a receiver fetches the metadata with Rcv_GetInfo.
      Notify(g, 0, kConductorNoteMeta, nullptr);
      return 0;
    }
    case kRcvCondInfoPrebuffer:
      return 0;
    case kRcvInfoStartKind:
      // The pointer argument is itself the value, cut to eight bits, and is not dereferenced. It
      // is kept for streams created later.
      g->startKindOverride = uint8_t(reinterpret_cast<uintptr_t>(info));
      EachStream(g, [&](RTPRcvStream* s) { RTPRcvStream_SetStartKind(s, g->startKindOverride); });
      return 0;
    case kRcvCondInfoWaitRecord: {
      auto* record = static_cast<WaitTimeRecord*>(info);
      if (record != g->waitTime) {
        // The new record is retained before the old one is released. A null record is allowed and
        // returns the wait to the plain buffer time.
        if (record != nullptr) WaitTimeRecord_Retain(record);
        if (g->waitTime != nullptr) WaitTimeRecord_Release(g->waitTime);
        g->waitTime = record;
      }
      // Before there is a description no policy is chosen; Rcv_Initialize does it when the
      // description arrives.
      if (g->hasDescription && g->waitTime != nullptr) ChooseWaitPolicy(g->waitTime, 0);
      return 0;
    }
    default: {
      bool taken = false;
      // The call stands to the left of || so that each stream gets the info even after one has
      // taken it.
      EachStream(g, [&](RTPRcvStream* s) { taken = RTPRcvStream_SetInfo(s, type, info) == kErrNone || taken; });
      if (taken) return 0;
      return ConductorSetInfo(g->h.delegate, 0, type, info);
    }
  }
}

ComponentResult Rcv_GetInfo(G* g, uint32_t stream, FourCC type, void* info) {
  if (stream != 0) {
    RTPRcvStream* s = RTPRcvStreamSet_Find(&g->set, stream);
    LMSErr err = s != nullptr ? RTPRcvStream_GetInfo(s, type, info) : LMSErr(kErrStreamUnsupported);
    if (s != nullptr && type == kRcvInfoStatistics && info != nullptr) {
      const auto* q = static_cast<const LMSStatRequest*>(info);
      // The conductor's values are added even if the stream refused the request, and they do not
      // change the result.
      WriteConductorEntry(g, q, q->parent, q->key);
    }
    if (err == kErrNone) return 0;
    const ComponentResult base = ConductorGetInfo(g->h.delegate, stream, type, info);
    // The stream's own refusal says more than a base that knows nothing.
    if (base != 0 && s != nullptr && ConductorIsUnsupportedResult(base) && !ConductorIsUnsupportedResult(err))
      return err;
    return base;
  }
  switch (type) {
    case kRcvCondInfoWaitRecord:
      if (info == nullptr) return kErrParam;
      *static_cast<WaitTimeRecord**>(info) = g->waitTime;
      return 0;
    case kRcvCondInfoNotifies:
      if (info == nullptr) return kErrParam;
      *static_cast<uint8_t*>(info) = 1;
      return 0;
    case kRcvCondInfoPrebuffer:
      return 0;
    case kRcvInfoBuffer:
      if (info == nullptr) return kErrParam;
      *static_cast<Fixed*>(info) = g->bufferTime;
      return 0;
    // Gives the microseconds until the first stream has held its first packet for the buffer time.
    // With a buffer of 3,000,000 and first packets 1,000,000 and 2,500,000 ago, the answer is
    // 500,000. An overdue stream gives 0, and if nothing was received the answer is the whole
    // buffer time.
    case kRcvCondInfoBufferRemaining: {
      if (info == nullptr) return kErrParam;
      const uint64_t now = HostMicrosecondClock();
      uint64_t answer = g->bufferMicros;
      EachStream(g, [&](RTPRcvStream* s) {
        if (!s->received) return;
        const int64_t left = int64_t(s->firstPacketTime + g->bufferMicros - now);
        const uint64_t value = left > 0 ? uint64_t(left) : 0;
        if (value < answer) answer = value;
      });
      *static_cast<uint32_t*>(info) = uint32_t(std::min<uint64_t>(answer, UINT32_MAX));
      return 0;
    }
    case kRcvCondInfoTrafficWait:
      if (info == nullptr) return kErrParam;
      *static_cast<int32_t*>(info) = g->trafficWait;
      return 0;
    case kRcvCondInfoMeta: {
      if (g->meta == nullptr || info == nullptr) return ConductorGetInfo(g->h.delegate, 0, type, info);
      Handle copy = nullptr;
      // The caller receives its own duplicate and must dispose of it; the stored metadata stays
      // here.
      if (LMSErr err = HostDuplicateHandle(g->meta, &copy)) return err;
      *static_cast<HostAtomContainer*>(info) = copy;
      return 0;
    }
    case kRcvCondInfoRoundTrip:
    case kRcvCondInfoLoss: {
      bool answered = false;
      // All streams are handed the same info, even after one has answered, and one success is
      // enough to keep the delegate from being asked.
      EachStream(g, [&](RTPRcvStream* s) { answered = RTPRcvStream_GetInfo(s, type, info) == kErrNone || answered; });
      if (answered) return 0;
      return ConductorGetInfo(g->h.delegate, 0, type, info);
    }
    case kRcvInfoStatistics:
      if (Statistics(g, static_cast<const LMSStatRequest*>(info)) == 0) return 0;
      return ConductorGetInfo(g->h.delegate, 0, type, info);
    default:
      return ConductorGetInfo(g->h.delegate, 0, type, info);
  }
}

// Ties each selector to its routine; a new handler takes effect only once it has a row here.
constexpr auto kRcvRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rcv_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rcv_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Rcv_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rcv_Target, 0x3F0)},
      SelectorRow{kConductorInitializeSelect, LMS_ROUTINE(Rcv_Initialize, 0x3F0)},
      SelectorRow{kConductorSetNotificationProcSelect, LMS_ROUTINE(Rcv_SetNotificationProc, 0xFF0)},
      SelectorRow{kConductorPrerollSelect, LMS_ROUTINE(Rcv_Preroll, 0xFFF0)},
      SelectorRow{kConductorStartSelect, LMS_ROUTINE(Rcv_Start, 0xFF0)},
      SelectorRow{kConductorStopSelect, LMS_ROUTINE(Rcv_Stop, 0xFF0)},
      SelectorRow{kConductorIdleSelect, LMS_ROUTINE(Rcv_Idle, 0xFFF0)},
      SelectorRow{kConductorSetPreferredRateSelect, LMS_ROUTINE(Rcv_SetPreferredRate, 0xFF0)},
      SelectorRow{kConductorGetPreferredRateSelect, LMS_ROUTINE(Rcv_GetPreferredRate, 0x3F0)},
      SelectorRow{kConductorSetTimeBaseSelect, LMS_ROUTINE(Rcv_SetTimeBase, 0x3F0)},
      SelectorRow{kConductorSetTimeScaleSelect, LMS_ROUTINE(Rcv_SetTimeScale, 0x3F0)},
      SelectorRow{kConductorNewStreamSelect, LMS_ROUTINE(Rcv_NewStream, 0x3FFF0)},
      SelectorRow{kConductorSetInfoSelect, LMS_ROUTINE(Rcv_SetInfo, 0x3FF0)},
      SelectorRow{kConductorGetInfoSelect, LMS_ROUTINE(Rcv_GetInfo, 0x3FF0)},
  };
};
constexpr auto kRcvTable = MakeSelectorTable<6>(kRcvRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPRcvConductor_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kRcvTable.view(), ComponentKind::Derived, p, storage);
}

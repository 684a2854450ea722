/*
 * Turns queued samples into tween values handed to an installed procedure. When a sample arrives,
 * its tweens are parsed into a record placed in the sample's decode buffer. An idle then pulls due
 * samples from the base into a linked queue, evaluates the tweens active at the current time and
 * gives ended records back. Values reach the procedure through ValueRoutine, whether a tween
 * component or the handler's own interpolation computed them. The queue and the two flags beside
 * it are shared state: a flush that comes while values are going out waits until the evaluation
 * has stopped.
 */
#include "rtp/handlers/tween_handler.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/string_utils.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/handler_util.h"

namespace {

// The record of one sample, held in the sample's decode buffer: its
// tweens follow it.
struct TweenSampleRecord {
  TweenSampleRecord* next;
  SHSample* sample;  // null until the sample was taken from the base
  uint32_t count;
  // The latest end among the tweens when they state one; otherwise it comes from the sample's
  // duration, or is settled by Adopt.
  int64_t end;       // stream scale, 0 until known
  Handle container;  // the copy the tweens read, made when the sample is taken
};
// The entries start directly behind the record, so its size must be a multiple of their alignment
// or Entries would return a misaligned pointer.
static_assert(sizeof(TweenSampleRecord) % alignof(TweenEntry) == 0);

TweenEntry* Entries(TweenSampleRecord* r) { return reinterpret_cast<TweenEntry*>(r + 1); }

struct SHTweenGlobals {
  ComponentRecordHeader h;  // self, target, the base handler
  HostTimeBase timeBase;
  uint32_t streamScale;
  uint8_t hasDuration;
  uint32_t durationScale;
  // In durationScale units; Adopt converts it to the stream's scale when it needs an end time.
  int64_t duration;
  TweenValueProc proc;
  uintptr_t refcon;
  TweenValueRoutine routine;
  TweenSampleRecord* head;  // taken samples, in the order taken
  TweenSampleRecord* tail;
  uint8_t enabled;
  uint8_t evaluating;    // values are being handed out
  // Stops both loops of EvaluateAll and makes the idle empty the queue afterwards.
  uint8_t flushPending;  // a Flush came while they were
};
using G = SHTweenGlobals;

// How long a tween runs when neither a following sample nor a duration gives it an end. At a
// stream scale of 600 that is 6000 units, so a sample adopted at 1000 ends at 7000.
constexpr int64_t kOpenEndSeconds = 10;

LMSErr ValueRoutine(TweenRecord* record, const void* value, uint32_t size, uintptr_t w1, uintptr_t w2, uintptr_t w3,
                    uintptr_t w4, uintptr_t w5);

// The time base's current time in the stream's scale, the unit in which starts, ends and lags are
// compared. It stays 0 if the time base yields nothing.
int64_t Now(const G* g) {
  int64_t now = 0;
  SHUtil_GetTimeBaseTime(g->timeBase, g->streamScale, &now);
  return now;
}

// The entry whose record this is, among the samples taken (a record from
// anywhere else reaches nothing).
const TweenEntry* EntryOf(G* g, const TweenRecord* record) {
  // The match is by address, so a copy of a record is not recognised even when its contents are
  // equal.
  for (TweenSampleRecord* r = g->head; r; r = r->next)
    for (uint32_t i = 0; i < r->count; ++i)
      if (&Entries(r)[i].record == record) return &Entries(r)[i];
  return nullptr;
}

// Closes the record's tween components, frees its container copy and gives
// its sample (with the record, its buffer) back to the base.
void DisposeRecord(G* g, TweenSampleRecord* r) {
  for (uint32_t i = 0; i < r->count; ++i) {
    TweenEntry& e = Entries(r)[i];
    if (e.component == 0) continue;
    // The component was initialised with the container, so it is reset and closed before that
    // handle is freed below.
    TweenReset(e.component);
    HostCloseComponent(e.component);
    e.component = 0;
  }
  if (r->container != nullptr) HostFreeHandle(r->container);
  r->container = nullptr;
  // This comes last because r is itself the sample's buffer: once recycled, neither the record nor
  // its entries may be touched.
  SHBaseRecycleSample(g->h.delegate, r->sample, r, 0);
}

void DisposeAll(G* g) {
  while (TweenSampleRecord* r = g->head) {
    // The record is unlinked and its next pointer read before it is disposed, since its memory
    // then belongs to the base again.
    g->head = r->next;
    if (g->head == nullptr) g->tail = nullptr;
    DisposeRecord(g, r);
  }
}

// Gives tweens without an end of their own the record's end. With a start of 100 and a record end
// of 400, the tween gets end 400 and duration 300.
void SetOpenEnds(TweenSampleRecord* r) {
  for (uint32_t i = 0; i < r->count; ++i) {
    TweenEntry& e = Entries(r)[i];
    if (e.end != 0) continue;
    e.end = r->end;
    e.duration = r->end - e.start;
  }
}

// A sample taken from the base: its record gets its container copy and,
// when still open, an end, and joins the queue.
void Adopt(G* g, SHSample* s, TweenSampleRecord* r, int64_t now) {
  r->sample = s;
  r->container = HostHandleFromBytes(s->data, s->size);
  // Without a copy the tweens have nothing to read, so the sample goes straight back and does not
  // join the queue.
  if (r->container == nullptr) {
    SHBaseRecycleSample(g->h.delegate, s, r, 0);
    return;
  }
  // SampleArrived left these null because its own copy was temporary; they must be set before
  // Evaluate opens a component or reads data.
  for (uint32_t i = 0; i < r->count; ++i) Entries(r)[i].record.container = r->container;
  if (r->end == 0) {
    int64_t lag = 0;
    // The sample has already been taken, so the lag is that of the one behind it. At time 1000, a
    // lag of 250 gives an end of 1250. A lag of -20 gives 980, already past, so the tweens left
    // open are not evaluated and the following sample takes over.
    if (SHBaseGetLag(g->h.delegate, &lag, g->streamScale) == 0) {
      r->end = SHUtil_AddTimes(now, lag);  // the next sample's due time
    } else if (g->hasDuration) {
      // With no next sample to ask about, the duration set through SetInfo serves as the end time,
      // counted from 0 and not from now.
      r->end = SHUtil_Convert(g->duration, g->durationScale, g->streamScale);
    } else {
      r->end = SHUtil_AddTimes(now, kOpenEndSeconds * int64_t(g->streamScale));
    }
    SetOpenEnds(r);
  }
  r->next = nullptr;
  if (g->tail) {
    g->tail->next = r;
  } else {
    g->head = r;
  }
  g->tail = r;
}

// Pulls samples while the base reports a negative lag, meaning the due time has passed. A failing
// lag request, a lag of 0 or more, or -1 from the base ends the loop.
void TakeDueSamples(G* g, int64_t now) {
  for (;;) {
    int64_t lag = 0;
    if (SHBaseGetLag(g->h.delegate, &lag, g->streamScale) != 0 || lag >= 0) return;
    SHSample* s = nullptr;
    void* buffer = nullptr;
    uint32_t word = 0;
    const ComponentResult r = SHBaseNextSample(g->h.delegate, &s, &buffer, 0, &word);
    if (r == -1) return;
    if (r != 0 || s == nullptr) continue;  // kept back by a present or hand-off procedure
    // SampleArrived leaves the buffer null for a sample without data or tweens; there is no record
    // to queue, so the sample is returned at once.
    if (buffer == nullptr) {
      SHBaseRecycleSample(g->h.delegate, s, nullptr, 0);
      continue;
    }
    Adopt(g, s, static_cast<TweenSampleRecord*>(buffer), now);
  }
}

// The value of one active tween: through its component, or our own.
void Evaluate(G* g, TweenEntry& e, int64_t now) {
  // The component is opened at the first evaluation and kept in the entry until the record is
  // disposed. If opening or initialising fails, the field stays 0, this value is interpolated
  // here, and the next evaluation tries again.
  if (e.component == 0) {
    ComponentInstance ci = 0;
    if (HostOpenDefaultComponent(kTweenComponentType, e.type, &ci) == kErrNone && ci != 0) {
      if (TweenInitialize(ci, e.record.container, e.record.tweenAtom, e.record.dataAtom) == 0) {
        e.component = ci;
      } else {
        HostCloseComponent(ci);
      }
    }
  }
  e.record.fraction = TweenFraction(now, e.start, e.duration);
  if (e.component != 0) {
    TweenDoTween(e.component, &e.record);
    return;
  }
  if (e.record.dataAtom == 0) return;
  // The lock covers the time the data pointer is in use. The result goes into a local buffer, so
  // the container is already unlocked when the procedure runs, and the value's bytes last only for
  // that call.
  HostAtomLockContainer(e.record.container);
  int32_t size = 0;
  Ptr data = nullptr;
  uint8_t value[kTweenMaxValueBytes];
  uint32_t valueSize = 0;
  if (HostAtomGetDataPointer(e.record.container, e.record.dataAtom, &size, &data) == kErrNone && size > 0)
    valueSize = TweenInterpolate(e.type, reinterpret_cast<const uint8_t*>(data), size_t(size), e.record.fraction, value);
  HostAtomUnlockContainer(e.record.container);
  // A size of 0 means nothing could be interpolated, and then no value is handed out.
  if (valueSize > 0) g->routine(&e.record, value, valueSize, 1, 0, 0, 0, 0);
}

// The flag makes Tween_Flush postpone its disposal, because these loops and the running Evaluate
// still hold pointers into the records.
void EvaluateAll(G* g, int64_t now) {
  g->evaluating = 1;
  for (TweenSampleRecord* r = g->head; r && !g->flushPending; r = r->next)
    for (uint32_t i = 0; i < r->count && !g->flushPending; ++i) {
      TweenEntry& e = Entries(r)[i];
      // Both ends count as active: a tween from 100 to 200 is still evaluated at 200, so its final
      // value can be delivered. Entries of type 0 are skipped.
      if (e.type != 0 && e.start <= now && now <= e.end) Evaluate(g, e, now);
    }
  g->evaluating = 0;
}

void DisposeEnded(G* g, int64_t now) {
  // The comparison is strict to match the inclusive end in EvaluateAll. The walk stops at the
  // first record still running, so a later one that has ended waits behind it; its tweens are past
  // their ends and produce nothing.
  while (g->head != nullptr && g->head->end < now) {
    TweenSampleRecord* r = g->head;
    g->head = r->next;
    if (g->head == nullptr) g->tail = nullptr;
    DisposeRecord(g, r);
  }
}

// ---- selectors ------------------------------------------------------------------------

ComponentResult Tween_Open(G*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kStreamHandlerType, sizeof(G), &storage);
  auto* g = static_cast<G*>(storage);
  if (g == nullptr || err != 0) return err;
  g->routine = &ValueRoutine;
  // Clears the scheduling option, so samples stay with the base until TakeDueSamples asks for
  // them.
  return SHBaseSetOptions(g->h.delegate, 0, kSHOptionScheduling);
}

ComponentResult Tween_Close(G* g) {
  if (g == nullptr) return 0;
  // Disposing returns samples through the delegate, so it has to happen before CloseRecord.
  if (g->h.delegate != 0) DisposeAll(g);
  return CloseRecord(&g->h);
}

ComponentResult Tween_Version(G*) { return kSHTweenVersion; }
ComponentResult Tween_Target(G* g, ComponentInstance target) { return Target_StoreAndForward(&g->h, target); }

ComponentResult Tween_Initialize(G* g, const SHNotificationRecord* note, uintptr_t reserved) {
  g->routine = &ValueRoutine;
  return CallComponentSelector(g->h.delegate, kSHInitializeSelect, note, reserved);
}

// Any nonzero value is stored as 1, and the setting is not passed on to the base.
ComponentResult Tween_SetEnable(G* g, uint8_t enable) {
  g->enabled = enable != 0;
  return 0;
}
ComponentResult Tween_GetEnable(G* g, uint8_t* out) {
  if (out == nullptr) return kErrParam;
  *out = g->enabled;
  return 0;
}

// The duration is kept here and not forwarded; other keys go to the base.
ComponentResult Tween_SetInfo(G* g, uint32_t key, void* value) {
  if (key != kSHInfoDuration) return StreamHandlerSetInfo(g->h.delegate, key, value);
  if (value == nullptr) return kErrParam;
  SHDurationInfo d;
  std::memcpy(&d, value, sizeof d);
  g->hasDuration = 1;
  g->durationScale = d.timeScale;
  // The incoming duration is unsigned while the field is signed, so larger values are capped at
  // INT64_MAX instead of turning negative.
  g->duration = int64_t(std::min<uint64_t>(d.duration, uint64_t(INT64_MAX)));
  return 0;
}

ComponentResult Tween_GetInfo(G* g, uint32_t key, void* value) {
  switch (key) {
    case kSHInfoPrefersDuration:
    case kSHInfoPrefersSamples:
      if (value == nullptr) return kErrParam;
      *static_cast<uint8_t*>(value) = 1;
      return 0;
    case kSHInfoPreferredRate: {
      if (value == nullptr) return kErrParam;
      const uint32_t rate = kSHPreferredRateAnswer;
      std::memcpy(value, &rate, sizeof rate);
      return 0;
    }
    case kSHInfoChsd: {
      if (value == nullptr) return kErrParam;
      auto* r = static_cast<SHChsdRecord*>(value);
      // The answer is the opposite of the question: ask 0 gives 1, and a nonzero ask gives 0.
      r->answer = r->ask ? 0 : 1;
      return 0;
    }
    default:
      return StreamHandlerGetInfo(g->h.delegate, key, value);
  }
}

// The time base and scale are kept for Now and also forwarded, so that this handler and the base
// measure time alike.
ComponentResult Tween_SetTimeInfo(G* g, const SHTimeInfo* info) {
  if (info == nullptr) return kErrParam;
  g->timeBase = info->timeBase;
  g->streamScale = info->streamScale;
  return StreamHandlerSetTimeInfo(g->h.delegate, info);
}

ComponentResult Tween_Flush(G* g, uint32_t flags) {
  if (g->evaluating) {
    // A value procedure flushed: the records are disposed once the values
    // are out.
    g->flushPending = 1;
    return StreamHandlerFlush(g->h.delegate, flags);
  }
  // The taken samples go back to the base before it is flushed itself.
  DisposeAll(g);
  return StreamHandlerFlush(g->h.delegate, flags);
}

ComponentResult Tween_SetValueProc(G* g, const TweenValueProcRecord* r) {
  // A null record removes the procedure and still answers kErrParam; from then on ValueRoutine
  // drops the values.
  if (r == nullptr) {
    g->proc = nullptr;
    g->refcon = 0;
    return kErrParam;
  }
  g->proc = r->proc;
  g->refcon = r->refcon;
  return 0;
}
ComponentResult Tween_GetValueProc(G* g, TweenValueProcRecord* r) {
  if (r == nullptr) return kErrParam;
  r->proc = g->proc;
  r->refcon = g->refcon;
  return 0;
}

// Size and data format of the description's header, swapped in place.
ComponentResult SwapHeader(Handle h) {
  if (h == nullptr || *h == nullptr || HostHandleSize(h) < 8) return kErrParam;
  for (size_t offset = 0; offset < 8; offset += 4) {
    uint32_t word = 0;
    std::memcpy(&word, *h + offset, 4);
    word = __builtin_bswap32(word);
    std::memcpy(*h + offset, &word, 4);
  }
  return 0;
}
ComponentResult Tween_DescriptionToNative(G*, Handle h) { return SwapHeader(h); }
ComponentResult Tween_DescriptionToBigEndian(G*, Handle h) { return SwapHeader(h); }

ComponentResult Tween_GetName(G* g, unsigned char* name, uint32_t, int32_t* number) {
  const Component comp = HostComponentOfInstance(g->h.self);
  if (name) HostGetComponentString(comp, kSHTweenStringList, 1, name);
  if (number) {
    // A length-prefixed string: text[0] is the length and the digits start at text[1]. Zeroing it
    // leaves an empty string if the lookup writes nothing.
    unsigned char text[256] = {0};
    HostGetComponentString(comp, kSHTweenStringList, 2, text);
    bool valid = false;
    *number = ParseDecimal(reinterpret_cast<const char*>(text + 1), text[0], 0, &valid);
  }
  return 0;
}

// Builds the record while the sample is still waiting in the base. A null buffer with result 0
// means there is nothing to evaluate, which is not an error.
ComponentResult Tween_SampleArrived(G* g, SHSample* sample, void** outBuffer, uintptr_t) {
  if (sample == nullptr || outBuffer == nullptr) return kErrParam;
  *outBuffer = nullptr;
  if (sample->data == nullptr || sample->size == 0) return 0;
  // The tweens are found in a copy; the copy a taken sample keeps is made
  // again from the same bytes, so the atoms found here stay valid for it.
  Handle copy = HostHandleFromBytes(sample->data, sample->size);
  if (copy == nullptr) return kErrMemFull;
  const int32_t count = TweenSample_Count(copy);
  // A negative count is an error code and is passed on; 0 is an empty container.
  if (count <= 0) {
    HostFreeHandle(copy);
    return count < 0 ? ComponentResult(count) : 0;
  }
  const uint64_t bytes = sizeof(TweenSampleRecord) + uint64_t(count) * sizeof(TweenEntry);
  void* buffer = nullptr;
  if (ComponentResult err = SHBaseNewBuffer(g->h.delegate, uint32_t(bytes), &buffer); err != 0 || buffer == nullptr) {
    HostFreeHandle(copy);
    return err != 0 ? err : ComponentResult(kErrMemFull);
  }
  auto* r = static_cast<TweenSampleRecord*>(buffer);
  *r = TweenSampleRecord{nullptr, nullptr, uint32_t(count), 0, nullptr};
  for (uint32_t i = 0; i < r->count; ++i) {
    TweenEntry& e = Entries(r)[i];
    // Atom indexes start at 1, so entry 0 reads index 1. The sample's media time is passed in as
    // the base for the tween's times.
    TweenSample_ReadEntry(copy, uint16_t(i + 1), sample->mediaTime, g->routine, g->h.self, &e);
    // The copy is freed below, so the entry must not keep it; Adopt puts in the lasting one.
    e.record.container = nullptr;
    // The record has to outlive its longest tween: ends of 300 and 500 give 500.
    if (e.end > r->end) r->end = e.end;
  }
  HostFreeHandle(copy);
  int64_t duration = 0;
  SHUtil_GetSampleDuration(sample->duration, &duration);
  // With no end stated by a tween, the sample's duration supplies one: media time 1000 and
  // duration 500 give 1500. If the duration is 0 too, the end stays 0 and Adopt decides.
  if (r->end == 0 && duration != 0) {
    r->end = SHUtil_AddTimes(sample->mediaTime, duration);
    SetOpenEnds(r);
  }
  *outBuffer = r;
  return 0;
}

ComponentResult Tween_HandlerIdle(G* g, const int64_t*, uint32_t, uint32_t* outFlags) {
  if (outFlags != nullptr) *outFlags = 0;
  // Read once, so taking, evaluating and disposing judge the samples by the same moment.
  const int64_t now = Now(g);
  TakeDueSamples(g, now);
  EvaluateAll(g, now);
  if (g->flushPending) {
    // The postponed flush is carried out here, when no loop holds a record any more. It empties
    // the queue, so there are no ended records left to look for.
    g->flushPending = 0;
    DisposeAll(g);
    return 0;
  }
  DisposeEnded(g, now);
  return 0;
}

LMSErr ValueRoutine(TweenRecord* record, const void* value, uint32_t size, uintptr_t w1, uintptr_t w2, uintptr_t w3,
                    uintptr_t w4, uintptr_t w5) {
  if (record == nullptr) return kErrParam;
  // The handler is found through the instance named in the record, and its storage must name the
  // same instance. With no procedure installed the value is dropped and 0 returned, so the
  // computing side sees no error.
  auto* g = static_cast<G*>(HostGetInstanceStorage(record->handler));
  if (g == nullptr || g->h.self != record->handler || g->proc == nullptr) return 0;
  const TweenEntry* e = EntryOf(g, record);
  if (e == nullptr) return kErrParam;
  // Lives on the stack, so the procedure must copy what it wants to keep. The first two words
  // precede the value and the other three follow its size.
  const TweenValueRecord v{1, e->atomID, w1, w2, value, size, w3, w4, w5};
  g->proc(&v, g->refcon);
  return 0;
}

// The two hand-off procedure selectors carry a TweenValueProcRecord here, so what a caller
// installs through them receives tween values, not samples.
constexpr auto kTweenRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Tween_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Tween_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Tween_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Tween_Target, 0x3F0)},
      SelectorRow{kSHInitializeSelect, LMS_ROUTINE(Tween_Initialize, 0xFF0)},
      SelectorRow{kSHSetEnableSelect, LMS_ROUTINE(Tween_SetEnable, 0x1F0)},
      SelectorRow{kSHGetEnableSelect, LMS_ROUTINE(Tween_GetEnable, 0x3F0)},
      SelectorRow{kSHSetInfoSelect, LMS_ROUTINE(Tween_SetInfo, 0xFF0)},
      SelectorRow{kSHGetInfoSelect, LMS_ROUTINE(Tween_GetInfo, 0xFF0)},
      SelectorRow{kSHSetTimeInfoSelect, LMS_ROUTINE(Tween_SetTimeInfo, 0x3F0)},
      SelectorRow{kSHFlushSelect, LMS_ROUTINE(Tween_Flush, 0x3F0)},
      SelectorRow{kSHSetSampleHandOffProcSelect, LMS_ROUTINE(Tween_SetValueProc, 0x3F0)},
      SelectorRow{kSHGetSampleHandOffProcSelect, LMS_ROUTINE(Tween_GetValueProc, 0x3F0)},
      SelectorRow{kSHDescriptionToNativeSelect, LMS_ROUTINE(Tween_DescriptionToNative, 0x3F0)},
      SelectorRow{kSHDescriptionToBigEndianSelect, LMS_ROUTINE(Tween_DescriptionToBigEndian, 0x3F0)},
      SelectorRow{kSHGetNameSelect, LMS_ROUTINE(Tween_GetName, 0x3FF0)},
      SelectorRow{kSHSampleArrivedSelect, LMS_ROUTINE(Tween_SampleArrived, 0x3FF0)},
      SelectorRow{kSHHandlerIdleSelect, LMS_ROUTINE(Tween_HandlerIdle, 0x3FF0)},
  };
};
constexpr auto kTweenTable = MakeSelectorTable<13>(kTweenRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult SHTween_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kTweenTable.view(), ComponentKind::Derived, p, storage);
}

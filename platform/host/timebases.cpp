// Time bases of the host. A time base runs on the host clock (the
// microsecond clock of clock.cpp, so a test's manual clock drives it), on
// a sound channel's clock it was told to follow (which stands still while
// the channel is stopped), or on a master time base:
//
//   time = anchor + (source now - source at anchor) x rate
//
// kept in the units of the time base's own scale (the scale of the last
// time set on it, 600 at first) with a 128-bit intermediate. Setting the
// time, the rate or the master re-anchors, so a time base at rate 0 stands
// still and resumes from where it stopped. A start and a stop time bound
// the time: it stops at either end, or wraps around with the loop flag.
// Every time base the host hands out is kept in a registry, so a disposed
// or foreign one is refused without being read; disposing a master lets
// its slaves run on the clock from where they are.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>

#include "platform/host/host_internal.h"

struct HostTimeBaseRec {
  HostTimeScale scale = 600;
  Fixed rate = 0;
  uint32_t flags = 0;
  int64_t anchorValue = 0;      // time at the anchor, in scale units
  uint64_t anchorMicros = 0;    // host clock at the anchor (no master)
  int64_t masterAnchor = 0;     // master's time at the anchor, in scale units
  HostTimeBase master = nullptr;
  uintptr_t masterClock = 0;    // as given (0: none)
  bool followsClock = false;    // masterClock is a live channel clock
  bool hasStart = false, hasStop = false;
  int64_t start = 0, stop = 0;  // in scale units
};

namespace {

constexpr HostTimeScale kDefaultScale = 600;
constexpr int kMaxMasterDepth = 16;

struct Registry {
  std::recursive_mutex mutex;
  std::set<HostTimeBaseRec*> live;
};

Registry& Reg() {
  static auto* r = new Registry;  // lives until exit
  return *r;
}

HostTimeBaseRec* Live(HostTimeBase tb) { return Reg().live.count(tb) != 0 ? tb : nullptr; }

int64_t Saturate64(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return int64_t(v);
}

HostTimeValue Saturate32(int64_t v) { return HostTimeValue(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// value x to / from, rounded toward negative infinity.
int64_t Rescale(int64_t value, HostTimeScale from, HostTimeScale to) {
  if (from == to || from <= 0 || to <= 0) return value;
  const __int128 n = __int128(value) * to;
  __int128 q = n / from;
  if (n % from != 0 && n < 0) --q;
  return Saturate64(q);
}

int64_t Bound(const HostTimeBaseRec& t, int64_t v) {
  if (t.hasStart && t.hasStop && t.stop > t.start && (t.flags & kTimeBaseLoop) != 0) {
    const int64_t span = t.stop - t.start;
    int64_t off = int64_t((__int128(v) - t.start) % span);
    if (off < 0) off += span;
    return t.start + off;
  }
  if (t.hasStop && v > t.stop) v = t.stop;
  if (t.hasStart && v < t.start) v = t.start;
  return v;
}

int64_t RawNow(const HostTimeBaseRec& t, int depth);

// The master's time in the units of t's scale.
int64_t MasterNow(const HostTimeBaseRec& t, int depth) {
  const HostTimeBaseRec& m = *t.master;
  return Rescale(Bound(m, RawNow(m, depth + 1)), m.scale, t.scale);
}

// Microseconds of the time base's source: its channel clock, or the host.
uint64_t SourceMicros(const HostTimeBaseRec& t) {
  int64_t clock = 0;
  if (t.followsClock && lumaro::SoundClockMicros(reinterpret_cast<HostClock>(t.masterClock), &clock))
    return uint64_t(clock);
  return lumaro::HostMicrosecondClock();
}

// The unbounded time of t in its own scale.
int64_t RawNow(const HostTimeBaseRec& t, int depth) {
  __int128 elapsed = 0;
  if (t.master != nullptr && depth < kMaxMasterDepth) {
    elapsed = (__int128(MasterNow(t, depth)) - t.masterAnchor) * t.rate / kFixed1;
  } else {
    const uint64_t now = SourceMicros(t);
    const __int128 micros = __int128(now) - __int128(t.anchorMicros);
    elapsed = micros * t.scale * t.rate / (__int128(1000000) * kFixed1);
  }
  return Saturate64(__int128(t.anchorValue) + elapsed);
}

int64_t Now(const HostTimeBaseRec& t) { return Bound(t, RawNow(t, 0)); }

// Makes the current time the anchor, against the current source.
void Reanchor(HostTimeBaseRec& t, int64_t value) {
  t.anchorValue = value;
  t.anchorMicros = SourceMicros(t);
  t.masterAnchor = t.master != nullptr ? MasterNow(t, 0) : 0;
}

// Moves t to another scale, keeping its times.
void ChangeScale(HostTimeBaseRec& t, HostTimeScale scale) {
  if (scale <= 0 || scale == t.scale) return;
  const int64_t now = Now(t);
  const HostTimeScale old = t.scale;
  t.start = Rescale(t.start, old, scale);
  t.stop = Rescale(t.stop, old, scale);
  t.scale = scale;
  Reanchor(t, Rescale(now, old, scale));
}

HostTimeValue Report(const HostTimeBaseRec& t, int64_t value, HostTimeScale scale, HostTimeRecord* out) {
  if (scale <= 0) scale = t.scale;
  const int64_t v = Rescale(value, t.scale, scale);
  if (out != nullptr) *out = HostTimeRecord{v, scale, const_cast<HostTimeBase>(&t)};
  return Saturate32(v);
}

bool IsAncestor(HostTimeBase candidate, HostTimeBase of) {
  for (int i = 0; of != nullptr && i < kMaxMasterDepth; ++i, of = of->master)
    if (of == candidate) return true;
  return false;
}

Fixed EffectiveRate(const HostTimeBaseRec& t) {
  __int128 rate = t.rate;
  const HostTimeBaseRec* m = t.master;
  for (int i = 0; m != nullptr && i < kMaxMasterDepth; ++i, m = m->master) rate = rate * m->rate / kFixed1;
  return Fixed(std::clamp<__int128>(rate, INT32_MIN, INT32_MAX));
}

// Sets the start or stop time; the current time stays within the new limits.
void SetLimit(HostTimeBase tb, const HostTimeRecord* time, int64_t HostTimeBaseRec::*limit,
              bool HostTimeBaseRec::*has) {
  if (time == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return;
  const int64_t now = Now(*t);
  t->*limit = Rescale(time->value, time->scale, t->scale);
  t->*has = true;
  Reanchor(*t, Bound(*t, now));
}

}  // namespace

namespace lumaro {

HostTimeBase HostTimeBaseCreate() {
  auto* t = new (std::nothrow) HostTimeBaseRec;
  if (t == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  t->scale = kDefaultScale;
  Reanchor(*t, 0);
  Reg().live.insert(t);
  return t;
}

void HostTimeBaseDispose(HostTimeBase tb) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return;
  for (HostTimeBaseRec* slave : Reg().live) {
    if (slave->master != t) continue;
    const int64_t now = Now(*slave);
    slave->master = nullptr;
    Reanchor(*slave, now);
  }
  Reg().live.erase(t);
  delete t;
}

HostTimeValue HostTimeBaseGetTime(HostTimeBase tb, HostTimeScale scale, HostTimeRecord* outTime) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) {
    if (outTime != nullptr) *outTime = HostTimeRecord{0, scale, nullptr};
    return 0;
  }
  return Report(*t, Now(*t), scale, outTime);
}

HostTimeValue HostTimeBaseGetCurrentTime(HostTimeBase tb, HostTimeRecord* outTime) {
  return HostTimeBaseGetTime(tb, 0, outTime);
}

// Setting a time tells the "time jumped" callbacks of the time base and of
// its slaves, after the time is set (outside the registry's lock).
void HostTimeBaseSetTimeValue(HostTimeBase tb, HostTimeValue value, HostTimeScale scale) {
  {
    std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
    HostTimeBaseRec* t = Live(tb);
    if (t == nullptr) return;
    ChangeScale(*t, scale);
    Reanchor(*t, Bound(*t, value));
  }
  FireTimeJumped(tb);
}

void HostTimeBaseSetTime(HostTimeBase tb, const HostTimeRecord* time) {
  if (time == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
    HostTimeBaseRec* t = Live(tb);
    if (t == nullptr) return;
    ChangeScale(*t, time->scale);
    const int64_t value = Rescale(time->value, time->scale, t->scale);
    Reanchor(*t, Bound(*t, value));
  }
  FireTimeJumped(tb);
}

Fixed HostTimeBaseGetRate(HostTimeBase tb) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  return t == nullptr ? 0 : t->rate;
}

void HostTimeBaseSetRate(HostTimeBase tb, Fixed rate) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return;
  Reanchor(*t, Now(*t));
  t->rate = rate;
}

Fixed HostTimeBaseGetEffectiveRate(HostTimeBase tb) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  return t == nullptr ? 0 : EffectiveRate(*t);
}

HostTimeValue HostTimeBaseGetStartTime(HostTimeBase tb, HostTimeScale scale, HostTimeRecord* outTime) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return 0;
  return Report(*t, t->hasStart ? t->start : 0, scale, outTime);
}

HostTimeValue HostTimeBaseGetStopTime(HostTimeBase tb, HostTimeScale scale, HostTimeRecord* outTime) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return 0;
  return Report(*t, t->hasStop ? t->stop : 0, scale, outTime);
}

void HostTimeBaseSetStartTime(HostTimeBase tb, const HostTimeRecord* time) {
  SetLimit(tb, time, &HostTimeBaseRec::start, &HostTimeBaseRec::hasStart);
}

void HostTimeBaseSetStopTime(HostTimeBase tb, const HostTimeRecord* time) {
  SetLimit(tb, time, &HostTimeBaseRec::stop, &HostTimeBaseRec::hasStop);
}

uint32_t HostTimeBaseGetFlags(HostTimeBase tb) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  return t == nullptr ? 0 : t->flags;
}

void HostTimeBaseSetFlags(HostTimeBase tb, uint32_t flags) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return;
  const int64_t now = Now(*t);
  t->flags = flags;
  Reanchor(*t, Bound(*t, now));
}

HostTimeBase HostTimeBaseGetMaster(HostTimeBase tb) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  return t == nullptr ? nullptr : t->master;
}

// A master that is the time base itself or one of its slaves (a loop) is
// refused.
LMSErr HostTimeBaseSetMaster(HostTimeBase tb, HostTimeBase master, uint32_t) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return kErrInvalidTimeBase;
  if (master != nullptr && (Live(master) == nullptr || IsAncestor(t, master))) return kErrParam;
  const int64_t now = Now(*t);
  t->master = master;
  Reanchor(*t, now);
  return kErrNone;
}

// With no master time base, the time base runs on the clock from where it
// is; a clock that is not a live channel clock is kept (and answered) but
// the host clock goes on driving the time base.
LMSErr HostTimeBaseSetMasterClock(HostTimeBase tb, uintptr_t clock, uint32_t) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  if (t == nullptr) return kErrInvalidTimeBase;
  const int64_t now = Now(*t);
  int64_t ignored = 0;
  t->masterClock = clock;
  t->followsClock = clock != 0 && SoundClockMicros(reinterpret_cast<HostClock>(clock), &ignored);
  Reanchor(*t, now);
  return kErrNone;
}

uintptr_t HostTimeBaseGetMasterClock(HostTimeBase tb) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  HostTimeBaseRec* t = Live(tb);
  return t == nullptr ? 0 : t->masterClock;
}

// A channel's clock is going away: time bases on it go on from where they
// are on the host clock.
void ForgetSoundClock(HostClock clock) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  for (HostTimeBaseRec* t : Reg().live) {
    if (!t->followsClock || t->masterClock != reinterpret_cast<uintptr_t>(clock)) continue;
    const int64_t now = Now(*t);
    t->followsClock = false;
    Reanchor(*t, now);
  }
}

void HostTimeRecordConvertScale(HostTimeRecord* time, HostTimeScale newScale) {
  if (time == nullptr || newScale <= 0 || time->scale <= 0) return;
  time->value = Rescale(time->value, time->scale, newScale);
  time->scale = newScale;
}

}  // namespace lumaro

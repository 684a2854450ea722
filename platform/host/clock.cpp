// Ticks (1/60 s, 32-bit, wrapping), the microsecond clock and the host
// time counter. They follow CLOCK_MONOTONIC unless the manual clock is on
// (tests), which stays where it is set until set or advanced again. The
// wall clock follows CLOCK_REALTIME unless its own manual clock is on.
#include <atomic>
#include <ctime>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

std::atomic<bool> gManual{false};
std::atomic<uint64_t> gManualMicros{0};
std::atomic<void (*)()> gListener{nullptr};

// Threads that pace themselves on the clock (sound channels) are told
// when a manual clock moves.
void ClockMoved() {
  if (auto listener = gListener.load()) listener();
}
std::atomic<bool> gManualWall{false};
std::atomic<double> gManualWallTime{0.0};

uint64_t NowMicroseconds() {
  if (gManual.load()) return gManualMicros.load();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint32_t TicksOf(uint64_t micros) {
  // micros * 60 / 1e6 without overflowing for any 64-bit reading.
  const uint64_t ticks = (micros / 1000000u) * 60u + (micros % 1000000u) * 60u / 1000000u;
  return uint32_t(ticks);
}

}  // namespace

namespace lumaro {

uint32_t HostTicks() { return TicksOf(NowMicroseconds()); }
uint64_t HostMicrosecondClock() { return NowMicroseconds(); }
// The host time counter runs in ticks.
uint32_t HostTimeCounter() { return TicksOf(NowMicroseconds()); }

bool ClockIsManual() { return gManual.load(); }
void SetClockListener(void (*listener)()) { gListener.store(listener); }
double WallClockAbsoluteTime() {
  if (gManualWall.load()) return gManualWallTime.load();
  constexpr double kUnixSecondsAt2001 = 978307200.0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double(ts.tv_sec) - kUnixSecondsAt2001) + double(ts.tv_nsec) / 1e9;
}

}  // namespace lumaro

LUMARO_EXPORT void LumaroHost_SetManualClock(bool manual, uint64_t microseconds) {
  gManualMicros.store(microseconds);
  gManual.store(manual);
  ClockMoved();
}

LUMARO_EXPORT void LumaroHost_AdvanceClock(uint64_t microseconds) {
  gManualMicros.fetch_add(microseconds);
  ClockMoved();
}

LUMARO_EXPORT void LumaroHost_SetManualWallClock(bool manual, double absoluteTime) {
  gManualWallTime.store(absoluteTime);
  gManualWall.store(manual);
}

LUMARO_EXPORT void LumaroHost_AdvanceWallClock(double seconds) {
  double now = gManualWallTime.load();
  while (!gManualWallTime.compare_exchange_weak(now, now + seconds)) {
  }
}

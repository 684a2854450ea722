/*
 * Two clock sources share the host's tick and microsecond counters and the C++ system clock: one
 * is a single object without a time base, the other reads a stream's time base through the host
 * and answers 0 or false while it has none.
 */
#include "rtp/rtp_clock_source.h"

#include <chrono>

#include "core/host_calls.h"

namespace {

class HostClockSource final : public RtpClockSource {
 public:
  uint32_t Ticks() override { return HostTicks(); }
  uint64_t Microseconds() override { return HostMicrosecondClock(); }
  int64_t WallNanoseconds() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool HasTimeBase() override { return false; }
  bool TimeBaseRunning() override { return false; }
  uint32_t TimeBaseTimeInScale(uint32_t) override { return 0; }
};

}  // namespace

RtpClockSource* RtpHostClockSource() {
  static HostClockSource source;
  return &source;
}

uint32_t RtpTimeBaseClockSource::Ticks() { return HostTicks(); }
uint64_t RtpTimeBaseClockSource::Microseconds() { return HostMicrosecondClock(); }
int64_t RtpTimeBaseClockSource::WallNanoseconds() { return RtpHostClockSource()->WallNanoseconds(); }

bool RtpTimeBaseClockSource::TimeBaseRunning() { return timeBase_ != nullptr && HostTimeBaseGetRate(timeBase_) > 0; }

int64_t RtpTimeBaseClockSource::TimeBaseTime64(uint32_t scale) {
  // Scales above INT32_MAX are turned away here, before the cast to HostTimeScale, and read as 0
  // just like a missing time base.
  if (timeBase_ == nullptr || scale == 0 || scale > uint32_t(INT32_MAX)) return 0;
  HostTimeRecord record{};
  HostTimeBaseGetTime(timeBase_, HostTimeScale(scale), &record);
  return record.value;
}

// Keeps the low 32 bits, so the result wraps: a time of 0x100000005 reads as 5.
uint32_t RtpTimeBaseClockSource::TimeBaseTimeInScale(uint32_t scale) { return uint32_t(TimeBaseTime64(scale)); }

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

// The clocks the RTP receive path reads, behind one narrow interface so the
// sequencer, the stream clock and the report code can run on manual clocks.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

class RtpClockSource {
 public:
  virtual ~RtpClockSource() = default;
  // Host ticks, 60 per second, wrapping at 2^32.
  virtual uint32_t Ticks() = 0;
  // Monotonic microseconds (never steps with the wall clock).
  virtual uint64_t Microseconds() = 0;
  // Wall-clock UTC as nanoseconds since 1970-01-01.
  virtual int64_t WallNanoseconds() = 0;
  // The presentation's time base: true when one is known.
  virtual bool HasTimeBase() = 0;
  // True while the time base runs forward (rate above 0).
  virtual bool TimeBaseRunning() = 0;
  // The time base's current time in `scale` units (low 32 bits); 0 when
  // there is no time base or the scale is 0.
  virtual uint32_t TimeBaseTimeInScale(uint32_t scale) = 0;
};

// Host ticks and microseconds, the system's UTC clock, and no time base.
// Stateless; shared by every caller that has no time base of its own.
RtpClockSource* RtpHostClockSource();

// Host ticks and microseconds, the system's UTC clock, and the time base
// of one stream (read through the host's time-base routines; none when
// the time base is null). One per receive stream.
class RtpTimeBaseClockSource final : public RtpClockSource {
 public:
  RtpTimeBaseClockSource() = default;
  explicit RtpTimeBaseClockSource(HostTimeBase timeBase) : timeBase_(timeBase) {}
  void SetTimeBase(HostTimeBase timeBase) { timeBase_ = timeBase; }
  HostTimeBase TimeBase() const { return timeBase_; }
  uint32_t Ticks() override;
  uint64_t Microseconds() override;
  int64_t WallNanoseconds() override;
  bool HasTimeBase() override { return timeBase_ != nullptr; }
  bool TimeBaseRunning() override;
  uint32_t TimeBaseTimeInScale(uint32_t scale) override;
  // The time base's time in units of scale, 64-bit (0 without one).
  int64_t TimeBaseTime64(uint32_t scale);

 private:
  HostTimeBase timeBase_ = nullptr;
};

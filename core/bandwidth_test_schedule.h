// The bandwidth-test schedule a host hands a data handler ('bwti') and the
// report the handler gives back ('bwtn'): one record for every component
// that runs or passes on such a test. Both sides are this process's own
// code, so the callback and refcon are pointer-size and the steps have
// their natural layout; a copy's size is computed from the step count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kLMSBandwidthTestSelector = FCC("bwti");
constexpr FourCC kLMSBandwidthTestNotice = FCC("bwtn");

struct LMSBandwidthReport {
  const char* localAddress;   // dotted-decimal, NUL-terminated
  const char* remoteAddress;
  uint32_t bytesReceived;     // low word of the bytes in
  uint64_t milliseconds;      // how long the transfer has run
};

// Called as (0, 'bwtn', report, refcon); the result is ignored.
using LMSBandwidthTestCallback = int32_t (*)(int32_t zero, FourCC notice, const LMSBandwidthReport* report,
                                             uintptr_t refcon);

struct LMSBandwidthTestStep {
  uint32_t byteCount;
  uint64_t milliseconds;
};

struct LMSBandwidthTestSchedule {
  LMSBandwidthTestCallback callback;
  uintptr_t refcon;
  int64_t durationMilliseconds;
  uint32_t count;                  // 1 .. the limit of the component
  LMSBandwidthTestStep steps[1];   // count of them
};

// The bytes of a schedule with count steps, computed in 64 bits.
constexpr uint64_t LMSBandwidthTestScheduleSize(uint32_t count) {
  return uint64_t(offsetof(LMSBandwidthTestSchedule, steps)) + uint64_t(count) * sizeof(LMSBandwidthTestStep);
}

// libFuzzer target: the tween sample scans on a real handle made from
// arbitrary bytes (the host's own atom routines bound every walk by its
// size): the count stays within the per-sample limit, every entry reads
// without reaching past the container, and the interpolation of each
// type, at fractions read from the input, writes no more than its value
// size and the same bytes at the same fraction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/host_calls.h"
#include "rtp/handlers/tween_values.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

LMSErr NoValue(TweenRecord*, const void*, uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  Handle h = HostHandleFromBytes(data, size);
  if (h == nullptr) return 0;
  const int32_t count = TweenSample_Count(h);
  Check(count <= int32_t(kTweenMaxPerSample));
  for (int32_t i = 1; i <= count; ++i) {
    TweenEntry e{};
    TweenSample_ReadEntry(h, uint16_t(i), int64_t(size) * 7, &NoValue, 0, &e);
    Check(e.record.container == h || e.type == 0);
    if (e.duration > 0) {
      const Fixed f = TweenFraction(int64_t(size), e.start, e.duration);
      Check(f >= 0 && f <= kFixed1);
    }
  }
  HostFreeHandle(h);
  // The interpolation straight over the bytes, for every type.
  Fixed fraction = 0;
  if (size >= 4) std::memcpy(&fraction, data, 4);
  for (uint32_t type = 0; type <= 9; ++type) {
    uint8_t a[kTweenMaxValueBytes + 8], b[kTweenMaxValueBytes + 8];
    std::memset(a, 0xEE, sizeof a);
    std::memset(b, 0xEE, sizeof b);
    const uint32_t n = TweenInterpolate(type, data, size, fraction, a);
    Check(n <= kTweenMaxValueBytes && n == TweenInterpolate(type, data, size, fraction, b));
    Check(std::memcmp(a, b, sizeof a) == 0);
    for (size_t i = n; i < sizeof a; ++i) Check(a[i] == 0xEE);
  }
  return 0;
}

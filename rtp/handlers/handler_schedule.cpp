/*
 * Pure integer arithmetic for the presentation window and the reported figures, where each result
 * depends on the arguments alone and products are widened first so that 32-bit inputs cannot
 * overflow them.
 */
#include "rtp/handlers/handler_schedule.h"

namespace {

Fixed SaturateFixed(__int128 v) {
  if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (v < 0) return 0;
  return Fixed(v);
}

}  // namespace

// A scale of 600 gives late = 2400 / 100 + 1 = 25; the + 1 keeps the window open for scales below
// 25, where the division yields 0.
SHTolerances SHSchedule_Tolerances(uint32_t streamScale) {
  const int64_t late = int64_t(streamScale) * 4 / 100 + 1;
  return {late, -late, int64_t(streamScale) * 3};
}

uint32_t SHSchedule_QueuedMilliseconds(int64_t headDue, int64_t tailDue, int64_t tailDuration, uint32_t streamScale) {
  if (streamScale == 0) return 0;
  const __int128 span = __int128(tailDue) - headDue + tailDuration;
  if (span <= 0) return 0;
  const __int128 ms = span * 1000 / streamScale;
  return ms > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(ms);
}

Fixed SHSchedule_PercentSkipped(uint32_t skipped, uint32_t presented) {
  if (skipped == 0) return 0;
  const uint64_t total = uint64_t(skipped) + presented;
  return SaturateFixed((__int128(skipped) * 100 << 16) / total);
}

Fixed SHSchedule_PerSecond(uint32_t count, uint32_t ticks) {
  if (ticks == 0) return 0;
  return SaturateFixed((__int128(count) * 60 << 16) / ticks);
}

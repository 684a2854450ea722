// The base stream handler's decisions as pure functions: tolerances, what
// to present of a queue at the clock, and the figures it reports. All
// arithmetic is 64-bit and saturating.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct SHTolerances {
  int64_t late;           // stream scale: s x 4 / 100 + 1
  int64_t early;          // its negation
  int64_t keyLossWindow;  // 3 x s
};
SHTolerances SHSchedule_Tolerances(uint32_t streamScale);

// One queued sample as the present step sees it: now - its media time.
struct SHScheduleItem {
  int64_t lateness;
  bool key;
};

// What to do with a queue: hold it, or skip `skip` samples from the head,
// decode the next `decodeOnly` without showing them and present the one
// after those.
struct SHPresentPlan {
  bool hold;
  uint32_t skip;
  uint32_t decodeOnly;
};

// next(&item) gives the queue's samples from the head, false at the end;
// it is asked only as far as the decision needs. A head earlier than the
// early tolerance is held; one inside the window is presented; a late one
// lets the walk go on while each next sample is later than the early
// tolerance. Without key dependence everything before the last sample
// walked is skipped. With it, the last key sample walked is presented when
// it is not late itself (the samples before it skipped); otherwise the
// samples before that key (or from the head) are decoded without showing
// up to the last one walked, which is presented.
template <class Next>
SHPresentPlan SHSchedule_PlanPresent(const SHTolerances& t, bool keyDependent, Next&& next) {
  SHScheduleItem item{};
  if (!next(&item) || item.lateness < t.early) return {true, 0, 0};
  if (item.lateness < t.late) return {false, 0, 0};
  uint32_t last = 0;
  int64_t lastKey = item.key ? 0 : -1;
  int64_t lastKeyLateness = item.lateness;
  while (next(&item) && item.lateness > t.early) {
    ++last;
    if (item.key) {
      lastKey = last;
      lastKeyLateness = item.lateness;
    }
  }
  if (!keyDependent) return {false, last, 0};
  if (lastKey >= 0 && lastKeyLateness < t.late) return {false, uint32_t(lastKey), 0};
  const uint32_t from = lastKey >= 0 ? uint32_t(lastKey) : 0;
  return {false, from, last - from};
}

// Queued duration in milliseconds: tail due - head due + the tail's own
// duration, 0 when negative, saturated to 32 bits; 0 for a scale of 0.
uint32_t SHSchedule_QueuedMilliseconds(int64_t headDue, int64_t tailDue, int64_t tailDuration, uint32_t streamScale);
// skipped x 100 / (presented + skipped) as 16.16, 0 when none was skipped.
Fixed SHSchedule_PercentSkipped(uint32_t skipped, uint32_t presented);
// count x 60 / ticks as 16.16 per second; 0 without ticks; saturated.
Fixed SHSchedule_PerSecond(uint32_t count, uint32_t ticks);

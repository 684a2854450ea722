/*
 * Integer arithmetic for media clocks: it rescales times, orders counters that wrap, and counts
 * the wraps of a 32-bit timestamp. The tracker's state lives in the caller's struct.
 * WrapTracker_Init comes first, then values go to WrapTracker_Update in arrival order, and
 * SeqCompare32 tells a wrap from a late value.
 */
#include "core/time_arith.h"

uint32_t ConvertTimeValue(uint32_t value, uint32_t oldScale, uint32_t newScale) {
  if (oldScale == 0 || newScale == 0) return 0;
  return uint32_t(uint64_t(value) * newScale / oldScale);
}

int32_t ConvertSignedTimeValue(int32_t value, uint32_t oldScale, uint32_t newScale) {
  if (oldScale == 0 || newScale == 0) return 0;
  // Widening comes before the negation because the magnitude of INT32_MIN, 2147483648, does not
  // fit in 32 signed bits.
  const uint64_t magnitude = value < 0 ? uint64_t(-int64_t(value)) : uint64_t(value);
  const uint32_t converted = uint32_t(magnitude * newScale / oldScale);
  return value < 0 ? int32_t(0u - converted) : int32_t(converted);
}

uint64_t ConvertTimeValue64(uint64_t value, uint32_t oldScale, uint32_t newScale) {
  if (oldScale == 0 || newScale == 0) return 0;
  if (value == kTimeValue64Indefinite) return value;
  const unsigned __int128 product = static_cast<unsigned __int128>(value) * newScale;
  const unsigned __int128 converted = product / oldScale;
  return converted > kTimeValue64Indefinite ? kTimeValue64Indefinite : uint64_t(converted);
}

void ConvertTimeValue64(const uint64_t* value, uint32_t oldScale, uint32_t newScale, uint64_t* result) {
  if (result == nullptr) return;
  *result = value ? ConvertTimeValue64(*value, oldScale, newScale) : 0;
}

int SeqCompare16(uint16_t a, uint16_t b) {
  if (a == b) return 0;
  // The casts bring both distances back modulo 65536: a = 2 and b = 65535 give 3 and 65533, so a
  // is later.
  const uint16_t forward = uint16_t(a - b);
  const uint16_t backward = uint16_t(b - a);
  return forward < backward ? 1 : -1;
}

int SeqCompare32(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  return (a - b) < (b - a) ? 1 : -1;
}

uint32_t SubtractWithBorrow(uint32_t a, uint32_t b) { return a - b - (a < b ? 1u : 0u); }

void WrapTracker_Init(WrapTracker* t, uint32_t base) {
  *t = WrapTracker{};
  WrapTracker_SetBase(t, base);
  t->armed = 1;
}

void WrapTracker_Reset(WrapTracker* t) {
  t->wrapCount = 0;
  t->last = 0;
  t->armed = 1;
}

void WrapTracker_SetBase(WrapTracker* t, uint32_t base) {
  t->base = base;
  t->threshold = uint64_t(base) * 60;
}

int32_t WrapTracker_Update(WrapTracker* t, uint32_t value) {
  if (t->armed) {
    // A value from the middle of the range proves the wrap is behind us. A
    // tracker without a threshold stays armed.
    if (t->threshold != 0 && value > t->threshold && t->threshold < 0xFFFFFFFFull &&
        uint64_t(value) < 0xFFFFFFFFull - t->threshold)
      t->armed = 0;
    if (t->armed && value > t->threshold) {
      t->last = value;
      return t->wrapCount - 1;  // from the period before the wrap
    }
  } else if (value < t->last && SeqCompare32(value, t->last) > 0) {
    // After last = 0xFFFFFFF0 a value of 0x10 is smaller yet 0x20 ticks ahead, which is a wrap.
    // Arming lets stragglers from before it still get the old count.
    ++t->wrapCount;
    t->armed = 1;
  }
  t->last = value;
  return t->wrapCount;
}

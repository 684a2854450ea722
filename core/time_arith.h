// Time-scale conversion, serial-number comparison and the 32-bit timestamp
// wrap tracker. Pure arithmetic: no host call.
#pragma once

#include <cstdint>

// value x newScale / oldScale with a 64-bit intermediate; the low 32 bits of
// the result; 0 when either scale is 0.
uint32_t ConvertTimeValue(uint32_t value, uint32_t oldScale, uint32_t newScale);
// As ConvertTimeValue on the magnitude, the sign kept (low 32 bits).
int32_t ConvertSignedTimeValue(int32_t value, uint32_t oldScale, uint32_t newScale);
// The 64-bit time that stands for "indefinite" (a live stream's duration).
constexpr uint64_t kTimeValue64Indefinite = 0x7FFFFFFFFFFFFFFFu;
// 64-bit form; the product is formed in 128 bits so large values do not
// overflow before the division. "Indefinite" stays as it is, and a result
// past the largest signed 64-bit time saturates there (times are read as
// signed). Result 0 when either scale is 0.
void ConvertTimeValue64(const uint64_t* value, uint32_t oldScale, uint32_t newScale, uint64_t* result);
uint64_t ConvertTimeValue64(uint64_t value, uint32_t oldScale, uint32_t newScale);

// +1 when a is after b in serial order, -1 when before (the exact half-way
// distance counts as before), 0 when equal.
int SeqCompare16(uint16_t a, uint16_t b);
int SeqCompare32(uint32_t a, uint32_t b);

// a - b - (1 when a < b unsigned).
uint32_t SubtractWithBorrow(uint32_t a, uint32_t b);

// Extends 32-bit timestamps of a clock of `base` ticks per second past their
// wrap. The threshold (one minute of ticks) is kept in 64 bits so that large
// bases do not overflow it.
struct WrapTracker {
  uint32_t base;
  int32_t wrapCount;
  uint32_t last;
  uint64_t threshold;
  uint8_t armed;
};

void WrapTracker_Init(WrapTracker* t, uint32_t base);
void WrapTracker_Reset(WrapTracker* t);
void WrapTracker_SetBase(WrapTracker* t, uint32_t base);
// The wrap count that applies to `value`.
int32_t WrapTracker_Update(WrapTracker* t, uint32_t value);

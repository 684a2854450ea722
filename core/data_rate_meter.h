// Data-rate meter: a ring of time slots that keeps a recent byte count (a
// rate) or recent totals of two counts. The owner advances it from its idle
// or receive path. Every routine that reads the clock has an *At form that
// takes the current host tick (60 Hz) explicitly; the plain form reads
// HostTicks.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr int kDataRateMeterSlots = 15;

struct LMSDataRateMeterSlot {
  uint32_t startTick;
  uint32_t wordA;  // low half of the byte count, or count a
  uint32_t wordB;  // high half of the byte count, or count b
};

struct LMSDataRateMeter {
  LMSDataRateMeterSlot slots[kDataRateMeterSlots];
  int16_t currentSlot;
  int16_t slotsInUse;
  uint32_t slotStart;
  uint32_t interval;
  int16_t averagedSlots;
  uint32_t userValue;
  uint32_t advances;
};

// interval 0 means 60 ticks; averaged 0 means 3; above 15 gives -50.
LMSErr LMSDataRateMeter_Init(LMSDataRateMeter* m, uint32_t intervalTicks, int16_t averagedSlots,
                             uint32_t userValue);
void LMSDataRateMeter_Reset(LMSDataRateMeter* m);
void LMSDataRateMeter_ResetAt(LMSDataRateMeter* m, uint32_t now);
void LMSDataRateMeter_NextSlot(LMSDataRateMeter* m);
void LMSDataRateMeter_NextSlotAt(LMSDataRateMeter* m, uint32_t now);
// True when the current slot began more than one interval ago (the unsigned
// difference of the ticks, so neither the 2^32 tick wrap nor a first slot
// still at tick 0 stops the meter).
bool LMSDataRateMeter_IntervalElapsed(const LMSDataRateMeter* m);
bool LMSDataRateMeter_IntervalElapsedAt(const LMSDataRateMeter* m, uint32_t now);
void LMSDataRateMeter_Tick(LMSDataRateMeter* m);
void LMSDataRateMeter_TickAt(LMSDataRateMeter* m, uint32_t now);
void LMSDataRateMeter_AddBytes(LMSDataRateMeter* m, uint32_t count);
void LMSDataRateMeter_AddCounts(LMSDataRateMeter* m, uint32_t a, uint32_t b);
uint32_t LMSDataRateMeter_GetRate(const LMSDataRateMeter* m);
uint32_t LMSDataRateMeter_GetRateAt(const LMSDataRateMeter* m, uint32_t now);
void LMSDataRateMeter_GetTotals(const LMSDataRateMeter* m, uint32_t* sumA, uint32_t* sumB, uint32_t* ticks);
void LMSDataRateMeter_GetTotalsAt(const LMSDataRateMeter* m, uint32_t now, uint32_t* sumA, uint32_t* sumB,
                                  uint32_t* ticks);
void LMSDataRateMeter_Dispose(LMSDataRateMeter* m);

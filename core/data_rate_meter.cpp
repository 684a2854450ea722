/*
 * Keeps recent traffic in a ring of time slots: counts are added to the current slot, and the
 * slots in use are summed to give a rate or totals. Init sets the configuration but opens no slot;
 * until Reset, NextSlot or a due Tick opens one, the reading routines give 0. Adding never looks
 * at the clock, so the owner has to keep calling Tick for old traffic to drop out. A slot holds
 * either one 64-bit byte count or two 32-bit counts, so AddBytes and AddCounts do not mix on one
 * meter between resets.
 */
#include "core/data_rate_meter.h"

#include <cstring>

#include "core/host_calls.h"

namespace {

// Visits the slots in use from the current one backward (index current - k,
// wrapping) and returns the start tick of the oldest. Needs a slot in use.
template <class Visit>
uint32_t WalkSlotsInUse(const LMSDataRateMeter* m, Visit visit) {
  uint32_t oldestStart = 0;
  for (int k = 0; k < m->slotsInUse; ++k) {
    int index = m->currentSlot - k;
    // At most 15 slots are in use, so one correction is enough: from slot 1 with three in use the
    // walk visits 1, 0 and 14.
    if (index < 0) index += kDataRateMeterSlots;
    visit(m->slots[index]);
    oldestStart = m->slots[index].startTick;
  }
  return oldestStart;
}

uint64_t SlotBytes(const LMSDataRateMeterSlot& s) { return (uint64_t(s.wordB) << 32) | s.wordA; }

}  // namespace

LMSErr LMSDataRateMeter_Init(LMSDataRateMeter* m, uint32_t intervalTicks, int16_t averagedSlots,
                             uint32_t userValue) {
  // Clearing comes before the range check, so a refused slot count still leaves a zeroed meter.
  std::memset(m, 0, sizeof *m);
  if (averagedSlots < 0 || averagedSlots > kDataRateMeterSlots) return kErrParam;
  m->userValue = userValue;
  m->interval = intervalTicks ? intervalTicks : 60;
  m->averagedSlots = averagedSlots ? averagedSlots : 3;
  return kErrNone;
}

void LMSDataRateMeter_ResetAt(LMSDataRateMeter* m, uint32_t now) {
  std::memset(m->slots, 0, sizeof m->slots);
  m->currentSlot = 0;
  m->slotsInUse = 0;
  LMSDataRateMeter_NextSlotAt(m, now);
}

void LMSDataRateMeter_Reset(LMSDataRateMeter* m) { LMSDataRateMeter_ResetAt(m, HostTicks()); }

void LMSDataRateMeter_NextSlotAt(LMSDataRateMeter* m, uint32_t now) {
  m->currentSlot = int16_t((m->currentSlot + 1) % kDataRateMeterSlots);
  LMSDataRateMeterSlot& s = m->slots[m->currentSlot];
  s = LMSDataRateMeterSlot{now, 0, 0};
  m->slotStart = now;
  // Once averagedSlots slots are in use the count stays put, and each further advance drops the
  // oldest slot from the sums.
  if (m->slotsInUse < m->averagedSlots) ++m->slotsInUse;
  ++m->advances;
}

void LMSDataRateMeter_NextSlot(LMSDataRateMeter* m) { LMSDataRateMeter_NextSlotAt(m, HostTicks()); }

// The unsigned difference: right across the 2^32 tick wrap, and for a
// meter whose first slot is still the 0 of its initialisation on a host
// whose tick count is past 2^31.
bool LMSDataRateMeter_IntervalElapsedAt(const LMSDataRateMeter* m, uint32_t now) {
  return now - m->slotStart > m->interval;
}

bool LMSDataRateMeter_IntervalElapsed(const LMSDataRateMeter* m) {
  return LMSDataRateMeter_IntervalElapsedAt(m, HostTicks());
}

void LMSDataRateMeter_TickAt(LMSDataRateMeter* m, uint32_t now) {
  // One call opens at most one slot, however late it comes. The new slot starts at now, so its
  // predecessor may span more than one interval.
  if (LMSDataRateMeter_IntervalElapsedAt(m, now)) LMSDataRateMeter_NextSlotAt(m, now);
}

void LMSDataRateMeter_Tick(LMSDataRateMeter* m) { LMSDataRateMeter_TickAt(m, HostTicks()); }

void LMSDataRateMeter_AddBytes(LMSDataRateMeter* m, uint32_t count) {
  LMSDataRateMeterSlot& s = m->slots[m->currentSlot];
  // The sum is made in 64 bits so that a carry reaches wordB: 0xFFFFFFFF plus 1 gives wordA 0 and
  // wordB 1.
  const uint64_t total = SlotBytes(s) + count;
  s.wordA = uint32_t(total);
  s.wordB = uint32_t(total >> 32);
}

void LMSDataRateMeter_AddCounts(LMSDataRateMeter* m, uint32_t a, uint32_t b) {
  LMSDataRateMeterSlot& s = m->slots[m->currentSlot];
  s.wordA += a;
  s.wordB += b;
}

uint32_t LMSDataRateMeter_GetRateAt(const LMSDataRateMeter* m, uint32_t now) {
  if (m->slotsInUse <= 0) return 0;
  uint64_t total = 0;
  const uint32_t oldestStart = WalkSlotsInUse(m, [&](const LMSDataRateMeterSlot& s) { total += SlotBytes(s); });
  // Read as signed, a now before the oldest start is negative and gives rate 0 below, as does a
  // slot opened this very tick.
  const int64_t elapsed = int32_t(now - oldestStart);
  if (elapsed <= 0) return 0;
  // Bytes per second at 60 ticks a second: 3000 bytes over 180 ticks give 1000.
  return uint32_t(int64_t(total) * 60 / elapsed);
}

uint32_t LMSDataRateMeter_GetRate(const LMSDataRateMeter* m) { return LMSDataRateMeter_GetRateAt(m, HostTicks()); }

void LMSDataRateMeter_GetTotalsAt(const LMSDataRateMeter* m, uint32_t now, uint32_t* sumA, uint32_t* sumB,
                                  uint32_t* ticks) {
  uint32_t a = 0, b = 0, span = 0;
  if (m->slotsInUse > 0) {
    const uint32_t oldestStart = WalkSlotsInUse(m, [&](const LMSDataRateMeterSlot& s) {
      a += s.wordA;
      b += s.wordB;
    });
    span = now - oldestStart;
  }
  if (sumA) *sumA = a;
  if (sumB) *sumB = b;
  if (ticks) *ticks = span;
}

void LMSDataRateMeter_GetTotals(const LMSDataRateMeter* m, uint32_t* sumA, uint32_t* sumB, uint32_t* ticks) {
  LMSDataRateMeter_GetTotalsAt(m, HostTicks(), sumA, sumB, ticks);
}

void LMSDataRateMeter_Dispose(LMSDataRateMeter*) {}

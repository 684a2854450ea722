#include "core/data_rate_meter.h"

#include <gtest/gtest.h>

namespace {

TEST(DataRateMeter, InitLimitsAndDefaults) {
  LMSDataRateMeter m;
  EXPECT_EQ(LMSDataRateMeter_Init(&m, 0, 16, 7), kErrParam);
  EXPECT_EQ(LMSDataRateMeter_Init(&m, 0, 15, 7), kErrNone);
  EXPECT_EQ(LMSDataRateMeter_Init(&m, 0, 0, 7), kErrNone);
  EXPECT_EQ(m.interval, 60u);
  EXPECT_EQ(m.averagedSlots, 3);
  EXPECT_EQ(m.userValue, 7u);
  // Right after init no slot is in use.
  LMSDataRateMeter_AddBytes(&m, 1000);
  EXPECT_EQ(LMSDataRateMeter_GetRateAt(&m, 60), 0u);
  LMSDataRateMeter_NextSlotAt(&m, 100);
  EXPECT_EQ(m.currentSlot, 1);
  EXPECT_EQ(LMSDataRateMeter_GetRateAt(&m, 160), 0u);  // slot 0's bytes do not count
}

TEST(DataRateMeter, RateAndRing) {
  LMSDataRateMeter m;
  LMSDataRateMeter_Init(&m, 60, 3, 0);
  LMSDataRateMeter_ResetAt(&m, 1000);
  LMSDataRateMeter_AddBytes(&m, 6000);
  EXPECT_EQ(LMSDataRateMeter_GetRateAt(&m, 1060), 6000u);
  EXPECT_FALSE(LMSDataRateMeter_IntervalElapsedAt(&m, 1060));
  EXPECT_TRUE(LMSDataRateMeter_IntervalElapsedAt(&m, 1061));
  for (int i = 0; i < 14; ++i) LMSDataRateMeter_NextSlotAt(&m, 2000 + i);
  EXPECT_EQ(m.currentSlot, 0);  // slot 14 is followed by slot 0
  EXPECT_EQ(m.slotsInUse, 3);
}

TEST(DataRateMeter, RateCoversTheAveragedSlotsAcrossTheRingWrap) {
  LMSDataRateMeter m;
  LMSDataRateMeter_Init(&m, 60, 3, 0);
  LMSDataRateMeter_ResetAt(&m, 60);  // slot 1
  const uint32_t bytesInSlot[kDataRateMeterSlots] = {2000, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 999999, 1000};
  for (uint32_t slot = 2; slot <= 16; ++slot) {  // ... slot 13, slot 14, slot 0, slot 1
    LMSDataRateMeter_NextSlotAt(&m, slot * 60);
    LMSDataRateMeter_AddBytes(&m, bytesInSlot[slot % kDataRateMeterSlots]);
  }
  ASSERT_EQ(m.currentSlot, 1);
  // Slots 14, 0 and 1 count (6000 bytes since slot 14 began, 180 ticks
  // before); slot 13 does not.
  EXPECT_EQ(LMSDataRateMeter_GetRateAt(&m, 17 * 60), 2000u);
  uint32_t a = 0, b = 0, ticks = 0;
  LMSDataRateMeter_GetTotalsAt(&m, 17 * 60, &a, &b, &ticks);
  EXPECT_EQ(a, 6000u);
  EXPECT_EQ(ticks, 180u);
}

TEST(DataRateMeter, TwoCountsAcrossTheTickWrap) {
  LMSDataRateMeter m;
  LMSDataRateMeter_Init(&m, 60, 3, 0);
  uint32_t now = 0xFFFFFFC0u;
  LMSDataRateMeter_ResetAt(&m, now);
  LMSDataRateMeter_AddCounts(&m, 10, 1);
  now += 61;  // wrapped
  LMSDataRateMeter_TickAt(&m, now);
  EXPECT_EQ(m.advances, 2u);
  LMSDataRateMeter_AddCounts(&m, 20, 2);
  uint32_t a = 0, b = 0, ticks = 0;
  LMSDataRateMeter_GetTotalsAt(&m, now + 10, &a, &b, &ticks);
  EXPECT_EQ(a, 30u);
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(ticks, 71u);
}

TEST(DataRateMeter, OwnersThatOnlyTickMeasureWhateverTheHostsTickCount) {
  // An owner initialises, then ticks before adding and reading; the first
  // slot is started by the first tick, at any tick count.
  for (const uint32_t start : {0x100u, 0x7FFFFFF0u, 0x80000010u, 0xC0000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(start);
    LMSDataRateMeter m;
    LMSDataRateMeter_Init(&m, 60, 3, 0);
    LMSDataRateMeter_TickAt(&m, start);
    ASSERT_EQ(m.advances, 1u);
    LMSDataRateMeter_AddBytes(&m, 6000);
    LMSDataRateMeter_TickAt(&m, start + 60);
    EXPECT_EQ(m.advances, 1u);
    EXPECT_EQ(LMSDataRateMeter_GetRateAt(&m, start + 60), 6000u);
    LMSDataRateMeter_TickAt(&m, start + 61);
    EXPECT_EQ(m.advances, 2u);
  }
}

}  // namespace

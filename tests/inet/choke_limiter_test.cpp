// The read limiter: rates, allowances and intervals on explicit ticks.
#include "inet/choke_limiter.h"

#include <gtest/gtest.h>

#include "tests/support/host_env.h"

namespace {

class ChokeLimiter : public ::testing::Test {
 protected:
  void TearDown() override {
    // The keys live in the host, not in the fixture, so a value left behind would change the rates
    // of the next test; nullptr takes them away.
    lmstest::Host().SetDebugKey("lms_no_chokespeed", nullptr);
    lmstest::Host().SetDebugKey("lms_chokespeed_override", nullptr);
  }
  lmstest::HostEnvironment env_;
};

// SetRate adds 15 percent: 100000 gives 115000. 80000000 times 115 does not fit in 32 bits, so
// that row fails if the product is made in a uint32_t.
TEST_F(ChokeLimiter, RatesAndAllowances) {
  struct Row {
    const char* name;
    const char* noChoke;
    const char* override;
    uint32_t set;
    bool active;
    uint32_t rate, allowance;
  };
  const Row rows[] = {
      {"100000", nullptr, nullptr, 100000, true, 115000, 115000},
      {"0 makes it inactive", nullptr, nullptr, 0, false, 0, 0},
      {"large rates do not wrap", nullptr, nullptr, 80000000, true, 92000000, 92000000},
      {"the largest rate clamps", nullptr, nullptr, 0xFFFFFFFF, true, 0xFFFFFFFF, 0xFFFFFFFF},
      {"forced by the override", nullptr, "50000", 100000, true, 57500, 57500},
      {"switched off", "1", nullptr, 100000, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both keys are written for each row, nullptr included, so the 50000 of one row does not reach
    // the next.
    lmstest::Host().SetDebugKey("lms_no_chokespeed", row.noChoke);
    lmstest::Host().SetDebugKey("lms_chokespeed_override", row.override);
    LMSChokeLimiter l;
    LMSChokeLimiter_Init(&l, nullptr, 0);
    LMSChokeLimiter_SetRate(&l, row.set);
    EXPECT_EQ(l.active.load(), row.active);
    EXPECT_EQ(l.rate.load(), row.rate);
    EXPECT_EQ(l.allowance.load(), row.allowance);
  }
}

TEST_F(ChokeLimiter, IntervalsBeginOnTimeAndOneAtATime) {
  LMSChokeLimiter l;
  LMSChokeLimiter_Init(&l, nullptr, 0);
  LMSChokeLimiter_SetRate(&l, 1000);  // 1150 bytes per interval
  // Tick 0 is an ordinary tick.
  EXPECT_TRUE(LMSChokeLimiter_ShouldReadAt(&l, 0));
  LMSChokeLimiter_Count(&l, 1200);
  EXPECT_FALSE(LMSChokeLimiter_ShouldReadAt(&l, 1));
  EXPECT_FALSE(LMSChokeLimiter_ShouldReadAt(&l, 60)) << "60 ticks are still the same interval";
  EXPECT_GE(LMSChokeLimiter_MillisecondsLeftAt(&l, 60), 1u);
  EXPECT_TRUE(LMSChokeLimiter_ShouldReadAt(&l, 61)) << "61 begin the next";
  // The start moves by a whole interval, from 0 to 60 and not to 61, so late asks do not make the
  // intervals drift.
  EXPECT_EQ(l.intervalStart, 60u);
  LMSChokeLimiter_Count(&l, 1200);
  // After a pause of ten intervals, successive asks each begin one.
  const uint32_t later = 60 + 10 * 60 + 5;
  // At tick 665 ten intervals are due, starting at 120, 180 and so on up to 660. The eleventh ask
  // is 5 ticks into the last one, whose allowance is spent.
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(LMSChokeLimiter_ShouldReadAt(&l, later));
    EXPECT_EQ(l.intervalStart, 120 + 60 * i);
    LMSChokeLimiter_Count(&l, 1200);
  }
  EXPECT_FALSE(LMSChokeLimiter_ShouldReadAt(&l, later));
  // Across the tick counter's wrap.
  LMSChokeLimiter w;
  LMSChokeLimiter_Init(&w, nullptr, 0);
  LMSChokeLimiter_SetRate(&w, 1000);
  EXPECT_TRUE(LMSChokeLimiter_ShouldReadAt(&w, 0xFFFFFFF0u));
  // Tick 20 is 36 ticks after the start, and 0xFFFFFFF0 + 61 wraps to 45, so the age must be an
  // unsigned difference. The excess over 1150 bytes is not carried into the next interval.
  LMSChokeLimiter_Count(&w, 5000);
  EXPECT_FALSE(LMSChokeLimiter_ShouldReadAt(&w, 20));
  EXPECT_TRUE(LMSChokeLimiter_ShouldReadAt(&w, 0xFFFFFFF0u + 61));
}

}  // namespace

// Time bases on the host's manual clock: rates, scales, start and stop
// with and without looping, masters, and scale conversion.
#include <gtest/gtest.h>

#include "tests/platform/host/host_test_calls.h"

namespace {

// Checks time bases against a clock that moves only when a test advances it, so the expected times
// are exact numbers. The fixture makes one standing time base for each test; a test sets its rate,
// bounds, flags or master, advances the clock and reads the time back, mostly in units of 1/600
// second. The clock is shared by the whole host, so the fixture returns it to real time
// afterwards. The last test needs neither clock nor fixture and converts plain records.
constexpr uint64_t kSecond = 1000000;

class TimeBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting at 50 seconds instead of 0 keeps clock time and time base time apart: a new time
    // base must still read 0.
    LumaroHost_SetManualClock(true, 50 * kSecond);
    tb_ = via::HostTimeBaseCreate();
    ASSERT_NE(tb_, nullptr);
  }
  void TearDown() override {
    via::HostTimeBaseDispose(tb_);
    LumaroHost_SetManualClock(false, 0);
  }
  // With the default scale one second at rate 1 is 600 units.
  HostTimeValue At(HostTimeBase tb, HostTimeScale scale = 600) { return via::HostTimeBaseGetTime(tb, scale, nullptr); }
  void Bounds(int64_t start, int64_t stop) {
    const HostTimeRecord a{start, 600, nullptr}, b{stop, 600, nullptr};
    via::HostTimeBaseSetStartTime(tb_, &a);
    via::HostTimeBaseSetStopTime(tb_, &b);
  }
  HostTimeBase tb_ = nullptr;
};

TEST_F(TimeBaseTest, FollowsTheClockAtItsRateAndReanchorsOnChanges) {
  EXPECT_EQ(At(tb_), 0);
  LumaroHost_AdvanceClock(kSecond);
  EXPECT_EQ(At(tb_), 0) << "a new time base stands still";

  via::HostTimeBaseSetRate(tb_, kFixed1);
  LumaroHost_AdvanceClock(kSecond);
  EXPECT_EQ(At(tb_), 600);
  HostTimeRecord rec{};
  // The same instant in another scale: 1 second is 1000 units of 1/1000. The record gets the
  // value, the scale asked for and the time base it came from.
  EXPECT_EQ(via::HostTimeBaseGetTime(tb_, 1000, &rec), 1000);
  EXPECT_EQ(rec.value, 1000);
  EXPECT_EQ(rec.scale, 1000);
  EXPECT_EQ(rec.base, tb_);

  // A rate change keeps the time reached so far: 600 plus half a second at double rate, 600 more,
  // is 1200.
  via::HostTimeBaseSetRate(tb_, 2 * kFixed1);
  LumaroHost_AdvanceClock(kSecond / 2);
  EXPECT_EQ(At(tb_), 1200);
  via::HostTimeBaseSetRate(tb_, 0);
  LumaroHost_AdvanceClock(3 * kSecond);
  EXPECT_EQ(At(tb_), 1200) << "rate 0 stands still where it was";
  // Backwards from 1200, one second takes off 600.
  via::HostTimeBaseSetRate(tb_, -kFixed1);
  LumaroHost_AdvanceClock(kSecond);
  EXPECT_EQ(At(tb_), 600);
  EXPECT_EQ(via::HostTimeBaseGetRate(tb_), -kFixed1);

  // A time set in another scale keeps running from there.
  via::HostTimeBaseSetRate(tb_, kFixed1);
  // 90 units of 1/90 are 1 second; one more second makes 2, which is 1200 in scale 600 and 180 in
  // the scale last set.
  via::HostTimeBaseSetTimeValue(tb_, 90, 90);
  LumaroHost_AdvanceClock(kSecond);
  EXPECT_EQ(At(tb_), 1200);
  EXPECT_EQ(via::HostTimeBaseGetCurrentTime(tb_, &rec), 180);
  EXPECT_EQ(rec.scale, 90);
}

TEST_F(TimeBaseTest, StopsAtItsEndsOrWrapsWithTheLoopFlag) {
  struct Case {
    uint32_t flags;
    Fixed rate;
    uint64_t after;
    HostTimeValue expected;
  };
  // Each case starts at 100. Forward 1.5 s reaches 1000, which stops at 600 or wraps to 400; 6 s
  // reaches 3700, and 3700 mod 600 is 100. Backward 1 s reaches -500 and stops at 0; half a second
  // reaches -200 and wraps to 400.
  for (const Case c : {Case{0, kFixed1, 3 * kSecond / 2, 600}, Case{kTimeBaseLoop, kFixed1, 3 * kSecond / 2, 400},
                       Case{kTimeBaseLoop, kFixed1, 6 * kSecond, 100}, Case{0, -kFixed1, kSecond, 0},
                       Case{kTimeBaseLoop, -kFixed1, kSecond / 2, 600 - 200}}) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " rate " << c.rate << " after " << c.after);
    Bounds(0, 600);
    via::HostTimeBaseSetFlags(tb_, c.flags);
    via::HostTimeBaseSetTimeValue(tb_, 100, 600);
    via::HostTimeBaseSetRate(tb_, c.rate);
    LumaroHost_AdvanceClock(c.after);
    EXPECT_EQ(At(tb_), c.expected);
    EXPECT_EQ(via::HostTimeBaseGetFlags(tb_), c.flags);
    // Stopped here so that the next case sets its flags and time on a standing time base.
    via::HostTimeBaseSetRate(tb_, 0);
  }
  EXPECT_EQ(via::HostTimeBaseGetStartTime(tb_, 600, nullptr), 0);
  EXPECT_EQ(via::HostTimeBaseGetStopTime(tb_, 1200, nullptr), 1200);
}

TEST_F(TimeBaseTest, SlaveFollowsItsMasterAndOutlivesIt) {
  HostTimeBase master = via::HostTimeBaseCreate();
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(via::HostTimeBaseSetMaster(tb_, master, 0), kErrNone);
  EXPECT_EQ(via::HostTimeBaseGetMaster(tb_), master);
  // tb_ already follows master, so the reverse link would close a circle; following oneself is the
  // shortest such circle.
  EXPECT_EQ(via::HostTimeBaseSetMaster(master, tb_, 0), kErrParam) << "a loop of masters is refused";
  EXPECT_EQ(via::HostTimeBaseSetMaster(tb_, tb_, 0), kErrParam);

  via::HostTimeBaseSetRate(tb_, kFixed1);
  LumaroHost_AdvanceClock(kSecond);
  EXPECT_EQ(At(tb_), 0) << "the master stands still, so does its slave";
  via::HostTimeBaseSetRate(master, 2 * kFixed1);
  // Own rate times the master's: 1 times 2. One second then moves the slave by 1200 units.
  EXPECT_EQ(via::HostTimeBaseGetEffectiveRate(tb_), 2 * kFixed1);
  LumaroHost_AdvanceClock(kSecond);
  EXPECT_EQ(At(tb_), 1200);
  via::HostTimeBaseSetTimeValue(master, 0, 600);  // a master's jump moves its slave
  EXPECT_EQ(At(tb_), 0);
  // Half a second at the effective rate of 2 adds 600 to the 0 the jump left.
  LumaroHost_AdvanceClock(kSecond / 2);
  EXPECT_EQ(At(tb_), 600);

  // Disposing of the master detaches its slave, which keeps its 600 and then gains 600 a second at
  // its own rate of 1.
  via::HostTimeBaseDispose(master);
  EXPECT_EQ(via::HostTimeBaseGetMaster(tb_), nullptr);
  EXPECT_EQ(At(tb_), 600);
  LumaroHost_AdvanceClock(kSecond);
  EXPECT_EQ(At(tb_), 1200) << "back on the clock at its own rate";
  // The disposed master is refused, not read.
  EXPECT_EQ(via::HostTimeBaseGetRate(master), 0);
  EXPECT_EQ(via::HostTimeBaseSetMaster(tb_, master, 0), kErrParam);
  // A disposed time base gives a different error as the one being changed than as the master being
  // assigned.
  EXPECT_EQ(via::HostTimeBaseSetMaster(master, nullptr, 0), kErrInvalidTimeBase);
}

TEST(HostTimeRecord, ConvertScaleRoundsDownWithAWideIntermediate) {
  struct Case {
    int64_t value;
    HostTimeScale from, to;
    int64_t expected;
  };
  // 1 unit of 1/600 is 1.67 units of 1/1000 and becomes 1; -1 becomes -2, since rounding goes down
  // and not towards zero. The 2^40 case needs a result beyond 32 bits. A target scale of 0 leaves
  // the record as it was.
  for (const Case c : {Case{600, 600, 1000, 1000}, Case{1, 600, 1000, 1}, Case{-1, 600, 1000, -2},
                       Case{int64_t(1) << 40, 1000, 90000, (int64_t(1) << 40) * 90}, Case{5, 7, 0, 5}}) {
    HostTimeRecord r{c.value, c.from, nullptr};
    via::HostTimeRecordConvertScale(&r, c.to);
    EXPECT_EQ(r.value, c.expected) << c.value << " " << c.from << "->" << c.to;
    EXPECT_EQ(r.scale, c.to > 0 ? c.to : c.from);
  }
}

}  // namespace

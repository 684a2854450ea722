/*
 * Runs scripts of sequence numbers through the RTP sequencer and checks what comes out, in which
 * order, and what loss is reported. Each number becomes a block that is classified and then handed
 * back, kept until its turn, or refused. The fixture drains the queue after every packet and idle
 * step, so the verdict string and the delivered list together describe a script. Tests advance a
 * manual clock by hand, which makes the release limits exact to one tick. The last test compares
 * the figures with a second, simpler model over random scripts.
 */
#include "rtp/rtp_sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/time_arith.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_header.h"
#include "tests/rtp/rtp_test_util.h"
#include "tests/support/host_env.h"

namespace {

using rtptest::ManualClock;
using rtptest::RtpBlock;

class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the sequencer can hold a block. TearDown compares against it only after
    // Dispose, because some scripts end with blocks still waiting in the queue.
    startInUse_ = rtptest::PoolInUse();
    RTPSequencer_Init(&seq_, &clock_, 600, &SequencerTest::Stamp, this);
    // With 600 units to the second, 1200 is 120 ticks. Less the 6 ticks of margin, a gap waits 114
    // ticks, which is the 1900 ms and the 113 + 1 steps checked further down.
    RTPSequencer_SetBufferTime(&seq_, 1200);  // 2 s: W = 120 - 6 ticks
  }
  void TearDown() override {
    RTPSequencer_Dispose(&seq_);
    EXPECT_EQ(rtptest::PoolInUse(), startInUse_) << "blocks leaked or freed twice";
  }

  // Answers the sequencer's request for a reorder stamp from stamps_, keyed by sequence number; a
  // number without an entry gets 0. An entry must exist before its packet is fed, unless the time
  // scale is set again afterwards.
  static void Stamp(void* refcon, MsgBlock* b) {
    auto* self = static_cast<SequencerTest*>(refcon);
    auto it = self->stamps_.find(RTPBlockSequence(b));
    MsgBlock_SetRtpReorderStamp(b, it == self->stamps_.end() ? 0 : it->second);
  }

  // Classifies one packet and answers its verdict: A accepted, D duplicate,
  // I invalid or late, Q queued, S dropped silently by the start check.
  char Feed(uint16_t n) {
    MsgBlock* b = RtpBlock(n);
    if (stampTicks_) MsgBlock_SetRtpTick(b, clock_.ticks);
    const uint32_t queued = seq_.queue.count;
    // A junk value, so the check for 0 passes only if Classify writes the flags itself.
    uint32_t flags = 0xDEAD;
    const bool accepted = RTPSequencer_Classify(&seq_, b, &flags);
    char verdict;
    // An accepted block belongs to the caller and is freed here. A refused one is left to the
    // sequencer, whether queued or dropped; freeing it here too would upset the pool count in
    // TearDown.
    if (accepted) {
      EXPECT_EQ(flags, 0u);
      delivered_.push_back(n);
      MsgBlock_FreeChain(b);
      verdict = 'A';
    } else if (flags & kRtpSeqDuplicate) {
      verdict = 'D';
    } else if (flags & kRtpSeqInvalid) {
      verdict = 'I';
    } else if (seq_.queue.count > queued || (flags & kRtpSeqHeadReady)) {
      // Growth of the queue or a ready head both mean the packet was kept. In the script 1, 3, 2
      // the 2 closes the gap but is still Q, and the drain below delivers it together with 3.
      verdict = 'Q';
    } else {
      verdict = 'S';
    }
    // Runs only after the verdict is fixed, since popping lowers the count that the verdict is
    // read from.
    Drain();
    return verdict;
  }
  std::string FeedAll(const std::vector<uint16_t>& script) {
    std::string v;
    for (uint16_t n : script) v += Feed(n);
    return v;
  }
  void Drain() {
    while (RTPSequencer_HeadReady(&seq_)) {
      MsgBlock* b = RTPSequencer_PopHead(&seq_);
      delivered_.push_back(RTPBlockSequence(b));
      MsgBlock_FreeChain(b);
    }
  }
  void Idle() {
    uint32_t flags = 0;
    RTPSequencer_IdleStep(&seq_, &flags);
    Drain();
  }
  // Reading also moves the baseline of the chosen kind, so a second call reports the fraction of a
  // new interval. Call it once per check and keep the result.
  RtpLossFigures Figures(RtpLossBaselineKind kind = RtpLossBaselineKind::Report) {
    RtpLossFigures f{};
    EXPECT_TRUE(RTPSequencer_LossFigures(&seq_, kind, &f));
    return f;
  }
  static std::vector<uint16_t> Range(uint16_t first, int count) {
    std::vector<uint16_t> v;
    for (int i = 0; i < count; ++i) v.push_back(uint16_t(first + i));
    return v;
  }

  lmstest::HostEnvironment env_;
  uint32_t startInUse_ = 0;
  ManualClock clock_;
  RTPSequencer seq_{};
  std::vector<uint16_t> delivered_;
  std::map<uint16_t, uint32_t> stamps_;
  bool stampTicks_ = true;  // Feed gives each block its arrival tick
};

// verdicts has one letter per script entry, while delivered may be shorter, because a packet can
// still be waiting when the row ends.
struct VerdictCase {
  const char* name;
  bool announced;
  uint16_t first;
  bool ordering;
  std::vector<uint16_t> script;
  const char* verdicts;
  std::vector<uint16_t> delivered;
  uint32_t expected;
  uint32_t lost;
  uint32_t extendedMax;
};

// With 1200 as the highest number, 1101 is 99 behind and queued, while 1100 is 100 behind and
// refused. Expected is then 1200 - 1000 + 1 = 201, and with 3 received 198 are lost. After a wrap,
// 1 counts as 65536 + 1 = 65537. In the restart row 3011 is refused but 3012 confirms the new run,
// so 3 are expected, 2 received and 1 lost.
TEST_F(SequencerTest, VerdictsOverCraftedSequences) {
  const std::vector<VerdictCase> cases = {
      {"in order", false, 0, true, {10, 11, 12, 13}, "AAAA", {10, 11, 12, 13}, 4, 0, 13},
      {"first two the same", false, 0, true, {10, 10, 11}, "ADA", {10, 11}, 2, 0, 11},
      {"repeat inside the window", false, 0, true, {10, 11, 12, 11}, "AAAD", {10, 11, 12}, 3, 0, 12},
      {"300 behind is a duplicate", false, 0, true, {1000, 1300, 999}, "AQD", {1000}, 301, 299, 1300},
      {"99 behind valid, 100 behind not", false, 0, true, {1000, 1200, 1101, 1100}, "AQQI", {1000}, 201, 198, 1200},
      {"jump of 3000 then restart", false, 0, true, {10, 11, 3011, 3012, 3013}, "AAIAA", {10, 11, 3012, 3013}, 3, 1,
       3013},
      {"wrap at 65535", false, 0, true, {65534, 65535, 0, 1}, "AAAA", {65534, 65535, 0, 1}, 4, 0, 65537},
      {"reordered inside the wait", false, 0, true, {1, 3, 2, 4}, "AQQA", {1, 2, 3, 4}, 4, 0, 4},
      {"announced 1000", true, 1000, true, {999, 1000, 1001}, "SAA", {1000, 1001}, 2, 0, 1001},
      {"announced, overtaken", true, 1000, true, {1001, 1000, 1002}, "QQA", {1000, 1001, 1002}, 3, 0, 1002},
      {"announced 65535", true, 65535, true, {65535, 0, 1}, "AAA", {65535, 0, 1}, 3, 0, 65537},
      {"announced 0", true, 0, true, {0, 1, 2}, "AAA", {0, 1, 2}, 3, 0, 2},
      {"ordering off", false, 0, false, {5, 7, 6, 7}, "AAAD", {5, 7, 6}, 3, 0, 7},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    delivered_.clear();
    RTPSequencer_SetOrdering(&seq_, c.ordering);
    // Reset must also empty the queue: 1300 is left waiting by one row and would otherwise show up
    // in the delivered list of a later one.
    RTPSequencer_Reset(&seq_, c.announced, c.first);
    EXPECT_EQ(FeedAll(c.script), c.verdicts);
    EXPECT_EQ(delivered_, c.delivered);
    const RtpLossFigures f = Figures();
    EXPECT_EQ(f.expected, c.expected);
    EXPECT_EQ(f.lost, c.lost);
    EXPECT_EQ(f.extendedMax, c.extendedMax);
  }
}

// Starts beside the wrap, where a first number off by one or by a whole cycle would appear as
// loss. From 65535, ten packets end at 65535 + 9 = 65544, above the 16-bit range.
TEST_F(SequencerTest, StartEdgesCountNoPhantomLoss) {
  struct Start {
    bool announced;
    uint16_t first;
  };
  for (Start s : {Start{false, 0}, Start{false, 1}, Start{false, 2}, Start{false, 65535}, Start{true, 0},
                  Start{true, 1}, Start{true, 65535}}) {
    SCOPED_TRACE(testing::Message() << "announced " << s.announced << " first " << s.first);
    delivered_.clear();
    RTPSequencer_Reset(&seq_, s.announced, s.first);
    EXPECT_EQ(FeedAll(Range(s.first, 10)), std::string(10, 'A'));
    const RtpLossFigures f = Figures();
    EXPECT_EQ(f.expected, 10u);
    EXPECT_EQ(f.lost, 0u);
    EXPECT_EQ(f.received, 10u);
    EXPECT_EQ(f.extendedMax, uint32_t(s.first) + 9u);
  }
}

TEST_F(SequencerTest, FiguresNeedTwoPackets) {
  RtpLossFigures f;
  EXPECT_FALSE(RTPSequencer_LossFigures(&seq_, RtpLossBaselineKind::Report, &f));
  Feed(7);
  EXPECT_FALSE(RTPSequencer_LossFigures(&seq_, RtpLossBaselineKind::Report, &f));
  Feed(8);
  EXPECT_TRUE(RTPSequencer_LossFigures(&seq_, RtpLossBaselineKind::Report, &f));
}

// A far number is refused at first, and its direct successor then makes the sequencer restart, so
// a renumbered stream costs one packet. Going back 300 is too near for a restart and stays a
// duplicate for all three packets.
TEST_F(SequencerTest, RestartAfterRenumberingResumesWithinTwoPackets) {
  struct Jump {
    const char* name;
    int delta;  // from the last number of the first run
    const char* verdicts;
  };
  for (Jump j : {Jump{"back 5000", -5000, "IAA"}, Jump{"back 30000", -30000, "IAA"},
                 Jump{"forward 5000", 5000, "IAA"}, Jump{"back 300 stays duplicate", -300, "DDD"}}) {
    SCOPED_TRACE(j.name);
    delivered_.clear();
    RTPSequencer_Reset(&seq_, false, 0);
    FeedAll(Range(40000, 100));
    const uint16_t x = uint16_t(40099 + j.delta);
    delivered_.clear();
    EXPECT_EQ(FeedAll({x, uint16_t(x + 1), uint16_t(x + 2)}), j.verdicts);
    if (j.verdicts[1] == 'A') {
      EXPECT_EQ(delivered_, (std::vector<uint16_t>{uint16_t(x + 1), uint16_t(x + 2)}));
      EXPECT_EQ(seq_.queue.count, 0u);
      const RtpLossFigures f = Figures();
      EXPECT_EQ(f.received, 2u);
      EXPECT_EQ(f.expected, 3u);  // counted from the first packet of the pair
      EXPECT_EQ(Feed(uint16_t(x + 1)), 'D');  // the bitmap restarted with the stream
    }
  }
}

// The stray number must not become the highest. If it did, 105 would look far behind and be
// refused, although the real stream has only moved on by one.
TEST_F(SequencerTest, StrayFarPacketDoesNotShiftTheDuplicateWindow) {
  FeedAll(Range(100, 5));
  EXPECT_EQ(Feed(20000), 'I');
  EXPECT_EQ(FeedAll({105, 106, 106}), "AAD");
}

TEST_F(SequencerTest, GapIsGivenUpAfterTheWaitInTicks) {
  ASSERT_EQ(RTPSequencer_ReorderWaitMs(&seq_), 1900u);
  EXPECT_EQ(FeedAll({1, 3}), "AQ");
  clock_.ticks += 113;
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1}));
  clock_.ticks += 1;
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(seq_.givenUp, 1u);
  // Number 2 was given up when 3 was released; delivering it now would put it after 3 and break
  // the order.
  EXPECT_EQ(Feed(2), 'I');  // late
  EXPECT_EQ(Feed(4), 'A');
}

// If the missing tick were read as 0, block 3 would seem 5,000,000 ticks old and leave at once
// instead of waiting its 114 ticks.
TEST_F(SequencerTest, ABlockWithoutAnArrivalTickIsStampedOnEntry) {
  stampTicks_ = false;
  clock_.ticks = 5'000'000;  // far past any wait counted from tick 0
  EXPECT_EQ(FeedAll({1, 3}), "AQ");
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1})) << "the gap waits";
  clock_.ticks += 113;
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1}));
  clock_.ticks += 1;
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1, 3}));
}

// The clock starts 16 ticks before 2^32, so 100 ticks later it reads 84. Only an unsigned
// difference gives the true age of 100, still below 114; 14 more ticks complete the wait.
TEST_F(SequencerTest, TickWaitAcrossTheTickWrap) {
  clock_.ticks = 0xFFFFFFF0u;
  EXPECT_EQ(FeedAll({1, 3}), "AQ");
  clock_.ticks += 100;  // wrapped
  Idle();
  EXPECT_EQ(delivered_.size(), 1u);
  clock_.ticks += 14;
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1, 3}));
}

// The margin of 9000 is 0.1 s at 90000 units per second. After the step of 30 the sum is 20 past
// the stamp and reads 4 in 32 bits, so a plain comparison would find it below the stamp and keep
// waiting. The ticks stand still, so age cannot cause the release.
TEST_F(SequencerTest, TimedReleaseUsesSerialOrderNearTheWrap) {
  RTPSequencer_SetRtpTimeScale(&seq_, 90000);
  clock_.running = true;
  clock_.baseScale = 90000;
  const uint32_t stamp = 0xFFFFFFF0u;
  clock_.presentation = uint64_t(stamp) - 9000 - 10;  // presentation + margin is 10 short of the stamp
  stamps_[3] = stamp;
  EXPECT_EQ(FeedAll({1, 3}), "AQ");
  Idle();
  EXPECT_EQ(delivered_.size(), 1u);
  clock_.presentation += 30;  // presentation + margin now past 2^32
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1, 3}));
}

// With the clock stopped, release follows the presentation time noted at arrival plus waitRtp,
// exactly at that sum and not one unit earlier. The block is built by hand because Feed sets no
// arrival presentation; once Classify answers false it belongs to the sequencer.
TEST_F(SequencerTest, ArrivalPresentationRuleAndRestampOnScale) {
  clock_.baseScale = 90000;
  clock_.running = false;
  EXPECT_EQ(Feed(1), 'A');
  MsgBlock* b = RtpBlock(3);
  MsgBlock_SetRtpTick(b, clock_.ticks);
  MsgBlock_SetRtpArrivalPresentation(b, 0xFFFF0000u);
  uint32_t flags;
  EXPECT_FALSE(RTPSequencer_Classify(&seq_, b, &flags));
  // Setting the RTP scale restamps what waits, through the arrival callback.
  stamps_[3] = 77;
  RTPSequencer_SetRtpTimeScale(&seq_, 90000);
  EXPECT_EQ(MsgBlock_RtpReorderStamp(seq_.queue.head), 77u);
  const uint32_t waitRtp = seq_.waitRtp;
  clock_.presentation = uint64_t(0xFFFF0000u) + waitRtp - 1;
  Idle();
  EXPECT_EQ(delivered_.size(), 1u);
  clock_.presentation += 1;
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1, 3}));
}

// The stamp lies 54,000,000 units ahead and the presentation time never moves, so only the limit
// on age in ticks can release block 3.
TEST_F(SequencerTest, HeadNeverWaitsPastTheAgeCapWhateverItsStamp) {
  RTPSequencer_SetRtpTimeScale(&seq_, 90000);
  clock_.running = true;
  clock_.baseScale = 90000;
  clock_.presentation = 1000;
  stamps_[3] = 1000 + 90000 * 600;  // ten minutes ahead
  EXPECT_EQ(FeedAll({1, 3}), "AQ");
  clock_.ticks += kRtpReorderMaxAgeTicks;
  Idle();
  EXPECT_EQ(delivered_, (std::vector<uint16_t>{1, 3}));
}

// Number 2 never arrives and no time passes, so the size limit alone has to give up the hole. What
// is delivered must still rise strictly.
TEST_F(SequencerTest, QueueStaysBoundedBehindAHoleThatNeverFills) {
  EXPECT_EQ(Feed(1), 'A');
  uint32_t peak = 0;
  for (uint16_t n = 3; n < 10003; ++n) {
    Feed(n);
    peak = std::max(peak, seq_.queue.count);
  }
  EXPECT_LE(peak, kRtpReorderMaxPackets + 1);
  ASSERT_GT(delivered_.size(), 9000u);
  for (size_t i = 1; i < delivered_.size(); ++i) ASSERT_GT(SeqCompare16(delivered_[i], delivered_[i - 1]), 0);
}

// 2000 becomes the highest number at once and each later one falls behind it, so insertion happens
// towards the front of the queue, not at its end.
TEST_F(SequencerTest, DescendingInsertionsStayBounded) {
  EXPECT_EQ(Feed(1), 'A');
  for (uint16_t n = 2000; n > 2; --n) Feed(n);
  EXPECT_LE(seq_.queue.count, kRtpReorderMaxPackets + 1);
  for (size_t i = 1; i < delivered_.size(); ++i) ASSERT_GT(SeqCompare16(delivered_[i], delivered_[i - 1]), 0);
}

// The fraction is lost * 256 / expected, cut to an integer: 10 * 256 / 30 gives 85. A total loss
// would give 256 and is held at 255 to fit a byte; a negative loss or an empty interval gives 0.
TEST(LossFraction, FollowsTheReportFormulaAndSaturates) {
  struct Row {
    int64_t lost;
    uint32_t expected;
    uint8_t fraction;
  } rows[] = {{0, 100, 0}, {-5, 100, 0}, {10, 0, 0}, {10, 30, 85}, {1, 256, 1}, {99, 100, 253}, {100, 100, 255},
              {300, 100, 255}};
  for (const Row& r : rows) EXPECT_EQ(RtpLossFraction(r.lost, r.expected), r.fraction) << r.lost << "/" << r.expected;
}

TEST_F(SequencerTest, TwoBaselinesMoveIndependently) {
  FeedAll(Range(0, 10));
  clock_.ticks += 200;
  Idle();  // the meter moves baseline 2 here
  FeedAll(Range(20, 10));  // 10 lost
  clock_.ticks += 200;
  Idle();
  const RtpLossFigures report = Figures(RtpLossBaselineKind::Report);
  EXPECT_EQ(report.lost, 10u);
  // The report baseline has not moved yet, so the interval spans packets 0 to 29: 30 expected, 10
  // lost, fraction 85.
  EXPECT_EQ(report.fraction, 10 * 256 / 30);
  EXPECT_EQ(Figures(RtpLossBaselineKind::Report).fraction, 0);  // a second read covers an empty interval
  // The statistics baseline was last moved by the meter after packet 9.
  FeedAll(Range(30, 5));
  const RtpLossFigures stats = Figures(RtpLossBaselineKind::Statistics);
  EXPECT_EQ(stats.fraction, 0);
  // Loss meter: 10 lost of 30 since the meter started.
  const uint32_t pct = RTPSequencer_LossPercentage(&seq_);
  // The percentage is 16.16 fixed point, hence the division. Packets 30 to 34 are not in it yet:
  // they would make it 10 of 35, about 28.6, instead of 33.3.
  EXPECT_NEAR(pct / 65536.0, 100.0 * 10 / 30, 0.01);
}

// Cumulative loss has 24 signed bits in the report, so 0x1234567 is held at 0x7FFFFF. Merely
// cutting off the high bits would send 0x234567, a believable but false count. Byte 12 is the
// fraction, bytes 13 to 15 the count.
TEST_F(SequencerTest, CumulativeLossSaturatesInTheReport) {
  RtcpReportBlock block{};
  block.cumulativeLost = 0x1234567;
  block.fraction = 255;
  uint8_t rr[32];
  ASSERT_EQ(RtcpBuildReceiverReport(rr, sizeof rr, 1, &block), 32u);
  EXPECT_EQ(rr[12], 0xFF);
  EXPECT_EQ(rr[13], 0x7F);
  EXPECT_EQ(rr[14], 0xFF);
  EXPECT_EQ(rr[15], 0xFF);
}

// An independent model of the receiver-report figures for scripts without
// restarts: extended numbers unwrapped around the highest seen, expected
// from the first packet to the highest, received = distinct numbers that
// arrived, loss clamped at 0.
struct ReferenceModel {
  bool started = false;
  int64_t first = 0, highest = 0;
  std::set<int64_t> seen;
  // Places n in the cycle of the highest number, then shifts it by one cycle if it lies more than
  // half the number space away. With highest 65535, n = 0 first gives 0 and becomes 65536; with
  // highest 65536, n = 65534 first gives 131070 and comes back to 65534.
  int64_t Extend(uint16_t n) const {
    if (!started) return n;
    int64_t candidate = (highest & ~int64_t(0xFFFF)) | n;
    if (candidate - highest > 32768) candidate -= 65536;
    if (highest - candidate > 32768) candidate += 65536;
    return candidate;
  }
  // Extends n before updating anything, since Extend measures from the highest number so far. The
  // set takes a repeated number only once, so duplicates do not raise Received.
  void Arrive(uint16_t n) {
    const int64_t e = Extend(n);
    if (!started) {
      started = true;
      first = highest = e;
    }
    highest = std::max(highest, e);
    seen.insert(e);
  }
  uint32_t Expected() const { return uint32_t(highest - first + 1); }
  uint32_t Received() const { return uint32_t(seen.size()); }
};

TEST_F(SequencerTest, MatchesReferenceModelOverRandomScripts) {
  std::mt19937 rng(7);
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    delivered_.clear();
    RTPSequencer_Reset(&seq_, false, 0);
    // Every third run starts just above 65000, so its 3000 numbers cross the wrap.
    const uint16_t start = uint16_t(run % 3 == 0 ? 65000 + run : rng());
    const double loss = (run % 4) * 0.01;
    const int window = 1 << (run % 4 + 1);
    std::vector<uint16_t> sent;
    for (int i = 0; i < 3000; ++i) {
      // The first six packets are never dropped, and the shuffle below starts at index 6. The
      // first arrival is therefore the lowest number, which the model takes as its base.
      if (i > 5 && std::uniform_real_distribution<>(0, 1)(rng) < loss) continue;
      sent.push_back(uint16_t(start + i));
    }
    for (size_t i = 6; i + window < sent.size(); i += window)
      std::shuffle(sent.begin() + i, sent.begin() + i + window, rng);
    std::vector<uint16_t> script;
    for (uint16_t n : sent) {
      script.push_back(n);
      if (std::uniform_int_distribution<>(0, 99)(rng) == 0) script.push_back(n);  // a duplicate
    }
    ReferenceModel model;
    std::set<uint16_t> arrived;
    for (uint16_t n : script) {
      clock_.ticks += 1;
      Feed(n);
      model.Arrive(n);
      arrived.insert(n);
      Idle();
    }
    // 1000 ticks exceed the 114-tick wait, so nothing may still be queued when the totals are
    // compared.
    clock_.ticks += 1000;
    Idle();
    const RtpLossFigures f = Figures();
    EXPECT_EQ(f.expected, model.Expected());
    EXPECT_EQ(f.received, model.Received());
    EXPECT_EQ(f.lost, model.Expected() > model.Received() ? model.Expected() - model.Received() : 0);
    EXPECT_EQ(f.extendedMax, uint32_t(model.highest));
    for (size_t i = 1; i < delivered_.size(); ++i) ASSERT_GT(SeqCompare16(delivered_[i], delivered_[i - 1]), 0);
    // Each distinct number that arrived was either delivered once or came after its hole had been
    // given up; none may vanish.
    EXPECT_EQ(delivered_.size() + seq_.late, arrived.size());
  }
}

}  // namespace

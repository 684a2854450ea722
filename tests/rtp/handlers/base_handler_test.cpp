// The base stream handler through a recording derived handler, fed by a
// real sample feed on a host time base that the manual clock holds still.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rtp/handlers/handler_schedule.h"
#include "tests/rtp/handlers/handler_test_util.h"

namespace {

using handlertest::PoolInUse;
using handlertest::R;
using handlertest::Rig;

// "975s" shown, "975d" decoded without showing, "-1r" a redraw of the last image.
std::string Draws() {
  // A sample-less redraw is recorded with time -1, and any flags other than show or decode-only
  // print as "r", which together give "-1r".
  std::string out;
  for (const auto& d : R().draws) {
    if (!out.empty()) out += ' ';
    out += std::to_string(d.time);
    out += d.drawFlags == kSHDrawShow ? "s" : d.drawFlags == kSHDrawDecodeOnly ? "d" : "r";
  }
  return out;
}

// Takes a snapshot by value, so a later idle does not change counters already read. A failed query
// is recorded as a test failure and returns zeros.
SHBaseCounters Counters(Rig& rig) {
  SHBaseCounters c{};
  EXPECT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoCounters, &c), 0);
  return c;
}

struct Queued {
  int64_t time;
  bool key = false;
};

// Late tolerance is one twenty-fifth of a second in the given scale plus one unit: 600 / 25 + 1 =
// 25, 90000 / 25 + 1 = 3601. The last scale is above the signed 32-bit range, so arithmetic done
// in int would show up here.
TEST(HandlerSchedule, ToleranceArithmetic) {
  struct Case {
    uint32_t scale;
    int64_t late;
  };
  for (const Case& c : std::vector<Case>{{600, 25}, {90000, 3601}, {8000, 321}, {4000000000u, 160000001}}) {
    SCOPED_TRACE(c.scale);
    const SHTolerances t = SHSchedule_Tolerances(c.scale);
    EXPECT_EQ(t.late, c.late);
    EXPECT_EQ(t.early, -c.late);
    // Widened before multiplying, because three seconds at a scale of 4000000000 no longer fit in
    // 32 bits.
    EXPECT_EQ(t.keyLossWindow, int64_t(c.scale) * 3);
  }
  EXPECT_EQ(SHSchedule_QueuedMilliseconds(0, 60 * 90000, 0, 90000), 60000u);
  // Durations saturate at the 32-bit maximum, and the next line shows that a span that would be
  // negative gives 0 instead of wrapping.
  EXPECT_EQ(SHSchedule_QueuedMilliseconds(0, INT64_MAX, 0, 1), 0xFFFFFFFFu);
  EXPECT_EQ(SHSchedule_QueuedMilliseconds(100, 0, 0, 600), 0u);
  EXPECT_EQ(SHSchedule_PercentSkipped(0, 5), 0);
  // Percentages are 16.16 fixed point of skipped over skipped plus shown: 1 / (1 + 3) is 25. The
  // million pair needs a wide intermediate, since 1000000 * 100 * 65536 is far beyond 32 bits.
  EXPECT_EQ(SHSchedule_PercentSkipped(1, 3), 25 << 16);
  EXPECT_EQ(SHSchedule_PercentSkipped(1000000, 1000000), 50 << 16);
  // The elapsed time counts sixtieths of a second: 3000 * 60 / 180 = 1000. No elapsed time gives 0
  // instead of a division by zero, and too large a rate stops at the highest signed 16.16 value.
  EXPECT_EQ(SHSchedule_PerSecond(3000, 180), 1000 << 16);
  EXPECT_EQ(SHSchedule_PerSecond(5, 0), 0);
  EXPECT_EQ(SHSchedule_PerSecond(0xFFFFFFFF, 1), 0x7FFFFFFF);
}

// Runs one idle per row at time 1000 in scale 600, where the tolerance is 25 on both sides. The
// edges differ: 1025 is still presented, but 975 already counts as late.
TEST(BaseHandler, PresentsHoldsAndSkipsAtTheClock) {
  struct Case {
    const char* name;
    uint32_t options;
    std::vector<Queued> samples;
    uint32_t flags;
    std::string draws;
    uint32_t skipped;
    uint32_t out;
  };
  constexpr uint32_t S = kSHOptionScheduling;
  constexpr uint32_t K = kSHOptionScheduling | kSHOptionKeyDependent;
  // Samples decoded without being shown count as skipped. In the late key row 800 is skipped
  // undecoded, then 900 and 950 are decoded only to reach 990, which makes three. A late sample
  // with no due successor is still shown, as 920 is at 80 late. The idle's result is 1 in the rows
  // that draw anything, redraws included.
  const std::vector<Case> cases = {
      {"an early head is held", S, {{1026}}, 0, "", 0, 0},
      {"the early edge is presented", S, {{1025}}, 0, "1025s", 0, 1},
      {"inside the window", S, {{976}, {1000}}, 0, "976s", 0, 1},
      {"late by the tolerance", S, {{975}, {1000}}, 0, "1000s", 1, 1},
      {"three late: two skipped, the last shown", S, {{900}, {910}, {920}}, 0, "920s", 2, 1},
      {"the late walk stops before an early sample", S, {{900}, {910}, {1030}}, 0, "910s", 1, 1},
      {"key-dependent: skip to a due key", K, {{900}, {990, true}, {1000}}, 0, "990s", 1, 1},
      {"key-dependent: no key, catch up", K, {{900}, {950}, {990}}, 0, "900d 950d 990s", 2, 1},
      {"key-dependent: a late key is caught up from", K, {{800}, {900, true}, {950}, {990}}, 0, "900d 950d 990s",
       3, 1},
      {"query only", S, {{900}}, kSHIdleQueryOnly, "", 0, kSHIdleResultOverdue},
      {"query only, nothing overdue", S, {{1100}}, kSHIdleQueryOnly, "", 0, 0},
      {"quietly: decoded, not shown", S, {{1000}}, kSHIdleQuiet, "1000d", 1, 1},
      {"a redraw with nothing due", S, {{1100}}, kSHIdleRedraw, "-1r", 0, 1},
      {"without scheduling nothing is presented", 0, {{1000}}, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building a rig registers the handler again and clears the shared recording, so each row
    // starts with no draws and no idles.
    Rig rig;
    rig.Options(c.options);
    for (const Queued& q : c.samples) ASSERT_EQ(rig.Submit(q.time, q.key ? kSampleKey : 0), 0);
    // The samples are queued while the time base stands at 0, then it jumps, so the whole queue is
    // judged by a single idle.
    rig.At(1000);
    EXPECT_EQ(rig.Idle(1000, c.flags), c.out);
    EXPECT_EQ(Draws(), c.draws);
    const SHBaseCounters n = Counters(rig);
    EXPECT_EQ(n.skipped, c.skipped);
    // Only a shown sample counts as presented; a quiet decode or a redraw leaves the count at 0.
    EXPECT_EQ(n.presented, c.draws.find('s') != std::string::npos ? 1u : 0u);
    EXPECT_EQ(R().idles, 1) << "HandlerIdle runs at every idle";
  }
}

TEST(BaseHandler, TimesAcrossScalesAndSentinels) {
  {
  // Presentation 600, stream 90000, the default timing ("forever" ends).
  Rig rig(600, 90000);
  rig.Options(kSHOptionScheduling);
  ASSERT_EQ(rig.Submit(-5), 0) << "a sample just before the anchor is kept";
  // One hour and one second in stream units, so at the one hour mark this sample is 90000 early,
  // far outside the 3601 tolerance.
  ASSERT_EQ(rig.Submit(90000 * 3600 + 90000), 0);
  const int64_t hour = 600 * 3600;
  rig.At(hour);
  rig.Idle(hour);
  EXPECT_EQ(Counters(rig).streamRecords, 1u) << "the open-ended record is not past its end";
  EXPECT_EQ(Draws(), "-5s") << "the late sample is shown, the early one held";
  EXPECT_EQ(rig.Info(kSHInfoQueueSize), 1u);
  // 'qdur' over a minute at 90 kHz.
  ASSERT_EQ(rig.Submit(90000 * 3600 + 90000 + 60 * 90000), 0);
  // The duration runs from the first queued sample to the last, not from the current time, which
  // would give 61 seconds.
  EXPECT_EQ(rig.Info(kSHInfoQueueDuration), 60000u);
  }
  // The early edge in the stream scale: 3601 early is shown, 3602 held.
  Rig edge(600, 90000);
  edge.Options(kSHOptionScheduling);
  // Presentation time 600 is 90000 in the stream scale, which leaves this sample 3602 early, one
  // unit too many.
  ASSERT_EQ(edge.Submit(90000 + 3602), 0);
  edge.At(600);
  edge.Idle(600);
  EXPECT_EQ(Draws(), "");
  edge.At(600);
  edge.Idle(600, kSHIdleOffscreenTime);  // the time from the idle call
  EXPECT_EQ(Draws(), "");
  int64_t t = 600;
  uint32_t out = 0;
  // One presentation unit is 150 stream units, so the one-unit step has to be set in the stream
  // scale. The idle still passes 600, yet the sample is shown: without the offscreen flag the time
  // comes from the time base.
  HostTimeBaseSetTimeValue(edge.timeBase, 90000 + 1, 90000);
  EXPECT_EQ(StreamHandlerIdle(edge.handler, &t, 0, &out), 0);
  EXPECT_EQ(Draws(), "93602s");
}

TEST(BaseHandler, SegmentsPrunePrerollAndEnd) {
  Rig rig;
  rig.Options(kSHOptionScheduling | kSHOptionKeyDependent);
  // A segment that plays media 1000-1600 at presentation 0-600.
  const SampleTiming seg{1, 0, 0, 600, 1000, 1600, kFixed1};
  ASSERT_EQ(SampleFeed_SetTiming(&rig.feed, &seg), 0);
  // 900 lies before the media start at 1000 but is still queued; it is only removed by a later
  // idle. Media time is presentation time plus 1000 here.
  for (int64_t t : {900, 1100, 1200, 1300, 1400}) ASSERT_EQ(rig.Submit(t, t == 1100 ? kSampleKey : 0), 0);
  // Dropping is not an error: the submit answers 0, so the handler has taken the record and the
  // caller must not release it.
  ASSERT_EQ(rig.Submit(1700), 0) << "after the media end: dropped";
  EXPECT_EQ(rig.Info(kSHInfoQueueSize), 5u);
  // Preroll at presentation 250 (media 1250): the media start prunes 900,
  // then one decode without showing per idle.
  const SHPlayModeRecord p{250, kFixed1};
  ASSERT_EQ(StreamHandlerSetPlayMode(rig.handler, kSHPlayPreroll, &p), 0);
  for (int i = 0; i < 4; ++i) rig.Idle(10);
  EXPECT_EQ(Draws(), "1100d") << "the key is decoded; then the second sample is due after the preroll time";
  EXPECT_EQ(rig.Info(kSHInfoQueueSize), 3u);
  // Past the segment's end the record goes with what is left.
  StreamHandlerSetPlayMode(rig.handler, kSHPlayPlaying, nullptr);
  // One unit past the segment's presentation end at 600.
  rig.At(601);
  rig.Idle(601);
  EXPECT_EQ(Counters(rig).streamRecords, 0u);
  EXPECT_EQ(rig.Info(kSHInfoQueueSize), 0u);
  EXPECT_EQ(Counters(rig).skipped, 5u);  // 900, the two decodes, and the two removed
}

TEST(BaseHandler, LostMediaWaitsForAKey) {
  Rig rig;
  rig.Options(kSHOptionScheduling | kSHOptionKeyDependent);
  const uint32_t pool = PoolInUse();
  ASSERT_EQ(rig.Submit(50), 0);
  // With key dependence a lost record is queued as a marker, and what follows it is dropped until
  // a key arrives. The queue therefore holds 50 and the marker.
  ASSERT_EQ(rig.SubmitLost(100), 0);
  ASSERT_EQ(rig.Submit(150), 0) << "dropped while waiting";
  ASSERT_EQ(rig.Submit(200), 0);
  EXPECT_EQ(rig.Info(kSHInfoQueueSize), 2u);
  ASSERT_EQ(rig.Submit(300, kSampleKey), 0);
  EXPECT_EQ(rig.Info(kSHInfoQueueSize), 2u) << "the key removed the lost marker after the head";
  // The two records dropped while waiting and the removed marker together add just one to the
  // count.
  EXPECT_EQ(Counters(rig).skipped, 1u);
  rig.At(300);
  // 50 is now 250 late and the key is due, so the handler jumps to the key without decoding 50.
  rig.Idle(300);
  EXPECT_EQ(Draws(), "300s");
  // Without key dependence a record without data is dropped at once.
  Rig plain;
  // Building this second rig cleared the shared recording, so the first rig's draws had to be
  // checked before it.
  plain.Options(kSHOptionScheduling);
  ASSERT_EQ(plain.SubmitLost(10), 0);
  EXPECT_EQ(plain.Info(kSHInfoQueueSize), 0u);
  (void)pool;
}

TEST(BaseHandler, NextSampleAndLag) {
  Rig rig;
  // Without scheduling nothing is presented at an idle, so the samples stay queued for the test to
  // pull itself.
  rig.Options(0);
  SHSample* s = nullptr;
  void* buffer = nullptr;
  uint32_t word = 1;
  // Preset to a nonzero value, so that the 0 expected below proves the call wrote it even though
  // it failed for an empty queue.
  int64_t lag = 7;
  EXPECT_EQ(SHBaseNextSample(rig.handler, &s, &buffer, 0, &word), -1);
  EXPECT_EQ(SHBaseGetLag(rig.handler, &lag, 600), -1);
  EXPECT_EQ(lag, 0);
  ASSERT_EQ(rig.SubmitLost(10), 0);  // dropped: not key-dependent
  ASSERT_EQ(rig.Submit(500, 0, "late"), 0);
  const SampleTiming seg{1, 0, 0, 6000, 0, 6000, kFixed1};
  ASSERT_EQ(SampleFeed_SetTiming(&rig.feed, &seg), 0);
  // The new timing opens a second stream record. Samples are taken by due time across records, so
  // this one comes out before 500 although it was submitted later.
  ASSERT_EQ(rig.Submit(300, 0, "early"), 0);  // a second record, due earlier
  rig.At(100);
  EXPECT_EQ(SHBaseGetLag(rig.handler, &lag, 600), 0);
  // Positive means still to come: due at 300, now 100, in scale 600.
  EXPECT_EQ(lag, 200);
  ASSERT_EQ(SHBaseNextSample(rig.handler, &s, &buffer, 0, &word), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->data), s->size), "early");
  EXPECT_EQ(word, 0u);
  // A sample taken with SHBaseNextSample belongs to the caller until it is recycled together with
  // its buffer.
  SHBaseRecycleSample(rig.handler, s, buffer, 0);
  ASSERT_EQ(SHBaseNextSample(rig.handler, &s, &buffer, 0, &word), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->data), s->size), "late");
  SHBaseRecycleSample(rig.handler, s, buffer, 0);
  // Empty samples reach NextSample only when passed through.
  rig.Options(kSHOptionPassEmpty);
  ASSERT_EQ(rig.SubmitLost(700), 0);
  ASSERT_EQ(SHBaseNextSample(rig.handler, &s, &buffer, 0, &word), 0);
  EXPECT_EQ(s->size, 0u);
  SHBaseRecycleSample(rig.handler, s, buffer, 0);
  // Rate 0 and no time base.
  StreamHandlerSetRate(rig.handler, 0);
  // The queue is empty here too, yet the answer is not -1: the stopped rate is tested before the
  // queue. It clears the lag, whereas a missing time base below leaves the caller's 9 untouched.
  EXPECT_EQ(SHBaseGetLag(rig.handler, &lag, 600), kSHErrNoTime);
  EXPECT_EQ(lag, 0);
  const SHTimeInfo none{nullptr, 600, 600};
  StreamHandlerSetTimeInfo(rig.handler, &none);
  lag = 9;
  EXPECT_EQ(SHBaseGetLag(rig.handler, &lag, 600), kSHErrNoTime);
  EXPECT_EQ(lag, 9);
  EXPECT_EQ(SHBaseNextSample(rig.handler, nullptr, &buffer, 0, &word), kErrParam);
}

TEST(BaseHandler, BoundedQueueAndDescriptionCopies) {
  Rig rig;
  rig.Options(kSHOptionScheduling);
  // Measured after the rig is open, so the handler's own allocations are part of the level the
  // flush must return to.
  const uint32_t pool = PoolInUse();
  // The time is so far ahead that nothing becomes due. Beyond the cap a submit still answers 0,
  // and the sample is dropped and counted as skipped.
  for (uint32_t i = 0; i < kSHMaxQueuedSamples + 5000; ++i)
    ASSERT_EQ(rig.Submit(int64_t(1) << 40, 0, "far"), 0) << i;
  SHBaseCounters c = Counters(rig);
  EXPECT_EQ(c.queued, kSHMaxQueuedSamples);
  EXPECT_EQ(c.skipped, 5000u);
  const uint32_t full = PoolInUse();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rig.Submit(int64_t(1) << 40, 0, "far"), 0);
  EXPECT_EQ(PoolInUse(), full) << "past the cap nothing more is held";
  StreamHandlerFlush(rig.handler, 0);
  EXPECT_EQ(rig.Info(kSHInfoQueueSize), 0u);
  EXPECT_EQ(PoolInUse(), pool);
  // A new description per sample: the copies go with their samples.
  for (int i = 0; i < 1000; ++i) {
    // The size cycles through 16, 17 and 18 bytes, so each description differs from the one before
    // and cannot share its copy.
    std::string bytes(16 + (i % 3), '\0');
    bytes[3] = char(bytes.size());
    Handle d = HostHandleFromBytes(bytes.data(), bytes.size());
    ASSERT_EQ(SampleFeed_SetDescription(&rig.feed, d), 0);
    HostFreeHandle(d);
    ASSERT_EQ(rig.Submit(i + 1), 0);
    rig.At(i + 1);
    // Each sample is drawn and recycled at its own time, which lets its description copy go.
    // Copies that outlived their samples would pile up towards 1000 instead of staying within 3.
    rig.Idle(i + 1);
  }
  EXPECT_LE(Counters(rig).descriptionCopies, 3u);
  EXPECT_EQ(R().draws.size(), 1000u);
  uint32_t rate = 0;
  StreamHandlerFlush(rig.handler, 0);
  EXPECT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoFrameRate, &rate), 0);
  EXPECT_EQ(rate, 0u);
}

TEST(BaseHandler, HandOffDeferredRecyclingAndOwnership) {
  const uint32_t pool = PoolInUse();
  // Static because the callback has to be a plain function pointer and so cannot capture locals.
  // They outlive a run of the test, hence the clearing.
  static std::vector<SHRecycleRecord> handed;
  static std::vector<std::string> handedBytes;
  handed.clear();
  handedBytes.clear();
  {
    Rig rig;
    rig.Options(kSHOptionScheduling);
    const SHHandOffProcRecord h{0,
                                [](const SHHandOffRecord* r, uintptr_t refcon) {
                                  EXPECT_EQ(refcon, 77u);
                                  EXPECT_EQ(r->mediaType, FCC("trec"));
                                  // The recycle record is copied because the sample is given back
                                  // only after the rig is gone; the bytes are copied for the
                                  // comparison below.
                                  handed.push_back(*r->recycle);
                                  handedBytes.emplace_back(reinterpret_cast<const char*>(r->data), r->size);
                                },
                                77};
    ASSERT_EQ(StreamHandlerSetSampleHandOffProc(rig.handler, &h), 0);
    ASSERT_EQ(rig.Submit(10, 0, "one"), 0);
    rig.At(10);
    rig.Idle(10);
    EXPECT_EQ(handedBytes, std::vector<std::string>{"one"});
    EXPECT_TRUE(R().draws.empty()) << "a handed-off sample is not drawn";
    EXPECT_EQ(Counters(rig).skipped, 1u);
    // Deferred recycling: the drawn sample goes at the end of the next idle.
    const SHHandOffProcRecord none{};
    // A record without a procedure turns hand-off off again. A null pointer is not a way to do
    // that and is refused, as checked below.
    StreamHandlerSetSampleHandOffProc(rig.handler, &none);
    R().deferRecycle = true;
    ASSERT_EQ(rig.Submit(20, 0, "two"), 0);
    // Set after "two" is submitted, so only "three" carries a buffer from the base, which the
    // final pool check covers as well.
    R().newBufferSize = 100;
    ASSERT_EQ(rig.Submit(25, 0, "three"), 0);
    rig.At(30);
    rig.Idle(30);
    // Both samples are within the tolerance at 30, and an idle shows one sample, so the second
    // needs this idle.
    rig.Idle(30);
    EXPECT_EQ(Draws(), "20s 25s");
    EXPECT_EQ(StreamHandlerSetSampleHandOffProc(rig.handler, nullptr), kErrParam);
  }
  // The receiver gives its sample back after the handler closed.
  ASSERT_EQ(handed.size(), 1u);
  // Works without an open handler, so the receiver may hold a sample longer than the handler
  // lives. The pool level was taken before the rig existed, so a leak on either side would show.
  handed[0].recycle(0, 0, handed[0].sample);
  EXPECT_EQ(PoolInUse(), pool);
}

TEST(BaseHandler, RefusalsLeaveOneOwner) {
  const uint32_t pool = PoolInUse();
  {
    Rig rig;
    rig.Options(kSHOptionScheduling);
    // The first answer refuses "a", which stays with the feed. Submitting "b" first offers "a"
    // again, then "b", using up the two zeros that pass them to the base.
    R().queueAnswers = {kErrStreamHandlerBusy, 0, 0};
    EXPECT_EQ(rig.Submit(10, 0, "a"), kErrStreamHandlerBusy);
    EXPECT_EQ(rig.Submit(20, 0, "b"), 0);
    EXPECT_EQ(rig.Info(kSHInfoQueueSize), 2u) << "the refused record came first, then the new one";
    // The error reaches the caller, and the rig's submit helper then releases the record. The
    // after-end answer is turned into 0, so releasing there as well would free it twice.
    R().arrivedAnswers = {-50, kSHSampleAfterEnd};
    EXPECT_EQ(rig.Submit(30, 0, "c"), -50) << "an error: the caller releases it";
    EXPECT_EQ(rig.Submit(40, 0, "d"), 0) << "after its end: released by the handler";
    EXPECT_EQ(rig.Info(kSHInfoQueueSize), 2u);
    rig.At(15);
    rig.Idle(15);
    EXPECT_EQ(Draws(), "10s");
    // Refusals while records wait: -111 then an error.
    R().queueAnswers = {kErrStreamHandlerBusy, kErrStreamHandlerBusy, -36};
    EXPECT_EQ(rig.Submit(50, 0, "e"), kErrStreamHandlerBusy);
    EXPECT_EQ(rig.Submit(60, 0, "f"), 0);
    EXPECT_EQ(rig.Submit(70, 0, "g"), 0);  // e refused with -36 and released; the drain stops there
    EXPECT_EQ(rig.Info(kSHInfoQueueSize), 1u);
    EXPECT_EQ(rig.Submit(80, 0, "h"), 0);
    EXPECT_EQ(rig.Info(kSHInfoQueueSize), 4u);
    // The drawn sample is now held by the recording, and the rig's destructor recycles it before
    // closing the handler.
    R().keepDrawn = true;
    rig.At(70);
    rig.Idle(70);
    EXPECT_EQ(Draws(), "10s 80s");
  }
  EXPECT_EQ(PoolInUse(), pool) << "every record, holder and queued sample freed once";
}

}  // namespace

/*
 * Checks how a stream clock turns RTP timestamps into play times by subtracting an anchor. The
 * anchor comes from the play request or the first packet, and sender reports may correct it later.
 * The first tests use a single clock. The fixture then puts an audio and a video session under one
 * CNAME and feeds both with packets and reports. A report ties an RTP time to an NTP time; once
 * both streams have one, a master is chosen and the other stream gets a new anchor, which takes
 * effect at its next new timestamp.
 */
#include "rtp/rtp_stream_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "rtp/rtcp.h"
#include "rtp/rtp_sources.h"
#include "tests/rtp/rtp_test_util.h"

namespace {

using rtptest::FakeStream;
using rtptest::ManualClock;

// Runs one timestamp through the clock and returns the time the clock wrote into the block. The
// block lives on the stack and never enters the pool.
uint32_t Take(RTPStreamClock* c, uint32_t ts) {
  MsgBlock b{};
  RTPStreamClock_TakePacket(c, &b, ts);
  return MsgBlock_RtpTime(&b);
}

// Start 1200 is 2 s, or 180000 units at 90 kHz. Announced: anchor = 90000 - 180000 = -90000 modulo
// 2^32, so timestamp 90000 becomes 180000. First packet: 0xFFFFFF00 itself is placed at 180000,
// and 0x100 lies 0x200 after it across the wrap. If the scale comes after play, the conversion has
// to wait for it and must give the same result.
TEST(StreamClock, AnchorFromPlayRecordOrFirstPacket) {
  struct Row {
    const char* name;
    uint8_t kind;
    bool scaleFirst;   // RTP scale known before play
    bool running;
    uint32_t first;
    uint32_t later;
    uint32_t relFirst;
    uint32_t relLater;
  } rows[] = {
      {"announced, scale known", kRtpSyncAnnounced, true, false, 90000, 180000, 180000, 270000},
      {"announced, scale after play", kRtpSyncAnnounced, false, false, 90000, 180000, 180000, 270000},
      {"first packet with play start", kRtpSyncFirstPacket, true, false, 0xFFFFFF00u, 0x00000100u, 180000,
       180000 + 0x200},
      {"no anchor", 2, true, false, 12345, 0xFFFFFFFFu, 12345, 0xFFFFFFFFu},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ManualClock clock;
    clock.running = r.running;
    RTPStreamClock c;
    RTPStreamClock_Create(&c, nullptr, &clock, 600);
    if (r.scaleFirst) RTPStreamClock_SetRtpTimeScale(&c, 90000);
    RTPStreamClock_Play(&c, RtpClockPlay{r.kind, 90000, 1200, 0});  // start 2 s, announced rtptime 90000
    if (!r.scaleFirst) RTPStreamClock_SetRtpTimeScale(&c, 90000);
    if (r.kind == kRtpSyncAnnounced) {
      EXPECT_EQ(c.anchor, uint32_t(-90000));
    }
    EXPECT_EQ(Take(&c, r.first), r.relFirst);
    EXPECT_EQ(Take(&c, r.later), r.relLater);
  }
}

// A packet that arrives while playing is due one buffer length later: presentation 450000 plus 1 s
// of buffer gives 540000. Afterwards timestamps and presentation both advance by 900 per step, so
// each packet stays exactly on time.
TEST(StreamClock, FirstPacketWhilePlayingSubtractsBuffer) {
  ManualClock clock;
  clock.running = true;
  clock.baseScale = 90000;
  clock.presentation = 450000;  // 5 s in
  RTPStreamClock c;
  RTPStreamClock_Create(&c, nullptr, &clock, 600);
  RTPStreamClock_SetRtpTimeScale(&c, 90000);
  RTPStreamClock_Play(&c, RtpClockPlay{kRtpSyncFirstPacket, 0, 0, 600});  // buffer 1 s
  RTPStreamClock_Reset(&c);  // drops the play conversion; keeps nothing of the anchor
  RTPStreamClock_Play(&c, RtpClockPlay{kRtpSyncFirstPacket, 0, 0, 600});
  c.playPending = false;  // as after a source rebinding while playing
  EXPECT_EQ(Take(&c, 7'000'000), 450000u + 90000u);
  // Packets exactly on time give an average delay of about 0.
  for (int i = 1; i <= 100; ++i) {
    clock.presentation = 450000 + i * 900;
    Take(&c, 7'000'000 + i * 900);
  }
  EXPECT_EQ(RTPStreamClock_AverageDelay(&c), 0);
}

// Each packet is 1,800,000 units early, so 50000 of them add up to 90,000,000,000. A signed 32-bit
// sum would overflow after about 1193 packets.
TEST(StreamClock, DelaySumsDoNotOverflow) {
  ManualClock clock;
  clock.running = true;
  clock.baseScale = 90000;
  RTPStreamClock c;
  RTPStreamClock_Create(&c, nullptr, &clock, 600);
  RTPStreamClock_SetRtpTimeScale(&c, 90000);
  RTPStreamClock_Play(&c, RtpClockPlay{kRtpSyncFirstPacket, 0, 0, 0});
  Take(&c, 0);
  for (int i = 0; i < 50000; ++i) Take(&c, 90000 * 20);  // every packet 20 s early
  // The first packet has delay 0 and is part of the average, which pulls it down by about
  // 1,800,000 / 50001, or 36 units. The tolerance allows for just that.
  EXPECT_NEAR(RTPStreamClock_AverageDelay(&c), 90000 * 20, 90000 * 20 / 50000 + 1);
  // Slots age out: after the meter has moved past them, nothing is counted.
  for (int i = 0; i < 6; ++i) {
    clock.ticks += 61;
    RTPStreamClock_IdleStep(&c);
  }
  EXPECT_EQ(RTPStreamClock_AverageDelay(&c), 0);
}

// The delay since the last report is in units of 1/65536 s: 1.5 s gives 98304. It is measured with
// the microsecond clock, so the wall clock's step of an hour must not show.
TEST(StreamClock, ReportTimesUseOneSteadyRecord) {
  ManualClock clock;
  RTPStreamClock c;
  RTPStreamClock_Create(&c, nullptr, &clock, 600);
  // Both start at 1, so the zeros below prove that the call writes them even without a report.
  uint32_t lsr = 1, dlsr = 1;
  RTPStreamClock_ReportTimes(&c, &lsr, &dlsr);
  EXPECT_EQ(lsr, 0u);
  EXPECT_EQ(dlsr, 0u);
  RTPStreamClock_SenderReport(&c, RtpSenderReportRecord{0, 0, 1234});  // a middle value of 0 is still an SR
  clock.micros += 1'500'000;
  clock.wallNanos += int64_t(3600) * 1'000'000'000;  // the wall clock steps meanwhile
  RTPStreamClock_ReportTimes(&c, &lsr, &dlsr);
  EXPECT_EQ(lsr, 0u);
  EXPECT_EQ(dlsr, 98304u);
  RTPStreamClock_Reset(&c);
  RTPStreamClock_ReportTimes(&c, &lsr, &dlsr);
  EXPECT_EQ(dlsr, 0u);
}

TEST(StreamClock, Statistics) {
  ManualClock clock;
  RTPStreamClock c;
  RTPStreamClock_Create(&c, nullptr, &clock, 600);
  int32_t v = 0;
  EXPECT_EQ(RTPStreamClock_Statistic(&c, FCC("rrss"), &v), kErrNone);
  // The status is a four-character code handed out through a signed integer, hence the cast before
  // comparing.
  EXPECT_EQ(uint32_t(v), FCC("unkn"));
  EXPECT_EQ(RTPStreamClock_Statistic(&c, FCC("rdss"), &v), kErrNone);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(RTPStreamClock_Statistic(&c, FCC("zzzz"), &v), kErrStreamUnsupported);
}

// Two sessions of one presentation, audio at 48 kHz and video at 90 kHz,
// from one server whose media clock t maps to both RTP clocks and to one
// NTP timeline.
class LipSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RTPCNameContext_Create(&context_, RtpLocalTexts{"me-%u", "n", "t", ""}, 42), kErrNone);
    for (auto* s : {&audioSession_, &videoSession_})
      ASSERT_EQ(RTPSessionSources_Init(s, context_, kRtpSessionFlagBind | kRtpSessionFlagFollowCname), kErrNone);
    audio_ = std::make_unique<FakeStream>(context_, &clock_, 48000);
    video_ = std::make_unique<FakeStream>(context_, &clock_, 90000);
    RTPSessionSources_AddStream(&audioSession_, audio_.get());
    RTPSessionSources_AddStream(&videoSession_, video_.get());
    ASSERT_EQ(RTPSessionSources_FindOrCreateSource(&audioSession_, kAudioSsrc, true, clock_.ticks, &audioSrc_),
              kErrNone);
    ASSERT_EQ(RTPSessionSources_FindOrCreateSource(&videoSession_, kVideoSsrc, true, clock_.ticks, &videoSrc_),
              kErrNone);
    // Hearing RTP attaches each source to its stream before SDES puts the two in one group, so the
    // tests start with both links in place.
    RTPRemoteSource_HeardRtp(audioSrc_, clock_.ticks);
    RTPRemoteSource_HeardRtp(videoSrc_, clock_.ticks);
    RTPRemoteSource_TakeSdes(audioSrc_, rtptest::SdesFor(kAudioSsrc, "server@host"));
    RTPRemoteSource_TakeSdes(videoSrc_, rtptest::SdesFor(kVideoSsrc, "server@host"));
  }
  void TearDown() override {
    RTPSessionSources_Dispose(&audioSession_);
    RTPSessionSources_Dispose(&videoSession_);
    RTPCNameContext_Dispose(context_);
  }
  // The sum wraps modulo 2^32 as RTP timestamps do. With 65536 units left above kAudioOffset, the
  // audio wraps after about 1.37 s, between the checks at 1.0 and 2.5.
  static uint32_t AudioTs(double t) { return kAudioOffset + uint32_t(std::llround(t * 48000)); }
  static uint32_t VideoTs(double t) { return kVideoOffset + uint32_t(std::llround(t * 90000)); }
  // rtp and t are passed separately, so a test can build a report whose RTP time does not match
  // its NTP time.
  static RtcpSenderInfo Sr(uint32_t ssrc, uint32_t rtp, double t) {
    const NtpTime ntp = NtpFromUnixNanoseconds(kNtpBase + int64_t(t * 1e9));
    return RtcpSenderInfo{ssrc, ntp.seconds, ntp.fraction, rtp, 0, 0};
  }

  static constexpr uint32_t kAudioSsrc = 0xA0D10, kVideoSsrc = 0x71DE0;
  static constexpr uint32_t kAudioOffset = 0xFFFF0000u;  // wraps during the run
  static constexpr uint32_t kVideoOffset = 123456789u;
  static constexpr int64_t kNtpBase = 1'700'000'000'000'000'000;
  ManualClock clock_;
  RTPCNameContext* context_ = nullptr;
  RTPSessionSources audioSession_{}, videoSession_{};
  std::unique_ptr<FakeStream> audio_, video_;
  RTPRemoteSource* audioSrc_ = nullptr;
  RTPRemoteSource* videoSrc_ = nullptr;
};

// Each stream first counts from its own first packet, so at media time 0.3 audio reads 0.3 s and
// video 0.18 s. The reports are for different moments, 0.5 and 0.52, so each has to be mapped
// through its own RTP and NTP pair before the streams can be compared. Which stream becomes master
// is left open.
TEST_F(LipSync, SenderReportsBringTwoStreamsIntoStep) {
  ASSERT_EQ(audioSrc_->participant, videoSrc_->participant);
  ASSERT_EQ(audio_->source, audioSrc_);
  ASSERT_EQ(video_->source, videoSrc_);
  audio_->Take(AudioTs(0.0));
  video_->Take(VideoTs(0.12));  // the video starts 120 ms later
  // Before the reports the two disagree by the late start.
  EXPECT_NEAR(audio_->Take(AudioTs(0.3)) / 48000.0 - video_->Take(VideoTs(0.3)) / 90000.0, 0.12, 1e-4);

  RTPRemoteSource_TakeSR(audioSrc_, Sr(kAudioSsrc, AudioTs(0.5), 0.5));
  EXPECT_EQ(audio_->clock.syncStatus, FCC("unkn"));  // one stream with a report is not a group yet
  RTPRemoteSource_TakeSR(videoSrc_, Sr(kVideoSsrc, VideoTs(0.52), 0.52));

  const FourCC a = audio_->clock.syncStatus, v = video_->clock.syncStatus;
  EXPECT_TRUE((a == FCC("mast") && v == FCC("slav")) || (a == FCC("slav") && v == FCC("mast")));
  EXPECT_TRUE(audio_->clock.synchronised && video_->clock.synchronised);
  RTPStreamClock& slave = a == FCC("slav") ? audio_->clock : video_->clock;
  int32_t correction = 0;
  EXPECT_EQ(RTPStreamClock_Statistic(&slave, FCC("rrsa"), &correction), kErrNone);
  EXPECT_NE(correction, 0);

  // The first pass also puts a waiting anchor into effect, as it brings new timestamps. The
  // tolerance is one audio sample, the coarser of the two RTP units.
  for (double t : {1.0, 2.5, 100.0}) {
    const double ra = audio_->Take(AudioTs(t)) / 48000.0;
    const double rv = video_->Take(VideoTs(t)) / 90000.0;
    EXPECT_NEAR(ra, rv, 1.0 / 48000) << t;
  }
  // Synchronised once: a later report does not move the anchors again.
  const uint32_t anchor = slave.anchor;
  // This report is off by 50 ms, so acting on it would shift a stream visibly.
  RTPRemoteSource_TakeSR(videoSrc_, Sr(kVideoSsrc, VideoTs(101), 101.0 + 0.05));
  RTPRemoteSource_TakeSR(audioSrc_, Sr(kAudioSsrc, AudioTs(101), 101.0));
  // A new anchor would take effect only at a new timestamp, so both streams take one more packet
  // before the anchor is compared.
  audio_->Take(AudioTs(102));
  video_->Take(VideoTs(102));
  EXPECT_EQ(slave.anchor, anchor);
}

// Seconds and fraction are both 0 here, which differs from a real time whose middle 32 bits happen
// to be 0. Such a report must leave no record behind, or the later valid ones would be paired with
// it.
TEST_F(LipSync, ReportsWithoutAWallClockAreIgnored) {
  audio_->Take(AudioTs(0.0));
  video_->Take(VideoTs(0.12));
  // NTP time 0: the sender has no wall clock. Nothing is synchronised and
  // nothing is echoed in the receiver reports.
  RTPRemoteSource_TakeSR(audioSrc_, RtcpSenderInfo{kAudioSsrc, 0, 0, AudioTs(0.5), 0, 0});
  RTPRemoteSource_TakeSR(videoSrc_, RtcpSenderInfo{kVideoSsrc, 0, 0, VideoTs(0.9), 0, 0});
  EXPECT_FALSE(audio_->clock.synchronised || video_->clock.synchronised);
  EXPECT_EQ(audio_->clock.syncStatus, FCC("unkn"));
  EXPECT_FALSE(audioSrc_->hasSR || videoSrc_->hasSR);
  clock_.micros += 2'000'000;
  for (FakeStream* stream : {audio_.get(), video_.get()}) {
    uint32_t lsr = 1, dlsr = 1;
    RTPStreamClock_ReportTimes(&stream->clock, &lsr, &dlsr);
    EXPECT_EQ(lsr, 0u);
    EXPECT_EQ(dlsr, 0u);
  }
  // Reports with a wall clock still bring the streams into step.
  RTPRemoteSource_TakeSR(audioSrc_, Sr(kAudioSsrc, AudioTs(0.5), 0.5));
  RTPRemoteSource_TakeSR(videoSrc_, Sr(kVideoSsrc, VideoTs(0.5), 0.5));
  EXPECT_TRUE(audio_->clock.synchronised && video_->clock.synchronised);
  EXPECT_NEAR(audio_->Take(AudioTs(3.0)) / 48000.0, video_->Take(VideoTs(3.0)) / 90000.0, 1.0 / 48000);
}

// Packets of one frame share a timestamp and must all get the same play time, even when reports
// arrive between them. The correction is therefore held in pendingAnchor. For the late start of
// 0.12 s it amounts to 10800 units if video is the slave, or 5760 if audio is.
TEST_F(LipSync, OneFrameKeepsOneAnchor) {
  audio_->Take(AudioTs(0.0));
  video_->Take(VideoTs(0.12));
  const uint32_t audioFrame = AudioTs(0.48), videoFrame = VideoTs(0.48);
  const uint32_t audioBefore = audio_->Take(audioFrame);
  const uint32_t videoBefore = video_->Take(videoFrame);
  RTPRemoteSource_TakeSR(audioSrc_, Sr(kAudioSsrc, AudioTs(0.5), 0.5));
  RTPRemoteSource_TakeSR(videoSrc_, Sr(kVideoSsrc, VideoTs(0.5), 0.5));
  const bool audioIsSlave = audio_->clock.syncStatus == FCC("slav");
  FakeStream& slave = audioIsSlave ? *audio_ : *video_;
  const uint32_t frame = audioIsSlave ? audioFrame : videoFrame;
  const uint32_t before = audioIsSlave ? audioBefore : videoBefore;
  ASSERT_TRUE(slave.clock.pendingValid);
  // The rest of the frame that straddles the report keeps the old anchor...
  EXPECT_EQ(slave.Take(frame), before);
  // ...and the next frame takes the new one.
  const uint32_t oldAnchor = slave.clock.anchor;
  const uint32_t newAnchor = slave.clock.pendingAnchor;
  EXPECT_NE(newAnchor, oldAnchor);
  // Any different timestamp would do to start the next frame; 960 is 20 ms of audio or about 10.7
  // ms of video.
  const uint32_t next = frame + 960;
  EXPECT_EQ(slave.Take(next), next - newAnchor);
  EXPECT_FALSE(slave.clock.pendingValid);
}

// The audio report ties NTP time 0.5 to an RTP time 3600 s into the stream, while its packets are
// near 0. It is not used, and the video's report alone has no partner, so both streams stay as
// they were.
TEST_F(LipSync, ImplausibleReportDoesNotSynchronise) {
  audio_->Take(AudioTs(0.0));
  video_->Take(VideoTs(0.12));
  // A report whose RTP time is an hour away from the stream's packets.
  RTPRemoteSource_TakeSR(audioSrc_, Sr(kAudioSsrc, AudioTs(3600), 0.5));
  RTPRemoteSource_TakeSR(videoSrc_, Sr(kVideoSsrc, VideoTs(0.5), 0.5));
  EXPECT_FALSE(audio_->clock.synchronised);
  EXPECT_FALSE(video_->clock.synchronised);
  EXPECT_EQ(audio_->clock.syncStatus, FCC("unkn"));
}

// The new CNAME takes the video out of the group. The audio then has nothing to be aligned with,
// so its report must neither choose a master nor move the anchor.
TEST_F(LipSync, SingleStreamParticipantNeverPicksAMaster) {
  RTPRemoteSource_TakeSdes(videoSrc_, rtptest::SdesFor(kVideoSsrc, "someone-else"));
  audio_->Take(AudioTs(0.0));
  const uint32_t anchor = audio_->clock.anchor;
  RTPRemoteSource_TakeSR(audioSrc_, Sr(kAudioSsrc, AudioTs(0.5), 0.5));
  EXPECT_EQ(audioSrc_->participant->master, nullptr);
  EXPECT_EQ(audio_->clock.anchor, anchor);
  EXPECT_EQ(audio_->clock.syncStatus, FCC("unkn"));
}

// The sender's address is checked before the report touches a clock. Streams synchronise only
// once, so had the shifted pair been accepted, the server's reports could not have undone the 2 s,
// and the final comparison would fail.
TEST_F(LipSync, StrangersReportDoesNotMoveTheStreams) {
  constexpr uint32_t kServer = 0x0A000001, kStranger = 0x0A000063;
  RTPSessionSources_SetServerAddress(&audioSession_, kServer);
  RTPSessionSources_SetServerAddress(&videoSession_, kServer);
  audio_->Take(AudioTs(0.0));
  video_->Take(VideoTs(0.12));
  // A stranger sends reports for our SSRCs with the video shifted by 2 s.
  EXPECT_EQ(RTPSessionSources_SenderReportFrom(&audioSession_, kStranger, Sr(kAudioSsrc, AudioTs(0.5), 0.5), 0),
            kErrStreamBadData);
  EXPECT_EQ(RTPSessionSources_SenderReportFrom(&videoSession_, kStranger, Sr(kVideoSsrc, VideoTs(2.5), 0.5), 0),
            kErrStreamBadData);
  EXPECT_FALSE(audio_->clock.srSeen || video_->clock.srSeen);
  // The server's own reports, from another port of its address, synchronise.
  EXPECT_EQ(RTPSessionSources_SenderReportFrom(&audioSession_, kServer, Sr(kAudioSsrc, AudioTs(0.5), 0.5), 0),
            kErrNone);
  EXPECT_EQ(RTPSessionSources_SenderReportFrom(&videoSession_, kServer, Sr(kVideoSsrc, VideoTs(0.5), 0.5), 0),
            kErrNone);
  EXPECT_NEAR(audio_->Take(AudioTs(3.0)) / 48000.0, video_->Take(VideoTs(3.0)) / 90000.0, 1.0 / 48000);
}

// The server address is kept per session: audio refuses and counts a different sender, while video
// has no address set and still accepts one.
TEST_F(LipSync, StrangersAreRefusedOnceTheServerIsKnown) {
  RTPSessionSources_SetServerAddress(&audioSession_, 0x0A000001);
  EXPECT_TRUE(RTPSessionSources_AcceptSender(&audioSession_, 0x0A000001));
  EXPECT_FALSE(RTPSessionSources_AcceptSender(&audioSession_, 0x0A000002));
  EXPECT_EQ(audioSession_.rejectedSenders, 1u);
  EXPECT_TRUE(RTPSessionSources_AcceptSender(&videoSession_, 0x0A000002));  // not known there yet
}

}  // namespace

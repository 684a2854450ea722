// The RTSP session against the GStreamer RTSP server on 127.0.0.1
// (tests/peers/rtsp_server.py), with the recording media conductor: media
// over UDP and through the HTTP tunnel (checked packet by packet), the
// server's request log for what the session sent, keep-alive against a
// short server session timeout, pause and play again, and a server that
// goes away while it streams.
#include "control/rtsp_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/control/rtsp_session_support.h"
#include "tests/peers/rtsp_peer.h"

namespace {

using namespace sessiontest;

class RTSPSessionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    lmstest::Host().SetDebugKey("lms_dynamic_config", "0");
  }
  void TearDown() override { h_.reset(); }
  RTSPSession* s() { return h_->session; }
  void Play(const std::string& url) {
    ASSERT_EQ(h_->Open(url), kErrNone);
    RTSPSession_SetUserAgent(s(), "SessionPeerTest");
    const int64_t zero = 0;
    ASSERT_EQ(RTSPSession_Preroll(s(), 0, &zero, kFixed1), kErrNone);
    ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying, 20000ms)) << h_->Summaries();
    ASSERT_EQ(RTSPSession_Start(s(), 0), kErrNone);
  }
  // Idles until `count` more RTP packets arrived.
  bool MorePackets(size_t count, std::chrono::milliseconds limit = 15000ms) {
    const size_t target = World().PacketCount() + count;
    return h_->Drive([&] { return World().PacketCount() >= target; }, limit);
  }

  lmstest::TempDir dir_;
  std::unique_ptr<SessionHarness> h_ = std::make_unique<SessionHarness>();
};

// Per channel: sequence numbers one after another, timestamps moving
// forward, one payload type.
void ExpectContinuous(const std::vector<MediaPacket>& packets, uint32_t channel, uint8_t payloadType, size_t atLeast) {
  std::vector<MediaPacket> mine;
  for (const auto& p : packets)
    if (p.channel == channel) mine.push_back(p);
  ASSERT_GE(mine.size(), atLeast) << "channel " << channel;
  for (size_t i = 1; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].sequence, uint16_t(mine[i - 1].sequence + 1)) << "packet " << i;
    EXPECT_GE(int32_t(mine[i].timestamp - mine[i - 1].timestamp), 0) << "packet " << i;
    EXPECT_EQ(mine[i].payloadType, payloadType);
  }
  EXPECT_NE(mine.back().timestamp, mine.front().timestamp);
}

TEST_F(RTSPSessionPeer, PlaysOverUDPAndTearsDownAtTheEnd) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Play(server.URL("l16"));
  ASSERT_TRUE(MorePackets(100)) << h_->Summaries();
  ExpectContinuous(World().Packets(), 1000, 10, 100);
  EXPECT_TRUE(h_->HasStatus(kRTSPStatusMediaArriving, 0));
  EXPECT_EQ(s()->tunnel, 0u);
  EXPECT_EQ(World().interleaved, 0u);
  h_.reset();  // closes the media conductor, then TEARDOWN
  EXPECT_TRUE(server.WaitForLogLine("REQUEST TEARDOWN"));
  std::vector<std::string> methods;
  for (const auto& line : server.RequestLog())
    if (line.rfind("REQUEST ", 0) == 0) methods.push_back(line.substr(8, line.find(' ', 8) - 8));
  EXPECT_EQ(methods, (std::vector<std::string>{"DESCRIBE", "SETUP", "PLAY", "TEARDOWN"}));
}

TEST_F(RTSPSessionPeer, PlaysBothStreamsThroughTheTunnel) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Play(server.URL("av", "rtsphttp"));
  ASSERT_TRUE(MorePackets(200)) << h_->Summaries();
  EXPECT_EQ(s()->tunnel, 1u);
  EXPECT_EQ(World().interleaved, 1u);
  ExpectContinuous(World().Packets(), 0, 96, 20);
  ExpectContinuous(World().Packets(), 2, 97, 5);
  // The SETUPs asked for channels of their own.
  ASSERT_EQ(World().setupHeaders.size(), 2u);
  EXPECT_NE(World().setupHeaders[1].find("interleaved=2-3"), std::string::npos);
  EXPECT_TRUE(h_->All(kConductorNoteError).empty()) << h_->Summaries();
}

TEST_F(RTSPSessionPeer, KeepAliveHoldsAShortServerSessionOpen) {
  peers::RTSPServer::Options options;
  options.sessionTimeout = 2;
  peers::RTSPServer server(dir_.path(), options);
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Play(server.URL("l16"));
  EXPECT_EQ(s()->keepAlivePeriod, 60u);  // half of 2 s
  // Several server timeouts (with its 5 s of grace) later media still flow.
  h_->Drive([] { return false; }, 9000ms);
  ASSERT_TRUE(MorePackets(50, 3000ms)) << h_->Summaries() << peers::ReadFile(server.RequestLogPath());
  size_t keepAlives = 0;
  for (const auto& line : server.RequestLog())
    if (line.rfind("REQUEST OPTIONS", 0) == 0 && line.find("session=-") == std::string::npos) ++keepAlives;
  EXPECT_GE(keepAlives, 6u);
  EXPECT_TRUE(h_->All(kConductorNoteError).empty()) << h_->Summaries();
}

TEST_F(RTSPSessionPeer, PausesAndPlaysAgain) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Play(server.URL("vod"));
  ASSERT_TRUE(MorePackets(50)) << h_->Summaries();
  ASSERT_EQ(RTSPSession_Stop(s(), 0), kErrNone);
  ASSERT_TRUE(h_->DriveToState(kRTSPStateSetUp)) << h_->Summaries();
  h_->Drive([] { return false; }, 300ms);  // what was under way drains
  const size_t paused = World().PacketCount();
  h_->Drive([] { return false; }, 700ms);
  EXPECT_LE(World().PacketCount(), paused + 2);
  const int64_t second = 600;
  ASSERT_EQ(RTSPSession_Preroll(s(), 0, &second, kFixed1), kErrNone);
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
  ASSERT_TRUE(MorePackets(50)) << h_->Summaries();
  EXPECT_TRUE(server.WaitForLogLine("REQUEST PAUSE"));
  EXPECT_TRUE(h_->All(kConductorNoteError).empty()) << h_->Summaries();
}

TEST_F(RTSPSessionPeer, AServerThatGoesAwayEndsTheSessionWithOneError) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Play(server.URL("l16"));
  ASSERT_TRUE(MorePackets(20));
  server.Stop();
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNoteError) != nullptr; })) << h_->Summaries();
  h_->Drive([] { return false; }, 300ms);
  const auto errors = h_->All(kConductorNoteError);
  ASSERT_EQ(errors.size(), 1u) << h_->Summaries();
  EXPECT_EQ(errors[0].error, kRTSPErrServerClosed);
  EXPECT_EQ(errors[0].fatal, 1u);
}

}  // namespace

namespace {

// The server refuses the probe ("551 Option not supported"): no
// measurement, and DESCRIBE follows at once.
TEST_F(RTSPSessionPeer, AProbeTheServerRefusesLeadsStraightToDescribe) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  ASSERT_EQ(h_->Open(server.URL("l16")), kErrNone);
  struct {
    RTSPBandwidthProbeTable head;
    RTSPBandwidthProbeEntry more[1];
  } table{};
  table.head.budgetMs = 5000;
  table.head.count = 2;
  table.head.entries[0] = {20000, 0, 100};
  table.more[0] = {80000, 0, 100};
  ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoProbeTable, &table), kErrNone);
  const int64_t zero = 0;
  ASSERT_EQ(RTSPSession_Preroll(s(), 0, &zero, kFixed1), kErrNone);
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying, 20000ms)) << h_->Summaries();
  EXPECT_EQ(h_->Find(kRTSPNoteBandwidth), nullptr);
  EXPECT_EQ(s()->measuredBandwidth, 0u);
  // The refused OPTIONS never reaches the server's log; its CSeq does.
  EXPECT_TRUE(server.WaitForLogLine("REQUEST DESCRIBE " + server.URL("l16") + " cseq=2 "));
}

}  // namespace

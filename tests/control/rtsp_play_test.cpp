// An rtsp:// URL played as a presentation against the GStreamer RTSP server
// on 127.0.0.1, through everything the library has: the RTSP conductor and
// its session, the SDP importer, the RTP media and receive conductors, the
// RTP components and the reassemblers, to recording stream handlers. What
// arrived is checked: H.264 frames at the source's frame rate (times one
// frame apart), L16 audio without a gap (each sample's time where the last
// one ended), over UDP and through the HTTP tunnel; pause and play again;
// the server's request log shows TEARDOWN when the presentation goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/rtsp_conductor.h"
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "platform/win32/win32.h"
#include "tests/control/recording_media.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/support/host_env.h"

namespace {

using namespace recmedia;
using namespace std::chrono_literals;

struct Client {
  std::vector<std::pair<FourCC, int32_t>> notes;
  bool Has(FourCC code) const {
    return std::any_of(notes.begin(), notes.end(), [&](const auto& n) { return n.first == code; });
  }
  int Errors() const {
    return int(std::count_if(notes.begin(), notes.end(), [](const auto& n) { return n.first == FCC("err "); }));
  }
  static int32_t Proc(int32_t error, FourCC code, void*, uintptr_t refcon) {
    reinterpret_cast<Client*>(refcon)->notes.emplace_back(code, error);
    return 0;
  }
};

class RTSPPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    RegisterRecordingMedia(ClaimName("H264"));
    lmstest::Host().SetDebugKey("lms_dynamic_config", "0");
  }
  void TearDown() override {
    if (presentation_ != 0) LMSDisposePresentation(presentation_, 0);
  }

  void Open(const std::string& url) {
    LMSNewPresentationParams params{};
    params.version = 1;
    // Bit 0: the RTP components take the server's packets whatever their
    // source (RTP-Info names no SSRC here).
    params.flags = kPresFlagReceive | kPresFlagNoView | 0x1;
    params.timeScale = 600;
    params.proc = &Client::Proc;
    params.refcon = reinterpret_cast<uintptr_t>(&client_);
    LMSPresDataInfo info{uint32_t(url.size()), 0};
    ASSERT_EQ(LMSNewPresentation(kRTSPConductorSubtype, const_cast<char*>(url.c_str()), &info, &params,
                                 &presentation_),
              0);
    const int64_t zero = 0;
    ASSERT_EQ(LMSPresPreroll(presentation_, 0, &zero, kFixed1, 0), 0);
  }
  // Idles; starts once prerolled; stops at the deadline, at an error or
  // when done() holds.
  template <typename Pred>
  bool Run(Pred done, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && client_.Errors() == 0) {
      MSG msg;  // the host's message loop: socket completions arrive as window messages
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      LMSPresIdle(presentation_, nullptr);
      if (!started_ && client_.Has(kConductorNotePrerolled)) {
        EXPECT_EQ(LMSPresStart(presentation_, 0, 0), 0);
        started_ = true;
      }
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  static size_t Count(FourCC media) { return Recorded()[media].size(); }

  // Video frames one frame apart at 15 frames per second (90 kHz), audio
  // samples each where the one before ended (44.1 kHz stereo 16-bit).
  static void ExpectFrames(size_t from, size_t atLeast) {
    const auto& video = Recorded()[kVideo];
    ASSERT_GE(video.size(), from + atLeast);
    for (size_t i = from + 1; i < video.size(); ++i) EXPECT_EQ(video[i].time - video[i - 1].time, 6000) << i;
  }
  static void ExpectSound(size_t from, size_t atLeast) {
    const auto& audio = Recorded()[kSound];
    ASSERT_GE(audio.size(), from + atLeast);
    for (size_t i = from + 1; i < audio.size(); ++i) {
      EXPECT_EQ(audio[i].time, audio[i - 1].time + int64_t(audio[i - 1].bytes.size() / 4)) << i;
      EXPECT_FALSE(audio[i].bytes.empty());
    }
  }

  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
  Client client_;
  uint32_t presentation_ = 0;
  bool started_ = false;
};

TEST_F(RTSPPlay, VideoOverUDPFrameByFrame) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Open(server.URL("h264"));
  ASSERT_TRUE(Run([] { return Count(kVideo) >= 30; })) << ::testing::PrintToString(client_.notes);
  ExpectFrames(0, 30);
  // A new wait-time record reaches the session and its media conductor.
  WaitTimeRecord* wait = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&wait), kErrNone);
  ASSERT_EQ(LMSPresSetInfo(presentation_, 0, FCC("smod"), &wait), kErrNone);
  WaitTimeRecord_Release(wait);
  auto* g = static_cast<RTSPConductorGlobals*>(HostGetInstanceStorage(LMSPresGetConductor(presentation_)));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->sessions->waitTime, wait);
  EXPECT_EQ(client_.Errors(), 0);
  LMSDisposePresentation(presentation_, 0);
  presentation_ = 0;
  EXPECT_TRUE(server.WaitForLogLine("REQUEST TEARDOWN"));
}

TEST_F(RTSPPlay, SoundThroughTheTunnelWithoutAGap) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Open(server.URL("l16", "rtsphttp"));
  ASSERT_TRUE(Run([] { return Count(kSound) >= 100; })) << ::testing::PrintToString(client_.notes);
  ExpectSound(0, 100);
  EXPECT_EQ(client_.Errors(), 0);
}

TEST_F(RTSPPlay, PausesAndPlaysAgain) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Open(server.URL("vod"));
  ASSERT_TRUE(Run([] { return Count(kVideo) >= 15; })) << ::testing::PrintToString(client_.notes);
  ASSERT_EQ(LMSPresStop(presentation_, 0, 0), 0);
  Run([] { return false; }, 500ms);
  const size_t paused = Count(kVideo);
  started_ = false;
  const int64_t second = 600;
  ASSERT_EQ(LMSPresPreroll(presentation_, 0, &second, kFixed1, 0), 0);
  ASSERT_TRUE(Run([&] { return Count(kVideo) >= paused + 15; })) << ::testing::PrintToString(client_.notes);
  EXPECT_TRUE(server.WaitForLogLine("REQUEST PAUSE"));
  EXPECT_EQ(client_.Errors(), 0);
}

}  // namespace

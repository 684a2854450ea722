// AMR from the GStreamer RTSP server's mounts, played as a presentation
// through everything the library has (RTSP conductor, SDP importer, RTP
// conductors and components, the payload map) to recording stream
// handlers: the "amr" mount (amrnbenc ! rtpamrpay) arrives as whole AMR
// frames in the storage layout, 160 samples apart, that libavcodec's amrnb
// decodes; the "amr-wb" mount finds no reassembler and is reported as a
// missing component by its encoding name, and nothing of it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/rtsp_conductor.h"
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "platform/win32/win32.h"
#include "rtp/reassemblers/amr_payload.h"
#include "tests/control/recording_media.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/support/host_env.h"

namespace {

using namespace recmedia;
using namespace std::chrono_literals;

struct Notes {
  std::vector<std::pair<FourCC, int32_t>> list;
  bool Has(FourCC code) const {
    return std::any_of(list.begin(), list.end(), [&](const auto& n) { return n.first == code; });
  }
  static int32_t Proc(int32_t error, FourCC code, void*, uintptr_t refcon) {
    reinterpret_cast<Notes*>(refcon)->list.emplace_back(code, error);
    return 0;
  }
};

class AmrRtsp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    RegisterRecordingMedia(ClaimName("X-NONE"));
    lmstest::Host().SetDebugKey("lms_dynamic_config", "0");
  }
  void TearDown() override {
    if (presentation_ != 0) LMSDisposePresentation(presentation_, 0);
  }
  void Open(const std::string& url) {
    LMSNewPresentationParams params{};
    params.version = 1;
    params.flags = kPresFlagReceive | kPresFlagNoView | 0x1;  // bit 0: packets taken whatever their source
    params.timeScale = 600;
    params.proc = &Notes::Proc;
    params.refcon = reinterpret_cast<uintptr_t>(&notes_);
    LMSPresDataInfo info{uint32_t(url.size()), 0};
    ASSERT_EQ(
        LMSNewPresentation(kRTSPConductorSubtype, const_cast<char*>(url.c_str()), &info, &params, &presentation_), 0);
    const int64_t zero = 0;
    ASSERT_EQ(LMSPresPreroll(presentation_, 0, &zero, kFixed1, 0), 0);
  }
  template <typename Pred>
  bool Run(Pred done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      LMSPresIdle(presentation_, nullptr);
      if (!started_ && notes_.Has(kConductorNotePrerolled)) {
        EXPECT_EQ(LMSPresStart(presentation_, 0, 0), 0);
        started_ = true;
      }
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
  Notes notes_;
  uint32_t presentation_ = 0;
  bool started_ = false;
};

TEST_F(AmrRtsp, TheAmrMountArrivesAsWholeFrames) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Open(server.URL("amr"));
  ASSERT_TRUE(Run([] { return Recorded()[kSound].size() >= 50; }, 15000ms)) << ::testing::PrintToString(notes_.list);
  const auto& sound = Recorded()[kSound];
  oracle::Decoder decoder(AV_CODEC_ID_AMR_NB, {});
  ASSERT_TRUE(decoder.ok());
  size_t frames = 0;
  for (size_t i = 0; i < sound.size(); ++i) {
    const std::string& s = sound[i].bytes;
    ASSERT_FALSE(s.empty()) << i;
    // rtpamrpay sends one frame a packet: one header byte, its speech bytes.
    const uint8_t header = uint8_t(s[0]);
    EXPECT_EQ(header & 0x83, 0) << "F and padding bits cleared, sample " << i;
    EXPECT_EQ(s.size(), 1 + Amr_SpeechBytes((header >> 3) & 15)) << i;
    if (i > 0) {
      EXPECT_EQ(sound[i].time - sound[i - 1].time, 160) << i;
    }
    EXPECT_TRUE(decoder.Decode(s)) << i;
    ++frames;
  }
  EXPECT_EQ(decoder.samples, frames * 160);
}

TEST_F(AmrRtsp, TheWidebandMountIsReportedAsMissing) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const int32_t before = lmstest::Host().MissingComponentReportCount();
  Open(server.URL("amr-wb"));
  const bool reported =
      Run([&] { return lmstest::Host().MissingComponentReportCount() > before; }, 15000ms);
  ASSERT_TRUE(reported) << ::testing::PrintToString(notes_.list);
  FourCC type = 0;
  char name[64] = {};
  uint32_t flags = 0;
  ASSERT_TRUE(lmstest::Host().MissingComponentReportAt(before, &type, name, sizeof name, &flags));
  EXPECT_EQ(type, kReassemblerType);
  EXPECT_STREQ(name, "AMR-WB");
  Run([] { return false; }, 500ms);
  EXPECT_TRUE(Recorded()[kSound].empty()) << "nothing of the wideband stream arrives";
}

}  // namespace

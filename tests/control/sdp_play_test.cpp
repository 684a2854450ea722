// An SDP file written by ffmpeg, with RTP from that ffmpeg, played as a
// presentation through the RTP receive conductor: what reaches recording
// stream handlers (audio bytes against ffmpeg's own encoding, video frames
// and their times), the streams in step after the sender's reports, and the
// same over multicast in a private network.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/rtp_rcv_conductor.h"
#include "core/component_frame.h"
#include "core/library.h"
#include "core/payload_lookup.h"
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/rtp_component.h"
#include "rtp/rtp_recv_stream.h"
#include "rtp/rtp_session.h"
#include "tests/peers/peers.h"
#include "tests/peers/rtp_senders.h"
#include "tests/support/host_env.h"
#include "tests/support/private_network.h"
#include "tests/control/recording_media.h"

namespace {

using namespace recmedia;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kGstLaunch = "/usr/bin/gst-launch-1.0";
constexpr int kSeconds = 8;  // ffmpeg reports at its first packet and then every 5 s

// ---------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------
struct Client {
  std::vector<std::pair<FourCC, int32_t>> notes;
  bool Has(FourCC code, int32_t* error = nullptr) const {
    for (const auto& n : notes)
      if (n.first == code) {
        if (error) *error = n.second;
        return true;
      }
    return false;
  }
  int Count(FourCC code) const {
    return int(std::count_if(notes.begin(), notes.end(), [&](const auto& n) { return n.first == code; }));
  }
  static int32_t Proc(int32_t error, FourCC code, void*, uintptr_t refcon) {
    reinterpret_cast<Client*>(refcon)->notes.emplace_back(code, error);
    return 0;
  }
};

// Two port pairs that were free a moment ago.
bool FreeUdpPair(uint16_t* out, uint16_t avoid = 0) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = lmstest::LoopbackAddress(0);
    ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const uint16_t port = lmstest::BoundPort(a);
    const int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in next = lmstest::LoopbackAddress(uint16_t(port + 1));
    const bool ok = port < 65000 && port != avoid && port + 1 != avoid && port != avoid + 1 &&
                    ::bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    ::close(a);
    ::close(b);
    if (ok) {
      *out = port;
      return true;
    }
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SDPPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::ProgramExists(kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    RegisterRecordingMedia(ClaimName("H264"));
  }
  void TearDown() override {
    if (presentation_ != 0) LMSDisposePresentation(presentation_, 0);
    sender_.Stop();
  }

  // ffmpeg sends H.264 video and PCMU audio to the two ports (or a group)
  // and writes the SDP; false when the SDP did not come.
  bool StartSender(const std::string& address, uint16_t video, uint16_t audio, const std::string& query = "") {
    sdp_ = dir_.path() + "/show.sdp";
    const std::string seconds = std::to_string(kSeconds);
    const std::vector<std::string> argv = {
        kFfmpeg, "-hide_banner", "-loglevel", "error", "-re", "-t", seconds, "-f", "lavfi", "-i",
        "testsrc=size=160x120:rate=25", "-re", "-t", seconds, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
        "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt",
        "yuv420p", "-f", "rtp", "rtp://" + address + ":" + std::to_string(video) + query, "-map", "1:a", "-c:a",
        "pcm_mulaw", "-f", "rtp", "rtp://" + address + ":" + std::to_string(audio) + query, "-sdp_file", sdp_};
    if (!sender_.StartProgram(argv, dir_.path() + "/ffmpeg.log")) return false;
    for (int i = 0; i < 500; ++i) {
      const std::string text = ReadFile(sdp_);
      if (text.find("m=audio") != std::string::npos && text.back() == '\n') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // ffmpeg's own PCMU of the same source.
  std::string ReferenceAudio() {
    const std::string out = dir_.path() + "/reference.ul";
    const bool ok = peers::RunToCompletion({kFfmpeg, "-hide_banner", "-loglevel", "error", "-t", std::to_string(kSeconds),
                                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-c:a",
                                            "pcm_mulaw", "-f", "mulaw", "-y", out},
                                           dir_.path() + "/reference.log", 20000);
    return ok ? ReadFile(out) : std::string();
  }

  // Creates the presentation from the SDP file and plays it until the
  // sender has finished.
  void Play() {
    HostFileSpec spec{};
    const std::string win = lmstest::WindowsPath(sdp_);
    spec.name[0] = uint8_t(win.size());
    std::memcpy(spec.name + 1, win.data(), win.size());
    LMSNewPresentationParams params{};
    params.version = 1;
    params.flags = kPresFlagReceive | kPresFlagNoView | 0x1;  // bit 0: take the senders' sources
    params.timeScale = 600;
    params.proc = &Client::Proc;
    params.refcon = reinterpret_cast<uintptr_t>(&client_);
    ASSERT_EQ(LMSNewPresentationFromFile(&spec, &params, &presentation_), 0);
    const int64_t zero = 0;
    ASSERT_EQ(LMSPresPreroll(presentation_, 0, &zero, kFixed1, 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds + 4);
    bool started = false;
    while (std::chrono::steady_clock::now() < deadline) {
      LMSPresIdle(presentation_, nullptr);
      if (!started && client_.Has(kConductorNotePrerolled)) {
        ASSERT_EQ(LMSPresStart(presentation_, 0, 0), 0);
        started = true;
      }
      if (sender_.WaitExit(0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 100; ++i) {  // what is still in the sockets
      LMSPresIdle(presentation_, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  RTPRcvConductorGlobals* Conductor() {
    return static_cast<RTPRcvConductorGlobals*>(HostGetInstanceStorage(LMSPresGetConductor(presentation_)));
  }

  // reference: the audio bytes the sender sent; synchronised: the streams
  // must have been brought into step by the sender's reports.
  void CheckWhatArrived(const std::string& reference, bool synchronised) {
    int32_t error = 1;
    ASSERT_TRUE(client_.Has(kConductorNotePrerolled, &error));
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(client_.Has(kConductorNoteStarted, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(client_.Count(kConductorNoteStreamNew), 2);
    EXPECT_GE(client_.Count(kConductorNoteStreamHandler), 2);

    // Audio: one run of the sender's PCMU, without a gap.
    ASSERT_FALSE(reference.empty());
    const auto& audio = Recorded()[kSound];
    ASSERT_FALSE(audio.empty());
    std::string heard;
    for (const Sample& s : audio) heard += s.bytes;
    EXPECT_GE(heard.size(), size_t(8000 * (kSeconds - 4)));
    const size_t at = reference.find(heard.substr(0, std::min<size_t>(heard.size(), 800)));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(reference.compare(at, heard.size(), heard), 0) << "the audio differs from the sender's";

    // Video: frames at 25 per second, times increasing by whole frames
    // (but once, where the stream is brought into step).
    const auto& video = Recorded()[kVideo];
    ASSERT_GE(video.size(), size_t(25 * (kSeconds - 4)));
    int irregular = 0;
    for (size_t i = 1; i < video.size(); ++i) {
      const int64_t step = video[i].time - video[i - 1].time;
      EXPECT_GT(step, 0) << i;
      irregular += step % 3600 != 0;
    }
    EXPECT_LE(irregular, synchronised ? 1 : 0);
    if (!synchronised) return;

    // In step: the last video frame and the end of the audio are the same
    // moment of the source (within two frames), in seconds.
    const double audioEnd = double(audio.back().time + int64_t(audio.back().bytes.size())) / 8000.0;
    const double videoEnd = double(video.back().time + 3600) / 90000.0;
    EXPECT_NEAR(audioEnd, videoEnd, 0.08);
    // ... because both streams took the sender's reports.
    RTPRcvConductorGlobals* g = Conductor();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(RTPRcvStreamSet_Count(&g->set), 2u);
    for (uint32_t i = 1; i <= 2; ++i) {
      RTPRcvStream* s = RTPRcvStreamSet_At(&g->set, i);
      ASSERT_NE(s, nullptr);
      RTPSession* session = RTPComponent_Session(s->rtp);
      ASSERT_NE(session, nullptr);
      ASSERT_NE(session->recvStreams, nullptr);
      EXPECT_TRUE(session->recvStreams->clock.srSeen) << i;
      EXPECT_TRUE(session->recvStreams->clock.synchronised) << i;
    }
  }

  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
  peers::Daemon sender_;
  std::string sdp_;
  Client client_;
  uint32_t presentation_ = 0;
};

// ffmpeg's sender reports come alone, without the SDES a compound report
// carries, so the RTP component does not use them: this checks what
// arrives, not its synchronisation.
TEST_F(SDPPlay, AnFfmpegSDPFilePlaysAudioAndVideoInStep) {
  uint16_t video = 0, audio = 0;
  ASSERT_TRUE(FreeUdpPair(&video));
  ASSERT_TRUE(FreeUdpPair(&audio, video));
  ASSERT_TRUE(StartSender("127.0.0.1", video, audio));
  Play();
  CheckWhatArrived(ReferenceAudio(), false);
}

// GStreamer's rtpbin sends compound reports (SR and SDES with one CNAME
// for both sessions) and here sends its audio 0.4 s after its video. The
// presentation joins a second into the stream, so the first packets of the
// two streams are 0.4 s of source apart: only the sender reports bring
// them back into step.
TEST_F(SDPPlay, AGStreamerSenderWithAHandWrittenSDPIsBroughtIntoStepByItsReports) {
  if (!peers::ProgramExists(kGstLaunch)) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  uint16_t video = 0, audio = 0;
  ASSERT_TRUE(FreeUdpPair(&video));
  ASSERT_TRUE(FreeUdpPair(&audio, video));
  sdp_ = dir_.path() + "/show.sdp";
  std::ofstream(sdp_) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      << "m=video " << video << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                      << "m=audio " << audio << " RTP/AVP 0\r\n";
  const std::string reference = dir_.path() + "/reference.ul";
  const std::string host = "host=127.0.0.1";
  auto port = [](uint16_t p) { return "port=" + std::to_string(p); };
  const std::vector<std::string> argv = {
      kGstLaunch, "-q", "-e", "rtpbin", "name=b", "videotestsrc", "is-live=true",
      "num-buffers=" + std::to_string(25 * kSeconds), "!", "video/x-raw,width=160,height=120,framerate=25/1", "!",
      "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=25", "!", "rtph264pay", "pt=96", "!",
      "b.send_rtp_sink_0", "b.send_rtp_src_0", "!", "udpsink", host, port(video), "b.send_rtcp_src_0", "!", "udpsink",
      host, port(uint16_t(video + 1)), "sync=false", "async=false", "audiotestsrc", "is-live=true",
      "num-buffers=" + std::to_string(50 * kSeconds), "samplesperbuffer=160", "freq=440", "!",
      "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "tee", "name=t", "t.", "!", "queue", "!", "filesink",
      "location=" + reference, "t.", "!", "queue", "!", "rtppcmupay", "pt=0", "!", "b.send_rtp_sink_1",
      "b.send_rtp_src_1", "!", "udpsink", host, port(audio), "ts-offset=400000000", "b.send_rtcp_src_1", "!",
      "udpsink", host, port(uint16_t(audio + 1)), "sync=false", "async=false"};
  ASSERT_TRUE(sender_.StartProgram(argv, dir_.path() + "/gst.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Play();
  CheckWhatArrived(ReadFile(reference), true);
}

// Multicast: ffmpeg sends to a group with TTL 1 inside a private network.
class SDPPlayMulticast : public SDPPlay {
 protected:
  static void SetUpTestSuite() { reason_ = new std::string(lmstest::EnterPrivateNetwork(true)); }
  static void TearDownTestSuite() {
    delete reason_;
    reason_ = nullptr;
  }
  void SetUp() override {
    if (!reason_->empty()) GTEST_SKIP() << "needs a private network namespace (" << *reason_ << ")";
    SDPPlay::SetUp();
  }
  static std::string* reason_;
};
std::string* SDPPlayMulticast::reason_ = nullptr;

TEST_F(SDPPlayMulticast, AMulticastSDPFilePlays) {
  ASSERT_TRUE(StartSender("239.1.2.3", 5004, 5006, "?ttl=1"));
  const std::string text = ReadFile(sdp_);
  EXPECT_NE(text.find("239.1.2.3"), std::string::npos);
  Play();
  CheckWhatArrived(ReferenceAudio(), false);
}

}  // namespace

// The whole receive path with real senders on 127.0.0.1: RTP through the
// UDP components, the RTP component, the payload map the stream was given,
// the reassembler it finds (the generic audio reassembler, or a frame-mode
// reassembler over the base) and the base stream handler to the recording
// target. What arrives is compared with what the sender sent: the sample
// bytes, one sample per packet or per frame, and the sample times.
#include <thread>

#include "core/payload_lookup.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "tests/peers/rtp_peer.h"
#include "tests/peers/rtp_senders.h"
#include "tests/rtp/handlers/handler_test_util.h"
#include "tests/rtp/rtp_relay.h"
#include "tests/rtp/rtp_test_components.h"

namespace {

using handlertest::R;
using rtptest::Harness;

constexpr FourCC kFrameMedia = FCC("tfrm");
constexpr FourCC kFrameReassembler = FCC("tfrm");

// A frame-mode reassembler over the real base: frames by timestamp and
// marker, losses as lost chunks, the order restored by the stream.
struct FrameRecord {
  ComponentRecordHeader h;
};
ComponentResult Frame_Open(FrameRecord*, ComponentInstance self) {
  void* s = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(FrameRecord), &s);
}
ComponentResult Frame_Close(FrameRecord* r) { return CloseRecord(&r->h); }
ComponentResult Frame_Target(FrameRecord* r, ComponentInstance t) { return Target_StoreAndForward(&r->h, t); }
ComponentResult Frame_Initialize(FrameRecord* r, const RTPRssmInitRecord*) {
  RssmSetCapabilities(r->h.delegate, kRssmReportLoss, 0xFFFFFFFF);
  Handle d = HostHandleFromBytes("\0\0\0\x10tfrmxxxxxx\0\1", 16);
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, kFrameMedia, d, 90000, nullptr);
  HostFreeHandle(d);
  return err;
}
ComponentResult FrameDispatch(ComponentParameters* p, void* s) {
  static constexpr auto kTable = MakeSelectorTable<6>([] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Frame_Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Frame_Close, 0xF0)},
        SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Frame_Target, 0x3F0)},
        SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Frame_Initialize, 0x3F0)},
    };
  });
  return ComponentDispatch(kTable.view(), ComponentKind::Derived, p, s);
}

uint32_t Be32(const std::string& d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
         uint8_t(d[at + 3]);
}

// The harness with the library's payload map in place of the test's, and
// the recording stream handler in front of the library's for `media`.
class ReceivePath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::RtpSender::Available()) GTEST_SKIP() << "GStreamer with its Python bindings is not installed";
    h = std::make_unique<Harness>();
    HostCloseComponent(h->payloadMap);
    h->payloadMap = 0;
    ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &h->payloadMap), 0);
    ASSERT_EQ(PayloadMapInitialize(h->payloadMap, 0), 0);
    R() = handlertest::Recording{};
    HostTimeBaseSetRate(h->timeBase, 0x10000);
  }
  void Record(FourCC media) {
    const ComponentDescription d{kStreamHandlerType, media, 0, 0, 0};
    ASSERT_NE(lmstest::Host().RegisterComponentFirst(&d, &handlertest::RecDispatch, "recording handler", 1), 0u);
  }
  // Idles until done() (bounded), then a little longer.
  void RunWhile(const std::function<bool()>& running) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (running() && std::chrono::steady_clock::now() < end) {
      h->Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 30; ++i) {
      h->Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void TearDown() override {
    h.reset();
    R() = handlertest::Recording{};
  }
  std::unique_ptr<Harness> h;
};

TEST_F(ReceivePath, AudioFromARealSenderArrivesAsTheSamplesItSent) {
  Record(FCC("soun"));
  ASSERT_EQ(PayloadMapAddMapping(h->payloadMap, 96, "L16", 8000, 1, nullptr), 0);
  struct Case {
    const char* codec;
    uint32_t bytesPerSample;
  } cases[] = {{"L16", 2}, {"PCMU", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    R().chunks.clear();
    h->Close();
    h->state.toClient.clear();
    const uint16_t port = h->OpenWithSession();
    ASSERT_NE(port, 0);
    h->PlayOnSourceAttached();
    lmstest::TempDir dir;
    peers::RtpSender::Options o;
    o.destPort = port;
    o.port = peers::RtpSender::FreeUdpPair();
    o.codec = c.codec;
    o.buffers = 50;
    o.linger = 0.2;
    h->Connect(o.port);
    peers::RtpSender sender(dir.path(), o);
    ASSERT_TRUE(sender.up()) << sender.Log();
    RunWhile([&] { return !sender.Wait(0); });
    const std::string sent = sender.Payload();
    ASSERT_FALSE(sent.empty()) << sender.Log();
    std::string received;
    for (const auto& k : R().chunks) received += k.bytes;
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the samples differ";
    // One sample per packet (20 ms), each 160 sample frames after the one
    // before; the first at the stream's start.
    ASSERT_EQ(R().chunks.size(), 50u);
    EXPECT_EQ(R().chunks.front().time, 0);
    for (size_t i = 1; i < R().chunks.size(); ++i) {
      EXPECT_EQ(R().chunks[i].bytes.size(), 160u * c.bytesPerSample);
      EXPECT_EQ(R().chunks[i].time - R().chunks[i - 1].time, 160) << i;
    }
    EXPECT_FALSE(R().chunks.front().description.empty());
  }
}

// Video frames of several packets each through a relay that drops one
// packet inside a frame and the marker packet of another, duplicates one
// and swaps two: every frame that lost a packet arrives as one lost chunk,
// the frame after a lost marker only when its start cannot be proven, the
// rest byte for byte in order with their times.
TEST_F(ReceivePath, ARelayThatDropsDuplicatesAndReordersFrames) {
  Record(kFrameMedia);
  const ComponentDescription d{kReassemblerType, kFrameReassembler, 0, 0, 0};
  const Component frame = lmstest::Host().RegisterComponent(&d, &FrameDispatch, "frame reassembler", 1);
  const uint8_t rsmi[24] = {0, 0, 0, 1, 'l', 'o', 's', 's', 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 'R', 'A', 'W', 0};
  ASSERT_TRUE(lmstest::Host().SetPublicResource(frame, kReassemblerInfoResource, 1, rsmi, int32_t(sizeof rsmi)));
  ASSERT_EQ(PayloadMapAddMapping(h->payloadMap, 96, "RAW", 90000, 1, nullptr), 0);
  const std::string gst = "/usr/bin/gst-launch-1.0";
  if (!peers::ProgramExists(gst)) GTEST_SKIP() << "gst-launch-1.0 is not installed";

  // A stopped time base: packets ahead of a gap wait for it (up to the
  // buffer time) instead of being due at once.
  HostTimeBaseSetRate(h->timeBase, 0);
  const uint16_t port = h->OpenWithSession();
  ASSERT_NE(port, 0);
  h->PlayOnSourceAttached();
  // Offsets 9 (inside a frame) dropped, the fourth frame's marker packet
  // dropped, 14 duplicated, 22 held back behind 23.
  rtptest::Relay relay(port, rtptest::Relay::Script{{9}, {14}, {22}, {3}});
  lmstest::TempDir dir;
  const std::vector<std::string> argv = {
      gst, "-q", "videotestsrc", "num-buffers=12", "pattern=ball", "!",
      "video/x-raw,format=I420,width=32,height=24,framerate=30/1", "!", "rtpvrawpay", "mtu=400", "!", "udpsink",
      "host=127.0.0.1", "port=" + std::to_string(relay.port())};
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread run([&] {
    ok = peers::RunToCompletion(argv, dir.path() + "/sender.log", 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
  });
  RunWhile([&] { return !done; });
  run.join();
  ASSERT_TRUE(ok) << peers::ReadText(dir.path() + "/sender.log");
  // Packets behind a gap that never fills wait up to 2 s before it is
  // given up.
  h->IdleUntil([] { return R().chunks.size() >= 12; }, 5000);

  // The frames the sender sent, from what the relay took: by timestamp,
  // in sequence order.
  struct Frame {
    uint32_t ts;
    std::string bytes;
    std::vector<int> offsets;
  };
  std::vector<Frame> frames;
  for (const auto& [k, datagram] : relay.datagrams()) {
    const uint32_t ts = Be32(datagram, 4);
    if (frames.empty() || frames.back().ts != ts) frames.push_back({ts, {}, {}});
    frames.back().bytes += datagram.substr(12);
    frames.back().offsets.push_back(k);
  }
  ASSERT_EQ(frames.size(), 12u);
  const std::set<int> dropped = relay.dropped();
  ASSERT_EQ(dropped.size(), 2u);
  // Expected: the first frame cannot be proven whole (no announced first
  // number); a frame is lost when one of its packets was, or when the
  // packet just before it was.
  std::vector<bool> lost;
  for (size_t f = 0; f < frames.size(); ++f) {
    bool l = f == 0 || dropped.count(frames[f].offsets.front() - 1);
    for (int k : frames[f].offsets) l = l || dropped.count(k);
    lost.push_back(l);
  }
  ASSERT_EQ(std::count(lost.begin(), lost.end(), true), 4) << "the script hits three frames and the one after a marker";
  ASSERT_EQ(R().chunks.size(), frames.size()) << "one chunk per frame, no cascade";
  int64_t firstTime = -1;
  uint32_t firstTs = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    const handlertest::Chunk& c = R().chunks[f];
    if (lost[f]) {
      EXPECT_TRUE(c.flags & kSampleLostChunk);
      EXPECT_TRUE(c.bytes.empty());
      continue;
    }
    EXPECT_FALSE(c.flags & kSampleLostChunk);
    EXPECT_TRUE(c.bytes == frames[f].bytes) << "frame bytes differ";
    if (firstTime < 0) {
      firstTime = c.time;
      firstTs = frames[f].ts;
    }
    EXPECT_EQ(c.time - firstTime, int64_t(frames[f].ts - firstTs));
  }
  EXPECT_EQ(h->Stream()->counters.duplicates, 1u);
}

}  // namespace

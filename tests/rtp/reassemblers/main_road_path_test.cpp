// The main road's reassemblers at the end of the whole receive path: real
// senders on 127.0.0.1 (GStreamer's x264enc and rtph264pay, its voaacenc
// and rtpmp4gpay) send through UDP into the RTP component,
// whose stream finds the reassembler through the library's payload map by
// the encoding name and hands it every packet; the recording stream
// handler must get the encoder's own access units, in order, each once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/payload_lookup.h"
#include "rtp/payload_map.h"
#include "tests/rtp/handlers/handler_test_util.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/rtp_relay.h"
#include "tests/rtp/rtp_test_components.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rtptest::Harness;

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::ProgramExists("/usr/bin/gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    h = std::make_unique<Harness>();
    HostCloseComponent(h->payloadMap);
    h->payloadMap = 0;
    ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &h->payloadMap), 0);
    ASSERT_EQ(PayloadMapInitialize(h->payloadMap, 0), 0);
    R() = handlertest::Recording{};
    HostTimeBaseSetRate(h->timeBase, 0x10000);
  }
  void TearDown() override {
    h.reset();
    R() = handlertest::Recording{};
  }
  void Record(FourCC media) {
    const ComponentDescription d{kStreamHandlerType, media, 0, 0, 0};
    ASSERT_NE(lmstest::Host().RegisterComponentFirst(&d, &handlertest::RecDispatch, "recording handler", 1), 0u);
  }
  // Runs the sender to its end while the path idles, through a relay that
  // passes everything on.
  void Play(const std::string& pipeline, const std::string& reference) {
    const uint16_t port = h->OpenWithSession();
    ASSERT_NE(port, 0);
    h->PlayOnSourceAttached();
    rtptest::Relay relay(port, rtptest::Relay::Script{});
    std::string text = pipeline;
    for (size_t at; (at = text.find("{PORT}")) != std::string::npos;) text.replace(at, 6, std::to_string(relay.port()));
    for (size_t at; (at = text.find("{REF}")) != std::string::npos;) text.replace(at, 5, reference);
    std::atomic<bool> done{false};
    bool ok = false;
    lmstest::TempDir dir;
    std::thread run([&] {
      ok = peers::RunToCompletion(oracle::GstLaunch(text), dir.path() + "/sender.log", 60000);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) {
      h->Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    for (int i = 0; i < 50; ++i) h->Idle();
    relaySeen = relay.seen().size();
    for (const auto& [k, d] : relay.datagrams())
      if (d.size() > 12 && (uint8_t(d[12]) & 0x1F) == 28) sawFragments = true;
    ASSERT_TRUE(ok) << peers::ReadText(dir.path() + "/sender.log");
  }
  std::unique_ptr<Harness> h;
  size_t relaySeen = 0;
  bool sawFragments = false;  // H.264 FU-A among what was sent
};

TEST_F(MainRoad, H264FromARealSenderArrivesAsTheEncodersAccessUnits) {
  Record(FCC("vide"));
  ASSERT_EQ(PayloadMapAddMapping(h->payloadMap, 96, "H264", 90000, 0, "packetization-mode=1"), 0);
  lmstest::TempDir dir;
  const std::string ref = dir.path() + "/ref.h264";
  // Pictures small enough that a burst of packets never fills a socket on
  // a busy machine (the 720p stream is replayed from its recording in
  // h264_reassembler_test.cpp); one slice a picture, so key pictures are
  // fragmented.
  Play("videotestsrc num-buffers=30 pattern=smpte horizontal-speed=4 ! "
       "video/x-raw,format=I420,width=320,height=240,framerate=15/1 ! "
       "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 bitrate=800 threads=1 ! "
       "video/x-h264,stream-format=byte-stream ! tee name=t ! queue ! rtph264pay config-interval=0 pt=96 ! "
       "udpsink host=127.0.0.1 port={PORT} t. ! queue ! filesink location={REF}",
       ref);
  const std::vector<Bytes> reference = oracle::ReadAccessUnits(ref);
  ASSERT_EQ(reference.size(), 30u);
  ASSERT_EQ(h->Stream()->counters.handed, relaySeen) << "every packet the relay passed on reached the reassembler";
  EXPECT_TRUE(sawFragments);
  ASSERT_EQ(R().chunks.size(), reference.size()) << "one sample per access unit";
  for (size_t i = 0; i < reference.size(); ++i) {
    bool ok = false;
    EXPECT_EQ(oracle::LengthPrefixedUnits(R().chunks[i].bytes, &ok), oracle::AnnexBUnits(reference[i])) << i;
    EXPECT_TRUE(ok);
    EXPECT_FALSE(R().chunks[i].flags & kSampleLostChunk);
  }
  const Bytes avcC = oracle::Extension(R().chunks.back().description, 86, FCC("avcC"));
  oracle::Decoder decoder(AV_CODEC_ID_H264, avcC);
  for (const auto& c : R().chunks) EXPECT_TRUE(decoder.Decode(c.bytes));
  decoder.Flush();
  EXPECT_EQ(decoder.pictures.size(), reference.size());
  EXPECT_EQ(decoder.width(), 320);
  EXPECT_EQ(decoder.height(), 240);
}

TEST_F(MainRoad, AacFromARealSenderArrivesAsTheEncodersUnits) {
  Record(FCC("soun"));
  ASSERT_EQ(PayloadMapAddMapping(h->payloadMap, 96, "MPEG4-GENERIC", 44100, 2,
                                 "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13;"
                                 "indexlength=3;indexdeltalength=3"),
            0);
  lmstest::TempDir dir;
  const std::string ref = dir.path() + "/ref.adts";
  Play("audiotestsrc num-buffers=60 wave=sine freq=440 ! audio/x-raw,rate=44100,channels=2 ! "
       "voaacenc bitrate=64000 ! tee name=t ! queue ! rtpmp4gpay pt=96 ! udpsink host=127.0.0.1 port={PORT} "
       "t. ! queue ! aacparse ! audio/mpeg,stream-format=adts ! filesink location={REF}",
       ref);
  // The encoder's raw units: its ADTS frames without their headers.
  std::vector<Bytes> reference;
  const Bytes adts = peers::ReadBytes(ref);
  for (size_t at = 0; at + 7 <= adts.size();) {
    const size_t header = (adts[at + 1] & 1) ? 7 : 9;
    const size_t length = (size_t(adts[at + 3] & 3) << 11) | (size_t(adts[at + 4]) << 3) | (adts[at + 5] >> 5);
    if (length < header || at + length > adts.size()) break;
    reference.emplace_back(adts.begin() + long(at + header), adts.begin() + long(at + length));
    at += length;
  }
  ASSERT_FALSE(reference.empty());
  ASSERT_EQ(h->Stream()->counters.handed, relaySeen) << "every packet the relay passed on reached the reassembler";
  ASSERT_EQ(R().chunks.size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(Bytes(R().chunks[i].bytes.begin(), R().chunks[i].bytes.end()), reference[i]) << i;
    EXPECT_EQ(R().chunks[i].audioInfo.frameCount, 1024u);
    if (i > 0) {
      EXPECT_LE(std::abs(R().chunks[i].time - R().chunks[i - 1].time - 1024), 1) << i;
    }
  }
}

}  // namespace

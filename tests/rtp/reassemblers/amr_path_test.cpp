// The AMR reassembler at the end of the whole receive path: GStreamer's
// amrnbenc and rtpamrpay send through UDP into the RTP component, whose
// stream finds the reassembler through the library's payload map by the
// encoding name "AMR"; the recording stream handler must get the encoder's
// frames, in order, each once, 160 samples apart.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/payload_lookup.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/amr_payload.h"
#include "tests/rtp/handlers/handler_test_util.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/rtp_relay.h"
#include "tests/rtp/rtp_test_components.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rtptest::Harness;

TEST(AmrPath, ARealSenderArrivesAsTheEncodersFrames) {
  if (!peers::ProgramExists("/usr/bin/gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  auto h = std::make_unique<Harness>();
  HostCloseComponent(h->payloadMap);
  h->payloadMap = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &h->payloadMap), 0);
  ASSERT_EQ(PayloadMapInitialize(h->payloadMap, 0), 0);
  R() = handlertest::Recording{};
  HostTimeBaseSetRate(h->timeBase, 0x10000);
  const ComponentDescription d{kStreamHandlerType, FCC("soun"), 0, 0, 0};
  ASSERT_NE(lmstest::Host().RegisterComponentFirst(&d, &handlertest::RecDispatch, "recording handler", 1), 0u);
  ASSERT_EQ(
      PayloadMapAddMapping(h->payloadMap, 96, "AMR", 8000, 1, "octet-align=1;crc=0;robust-sorting=0;interleaving=0"),
      0);
  lmstest::TempDir dir;
  const std::string ref = dir.path() + "/ref.amrbody";
  const uint16_t port = h->OpenWithSession();
  ASSERT_NE(port, 0);
  h->PlayOnSourceAttached();
  size_t seen = 0;
  {
    rtptest::Relay relay(port, rtptest::Relay::Script{});
    const std::string pipeline =
        "audiotestsrc num-buffers=50 samplesperbuffer=160 wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! "
        "amrnbenc band-mode=MR122 ! tee name=t ! queue ! rtpamrpay pt=96 ! udpsink host=127.0.0.1 port=" +
        std::to_string(relay.port()) + " t. ! queue ! filesink location=" + ref;
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread run([&] {
      ok = peers::RunToCompletion(oracle::GstLaunch(pipeline), dir.path() + "/sender.log", 60000);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) {
      h->Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    // What the relay passed on may still be on its way under load: idle
    // until it arrived (bounded).
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 50 || (h->Stream() != nullptr && h->Stream()->counters.handed < relay.seen().size() &&
                               std::chrono::steady_clock::now() < settle);
         ++i) {
      h->Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seen = relay.seen().size();
    ASSERT_TRUE(ok) << peers::ReadText(dir.path() + "/sender.log");
  }
  const Bytes body = peers::ReadBytes(ref);
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(h->Stream()->counters.handed, seen) << "every packet the relay passed on reached the reassembler";
  Bytes joined;
  for (size_t i = 0; i < R().chunks.size(); ++i) {
    const auto& c = R().chunks[i];
    joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(c.audioInfo.frameCount, 160u);
    if (i > 0) {
      EXPECT_EQ(c.time - R().chunks[i - 1].time, 160) << i;
    }
  }
  EXPECT_EQ(R().chunks.size(), seen) << "one frame a packet";
  EXPECT_EQ(joined, body) << "the encoder's .amr body";
  h.reset();
  R() = handlertest::Recording{};
}

}  // namespace

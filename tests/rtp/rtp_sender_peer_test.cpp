// RTP from a real sender (GStreamer's rtpbin, tests/peers/rtp_sender.py)
// on 127.0.0.1 through the UDP components and the RTP component to the
// recording reassembler: the payload bytes that arrive are the bytes the
// sender wrote beside its stream; a relay in the test drops, duplicates and
// reorders packets by script; the sender's own RTP session reports what
// our receiver reports and acknowledgements told it.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <set>

#include "tests/peers/rtp_peer.h"
#include "tests/rtp/rtp_relay.h"
#include "tests/rtp/rtp_test_components.h"

using namespace rtptest;

namespace {

std::string Concat(const std::vector<Packet>& packets) {
  std::string all;
  for (const auto& p : packets) all += p.payload;
  return all;
}

// A number of the sender's JSON record ("key": value).
bool JsonNumber(const std::string& json, const std::string& key, uint64_t* out) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return false;
  *out = std::stoull(m[1].str());
  return true;
}

struct App {
  uint32_t ssrc;
  std::string name;
  std::string data;  // bytes after the name
};
std::vector<App> JsonApps(const std::string& json) {
  std::vector<App> out;
  const std::regex item("\\{\"subtype\": [0-9]+, \"ssrc\": ([0-9]+), \"name\": \"(....)\", \"data\": \"([0-9a-f]*)\"\\}");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), item); it != std::sregex_iterator(); ++it) {
    App a{uint32_t(std::stoul((*it)[1].str())), (*it)[2].str(), {}};
    const std::string hex = (*it)[3].str();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) a.data.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(a);
  }
  return out;
}

class RTPSenderPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::RtpSender::Available()) GTEST_SKIP() << "GStreamer with its Python bindings is not installed";
    HostTimeBaseSetRate(h.timeBase, 0x10000);
    port = h.OpenWithSession();
    ASSERT_NE(port, 0);
    h.PlayOnSourceAttached();
  }
  // Idles until the sender ended (bounded), then a little longer.
  void RunUntilDone(peers::RtpSender& sender, const std::function<void()>& each = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!sender.Wait(0) && std::chrono::steady_clock::now() < end) {
      h.Idle();
      if (each) each();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 20; ++i) {
      h.Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Harness h;
  uint16_t port = 0;
};

TEST(RTPSenderPeerCodecs, PayloadBytesArriveAsTheSenderWroteThem) {
  if (!peers::RtpSender::Available()) GTEST_SKIP() << "GStreamer with its Python bindings is not installed";
  struct Case {
    const char* codec;
    uint8_t pt;
    size_t packetBytes;  // 20 ms at 8 kHz
  } cases[] = {{"L16", 96, 320}, {"L16S", 96, 640}, {"PCMU", 0, 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    Harness h;
    HostTimeBaseSetRate(h.timeBase, 0x10000);
    const uint16_t port = h.OpenWithSession();
    ASSERT_NE(port, 0);
    h.PlayOnSourceAttached();
    lmstest::TempDir dir;
    peers::RtpSender::Options o;
    o.destPort = port;
    o.port = peers::RtpSender::FreeUdpPair();
    o.codec = c.codec;
    o.buffers = 50;
    o.linger = 0.2;
    // The server's address is known before the first packet.
    h.Connect(o.port);
    peers::RtpSender sender(dir.path(), o);
    ASSERT_TRUE(sender.up()) << sender.Log();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!sender.Wait(0) && std::chrono::steady_clock::now() < end) {
      h.Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    h.IdleUntil([] { return false; }, 50);
    const std::string sent = sender.Payload();
    ASSERT_FALSE(sent.empty()) << sender.Log();
    EXPECT_EQ(Concat(h.state.packets).size(), sent.size());
    EXPECT_TRUE(Concat(h.state.packets) == sent);
    ASSERT_FALSE(h.state.packets.empty());
    for (size_t i = 1; i < h.state.packets.size(); ++i) {
      const Packet& a = h.state.packets[i - 1];
      const Packet& b = h.state.packets[i];
      EXPECT_EQ(uint16_t(b.seq - a.seq), 1);
      EXPECT_EQ(b.timestamp - a.timestamp, 160u);
      EXPECT_EQ(b.timeWord - a.timeWord, 160u);
      EXPECT_EQ(b.pt, c.pt);
    }
    EXPECT_EQ(h.state.packets.front().payload.size(), c.packetBytes);
  }
}

// Receiver reports and acknowledgements as the sender's RTP session saw
// them.
TEST_F(RTPSenderPeer, TheSendersSessionHearsOurReportsAndAcknowledgements) {
  lmstest::TempDir dir;
  peers::RtpSender::Options o;
  o.destPort = port;
  o.port = peers::RtpSender::FreeUdpPair();
  o.buffers = 200;
  o.linger = 1.0;
  h.Connect(o.port);
  // Acknowledgements on, as after an "x-retransmit" answer.
  h.state.onClient = [this](const Control& c) {
    if (c.code != kRTPMsgSourceAttached) return;
    RTPSourceAttachedRecord a{};
    std::memcpy(&a, c.bytes.data(), sizeof a);
    h.PrepareAndPlay(a.streamId);
    const uint32_t acks[2] = {1, 1};
    h.Info(kRTPMsgSetInfo, a.streamId, FCC("rrxt"), acks);
  };
  peers::RtpSender sender(dir.path(), o);
  ASSERT_TRUE(sender.up()) << sender.Log();
  // While the stream runs (a sender takes report blocks only then), one
  // receiver report goes out at a known point.
  bool reported = false;
  uint16_t reportedSeq = 0;
  uint32_t missingAtReport = 0;  // numbers up to the report that never arrived
  RunUntilDone(sender, [&] {
    if (!reported && h.state.packets.size() >= 150) {
      reportedSeq = h.state.packets.back().seq;
      const uint32_t span = uint16_t(reportedSeq - h.state.packets.front().seq) + 1u;
      missingAtReport = span > h.state.packets.size() ? span - uint32_t(h.state.packets.size()) : 0;
      h.Session()->nextRtcp = uint32_t(HostMicrosecondClock()) - 1;
      reported = true;
    }
  });
  ASSERT_TRUE(reported);
  const std::string stats = sender.Stats();
  ASSERT_FALSE(stats.empty()) << sender.Log();
  uint64_t ssrc = 0;
  ASSERT_TRUE(JsonNumber(stats, "ssrc", &ssrc)) << stats;
  ASSERT_FALSE(h.state.packets.empty());
  EXPECT_EQ(h.state.packets.front().ssrc, uint32_t(ssrc));
  // Our SSRC and CNAME in the sender's session, with the report block of
  // our last receiver report: about its SSRC, nothing lost, the highest
  // number the one received when the report went out.
  const uint32_t id = h.Stream()->id;
  const std::string cname = h.Session()->context->localParticipant->cname;
  const size_t at = stats.find("{\"ssrc\": " + std::to_string(id) + ", \"cname\": \"" + cname + "\"");
  ASSERT_NE(at, std::string::npos) << stats;
  const std::string ours = stats.substr(at, stats.find('}', at) - at);
  uint64_t rbSsrc = 0, exthighest = 0, lost = 1, fraction = 1;
  ASSERT_TRUE(JsonNumber(ours, "rb-ssrc", &rbSsrc)) << ours;
  ASSERT_TRUE(JsonNumber(ours, "rb-exthighestseq", &exthighest)) << ours;
  ASSERT_TRUE(JsonNumber(ours, "rb-packetslost", &lost)) << ours;
  ASSERT_TRUE(JsonNumber(ours, "rb-fractionlost", &fraction)) << ours;
  EXPECT_EQ(rbSsrc, ssrc) << ours;
  // What the report says was lost is exactly what had not arrived by then.
  EXPECT_EQ(lost, missingAtReport) << ours;
  if (missingAtReport == 0) {
    EXPECT_EQ(fraction, 0u) << ours;
  }
  EXPECT_EQ(exthighest & 0xFFFF, reportedSeq);
  // Every packet we received was acknowledged, by number, to its SSRC.
  std::set<uint16_t> acked;
  int lmss = 0;
  for (const App& a : JsonApps(stats)) {
    if (a.ssrc != id) continue;
    if (a.name == "LMSS") ++lmss;
    if (a.name != "ack " || a.data.size() < 8) continue;
    const auto* d = reinterpret_cast<const uint8_t*>(a.data.data());
    const uint32_t media = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    EXPECT_EQ(media, uint32_t(ssrc));
    const uint16_t base = uint16_t(d[6] << 8 | d[7]);
    acked.insert(base);
    for (size_t k = 0; k < (a.data.size() - 8) * 8; ++k)
      if (d[8 + k / 8] & (0x80 >> (k % 8))) acked.insert(uint16_t(base + 1 + k));
  }
  std::set<uint16_t> received;
  for (const auto& p : h.state.packets) received.insert(p.seq);
  EXPECT_EQ(acked, received);
  EXPECT_GE(lmss, 1);
}

TEST_F(RTPSenderPeer, ARelayThatDropsDuplicatesAndReordersByScript) {
  // A stopped time base: packets ahead of a gap wait for it (up to the
  // buffer time) instead of being due at once.
  HostTimeBaseSetRate(h.timeBase, 0);
  Relay relay(port, Relay::Script{{10, 11, 30}, {20}, {40, 60}, {}});
  lmstest::TempDir dir;
  peers::RtpSender::Options o;
  o.destPort = relay.port();
  o.buffers = 80;
  o.linger = 1.2;
  peers::RtpSender sender(dir.path(), o);
  ASSERT_TRUE(sender.up()) << sender.Log();
  RunUntilDone(sender);
  // The relay passed on the whole of what the sender wrote.
  std::string whole;
  for (const auto& [k, payload] : relay.seen()) whole += payload;
  EXPECT_TRUE(whole == sender.Payload());
  // Order restored, the dropped ones missing, the duplicate counted once.
  std::string expected;
  std::vector<uint16_t> expectedOffsets;
  for (const auto& [k, payload] : relay.seen()) {
    if (relay.dropped().count(k)) continue;
    expected += payload;
    expectedOffsets.push_back(uint16_t(k));
  }
  std::vector<uint16_t> offsets;
  ASSERT_FALSE(h.state.packets.empty());
  const uint16_t first = h.state.packets.front().seq;
  for (const auto& p : h.state.packets) offsets.push_back(uint16_t(p.seq - first));
  EXPECT_EQ(offsets, expectedOffsets);
  EXPECT_TRUE(Concat(h.state.packets) == expected);
  EXPECT_EQ(h.Stream()->counters.duplicates, 1u);
  EXPECT_EQ(h.Stream()->counters.invalid, 0u);
  RtpLossFigures f{};
  ASSERT_TRUE(RTPSequencer_LossFigures(&h.Stream()->sequencer, RtpLossBaselineKind::Report, &f));
  EXPECT_EQ(f.lost, 3u);
  EXPECT_GE(h.Stream()->sequencer.queue.outOfOrder, 2u);
}

}  // namespace

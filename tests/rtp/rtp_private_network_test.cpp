// The RTP component in a private network namespace of its own (loopback up,
// multicast routed to it): the client-port search from 6970 with ports
// taken, and multicast RTP from a real sender. Where namespaces are not
// allowed the tests are skipped.
#include "tests/peers/rtp_peer.h"
#include "tests/rtp/rtp_test_components.h"
#include "tests/support/private_network.h"

using namespace rtptest;

namespace {

constexpr uint32_t kGroup = Ip(239, 5, 6, 7);

// Entering the namespace happens once for the suite, and an empty reason string means it worked.
// Otherwise SetUp skips before creating the harness, so h_ stays null and TearDown's reset has
// nothing to release.
class RTPPrivateNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skipReason_ = new std::string(lmstest::EnterPrivateNetwork(true)); }
  static void TearDownTestSuite() {
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_->empty()) GTEST_SKIP() << "needs a private network namespace (" << *skipReason_ << ")";
    h_ = std::make_unique<Harness>();
    HostTimeBaseSetRate(h_->timeBase, 0x10000);
  }
  void TearDown() override { h_.reset(); }
  Harness& h() { return *h_; }
  // The ports of the pair as bound: RTP from 593, RTCP from the pair.
  std::pair<uint16_t, uint16_t> Ports() {
    RTPSession* s = h().Session();
    return {LocalPortOf(RTPNetworkPair_RtpInit(&s->pair)), LocalPortOf(s->pair.rtcp.init.data())};
  }

  static std::string* skipReason_;
  std::unique_ptr<Harness> h_;
};
std::string* RTPPrivateNetwork::skipReason_ = nullptr;

// Pairs are tried from 6970 in steps of two, and one is used only when both of its ports are free.
// With 6970 and 6973 taken, the first pair fails on its RTP port and the second on its RTCP port,
// which leaves 6974 and 6975.
TEST_F(RTPPrivateNetwork, PortPairsAreCountedFrom6970PastPortsInUse) {
  struct Case {
    const char* name;
    std::vector<uint16_t> taken;
    uint16_t rtp;
    uint16_t rtcp;
  } cases[] = {
      {"free machine", {}, 6970, 6971},
      {"RTCP port taken", {6971}, 6972, 6973},
      {"RTP port taken", {6970}, 6972, 6973},
      {"both of two pairs taken", {6970, 6973}, 6974, 6975},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old harness has to be gone before the new one is made, so that its ports do not count as
    // taken in this row.
    h_.reset();
    h_ = std::make_unique<Harness>();
    // The sockets stay open until the end of the row, holding their ports through the search and
    // the checks below.
    std::vector<std::unique_ptr<Socket>> holders;
    for (uint16_t p : c.taken) {
      holders.push_back(std::make_unique<Socket>(p, 0));
      ASSERT_TRUE(holders.back()->bound);
    }
    EXPECT_EQ(h().OpenWithSession(), c.rtp);
    EXPECT_EQ(Ports(), std::make_pair(c.rtp, c.rtcp));
    // A port given up on the way is free again (the retry rebinds, it
    // does not keep the old socket).
    for (uint16_t p = 6970; p < c.rtp; ++p) {
      // Ports this row holds itself cannot be bound again and are passed over. In the last row
      // that leaves 6971 and 6972 to probe.
      if (std::find(c.taken.begin(), c.taken.end(), p) != c.taken.end()) continue;
      Socket again(p, 0);
      EXPECT_TRUE(again.bound) << p;
    }
    h_.reset();
  }
}

// The first session stays open while the second is created, so 6970 and 6971 are in use and the
// search moves on to 6972.
TEST_F(RTPPrivateNetwork, TwoSessionsTakeTwoPairsAndANamedPortIsKept) {
  EXPECT_EQ(h().OpenWithSession(), 6970);
  // A second component in the same process.
  ComponentInstance client = 0, rtp = 0;
  ASSERT_EQ(HostOpenDefaultComponent(FCC("test"), FCC("cond"), &client), 0);
  ASSERT_EQ(HostOpenDefaultComponent(kRTPComponentType, kRTPComponentSubtype, &rtp), 0);
  LMSEndpointSpec specs[2] = {{kLMSEndpointOwnerInstance, 0, 0, nullptr, client, 0, 0},
                              {kLMSEndpointOwnerInstance, 0, 0, nullptr, rtp, 0, 0}};
  ASSERT_EQ(LMSNewEndpoints(specs, 2), 0);
  // Port 0 leaves the choice to the component, unlike the 5000 named further down.
  std::vector<uint8_t> t = Descriptor(0, kLoopback, 0, 0);
  RTPCreateSessionRecord r = h().CreateRecord(&t);
  ASSERT_EQ(LMSSendControlToPeer(specs[0].downstreamId, kRTPMsgCreateSession, reinterpret_cast<uintptr_t>(&r),
                                 sizeof r),
            0);
  // The wait is bounded to 100 rounds and may end without the session being ready, so the state is
  // checked again after it.
  for (int i = 0; i < 100 && RTPComponent_Session(rtp)->state != kRTPSessionReady; ++i) {
    LMSNotifyEndpointGraph(client);
    h().Idle();
  }
  EXPECT_EQ(RTPComponent_Session(rtp)->state, kRTPSessionReady);
  EXPECT_EQ(LocalPortOf(RTPNetworkPair_RtpInit(&RTPComponent_Session(rtp)->pair)), 6972);
  LMSDisposeEndpoint(specs[0].downstreamId, 0);
  HostCloseComponent(client);

  // A descriptor that names its port keeps it; RTCP takes the next one.
  h_.reset();
  // A fresh harness drops the first session, so the named port is tested on its own.
  h_ = std::make_unique<Harness>();
  h().Open();
  h().transport = Descriptor(5000, kLoopback, 0, 0);
  RTPCreateSessionRecord named = h().CreateRecord(&h().transport);
  ASSERT_EQ(h().Send(kRTPMsgCreateSession, &named), 0);
  ASSERT_TRUE(h().IdleUntil([&] { return h().Session()->state == kRTPSessionReady; }));
  EXPECT_EQ(Ports(), std::make_pair(uint16_t(5000), uint16_t(5001)));
}

TEST_F(RTPPrivateNetwork, MulticastRtpFromARealSender) {
  if (!peers::RtpSender::Available()) GTEST_SKIP() << "GStreamer with its Python bindings is not installed";
  h().Open();
  h().transport = Descriptor(5004, kGroup, 0, 0);
  RTPCreateSessionRecord r = h().CreateRecord(&h().transport);
  ASSERT_EQ(h().Send(kRTPMsgCreateSession, &r), 0);
  // The sender starts only after the connections are reported open, because packets sent to a
  // group nobody has joined yet would be lost and the byte comparison would fail.
  ASSERT_TRUE(h().IdleUntil([&] { return Count(h().state.toClient, kRTPMsgConnectionsOpened) > 0; }));
  EXPECT_EQ(Ports(), std::make_pair(uint16_t(5004), uint16_t(5005)));
  h().PlayOnSourceAttached();
  lmstest::TempDir dir;
  peers::RtpSender::Options o;
  // This is the same group and port as the descriptor above, with kGroup written as text.
  o.dest = "239.5.6.7";
  o.destPort = 5004;
  o.buffers = 50;
  o.linger = 0.3;
  peers::RtpSender sender(dir.path(), o);
  ASSERT_TRUE(sender.up()) << sender.Log();
  // The component is serviced by Idle on this thread, so the loop polls the sender instead of
  // blocking on it. The 40 seconds keep a sender that never exits from hanging the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!sender.Wait(0) && std::chrono::steady_clock::now() < end) {
    h().Idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The condition is never true, so this idles up to its limit and collects packets still waiting
  // when the sender finished.
  h().IdleUntil([] { return false; }, 50);
  std::string got;
  // Payloads are joined in the order they were delivered, so a lost, repeated or swapped packet
  // makes the result differ from what was sent.
  for (const auto& p : h().state.packets) got += p.payload;
  const std::string sent = sender.Payload();
  // Without this check, a sender that produced nothing would match an empty reception.
  ASSERT_FALSE(sent.empty()) << sender.Log();
  EXPECT_EQ(got.size(), sent.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both binary payloads; the size
  // check before it already shows how much is missing.
  EXPECT_TRUE(got == sent);
}

}  // namespace

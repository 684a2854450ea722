// What the RTP component sends back to the server: acknowledgements ("ack "
// APP packets), the receiver report compound on the RTCP timer, and the
// initial datagram. The server is a pair of test sockets on 127.0.0.1; the
// bytes are compared with the layouts the packets must have.
#include "rtp/rtcp.h"
#include "tests/rtp/rtp_test_components.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSsrc = 0x0A0B0C0D;

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}
std::string Be32(uint32_t v) { return Bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }

// Two sockets on neighbouring ports (RTP even, RTCP the next one).
struct ServerPair {
  std::unique_ptr<Socket> rtp, rtcp;
  ServerPair() {
    for (int i = 0; i < 50 && !rtcp; ++i) {
      auto probe = std::make_unique<Socket>();
      const uint16_t p = probe->port & ~1;
      probe.reset();
      rtp = std::make_unique<Socket>(p);
      auto next = std::make_unique<Socket>(uint16_t(p + 1));
      if (rtp->bound && next->bound) rtcp = std::move(next);
    }
  }
};

class RTPReports : public ::testing::Test {
 protected:
  void SetUp() override {
    HostTimeBaseSetRate(h.timeBase, 0x10000);
    ASSERT_TRUE(server.rtcp);
    port = h.OpenWithSession();
    h.Connect(server.rtp->port);
    h.PlayOnSourceAttached();
    id = h.Stream()->id;
    const uint32_t acks[2] = {1, 1};
    h.Info(kRTPMsgSetInfo, id, FCC("rrxt"), acks);
  }
  void SendRtp(uint16_t seq) { server.rtp->SendTo(port, RtpPacket(seq, 8000u * seq, kSsrc, 96, "abcd")); }
  void Pump(size_t packets) {
    h.IdleUntil([&] { return h.Stream()->counters.received >= packets; });
  }
  std::string Ack(uint16_t base, const std::string& bitmap) {
    const uint16_t words = uint16_t(bitmap.size() / 4);
    return Bytes({0x80, 204, 0, 4 + words}) + Be32(id) + "ack " + Be32(kSsrc) + Bytes({0, 0, base >> 8, base & 255}) +
           bitmap;
  }
  std::vector<std::string> Received(int waitMs = 200) {
    std::vector<std::string> out;
    std::string d;
    while (server.rtcp->Receive(&d, waitMs)) {
      out.push_back(d);
      waitMs = 20;
    }
    return out;
  }

  Harness h;
  ServerPair server;
  uint16_t port = 0;
  uint32_t id = 0;
};

TEST_F(RTPReports, WithoutATimeoutEveryPacketIsAcknowledgedAlone) {
  const uint32_t zero = 0;
  h.Info(kRTPMsgSetInfo, id, FCC("rakt"), &zero);
  for (uint16_t s : {5, 6, 6}) SendRtp(s);
  Pump(3);
  EXPECT_EQ(Received(), (std::vector<std::string>{Ack(5, ""), Ack(6, ""), Ack(6, "")}));
  EXPECT_EQ(h.state.packets.size(), 2u);  // the duplicate is acknowledged, not delivered
}

TEST_F(RTPReports, TheNumberPastTheMaximumFlushesTheBitmap) {
  const uint32_t long_ = 5000;
  h.Info(kRTPMsgSetInfo, id, FCC("rakt"), &long_);
  for (uint16_t s = 1; s <= 21; ++s) SendRtp(s);
  Pump(21);
  EXPECT_TRUE(Received(50).empty());
  SendRtp(22);  // 21 past the base
  Pump(22);
  EXPECT_EQ(Received(), (std::vector<std::string>{Ack(1, Bytes({0xFF, 0xFF, 0xF0, 0x00}))}));
}

TEST_F(RTPReports, AcknowledgementsSpanTheSequenceWrap) {
  const uint32_t long_ = 5000;
  h.Info(kRTPMsgSetInfo, id, FCC("rakt"), &long_);
  for (uint16_t s : {65530, 65531, 65533, 65533, 65534, 65535, 0, 2, 3}) SendRtp(s);
  Pump(9);
  EXPECT_TRUE(Received(50).empty());  // nothing counts as "before the base"
  RTPRecvStream_FlushAck(h.Stream());
  // Offsets 1, 3, 4, 5, 6, 8, 9: bits 0, 2, 3, 4, 5, 7, 8.
  EXPECT_EQ(Received(), (std::vector<std::string>{Ack(65530, Bytes({0xBD, 0x80, 0x00, 0x00}))}));
  // A number before the base goes out on its own, the pending ack stays.
  SendRtp(10);
  SendRtp(9);
  Pump(11);
  EXPECT_EQ(Received(), (std::vector<std::string>{Ack(9, "")}));
}

TEST_F(RTPReports, ThePendingAcknowledgementGoesOutOnTheIdleTimer) {
  const uint32_t ms = 30;
  h.Info(kRTPMsgSetInfo, id, FCC("rakt"), &ms);
  SendRtp(7);
  SendRtp(8);
  Pump(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(45));
  h.Idle();
  EXPECT_EQ(Received(), (std::vector<std::string>{Ack(7, Bytes({0x80, 0, 0, 0}))}));
}

// The receiver report compound: RR with one report block, SDES with our
// CNAME, 'LMSS' with its items in order.
TEST_F(RTPReports, TheReportTimerSendsTheReceiverReportCompound) {
  for (uint16_t s = 100; s < 110; ++s) SendRtp(s);
  Pump(10);
  RTPSession* session = h.Session();
  session->nextRtcp = uint32_t(HostMicrosecondClock()) - 1;  // due now
  h.Idle();
  std::vector<std::string> got;
  for (const std::string& d : Received())
    if (d.size() > 1 && uint8_t(d[1]) == 201) got.push_back(d);  // acknowledgements may come as well
  ASSERT_EQ(got.size(), 1u);
  const std::string& c = got[0];
  ASSERT_EQ(RtcpValidateCompound(reinterpret_cast<const uint8_t*>(c.data()), c.size()), 0);
  // RR: count 1, length 7, our id, the source, fraction 0, lost 0,
  // extended highest 109, jitter, LSR 0 and DLSR 0 before any SR.
  ASSERT_GE(c.size(), 32u);
  EXPECT_EQ(c.substr(0, 4), Bytes({0x81, 201, 0, 7}));
  EXPECT_EQ(c.substr(4, 4), Be32(id));
  EXPECT_EQ(c.substr(8, 4), Be32(kSsrc));
  EXPECT_EQ(c.substr(12, 8), Bytes({0, 0, 0, 0}) + Be32(109));
  EXPECT_EQ(c.substr(24, 8), std::string(8, '\0'));
  // SDES: one chunk for our stream id, CNAME first.
  EXPECT_EQ(uint8_t(c[32]), 0x81);
  EXPECT_EQ(uint8_t(c[33]), 202);
  EXPECT_EQ(c.substr(36, 4), Be32(id));
  EXPECT_EQ(c[40], 1);
  const std::string cname(c.data() + 42, size_t(uint8_t(c[41])));
  EXPECT_EQ(cname, std::string(session->context->localParticipant->cname));
  EXPECT_EQ(cname.rfind("lms-", 0), 0u);
  // 'LMSS' last: rr, dl, pr, pd, ob (acknowledgements are on).
  const size_t sdesLength = (size_t(uint8_t(c[34])) << 8 | uint8_t(c[35])) * 4 + 4;
  const size_t app = 32 + sdesLength;
  ASSERT_LT(app + 20, c.size());
  EXPECT_EQ(uint8_t(c[app + 1]), 204);
  EXPECT_EQ(c.substr(app + 8, 4), "LMSS");
  EXPECT_EQ(c.substr(app + 12, 4), Be32(kSsrc));
  std::vector<std::string> items;
  for (size_t at = app + 20; at + 4 <= c.size();) {
    const std::string name = c.substr(at, 2);
    if (name == std::string(2, '\0')) break;
    items.push_back(name);
    at += 4 + uint8_t(c[at + 3]);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"rr", "dl", "pr", "pd", "ob"}));
  EXPECT_EQ(session->counters.reportsSent, 1u);
  // The next report comes within the unicast bounds.
  EXPECT_GE(session->intervalMicros, 5000000u);
  EXPECT_LE(session->intervalMicros, 10000000u);
}

TEST(RTPReportsTimer, TheFirstReportIsDueTwoAndAHalfSecondsAfterCreation) {
  Harness h;
  const uint64_t before = HostMicrosecondClock();
  h.OpenWithSession();
  const uint32_t due = h.Session()->nextRtcp - uint32_t(before);
  EXPECT_GE(due, 2500000u);
  EXPECT_LT(due, 2500000u + 1000000u);
}

TEST(RTPInitialDatagram, GoesToTheServerOnceTheRemoteIsKnown) {
  Harness h;
  lmstest::Host().SetDebugKey("lms_send_initial_rtp_pkt", "1");
  ServerPair server;
  ASSERT_TRUE(server.rtcp);
  h.OpenWithSession();
  h.Connect(server.rtp->port);
  h.Idle();
  std::string d;
  ASSERT_TRUE(server.rtp->Receive(&d, 1000));
  EXPECT_EQ(d, std::string(1, '\0'));
  h.Idle();
  EXPECT_FALSE(server.rtp->Receive(&d, 50));
  lmstest::Host().SetDebugKey("lms_send_initial_rtp_pkt", nullptr);
}

}  // namespace

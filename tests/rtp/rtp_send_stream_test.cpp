// Send streams: a session in the sender role with a packetizer registered
// by the test ('rtpl'/'rtpm'), the real UDP components, and a server made
// of two test sockets that receives the RTP packets and the sender
// reports.
#include <regex>

#include "rtp/rtcp.h"
#include "tests/peers/rtp_peer.h"
#include "tests/rtp/rtp_test_components.h"

using namespace rtptest;

namespace {

struct Packetizer {
  std::vector<Control> got;
  uint32_t endpoint = 0;
  int32_t readyError = 0;
};
Packetizer* gPktz = nullptr;

ComponentResult Pktz_RcvData(Record*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
ComponentResult Pktz_RcvControl(Record*, LMSEndpointInfo* ep, uint32_t code, uintptr_t data, uint32_t size) {
  if (!gPktz) return 0;
  gPktz->endpoint = ep->id;
  Control c{code, data, size, {}};
  if (code == kRTPMsgPktz851 || code == kRTPMsgPktz852 || code == kRTPMsgPktz850) c.bytes = Copy(data, 8);
  gPktz->got.push_back(c);
  if (code == kRTPMsgPktzInitialize) {
    RTPPacketizerReadyRecord ready{gPktz->readyError, 7, 8000};
    LMSSendControlToPeer(ep->id, kRTPMsgPacketizerReady, reinterpret_cast<uintptr_t>(&ready), sizeof ready);
  }
  return 0;
}
constexpr auto kPktzRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rec_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rec_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rec_Target, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Pktz_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Pktz_RcvControl, 0xFFF0)},
  };
};
constexpr auto kPktzTable = MakeSelectorTable<6>(kPktzRows);
ComponentResult Pktz_Dispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kPktzTable.view(), ComponentKind::Base, p, s);
}

class RTPSendStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    gPktz = &pktz;
    const ComponentDescription d{kRTPPacketizerType, kRTPPacketizerSubtype, FCC("test"), 0, 0};
    lmstest::Host().RegisterComponent(&d, &Pktz_Dispatch, "test packetizer", 1);
    // Send streams open the default payload map (the test's, unless the
    // library has its own).
    const ComponentDescription map{kRTPPayloadMapType, kRTPGenericSubtype, FCC("test"), 0, 0};
    lmstest::Host().RegisterComponent(&map, &Map_Dispatch, "default payload map", 1);
    lmstest::Host().SetDebugKey("rtpseq_offset", "1000");
    lmstest::Host().SetDebugKey("rtp_ts_offset", "50000");
    HostTimeBaseSetRate(h.timeBase, 0x10000);
    for (int i = 0; i < 50; ++i) {
      server = std::make_unique<Socket>();
      serverRtcp = std::make_unique<Socket>(uint16_t(server->port + 1));
      if (server->port % 2 == 0 && serverRtcp->bound) break;
    }
    h.OpenWithSession(kRTPSessionBind | kRTPSessionSender);
    h.Connect(server->port);
  }
  void TearDown() override {
    lmstest::Host().SetDebugKey("rtpseq_offset", nullptr);
    lmstest::Host().SetDebugKey("rtp_ts_offset", nullptr);
    gPktz = nullptr;
  }
  RTPSendStream* First() { return h.Session()->sendStreams; }
  // The packetizer hands a packet over: 12 bytes for the header, then the
  // payload; the sequence, timestamp and marker words set.
  void Produce(uint32_t seqWord, uint32_t tsWord, bool marker, const std::string& payload, uint32_t endpoint = 0) {
    MsgBlock* b = MsgBlock_New(uint32_t(12 + payload.size()));
    std::memset(b->wptr, 0xEE, 12);
    std::memcpy(b->wptr + 12, payload.data(), payload.size());
    b->wptr += 12 + payload.size();
    MsgBlock_SetRtpSequenceWord(b, seqWord);
    MsgBlock_SetRtpTime(b, tsWord);
    MsgBlock_SetRtpTick(b, marker ? 1 : 0);
    LMSSendToPeer(endpoint ? endpoint : pktz.endpoint, b);
  }
  Harness h;
  Packetizer pktz;
  std::unique_ptr<Socket> server, serverRtcp;
};

TEST_F(RTPSendStreams, PacketsGetTheirHeaderAndGoToTheServer) {
  RTPSendStream* t = First();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, kRTPSendReady);
  EXPECT_EQ(t->rtpScale, 8000u);
  ASSERT_EQ(Count(h.state.toClient, kRTPMsgSendStream), 1);
  RTPSendStreamResult created{};
  std::memcpy(&created, Last(h.state.toClient, kRTPMsgSendStream)->bytes.data(), sizeof created);
  EXPECT_EQ(created.error, 0);
  EXPECT_EQ(created.ssrc, t->ssrc);
  EXPECT_EQ(created.value, 7u);
  // Before the start a packet is dropped without a word.
  Produce(1, 0, false, "early");
  std::string d;
  EXPECT_FALSE(server->Receive(&d, 50));
  const uint32_t ssrc = t->ssrc;
  EXPECT_EQ(h.Send(kRTPMsgStartSend, &ssrc), 0);
  ASSERT_EQ(Count(h.state.toClient, kRTPMsgSendStarted), 1);
  RTPSendStartRecord started{};
  std::memcpy(&started, Last(h.state.toClient, kRTPMsgSendStarted)->bytes.data(), sizeof started);
  EXPECT_EQ(started.error, 0);
  EXPECT_EQ(started.ssrc, ssrc);
  EXPECT_EQ(started.timestampOffset, 50000u);
  EXPECT_EQ(started.sequenceOffset, 1000);
  EXPECT_NE(started.ntpSeconds, 0u);
  EXPECT_EQ(pktz.got.back().code, kRTPMsgPktzToggle);

  uint16_t next = 0;
  EXPECT_EQ(h.Info(kRTPMsgGetInfo, ssrc, FCC("rnsn"), &next), 0);
  EXPECT_EQ(next, 1001);
  Produce(5, 320, true, "hello");
  ASSERT_TRUE(server->Receive(&d, 1000));
  // Version 2; marker and the automatic stream's payload type (byte 4 of
  // the 512 record, 0 here); 1000 + 5; 50000 + 320; the SSRC.
  const uint8_t header[12] = {0x80, 0x80, 0x03, 0xED, 0x00, 0x00, 0xC4, 0x90, uint8_t(ssrc >> 24),
                              uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  const std::string expected = std::string(reinterpret_cast<const char*>(header), 12) + "hello";
  EXPECT_EQ(d, expected);
  EXPECT_EQ(h.Info(kRTPMsgGetInfo, ssrc, FCC("rnsn"), &next), 0);
  EXPECT_EQ(next, 1006);
  // A block shorter than the header goes nowhere.
  MsgBlock* shortBlock = MsgBlock_New(11);
  shortBlock->wptr += 11;
  LMSSendToPeer(pktz.endpoint, shortBlock);
  EXPECT_FALSE(server->Receive(&d, 50));
  EXPECT_EQ(t->packetsSent, 1u);
  EXPECT_EQ(t->octetsSent, 5u);  // payload octets only

  // The relays to the packetizer with their sizes.
  RTPSendControlRecord relay{ssrc, 11, 22};
  EXPECT_EQ(h.Send(kRTPMsgPacketizer851, &relay), 0);
  EXPECT_EQ(pktz.got.back().code, kRTPMsgPktz851);
  EXPECT_EQ(pktz.got.back().size, 8u);
  EXPECT_EQ(h.Send(kRTPMsgPacketizer850, &relay), 0);
  EXPECT_EQ(pktz.got.back().code, kRTPMsgPktz850);
  EXPECT_EQ(pktz.got.back().size, 0u);
  uint32_t ab[2];
  std::memcpy(ab, pktz.got.back().bytes.data(), 8);
  EXPECT_EQ(ab[0], 11u);
  EXPECT_EQ(ab[1], 22u);

  // The sender report compound: SR (its counts: one packet, five payload
  // octets), then SDES.
  h.Session()->nextRtcp = uint32_t(HostMicrosecondClock()) - 1;
  h.Idle();
  ASSERT_TRUE(serverRtcp->Receive(&d, 1000));
  ASSERT_EQ(RtcpValidateCompound(reinterpret_cast<const uint8_t*>(d.data()), d.size()), 0);
  ASSERT_GE(d.size(), 28u);
  EXPECT_EQ(uint8_t(d[1]), 200);
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
           uint8_t(d[at + 3]);
  };
  EXPECT_EQ(be32(4), ssrc);
  EXPECT_EQ(be32(20), 1u);
  EXPECT_EQ(be32(24), 5u);
  EXPECT_EQ(uint8_t(d[29]), 202);

  // Stop: the packetizer toggled, packets dropped again.
  EXPECT_EQ(h.Send(kRTPMsgStopSend, ssrc), 0);
  EXPECT_EQ(t->state, kRTPSendReady);
  EXPECT_EQ(h.Session()->context->activeSenders, 0u);
}

TEST_F(RTPSendStreams, SendStreamsOfOnePresentationShareOneNtpReference) {
  RTPNewSendStreamRecord rec{};
  rec.timeBase = h.timeBase;
  rec.payloadType = 97;
  ASSERT_EQ(h.Send(kRTPMsgNewSendStream, &rec), 0);
  ASSERT_EQ(h.Send(kRTPMsgNewSendStream, &rec), 0);
  RTPCNameContext* context = h.Session()->context;
  EXPECT_EQ(context->sendStreamCount, 3u);
  RTPSendStream* third = First();
  RTPSendStream* second = third->next;
  RTPSendStream* first = second->next;
  uint32_t ssrc = first->ssrc;
  EXPECT_EQ(h.Send(kRTPMsgStartSend, &ssrc), 0);
  const uint32_t seconds = context->ntpSeconds, fraction = context->ntpFraction;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ssrc = second->ssrc;
  EXPECT_EQ(h.Send(kRTPMsgStartSend, &ssrc), 0);
  EXPECT_EQ(context->ntpSeconds, seconds);
  EXPECT_EQ(context->ntpFraction, fraction);
  EXPECT_EQ(context->activeSenders, 2u);
  // A stream that never started leaves the count alone when it goes.
  EXPECT_EQ(h.Send(kRTPMsgDisposeSend, third->ssrc), 0);
  EXPECT_EQ(context->activeSenders, 2u);
  EXPECT_EQ(context->sendStreamCount, 2u);
  // Starting twice is refused with 602 {-5401}.
  EXPECT_EQ(h.Send(kRTPMsgStartSend, &ssrc), kErrStreamState);
  RTPSendStartRecord started{};
  std::memcpy(&started, Last(h.state.toClient, kRTPMsgSendStarted)->bytes.data(), sizeof started);
  EXPECT_EQ(started.error, kErrStreamState);
  EXPECT_EQ(started.ssrc, 0u);
  // With payload type 0xFF a stream sends no reports.
  RTPSendStream_SetPayloadType(first, 0xFF);
  EXPECT_EQ(RTPSendStream_Report(first), nullptr);
}

// With the packetizer's timestamps, the sender report's RTP time is the
// offset plus the last timestamp given, and its NTP time the reference
// plus that time.
TEST_F(RTPSendStreams, SenderReportTimesFromThePacketizersTimestamps) {
  RTPSendStream* t = First();
  const uint32_t ssrc = t->ssrc;
  const uint8_t on = 1;
  EXPECT_EQ(h.Info(kRTPMsgSetInfo, ssrc, FCC("rtpt"), &on), 0);
  EXPECT_EQ(h.Send(kRTPMsgStartSend, &ssrc), 0);
  // Before any packet: NTP 0 and RTP 0.
  MsgBlock* early = RTPSendStream_Report(t);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(early->rptr) + 8, 12), std::string(12, '\0'));
  MsgBlock_FreeChain(early);
  Produce(1, 16000, false, "x");  // two seconds at 8 kHz
  MsgBlock* sr = RTPSendStream_Report(t);
  ASSERT_NE(sr, nullptr);
  auto be32 = [&](size_t at) {
    const uint8_t* p = sr->rptr + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  EXPECT_EQ(be32(16), 50000u + 16000u);
  RTPCNameContext* c = h.Session()->context;
  EXPECT_EQ(be32(8), c->ntpSeconds + 2);
  EXPECT_EQ(be32(12), c->ntpFraction);
  MsgBlock_FreeChain(sr);
}

TEST_F(RTPSendStreams, APacketizerThatFailsLeavesTheStreamCreated) {
  pktz.readyError = -50;
  RTPNewSendStreamRecord rec{};
  rec.timeBase = h.timeBase;
  rec.payloadType = 97;
  ASSERT_EQ(h.Send(kRTPMsgNewSendStream, &rec), 0);
  EXPECT_EQ(First()->state, kRTPSendCreated);
  RTPSendStreamResult r{};
  std::memcpy(&r, Last(h.state.toClient, kRTPMsgSendStream)->bytes.data(), sizeof r);
  EXPECT_EQ(r.error, -50);
  uint32_t ssrc = First()->ssrc;
  EXPECT_EQ(h.Send(kRTPMsgStartSend, &ssrc), kErrStreamState);
}

// A real RTP stack receives what a send stream sends: the samples, and a
// sender report whose counts agree with what arrived (payload octets).
TEST_F(RTPSendStreams, ARealReceiverTakesThePacketsAndTheSenderReport) {
  if (!peers::RtpSender::Available()) GTEST_SKIP() << "GStreamer with its Python bindings is not installed";
  lmstest::TempDir dir;
  peers::RtpReceiver receiver(dir.path(), 2.5);
  ASSERT_TRUE(receiver.up()) << receiver.Log();
  h.state.toClient.clear();
  h.Connect(receiver.port());
  RTPSendStream* t = First();
  EXPECT_EQ(h.Send(kRTPMsgSetPayloadType, 96), 0);
  const uint32_t ssrc = t->ssrc;
  EXPECT_EQ(h.Send(kRTPMsgStartSend, &ssrc), 0);
  std::string sent;
  for (uint32_t k = 0; k < 50; ++k) {
    std::string samples(320, '\0');
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = char((k * 7 + i * 13) & 0xFF);
    sent += samples;
    Produce(k, 160 * k, k == 0, samples);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  h.Session()->nextRtcp = uint32_t(HostMicrosecondClock()) - 1;
  h.Idle();
  ASSERT_TRUE(receiver.Wait(20000));
  EXPECT_TRUE(receiver.Payload() == sent) << receiver.Payload().size() << " of " << sent.size();
  const std::string stats = receiver.Stats();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stats, m, std::regex("\\{\"ssrc\": " + std::to_string(ssrc) + "[^}]*\\}"))) << stats;
  const std::string ours = m[0].str();
  auto number = [&](const std::string& key) -> int64_t {
    std::smatch n;
    if (!std::regex_search(ours, n, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
    return std::stoll(n[1].str());
  };
  EXPECT_NE(ours.find("\"have-sr\": true"), std::string::npos) << ours;
  EXPECT_EQ(number("sr-packet-count"), 50) << ours;
  EXPECT_EQ(number("sr-octet-count"), 50 * 320) << ours;
  EXPECT_EQ(number("octets-received"), number("sr-octet-count")) << ours;
}

}  // namespace

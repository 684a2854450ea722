// The RTP component with its session, receive stream and network pair, the
// real UDP components on 127.0.0.1, and a recording reassembler and a test
// conductor registered by the tests.
#include <algorithm>
#include <random>
#include <set>

#include "core/logs.h"
#include "core/prefs.h"
#include "rtp/rtcp.h"
#include "tests/rtp/rtp_test_components.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSsrc = 0x11223344;

class RTPComponent : public ::testing::Test {
 protected:
  void SetUp() override { HostTimeBaseSetRate(h.timeBase, 0x10000); }
  Harness h;
};

std::string Payload(uint16_t seq) { return "payload-" + std::to_string(seq); }

// Sends RTP packets from the socket to the component's RTP port and idles
// until the reassembler has `expect` packets.
void SendAndWait(Harness& h, const Socket& from, uint16_t port, const std::vector<uint16_t>& seqs, size_t expect,
                 uint8_t pt = 96) {
  for (uint16_t s : seqs) from.SendTo(port, RtpPacket(s, 160u * s, kSsrc, pt, Payload(s)));
  h.IdleUntil([&] { return h.state.packets.size() >= expect; }, 2000);
}

std::vector<uint16_t> Seqs(const std::vector<Packet>& packets) {
  std::vector<uint16_t> out;
  for (const auto& p : packets) out.push_back(p.seq);
  return out;
}

TEST_F(RTPComponent, SessionMessagesAndErrors) {
  const uint16_t port = h.OpenWithSession();
  EXPECT_GE(port, kRTPFirstClientPort);
  EXPECT_EQ(port % 2, 0);
  ASSERT_NE(h.Stream(), nullptr);
  const uint32_t id = h.Stream()->id;
  EXPECT_NE(id, 0u);

  // A second 512 changes nothing.
  RTPCreateSessionRecord again = h.CreateRecord(&h.transport);
  RTPSession* before = h.Session();
  EXPECT_EQ(h.Send(kRTPMsgCreateSession, &again), kErrStreamState);
  EXPECT_EQ(h.Session(), before);

  struct Case {
    uint32_t code;
    uintptr_t data;
    int32_t expect;
  } cases[] = {
      {kRTPMsgDisposeStream, id + 1, 0},  {kRTPMsgDisposeSend, 12345, 0},   {kRTPMsgStop, id + 1, kErrParam},
      {kRTPMsgForgetFirstPacket, id + 1, kErrParam}, {kRTPMsgStopSend, 12345, kErrParam},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Send(c.code, c.data), c.expect) << c.code;
  RTPPlayRecord play{};
  play.streamId = id + 1;
  EXPECT_EQ(h.Send(kRTPMsgPlay, &play), kErrParam);

  // 'gset' and 'snof' come out unchanged at the client.
  const uint32_t word = 0xA5A5A5A5;
  h.state.toClient.clear();
  EXPECT_EQ(h.Send(kRTPMsgGset, reinterpret_cast<uintptr_t>(&word), 4), 0);
  EXPECT_EQ(h.Send(kRTPMsgSnof, 77, 0), 0);
  ASSERT_EQ(Codes(h.state.toClient), (std::vector<uint32_t>{kRTPMsgGset, kRTPMsgSnof}));
  EXPECT_EQ(h.state.toClient[0].data, reinterpret_cast<uintptr_t>(&word));
  EXPECT_EQ(h.state.toClient[0].size, 4u);
  EXPECT_EQ(h.state.toClient[1].data, 77u);

  // An endpoint of another kind is refused.
  LMSEndpointInfo odd{h.endpoint, 2, 0};
  EXPECT_EQ(StreamRcvControl(h.rtp, &odd, kRTPMsgStop, id, 0), kErrStreamBadData);

  // An info request nobody answers goes through to the network components
  // and ends there.
  uint32_t value = 0;
  EndpointInfoRequest r{FCC("zzzz"), reinterpret_cast<uintptr_t>(&value)};
  EXPECT_EQ(h.Send(kEndpointGetInfoRequest, &r), kErrStreamUnsupported);
  // The rates add both connections into the caller's word.
  uint32_t rate = 7;
  EXPECT_EQ(h.Info(kRTPMsgGetInfo, 0, FCC("drtt"), &rate), 0);
  EXPECT_GE(rate, 7u);
}

TEST_F(RTPComponent, MessagesBeforeASessionAreRefused) {
  h.Open();
  EXPECT_EQ(h.Send(kRTPMsgStop, 1), kErrStreamState);
  EXPECT_EQ(h.Send(kRTPMsgPacketizer852, 0), kErrStreamState);
  uint32_t v = 0;
  EXPECT_EQ(StreamGetInfo(h.rtp, FCC("rakt"), reinterpret_cast<uintptr_t>(&v)), kErrStreamUnsupported);
  MsgBlock* b = Block("x");
  LMSEndpointInfo net{1, kRTPNetworkSideKind, 0};
  EXPECT_EQ(StreamRcvData(h.rtp, &net, b), 0);  // released
}

TEST_F(RTPComponent, TheFirstPacketPlaysThroughTheConductorsReentrantAnswer) {
  const uint16_t port = h.OpenWithSession();
  h.PlayOnSourceAttached();
  Socket server;
  SendAndWait(h, server, port, {100, 101, 102, 103, 104}, 5);
  ASSERT_EQ(Seqs(h.state.packets), (std::vector<uint16_t>{100, 101, 102, 103, 104}));
  for (const auto& p : h.state.packets) {
    EXPECT_EQ(p.payload, Payload(p.seq));
    EXPECT_EQ(p.ssrc, kSsrc);
  }
  // The first packet's relative timestamp is the anchor: 0, then 160 apart.
  EXPECT_EQ(h.state.packets[1].timeWord - h.state.packets[0].timeWord, 160u);
  EXPECT_EQ(Count(h.state.toClient, kRTPMsgSourceAttached), 1);
  EXPECT_EQ(Count(h.state.toClient, kRTPMsgFirstPacketInfo), 1);
  EXPECT_EQ(Count(h.state.toClient, kRTPMsgFirstPacket), 1);
  const Control* first = Last(h.state.toClient, kRTPMsgFirstPacketInfo);
  RTPFirstPacketRecord f{};
  std::memcpy(&f, first->bytes.data(), sizeof f);
  EXPECT_EQ(f.streamId, h.Stream()->id);
  EXPECT_EQ(f.sequence, 100);
  EXPECT_EQ(f.payloadType, 96);
  EXPECT_EQ(f.timestamp, 16000u);
  // 768 carries the stream's own time scale (the presentation's), then
  // 'rrop' is asked.
  ASSERT_GE(h.state.toRssm.size(), 2u);
  EXPECT_EQ(h.state.toRssm[0].code, kRTPMsgRssmInitialize);
  RTPRssmStreamInfo info{};
  std::memcpy(&info, h.state.toRssm[0].bytes.data(), sizeof info);
  EXPECT_EQ(info.streamID, h.Stream()->id);
  EXPECT_EQ(info.payloadType, 96);
  EXPECT_EQ(info.timeBase, h.timeBase);
  EXPECT_EQ(info.presentationScale, 8000u);
  EXPECT_EQ(info.payloadMap, h.payloadMap);
  EXPECT_EQ(h.state.toRssm[1].code, kEndpointHasCharRequest);
  EXPECT_EQ(h.Stream()->counters.received, 5u);
  EXPECT_EQ(h.Stream()->counters.handed, 5u);
}

TEST_F(RTPComponent, HeldPacketsReplayInArrivalOrderWhenPlayArrives) {
  const uint16_t port = h.OpenWithSession();
  const uint32_t id = h.Stream()->id;
  RTPPrepareRecord prepare{id, 0};
  EXPECT_EQ(h.Send(kRTPMsgPrepare, &prepare), 0);
  EXPECT_EQ(h.Send(kRTPMsgPrepare, &prepare), kErrStreamState);  // only from ready
  Socket server;
  for (uint16_t s : {10, 11, 12, 13, 14}) server.SendTo(port, RtpPacket(s, 0, kSsrc, 96, Payload(s)));
  h.IdleUntil([&] { return h.Stream()->holdCount == 5; });
  EXPECT_TRUE(h.state.packets.empty());
  RTPPlayRecord play{};
  play.streamId = id;
  play.syncKind = 3;
  EXPECT_EQ(h.Send(kRTPMsgPlay, &play), 0);
  EXPECT_EQ(Seqs(h.state.packets), (std::vector<uint16_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(h.Stream()->counters.received, 5u);
  EXPECT_EQ(Count(h.state.toClient, kRTPMsgFirstPacket), 1);
  // Stop: back to ready, the reassembler reset.
  EXPECT_EQ(h.Send(kRTPMsgStop, id), 0);
  EXPECT_EQ(h.Stream()->state, kRTPStreamReady);
  EXPECT_EQ(h.state.toRssm.back().code, kRTPMsgRssmReset);
}

// Injected straight into the session (the datagram path without sockets).
void Inject(Harness& h, const std::string& bytes, uint32_t sender = kLoopback) {
  RTPSession* s = h.Session();
  RTPSession_ReceiveDatagram(s, s->pair.rtp.endpoint, Block(bytes, sender));
}

TEST_F(RTPComponent, OrderIsRestoredDuplicatesAndLateOnesAreCounted) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  // One second apart: a packet ahead of a gap may wait for it.
  for (uint16_t s : {1, 2, 2, 4, 3, 6, 5, 5, 7}) Inject(h, RtpPacket(s, 8000u * s, kSsrc, 96, Payload(s)));
  EXPECT_EQ(Seqs(h.state.packets), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(h.Stream()->counters.duplicates, 2u);
  // A packet that comes after its successors were handed on is late.
  Inject(h, RtpPacket(2, 320, kSsrc, 96, Payload(2)));
  EXPECT_EQ(h.state.packets.size(), 7u);
  EXPECT_EQ(RTPRecvStream_DropSum(h.Stream()), 3u);
}

TEST_F(RTPComponent, StrangersAreDroppedOnceTheServerIsKnown) {
  h.OpenWithSession();
  Socket server;
  h.Connect(server.port);
  h.PlayOnSourceAttached();
  Inject(h, RtpPacket(1, 0, kSsrc, 96, Payload(1)), Ip(127, 0, 0, 2));
  Inject(h, RtpPacket(2, 0, kSsrc, 96, Payload(2)), 0);
  EXPECT_TRUE(h.state.packets.empty());
  EXPECT_EQ(h.Session()->sources.rejectedSenders, 2u);
  EXPECT_EQ(h.Session()->sources.sources->count, 0u);
  Inject(h, RtpPacket(3, 0, kSsrc, 96, Payload(3)), kLoopback);
  EXPECT_EQ(h.state.packets.size(), 1u);
}

TEST_F(RTPComponent, DatagramsBeforeTheConnectionsAreReadyChangeNothing) {
  h.Open();
  h.transport = Descriptor(0, kLoopback, 0, 0);
  RTPCreateSessionRecord r = h.CreateRecord(&h.transport);
  EXPECT_EQ(h.Send(kRTPMsgCreateSession, &r), 0);
  ASSERT_NE(h.Session(), nullptr);
  EXPECT_NE(h.Session()->state, kRTPSessionReady);
  Inject(h, RtpPacket(1, 0, kSsrc, 96, Payload(1)));
  EXPECT_EQ(h.Session()->counters.dataBytes, 0u);
  EXPECT_EQ(h.Stream()->counters.received, 0u);
}

TEST_F(RTPComponent, SessionDemultiplexing) {
  h.OpenWithSession();
  RTPSession* s = h.Session();
  const uint32_t own = h.Stream()->id;
  Inject(h, RtpPacket(1, 0, kSsrc, 72, "", true));  // second byte 200: an RTCP type
  EXPECT_EQ(s->counters.badHeader, 1u);
  Inject(h, std::string("\x40\x60\x00\x01", 4) + std::string(8, '\0'));  // version 1
  EXPECT_EQ(s->counters.badHeader, 2u);
  Inject(h, RtpPacket(1, 0, own, 96, "x"));
  EXPECT_EQ(s->counters.ownSsrc, 1u);
  // Neither RTP nor RTCP: a datagram from an endpoint of neither half.
  RTPSession_ReceiveDatagram(s, 12345, Block(RtpPacket(1, 0, kSsrc, 96, "x")));
  EXPECT_EQ(s->counters.neither, 1u);

  // RTCP compounds. An RR counts once and adds a member; a compound whose
  // first packet carries our own SSRC is ignored from there on.
  auto rtcp = [&](const std::string& bytes) {
    RTPSession_ReceiveDatagram(s, s->pair.rtcp.endpoint, Block(bytes));
  };
  uint8_t rr[8];
  RtcpBuildReceiverReport(rr, sizeof rr, 0x55, nullptr);
  rtcp(std::string(reinterpret_cast<char*>(rr), 8) + std::string(reinterpret_cast<char*>(rr), 8));
  EXPECT_EQ(s->counters.receiverReports, 1u);
  EXPECT_EQ(s->sources.members->count, 1u);
  RtcpBuildReceiverReport(rr, sizeof rr, own, nullptr);
  rtcp(std::string(reinterpret_cast<char*>(rr), 8));
  EXPECT_EQ(s->counters.receiverReports, 1u);
  // An SR alone is left pending; SR then SDES makes the source take it.
  Inject(h, RtpPacket(1, 0, kSsrc, 96, "x"));  // the source exists
  uint8_t sr[28];
  RtcpBuildSenderReport(sr, sizeof sr, RtcpSenderInfo{kSsrc, 3000000000u, 0, 1234, 1, 1});
  rtcp(std::string(reinterpret_cast<char*>(sr), 28));
  EXPECT_EQ(s->counters.senderReports, 0u);
  uint8_t sdes[264];
  const size_t n = RtcpBuildSdes(sdes, sizeof sdes, kSsrc, "server@example", "", "");
  rtcp(std::string(reinterpret_cast<char*>(sr), 28) + std::string(reinterpret_cast<char*>(sdes), n));
  EXPECT_EQ(s->counters.senderReports, 1u);
  RTPRemoteSource* src = nullptr;
  ASSERT_EQ(RTPSessionSources_FindOrCreateSource(&s->sources, kSsrc, false, 0, &src), 0);
  EXPECT_TRUE(src->hasSR);
}

TEST_F(RTPComponent, LinkCreationFailuresAreReportedOncePerPayloadType) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  h.state.names[97] = "X-NOTHING";
  const int32_t reportsBefore = lmstest::Host().MissingComponentReportCount();
  for (uint16_t s = 1; s <= 1000; ++s) Inject(h, RtpPacket(s, 0, kSsrc, s % 2 ? 97 : 98, "x"));
  EXPECT_EQ(h.state.findCalls, 2);
  ASSERT_EQ(lmstest::Host().MissingComponentReportCount() - reportsBefore, 2);
  FourCC type = 0;
  char name[64];
  uint32_t flags = 0;
  ASSERT_TRUE(lmstest::Host().MissingComponentReportAt(reportsBefore, &type, name, sizeof name, &flags));
  EXPECT_EQ(type, kRTPReassemblerType);
  EXPECT_STREQ(name, "X-NOTHING");
  EXPECT_EQ(flags, 0x200u);
  EXPECT_EQ(h.Stream()->counters.withoutReassembler, 1000u);
  EXPECT_TRUE(h.state.packets.empty());
  // A static payload type is reported by its number.
  h.state.map.erase(0);
  Inject(h, RtpPacket(1001, 0, kSsrc, 0, "x"));
  ASSERT_TRUE(lmstest::Host().MissingComponentReportAt(reportsBefore + 2, &type, name, sizeof name, &flags));
  EXPECT_STREQ(name, "0");
}

TEST_F(RTPComponent, AReassemblerThatFailsIsDisposedAtTheNextIdle) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  h.state.readyResult = -50;
  for (uint16_t s = 1; s <= 5; ++s) Inject(h, RtpPacket(s, 0, kSsrc, 96, "x"));
  EXPECT_EQ(h.state.rssmOpened, 1);
  EXPECT_EQ(h.Stream()->link, nullptr);
  EXPECT_NE(h.Stream()->failedLink, nullptr);
  h.Idle();
  EXPECT_EQ(h.Stream()->failedLink, nullptr);
  EXPECT_EQ(h.state.rssmClosed, 1);
  EXPECT_EQ(h.Stream()->counters.withoutReassembler, 5u);
  EXPECT_TRUE(h.state.packets.empty());
}

TEST_F(RTPComponent, AnUnknownRtpTimeScaleIsAskedPerPacketUntilAnswered) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  h.state.readyScale = 0;
  for (uint16_t s = 1; s <= 3; ++s) Inject(h, RtpPacket(s, 0, kSsrc, 96, "x"));
  EXPECT_EQ(Count(h.state.toRssm, kRTPMsgRssmTimeScaleFor), 3);
  EXPECT_EQ(h.Stream()->counters.droppedUnknownScale, 3u);
  h.state.scaleAnswer = 90000;
  Inject(h, RtpPacket(4, 0, kSsrc, 96, "x"));
  Inject(h, RtpPacket(5, 0, kSsrc, 96, "x"));
  EXPECT_EQ(Count(h.state.toRssm, kRTPMsgRssmTimeScaleFor), 4);
  EXPECT_EQ(h.Stream()->rtpScale, 90000u);
  EXPECT_EQ(Seqs(h.state.packets), (std::vector<uint16_t>{4, 5}));
}

TEST_F(RTPComponent, SegmentEndReachesTheClientAsWellAsTheReassemblers) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  Inject(h, RtpPacket(1, 0, kSsrc, 96, "x"));
  ASSERT_NE(h.state.rssmEndpoint, 0u);
  uint8_t segment[40] = {1, 2, 3};
  h.state.toClient.clear();
  const size_t before = h.state.toRssm.size();
  EXPECT_EQ(LMSSendControlToPeer(h.state.rssmEndpoint, kRTPMsgSegmentEnd, reinterpret_cast<uintptr_t>(segment), 40),
            0);
  ASSERT_EQ(Count(h.state.toClient, kRTPMsgSegmentEnd), 1);
  EXPECT_EQ(h.state.toClient.back().data, reinterpret_cast<uintptr_t>(segment));
  EXPECT_EQ(h.state.toClient.back().size, 40u);
  ASSERT_EQ(h.state.toRssm.size(), before + 1);
  EXPECT_EQ(h.state.toRssm.back().code, kRTPMsgSegmentEnd);
}

TEST_F(RTPComponent, HandlerChangesAreAnnouncedToTheClient) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  h.state.readyHandler = 0x4242;
  Inject(h, RtpPacket(1, 0, kSsrc, 96, "x"));
  const Control* c = Last(h.state.toClient, kRTPMsgStreamHandler);
  ASSERT_NE(c, nullptr);
  RTPStreamHandlerRecord rec{};
  std::memcpy(&rec, c->bytes.data(), sizeof rec);
  EXPECT_EQ(rec.streamId, h.Stream()->id);
  EXPECT_EQ(rec.handler, 0x4242u);
  EXPECT_EQ(LMSSendControlToPeer(h.state.rssmEndpoint, kRTPMsgHandlerChanged, 0x4343, 4), 0);
  std::memcpy(&rec, Last(h.state.toClient, kRTPMsgStreamHandler)->bytes.data(), sizeof rec);
  EXPECT_EQ(rec.handler, 0x4343u);
  EXPECT_EQ(LMSSendControlToPeer(h.state.rssmEndpoint, kRTPMsgTimeScaleChanged, 44100, 4), 0);
  EXPECT_EQ(h.Stream()->rtpScale, 44100u);
}

TEST_F(RTPComponent, StreamInfoKeys) {
  h.OpenWithSession();
  const uint32_t id = h.Stream()->id;
  // Keys the stream takes itself answer -5400 (callers count that as taken).
  const uint32_t rrxt[2] = {1, 1};
  EXPECT_EQ(h.Info(kRTPMsgSetInfo, id, FCC("rrxt"), rrxt), kErrStreamUnsupported);
  EXPECT_EQ(h.Stream()->options & 1, 1u);
  const uint32_t clear[2] = {0, 1};
  h.Info(kRTPMsgSetInfo, id, FCC("rrxt"), clear);
  EXPECT_EQ(h.Stream()->options & 1, 0u);
  const uint32_t ms = 120;
  EXPECT_EQ(h.Info(kRTPMsgSetInfo, 0, FCC("rakt"), &ms), 0);  // every stream: 0
  uint32_t got = 0;
  EXPECT_EQ(h.Info(kRTPMsgGetInfo, id, FCC("rakt"), &got), 0);
  EXPECT_EQ(got, 120u);
  const uint32_t bufr = 2 << 16;  // 2 s
  h.Info(kRTPMsgSetInfo, id, FCC("bufr"), &bufr);
  EXPECT_EQ(h.Stream()->bufferTime, 16000u);
  // 'lpct' adds to the counts and leaves the percent alone without losses.
  uint32_t lpct[3] = {3, 0, 0xDEAD};
  EXPECT_EQ(h.Info(kRTPMsgGetInfo, id, FCC("lpct"), lpct), 0);
  EXPECT_EQ(lpct[0], 3u);
  EXPECT_EQ(lpct[2], 0u);  // 0 lost of 3
  uint32_t empty[3] = {0, 0, 0xDEAD};
  h.Info(kRTPMsgGetInfo, id, FCC("lpct"), empty);
  EXPECT_EQ(empty[2], 0xDEADu);
  uint32_t viewers = 9;
  EXPECT_EQ(h.Info(kRTPMsgGetInfo, 0, FCC("nviw"), &viewers), 0);
  EXPECT_EQ(viewers, 0u);
  // Unknown stream ids answer -5400.
  EXPECT_EQ(h.Info(kRTPMsgGetInfo, id + 1, FCC("rakt"), &got), kErrStreamUnsupported);
}

// The packet log: one line per packet in either format, a line for a
// packet dropped as late, and the time-scale line.
TEST_F(RTPComponent, PacketLogLines) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  for (FourCC type : {FCC("stfl"), FCC("delt")}) {
    SCOPED_TRACE(type == FCC("stfl") ? "absolute" : "delta");
    LMSLog log = nullptr;
    ASSERT_EQ(LMSNewLog("rtp-packets", 0, &log), 0);
    LMSLogSetBufferSize(log, 1 << 20);
    PacketLogInfo info{FCC("strt"), log, type, 0, HostMicrosecondClock(), 3};
    h.Info(kRTPMsgSetInfo, h.Stream()->id, FCC("logi"), &info);
    const uint16_t base = type == FCC("stfl") ? 10 : 20;
    for (uint16_t k : {0, 1, 3}) Inject(h, RtpPacket(uint16_t(base + k), 8000u + 80u * k, kSsrc, 96, "abcd"));
    Inject(h, RtpPacket(uint16_t(base + 2), 8160, kSsrc, 96, "abcd"));  // late: 3 went on over the gap
    const char* text = log->text.handle ? reinterpret_cast<const char*>(*log->text.handle) : "";
    const std::string all(text, log->text.length);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < all.size()) {
      const size_t end = all.find("\r\n", from);
      lines.push_back(all.substr(from, end == std::string::npos ? std::string::npos : end - from));
      if (end == std::string::npos) break;
      from = end + 2;
    }
    // Every line names stream 3; the packet lines carry the sequence number
    // (absolute) or its difference (delta) and the length 16; the drop line
    // has four empty fields before the number.
    int packetLines = 0, dropLines = 0;
    for (const std::string& l : lines) {
      if (l.find("\t\t\t\t") != std::string::npos) {
        ++dropLines;
        EXPECT_EQ(l.rfind("\t3\t", 0), 0u) << l;
        EXPECT_NE(l.find("\t\t\t\t" + std::to_string(base + 2)), std::string::npos) << l;
      } else if (l.rfind("\t3\t", 0) == 0) {
        ++packetLines;
        EXPECT_EQ(l.substr(l.size() - 3), "\t16") << l;
      }
    }
    EXPECT_EQ(packetLines, 4) << all;
    EXPECT_EQ(dropLines, 1) << all;
    if (type == FCC("stfl")) {
      EXPECT_NE(all.find("\t" + std::to_string(base + 3) + "\t"), std::string::npos) << all;
    }
    h.Info(kRTPMsgSetInfo, h.Stream()->id, FCC("logi"), nullptr);
    h.Stream()->logSet = false;
    LMSReleaseLog(log);
  }
}

// The statistics of a run with a duplicate, a late packet and one payload
// type without reassembler, compared as one table.
TEST_F(RTPComponent, StatisticsSnapshot) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  // 5 is due at once, so it goes on over the gap and 4 comes too late.
  for (uint16_t s : {1, 2, 2, 3, 5, 4}) Inject(h, RtpPacket(s, 8000u + 80u * s, kSsrc, 96, Payload(s)));
  HostAtomContainer c = nullptr;
  ASSERT_EQ(HostNewAtomContainer(&c), 0);
  LMSStatRequest q{FCC("all "), c, kHostAtomRoot, kStatWriteName};
  EXPECT_EQ(RTPRecvStream_Statistic(h.Stream(), &q), 0);
  // Values by tag.
  auto value = [&](FourCC tag) -> uint32_t {
    HostAtom a = HostAtomFindChildByIndex(c, kHostAtomRoot, tag, 1, nullptr);
    if (a == 0) return 0xFFFFFFFF;
    HostAtom d = HostAtomFindChildByIndex(c, a, kStatDataAtom, 1, nullptr);
    uint32_t v = 0;
    int32_t actual = 0;
    HostAtomCopyData(c, d, 4, &v, &actual);
    return v;
  };
  EXPECT_EQ(value(FCC("trcp")), 6u);
  EXPECT_EQ(value(FCC("tprp")), 4u);
  EXPECT_EQ(value(FCC("dsdp")), 1u);
  EXPECT_EQ(value(FCC("rooo")), 1u);
  EXPECT_EQ(value(FCC("tdrp")), 2u);
  EXPECT_EQ(value(FCC("rtsl")), 8000u);
  EXPECT_EQ(value(FCC("rpid")), 96u);
  EXPECT_EQ(value(FCC("rrtx")), 0u);
  EXPECT_EQ(value(FCC("rakt")), 0xFFFFFFFFu);  // only with acknowledgements
  EXPECT_EQ(value(FCC("dppp")), uint32_t(double(2.0f * 100.0f / 6.0f) * 65536));
  // A stream anchored at its first packet follows its group; its sync
  // status is a four-char code, written with format 'ostp'.
  EXPECT_EQ(value(FCC("rdss")), 1u);
  EXPECT_EQ(value(FCC("rrss")), FCC("unkn"));
  HostAtom rrss = HostAtomFindChildByIndex(c, kHostAtomRoot, FCC("rrss"), 1, nullptr);
  ASSERT_NE(rrss, 0);
  HostAtom fmt = HostAtomFindChildByIndex(c, rrss, kStatFormatAtom, 1, nullptr);
  FourCC format = 0;
  int32_t actual = 0;
  HostAtomCopyData(c, fmt, 4, &format, &actual);
  EXPECT_EQ(format, kStatFormatOSType);
  HostAtomContainer c2 = nullptr;
  ASSERT_EQ(HostNewAtomContainer(&c2), 0);
  // 'shrt' ends without error.
  LMSStatRequest shrt{FCC("shrt"), c2, kHostAtomRoot, 0};
  EXPECT_EQ(RTPRecvStream_Statistic(h.Stream(), &shrt), 0);
  HostDisposeAtomContainer(c);
  HostDisposeAtomContainer(c2);
}

TEST_F(RTPComponent, ComponentsOfOnePresentationShareTheirCnameContext) {
  h.OpenWithSession();
  RTPCNameContext* context = h.Session()->context;
  ASSERT_NE(context, nullptr);
  // Two more components sharing the context.
  std::vector<ComponentInstance> more;
  std::vector<uint32_t> endpoints;
  for (int i = 0; i < 2; ++i) {
    ComponentInstance rtp = 0;
    ASSERT_EQ(HostOpenDefaultComponent(kRTPComponentType, kRTPComponentSubtype, &rtp), 0);
    ComponentInstance client = 0;
    ASSERT_EQ(HostOpenDefaultComponent(FCC("test"), FCC("cond"), &client), 0);
    LMSEndpointSpec specs[2] = {{kLMSEndpointOwnerInstance, 0, 0, nullptr, client, 0, 0},
                                {kLMSEndpointOwnerInstance, 0, 0, nullptr, rtp, 0, 0}};
    ASSERT_EQ(LMSNewEndpoints(specs, 2), 0);
    std::vector<uint8_t> t = Descriptor(0, kLoopback, 0, 0);
    RTPCreateSessionRecord r = h.CreateRecord(&t);
    r.newContext = 0;
    r.context = context;
    EXPECT_EQ(LMSSendControlToPeer(specs[0].downstreamId, kRTPMsgCreateSession, reinterpret_cast<uintptr_t>(&r),
                                   sizeof r),
              0);
    EXPECT_EQ(r.context, context);
    more.push_back(client);
    endpoints.push_back(specs[0].downstreamId);
  }
  EXPECT_EQ(context->sessions.size(), 3u);
  h.Close();  // the first component
  EXPECT_EQ(context->sessions.size(), 2u);
  LMSDisposeEndpoint(endpoints[0], 0);
  EXPECT_EQ(context->sessions.size(), 1u);
  LMSDisposeEndpoint(endpoints[1], 0);  // the last one disposes the context (ASan sees a leak otherwise)
  for (ComponentInstance c : more) HostCloseComponent(c);
}

TEST_F(RTPComponent, AFailedStartLeavesNoSessionAndClearsTheContext) {
  h.RegisterFakeNetwork();
  h.state.fakeBindError = -23;  // any error but address in use
  h.Open();
  h.transport = Descriptor(0, kLoopback, 0, 0);
  RTPCreateSessionRecord r = h.CreateRecord(&h.transport);
  EXPECT_EQ(h.Send(kRTPMsgCreateSession, &r), 0);
  // The open failed inside the start: 593 comes at the next idle.
  h.IdleUntil([&] { return Count(h.state.toClient, kRTPMsgConnectionsOpened) > 0; });
  RTPConnectionResult opened{};
  ASSERT_NE(Last(h.state.toClient, kRTPMsgConnectionsOpened), nullptr);
  std::memcpy(&opened, Last(h.state.toClient, kRTPMsgConnectionsOpened)->bytes.data(), sizeof opened);
  EXPECT_EQ(opened.result, -23);
  EXPECT_EQ(opened.info, nullptr);
  EXPECT_EQ(h.Session()->state, kRTPSessionFailed);
  // A transport of another type fails the creation at once: 593 with the
  // error, no session, the context written back as none.
  h.Close();
  h.state.toClient.clear();
  h.Open();
  std::vector<uint8_t> bad = Descriptor(0, kLoopback, 0, 0);
  const FourCC http = FCC("xxxx");
  std::memcpy(bad.data(), &http, 4);
  RTPCreateSessionRecord b = h.CreateRecord(&bad);
  EXPECT_EQ(h.Send(kRTPMsgCreateSession, &b), 0);
  EXPECT_EQ(h.Session(), nullptr);
  EXPECT_EQ(b.context, nullptr);
  ASSERT_EQ(Count(h.state.toClient, kRTPMsgConnectionsOpened), 1);
  std::memcpy(&opened, h.state.toClient.back().bytes.data(), sizeof opened);
  EXPECT_EQ(opened.result, kErrParam);
  EXPECT_EQ(opened.info, nullptr);
  // A later 512 may try again.
  RTPCreateSessionRecord good = h.CreateRecord(&h.transport);
  h.state.fakeBindError = 0;
  EXPECT_EQ(h.Send(kRTPMsgCreateSession, &good), 0);
  EXPECT_NE(h.Session(), nullptr);
}

TEST_F(RTPComponent, ThePortSearchEndsAtTheTopOfTheRangeWithoutWrapping) {
  h.RegisterFakeNetwork();
  h.state.fakeBindError = kRTPErrAddressInUse;
  h.Open();
  h.transport = Descriptor(0, kLoopback, 0, 0);
  RTPCreateSessionRecord r = h.CreateRecord(&h.transport);
  EXPECT_EQ(h.Send(kRTPMsgCreateSession, &r), 0);
  std::set<uint16_t> seen{h.state.fakeLastPort};
  uint16_t lowest = h.state.fakeLastPort;
  for (int i = 0; i < 40000 && Count(h.state.toClient, kRTPMsgConnectionsOpened) == 0; ++i) {
    RTPSession_Idle(h.Session());
    seen.insert(h.state.fakeLastPort);
    lowest = std::min(lowest, h.state.fakeLastPort);
  }
  ASSERT_EQ(Count(h.state.toClient, kRTPMsgConnectionsOpened), 1);
  RTPConnectionResult opened{};
  std::memcpy(&opened, h.state.toClient.back().bytes.data(), sizeof opened);
  EXPECT_EQ(opened.result, kRTPErrAddressInUse);
  EXPECT_EQ(opened.info, nullptr);
  EXPECT_EQ(lowest, kRTPFirstClientPort + 1);       // RTCP of the first pair
  EXPECT_EQ(*seen.rbegin(), kRTPLastClientPort + 1);  // RTCP of the last pair
  EXPECT_EQ(h.state.fakeBinds, (kRTPLastClientPort - kRTPFirstClientPort) / 2 + 1);
}

// Hostile datagrams on both connections: random bytes, RTP headers with
// every field at random (CSRC counts, extensions and padding that do not
// fit, RTCP types), and valid RTCP compounds with bytes flipped or cut.
// Nothing crashes or leaks (ASan), and every table stays within its bound.
TEST_F(RTPComponent, HostileDatagramsAreCountedAndNeverCrash) {
  h.OpenWithSession();
  h.PlayOnSourceAttached();
  h.state.map[97] = h.reassembler;
  RTPSession* s = h.Session();
  std::mt19937 rng(20261226);
  auto byte = [&] { return char(rng() & 0xFF); };
  uint8_t sr[28], sdes[264], rr[32];
  RtcpBuildSenderReport(sr, sizeof sr, RtcpSenderInfo{kSsrc, 1, 2, 3, 4, 5});
  const size_t sdesLength = RtcpBuildSdes(sdes, sizeof sdes, kSsrc, "x@y", "n", "t");
  RtcpReportBlock block{kSsrc, 1, 2, 3, 4, 5, 6};
  RtcpBuildReceiverReport(rr, sizeof rr, 0x99, &block);
  const std::string compound = std::string(reinterpret_cast<char*>(sr), 28) +
                               std::string(reinterpret_cast<char*>(sdes), sdesLength) +
                               std::string(reinterpret_cast<char*>(rr), 32);
  for (int i = 0; i < 20000; ++i) {
    std::string d;
    const int kind = int(rng() % 4);
    if (kind == 0) {
      d.resize(rng() % 80);
      for (char& c : d) c = byte();
    } else if (kind == 1) {
      d = RtpPacket(uint16_t(rng()), rng(), rng() % 4 ? kSsrc : rng(), uint8_t(rng()), std::string(rng() % 40, 'p'),
                    rng() % 2);
      d[0] = char(0x80 | (rng() % 2 ? 0x20 : 0) | (rng() % 2 ? 0x10 : 0) | (rng() & 0x0F));
      if (rng() % 3 == 0) d.resize(rng() % (d.size() + 1));
    } else {
      d = compound;
      for (int k = int(rng() % 4); k > 0; --k) d[rng() % d.size()] = byte();
      if (rng() % 2) d.resize(rng() % (d.size() + 1));
    }
    const uint32_t endpoint = kind == 3 ? s->pair.rtcp.endpoint : s->pair.rtp.endpoint;
    RTPSession_ReceiveDatagram(s, endpoint, Block(d));
    if (i % 500 == 0) h.Idle();
  }
  EXPECT_LE(s->sources.sources->count, kRtpMaxSourcesPerSession);
  EXPECT_LE(s->sources.members->count, kRtpMaxMembersPerSession);
  EXPECT_LE(h.Stream()->sequencer.queue.count, 4 * kRtpReorderMaxPackets);
  EXPECT_LE(h.Stream()->holdCount, kRTPHoldQueueMaxPackets);
  EXPECT_GT(s->counters.badHeader, 0u);
  EXPECT_GT(s->counters.compounds, 0u);
}

// A 'comp' record: RTP and RTCP inside one connection that already exists
// (here a test component linked to the RTP component beforehand).
TEST_F(RTPComponent, AnExistingConnectionCarriesBothRtpAndRtcp) {
  h.Open();
  ComponentInstance connection = 0;
  ASSERT_EQ(HostOpenDefaultComponent(FCC("test"), FCC("cond"), &connection), 0);
  uint32_t ours = 0, theirs = 0;
  ASSERT_EQ(NewEndpointPairForComponents(h.rtp, connection, &ours, &theirs), 0);
  RTPCompTransport comp{};
  comp.type = kRTPCompTransportType;
  comp.version = 1;
  comp.totalSize = sizeof comp;
  comp.endpoint = ours;
  RTPCreateSessionRecord r = h.CreateRecord(nullptr);
  r.transport = &comp;
  EXPECT_EQ(h.Send(kRTPMsgCreateSession, &r), 0);
  EXPECT_EQ(Count(h.state.toClient, kNetRequestOpen), 0);
  h.Idle();
  ASSERT_EQ(Count(h.state.toClient, kRTPMsgConnectionsOpened), 1);
  RTPConnectionResult opened{};
  std::memcpy(&opened, h.state.toClient.back().bytes.data(), sizeof opened);
  EXPECT_EQ(opened.result, 0);
  EXPECT_EQ(h.Session()->state, kRTPSessionReady);
  EXPECT_EQ(Count(h.state.toClient, kNetRequestOpen), 0);  // no network traffic
  h.PlayOnSourceAttached();

  // RTP in two blocks (as an interleaved frame may come): one packet.
  const std::string packet = RtpPacket(7, 0, kSsrc, 96, Payload(7));
  MsgBlock* head = Block(packet.substr(0, 5), 0, 0);
  head->cont = Block(packet.substr(5), 0, 0);
  EXPECT_EQ(LMSSendToPeer(theirs, head), 0);
  ASSERT_EQ(Seqs(h.state.packets), (std::vector<uint16_t>{7}));
  EXPECT_EQ(h.state.packets[0].payload, Payload(7));
  // RTCP by its second byte; one byte is neither.
  uint8_t rr[8];
  RtcpBuildReceiverReport(rr, sizeof rr, 0x77, nullptr);
  EXPECT_EQ(LMSSendToPeer(theirs, Block(std::string(reinterpret_cast<char*>(rr), 8), 0, 0)), 0);
  EXPECT_EQ(h.Session()->counters.receiverReports, 1u);
  EXPECT_EQ(LMSSendToPeer(theirs, Block("\x80", 0, 0)), 0);
  EXPECT_EQ(h.Session()->counters.neither, 1u);
  h.Close();
  HostCloseComponent(connection);
}

TEST(RTPNetworkPairClassify, ASharedConnectionNeedsTwoBytes) {
  lmstest::HostEnvironment env;
  RTPNetworkPair pair;
  pair.shared = true;
  struct Case {
    std::string bytes;
    uint32_t expect;
  } cases[] = {
      {"", kRTPPacketNeither},
      {"\x80", kRTPPacketNeither},
      {std::string("\x80\xC8", 2), kRTPPacketRtcp},
      {std::string("\x80\xCC", 2), kRTPPacketRtcp},
      {std::string("\x80\x60", 2), kRTPPacketRtp},
      {std::string("\x80\xE0", 2), kRTPPacketRtp},
  };
  for (const auto& c : cases) {
    MsgBlock* b = MsgBlock_New(uint32_t(c.bytes.size() + 1));
    std::memcpy(b->wptr, c.bytes.data(), c.bytes.size());
    b->wptr += c.bytes.size();
    EXPECT_EQ(RTPNetworkPair_Classify(&pair, 0, b), c.expect) << c.bytes.size();
    MsgBlock_FreeChain(b);
  }
}

}  // namespace

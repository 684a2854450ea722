// The RTP media conductor over the real RTP receive conductor and the
// recording RTP component: SETUP composition and sequencing, the SETUP
// and PLAY replies (CSeq matching, sources, retransmission, dynamic rate,
// RTP-Info), alternates by connection speed, hostile replies, and the
// interleaved transport.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/pres_description.h"
#include "control/rtp_media_conductor.h"
#include "control/rtp_rcv_conductor.h"
#include "core/prefs.h"
#include "core/wait_policy.h"
#include "net/net_records.h"
#include "tests/control/conductor_fakes.h"

namespace {

using namespace condtest;

// The trailing slash matters: a relative control text such as "stream=0" is resolved against this
// to give ".../test/stream=0".
constexpr const char* kBase = "rtsp://127.0.0.1:8554/test/";

// One stream of a test description. Group 0 means the stream has no alternates, and Describe then
// ignores the rate; streams that share a nonzero group compete by rate. The defaults let a test
// write just {"stream=0"}.
struct MediaStream {
  std::string control = "stream=0";
  int group = 0;
  uint32_t rate = 0;
};

// Drives the media conductor with the fake RTP component underneath. The usual order is Open,
// Preroll, Ready for each stream, 'rsss' to start the SETUPs, then Reply. What the conductor asks
// of the client lands in client_, and what the streams are told lands in the fakes reached through
// Rtp(i).
class MediaConductor : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadLibrary(true);
    timeBase_ = HostTimeBaseCreate();
  }
  void TearDown() override {
    // The conductor is closed before the description, wait record and time base it was initialized
    // with are let go. The debug keys are cleared whether or not the test set them, so a setting
    // cannot carry over.
    if (ci_) HostCloseComponent(ci_);
    if (c_) HostDisposeAtomContainer(c_);
    if (wait_) WaitTimeRecord_Release(wait_);
    HostTimeBaseDispose(timeBase_);
    lmstest::Host().SetDebugKey("lms_retransmit", nullptr);
    lmstest::Host().SetDebugKey("lms_allow_any_source", nullptr);
    UnloadLibrary();
  }

  // Builds one presentation with a PCMU audio stream per entry, in the given order, which is the
  // order the tests later index by. The caller owns the returned container; Open keeps it in c_
  // for TearDown to dispose.
  HostAtomContainer Describe(const std::vector<MediaStream>& streams) {
    HostAtomContainer c = nullptr;
    EXPECT_EQ(HostNewAtomContainer(&c), 0);
    HostAtom pres = 0;
    PresDesc_NewPres(c, kHostAtomRoot, &pres);
    for (const MediaStream& m : streams) {
      HostAtom mstr = 0;
      PresDesc_NewStream(c, pres, "audio", 5, false, &mstr);
      PresDesc_AddText(c, mstr, kPresControlAtom, m.control.data(), m.control.size(), false);
      if (m.group != 0) {
        // The group goes in by address as a 16-bit value, so the int is narrowed into a local of
        // that width first.
        const uint16_t group = uint16_t(m.group);
        PresDesc_AddRemoteData(c, mstr, &group, &m.rate);
      }
      PresDesc_AddStreamHeader(c, mstr);
      RTPTransportSpec spec;
      spec.payloadType = 0;
      PresDesc_AddRtpTransport(c, mstr, spec, PresImportStyle::SDP);
    }
    PresDesc_AddHeader(c, pres, PresHeader{0, kPresDataTypeRtsp, kPresDataIsContainer});
    return c;
  }

  // Returns the result of ConductorInitialize, not of the later settings, so tests can assert on
  // it. A test that needs a wait record must set wait_ before calling this; otherwise a null one
  // is passed.
  ComponentResult Open(const std::vector<MediaStream>& streams, bool interleaved = false) {
    c_ = Describe(streams);
    EXPECT_EQ(HostOpenDefaultComponent(FCC("conm"), FCC("rtp "), &ci_), 0);
    // Has to come before ConductorInitialize, which already creates the streams from the
    // description, so that they are made for the interleaved transport.
    if (interleaved) ConductorSetInfo(ci_, 0, FCC("rdps"), reinterpret_cast<void*>(1));
    HostAtom pres = 0;
    PresDesc_FindPres(c_, &pres);
    atoms_ = ConductorAtomData{c_, pres};
    ConductorInitParams p{kConductorDataAtoms, &atoms_, 8, 0, nullptr, 0x20001, 0,
                          reinterpret_cast<ConductorTimeBase>(timeBase_), 600, nullptr, wait_,
                          &Client::Proc, reinterpret_cast<uintptr_t>(&client_)};
    const ComponentResult r = ConductorInitialize(ci_, &p);
    ConductorSetInfo(ci_, 0, FCC("rsai"), const_cast<char*>("Agent/1.0"));
    ConductorSetInfo(ci_, 0, FCC("rsbu"), const_cast<char*>(kBase));
    return r;
  }
  uint32_t Id(size_t i) const { return 100 + uint32_t(i); }  // the client numbers streams from 100
  // Index i follows the order in which the fakes were opened, which happens during Preroll. Tests
  // that loop over rows clear RTPOrder() so that 0 again means the current conductor's first
  // stream; at(i) throws if no such component was opened.
  FakeRTP& Rtp(size_t i) { return RTPs()[RTPOrder().at(i)]; }
  void Preroll() {
    const int64_t t = 0;
    ConductorPreroll(ci_, 0, &t, kFixed1, 0);
  }
  // Reports that stream i has bound a local UDP port, which is what its SETUP waits for. The event
  // carries a pointer to the record, so the bytes are kept in locals_; growing the outer vector
  // moves the inner ones without moving their heap buffers, so earlier pointers stay good.
  void Ready(size_t i, uint16_t port) {
    locals_.emplace_back(sizeof(NetInitInfo), 0);
    auto* info = reinterpret_cast<NetInitInfo*>(locals_.back().data());
    info->head = NetInitInfoHead{kNetTypeUDP, 1, 0, 0, uint32_t(sizeof(NetInitInfo))};
    NetAddress_Set(&info->local, sizeof info->local, kNetTypeUDP, port, 0x7F000001, nullptr);
    NetAddress_Set(&info->remote, sizeof info->remote, kNetTypeUDP, 0, 0, nullptr);
    Rtp(i).Send(kRcvEventSetUp, RTPConnectionResult{0, locals_.back().data()});
  }
  // A reply as the engine hands it.
  void Reply(uint32_t cseq, uint32_t status, const std::string& headers, FourCC method = kRTSPMethodSetup,
             bool throughHandler = true) {
    // The response borrows the header text, so both live just for the duration of this call.
    RTSPResponseInfo r{};
    r.status = status;
    r.method = method;
    r.cseq = cseq;
    r.headers = headers.c_str();
    r.headersLength = uint32_t(headers.size());
    // SETUP replies go through the conductor's reply handler, with the instance as its reference
    // value, as they do when a request completes. Other methods are handed to the conductor
    // directly as 'rsrr'.
    if (throughHandler && method == kRTSPMethodSetup) {
      RTPMediaCond_SetupReplyProc(0, kRTSPEventResponse, reinterpret_cast<uintptr_t>(&r), ci_);
    } else {
      ConductorSetInfo(ci_, 0, FCC("rsrr"), &r);
    }
  }
  // Collects, in order of arrival, the values stream i was sent under one key. This suits settings
  // passed as the value itself; those passed by address, such as 'rakt', have to be read from
  // infoBytes.
  std::vector<uint32_t> SetInfos(size_t i, FourCC key) {
    std::vector<uint32_t> values;
    for (const Message& m : Rtp(i).got)
      if (m.code == kRcvMsgSetInfo && m.infoType == key) values.push_back(uint32_t(m.infoValue));
    return values;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  lmstest::HostEnvironment env_;
  Client client_;
  ComponentInstance ci_ = 0;
  HostAtomContainer c_ = nullptr;
  ConductorAtomData atoms_{};
  HostTimeBase timeBase_ = nullptr;
  WaitTimeRecord* wait_ = nullptr;
  std::vector<std::vector<uint8_t>> locals_;
};

// Walks two streams through the whole SETUP sequence. The second request must wait for the first
// reply because it has to repeat the session id that the server hands out there.
TEST_F(MediaConductor, TheFirstSetupGoesAloneAndEachWaitsForItsStream) {
  ASSERT_EQ(Open({{"stream=0"}, {"stream=1"}}), 0);
  Preroll();
  ASSERT_EQ(RTPOrder().size(), 2u);
  // Just the first stream gets this answer. It shows up as late-tolerance=2.500000, the value
  // divided by 1000, and the second SETUP has no x-transport-options line at all.
  Rtp(0).answers[FCC("rmpd")] = 2500;
  // Not ready: nothing is sent until its 'iack'.
  ASSERT_EQ(ConductorSetInfo(ci_, 0, FCC("rsss"), nullptr), 0);
  EXPECT_TRUE(client_.sent.empty());
  // The request names the bound port and the one after it, so 6970 becomes client_port=6970-6971.
  Ready(0, 6970);
  ASSERT_EQ(client_.sent.size(), 1u);
  EXPECT_EQ(client_.sent[0].method, kRTSPMethodSetup);
  EXPECT_EQ(client_.sent[0].url, "rtsp://127.0.0.1:8554/test/stream=0");
  EXPECT_EQ(client_.sent[0].headers,
            "Transport: RTP/AVP;unicast;client_port=6970-6971\r\n"
            "x-retransmit: our-retransmit\r\n"
            "x-dynamic-rate: 1\r\n"
            "x-transport-options: late-tolerance=2.500000\r\n"
            "User-Agent: Agent/1.0\r\n");
  Ready(1, 6972);
  EXPECT_EQ(client_.sent.size(), 1u);  // the second waits for the first reply
  // The first reply: the session id taken; the second SETUP follows with it.
  Reply(client_.sent[0].cseq, 200,
        "Transport: RTP/AVP;unicast;client_port=6970-6971;server_port=7000-7001\r\nSession: 12345678;timeout=60\r\n");
  ASSERT_EQ(client_.sent.size(), 2u);
  EXPECT_EQ(client_.sent[1].url, "rtsp://127.0.0.1:8554/test/stream=1");
  EXPECT_EQ(client_.sent[1].headers,
            "Transport: RTP/AVP;unicast;client_port=6972-6973\r\n"
            "x-retransmit: our-retransmit\r\n"
            "x-dynamic-rate: 1\r\n"
            "Session: 12345678\r\n"
            "User-Agent: Agent/1.0\r\n");
  // 'rssd' is counted once for each answered stream, while 'rsad' must hold back until the last of
  // them is answered.
  EXPECT_EQ(client_.Count(FCC("rsad")), 0);
  Reply(client_.sent[1].cseq, 200, "Transport: RTP/AVP;unicast;server_port=7002-7003\r\nSession: 12345678\r\n");
  EXPECT_EQ(client_.Count(FCC("rssd")), 2);
  EXPECT_EQ(client_.Count(FCC("rsad")), 1);
  // The reply handler passes each reply on.
  EXPECT_EQ(client_.Count(kRTSPEventResponse), 2);
  // Each stream was told its server address (518).
  EXPECT_EQ(Rtp(0).Count(kRcvMsgServerAddress), 1);
  // The address comes from the reply to the second SETUP: the first port of server_port=7002-7003.
  // That reply names no source, and the expected host is the one in the base URL.
  const auto* remote = reinterpret_cast<const NetInitInfo*>(Rtp(1).Last(kRcvMsgServerAddress)->bytes.data());
  EXPECT_EQ(remote->remote.port, 7002);
  EXPECT_STREQ(NetAddress_Name(&remote->remote), "127.0.0.1");
}

// With retransmission switched off, both the x-retransmit and the x-dynamic-rate lines disappear.
// The control text here is already an absolute URL, so it must be used as it stands and not
// appended to the base.
TEST_F(MediaConductor, WithoutRetransmissionOnlyTheTransportSessionAndAgentAreSent) {
  lmstest::Host().SetDebugKey("lms_retransmit", "0");
  ASSERT_EQ(Open({{"rtsp://127.0.0.1:8554/test/trackID=5"}}), 0);
  Preroll();
  Ready(0, 6980);
  ASSERT_EQ(ConductorSetInfo(ci_, 0, FCC("rsss"), nullptr), 0);
  ASSERT_EQ(client_.sent.size(), 1u);
  EXPECT_EQ(client_.sent[0].url, "rtsp://127.0.0.1:8554/test/trackID=5");
  EXPECT_EQ(client_.sent[0].headers,
            "Transport: RTP/AVP;unicast;client_port=6980-6981\r\nUser-Agent: Agent/1.0\r\n");
}

// After the first reply the remaining SETUPs go out together, so two requests are open at once and
// arrival order cannot tell which stream a reply is for. The CSeq has to.
TEST_F(MediaConductor, RepliesAreMatchedByCSeqAndAnErrorStopsTheSequence) {
  ASSERT_EQ(Open({{"a"}, {"b"}, {"c"}}), 0);
  Preroll();
  for (size_t i = 0; i < 3; ++i) Ready(i, uint16_t(7000 + 2 * i));
  ConductorSetInfo(ci_, 0, FCC("rsss"), nullptr);
  Reply(client_.sent[0].cseq, 200, "Transport: RTP/AVP;unicast;server_port=9000-9001\r\nSession: s\r\n");
  ASSERT_EQ(client_.sent.size(), 3u);
  // The replies come back in the reverse order: each still finds its stream.
  Reply(client_.sent[2].cseq, 200, "Transport: RTP/AVP;unicast;server_port=9004-9005\r\n");
  // Port 9004 belongs to the reply for the third request. Matching by position would have given it
  // to the second stream, which must still have no server address.
  const auto* third = reinterpret_cast<const NetInitInfo*>(Rtp(2).Last(kRcvMsgServerAddress)->bytes.data());
  EXPECT_EQ(third->remote.port, 9004);
  EXPECT_EQ(Rtp(1).Count(kRcvMsgServerAddress), 0);
  // 461 for the second: phase 0, 'rssd' with the status, no 'rsad'.
  Reply(client_.sent[1].cseq, 461, "");
  ASSERT_NE(client_.Last(FCC("rssd")), nullptr);
  // The status is passed on as the note's error. Although the first and third streams succeeded,
  // one refusal is enough to keep 'rsad' from being sent and to put the phase back to 0.
  EXPECT_EQ(client_.Last(FCC("rssd"))->error, 461);
  EXPECT_EQ(client_.Count(FCC("rsad")), 0);
  auto* g = static_cast<RTPMediaCondGlobals*>(HostGetInstanceStorage(ci_));
  EXPECT_EQ(g->phase, 0u);
}

TEST_F(MediaConductor, SetupRepliesConfigureTheStream) {
  // Each row gives the variable part of one SETUP reply and what the stream must then have been
  // told. An empty list means the matching setting must not be sent at all.
  struct Row {
    const char* name;
    std::string transport;
    std::string extra;
    bool anySource;
    int serverAddresses;  // 518 sent
    std::string remoteName;
    uint16_t remotePort;
    std::vector<uint32_t> retransmit, ackTimeout;
  };
  const std::vector<Row> rows = {
      {"the server's own address as source", "server_port=7000-7001;source=127.0.0.1", "", false, 1, "127.0.0.1", 7000, {}, {}},
      {"another source is not followed", "server_port=7000-7001;source=127.0.0.5", "", false, 1, "127.0.0.1", 7000, {}, {}},
      {"another source, allowed", "server_port=7000-7001;source=127.0.0.5", "", true, 1, "127.0.0.5", 7000, {}, {}},
      {"no server port, no source", "client_port=1-2", "", false, 0, "", 0, {}, {}},
      {"retransmission with an ack timeout", "server_port=7000-7001",
       "x-retransmit: our-retransmit;acktimeout=200\r\n", false, 1, "127.0.0.1", 7000, {1}, {200}},
      {"retransmission, a timeout that is no number", "server_port=7000-7001",
       "x-retransmit: our-retransmit;acktimeout=2x0\r\n", false, 1, "127.0.0.1", 7000, {1}, {}},
      {"other retransmission", "server_port=7000-7001", "x-retransmit: their-retransmit\r\n", false, 1, "127.0.0.1", 7000,
       {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new conductor. The handles are zeroed so that TearDown does not close
    // them twice if Open fails, and RTPOrder() and client_ are emptied so that indexes and counts
    // refer to this row alone.
    if (ci_) HostCloseComponent(ci_);
    if (c_) HostDisposeAtomContainer(c_);
    ci_ = 0;
    c_ = nullptr;
    RTPOrder().clear();
    client_ = Client{};
    lmstest::Host().SetDebugKey("lms_allow_any_source", row.anySource ? "1" : nullptr);
    ASSERT_EQ(Open({{"s"}}), 0);
    Preroll();
    Ready(0, 6990);
    ConductorSetInfo(ci_, 0, FCC("rsss"), nullptr);
    ASSERT_EQ(client_.sent.size(), 1u);
    Reply(client_.sent[0].cseq, 200, "Transport: RTP/AVP;unicast;" + row.transport + "\r\n" + row.extra);
    EXPECT_EQ(Rtp(0).Count(kRcvMsgServerAddress), row.serverAddresses);
    // The row without a server port sends no 518, so there is no last message to look at.
    if (row.serverAddresses > 0) {
      const auto* remote = reinterpret_cast<const NetInitInfo*>(Rtp(0).Last(kRcvMsgServerAddress)->bytes.data());
      EXPECT_STREQ(NetAddress_Name(&remote->remote), row.remoteName.c_str());
      EXPECT_EQ(remote->remote.port, row.remotePort);
      // The address travels as a name, with the numeric IPv4 part left at zero.
      EXPECT_EQ(NetAddress_IPv4(&remote->remote), 0u);
    }
    // Compares just the number of 'rrxt' messages, not their values.
    EXPECT_EQ(SetInfos(0, FCC("rrxt")).size(), row.retransmit.size());
    std::vector<uint32_t> acks;
    for (const Message& m : Rtp(0).got)
      if (m.code == kRcvMsgSetInfo && m.infoType == FCC("rakt")) {
        // The timeout is sent by address, so the four bytes are copied out of the recorded data.
        // acktimeout=200 gives 200; acktimeout=2x0 gives no 'rakt' message, yet retransmission
        // itself is still turned on.
        uint32_t v = 0;
        std::memcpy(&v, m.infoBytes.data(), 4);
        acks.push_back(v);
      }
    EXPECT_EQ(acks, row.ackTimeout);
  }
}

// The test and the conductor share one wait record, and the conductor rewrites it in place when
// the SETUP reply arrives. Instant-on survives just when the server answers with a rate other than
// 0 and a round trip under 400 ms: 399 keeps it, 400 turns it into a wall wait.
TEST_F(MediaConductor, AnInstantOnRecordFallsBackByTheDynamicRateAnswer) {
  struct Row {
    const char* name;
    std::string header;
    FourCC kind;
    FourCC reason;
    // The round trip is stored even when another reason decides: rate 0 with rtt=10 gives the
    // rate-zero reason and still records 10.
    int32_t rtt;
    int sessionChanges;
  };
  const std::vector<Row> rows = {
      {"no answer", "", kWaitKindWall, kWaitReasonNoDynamicRate, 0, 1},
      {"a round trip of 400 ms", "x-dynamic-rate: 1;rtt=400\r\n", kWaitKindWall, kWaitReasonRoundTrip, 400, 1},
      {"rate 0", "x-dynamic-rate: 0;rtt=10\r\n", kWaitKindWall, kWaitReasonRateZero, 10, 1},
      {"rate 1, 399 ms", "x-dynamic-rate: 1;rtt=399\r\n", kWaitKindInstantOn, kWaitReasonNone, 399, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (ci_) HostCloseComponent(ci_);
    if (c_) HostDisposeAtomContainer(c_);
    // Released after the conductor that was given it has been closed.
    if (wait_) WaitTimeRecord_Release(wait_);
    ci_ = 0;
    c_ = nullptr;
    RTPOrder().clear();
    client_ = Client{};
    ASSERT_EQ(WaitTimeRecord_New(&wait_), 0);
    InitInstantOnRecord(wait_, 1000);
    // Cleared so that a reason found after the reply must have been set by the conductor.
    wait_->reason = kWaitReasonNone;
    ASSERT_EQ(Open({{"s"}}), 0);
    Preroll();
    Ready(0, 6990);
    ConductorSetInfo(ci_, 0, FCC("rsss"), nullptr);
    Reply(client_.sent.at(0).cseq, 200, "Transport: RTP/AVP;unicast;server_port=7000-7001\r\n" + row.header);
    EXPECT_EQ(wait_->kind, row.kind);
    EXPECT_EQ(wait_->reason, row.reason);
    EXPECT_EQ(wait_->roundTripMs, row.rtt);
    EXPECT_EQ(client_.Count(FCC("smdc")), row.sessionChanges);
    // Set in all four rows, so the flag does not tell whether instant-on was kept.
    EXPECT_NE(wait_->flags & kWaitFlagSetUp, 0u);
  }
}

// Both sources are announced first, and the play messages are held until the PLAY reply arrives.
// The reply then releases both streams, whether or not it has an entry for them, so a server that
// leaves out RTP-Info does not stall playback.
TEST_F(MediaConductor, RTPInfoEntriesFindTheirStreamsAndTheRestStartWithout) {
  struct Row {
    const char* name;
    std::string rtpInfo;  // empty: no header
    std::vector<uint32_t> seq0, time0, seq1, time1;
    // In these rows 1 goes with a known rtptime and 3 with none. A sequence number alone does not
    // change the kind: "seq=10" without rtptime gives kind 3, but 10 is still passed as the first
    // sequence.
    uint8_t kind0, kind1;  // the start kinds of the 514s
  };
  const std::vector<Row> rows = {
      {"absolute and relative urls", "url=rtsp://127.0.0.1:8554/test/stream=0;seq=10;rtptime=1000,url=stream=1;seq=20;rtptime=2000",
       {10}, {1000}, {20}, {2000}, 1, 1},
      {"an absolute url that is not the control URL", "url=rtsp://127.0.0.1:8554/other/stream=0;seq=10;rtptime=1000",
       {}, {}, {}, {}, 3, 3},
      {"the first entry without rtptime", "url=stream=0;seq=10,url=stream=1;seq=20;rtptime=2000", {10}, {}, {20}, {2000},
       3, 1},
      {"no RTP-Info", "", {}, {}, {}, {}, 3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (ci_) HostCloseComponent(ci_);
    if (c_) HostDisposeAtomContainer(c_);
    ci_ = 0;
    c_ = nullptr;
    RTPOrder().clear();
    client_ = Client{};
    ASSERT_EQ(Open({{"stream=0"}, {"stream=1"}}), 0);
    Preroll();
    Ready(0, 6990);
    Ready(1, 6992);
    // The ids 7 and 8 differ so that the two streams have distinct sources.
    Rtp(0).Send(kRcvEventSourceAnnounced, RTPSourceAnnouncement{0, 7, 0});
    Rtp(1).Send(kRcvEventSourceAnnounced, RTPSourceAnnouncement{0, 8, 0});
    EXPECT_EQ(Rtp(0).Count(kRcvMsgPlay), 0);  // waiting for RTP-Info
    // With no RTP-Info the reply still carries a Range header, so the row tests a missing entry
    // and not an empty reply. In the second row the path ends in stream=0 but lies under /other/,
    // and neither stream may take it.
    const std::string headers = row.rtpInfo.empty() ? "Range: npt=0-\r\n" : "RTP-Info: " + row.rtpInfo + "\r\n";
    Reply(1, 200, headers, kRTSPMethodPlay);
    // Decodes the last play message of stream i, or gives an empty view if there was none.
    auto play = [&](size_t i) {
      const Message* m = Rtp(i).Last(kRcvMsgPlay);
      return m ? ViewOf(m->bytes) : PlayView{};
    };
    ASSERT_EQ(Rtp(0).Count(kRcvMsgPlay), 1);
    ASSERT_EQ(Rtp(1).Count(kRcvMsgPlay), 1);
    EXPECT_EQ(play(0).syncKind, row.kind0);
    EXPECT_EQ(play(1).syncKind, row.kind1);
    EXPECT_EQ(play(0).syncValue, row.time0.empty() ? 0u : row.time0[0]);
    EXPECT_EQ(play(1).syncValue, row.time1.empty() ? 0u : row.time1[0]);
    EXPECT_EQ(play(0).firstKnown, row.seq0.empty() ? 0 : 1);
    EXPECT_EQ(play(0).firstSequence, row.seq0.empty() ? 0 : row.seq0[0]);
    EXPECT_EQ(play(1).firstSequence, row.seq1.empty() ? 0 : row.seq1[0]);
  }
}

// Among streams of one group the conductor keeps the highest rate that fits the connection speed,
// and falls back to the lowest when none fits. At 500000, 300000 fits and 900000 does not, so
// "middle" stays; at 50000 nothing fits and "low" stays.
TEST_F(MediaConductor, AlternatesAreChosenByTheConnectionSpeed) {
  uint8_t manual[4] = {0, 0, 0, 0};
  ASSERT_EQ(WritePreferenceRecord(FCC("acsd"), manual, 4), 0);
  struct Row {
    int32_t speed;  // bits per second
    std::string kept;
  };
  const std::vector<Row> rows = {{50000, "low"}, {500000, "middle"}, {2000000, "high"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.speed);
    if (ci_) HostCloseComponent(ci_);
    if (c_) HostDisposeAtomContainer(c_);
    ci_ = 0;
    c_ = nullptr;
    client_ = Client{};
    // The preference holds the speed divided by ten, so 500000 bits per second is stored as 50000.
    // It is written before Open because the choice is made during initialization.
    const int32_t chosen = row.speed / 10;
    ASSERT_EQ(WritePreferenceRecord(FCC("cspd"), &chosen, 4), 0);
    // "other" has group 0, so it competes with nobody and must remain beside the chosen alternate,
    // which makes two streams in each row.
    ASSERT_EQ(Open({{"low", 1, 100000}, {"middle", 1, 300000}, {"high", 1, 900000}, {"other", 0, 0}}), 0);
    uint32_t count = 0;
    ConductorGetStreamCount(ci_, &count);
    EXPECT_EQ(count, 2u);
    ConductorSetInfo(ci_, 0, FCC("rsbu"), const_cast<char*>(kBase));
    auto* g = static_cast<RTPMediaCondGlobals*>(HostGetInstanceStorage(ci_));
    std::vector<std::string> controls;
    // Array positions count from 1, and each element is a pointer to the stream.
    for (uint32_t i = 1; i <= g->streams.count; ++i) {
      MediaCondStream* s = nullptr;
      DynArray_GetElement(&g->streams, i, &s);
      controls.push_back(s->control);
    }
    EXPECT_EQ(controls, (std::vector<std::string>{row.kept, "other"}));
    // The alternates not chosen are gone from the description too: four 'mstr' atoms went in and
    // two remain.
    EXPECT_EQ(HostAtomCountChildrenOfType(g->description, g->pres, FCC("mstr")), 2);
  }
}

// Bad input has to be refused piece by piece while the conductor keeps working: first a control
// text that cannot go into a request, then a series of malformed replies, and last a reply for a
// closed instance.
TEST_F(MediaConductor, HostileRepliesAndDescriptionsAreRefusedWithoutACrash) {
  // A control text with a space never reaches a request line: no stream.
  EXPECT_EQ(Open({{"stream 0"}}), 0);
  // Starts at 9 so that reading 0 proves the call wrote the count. Open itself succeeds; the
  // unusable stream is simply left out.
  uint32_t count = 9;
  EXPECT_EQ(ConductorGetStreamCount(ci_, &count), 0);
  EXPECT_EQ(count, 0u);
  HostAtom pres = 0;
  PresDesc_FindPres(c_, &pres);
  // Offers the same stream atom again through ConductorNewStream, which must report the refusal as
  // an error instead of skipping it silently.
  ConductorAtomData d{c_, HostAtomFindChildByIndex(c_, pres, FCC("mstr"), 1, nullptr)};
  EXPECT_EQ(ConductorNewStream(ci_, 555, FCC("lmat"), &d, 8, 0), -5402);
  HostCloseComponent(ci_);
  HostDisposeAtomContainer(c_);
  ci_ = 0;
  c_ = nullptr;
  ASSERT_EQ(Open({{"s"}}), 0);
  Preroll();
  Ready(0, 6990);
  ConductorSetInfo(ci_, 0, FCC("rsss"), nullptr);
  const uint32_t cseq = client_.sent.at(0).cseq;
  const std::vector<std::string> replies = {
      "",
      "Transport: \r\n",
      "Transport: RTP/AVP;unicast;server_port=99999-100000;source=" + std::string(400, 'x') + "\r\n",
      "Transport: RTP/AVP;unicast;interleaved=300-301;server_port=-1\r\n",
      "Transport: RTP/AVP;unicast;server_port=7000\r\nSession: \r\nx-dynamic-rate: ;;;rtt=99999999999\r\n",
      "Transport: RTP/AVP;unicast;source=not-an-address;server_port=7000-7001\r\nx-retransmit: our-retransmit;acktimeout=99999999999999\r\n",
  };
  // The one SETUP is answered again and again with the same CSeq, so after the first round these
  // are also replies to a request already answered. Each text is tried as an unmatched reply and
  // as a PLAY reply too.
  for (const std::string& r : replies) {
    Reply(cseq, 200, r);
    Reply(cseq + 5, 200, r);  // a CSeq nobody sent
    Reply(cseq, 200, r, kRTSPMethodPlay);
  }
  // Apart from status and method the record is zero, so its header pointer is null and its length
  // 0.
  RTSPResponseInfo junk{};
  junk.status = 200;
  junk.method = kRTSPMethodSetup;
  EXPECT_EQ(ConductorSetInfo(ci_, 0, FCC("rsrr"), nullptr), -50);
  ConductorSetInfo(ci_, 0, FCC("rsrr"), &junk);
  // An upper bound over all six texts: repeated answers must not keep giving the stream new server
  // addresses.
  EXPECT_LE(Rtp(0).Count(kRcvMsgServerAddress), 2);
  // A reply after the conductor is gone reaches nothing.
  const ComponentInstance gone = ci_;
  // `gone` keeps the old instance number, as a reply still under way would. Zeroing ci_ stops
  // TearDown from closing it a second time.
  HostCloseComponent(ci_);
  ci_ = 0;
  RTSPResponseInfo late{};
  late.status = 200;
  late.method = kRTSPMethodSetup;
  EXPECT_EQ(RTPMediaCond_SetupReplyProc(0, kRTSPEventResponse, reinterpret_cast<uintptr_t>(&late), gone), 0);
}

// Over the interleaved transport media shares the RTSP connection, so channels take the place of
// ports. Stream i proposes channels 2i and 2i+1, and the server's reply may change them.
TEST_F(MediaConductor, InterleavedStreamsNameTheirChannelsAndAreLinkedToTheirBaseStream) {
  ASSERT_EQ(Open({{"stream=0"}, {"stream=1"}}, true), 0);
  Preroll();
  ASSERT_EQ(RTPOrder().size(), 2u);
  // The receive conductor got the 'comp' transport naming the stream's base stream.
  RTPCreateSessionRecord create{};
  // Copied out because the recorded bytes need not be aligned for the record. Its transport
  // pointer is followed below, so what it points to must still be alive after preroll.
  std::memcpy(&create, Rtp(1).Last(kRcvMsgCreateSession)->bytes.data(), sizeof create);
  const auto* comp = static_cast<const RTPCompTransport*>(create.transport);
  ASSERT_NE(comp, nullptr);
  EXPECT_EQ(comp->type, FCC("comp"));
  EXPECT_EQ(comp->totalSize, 40u);
  EXPECT_EQ(comp->flags, 1u);
  EXPECT_EQ(comp->mode, 2u);
  auto* g = static_cast<RTPMediaCondGlobals*>(HostGetInstanceStorage(ci_));
  MediaCondStream* second = nullptr;
  DynArray_GetElement(&g->streams, 2, &second);
  EXPECT_EQ(comp->instance, second->holder.stream);
  // The port is 0 because no UDP socket is bound, but the event is still needed before a SETUP can
  // go out.
  Ready(0, 0);
  Ready(1, 0);
  ConductorSetInfo(ci_, 0, FCC("rsss"), nullptr);
  ASSERT_EQ(client_.sent.size(), 1u);
  EXPECT_EQ(client_.sent[0].headers,
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nx-dynamic-rate: 1\r\nUser-Agent: Agent/1.0\r\n");
  Reply(client_.sent[0].cseq, 200, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: s\r\n");
  ASSERT_EQ(client_.sent.size(), 2u);
  EXPECT_EQ(client_.sent[1].headers,
            "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nx-dynamic-rate: 1\r\nSession: s\r\nUser-Agent: Agent/1.0\r\n");
  Reply(client_.sent[1].cseq, 200, "Transport: RTP/AVP/TCP;unicast;interleaved=3\r\n");
  // The reply overrides the proposal: 2-3 was asked for, interleaved=3 came back, so the stream
  // now holds the single channel 3.
  EXPECT_EQ(second->firstChannel, 3u);
  EXPECT_EQ(second->channelCount, 1u);
  EXPECT_EQ(Rtp(0).Count(kRcvMsgServerAddress), 0);
  // A packet for a channel nobody holds is freed (ASan checks the chain).
  MsgBlock* b = MsgBlock_New(4);
  // The streams hold channels 0, 1 and 3, so 9 matches none. The block belongs to the conductor
  // once it is passed in, which is why the test does not free it.
  MediaCondPacket p{9, b};
  EXPECT_EQ(ConductorSetInfo(ci_, 0, FCC("pdat"), &p), 0);
}

}  // namespace

// What the RTP receive conductor relies on from the RTP component, as one
// table of steps run twice: against the library's RTP component (with a
// real UDP sender on 127.0.0.1) and against the recording fake, which
// sends its events in the component's own formats. Each step states what
// the conductor's stream must show afterwards, so the fake cannot drift
// from the real component.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "control/pres_description.h"
#include "control/rtp_rcv_conductor.h"
#include "net/net_records.h"
#include "tests/control/conductor_fakes.h"
#include "tests/support/loopback.h"

namespace {

using namespace condtest;

// Builds one 172-byte packet: a 12-byte RTP header and 160 payload bytes, which is 20 ms of PCMU
// at 8000 samples a second. The first byte, 0x80, means version 2 with no padding, extension or
// contributing sources, so the payload starts right after the fixed header.
std::string RtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc) {
  std::string p(12, '\0');
  p[0] = char(0x80);
  p[1] = 0;  // PCMU
  p[2] = char(seq >> 8);
  p[3] = char(seq);
  // RTP fields are big-endian, so the highest byte goes first: a timestamp of 320 (0x140) becomes
  // 00 00 01 40.
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = char(ts >> (24 - 8 * i));
    p[8 + i] = char(ssrc >> (24 - 8 * i));
  }
  return p + std::string(160, char(0x7F));
}

// The parameter picks the RTP component: true loads the fake, false the library's own. The rest of
// the fixture is shared, so a step's `shows` predicate has to hold in both runs.
class Contract : public ::testing::TestWithParam<bool> {
 protected:
  bool Fake() const { return GetParam(); }
  void SetUp() override {
    LoadLibrary(Fake());
    // The audio reassembler's stream handler.
    const ComponentDescription soun{FCC("shlr"), FCC("soun"), 0, 0, 0};
    lmstest::Host().RegisterComponentFirst(&soun, &FakeHandler_Dispatch, "sound handler", 1);
    timeBase_ = HostTimeBaseCreate();
    sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    // The conductor is closed first because it was initialized with the container's atoms and the
    // time base. Both handles are still zero if Open stopped at an early assertion, hence the
    // checks.
    if (ci_) HostCloseComponent(ci_);
    if (c_) HostDisposeAtomContainer(c_);
    HostTimeBaseDispose(timeBase_);
    ::close(sender_);
    UnloadLibrary();
  }
  // One PCMU stream that binds a port that was free a moment ago.
  void Open() {
    // Binding to port 0 lets the kernel pick an unused port. The probe has to be closed again
    // before the conductor's own socket can bind that number.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = lmstest::LoopbackAddress(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = lmstest::BoundPort(probe);
    ::close(probe);
    ASSERT_EQ(HostNewAtomContainer(&c_), 0);
    HostAtom pres = 0, mstr = 0;
    PresDesc_NewPres(c_, kHostAtomRoot, &pres);
    PresDesc_NewStream(c_, pres, "audio", 5, false, &mstr);
    PresDesc_AddStreamHeader(c_, mstr);
    RTPTransportSpec spec;
    spec.payloadType = 0;
    spec.localPort = port_;
    spec.localAddress = 0x7F000001;
    ASSERT_EQ(PresDesc_AddRtpTransport(c_, mstr, spec, PresImportStyle::SDP), 0);
    ASSERT_EQ(HostOpenDefaultComponent(FCC("conr"), FCC("rtp "), &ci_), 0);
    // Held in a member, since the parameters carry its address.
    atoms_ = ConductorAtomData{c_, pres};
    ConductorInitParams p{kConductorDataAtoms, &atoms_, 8, 0, nullptr, 0x20001, 0,
                          reinterpret_cast<ConductorTimeBase>(timeBase_), 600, nullptr, nullptr,
                          &Client::Proc, reinterpret_cast<uintptr_t>(&client_)};
    ASSERT_EQ(ConductorInitialize(ci_, &p), 0);
    ASSERT_EQ(ConductorSetInfo(ci_, 0, FCC("rssm"), reinterpret_cast<void*>(3)), 0);
  }
  // Reaches into the conductor's own storage for state the steps compare directly. Stream
  // positions count from 1, and Open describes a single stream, so position 1 is the one under
  // test.
  RTPRcvStream* Stream() {
    auto* g = static_cast<RTPRcvConductorGlobals*>(HostGetInstanceStorage(ci_));
    return RTPRcvStreamSet_At(&g->set, 1);
  }
  void Idle() {
    int64_t t = 0;
    uint32_t out = 0;
    ConductorIdle(ci_, 0, &t, 0, &out);
  }
  // Tests the predicate before the first idle, so a state already reached during the step passes
  // at once. Otherwise it idles about once a millisecond until 3 seconds have gone by, which
  // leaves real packets time to arrive through the socket.
  bool IdleUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The timestamp advances by 160 a packet to match the payload length: sequence 1 carries 160,
  // sequence 2 carries 320. The fixed SSRC keeps both packets in one source.
  void SendPacket(uint16_t seq) {
    const std::string p = RtpPacket(seq, 160u * seq, 0x12345678);
    sockaddr_in to = lmstest::LoopbackAddress(port_);
    ::sendto(sender_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Usable in the fake run once preroll has opened the component; at(0) throws before that.
  FakeRTP& Rtp() { return RTPs()[RTPOrder().at(0)]; }

  lmstest::HostEnvironment env_;
  Client client_;
  ComponentInstance ci_ = 0;
  HostAtomContainer c_ = nullptr;
  ConductorAtomData atoms_{};
  HostTimeBase timeBase_ = nullptr;
  int sender_ = -1;
  uint16_t port_ = 0;
  // Backs the pointer sent with event 593, so it has to outlive the step's lambda.
  std::vector<uint8_t> local_;
};

TEST_P(Contract, TheReceiveSequenceOfOneUDPStream) {
  Open();
  // `real` or `fake` causes the event, then `shows` is polled while the conductor idles. The steps
  // build on each other's state, so their order matters.
  struct Step {
    const char* name;
    std::function<void()> real, fake;
    std::function<bool()> shows;
  };
  uint32_t rtpId = 0;
  const std::vector<Step> steps = {
      {"preroll: the component is opened and asked to set up",
       [&] { const int64_t t = 0; ConductorPreroll(ci_, 0, &t, kFixed1, 0); },
       [&] { const int64_t t = 0; ConductorPreroll(ci_, 0, &t, kFixed1, 0); },
       [&] { return Stream()->rtp != 0 && Stream()->current == kRcvStateSetUpSent; }},
      {"593: set up on the bound port",
       [&] {},
       [&] {
         local_.assign(sizeof(NetInitInfo), 0);
         auto* info = reinterpret_cast<NetInitInfo*>(local_.data());
         info->head = NetInitInfoHead{kNetTypeUDP, 1, 0, 0, uint32_t(local_.size())};
         // The fake reports port_, the port the transport asked for, so the 'rglp' comparison
         // below holds just as it does with a socket really bound.
         NetAddress_Set(&info->local, sizeof info->local, kNetTypeUDP, port_, 0x7F000001, nullptr);
         NetAddress_Set(&info->remote, sizeof info->remote, kNetTypeUDP, 0, 0, nullptr);
         Rtp().Send(593, RTPConnectionResult{0, local_.data()});
       },
       [&] {
         uint16_t p = 0;
         return Stream()->current >= kRcvStateSetUp && client_.Count(kConductorNoteStreamReady) == 1 &&
                ConductorGetInfo(ci_, Stream()->streamId, FCC("rglp"), &p) == 0 && p == port_;
       }},
      {"the first packet: the source is bound, prepared and played at once",
       [&] { SendPacket(1); },
       [&] {
         // No packet is sent in this run, so the events it would cause are sent by hand. The 1 and
         // 160 equal the sequence number and timestamp of SendPacket(1).
         Rtp().Send(595, RTPSourceAnnouncement{0, 0x77, 0});
         Rtp().Send(603, RTPFirstPacketRecord{0x77, 1, 0, 0, 160});
         Rtp().Send(596, 0x77, 4);
       },
       [&] {
         // The id need only be nonzero: the fake announces 0x77, while the real component gives an
         // id of its own.
         rtpId = Stream()->rtpStreamId;
         return rtpId != 0 && Stream()->received && Stream()->started &&
                Stream()->current >= kRcvStateStarted && client_.Count(kConductorNoteStreamAnnounced) == 1;
       }},
      {"599: the reassembler's handler is announced",
       [&] { SendPacket(2); },
       [&] { Rtp().Send(599, RTPStreamHandlerRecord{0x77, OpenFakeHandler()}); },
       [&] { return Stream()->handler != 0 && client_.Count(kConductorNoteStreamHandler) >= 1; }},
      {"stop: back to ready",
       [&] { ConductorStop(ci_, 0, 0); },
       [&] { ConductorStop(ci_, 0, 0); },
       [&] { return Stream()->current == kRcvStateReady && !Stream()->started; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    (Fake() ? s.fake : s.real)();
    // Non-fatal, so a step that times out still lets the later ones run, each under its own trace
    // name.
    EXPECT_TRUE(IdleUntil(s.shows));
  }
  // The message list comes from the fake's own record, so this check has no counterpart in the
  // real run. It is an exact comparison: an extra or repeated message fails it too.
  if (Fake()) {
    // What the conductor sent, in order.
    EXPECT_EQ(Rtp().Codes(), (std::vector<uint32_t>{512, 517, 514, 515}));
  }
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, Contract, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FakeComponent" : "RTPComponent";
                         });

}  // namespace

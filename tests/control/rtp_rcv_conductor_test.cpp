// The RTP receive conductor and its streams against a recording RTP
// component: the state driver's messages with their payloads, buffer-time
// priorities, preroll and start rules, the start-up wait under each wait
// policy on the host's manual clock, the time map, the events, hostile
// 'rtpS' records and the statistics.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pres_description.h"
#include "control/rtp_rcv_conductor.h"
#include "control/rtp_rcv_stream.h"
#include "core/statistics.h"
#include "core/time_map.h"
#include "core/wait_policy.h"
#include "net/net_records.h"
#include "tests/control/conductor_fakes.h"

namespace {

using namespace condtest;

// Drives a real conductor component from both sides: a description built as atoms goes in through
// Start, while FakeRTP stands in for the RTP component, recording the messages sent to it and
// sending events back. Assertions then compare those messages with the notes the client callback
// collected. The usual order is Start, Preroll, SetUp593, Announce, FirstPacket, then clock steps
// with Idle, and later steps rely on the earlier ones. The recording fakes and the host clock are
// shared state, so loops over rows reset what they use before opening the next conductor. The
// value -1 means that no buffer atom is written, which keeps zero free as a real buffer time.
constexpr Fixed kNoBuffer = -1;

// Input for one stream atom made by Describe. An empty rawTransport selects the valid record, so a
// transport of zero bytes cannot be expressed here.
struct StreamSpec {
  Fixed buffer = kNoBuffer;
  bool clip = false;
  std::vector<uint8_t> rawTransport;  // instead of a valid one
};

StreamSpec Buffered(Fixed seconds) {
  StreamSpec s;
  s.buffer = seconds;
  return s;
}

// Builds a container with one presentation atom and one child per spec. The caller owns the
// result; the tests put it into containers_, so that it outlives the conductor that reads from it.
// The checks are EXPECT because the ASSERT forms need a function returning void.
HostAtomContainer Describe(const std::vector<StreamSpec>& streams, Fixed presBuffer = kNoBuffer) {
  HostAtomContainer c = nullptr;
  EXPECT_EQ(HostNewAtomContainer(&c), 0);
  HostAtom pres = 0;
  EXPECT_EQ(PresDesc_NewPres(c, kHostAtomRoot, &pres), 0);
  for (const StreamSpec& s : streams) {
    HostAtom mstr = 0;
    const char media[] = "audio";
    // The length leaves out the literal's terminating zero, so 5 bytes are passed for "audio".
    EXPECT_EQ(PresDesc_NewStream(c, pres, media, sizeof media - 1, false, &mstr), 0);
    if (s.buffer != kNoBuffer) {
      EXPECT_EQ(PresDesc_AddBuffer(c, mstr, s.buffer), 0);
    }
    if (s.clip) {
      // The last value, 40, is what the events test finds again as the right edge of the rectangle
      // sent to the RTP component.
      EXPECT_EQ(PresDesc_AddClip(c, mstr, 1, 2, 30, 40), 0);
    }
    EXPECT_EQ(PresDesc_AddStreamHeader(c, mstr), 0);
    if (!s.rawTransport.empty()) {
      // Raw bytes go in as a plain atom and bypass the builder, so malformed records can reach the
      // conductor's own checks.
      EXPECT_EQ(PresDesc_AddAtom(c, mstr, kPresRtpTransportAtom, 0, s.rawTransport.data(), s.rawTransport.size()), 0);
    } else {
      RTPTransportSpec spec;
      spec.payloadType = 0;
      spec.localAddress = 0x7F000001;
      EXPECT_EQ(PresDesc_AddRtpTransport(c, mstr, spec, PresImportStyle::SDP), 0);
    }
  }
  if (presBuffer != kNoBuffer) {
    EXPECT_EQ(PresDesc_AddBuffer(c, pres, presBuffer), 0);
  }
  EXPECT_EQ(PresDesc_AddHeader(c, pres, PresHeader{0, kPresDataTypeRtp, kPresDataIsContainer}), 0);
  return c;
}

// Makes the descriptor a set-up result points at: the loopback address with the given port
// locally, and a zeroed remote side. The size in the head must equal the buffer's length. The port
// is the one 'rglp' reads back later.
std::vector<uint8_t> LocalDescriptor(uint16_t port) {
  std::vector<uint8_t> d(sizeof(NetInitInfo), 0);
  auto* info = reinterpret_cast<NetInitInfo*>(d.data());
  info->head = NetInitInfoHead{kNetTypeUDP, 1, 0, 0, uint32_t(d.size())};
  NetAddress_Set(&info->local, sizeof info->local, kNetTypeUDP, port, 0x7F000001, nullptr);
  NetAddress_Set(&info->remote, sizeof info->remote, kNetTypeUDP, 0, 0, nullptr);
  return d;
}

class RTPConductor : public ::testing::Test {
 protected:
  // The library is loaded before anything is opened. The time base stands at 1200 in 600ths, which
  // is 2 s and differs from the preroll times, so a play record shows which of the two clocks its
  // start time came from.
  void SetUp() override {
    LoadLibrary(true);
    timeBase_ = HostTimeBaseCreate();
    HostTimeBaseSetTimeValue(timeBase_, 1200, 600);
  }
  // The conductor is closed first, because it was given the containers, the wait record, the edit
  // list and the time base that are let go after it. The clock belongs to the shared host and must
  // run normally again before the next test.
  void TearDown() override {
    if (ci_) HostCloseComponent(ci_);
    for (HostAtomContainer c : containers_) HostDisposeAtomContainer(c);
    if (wait_) WaitTimeRecord_Release(wait_);
    if (editList_) HostFreeHandle(editList_);
    HostTimeBaseDispose(timeBase_);
    lmstest::Host().SetManualClock(false, 0);
    UnloadLibrary();
  }

  // Opens a conductor into ci_ and answers what ConductorInitialize returned. An earlier instance
  // is not closed here, so a test that calls this again closes it first. wait_ and editList_ are
  // passed as they stand and must be set beforehand. Clearing the low bit of the default flags
  // turns off taking any source.
  ComponentResult Start(const std::vector<StreamSpec>& streams, Fixed presBuffer = kNoBuffer,
                        uint32_t flags = 0x20001) {
    HostAtomContainer c = Describe(streams, presBuffer);
    containers_.push_back(c);
    EXPECT_EQ(HostOpenDefaultComponent(FCC("conr"), FCC("rtp "), &ci_), 0);
    HostAtom pres = 0;
    PresDesc_FindPres(c, &pres);
    // The init parameters carry a pointer to this data, so it is kept in the fixture and not in a
    // local.
    atoms_ = ConductorAtomData{c, pres};
    ConductorInitParams p{kConductorDataAtoms, &atoms_, 8, 0, editList_, flags, 0x55,
                          reinterpret_cast<ConductorTimeBase>(timeBase_), 600, nullptr, wait_,
                          &Client::Proc, reinterpret_cast<uintptr_t>(&client_)};
    return ConductorInitialize(ci_, &p);
  }
  uint32_t Stream(size_t i) const {
    uint32_t id = 0;
    // The index counts from 1 at the newest stream. With two streams, Stream(0) asks for index 2
    // and gets the first one described, and Stream(1) asks for index 1. A failed lookup leaves the
    // id at 0.
    ConductorGetIndStream(ci_, uint32_t(RTPRcvStreamCount() - i), &id);  // the base lists newest first
    return id;
  }
  size_t RTPRcvStreamCount() const {
    uint32_t n = 0;
    ConductorGetStreamCount(ci_, &n);
    return n;
  }
  // Picks a fake by the order in which the RTP components were opened, which matches the order of
  // Stream(i). They are opened at preroll, so an index used too early is out of range and at()
  // throws.
  FakeRTP& Rtp(size_t i) { return RTPs()[RTPOrder().at(i)]; }
  // Checks just the call's answer, which is 0 even when the preroll is refused. The outcome has to
  // be read from the client's prerolled note.
  void Preroll(int64_t t = 600) { EXPECT_EQ(ConductorPreroll(ci_, 0, &t, kFixed1, 0), 0); }
  void SetUp593(size_t i, uint16_t port, int32_t error = 0) {
    // The result carries a bare pointer to the descriptor, so the bytes stay in the fixture. When
    // the outer vector grows, the inner ones are moved and their buffers stay where they are,
    // which keeps earlier pointers valid.
    descriptors_.push_back(LocalDescriptor(port));
    RTPConnectionResult r{error, descriptors_.back().data()};
    Rtp(i).Send(kRcvEventSetUp, r);
  }
  // The id is the RTP stream id of the source. The stream keeps it, and later events find their
  // stream by it, unlike the conductor's own stream id that Stream returns.
  void Announce(size_t i, uint32_t id, ComponentInstance handler = 0, int32_t error = 0) {
    Rtp(i).Send(kRcvEventSourceAnnounced, RTPSourceAnnouncement{error, id, handler});
  }
  // Arrival of this event is the moment from which the start-up wait, the remaining buffer time
  // and the traffic time are measured.
  void FirstPacket(size_t i, uint32_t id) {
    RTPFirstPacketRecord f{id, 1, 0, 0, 1000};
    Rtp(i).Send(kRcvEventFirstPacket, f);
  }
  // Gives the conductor its turn to notice elapsed time, so tests move the manual clock first and
  // then call this.
  uint32_t Idle() {
    int64_t t = 0;
    uint32_t out = 0;
    ConductorIdle(ci_, 0, &t, 0, &out);
    return out;
  }
  // Answers the latest play message, or a default view when none was sent. A test that must tell
  // the two apart counts message 514 instead.
  PlayView Play(size_t i) {
    const Message* m = Rtp(i).Last(kRcvMsgPlay);
    return m ? ViewOf(m->bytes) : PlayView{};
  }
  Fixed Buffer() {
    Fixed b = 0;
    EXPECT_EQ(ConductorGetInfo(ci_, 0, FCC("bufr"), &b), 0);
    return b;
  }
  // Must come before Start, which hands the record over. The fixture holds the reference made here
  // and gives it back in TearDown, or in the loop that replaces the record. With a kind other than
  // the two tested, the record keeps its initial policy and gets just the media duration.
  void UseWait(FourCC kind, int32_t waitMs, int32_t mediaMs) {
    ASSERT_EQ(WaitTimeRecord_New(&wait_), 0);
    if (kind == kWaitKindWall) InitWaitTimeRecord(wait_, waitMs, kWaitReasonNone);
    if (kind == kWaitKindInstantOn) InitInstantOnRecord(wait_, waitMs);
    wait_->mediaDurationMs = mediaMs;
  }

  // Declared first and so destroyed last, after the members that follow it.
  lmstest::HostEnvironment env_;
  Client client_;
  ComponentInstance ci_ = 0;
  HostTimeBase timeBase_ = nullptr;
  ConductorAtomData atoms_{};
  std::vector<HostAtomContainer> containers_;
  std::vector<std::vector<uint8_t>> descriptors_;
  WaitTimeRecord* wait_ = nullptr;
  Handle editList_ = nullptr;
};

// ---------------------------------------------------------------------------
// The state driver
// ---------------------------------------------------------------------------
TEST_F(RTPConductor, TheStateDriverSendsSetUpPrepareAndPlayInItsOrder) {
  // The steps are replayed in the order a row lists them, so one body covers RTP-Info arriving
  // before or after the source. In the expected codes 512 creates the session, 517 prepares and
  // 514 plays.
  enum Step { kPreroll, kStart, kSetUp, kAnnounce, kRTPInfo, kWaitKind };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint32_t> codes;
    uint8_t kind;
    uint32_t timestamp;
  };
  const std::vector<Row> rows = {
      {"waits for RTP-Info", {kWaitKind, kPreroll, kSetUp, kAnnounce, kRTPInfo}, {512, 517, 514}, 1, 0xABCD},
      {"RTP-Info before the source", {kWaitKind, kPreroll, kSetUp, kRTPInfo, kAnnounce}, {512, 517, 514}, 1, 0xABCD},
      {"start kind 3 plays after prepare", {kPreroll, kSetUp, kAnnounce}, {512, 517, 514}, 3, 0},
      {"start without preroll", {kStart, kSetUp, kAnnounce}, {512, 517, 514}, 3, 0},
      {"no RTP-Info: no play", {kWaitKind, kPreroll, kSetUp, kAnnounce}, {512, 517}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh conductor. The order list is emptied after the close so that Rtp(0)
    // means this row's component and not the one left by the row before.
    if (ci_) HostCloseComponent(ci_);
    ci_ = 0;
    RTPOrder().clear();
    client_.Clear();
    ASSERT_EQ(Start({{}}), 0);
    const uint32_t id = Stream(0);
    for (Step s : row.steps) {
      switch (s) {
        // Start kind 1 makes the play message wait for RTP-Info; without this step the kind is 3
        // and play follows prepare directly. That is why the last row, which sets kind 1 and sends
        // no RTP-Info, stops at 517.
        case kWaitKind: EXPECT_EQ(ConductorSetInfo(ci_, 0, FCC("rssm"), reinterpret_cast<void*>(1)), 0); break;
        // This is 2^32 + 600. The play record has room for the low 32 bits, so 0x258, or 600, must
        // come out.
        case kPreroll: Preroll(0x100000258); break;
        case kStart: EXPECT_EQ(ConductorStart(ci_, 0, 0), 0); break;
        case kSetUp: SetUp593(0, 6970); break;
        case kAnnounce: Announce(0, 7); break;
        // RTP-Info is addressed to the stream's id, while the start kind above goes to 0, the
        // conductor as a whole.
        case kRTPInfo: EXPECT_EQ(ConductorSetInfo(ci_, id, FCC("rsmo"), reinterpret_cast<void*>(0xABCD)), 0); break;
      }
    }
    EXPECT_EQ(Rtp(0).Codes(), row.codes);
    RTPCreateSessionRecord create{};
    std::memcpy(&create, Rtp(0).Last(512)->bytes.data(), sizeof create);
    EXPECT_EQ(create.flags, 0x10001u);
    EXPECT_EQ(create.bufferTime, 1800u);  // 3.0 s in 600ths
    EXPECT_EQ(create.timeScale, 600u);
    EXPECT_EQ(create.networkFlags, 0x55u);
    EXPECT_EQ(create.newContext, 1);
    EXPECT_NE(create.payloadMap, 0u);
    RTPPrepareRecord prepare{};
    std::memcpy(&prepare, Rtp(0).Last(517)->bytes.data(), sizeof prepare);
    // Prepare names the announced source, 7, so it cannot be sent until the announcement has
    // arrived.
    EXPECT_EQ(prepare.streamId, 7u);
    EXPECT_EQ(prepare.bufferTime, 1800u);
    // Rows with three codes end in a play message; the two-code row has none to look at.
    if (row.codes.size() == 3) {
      const PlayView play = Play(0);
      EXPECT_EQ(play.streamId, 7u);
      EXPECT_EQ(play.syncKind, row.kind);
      EXPECT_EQ(play.syncValue, row.timestamp);
      EXPECT_EQ(play.bufferTime, 1800u);
      // Preroll at 0x100000258: the low word; a start takes the time base's time.
      EXPECT_EQ(play.startTime, row.steps[0] == kStart ? 1200u : 0x258u);
      EXPECT_EQ(play.firstKnown, 0);
    }
    EXPECT_EQ(client_.Count(kConductorNoteStreamReady), 1);
  }
}

TEST_F(RTPConductor, SharedTransportObjectAndFirstSequenceReachTheLaterStreams) {
  ASSERT_EQ(Start({{}, {}}), 0);
  // Set before preroll, when no session exists yet, so the stream has to hold the number until its
  // play message.
  ConductorSetInfo(ci_, Stream(1), FCC("rfsn"), reinterpret_cast<void*>(4321));
  Preroll();
  ASSERT_EQ(RTPOrder().size(), 2u);
  RTPCreateSessionRecord second{};
  std::memcpy(&second, Rtp(1).Last(512)->bytes.data(), sizeof second);
  // The second stream does not ask for a new context but is handed the one that came from the
  // first, so both share it.
  EXPECT_EQ(second.newContext, 0);
  EXPECT_EQ(second.context, reinterpret_cast<RTPCNameContext*>(&gSharedContextDummy));
  // The first stream is left without a set-up, which shows that the second reaches play without
  // waiting for it.
  SetUp593(1, 6972);
  Announce(1, 9);
  const PlayView play = Play(1);
  EXPECT_EQ(play.firstSequence, 4321);
  EXPECT_EQ(play.firstKnown, 1);
}

TEST_F(RTPConductor, ASecondPrerollAtTheSameTimeStartsOverAndAnotherTimeAnswersAtOnce) {
  ASSERT_EQ(Start({{}}), 0);
  Preroll(600);
  SetUp593(0, 6970);
  Announce(0, 7);
  ASSERT_EQ(Rtp(0).Count(514), 1);
  // Prerolled.
  lmstest::Host().SetManualClock(true, 10'000'000);
  FirstPacket(0, 7);
  // 3.5 s lies past the 3 s default buffer, so the next idle ends the wait.
  lmstest::Host().AdvanceClock(3'500'000);
  Idle();
  ASSERT_EQ(client_.Count(kConductorNotePrerolled), 1);
  // Another time: 'pack' at once, nothing sent.
  const size_t before = Rtp(0).got.size();
  Preroll(1200);
  EXPECT_EQ(client_.Count(kConductorNotePrerolled), 2);
  EXPECT_EQ(client_.Last(kConductorNotePrerolled)->error, 0);
  EXPECT_EQ(Rtp(0).got.size(), before);
  // The same time: stop (515), clear the stopped condition (519), prepare and play again.
  Preroll(600);
  const std::vector<uint32_t> codes = Rtp(0).Codes();
  std::vector<uint32_t> tail(codes.begin() + long(before), codes.end());
  EXPECT_EQ(tail, (std::vector<uint32_t>{515, 519, 517, 514}));
}

TEST_F(RTPConductor, TheBaseStaysInStreamHandlerModeWhateverFlagsTheCallerSet) {
  // Bit 24 already set (added, it would carry into bit 25), and bit 25 set.
  for (uint32_t flags : {0x20001u | 0x1000000u, 0x20001u | 0x2000000u}) {
    SCOPED_TRACE(flags);
    if (ci_) HostCloseComponent(ci_);
    ci_ = 0;
    ASSERT_EQ(Start({{}, {}}, kNoBuffer, flags), 0);
    uint32_t count = 0;
    EXPECT_EQ(ConductorGetStreamCount(ci_, &count), 0);
    EXPECT_EQ(count, 2u);  // the base keeps stream records: stream-handler mode
  }
}

// ---------------------------------------------------------------------------
// Buffer times
// ---------------------------------------------------------------------------
TEST_F(RTPConductor, BufferTimesFollowTheirPriorities) {
  // Buffer times are 16.16 fixed point: 0x18000 is 1.5 s and 0x50000 is 5 s.
  struct Row {
    const char* name;
    std::vector<StreamSpec> streams;
    Fixed pres;
    Fixed expected;
    int raised;  // 'nbrm' notifications
  };
  // Source counts before length: a stream's 2 s replaces the 3 s default although it is shorter,
  // and is notified. Among values of equal priority the longer wins, so 2 s then 4 s gives two
  // notifications, and 2 s then the presentation's 1 s gives one. The presentation's 1.5 s takes
  // effect without a notification. The largest fixed value, just under 32768 s, comes back as 600
  // s.
  const std::vector<Row> rows = {
      {"the default", {{}}, kNoBuffer, 0x30000, 0},
      {"a description's 1.5 s beats the default", {{}}, 0x18000, 0x18000, 0},
      {"two streams' 2 s and 4 s: the longer", {Buffered(0x20000), Buffered(0x40000)}, kNoBuffer, 0x40000, 2},
      {"a stream's 5 s raises the 3 s default", {Buffered(0x50000)}, kNoBuffer, 0x50000, 1},
      {"the description's own after the streams' of equal priority: the longer", {Buffered(0x20000)}, 0x10000, 0x20000, 1},
      {"hostile: 100000 s is clamped", {Buffered(Fixed(0x7FFFFFFF))}, kNoBuffer, Fixed(600 << 16), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (ci_) HostCloseComponent(ci_);
    client_.Clear();
    ASSERT_EQ(Start(row.streams, row.pres), 0);
    EXPECT_EQ(Buffer(), row.expected);
    EXPECT_EQ(client_.Count(kConductorNoteBufferRaised), row.raised);
  }
  // A forced value wins, even a shorter one; and reaches the streams.
  Fixed half = 0x8000;
  // The conductor of the last row is still open with 600 s, so half a second must replace a much
  // longer value.
  EXPECT_EQ(ConductorSetInfo(ci_, 0, FCC("bufr"), &half), 0);
  EXPECT_EQ(Buffer(), 0x8000);
  Fixed stream = 0;
  EXPECT_EQ(ConductorGetInfo(ci_, Stream(0), FCC("bufr"), &stream), 0);
  EXPECT_EQ(stream, 0x8000);
}

TEST_F(RTPConductor, ForcedBufferWithoutTheWaitRecordAndTheWaitRecordReplaced) {
  UseWait(kWaitKindWall, 2000, 0);
  ASSERT_EQ(Start({{}}), 0);
  // Read after Start because initialising chooses the wait policy again and may overwrite the 2000
  // given above.
  const int32_t waitAfterInit = wait_->waitMs;
  Fixed two = 0x20000;
  // 'abdr' forces the buffer time and leaves the wait record as it is. 'bufr' below also writes
  // the time into the record: 0x20000 is 2 s, so both fields become 2000 ms.
  EXPECT_EQ(ConductorSetInfo(ci_, 0, FCC("abdr"), &two), 0);
  EXPECT_EQ(Buffer(), 0x20000);
  EXPECT_EQ(wait_->waitMs, waitAfterInit);
  EXPECT_EQ(ConductorSetInfo(ci_, 0, FCC("bufr"), &two), 0);
  EXPECT_EQ(wait_->waitMs, 2000);
  EXPECT_EQ(wait_->mediaDurationMs, 2000);
  WaitTimeRecord* other = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&other), 0);
  EXPECT_EQ(ConductorSetInfo(ci_, 0, FCC("smod"), other), 0);
  WaitTimeRecord* kept = nullptr;
  EXPECT_EQ(ConductorGetInfo(ci_, 0, FCC("smod"), &kept), 0);
  EXPECT_EQ(kept, other);
  // One reference belongs to the test and one to the conductor. The test gives up its own at the
  // end, and the record must survive that until the conductor lets go.
  EXPECT_EQ(other->refCount, 2u);
  EXPECT_NE(other->kind, kWaitKindAuto);  // re-initialised: a description was received
  WaitTimeRecord_Release(other);
}

// ---------------------------------------------------------------------------
// Play control
// ---------------------------------------------------------------------------
TEST_F(RTPConductor, RefusedStepsAreReportedWithTheStreamWhileTheCallAnswersZero) {
  ASSERT_EQ(Start({{}}), 0);
  const int64_t t = 0;
  // The calls answer 0 even when refused, so the table names the note that carries the error and
  // the stream id it must repeat.
  struct Row {
    const char* name;
    std::function<ComponentResult()> call;
    FourCC code;
    int32_t error;
    uintptr_t param;
  };
  // The rows share one conductor, so their order matters. The plain preroll leaves it prerolling,
  // which is what makes the next start and preroll fail with -5401. Unsupported requests, meaning
  // half speed or a single stream, give -5405 instead.
  const std::vector<Row> rows = {
      {"preroll at half speed", [&] { return ConductorPreroll(ci_, 0, &t, 0x8000, 0); }, kConductorNotePrerolled, -5405, 0},
      {"preroll of one stream", [&] { return ConductorPreroll(ci_, 5, &t, kFixed1, 0); }, kConductorNotePrerolled, -5405, 5},
      {"start of one stream", [&] { return ConductorStart(ci_, 6, 0); }, kConductorNoteStarted, -5405, 6},
      {"stop", [&] { return ConductorStop(ci_, 0, 0); }, kConductorNoteStopped, 0, 0},
      {"stop of one stream", [&] { return ConductorStop(ci_, 8, 0); }, kConductorNoteStopped, -5405, 8},
      {"preroll", [&] { return ConductorPreroll(ci_, 0, &t, kFixed1, 0); }, 0, 0, 0},
      {"start while prerolling", [&] { return ConductorStart(ci_, 0, 0); }, kConductorNoteStarted, -5401, 0},
      {"preroll while prerolling", [&] { return ConductorPreroll(ci_, 0, &t, kFixed1, 0); }, kConductorNotePrerolled, -5401, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    client_.Clear();
    EXPECT_EQ(row.call(), 0);
    // A code of 0 marks the accepted preroll, which has no note to check yet.
    if (row.code == 0) continue;
    ASSERT_EQ(client_.Count(row.code), 1);
    EXPECT_EQ(client_.Last(row.code)->error, row.error);
    EXPECT_EQ(client_.Last(row.code)->param, row.param);
  }
  Fixed rate = 0;
  // Unlike the play calls, this one returns its refusal directly, and the rate must still read 1.0
  // afterwards.
  EXPECT_EQ(ConductorSetPreferredRate(ci_, 0x8000, 0), -5405);
  EXPECT_EQ(ConductorGetPreferredRate(ci_, &rate), 0);
  EXPECT_EQ(rate, kFixed1);
  EXPECT_EQ(ComponentResult(CallComponentSelector(ci_, kConductorOp903Select, 0, 0, 0)), kComponentSelectorNotImplemented);
}

TEST_F(RTPConductor, TheDurationIsIndefiniteAndToldOnceAtTheFirstIdle) {
  ASSERT_EQ(Start({{}}), 0);
  // Nothing is told during Start. The two idles below must together yield a single note.
  EXPECT_EQ(client_.Count(kConductorNoteDuration), 0);
  Idle();
  Idle();
  ASSERT_EQ(client_.Count(kConductorNoteDuration), 1);
  const auto d = client_.Last(kConductorNoteDuration)->As<ConductorDurationNote>();
  EXPECT_EQ(d.timeScale, 600u);
  EXPECT_EQ(d.duration, kConductorDurationIndefinite);
}

// ---------------------------------------------------------------------------
// The start-up wait
// ---------------------------------------------------------------------------
TEST_F(RTPConductor, TheWaitEndsByThePolicy) {
  // Describes one start-up wait, counted in clock steps of 100 ms. The clock start is separate so
  // that a row can cross a counter's wrap.
  struct Row {
    const char* name;
    FourCC kind;  // 0: no record
    int32_t waitMs, mediaMs;
    uint64_t clockStart;
    std::vector<uint32_t> amounts;  // 'bamt' answers at each 100 ms step
    int packAtStep;                 // the first 100 ms step at whose idle 'pack' comes
  };
  // One second before 2^32 microseconds, so a 3 s wait passes the 32-bit limit after ten steps.
  // Time arithmetic cut to 32 bits without care would end the wait at the wrong step.
  const uint64_t nearWrap = (uint64_t(1) << 32) - 1'000'000;
  // A wait ends when its time has been exceeded, not merely reached: 3 s is 30 steps, so 'pack'
  // comes at 31, and 2 s gives 21. For instant-on, 1 s of media is 600 units. Step 4 reports
  // exactly 600 and is not enough; step 5 reports 601 and ends the wait.
  const std::vector<Row> rows = {
      {"buffer time, no record", 0, 0, 0, 5'000'000, {}, 31},
      {"buffer time across the 32-bit wrap", 0, 0, 0, nearWrap, {}, 31},
      {"fixed wait of 2 s", kWaitKindWall, 2000, 0, 5'000'000, {}, 21},
      {"instant-on: 1 s of media past the preroll time", kWaitKindInstantOn, 500, 1000, 5'000'000,
       {0, 200, 400, 599, 600, 601, 700}, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (ci_) HostCloseComponent(ci_);
    ci_ = 0;
    // Released after the close above, since the old conductor was given this record. A null wait_
    // then makes a row without a kind run with no record.
    if (wait_) WaitTimeRecord_Release(wait_);
    wait_ = nullptr;
    RTPOrder().clear();
    client_.Clear();
    if (row.kind != 0) UseWait(row.kind, row.waitMs, row.mediaMs);
    lmstest::Host().SetManualClock(true, row.clockStart);
    ASSERT_EQ(Start({{}}), 0);
    if (row.kind != 0) {  // Initialize chose the policy again; restore the row's record
      if (row.kind == kWaitKindWall) InitWaitTimeRecord(wait_, row.waitMs, kWaitReasonNone);
      if (row.kind == kWaitKindInstantOn) InitInstantOnRecord(wait_, row.waitMs);
      wait_->mediaDurationMs = row.mediaMs;
    }
    Preroll(600);
    SetUp593(0, 6970);
    Announce(0, 7);
    FirstPacket(0, 7);
    int packAt = -1;
    int statuses = 0;
    // Step 0 idles without moving the clock. The loop stops at the first 'pack' or gives up after
    // 4 s, leaving packAt at -1 so that the comparison fails.
    for (int step = 0; step <= 40 && packAt < 0; ++step) {
      if (step > 0) lmstest::Host().AdvanceClock(100'000);
      // Answers are absolute times, so the preroll time of 600 is added to the amount past it.
      // Once the list runs out, its last value is repeated.
      if (!row.amounts.empty()) Rtp(0).answers[FCC("bamt")] = 600 + row.amounts[size_t(std::min<int>(step, int(row.amounts.size()) - 1))];
      // Counted around Idle so that status notes from the set-up and first packet events stay out
      // of the sum.
      const int before = client_.Count(kConductorNoteStatus);
      Idle();
      if (client_.Count(kConductorNotePrerolled) > 0) packAt = step;
      statuses += client_.Count(kConductorNoteStatus) - before;
    }
    EXPECT_EQ(packAt, row.packAtStep);
    EXPECT_EQ(client_.Last(kConductorNotePrerolled)->error, 0);
    // Waiting status: not more often than every 15 ticks (100 ms is 6 ticks).
    EXPECT_GE(statuses, 1);
    // With 6 ticks a step, 15 ticks have passed after three steps. The bound allows one status in
    // two steps, which is looser: 16 for a wait of 31 steps, 3 for one of 5.
    EXPECT_LE(statuses, packAt / 2 + 1);
  }
}

TEST_F(RTPConductor, SetUpIsReportedOnceWhenEveryStreamIsSetUpAndAFailedSetUpRefusesItsPort) {
  ASSERT_EQ(Start({{}, {}, {}}), 0);
  Preroll();
  ASSERT_EQ(RTPOrder().size(), 3u);
  // Counts status notes with value 4 over the whole test. The notes are not cleared in between, so
  // an unchanged count proves that nothing was repeated.
  auto setUpStatus = [&] {
    int n = 0;
    for (const Note& note : client_.notes)
      if (note.code == kConductorNoteStatus && note.As<ConductorStatusNote>().value == 4) ++n;
    return n;
  };
  SetUp593(0, 6970);
  SetUp593(1, 6972, -5421);
  EXPECT_EQ(setUpStatus(), 0);
  SetUp593(2, 6974);
  EXPECT_EQ(setUpStatus(), 1);
  // A repeated set-up of the same stream must not report the overall status again, yet it does add
  // a stream-ready note. That makes four such notes for three streams.
  SetUp593(2, 6974);
  EXPECT_EQ(setUpStatus(), 1);
  uint16_t port = 0;
  EXPECT_EQ(ConductorGetInfo(ci_, Stream(0), FCC("rglp"), &port), 0);
  EXPECT_EQ(port, 6970);
  // The failed set-up: the stream counts as set up, its port is refused.
  EXPECT_EQ(client_.Count(kConductorNoteStreamReady), 4);
  port = 0;
  // The set-up's own error comes back in place of the port, and the output stays as it was.
  EXPECT_EQ(ConductorGetInfo(ci_, Stream(1), FCC("rglp"), &port), -5421);
  EXPECT_EQ(port, 0);
}


// ---------------------------------------------------------------------------
// Hostile transports
// ---------------------------------------------------------------------------
std::vector<uint8_t> ValidTransport() {
  RTPTransportSpec spec;
  spec.payloadType = 0;
  std::vector<uint8_t> bytes;
  PresDesc_BuildRtpTransport(spec, PresImportStyle::SDP, &bytes);
  return bytes;
}
// Overwrites four bytes in the host's byte order. The copy does not depend on alignment, and the
// offset must leave four bytes inside the vector.
void SetU32(std::vector<uint8_t>* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }

TEST_F(RTPConductor, HostileTransportRecordsAreRefusedBeforeTheyAreCopied) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    ComponentResult expected;
  };
  // In these records 8 bytes come first and the network descriptor follows. Its type is therefore
  // at byte 8 and its total size at 8 + 16 = 24, the two fields that most rows alter.
  std::vector<Row> rows;
  rows.push_back({"valid", ValidTransport(), 0});
  {
    auto b = ValidTransport();
    // The field should count the descriptor alone, so this value is 8 bytes too large and would
    // lead a copy past the end of the atom.
    SetU32(&b, 24, uint32_t(b.size()));  // claims the head too
    rows.push_back({"total size beyond the atom", b, -5402});
  }
  {
    auto b = ValidTransport();
    // Size limits depend on the network type: 40 bytes are too few for 'udp ' but accepted for
    // 'comp' further down, where 88 are refused.
    SetU32(&b, 24, 40);
    rows.push_back({"'udp ' of 40 bytes", b, -5402});
  }
  {
    std::vector<uint8_t> b(8 + 88, 0);
    b[5] = 3;
    SetU32(&b, 8, FCC("comp"));
    SetU32(&b, 12, 1);
    SetU32(&b, 24, 88);
    rows.push_back({"'comp' of 88 bytes", b, -5402});
    // The row above holds its own copy, so the vector can be cut down and reused here.
    b.resize(8 + 40);
    SetU32(&b, 24, 40);
    rows.push_back({"'comp' of 40 bytes", b, 0});
  }
  {
    auto b = ValidTransport();
    SetU32(&b, 8, FCC("xyz "));
    rows.push_back({"another network type", b, -5402});
  }
  // These 14 bytes end inside the descriptor's head. Its size field ends at byte 28, so the record
  // must be refused before that field is read.
  rows.push_back({"shorter than a head", std::vector<uint8_t>(14, 0), -5402});
  {
    auto b = ValidTransport();
    const uint16_t nameLength = 500;  // runs past the descriptor
    std::memcpy(b.data() + 8 + 84, &nameLength, 2);
    rows.push_back({"a name beyond the descriptor", b, -5402});
  }
  HostAtomContainer none = Describe({});
  containers_.push_back(none);
  ASSERT_EQ(HostOpenDefaultComponent(FCC("conr"), FCC("rtp "), &ci_), 0);
  // Starts without a description, so the conductor has no streams and the count below reflects
  // just those added by the loop.
  ConductorInitParams p{kConductorDataNone, nullptr, 0, 0, nullptr, 0x20001, 0,
                        reinterpret_cast<ConductorTimeBase>(timeBase_), 600, nullptr, nullptr,
                        &Client::Proc, reinterpret_cast<uintptr_t>(&client_)};
  ASSERT_EQ(ConductorInitialize(ci_, &p), 0);
  uint32_t id = 500;
  uint32_t made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamSpec spec;
    spec.rawTransport = row.bytes;
    HostAtomContainer c = Describe({spec});
    containers_.push_back(c);
    HostAtom pres = 0;
    PresDesc_FindPres(c, &pres);
    // Finds the first stream atom, as the index counts from 1. The conductor gets a container and
    // an atom in it, which is why the container is kept until TearDown.
    ConductorAtomData data{c, HostAtomFindChildByIndex(c, pres, kPresStreamAtom, 1, nullptr)};
    // The id moves on for refused rows too, so an accepted stream cannot collide with an earlier
    // attempt.
    EXPECT_EQ(ConductorNewStream(ci_, ++id, kConductorDataAtoms, &data, 8, 0), row.expected);
    if (row.expected == 0) ++made;
    uint32_t count = 0;
    ConductorGetStreamCount(ci_, &count);
    EXPECT_EQ(count, made);  // a refused stream leaves no record behind
  }
  EXPECT_EQ(ConductorNewStream(ci_, ++id, FCC("rtsp"), nullptr, 0, 0), -5402);
  // Even the accepted streams have opened no RTP component, since that waits for preroll.
  EXPECT_TRUE(RTPOrder().empty());
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
TEST_F(RTPConductor, EventsOfTheRTPComponent) {
  StreamSpec clipped;
  clipped.clip = true;
  ASSERT_EQ(Start({clipped}), 0);
  const uint32_t id = Stream(0);
  Preroll();
  SetUp593(0, 6970);
  EXPECT_EQ(Rtp(0).Send(kRcvEventUnbound, 0, 0), 0);  // a stream without an RTP stream id
  Announce(0, 7);
  // The stream now has source id 7, so an event for id 0 no longer matches a stream and answers
  // -50.
  EXPECT_EQ(Rtp(0).Send(kRcvEventUnbound, 0, 0), -50);
  client_.Clear();

  // 599: the handler, configured (clip) and told.
  RTPStreamHandlerRecord changed{7, 0x4444};
  EXPECT_EQ(Rtp(0).Send(kRcvEventHandlerChanged, changed), 0);
  ASSERT_EQ(client_.Count(kConductorNoteStreamHandler), 1);
  EXPECT_EQ(client_.Last(kConductorNoteStreamHandler)->As<ConductorHandlerNote>().handler, 0x4444u);
  const Message* clip = Rtp(0).Last(kRcvMsgSetInfo);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->infoType, FCC("oclp"));
  HostRect r{};
  // The message carries a pointer as an integer, so the rectangle has to remain readable after the
  // event has returned.
  std::memcpy(&r, reinterpret_cast<const void*>(clip->infoValue), sizeof r);
  EXPECT_EQ(r.right, 40);
  // An event for a source nobody has.
  RTPStreamHandlerRecord stranger{8, 1};
  EXPECT_EQ(Rtp(0).Send(kRcvEventHandlerChanged, stranger), -50);
  // 603 twice: one status while prerolling.
  FirstPacket(0, 7);
  FirstPacket(0, 7);
  EXPECT_EQ(client_.Count(kConductorNoteStatus), 1);
  EXPECT_EQ(client_.Last(kConductorNoteStatus)->As<ConductorStatusNote>().kind, 12);
  // 601 and 602 are not the receive stream's: they pass on.
  const size_t notes = client_.notes.size();
  // A nonzero answer shows that the receive stream did not take the event, and the note count
  // shows it had no side effect.
  EXPECT_NE(Rtp(0).Send(601, 0, 0), 0);
  EXPECT_NE(Rtp(0).Send(602, 0, 0), 0);
  EXPECT_EQ(client_.notes.size(), notes);
  // 597: forget and bind the source again.
  EXPECT_EQ(Rtp(0).Send(kRcvEventSourceLost, 7, 4), 0);
  const std::vector<uint32_t> codes = Rtp(0).Codes();
  ASSERT_GE(codes.size(), 2u);
  // The old source must be forgotten with 516 before 513 binds again, so the order of the last two
  // messages is checked and not just their presence.
  EXPECT_EQ(codes[codes.size() - 2], 516u);
  EXPECT_EQ(codes.back(), 513u);
  RTPBindAgainRecord bind{};
  std::memcpy(&bind, Rtp(0).Last(513)->bytes.data(), sizeof bind);
  EXPECT_EQ(bind.rtpStreamId, 7u);
  EXPECT_EQ(bind.timeScale, 600u);
  EXPECT_EQ(bind.timeBase, timeBase_);
  // 598: the handler is gone.
  client_.Clear();
  EXPECT_EQ(Rtp(0).Send(kRcvEventHandlerGone, 7, 4), 0);
  // The handler note comes first and already carries 0, followed by the note that the source is
  // gone. The latter names the conductor's stream id, not the source id 7.
  EXPECT_EQ(client_.Codes(), (std::vector<std::string>{"stch", "stgn"}));
  EXPECT_EQ(client_.notes[0].As<ConductorHandlerNote>().handler, 0u);
  EXPECT_EQ(client_.notes[1].Id(), id);
}

TEST_F(RTPConductor, AnAnnouncedSourceWithAnErrorIsReportedAndTheStreamWaits) {
  ASSERT_EQ(Start({{}}), 0);
  Preroll();
  SetUp593(0, 6970);
  client_.Clear();
  Announce(0, 7, 0, -5408);
  // The error note precedes the one for the stream. No prepare message follows, so the stream
  // stays ready for another source.
  EXPECT_EQ(client_.Codes(), (std::vector<std::string>{"err ", "stcd"}));
  EXPECT_EQ(client_.notes[0].error, -5408);
  EXPECT_EQ(Rtp(0).Count(517), 0);
}

TEST_F(RTPConductor, WithoutTheAnySourceBitNoSourceIsTaken) {
  // The same flags as the default but without the low bit. The announcement is then passed over:
  // no note to the client and no prepare message.
  ASSERT_EQ(Start({{}}, kNoBuffer, 0x20000), 0);
  Preroll();
  SetUp593(0, 6970);
  client_.Clear();
  Announce(0, 7);
  EXPECT_EQ(client_.Count(kConductorNoteStreamAnnounced), 0);
  EXPECT_EQ(Rtp(0).Count(517), 0);
}

// ---------------------------------------------------------------------------
// The time map
// ---------------------------------------------------------------------------
Handle EditList(const std::vector<std::pair<int64_t, int64_t>>& edits) {
  // The list is a 4-byte count followed by entries of 20 bytes: duration, media time and rate at
  // offsets 0, 8 and 16. A media time of -1 makes the entry an empty segment.
  std::vector<uint8_t> b(4 + edits.size() * 20, 0);
  const uint32_t n = uint32_t(edits.size());
  std::memcpy(b.data(), &n, 4);
  for (size_t i = 0; i < edits.size(); ++i) {
    std::memcpy(b.data() + 4 + i * 20, &edits[i].first, 8);
    std::memcpy(b.data() + 4 + i * 20 + 8, &edits[i].second, 8);
    const Fixed one = kFixed1;
    std::memcpy(b.data() + 4 + i * 20 + 16, &one, 4);
  }
  // The bytes go into a new handle that the caller owns; here the fixture frees it in TearDown.
  return HostHandleFromBytes(b.data(), b.size());
}

TEST_F(RTPConductor, TheTimeMapPicksTheSegmentAndMarksTheFollowedOnes) {
  // Must be set before Start, which passes it on. In 600ths the segments cover 0 to 6000, then the
  // gap from 6000 to 12000, then 12000 to 18000.
  editList_ = EditList({{6000, 0}, {6000, -1}, {6000, 6000}});  // media, empty, media
  ASSERT_EQ(Start({{}}), 0);
  // Reads the segment from the latest set-info message and answers zeros if that message is of
  // another type. The value is a pointer sent as an integer.
  auto lastSegment = [&] {
    TimeMapSegment seg{};
    const Message* m = Rtp(0).Last(kRcvMsgSetInfo);
    if (m != nullptr && m->infoType == FCC("eent")) std::memcpy(&seg, reinterpret_cast<const void*>(m->infoValue), sizeof seg);
    return seg;
  };
  // 15 s falls in the gap: the next non-empty segment plays.
  Preroll(9000);
  SetUp593(0, 6970);
  Announce(0, 7);
  RTPStreamHandlerRecord changed{7, 0x4444};
  Rtp(0).Send(kRcvEventHandlerChanged, changed);  // configures 'eent'
  TimeMapSegment seg = lastSegment();
  EXPECT_EQ(seg.start, 12000);
  EXPECT_EQ(seg.mediaStart, 12000);
  EXPECT_EQ(seg.mediaEnd, 18000);
  // The flag 0x10000000 marks a segment followed by another non-empty one, so the last segment
  // lacks it. It shares a field with bit 0, which marks the segment itself as empty, so the two
  // are tested apart.
  EXPECT_EQ(seg.empty & 0x10000000, 0);
  // The start time lies in the segment: played from its start.
  EXPECT_EQ(Play(0).startTime, 12000u);

  // The first segment: followed by a non-empty one, still not empty.
  ConductorStop(ci_, 0, 0);
  // The stop before this is needed, as a preroll while prerolling is refused. No new handler event
  // is sent: the stream still knows its handler, and the preroll itself sends the new segment.
  Preroll(3000);
  seg = lastSegment();
  EXPECT_EQ(seg.start, 0);
  EXPECT_NE(seg.empty & 0x10000000, 0);
  EXPECT_EQ(seg.empty & 1, 0);
  // Its end (48) moves on to the next non-empty segment.
  EXPECT_EQ(Rtp(0).Send(48, 0, 0), 0);
  EXPECT_EQ(lastSegment().start, 12000);

  // After the last segment: 'pack' at once.
  ConductorStop(ci_, 0, 0);
  client_.Clear();
  // Counted after the stop, so that messages caused by stopping are not charged to the preroll.
  // Time 20000 lies past the last segment's end at 18000.
  const size_t sent = Rtp(0).got.size();
  Preroll(20000);
  ASSERT_EQ(client_.Count(kConductorNotePrerolled), 1);
  EXPECT_EQ(client_.Last(kConductorNotePrerolled)->error, 0);
  EXPECT_EQ(Rtp(0).got.size(), sent);
}

// ---------------------------------------------------------------------------
// Statistics and measures
// ---------------------------------------------------------------------------
TEST_F(RTPConductor, StatisticsWriteTheStartModeEntriesInOrder) {
  struct Row {
    FourCC kind;
    std::vector<FourCC> tags;
  };
  // Both modes begin with 'iomd' and end with the same three entries; the fixed wait adds 'iomf'
  // and 'iomw' in between.
  const std::vector<Row> rows = {
      {kWaitKindInstantOn, {FCC("iomd"), FCC("iomm"), FCC("ioma"), FCC("iome"), FCC("iomt")}},
      {kWaitKindWall, {FCC("iomd"), FCC("iomf"), FCC("iomw"), FCC("ioma"), FCC("iome"), FCC("iomt")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Code(row.kind));
    if (ci_) HostCloseComponent(ci_);
    if (wait_) WaitTimeRecord_Release(wait_);
    UseWait(row.kind, 1000, 1000);
    ASSERT_EQ(Start({{}}), 0);
    // Start chose the policy again, so the row's own is restored before the statistics are read.
    if (row.kind == kWaitKindWall) InitWaitTimeRecord(wait_, 1000, kWaitReasonNone);
    if (row.kind == kWaitKindInstantOn) InitInstantOnRecord(wait_, 1000);
    HostAtomContainer c = nullptr;
    ASSERT_EQ(HostNewAtomContainer(&c), 0);
    containers_.push_back(c);
    LMSStatRequest q{FCC("all "), c, kHostAtomRoot, kStatWriteName};
    for (int pass = 0; pass < 2; ++pass) {  // a second update writes into the same atoms
      ASSERT_EQ(ConductorGetInfo(ci_, 0, FCC("stat"), &q), 0);
    }
    // The stream's atom carries the stream id as its atom id. After two passes there must still be
    // one such atom, or each update would be adding duplicates.
    const HostAtom strm = HostAtomFindChildByID(c, kHostAtomRoot, FCC("strm"), Stream(0), nullptr);
    ASSERT_NE(strm, 0);
    EXPECT_EQ(HostAtomCountChildrenOfType(c, kHostAtomRoot, FCC("strm")), 1);
    std::vector<FourCC> tags;
    HostAtom child = 0;
    // The same variable is the position and the result. It starts at 0 for the first child, and
    // the walk ends on an error or when 0 comes back.
    while (HostAtomNextChildAnyType(c, strm, child, &child) == 0 && child != 0) {
      FourCC type = 0;
      uint32_t atomId = 0;
      HostAtomGetTypeAndID(c, child, &type, &atomId);
      tags.push_back(type);
    }
    EXPECT_EQ(tags, row.tags);
    const HostAtom first = HostAtomFindChildByIndex(c, strm, FCC("iomd"), 1, nullptr);
    const HostAtom name = HostAtomFindChildByIndex(c, first, FCC("name"), 1, nullptr);
    int32_t size = 0;
    Ptr text = nullptr;
    // The pointer refers to memory inside the container, so the container stays locked until the
    // text has been compared. The text is read by its size, not by a terminating zero.
    HostAtomLockContainer(c);
    ASSERT_EQ(HostAtomGetDataPointer(c, name, &size, &text), 0);
    EXPECT_EQ(std::string(text, size_t(size)), "start mode");
    HostAtomUnlockContainer(c);
  }
}

TEST_F(RTPConductor, TrafficWaitAndRemainingBufferComeFromTheFirstPacket) {
  lmstest::Host().SetManualClock(true, 50'000'000);
  ASSERT_EQ(Start({{}}), 0);
  uint32_t remaining = 0;
  ASSERT_EQ(ConductorGetInfo(ci_, 0, FCC("btms"), &remaining), 0);
  // Before a packet has arrived nothing counts down, so the whole 3 s default is reported, in
  // microseconds.
  EXPECT_EQ(remaining, 3'000'000u);
  Preroll();
  SetUp593(0, 6970);
  Announce(0, 7);
  FirstPacket(0, 7);
  lmstest::Host().AdvanceClock(1'250'000);
  // Setting 'csur' takes the time since the first packet, and reading it gives that span in
  // milliseconds: 1,250,000 microseconds become 1250.
  ASSERT_EQ(ConductorSetInfo(ci_, 0, FCC("csur"), nullptr), 0);
  int32_t traffic = 0;
  ASSERT_EQ(ConductorGetInfo(ci_, 0, FCC("csur"), &traffic), 0);
  EXPECT_EQ(traffic, 1250);
  ASSERT_EQ(ConductorGetInfo(ci_, 0, FCC("btms"), &remaining), 0);
  // The rest is 3,000,000 - 1,250,000 = 1,750,000.
  EXPECT_EQ(remaining, 1'750'000u);
  lmstest::Host().AdvanceClock(5'000'000);
  ASSERT_EQ(ConductorGetInfo(ci_, 0, FCC("btms"), &remaining), 0);
  // By now 6.25 s have passed against a 3 s buffer. The result is unsigned, so it must stop at 0
  // and not wrap to a huge value.
  EXPECT_EQ(remaining, 0u);
  uint64_t first = 0;
  EXPECT_EQ(ConductorGetInfo(ci_, Stream(0), FCC("csut"), &first), 0);
  // This is the clock's reading at the first packet, not a span, so the later clock steps leave it
  // unchanged.
  EXPECT_EQ(first, 50'000'000u);
}

}  // namespace

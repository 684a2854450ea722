// The SHOUTcast conductor driven directly, with the library's own base
// conductor, MP3 probe and sound handler, against the scripted ICY server:
// when preroll is acknowledged, the flow control marks, a second preroll,
// and a start without a preroll.

#include "tests/control/icy_conductor_rig.h"

namespace {

using icyrig::IcyConductor;
using icyrig::Note;

// At line rate the preroll is acknowledged 3 seconds after the first
// audio; when the server sends much faster, once 8 seconds are queued.
TEST_F(IcyConductor, PrerollIsAcknowledgedAfterTheBufferTimeOrAtTheHighMark) {
  struct Case {
    int rate;
    double earliest, latest;
  };
  for (const Case& c : {Case{16000, 2.8, 6.0}, Case{400000, 0.0, 2.5}}) {
    SCOPED_TRACE(c.rate);
    peers::IcyServerOptions o;
    o.rate = c.rate;
    peers::IcyServer server(dir_.path(), tone_, o);
    ASSERT_TRUE(server.up());
    notes_.clear();
    Open(server.URL("/live"));
    Preroll(0);
    ASSERT_TRUE(RunUntil(kConductorNotePrerolled, 10));
    const Note* pack = Find(kConductorNotePrerolled);
    EXPECT_EQ(pack->error, 0);
    EXPECT_GE(pack->at, c.earliest);
    EXPECT_LE(pack->at, c.latest);
    // The stream and its handler were announced before, in order.
    ASSERT_NE(Find(kConductorNoteStreamHandler), nullptr);
    EXPECT_LT(Find(kConductorNoteStreamNew)->at, pack->at + 1e-9);
    HostCloseComponent(c_);
    c_ = 0;
  }
}

// Reading pauses once more than 8 s are queued, and never when the debug
// key turns the level check off.
TEST_F(IcyConductor, FlowControlPausesAboveTheHighMarkUnlessTurnedOff) {
  for (const char* key : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(key ? key : "(default)");
    lmstest::Host().SetDebugKey("icy_check_shlevels", key);
    peers::IcyServerOptions o;
    o.rate = 200000;
    peers::IcyServer server(dir_.path(), tone_, o);
    ASSERT_TRUE(server.up());
    notes_.clear();
    Open(server.URL("/live"));
    Preroll(0);
    ASSERT_TRUE(RunUntil(kConductorNotePrerolled, 10));
    RunFor(2.0);
    const ShoutCastPauseCounts p = Pauses();
    if (key == nullptr)
      EXPECT_GE(p.paused, 1u);
    else
      EXPECT_EQ(p.paused, 0u);
    HostCloseComponent(c_);
    c_ = 0;
  }
}

// A second preroll at another time is acknowledged at once on the same
// connection (the recorded time stays); at the recorded time it connects
// again. Stop answers 'xack'.
TEST_F(IcyConductor, ASecondPrerollAndStop) {
  peers::IcyServer server(dir_.path(), tone_);
  ASSERT_TRUE(server.up());
  Open(server.URL("/live"));
  Preroll(0);
  ASSERT_TRUE(RunUntil(kConductorNotePrerolled, 10));
  size_t mark = notes_.size();
  Preroll(600);
  const Note* again = Find(kConductorNotePrerolled, mark);
  ASSERT_NE(again, nullptr);  // at once, inside the call
  EXPECT_EQ(again->error, 0);
  RunFor(0.3);
  EXPECT_EQ(GETs(server), 1);
  mark = notes_.size();
  Preroll(0);
  EXPECT_EQ(Find(kConductorNotePrerolled, mark), nullptr);
  ASSERT_TRUE(RunUntil(kConductorNotePrerolled, 10, mark));
  EXPECT_EQ(Find(kConductorNotePrerolled, mark)->error, 0);
  EXPECT_EQ(GETs(server), 2);
  mark = notes_.size();
  ASSERT_EQ(ConductorStop(c_, 0, 0), 0);
  ASSERT_NE(Find(kConductorNoteStopped, mark), nullptr);
  EXPECT_EQ(Find(kConductorNoteStopped, mark)->error, 0);
}

// Start without a preroll connects by itself and is acknowledged.
TEST_F(IcyConductor, StartWithoutPrerollConnects) {
  peers::IcyServer server(dir_.path(), tone_);
  ASSERT_TRUE(server.up());
  Open(server.URL("/live"));
  ASSERT_EQ(ConductorStart(c_, 0, 0), 0);
  ASSERT_TRUE(RunUntil(kConductorNoteStarted, 10));
  EXPECT_EQ(Find(kConductorNoteStarted)->error, 0);
  EXPECT_EQ(GETs(server), 1);
}

}  // namespace

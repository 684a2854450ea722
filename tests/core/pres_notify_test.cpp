// The presentation's notification handler, the instant-on wait, the
// duration callback, clock following and the presentation idle, driven by
// the test conductor.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/library.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "core/wait_policy.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/host_env.h"

namespace {

namespace tc = testconductor;

// Collects the codes the client callback receives, in arrival order. SetUp and Make both empty it,
// so a test sees the notes its own steps caused and not those sent while the presentation was
// being created.
std::vector<FourCC> gCodes;
int32_t Client(int32_t, FourCC code, void*, uintptr_t) {
  gCodes.push_back(code);
  return 0;
}

class PresNotify : public ::testing::Test {
 protected:
  // The clock is put under manual control so that waits and durations pass when a test calls
  // AdvanceClock, not with real time. It starts at 1000000 rather than zero, and the tests'
  // arithmetic treats it as microseconds.
  void SetUp() override {
    lmstest::Host().UnregisterAll();
    lmstest::Host().SetManualClock(true, 1000000);
    tc::Register();
    gCodes.clear();
  }
  // Disposes the head of the list until none is left, which ends because disposal unlinks the
  // record. This comes before UnregisterAll because disposal still calls into the test conductor.
  void TearDown() override {
    while (*LMSGetPresentationList() != nullptr) LMSDisposePresentation((*LMSGetPresentationList())->id, 0);
    lmstest::Host().SetManualClock(false, 0);
    lmstest::Host().UnregisterAll();
  }
  // Version 2 is needed for the caller's wait record to be taken over; version 1 ignores it.
  // Creation itself sends notes to the client, so the codes are cleared afterwards.
  LMSPresentationRecord* Make(uint32_t flags = kPresFlagReceive | kPresFlagNoView, WaitTimeRecord* wait = nullptr) {
    LMSNewPresentationParams p{};
    p.version = 2;
    p.flags = flags;
    p.proc = &Client;
    p.waitTime = wait;
    uint32_t id = 0;
    EXPECT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &p, &id), 0);
    gCodes.clear();
    return LMSPresFind(id);
  }
  lmstest::HostEnvironment env_;
};

// Each case forces a play state, sends one acknowledgement and reads the state that results. An
// error on 'pack' drops a prerolling presentation to idle but leaves a playing one alone, and a
// 'sack' that no start request is waiting for changes nothing.
TEST_F(PresNotify, PlayStateAcknowledgements) {
  struct Case {
    FourCC code;
    uint32_t before;
    int32_t error;
    uint32_t after;
  } cases[] = {
      {FCC("pack"), kPresPrerolling, 0, kPresPrerolled}, {FCC("pack"), kPresPrerolling, -1, kPresIdle},
      {FCC("pack"), kPresPlaying, -1, kPresPlaying},     {FCC("sack"), kPresStartRequested, 0, kPresPlaying},
      {FCC("sack"), kPresStartRequested, -1, kPresIdle}, {FCC("sack"), kPresPrerolled, 0, kPresPrerolled},
  };
  LMSPresentationRecord* p = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " " << c.error);
    p->playState = c.before;
    gCodes.clear();
    tc::Notify(c.error, c.code, nullptr);
    EXPECT_EQ(p->playState, c.after);
    EXPECT_EQ(gCodes, std::vector<FourCC>{c.code});  // the client always hears it
  }
  // A started presentation's time base runs and the conductor gets rate 1.
  EXPECT_EQ(HostTimeBaseGetRate(p->timeBase), kFixed1);
  // These checks run after the whole table, so the rate set by the successful start in the fourth
  // case also has to outlast the failed start and the stray 'sack' behind it.
  ASSERT_NE(tc::LastCall(kConductorSetRateSelect), nullptr);
  EXPECT_EQ(tc::LastCall(kConductorSetRateSelect)->slots[0], uintptr_t(kFixed1));
}

// With a wall wait the client hears the status in both cases tried. With instant-on and no view,
// code 7 is held back until the wait has finished. With instant-on and a view, code 7 stays with
// the view even after the wait, while 52 and 0 get through.
TEST_F(PresNotify, StatusPassesToTheClientByWaitKindAndCode) {
  WaitTimeRecord* inst = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&inst), 0);
  inst->kind = kWaitKindInstantOn;
  WaitTimeRecord* wall = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&wall), 0);
  wall->kind = kWaitKindWall;
  struct Case {
    bool instantOn, view, waitFinished;
    int32_t code;
    bool passes;
  } cases[] = {
      {true, true, true, 7, false},  {true, true, true, 52, true},   {true, true, false, 0, true},
      {true, false, false, 7, false}, {true, false, true, 7, true},  {false, false, false, 7, true},
      {false, true, false, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.instantOn << c.view << c.waitFinished << " " << c.code);
    // The wait kind comes from the record given at creation, so each case needs a new
    // presentation. Leaving out kPresFlagNoView gives it a view of its own.
    LMSPresentationRecord* p = Make(kPresFlagReceive | (c.view ? 0 : kPresFlagNoView), c.instantOn ? inst : wall);
    p->waitFinished = c.waitFinished;
    ConductorStatusNote note{c.code, nullptr, 0, nullptr};
    gCodes.clear();
    tc::Notify(0, FCC("stat"), &note);
    EXPECT_EQ(!gCodes.empty(), c.passes);
    if (c.view) {
      EXPECT_NE(note.text, nullptr);  // empty texts become the record buffers
    }
    LMSDisposePresentation(p->id, 0);
  }
  // Drops the test's own references. The presentations gave theirs back when they were disposed
  // inside the loop.
  WaitTimeRecord_Release(inst);
  WaitTimeRecord_Release(wall);
}

// 42.25 is exact in binary, so it is a true tie between 42.2 and 42.3, and the lower, even digit
// is expected. In the second text 32 characters stand before ^0, so the 32-byte buffer is full
// before the number is reached: 31 characters and the terminator remain.
TEST_F(PresNotify, ProgressFormatsWithOneDecimal) {
  char out[32];
  LMSPresFormatProgress("Buffering ^0%", 42.25, out, sizeof out);
  EXPECT_STREQ(out, "Buffering 42.2%");
  LMSPresFormatProgress("A very long status text that is ^0 here", 1.0, out, sizeof out);
  EXPECT_EQ(std::strlen(out), 31u);
}

// An indefinite duration must arm nothing. The finite one is 1200 units at 600 per second, so 2 s:
// idling at 1.9 s reports nothing, and idling at 2.1 s reports kPresNoteDone and disarms the
// callback.
TEST_F(PresNotify, DurationSchedulesOnceFiniteAndReportsTheEnd) {
  LMSPresentationRecord* p = Make();
  ConductorDurationNote live{0, 600, kConductorDurationIndefinite};
  tc::Notify(0, FCC("dura"), &live);
  EXPECT_FALSE(p->durationKnown);
  EXPECT_EQ(p->durationCallback, nullptr);
  ConductorDurationNote d{0, 600, 1200};  // 2 s
  tc::Notify(0, FCC("dura"), &d);
  EXPECT_TRUE(p->durationArmed);
  // No start was acknowledged here, so the time base is set running by hand; at rate 0 it would
  // never reach the end of the duration.
  HostTimeBaseSetRate(p->timeBase, kFixed1);
  lmstest::Host().AdvanceClock(1900000);
  gCodes.clear();
  LMSPresIdle(p->id, nullptr);
  EXPECT_TRUE(gCodes.empty());
  lmstest::Host().AdvanceClock(200000);
  LMSPresIdle(p->id, nullptr);
  EXPECT_EQ(gCodes, std::vector<FourCC>{kPresNoteDone});
  EXPECT_FALSE(p->durationArmed);
}

// The first field of a clock note is the stream that owns the clock and the second is the clock,
// where 0 means it is gone. Stream 12 comes second, so neither its clock nor the loss of it
// touches the time base; the loss of stream 11's clock clears both master clock and owner.
TEST_F(PresNotify, OnlyTheFirstClockIsFollowed) {
  LMSPresentationRecord* p = Make();
  ConductorClockNote a{11, 0xA0, 0}, b{12, 0xB0, 0}, bGone{12, 0, 0}, aGone{11, 0, 0};
  tc::Notify(0, FCC("clok"), &a);
  tc::Notify(0, FCC("clok"), &b);
  EXPECT_EQ(HostTimeBaseGetMasterClock(p->timeBase), 0xA0u);
  tc::Notify(0, FCC("clok"), &bGone);
  EXPECT_EQ(p->clockOwner, 11u);
  tc::Notify(0, FCC("clok"), &aGone);
  EXPECT_EQ(HostTimeBaseGetMasterClock(p->timeBase), 0u);
  EXPECT_EQ(p->clockOwner, 0u);
}

// A 'mnst' request is answered in place: the handler writes the new stream id into the note, and
// the conductor is told the same id. Later notes find the stream by that id.
TEST_F(PresNotify, StreamsFromRequestsHandlersAndGone) {
  LMSPresentationRecord* p = Make();
  ConductorNewStreamRequest req{FCC("vide"), nullptr, 0, 0, 0, 0};
  tc::Notify(0, FCC("mnst"), &req);
  ASSERT_NE(req.streamId, 0u);
  EXPECT_EQ(tc::LastCall(kConductorNewStreamSelect)->slots[0], req.streamId);
  ConductorHandlerNote h{req.streamId, 0x99};
  tc::Notify(0, FCC("stch"), &h);
  // Element indexes start at 1, so this is the first and only stream.
  EXPECT_EQ(static_cast<LMSPresStreamPair*>(DynArray_ElementPtr(&p->streams, 1))->handler, 0x99u);
  // When the conductor refuses the stream, the id in the request must come back as 0 and no
  // half-made entry may stay in the list, so the count remains 1.
  tc::S().answer[kConductorNewStreamSelect] = -5400;
  ConductorNewStreamRequest refused{FCC("soun"), nullptr, 0, 0, 0, 0};
  tc::Notify(0, FCC("mnst"), &refused);
  EXPECT_EQ(refused.streamId, 0u);
  EXPECT_EQ(p->streams.count, 1u);
  ConductorStreamNote gone{req.streamId};
  tc::Notify(0, FCC("stgn"), &gone);
  EXPECT_EQ(p->streams.count, 0u);
}

// Id 0 idles all presentations, so three idle calls are expected. The result flags start at 0xFF
// to show that they are reset before the answers are collected.
TEST_F(PresNotify, IdleOfAllCollectsResultFlagsAndEndsTheWait) {
  WaitTimeRecord* inst = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&inst), 0);
  inst->kind = kWaitKindInstantOn;
  LMSPresentationRecord* a = Make();
  LMSPresentationRecord* b = Make(kPresFlagReceive | kPresFlagNoView, inst);
  Make();
  (void)a;
  b->waiting = 1;
  b->waitFinished = 0;
  b->waitStart = HostMicrosecondClock();
  tc::Notify(0, FCC("nbrm"), nullptr);  // the last made is the conductor's; set b's by hand
  // With both limits at 0, the 1000 microseconds added below are already past the end of the wait,
  // so a single idle has to finish it.
  b->waitTimeMs = 0;
  b->waitCapMs = 0;
  lmstest::Host().AdvanceClock(1000);
  LMSPresIdleRecord r{0, 0, 0, 0xFF};
  LMSPresIdle(0, &r);
  EXPECT_EQ(tc::CountCalls(kConductorIdleSelect), 3);
  EXPECT_EQ(r.resultFlags, 0u);
  EXPECT_FALSE(b->waiting);
  EXPECT_TRUE(b->waitFinished);
  WaitTimeRecord_Release(inst);
}

}  // namespace

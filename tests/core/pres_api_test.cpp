// The presentation API: lookups, the play-state table with its failure
// path, stream-0 keep rules and the rate stored only on success.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/library.h"
#include "core/lmsd_table.h"
#include "core/pres_api.h"
#include "core/presentation.h"
#include "core/wait_policy.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/host_env.h"

namespace {

namespace tc = testconductor;

// One notification as the client received it. The tests compare the error and the four-character
// code, which together tell a refused call from a failing conductor.
struct Event {
  int32_t error;
  FourCC code;
};
std::vector<Event> gEvents;
// The callback has no state of its own, so it appends to the global list in order of arrival.
// Tests clear that list right before the call they watch.
int32_t Client(int32_t error, FourCC code, void*, uintptr_t) {
  gEvents.push_back({error, code});
  return 0;
}

// Each test starts with one presentation on the recording test conductor, holding one video stream
// and no view. The conductor's scripted answers and recorded calls are reached through tc, the
// client's notifications through gEvents.
class PresApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Earlier registrations are dropped first, so that the presentation opened below finds the
    // test conductor and nothing left from another test.
    lmstest::Host().UnregisterAll();
    tc::Register();
    LMSNewPresentationParams p{};
    p.version = 1;
    p.flags = kPresFlagReceive | kPresFlagNoView;
    p.proc = &Client;
    ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &p, &id_), 0);
    ASSERT_EQ(LMSPresNewStream(id_, FCC("vide"), nullptr, 0, 0, &stream_), 0);
    // Whatever was reported while the presentation and stream were made is discarded, so the tests
    // count their own notifications alone.
    gEvents.clear();
  }
  // The head of the list is read again on each pass because disposing removes the record it points
  // to. Presentations go before the components are unregistered, while their conductor is still
  // there to be closed.
  void TearDown() override {
    while (*LMSGetPresentationList() != nullptr) LMSDisposePresentation((*LMSGetPresentationList())->id, 0);
    lmstest::Host().UnregisterAll();
  }
  // Gives direct access to the live record, which lets a test force a state or read a field that
  // no getter was asked for. It looks the record up afresh on each use.
  LMSPresentationRecord* P() { return LMSPresFind(id_); }
  lmstest::HostEnvironment env_;
  uint32_t id_ = 0, stream_ = 0;
};

// Runs preview, preroll and start from each of the states 0 to 5. A permitted call changes the
// state and sends nothing. A refused one leaves the state alone and reports -5401 with the code
// that belongs to the call.
TEST_F(PresApi, PlayStateTable) {
  const int64_t t = 0;
  struct Call {
    const char* name;
    uint32_t state;
    FourCC note;
    // The captureless lambdas convert to one plain function pointer type, which hides that preview
    // and preroll take a time and a rate while start takes neither.
    LMSErr (*run)(uint32_t, uint32_t, const int64_t*);
  } calls[] = {
      {"preview", kPresPreviewing, FCC("pvak"),
       [](uint32_t p, uint32_t s, const int64_t* t) { return LMSPresPreview(p, s, t, kFixed1, 0); }},
      {"preroll", kPresPrerolling, FCC("pack"),
       [](uint32_t p, uint32_t s, const int64_t* t) { return LMSPresPreroll(p, s, t, kFixed1, 0); }},
      {"start", kPresStartRequested, FCC("sack"), [](uint32_t p, uint32_t s, const int64_t*) { return LMSPresStart(p, s, 0); }},
  };
  for (const Call& c : calls) {
    for (uint32_t before = 0; before <= 5; ++before) {
      SCOPED_TRACE(testing::Message() << c.name << " from " << before);
      // States 0 and 3 permit all three calls, and state 1 permits preroll and start but not
      // preview. From 1, preview therefore leaves 1 and sends -5401 with 'pvak', while preroll
      // moves on to kPresPrerolling. States 2, 4 and 5 permit none.
      const bool allowed = before == 0 || before == 3 || (before == 1 && c.state != kPresPreviewing);
      // The state is written straight into the record, so each case starts from its own number and
      // does not depend on how the previous call ended.
      P()->playState = before;
      gEvents.clear();
      // The call answers 0 in refused cases too. A caller that looks at the result alone would
      // miss the refusal, which arrives through the notification.
      EXPECT_EQ(c.run(id_, 0, &t), 0);
      EXPECT_EQ(P()->playState, allowed ? c.state : before);
      if (allowed) {
        EXPECT_TRUE(gEvents.empty());
      } else {
        // This one is an ASSERT because the next lines index the first event and must not run on
        // an empty list.
        ASSERT_EQ(gEvents.size(), 1u);
        EXPECT_EQ(gEvents[0].error, -5401);
        EXPECT_EQ(gEvents[0].code, c.note);
      }
    }
  }
  // A refusing conductor: the state goes back and the client hears it.
  tc::S().answer[kConductorStartSelect] = -9;
  // Start is permitted from this state, so the failure below has to come from the conductor's -9
  // and not from the state check.
  P()->playState = kPresPrerolled;
  gEvents.clear();
  EXPECT_EQ(LMSPresStart(id_, 0, 0), 0);
  EXPECT_EQ(P()->playState, kPresPrerolled);
  ASSERT_EQ(gEvents.size(), 1u);
  EXPECT_EQ(gEvents[0].error, -9);
  // An unknown presentation has no client to notify, so here the error is the return value itself.
  EXPECT_EQ(LMSPresStart(12345, 0, 0), -50);
}

// Shows how the pair of presentation and stream is resolved. Presentation 0 means that the stream
// decides, an unknown stream fails with or without a valid presentation, and an unknown
// presentation fails even with stream 0.
TEST_F(PresApi, ResolveRules) {
  uint8_t on = 0;
  EXPECT_EQ(LMSPresGetEnable(0, stream_, &on), 0);      // found by its stream
  EXPECT_EQ(LMSPresGetEnable(0, 999, &on), -50);
  EXPECT_EQ(LMSPresGetEnable(id_, 999, &on), -50);
  EXPECT_EQ(LMSPresGetEnable(77, 0, &on), -50);
  EXPECT_EQ(LMSPresGetStreamPresentation(stream_), id_);
  // Stream indexes start at 1. This presentation has a single stream, so index 2 is past the end
  // and gives 0 and not an error code.
  EXPECT_EQ(LMSPresGetIndexedStream(id_, 1), stream_);
  EXPECT_EQ(LMSPresGetIndexedStream(id_, 2), 0u);
  // The reverse lookup goes from conductor instance to presentation id, and 0 stands for no match.
  EXPECT_EQ(LMSPresFindByConductor(tc::S().instance), id_);
  EXPECT_EQ(LMSPresFindByConductor(0x7777), 0u);
  EXPECT_EQ(LMSPresNotImplemented(0, 0, 0, 0), -5405);
  Handle h = nullptr;
  EXPECT_EQ(LMSPresGetInfo(id_, stream_, FCC("elst"), &h), -50);
}

// Setting for stream 0 both stores the value in the presentation and passes it on, whereas getting
// it back for stream 0 makes no conductor call. The call counters are what tell the two paths
// apart, since the values alone could come from either.
TEST_F(PresApi, StreamZeroGettersKeepAndOthersForward) {
  HostRgnHandle clip = HostNewRegion();
  // The rectangle's members are top, left, bottom and right, so the region is 10 high and 20 wide.
  // Unequal sides would expose swapped coordinates below.
  const HostRect r{0, 0, 10, 20};
  HostRectRegion(clip, &r);
  ASSERT_EQ(LMSPresSetClip(id_, 0, clip), 0);
  EXPECT_EQ(tc::CountCalls(kConductorSetClipSelect), 1);
  // The getter fills a region that the caller made, which is why this test creates two regions and
  // frees both at the end.
  HostRgnHandle got = HostNewRegion();
  ASSERT_EQ(LMSPresGetClip(id_, 0, got), 0);
  EXPECT_EQ(tc::CountCalls(kConductorGetClipSelect), 0);
  HostRect bounds{};
  HostRegionBounds(got, &bounds);
  EXPECT_EQ(bounds.bottom, 10);
  EXPECT_EQ(bounds.right, 20);
  int16_t l = 0, rr = 0;
  LMSPresSetVolumes(id_, 0, 100, 200);
  LMSPresGetVolumes(id_, 0, &l, &rr);
  EXPECT_EQ(l, 100);
  EXPECT_EQ(rr, 200);
  EXPECT_EQ(tc::CountCalls(kConductorGetVolumesSelect), 0);
  // The same getter with a real stream does reach the conductor, so its count rises from 0 to 1.
  LMSPresGetVolumes(id_, stream_, &l, &rr);
  EXPECT_EQ(tc::CountCalls(kConductorGetVolumesSelect), 1);
  HostFreeRegion(clip);
  HostFreeRegion(got);
}

// The conductor's answer decides whether a new rate is kept. After the refused 2.0 the getter
// still gives 1.0, and after the accepted 0.5 it gives 0.5.
TEST_F(PresApi, RateIsStoredOnlyOnSuccess) {
  tc::S().answer[kConductorSetPreferredRateSelect] = -5405;
  EXPECT_EQ(LMSPresSetRate(id_, 2 * kFixed1, 0), -5405);
  // Seeded with 0, so the comparison with 1.0 also proves that the getter wrote its output.
  Fixed rate = 0;
  LMSPresGetRate(id_, &rate);
  EXPECT_EQ(rate, kFixed1);
  tc::S().answer[kConductorSetPreferredRateSelect] = 0;
  EXPECT_EQ(LMSPresSetRate(id_, kFixed1 / 2, 0), 0);
  LMSPresGetRate(id_, &rate);
  EXPECT_EQ(rate, kFixed1 / 2);
}

// Covers the effects of stop on the state, the time base and the conductor, and then how setting
// the time treats negative and positive values.
TEST_F(PresApi, StopAndInvalidate) {
  // Playing is simulated by setting the state and the time base's rate by hand, which gives stop
  // something to undo without a real start.
  P()->playState = kPresPlaying;
  HostTimeBaseSetRate(P()->timeBase, kFixed1);
  // The conductor's failure must not come through: the invalidate below still answers 0.
  tc::S().answer[kConductorInvalidateSelect] = -5400;
  EXPECT_EQ(LMSPresInvalidate(id_, nullptr), 0);
  EXPECT_EQ(LMSPresStop(id_, 0, 0), 0);
  EXPECT_EQ(P()->playState, kPresIdle);
  EXPECT_EQ(HostTimeBaseGetRate(P()->timeBase), 0);
  // The pointer is checked with an ASSERT first, because the next line reads through it. The rate
  // that stop sends is the first slot.
  ASSERT_NE(tc::LastCall(kConductorSetRateSelect), nullptr);
  EXPECT_EQ(tc::LastCall(kConductorSetRateSelect)->slots[0], 0u);
  // A negative time moves the start time there too; a positive one not.
  const int64_t minus = -600;
  EXPECT_EQ(LMSPresSetTime(id_, &minus), 0);
  // Times are read back in the presentation's own scale, so -600 and 1200 compare directly without
  // conversion.
  const HostTimeScale scale = HostTimeScale(P()->timeScale);
  EXPECT_EQ(HostTimeBaseGetTime(P()->timeBase, scale, nullptr), -600);
  EXPECT_EQ(HostTimeBaseGetStartTime(P()->timeBase, scale, nullptr), -600);
  EXPECT_EQ(LMSPresSetTime32(id_, 1200), 0);
  EXPECT_EQ(HostTimeBaseGetTime(P()->timeBase, scale, nullptr), 1200);
  // The start time is still the -600 from the call before, although the current time has moved to
  // 1200.
  EXPECT_EQ(HostTimeBaseGetStartTime(P()->timeBase, scale, nullptr), -600);
}

// Follows the reference counts through four settings. Record a goes from 1 to 2 when set, stays at
// 2 when set again, and falls to 1 when b replaces it. Record b goes from 1 to 2 and back to 1
// when null clears the field.
TEST_F(PresApi, WaitPolicyRecordIsRetainedReplacedAndForwarded) {
  WaitTimeRecord* a = nullptr;
  WaitTimeRecord* b = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&a), 0);
  ASSERT_EQ(WaitTimeRecord_New(&b), 0);
  // The info call takes the address of a variable holding the record pointer, so the test changes
  // this variable between calls and passes the same address.
  WaitTimeRecord* given = a;
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(P()->waitTime, a);
  EXPECT_EQ(a->refCount, 2u);
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(a->refCount, 2u) << "the same record is not retained twice";
  given = b;
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(P()->waitTime, b);
  EXPECT_EQ(a->refCount, 1u);
  EXPECT_EQ(b->refCount, 2u);
  given = nullptr;
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(P()->waitTime, nullptr);
  EXPECT_EQ(b->refCount, 1u);
  // All four settings reach the conductor, including the repeated record and the null, even though
  // the repeat changes no count.
  EXPECT_EQ(tc::CountCalls(kConductorSetInfoSelect), 4);
  // Each record is down to the test's own reference by now, so these releases give up the last
  // ones.
  WaitTimeRecord_Release(a);
  WaitTimeRecord_Release(b);
}

// Checks that the conductor sees the stream in the first slot followed by the arguments, and that
// its result returns to the caller. The last part covers a presentation that has no conductor.
TEST_F(PresApi, ForwardsReachTheConductorWithTheStreamFirst) {
  uint32_t flags = 0;
  tc::S().answer[kConductorGetStreamFlagsSelect] = -77;
  // Presentation 0 is passed on purpose: the stream alone has to lead to the right conductor.
  EXPECT_EQ(LMSPresGetStreamFlags(0, stream_, &flags), -77) << "the conductor's result, unchanged";
  const tc::Call* call = tc::LastCall(kConductorGetStreamFlagsSelect);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->slots[0], stream_);
  EXPECT_EQ(LMSPresSetStreamFlags(id_, stream_, 1u << 22, 1u << 22), 0);
  // The record is fetched again for each selector, as the earlier pointer describes a different
  // call.
  call = tc::LastCall(kConductorSetStreamFlagsSelect);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->slots[0], stream_);
  EXPECT_EQ(call->slots[1], 1u << 22);
  uintptr_t result = 99;
  EXPECT_EQ(LMSPresGetStatusText(id_, 0, 1, 0, &result, 3, 4), 0);
  call = tc::LastCall(kConductorGetInfoSelect);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->slots[1], FCC("sttx"));
  EXPECT_EQ(result, 0u) << "the request's result word, untouched by this conductor";
  // Without a conductor every forward answers -5401.
  const ComponentInstance conductor = P()->conductor;
  // The instance is taken out of the live record for two calls and put back afterwards, so that
  // TearDown disposes a presentation that has its conductor again.
  P()->conductor = 0;
  EXPECT_EQ(LMSPresGetStreamFlags(0, stream_, &flags), -5401);
  EXPECT_EQ(LMSPresDisposeStream(stream_, 0), -5401);
  P()->conductor = conductor;
}

// ---- the forwarders, one table ----------------------------------------------

// The values each forwarder is called with (distinct, so the argument
// order shows) and where the getters write.
struct ForwardArgs {
  // The port and device are made-up addresses. They serve as recognisable values to compare, and
  // nothing in this test reads through them.
  HostPort port = reinterpret_cast<HostPort>(uintptr_t(0x1110));
  HostDevice device = reinterpret_cast<HostDevice>(uintptr_t(0x2220));
  HostMatrix matrix{};
  HostRGBColor color{0x1234, 0x5678, 0x9abc};
  int64_t first = 600, second = 1200;
  uint8_t value[4] = {1, 2, 3, 4};
  // outputs
  uint8_t flag = 0;
  HostPort outPort = nullptr;
  HostDevice outDevice = nullptr;
  HostMatrix outMatrix{};
  Fixed width = 0, height = 0;
  uint16_t mode = 0;
  HostRGBColor outColor{};
  Handle handle = nullptr;
  uint32_t word = 0, size = 0, propFlags = 0;
  FourCC type = 0;
  int16_t left = 0, right = 0;
  int64_t outFirst = 0, outSecond = 0;
};
// Pointers are compared as integers because the recorded slots are integers. A getter's expected
// slot is thus the address of its output field in ForwardArgs.
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
constexpr uintptr_t kAnySlot = ~uintptr_t(0);  // a pointer the routine makes itself

// What stream 0 does: forwarded like any stream, kept by the presentation
// and forwarded, or answered from the presentation alone.
enum class StreamZero { Forwarded, KeptAndForwarded, Answered };

// Describes one routine by the conductor selector it must reach, its treatment of stream 0, and
// how to call it and predict its slots. Both function pointers get the same ForwardArgs object,
// otherwise the addresses that slots returns would not match those passed by call.
struct ForwardRow {
  const char* routine;
  int16_t selector;
  StreamZero zero;
  LMSErr (*call)(uint32_t presentation, uint32_t stream, ForwardArgs& a);
  std::vector<uintptr_t> (*slots)(ForwardArgs& a);  // after the stream
  bool (*kept)(const ForwardArgs& a);  // for Answered: what stream 0 gave (null: nothing to check)
};

// Walks the whole table by name and skips slots that have none, since strcmp must not be given a
// null pointer.
bool InTable(const char* routine) {
  for (uint32_t slot = 0; slot < kLMSDSlotCount; ++slot)
    if (const char* name = LMSRoutineName(slot); name != nullptr && std::strcmp(name, routine) == 0) return true;
  return false;
}

// Runs each row twice, first with the real stream and then with stream 0, and compares the
// recorded slots with the row's prediction. It relies on one shared argument object and on the
// order of the rows, so a getter row can check what the setter row before it stored.
TEST_F(PresApi, EveryForwarderReachesItsSelectorWithItsArgumentsInOrder) {
  using A = ForwardArgs;
  using Z = StreamZero;
  // A setter has to stay ahead of its getter. LMSPresSetVolumes, for example, leaves 100 and 200
  // for stream 0, and the next row expects exactly those numbers without a conductor call.
  const ForwardRow rows[] = {
      // Kept for stream 0 and forwarded; the getters then answer stream 0
      // from what was kept.
      {"LMSPresSetEnable", kConductorSetEnableSelect, Z::KeptAndForwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresSetEnable(p, s, 0); }, [](A&) { return std::vector<uintptr_t>{0}; },
       nullptr},
      {"LMSPresGetEnable", kConductorGetEnableSelect, Z::Answered,
       [](uint32_t p, uint32_t s, A& a) { a.flag = 9; return LMSPresGetEnable(p, s, &a.flag); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.flag)}; }, [](const A& a) { return a.flag == 0; }},
      {"LMSPresSetPresenting", kConductorSetPresentingSelect, Z::KeptAndForwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresSetPresenting(p, s, 7); },
       [](A&) { return std::vector<uintptr_t>{7}; }, nullptr},
      {"LMSPresGetPresenting", kConductorGetPresentingSelect, Z::Answered,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetPresenting(p, s, &a.flag); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.flag)}; }, [](const A& a) { return a.flag == 7; }},
      {"LMSPresSetGraphicsPort", kConductorSetPortSelect, Z::KeptAndForwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresSetGraphicsPort(p, s, a.port, a.device); },
       [](A& a) { return std::vector<uintptr_t>{W(a.port), W(a.device)}; }, nullptr},
      {"LMSPresGetGraphicsPort", kConductorGetPortSelect, Z::Answered,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetGraphicsPort(p, s, &a.outPort, &a.outDevice); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.outPort), W(&a.outDevice)}; },
       [](const A& a) { return a.outPort == a.port && a.outDevice == a.device; }},
      {"LMSPresSetMatrix", kConductorSetMatrixSelect, Z::KeptAndForwarded,
       [](uint32_t p, uint32_t s, A& a) {
         // A scale of 3.0 differs from both zero and identity, so the getter row cannot pass on a
         // matrix that was never stored.
         a.matrix.matrix[0][0] = 3 * kFixed1;
         return LMSPresSetMatrix(p, s, &a.matrix);
       },
       [](A& a) { return std::vector<uintptr_t>{W(&a.matrix)}; }, nullptr},
      {"LMSPresGetMatrix", kConductorGetMatrixSelect, Z::Answered,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetMatrix(p, s, &a.outMatrix); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.outMatrix)}; },
       [](const A& a) { return a.outMatrix.matrix[0][0] == 3 * kFixed1; }},
      {"LMSPresSetDimensions", kConductorSetDimensionsSelect, Z::KeptAndForwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresSetDimensions(p, s, 320 * kFixed1, 240 * kFixed1); },
       [](A&) { return std::vector<uintptr_t>{uintptr_t(320 * kFixed1), uintptr_t(240 * kFixed1)}; }, nullptr},
      {"LMSPresGetDimensions", kConductorGetDimensionsSelect, Z::Answered,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetDimensions(p, s, &a.width, &a.height); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.width), W(&a.height)}; },
       [](const A& a) { return a.width == 320 * kFixed1 && a.height == 240 * kFixed1; }},
      {"LMSPresSetGraphicsMode", kConductorSetGraphicsModeSelect, Z::KeptAndForwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresSetGraphicsMode(p, s, 0x40, &a.color); },
       [](A& a) { return std::vector<uintptr_t>{0x40, W(&a.color)}; }, nullptr},
      {"LMSPresGetGraphicsMode", kConductorGetGraphicsModeSelect, Z::Answered,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetGraphicsMode(p, s, &a.mode, &a.outColor); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.mode), W(&a.outColor)}; },
       [](const A& a) { return a.mode == 0x40 && a.outColor.green == 0x5678; }},
      {"LMSPresSetVolumes", kConductorSetVolumesSelect, Z::KeptAndForwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresSetVolumes(p, s, 100, 200); },
       [](A&) { return std::vector<uintptr_t>{100, 200}; }, nullptr},
      {"LMSPresGetVolumes", kConductorGetVolumesSelect, Z::Answered,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetVolumes(p, s, &a.left, &a.right); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.left), W(&a.right)}; },
       [](const A& a) { return a.left == 100 && a.right == 200; }},
      // Forwarded whatever the stream.
      {"LMSPresGetStreamPicture", kConductorGetPictureSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetStreamPicture(p, s, &a.handle); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.handle)}; }, nullptr},
      {"LMSPresHasCharacteristic", kConductorHasCharacteristicSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresHasCharacteristic(p, s, FCC("eyes"), &a.flag); },
       [](A& a) { return std::vector<uintptr_t>{FCC("eyes"), W(&a.flag)}; }, nullptr},
      {"LMSPresGetStreamFlags", kConductorGetStreamFlagsSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetStreamFlags(p, s, &a.word); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.word)}; }, nullptr},
      {"LMSPresSetStreamFlags", kConductorSetStreamFlagsSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresSetStreamFlags(p, s, 0x5, 0xF); },
       [](A&) { return std::vector<uintptr_t>{0x5, 0xF}; }, nullptr},
      {"LMSPresSetStreamTimePair", kConductorSetTimeRangeSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresSetStreamTimePair(p, s, &a.first, &a.second); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.first), W(&a.second)}; }, nullptr},
      {"LMSPresGetStreamTimePair", kConductorGetTimeRangeSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetStreamTimePair(p, s, &a.outFirst, &a.outSecond); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.outFirst), W(&a.outSecond)}; }, nullptr},
      {"LMSPresGetPropertyInfo", kConductorGetPropertyInfoSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) {
         return LMSPresGetPropertyInfo(p, s, FCC("clas"), FCC("prop"), &a.type, &a.size, &a.propFlags);
       },
       [](A& a) { return std::vector<uintptr_t>{FCC("clas"), FCC("prop"), W(&a.type), W(&a.size), W(&a.propFlags)}; },
       nullptr},
      {"LMSPresGetProperty", kConductorGetPropertySelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) {
         return LMSPresGetProperty(p, s, FCC("clas"), FCC("prop"), 4, a.value, &a.size);
       },
       [](A& a) { return std::vector<uintptr_t>{FCC("clas"), FCC("prop"), 4, W(a.value), W(&a.size)}; }, nullptr},
      {"LMSPresSetProperty", kConductorSetPropertySelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresSetProperty(p, s, FCC("clas"), FCC("prop"), 4, a.value); },
       [](A& a) { return std::vector<uintptr_t>{FCC("clas"), FCC("prop"), 4, W(a.value)}; }, nullptr},
      {"LMSPresGetDescription", kConductorGetDescriptionSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A& a) { return LMSPresGetDescription(p, s, &a.handle, 0x30); },
       [](A& a) { return std::vector<uintptr_t>{W(&a.handle), 0x30}; }, nullptr},
      {"LMSPresOp900", kConductorOp900Select, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresOp900(p, s, 0xA1, 0xA2); },
       [](A&) { return std::vector<uintptr_t>{0xA1, 0xA2}; }, nullptr},
      {"LMSPresOp901", kConductorOp901Select, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresOp901(p, s, 0xB1, 0xB2); },
       [](A&) { return std::vector<uintptr_t>{0xB1, 0xB2}; }, nullptr},
      {"LMSPresOp902", kConductorOp902Select, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresOp902(p, s); }, [](A&) { return std::vector<uintptr_t>{}; },
       nullptr},
      {"LMSPresOp903", kConductorOp903Select, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresOp903(p, s, 0xC1, 0xC2); },
       [](A&) { return std::vector<uintptr_t>{0xC1, 0xC2}; }, nullptr},
      {"LMSPresOp904", kConductorOp904Select, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresOp904(p, s, 1, 2, 3, 4, 5); },
       [](A&) { return std::vector<uintptr_t>{1, 2, 3, 4, 5}; }, nullptr},
      {"LMSPresOp904Short", kConductorOp904Select, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresOp904Short(p, s, 6, 7, 8); },
       [](A&) { return std::vector<uintptr_t>{6, 7, 8, 0, 0}; }, nullptr},
      {"LMSPresOp905", kConductorOp905Select, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) { return LMSPresOp905(p, s, 0xD1, 0xD2); },
       [](A&) { return std::vector<uintptr_t>{0xD1, 0xD2}; }, nullptr},
      {"LMSPresPreroll32", kConductorPrerollSelect, Z::Forwarded,
       [](uint32_t p, uint32_t s, A&) {
         // The play state is put back before each of the two calls, because preroll is refused
         // from some states and a call with success moves the state on.
         LMSPresFind(p)->playState = kPresIdle;
         // The time is passed as a 32-bit value but the conductor gets a pointer to one the
         // routine builds, so its slot is marked kAnySlot and just the rate and flags are
         // compared.
         return LMSPresPreroll32(p, s, 1800, kFixed1 / 2, 0x4);
       },
       [](A&) { return std::vector<uintptr_t>{kAnySlot, uintptr_t(kFixed1 / 2), 0x4}; }, nullptr},
  };
  // One object serves all rows, so outputs and stored inputs carry over from row to row.
  ForwardArgs args;
  for (const ForwardRow& row : rows) {
    SCOPED_TRACE(row.routine);
    EXPECT_TRUE(InTable(row.routine)) << "the routine is in the streaming API table";
    for (const uint32_t stream : {stream_, 0u}) {
      SCOPED_TRACE(stream);
      // The count is taken beforehand because some selectors are shared: LMSPresOp904 and
      // LMSPresOp904Short both use kConductorOp904Select, so the totals do not start from 0 for
      // each row.
      const int before = tc::CountCalls(row.selector);
      // The two streams get different answers. The -77 for the real stream shows that the result
      // is passed through, and the 0 for stream 0 lets a kept value be accepted.
      tc::S().answer[row.selector] = stream == 0 ? 0 : -77;
      const LMSErr result = row.call(id_, stream, args);
      // Exactly one combination stays inside the presentation: stream 0 on an Answered row. A
      // KeptAndForwarded row is forwarded for both streams.
      const bool forwarded = stream != 0 || row.zero != StreamZero::Answered;
      // An ASSERT, because without a new call the comparison below would look at an older call or
      // at none.
      ASSERT_EQ(tc::CountCalls(row.selector), before + (forwarded ? 1 : 0));
      if (!forwarded) {
        EXPECT_EQ(result, 0);
        if (row.kept) {
          EXPECT_TRUE(row.kept(args)) << "stream 0 answers what the presentation keeps";
        }
        // Nothing was forwarded, so the last recorded call belongs to the real stream and must not
        // be compared here.
        continue;
      }
      // Row Preroll32's call goes through the play-state path, which
      // reports a failure to the client and answers 0.
      if (row.selector != kConductorPrerollSelect) {
        EXPECT_EQ(result, stream == 0 ? 0 : -77);
      }
      // The stream always leads. For LMSPresOp904Short on stream 0 the expected slots are 0, 6, 7,
      // 8, 0, 0, where the last two zeros are filled in by the short form.
      std::vector<uintptr_t> expected{stream};
      for (const uintptr_t v : row.slots(args)) expected.push_back(v);
      std::vector<uintptr_t> got = tc::LastCall(row.selector)->slots;
      // Equal lengths are required before the loop indexes both vectors, and this also catches a
      // missing or extra argument.
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != kAnySlot) {
          EXPECT_EQ(got[i], expected[i]) << "argument " << i;
        }
    }
    // The scripted answer is removed so that it cannot affect a later row with the same selector.
    tc::S().answer.erase(row.selector);
  }
  // SetFlags keeps the flags and tells the conductor that they changed.
  const int changes = tc::CountCalls(kConductorFlagsChangedSelect);
  EXPECT_EQ(LMSPresSetFlags(id_, 0x30, 0x30), 0);
  EXPECT_EQ(tc::CountCalls(kConductorFlagsChangedSelect), changes + 1);
  EXPECT_EQ(tc::LastCall(kConductorFlagsChangedSelect)->slots, std::vector<uintptr_t>{0});
  uint32_t flags = 0;
  EXPECT_EQ(LMSPresGetFlags(id_, &flags), 0);
  // The mask leaves out the flags that SetUp gave the presentation, which may still be set beside
  // these two bits.
  EXPECT_EQ(flags & 0x30, 0x30u);
}

// The routines that only read the presentation's own record.
TEST_F(PresApi, RecordGettersAnswerFromThePresentation) {
  EXPECT_EQ(LMSPresGetConductor(id_), tc::S().instance);
  EXPECT_EQ(LMSPresGetConductor(77), 0u);
  HostTimeBase base = nullptr;
  EXPECT_EQ(LMSPresGetTimeBase(id_, &base), 0);
  EXPECT_EQ(base, P()->timeBase);
  uint32_t scale = 0;
  EXPECT_EQ(LMSPresGetTimeScale(id_, &scale), 0);
  EXPECT_EQ(scale, P()->timeScale);
  LMSPresNotificationProc proc = nullptr;
  // The seed is never compared. The test checks just the procedure that comes back.
  uintptr_t refcon = 1;
  EXPECT_EQ(LMSPresGetNotificationProc(id_, &proc, &refcon), 0);
  EXPECT_EQ(proc, &Client);
  EXPECT_EQ(LMSPresGetNotificationProc(77, &proc, &refcon), kErrParam);
  EXPECT_EQ(LMSPresGetStreamCount(id_), 1u);
  EXPECT_EQ(LMSPresGetStreamCount(77), 0u);
  EXPECT_EQ(LMSPresGetStreamHandler(999), 0u);
  // Seeded with 1, so the 0 expected below has to be written by the getter.
  uint32_t view = 1;
  EXPECT_EQ(LMSPresGetPresenter(id_, &view), 0);
  EXPECT_EQ(view, 0u) << "made without a view";
  EXPECT_EQ(LMSPresSetPresenterFlags(id_, 1, 1), 0) << "nothing to do without a view";
  EXPECT_EQ(LMSPresSetPresenterFlags(77, 1, 1), kErrParam);
  // Both getters share a signature and run through one loop. The unknown id must be refused before
  // the output is touched, since the output pointer is null.
  for (LMSErr (*getter)(uint32_t, uint32_t*) : {&LMSPresGetFlags, &LMSPresGetTimeScale})
    EXPECT_EQ(getter(77, nullptr), kErrParam);
}

}  // namespace

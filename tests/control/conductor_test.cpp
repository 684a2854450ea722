// The Conductor interface: every calling routine reaches its selector with
// its arguments in order, the fan-out rules over real receivers, and the
// notification bracket.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control/conductor.h"
#include "tests/support/host_env.h"

namespace {

constexpr FourCC kTestType = FCC("tstC");
constexpr FourCC kRecorder = FCC("rcrd");

// One dispatch as the recorder saw it. The slots are copied out of the parameter block, so the
// record can still be compared after the call has returned.
struct Call {
  ComponentInstance who;
  int16_t selector;
  std::vector<uintptr_t> slots;
};
std::vector<Call> gCalls;
std::vector<std::string> gLog;                    // bracket order across components and the client
// An entry here overrides the default answer for that instance on any selector it records, which
// lets a fan-out test give each receiver its own result.
std::map<ComponentInstance, ComponentResult> gAnswer;  // per instance; default below

// The default answer is derived from the selector, so a call that lands on the wrong routine also
// returns the wrong number: Start, selector 0x505, answers 0x4505.
ComponentResult AnswerFor(ComponentInstance ci, int16_t selector) {
  auto it = gAnswer.find(ci);
  return it != gAnswer.end() ? it->second : 0x4000 + selector;
}

// A component that records every call and answers per instance. Its
// storage is its instance id, given at Open.
ComponentResult Recorder_ComponentDispatch(ComponentParameters* p, void* storage) {
  const uintptr_t* slots = ComponentParamSlots(p);
  // The open request carries the new instance in slot 0. Storing it as the instance's storage is
  // what lets later dispatches tell who was called. It returns before recording, so opening
  // receivers leaves nothing in gCalls.
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(slots[0]), reinterpret_cast<void*>(slots[0]));
    return 0;
  }
  // Other negative selectors succeed without being recorded, so the call counts in the tests cover
  // Conductor selectors alone.
  if (p->what < 0) return 0;
  const auto self = ComponentInstance(reinterpret_cast<uintptr_t>(storage));
  // The copy is as long as the parameter count the call declares. A routine that passes too few or
  // too many arguments therefore yields a vector of another length and fails the comparison.
  gCalls.push_back({self, p->what, std::vector<uintptr_t>(slots, slots + ComponentParamCount(p))});
  // Slot 3 is the last argument of a child notification and tells the two halves of the bracket
  // apart: 0 before the client is told, 1 after. It goes into the same log the client procedure
  // writes to, so the relative order can be checked.
  if (p->what == kConductorChildNotificationSelect) gLog.push_back("child " + std::to_string(slots[3]));
  return AnswerFor(self, p->what);
}

// Each test starts with the recorder as the one registered component and with empty records. The
// client-side globals, gClient and gClientReact, are not reset here, so a test that uses them has
// to do it.
class ConductorInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host().UnregisterAll();
    ComponentDescription d{kTestType, kRecorder, FCC("test"), 0, 0};
    // The assertion stops the test at once if registration fails, since every later open depends
    // on it.
    ASSERT_NE(lmstest::Host().RegisterComponent(&d, &Recorder_ComponentDispatch, "recorder", kConductorVersion), 0u);
    gCalls.clear();
    gLog.clear();
    gAnswer.clear();
  }
  // Instances are closed while their component is still registered, then the registration is
  // dropped. The list holds what Open() handed out; a test that opens an instance directly must
  // close it itself.
  void TearDown() override {
    for (ComponentInstance ci : opened_) HostCloseComponent(ci);
    lmstest::Host().UnregisterAll();
  }
  // EXPECT is used because a gtest ASSERT needs a function returning void, and this one returns
  // the instance.
  ComponentInstance Open() {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kTestType, kRecorder, &ci), 0);
    opened_.push_back(ci);
    return ci;
  }

  // As a fixture member it is constructed before SetUp and destroyed after TearDown, so the host
  // environment outlives the registration and the instances.
  lmstest::HostEnvironment env_;
  std::vector<ComponentInstance> opened_;
};

// Gives a pointer the form it has in a parameter slot, so the expected vectors can mix addresses
// and plain numbers.
template <class T>
uintptr_t W(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

TEST_F(ConductorInterface, EveryCallingRoutineReachesItsSelectorWithItsArguments) {
  const ComponentInstance ci = Open();
  int64_t t1 = -(int64_t(1) << 40), t2 = 5;
  uint32_t u = 0;
  uint8_t b = 0;
  uint16_t h1 = 0, h2 = 0;
  Fixed f1 = 0, f2 = 0;
  FourCC fcc = 0;
  ComponentInstance inst = 0;
  Handle handle = nullptr;
  HostMatrix matrix{};
  HostRGBColor colour{1, 2, 3};
  ConductorInitParams init{};
  ConductorNotificationProc proc = nullptr;
  uintptr_t refcon = 0;
  ConductorTimeBase tb = 0;
  HostPort port = nullptr;
  HostDevice device = nullptr;
  HostRgnHandle region = nullptr;
  void* target = nullptr;
  char data[4] = {};
  // Has bits set above the low 32. A routine that squeezed a pointer-sized argument through 32
  // bits would deliver 0x123 and fail the comparison.
  const uintptr_t wide = (uintptr_t(0xFEED) << 44) | 0x123;
  // Not a real region: the recorder just stores the bits, so nothing may dereference it.
  const auto rgn = reinterpret_cast<HostRgnHandle>(wide);
  // The value is 0xFFFFFFF7, and the slot must hold exactly that, zero-extended. Signed arguments
  // behave differently: the -5 given to ChildNotification must arrive sign-extended to the full
  // slot width.
  const uint32_t kNeg = uint32_t(-9);  // an unsigned word keeps its 32 bits

  // The call is held as a function so that it runs inside the loop, after the record has been
  // cleared, rather than while the table is being built.
  struct Case {
    const char* what;
    std::function<ComponentResult()> call;
    int16_t selector;
    std::vector<uintptr_t> slots;
  };
  // Selectors are written as literal numbers, so changing a selector constant in the interface
  // breaks the test instead of passing unnoticed. The lambdas capture the locals by reference, and
  // the expected slots hold the addresses of those same locals. The recorder never writes through
  // them, so proc is still null and one case cannot disturb the next. Signed values are expected
  // sign-extended: Preroll's rate of -0x8000 fills the upper half of its slot with ones, while the
  // 0xFFFFFFFF mask of SetFlags leaves it zero.
  const Case cases[] = {
      {"ChildNotification", [&] { return ConductorChildNotification(ci, -5, FCC("stgn"), data, 1); },
       0x100, {uintptr_t(intptr_t(-5)), FCC("stgn"), W(data), 1}},
      {"AddChild", [&] { return ConductorAddChild(ci, 0x8001); }, 0x101, {0x8001}},
      {"RemoveChild", [&] { return ConductorRemoveChild(ci, 0x8002); }, 0x102, {0x8002}},
      {"GetIndChild", [&] { return ConductorGetIndChild(ci, 2, &inst); }, 0x103, {2, W(&inst)}},
      {"Initialize", [&] { return ConductorInitialize(ci, &init); }, 0x500, {W(&init)}},
      {"SetNotificationProc", [&] { return ConductorSetNotificationProc(ci, proc, wide); }, 0x501, {0, wide}},
      {"GetNotificationProc", [&] { return ConductorGetNotificationProc(ci, &proc, &refcon); }, 0x502,
       {W(&proc), W(&refcon)}},
      {"Preview", [&] { return ConductorPreview(ci, 7, &t1, kFixed1, 3); }, 0x503, {7, W(&t1), 0x10000, 3}},
      {"Preroll", [&] { return ConductorPreroll(ci, 0, &t1, Fixed(-0x8000), 0); }, 0x504,
       {0, W(&t1), uintptr_t(intptr_t(-0x8000)), 0}},
      {"Start", [&] { return ConductorStart(ci, 7, 1); }, 0x505, {7, 1}},
      {"Stop", [&] { return ConductorStop(ci, 8, 2); }, 0x506, {8, 2}},
      {"Idle", [&] { return ConductorIdle(ci, 0, &t2, 4, &u); }, 0x507, {0, W(&t2), 4, W(&u)}},
      {"SetRate", [&] { return ConductorSetRate(ci, kFixed1); }, 0x508, {0x10000}},
      {"SetPreferredRate", [&] { return ConductorSetPreferredRate(ci, 0x8000, 0); }, 0x509, {0x8000, 0}},
      {"GetPreferredRate", [&] { return ConductorGetPreferredRate(ci, &f1); }, 0x50a, {W(&f1)}},
      {"SetTimeBase", [&] { return ConductorSetTimeBase(ci, wide); }, 0x50b, {wide}},
      {"GetTimeBase", [&] { return ConductorGetTimeBase(ci, &tb); }, 0x50c, {W(&tb)}},
      {"SetTimeScale", [&] { return ConductorSetTimeScale(ci, 600); }, 0x50d, {600}},
      {"GetTimeScale", [&] { return ConductorGetTimeScale(ci, &u); }, 0x50e, {W(&u)}},
      {"NewStream", [&] { return ConductorNewStream(ci, 12, FCC("lmat"), data, 4, 9); }, 0x50f,
       {12, FCC("lmat"), W(data), 4, 9}},
      {"DisposeStream", [&] { return ConductorDisposeStream(ci, 12, 1); }, 0x510, {12, 1}},
      {"SetFlags", [&] { return ConductorSetFlags(ci, 0x2000000, 0xFFFFFFFF); }, 0x511,
       {0x2000000, 0xFFFFFFFF}},
      {"GetFlags", [&] { return ConductorGetFlags(ci, &u); }, 0x512, {W(&u)}},
      {"SetInfo", [&] { return ConductorSetInfo(ci, 3, FCC("mdia"), data); }, 0x513, {3, FCC("mdia"), W(data)}},
      {"GetInfo", [&] { return ConductorGetInfo(ci, 3, FCC("mdia"), data); }, 0x514, {3, FCC("mdia"), W(data)}},
      {"HasCharacteristic", [&] { return ConductorHasCharacteristic(ci, 3, FCC("eyes"), &b); }, 0x515,
       {3, FCC("eyes"), W(&b)}},
      {"FlagsChanged", [&] { return ConductorFlagsChanged(ci, 0); }, 0x516, {0}},
      {"Teardown", [&] { return ConductorTeardown(ci, kNeg); }, 0x517, {kNeg}},
      {"Invalidate", [&] { return ConductorInvalidate(ci, rgn); }, 0x518, {wide}},
      {"GetPicture", [&] { return ConductorGetPicture(ci, 3, &handle); }, 0x519, {3, W(&handle)}},
      {"SetEnable", [&] { return ConductorSetEnable(ci, 3, 1); }, 0x51a, {3, 1}},
      {"GetEnable", [&] { return ConductorGetEnable(ci, 3, &b); }, 0x51b, {3, W(&b)}},
      {"SetPresenting", [&] { return ConductorSetPresenting(ci, 3, 0xFF); }, 0x51c, {3, 0xFF}},
      {"GetPresenting", [&] { return ConductorGetPresenting(ci, 3, &b); }, 0x51d, {3, W(&b)}},
      {"GetStreamCount", [&] { return ConductorGetStreamCount(ci, &u); }, 0x51e, {W(&u)}},
      {"GetIndStream", [&] { return ConductorGetIndStream(ci, 1, &u); }, 0x51f, {1, W(&u)}},
      {"GetStreamHandler", [&] { return ConductorGetStreamHandler(ci, 3, &inst); }, 0x520, {3, W(&inst)}},
      {"SetStreamFlags", [&] { return ConductorSetStreamFlags(ci, 3, 1, 0x80000000); }, 0x521,
       {3, 1, 0x80000000}},
      {"GetStreamFlags", [&] { return ConductorGetStreamFlags(ci, 3, &u); }, 0x522, {3, W(&u)}},
      {"SetTimeRange", [&] { return ConductorSetTimeRange(ci, 3, &t1, &t2); }, 0x523, {3, W(&t1), W(&t2)}},
      {"GetTimeRange", [&] { return ConductorGetTimeRange(ci, 3, &t1, &t2); }, 0x524, {3, W(&t1), W(&t2)}},
      {"GetPropertyInfo",
       [&] { return ConductorGetPropertyInfo(ci, 0, FCC("strm"), FCC("stat"), &fcc, &u, &u); }, 0x525,
       {0, FCC("strm"), FCC("stat"), W(&fcc), W(&u), W(&u)}},
      {"GetProperty", [&] { return ConductorGetProperty(ci, 0, FCC("strm"), FCC("stat"), 4, data, &u); }, 0x526,
       {0, FCC("strm"), FCC("stat"), 4, W(data), W(&u)}},
      {"SetProperty", [&] { return ConductorSetProperty(ci, 0, FCC("strm"), FCC("stat"), 4, data); }, 0x527,
       {0, FCC("strm"), FCC("stat"), 4, W(data)}},
      {"SetPort", [&] { return ConductorSetPort(ci, 3, reinterpret_cast<HostPort>(wide), nullptr); }, 0x700,
       {3, wide, 0}},
      {"GetPort", [&] { return ConductorGetPort(ci, 3, &port, &device); }, 0x701, {3, W(&port), W(&device)}},
      {"SetClip", [&] { return ConductorSetClip(ci, 3, rgn); }, 0x702, {3, wide}},
      {"GetClip", [&] { return ConductorGetClip(ci, 3, &region); }, 0x703, {3, W(&region)}},
      {"SetMatrix", [&] { return ConductorSetMatrix(ci, 3, &matrix); }, 0x704, {3, W(&matrix)}},
      {"GetMatrix", [&] { return ConductorGetMatrix(ci, 3, &matrix); }, 0x705, {3, W(&matrix)}},
      {"SetDimensions", [&] { return ConductorSetDimensions(ci, 3, 320 << 16, 240 << 16); }, 0x706,
       {3, 320u << 16, 240u << 16}},
      {"GetDimensions", [&] { return ConductorGetDimensions(ci, 3, &f1, &f2); }, 0x707, {3, W(&f1), W(&f2)}},
      {"SetGraphicsMode", [&] { return ConductorSetGraphicsMode(ci, 3, 0xFFFF, &colour); }, 0x708,
       {3, 0xFFFF, W(&colour)}},
      {"GetGraphicsMode", [&] { return ConductorGetGraphicsMode(ci, 3, &h1, &colour); }, 0x709,
       {3, W(&h1), W(&colour)}},
      {"SetDrawTarget", [&] { return ConductorSetDrawTarget(ci, 3, data); }, 0x70a, {3, W(data)}},
      {"GetDrawTarget", [&] { return ConductorGetDrawTarget(ci, 3, &target); }, 0x70b, {3, W(&target)}},
      {"SetVolumes", [&] { return ConductorSetVolumes(ci, 3, 0x100, 0xFFFF); }, 0x800, {3, 0x100, 0xFFFF}},
      {"GetVolumes", [&] { return ConductorGetVolumes(ci, 3, &h1, &h2); }, 0x801, {3, W(&h1), W(&h2)}},
      {"Op900", [&] { return ConductorOp900(ci, 3, wide, 2); }, 0x900, {3, wide, 2}},
      {"Op901", [&] { return ConductorOp901(ci, 3, 1, 2); }, 0x901, {3, 1, 2}},
      {"Op902", [&] { return ConductorOp902(ci, 3); }, 0x902, {3}},
      {"Op903", [&] { return ConductorOp903(ci, 3, 1, 2); }, 0x903, {3, 1, 2}},
      {"Op904", [&] { return ConductorOp904(ci, 3, 1, 2, 3, 4, wide); }, 0x904, {3, 1, 2, 3, 4, wide}},
      {"Op905", [&] { return ConductorOp905(ci, 3, 1, 2); }, 0x905, {3, 1, 2}},
      {"GetDescription", [&] { return ConductorGetDescription(ci, 3, &handle, 1); }, 0x906, {3, W(&handle), 1}},
  };
  for (const Case& c : cases) {
    gCalls.clear();
    EXPECT_EQ(c.call(), 0x4000 + c.selector) << c.what;  // the component's result comes back
    // Exactly one dispatch per routine; this must hold before gCalls[0] is read below.
    ASSERT_EQ(gCalls.size(), 1u) << c.what;
    EXPECT_EQ(gCalls[0].who, ci) << c.what;
    EXPECT_EQ(gCalls[0].selector, c.selector) << c.what;
    // Comparing whole vectors checks the number, the order and the width of the arguments
    // together.
    EXPECT_EQ(gCalls[0].slots, c.slots) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Fan-out
// ---------------------------------------------------------------------------
TEST_F(ConductorInterface, SetterOverSeveralReceiversAnswersTheLastMappedResult) {
  constexpr ComponentResult kNotImpl = kComponentSelectorNotImplemented;
  struct Case {
    std::vector<ComponentResult> results;
    ComponentResult answer;
  };
  // The answer depends on the last receiver alone, after unsupported codes are turned into 0. In
  // {-5400, -2053} the final -2053 becomes 0; in {kNotImpl, -5401} the final -5401 is an ordinary
  // error and is returned as it is. A positive result such as 1 also passes through, and an empty
  // list answers 0.
  const Case cases[] = {
      {{}, 0},
      {{-50}, -50},
      {{-50, 0, kNotImpl}, 0},  // an earlier error is lost when a later receiver succeeds
      {{0, -50}, -50},
      {{-5400, -2053}, 0},
      {{-32767}, 0},
      {{kNotImpl, -5401}, -5401},
      {{-5402, -32768}, -32768},  // neighbours of the unsupported codes stay errors
      {{-2054, -5399}, -5399},
      {{1}, 1},
  };
  for (const Case& c : cases) {
    std::vector<ComponentInstance> receivers;
    for (ComponentResult r : c.results) {
      // Fresh instances are opened for each case, so answers set for an earlier case cannot leak
      // into this one. They stay open until TearDown.
      receivers.push_back(Open());
      gAnswer[receivers.back()] = r;
    }
    gCalls.clear();
    const ComponentResult answer =
        ConductorFanOutSet(receivers, [](ComponentInstance ci) { return ConductorSetRate(ci, kFixed1); });
    EXPECT_EQ(answer, c.answer) << "results " << ::testing::PrintToString(c.results);
    // Every receiver was called, in order, whatever the earlier ones answered.
    ASSERT_EQ(gCalls.size(), receivers.size());
    for (size_t i = 0; i < receivers.size(); ++i) EXPECT_EQ(gCalls[i].who, receivers[i]);
  }
}

TEST_F(ConductorInterface, GetterStopsAtTheFirstReceiverThatAnswersZero) {
  struct Case {
    std::vector<ComponentResult> results;
    // Returned when there are no receivers at all. The last two cases give it a value different
    // from the expected answer, to show that it is ignored once somebody has been asked.
    ComponentResult whenEmpty;
    ComponentResult answer;
    size_t asked;
  };
  // In {-5400, 0, -50} the second receiver answers 0, so the walk ends after two calls and -50 is
  // never seen. Unlike the setter, the getter does not turn unsupported codes into 0: {-50, -5402}
  // yields -5402.
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{}, -2195, -2195, 0},
      {{-5400, 0, -50}, 0, 0, 2},
      {{-50, -5402}, 0, -5402, 2},  // none answers 0: the last result, unmapped
      {{0, 0}, -5402, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<ComponentInstance> receivers;
    for (ComponentResult r : c.results) {
      receivers.push_back(Open());
      gAnswer[receivers.back()] = r;
    }
    gCalls.clear();
    uint32_t flags = 0;
    const ComponentResult answer = ConductorFanOutGet(
        receivers, c.whenEmpty, [&](ComponentInstance ci) { return ConductorGetStreamFlags(ci, 4, &flags); });
    EXPECT_EQ(answer, c.answer) << ::testing::PrintToString(c.results);
    EXPECT_EQ(gCalls.size(), c.asked) << ::testing::PrintToString(c.results);
  }
}

TEST_F(ConductorInterface, FanOutWalksACopyOfTheList) {
  std::vector<ComponentInstance> children{Open(), Open(), Open()};
  for (ComponentInstance ci : children) gAnswer[ci] = 0;
  std::vector<ComponentInstance> asked;
  // The first receiver empties the caller's list from inside its call.
  ConductorFanOutSet(children, [&](ComponentInstance ci) {
    asked.push_back(ci);
    children.clear();
    // Clearing alone keeps the vector's buffer. Asking for it to be released as well means a walk
    // over the caller's own list would be reading freed storage, not just stale elements.
    children.shrink_to_fit();
    return 0;
  });
  // All three are still asked although the list was emptied during the first call.
  EXPECT_EQ(asked.size(), 3u);
}

// Checked at compile time, so the function must stay constexpr. Of the three rates tried, 1.0 in
// 16.16 fixed point is accepted, while one half and zero are refused as not implemented.
static_assert(ConductorCheckPreferredRate(0x10000) == 0);
static_assert(ConductorCheckPreferredRate(0x8000) == kErrStreamNotImplemented);
static_assert(ConductorCheckPreferredRate(0) == kErrStreamNotImplemented);

// ---------------------------------------------------------------------------
// Notification bracket
// ---------------------------------------------------------------------------
struct ClientCall {
  int32_t error;
  FourCC code;
  void* param;
  uintptr_t refcon;
};
std::vector<ClientCall> gClient;
// Optional action run from inside the client procedure. A test that sets it to a lambda over its
// own locals must reset it before returning.
std::function<void()> gClientReact;

// The call is recorded before the reaction runs, so the record is complete whatever the reaction
// does to the conductor.
int32_t ClientProc(int32_t error, FourCC code, void* param, uintptr_t refcon) {
  gClient.push_back({error, code, param, refcon});
  gLog.push_back("client");
  if (gClientReact) gClientReact();
  return -1;  // ignored
}

TEST_F(ConductorInterface, NotificationReachesTheClientOnceBetweenTheTwoChildNotifications) {
  const ComponentInstance base = Open();
  gClient.clear();
  ConductorStreamNote note{42};
  // Bits above the low 32 are set, so a reference constant cut to 32 bits would come back as 7.
  const uintptr_t refcon = (uintptr_t(0xABCD) << 32) | 7;
  ConductorNotify(base, &ClientProc, refcon, -5408, kConductorNoteStreamGone, &note);
  EXPECT_EQ(gLog, (std::vector<std::string>{"child 0", "client", "child 1"}));
  ASSERT_EQ(gClient.size(), 1u);
  EXPECT_EQ(gClient[0].error, -5408);
  EXPECT_EQ(gClient[0].code, kConductorNoteStreamGone);
  EXPECT_EQ(gClient[0].param, &note);
  EXPECT_EQ(gClient[0].refcon, refcon);
  ASSERT_EQ(gCalls.size(), 2u);
  // Both halves of the bracket must carry the same error, code and parameter as the client
  // received; slot 3 alone differs. The negative error arrives sign-extended to the slot width.
  for (const Call& c : gCalls) {
    EXPECT_EQ(c.selector, kConductorChildNotificationSelect);
    EXPECT_EQ(c.slots[0], uintptr_t(intptr_t(-5408)));
    EXPECT_EQ(c.slots[1], kConductorNoteStreamGone);
    EXPECT_EQ(c.slots[2], W(&note));
  }

  // Without a procedure the bookkeeping still happens; without a bracket
  // only the client hears of it.
  gLog.clear();
  ConductorNotify(base, nullptr, 0, 0, kConductorNoteStopped, ConductorStreamIdParam(9));
  EXPECT_EQ(gLog, (std::vector<std::string>{"child 0", "child 1"}));
  // The parameter here is a stream id packed into the pointer itself, not an address. Unpacking it
  // from the last recorded call must give 9 again. gCalls still holds the earlier calls, hence
  // back().
  EXPECT_EQ(ConductorParamStreamId(reinterpret_cast<void*>(gCalls.back().slots[2])), 9u);
  gLog.clear();
  // A zero instance means there is nobody to bracket, so no child notification is sent and the
  // client is called alone.
  ConductorNotify(0, &ClientProc, 0, 0, kConductorNotePreviewed, nullptr);
  EXPECT_EQ(gLog, (std::vector<std::string>{"client"}));
}

TEST_F(ConductorInterface, ClientClosingTheConductorInsideItsProcedureIsHarmless) {
  ComponentInstance base = 0;
  // Opened directly rather than through Open(), because the client procedure closes it and
  // TearDown would otherwise close it a second time.
  ASSERT_EQ(HostOpenDefaultComponent(kTestType, kRecorder, &base), 0);
  gClient.clear();
  // The close happens between the two child notifications, while ConductorNotify is still running
  // on this instance.
  gClientReact = [&] { HostCloseComponent(base); };
  ConductorNotify(base, &ClientProc, 0, 0, kConductorNoteError, nullptr);
  // The lambda refers to the local base, so it must not outlive this test.
  gClientReact = nullptr;
  EXPECT_EQ(gClient.size(), 1u);
  EXPECT_EQ(gLog, (std::vector<std::string>{"child 0", "client"}));  // the closed instance hears nothing more
}

}  // namespace

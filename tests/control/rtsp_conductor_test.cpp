// The RTSP conductor 'conr'/'rtsp' over a recording base conductor and
// the recording media conductor, with sessions against scripted servers:
// one session per non-empty edit in head-first order, the data it accepts,
// the combined preroll and start acknowledgements, a second preroll, the
// notification bracket, the 'elst' rules and a clean Close.
#include "control/rtsp_conductor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/rtsp_session_internal.h"
#include "tests/control/rtsp_session_support.h"

namespace {

using namespace sessiontest;

// ---------------------------------------------------------------------------
// A recording base conductor
// ---------------------------------------------------------------------------
struct BaseWorld {
  std::vector<std::string> calls;  // "note pack 0", "note pack 1", "client pack", "child+", "sab ", ...
  uint32_t initFlags = 0;
  std::vector<ComponentInstance> children;
  ConductorNotificationProc proc = nullptr;
  uintptr_t refcon = 0;
  Fixed forcedBuffer = 0;
};
// One static record serves every base instance, because the routines below see only their own
// storage while the tests need to read the calls. It outlives a test, so SetUp has to put a fresh
// BaseWorld in it.
BaseWorld& Base() {
  static BaseWorld w;
  return w;
}

// Holds the common header and nothing more; what the base conductor learns goes to Base() instead.
struct BaseRecord {
  ComponentRecordHeader h;
};
// The record argument is unnamed because the storage is only set up here, by OpenBaseRecord, with
// room for one BaseRecord.
ComponentResult B_Open(BaseRecord*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenBaseRecord(self, sizeof(BaseRecord), &storage);
}
// Tolerates a null record by passing a null header on, instead of forming a member address from a
// null pointer.
ComponentResult B_Close(BaseRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
ComponentResult B_Target(BaseRecord* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }
// The flags are written into the entry so that the two halves of a bracket can be told apart: code
// 'pack' with flags 0 gives "note pack 0", and with flags 1 "note pack 1".
ComponentResult B_ChildNote(BaseRecord*, int32_t, FourCC code, void*, uint32_t flags) {
  Base().calls.push_back("note " + Code(code) + " " + std::to_string(flags));
  return 0;
}
ComponentResult B_AddChild(BaseRecord*, ComponentInstance child) {
  Base().children.push_back(child);
  return 0;
}
// Erase-remove drops every entry equal to the child, and a child that was never added leaves the
// list as it was.
ComponentResult B_RemoveChild(BaseRecord*, ComponentInstance child) {
  auto& c = Base().children;
  c.erase(std::remove(c.begin(), c.end(), child), c.end());
  return 0;
}
// Keeps the flags as they arrive from the conductor under test, which lets a test see that child
// mode was added to the receive flag Init passes.
ComponentResult B_Initialize(BaseRecord*, ConductorInitParams* p) {
  Base().initFlags = p->flags;
  return 0;
}
ComponentResult B_SetProc(BaseRecord*, ConductorNotificationProc proc, uintptr_t refcon) {
  Base().proc = proc;
  Base().refcon = refcon;
  return 0;
}
ComponentResult B_Idle(BaseRecord*, uint32_t, const int64_t*, uint32_t, uint32_t* out) {
  if (out) *out = 0x10;
  return 0;
}
// Records the key before refusing it, so a test can count attempts even though none is accepted.
// The refusal must not fail the caller: the first test's Init succeeds although 'sab ' gets this
// answer.
ComponentResult B_SetInfo(BaseRecord*, uint32_t, FourCC key, void* value) {
  Base().calls.push_back("setinfo " + Code(key));
  // The forced buffer time is copied out during the call, as the value pointer belongs to the
  // caller.
  if (key == FCC("abdr") && value) Base().forcedBuffer = *static_cast<Fixed*>(value);
  return kErrStreamUnsupported;
}
// The streams' late tolerance (2.5 s) and the traffic wait (1.2 s).
ComponentResult B_GetInfo(BaseRecord*, uint32_t stream, FourCC key, void* value) {
  // Answers for stream 1 alone, the one stream B_GetIndStream lists. The 2500 set here is what the
  // last test expects to find in the server's log as 2.500000 seconds.
  if (key == FCC("rmpd") && stream == 1 && value) {
    *static_cast<uint32_t*>(value) = 2500;
    return 0;
  }
  // Unlike the tolerance, this is answered for any stream number. The last test expects 1200 ms to
  // come back through B_SetInfo as a Fixed of 1.2.
  if (key == FCC("csur") && value) {
    *static_cast<int32_t*>(value) = 1200;
    return 0;
  }
  // Every other key, and either key with a null value pointer, is refused with nothing written.
  return kErrStreamUnsupported;
}
// The index counts from 1: index 1 yields stream 1, while 0, 2 and above fail, so a caller
// counting upwards stops after one stream.
ComponentResult B_GetIndStream(BaseRecord*, uint32_t index, uint32_t* out) {
  if (index != 1 || out == nullptr) return kErrStreamState;
  *out = 1;
  return 0;
}
ComponentResult B_GetStreamFlags(BaseRecord*, uint32_t, uint32_t* out) {
  if (out) *out = 0x40;
  return 0;
}
// Two stubs that accept the call and do nothing. They differ in argument count because
// RoutineEntry and RoutineLayout are built from the function itself, so each selector needs a stub
// of matching shape.
ComponentResult B_Any(BaseRecord*, uint32_t) { return 0; }
ComponentResult B_Any3(BaseRecord*, uint32_t, uint32_t, uint32_t) { return 0; }

// This is the lambda itself, not its result; MakeSelectorTable takes it below. Returning
// std::array without a size lets the compiler count the rows, so adding a selector needs just one
// more row.
constexpr auto kBaseRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, RoutineEntry<&B_Open>(RoutineLayout<&B_Open>())},
      SelectorRow{kComponentCloseSelect, RoutineEntry<&B_Close>(RoutineLayout<&B_Close>())},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentTargetSelect, RoutineEntry<&B_Target>(RoutineLayout<&B_Target>())},
      SelectorRow{kConductorChildNotificationSelect, RoutineEntry<&B_ChildNote>(RoutineLayout<&B_ChildNote>())},
      SelectorRow{kConductorAddChildSelect, RoutineEntry<&B_AddChild>(RoutineLayout<&B_AddChild>())},
      SelectorRow{kConductorRemoveChildSelect, RoutineEntry<&B_RemoveChild>(RoutineLayout<&B_RemoveChild>())},
      SelectorRow{kConductorInitializeSelect, RoutineEntry<&B_Initialize>(RoutineLayout<&B_Initialize>())},
      SelectorRow{kConductorSetNotificationProcSelect, RoutineEntry<&B_SetProc>(RoutineLayout<&B_SetProc>())},
      SelectorRow{kConductorIdleSelect, RoutineEntry<&B_Idle>(RoutineLayout<&B_Idle>())},
      SelectorRow{kConductorSetInfoSelect, RoutineEntry<&B_SetInfo>(RoutineLayout<&B_SetInfo>())},
      SelectorRow{kConductorGetInfoSelect, RoutineEntry<&B_GetInfo>(RoutineLayout<&B_GetInfo>())},
      SelectorRow{kConductorGetIndStreamSelect, RoutineEntry<&B_GetIndStream>(RoutineLayout<&B_GetIndStream>())},
      SelectorRow{kConductorGetStreamFlagsSelect,
                  RoutineEntry<&B_GetStreamFlags>(RoutineLayout<&B_GetStreamFlags>())},
      SelectorRow{kConductorTeardownSelect, RoutineEntry<&B_Any>(RoutineLayout<&B_Any>())},
      SelectorRow{kConductorSetTimeScaleSelect, RoutineEntry<&B_Any>(RoutineLayout<&B_Any>())},
      SelectorRow{kConductorSetStreamFlagsSelect, RoutineEntry<&B_Any3>(RoutineLayout<&B_Any3>())},
  };
};
constexpr auto kBaseTable = MakeSelectorTable<6>(kBaseRows);
// SetUp registers this entry under the base subtype, so the conductor under test gets the recorder
// when it opens its base component.
ComponentResult TestBase_Dispatch(ComponentParameters* p, void* storage) {
  return ComponentDispatch(kBaseTable.view(), ComponentKind::Base, p, storage);
}

// An edit list of (duration, media time) edits at rate 1.0.
Handle EditList(const std::vector<std::pair<int64_t, int64_t>>& edits, Fixed rate = kFixed1) {
  std::vector<uint8_t> bytes(4 + edits.size() * kEditBytes);
  const uint32_t count = uint32_t(edits.size());
  std::memcpy(bytes.data(), &count, 4);
  for (size_t i = 0; i < edits.size(); ++i) {
    uint8_t* e = bytes.data() + 4 + i * kEditBytes;
    std::memcpy(e, &edits[i].first, 8);
    std::memcpy(e + 8, &edits[i].second, 8);
    std::memcpy(e + 16, &rate, 4);
  }
  return HostHandleFromBytes(bytes.data(), bytes.size());
}

// Each test gets one open conductor in c_. Init feeds it a URL and edits, Drive turns its idle
// loop until a condition holds, and the tests then read the log in Base() or the conductor's own
// globals.
class RTSPConductorTest : public ::testing::Test {
 protected:
  // Both components must be registered before the open at the end, which looks the conductor up by
  // type and subtype. Base() is cleared first as well, so that calls made during the open belong
  // to this test.
  void SetUp() override {
    lmstest::Host().SetDebugKey("lms_dynamic_config", "0");
    SessionHarness::Register(kReceiveConductorType, kConductorBaseSubtype, FCC("test"), &TestBase_Dispatch);
    SessionHarness::Register(kReceiveConductorType, kRTSPConductorSubtype, FCC("nrwl"),
                             &RTSPConductor_ComponentDispatch);
    Base() = BaseWorld{};
    ASSERT_EQ(HostOpenDefaultComponent(kReceiveConductorType, kRTSPConductorSubtype, &c_), kErrNone);
  }
  // The conductor closes before the edit lists are freed, so a list it was given stays valid for
  // its whole life. A test that closes the conductor itself must set c_ to 0 to skip the second
  // close.
  void TearDown() override {
    if (c_) {
      EXPECT_EQ(HostCloseComponent(c_), kErrNone);
    }
    c_ = 0;
    for (Handle h : handles_) HostFreeHandle(h);
  }
  // Reads the instance storage directly, so the result is valid only while c_ is open.
  RTSPConductorGlobals* G() { return static_cast<RTSPConductorGlobals*>(HostGetInstanceStorage(c_)); }
  // Takes a snapshot of the linked list in its own order, head first. The pointers are borrowed
  // from the conductor and must not be used after it closes.
  std::vector<RTSPSession*> Sessions() {
    std::vector<RTSPSession*> out;
    for (RTSPSession* s = G()->sessions; s; s = s->next) out.push_back(s);
    return out;
  }
  // The URL is passed by pointer and length, without its terminator counted. At time scale 600 an
  // edit duration of 6000 is 10 seconds. A non-null edit list is handed over to handles_, so
  // callers must not free it.
  ComponentResult Init(const std::string& url, Handle edits = nullptr, FourCC type = FCC("rtsp"),
                       WaitTimeRecord* wait = nullptr) {
    if (edits) handles_.push_back(edits);
    ConductorInitParams p{};
    p.dataType = type;
    p.data = const_cast<char*>(url.c_str());
    p.dataSize = uint32_t(url.size());
    p.editList = edits;
    p.flags = kConductorFlagReceive;
    p.timeScale = 600;
    p.proc = &Client;
    p.refcon = reinterpret_cast<uintptr_t>(this);
    p.waitTime = wait;
    return ConductorInitialize(c_, &p);
  }
  // A static function because the conductor calls a plain pointer; the refcon set in Init leads
  // back to the fixture. An error is added to the entry only when it isn't zero, so plain "client
  // pack" means the acknowledgement succeeded.
  static int32_t Client(int32_t error, FourCC code, void* param, uintptr_t refcon) {
    auto* t = reinterpret_cast<RTSPConductorTest*>(refcon);
    Base().calls.push_back("client " + Code(code) + (error ? " " + std::to_string(error) : ""));
    if (code == kConductorNoteStatus && param) t->statuses.push_back(static_cast<ConductorStatusNote*>(param)->kind);
    return 0;
  }
  // One turn of the work a host would do: the conductor first, then each session's network
  // endpoint and media conductor. The list is read after the conductor's own idle, so sessions are
  // taken as that call left them. A session may have no engine, endpoint or media conductor yet,
  // hence the tests for null.
  void Idle() {
    const int64_t now = 0;
    uint32_t out = 0;
    ConductorIdle(c_, 0, &now, 0, &out);
    for (RTSPSession* s : Sessions()) {
      if (s->engine && s->engine->holder.endpoint)
        LMSSendControlToPeer(s->engine->holder.endpoint, kNetRequestPump, 0, 0);
      if (s->mediaConductor) ConductorIdle(s->mediaConductor, 0, &now, 0, &out);
    }
  }
  // The condition is tested before the clock, so one that already holds returns true without any
  // idling. At the limit it returns false and leaves the failure to the caller's assertion. The
  // short sleep gives the server time to answer between turns.
  template <typename Pred>
  bool Drive(Pred done, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Idle();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Matches whole entries, so a notification that carried an error, logged with a number after its
  // code, isn't counted under the plain name.
  size_t Count(const std::string& call) {
    return size_t(std::count(Base().calls.begin(), Base().calls.end(), call));
  }

  SessionHarness h_;  // the components, the root and the recording media conductor
  ComponentInstance c_ = 0;
  std::vector<Handle> handles_;
  std::vector<int32_t> statuses;
};

TEST_F(RTSPConductorTest, OneSessionPerNonEmptyEditTheLastFirst) {
  ScriptedRTSP server;
  // 10 s of media, 5 s empty, 10 s from media time 20 s (at scale 600).
  ASSERT_EQ(Init(server.URL(), EditList({{6000, 0}, {3000, -1}, {6000, 12000}})), kErrNone);
  EXPECT_EQ(Base().initFlags & kConductorFlagChildMode, kConductorFlagChildMode);
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // Starts add up over all the edits, the empty one included: the first covers 0 to 6000, the gap
  // 6000 to 9000, and the last 9000 to 15000. The gap gets no session but still moves the last one
  // back.
  EXPECT_EQ(sessions[0]->edit.start, 9000);
  EXPECT_EQ(sessions[0]->edit.end, 15000);
  EXPECT_EQ(sessions[0]->edit.mediaStart, 12000);
  EXPECT_EQ(sessions[1]->edit.start, 0);
  EXPECT_EQ(sessions[1]->edit.end, 6000);
  EXPECT_EQ(sessions[0]->owner, c_);
  EXPECT_EQ(Count("setinfo sab "), 1u);  // the URL names a port
  // Every session's request URL: the head's answers 'rsul'.
  Handle url = nullptr;
  // The handle returned is the caller's to free, and its text ends in a zero byte, as the string
  // comparison needs.
  ASSERT_EQ(ConductorGetInfo(c_, 0, kRTSPInfoRequestURL, &url), 0);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(*url, server.URL().c_str());
  HostFreeHandle(url);
}

TEST_F(RTSPConductorTest, TheDataItAccepts) {
  struct Case {
    const char* name;
    FourCC type;
    std::string url;
    Fixed rate;
    ComponentResult result;
  };
  // The accepted case has to stay last, since the preroll and rate checks after the loop run on
  // the conductor it leaves open.
  const std::vector<Case> cases = {
      {"http data", FCC("http"), "rtsp://127.0.0.1/x", kFixed1, kErrStreamNoComponent},
      {"another scheme", FCC("rtsp"), "http://127.0.0.1/x", kFixed1, kErrStreamBadData},
      {"rate 2", FCC("rtsp"), "rtsp://127.0.0.1/x", 2 * kFixed1, kErrStreamBadData},
      {"cut at the line end", FCC("rtsp"), "rtsp://127.0.0.1/x\r\nrubbish", kFixed1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh conductor, so a refused Init can't affect the next one.
    // Base() isn't cleared in between, but no URL here names a port, so the 'sab ' count stays at
    // 0 throughout.
    HostCloseComponent(c_);
    ASSERT_EQ(HostOpenDefaultComponent(kReceiveConductorType, kRTSPConductorSubtype, &c_), kErrNone);
    // An edit list is built only for the case with another rate; the others pass none and still
    // get one session.
    EXPECT_EQ(Init(c.url, c.rate == kFixed1 ? nullptr : EditList({{600, 0}}, c.rate), c.type), c.result);
    if (c.result == 0) {
      ASSERT_EQ(Sessions().size(), 1u);
      EXPECT_STREQ(Sessions()[0]->url, "rtsp://127.0.0.1/x");
      EXPECT_EQ(Count("setinfo sab "), 0u);
    }
  }
  // Preroll refuses a stream, and a rate other than 1.0.
  const int64_t zero = 0;
  EXPECT_EQ(ConductorPreroll(c_, 1, &zero, kFixed1, 0), kErrStreamNotImplemented);
  EXPECT_EQ(ConductorPreroll(c_, 0, &zero, 2 * kFixed1, 0), kErrStreamNotImplemented);
  EXPECT_EQ(ConductorSetPreferredRate(c_, 2 * kFixed1, 0), kErrStreamNotImplemented);
  Fixed rate = 0;
  EXPECT_EQ(ConductorGetPreferredRate(c_, &rate), 0);
  EXPECT_EQ(rate, kFixed1);
}

TEST_F(RTSPConductorTest, TwoSessionsAcknowledgeOnceAndEveryNotificationIsBracketed) {
  ScriptedRTSP server;
  ASSERT_EQ(Init(server.URL(), EditList({{6000, 0}, {6000, 0}})), kErrNone);
  ASSERT_EQ(Sessions().size(), 2u);
  const int64_t zero = 0;
  ASSERT_EQ(ConductorPreroll(c_, 0, &zero, kFixed1, 0), 0);
  ASSERT_TRUE(Drive([&] { return G()->state == kRTSPConductorPrerolled; })) << ::testing::PrintToString(Base().calls);
  // The condition is never true, so this simply runs on for 100 ms. It gives a second
  // acknowledgement time to turn up, without which a count of exactly one would prove little.
  h_.Drive([] { return false; }, 100ms);
  EXPECT_EQ(Count("client pack"), 1u);
  // Both sessions really went to the server, so the single 'pack' above stands for two prerolls
  // and not for one.
  EXPECT_EQ(server.Requests("DESCRIBE").size(), 2u);
  EXPECT_EQ(Base().children.size(), 2u);
  uint8_t all = 0;
  ASSERT_EQ(ConductorGetInfo(c_, 0, kRTSPConductorAllPrerolled, &all), 0);
  EXPECT_EQ(all, 1);
  // The 'sack' is expected as soon as this call returns; nothing is driven in between.
  ASSERT_EQ(ConductorStart(c_, 0, 0), 0);
  EXPECT_EQ(G()->state, kRTSPConductorStarted);
  EXPECT_EQ(Count("client sack"), 1u);
  // Every notification the client saw came between the two calls.
  const auto& calls = Base().calls;
  // Checks neighbours in the log: "client pack" at place i needs "note pack 0" at i - 1 and "note
  // pack 1" at i + 1. Seven characters are skipped for "client ", then four are taken as the code,
  // so an error number after it doesn't matter. The two bounds are asserted first to keep both
  // indexes inside the log.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].rfind("client ", 0) != 0) continue;
    const std::string code = calls[i].substr(7, 4);
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, calls.size());
    EXPECT_EQ(calls[i - 1], "note " + code + " 0");
    EXPECT_EQ(calls[i + 1], "note " + code + " 1");
  }
  // Stop: both sessions, then 'xack'.
  ASSERT_EQ(ConductorStop(c_, 0, 0), 0);
  EXPECT_EQ(G()->state, kRTSPConductorIdle);
  EXPECT_EQ(Count("client xack"), 1u);
}

TEST_F(RTSPConductorTest, ASecondPrerollAtTheSameTimePrerollsAgainAtAnotherTimeAcknowledgesAtOnce) {
  ScriptedRTSP server;
  ASSERT_EQ(Init(server.URL()), kErrNone);
  const int64_t zero = 0;
  ASSERT_EQ(ConductorPreroll(c_, 0, &zero, kFixed1, 0), 0);
  ASSERT_TRUE(Drive([&] { return G()->state == kRTSPConductorPrerolled; }));
  // Taken once the first preroll is done, to show that the next one sends nothing.
  const size_t requests = server.requests().size();
  const int64_t later = 1200;
  // 1200 is 2 seconds at scale 600 and differs from the first preroll's 0. The acknowledgement is
  // counted straight after the call, with no driving.
  ASSERT_EQ(ConductorPreroll(c_, 0, &later, kFixed1, 0), 0);
  EXPECT_EQ(Count("client pack"), 2u);
  EXPECT_EQ(server.requests().size(), requests);
  ASSERT_EQ(ConductorPreroll(c_, 0, &zero, kFixed1, 0), 0);
  // The state alone isn't enough here, as it could still read prerolled from the earlier round;
  // the third 'pack' shows that this preroll has finished.
  ASSERT_TRUE(Drive([&] { return G()->state == kRTSPConductorPrerolled && Count("client pack") == 3; }));
  const auto methods = server.Methods();
  ASSERT_GE(methods.size(), 2u);
  EXPECT_EQ(methods[methods.size() - 2], "PAUSE");
  EXPECT_EQ(methods.back(), "PLAY");
}

TEST_F(RTSPConductorTest, OnlyTheEndOfTheLastEditMayChange) {
  ScriptedRTSP server;
  ASSERT_EQ(Init(server.URL(), EditList({{6000, 0}, {6000, 6000}})), kErrNone);
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> edits;
    ComponentResult result;
    int64_t end;  // the head session's edit end afterwards
  };
  // The cases run in order on one conductor, so each end depends on those before it. The second
  // moves the end from 6000 + 6000 = 12000 to 6000 + 9000 = 15000, and the refused lists must
  // leave it there. The list with a shorter first edit would give 12000 if it were applied.
  const std::vector<Case> cases = {
      {"the same list", {{6000, 0}, {6000, 6000}}, 0, 12000},
      {"a longer last edit", {{6000, 0}, {9000, 6000}}, 0, 15000},
      {"the first edit changed", {{3000, 0}, {9000, 6000}}, kErrStreamNotImplemented, 15000},
      {"the last edit's media start moved", {{6000, 0}, {9000, 7000}}, kErrStreamNotImplemented, 15000},
      {"another count", {{6000, 0}}, kErrStreamNotImplemented, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle list = EditList(c.edits);
    // Kept until TearDown, so the list outlives the conductor it was given to, whether it was
    // accepted or not.
    handles_.push_back(list);
    EXPECT_EQ(ConductorSetInfo(c_, 0, kRTSPConductorEditList, list), c.result);
    EXPECT_EQ(G()->sessions->edit.end, c.end);
  }
}

TEST_F(RTSPConductorTest, CloseLeavesNothingOpen) {
  ScriptedRTSP server;
  ASSERT_EQ(Init(server.URL(), EditList({{6000, 0}, {6000, 0}})), kErrNone);
  const int64_t zero = 0;
  ASSERT_EQ(ConductorPreroll(c_, 0, &zero, kFixed1, 0), 0);
  ASSERT_TRUE(Drive([&] { return G()->state == kRTSPConductorPrerolled; }));
  // One media conductor for each of the two sessions; the same number must be closed when the
  // conductor is.
  EXPECT_EQ(World().opened, 2);
  ASSERT_EQ(HostCloseComponent(c_), kErrNone);
  // Tells TearDown that the conductor is already closed.
  c_ = 0;
  EXPECT_EQ(World().closed, 2);
  // The media conductors are closed by the time the close returns, but the server may read the
  // TEARDOWN requests later, so they are awaited for up to 5 seconds.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (server.Requests("TEARDOWN").size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.Requests("TEARDOWN").size(), 2u);
}

}  // namespace

namespace {

// Instant-on after the start: the traffic wait becomes the forced buffer
// time, and the streams' late tolerance goes to the server.
TEST_F(RTSPConductorTest, AnInstantOnStartSendsTheLateTolerance) {
  // The extra header goes in right after the first CR LF, which ends the status line, so it
  // becomes the first header of the DESCRIBE reply. All other requests get the standard answer.
  ScriptedRTSP server([](const Request& r) {
    Answer a = ScriptedRTSP::Standard(r);
    if (r.method == "DESCRIBE") a.bytes.insert(a.bytes.find("\r\n") + 2, "x-Accept-Dynamic-Rate: 1\r\n");
    return a;
  });
  WaitTimeRecord* wait = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&wait), kErrNone);
  ASSERT_EQ(InitInstantOnRecord(wait, 500), kErrNone);
  ASSERT_EQ(Init(server.URL(), nullptr, FCC("rtsp"), wait), kErrNone);
  // The test gives up its own reference here, before preroll and start, so it must not touch the
  // record afterwards.
  WaitTimeRecord_Release(wait);
  const int64_t zero = 0;
  ASSERT_EQ(ConductorPreroll(c_, 0, &zero, kFixed1, 0), 0);
  ASSERT_TRUE(Drive([&] { return G()->state == kRTSPConductorPrerolled; }));
  ASSERT_EQ(ConductorStart(c_, 0, 0), 0);
  EXPECT_EQ(Count("setinfo csur"), 1u);
  // The 1200 ms from B_GetInfo are 1.2 seconds; in 16.16 fixed point that is 78643.2, cut to
  // 78643.
  EXPECT_EQ(Base().forcedBuffer, Fixed(1.2 * 65536));
  // The request isn't expected to be at the server when the start returns, so the idle loop runs
  // until it arrives.
  ASSERT_TRUE(Drive([&] { return !server.Requests("SET_PARAMETER").empty(); }));
  const Request set = server.Requests("SET_PARAMETER")[0];
  // The tolerance of 2500 ms is sent in seconds with six decimals.
  EXPECT_EQ(set.Header("x-transport-options"), "late-tolerance=2.500000");
  EXPECT_EQ(set.Header("Session"), "12345678");
}

}  // namespace

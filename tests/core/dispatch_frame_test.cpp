// The component dispatch frame, proven with a base/derived pair of test
// components: lookup, markers, CanDo falling back to the delegate,
// delegation to a separately opened base instance, and the Target rules.

#include <gtest/gtest.h>

#include <vector>

#include "core/component_frame.h"
#include "tests/support/host_env.h"

namespace {

// All three test components share this type and differ only in subtype, so Open(sub) picks one of
// them and a derived component can find a base of its own type.
constexpr FourCC kType = FCC("tst ");
constexpr int16_t kSelHook = 0x500;       // a hook the base calls on its target
constexpr int16_t kSelBaseOnly = 0x100;   // implemented by the base only
constexpr int16_t kSelOverride = 0x101;   // implemented by both
constexpr int16_t kSelAccepted = 0x102;   // marker -2 in the derived table
constexpr int16_t kSelRefused = 0x103;    // marker -1 in the derived table
constexpr int16_t kSelCallHook = 0x104;   // base: calls the hook on its target
constexpr int16_t kSelWide = 0x105;       // base: all argument kinds
constexpr int16_t kSelHidden = 0x106;     // base: a routine; derived: marker -1
// The high byte picks the range and the low byte the entry in it. 0x1600 asks for range 0x16,
// while the highest selector listed, 0x500, ends the tables at range 5.
constexpr int16_t kSelPast = 0x1600;      // beyond every range

// The frame's header comes first and the component's own state follows it. The first hook call is
// expected to answer 101, so a new record must start with hookCalls at 0.
struct BaseRecord {
  ComponentRecordHeader h;
  int hookCalls;
};

struct DerivedRecord {
  ComponentRecordHeader h;
  int hookCalls;
};

// Order in which records were closed: 1 for the base, 2 for the derived component. Thin_Close adds
// nothing, and SetUp empties the log for each test.
std::vector<int16_t> gCloseLog;

// ---- base ('tst ', 'gnrc') -------------------------------------------------
ComponentResult Base_Open(BaseRecord*, ComponentInstance self) {
  // The record parameter is unused because Open is the call that creates the record.
  // OpenBaseRecord gets the full size, so the fields after the header are allocated too.
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(BaseRecord), &rec);
}
ComponentResult Base_Close(BaseRecord* r) {
  gCloseLog.push_back(1);
  return CloseRecord(&r->h);
}
ComponentResult Base_Version(BaseRecord*) { return 0x10009; }
// A base ends the delegation chain, so it only stores the target. Derived_Target also forwards it,
// and that is how the base learns which instance its hooks must go to.
ComponentResult Base_Target(BaseRecord* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }
// The added constant tells who answered: an argument of 7 comes back as 1007 from here, 2007 from
// Base_Override and 3007 from Derived_Override.
ComponentResult Base_BaseOnly(BaseRecord*, int32_t x) { return x + 1000; }
ComponentResult Base_Override(BaseRecord*, int32_t x) { return x + 2000; }
ComponentResult Base_Hook(BaseRecord* r) { return ++r->hookCalls + 100; }
// The call goes through the stored target, not straight to Base_Hook. This lets a derived instance
// replace the hook, and a direct call would answer 101 for it as well.
ComponentResult Base_CallHook(BaseRecord* r) { return CallComponentSelector(r->h.target, kSelHook); }
// Each value would change if its width or sign were lost: -3 needs its sign, 250 does not fit a
// signed byte, and -(1 << 40) needs more than 32 bits. 2.5 is exact in binary, so comparing with
// == is sound.
ComponentResult Base_Wide(BaseRecord*, int16_t a, uint8_t b, int64_t c, const char* d, double e) {
  return (a == -3 && b == 250 && c == -(int64_t(1) << 40) && d && d[0] == 'x' && e == 2.5) ? 1 : 0;
}

// A captureless lambda returns the rows, so MakeSelectorTable can call it while the table is built
// at compile time. kSelHidden reuses Base_BaseOnly: the base does answer it, which gives the
// derived refusal something to hide.
constexpr auto kBaseRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Base_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Base_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Base_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Base_Target, 0x3F0)},
      SelectorRow{kSelBaseOnly, LMS_ROUTINE(Base_BaseOnly, 0x3F0)},
      SelectorRow{kSelOverride, LMS_ROUTINE(Base_Override, 0x3F0)},
      SelectorRow{kSelCallHook, LMS_ROUTINE(Base_CallHook, 0xF0)},
      SelectorRow{kSelWide, LMS_ROUTINE(Base_Wide, 0x3F6F0)},
      SelectorRow{kSelHidden, LMS_ROUTINE(Base_BaseOnly, 0x3F0)},
      SelectorRow{kSelHook, LMS_ROUTINE(Base_Hook, 0xF0)},
  };
};
// Six negative entries cover -1 to -6, Open through Target. Unregister is -7 and so falls outside
// the table.
constexpr auto kBaseTable = MakeSelectorTable<6>(kBaseRows);

// The entry point registered with the host. The kind decides what happens to a selector that is
// not found: a Base answers not implemented, a Derived hands it to its delegate.
ComponentResult TestBase_ComponentDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kBaseTable.view(), ComponentKind::Base, p, s);
}

// ---- derived ('tst ', 'drvd') ---------------------------------------------
ComponentResult Derived_Open(DerivedRecord*, ComponentInstance self) {
  // Besides allocating the record, opening a derived component opens a separate base instance as
  // its delegate. kType is the only thing passed here that says which base to look for.
  void* rec = nullptr;
  return OpenDerivedRecord(self, kType, sizeof(DerivedRecord), &rec);
}
ComponentResult Derived_Close(DerivedRecord* r) {
  // Logged before CloseRecord, because that call closes the delegate and so runs Base_Close. The
  // log then reads 2, 1; logging afterwards would turn it round.
  gCloseLog.push_back(2);
  return CloseRecord(&r->h);
}
ComponentResult Derived_Target(DerivedRecord* r, ComponentInstance t) {
  return Target_StoreAndForward(&r->h, t);
}
ComponentResult Derived_Override(DerivedRecord*, int32_t x) { return x + 3000; }
ComponentResult Derived_Hook(DerivedRecord* r) { return ++r->hookCalls + 200; }

// A selector left out of these rows is passed on, while one marked NotImplementedEntry is refused
// here. BaseOnly, CallHook, Wide and Version are left out, so the base answers them.
constexpr auto kDerivedRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Derived_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Derived_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Derived_Target, 0x3F0)},
      SelectorRow{kSelOverride, LMS_ROUTINE(Derived_Override, 0x3F0)},
      SelectorRow{kSelAccepted, AcceptedEntry()},
      SelectorRow{kSelRefused, NotImplementedEntry()},
      SelectorRow{kSelHidden, NotImplementedEntry()},
      SelectorRow{kSelHook, LMS_ROUTINE(Derived_Hook, 0xF0)},
  };
};
constexpr auto kDerivedTable = MakeSelectorTable<6>(kDerivedRows);

ComponentResult TestDerived_ComponentDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kDerivedTable.view(), ComponentKind::Derived, p, s);
}

// A derived component whose table has only Open and Close: the negative
// table of 2 entries makes -3 .. -7 "not found" and so delegated.
ComponentResult Thin_Open(DerivedRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenDerivedRecord(self, kType, sizeof(DerivedRecord), &rec);
}
ComponentResult Thin_Close(DerivedRecord* r) { return CloseRecord(&r->h); }
constexpr auto kThinRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Thin_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Thin_Close, 0xF0)},
  };
};
// With room for Open and Close only, CanDo, Version and Target all miss this table and reach the
// base.
constexpr auto kThinTable = MakeSelectorTable<2>(kThinRows);
ComponentResult TestThin_ComponentDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kThinTable.view(), ComponentKind::Derived, p, s);
}

class DispatchFrame : public ::testing::Test {
 protected:
  // Earlier registrations are dropped first, so a lookup by type and subtype can find only these
  // three components. The log is cleared last, ready for the test body.
  void SetUp() override {
    const auto& host = lmstest::Host();
    host.UnregisterAll();
    ComponentDescription base{kType, FCC("gnrc"), FCC("test"), 0, 0};
    ComponentDescription derived{kType, FCC("drvd"), FCC("test"), 0, 0};
    ComponentDescription thin{kType, FCC("thin"), FCC("test"), 0, 0};
    ASSERT_NE(host.RegisterComponent(&base, &TestBase_ComponentDispatch, "test base", 0x10009), 0u);
    ASSERT_NE(host.RegisterComponent(&derived, &TestDerived_ComponentDispatch, "test derived", 0x10009), 0u);
    ASSERT_NE(host.RegisterComponent(&thin, &TestThin_ComponentDispatch, "test thin", 0x10009), 0u);
    gCloseLog.clear();
  }
  void TearDown() override { lmstest::Host().UnregisterAll(); }

  // EXPECT is used because the ASSERT macros return without a value, which a function returning an
  // instance cannot do. Callers that depend on the instance check it against 0.
  ComponentInstance Open(FourCC sub) {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kType, sub, &ci), 0);
    return ci;
  }

  lmstest::HostEnvironment env_;
};

// A layout word holds two bits for each value, starting at bit 4: result, record, then the
// arguments. 1 stands for one byte, 2 for two, 3 for four or eight. Base_Version has two 3s,
// giving 0xF0; one more argument of code 3 adds 0x300, giving 0x3F0.
TEST(SelectorTable, LayoutWordsFollowTheSignature) {
  static_assert(RoutineLayout<&Base_Version>() == 0xF0);
  static_assert(RoutineLayout<&Base_Open>() == 0x3F0);
  // (result, record, i16, u8, i64, pointer, double) -> sizes 3,3,2,1,3,3,3.
  static_assert(RoutineLayout<&Base_Wide>() == 0x3F6F0);
}

TEST(SelectorTable, LookupFindsRangesAndRejectsOutside) {
  const SelectorTable t = kBaseTable.view();
  EXPECT_EQ(t.negCount, 6);
  EXPECT_EQ(t.rangeCount, 6);  // ranges 0x00 .. 0x05
  EXPECT_EQ(SelectorLookup(t, kComponentUnregisterSelect), nullptr);  // -7 with 6 entries
  EXPECT_EQ(SelectorLookup(t, kSelPast), nullptr);
  // The base's highest selector in range 1 is 0x106, so entry 0xFF lies beyond what that range
  // stores and must not be read.
  EXPECT_EQ(SelectorLookup(t, 0x1FF), nullptr);  // past range 1's count
  EXPECT_EQ(SelectorLookup(t, 0x0042), nullptr);  // range 0 is unused (count 0)
  EXPECT_EQ(SelectorLookup(t, 0x0200), nullptr);  // so is range 2
  EXPECT_EQ(SelectorLookup(t, kSelHook)->kind, EntryKind::Routine);
}

struct Case {
  const char* what;
  FourCC sub;
  int16_t selector;
  ComponentResult expected;
};

TEST_F(DispatchFrame, RulesAsATable) {
  const Case cases[] = {
      {"derived override", FCC("drvd"), kSelOverride, 3007},
      {"derived passes an unlisted selector to the base", FCC("drvd"), kSelBaseOnly, 1007},
      {"base answers its own", FCC("gnrc"), kSelBaseOnly, 1007},
      {"marker -2 accepts", FCC("drvd"), kSelAccepted, 0},
      {"marker -1 refuses on a derived component", FCC("drvd"), kSelRefused, kComponentSelectorNotImplemented},
      {"marker -1 refuses what the base would do", FCC("drvd"), kSelHidden, kComponentSelectorNotImplemented},
      {"a base answers not implemented for marker 0", FCC("gnrc"), kSelAccepted, kComponentSelectorNotImplemented},
      {"a base answers not implemented past its ranges", FCC("gnrc"), kSelPast, kComponentSelectorNotImplemented},
      {"a derived component hands a selector past its ranges to the base", FCC("drvd"), kSelPast,
       kComponentSelectorNotImplemented},
      {"-7 on a 6-entry base is not found", FCC("gnrc"), kComponentUnregisterSelect,
       kComponentSelectorNotImplemented},
      {"register is -1", FCC("gnrc"), kComponentRegisterSelect, kComponentSelectorNotImplemented},
      {"version delegated", FCC("drvd"), kComponentVersionSelect, 0x10009},
      {"version on a thin derived (outside its 2-entry negative table) reaches the base", FCC("thin"),
       kComponentVersionSelect, 0x10009},
  };
  // Each row opens and closes its own instance, so no record state carries over from one case to
  // the next.
  for (const Case& c : cases) {
    ComponentInstance ci = Open(c.sub);
    ASSERT_NE(ci, 0u) << c.what;
    // Base_Version takes nothing but the record, so these selectors are sent without arguments.
    // The other rows send 7, which shows in the sums, for example 7 + 3000 = 3007.
    const bool noArgs = c.selector == kComponentVersionSelect || c.selector == kComponentUnregisterSelect ||
                        c.selector == kComponentRegisterSelect;
    const ComponentResult r = noArgs ? CallComponentSelector(ci, c.selector)
                                     : CallComponentSelector(ci, c.selector, int32_t(7));
    EXPECT_EQ(r, c.expected) << c.what;
    EXPECT_EQ(HostCloseComponent(ci), 0) << c.what;
  }
}

TEST_F(DispatchFrame, CanDoFallsBackToTheDelegate) {
  ComponentInstance d = Open(FCC("drvd"));
  ComponentInstance b = Open(FCC("gnrc"));
  EXPECT_EQ(ComponentCanDo(d, kSelOverride), 1);
  EXPECT_EQ(ComponentCanDo(d, kSelAccepted), 1);   // marker -2
  EXPECT_EQ(ComponentCanDo(d, kSelBaseOnly), 1);   // from the base
  EXPECT_EQ(ComponentCanDo(d, kSelRefused), 0);    // -1 here, unknown to the base
  // CanDo asks the delegate even when this table says -1, so it answers 1 here although calling
  // the selector on the derived instance is refused, as RulesAsATable shows.
  EXPECT_EQ(ComponentCanDo(d, kSelHidden), 1);     // -1 here: the base's answer
  EXPECT_EQ(ComponentCanDo(d, kSelWide), 1);
  EXPECT_EQ(ComponentCanDo(b, kSelRefused), 0);
  // A base has no delegate to ask, so its own -1 marker is final.
  EXPECT_EQ(ComponentCanDo(b, kComponentRegisterSelect), 0);
  EXPECT_EQ(ComponentCanDo(b, kSelPast), 0);
  HostCloseComponent(d);
  HostCloseComponent(b);
}

TEST_F(DispatchFrame, TargetMakesBaseHooksLandOnTheDerivedInstance) {
  ComponentInstance d = Open(FCC("drvd"));
  // The base's hook call goes to its target, the derived instance.
  EXPECT_EQ(CallComponentSelector(d, kSelCallHook), 201);
  // The second call answers 202 because the count lives in the derived record and lasts between
  // calls.
  EXPECT_EQ(CallComponentSelector(d, kSelCallHook), 202);
  // A thin derived component does not implement the hook: it reaches the
  // base's own through delegation.
  ComponentInstance t = Open(FCC("thin"));
  // This instance has a base of its own, whose count starts at 0 whatever was called on the other
  // one.
  EXPECT_EQ(CallComponentSelector(t, kSelCallHook), 101);
  // Close closes the delegate too.
  EXPECT_EQ(HostCloseComponent(d), 0);
  // The thin instance is still open at this point, so its base has not yet added another 1.
  EXPECT_EQ(gCloseLog, (std::vector<int16_t>{2, 1}));
  HostCloseComponent(t);
}

// The casts matter: they give each argument the type Base_Wide declares. An uncast -3 would travel
// as an int.
TEST_F(DispatchFrame, ArgumentsOfEveryWidthArrive) {
  ComponentInstance b = Open(FCC("gnrc"));
  EXPECT_EQ(CallComponentSelector(b, kSelWide, int16_t(-3), uint8_t(250), -(int64_t(1) << 40), "x", 2.5), 1);
  HostCloseComponent(b);
}

// The error tells the two failures apart: kErrParam means the selector was found but its arguments
// were too few, not that it is unimplemented.
TEST_F(DispatchFrame, ShortParameterBlocksAreRefused) {
  ComponentInstance b = Open(FCC("gnrc"));
  // Base_BaseOnly takes one argument; a block that carries none is refused
  // before the routine reads past it.
  EXPECT_EQ(CallComponentSelector(b, kSelBaseOnly), kErrParam);
  HostCloseComponent(b);
}

}  // namespace

// The host's component manager, driven through the dispatcher with small
// components defined here.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"
#include "tools/rescomp/resfile.h"

namespace {

// Small components defined here are registered with the host, opened, called and closed, and the
// tests check what reaches their entry procedures. An entry switches on the selector in p->what;
// Open finds the new instance in slot 0 and attaches a record to it, and the host passes that
// record back as storage on later calls until Close deletes it. Counters kept outside the records
// let a test see a Close after the record is gone. The fixture empties the registry around each
// test and expects every instance to have been closed. The last fixture registers components from
// a resource file instead.
uintptr_t Slot(ComponentParameters* p, unsigned i) { return ComponentParamSlots(p)[i]; }

// A base component: its record counts calls; selector 1 answers the call
// count, 2 the sum of its two arguments, 3 calls itself again (runaway
// recursion), 4 answers the selector and slot count it was given.
struct CounterRecord {
  // Kept so that selector 3 can call its own instance again.
  ComponentInstance self;
  int calls;
};
// Lives outside the record because Close deletes the record; SetUp sets it back to 0.
int gCounterCloses = 0;

ComponentResult CounterEntry(ComponentParameters* p, void* storage) {
  // Open must not use rec, since the record is only attached during that call. Close and selectors
  // 1 and 3 do use it and rely on an Open that succeeded.
  auto* rec = static_cast<CounterRecord*>(storage);
  switch (p->what) {
    case kComponentOpenSelect: {
      auto* r = new CounterRecord{ComponentInstance(Slot(p, 0)), 0};
      // From here on the host hands r to this entry as storage; the Close case frees it.
      via::HostSetInstanceStorage(r->self, r);
      return 0;
    }
    case kComponentCloseSelect:
      ++gCounterCloses;
      delete rec;
      return 0;
    case kComponentVersionSelect:
      return 0x10009;
    case 1:
      return ++rec->calls;
    case 2:
      return ComponentResult(Slot(p, 0) + Slot(p, 1));
    case 3:
      // The same block goes back with its selector still 3, so each level enters this case again.
      // Nothing here ends the recursion; only the host's depth limit does.
      return via::HostCallComponent(rec->self, p);
    case 4:
      // Packs both facts into one number: selector 4 with three slots answers 4 * 100 + 3 = 403.
      return p->what * 100 + ComponentParamCount(p);
    default:
      return kComponentSelectorNotImplemented;
  }
}

// Open sets storage, then fails; Close records what it was given.
void* gClosedWithStorage = nullptr;
// Counts the Close calls that follow a failed Open.
int gFailingCloses = 0;
// Only the address is used, as a storage pointer the test can recognise; the value is never read.
int gFailingStorage = 7;
ComponentResult FailingOpenEntry(ComponentParameters* p, void* storage) {
  if (p->what == kComponentOpenSelect) {
    // Storage is set before the failure is returned, so the Close that follows has something to
    // receive.
    via::HostSetInstanceStorage(ComponentInstance(Slot(p, 0)), &gFailingStorage);
    return kErrMemFull;
  }
  if (p->what == kComponentCloseSelect) {
    ++gFailingCloses;
    gClosedWithStorage = storage;
  }
  return 0;
}

// A derived component: opens its base ('test', 'gnrc') in Open and hands
// every selector it does not know to it.
struct DerivedRecord {
  ComponentInstance self;
  // Zero until the base is open. The derived instance owns it and closes it in its own Close.
  ComponentInstance delegate;
};
ComponentResult DerivedEntry(ComponentParameters* p, void* storage) {
  auto* rec = static_cast<DerivedRecord*>(storage);
  switch (p->what) {
    case kComponentOpenSelect: {
      auto* r = new DerivedRecord{ComponentInstance(Slot(p, 0)), 0};
      // Attached before the base is opened: if that open fails, Close still receives this record,
      // with a delegate of 0, and can free it.
      via::HostSetInstanceStorage(r->self, r);
      // The result of opening the base is the result of this Open, so a missing base makes the
      // derived open fail with the same error.
      return via::HostOpenDefaultComponent(FCC("test"), FCC("gnrc"), &r->delegate);
    }
    case kComponentCloseSelect:
      if (rec) {
        // The base must be closed before the record goes, because the record holds the only copy
        // of its instance id.
        if (rec->delegate) via::HostCloseComponent(rec->delegate);
        delete rec;
      }
      return 0;
    case 1:
      // Far from the base's small call counts, so a test can tell which component answered.
      return 1000;
    default:
      // The block is passed on as it came, with its selector, size and slots, so the base sees the
      // call as if it had been made to it directly.
      return via::HostDelegateComponentCall(p, rec->delegate);
  }
}

// The array type takes exactly four characters and the closing zero, so a shorter code needs
// padding, as in "tcp ", or it does not compile. The last field, the flag mask, is left 0.
ComponentDescription Desc(const char (&type)[5], const char (&sub)[5], const char (&maker)[5], uint32_t flags = 0) {
  return ComponentDescription{FCC(type), FCC(sub), FCC(maker), flags, 0};
}

// Builds a block with N slots and sends it to the instance. Uses inside EXPECT_EQ need an extra
// pair of parentheses, because the preprocessor would otherwise split the macro's arguments at the
// commas in the braces.
template <unsigned N>
ComponentResult Call(ComponentInstance ci, int16_t what, std::array<uintptr_t, N> args) {
  ComponentParamBlock<N> b{};
  // The size counts the slots alone, not the head. It is cut to one byte, so N slots must not come
  // to more than 255 bytes.
  b.head.paramSize = uint8_t(N * kComponentSlotBytes);
  b.head.what = what;
  for (unsigned i = 0; i < N; ++i) b.slots[i] = args[i];
  return via::HostCallComponent(ci, &b.head);
}

class ComponentManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so whatever was registered earlier has to go
    // before a test counts or searches components.
    LumaroHost_UnregisterAll();
    gCounterCloses = gFailingCloses = 0;
    gClosedWithStorage = nullptr;
  }
  void TearDown() override {
    // Instances outlive the registration of their component, so the call below would not remove a
    // leaked one and later tests would count it.
    EXPECT_EQ(LumaroHost_OpenInstanceCount(), 0) << "a test left an instance open";
    LumaroHost_UnregisterAll();
  }
  Component Register(ComponentDescription d, ComponentDispatchProc entry, const char* name = "c") {
    const Component c = LumaroHost_RegisterComponent(&d, entry, name, 0x10009);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(c, 0u);
    return c;
  }
};

TEST_F(ComponentManager, OpenDefaultTakesTheFirstRegisteredExactMatch) {
  const Component first = Register(Desc("netw", "tcp ", "nrwl"), CounterEntry, "first");
  Register(Desc("netw", "tcp ", "othr"), CounterEntry, "second");
  ComponentInstance ci = 123;
  // Both components match the type and subtype asked for; the one registered earlier wins,
  // whatever the manufacturer.
  ASSERT_EQ(via::HostOpenDefaultComponent(FCC("netw"), FCC("tcp "), &ci), 0);
  EXPECT_NE(ci, 0u);
  EXPECT_EQ(via::HostComponentOfInstance(ci), first);
  EXPECT_EQ(via::HostCountComponentInstances(first), 1);

  // Starts non-zero to show that a failed open writes 0 over it.
  ComponentInstance none = 55;
  EXPECT_EQ(via::HostOpenDefaultComponent(FCC("netw"), FCC("udp "), &none), kErrCantOpenComponent);
  EXPECT_EQ(none, 0u);
  // A zero subtype is matched literally here, while in a search with HostFindNextComponent zero
  // means any.
  EXPECT_EQ(via::HostOpenDefaultComponent(FCC("netw"), 0, &none), kErrCantOpenComponent) << "no wildcard";
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
  EXPECT_EQ(via::HostCountComponentInstances(first), 0);
}

TEST_F(ComponentManager, CallsReachTheEntryWithTheInstanceStorage) {
  const Component c = Register(Desc("test", "cntr", "nrwl"), CounterEntry);
  ComponentInstance a = 0, b = 0;
  ASSERT_EQ(via::HostOpenComponent(c, &a), 0);
  ASSERT_EQ(via::HostOpenComponent(c, &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(via::HostCountComponentInstances(c), 2);
  // This is the very pointer CounterEntry attached during Open, so the test can look inside the
  // record.
  auto* rec = static_cast<CounterRecord*>(via::HostGetInstanceStorage(a));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->self, a);

  EXPECT_EQ((Call<0>(a, 1, {})), 1);
  EXPECT_EQ((Call<0>(a, 1, {})), 2);
  EXPECT_EQ((Call<0>(b, 1, {})), 1) << "each instance has its own record";
  EXPECT_EQ((Call<2>(a, 2, {40, 2})), 42);
  // The null block never reaches the entry: the next call with selector 1 answers 3, directly
  // after 2.
  EXPECT_EQ(_CallComponent(a, nullptr), kErrParam);
  // With no slots the size can stay 0; only the selector has to be filled in.
  ComponentParamBlock<0> blk{};
  blk.head.what = 1;
  EXPECT_EQ(_CallComponent(a, &blk.head), 3) << "_CallComponent is HostCallComponent";
  EXPECT_EQ(via::HostGetComponentVersion(a), 0x10009);

  EXPECT_EQ(via::HostCloseComponent(a), 0);
  EXPECT_EQ(via::HostCloseComponent(b), 0);
  EXPECT_EQ(gCounterCloses, 2);
}

TEST_F(ComponentManager, StaleAndMadeUpInstancesAreRefused) {
  const Component c = Register(Desc("test", "cntr", "nrwl"), CounterEntry);
  ComponentInstance ci = 0;
  ASSERT_EQ(via::HostOpenComponent(c, &ci), 0);
  ASSERT_EQ(via::HostCloseComponent(ci), 0);
  // Opened after ci was closed, so it may take over whatever place ci had. The old id must still
  // be refused.
  ComponentInstance again = 0;
  ASSERT_EQ(via::HostOpenComponent(c, &again), 0);

  // The bad ids are a closed instance, zero, a component id, the instance marker bit alone, all
  // bits set, and the live id with bit 16 flipped. The last differs from a valid id in a single
  // bit.
  for (ComponentInstance bad : {ci, ComponentInstance(0), ComponentInstance(c), 0x80000000u, 0xffffffffu,
                                ComponentInstance(again ^ 0x00010000u)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ((Call<0>(bad, 1, {})), kErrBadComponentInstance);
    EXPECT_EQ(via::HostCloseComponent(bad), kErrBadComponentInstance);
    EXPECT_EQ(via::HostGetInstanceStorage(bad), nullptr);
    EXPECT_EQ(via::HostComponentOfInstance(bad), 0u);
    EXPECT_EQ(via::HostGetComponentVersion(bad), kErrBadComponentInstance);
    via::HostSetInstanceStorage(bad, &gFailingStorage);  // ignored
  }
  // A first call answering 1 shows that none of the refused calls above reached this instance or
  // replaced its record.
  EXPECT_EQ((Call<0>(again, 1, {})), 1);
  EXPECT_EQ(via::HostCloseComponent(again), 0);
  EXPECT_EQ(via::HostCloseComponent(again), kErrBadComponentInstance) << "second close";
  // Only the two successful closes reached the entry; the refused ones added nothing.
  EXPECT_EQ(gCounterCloses, 2);
}

TEST_F(ComponentManager, FailedOpenClosesWithTheStorageItSetAndForgetsTheInstance) {
  const Component c = Register(Desc("test", "fail", "nrwl"), FailingOpenEntry);
  ComponentInstance ci = 99;
  EXPECT_EQ(via::HostOpenComponent(c, &ci), kErrMemFull);
  EXPECT_EQ(ci, 0u);
  // The caller never closes this instance: the host itself sends Close after the failed Open.
  EXPECT_EQ(gFailingCloses, 1);
  EXPECT_EQ(gClosedWithStorage, &gFailingStorage);
  EXPECT_EQ(via::HostCountComponentInstances(c), 0);
  EXPECT_EQ(LumaroHost_OpenInstanceCount(), 0);
}

TEST_F(ComponentManager, DelegationPassesTheBlockUnchanged) {
  Register(Desc("test", "gnrc", "nrwl"), CounterEntry, "base");
  const Component derived = Register(Desc("test", "drvd", "nrwl"), DerivedEntry, "derived");
  ComponentInstance ci = 0;
  ASSERT_EQ(via::HostOpenComponent(derived, &ci), 0);
  EXPECT_EQ(LumaroHost_OpenInstanceCount(), 2) << "the base is a real second instance";
  EXPECT_EQ((Call<0>(ci, 1, {})), 1000) << "handled by the derived component";
  // DerivedEntry does not know selector 2, so the base adds 5 + 6.
  EXPECT_EQ((Call<2>(ci, 2, {5, 6})), 11) << "arguments reach the base";
  EXPECT_EQ((Call<3>(ci, 4, {0, 0, 0})), 403) << "selector and size unchanged";
  EXPECT_EQ(via::HostDelegateComponentCall(nullptr, ci), kErrParam);
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
  // Only CounterEntry raises this counter, so the one close came from the base instance.
  EXPECT_EQ(gCounterCloses, 1) << "the derived Close closed its base";
}

TEST_F(ComponentManager, DerivedOpenFailsWhenTheBaseIsMissing) {
  const Component derived = Register(Desc("test", "drvd", "nrwl"), DerivedEntry);
  ComponentInstance ci = 0;
  // No 'gnrc' component is registered here, so the failure starts inside DerivedEntry's Open.
  // TearDown then checks that no half-open instance is left.
  EXPECT_EQ(via::HostOpenComponent(derived, &ci), kErrCantOpenComponent);
  EXPECT_EQ(ci, 0u);
}

TEST_F(ComponentManager, RunawayRecursionIsStoppedWithAnError) {
  const Component c = Register(Desc("test", "cntr", "nrwl"), CounterEntry);
  ComponentInstance ci = 0;
  ASSERT_EQ(via::HostOpenComponent(c, &ci), 0);
  // Each level returns what the level below it answered, so the error from the innermost refused
  // call arrives here unchanged.
  EXPECT_EQ((Call<0>(ci, 3, {})), kErrHostCallTooDeep);
  // If the depth were not counted down again, this call would be refused too. The answer is 1
  // because selector 3 does not touch the call count.
  EXPECT_EQ((Call<0>(ci, 1, {})), 1) << "the depth is restored afterwards";
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
}

TEST_F(ComponentManager, FindNextHonoursWildcardsAndFlagMasks) {
  const Component a = Register(Desc("netw", "tcp ", "nrwl", 0x1), CounterEntry, "a");
  const Component b = Register(Desc("netw", "udp ", "nrwl", 0x0), CounterEntry, "b");
  const Component c = Register(Desc("imdc", "avc1", "othr", 0x3), CounterEntry, "c");
  // The fields are type, subtype, manufacturer, flags and flag mask; zero in the first three
  // matches anything. Flags are compared only in the mask's bits: flags 0x1 with mask 0x1 finds
  // 0x1 and 0x3, while flags 0x2 with mask 0x3 finds none of 0x1, 0x0 and 0x3.
  struct Case {
    ComponentDescription looking;
    std::vector<Component> expected;
  } cases[] = {
      {{0, 0, 0, 0, 0}, {a, b, c}},
      {{FCC("netw"), 0, 0, 0, 0}, {a, b}},
      {{FCC("netw"), FCC("udp "), 0, 0, 0}, {b}},
      {{0, 0, FCC("othr"), 0, 0}, {c}},
      {{0, 0, 0, 0x1, 0x1}, {a, c}},
      {{0, 0, 0, 0x0, 0x1}, {b}},
      {{0, 0, 0, 0x2, 0x3}, {}},
      {{0, 0, 0, 0x1, 0x0}, {a, b, c}},  // bits outside the mask do not count
      {{FCC("none"), 0, 0, 0, 0}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&k - cases));
    std::vector<Component> found;
    // Zero starts the search and also ends it; each hit is passed back in to continue after it.
    // The hits come in order of registration, which the expected lists rely on.
    for (Component x = via::HostFindNextComponent(0, &k.looking); x != 0; x = via::HostFindNextComponent(x, &k.looking))
      found.push_back(x);
    EXPECT_EQ(found, k.expected);
    EXPECT_EQ(via::HostCountComponents(&k.looking), int32_t(k.expected.size()));
  }
  EXPECT_EQ(via::HostFindNextComponent(0, nullptr), a) << "no description: everything";
  // An id that is not registered ends the search instead of starting it over.
  EXPECT_EQ(via::HostFindNextComponent(0xdead, nullptr), 0u) << "unknown previous";
}

TEST_F(ComponentManager, DescriptionOfAComponentOrAnInstance) {
  const Component c = Register(Desc("netw", "tcp ", "nrwl", 0x5), CounterEntry, "tcp");
  ComponentInstance ci = 0;
  ASSERT_EQ(via::HostOpenComponent(c, &ci), 0);
  // Instance ids have the top bit set and component ids do not, so one routine can accept either
  // kind, as the loop below does.
  EXPECT_NE(ci & 0x80000000u, 0u);
  EXPECT_EQ(c & 0x80000000u, 0u) << "the id spaces are disjoint";
  for (uint32_t id : {uint32_t(c), uint32_t(ci)}) {
    ComponentDescription d{};
    ASSERT_EQ(via::HostGetComponentDescription(id, &d), 0);
    EXPECT_EQ(d.componentType, FCC("netw"));
    EXPECT_EQ(d.componentSubType, FCC("tcp "));
    EXPECT_EQ(d.componentManufacturer, FCC("nrwl"));
    EXPECT_EQ(d.componentFlags, 0x5u);
  }
  ComponentDescription d{};
  EXPECT_EQ(via::HostGetComponentDescription(0x7777, &d), kErrBadComponentInstance);
  EXPECT_EQ(via::HostGetComponentDescription(c, nullptr), kErrParam);

  LumaroComponentInfo info{};
  ASSERT_EQ(LumaroHost_ComponentCount(), 1);
  ASSERT_TRUE(LumaroHost_ComponentAt(0, &info));
  EXPECT_EQ(info.component, c);
  EXPECT_STREQ(info.name, "tcp");
  EXPECT_EQ(info.version, 0x10009u);
  // The index counts from 0, so with one component registered index 1 is already past the end.
  EXPECT_FALSE(LumaroHost_ComponentAt(1, &info));

  LumaroHost_UnregisterAll();
  EXPECT_EQ((Call<0>(ci, 1, {})), 1) << "an open instance outlives its registration";
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
}

// Registration from 'thng' resources of a module's resource file. The
// module here is the host library itself (reached through a link in the
// temporary root, so the resource file can lie beside it); its entry is
// resolved by name but never opened.
class ThngRegistration : public ComponentManager {
 protected:
  void SetUp() override {
    // The base must run first: it empties the registry before anything is set up here.
    ComponentManager::SetUp();
    Dl_info info{};
    // Asks the loader which library file holds this function, so the link below leads to the
    // library already in use and the entry name can be found in it.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&LumaroHost_ComponentCount), &info), 0);
    lib_ = root_.path() + "/Lumaro.lms";
    ASSERT_EQ(symlink(info.dli_fname, lib_.c_str()), 0);
    lmsres::ResourceFile file;
    lmsres::ThngRecord good;
    good.type = FCC("test");
    good.subType = FCC("thng");
    good.manufacturer = FCC("nrwl");
    good.flags = 2;
    good.version = 0x10007;
    good.entryName = "LumaroHost_ComponentCount";
    good.name = "Resolved";
    // Copied once good is complete, so the two records differ only in the entry name and a refusal
    // can have no other cause.
    lmsres::ThngRecord missing = good;
    missing.entryName = "NoSuch_ComponentDispatch";
    file.resources.push_back({FCC("thng"), 128, "", lmsres::EncodeThng(good)});
    file.resources.push_back({FCC("thng"), 129, "", lmsres::EncodeThng(missing)});
    // Three bytes are too short for a registration record, which makes this the malformed case.
    file.resources.push_back({FCC("thng"), 130, "", {1, 2, 3}});
    file.resources.push_back({FCC("STR#"), 300, "", lmsres::EncodeStringList({"one", "two"})});
    file.resources.push_back({FCC("BTIM"), -18331, "", {0, 0, 0, 30}});
    std::string error;
    ASSERT_TRUE(lmsres::SaveResourceFile(root_.path() + "/Lumaro.lmres", file, &error)) << error;
  }
  void TearDown() override {
    // Closes whatever a failed test left open, one current file after another, until -1 reports
    // that none is left.
    for (HostResRef r = via::HostCurrentResourceFile(); r != -1; r = via::HostCurrentResourceFile())
      via::HostCloseResourceFile(r);
    ComponentManager::TearDown();
  }
  lmstest::StandInRoot root_{false};
  std::string lib_;
};

TEST_F(ThngRegistration, RegistersResolvableEntriesAndServesTheirResources) {
  EXPECT_EQ(via::HostRegisterComponentResource(nullptr, 1), 0u) << "no resource file registered yet";
  // The host is given a Windows path in a Pascal string, so the link's path is converted twice.
  const auto name = hosttest::PascalName(lmstest::WindowsPath(lib_));
  const HostResRef file = via::HostOpenResourceFileInFolder(0, 0, name.data(), 1);
  ASSERT_GT(file, 0);
  ASSERT_EQ(via::HostRegisterComponentResourceFile(file), 0);
  // A number that does not belong to an open file is refused.
  EXPECT_EQ(via::HostRegisterComponentResourceFile(file + 100), kErrResFileNotFound);

  std::vector<Component> registered;
  const int16_t n = via::HostCountResources(FCC("thng"));
  ASSERT_EQ(n, 3);
  // Resources are indexed from 1, so the loop includes n. Results are kept in file order: good,
  // missing, malformed.
  for (int16_t i = 1; i <= n; ++i) {
    Handle h = via::HostGetIndexedResource(FCC("thng"), i);
    ASSERT_NE(h, nullptr);
    // Zero stands for an entry that could not be registered; it is stored too, so that positions
    // still match the resources.
    registered.push_back(via::HostRegisterComponentResource(h, 1));
    via::HostReleaseResource(h);
  }
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_NE(registered[0], 0u);
  EXPECT_EQ(registered[1], 0u) << "entry not in the module";
  EXPECT_EQ(registered[2], 0u) << "malformed registration data";
  ASSERT_EQ(LumaroHost_ComponentCount(), 1);
  LumaroComponentInfo info{};
  ASSERT_TRUE(LumaroHost_ComponentAt(0, &info));
  EXPECT_STREQ(info.entryName, "LumaroHost_ComponentCount");
  EXPECT_STREQ(info.name, "Resolved");
  EXPECT_EQ(info.version, 0x10007u);
  EXPECT_EQ(info.desc.componentSubType, FCC("thng"));
  via::HostCloseResourceFile(file);

  // The component's resources stay reachable after its file was closed.
  const Component c = registered[0];
  Handle h = nullptr;
  ASSERT_EQ(via::HostGetComponentResource(c, FCC("BTIM"), -18331, &h), 0);
  ASSERT_EQ(via::HostHandleSize(h), 4u);
  EXPECT_EQ((*h)[3], 30);
  // The caller frees this handle itself with HostFreeHandle, unlike the indexed resources above,
  // which went back through HostReleaseResource.
  via::HostFreeHandle(h);
  EXPECT_EQ(via::HostGetComponentResource(c, FCC("BTIM"), 1, &h), kErrResNotFound);
  // h still held the handle freed above; the failed call sets it to null.
  EXPECT_EQ(h, nullptr);

  Str255 s;
  // Strings in a list count from 1, so 2 is the second of "one" and "two", and 0, 3 and -1 below
  // are all out of range.
  ASSERT_EQ(via::HostGetComponentString(c, 300, 2, s), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "two");
  for (int16_t bad : {0, 3, -1}) {
    // A false length, so that the reset to an empty string can be seen.
    s[0] = 9;
    EXPECT_EQ(via::HostGetComponentString(c, 300, bad, s), kErrResNotFound);
    EXPECT_EQ(s[0], 0) << "empty on failure";
  }

  const HostResRef own = via::HostOpenComponentResourceFile(c);
  ASSERT_GT(own, 0);
  // Opening the component's file also makes it the current one, which is why the count below sees
  // its three 'thng' resources.
  EXPECT_EQ(via::HostCurrentResourceFile(), own);
  EXPECT_EQ(via::HostCountResources(FCC("thng")), 3);
  via::HostCloseResourceFile(own);

  // A directly registered component has no resource file.
  ComponentDescription d = Desc("test", "none", "nrwl");
  const Component direct = LumaroHost_RegisterComponent(&d, CounterEntry, "direct", 1);
  EXPECT_EQ(via::HostOpenComponentResourceFile(direct), -1);
  EXPECT_EQ(via::HostGetComponentResource(direct, FCC("BTIM"), -18331, &h), kErrResFileNotFound);
}

}  // namespace

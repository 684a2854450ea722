// Start-up of the streaming library: the routine table, the published
// version, component registration from 'thng' resources, and the failure
// exits with their message texts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/component_frame.h"
#include "core/library.h"
#include "core/lmsd_table.h"
#include "core/memory.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace {

// Opens the resource file of a module (or a resource file) by its POSIX
// path and makes it current.
HostResRef OpenCurrent(const std::string& posixPath) {
  // The open call takes a Pascal string: byte 0 holds the length and the text follows without a
  // terminator. The converted path must therefore fit in 255 bytes, the most that one length byte
  // can count and this buffer can hold.
  const std::string win = lmstest::WindowsPath(posixPath);
  unsigned char name[256] = {};
  name[0] = static_cast<unsigned char>(win.size());
  std::memcpy(name + 1, win.data(), win.size());
  HostResRef ref = HostOpenResourceFileInFolder(0, 0, name, 1);
  // A failed open answers -1 and leaves the current file as it was, so callers assert on the
  // result before they install anything.
  if (ref != -1) HostSetCurrentResourceFile(ref);
  return ref;
}

// Host settings, the registered components and the message box recorders outlive a single test.
// SetUp and TearDown therefore both put them into a known state, and a test may change them
// freely.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
    host_->SetSystemValue(FCC("lmim"), 0x07028000);
    host_->FailSystemValue(FCC("lmim"), 0);
    host_->SetTrapInstallResult(0);
    LMSWin_ClearRecorders();
  }
  void TearDown() override {
    // This runs even when the test has already uninstalled the table or never got one installed,
    // so that no table is carried into the next test.
    LMSUninstallTraps();
    host_->FailSystemValue(FCC("lmim"), 0);
    host_->SetTrapInstallResult(0);
    host_->SetSystemValue(FCC("lmim"), 0x07028000);
    host_->UnregisterAll();
  }

  std::string MessageText() const {
    // The last box sits at count - 1, an index that exists only after at least one box. With none
    // recorded, the answer is an empty string.
    return LMSWin_MessageBoxCount() ? LMSWin_MessageBoxText(LMSWin_MessageBoxCount() - 1) : "";
  }

  lmstest::HostEnvironment env_;
  const lmstest::HostControl* host_ = nullptr;
};

TEST_F(Startup, InstallsTheTablePublishesTheVersionAndRegisters) {
  // Starting at -1 means that the 0 expected below can only come from the load itself.
  int16_t result = -1;
  ASSERT_EQ(host_->LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(LMSWin_MessageBoxCount(), 0u);
  const LMSTrapInstallRecord* rec = host_->InstalledTable(FCC("lmsd"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->count, 214u);
  EXPECT_EQ(rec->flags & 1, 1u);
  // The two start values differ from the expected ones, so a query that succeeds without writing
  // its result would still be noticed.
  int32_t lmst = 0, lmsf = -1;
  ASSERT_EQ(HostGetSystemValue(FCC("lmst"), &lmst), 0);
  EXPECT_EQ(uint32_t(lmst), 0x07028000u);  // 7.0.2 final
  ASSERT_EQ(HostGetSystemValue(FCC("lmsf"), &lmsf), 0);
  EXPECT_EQ(lmsf, 0);
  EXPECT_EQ(LMSUninstallTraps(), 0);
  EXPECT_EQ(host_->InstalledTable(FCC("lmsd")), nullptr);
  EXPECT_EQ(TINI_Proc(), 0);
}

TEST_F(Startup, RegistersEveryResolvableThngOfTheCurrentFile) {
  // Installation reads from the current resource file. With the fixture current, the published
  // version is the fixture's 1.2.3 beta 4 and not the library's own 7.0.2.
  ASSERT_NE(OpenCurrent(std::string(LMS_FIXTURE_DIR) + "/TestComponents.so"), -1);
  EXPECT_EQ(LMSInstallTraps(), 0);
  int32_t lmst = 0;
  ASSERT_EQ(HostGetSystemValue(FCC("lmst"), &lmst), 0);
  EXPECT_EQ(uint32_t(lmst), 0x01236004u);  // 1.2.3 beta 4
  // Two entries resolve; the third names no export and stays unregistered.
  ASSERT_EQ(host_->ComponentCount(), 2);
  LumaroComponentInfo info{};
  ASSERT_TRUE(host_->ComponentAt(1, &info));
  EXPECT_EQ(info.desc.componentSubType, FCC("two "));
  EXPECT_EQ(info.version, 0x10003u);
  ComponentInstance ci = 0;
  ASSERT_EQ(HostOpenDefaultComponent(FCC("echo"), FCC("one "), &ci), 0);
  // The sum 40 + 2 = 42 shows that the selector reached the component's code and that both
  // arguments arrived intact.
  EXPECT_EQ(CallComponentSelector(ci, 0x0001, int32_t(40), int32_t(2)), 42);
  EXPECT_EQ(ComponentVersion(ci), 0x10009);
  EXPECT_EQ(HostCloseComponent(ci), 0);
}

TEST_F(Startup, AHostBelowSevenGetsTheTableButNoComponents) {
  // The highest value below 0x07000000, which puts the host just under the limit. The result is
  // still 0 and no box appears: an old host is not a failure, it only goes without components.
  host_->SetSystemValue(FCC("lmim"), 0x06FFFFFF);
  ASSERT_NE(OpenCurrent(std::string(LMS_FIXTURE_DIR) + "/TestComponents.so"), -1);
  EXPECT_EQ(LMSInstallTraps(), 0);
  EXPECT_NE(host_->InstalledTable(FCC("lmsd")), nullptr);
  EXPECT_EQ(host_->ComponentCount(), 0);
  EXPECT_EQ(LMSWin_MessageBoxCount(), 0u);
}

// One way for the installation to fail. The first three settings prepare the host and the current
// file; the last two are the exit code and the box text that must follow.
struct FailureCase {
  const char* what;
  bool failVersion;
  bool noVers;
  LMSErr installResult;
  int16_t expected;
  const char* message;  // null: no message box
};

TEST_F(Startup, FailureExits) {
  // Exit code 3 belongs to the failed version query alone, while the other three cases share 4 and
  // differ in their message. An installation answer of -1 is the silent one; -108 stands for other
  // errors and does show a box.
  const FailureCase cases[] = {
      {"version query fails", true, false, 0, 3, "Test lead-in. Host missing."},
      {"no 'vers' resource", false, true, 0, 4, "Lead. Four."},
      {"table installation answers -1", false, false, -1, 4, nullptr},
      {"table installation fails otherwise", false, false, -108, 4, "Test lead-in. Resources damaged."},
  };
  for (const FailureCase& c : cases) {
    // Clearing for each case makes the count, and box 0 below, belong to this case alone.
    LMSWin_ClearRecorders();
    // Passing 0 lifts the failure that an earlier case may have set.
    host_->FailSystemValue(FCC("lmim"), c.failVersion ? LMSErr(-5550) : LMSErr(0));
    host_->SetTrapInstallResult(c.installResult);
    // The file without a version also gives a different lead-in, so the expected text depends on
    // which file is current.
    const std::string file = c.noVers ? std::string(LMS_FIXTURE_DIR) + "/NoVers.lmres"
                                      : std::string(LMS_FIXTURE_DIR) + "/TestComponents.so";
    const HostResRef ref = OpenCurrent(file);
    ASSERT_NE(ref, -1) << c.what;
    EXPECT_EQ(LMSInstallTraps(), c.expected) << c.what;
    HostCloseResourceFile(ref);
    if (c.message == nullptr) {
      EXPECT_EQ(LMSWin_MessageBoxCount(), 0u) << c.what;
    } else {
      ASSERT_EQ(LMSWin_MessageBoxCount(), 1u) << c.what;
      EXPECT_EQ(MessageText(), c.message) << c.what;
      EXPECT_STREQ(LMSWin_MessageBoxCaption(0), "Lumaro") << c.what;
      EXPECT_EQ(LMSWin_MessageBoxType(0), UINT(MB_ICONEXCLAMATION | MB_OK)) << c.what;
    }
    // Even the cases that use TestComponents.so, from which a successful start registers two
    // components, must end with none.
    EXPECT_EQ(host_->ComponentCount(), 0) << c.what;
    host_->SetTrapInstallResult(0);
  }
}

TEST_F(Startup, TheTableHasItsSharedRoutines) {
  uint32_t count = 0;
  const LMSRoutineEntry* t = LMSGetRoutineTable(&count);
  ASSERT_EQ(count, 214u);
  // (The empty slots are checked with the whole table, lmsd_table_test.)
  // One routine in three slots, with the argument sizes each slot declares.
  EXPECT_EQ(t[2].routine, t[94].routine);
  EXPECT_EQ(t[2].routine, t[157].routine);
  EXPECT_EQ(t[94].argBytes, 8u);
  EXPECT_EQ(t[157].argBytes, 4u);
  // Entries store their routines under one common pointer type, so the expected functions are cast
  // to it for the comparison.
  EXPECT_EQ(t[1].routine, reinterpret_cast<HostProcPtr>(&LMSLibInit));
  EXPECT_EQ(t[90].routine, reinterpret_cast<HostProcPtr>(&LMSNewPtr));
  EXPECT_STREQ(LMSRoutineName(189), "LMSNewPresentation");
  EXPECT_TRUE(LMSRoutineIsBuilt(189));
  EXPECT_STREQ(LMSRoutineName(190), "LMSPresExport");
  EXPECT_TRUE(LMSRoutineIsBuilt(190));
  // A slot of a routine that is not built (while there are some) answers
  // "not implemented".
  for (uint32_t slot = 1; slot < count; ++slot) {
    // Slots without a name are left out, and so are the built routines, which must not be called
    // here without their arguments.
    if (LMSRoutineName(slot) == nullptr || LMSRoutineIsBuilt(slot)) continue;
    auto notBuilt = reinterpret_cast<LMSErr (*)()>(t[slot].routine);
    EXPECT_EQ(notBuilt(), kErrStreamNotImplemented) << LMSRoutineName(slot);
  }
  // The stubs that accept their call.
  auto s155 = reinterpret_cast<LMSErr (*)(uint32_t*, uint32_t)>(t[155].routine);
  // The 7 makes both writes visible: slot 155 sets the result to 0 although it answers an error,
  // and slot 156 then turns that into 1.
  uint32_t out = 7;
  EXPECT_EQ(s155(&out, 0), kErrStreamNotImplemented);
  EXPECT_EQ(out, 0u);
  auto s156 = reinterpret_cast<LMSErr (*)(uint32_t, uint32_t*)>(t[156].routine);
  EXPECT_EQ(s156(0, &out), 0);
  EXPECT_EQ(out, 1u);
}

}  // namespace

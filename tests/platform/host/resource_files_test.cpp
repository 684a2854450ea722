// Resource files made and changed at run time, and the host's data
// handlers for URL and alias references, each test in its own temporary
// stand-in root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/host_data_handler.h"
#include "platform/win32/win32.h"
#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"
#include "tools/rescomp/resfile.h"

namespace {

constexpr char kFile[] = "C:\\Data\\Guide.lmcg";

// Puts a full path into the name field as a Pascal string, a length byte followed by the
// characters. The rest stays zero, including the volume and folder numbers. The path must be at
// most 255 characters, as the length has one byte.
HostFileSpec Spec(const std::string& windowsPath) {
  HostFileSpec spec{};
  spec.name[0] = uint8_t(windowsPath.size());
  std::memcpy(spec.name + 1, windowsPath.data(), windowsPath.size());
  return spec;
}

// A null handle turns into a visible marker, so a failed lookup gives a readable mismatch instead
// of a crash.
std::string Text(Handle h) { return h ? std::string(*h, via::HostHandleSize(h)) : "<null>"; }

Handle HandleOf(const std::string& s) { return via::HostHandleFromBytes(s.data(), s.size()); }

// Each test works on one file seen from two sides: the host opens it by its Windows path kFile,
// while posix_ names the same file for stat, streams and OnDisk(). The root member is built before
// SetUp runs, so LMSWin_GetRoot() already points at it.
class ResourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    posix_ = std::string(LMSWin_GetRoot()) + "/drive_c/Data";
    // mkdir makes one level at a time, so drive_c has to come before Data.
    ASSERT_EQ(mkdir((std::string(LMSWin_GetRoot()) + "/drive_c").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(posix_.c_str(), 0700), 0);
    posix_ += "/Guide.lmcg";
  }
  void TearDown() override {
    // A file opened several times needs as many closes, and closing one file can make another
    // current. Hence the loop until no file is current.
    for (HostResRef r = via::HostCurrentResourceFile(); r != -1; r = via::HostCurrentResourceFile())
      via::HostCloseResourceFile(r);
  }
  HostResRef Open(int8_t permission) {
    const HostFileSpec spec = Spec(kFile);
    return via::HostOpenResourceFileSpec(&spec, permission);
  }
  // Parses the file with the resource tool's own loader, not through the host's open map. It
  // therefore shows what has been written, as opposed to what the host holds in memory.
  lmsres::ResourceFile OnDisk() {
    lmsres::ResourceFile f;
    std::string error;
    EXPECT_TRUE(lmsres::LoadResourceFile(posix_, &f, &error)) << error;
    return f;
  }
  lmstest::StandInRoot root_{false};
  std::string posix_;
};

TEST_F(ResourceFiles, MadeChangedAndWrittenWhole) {
  const HostFileSpec spec = Spec(kFile);
  ASSERT_EQ(via::HostCreateResourceFile(&spec, FCC("lmim"), FCC("chgd"), -1), 0);
  struct stat st{};
  ASSERT_EQ(stat(posix_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(OnDisk().resources.empty());
  EXPECT_EQ(via::HostCreateResourceFile(&spec, FCC("lmim"), FCC("chgd"), -1), kErrDuplicateFile)
      << "a file with bytes is never made again";

  const HostResRef ref = Open(kHostPermReadWrite);
  ASSERT_NE(ref, -1);
  EXPECT_EQ(via::HostCurrentResourceFile(), ref);
  // Ids are handed out from 128 upwards. Asking does not reserve one: the answer moves to 129 only
  // after 128 has been added.
  EXPECT_EQ(via::HostUniqueResourceID(FCC("subs")), 128);
  Handle first = HandleOf("first");
  via::HostAddResource(first, FCC("subs"), 128, nullptr);
  ASSERT_EQ(via::HostResError(), 0);
  EXPECT_EQ(via::HostUniqueResourceID(FCC("subs")), 129);
  EXPECT_EQ(via::HostUniqueResourceID(FCC("seed")), 128) << "ids are per type";
  // Leaves a gap at 129. The next unique id is that gap and not 131, so the search takes the
  // lowest free id.
  via::HostAddResource(HandleOf("second"), FCC("subs"), 130, nullptr);
  EXPECT_EQ(via::HostUniqueResourceID(FCC("subs")), 129);
  Handle duplicate = HandleOf("dup");
  via::HostAddResource(duplicate, FCC("subs"), 128, nullptr);
  EXPECT_EQ(via::HostResError(), -194);
  // A failed add leaves the handle with the caller, who has to free it; a successful one hands it
  // to the file.
  via::HostFreeHandle(duplicate);
  via::HostAddResource(first, FCC("subs"), 131, nullptr);
  EXPECT_EQ(via::HostResError(), -194) << "a handle belongs to one resource";
  EXPECT_TRUE(OnDisk().resources.empty()) << "nothing is written before the update";
  via::HostUpdateResourceFile(ref);
  ASSERT_EQ(via::HostResError(), 0);
  ASSERT_EQ(OnDisk().resources.size(), 2u);

  // Change one in place, remove the other; the last close writes.
  ASSERT_EQ(via::HostResizeHandle(first, 7), 0);
  // The handle is edited directly, so HostChangedResource has to follow to mark the resource for
  // writing. The size was set to 7 first, the length of the new text.
  std::memcpy(*first, "changed", 7);
  via::HostChangedResource(first);
  int16_t id = 0;
  FourCC type = 0;
  // The handle was not kept when the resource was added, so it is fetched again by type and id.
  Handle second = via::HostGetResource(FCC("subs"), 130);
  ASSERT_EQ(via::HostGetResourceInfo(second, &id, &type), 0);
  EXPECT_EQ(id, 130);
  EXPECT_EQ(type, FCC("subs"));
  via::HostRemoveResource(second);
  ASSERT_EQ(via::HostResError(), 0);
  // Once removed, the handle is no longer known as a resource.
  EXPECT_EQ(via::HostGetResourceInfo(second, &id, &type), kErrResNotFound);
  via::HostFreeHandle(second);  // the caller's now
  // No update call this time: closing the last opening is what writes both the change and the
  // removal.
  via::HostCloseResourceFile(ref);
  lmsres::ResourceFile f = OnDisk();
  ASSERT_EQ(f.resources.size(), 1u);
  EXPECT_EQ(std::string(f.resources[0].data.begin(), f.resources[0].data.end()), "changed");

  // Read-only openings read; changes need write permission.
  const HostResRef reader = Open(kHostPermRead);
  ASSERT_NE(reader, -1);
  EXPECT_EQ(via::HostCountResources(FCC("subs")), 1);
  Handle h = via::HostGetIndexedResource(FCC("subs"), 1);
  EXPECT_EQ(Text(h), "changed");
  Handle extra = HandleOf("x");
  // All three kinds of change fail with -61 on a read-only opening. The handle extra stays the
  // caller's and is used again below.
  via::HostAddResource(extra, FCC("subs"), 200, nullptr);
  EXPECT_EQ(via::HostResError(), -61);
  via::HostRemoveResource(h);
  EXPECT_EQ(via::HostResError(), -61);
  via::HostChangedResource(h);
  EXPECT_EQ(via::HostResError(), -61);
  // A second opening with write permission opens the same file for writing.
  EXPECT_EQ(Open(kHostPermReadWrite), reader);
  // The same add that failed before now succeeds through the same reference, because the second
  // opening brought write permission. The file owns extra from here on.
  via::HostAddResource(extra, FCC("subs"), 200, nullptr);
  EXPECT_EQ(via::HostResError(), 0);
  // Two openings, so two closes; the file is written by the last. It then holds resource 128 and
  // the new 200.
  via::HostCloseResourceFile(reader);
  via::HostCloseResourceFile(reader);
  EXPECT_EQ(OnDisk().resources.size(), 2u);
}

TEST_F(ResourceFiles, RefusedFiles) {
  struct Row {
    const char* name;
    std::string contents;  // written first; "-" for no file
    LMSErr err;
  };
  const Row rows[] = {
      {"no file", "-", kErrResFileNotFound},
      {"not a resource file", "garbage bytes", -199},
      {"empty", "", -199},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears what the previous row left, so that the row with "-" really finds no file.
    unlink(posix_.c_str());
    if (r.contents != "-") std::ofstream(posix_, std::ios::binary) << r.contents;
    // Write permission does not make opening create or repair a file; that is left to
    // HostCreateResourceFile.
    EXPECT_EQ(Open(kHostPermReadWrite), -1);
    EXPECT_EQ(via::HostResError(), r.err);
  }
  // An existing empty file can be made a resource file; a damaged one is
  // left as it is.
  const HostFileSpec spec = Spec(kFile);
  // The last row left an empty file behind, which this call may turn into a resource file.
  EXPECT_EQ(via::HostCreateResourceFile(&spec, 0, 0, -1), 0);
  EXPECT_NE(Open(kHostPermRead), -1);
  via::HostCloseResourceFile(via::HostCurrentResourceFile());
  std::ofstream(posix_, std::ios::binary) << "damaged";
  EXPECT_EQ(via::HostCreateResourceFile(&spec, 0, 0, -1), kErrDuplicateFile);
  // Read the bytes back to prove the refused call did not touch them.
  std::stringstream kept;
  kept << std::ifstream(posix_, std::ios::binary).rdbuf();
  EXPECT_EQ(kept.str(), "damaged");
  // The ".." steps lead above the drive, so the path is refused both for creating and for opening.
  const HostFileSpec escape = Spec("C:\\Data\\..\\..\\x");
  EXPECT_EQ(via::HostCreateResourceFile(&escape, 0, 0, -1), kErrParam);
  EXPECT_EQ(via::HostOpenResourceFileSpec(&escape, kHostPermRead), -1);
  EXPECT_EQ(via::HostOpenResourceFileSpec(nullptr, kHostPermRead), -1);
  EXPECT_EQ(via::HostUniqueResourceID(FCC("subs")), 0) << "no current file";
}

// ---- data handlers ------------------------------------------------------------

template <unsigned N>
ComponentResult Call(ComponentInstance ci, int16_t what, std::array<uintptr_t, N> args) {
  // Builds a parameter block the way a component caller does and sends it through the host.
  // paramSize is the size of the arguments in bytes, N slots of kComponentSlotBytes, and has to
  // fit one byte. Arguments go into the slots in the order listed, pointers as integers.
  ComponentParamBlock<N> b{};
  b.head.paramSize = uint8_t(N * kComponentSlotBytes);
  b.head.what = what;
  for (unsigned i = 0; i < N; ++i) b.slots[i] = args[i];
  return via::HostCallComponent(ci, &b.head);
}

// Runs each test with an empty component registry, so the handlers found are the host's own unless
// the test registers one. TearDown frees the kept handles and checks that no instance is left
// open, so a test must close what it opens.
class DataHandlers : public ::testing::Test {
 protected:
  void SetUp() override { LumaroHost_UnregisterAll(); }
  void TearDown() override {
    for (Handle h : handles_) via::HostFreeHandle(h);
    EXPECT_EQ(LumaroHost_OpenInstanceCount(), 0);
    LumaroHost_UnregisterAll();
  }
  // Hands the handle over to the fixture, which frees it in TearDown; a test must not free it as
  // well.
  Handle Keep(Handle h) {
    handles_.push_back(h);
    return h;
  }
  // Gives 0 when no handler is found for the type, so callers check the result before they use it.
  ComponentInstance OpenFor(FourCC type) {
    const Component comp = via::HostFindDataHandlerForDataRef(nullptr, type, kDataHCanRead);
    ComponentInstance ci = 0;
    if (comp != 0) {
      EXPECT_EQ(via::HostOpenComponent(comp, &ci), 0);
    }
    return ci;
  }
  // The alias may name a file that does not exist; making one needs only a full path.
  Handle Alias(const std::string& windowsPath) {
    const HostFileSpec spec = Spec(windowsPath);
    Handle alias = nullptr;
    EXPECT_EQ(via::HostNewFileAlias(nullptr, &spec, &alias), 0);
    return Keep(alias);
  }
  lmstest::StandInRoot root_{false};
  std::vector<Handle> handles_;
};

TEST_F(DataHandlers, URLsCompareByteForByte) {
  const ComponentInstance ci = OpenFor(kDataRefTypeURL);
  ASSERT_NE(ci, 0u);
  uint8_t equal = 9;
  Handle mine = Keep(HandleOf(std::string("rtsp://h/a") + '\0' + "extension bytes"));
  // Comparing before a reference is set is no error; the answer is just "not equal". The 9 in
  // equal proves it was written.
  EXPECT_EQ(Call<2>(ci, kDataHCompareDataRefSelect, {uintptr_t(mine), uintptr_t(&equal)}), 0);
  EXPECT_EQ(equal, 0) << "nothing to compare with yet";
  uint32_t flags = 0;
  EXPECT_EQ(Call<2>(ci, kDataHCanUseDataRefSelect, {uintptr_t(mine), uintptr_t(&flags)}), 0);
  EXPECT_EQ(flags, kDataHCanRead);
  ASSERT_EQ(Call<1>(ci, kDataHSetDataRefSelect, {uintptr_t(mine)}), 0);
  struct Row {
    std::string other;
    uint8_t equal;
  };
  // The last two rows differ in the case of one letter and by one extra character: neither case
  // folding nor a matching start counts as equal.
  for (const Row& r : {Row{"rtsp://h/a", 1}, Row{std::string("rtsp://h/a") + '\0', 1}, Row{"rtsp://h/A", 0},
                       Row{"rtsp://h/ab", 0}}) {
    SCOPED_TRACE(r.other);
    equal = 9;
    EXPECT_EQ(Call<2>(ci, kDataHCompareDataRefSelect, {uintptr_t(Keep(HandleOf(r.other))), uintptr_t(&equal)}), 0);
    EXPECT_EQ(equal, r.equal);
  }
  Handle empty = Keep(HandleOf(""));
  EXPECT_EQ(Call<1>(ci, kDataHSetDataRefSelect, {uintptr_t(empty)}), kErrParam);
  // Asking about a reference that cannot be used succeeds and answers with no flags, whereas
  // setting it is an error.
  EXPECT_EQ(Call<2>(ci, kDataHCanUseDataRefSelect, {uintptr_t(empty), uintptr_t(&flags)}), 0);
  EXPECT_EQ(flags, 0u);
  // Has the double indirection of a handle and holds a valid URL, but the host did not allocate
  // it, so it is refused for that alone.
  char bytes[] = "rtsp://h/a";
  char* master = bytes;
  EXPECT_EQ(Call<1>(ci, kDataHSetDataRefSelect, {uintptr_t(&master)}), kErrParam) << "not a host handle";
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
}

TEST_F(DataHandlers, AliasesCompareByTheFileTheyName) {
  const ComponentInstance ci = OpenFor(kDataRefTypeAlias);
  ASSERT_NE(ci, 0u);
  ASSERT_EQ(Call<1>(ci, kDataHSetDataRefSelect, {uintptr_t(Alias("C:\\Movies\\a.mov"))}), 0)
      << "an alias of a file that is not there yet still names it";
  uint8_t equal = 0;
  // A second alias made from the same path is a different handle, yet counts as equal: the named
  // file is compared, not the handle.
  EXPECT_EQ(Call<2>(ci, kDataHCompareDataRefSelect, {uintptr_t(Alias("C:\\Movies\\a.mov")), uintptr_t(&equal)}), 0);
  EXPECT_EQ(equal, 1);
  EXPECT_EQ(Call<2>(ci, kDataHCompareDataRefSelect, {uintptr_t(Alias("C:\\Movies\\b.mov")), uintptr_t(&equal)}), 0);
  EXPECT_EQ(equal, 0);
  // A real host handle, but its contents are no alias.
  EXPECT_EQ(Call<1>(ci, kDataHSetDataRefSelect, {uintptr_t(Keep(HandleOf("not an alias")))}), kErrParam);
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
}

// The least a handler needs here: it accepts being opened and closed and answers -50 to other
// requests.
ComponentResult ModuleHandler(ComponentParameters* params, void*) {
  return params->what == kComponentOpenSelect || params->what == kComponentCloseSelect ? 0 : -50;
}

TEST_F(DataHandlers, AModulesHandlerComesFirst) {
  // The registry was emptied in SetUp, yet a handler is found: the host supplies this one itself.
  const Component host = via::HostFindDataHandlerForDataRef(nullptr, kDataRefTypeURL, kDataHCanRead);
  ASSERT_NE(host, 0u);
  EXPECT_EQ(via::HostFindDataHandlerForDataRef(nullptr, FCC("none"), kDataHCanRead), 0u);
  const ComponentDescription d{kDataHandlerType, kDataRefTypeURL, FCC("test"), 0, 0};
  const Component mine = LumaroHost_RegisterComponent(&d, &ModuleHandler, "module handler", 1);
  ASSERT_NE(mine, 0u);
  // The same query as at the start of the test now gives the registered component, so it is
  // preferred to the host's own handler for the type.
  EXPECT_EQ(via::HostFindDataHandlerForDataRef(nullptr, kDataRefTypeURL, kDataHCanRead), mine);
  EXPECT_EQ(via::HostFindDataHandlerForDataRef(nullptr, kDataRefTypeAlias, kDataHCanRead),
            via::HostFindDataHandlerForDataRef(nullptr, kDataRefTypeAlias, kDataHCanRead));
}

}  // namespace

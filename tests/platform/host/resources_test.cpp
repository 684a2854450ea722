// Resource files, the resource chain, paths and aliases, each test in its
// own temporary stand-in root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/win32/win32.h"
#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"
#include "tools/rescomp/resfile.h"

namespace {

// Takes the type as an array of five chars, so a literal that is not exactly four characters long
// does not compile. The resource gets no name.
lmsres::Resource Res(const char (&type)[5], int16_t id, const std::string& data) {
  return lmsres::Resource{FCC(type), id, "", std::vector<uint8_t>(data.begin(), data.end())};
}

std::string Text(Handle h) { return h ? std::string(*h, via::HostHandleSize(h)) : "<null>"; }

// Sets up two resource files in C:\Lib, seen on disk as lib_. Tests open them through the host,
// which keeps open files and a current file as shared state, so TearDown must close what is left
// before the next test.
class HostResources : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = std::string(LMSWin_GetRoot()) + "/drive_c/Lib";
    ASSERT_EQ(mkdir((std::string(LMSWin_GetRoot()) + "/drive_c").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(lib_.c_str(), 0700), 0);
    // 'vers' 1 and 'both' 7 are in both files with different contents, which shows which file
    // answered; 'only' and 'onlB' are in one each. The 'thng' ids are out of order, 2, 1, 3, to
    // tell file order from id order.
    Save("A", {Res("vers", 1, "vA"), Res("only", 5, "inA"), Res("both", 7, "bothA"), Res("thng", 2, "t1"),
               Res("STR#", 9, "s"), Res("thng", 1, "t2"), Res("thng", 3, "t3")});
    Save("B", {Res("vers", 1, "vB"), Res("both", 7, "bothB"), Res("onlB", 5, "inB")});
  }
  void TearDown() override {
    // Closing a file makes a remaining one current, and a file opened more than once stays until
    // its last close, so go on until none is current.
    for (HostResRef r = via::HostCurrentResourceFile(); r != -1; r = via::HostCurrentResourceFile())
      via::HostCloseResourceFile(r);
  }
  void Save(const std::string& name, std::vector<lmsres::Resource> rs) {
    lmsres::ResourceFile f;
    f.resources = std::move(rs);
    std::string error;
    ASSERT_TRUE(lmsres::SaveResourceFile(lib_ + "/" + name + ".lmres", f, &error)) << error;
  }
  // The whole path goes in the name, with 0 for volume and folder.
  HostResRef Open(const std::string& windowsPath) {
    const auto name = hosttest::PascalName(windowsPath);
    return via::HostOpenResourceFileInFolder(0, 0, name.data(), 1);
  }
  lmstest::StandInRoot root_{false};
  std::string lib_;
};

TEST_F(HostResources, AModulePathOpensItsResourceFileAndMakesItCurrent) {
  EXPECT_EQ(via::HostCurrentResourceFile(), -1);
  // The extension is replaced: A.so leads to A.lmres next to it. The .dll and .lmres paths below
  // reach the same file, slashes included.
  const HostResRef a = Open("C:\\Lib\\A.so");
  ASSERT_GT(a, 0);
  EXPECT_EQ(via::HostResError(), 0);
  EXPECT_EQ(via::HostCurrentResourceFile(), a);
  EXPECT_EQ(Open("C:\\Lib\\A.lmres"), a) << "the same file, one more opening";
  EXPECT_EQ(Open("C:/Lib/A.dll"), a);
  Handle v = via::HostGetResource(FCC("vers"), 1);
  EXPECT_EQ(Text(v), "vA");
  EXPECT_EQ(via::HostGetResource(FCC("vers"), 1), v) << "the map's handle is shared";
  // The file has been opened three times. Two closes leave it open, and the handle fetched earlier
  // is still the one in the map; the third close ends it.
  via::HostCloseResourceFile(a);
  via::HostCloseResourceFile(a);
  EXPECT_EQ(via::HostGetResource(FCC("vers"), 1), v) << "still open once";
  via::HostCloseResourceFile(a);
  EXPECT_EQ(via::HostCurrentResourceFile(), -1);
  // The number of a closed file is not accepted, and the failed call does not change which file is
  // current.
  via::HostSetCurrentResourceFile(a);
  EXPECT_EQ(via::HostResError(), kErrResFileNotFound);
  EXPECT_EQ(via::HostCurrentResourceFile(), -1);
}

TEST_F(HostResources, RefusedAndMissingFiles) {
  // Exists but cannot be read as a resource file, which gives -199 below and not the "not found"
  // error.
  ASSERT_TRUE(std::ofstream(lib_ + "/Bad.lmres") << "not a resource file");
  struct Case {
    int16_t vRefNum;
    std::string path;
    LMSErr err;
  } cases[] = {
      {0, "C:\\Lib\\..\\Lib\\A.so", kErrParam},   // escapes are refused
      {0, "Lib\\A.so", kErrParam},                // relative
      {0, "C:\\Lib\\Missing.so", kErrResFileNotFound},
      {0, "C:\\Lib\\Bad.so", -199},
      {-1, "A.so", kErrFileNotFound},             // no other volumes
      {0, std::string("C:\\Lib\\A\0.so", 12), kErrParam},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // The Pascal string carries its own length, so the last case keeps its zero byte: 8
    // characters, the zero and ".so" make 12. A name with a zero inside is refused, not cut down
    // to C:\Lib\A.
    const auto name = hosttest::PascalName(k.path);
    EXPECT_EQ(via::HostOpenResourceFileInFolder(k.vRefNum, 0, name.data(), 1), -1);
    EXPECT_EQ(via::HostResError(), k.err);
  }
  EXPECT_EQ(via::HostOpenResourceFileInFolder(0, 0, nullptr, 1), -1);
  EXPECT_EQ(via::HostCurrentResourceFile(), -1);
}

TEST_F(HostResources, GetLooksAtTheCurrentFileOnly) {
  const HostResRef a = Open("C:\\Lib\\A.so");
  const HostResRef b = Open("C:\\Lib\\B.so");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_NE(a, b);
  // The file opened last becomes the current one.
  EXPECT_EQ(via::HostCurrentResourceFile(), b);
  EXPECT_EQ(Text(via::HostGetResource(FCC("both"), 7)), "bothB");
  EXPECT_EQ(via::HostGetResource(FCC("only"), 5), nullptr) << "other open files are not searched";
  EXPECT_EQ(via::HostResError(), kErrResNotFound);
  via::HostSetCurrentResourceFile(a);
  // The same type and id as before, now answered from the other file.
  EXPECT_EQ(Text(via::HostGetResource(FCC("both"), 7)), "bothA");
  EXPECT_EQ(via::HostGetResource(FCC("onlB"), 5), nullptr);
  EXPECT_EQ(via::HostResError(), kErrResNotFound);
  via::HostCloseResourceFile(a);
  EXPECT_EQ(via::HostCurrentResourceFile(), b) << "the remaining file becomes current";
}

TEST_F(HostResources, CountAndIndexLookAtTheCurrentFileInFileOrder) {
  Open("C:\\Lib\\A.so");
  const HostResRef b = Open("C:\\Lib\\B.so");
  // B is current and has no 'thng', so the count is 0 although A, still open, has three.
  EXPECT_EQ(via::HostCountResources(FCC("thng")), 0);
  EXPECT_EQ(via::HostCountResources(FCC("vers")), 1);
  via::HostCloseResourceFile(b);
  ASSERT_EQ(via::HostCountResources(FCC("thng")), 3);
  // Indexes start at 1 and follow the order in the file: t1 has id 2, t2 has id 1 and t3 has id 3.
  // The values 0, 4 and -1 tried below all lie outside 1 to 3.
  EXPECT_EQ(Text(via::HostGetIndexedResource(FCC("thng"), 1)), "t1");
  EXPECT_EQ(Text(via::HostGetIndexedResource(FCC("thng"), 2)), "t2");
  EXPECT_EQ(Text(via::HostGetIndexedResource(FCC("thng"), 3)), "t3");
  for (int16_t bad : {0, 4, -1}) {
    EXPECT_EQ(via::HostGetIndexedResource(FCC("thng"), bad), nullptr) << bad;
    EXPECT_EQ(via::HostResError(), kErrResNotFound);
  }
}

TEST_F(HostResources, ReleaseFreesDetachHandsOverCloseFreesTheRest) {
  const HostResRef a = Open("C:\\Lib\\A.so");
  Handle released = via::HostGetResource(FCC("vers"), 1);
  via::HostReleaseResource(released);
  EXPECT_EQ(via::HostResError(), 0);
  // The host recognises a freed handle: its size reads as 0 and the memory error is set.
  EXPECT_EQ(via::HostHandleSize(released), 0u);
  EXPECT_EQ(via::HostLastMemoryError(), kErrNilHandle) << "released handles are freed";
  // Getting the resource after its release makes a new handle with the same contents.
  Handle fresh = via::HostGetResource(FCC("vers"), 1);
  EXPECT_EQ(Text(fresh), "vA");

  Handle detached = via::HostGetResource(FCC("only"), 5);
  via::HostDetachResource(detached);
  EXPECT_EQ(via::HostResError(), 0);
  // The detached handle is still alive, so the new one cannot have taken its address; the two must
  // differ.
  EXPECT_NE(via::HostGetResource(FCC("only"), 5), detached) << "a detached handle leaves the map";

  char master[4] = {};
  char* foreign = master;
  via::HostReleaseResource(&foreign);
  EXPECT_EQ(via::HostResError(), kErrResNotFound);
  via::HostDetachResource(nullptr);
  EXPECT_EQ(via::HostResError(), kErrResNotFound);

  // Ends the last opening. It frees fresh, which still belongs to the map, but not detached, which
  // the test has to free itself.
  via::HostCloseResourceFile(a);
  EXPECT_EQ(via::HostHandleSize(fresh), 0u);
  EXPECT_EQ(via::HostLastMemoryError(), kErrNilHandle) << "closing frees the map's handles";
  EXPECT_EQ(Text(detached), "inA") << "the detached handle is the caller's";
  via::HostFreeHandle(detached);
  EXPECT_EQ(via::HostLastMemoryError(), 0);
}

TEST_F(HostResources, ConvertPathGivesThePosixPathWhenItFits) {
  char out[512];
  ASSERT_EQ(via::HostConvertPath("C:\\Lib\\A.so", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), lib_ + "/A.so");
  // The result is lib_ plus "/A.so", five characters, and the closing zero, hence the 6. One byte
  // less must fail instead of cutting the path short.
  const int32_t exact = int32_t(lib_.size() + 6);
  EXPECT_EQ(via::HostConvertPath("C:\\Lib\\A.so", out, exact), 0);
  EXPECT_EQ(via::HostConvertPath("C:\\Lib\\A.so", out, exact - 1), kErrParam);
  EXPECT_EQ(via::HostConvertPath("C:\\..\\x", out, sizeof out), kErrParam);
  EXPECT_EQ(via::HostConvertPath(nullptr, out, sizeof out), kErrParam);
  EXPECT_EQ(via::HostConvertPath("C:\\x", nullptr, 10), kErrParam);
}

TEST_F(HostResources, AliasesResolveWhileTheFileExists) {
  const std::string win = "C:\\Lib\\A.lmres";
  HostFileSpec spec{};
  const auto name = hosttest::PascalName(win);
  std::memcpy(spec.name, name.data(), 256);
  Handle alias = nullptr;
  ASSERT_EQ(via::HostNewFileAlias(nullptr, &spec, &alias), 0);
  HostFileSpec out{};
  // Start from 9 so that the zeros below prove both fields were written.
  out.vRefNum = 9;
  out.parID = 9;
  ASSERT_EQ(via::HostResolveFileAlias(alias, &out), 0);
  EXPECT_EQ(out.vRefNum, 0);
  EXPECT_EQ(out.parID, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.name + 1), out.name[0]), win);

  // The resolved fields go straight back into an open call, so they have to form a complete
  // reference.
  const HostResRef a = via::HostOpenResourceFileInFolder(out.vRefNum, out.parID, out.name, 1);
  EXPECT_GT(a, 0) << "a resolved alias opens the file";
  via::HostCloseResourceFile(a);

  // Resolving looks for the file each time: the alias is unchanged, but its file is gone.
  ASSERT_EQ(unlink((lib_ + "/A.lmres").c_str()), 0);
  EXPECT_EQ(via::HostResolveFileAlias(alias, &out), kErrFileNotFound);

  // Damaged or foreign alias handles are refused.
  for (size_t cut : {size_t(0), size_t(7), size_t(10)}) {
    // Cut a copy, so the alias itself stays whole for the next round.
    Handle damaged = nullptr;
    ASSERT_EQ(via::HostDuplicateHandle(alias, &damaged), 0);
    ASSERT_EQ(via::HostResizeHandle(damaged, cut), 0);
    EXPECT_EQ(via::HostResolveFileAlias(damaged, &out), kErrParam) << cut;
    via::HostFreeHandle(damaged);
  }
  // Memory the host did not allocate gives kErrNilHandle, whereas a real handle with damaged
  // contents gives kErrParam.
  char master[16] = "alis";
  char* foreign = master;
  EXPECT_EQ(via::HostResolveFileAlias(&foreign, &out), kErrNilHandle);
  via::HostFreeHandle(alias);

  HostFileSpec relative{};
  // The path is a full one, but a volume number other than 0 is refused. alias still holds the
  // freed handle at this point, so the null check shows that the failed call cleared it.
  relative.vRefNum = 3;
  std::memcpy(relative.name, name.data(), 256);
  EXPECT_EQ(via::HostNewFileAlias(nullptr, &relative, &alias), kErrParam);
  EXPECT_EQ(alias, nullptr);
}

TEST_F(HostResources, LoadExtensionRefusesBadPathsAndMissingLibraries) {
  // Starts at 5, so the final 0 shows that failed loads do not leave an old result behind.
  int16_t result = 5;
  EXPECT_EQ(LumaroHost_LoadExtension("C:\\..\\x.so", &result), kErrParam);
  EXPECT_EQ(LumaroHost_LoadExtension("", &result), kErrParam);
  EXPECT_EQ(LumaroHost_LoadExtension("C:\\Lib\\Missing.so", &result), kErrFileNotFound);
  EXPECT_EQ(result, 0);
}

}  // namespace

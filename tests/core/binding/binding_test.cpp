// Binding to the host library on the first host call. Each scenario runs
// in a child process, because a loaded host library stays loaded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/host_binding.h"
#include "core/host_calls.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace {

const char kHostKey[] = "Software\\Norwell Computer, Inc.\\Lumaro";

void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

// Puts a copy of the host library with the given file version in folder.
void InstallHost(const std::string& folder, const char* version) {
  mkdir(folder.c_str(), 0700);
  CopyFile(lmstest::StageDir() + "/Lumaro.lms", folder + "/Lumaro.lms");
  std::ofstream(folder + "/Lumaro.lms.version") << version;
}

std::string GetEnv(const char* name) {
  char buf[32768] = {};
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return std::string(buf, n);
}

#define CHILD_CHECK(cond)                                              \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      _exit(1);                                                        \
    }                                                                  \
  } while (0)

TEST(HostBinding, EveryCallAnswersNotBoundAndRetriesUntilTheHostLoads) {
  EXPECT_EXIT(
      {
        lmstest::StandInRoot root(false);
        const std::string empty = root.path() + "/nohost";
        mkdir(empty.c_str(), 0700);
        lmstest::SetRegistryString(true, kHostKey, "LMSysDir", lmstest::WindowsPath(empty) + "\\");
        int32_t v = 0;
        CHILD_CHECK(HostGetSystemValue(FCC("lmim"), &v) == kErrHostNotBound);
        CHILD_CHECK(HostAllocatePointer(16) == nullptr);
        CHILD_CHECK(HostTicks() == uint32_t(int32_t(kErrHostNotBound)));
        CHILD_CHECK(!LMSHostIsBound());
        // The host appears in the extensions folder: the next call binds.
        const std::string ext = root.path() + "/ext";
        InstallHost(ext, "7.0.2.0");
        lmstest::SetRegistryString(true, kHostKey, "LMExtDir", lmstest::WindowsPath(ext));
        CHILD_CHECK(HostGetSystemValue(FCC("lmim"), &v) == 0);
        CHILD_CHECK(v >= 0x07000000);
        CHILD_CHECK(LMSHostIsBound());
        Ptr p = HostAllocatePointer(16);
        CHILD_CHECK(p != nullptr);
        HostFreePointer(p);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

struct VersionCase {
  const char* fileVersion;
  bool dropsReference;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.fileVersion; }

class HostVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HostVersion, ReferenceIsDroppedFrom702On) {
  const VersionCase c = GetParam();
  EXPECT_EXIT(
      {
        lmstest::StandInRoot root(false);
        const std::string folder = root.path() + "/host";
        InstallHost(folder, c.fileVersion);
        lmstest::SetRegistryString(true, kHostKey, "LMSysDir", lmstest::WindowsPath(folder));
        int32_t v = 0;
        CHILD_CHECK(HostGetSystemValue(FCC("lmim"), &v) == 0);
        CHILD_CHECK(HostIsVersion702OrLater() == c.dropsReference);
        CHILD_CHECK((LMSHostModule() == nullptr) == c.dropsReference);
        // Calls keep working after the reference is dropped.
        CHILD_CHECK(HostGetSystemValue(FCC("lmim"), &v) == 0);
        // Before 7.0.2 the foundation constants read as zero.
        const void* k = GetPlinthConstantAddress("kPNAllocatorDefault");
        CHILD_CHECK(k != nullptr);
        if (!c.dropsReference) CHILD_CHECK(*static_cast<const uint32_t*>(k) == 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Versions, HostVersion,
                         ::testing::Values(VersionCase{"7.0.1.9", false}, VersionCase{"7.0.2.0", true},
                                           VersionCase{"7.1.0.0", true}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           std::string name = std::string("v") + info.param.fileVersion;
                           for (char& ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

TEST(HostBinding, PathPreparation) {
  EXPECT_EXIT(
      {
        lmstest::StandInRoot root(false);
        // An unset PATH becomes exactly the folder.
        SetEnvironmentVariableA("PATH", nullptr);
        PrependToPath("C:\\Glue");
        CHILD_CHECK(GetEnv("PATH") == "C:\\Glue");
        PrependToPath("C:\\Other");
        CHILD_CHECK(GetEnv("PATH") == "C:\\Other;C:\\Glue");
        // A glue folder already on PATH (without its trailing backslash) is
        // not added again; a new one is put in front, as read.
        lmstest::SetRegistryString(true, kHostKey, "LMSysDir", "C:\\Glue\\");
        AddHostGlueFolderToPath();
        CHILD_CHECK(GetEnv("PATH") == "C:\\Other;C:\\Glue");
        lmstest::SetRegistryString(false, kHostKey, "LMSysDir", "C:\\Ignored\\");
        lmstest::SetRegistryString(true, kHostKey, "LMSysDir", "C:\\New\\");
        AddHostGlueFolderToPath();
        CHILD_CHECK(GetEnv("PATH") == "C:\\New\\;C:\\Other;C:\\Glue");
        // The support folder comes from the environment first.
        SetEnvironmentVariableA("NorwellApplicationSupportSDK", "C:\\SDK");
        AddPlinthFolderToPath();
        CHILD_CHECK(GetEnv("PATH").rfind("C:\\SDK\\bin;", 0) == 0);
        // A PATH that would pass 32767 characters is left alone.
        std::string huge(32760, 'x');
        SetEnvironmentVariableA("PATH", huge.c_str());
        PrependToPath("C:\\Long");
        CHILD_CHECK(GetEnv("PATH") == huge);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostBinding, TheGlueFolderIsLookedForAmongWholePathEntries) {
  struct Case {
    const char* path;
    const char* folder;  // LMSysDir
    bool added;
  } cases[] = {
      {"C:\\Lumaro\\bin;C:\\X", "C:\\Lum\\", true},  // a longer entry does not hide a shorter folder
      {"C:\\X;C:\\Lum", "C:\\Lum\\", false},
      {"C:\\Lum\\;C:\\X", "C:\\Lum\\", false},         // an entry with its trailing backslash
      {"C:\\Lum", "C:\\Lum", false},
      {"C:\\Lumaro", "C:\\Lum", true},
      {"D:\\C:\\Lum", "C:\\Lum", true},                   // a folder inside an entry is no entry
      {";;C:\\Lum;", "C:\\Lum\\", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EXIT(
        {
          lmstest::StandInRoot root(false);
          SetEnvironmentVariableA("PATH", k.path);
          lmstest::SetRegistryString(true, kHostKey, "LMSysDir", k.folder);
          AddHostGlueFolderToPath();
          const std::string expected = k.added ? std::string(k.folder) + ";" + k.path : std::string(k.path);
          CHILD_CHECK(GetEnv("PATH") == expected);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(HostBinding, ExtensionsFolderBesideTheSystemFolder) {
  EXPECT_EXIT(
      {
        lmstest::StandInRoot root(false);
        char sys[MAX_PATH + 1] = {};
        CHILD_CHECK(GetSystemDirectoryA(sys, sizeof sys) > 0);
        // No registry folders: the host folder is the system folder, and the
        // extensions folder the system folder followed by "Lumaro\".
        char host[MAX_PATH + 1] = {};
        CHILD_CHECK(FindHostFolder(host, sizeof host));
        CHILD_CHECK(std::string(host) == std::string(sys) + "\\");
        char ext[MAX_PATH + 1] = {};
        CHILD_CHECK(FindHostExtensionsFolder(ext, sizeof ext) > 0);
        CHILD_CHECK(std::string(ext) == std::string(sys) + "\\Lumaro\\");
        // LMExtDir wins, with a separator appended.
        lmstest::SetRegistryString(true, kHostKey, "LMExtDir", "C:\\Ext");
        CHILD_CHECK(FindHostExtensionsFolder(ext, sizeof ext) > 0);
        CHILD_CHECK(std::string(ext) == "C:\\Ext\\");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostBinding, PackFileVersionTakesEightBitsPerPart) {
  EXPECT_EQ(PackFileVersion(0x00070000, 0x00020000), 0x07000200u);
  EXPECT_EQ(PackFileVersion(0x00070001, 0x00020003), 0x07010203u);
  EXPECT_EQ(PackFileVersion(0x01070102, 0x01030104), 0x07020304u);
}

}  // namespace

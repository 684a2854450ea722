/*
 * Loads, finds, names and frees modules through the Win32 calls, using a real shared library
 * copied to C:\Mods\Mine.dll as the subject. SetUp makes that copy for each test and skips the
 * test if the library cannot be read. Handles are turned back into Windows paths and compared with
 * the path that was loaded, or with the host path put through LMSWin_UnmapPath. Loaded modules
 * belong to the whole process, so a test has to free what it loads, or a later lookup by name
 * could find a leftover.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "tests/platform/win32/win32_fixture.h"

namespace {

// A small system library this test process does not load by itself, copied
// under the stand-in root so that it has a name of our choosing.
const char* const kSystemLibrary = "/lib/x86_64-linux-gnu/libcrypt.so.1";

class ModulesTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    // GTEST_SKIP returns from SetUp, so nothing is copied and the test body does not run.
    if (access(kSystemLibrary, R_OK) != 0) GTEST_SKIP() << "no " << kSystemLibrary;
    MakeDir(Mapped("C:\\Mods"));
    WriteText(Mapped("C:\\Mods\\Mine.dll"), ReadText(kSystemLibrary));
  }
  // dladdr reports which loaded object contains the address of GetLastError, so the path is right
  // wherever the library was built.
  static std::string OwnLibraryPath() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&GetLastError), &info);
    return info.dli_fname;
  }
  // Returns an empty string when the call reports 0, so a refused handle shows up as a mismatch in
  // the comparison.
  static std::string FileName(HMODULE module) {
    char buf[1024];
    DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
    return n ? std::string(buf, n) : std::string();
  }
};

TEST_F(ModulesTest, LoadResolveFindByNameAndFree) {
  // Shows that the name is unknown beforehand, so the later hits must come from the load below.
  ASSERT_EQ(GetModuleHandleA("Mine.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

  HMODULE mine = LoadLibraryExA("C:\\Mods\\Mine.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(mine, nullptr);
  // The lookup ignores case and gives back the very handle that the load returned.
  EXPECT_EQ(GetModuleHandleA("MINE.DLL"), mine);
  EXPECT_EQ(GetModuleHandleA("C:\\mods\\..\\Mods\\Mine.dll"), nullptr);  // ".." is refused, even here
  EXPECT_EQ(GetModuleHandleA("C:\\Mods\\Mine.dll"), mine);
  EXPECT_EQ(FileName(mine), "C:\\Mods\\Mine.dll");
  EXPECT_NE(GetProcAddress(mine, "crypt_r"), nullptr);
  // Only the module's own exports: not what its dependencies export.
  EXPECT_EQ(GetProcAddress(mine, "malloc"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(mine, "no_such_export"), nullptr);

  // One free balances the one load. That the name is gone afterwards shows that the
  // GetModuleHandleA calls above took no reference.
  ASSERT_TRUE(FreeLibrary(mine));
  EXPECT_EQ(GetModuleHandleA("Mine.dll"), nullptr);
}

TEST_F(ModulesTest, TheStandInAndTheExecutableAreFoundByName) {
  std::string own = OwnLibraryPath();
  // Keeps what follows the last slash. Without a slash, npos + 1 wraps to 0 and the whole string
  // is kept.
  std::string base = own.substr(own.find_last_of('/') + 1);
  for (char& c : base) c = static_cast<char>(toupper(c));
  HMODULE module = GetModuleHandleA(base.c_str());
  ASSERT_NE(module, nullptr);
  // Equal addresses prove that the handle stands for the library this test calls into, not for
  // another one with the same name.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "GetLastError")), reinterpret_cast<void*>(&GetLastError));

  char windows[1024];
  ASSERT_TRUE(LMSWin_UnmapPath(own.c_str(), windows, sizeof windows));
  EXPECT_EQ(FileName(module), windows);
  // Loading it by its Windows path answers the loaded module.
  HMODULE again = LoadLibraryA(windows);
  EXPECT_EQ(again, module);
  FreeLibrary(again);

  HMODULE exe = GetModuleHandleA(nullptr);
  ASSERT_NE(exe, nullptr);
  char exePath[1024];
  // readlink writes no NUL, so one byte is held back for the terminator set below.
  ssize_t n = readlink("/proc/self/exe", exePath, sizeof exePath - 1);
  ASSERT_GT(n, 0);
  exePath[n] = 0;
  ASSERT_TRUE(LMSWin_UnmapPath(exePath, windows, sizeof windows));
  EXPECT_EQ(FileName(exe), windows);
  // A null module stands for the executable, just as it does in GetModuleHandleA.
  EXPECT_EQ(FileName(nullptr), windows);
}

TEST_F(ModulesTest, FileNameTruncatesLikeWindows) {
  HMODULE mine = LoadLibraryA("C:\\Mods\\Mine.dll");
  ASSERT_NE(mine, nullptr);
  char buf[8];
  // The filler makes a missing NUL visible. The path has 16 characters, so the 8 bytes take
  // "C:\Mods" and a NUL, and the call returns the buffer size.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(GetModuleFileNameA(mine, buf, sizeof buf), DWORD(sizeof buf));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(buf, "C:\\Mods");
  // Exactly the length of the path leaves no room for the NUL.
  std::string full = FileName(mine);
  // With 16 bytes for 16 characters, the last character gives way to the NUL and the return value
  // is 16. The length alone therefore looks like success, and only the error tells the two apart.
  std::vector<char> exact(full.size());
  EXPECT_EQ(GetModuleFileNameA(mine, exact.data(), DWORD(exact.size())), DWORD(full.size()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(exact.back(), '\0');
  EXPECT_EQ(GetModuleFileNameA(mine, buf, 0), DWORD(0));
  FreeLibrary(mine);
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x5000), buf, sizeof buf), DWORD(0));
}

TEST_F(ModulesTest, BareNamesSearchTheEmulatedPathOnly) {
  // A copy in the current directory is never found.
  std::string cwdDir = dir_.path() + "/cwd";
  MakeDir(cwdDir);
  // This name exists in the current directory only, so any successful load would have to come from
  // there.
  WriteText(cwdDir + "/Other.dll", ReadText(kSystemLibrary));
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(cwdDir.c_str()), 0);
  // C:\Mods stands last, so Mine.dll loads below only if the search gets past a relative entry and
  // a folder that was not made.
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", "relative;C:\\Empty;C:\\Mods"));
  EXPECT_EQ(LoadLibraryA("Other.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryA(".\\Other.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA("Other.dll"), nullptr);
  // The current directory belongs to the process, so it is put back before the remaining checks.
  ASSERT_EQ(chdir(saved), 0);

  HMODULE mine = LoadLibraryA("Mine.dll");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(FileName(mine), "C:\\Mods\\Mine.dll");
  FreeLibrary(mine);

  ASSERT_TRUE(SetEnvironmentVariableA("PATH", nullptr));
  // The same bare name loaded a moment ago. It was freed since, so neither a loaded module nor a
  // search path can answer it now.
  EXPECT_EQ(LoadLibraryA("Mine.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA("C:\\Mods\\Absent.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  // Something that is not a loadable object.
  WriteText(Mapped("C:\\Mods\\Text.dll"), "not a library");
  EXPECT_EQ(LoadLibraryA("C:\\Mods\\Text.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
}

TEST_F(ModulesTest, DataFileModulesRunNothing) {
  // Plain text could not be loaded as code, so success here shows that the data flag leaves the
  // contents uninterpreted.
  WriteText(Mapped("C:\\Mods\\Strings.dll"), "resources only");
  HMODULE data = LoadLibraryExA("C:\\Mods\\Strings.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(FileName(data), "C:\\Mods\\Strings.dll");
  EXPECT_EQ(GetProcAddress(data, "anything"), nullptr);
  EXPECT_EQ(GetModuleHandleA("Strings.dll"), nullptr);

  // A real library loaded as data is not loaded as code.
  HMODULE mineData = LoadLibraryExA("C:\\Mods\\Mine.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(mineData, nullptr);
  EXPECT_EQ(GetModuleHandleA("Mine.dll"), nullptr);
  // The first test resolves this export from the same file, so only the way of loading makes the
  // difference.
  EXPECT_EQ(GetProcAddress(mineData, "crypt_r"), nullptr);

  EXPECT_TRUE(FreeLibrary(data));
  // The first free ended the handle, and a second one is refused instead of touching another
  // module.
  EXPECT_FALSE(FreeLibrary(data));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetModuleFileNameA(data, nullptr, 0), DWORD(0));
  EXPECT_TRUE(FreeLibrary(mineData));
  EXPECT_EQ(LoadLibraryExA("C:\\Mods\\Absent.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
}

TEST_F(ModulesTest, SystemDirectoryIsMadeUnderTheRoot) {
  char buf[MAX_PATH];
  UINT n = GetSystemDirectoryA(buf, sizeof buf);
  ASSERT_EQ(n, UINT(strlen("C:\\Windows\\System32")));
  EXPECT_STREQ(buf, "C:\\Windows\\System32");
  EXPECT_EQ(GetFileAttributesA(buf), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  char small[5];
  // Success returns 19 characters without the NUL, while a short buffer returns 20, the size
  // needed including it.
  EXPECT_EQ(GetSystemDirectoryA(small, sizeof small), n + 1);
}

}  // namespace

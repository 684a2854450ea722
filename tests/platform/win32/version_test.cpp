#include <cstdlib>
#include <cstring>

#include "tests/platform/win32/win32_fixture.h"

namespace {

class VersionTest : public Win32Test {
 protected:
  // Other tests expect version 5.1 with no service pack and a locale taken from the environment,
  // so values set by one test must not outlive it, whatever the order.
  void TearDown() override {
    LMSWin_SetUserLocale(0, nullptr);
    LMSWin_SetVersionInfo(5, 1, 2600, VER_PLATFORM_WIN32_NT, "");
    Win32Test::TearDown();
  }
  // The two file-version words as the host binding reads them; false when
  // any step fails.
  static bool FileVersion(const char* path, DWORD* ms, DWORD* ls) {
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) return false;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoA(path, handle, size, block.data())) return false;
    void* fixed = nullptr;
    UINT length = 0;
    // The root query hands back a pointer into block, so the fields are copied out before block is
    // destroyed. The length is checked before the cast.
    if (!VerQueryValueA(block.data(), "\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) return false;
    auto* info = static_cast<VS_FIXEDFILEINFO*>(fixed);
    *ms = info->dwFileVersionMS;
    *ls = info->dwFileVersionLS;
    // The words are already written when the signature is tested, so callers must go by the
    // result.
    return info->dwSignature == 0xFEEF04BDu;
  }
};

TEST_F(VersionTest, FileVersionComesFromTheSidecar) {
  WriteText(Mapped("C:\\Lumaro.lms"), "library");
  struct Case {
    const char* sidecar;
    bool ok;
    DWORD ms, ls;
  } cases[] = {
      {"7.0.2.0", true, 0x00070000, 0x00020000},
      {"7.0.1.35\n", true, 0x00070000, 0x00010023},
      {"65535.1.2.3", true, 0xFFFF0001, 0x00020003},
      {"7.1", true, 0x00070001, 0},
      {"7.0.2.0.9", false, 0, 0},
      {"65536.0.0.0", false, 0, 0},
      {"7..2.0", false, 0, 0},
      {"v7", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    WriteText(Mapped("C:\\Lumaro.lms.version"), c.sidecar);
    DWORD ms = 0, ls = 0;
    EXPECT_EQ(FileVersion("C:\\Lumaro.lms", &ms, &ls), c.ok) << c.sidecar;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.sidecar;
      EXPECT_EQ(ls, c.ls) << c.sidecar;
    }
  }
}

TEST_F(VersionTest, NoSidecarOrNoFileMeansNoVersion) {
  WriteText(Mapped("C:\\Plain.dll"), "x");
  // Starts non-zero so that the 0 checked below proves the call wrote it.
  DWORD handle = 7;
  EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Plain.dll", &handle), DWORD(0));
  EXPECT_EQ(handle, DWORD(0));
  EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Absent.dll", &handle), DWORD(0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  // A block too small, or not one of ours, is refused without reading it.
  WriteText(Mapped("C:\\Plain.dll.version"), "1.2.3.4");
  DWORD size = GetFileVersionInfoSizeA("C:\\Plain.dll", &handle);
  ASSERT_GT(size, DWORD(0));
  std::vector<unsigned char> block(size);
  EXPECT_FALSE(GetFileVersionInfoA("C:\\Plain.dll", 0, size - 1, block.data()));
  std::vector<unsigned char> junk(size, 0xAB);
  void* fixed = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueA(junk.data(), "\\", &fixed, &length));
  ASSERT_TRUE(GetFileVersionInfoA("C:\\Plain.dll", 0, size, block.data()));
  // The block was filled successfully just above, so it is the string-table path that is refused
  // here.
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", &fixed, &length));
}

TEST_F(VersionTest, OsVersionRecordIsConfigured) {
  OSVERSIONINFOA info{};
  // Five DWORDs and 128 characters: 20 + 128 = 148. Callers state this size in the record, and a
  // wrong one, such as the 100 used below, makes the call fail.
  static_assert(sizeof(OSVERSIONINFOA) == 148);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, DWORD(2));
  EXPECT_EQ(info.dwMajorVersion, DWORD(5));
  EXPECT_EQ(info.dwMinorVersion, DWORD(1));
  EXPECT_STREQ(info.szCSDVersion, "");

  LMSWin_SetVersionInfo(5, 1, 2600, 2, "Service Pack 2");
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_STREQ(info.szCSDVersion, "Service Pack 2");
  std::string longPack(300, 's');
  LMSWin_SetVersionInfo(6, 0, 6000, 2, longPack.c_str());
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, DWORD(6));
  // The 300 characters are cut to fit the 128-byte field: 127 and the closing NUL.
  EXPECT_EQ(strlen(info.szCSDVersion), size_t(127));

  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&info));
}

TEST_F(VersionTest, LocaleFromTheEnvironment) {
  const char* savedAll = std::getenv("LC_ALL");
  const char* savedMsg = std::getenv("LC_MESSAGES");
  const char* savedLang = std::getenv("LANG");
  // Copies are kept because setenv and unsetenv may invalidate what getenv returned. The old
  // pointers are used afterwards just to tell unset from empty.
  std::string keep[3] = {savedAll ? savedAll : "", savedMsg ? savedMsg : "", savedLang ? savedLang : ""};
  // Both variables outrank LANG, so either one would hide the values under test.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");

  // Encoding and @modifier are ignored. The LCID holds the sublanguage above bit 10: zh_CN is 2 <<
  // 10 | 4 = 2052 and zh_TW 1 << 10 | 4 = 1028. C, POSIX, an empty value and a malformed name fall
  // back to 1033, while eo gets 0x1000 but keeps its own language code.
  struct Case {
    const char* lang;
    LCID lcid;
    const char* iso;
  } cases[] = {
      {"zh_CN.UTF-8", 2052, "zh"}, {"zh_TW", 1028, "zh"},       {"zh_HK.UTF-8", 3076, "zh"},
      {"zh_SG", 4100, "zh"},       {"pt_BR.UTF-8", 1046, "pt"}, {"pt_PT", 2070, "pt"},
      {"nb_NO.UTF-8", 1044, "nb"}, {"nn_NO", 2068, "nn"},       {"no_NO", 1044, "no"},
      {"de_DE.UTF-8@euro", 1031, "de"}, {"de_AT", 3079, "de"}, {"fr_FR", 1036, "fr"},
      {"ja_JP.UTF-8", 1041, "ja"}, {"en_GB", 2057, "en"},       {"C", 1033, "en"},
      {"POSIX", 1033, "en"},       {"C.UTF-8", 1033, "en"},     {"", 1033, "en"},
      {"x1_YY", 1033, "en"},       {"eo", 0x1000, "eo"},
  };
  for (const auto& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(GetUserDefaultLCID(), c.lcid) << c.lang;
    char iso[16] = {};
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, iso, sizeof iso), int(strlen(c.iso) + 1))
        << c.lang;
    EXPECT_STREQ(iso, c.iso) << c.lang;
  }
  // LC_ALL wins over LANG; LC_MESSAGES over LANG.
  setenv("LANG", "fr_FR", 1);
  setenv("LC_MESSAGES", "ja_JP", 1);
  EXPECT_EQ(GetUserDefaultLCID(), LCID(1041));
  setenv("LC_ALL", "de_DE", 1);
  EXPECT_EQ(GetUserDefaultLCID(), LCID(1031));

  // The checks above are EXPECTs, which carry on after a failure, so the restoring is still
  // reached.
  savedAll ? setenv("LC_ALL", keep[0].c_str(), 1) : unsetenv("LC_ALL");
  savedMsg ? setenv("LC_MESSAGES", keep[1].c_str(), 1) : unsetenv("LC_MESSAGES");
  savedLang ? setenv("LANG", keep[2].c_str(), 1) : unsetenv("LANG");
}

TEST_F(VersionTest, LocaleSetterAndBufferRules) {
  LMSWin_SetUserLocale(3076, "zh");
  EXPECT_EQ(GetUserDefaultLCID(), LCID(3076));
  char iso[16];
  // No buffer and size 0 ask for the space needed: two letters and the NUL make 3. The two-byte
  // buffer below is therefore one short.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, nullptr, 0), 3);
  char tiny[2];
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, tiny, sizeof tiny), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetLocaleInfoA(3076, LOCALE_SISO639LANGNAME, iso, sizeof iso), 3);
  EXPECT_STREQ(iso, "zh");
  // The user's locale is still 3076 here, so the answer pt shows that the LCID passed in decides.
  EXPECT_EQ(GetLocaleInfoA(2070, LOCALE_SISO639LANGNAME, iso, sizeof iso), 3);
  EXPECT_STREQ(iso, "pt");
  EXPECT_EQ(GetLocaleInfoA(0x7777, LOCALE_SISO639LANGNAME, iso, sizeof iso), 0);
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, 0x9999, iso, sizeof iso), 0);
}

}  // namespace

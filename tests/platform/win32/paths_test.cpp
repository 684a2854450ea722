/*
 * Checks the translation between Windows paths and host paths in both directions, and how the root
 * folder of the drives is chosen. Drive letters map to drive_ folders below the root, except Z:,
 * which stands for the host's own root. Mapping refuses paths without a drive and paths that
 * climb, while unmapping falls back to Z: for what lies outside the drive folders. The root is
 * state of the process, so the tests that switch it read it back through LMSWin_GetRoot.
 */
#include <cstdlib>

#include "tests/platform/win32/win32_fixture.h"

namespace {

class PathsTest : public Win32Test {};

// The drive letter is lowered while the rest keeps its case. Doubled separators, "." parts and a
// trailing separator drop out, so "C:\a\\b\.\c\" becomes "/drive_c/a/b/c". Dots inside a name are
// left alone.
TEST_F(PathsTest, MapsDrivesSeparatorsAndZ) {
  struct Case {
    const char* windows;
    std::string posix;  // relative to the root unless it starts with "/"
  } cases[] = {
      {"C:\\LMSLogs\\log.txt", "/drive_c/LMSLogs/log.txt"},
      {"c:/Mixed\\Sep/arators", "/drive_c/Mixed/Sep/arators"},
      {"D:\\Case\\Kept.TXT", "/drive_d/Case/Kept.TXT"},
      {"C:\\a\\\\b\\.\\c\\", "/drive_c/a/b/c"},
      {"C:\\", "/drive_c"},
      {"C:", "/drive_c"},
      {"Y:\\x", "/drive_y/x"},
      {"Z:\\work\\build\\stage\\LMStreaming.so", "/work/build/stage/LMStreaming.so"},
      {"z:/", "/"},
      {"C:\\name.with..dots", "/drive_c/name.with..dots"},
  };
  for (const auto& c : cases) {
    // rfind at position 0 tests for a prefix. "/drive_c" gets the root in front, while
    // "/work/build/stage/LMStreaming.so" from Z: is already complete.
    std::string expected = c.posix.rfind("/drive_", 0) == 0 ? root_ + c.posix : c.posix;
    EXPECT_EQ(Mapped(c.windows), expected) << c.windows;
  }
  // A drive root exists as soon as it is named, as on Windows.
  EXPECT_EQ(GetFileAttributesA("D:\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
}

// A part made of two or more dots is an invalid name, even with a trailing space or where the path
// would stay on its drive, as in "C:/a/../b". Anything that lacks a drive and separator at the
// front is a path not found.
TEST_F(PathsTest, RefusesEscapesAndPathsWithoutDrive) {
  struct Case {
    const char* windows;
    DWORD error;
  } cases[] = {
      {"C:\\a\\..\\..\\etc\\passwd", ERROR_INVALID_NAME},
      {"C:\\..", ERROR_INVALID_NAME},
      {"Z:\\tmp\\..\\etc", ERROR_INVALID_NAME},
      {"C:/a/../b", ERROR_INVALID_NAME},
      {"C:\\a\\...\\b", ERROR_INVALID_NAME},
      {"C:\\a\\.. \\b", ERROR_INVALID_NAME},
      {"relative\\file", ERROR_PATH_NOT_FOUND},
      {"\\rooted\\no\\drive", ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\f", ERROR_PATH_NOT_FOUND},
      {"C:drive-relative", ERROR_PATH_NOT_FOUND},
      {"1:\\x", ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    char out[512];
    // Clears the error of the previous case, which could otherwise pass for this one.
    SetLastError(0);
    EXPECT_FALSE(LMSWin_MapPath(c.windows, out, sizeof out)) << c.windows;
    EXPECT_EQ(GetLastError(), c.error) << c.windows;
    // Every path-taking call refuses the same way.
    EXPECT_EQ(GetFileAttributesA(c.windows), INVALID_FILE_ATTRIBUTES) << c.windows;
    EXPECT_EQ(GetLastError(), c.error) << c.windows;
  }
}

TEST_F(PathsTest, UnmapsUnderRootToDrivesAndElsewhereToZ) {
  char out[512];
  ASSERT_TRUE(LMSWin_UnmapPath((root_ + "/drive_c/Windows/System32").c_str(), out, sizeof out));
  EXPECT_STREQ(out, "C:\\Windows\\System32");
  // A bare drive folder comes back with its backslash, since "Q:" alone would not name the root of
  // the drive.
  ASSERT_TRUE(LMSWin_UnmapPath((root_ + "/drive_q").c_str(), out, sizeof out));
  EXPECT_STREQ(out, "Q:\\");
  ASSERT_TRUE(LMSWin_UnmapPath("/usr//lib/x.so", out, sizeof out));
  EXPECT_STREQ(out, "Z:\\usr\\lib\\x.so");
  // "drive_cc" is no drive folder: it is named through Z:.
  ASSERT_TRUE(LMSWin_UnmapPath((root_ + "/drive_cc/x").c_str(), out, sizeof out));
  // root_ begins with a slash, so the text after "Z:" needs only its separators turned.
  std::string viaZ = "Z:" + root_ + "/drive_cc/x";
  for (char& c : viaZ)
    if (c == '/') c = '\\';
  EXPECT_EQ(std::string(out), viaZ);
  // The round trip of a mapped path gives the Windows path back.
  ASSERT_TRUE(LMSWin_UnmapPath(Mapped("C:\\Some\\Where.txt").c_str(), out, sizeof out));
  EXPECT_STREQ(out, "C:\\Some\\Where.txt");

  EXPECT_FALSE(LMSWin_UnmapPath("relative/path", out, sizeof out));
  // A backslash inside a host name would read as a separator on the Windows side.
  EXPECT_FALSE(LMSWin_UnmapPath("/has\\backslash", out, sizeof out));
  // The result "Z:\long\enough" has 14 characters plus a NUL and cannot fit in 5 bytes.
  EXPECT_FALSE(LMSWin_UnmapPath("/long/enough", out, 5));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(PathsTest, RootIsCreatedPrivateAndSwitchable) {
  // Two levels are missing, so both have to be created, and both with access for the owner only.
  std::string fresh = dir_.path() + "/nested/new-root";
  ASSERT_TRUE(LMSWin_SetRoot(fresh.c_str()));
  EXPECT_EQ(std::string(LMSWin_GetRoot()), fresh);
  EXPECT_EQ(Mode(fresh), mode_t(0700));
  EXPECT_EQ(Mode(dir_.path() + "/nested"), mode_t(0700));
  EXPECT_EQ(Mapped("C:\\x"), fresh + "/drive_c/x");
  EXPECT_FALSE(LMSWin_SetRoot("relative/root"));
  // A refused root leaves the previous one in force.
  EXPECT_EQ(std::string(LMSWin_GetRoot()), fresh);
}

TEST_F(PathsTest, DefaultRootFollowsEnvironment) {
  const char* savedRoot = std::getenv("LMS_ROOT");
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  // The values are copied because setenv may invalidate what getenv returned. After that the
  // pointers only say whether a variable was set.
  std::string keepRoot = savedRoot ? savedRoot : "", keepXdg = savedXdg ? savedXdg : "";

  setenv("LMS_ROOT", (dir_.path() + "/from-env").c_str(), 1);
  ASSERT_TRUE(LMSWin_SetRoot(nullptr));
  EXPECT_EQ(std::string(LMSWin_GetRoot()), dir_.path() + "/from-env");

  // LMS_ROOT takes precedence and is used as it stands, so it has to go before XDG_DATA_HOME, with
  // "/lumaro" added, can decide.
  unsetenv("LMS_ROOT");
  setenv("XDG_DATA_HOME", (dir_.path() + "/xdg").c_str(), 1);
  ASSERT_TRUE(LMSWin_SetRoot(nullptr));
  EXPECT_EQ(std::string(LMSWin_GetRoot()), dir_.path() + "/xdg/lumaro");

  // A variable that was unset is removed again instead of being left behind empty.
  savedRoot ? setenv("LMS_ROOT", keepRoot.c_str(), 1) : unsetenv("LMS_ROOT");
  savedXdg ? setenv("XDG_DATA_HOME", keepXdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

}  // namespace

/*
 * Checks the emulated environment table, which is filled from the process environment and then
 * changed only through the Win32 calls and _putenv. The tests follow a value from the real
 * environment through LMSWin_ResetEnvironment into the table, and confirm that changes don't
 * travel back. They also pin the returned sizes, the removal rules and the points at which changes
 * are forgotten.
 */
#include <cstdlib>
#include <cstring>

#include "tests/platform/win32/win32_fixture.h"

namespace {

class EnvironmentTest : public Win32Test {
 protected:
  // A return of 0 becomes "<unset>", so a variable with an empty value looks the same as a missing
  // one here.
  static std::string Get(const char* name) {
    char buf[512];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n ? std::string(buf, n) : std::string("<unset>");
  }
};

TEST_F(EnvironmentTest, SeededFromTheRealEnvironmentWithPathInWindowsForm) {
  // Copied into a string because the setenv below may invalidate the pointer from getenv.
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/usr/local/bin:relative:/bin", 1);
  setenv("LMSWIN_TEST_VALUE", "from-real", 1);
  setenv("TMP", "/real/tmp", 1);
  // The table is refilled at this call, so the setenv calls must come first. The entry "relative"
  // has no drive form and is dropped from PATH, and TMP isn't taken over.
  LMSWin_ResetEnvironment();
  EXPECT_EQ(Get("PATH"), "Z:\\usr\\local\\bin;Z:\\bin");
  EXPECT_EQ(Get("lmswin_test_value"), "from-real");  // names ignore case
  EXPECT_EQ(Get("TMP"), "<unset>");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));

  // Changes stay in the emulated table.
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", "C:\\Lumaro"));
  EXPECT_STREQ(std::getenv("PATH"), "/usr/local/bin:relative:/bin");
  setenv("PATH", savedPath.c_str(), 1);
  unsetenv("LMSWIN_TEST_VALUE");
  unsetenv("TMP");
}

TEST_F(EnvironmentTest, BufferSizesFollowWindows) {
  ASSERT_TRUE(SetEnvironmentVariableA("Name", "12345"));
  char buf[6];
  EXPECT_EQ(GetEnvironmentVariableA("Name", buf, sizeof buf), DWORD(5));
  EXPECT_STREQ(buf, "12345");
  char small[5] = "keep";
  EXPECT_EQ(GetEnvironmentVariableA("Name", small, sizeof small), DWORD(6));  // size needed with the NUL
  EXPECT_STREQ(small, "keep");
  EXPECT_EQ(GetEnvironmentVariableA("Name", nullptr, 0), DWORD(6));

  ASSERT_TRUE(SetEnvironmentVariableA("Empty", ""));
  buf[0] = 'x';
  // Zero is returned for an empty value as well as for a missing one; the last error tells them
  // apart.
  EXPECT_EQ(GetEnvironmentVariableA("Empty", buf, sizeof buf), DWORD(0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(buf[0], '\0');

  EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
  EXPECT_FALSE(SetEnvironmentVariableA("", "x"));
}

TEST_F(EnvironmentTest, PutenvSetsAndRemoves) {
  EXPECT_EQ(_putenv("PATH=C:\\Folder;C:\\Old"), 0);
  EXPECT_EQ(Get("Path"), "C:\\Folder;C:\\Old");
  // An empty value removes the variable here, whereas SetEnvironmentVariableA above stores it as
  // empty.
  EXPECT_EQ(_putenv("PATH="), 0);
  EXPECT_EQ(Get("PATH"), "<unset>");
  // Only the first equals sign separates, so the name is X and the value is "a=b".
  EXPECT_EQ(_putenv("X=a=b"), 0);
  EXPECT_EQ(Get("X"), "a=b");
  EXPECT_EQ(_putenv("no-equals"), -1);
  EXPECT_EQ(_putenv("=value"), -1);

  // A value of the Windows limit is held whole.
  std::string big(32767, 'p');
  EXPECT_EQ(_putenv(("PATH=" + big).c_str()), 0);
  // Read directly because the buffer in Get has only 512 bytes.
  std::vector<char> out(40000);
  EXPECT_EQ(GetEnvironmentVariableA("PATH", out.data(), DWORD(out.size())), DWORD(big.size()));
}

TEST_F(EnvironmentTest, ResetAndRootSwitchForgetChanges) {
  ASSERT_TRUE(SetEnvironmentVariableA("OnlyHere", "1"));
  LMSWin_ResetEnvironment();
  EXPECT_EQ(Get("OnlyHere"), "<unset>");
  ASSERT_TRUE(SetEnvironmentVariableA("OnlyHere", "1"));
  // Choosing a root discards the changes without a separate reset.
  ASSERT_TRUE(LMSWin_SetRoot(dir_.path().c_str()));
  EXPECT_EQ(Get("OnlyHere"), "<unset>");
}

}  // namespace

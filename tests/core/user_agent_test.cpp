#include "core/user_agent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/library.h"
#include "core/memory.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace {

// Packed version: major (two decimal digits), minor, bug fix, stage,
// pre-release (two decimal digits).
constexpr uint32_t Version(uint32_t major, uint32_t minor, uint32_t bugFix, uint32_t stage, uint32_t pre) {
  return ((major / 10) << 28) | ((major % 10) << 24) | (minor << 20) | (bugFix << 16) | (stage << 8) |
         ((pre / 10) << 4) | (pre % 10);
}

std::string VersionText(uint32_t version, int32_t capacity = 256) {
  char buffer[300];
  std::memset(buffer, '#', sizeof buffer);
  LMSVersionToText(version, capacity, buffer);
  return buffer;
}

std::string Take(char* text) {
  std::string s = text ? text : "<null>";
  LMSDisposePtr(text);
  return s;
}

class UserAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host().SetSystemValue(FCC("lmst"), int32_t(Version(7, 0, 2, 0x80, 0)));
    LMSWin_SetVersionInfo(5, 1, 2600, VER_PLATFORM_WIN32_NT, "");
    LMSSetCachedUserAgent(nullptr);
  }
  void TearDown() override {
    LMSSetCachedUserAgent(nullptr);
    LMSWin_SetVersionInfo(5, 1, 2600, VER_PLATFORM_WIN32_NT, "");
  }
  static std::string UserAgent() {
    char* copy = nullptr;
    EXPECT_EQ(LMSGetUserAgent(0, &copy), 0);
    return Take(copy);
  }
  static std::string PlatformText() {
    char* text = nullptr;
    EXPECT_EQ(LMSGetUserAgentPlatformText(0, &text), 0);
    return Take(text);
  }

  lmstest::HostEnvironment env_;
};

TEST_F(UserAgentTest, VersionText) {
  const struct {
    uint32_t version;
    const char* text;
  } cases[] = {
      {Version(7, 1, 0, 0x80, 0), "7.1"},
      {Version(7, 0, 2, 0x60, 12), "7.0.2b12"},
      {Version(10, 0, 0, 0, 0), "10.00"},
      {Version(7, 0, 2, 0x80, 0), "7.0.2"},
      {Version(6, 5, 0, 0x20, 3), "6.5d3"},
      {Version(6, 5, 1, 0x40, 40), "6.5.1a40"},
      {Version(99, 9, 9, 0x80, 99), "99.9.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionText(c.version), c.text) << std::hex << c.version;

  EXPECT_EQ(VersionText(Version(7, 0, 2, 0x60, 12), 5), "7.0.");
  EXPECT_EQ(VersionText(Version(7, 0, 2, 0x60, 12), 1), "");
  char untouched[2] = {'#', '#'};
  LMSVersionToText(Version(7, 0, 2, 0x80, 0), 0, untouched);
  EXPECT_EQ(untouched[0], '#');
}

TEST_F(UserAgentTest, StreamingVersionTextComesFromTheHost) {
  char buffer[32];
  LMSGetStreamingVersionText(sizeof buffer, buffer);
  EXPECT_STREQ(buffer, "7.0.2");
  lmstest::Host().FailSystemValue(FCC("lmst"), -5400);
  LMSGetStreamingVersionText(sizeof buffer, buffer);
  lmstest::Host().FailSystemValue(FCC("lmst"), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(UserAgentTest, BuiltFromNamesVersionAndWindowsRelease) {
  LMSWin_SetVersionInfo(5, 1, 2600, VER_PLATFORM_WIN32_NT, "Service Pack 2");
  EXPECT_EQ(UserAgent(), "LMStreaming/7.0.2 (lms=7.0.2; os=Windows NT 5.1Service Pack 2)");
  EXPECT_EQ(PlatformText(), "lms=7.0.2; os=Windows NT 5.1Service Pack 2");
}

TEST_F(UserAgentTest, WindowsReleaseNames) {
  const struct {
    DWORD platform, major, minor;
    const char* servicePack;
    const char* text;
  } cases[] = {
      {1, 4, 0, "", "Windows 95"},          {1, 4, 9, "", "Windows 95"},
      {1, 4, 10, " A", "Windows 98 A"},     {1, 4, 89, "", "Windows 98"},
      {1, 4, 90, "", "Windows Me"},         {1, 5, 0, "", "5.0"},
      {2, 6, 1, "", "Windows NT 6.1"},      {3, 4, 20, "", "Windows CE 4.20"},
      {7, 6, 2, "", "6.2"},                 {2, 5, 1, "SP\r\nX: y", "Windows NT 5.1SPX: y"},
  };
  for (const auto& c : cases) {
    LMSWin_SetVersionInfo(c.major, c.minor, 0, c.platform, c.servicePack);
    EXPECT_EQ(PlatformText(), std::string("lms=7.0.2; os=") + c.text) << c.platform << " " << c.major << "." << c.minor;
  }
}

TEST_F(UserAgentTest, SetAsIsOrAsApplicationName) {
  ASSERT_EQ(LMSSetUserAgent("Exact Agent/1.0", kUserAgentSetAsIs), 0);
  EXPECT_EQ(UserAgent(), "Exact Agent/1.0");
  ASSERT_EQ(LMSSetUserAgent("Viewer", 0), 0);
  EXPECT_EQ(UserAgent(), "Viewer/7.0.2 (lms=7.0.2; os=Windows NT 5.1)");
  ASSERT_EQ(LMSSetUserAgent(nullptr, 0), 0);
  EXPECT_EQ(UserAgent(), "LMStreaming/7.0.2 (lms=7.0.2; os=Windows NT 5.1)");

  // Copies are the caller's: freeing one leaves the cache intact, and the
  // cache is built once (a later Windows change does not show).
  char* first = nullptr;
  ASSERT_EQ(LMSGetUserAgent(0, &first), 0);
  ASSERT_NE(first, LMSGetCachedUserAgent());
  LMSDisposePtr(first);
  LMSWin_SetVersionInfo(6, 0, 0, VER_PLATFORM_WIN32_NT, "");
  EXPECT_EQ(UserAgent(), "LMStreaming/7.0.2 (lms=7.0.2; os=Windows NT 5.1)");
}

TEST_F(UserAgentTest, LineBreaksAreRefusedAndKeepTheOldAgent) {
  ASSERT_EQ(LMSSetUserAgent("Kept/1", kUserAgentSetAsIs), 0);
  for (const char* bad : {"A\r\nX-Injected: 1", "A\nB", "A\r"}) {
    EXPECT_EQ(LMSSetUserAgent(bad, kUserAgentSetAsIs), kErrParam) << bad;
    EXPECT_EQ(LMSSetUserAgent(bad, 0), kErrParam) << bad;
  }
  EXPECT_EQ(LMSSetUserAgent(nullptr, kUserAgentSetAsIs), kErrParam);
  EXPECT_EQ(UserAgent(), "Kept/1");
  EXPECT_EQ(LMSGetUserAgent(0, nullptr), kErrParam);
  EXPECT_EQ(LMSGetUserAgentPlatformText(0, nullptr), kErrParam);
}

TEST_F(UserAgentTest, ReadersAndAWriterOnSeveralThreads) {
  ASSERT_EQ(LMSSetUserAgent("One/1", kUserAgentSetAsIs), 0);
  std::vector<std::thread> threads;
  std::vector<int> bad(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0) {
          if (LMSSetUserAgent(i % 2 ? "One/1" : "Two/2", kUserAgentSetAsIs) != 0) ++bad[t];
        } else {
          char* copy = nullptr;
          if (LMSGetUserAgent(0, &copy) != 0) ++bad[t];
          const std::string s = copy ? copy : "";
          if (s != "One/1" && s != "Two/2") ++bad[t];
          LMSDisposePtr(copy);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, (std::vector<int>{0, 0, 0}));
}

}  // namespace

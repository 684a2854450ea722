// The host services the disk cache and the network thread use: the
// 128-bit digest, host settings, file references, the wall clock and
// thread registration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"

namespace {

// These tests call host routines through the via wrappers and check both the result code and what
// was written to the output. Digest bytes pass through Hex, which yields two lowercase digits a
// byte, so they can be compared with text. The settings and file reference tests create a
// StandInRoot before they touch the host. The clock test switches the host to a manual clock and
// must switch it back before it ends.
std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

TEST(HostDigest, IsMD5) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(80, '1').replace(0, 80, "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    HostDigestContext context;
    ASSERT_EQ(via::HostDigestInit(&context), 0);
    // Fed in two pieces: the state carries over.
    const size_t half = c.input.size() / 2;
    // The halves round down, so "abc" goes in as 1 and 2 bytes and the empty input as two updates
    // of length zero. The 80-digit input goes in as 40 and 40, so its second piece crosses MD5's
    // 64-byte block boundary.
    ASSERT_EQ(via::HostDigestUpdate(&context, c.input.data(), half), 0);
    ASSERT_EQ(via::HostDigestUpdate(&context, c.input.data() + half, c.input.size() - half), 0);
    uint8_t digest[kHostDigestSize];
    ASSERT_EQ(via::HostDigestFinal(&context, digest), 0);
    EXPECT_EQ(Hex(digest, sizeof digest), c.digest) << c.input;
  }
  EXPECT_EQ(via::HostDigestInit(nullptr), kErrParam);
}

TEST(HostSettings, DefaultsAndStoredValues) {
  lmstest::StandInRoot root(false);
  // Starts at neither 0 nor 1, so a call that reports success without writing is noticed.
  uint8_t flag = 7;
  ASSERT_EQ(via::HostGetSetting(FCC("kges"), FCC("sprv"), &flag, 1), 0);
  EXPECT_EQ(flag, 1) << "the table of contents is kept by default";
  // Unlike the setting above, this one has no default, so reading it fails until a value is
  // stored.
  EXPECT_EQ(via::HostGetSetting(FCC("kges"), FCC("htra"), &flag, 1), -2195);
  LumaroHost_SetSetting(FCC("kges"), FCC("sprv"), "0");
  LumaroHost_SetSetting(FCC("kges"), FCC("htra"), "1");
  ASSERT_EQ(via::HostGetSetting(FCC("kges"), FCC("sprv"), &flag, 1), 0);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(via::HostGetSetting(FCC("kges"), FCC("htra"), &flag, 1), 0);
  EXPECT_EQ(flag, 1);
  int32_t wide = 0;
  // Stored text is converted to an integer of the size asked for: "1" reads as 1 in one byte or in
  // four. A size of 3 is refused below.
  ASSERT_EQ(via::HostGetSetting(FCC("kges"), FCC("htra"), &wide, 4), 0);
  EXPECT_EQ(wide, 1);
  EXPECT_EQ(via::HostGetSetting(FCC("kges"), FCC("htra"), &wide, 3), -210);
  EXPECT_EQ(via::HostGetSetting(FCC("kges"), FCC("htra"), nullptr, 1), kErrParam);
  // A null value removes the stored "0", so the default of 1 shows again.
  LumaroHost_SetSetting(FCC("kges"), FCC("sprv"), nullptr);
  ASSERT_EQ(via::HostGetSetting(FCC("kges"), FCC("sprv"), &flag, 1), 0);
  EXPECT_EQ(flag, 1);
}

TEST(HostFileRefs, NameExistingItemsOnly) {
  lmstest::StandInRoot root(false);
  char path[kHostFolderPathSize];
  ASSERT_EQ(via::HostFindSpecialFolder(0, FCC("cach"), 1, nullptr, nullptr, path), 0);
  HostFileSpec spec{};
  auto name = hosttest::PascalName(path);
  std::memcpy(spec.name, name.data(), 256);
  HostFileRef ref;
  ASSERT_EQ(via::HostFileSpecToRef(&spec, &ref), 0);
  HostFileSpec back;
  ASSERT_EQ(via::HostFileRefToSpec(&ref, &back), 0);
  // Byte 0 of a Pascal string is its length, so this compares the length and just the characters
  // in use.
  EXPECT_EQ(std::memcmp(back.name, spec.name, spec.name[0] + 1), 0);
  name = hosttest::PascalName(std::string(path) + "missing");
  std::memcpy(spec.name, name.data(), 256);
  EXPECT_EQ(via::HostFileSpecToRef(&spec, &ref), kErrFileNotFound);
  EXPECT_EQ(via::HostFileRefToSpec(nullptr, &back), kErrParam);
}

TEST(HostClock, ManualWallClockDrivesAbsoluteTime) {
  const double real = via::HostPNAbsoluteTimeGetCurrent();
  EXPECT_GT(real, 7e8) << "after 2023";
  LumaroHost_SetManualWallClock(true, 1000.5);
  EXPECT_EQ(via::HostPNAbsoluteTimeGetCurrent(), 1000.5);
  LumaroHost_AdvanceWallClock(3600);
  // 1000.5 + 3600 is exact in a double, so plain equality holds.
  EXPECT_EQ(via::HostPNAbsoluteTimeGetCurrent(), 4600.5);
  LumaroHost_SetManualWallClock(false, 0);
  // If the manual clock were still on, this would read about 4600.5, far below the real time taken
  // at the start.
  EXPECT_GE(via::HostPNAbsoluteTimeGetCurrent(), real);
}

TEST(HostThreads, RegisteredIdsAreKept) {
  EXPECT_FALSE(LumaroHost_IsThreadRegistered(424242));
  int token = 0;
  EXPECT_EQ(via::HostRegisterThread(424242, &token), 0);
  EXPECT_TRUE(LumaroHost_IsThreadRegistered(424242));
  // Zero is not accepted as a thread id.
  EXPECT_EQ(via::HostRegisterThread(0, &token), kErrParam);
}

}  // namespace

// The library record: unique ids, keyed values, the library's own
// resource file.

#include <gtest/gtest.h>

#include <string>

#include "core/host_calls.h"
#include "core/library.h"
#include "tests/support/host_env.h"

namespace {

class Library : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

TEST_F(Library, UniqueIdsStartAt32769AndNeverAnswerZero) {
  // A second LMSLibInit does not reset the counter.
  const uint32_t first = LMSNewUniqueID();
  EXPECT_EQ(LMSLibInit(), 0);
  EXPECT_EQ(LMSNewUniqueID(), first + 1);
  LMSSetUniqueIDCounterForTesting(0xFFFFFFFEu);
  EXPECT_EQ(LMSNewUniqueID(), 0xFFFFFFFFu);
  EXPECT_EQ(LMSNewUniqueID(), 1u);
  EXPECT_EQ(LMSNewUniqueID(), 2u);
}

TEST(LibraryFirstOpen, CounterStartsAt32768) {
  if (LMSGetLibraryGlobals().initCount != 0) GTEST_SKIP() << "the library was opened earlier in this process";
  lmstest::HostEnvironment env;  // the first LMSLibInit of this process
  EXPECT_EQ(LMSNewUniqueID(), 32769u);
  EXPECT_EQ(LMSNewUniqueID(), 32770u);
}

TEST_F(Library, KeyedValues) {
  uintptr_t v = 0;
  EXPECT_EQ(LMSSetKeyedValue(1, 0), 0);             // removing from no table
  EXPECT_EQ(LMSGetKeyedValue(1, &v), kErrMemFull);  // no table at all
  ASSERT_EQ(LMSSetKeyedValue(FCC("auth"), 0x1234), 0);
  ASSERT_EQ(LMSSetKeyedValue(FCC("cook"), uintptr_t(0xFFFFFFFF12345678ull)), 0);
  EXPECT_EQ(LMSGetKeyedValue(FCC("none"), &v), kErrParam);
  ASSERT_EQ(LMSGetKeyedValue(FCC("cook"), &v), 0);
  EXPECT_EQ(v, uintptr_t(0xFFFFFFFF12345678ull));  // pointer-size values survive
  // Replacing does not grow the table.
  const size_t before = HostHandleSize(LMSGetLibraryGlobals().keyedValues);
  ASSERT_EQ(LMSSetKeyedValue(FCC("auth"), 0x99), 0);
  EXPECT_EQ(HostHandleSize(LMSGetLibraryGlobals().keyedValues), before);
  ASSERT_EQ(LMSGetKeyedValue(FCC("auth"), &v), 0);
  EXPECT_EQ(v, 0x99u);
  // Removing closes the gap; removing the last pair frees the table.
  EXPECT_EQ(LMSSetKeyedValue(FCC("auth"), 0), 0);
  EXPECT_EQ(LMSGetKeyedValue(FCC("auth"), &v), kErrParam);
  ASSERT_EQ(LMSGetKeyedValue(FCC("cook"), &v), 0);
  EXPECT_EQ(LMSSetKeyedValue(FCC("absn"), 0), 0);
  EXPECT_EQ(LMSSetKeyedValue(FCC("cook"), 0), 0);
  EXPECT_EQ(LMSGetLibraryGlobals().keyedValues, nullptr);
  EXPECT_EQ(LMSGetKeyedValue(FCC("cook"), &v), kErrMemFull);
}

TEST_F(Library, ReadsItsOwnResourceFile) {
  unsigned char s[256] = {};
  LMSGetModuleIndString(s, -18212, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]),
            "The media framework could not be found or is too old.");
  LMSGetModuleIndString(s, -18212, 99);  // past the list: empty
  EXPECT_EQ(s[0], 0);
  LMSGetModuleIndString(s, 12345, 1);  // no such list: empty
  EXPECT_EQ(s[0], 0);
  Handle vers = LMSGetModuleResource(FCC("vers"), 1);
  ASSERT_NE(vers, nullptr);
  ASSERT_GE(HostHandleSize(vers), 4u);
  EXPECT_EQ(uint8_t((*vers)[0]), 0x07);
  HostFreeHandle(vers);  // detached: the caller owns it
  EXPECT_EQ(LMSGetModuleResource(FCC("none"), 1), nullptr);
}

TEST(StringList, ItemsAreBoundsChecked) {
  const uint8_t good[] = {0, 2, 3, 'a', 'b', 'c', 1, 'z'};
  unsigned char out[256];
  ASSERT_TRUE(LMSStringListItem(good, sizeof good, 2, out));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 'z');
  for (size_t cut = 0; cut < sizeof good; ++cut) {
    EXPECT_FALSE(LMSStringListItem(good, cut, 2, out)) << cut;
    EXPECT_EQ(out[0], 0);
  }
  const uint8_t lying[] = {0, 9, 200, 'a'};  // a count and a length larger than the data
  EXPECT_FALSE(LMSStringListItem(lying, sizeof lying, 1, out));
  EXPECT_FALSE(LMSStringListItem(lying, sizeof lying, 5, out));
  EXPECT_FALSE(LMSStringListItem(good, sizeof good, 0, out));
}

}  // namespace

// The temporary-file cache through its selectors: which bytes reach the
// disk, what is reported missing, what reads give back, the size limit
// taken from the free disk space, and the temporary file itself.
#include "inet/cache_dh.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/memory.h"
#include "inet/data_handler.h"
#include "tests/inet/inet_test_support.h"
#include "tests/peers/http_peer.h"

namespace {

// Runs the temporary-file cache through its data handler selectors, on bytes that depend on their
// offset, so whatever is read back can be compared with the pattern for the same range. The
// fixture opens one handler for each test; Write fills it, Missing asks for the first gap, and
// State takes a snapshot of its limit, usage and range table. Tests that need a handler without a
// cache, or another amount of free space, close dh_ and open it again, leaving the new one for
// TearDown.
class CacheDHTest : public inettest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(HostOpenDefaultComponent(kDataHandlerComponent, kCacheDHSubType, &dh_), 0);
  }
  // A test that closes the handler for good sets dh_ to 0, so it is not closed twice. The
  // free-space setting goes back to 0 so that one test's figure does not reach the next.
  void TearDown() override {
    if (dh_) HostCloseComponent(dh_);
    LMSWin_SetFreeSpaceForTesting(0);
  }
  int32_t Write(uint32_t offset, uint32_t length) {
    std::string bytes = peers::PatternBytes(offset, length);
    return DataHWrite(dh_, bytes.data(), int32_t(offset), int32_t(length), nullptr, 0);
  }
  // Gives the offset and length of the first uncached run in the range. With nothing missing, that
  // is the end of the range and 0. The -7 start values expose an output that was not filled in.
  std::pair<int32_t, int32_t> Missing(int32_t offset, int32_t length) {
    int32_t mo = -7, ml = -7;
    EXPECT_EQ(DataHGetDataAvailability(dh_, offset, length, &mo, &ml), 0);
    return {mo, ml};
  }
  // The table has room for 64 ranges, and rangeCount decides how many are copied out. The tests
  // here reach 33; one that makes more than 64 needs a larger table.
  CacheDHState State(std::vector<CacheDHRange>* ranges = nullptr) {
    CacheDHState s{};
    std::vector<CacheDHRange> table(64);
    EXPECT_EQ(CallComponentSelector(dh_, kCacheDHGetStateSelect, &s, table.data(), int32_t(table.size())), 0);
    if (ranges) ranges->assign(table.begin(), table.begin() + s.rangeCount);
    return s;
  }
  std::string TempFolder() const { return root() + "/drive_c/Temp"; }
  // Lists the folder from the host side, where C:\Temp is drive_c/Temp under the test root. Names
  // starting with a dot are skipped, which covers the "." and ".." entries.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(TempFolder().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  ComponentInstance dh_ = 0;
};

TEST_F(CacheDHTest, OnlyMissingPartsAreWrittenAndReadsStopAtGaps) {
  // A write over cached bytes adds only what is new, to the same entry.
  ASSERT_EQ(Write(0, 100), 0);
  // Covers 50 to 150, of which 50 to 100 is already cached. 50 bytes are added, so used becomes
  // 150 and not 200.
  ASSERT_EQ(Write(50, 100), 0);
  std::vector<CacheDHRange> ranges;
  CacheDHState s = State(&ranges);
  ASSERT_EQ(s.rangeCount, 1);
  EXPECT_EQ(ranges[0].offset, 0u);
  EXPECT_EQ(ranges[0].length, 150u);
  EXPECT_EQ(s.used, 150u);

  ASSERT_EQ(DataHFlushCache(dh_), 0);
  int32_t available = -1;
  EXPECT_EQ(CallComponentSelector(dh_, kDHGetAvailableFileSizeSelect, &available), 0);
  EXPECT_EQ(available, 0);

  ASSERT_EQ(Write(200, 100), 0);
  ASSERT_EQ(Write(0, 100), 0);
  // Cached now are 0 to 100 and 200 to 300. Had the flush kept the earlier bytes up to 150, the
  // gap would start there instead of at 100.
  EXPECT_EQ(Missing(0, 300), std::make_pair(100, 100));
  EXPECT_EQ(Missing(0, 100), std::make_pair(100, 0));
  EXPECT_EQ(Missing(50, 200), std::make_pair(100, 100));
  EXPECT_EQ(Missing(250, 1000), std::make_pair(300, 950));
  // A range reaching past the 31-bit ceiling is cut there.
  EXPECT_EQ(Missing(250, 0x7FFFFFFF), std::make_pair(300, 0x7FFFFFFF - 300));
  int32_t size = 0;
  EXPECT_EQ(DataHGetFileSize(dh_, &size), 0);
  // The size is the end of the furthest cached range, not the 200 bytes actually held.
  EXPECT_EQ(size, 300);
  std::string out(300, '\0');
  // The read fails at the gap, yet the 100 bytes before it have already been delivered to the
  // buffer.
  EXPECT_EQ(DataHScheduleData(dh_, out.data(), 0, 300, 0, nullptr, nullptr), kErrCacheDHNotCached);
  EXPECT_TRUE(out.substr(0, 100) == peers::PatternBytes(0, 100));
  // A write touching an entry that was not written last starts its own.
  ASSERT_EQ(DataHFlushCache(dh_), 0);
  ASSERT_EQ(Write(0, 100), 0);
  ASSERT_EQ(Write(200, 100), 0);
  // Continues the entry at 0, but the last one written is the entry at 200. The three therefore
  // stay separate, and the read below has to join them in offset order.
  ASSERT_EQ(Write(100, 100), 0);
  s = State(&ranges);
  EXPECT_EQ(s.rangeCount, 3);
  EXPECT_EQ(DataHScheduleData(dh_, out.data(), 0, 300, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(out == peers::PatternBytes(0, 300));
  // The table grows past its first 20 entries.
  for (uint32_t i = 0; i < 30; ++i) ASSERT_EQ(Write(10000 + i * 100, 50), 0);
  EXPECT_EQ(State().rangeCount, 33);
  std::string piece(50, '\0');
  EXPECT_EQ(DataHScheduleData(dh_, piece.data(), 10000 + 29 * 100, 50, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(piece == peers::PatternBytes(10000 + 29 * 100, 50));
}

TEST_F(CacheDHTest, TheLimitComesFromTheFreeSpaceInSixtyFourBits) {
  struct Row {
    uint64_t free;
    // Cut to 32 bits, 4 GiB plus 2 MiB would look like 2 MiB and 101 GiB like 1 GiB. Both must
    // give the 31-bit maximum instead.
    uint32_t limit;
  } rows[] = {{3 << 20, 2 << 20}, {(4ull << 30) + (2 << 20), 0x7FFFFFFF}, {(101ull << 30), 0x7FFFFFFF}};
  for (const Row& row : rows) {
    LMSWin_SetFreeSpaceForTesting(row.free);
    HostCloseComponent(dh_);
    ASSERT_EQ(HostOpenDefaultComponent(kDataHandlerComponent, kCacheDHSubType, &dh_), 0);
    // A newly opened handler has no cache until something is written, so this small write comes
    // before the limit is read.
    ASSERT_EQ(Write(0, 10), 0);
    EXPECT_EQ(State().limit, row.limit) << row.free;
  }
  // With 2 MiB to use, a write past it empties the cache first.
  LMSWin_SetFreeSpaceForTesting(3 << 20);
  HostCloseComponent(dh_);
  ASSERT_EQ(HostOpenDefaultComponent(kDataHandlerComponent, kCacheDHSubType, &dh_), 0);
  ASSERT_EQ(Write(0, 1500000), 0);
  // 1500000 and 1000000 bytes together exceed the limit of 2097152, though each fits alone. The
  // first block is dropped whole and the second is kept.
  ASSERT_EQ(Write(1500000, 1000000), 0);
  std::vector<CacheDHRange> ranges;
  const CacheDHState s = State(&ranges);
  ASSERT_EQ(s.rangeCount, 1);
  EXPECT_EQ(ranges[0].offset, 1500000u);
  EXPECT_EQ(s.used, 1000000u);
  EXPECT_EQ(Missing(0, 2500000), std::make_pair(0, 1500000));
}

TEST_F(CacheDHTest, TheTemporaryFileIsPrivateAndGoneWithTheCache) {
  ASSERT_EQ(Write(0, 1000), 0);
  const CacheDHState s = State();
  const std::string name = s.tempName;
  EXPECT_EQ(name.rfind("C:\\Temp\\IDH", 0), 0u) << name;
  // Only its owner can read it, in a folder only its owner can enter.
  const std::vector<std::string> files = TempFiles();
  ASSERT_EQ(files.size(), 1u);
  // Ties the name the cache reports to the one file found on the host side.
  EXPECT_EQ("C:\\Temp\\" + files[0], name);
  struct stat st {};
  // lstat does not follow a symbolic link, so the check below proves that the entry itself is a
  // regular file.
  ASSERT_EQ(lstat((TempFolder() + "/" + files[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat(TempFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nobody else opens it while the cache holds it.
  EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  HostCloseComponent(dh_);
  dh_ = 0;
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(CacheDHTest, DataReferencesAndConstants) {
  Handle a = HostHandleFromBytes("ftp://h/a.mov", 14);
  Handle b = HostHandleFromBytes("ftp://h/b.mov", 14);
  // 13 bytes hold the text without its NUL. The query itself still succeeds; the refusal shows in
  // the flags, which become 0.
  Handle noNul = HostHandleFromBytes("ftp://h/a.mov", 13);
  uint32_t flags = 0;
  EXPECT_EQ(CallComponentSelector(dh_, kDHCanUseDataRefSelect, a, &flags), 0);
  EXPECT_EQ(flags, kCacheDHCanUseFlags);
  EXPECT_EQ(CallComponentSelector(dh_, kDHCanUseDataRefSelect, noNul, &flags), 0);
  EXPECT_EQ(flags, 0u);
  ASSERT_EQ(DataHSetDataRef(dh_, a), 0);
  ASSERT_EQ(Write(0, 10), 0);
  ASSERT_EQ(DataHSetDataRef(dh_, a), 0);  // the same text keeps the bytes
  EXPECT_EQ(Missing(0, 10), std::make_pair(10, 0));
  ASSERT_EQ(DataHSetDataRef(dh_, b), 0);  // another drops them
  EXPECT_EQ(Missing(0, 10), std::make_pair(0, 10));
  uint8_t equal = 0;
  // Compared with b, the reference set last.
  EXPECT_EQ(CallComponentSelector(dh_, kDHCompareDataRefSelect, b, &equal), 0);
  EXPECT_EQ(equal, 1);
  int32_t ahead = 0;
  EXPECT_EQ(CallComponentSelector(dh_, kDHGetScheduleAheadTimeSelect, &ahead), 0);
  EXPECT_EQ(ahead, kCacheDHScheduleAheadTime);
  EXPECT_EQ(ComponentVersion(dh_), kCacheDHVersion);
  EXPECT_EQ(CallComponentSelector(dh_, kDHGetFileNameSelect, nullptr), kComponentSelectorNotImplemented);
  for (Handle h : {a, b, noNul}) LMSDisposeHandle(h);

  // Opened afresh to see the answers before any write: the size is an error, a read finds nothing
  // cached, and the whole requested range is missing.
  HostCloseComponent(dh_);
  ASSERT_EQ(HostOpenDefaultComponent(kDataHandlerComponent, kCacheDHSubType, &dh_), 0);
  int32_t size = 0;
  EXPECT_EQ(DataHGetFileSize(dh_, &size), kErrParam);  // no cache yet
  char byte = 0;
  EXPECT_EQ(DataHScheduleData(dh_, &byte, 0, 1, 0, nullptr, nullptr), kErrCacheDHNotCached);
  EXPECT_EQ(Missing(5, 10), std::make_pair(5, 10));
  // One byte at this offset would end at 0x80000000, past the 31-bit range.
  EXPECT_EQ(DataHWrite(dh_, &byte, 0x7FFFFFFF, 1, nullptr, 0), kErrParam);
}

}  // namespace

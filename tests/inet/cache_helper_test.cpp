// The cache helper: when a pass begins, how fast it indexes, and which
// files a trim deletes (the least recently used cache files down to the
// limit, each where it was found; nothing else).
#include "inet/cache_helper.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/prefs.h"
#include "inet/cache_freshness.h"
#include "tests/inet/cache_test_support.h"
#include "tests/support/host_env.h"

namespace {

using namespace cachetest;

constexpr uint64_t kMiB = 1 << 20;

class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host().SetManualClock(true, 1000000000ull);
    folder_ = CacheFolder();
  }
  void TearDown() override {
    CacheHelper_Release(helper_);
    lmstest::Host().SetManualClock(false, 0);
  }
  void Make() { ASSERT_EQ(CacheHelper_New(folder_.c_str(), true, &helper_), 0); }
  void AdvanceTicks(uint32_t ticks) { lmstest::Host().AdvanceClock(uint64_t(ticks) * 1000000 / 60 + 1); }

  // A cache file for key i (or of the given name) in its own level
  // folders (or in `where`), `size` bytes (sparse), accessed at `when`.
  std::string Place(const LMSCacheKey& key, uint64_t size, time_t when, const char* where = nullptr) {
    LMSCacheNames names;
    LMSCacheNamesFromKey(&key, true, &names);
    std::string path;
    if (where == nullptr) {
      char p[kLMSPathSize];
      EXPECT_EQ(LMSCacheFilePathFromNames(folder_.c_str(), &names, true, p), 0);
      path = p;
    } else {
      path = std::string(where) + "\\" + names.file;
    }
    Sized(path, size, when);
    return path;
  }
  void Sized(const std::string& windowsPath, uint64_t size, time_t when) {
    const std::string posix = Posix(windowsPath);
    const int fd = open(posix.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << posix;
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, posix.c_str(), times, 0), 0);
  }
  static LMSCacheKey KeyOf(uint32_t i) {
    LMSCacheKey key{};
    key.bytes[0] = uint8_t(i * 37);  // spread over the level folders
    key.bytes[14] = uint8_t(i >> 8);
    key.bytes[15] = uint8_t(i);
    return key;
  }
  // Ticks until the helper is back to waiting after a pass; the number of
  // indexing ticks in *indexing.
  int RunPass(int* indexing = nullptr) {
    int ticks = 0, inIndexing = 0;
    bool began = false;
    while (ticks < 200000) {
      const int32_t before = helper_->state;
      CacheHelper_DoPeriodicAction(helper_);
      ++ticks;
      if (before == kCacheHelperIndexing) ++inIndexing;
      if (helper_->state != kCacheHelperWaiting) began = true;
      if (began && helper_->state == kCacheHelperWaiting) break;
    }
    if (indexing) *indexing = inIndexing;
    return ticks;
  }
  std::string HelperLog() {
    std::string text;
    if (DIR* d = opendir(Posix("C:\\LMSLogs").c_str())) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "cachhelp", 8) == 0) text += ReadAll(std::string("C:\\LMSLogs\\") + e->d_name);
      closedir(d);
    }
    return text;
  }

  lmstest::HostEnvironment env_;
  std::string folder_;
  CacheHelper* helper_ = nullptr;
};

TEST_F(Helper, TheFirstPassBeginsAMinuteAfterCreation) {
  Make();
  EXPECT_EQ(helper_->state, kCacheHelperWaiting);
  AdvanceTicks(3599);
  CacheHelper_DoPeriodicAction(helper_);
  EXPECT_EQ(helper_->state, kCacheHelperWaiting);
  AdvanceTicks(2);
  CacheHelper_DoPeriodicAction(helper_);
  EXPECT_EQ(helper_->state, kCacheHelperIndexing);
  EXPECT_EQ(helper_->timer->interval, kCacheHelperActivePeriod);
  RunPass();
  EXPECT_EQ(helper_->timer->interval, kCacheHelperDormantPeriod);
  // The next pass: ten minutes after this one ended.
  AdvanceTicks(35990);
  CacheHelper_DoPeriodicAction(helper_);
  EXPECT_EQ(helper_->state, kCacheHelperWaiting);
  AdvanceTicks(20);
  CacheHelper_DoPeriodicAction(helper_);
  EXPECT_EQ(helper_->state, kCacheHelperIndexing);
}

TEST_F(Helper, TrimsTheLeastRecentlyUsedFilesDownToTheLimitAndNoFurther) {
  lmstest::Host().ClearPreferences();
  lmstest::Host().SetDebugKey("lms_cachehelper_log", "1");
  lmstest::Host().SetDebugKey("lms_cachehelper_log_delete", "1");
  lmstest::Host().SetDebugKey("lms_cachehelper_log_verbose", "1");
  const time_t base = 1600000000;
  std::vector<std::string> files;
  for (uint32_t i = 0; i < 150; ++i) files.push_back(Place(KeyOf(i), kMiB, base + i));
  // The oldest is held open: it stays, and one more goes in its place.
  LMSFileRecord busy;
  ASSERT_EQ(LMSFileRecord_Init(&busy), 0);
  ASSERT_EQ(LMSFileRecord_Open(&busy, files[0].c_str(), kLMSFileRead, false), 0);
  // A cache file found outside its level folders is counted and deleted
  // there; its namesake in the right place is another file.
  ASSERT_EQ(LMSCreatePathItem((folder_ + "\\15").c_str(), kLMSMakeFolder), 0);
  const LMSCacheKey stray = KeyOf(7);
  const std::string strayPath = Place(stray, kMiB, base - 100, (folder_ + "\\15").c_str());
  // Not cache files: never counted, never deleted.
  char temp[kLMSPathSize];
  ASSERT_EQ(LMSCacheTempFolderPath(folder_.c_str(), true, temp), 0);
  const std::vector<std::string> others = {folder_ + "\\TOC.plist", std::string(temp) + "\\LM1-2-00000003-" + "x",
                                           folder_ + "\\notes.txt", files[1] + ".bak"};
  for (const std::string& p : others) Sized(p, 50 * kMiB, base - 1000);

  Make();
  AdvanceTicks(3601);
  RunPass();
  // 151 MiB of cache files: the stray one, the busy one skipped, then the
  // oldest 50 others; 100 MiB remain.
  EXPECT_TRUE(Exists(files[0]));
  EXPECT_FALSE(Exists(strayPath));
  for (uint32_t i = 1; i <= 50; ++i) EXPECT_FALSE(Exists(files[i])) << i;
  for (uint32_t i = 51; i < 150; ++i) EXPECT_TRUE(Exists(files[i])) << i;
  for (const std::string& p : others) EXPECT_TRUE(Exists(p)) << p;
  const std::string log = HelperLog();
  EXPECT_NE(log.find("diskused=1048576 (total 104857600)"), std::string::npos) << "100 MiB remain";
  EXPECT_NE(log.find("couldn't delete '" + files[0].substr(files[0].rfind('\\') + 1) +
                     "', err (32) - AKA \"File Busy Error\""),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("cache size beneath limit. Deletions terminated."), std::string::npos);
  // The missing preference was written with its default.
  LMSCacheSizePrefs prefs{};
  int32_t size = 0;
  ASSERT_TRUE(ReadPreferenceRecord(kLMSCacheSizePrefType, &prefs, sizeof prefs, &size));
  EXPECT_EQ(prefs.maxDiskSpaceMiB, 100u);
  EXPECT_EQ(prefs.flags, 0);

  // With the cache disabled the next pass empties it (but for the busy file).
  const LMSCacheSizePrefs off{100, 1, {0, 0, 0}};
  ASSERT_EQ(WritePreferenceRecord(kLMSCacheSizePrefType, &off, sizeof off), 0);
  AdvanceTicks(36001);
  RunPass();
  for (uint32_t i = 1; i < 150; ++i) EXPECT_FALSE(Exists(files[i])) << i;
  EXPECT_TRUE(Exists(files[0]));
  for (const std::string& p : others) EXPECT_TRUE(Exists(p)) << p;
  LMSFileRecord_Dispose(&busy);
}

TEST_F(Helper, EqualAccessTimesKeepTheOrderTheWalkFoundThem) {
  lmstest::Host().SetDebugKey("lms_cachehelper_log", "1");
  lmstest::Host().SetDebugKey("lms_cachehelper_log_all", "1");
  for (uint32_t i = 0; i < 40; ++i) Place(KeyOf(i), 100, i % 2 ? 1500000000 : 1400000000);
  Make();
  AdvanceTicks(3601);
  CacheHelper_DoPeriodicAction(helper_);
  while (helper_->state == kCacheHelperIndexing) CacheHelper_DoPeriodicAction(helper_);
  ASSERT_EQ(helper_->state, kCacheHelperIndexed);
  // The walk's order, from the index's own log lines.
  std::vector<std::string> walk;
  const std::string log = HelperLog();
  const std::regex line("CacheIndex: diskspace=\\d+, last access \\d+, '([0-9a-f-]+\\.lmch)'");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) walk.push_back((*it)[1]);
  ASSERT_EQ(walk.size(), 40u);
  std::vector<std::string> older, newer;
  for (const CacheIndexEntry& e : helper_->deletion.entries) {
    LMSCacheNames names;
    LMSCacheNamesFromKey(&e.key, true, &names);
    (e.lastAccess < helper_->deletion.entries.back().lastAccess ? older : newer).push_back(names.file);
  }
  ASSERT_EQ(older.size(), 20u);
  std::vector<std::string> walkOlder, walkNewer;
  for (const std::string& name : walk)
    (std::find(older.begin(), older.end(), name) != older.end() ? walkOlder : walkNewer).push_back(name);
  EXPECT_EQ(older, walkOlder);
  EXPECT_EQ(newer, walkNewer);
}

TEST_F(Helper, APassOverTenThousandFilesTakesFewTicks) {
  for (uint32_t i = 0; i < 10000; ++i) Place(KeyOf(i), 1, 1500000000 + i);
  Make();
  AdvanceTicks(3601);
  CacheHelper_DoPeriodicAction(helper_);
  int indexing = 0;
  while (helper_->state == kCacheHelperIndexing && indexing < 20000) {
    CacheHelper_DoPeriodicAction(helper_);
    ++indexing;
  }
  EXPECT_EQ(helper_->deletion.entries.size(), 10000u);
  // One entry per tick would be over 10,000 ticks (more than a day at 10 s).
  EXPECT_LT(indexing, 1000);
  RunPass();
  EXPECT_TRUE(helper_->deletion.entries.empty()) << "nothing kept between passes";
}

}  // namespace

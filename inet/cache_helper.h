// The cache helper: keeps a cache folder within the size the 'chsz'
// preference allows. At long intervals it builds an index of every cache
// data file (walking the folder a few milliseconds per timer tick, so the
// thread that owns the timer is never held up for long), orders it by last
// access, and then deletes the least recently used files until the folder
// is within its limit. It runs from a window timer on the thread that made
// its cache group, and only while that thread pumps messages.
//
// Only files whose names are cache file names (four runs of eight hex
// digits and ".lmch") are counted, and each is deleted at the path where
// the walk found it. A file in use is skipped and seen again next time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/logs.h"
#include "core/window_timers.h"
#include "inet/cache_files.h"
#include "inet/cache_naming.h"

enum : int32_t {
  kCacheHelperWaiting = 1,
  kCacheHelperIndexing = 2,
  kCacheHelperIndexed = 3,
  kCacheHelperDeleted = 4,
};

// Log flag bits (lms_cachehelper_log_...).
enum : uint32_t {
  kCacheHelperLogIndex = 0x1,
  kCacheHelperLogDelete = 0x2,
  kCacheHelperLogCheck = 0x10,
  kCacheHelperLogVerbose = 0x80000000u,
};

// Ticks (1/60 s) and timer periods.
constexpr uint32_t kCacheHelperIndexInterval = 36000;  // 10 minutes between passes
constexpr uint32_t kCacheHelperFirstPassDelay = 3600;  // the first pass a minute after creation
constexpr uint32_t kCacheHelperWaitingPeriod = 10000;  // ms while waiting for the next pass
constexpr uint32_t kCacheHelperActivePeriod = 50;      // ms while indexing and deleting
constexpr uint32_t kCacheHelperDormantPeriod = 3600;   // ms after a pass
// The work of one tick ends after this many microseconds.
constexpr uint32_t kCacheHelperTickBudget = 5000;

struct CacheIndexEntry {
  LMSCacheKey key;
  int64_t lastAccess;  // Windows file time of the last access (or write, when later)
  uint64_t size;       // bytes
  uint32_t folder;     // index of the folder the walk found it in
};

struct CacheDeletionContext {
  bool indexComplete = false;
  std::vector<CacheIndexEntry> entries;  // in walk order, then oldest access first
  std::vector<std::string> folders;      // where entries were found
  size_t nextDeletion = 0;               // the next entry the deletions look at
  bool checkPrefs = false;
  uint64_t diskSpaceUsed = 0;            // of the listed entries
  uint64_t maxDiskSpaceAllowed = 0;
  char folder[kLMSPathSize] = {};
  LMSLog log = nullptr;
  uint32_t logFlags = 0;
};

struct CacheHelper;

struct CacheIndex {
  CacheDeletionContext* context;
  int32_t state;  // below 2 while walking, 2 when done
  CacheHelper* helper;
  char path[kLMSPathSize];
  LMSDirEntry entry;
  LMSDirIter iter;
  std::string lastFolder;  // the folder of the previous entry and its index
  uint32_t lastFolderIndex;
};

struct CacheHelper {
  std::atomic<uint32_t> refCount;  // one for the group, one per cache file object
  char* folderPath;
  int32_t state;
  CacheIndex* index;
  CacheDeletionContext deletion;
  bool checkPrefs;
  uint64_t maxDiskSpaceAllowed;
  uint32_t indexBeganTick;
  uint32_t lastIndexTick;
  uint32_t interval;
  LMSTimerRecord* timer;
  uint32_t logFlags;
  LMSLog log;
};

// A helper for the folder (checking the preference when asked) whose timer
// runs on the calling thread; the caller holds its one reference.
int32_t CacheHelper_New(const char* folderPath, bool checkPrefs, CacheHelper** outHelper);
void CacheHelper_Retain(CacheHelper* helper);
void CacheHelper_Release(CacheHelper* helper);
// The work of one timer tick.
void CacheHelper_DoPeriodicAction(CacheHelper* helper);
// One step of the folder walk.
void CacheIndex_IndexMore(CacheIndex* index);

/*
 * Trims a cache folder to its size limit in small steps driven by a timer. TimerTick takes a
 * reference and calls CacheHelper_DoPeriodicAction, whose state moves from waiting to indexing,
 * indexed, deleted and back to waiting. CacheIndex_IndexMore fills the deletion context from the
 * folder walk, FinishIndexing sorts it, and RunDeletions removes files from the front until the
 * total fits. The reference count and the set of live helpers guard only the helper's lifetime;
 * its other fields have no lock and rely on the ticks running on one thread.
 */
#include "inet/cache_helper.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "core/host_calls.h"
#include "core/prefs.h"
#include "inet/cache_freshness.h"
#include "inet/cstr_helpers.h"

namespace {

// Helpers alive: a timer tick takes a reference only on one of these, so
// a last release on another thread never frees a helper under its tick.
std::mutex gLiveMutex;
// Callers hold gLiveMutex while they use the set. It is never deleted, so a release late in the
// process's exit still finds it.
std::unordered_set<CacheHelper*>& LiveHelpers() {
  static auto* live = new std::unordered_set<CacheHelper*>;  // lives until exit
  return *live;
}

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLogFlush = kLMSLogUnbuffered;

// True when the tick count a is later than b (serially).
bool TickAfter(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// All of bits must be set in logFlags, so a line marked verbose and index needs both. The do/while
// makes the macro one statement, which the unbraced if in CacheHelper_DoPeriodicAction relies on.
#define HELPER_LOG(helper, bits, flags, ...)                                                        \
  do {                                                                                             \
    if ((helper)->log != nullptr && ((helper)->logFlags & (bits)) == (bits))                       \
      LMSLogPrintf((helper)->log, (flags), __VA_ARGS__);                                           \
  } while (0)

// Logging is optional: without the preference, or when the log can't be made, the helper is still
// created. The first preference alone opens the log but leaves logFlags 0, so HELPER_LOG stays
// silent until another key sets a bit.
void SetUpLog(CacheHelper* helper) {
  if (!HasBooleanPref("lms_cachehelper_log")) return;
  if (LMSNewLog("cachhelp", kLMSLogLineEnd, &helper->log) != kErrNone) return;
  LMSLogCString(helper->log, "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~", kLogFlush);
  if (HasBooleanPref("lms_cachehelper_log_all")) {
    helper->logFlags = 0xFFFFFFFFu;
    LMSLogCString(helper->log, "CacheHelper: ALL logging enabled", kLogFlush);
    return;
  }
  const struct {
    const char* key;
    uint32_t bit;
    const char* line;
  } keys[] = {
      {"lms_cachehelper_log_check", kCacheHelperLogCheck, "CacheHelper: log check logging enabled"},
      {"lms_cachehelper_log_index", kCacheHelperLogIndex, "CacheHelper: index logging enabled"},
      {"lms_cachehelper_log_delete", kCacheHelperLogDelete, "CacheHelper: deletion logging enabled"},
      {"lms_cachehelper_log_verbose", kCacheHelperLogVerbose, "CacheHelper: verbose logging enabled"},
  };
  for (const auto& k : keys) {
    if (!HasBooleanPref(k.key)) continue;
    helper->logFlags |= k.bit;
    LMSLogCString(helper->log, k.line, kLogFlush);
  }
}

void SetState(CacheHelper* helper, int32_t state, const char* line) {
  helper->state = state;
  HELPER_LOG(helper, kCacheHelperLogVerbose, kLogFlush, line, long(state));
}

void SetTimerPeriod(CacheHelper* helper, uint32_t period, const char* line) {
  LMSSetTimerInterval(helper->timer, period);
  HELPER_LOG(helper, kCacheHelperLogVerbose, kLogFlush, line, long(period));
}

// Clears only what one pass gathers; checkPrefs, the limit, the folder and the log settings stay.
// Setting nextDeletion to 0 also makes RunDeletions do its opening checks again in the next pass.
void EmptyDeletionContext(CacheDeletionContext* context) {
  context->indexComplete = false;
  context->entries.clear();
  context->entries.shrink_to_fit();
  context->folders.clear();
  context->nextDeletion = 0;
  context->diskSpaceUsed = 0;
}

// Clearing helper->index matters: the waiting state starts no new pass while it is set.
void DisposeIndex(CacheHelper* helper) {
  if (CacheIndex* index = helper->index) {
    LMSDirIter_Dispose(&index->iter);
    delete index;
    helper->index = nullptr;
  }
}

// The folder part of a path (without its last '\').
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash ? std::string(path, size_t(slash - path)) : std::string();
}

// Adds one file to the deletion list if its name is a cache file name. Others, the temporary files
// among them, are neither counted nor deleted.
void AddFile(CacheIndex* index) {
  CacheDeletionContext* context = index->context;
  const LMSDirEntry& entry = index->entry;
  if (strnlen(entry.data.cFileName, MAX_PATH) >= 128) return;
  LMSCacheKey key;
  if (LMSCacheKeyFromName(entry.data.cFileName, true, &key) != 0) return;
  std::string folder = FolderOf(entry.path);
  // A folder path is stored once for a run of files from the same folder. If the walk comes back
  // to a folder after another, it is listed again, which does no harm because entries refer to it
  // by index.
  if (context->folders.empty() || folder != index->lastFolder) {
    context->folders.push_back(folder);
    index->lastFolder = std::move(folder);
    index->lastFolderIndex = uint32_t(context->folders.size() - 1);
  }
  const int64_t lastAccess =
      int64_t((uint64_t(entry.data.ftLastAccessTime.dwHighDateTime) << 32) | entry.data.ftLastAccessTime.dwLowDateTime);
  const uint64_t size = (uint64_t(entry.data.nFileSizeHigh) << 32) | entry.data.nFileSizeLow;
  context->entries.push_back(CacheIndexEntry{key, lastAccess, size, index->lastFolderIndex});
  context->diskSpaceUsed += size;
  CacheHelper* helper = index->helper;
  HELPER_LOG(helper, kCacheHelperLogVerbose | kCacheHelperLogIndex, kLogFlush,
             "CacheIndex: diskspace=%lld, last access %lld, '%s' (total space %lld)", (long long)size,
             (long long)lastAccess, entry.data.cFileName, (long long)context->diskSpaceUsed);
}

// Sorts the entries for deletion and moves the helper on to the indexed state. The index object
// stays until the deleted state disposes of it.
void FinishIndexing(CacheIndex* index) {
  CacheHelper* helper = index->helper;
  CacheDeletionContext* context = index->context;
  // One stable sort: oldest access first, equal times in walk order.
  std::stable_sort(context->entries.begin(), context->entries.end(),
                   [](const CacheIndexEntry& a, const CacheIndexEntry& b) { return a.lastAccess < b.lastAccess; });
  SetState(helper, kCacheHelperIndexed, "CacheHelper: state change -> done indexing (%ld)");
  const uint32_t now = HostTicks();
  // The next pass is timed from the end of this walk, not from its start.
  helper->lastIndexTick = now;
  HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "CacheHelper: Finished Indexing, time = %f seconds",
             double(now - helper->indexBeganTick) / 60.0);
  const uint64_t used = context->diskSpaceUsed;
  const long long n = (long long)used;
  if (used > 0x40000000u) {
    HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "\tdiskSpaceUsed=%lld (%0.2f GB)", n, double(used) / 1073741824.0);
  } else if (used > 0x100000u) {
    HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "\tdiskSpaceUsed=%lld (%0.2f MB)", n, double(used) / 1048576.0);
  } else if (used > 0x2800u) {
    HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "\tdiskSpaceUsed=%lld (%0.2f KB)", n, double(used) / 1024.0);
  } else {
    HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "\tdiskSpaceUsed=%lld bytes", n);
  }
}

// False only when the index can't be allocated. The index points into helper->deletion, so it must
// not outlive the helper.
bool BeginIndexing(CacheHelper* helper) {
  auto* index = new (std::nothrow) CacheIndex{};
  if (index == nullptr) return false;
  index->context = &helper->deletion;
  index->helper = helper;
  LMSDirEntry_Init(&index->entry);
  helper->index = index;
  // A folder path too long for the walk ends indexing with an empty list.
  if (LMSCopyPathChecked(helper->folderPath, 0, index->path) != 0) {
    // State 2 marks the walk as over. CacheHelper_DoPeriodicAction sees it and calls
    // FinishIndexing itself, because CacheIndex_IndexMore returns at once for such an index. The
    // iterator is still set up, since DisposeIndex disposes of it in this case too.
    index->state = 2;
    LMSDirIter_Init(&index->iter, nullptr);
    return true;
  }
  LMSDirIter_Init(&index->iter, index->path);
  return true;
}

// Runs the deletions until done or the tick's time is up: true when done.
bool RunDeletions(CacheHelper* helper, Clock::time_point deadline) {
  CacheDeletionContext* context = &helper->deletion;
  // Holds only on the first call of a pass, since looking at an entry advances nextDeletion; later
  // ticks skip these checks and go on where the last one stopped.
  if (context->nextDeletion == 0) {
    HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush, "CacheHelper: beginning deletions (if necessary).");
    if (context->checkPrefs) {
      const bool enableCache = LMSCacheSizePrefs_Get(true, &context->maxDiskSpaceAllowed);
      // A disabled cache gets a limit of 0, so the deletions go on until diskSpaceUsed is 0 or the
      // list ends.
      if (!enableCache) context->maxDiskSpaceAllowed = 0;
      if (helper->log != nullptr && (helper->logFlags & (kCacheHelperLogDelete | kCacheHelperLogVerbose)) != 0)
        LMSLogPrintf(helper->log, kLogFlush, "CacheHelper: checking prefs, enableCache (%ld), maxDiskSpaceAllowed (%lld)",
                     long(enableCache), (long long)context->maxDiskSpaceAllowed);
    }
    HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush, "CacheHelper: diskSpaceUsed (%lld), maxDiskSpaceAllowed (%lld), (diff %ld)",
               (long long)context->diskSpaceUsed, (long long)context->maxDiskSpaceAllowed,
               long(context->diskSpaceUsed - context->maxDiskSpaceAllowed));
    if (context->diskSpaceUsed <= context->maxDiskSpaceAllowed) {
      HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush,
                 "CacheHelper: diskSpaceUsed (%lld) is less than maxDiskSpaceAllowed (%lld), no need to delete.",
                 (long long)context->diskSpaceUsed, (long long)context->maxDiskSpaceAllowed);
      HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush, "CacheHelper: deletions complete.");
      return true;
    }
    if (LMSCopyPathChecked(helper->folderPath, 0, context->folder) != 0) {
      HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush, "CacheHelper: deletions complete.");
      return true;
    }
  }
  while (context->nextDeletion < context->entries.size()) {
    // The position moves on before the attempt, so a file that can't be deleted is not tried again
    // in this pass. Its size stays in diskSpaceUsed, and more recently used files go instead.
    const CacheIndexEntry& entry = context->entries[context->nextDeletion++];
    LMSCacheNames names;
    // The name is rebuilt from the key. LMSCacheKeyFromName takes only lower-case digits, so this
    // gives back the very name the walk found.
    LMSCacheNamesFromKey(&entry.key, true, &names);
    char path[kLMSPathSize];
    int32_t err = LMSJoinPath(context->folders[entry.folder].c_str(), names.file, 0, path);
    if (err == 0) err = LMSDeleteFile(path);
    if (err == 0) {
      context->diskSpaceUsed -= entry.size;
      HELPER_LOG(helper, kCacheHelperLogDelete | kCacheHelperLogVerbose, kLogFlush,
                 "CacheHelper: deleting '%s', diskused=%lld (total %lld)", names.file, (long long)entry.size,
                 (long long)context->diskSpaceUsed);
      // With 120 MiB used, a limit of 100 MiB and files of 8 MiB, the third deletion brings the
      // total to 96 MiB and ends the pass.
      if (context->diskSpaceUsed <= context->maxDiskSpaceAllowed) {
        HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush, "CacheHelper: cache size beneath limit. Deletions terminated.");
        context->nextDeletion = context->entries.size();
        break;
      }
    } else {
      HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush, "CacheHelper: couldn't delete '%s', err (%ld)%s", names.file,
                 long(err), err == int32_t(ERROR_SHARING_VIOLATION) ? " - AKA \"File Busy Error\"" : "");
    }
    // The time is tested after the work, so a tick gets through at least one entry, if any is
    // left, even when its time is already up.
    if (Clock::now() >= deadline) return false;
  }
  HELPER_LOG(helper, kCacheHelperLogDelete, kLogFlush, "CacheHelper: deletions complete.");
  return true;
}

void DisposeHelper(CacheHelper* helper) {
  LMSReleaseTimer(helper->timer);
  helper->timer = nullptr;
  DisposeIndex(helper);
  EmptyDeletionContext(&helper->deletion);
  CStr_Free(helper->folderPath);
  if (helper->log) LMSLogRelease(helper->log);
  delete helper;
}

// The timer holds a bare pointer, not a reference. Under the lock, a helper that has left the live
// set, or whose count has already reached zero, is left alone; otherwise the reference taken here
// keeps it alive through the tick, and giving it back may be what disposes of the helper.
int32_t TimerTick(uintptr_t, uintptr_t, uintptr_t, uintptr_t refcon) {
  auto* helper = reinterpret_cast<CacheHelper*>(refcon);
  {
    std::lock_guard guard(gLiveMutex);
    if (!LiveHelpers().count(helper) || helper->refCount.load() == 0) return 0;
    helper->refCount.fetch_add(1);
  }
  CacheHelper_DoPeriodicAction(helper);
  CacheHelper_Release(helper);
  return 0;
}

}  // namespace

int32_t CacheHelper_New(const char* folderPath, bool checkPrefs, CacheHelper** outHelper) {
  if (outHelper == nullptr || folderPath == nullptr) return kErrParam;
  *outHelper = nullptr;
  auto* helper = new (std::nothrow) CacheHelper{};
  if (helper == nullptr) return kErrMemFull;
  helper->refCount.store(1);
  helper->checkPrefs = checkPrefs;
  helper->maxDiskSpaceAllowed = kLMSCacheDefaultBytes;
  helper->interval = kCacheHelperIndexInterval;
  // Backdated by 32400 ticks, so the interval of 36000 is up 3600 ticks, or one minute, after
  // creation.
  helper->lastIndexTick = HostTicks() - (kCacheHelperIndexInterval - kCacheHelperFirstPassDelay);
  int32_t err = CStr_Dup(folderPath, &helper->folderPath);
  if (err == 0) err = LMSNewTimer(TimerTick, reinterpret_cast<uintptr_t>(helper), 0, &helper->timer);
  if (err == 0) {
    SetUpLog(helper);
    CacheDeletionContext& context = helper->deletion;
    LMSCopyPathChecked(folderPath, 0, context.folder);
    context.checkPrefs = checkPrefs;
    context.maxDiskSpaceAllowed = helper->maxDiskSpaceAllowed;
    // The context only borrows the log; DisposeHelper releases it once, through helper->log.
    context.log = helper->log;
    context.logFlags = helper->logFlags;
    err = LMSStartTimer(helper->timer, kCacheHelperWaitingPeriod);
  }
  if (err != 0) {
    // The helper is not yet in the live set and the caller has no pointer to it, so it is disposed
    // of directly rather than released.
    DisposeHelper(helper);
    return err;
  }
  {
    std::lock_guard guard(gLiveMutex);
    LiveHelpers().insert(helper);
  }
  SetState(helper, kCacheHelperWaiting, "CacheHelper: state change -> waiting to index (%ld)");
  *outHelper = helper;
  return 0;
}

// The caller must already hold a reference, since nothing here checks that the helper is still
// alive.
void CacheHelper_Retain(CacheHelper* helper) {
  if (helper != nullptr) helper->refCount.fetch_add(1);
}

// The thread that takes the count to zero removes the helper from the live set under the lock and
// then frees it. TimerTick refuses a zero count under the same lock, so a tick can't revive the
// helper in between.
void CacheHelper_Release(CacheHelper* helper) {
  if (helper == nullptr || helper->refCount.fetch_sub(1) != 1) return;
  {
    std::lock_guard guard(gLiveMutex);
    if (helper->refCount.load() != 0) return;
    LiveHelpers().erase(helper);
  }
  DisposeHelper(helper);
}

void CacheIndex_IndexMore(CacheIndex* index) {
  if (index == nullptr || index->state >= 2) return;
  CacheHelper* helper = index->helper;
  const bool more = LMSDirIter_Next(&index->iter, &index->entry);
  HELPER_LOG(helper, kCacheHelperLogVerbose | kCacheHelperLogIndex, 0,
             "CacheIndex: IndexMore, next iterator, numItemsFound %ld, moreToCome %ld", long(index->entry.found),
             long(more));
  // The entry is handled before more is tested, so a last step that finds an entry and also ends
  // the walk still counts it.
  if (index->entry.found != 0) {
    if (LMSDirEntry_IsFolder(&index->entry, 0)) {
      LMSDirIter_PushSubfolder(&index->iter, &index->entry);
    } else {
      AddFile(index);
    }
  }
  if (!more) {
    index->context->indexComplete = true;
    index->state = 2;
  }
  if (index->state == 2) FinishIndexing(index);
}

void CacheHelper_DoPeriodicAction(CacheHelper* helper) {
  if (helper == nullptr) return;
  HELPER_LOG(helper, kCacheHelperLogVerbose, 0, "CacheHelper: DoPeriodicAction - state = %ld", long(helper->state));
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(kCacheHelperTickBudget);
  switch (helper->state) {
    case kCacheHelperWaiting: {
      const uint32_t now = HostTicks();
      // The comparison survives a wrap of the tick counter: a last tick of 0xFFFFFF00 plus 36000
      // wraps to 0x8BA0, and a now of 0x8BA1 counts as later.
      if (!TickAfter(now, helper->lastIndexTick + helper->interval) || helper->index != nullptr) return;
      HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "CacheHelper: Index interval reached, time to index");
      HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "CacheHelper: Starting to index");
      EmptyDeletionContext(&helper->deletion);
      // RunDeletions may have replaced the limit with the preference's value or 0, so a pass
      // starts again from the helper's own limit.
      helper->deletion.maxDiskSpaceAllowed = helper->maxDiskSpaceAllowed;
      if (!BeginIndexing(helper)) {
        DisposeIndex(helper);
        SetState(helper, kCacheHelperWaiting, "CacheHelper: state change -> waiting to index (%ld)");
        return;
      }
      helper->indexBeganTick = now;
      SetState(helper, kCacheHelperIndexing, "CacheHelper: state change -> indexing ... (%ld)");
      SetTimerPeriod(helper, kCacheHelperActivePeriod, "CacheHelper: setting timer to active interval %ld millisecs");
      // This must follow the change to indexing above: FinishIndexing sets the state to indexed,
      // and the reverse order would undo that.
      if (helper->index->state == 2) FinishIndexing(helper->index);
      return;
    }
    case kCacheHelperIndexing:
      // At least one step is taken per tick. FinishIndexing changes the state when the walk ends,
      // and that stops the loop early.
      do CacheIndex_IndexMore(helper->index);
      while (helper->state == kCacheHelperIndexing && Clock::now() < deadline);
      return;
    case kCacheHelperIndexed:
      if (helper->deletion.nextDeletion == 0)
        HELPER_LOG(helper, kCacheHelperLogIndex, kLogFlush, "CacheHelper: indexing done, delete files if necessary");
      if (!RunDeletions(helper, deadline)) return;
      SetState(helper, kCacheHelperDeleted, "CacheHelper: state change -> deleted files (%ld)");
      SetTimerPeriod(helper, kCacheHelperDormantPeriod, "CacheHelper: setting timer to dormant interval %ld millisecs");
      return;
    case kCacheHelperDeleted:
      DisposeIndex(helper);
      EmptyDeletionContext(&helper->deletion);
      SetState(helper, kCacheHelperWaiting, "CacheHelper: state change -> waiting to index (%ld)");
      return;
    default:
      return;
  }
}

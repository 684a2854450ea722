/*
 * Keeps a process-wide list of reference-counted cache groups, each tying a folder to a cache
 * helper, and deletes cached files one at a time or by whole folder. A new group has its temporary
 * files swept before it is linked into the list; dropping its last reference unlinks and frees it.
 * One lazily created region guards the links, the count and the default pointer. Deletion also
 * brings the table of contents into step when the caller asks and the setting is on.
 */
#include "inet/inet_cache_group.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/win_helpers.h"
#include "inet/cache_files.h"
#include "inet/cache_helper.h"
#include "inet/cache_naming.h"
#include "inet/cache_toc.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"

namespace {

// Everything after ready is touched only once the region exists; head, count and defaultGroup
// change only with it held.
struct CacheGroupList {
  std::atomic<bool> ready{false};  // the list region exists
  HostRegion lock = nullptr;
  LMSInetCacheGroup* head = nullptr;
  uint32_t count = 0;
  // Carries the creation reference of the group GetDefault made; cleared when that group is freed.
  LMSInetCacheGroup* defaultGroup = nullptr;
};

CacheGroupList gGroups;
std::mutex gSetupMutex;

// The once-per-process set-up of the list region.
bool SetUpList() {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // lock pointer.
  if (gGroups.ready.load(std::memory_order_acquire)) return true;
  std::lock_guard local(gSetupMutex);
  // Another thread may have finished the set-up while this one waited for the mutex.
  if (gGroups.ready.load(std::memory_order_relaxed)) return true;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "__Norwell_Lumaro_LMSInetCacheGroup_Init_MUTEX__");
  // The named mutex is an extra gate: if it can't be created, the set-up goes on under the local
  // one.
  if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);
  if (gGroups.lock == nullptr) gGroups.lock = HostNewCriticalRegion();
  // A failed allocation leaves ready false, so the next call tries again.
  if (gGroups.lock != nullptr) gGroups.ready.store(true, std::memory_order_release);
  if (mutex != nullptr) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  return gGroups.lock != nullptr;
}

// The group must be out of the list by now, or never have been in it: New also comes here with a
// half-built group whose lock, helper or folder may still be null.
void Dispose(LMSInetCacheGroup* group) {
  CacheHelper_Release(group->helper);
  if (group->lock) HostDisposeCriticalRegion(group->lock);
  CStr_Free(group->folder);
  delete group;
}

// Deletes what earlier processes left in the "tmp" folder.
void SweepTemporaryFiles(const char* folder) {
  char temp[kLMSPathSize];
  if (LMSCacheTempFolderPath(folder, false, temp) != 0) return;
  LMSDirIter iter;
  LMSDirIter_Init(&iter, temp);
  LMSDirEntry entry;
  LMSDirEntry_Init(&entry);
  while (LMSDirIter_Next(&iter, &entry)) {
    if (entry.found == 0) break;  // the folder's listing is over; nothing below it is walked
    if (!LMSDirEntry_IsFolder(&entry, 0)) LMSDeleteFile(entry.path);
  }
  LMSDirIter_Dispose(&iter);
}

// Writes back the entries of the table (read before the folder went)
// whose cache files are still there.
void KeepEntriesWithFiles(const PNRef& table, const char* folder) {
  // A null table means there was no copy to work from, so the stored one is left alone.
  if (!table) return;
  const PNIndex count = HostPNDictionaryGetCount(table.get());
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count > 0) HostPNDictionaryGetKeysAndValues(table.get(), keys.data(), values.data());
  std::vector<std::string> gone;
  for (PNIndex i = 0; i < count; ++i) {
    char* key = nullptr;
    char* url = nullptr;
    // An entry whose key or value is not a string, or can't be converted, never reaches gone and
    // so stays in the table.
    if (PNIsString(keys[i]) && PNIsString(values[i]) && CStr_NewFromPNString(keys[i], &key) == 0 &&
        CStr_NewFromPNString(values[i], &url) == 0) {
      char path[kLMSPathSize];
      // The file is looked up by the entry's value, while the entry is dropped by its key. A value
      // that yields no path counts as a missing file.
      if (LMSCacheFilePathForURL(url, uint32_t(std::strlen(url)), folder, false, path) != 0 ||
          GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES)
        gone.push_back(key);
    }
    CStr_Free(key);
    CStr_Free(url);
  }
  PNRef kept(LMSCacheTOCDict_WithoutKeys(table.get(), gone, false));
  LMSInetCacheTOC toc;
  LMSInetCacheTOC_InitHandle(&toc);
  if (kept && LMSInetCacheTOC_Open(&toc, false)) LMSInetCacheTOC_WriteDict(&toc, kept.get());
  LMSInetCacheTOC_Close(&toc);
}

}  // namespace

HostRegion LMSInetCacheGroup_ListLock() { return SetUpList() ? gGroups.lock : nullptr; }

bool LMSInetCacheGroup_KeepsTableOfContents() {
  uint8_t on = 0;
  // A setting that can't be read counts as off.
  return HostGetSetting(FCC("kges"), FCC("sprv"), &on, 1) == kErrNone && on != 0;
}

// The caller receives the single initial reference. A null folder selects the default cache folder
// and marks the group as default, which is what permits deletion by URL.
int32_t LMSInetCacheGroup_New(const char* folder, LMSInetCacheGroup** outGroup) {
  if (outGroup == nullptr) return kErrParam;
  *outGroup = nullptr;
  if (!SetUpList()) return kErrMemFull;
  auto* group = new (std::nothrow) LMSInetCacheGroup{};
  if (group == nullptr) return kErrMemFull;
  group->refCount.store(1);
  group->lock = HostNewCriticalRegion();
  int32_t err = group->lock ? 0 : kErrMemFull;
  if (err == 0) {
    if (folder == nullptr) {
      group->isDefault = 1;
      err = LMSCacheFolderPathCopy(true, &group->folder);
    } else {
      err = CStr_Dup(folder, &group->folder);
    }
  }
  if (err == 0) err = CacheHelper_New(group->folder, true, &group->helper);
  if (err != 0) {
    Dispose(group);
    return err;
  }
  SweepTemporaryFiles(group->folder);
  {
    // Linking comes after every step that can fail, so the error path above has nothing to unlink.
    HostRegionGuard guard(gGroups.lock);
    group->next = gGroups.head;
    gGroups.head = group;
    ++gGroups.count;
  }
  *outGroup = group;
  return 0;
}

// Adds no reference for the caller; one who keeps the pointer needs Retain.
int32_t LMSInetCacheGroup_GetDefault(LMSInetCacheGroup** outGroup) {
  if (outGroup == nullptr) return kErrParam;
  *outGroup = nullptr;
  if (!SetUpList()) return kErrMemFull;
  HostRegionGuard guard(gGroups.lock);
  if (gGroups.defaultGroup == nullptr) {
    LMSInetCacheGroup* group = nullptr;
    // New enters the list region again on this thread, so the region has to be re-enterable.
    // Holding it throughout stops two threads from each making a default group.
    if (int32_t err = LMSInetCacheGroup_New(nullptr, &group); err != 0) return err;
    gGroups.defaultGroup = group;
  }
  *outGroup = gGroups.defaultGroup;
  return 0;
}

// Takes no lock, so the caller must already hold a reference that keeps the group alive.
void LMSInetCacheGroup_Retain(LMSInetCacheGroup* group) {
  if (group != nullptr) group->refCount.fetch_add(1);
}

void LMSInetCacheGroup_Release(LMSInetCacheGroup* group) {
  if (group == nullptr) return;
  {
    HostRegionGuard guard(gGroups.lock);
    // fetch_sub returns the old value: with two references it gives 2 and returns here, with one
    // it gives 1 and goes on to unlink.
    if (group->refCount.fetch_sub(1) != 1) return;
    // Walking the address of each link lets the head and a middle group be removed by the same
    // assignment.
    LMSInetCacheGroup** link = &gGroups.head;
    while (*link != nullptr && *link != group) link = &(*link)->next;
    if (*link != nullptr) {
      *link = group->next;
      --gGroups.count;
    }
    if (gGroups.defaultGroup == group) gGroups.defaultGroup = nullptr;
  }
  // Runs outside the region, once the list can no longer reach the group.
  Dispose(group);
}

// Takes one reference from the head per pass until the list is empty, so a group with three
// references needs three passes. References held elsewhere are used up too, and their pointers are
// dead afterwards.
void LMSInetCacheGroup_ReleaseAll() {
  if (!gGroups.ready.load()) return;
  for (;;) {
    LMSInetCacheGroup* head = nullptr;
    {
      HostRegionGuard guard(gGroups.lock);
      head = gGroups.head;
    }
    if (head == nullptr) return;
    LMSInetCacheGroup_Release(head);
  }
}

uint32_t LMSInetCacheGroup_Count() {
  // Without the set-up no group can exist, so 0 is right and no region is created just to count.
  if (!gGroups.ready.load()) return 0;
  HostRegionGuard guard(gGroups.lock);
  return gGroups.count;
}

// With a URL, deletes that one file, and only in a default group (-5405 otherwise); with a null
// URL, deletes the group's whole folder.
int32_t LMSInetCacheGroup_DeleteEntry(LMSInetCacheGroup* group, const char* url, uint32_t length, bool maintain) {
  if (group == nullptr) return kErrParam;
  int32_t err = 0;
  if (url != nullptr) {
    if (!group->isDefault) return -5405;
    // Both the file path and the table key come from the redacted text, so the two must keep using
    // the same form. The length bounds url, which needs no terminator.
    const std::string redacted = LMSRedactForLog(std::string_view(url, length));
    char path[kLMSPathSize];
    err = LMSCacheFilePathForURL(redacted.c_str(), uint32_t(redacted.size()), group->folder, false, path);
    if (err == 0) err = LMSDeleteFile(path);
    if (err == 0 && maintain && LMSInetCacheGroup_KeepsTableOfContents())
      LMSInetCacheTOC_Remove(redacted.c_str(), true);
    return err;
  }
  HostFileSpec spec{};
  HostFileRef ref{};
  err = MakeFileSpecFromCString(group->folder, &spec);
  if (err == 0) err = HostFileSpecToRef(&spec, &ref);
  if (err != 0) return err;
  HostFileSpecInfo info{};
  HostGetFileSpecInfo(&spec, &info);
  const bool keepsTable = maintain && LMSInetCacheGroup_KeepsTableOfContents();
  // Copied before the deletion, because a partly failed one is reconciled from this copy.
  PNRef before(keepsTable ? LMSInetCacheTOC_Copy() : nullptr);
  bool ran = true;
  if (info.flags & 1) {
    char path[kLMSPathSize];
    err = LMSPathFromFileRef(&ref, 0, path);
    if (err == 0) {
      err = LMSDeleteFolderTreeKeepGoing(path, true);
    } else {
      // No deletion was attempted, so the table must stay as it is.
      ran = false;
    }
  } else {
    err = LMSDeleteFile(group->folder);
  }
  if (ran && keepsTable) {
    if (err == 0) {
      LMSInetCacheTOC_Clear();
    } else {
      // The tree deletion carries on past failures, so an error can still mean that many files
      // went; only entries with a surviving file are kept.
      KeepEntriesWithFiles(before, group->folder);
    }
  }
  return err;
}

// Cache groups: each owns a cache folder, the list of its open cache file
// objects and the cache helper that keeps the folder within its size
// limit. In practice there is one, the default group over the standard
// cache folder, made on first use and released when the library is
// unloaded. The process-wide list of groups lives here.
//
// Locks, in the order they are taken: the once-per-process named mutex,
// the group-list region, a group's region, the table of contents (never
// taken while one of the others is held), a cache file's own region.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/host/host_types.h"

struct CacheHelper;
struct LMSInetFileCache;

struct LMSInetCacheGroup {
  std::atomic<uint32_t> refCount;  // 1 at creation, one more per cache file object
  LMSInetCacheGroup* next;         // in the process list (newest first)
  char* folder;                    // the cache folder (owned)
  uint8_t isDefault;               // made for the standard cache folder
  HostRegion lock;                 // guards the object list (and each object's making)
  uint32_t objectCount;
  LMSInetFileCache* objects;       // newest first
  CacheHelper* helper;             // checks the size preference
};

// The default group, made on first use (no reference for the caller).
int32_t LMSInetCacheGroup_GetDefault(LMSInetCacheGroup** outGroup);
// A new group over the folder (null: the standard cache folder, made when
// missing, and the group is a default group), linked into the process
// list with one reference. Temporary cache files left in its "tmp" folder
// by earlier processes are deleted (those in use stay).
int32_t LMSInetCacheGroup_New(const char* folder, LMSInetCacheGroup** outGroup);
void LMSInetCacheGroup_Retain(LMSInetCacheGroup* group);
// At no reference left the group leaves the list and is disposed.
void LMSInetCacheGroup_Release(LMSInetCacheGroup* group);

// Deletes the URL's cache data file (only the default group may: -5405),
// or, for a null URL (and only then), the whole cache folder: that walk
// goes on past files in use and answers the first error. With maintain
// and the host setting 'kges' 'sprv' on, the table of contents follows:
// the URL's entries go, or the whole table is cleared (keeping entries
// whose files are still there). Windows error codes.
int32_t LMSInetCacheGroup_DeleteEntry(LMSInetCacheGroup* group, const char* url, uint32_t length, bool maintain);

// Releases the head of the process list until the list is empty (when it
// has been set up). Called when the library is unloaded.
void LMSInetCacheGroup_ReleaseAll();

// Whether the host setting 'kges' 'sprv' asks for the table of contents.
bool LMSInetCacheGroup_KeepsTableOfContents();

// The number of groups in the process list.
uint32_t LMSInetCacheGroup_Count();

// Internal to the cache: the group-list region (entered before any group's).
HostRegion LMSInetCacheGroup_ListLock();

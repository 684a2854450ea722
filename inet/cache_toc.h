// The disk cache's table of contents: "TOC.plist" in the cache folder, the
// foundation XML property-list form of one dictionary of strings. An entry
// K -> U says that the resource a cache user saved under K lives in the
// cache file of U; a key "-K" marks a disposed entry whose file is still
// to be deleted.
//
// Every update takes the table's lock (an exclusive open of the sibling
// "TOC.plist.lock", shared by threads and processes alike, waited for a
// bounded time), reads the table, changes it, writes the whole table to
// "TOC.plist.tmp" and renames that over "TOC.plist". A process killed at
// any moment therefore leaves either the old table or the new one, never
// a torn one; readers need no lock. An update that cannot get the lock,
// or that finds a table it cannot read, is dropped (and logged with
// lms_cache_log), never written over the table.
//
// A table is kept below kLMSCacheTOCBudget bytes: when an update would
// make it larger, its oldest saved entries are pruned (an entry saved
// again counts as new), never the whole table.
//
// URLs are kept with their passwords replaced by "***".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inet/cache_files.h"
#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

constexpr const char* kLMSCacheTOCName = "TOC.plist";
constexpr size_t kLMSCacheTOCBudget = 12 * 1024 * 1024;
constexpr size_t kLMSCacheTOCMaxRead = 16 * 1024 * 1024;  // larger files are not read
// The lock is tried this many times, this many milliseconds apart.
constexpr int kLMSCacheTOCLockAttempts = 100;
constexpr DWORD kLMSCacheTOCLockPause = 50;

// One open of the table: a session holding the lock (read-write) or not
// (read-only).
struct LMSInetCacheTOC {
  HANDLE lock;
  bool open;
  bool readOnly;
  char folder[kLMSPathSize];
};

void LMSInetCacheTOC_InitHandle(LMSInetCacheTOC* toc);
// True once the session is open (for writing: the lock is held).
bool LMSInetCacheTOC_Open(LMSInetCacheTOC* toc, bool readOnly);
// The table as a new mutable dictionary (the caller releases it): empty
// when there is no table or its text is no dictionary; null when it
// cannot be read (too large, or a read error), and then nothing may be
// written.
PNMutableDictionaryRef LMSInetCacheTOC_ReadDict(LMSInetCacheTOC* toc);
// Replaces the table (pruned to the budget); false when it was not written.
bool LMSInetCacheTOC_WriteDict(LMSInetCacheTOC* toc, PNDictionaryRef dictionary);
void LMSInetCacheTOC_Close(LMSInetCacheTOC* toc);

// Updates, each one lock-read-change-write-unlock. A null key changes
// nothing; SetValue refuses keys beginning with '-'.
void LMSInetCacheTOC_SetValue(const char* key, const char* value);
void LMSInetCacheTOC_Remove(const char* key, bool alsoByValue);
void LMSInetCacheTOC_RemoveKeys(PNArrayRef keys, bool alsoByValue);
// Stores the value under "-key" and drops the key, unless the key is
// missing or "-key" exists already.
void LMSInetCacheTOC_MarkDisposed(const char* key);
// The table (the caller releases it); an empty dictionary when there is
// none, null when it cannot be read.
PNDictionaryRef LMSInetCacheTOC_Copy();
void LMSInetCacheTOC_Clear();

// ---------------------------------------------------------------------------
// Edits of a table in memory (each over the redacted key)
// ---------------------------------------------------------------------------
// The text with URL passwords replaced.
std::string LMSCacheTOCRedacted(const char* text);
// key -> value as the newest entry.
void LMSCacheTOCDict_SetValue(PNMutableDictionaryRef table, const char* key, const char* value);
// True when the entry moved to "-key".
bool LMSCacheTOCDict_MarkDisposed(PNMutableDictionaryRef table, const char* key);
// The table without the keys (and, with alsoByValue, without the entries
// whose value is one of them): a new dictionary.
PNMutableDictionaryRef LMSCacheTOCDict_WithoutKeys(PNDictionaryRef table, const std::vector<std::string>& keys,
                                                   bool alsoByValue);
// The table's XML data within the budget (the oldest saved entries pruned
// from the table first when needed); null when it cannot be made.
PNDataRef LMSCacheTOCDict_Serialize(PNMutableDictionaryRef table, size_t budget);
// The table's text parsed: null when it is no property list; an empty
// dictionary when the list is no dictionary.
PNMutableDictionaryRef LMSCacheTOCDict_Parse(const uint8_t* bytes, size_t length);

// ---------------------------------------------------------------------------
// The walk over a table
// ---------------------------------------------------------------------------
struct LMSCacheTOCWalkHooks {
  // Deletes the cache file of the URL: 0, 32 when it is in use, -1 when
  // no cache group can be had, or another error.
  int32_t (*deleteFile)(void* context, const char* url);
  // The creation time of the URL's cache file; false when unreadable.
  bool (*creationTime)(void* context, const char* url, double* outTime);
  // A line for the caller's log.
  void (*log)(void* context, const char* line);
  void* context;
};

struct LMSCacheTOCWalkOptions {
  bool haveCutoff;
  double cutoff;      // entries whose file was made before it are left out
  const char* host;   // or null: entries for other hosts are left out
  bool deleteFiles;   // delete the files of the entries kept
};

struct LMSCacheTOCWalkResult {
  PNMutableDictionaryRef working = nullptr;  // the entries chosen (the caller releases it)
  std::vector<std::string> drop;             // disposed keys whose files are gone
  std::vector<std::string> remove;           // keys whose files were deleted
  std::vector<std::string> markDisposed;     // keys whose files are busy
  int32_t lastResult = 0;                    // of the last deletion
};

// Walks a table, deleting files through the hooks; changes nothing in the
// table itself. Keys and values that are no strings are skipped.
void LMSCacheTOC_Walk(PNDictionaryRef table, const LMSCacheTOCWalkOptions& options,
                      const LMSCacheTOCWalkHooks& hooks, LMSCacheTOCWalkResult* result);
// Applies a walk's outcome in one update: marks busy keys disposed, then
// removes the deleted keys (with the entries whose value is one of them)
// and the dropped keys.
void LMSInetCacheTOC_ApplyWalk(const LMSCacheTOCWalkResult& result);

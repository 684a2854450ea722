/*
 * Keeps a persistent dictionary from saved keys to cache URLs and changes it in whole-file
 * transactions. An update opens a session under the lock, parses the file into a mutable
 * dictionary, edits that in memory, serializes it within the budget and swaps it in through a
 * temporary file. The in-memory edits know nothing of files or locks. The walk reads a table and
 * only records what should change; applying that record is a separate update on a freshly read
 * table.
 */
#include "inet/cache_toc.h"

#include <cstring>
#include <unordered_set>

#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/logs.h"
#include "core/prefs.h"
#include "inet/cache_naming.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"

namespace {

constexpr const char* kLockName = "TOC.plist.lock";
constexpr const char* kTempName = "TOC.plist.tmp";

// Lines about dropped updates go to the "ctoc" log when lms_cache_log is on.
void LogTOC(const char* format, const char* detail) {
  // The format must take exactly one string, the detail.
  if (!HasBooleanPref("lms_cache_log")) return;
  LMSLog log = nullptr;
  if (LMSFindOrNewLogByID(FCC("ctoc"), true, &log) != kErrNone || log == nullptr) return;
  LMSLogPrintf(log, kLMSLogLineEnd, format, detail);
  LMSLogRelease(log);
}

// The text of a foundation string (any encoding it can give as UTF-8);
// false for anything else.
bool TextOf(PNTypeRef object, std::string* out) {
  if (!PNIsString(object)) return false;
  const PNIndex length = HostPNStringGetLength(object);
  // The limit is checked before allocating, since the buffer below takes four bytes for each
  // counted character plus a terminator, the most UTF-8 can need.
  if (length < 0 || length > PNIndex(kLMSCacheTOCMaxRead)) return false;
  std::string buffer(size_t(length) * 4 + 1, '\0');
  if (!HostPNStringGetCString(object, buffer.data(), PNIndex(buffer.size()), kPNStringEncodingUTF8)) return false;
  // Cuts the unused tail of the buffer; a text with an embedded zero byte ends there.
  buffer.resize(std::strlen(buffer.c_str()));
  *out = std::move(buffer);
  return true;
}

PNRef NewString(const std::string& text) {
  return PNRef(HostPNStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()), PNIndex(text.size()),
                                           kPNStringEncodingUTF8, false));
}

// Bare pointers that are not retained here: use them only while the table they came from is alive
// and unchanged.
struct Entries {
  std::vector<const void*> keys, values;
};

Entries EntriesOf(PNDictionaryRef table) {
  Entries e;
  const PNIndex count = HostPNDictionaryGetCount(table);
  e.keys.resize(size_t(count));
  e.values.resize(size_t(count));
  if (count > 0) HostPNDictionaryGetKeysAndValues(table, e.keys.data(), e.values.data());
  return e;
}

// The leading '-' is the sole mark of a disposed entry, which is why saving refuses keys that
// begin with it.
bool IsDisposedKey(const std::string& key) { return !key.empty() && key[0] == '-'; }

// A copy of the table without its `drop` oldest saved entries (disposed
// ones only once no saved one is left).
PNMutableDictionaryRef WithoutOldest(PNDictionaryRef table, size_t drop) {
  // The order in which EntriesOf lists the entries is taken as their age, oldest first. Disposed
  // entries outlast saved ones because they are the record of files still to be deleted. For -A,
  // B, C, -D, E and a drop of 4, dropSaved is 3 and dropDisposed is 1, so only -D is left.
  PNMutableDictionaryRef copy = PNNewMutableDictionary();
  if (copy == nullptr) return nullptr;
  const Entries e = EntriesOf(table);
  size_t saved = 0;
  std::vector<bool> isSaved(e.keys.size());
  for (size_t i = 0; i < e.keys.size(); ++i) {
    std::string key;
    // A key that is no text counts as saved, so it can be pruned with the ordinary entries.
    isSaved[i] = !TextOf(e.keys[i], &key) || !IsDisposedKey(key);
    saved += isSaved[i];
  }
  size_t dropSaved = drop < saved ? drop : saved;
  size_t dropDisposed = drop - dropSaved;
  for (size_t i = 0; i < e.keys.size(); ++i) {
    if (isSaved[i] && dropSaved > 0) {
      --dropSaved;
      continue;
    }
    if (!isSaved[i] && dropDisposed > 0) {
      --dropDisposed;
      continue;
    }
    HostPNDictionaryAddValue(copy, e.keys[i], e.values[i]);
  }
  return copy;
}

bool JoinFolder(const LMSInetCacheTOC* toc, const char* name, char* out) {
  return LMSJoinPath(toc->folder, name, 0, out) == 0;
}

// Lock, read, edit, write, unlock; the edit answers whether to write.
template <class Edit>
void Update(const char* what, Edit edit) {
  // Do not call this from code that already holds a writing session: the second open of the lock
  // file would fail on each attempt, and the update would be dropped after the whole wait.
  LMSInetCacheTOC toc;
  LMSInetCacheTOC_InitHandle(&toc);
  if (!LMSInetCacheTOC_Open(&toc, false)) {
    LogTOC("table of contents: lock not had, %s dropped", what);
    return;
  }
  PNRef table(LMSInetCacheTOC_ReadDict(&toc));
  if (!table) {
    LogTOC("table of contents: table unreadable, %s dropped", what);
  } else if (edit(table)) {
    if (!LMSInetCacheTOC_WriteDict(&toc, table.get())) LogTOC("table of contents: %s not written", what);
  }
  LMSInetCacheTOC_Close(&toc);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------
void LMSInetCacheTOC_InitHandle(LMSInetCacheTOC* toc) {
  // Must run before the first Open or Close, since both decide by these fields what to do.
  if (toc == nullptr) return;
  toc->lock = INVALID_HANDLE_VALUE;
  toc->open = false;
  toc->readOnly = true;
  toc->folder[0] = '\0';
}

bool LMSInetCacheTOC_Open(LMSInetCacheTOC* toc, bool readOnly) {
  if (toc == nullptr || toc->open) return false;
  if (LMSCacheFolderPath(true, toc->folder) != 0) return false;
  toc->readOnly = readOnly;
  if (!readOnly) {
    char lockPath[kLMSPathSize];
    if (!JoinFolder(toc, kLockName, lockPath)) return false;
    // Up to 100 tries with a pause of 50 ms each, so about 5 seconds of waiting before giving up.
    // Each kind of open failure is retried, not just a busy lock.
    for (int attempt = 0; attempt < kLMSCacheTOCLockAttempts; ++attempt) {
      // Share mode 0 makes the open handle itself the lock. The system closes handles when a
      // process ends, so a killed holder does not leave the table locked, although the lock file
      // stays on disk.
      toc->lock = CreateFileA(lockPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (toc->lock != INVALID_HANDLE_VALUE) break;
      Sleep(kLMSCacheTOCLockPause);
    }
    if (toc->lock == INVALID_HANDLE_VALUE) return false;
  }
  toc->open = true;
  return true;
}

PNMutableDictionaryRef LMSInetCacheTOC_ReadDict(LMSInetCacheTOC* toc) {
  if (toc == nullptr || !toc->open) return nullptr;
  char path[kLMSPathSize];
  if (!JoinFolder(toc, kLMSCacheTOCName, path)) return nullptr;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Just a missing file stands for an empty table. Other open errors give null, which stops Update
  // from replacing an existing table with a nearly empty one.
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? PNNewMutableDictionary() : nullptr;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  const uint64_t size = (uint64_t(high) << 32) | low;
  PNMutableDictionaryRef table = nullptr;
  // The size is tested before the buffer is allocated, and it also keeps the later cast to DWORD
  // from losing bits.
  if (low != INVALID_FILE_SIZE && size <= kLMSCacheTOCMaxRead) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    DWORD got = 0;
    // A short read counts as a failure, so a partial table is never parsed and written back.
    if (ReadFile(file, bytes.data(), DWORD(size), &got, nullptr) && got == size)
      table = LMSCacheTOCDict_Parse(bytes.data(), bytes.size());
  } else {
    LogTOC("table of contents: %s too large to read", path);
  }
  CloseHandle(file);
  return table;
}

bool LMSInetCacheTOC_WriteDict(LMSInetCacheTOC* toc, PNDictionaryRef dictionary) {
  if (toc == nullptr || !toc->open || toc->readOnly || dictionary == nullptr) return false;
  // Pruning works on copies, so the caller's dictionary keeps its entries even when the file
  // receives fewer. The budget of 12 MB lies below the read limit of 16 MB, so whatever is written
  // here can be read again.
  PNRef data(LMSCacheTOCDict_Serialize(const_cast<void*>(dictionary), kLMSCacheTOCBudget));
  if (!data) return false;
  char temp[kLMSPathSize], path[kLMSPathSize];
  if (!JoinFolder(toc, kTempName, temp) || !JoinFolder(toc, kLMSCacheTOCName, path)) return false;
  // One fixed temporary name is enough because read-only sessions were refused above, and a
  // writing session holds the lock.
  HANDLE file = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD length = DWORD(HostPNDataGetLength(data.get()));
  DWORD written = 0;
  const bool ok = WriteFile(file, HostPNDataGetBytePtr(data.get()), length, &written, nullptr) && written == length;
  // The handle was opened without sharing, so it must be closed before the rename or the rename
  // would fail.
  CloseHandle(file);
  if (ok && MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING)) return true;
  // The old table is still in place at this point; just the unfinished copy is removed.
  DeleteFileA(temp);
  return false;
}

// May be called after a failed Open and more than once. The reset fields let the same handle be
// opened again.
void LMSInetCacheTOC_Close(LMSInetCacheTOC* toc) {
  if (toc == nullptr) return;
  if (toc->lock != INVALID_HANDLE_VALUE) CloseHandle(toc->lock);
  toc->lock = INVALID_HANDLE_VALUE;
  toc->open = false;
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------
void LMSInetCacheTOC_SetValue(const char* key, const char* value) {
  // Checked before the lock is taken, so a refused call costs no waiting.
  if (key == nullptr || value == nullptr || key[0] == '-') return;
  Update("an entry", [&](PNRef& table) {
    LMSCacheTOCDict_SetValue(table.mut(), key, value);
    return true;
  });
}

void LMSInetCacheTOC_Remove(const char* key, bool alsoByValue) {
  if (key == nullptr) return;
  Update("a removal", [&](PNRef& table) {
    // If the copy cannot be made, the reference becomes null and the edit answers false, which
    // keeps the file unchanged.
    table.reset(LMSCacheTOCDict_WithoutKeys(table.get(), {LMSCacheTOCRedacted(key)}, alsoByValue));
    return bool(table);
  });
}

void LMSInetCacheTOC_RemoveKeys(PNArrayRef keys, bool alsoByValue) {
  std::vector<std::string> texts;
  const PNIndex count = keys ? HostPNArrayGetCount(keys) : 0;
  for (PNIndex i = 0; i < count; ++i) {
    std::string text;
    // Stored keys are redacted, so the ones to remove must be redacted as well or they would not
    // match. Array elements that are no strings are skipped.
    if (TextOf(HostPNArrayGetValueAtIndex(keys, i), &text)) texts.push_back(LMSCacheTOCRedacted(text.c_str()));
  }
  if (texts.empty()) return;
  Update("a removal", [&](PNRef& table) {
    table.reset(LMSCacheTOCDict_WithoutKeys(table.get(), texts, alsoByValue));
    return bool(table);
  });
}

void LMSInetCacheTOC_MarkDisposed(const char* key) {
  if (key == nullptr) return;
  // A missing key or an existing disposed twin makes the edit answer false, so the file is not
  // rewritten.
  Update("a disposal", [&](PNRef& table) { return LMSCacheTOCDict_MarkDisposed(table.mut(), key); });
}

PNDictionaryRef LMSInetCacheTOC_Copy() {
  LMSInetCacheTOC toc;
  LMSInetCacheTOC_InitHandle(&toc);
  // Takes no lock: a writer replaces the file by a rename, so a reader does not meet a
  // half-written table.
  if (!LMSInetCacheTOC_Open(&toc, true)) return nullptr;
  PNMutableDictionaryRef table = LMSInetCacheTOC_ReadDict(&toc);
  LMSInetCacheTOC_Close(&toc);
  return table;
}

void LMSInetCacheTOC_Clear() {
  LMSInetCacheTOC toc;
  LMSInetCacheTOC_InitHandle(&toc);
  if (!LMSInetCacheTOC_Open(&toc, false)) {
    LogTOC("table of contents: lock not had, %s dropped", "clearing");
    return;
  }
  // The old table is not read first, so clearing also works on one that is too large to read.
  PNRef empty(PNNewMutableDictionary());
  if (!empty || !LMSInetCacheTOC_WriteDict(&toc, empty.get())) LogTOC("table of contents: %s not written", "clearing");
  LMSInetCacheTOC_Close(&toc);
}

void LMSInetCacheTOC_ApplyWalk(const LMSCacheTOCWalkResult& result) {
  if (result.markDisposed.empty() && result.remove.empty() && result.drop.empty()) return;
  std::vector<std::string> gone = result.remove;
  gone.insert(gone.end(), result.drop.begin(), result.drop.end());
  Update("a walk's changes", [&](PNRef& table) {
    // The walk ran on an earlier reading of the table, which may have changed since. Keys that
    // have vanished are simply passed over, here and in the removal below.
    for (const std::string& key : result.markDisposed) LMSCacheTOCDict_MarkDisposed(table.mut(), key.c_str());
    if (!gone.empty()) table.reset(LMSCacheTOCDict_WithoutKeys(table.get(), gone, true));
    return bool(table);
  });
}

// ---------------------------------------------------------------------------
// Edits in memory
// ---------------------------------------------------------------------------
std::string LMSCacheTOCRedacted(const char* text) {
  if (text == nullptr) return std::string();
  return LMSRedactForLog(text);
}

void LMSCacheTOCDict_SetValue(PNMutableDictionaryRef table, const char* key, const char* value) {
  if (table == nullptr || key == nullptr || value == nullptr || key[0] == '-') return;
  // Two URLs that differ just in their password give the same redacted key and therefore share one
  // entry.
  PNRef k = NewString(LMSCacheTOCRedacted(key));
  PNRef v = NewString(LMSCacheTOCRedacted(value));
  // Both strings exist before the old entry is removed, so a failed allocation cannot lose it.
  if (!k || !v) return;
  HostPNDictionaryRemoveValue(table, k.get());  // saved again: the newest entry
  HostPNDictionaryAddValue(table, k.get(), v.get());
}

bool LMSCacheTOCDict_MarkDisposed(PNMutableDictionaryRef table, const char* key) {
  if (table == nullptr || key == nullptr) return false;
  const std::string k = LMSCacheTOCRedacted(key);
  PNRef plain = NewString(k);
  PNRef disposed = NewString("-" + k);
  if (!plain || !disposed) return false;
  PNTypeRef value = HostPNDictionaryGetValue(table, plain.get());
  if (value == nullptr || HostPNDictionaryGetValue(table, disposed.get()) != nullptr) return false;
  // The value is borrowed from the table, so a reference of our own keeps it alive while entries
  // are added and removed.
  PNRef keep(HostPNRetain(value));
  HostPNDictionaryAddValue(table, disposed.get(), keep.get());
  HostPNDictionaryRemoveValue(table, plain.get());
  return true;
}

PNMutableDictionaryRef LMSCacheTOCDict_WithoutKeys(PNDictionaryRef table, const std::vector<std::string>& keys,
                                                   bool alsoByValue) {
  PNMutableDictionaryRef copy = PNNewMutableDictionary();
  if (copy == nullptr || table == nullptr) return copy;
  // The texts are compared as given, without redaction, so callers pass redacted keys or keys
  // taken from a table. A null table gives an empty dictionary.
  const std::unordered_set<std::string> gone(keys.begin(), keys.end());
  const Entries e = EntriesOf(table);
  for (size_t i = 0; i < e.keys.size(); ++i) {
    std::string text;
    if (TextOf(e.keys[i], &text) && gone.count(text)) continue;
    if (alsoByValue && TextOf(e.values[i], &text) && gone.count(text)) continue;
    HostPNDictionaryAddValue(copy, e.keys[i], e.values[i]);
  }
  return copy;
}

PNDataRef LMSCacheTOCDict_Serialize(PNMutableDictionaryRef table, size_t budget) {
  if (table == nullptr) return nullptr;
  // An extra reference, so that releasing or replacing current leaves the caller's own reference
  // to the table intact.
  PNRef current(HostPNRetain(table));
  for (int round = 0; round < 16; ++round) {
    PNDataRef data = HostPNPropertyListCreateXMLData(nullptr, current.get());
    if (data == nullptr) return nullptr;
    const size_t length = size_t(HostPNDataGetLength(data));
    const size_t count = size_t(HostPNDictionaryGetCount(current.get()));
    // An empty table is returned whatever its size, since nothing is left to prune.
    if (length <= budget || count == 0) return data;
    HostPNRelease(data);
    // Entries cost about the same: drop enough of the oldest for the rest
    // to fit with a little room, and check again.
    const size_t perEntry = length / count + 1;
    // With 13,000,000 bytes in 50,000 entries and a budget of 12,582,912, perEntry is 261 and the
    // excess is 417,088 bytes, so drop is 1598 + 781 + 1 = 2380. The final 1 guarantees progress
    // in each round.
    size_t drop = (length - budget) / perEntry + count / 64 + 1;
    if (drop > count) drop = count;
    PNMutableDictionaryRef pruned = WithoutOldest(current.get(), drop);
    if (pruned == nullptr) return nullptr;
    current.reset(pruned);
    LogTOC("table of contents: oldest entries pruned to fit, %s", "the table was full");
  }
  return nullptr;
}

PNMutableDictionaryRef LMSCacheTOCDict_Parse(const uint8_t* bytes, size_t length) {
  if (length == 0) return PNNewMutableDictionary();
  PNRef data(HostPNDataCreate(nullptr, bytes, PNIndex(length)));
  if (!data) return nullptr;
  // Mutable containers are needed because updates edit the returned dictionary in place.
  PNTypeRef list = HostPNPropertyListCreateFromData(nullptr, data.get(), kPNPropertyListMutableContainers, nullptr);
  if (list != nullptr && HostPNGetTypeID(list) == HostPNDictionaryGetTypeID())
    return const_cast<void*>(list);
  if (list != nullptr) HostPNRelease(list);
  return PNNewMutableDictionary();
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------
namespace {

bool HostDiffers(const std::string& url, const char* host) {
  PNRef parsed(HostPNURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(url.data()), PNIndex(url.size()),
                                        kPNStringEncodingUTF8, nullptr));
  // A key that does not parse as a URL, or has no host, does not count as different, so the host
  // filter lets it through.
  if (!parsed) return false;
  PNRef name(HostPNURLCopyHostName(parsed.get()));
  std::string text;
  if (!name || !TextOf(name.get(), &text)) return false;
  const size_t length = std::strlen(host);
  return !(text.size() == length && CStr_BytesEqual(text.data(), uint32_t(length), host, uint32_t(length), 0));
}

}  // namespace

void LMSCacheTOC_Walk(PNDictionaryRef table, const LMSCacheTOCWalkOptions& options,
                      const LMSCacheTOCWalkHooks& hooks, LMSCacheTOCWalkResult* result) {
  if (result == nullptr) return;
  // Made before the table is checked, so a null table still gives the caller an empty dictionary.
  result->working = PNNewMutableDictionary();
  if (table == nullptr || result->working == nullptr) return;
  const Entries e = EntriesOf(table);
  for (size_t i = 0; i < e.keys.size(); ++i) {
    std::string key, url;
    if (!TextOf(e.keys[i], &key) || !TextOf(e.values[i], &url)) {
      if (hooks.log) hooks.log(hooks.context, "LMSInetFileCache_Find encountered a disposed TOC entry prematurely\n");
      continue;
    }
    // Disposed entries are retried on each walk, whatever the options say, and never appear in
    // working. While the file is still in use, the key stays in the table for a later walk.
    if (IsDisposedKey(key)) {
      const int32_t err = hooks.deleteFile ? hooks.deleteFile(hooks.context, url.c_str()) : -1;
      if (err != int32_t(ERROR_SHARING_VIOLATION)) result->drop.push_back(key);
      continue;
    }
    // The host comes from the key, while creation time and deletion use the value, the URL whose
    // cache file holds the data.
    if (options.host != nullptr && HostDiffers(key, options.host)) continue;
    if (options.haveCutoff && hooks.creationTime) {
      double created = 0;
      // An entry whose time cannot be read stays in, as does one made exactly at the cutoff.
      if (hooks.creationTime(hooks.context, url.c_str(), &created) && created < options.cutoff) continue;
    }
    if (options.deleteFiles) {
      const int32_t err = hooks.deleteFile ? hooks.deleteFile(hooks.context, url.c_str()) : -1;
      result->lastResult = err;
      // A busy file, or no cache group to delete it with, turns the entry into a disposed one so
      // that a later walk tries again. Other results, errors included, remove the entry.
      if (err == int32_t(ERROR_SHARING_VIOLATION) || err == -1) {
        result->markDisposed.push_back(key);
      } else {
        result->remove.push_back(key);
      }
    }
    // Added whether or not a deletion succeeded: working tells which entries matched, the lists
    // tell what became of their files.
    HostPNDictionaryAddValue(result->working, e.keys[i], e.values[i]);
  }
}

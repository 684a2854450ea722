/*
 * Gives the disk cache its file, path and folder operations on top of the Win32 ANSI calls. A file
 * record is set up once, opened, used for positioned transfers and then disposed; its overlapped
 * flag decides whether a transfer carries its own offset or moves the shared file pointer under
 * the record's lock. The path routines check lengths first and hand over to one routine that may
 * create the item. The folder walk yields one entry per step, and tree deletion runs a fresh walk
 * for each subfolder.
 */
#include "inet/cache_files.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/win_helpers.h"

namespace {

// Counts characters without the NUL. strnlen capped at kLMSPathSize returns 260 for a buffer with
// no NUL, so a test against this limit refuses an unterminated path as well as a long one.
constexpr size_t kMaxPathLength = kLMSPathSize - 1;

// Called only after a failure, so a last error of 0 is turned into ERROR_GEN_FAILURE; otherwise
// the caller would take the failure for success.
int32_t LastError() {
  const DWORD err = GetLastError();
  return err == 0 ? int32_t(ERROR_GEN_FAILURE) : int32_t(err);
}

DWORD AccessMask(uint32_t permission) {
  switch (permission) {
    case kLMSFileRead: return GENERIC_READ;
    case kLMSFileWrite: return GENERIC_WRITE;
    case kLMSFileReadWrite: return GENERIC_READ | GENERIC_WRITE;
    default: return permission;
  }
}

bool SeekMethod(int16_t mode, DWORD* method) {
  switch (mode) {
    case kLMSSeekFromStart: *method = FILE_BEGIN; return true;
    case kLMSSeekFromEnd: *method = FILE_END; return true;
    case kLMSSeekFromCurrent: *method = FILE_CURRENT; return true;
    default: return false;
  }
}

// The caller must hold the record's lock and keep it through the transfer that follows, since the
// file pointer belongs to the handle and another thread could move it in between.
int32_t SeekLocked(LMSFileRecord* record, int16_t mode, uint32_t low, uint32_t high) {
  DWORD method = 0;
  if (!SeekMethod(mode, &method)) return kErrParam;
  LONG highWord = LONG(high);
  // INVALID_SET_FILE_POINTER is also a valid low half: a seek to 0x1FFFFFFFF returns 0xFFFFFFFF
  // and succeeds. Only the last error tells the two apart, so it has to be cleared beforehand.
  SetLastError(ERROR_SUCCESS);
  if (SetFilePointer(record->file, LONG(low), &highWord, method) == INVALID_SET_FILE_POINTER &&
      GetLastError() != ERROR_SUCCESS)
    return LastError();
  return 0;
}

// The system uses the OVERLAPPED until the transfer ends, so Read and Write keep it on their own
// stack and wait for completion before they return.
OVERLAPPED OverlappedAt(uint32_t low, uint32_t high, HANDLE event) {
  OVERLAPPED o{};
  o.Offset = low;
  o.OffsetHigh = high;
  o.hEvent = event;
  return o;
}

// Resets the event on every way out of an overlapped transfer.
class EventReset {
 public:
  explicit EventReset(HANDLE event) : event_(event) {}
  ~EventReset() {
    if (event_) ResetEvent(event_);
  }
  EventReset(const EventReset&) = delete;
  EventReset& operator=(const EventReset&) = delete;

 private:
  HANDLE event_;
};

bool EndsWithSeparator(const char* path, size_t length) { return length > 0 && path[length - 1] == '\\'; }

// Accepts a single path component. The colon is refused because it would introduce a drive or a
// named stream. Windows drops trailing dots and blanks, so a name made of nothing else, such as
// ".. ", is refused too, while ".a" passes at its 'a'.
bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strchr(name, '\\') || std::strchr(name, '/') || std::strchr(name, ':')) return false;
  for (const char* p = name; *p; ++p)
    if (*p != '.' && *p != ' ') return true;
  return false;  // "." and ".." (and names of dots and blanks)
}

// FindFirstFileA describes the item itself and not a link's target, so a link to a folder shows
// its reparse attribute here and is turned down.
bool IsRealFolder(const char* path) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(path, &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Recurses once per folder level. Each level adds at least a separator and one character to a path
// of at most 259, which bounds the depth. The path may point into the calling level's entry, which
// stays unchanged during the call.
int32_t DeleteTree(const char* path, bool deleteItself, bool keepGoing) {
  LMSDirIter iter;
  LMSDirIter_Init(&iter, path);
  LMSDirEntry entry;
  LMSDirEntry_Init(&entry);
  int32_t first = 0;
  // Only the folder itself is walked: its subfolders go as trees of their own.
  bool listed = false;
  while (!listed && LMSDirIter_Next(&iter, &entry)) {
    // A step without an entry marks the end of this folder's listing. Nothing is pushed on this
    // iterator, so there is no other folder to go on to.
    if (entry.found == 0) {
      listed = true;
      continue;
    }
    int32_t err = LMSDirEntry_IsFolder(&entry, 0) ? DeleteTree(entry.path, true, keepGoing) : LMSDeleteFile(entry.path);
    // Forgiven only for children. If a nested folder stays non-empty, removing its parent fails
    // with 145 as well, and so on upwards, so the top call still returns 145 when it was asked to
    // delete the folder itself.
    if (err == int32_t(ERROR_DIR_NOT_EMPTY)) err = 0;
    if (err != 0 && first == 0) first = err;
    if (err != 0 && !keepGoing) break;
  }
  // After a break the search is still open; this closes it before the early return.
  LMSDirIter_Dispose(&iter);
  if (first != 0 && !keepGoing) return first;
  if (deleteItself) {
    const int32_t err = LMSDeleteFolder(path, true);
    // The earlier error wins: when a file failed with 5 and the folder then fails with 145, the
    // caller gets 5, the cause.
    if (first == 0) first = err;
  }
  return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
int32_t LMSFileRecord_Init(LMSFileRecord* record) {
  if (record == nullptr) return kErrParam;
  // Set before anything can fail, because the failure path below runs Dispose, which looks at the
  // handle.
  record->file = INVALID_HANDLE_VALUE;
  record->overlapped = 0;
  record->lock = HostNewCriticalRegion();
  record->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  record->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (record->lock == nullptr || record->readEvent == nullptr || record->writeEvent == nullptr) {
    LMSFileRecord_Dispose(record);
    return kErrMemFull;
  }
  return 0;
}

// Clears what it releases, so a second call does nothing. No other thread may still be using the
// record, as its lock and events go away here.
void LMSFileRecord_Dispose(LMSFileRecord* record) {
  if (record == nullptr) return;
  LMSFileRecord_Close(record);
  if (record->lock) HostDisposeCriticalRegion(record->lock);
  if (record->readEvent) CloseHandle(record->readEvent);
  if (record->writeEvent) CloseHandle(record->writeEvent);
  record->lock = nullptr;
  record->readEvent = nullptr;
  record->writeEvent = nullptr;
}

// Stores the flag that Read and Write choose their path by. LMSFileRecord_OpenPath leaves that
// flag alone, so a direct caller must pass a value that agrees with the record. A handle already
// in the record is replaced without being closed, so close it first.
int32_t LMSFileRecord_Open(LMSFileRecord* record, const char* path, uint32_t permission, bool overlapped) {
  if (record == nullptr) return kErrParam;
  record->overlapped = overlapped;
  return LMSFileRecord_OpenPath(path, permission, record, overlapped);
}

int32_t LMSFileRecord_OpenPath(const char* path, uint32_t permission, LMSFileRecord* record, bool overlapped) {
  if (record == nullptr || path == nullptr) return kErrParam;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  if (overlapped) attributes |= FILE_FLAG_OVERLAPPED;
  HANDLE file = CreateFileA(path, AccessMask(permission), FILE_SHARE_READ, nullptr, OPEN_ALWAYS, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  record->file = file;
  return 0;
}

// Reads through such a record take the locked path, where a short read returns 0 and only *actual
// shows it. Because only reading is shared, the open fails while another handle has the file open
// for writing.
int32_t LMSFileRecord_OpenExistingForReading(LMSFileRecord* record, const char* path) {
  if (record == nullptr || path == nullptr) return kErrParam;
  record->overlapped = 0;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  record->file = file;
  return 0;
}

void LMSFileRecord_Close(LMSFileRecord* record) {
  if (record == nullptr || record->file == INVALID_HANDLE_VALUE || record->file == nullptr) return;
  CloseHandle(record->file);
  record->file = INVALID_HANDLE_VALUE;
}

bool LMSFileRecord_IsOpen(const LMSFileRecord* record) {
  return record != nullptr && record->file != INVALID_HANDLE_VALUE && record->file != nullptr;
}

int32_t LMSFileRecord_GetSize(LMSFileRecord* record, uint64_t* outSize) {
  if (record == nullptr || outSize == nullptr) return kErrParam;
  DWORD high = 0;
  // A file of 0x1FFFFFFFF bytes has 0xFFFFFFFF as its low half, the same as INVALID_FILE_SIZE;
  // clearing the last error first lets such a size through.
  SetLastError(ERROR_SUCCESS);
  const DWORD low = GetFileSize(record->file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return LastError();
  *outSize = (uint64_t(high) << 32) | low;
  return 0;
}

int32_t LMSFileRecord_Seek(LMSFileRecord* record, int16_t mode, uint32_t offsetLow, uint32_t offsetHigh) {
  if (record == nullptr) return kErrParam;
  HostRegionGuard guard(record->lock);
  return SeekLocked(record, mode, offsetLow, offsetHigh);
}

int32_t LMSFileRecord_Read(LMSFileRecord* record, int16_t mode, uint32_t offsetLow, uint32_t offsetHigh,
                           uint32_t count, void* buffer, uint32_t* actual) {
  if (actual) *actual = 0;
  if (record == nullptr || (buffer == nullptr && count != 0)) return kErrParam;
  DWORD done = 0;
  if (record->overlapped) {
    // The record has one read event, so only one overlapped read may be under way at a time; a
    // write has its own event and can run alongside.
    EventReset reset(record->readEvent);
    OVERLAPPED o = OverlappedAt(offsetLow, offsetHigh, record->readEvent);
    if (!ReadFile(record->file, buffer, count, &done, &o)) {
      DWORD err = GetLastError();
      // Waits for a pending read, since buffer and OVERLAPPED must stay valid until it ends. If
      // the wait reports failure, err is still ERROR_IO_PENDING and the next branch fetches the
      // real error, which may be the end of the file.
      if (err == ERROR_IO_PENDING && GetOverlappedResult(record->file, &o, &done, TRUE)) err = ERROR_SUCCESS;
      else if (err == ERROR_IO_PENDING) err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return kLMSErrShortRead;
      if (err != ERROR_SUCCESS) return int32_t(err);
    }
    if (actual) *actual = done;
    // With a 100-byte file, 50 bytes asked at 80 deliver 20 and return -2149. Asked at 100, the
    // read ends in ERROR_HANDLE_EOF above: also -2149, with *actual left at 0.
    return done < count ? kLMSErrShortRead : 0;
  }
  HostRegionGuard guard(record->lock);
  if (int32_t err = SeekLocked(record, mode, offsetLow, offsetHigh); err != 0) return err;
  if (!ReadFile(record->file, buffer, count, &done, nullptr)) return LastError();
  if (actual) *actual = done;
  return 0;
}

int32_t LMSFileRecord_Write(LMSFileRecord* record, int16_t mode, uint32_t offsetLow, uint32_t offsetHigh,
                            uint32_t count, const void* buffer, uint32_t* actual) {
  if (actual) *actual = 0;
  if (record == nullptr || (buffer == nullptr && count != 0)) return kErrParam;
  DWORD done = 0;
  if (record->overlapped) {
    EventReset reset(record->writeEvent);
    OVERLAPPED o = OverlappedAt(offsetLow, offsetHigh, record->writeEvent);
    if (!WriteFile(record->file, buffer, count, &done, &o)) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return int32_t(err);
      if (!GetOverlappedResult(record->file, &o, &done, TRUE)) return LastError();
    }
    if (actual) *actual = done;
    return 0;
  }
  HostRegionGuard guard(record->lock);
  if (int32_t err = SeekLocked(record, mode, offsetLow, offsetHigh); err != 0) return err;
  // The count is stored before the result is judged, so the caller sees it on failure too. Success
  // is not checked against count; a caller that cares compares *actual.
  const BOOL ok = WriteFile(record->file, buffer, count, &done, nullptr);
  if (actual) *actual = done;
  return ok ? 0 : LastError();
}

int32_t LMSFileRecord_ReadAt(LMSFileRecord* record, uint64_t offset, uint32_t count, void* buffer,
                             uint32_t* actual) {
  return LMSFileRecord_Read(record, kLMSSeekFromStart, uint32_t(offset), uint32_t(offset >> 32), count, buffer,
                            actual);
}

int32_t LMSFileRecord_WriteAt(LMSFileRecord* record, uint64_t offset, uint32_t count, const void* buffer,
                              uint32_t* actual) {
  return LMSFileRecord_Write(record, kLMSSeekFromStart, uint32_t(offset), uint32_t(offset >> 32), count, buffer,
                             actual);
}

int32_t LMSFileRecord_SetSize(LMSFileRecord* record, uint64_t size) {
  if (record == nullptr) return kErrParam;
  // SetEndOfFile cuts at the current file pointer, so the seek and the cut must happen under one
  // lock. The pointer is left at the new end.
  HostRegionGuard guard(record->lock);
  if (int32_t err = SeekLocked(record, kLMSSeekFromStart, uint32_t(size), uint32_t(size >> 32)); err != 0) return err;
  return SetEndOfFile(record->file) ? 0 : LastError();
}

int32_t LMSDeleteFile(const char* path) {
  if (path == nullptr) return kErrParam;
  return DeleteFileA(path) ? 0 : LastError();
}

// The flag has no effect: RemoveDirectoryA removes empty folders only and fails with 145 on
// others.
int32_t LMSDeleteFolder(const char* path, bool) {
  if (path == nullptr) return kErrParam;
  return RemoveDirectoryA(path) ? 0 : LastError();
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
int32_t LMSFindUserCacheFolder(int32_t, FourCC folderType, bool create, char* outPath) {
  if (outPath == nullptr) return kErrParam;
  outPath[0] = '\0';
  char folder[kHostFolderPathSize] = {};
  int16_t volume = 0;
  int32_t directory = 0;
  if (LMSErr err = HostFindSpecialFolder(0, folderType, create ? 1 : 0, &volume, &directory, folder); err != 0)
    return err;
  return LMSCopyPathChecked(folder, 0, outPath);
}

int32_t LMSPathAppendSeparator(char* path) {
  if (path == nullptr) return kErrParam;
  const size_t length = strnlen(path, kLMSPathSize);
  if (length >= kLMSPathSize) return kLMSErrPathTooLong;
  if (EndsWithSeparator(path, length)) return 0;
  // A path of 258 characters still takes the separator; one of 259 fits only if it already ends
  // with it.
  if (length + 1 > kMaxPathLength) return kLMSErrPathTooLong;
  path[length] = '\\';
  path[length + 1] = '\0';
  return 0;
}

int32_t LMSJoinPath(const char* base, const char* name, uint32_t flags, char* outPath) {
  if (base == nullptr || outPath == nullptr) return kErrParam;
  if (!IsPlainName(name)) return kErrParam;
  const size_t baseLength = strnlen(base, kLMSPathSize);
  const size_t nameLength = strnlen(name, kLMSPathSize);
  const size_t separator = EndsWithSeparator(base, baseLength) ? 0 : 1;
  if (baseLength + separator + nameLength > kMaxPathLength) return kLMSErrPathTooLong;
  // Built in a local buffer, so outPath may be the same buffer as base or name. On a refusal
  // outPath is untouched. A 250-character base without a separator leaves room for a name of 8:
  // 250 + 1 + 8 = 259.
  char joined[kLMSPathSize];
  std::memcpy(joined, base, baseLength);
  if (separator) joined[baseLength] = '\\';
  std::memcpy(joined + baseLength + separator, name, nameLength);
  joined[baseLength + separator + nameLength] = '\0';
  std::memcpy(outPath, joined, baseLength + separator + nameLength + 1);
  return LMSCreatePathItem(outPath, flags);
}

int32_t LMSCreatePathItem(const char* path, uint32_t flags) {
  if (path == nullptr) return kErrParam;
  // Only bits 0x100 and 0x1 are tested; the 0x200 in kLMSMakeFolder and kLMSMakeFile changes
  // nothing here.
  if (!(flags & kLMSPathCreate)) return 0;
  if (flags & kLMSPathFolder) {
    // Creates first and looks afterwards, so another process making the same folder meanwhile does
    // no harm. ERROR_ALREADY_EXISTS is also the answer when a file has that name, hence the check
    // for a real folder.
    if (CreateDirectoryA(path, nullptr)) return 0;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return int32_t(err);
    return IsRealFolder(path) ? 0 : int32_t(ERROR_DIRECTORY);
  }
  // CREATE_NEW never opens or empties an existing file, so content already stored under this name
  // survives.
  HANDLE file = CreateFileA(path, GENERIC_ALL, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ? 0 : int32_t(err);
  }
  CloseHandle(file);
  return 0;
}

int32_t LMSCopyPathChecked(const char* path, uint32_t flags, char* outPath) {
  if (path == nullptr || outPath == nullptr) return kErrParam;
  const size_t length = strnlen(path, kLMSPathSize);
  if (length > kMaxPathLength) return kLMSErrPathTooLong;
  // memmove, because both arguments may lie in the same buffer.
  std::memmove(outPath, path, length + 1);
  return LMSCreatePathItem(outPath, flags);
}

// Copies all 260 bytes whatever the string's length, so both sides must be full path buffers; a
// shorter source would be read past its end.
void LMSCopyPath(const char* from, char* to) {
  if (from == nullptr || to == nullptr) return;
  std::memmove(to, from, kLMSPathSize);
  to[kLMSPathSize - 1] = '\0';
}

int32_t LMSPathFromFileRef(const HostFileRef* ref, uint32_t flags, char* outPath) {
  if (ref == nullptr || outPath == nullptr) return kErrParam;
  HostFileSpec spec{};
  if (LMSErr err = HostFileRefToSpec(ref, &spec); err != 0) return err;
  const size_t length = spec.name[0];
  // The name carries its length in front and may hold a NUL. Copied as a C string it would end
  // there and name a different item, so it is refused.
  if (length > kMaxPathLength || std::memchr(spec.name + 1, '\0', length) != nullptr) return kLMSErrPathTooLong;
  std::memcpy(outPath, spec.name + 1, length);
  outPath[length] = '\0';
  return LMSCreatePathItem(outPath, flags);
}

// ---------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------
void LMSDirIter_Init(LMSDirIter* iter, const char* folderPath) {
  if (iter == nullptr) return;
  iter->done = false;
  iter->pending = nullptr;
  iter->search = INVALID_HANDLE_VALUE;
  iter->started = false;
  iter->ended = false;
  iter->pattern[0] = '\0';
  if (folderPath == nullptr || LMSCopyPathChecked(folderPath, 0, iter->pattern) != 0 ||
      LMSPathAppendSeparator(iter->pattern) != 0 || strnlen(iter->pattern, kLMSPathSize) + 1 > kMaxPathLength) {
    iter->done = true;
    return;
  }
  std::strcat(iter->pattern, "*");
}

void LMSDirIter_Dispose(LMSDirIter* iter) {
  if (iter == nullptr) return;
  if (iter->search != INVALID_HANDLE_VALUE) FindClose(iter->search);
  iter->search = INVALID_HANDLE_VALUE;
  while (LMSDirPendingBlock* block = iter->pending) {
    iter->pending = block->next;
    LMSDisposePtr(reinterpret_cast<Ptr>(block));
  }
  iter->done = true;
}

void LMSDirEntry_Init(LMSDirEntry* entry) {
  if (entry == nullptr) return;
  std::memset(entry, 0, sizeof *entry);
  entry->capacity = 1;
}

namespace {

// Takes the folder pushed last into the pattern; false when none is left.
bool PopPending(LMSDirIter* iter) {
  while (LMSDirPendingBlock* block = iter->pending) {
    if (block->used == 0) {
      iter->pending = block->next;
      LMSDisposePtr(reinterpret_cast<Ptr>(block));
      continue;
    }
    const char* folder = block->paths[--block->used];
    const size_t length = strnlen(folder, kLMSPathSize);
    if (length + 2 > kMaxPathLength) continue;  // (pushed paths are checked already)
    std::memcpy(iter->pattern, folder, length);
    std::memcpy(iter->pattern + length, "\\*", 3);
    return true;
  }
  return false;
}

// Fills the entry from the find data; false when its path would not fit.
bool FillEntry(const LMSDirIter* iter, const WIN32_FIND_DATAA& data, LMSDirEntry* entry) {
  const size_t folderLength = strnlen(iter->pattern, kLMSPathSize) - 1;  // keeps the '\'
  const size_t nameLength = strnlen(data.cFileName, MAX_PATH);
  if (folderLength + nameLength > kMaxPathLength) return false;
  entry->data = data;
  std::memcpy(entry->path, iter->pattern, folderLength);
  std::memcpy(entry->path + folderLength, data.cFileName, nameLength);
  entry->path[folderLength + nameLength] = '\0';
  entry->found = 1;
  return true;
}

}  // namespace

bool LMSDirIter_Next(LMSDirIter* iter, LMSDirEntry* entry) {
  if (iter == nullptr || entry == nullptr) return false;
  entry->found = 0;
  if (iter->done) return false;
  // The next folder is taken one step after the end of a listing, so a push made in response to
  // that end still counts. Once done is set, later pushes are not visited.
  if (iter->ended) {
    if (!PopPending(iter)) {
      iter->done = true;
      return false;
    }
    iter->ended = false;
    iter->started = false;
  }
  WIN32_FIND_DATAA data;
  for (;;) {
    bool got;
    if (!iter->started) {
      iter->started = true;
      // A folder that can't be searched looks like an empty one: the step returns true without an
      // entry.
      iter->search = FindFirstFileA(iter->pattern, &data);
      got = iter->search != INVALID_HANDLE_VALUE;
    } else {
      got = FindNextFileA(iter->search, &data) != FALSE;
    }
    if (!got) break;
    // Without this, DeleteTree would descend into the folder itself and its parent.
    if (IsDotName(data.cFileName)) continue;
    // An entry whose path would exceed 259 characters is passed over silently and the search goes
    // on.
    if (FillEntry(iter, data, entry)) return true;
  }
  if (iter->search != INVALID_HANDLE_VALUE) FindClose(iter->search);
  iter->search = INVALID_HANDLE_VALUE;
  iter->ended = true;
  return true;
}

bool LMSDirEntry_IsFolder(const LMSDirEntry* entry, uint32_t index) {
  // found is at most 1, so 0 is the only index that can pass, and only after a step that gave an
  // entry.
  if (entry == nullptr || index >= entry->found) return false;
  const DWORD attributes = entry->data.dwFileAttributes;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

int32_t LMSDirEntry_Path(const LMSDirEntry* entry, uint32_t index, char* outPath) {
  if (entry == nullptr || outPath == nullptr) return kErrParam;
  if (index >= entry->found) return kLMSErrNoEntry;
  LMSCopyPath(entry->path, outPath);
  return 0;
}

int32_t LMSDirIter_PushSubfolder(LMSDirIter* iter, const LMSDirEntry* entry) {
  if (iter == nullptr || entry == nullptr || entry->found == 0) return kErrParam;
  // Leaves room for the "\*" that PopPending adds, so no pushed folder is dropped there. Whether
  // the entry is a folder is not checked; the caller must test LMSDirEntry_IsFolder first, which
  // also keeps links out of the walk.
  if (strnlen(entry->path, kLMSPathSize) + 2 > kMaxPathLength) return kLMSErrPathTooLong;
  LMSDirPendingBlock* block = iter->pending;
  if (block == nullptr || block->used == block->capacity) {
    LMSErr err = 0;
    // The 21st path gets a new block on top of the full one. The memory is requested cleared
    // because used must start at 0.
    auto* fresh = reinterpret_cast<LMSDirPendingBlock*>(LMSNewPtr(sizeof(LMSDirPendingBlock), kLMSAllocClear, &err));
    if (fresh == nullptr) return kErrMemFull;
    fresh->capacity = 20;
    fresh->next = block;
    iter->pending = block = fresh;
  }
  LMSCopyPath(entry->path, block->paths[block->used++]);
  return 0;
}

int32_t LMSDeleteFolderTree(const char* path, bool deleteItself) { return DeleteTree(path, deleteItself, false); }

int32_t LMSDeleteFolderTreeKeepGoing(const char* path, bool deleteItself) {
  return DeleteTree(path, deleteItself, true);
}

// Flags 0 only turn the reference into a path and create nothing. The deletion stops at the first
// error.
int32_t LMSDeleteFileRefTree(const HostFileRef* ref, bool deleteItself) {
  char path[kLMSPathSize];
  if (int32_t err = LMSPathFromFileRef(ref, 0, path); err != 0) return err;
  return DeleteTree(path, deleteItself, false);
}

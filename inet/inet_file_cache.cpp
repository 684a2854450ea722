/*
 * Keeps one on-disk cache file for each URL and kind within a cache group, handing the same
 * reference-counted object to whoever asks while it is open. Opening takes a complete file
 * read-only; otherwise it starts the file over for writing, and falls back to the temporary folder
 * when the cache folder cannot be used. Writes put metadata and header in the file first, then
 * content, and advance a count of available bytes that readers compare with the content length.
 * The group's lock guards the object list and the closing of files, the file record's lock guards
 * the state of one object, and where both are held the group's is taken first. The last release
 * closes the file and decides whether it stays on disk; the rest walks and trims the table of
 * contents.
 */
#include "inet/inet_file_cache.h"

#include <cstring>
#include <new>
#include <string>

#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/prefs.h"
#include "core/win_helpers.h"
#include "inet/cache_freshness.h"
#include "inet/cache_helper.h"
#include "inet/cache_naming.h"
#include "inet/cache_toc.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"

namespace {

constexpr uint32_t kPointerSize = sizeof(void*);
constexpr FourCC kInet = FCC("inet");
constexpr FourCC kCach = FCC("cach");

#define CACHE_LOG(object, ...)                                                          \
  do {                                                                                  \
    if ((object)->log != nullptr) LMSLogPrintf((object)->log, kLMSLogLineEnd, __VA_ARGS__); \
  } while (0)
// The do/while wrapper makes the macro a single statement, so it can be the body of an if without
// braces, as in OpenExisting.
#define CACHE_DETAIL(object, ...)                      \
  do {                                                 \
    if ((object)->detail) CACHE_LOG(object, __VA_ARGS__); \
  } while (0)

// The general network log wins and turns detail on by itself; the cache log has a separate
// preference for detail. With neither preference set the log stays null and both macros print
// nothing.
void AttachLog(LMSInetFileCache* object) {
  if (HasBooleanPref("lms_inet_log")) {
    LMSFindOrNewLogByID(kInet, true, &object->log);
    object->detail = true;
  } else if (HasBooleanPref("lms_cache_log")) {
    LMSNewLog("cach", kLMSLogLineEnd, &object->log);
    object->detail = HasBooleanPref("lms_cache_log_open");
  }
}

// A fresh header and metadata container for the object's URL.
int32_t ResetHeaderAndMeta(LMSInetFileCache* object) {
  LMSInetFileCacheState& s = object->state;
  LMSCacheFileHeader_Init(s.expectedKind, &s.header);
  s.headerDirty = false;
  if (s.meta) HostDisposeAtomContainer(s.meta);
  // Cleared before a new container is made, so that a failure there does not leave a disposed
  // pointer for FreeObject to dispose again.
  s.meta = nullptr;
  // A new container counts as unsaved, which makes the first WriteData put it into the file ahead
  // of the content.
  s.metaDirty = true;
  s.available.store(0);
  s.complete = false;
  return LMSCacheFileMeta_New(object->url, object->urlLength, &s.meta);
}

// The header sits at offset 0 of the file. An object that is not open for writing gets 0 back and
// keeps its dirty flag, so callers need not check the mode themselves.
int32_t FlushHeader(LMSInetFileCache* object) {
  LMSInetFileCacheState& s = object->state;
  if (!s.openForWriting) return 0;
  const uint64_t zero = 0;
  const int32_t err = LMSCacheFileHeader_Write(&s.file, &zero, &s.header);
  if (err == 0) s.headerDirty = false;
  return err;
}

// Writes the metadata and the header together, which is why success clears both flags. After an
// error both stay set, and the next WriteData tries again.
int32_t FlushMeta(LMSInetFileCache* object) {
  LMSInetFileCacheState& s = object->state;
  if (!s.openForWriting) return 0;
  const int32_t err = LMSCacheFile_WriteMetaAndHeader(&s.file, &s.header, s.meta);
  if (err == 0) {
    s.metaDirty = false;
    s.headerDirty = false;
  }
  return err;
}

// Opens the path as a cache file that may exist already (see the header).
int32_t OpenExisting(LMSInetFileCache* object, const char* path) {
  LMSInetFileCacheState& s = object->state;
  LMSFileRecord_Close(&s.file);
  s.openForWriting = false;
  // Copies the full kLMSPathSize bytes, so the caller must pass a whole path buffer and not a
  // shorter string. CloseDataFile later deletes the file by this copy.
  std::memcpy(s.path, path, kLMSPathSize);
  // Read access comes first because a complete file needs no more; write access is asked for only
  // further down.
  if (int32_t err = LMSFileRecord_Open(&s.file, path, kLMSFileRead, false); err != 0) return err;
  // Read into a local, so a file that is rejected leaves the object's own header as it was.
  LMSCacheFileHeader header;
  int32_t err = LMSCacheFileHeader_Read(&s.file, false, &header);
  if (err == kLMSCacheErrEmpty) {
    err = 0;  // an empty file is a new one
  } else if (err != 0) {
    LMSFileRecord_Close(&s.file);
    return err;
  } else if (header.kind != s.expectedKind) {
    LMSFileRecord_Close(&s.file);
    return kLMSCacheErrBadFormat;
  } else if (LMSCacheFileHeader_IsExpired(&header)) {
    LMSFileRecord_Close(&s.file);
    return kLMSCacheErrExpired;
  } else if (header.metadataLength > 0) {
    HostAtomContainer meta = nullptr;
    err = LMSCacheFileMeta_Read(&s.file, &header.metadataOffset, &header.metadataLength, &meta);
    // The path is only derived from the URL, so the URL stored in the metadata has to confirm that
    // the file belongs to this one.
    if (err == 0 && !LMSCacheFileMeta_MatchesURL(meta, object->url, object->urlLength)) err = kLMSCacheErrBadFormat;
    uint64_t size = 0;
    if (err == 0) err = LMSFileRecord_GetSize(&s.file, &size);
    if (err != 0) {
      if (meta) HostDisposeAtomContainer(meta);
      LMSFileRecord_Close(&s.file);
      // Running out of memory keeps its own code because a bad format makes OpenFile delete the
      // file, and a lack of memory says nothing about the file.
      return err == kErrMemFull ? err : kLMSCacheErrBadFormat;
    }
    if (s.meta) HostDisposeAtomContainer(s.meta);
    s.meta = meta;
    s.metaDirty = false;
    s.header = header;
    // Available counts content bytes only: a file of 5300 bytes whose data starts at 300 has 5000.
    // With a content length of 5000 it is complete; with 8000 it is partial and starts over below.
    s.available.store(size - header.dataOffset);
    if (header.contentLength == kLMSCacheUnknownLength) {
      CACHE_DETAIL(object, "file cache: contentLength == -1, need to open for write");
    } else if (size - header.dataOffset >= header.contentLength) {
      CACHE_DETAIL(object, "file cache: dataFileSize (%lld) >= contentLength (%lld)",
                   (long long)(size - header.dataOffset), (long long)header.contentLength);
      // The file stays open read-only with openForWriting false, so later WriteData calls change
      // nothing in it.
      s.complete = true;
      return 0;
    }
  }
  // Reached by an empty file, one without metadata, one of unknown length and a partial one. The
  // read-only handle is closed before the same path is opened for writing.
  LMSFileRecord_Close(&s.file);
  err = LMSFileRecord_Open(&s.file, path, kLMSFileReadWrite, false);
  if (err != 0) {
    // In the cache folder this error sends OpenFile on to the temporary folder, so a file held by
    // another process does not prevent the download.
    if (err == int32_t(ERROR_SHARING_VIOLATION))
      CACHE_DETAIL(object, "file cache: err %ld trying to open the file with write permission (another process has it open?)",
                   long(err));
    LMSFileRecord_Close(&s.file);
    return err;
  }
  s.openForWriting = true;
  // A partial file is not resumed (the download starts again at 0): it
  // starts over, so no reader is served old bytes beyond the new ones.
  err = LMSFileRecord_SetSize(&s.file, 0);
  // Also discards the header, metadata and available count that may have been taken from the old
  // file above, since its content has just been cut off.
  if (err == 0) err = ResetHeaderAndMeta(object);
  if (err != 0) {
    LMSFileRecord_Close(&s.file);
    s.openForWriting = false;
  }
  return err;
}

// Tries the cache folder first, with one retry after deleting a malformed or expired file, then
// the temporary folder. Temporary objects and a disabled cache go straight to the second step. The
// result is that of the last attempt.
int32_t OpenFile(LMSInetFileCache* object, const char* folder, bool temporary) {
  LMSInetFileCacheState& s = object->state;
  int32_t err = kErrParam;
  bool tried = false;
  if (!temporary && !LMSCacheSizePrefs_IsCacheDisabled()) {
    tried = true;
    char path[kLMSPathSize];
    err = LMSCacheFilePathForURL(object->url, object->urlLength, folder, true, path);
    if (err == 0) err = OpenExisting(object, path);
    // Only these two errors justify deleting the file. Others, such as a sharing violation, leave
    // it in place and go on to the temporary folder.
    if (err == kLMSCacheErrBadFormat || err == kLMSCacheErrExpired) {
      CACHE_DETAIL(object, err == kLMSCacheErrBadFormat
                               ? "file cache: invalid file format problem opening the file - deleting and reopening"
                               : "file cache: cache file has expired - deleting and reopening");
      ResetHeaderAndMeta(object);
      LMSDeleteFile(path);
      err = LMSCacheFilePathForURL(object->url, object->urlLength, folder, true, path);
      // There is no second retry: if this fails too, for whatever reason, the temporary folder is
      // next.
      if (err == 0) err = OpenExisting(object, path);
    }
  }
  if (!tried || err != 0) {
    CACHE_DETAIL(object, "file cache: trying to use temp dir");
    // The failed attempt may have loaded the old file's state before it was refused write access,
    // for instance 2000 available bytes of 5000. Those must not be counted for the new file.
    err = ResetHeaderAndMeta(object);
    char path[kLMSPathSize];
    if (err == 0) err = LMSCacheTempFilePathForURL(object->url, object->urlLength, folder, true, path);
    if (err == 0) {
      // Makes 'pers' answer false and CloseDataFile delete the file, even if the object was not
      // opened as temporary.
      s.inTempFolder = true;
      err = OpenExisting(object, path);
    }
  }
  const uint64_t available = s.available.load();
  CACHE_LOG(object, "file cache: dataSize=%lld, contentlength=%lld, diff=%lld, err=%ld", (long long)available,
            (long long)s.header.contentLength, (long long)(available - s.header.contentLength), long(err));
  return err;
}

// Must run after the group's lock has been left, because the last step gives up the object's
// reference to the group that owns the lock. The file should already have been through
// CloseDataFile, which needs that lock.
void FreeObject(LMSInetFileCache* object) {
  LMSInetFileCacheState& s = object->state;
  LMSFileRecord_Dispose(&s.file);
  if (s.meta) HostDisposeAtomContainer(s.meta);
  CStr_Free(object->url);
  if (object->log) LMSLogRelease(object->log);
  CacheHelper_Release(object->helper);
  LMSInetCacheGroup_Release(object->group);
  delete object;
}

// Closes the file, deleting it when it is not to stay (the group lock held).
void CloseDataFile(LMSInetFileCache* object) {
  LMSInetFileCacheState& s = object->state;
  HostRegionGuard guard(s.file.lock);
  // Besides temporary files, one opened for writing that received no content is removed, so a
  // download that failed before its first byte leaves no file behind.
  const bool remove = s.temporary || s.inTempFolder || (s.openForWriting && s.available.load() == 0);
  // Header and metadata set after the last data reach the file too.
  if (!remove && s.openForWriting) {
    // The metadata flush writes the header as well, so the header needs its own flush only when
    // the metadata is unchanged.
    if (s.metaDirty) {
      FlushMeta(object);
    } else if (s.headerDirty) {
      FlushHeader(object);
    }
  }
  // Noted before closing, because only a file this object had open may be deleted. After a failed
  // open, s.path can still name a cache file that another process is using.
  const bool wasOpen = LMSFileRecord_IsOpen(&s.file);
  LMSFileRecord_Close(&s.file);
  if (wasOpen && remove) LMSDeleteFile(s.path);
}

// The folder of the group, made again when it went (a whole-cache clear).
int32_t GroupFolder(LMSInetCacheGroup* group, char* out) {
  // The default group's folder is looked up on each call, while other groups keep a fixed folder
  // of their own.
  if (group->isDefault) return LMSCacheFolderPath(true, out);
  return LMSCopyPathChecked(group->folder, kLMSMakeFolder, out);
}

// ---- table walks --------------------------------------------------------------

int32_t WalkDelete(void*, const char* url) {
  // The walk passes no group, so entries are deleted from the default group whatever group the
  // object that started the walk belongs to.
  LMSInetCacheGroup* group = nullptr;
  if (LMSInetCacheGroup_GetDefault(&group) != 0 || group == nullptr) return -1;
  return LMSInetCacheGroup_DeleteEntry(group, url, uint32_t(std::strlen(url)), false);
}

// Returns false and leaves outTime alone when the URL has no readable cache file. The exact size
// matters, since ReadURLHeader copies the header only when it matches.
bool WalkCreationTime(void*, const char* url, double* outTime) {
  LMSCacheFileHeader header;
  if (LMSInetFileCache_ReadURLHeader(url, uint32_t(std::strlen(url)), &header, sizeof header) != 0) return false;
  *outTime = header.creationTime;
  return true;
}

void WalkLog(void* context, const char* line) {
  // The context is the object given to LMSInetFileCache_Find, which may be null or have no log.
  auto* object = static_cast<LMSInetFileCache*>(context);
  if (object != nullptr && object->log != nullptr) LMSLogCString(object->log, line, 0);
}

// Looks at the first byte only: a nonzero one is true, and a larger value is accepted. Null or
// size 0 fails without touching the output.
bool ReadBool(uint32_t size, const void* value, bool* out) {
  if (value == nullptr || size < 1) return false;
  *out = *static_cast<const uint8_t*>(value) != 0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open and release
// ---------------------------------------------------------------------------
int32_t LMSInetFileCache_Open(LMSInetCacheGroup* group, const char* url, uint32_t length, FourCC kind, bool create,
                              bool temporary, LMSInetFileCache** outObject) {
  if (outObject == nullptr || url == nullptr) return kErrParam;
  *outObject = nullptr;
  if (group == nullptr) {
    if (int32_t err = LMSInetCacheGroup_GetDefault(&group); err != 0) return err;
  }
  // The redacted form is what gets stored, compared and turned into a path. URLs that differ only
  // in what redaction removes therefore share one object, and ReadURLHeader has to redact in the
  // same way to find the file.
  const std::string redacted = LMSRedactForLog(std::string_view(url, length));
  LMSInetFileCache* failed = nullptr;  // freed once the group lock is left
  const int32_t result = [&]() -> int32_t {
    // Search and creation share one hold of the lock, so two threads asking for the same URL
    // cannot both create an object and open the same file.
    HostRegionGuard guard(group->lock);
    for (LMSInetFileCache* o = group->objects; o != nullptr; o = o->next) {
      // Kind and URL decide the match; the temporary argument does not. An object found here keeps
      // the setting it has.
      if (o->kind == kind && LMSCacheURLEqual(o->url, o->urlLength, redacted.data(), uint32_t(redacted.size()))) {
        o->refCount.fetch_add(1);
        *outObject = o;
        return 0;
      }
    }
    if (!create) return kLMSCacheErrNoObject;
    char folder[kLMSPathSize];
    if (int32_t err = GroupFolder(group, folder); err != 0) return err;
    auto* object = new (std::nothrow) LMSInetFileCache{};
    if (object == nullptr) return kErrMemFull;
    // This reference is the caller's. The list holds none, so an object leaves the list when its
    // last user releases it.
    object->refCount.store(1);
    LMSInetCacheGroup_Retain(group);
    object->group = group;
    object->kind = kind;
    object->urlLength = uint32_t(redacted.size());
    // From here each step runs only while err is 0, so that one block further down cleans up after
    // whichever step failed.
    int32_t err = CStr_NewFromBytes(redacted.data(), object->urlLength, &object->url);
    AttachLog(object);
    LMSInetFileCacheState& s = object->state;
    s.expectedKind = kind;
    s.temporary = temporary;
    if (err == 0) err = LMSFileRecord_Init(&s.file);
    if (err == 0) err = ResetHeaderAndMeta(object);
    if (err == 0) err = OpenFile(object, folder, temporary);
    if (err != 0) {
      // Closing needs the group lock and so happens here, while freeing has to wait until the
      // lambda has returned and the guard is gone.
      CloseDataFile(object);
      failed = object;
      return err;
    }
    CacheHelper_Retain(group->helper);
    object->helper = group->helper;
    // Linked only after the file is open, so a search of the list cannot return an object whose
    // setup failed.
    object->next = group->objects;
    group->objects = object;
    ++group->objectCount;
    *outObject = object;
    return 0;
  }();
  if (failed != nullptr) FreeObject(failed);
  return result;
}

void LMSInetFileCache_Retain(LMSInetFileCache* object) {
  if (object != nullptr) object->refCount.fetch_add(1);
}

void LMSInetFileCache_Release(LMSInetFileCache* object) {
  if (object == nullptr) return;
  LMSInetCacheGroup* group = object->group;
  {
    HostRegionGuard guard(group->lock);
    // The count drops under the group lock so that Open cannot find the object between its last
    // release and its removal from the list. fetch_sub returns the old value: 2 means another user
    // remains, 1 means this was the last.
    if (object->refCount.fetch_sub(1) != 1) return;
    // Walks the links rather than the objects, so the head and a middle entry are unlinked by the
    // same assignment.
    LMSInetFileCache** link = &group->objects;
    while (*link != nullptr && *link != object) link = &(*link)->next;
    if (*link != nullptr) {
      *link = object->next;
      --group->objectCount;
    }
    // Still under the group lock, so an Open of the same URL waits until this file is closed and,
    // if need be, deleted.
    CloseDataFile(object);
  }
  FreeObject(object);
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------
int32_t LMSInetFileCache_ReadData(LMSInetFileCache* object, const uint64_t* offset, uint32_t count, void* buffer) {
  if (object == nullptr || offset == nullptr) return kErrParam;
  LMSInetFileCacheState& s = object->state;
  // The same lock is held for writes and header changes, so a read does not meet a half-updated
  // header or a moved file position.
  HostRegionGuard guard(s.file.lock);
  return LMSCacheFile_ReadData(&s.file, &s.header, offset, count, buffer, nullptr);
}

int32_t LMSInetFileCache_WriteData(LMSInetFileCache* object, const uint64_t* offset, uint32_t count,
                                   const void* buffer) {
  if (object == nullptr || offset == nullptr) return kErrParam;
  LMSInetFileCacheState& s = object->state;
  HostRegionGuard guard(s.file.lock);
  // Reports success and drops the bytes when the file is not open for writing, as with one found
  // complete. The caller cannot tell this from a real write by the result.
  if (!s.openForWriting) return 0;
  if (s.metaDirty) {
    if (int32_t err = FlushMeta(object); err != 0) return err;
  }
  if (int32_t err = LMSCacheFile_WriteData(&s.file, &s.header, offset, count, buffer); err != 0) return err;
  // Available is the highest end written, not a sum: 4096 bytes at 0 and 1000 at 4096 give 5096,
  // and rewriting 100 bytes at 0 leaves it there. A gap would count as available, so writes must
  // arrive without holes. It moves only after the write succeeded.
  const uint64_t end = *offset + count;
  if (end > s.available.load()) s.available.store(end);
  return 0;
}

// Takes ownership of the chain and frees it on success and failure alike, so the caller must not
// use it afterwards. A null chain gives kErrParam.
int32_t LMSInetFileCache_WriteChain(LMSInetFileCache* object, const uint64_t* offset, MsgBlock* chain) {
  int32_t err = kErrParam;
  if (chain != nullptr) err = LMSInetFileCache_WriteData(object, offset, MsgBlock_Length(chain), chain->rptr);
  MsgBlock_FreeChain(chain);
  return err;
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
int32_t LMSInetFileCache_GetPropertyInfo(LMSInetFileCache* object, FourCC propertyClass, FourCC id, FourCC* outType,
                                         uint32_t* outSize, uint32_t* outFlags) {
  if (object == nullptr) return kErrParam;
  struct Row {
    FourCC cls, id, type;
    uint32_t size, flags;
  };
  // The answers come from this fixed table and not from the object's state, so a listed property
  // can still have no value when it is read.
  static const Row kRows[] = {
      {kInet, FCC("done"), FCC("bool"), 1, kLMSPropertyGettable},
      {kInet, FCC("avlb"), FCC("comp"), 8, kLMSPropertyGettable},
      {kInet, FCC("clen"), FCC("comp"), 8, kLMSPropertyGettable},
      {kInet, FCC("hedr"), FCC("pndt"), kPointerSize, kLMSPropertyGettable},
      {kInet, FCC("mdti"), 0, sizeof(LMSCacheMetaItemValue), kLMSPropertyGettable},
      {kCach, FCC("pers"), FCC("bool"), 1, kLMSPropertyGettable},
      {kCach, FCC("data"), FCC("pndr"), kPointerSize, kLMSPropertyGettable},
      {kCach, FCC("clea"), FCC("pndr"), kPointerSize, kLMSPropertySettable},
      {kCach, FCC("savc"), FCC("pnst"), kPointerSize, kLMSPropertySettable},
  };
  for (const Row& r : kRows) {
    if (r.cls != propertyClass || r.id != id) continue;
    if (outType) *outType = r.type;
    if (outSize) *outSize = r.size;
    if (outFlags) *outFlags = r.flags;
    return 0;
  }
  return kLMSCacheErrUnknownProperty;
}

int32_t LMSInetFileCache_GetProperty(LMSInetFileCache* object, FourCC propertyClass, FourCC id, uint32_t size,
                                     void* value, uint32_t* outSize) {
  if (object == nullptr) return kErrParam;
  LMSInetFileCacheState& s = object->state;
  // A buffer larger than needed is fine and outSize tells how much was filled. One that is too
  // small gets an error and no partial value.
  auto answer = [&](const void* bytes, uint32_t length) -> int32_t {
    if (value == nullptr || size < length) return kLMSCacheErrWrongSize;
    std::memcpy(value, bytes, length);
    if (outSize) *outSize = length;
    return 0;
  };
  if (propertyClass == kInet) {
    HostRegionGuard guard(s.file.lock);
    const uint64_t available = s.available.load();
    const uint64_t length = s.header.contentLength;
    switch (id) {
      case FCC("done"): {
        // An unknown length is not done, however much has arrived. A length of 0 is done at once,
        // with 0 bytes available.
        const uint8_t done = length != kLMSCacheUnknownLength && available >= length;
        return answer(&done, 1);
      }
      case FCC("avlb"): return answer(&available, 8);
      case FCC("clen"):
        // The marker for an unknown length is reported as a missing item, so callers do not take
        // it for a huge size.
        if (length == kLMSCacheUnknownLength) return kLMSCacheErrNoItem;
        return answer(&length, 8);
      case FCC("hedr"): {
        PNDataRef data = nullptr;
        // Checked before copying, because a refusal by answer afterwards would leave the copied
        // data with nobody to release it. The 'mime' case does the same for its text.
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        if (int32_t err = LMSCacheFileMeta_CopyItemData(s.meta, FCC("hedr"), &data); err != 0) return err;
        return answer(&data, kPointerSize);
      }
      case FCC("mdti"): {
        if (value == nullptr || size < sizeof(LMSCacheMetaItemValue)) return kLMSCacheErrWrongSize;
        // The value goes both ways: the caller sets the type of the item wanted and gets its data
        // back. Data is nulled first so that a failed lookup does not leave an old pointer there.
        auto* item = static_cast<LMSCacheMetaItemValue*>(value);
        item->data = nullptr;
        if (int32_t err = LMSCacheFileMeta_CopyItemData(s.meta, item->type, &item->data); err != 0) return err;
        if (outSize) *outSize = sizeof(LMSCacheMetaItemValue);
        return 0;
      }
      case FCC("mime"): {
        char* text = nullptr;
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        if (int32_t err = LMSCacheFileMeta_CopyItemCString(s.meta, FCC("mime"), &text); err != 0) return err;
        return answer(&text, kPointerSize);
      }
      default: return kLMSCacheErrUnknownProperty;
    }
  }
  if (propertyClass == kCach) {
    // The file lock is taken in 'pers' alone. 'data' walks the whole table of contents, which
    // concerns other URLs' files too, and so runs without holding this object's lock.
    switch (id) {
      case FCC("pers"): {
        HostRegionGuard guard(s.file.lock);
        const uint8_t persistent = !(s.temporary || s.inTempFolder);
        return answer(&persistent, 1);
      }
      case FCC("data"): {
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        PNDictionaryRef table = nullptr;
        LMSInetFileCache_Find(object, nullptr, nullptr, &table, false);
        if (table == nullptr) return kLMSCacheErrNoItem;
        // The dictionary passes to the caller, who has to release it; Find releases it itself only
        // when nobody asked for it.
        return answer(&table, kPointerSize);
      }
      default: return kLMSCacheErrUnknownProperty;
    }
  }
  return kLMSCacheErrUnknownProperty;
}

int32_t LMSInetFileCache_SetProperty(LMSInetFileCache* object, FourCC propertyClass, FourCC id, uint32_t size,
                                     const void* value) {
  if (object == nullptr) return kErrParam;
  LMSInetFileCacheState& s = object->state;
  if (propertyClass == kInet) {
    HostRegionGuard guard(s.file.lock);
    switch (id) {
      case FCC("clen"): {
        if (value == nullptr || size < 8) return kLMSCacheErrWrongSize;
        uint64_t length = 0;
        std::memcpy(&length, value, 8);
        const bool wasUnknown = s.header.contentLength == kLMSCacheUnknownLength;
        s.header.contentLength = length;
        s.headerDirty = true;
        // A first length that comes before any content waits for the first write, which saves the
        // header anyway. A later one is written at once: if 7300 bytes arrived with the length
        // unknown and it is then set to 7300, no further write may follow to carry it.
        if (!(s.available.load() == 0 && wasUnknown)) return FlushHeader(object);
        return 0;
      }
      case FCC("hedr"): {
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        PNDataRef data = *static_cast<const PNDataRef*>(value);
        if (data == nullptr) return kErrParam;
        const double now = HostPNAbsoluteTimeGetCurrent();
        // Creation time is the moment the response headers are set, and the expiry is worked out
        // from the same instant.
        s.header.creationTime = now;
        double expiry = 0.0;
        LMSCacheExpiry_FromHeaderData(data, now, &expiry);
        s.header.expiryTime = expiry;
        s.headerDirty = true;
        // Two values are special: 0.0 means no explicit expiry and -1.0 already expired. Others
        // are absolute times, so 4600 with now at 1000 is logged as 3600 seconds, or 60 minutes.
        if (expiry == 0.0) {
          CACHE_LOG(object, "file cache: cache file has no explicit expiration");
        } else if (expiry == -1.0) {
          CACHE_LOG(object, "file cache: cache file has already expired");
        } else {
          CACHE_LOG(object, "file cache: cache file expires in %ld seconds (%ld minutes)", long(expiry - now),
                    long((expiry - now) / 60));
        }
        const int32_t err = LMSCacheFileMeta_SetItem(s.meta, FCC("hedr"), uint32_t(HostPNDataGetLength(data)),
                                                     HostPNDataGetBytePtr(data));
        // Nothing is written here; the flag leaves that to the next WriteData or to CloseDataFile.
        if (err == 0) s.metaDirty = true;
        return err;
      }
      case FCC("mdti"): {
        if (value == nullptr || size < sizeof(LMSCacheMetaItemValue)) return kLMSCacheErrWrongSize;
        const auto* item = static_cast<const LMSCacheMetaItemValue*>(value);
        if (item->data == nullptr) return kErrParam;
        const int32_t err = LMSCacheFileMeta_SetItem(s.meta, item->type, uint32_t(HostPNDataGetLength(item->data)),
                                                     HostPNDataGetBytePtr(item->data));
        if (err == 0) s.metaDirty = true;
        return err;
      }
      case FCC("mime"): {
        // A null value passes only with size 0, which stores an item without bytes.
        if (value == nullptr && size != 0) return kErrParam;
        const int32_t err = LMSCacheFileMeta_SetItem(s.meta, FCC("mime"), size, value);
        if (err == 0) s.metaDirty = true;
        return err;
      }
      // Both follow from the content length and the bytes written, so they cannot be set from
      // outside.
      case FCC("done"):
      case FCC("avlb"): return kLMSCacheErrUnknownProperty;
      default: return kLMSCacheErrUnknownProperty;
    }
  }
  if (propertyClass == kCach) {
    switch (id) {
      case FCC("pers"): {
        bool persistent = false;
        if (!ReadBool(size, value, &persistent)) return kLMSCacheErrWrongSize;
        HostRegionGuard guard(s.file.lock);
        // Only changes what happens at close; the file is not moved. An object already in the
        // temporary folder still reports itself as not persistent and is deleted.
        s.temporary = !persistent;
        return 0;
      }
      case FCC("clea"): {
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        PNDictionaryRef options = *static_cast<const PNDictionaryRef*>(value);
        double cutoff = 0;
        bool haveCutoff = false;
        char* host = nullptr;
        // Null options, or a value that is not a dictionary, count as no options. An entry of the
        // wrong type is likewise ignored, so the walk then runs without that restriction instead
        // of failing.
        if (options != nullptr && HostPNGetTypeID(options) == HostPNDictionaryGetTypeID()) {
          PNTypeRef date = HostPNDictionaryGetValue(options, HostPNMakeConstantString("CUTOFFDATE"));
          if (date != nullptr && HostPNGetTypeID(date) == HostPNDateGetTypeID()) {
            cutoff = HostPNDateGetAbsoluteTime(date);
            haveCutoff = true;
          }
          PNTypeRef name = HostPNDictionaryGetValue(options, HostPNMakeConstantString("HOSTNAME"));
          if (PNIsString(name)) CStr_NewFromPNString(name, &host);
        }
        const int32_t err = LMSInetFileCache_Find(object, haveCutoff ? &cutoff : nullptr, host, nullptr, true);
        CStr_Free(host);
        return err;
      }
      case FCC("savc"): {
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        PNStringRef key = *static_cast<const PNStringRef*>(value);
        // Saving the key is a best effort: with no table kept, a key that is not a string, or a
        // failed conversion, the call still returns 0.
        if (!LMSInetCacheGroup_KeepsTableOfContents() || !PNIsString(key) || object->url == nullptr) return 0;
        char* text = nullptr;
        if (CStr_NewFromPNString(key, &text) != 0) return 0;
        // Purging first keeps the new entry out of that walk, and the purge has closed its own
        // handle on the table before the entry is set.
        LMSInetFileCache_PurgeDisposed();
        LMSInetCacheTOC_SetValue(text, object->url);
        CStr_Free(text);
        return 0;
      }
      case FCC("data"): return kLMSCacheErrUnknownProperty;
      default: return kLMSCacheErrUnknownProperty;
    }
  }
  return kLMSCacheErrUnknownProperty;
}

// ---------------------------------------------------------------------------
// The table of contents
// ---------------------------------------------------------------------------
int32_t LMSInetFileCache_Find(LMSInetFileCache* object, const double* cutoff, const char* host,
                              PNDictionaryRef* outDictionary, bool remove) {
  if (outDictionary) *outDictionary = nullptr;
  // The walk runs on a copy, and the stored table changes only when ApplyWalk is given the result.
  // Without remove, the stored table is not rewritten here.
  PNRef table(LMSInetCacheTOC_Copy());
  // The first field tells whether there is a cutoff at all, so a real cutoff of 0.0 differs from
  // none.
  LMSCacheTOCWalkOptions options{cutoff != nullptr, cutoff ? *cutoff : 0.0, host, remove};
  LMSCacheTOCWalkHooks hooks{WalkDelete, WalkCreationTime, WalkLog, object};
  LMSCacheTOCWalkResult result;
  LMSCacheTOC_Walk(table.get(), options, hooks, &result);
  if (remove) LMSInetCacheTOC_ApplyWalk(result);
  if (outDictionary) {
    *outDictionary = result.working;
  } else if (result.working) {
    HostPNRelease(result.working);
  }
  return result.lastResult;
}

void LMSInetFileCache_PurgeDisposed() {
  LMSInetCacheTOC toc;
  LMSInetCacheTOC_InitHandle(&toc);
  // The handle stays open from reading the table to writing it back, and each path after a
  // successful open ends at the Close below.
  if (!LMSInetCacheTOC_Open(&toc, false)) return;
  PNRef table(LMSInetCacheTOC_ReadDict(&toc));
  if (table) {
    // No removal is asked for and there is no cutoff or host; only the keys the walk itself puts
    // in the drop list matter here.
    LMSCacheTOCWalkOptions options{false, 0.0, nullptr, false};
    LMSCacheTOCWalkHooks hooks{WalkDelete, nullptr, nullptr, nullptr};
    LMSCacheTOCWalkResult result;
    LMSCacheTOC_Walk(table.get(), options, hooks, &result);
    if (result.working) HostPNRelease(result.working);
    // The table is rewritten only when something is to be dropped, so the usual purge costs a read
    // and no write.
    if (!result.drop.empty()) {
      PNRef kept(LMSCacheTOCDict_WithoutKeys(table.get(), result.drop, false));
      if (kept) LMSInetCacheTOC_WriteDict(&toc, kept.get());
    }
  }
  LMSInetCacheTOC_Close(&toc);
}

int32_t LMSInetFileCache_DeleteURL(LMSInetCacheGroup* group, const char* url, uint32_t length) {
  if (group == nullptr) {
    if (int32_t err = LMSInetCacheGroup_GetDefault(&group); err != 0) return err;
  }
  return LMSInetCacheGroup_DeleteEntry(group, url, length, true);
}

// Passes a null URL of length 0 through DeleteURL, which therefore must not reject null the way
// ReadURLHeader does.
int32_t LMSInetFileCache_DeleteAll(LMSInetCacheGroup* group) { return LMSInetFileCache_DeleteURL(group, nullptr, 0); }

// Reads the header straight from disk in the default cache folder, without an object or a group
// lock. Expiry is not checked, so an expired file still gives its header, and files in the
// temporary folder are not looked at.
int32_t LMSInetFileCache_ReadURLHeader(const char* url, uint32_t length, LMSCacheFileHeader* header, uint32_t size) {
  if (url == nullptr) return kErrParam;
  char folder[kLMSPathSize], path[kLMSPathSize];
  const std::string redacted = LMSRedactForLog(std::string_view(url, length));
  int32_t err = LMSCacheFolderPath(true, folder);
  if (err == 0) err = LMSCacheFilePathForURL(redacted.c_str(), uint32_t(redacted.size()), folder, false, path);
  if (err != 0) return err;
  LMSFileRecord file;
  if (int32_t e = LMSFileRecord_Init(&file); e != 0) return e;
  err = LMSFileRecord_OpenExistingForReading(&file, path);
  LMSCacheFileHeader read;
  if (err == 0) err = LMSCacheFileHeader_Read(&file, false, &read);
  // Only files of kind 'http' count; another kind under the same path is reported as a bad format.
  if (err == 0 && read.kind != FCC("http")) err = kLMSCacheErrBadFormat;
  // With a null header the call just tells whether a valid file exists. A size other than the
  // structure's leaves the header unfilled while the result is still 0, so callers must pass the
  // exact size.
  if (err == 0 && header != nullptr && size == sizeof read) *header = read;
  // Reached after success and failure alike, so the record set up by Init is released on both.
  LMSFileRecord_Dispose(&file);
  return err;
}

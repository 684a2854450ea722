/*
 * Keeps pieces of a data reference's bytes in a temporary file and serves reads from them. Bytes
 * are appended to the file in the order they arrive, while a table of ranges sorted by offset
 * tells which file position holds which part. FileWrite stores only what is not held yet, FileRead
 * walks the table up to the first gap, and both work on the CacheDHFile that EnsureFile makes.
 * When the file would outgrow its limit, everything cached is dropped. The selector routines wrap
 * this, and their work is done before they return.
 */
#include "inet/cache_dh.h"

#include <algorithm>
#include <cstring>

#include "core/component_frame.h"
#include "core/library.h"
#include "core/memory.h"
#include "inet/data_handler.h"
#include "platform/win32/win32.h"

namespace {

constexpr size_t kTempNameSize = 260;

// Exists from EnsureFile on, while the temporary file is made only by the first write. The ranges
// do not overlap, and the one at lastWritten ends at used in the file, which is what allows it to
// grow in place.
struct CacheDHFile {
  uint32_t lowest;  // lowest cached offset
  uint32_t end;     // end of the cached data
  uint32_t limit;   // bytes of file space the cache may use
  Handle ranges;    // CacheDHRange entries
  int32_t count;
  int32_t capacity;
  int32_t lastWritten;  // the entry written last, -1 none
  char tempName[kTempNameSize];
  HANDLE file;
  uint32_t used;  // where the next bytes go in the file
};

// cache is null until the instance is written to or opened for writing; dataRef is the instance's
// own copy.
struct CacheDHInstance {
  ComponentRecordHeader h;
  CacheDHFile* cache;
  Handle dataRef;
};

// The pointer holds only until the handle is resized, so it must be fetched anew after
// InsertRange.
CacheDHRange* Ranges(CacheDHFile* f) { return reinterpret_cast<CacheDHRange*>(*f->ranges); }

void CloseFile(CacheDHFile* f) {
  if (f->file && f->file != INVALID_HANDLE_VALUE) CloseHandle(f->file);
  f->file = nullptr;
  if (f->tempName[0]) DeleteFileA(f->tempName);  // gone already with the delete-on-close handle
  f->tempName[0] = 0;
}

void DisposeFile(CacheDHInstance* r) {
  if (!r->cache) return;
  CloseFile(r->cache);
  if (r->cache->ranges) LMSDisposeHandle(r->cache->ranges);
  LMSDisposePtr(reinterpret_cast<Ptr>(r->cache));
  r->cache = nullptr;
}

ComponentResult EnsureFile(CacheDHInstance* r) {
  if (r->cache) return 0;
  LMSErr err = 0;
  auto* f = reinterpret_cast<CacheDHFile*>(LMSNewPtr(sizeof(CacheDHFile), kLMSAllocClear, &err));
  if (!f) return err ? err : LMSErr(kErrMemFull);
  f->limit = kCacheDHCeiling;
  // 0 is a valid entry, so cleared memory alone would not mean "none".
  f->lastWritten = -1;
  f->capacity = kCacheDHTableStep;
  f->ranges = LMSNewHandle(uint32_t(sizeof(CacheDHRange) * size_t(f->capacity)), kLMSAllocClear, &err);
  if (!f->ranges) {
    LMSDisposePtr(reinterpret_cast<Ptr>(f));
    return err ? err : LMSErr(kErrMemFull);
  }
  // Set only once the table exists too, so Ranges can count on a non-null handle.
  r->cache = f;
  return 0;
}

// Forgets all ranges and cuts the file to zero length, but keeps the file, the table's capacity
// and the limit for further writes.
void Truncate(CacheDHFile* f) {
  if (f->file) {
    LONG high = 0;
    // 0xFFFFFFFF can also be the low half of a valid position, so only the last error tells a
    // failure apart.
    if (SetFilePointer(f->file, 0, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER && GetLastError() != 0) {
      CloseFile(f);  // the next write makes a new file
    } else {
      SetEndOfFile(f->file);
    }
  }
  f->end = f->lowest = 0;
  f->count = 0;
  f->used = 0;
  f->lastWritten = -1;
}

int32_t MakeTempFile(CacheDHFile* f) {
  char folder[kTempNameSize];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  if (n == 0 || n >= sizeof folder) return kErrCacheDHNoTempName;
  // Passing 0 makes the system choose a unique name and create the empty file. The open below
  // therefore finds it existing, and a failed open has to delete it.
  if (GetTempFileNameA(folder, "IDH", 0, f->tempName) == 0) {
    f->tempName[0] = 0;
    return kErrCacheDHNoTempName;
  }
  // Share mode 0 keeps others from opening the file while the handle lives, and delete-on-close
  // removes it even when the process ends without CloseFile. The reparse flag opens a link itself
  // instead of its target.
  HANDLE h = CreateFileA(f->tempName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before DeleteFileA, which may change the last error.
    const DWORD error = GetLastError();
    DeleteFileA(f->tempName);
    f->tempName[0] = 0;
    return int32_t(error ? error : ERROR_GEN_FAILURE);
  }
  f->file = h;
  char root[4] = {f->tempName[0], f->tempName[1], f->tempName[2], 0};
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
    const uint64_t space = uint64_t(sectorsPerCluster) * bytesPerSector * freeClusters;
    // Taking the minimum with the present limit means it can only shrink, also when a second
    // temporary file is made for the same record.
    if (space > kCacheDHReservedSpace) f->limit = uint32_t(std::min<uint64_t>(f->limit, space - kCacheDHReservedSpace));
  }
  return 0;
}

int32_t WriteAt(CacheDHFile* f, uint32_t position, const char* bytes, uint32_t length) {
  LONG high = 0;
  // With the high half supplied, the low half counts as unsigned, so a position from 0x80000000 up
  // is not taken as negative.
  if (SetFilePointer(f->file, LONG(position), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER && GetLastError() != 0)
    return int32_t(GetLastError());
  DWORD written = 0;
  // A short write is a failure too, so that no range is extended over bytes the file does not
  // hold.
  if (!WriteFile(f->file, bytes, length, &written, nullptr) || written != length)
    return int32_t(GetLastError() ? GetLastError() : ERROR_DISK_FULL);
  return 0;
}

// Adds an empty entry at its sorted place, pointing at the end of the used file space. FileWrite
// raises the length only after the bytes are stored, so a failed write leaves no range claiming
// them.
int32_t InsertRange(CacheDHFile* f, uint32_t offset) {
  if (f->count >= f->capacity) {
    const int32_t capacity = f->capacity + kCacheDHTableStep;
    if (LMSErr err = HostResizeHandle(f->ranges, sizeof(CacheDHRange) * size_t(capacity))) return err;
    f->capacity = capacity;
  }
  const int32_t at = CacheDHRanges_Find(Ranges(f), f->count, offset);
  CacheDHRange* table = Ranges(f);
  std::memmove(table + at + 1, table + at, sizeof(CacheDHRange) * size_t(f->count - at));
  table[at] = {offset, 0, f->used};
  ++f->count;
  f->lastWritten = at;
  return 0;
}

// Stores the parts that are not cached yet, one gap per round. With 0-99 at file position 0 and
// 200-299 at 100, writing 200 bytes at offset 50 finds the gap 100-199, adds a range at position
// 200, writes data + 50 there, sets done to 150 and then finds nothing missing. Bytes already
// cached are not overwritten, even if the new ones differ.
int32_t FileWrite(CacheDHFile* f, uint32_t offset, const char* data, uint32_t length) {
  if (!f->file) {
    if (int32_t err = MakeTempFile(f)) return err;
  }
  if (length < 1) return 0;
  // Added in 64 bits, because a 32-bit sum could wrap and pass the test.
  if (uint64_t(offset) + length > kCacheDHCeiling) return kErrParam;
  uint32_t done = 0;
  bool emptied = false;
  while (done < length) {
    uint32_t missing = 0, missingLength = 0;
    CacheDHRanges_Missing(Ranges(f), f->count, offset + done, length - done, &missing, &missingLength);
    if (missingLength == 0) return 0;
    // The cache is emptied at most once per call. Without the flag, a gap larger than the limit
    // would empty it again in every round and never end.
    if (!emptied && uint64_t(f->used) + missingLength > f->limit) {
      // Emptied whole, then this write is stored from its start.
      Truncate(f);
      if (!f->file) {
        if (int32_t err = MakeTempFile(f)) return err;
      }
      emptied = true;
      // Starts over, because parts of this write that were stored or found cached earlier have
      // been dropped as well.
      done = 0;
      continue;
    }
    CacheDHRange* last = f->lastWritten >= 0 ? &Ranges(f)[f->lastWritten] : nullptr;
    // Only the range written last may grow, since its bytes end at used. A gap behind another
    // range gets an entry of its own even where the offsets touch.
    if (!last || uint64_t(last->offset) + last->length != missing) {
      if (int32_t err = InsertRange(f, missing)) return err;
      // Fetched again, because InsertRange may have moved the table.
      last = &Ranges(f)[f->lastWritten];
    }
    if (int32_t err = WriteAt(f, f->used, data + (missing - offset), missingLength)) return err;
    f->used += missingLength;
    last->length += missingLength;
    const uint32_t rangeEnd = last->offset + last->length;
    // The first range sets both bounds. A minimum with the cleared 0 would leave lowest at 0 for a
    // range that starts at 500.
    if (f->count == 1) {
      f->lowest = last->offset;
      f->end = rangeEnd;
    } else {
      f->lowest = std::min(f->lowest, last->offset);
      f->end = std::max(f->end, rangeEnd);
    }
    done = missing - offset + missingLength;
  }
  return 0;
}

// Copies from the cache while the bytes are contiguous; *length out is what
// was copied.
int32_t FileRead(CacheDHFile* f, uint32_t offset, char* destination, uint32_t* length) {
  const uint32_t want = *length;
  *length = 0;
  // Having nothing cached is not an error here: the result is 0 with a length of 0, and the caller
  // judges it.
  if (offset >= f->end || !f->file) return 0;
  uint32_t done = 0;
  // Neighbouring offsets may lie apart in the file. In the layout traced at FileWrite, reading 200
  // bytes at offset 50 takes 50 from position 50, 100 from position 200 and 50 from position 100.
  for (int32_t i = CacheDHRanges_Find(Ranges(f), f->count, offset); i < f->count && done < want; ++i) {
    const CacheDHRange r = Ranges(f)[i];
    const uint32_t at = offset + done;
    if (r.offset > at) break;  // a gap
    const uint32_t into = at - r.offset;
    const uint32_t n = std::min(r.length - into, want - done);
    LONG high = 0;
    if (SetFilePointer(f->file, LONG(r.position + into), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != 0)
      return int32_t(GetLastError());
    DWORD got = 0;
    if (!ReadFile(f->file, destination + done, n, &got, nullptr)) return int32_t(GetLastError());
    done += got;
    *length = done;
    if (got != n) break;
  }
  return 0;
}

// Compares up to the first NUL or the end of the handle, so bytes behind the NUL do not count. A
// missing handle equals nothing, not even another missing one.
bool TextEqual(Handle a, Handle b) {
  if (!a || !b) return false;
  const size_t sa = HostHandleSize(a), sb = HostHandleSize(b);
  const size_t la = strnlen(*a, sa), lb = strnlen(*b, sb);
  return la == lb && std::memcmp(*a, *b, la) == 0;
}

// ---- selectors --------------------------------------------------------------------
ComponentResult CacheDH_Open(CacheDHInstance*, ComponentInstance self) {
  if (LMSErr err = LMSLibInit()) return err;
  void* storage = nullptr;
  return OpenBaseRecord(self, sizeof(CacheDHInstance), &storage);
}

ComponentResult CacheDH_Close(CacheDHInstance* r) {
  if (r) {
    DisposeFile(r);
    if (r->dataRef) LMSDisposeHandle(r->dataRef);
    r->dataRef = nullptr;
  }
  const ComponentResult result = CloseRecord(r ? &r->h : nullptr);
  // Balances the LMSLibInit of CacheDH_Open, also when there is no record, and comes after the
  // record has been closed.
  LMSLibRelease();
  return result;
}

ComponentResult CacheDH_Version(CacheDHInstance*) { return kCacheDHVersion; }

// Completion is called before the return, with the same result, and the schedule record is
// ignored. A read that meets a gap returns kErrCacheDHNotCached, although the bytes before the gap
// are already in data.
ComponentResult CacheDH_ScheduleData(CacheDHInstance* r, Ptr data, int32_t offset, int32_t size, uintptr_t refcon,
                                     DataHScheduleRecord*, DataHCompletionProc completion) {
  int32_t result = 0;
  if (!r->cache) {
    result = kErrCacheDHNotCached;
  } else if (size >= 1) {
    uint32_t got = uint32_t(size);
    result = offset < 0 ? int32_t(kErrParam) : FileRead(r->cache, uint32_t(offset), data, &got);
    if (result == 0 && got < uint32_t(size)) result = kErrCacheDHNotCached;
  }
  if (completion) completion(data, refcon, LMSErr(result));
  return result;
}

ComponentResult CacheDH_GetData(CacheDHInstance* r, Handle h, int32_t handleOffset, int32_t offset, int32_t size) {
  // The 64-bit sum cannot wrap. A negative file offset is left for CacheDH_ScheduleData to refuse.
  if (!h || handleOffset < 0 || size < 0 || uint64_t(handleOffset) + uint64_t(size) > HostHandleSize(h)) return kErrParam;
  return CacheDH_ScheduleData(r, *h + handleOffset, offset, size, 0, nullptr, nullptr);
}

ComponentResult CacheDH_Write(CacheDHInstance* r, Ptr data, int32_t offset, int32_t size,
                              DataHCompletionProc completion, uintptr_t refcon) {
  int32_t result = EnsureFile(r);
  // A size of 0 or less stores nothing and succeeds once the record exists.
  if (result == 0 && size > 0) result = offset < 0 ? int32_t(kErrParam) : FileWrite(r->cache, uint32_t(offset), data, uint32_t(size));
  if (completion) completion(data, refcon, LMSErr(result));
  return result;
}

// Appends at the highest cached end, not in the first gap, and reports that place through offset;
// the value passed in is not used.
ComponentResult CacheDH_PutData(CacheDHInstance* r, Handle h, int32_t handleOffset, int32_t* offset, int32_t size) {
  if (!h || !offset || handleOffset < 0 || size < 0 || uint64_t(handleOffset) + uint64_t(size) > HostHandleSize(h))
    return kErrParam;
  *offset = r->cache ? int32_t(r->cache->end) : 0;
  return CacheDH_Write(r, *h + handleOffset, *offset, size, nullptr, 0);
}

ComponentResult CacheDH_OpenForWrite(CacheDHInstance* r) { return EnsureFile(r); }

ComponentResult CacheDH_SetDataRef(CacheDHInstance* r, Handle dataRef) {
  if (!dataRef) return kErrParam;
  // The same text keeps the cached data; a different one drops it, since the ranges describe the
  // old reference.
  if (r->dataRef && TextEqual(r->dataRef, dataRef)) return 0;
  Handle copy = nullptr;
  // Copied before anything is dropped, so a failure leaves the old reference and its cached data
  // in place.
  if (LMSErr err = HostDuplicateHandle(dataRef, &copy)) return err;
  DisposeFile(r);
  if (r->dataRef) LMSDisposeHandle(r->dataRef);
  r->dataRef = copy;
  return 0;
}

// Hands out a duplicate, so the caller never holds the instance's own handle.
ComponentResult CacheDH_GetDataRef(CacheDHInstance* r, Handle* out) {
  if (!out) return kErrParam;
  *out = nullptr;
  if (!r->dataRef) return -2012;
  return HostDuplicateHandle(r->dataRef, out);
}

ComponentResult CacheDH_CompareDataRef(CacheDHInstance* r, Handle dataRef, uint8_t* equal) {
  if (!equal) return kErrParam;
  *equal = TextEqual(r->dataRef, dataRef);
  return 0;
}

// Flushing here discards: nothing is written elsewhere, and reads fail until the data has been
// written again.
ComponentResult CacheDH_FlushCache(CacheDHInstance* r) {
  if (r->cache) Truncate(r->cache);
  return 0;
}

// Reports the highest cached end, so gaps below it are counted in. Without a cache this is an
// error, where CacheDH_GetAvailableFileSize answers 0.
ComponentResult CacheDH_GetFileSize(CacheDHInstance* r, int32_t* size) {
  if (!size) return kErrParam;
  if (!r->cache) return kErrParam;
  *size = int32_t(r->cache->end);
  return 0;
}

// The text has to end in a NUL inside the handle. A reference that does not qualify gets flags of
// 0, not an error.
ComponentResult CacheDH_CanUseDataRef(CacheDHInstance*, Handle dataRef, uint32_t* flags) {
  if (!flags) return kErrParam;
  *flags = dataRef && std::memchr(*dataRef, 0, HostHandleSize(dataRef)) ? kCacheDHCanUseFlags : 0;
  return 0;
}

ComponentResult CacheDH_GetScheduleAheadTime(CacheDHInstance*, int32_t* time) {
  if (!time) return kErrParam;
  *time = kCacheDHScheduleAheadTime;
  return 0;
}

ComponentResult CacheDH_GetAvailableFileSize(CacheDHInstance* r, int32_t* size) {
  if (!size) return kErrParam;
  *size = r->cache ? int32_t(r->cache->end) : 0;
  return 0;
}

ComponentResult CacheDH_GetDataAvailability(CacheDHInstance* r, int32_t offset, int32_t length, int32_t* missingOffset,
                                            int32_t* missingLength) {
  if (!missingOffset || !missingLength) return kErrParam;
  if (offset < 0 || length < 0) return kErrParam;
  if (!r->cache) {
    *missingOffset = offset;
    *missingLength = length;
    return 0;
  }
  uint32_t mo = 0, ml = 0;
  // Reports one gap per call; to find the next, ask again from behind it, as FileWrite does.
  CacheDHRanges_Missing(Ranges(r->cache), r->cache->count, uint32_t(offset), uint32_t(length), &mo, &ml);
  *missingOffset = int32_t(mo);
  *missingLength = int32_t(ml);
  return 0;
}

// rangeCount is the full count even when fewer entries fit, so a caller can pass null ranges first
// and size its array from the answer.
ComponentResult CacheDH_GetState(CacheDHInstance* r, CacheDHState* state, CacheDHRange* ranges, int32_t capacity) {
  if (!state) return kErrParam;
  std::memset(state, 0, sizeof *state);
  if (!r->cache) return 0;
  state->rangeCount = r->cache->count;
  state->lowest = r->cache->lowest;
  state->end = r->cache->end;
  state->limit = r->cache->limit;
  state->used = r->cache->used;
  std::memcpy(state->tempName, r->cache->tempName, sizeof state->tempName);
  if (ranges)
    std::memcpy(ranges, Ranges(r->cache), sizeof(CacheDHRange) * size_t(std::min(capacity, r->cache->count)));
  return 0;
}

// The finish and task selectors have no routine of their own, since a read or write is complete
// when its own call returns.
constexpr auto kCacheDHRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(CacheDH_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(CacheDH_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(CacheDH_Version, 0xF0)},
      SelectorRow{kDHGetDataSelect, LMS_ROUTINE(CacheDH_GetData, 0xFFF0)},
      SelectorRow{kDHPutDataSelect, LMS_ROUTINE(CacheDH_PutData, 0xFFF0)},
      SelectorRow{kDHOpenForWriteSelect, LMS_ROUTINE(CacheDH_OpenForWrite, 0xF0)},
      SelectorRow{kDHCloseForWriteSelect, AcceptedEntry()},
      SelectorRow{kDHOpenForReadSelect, AcceptedEntry()},
      SelectorRow{kDHCloseForReadSelect, AcceptedEntry()},
      SelectorRow{kDHSetDataRefSelect, LMS_ROUTINE(CacheDH_SetDataRef, 0x3F0)},
      SelectorRow{kDHGetDataRefSelect, LMS_ROUTINE(CacheDH_GetDataRef, 0x3F0)},
      SelectorRow{kDHCompareDataRefSelect, LMS_ROUTINE(CacheDH_CompareDataRef, 0xFF0)},
      SelectorRow{kDHTaskSelect, AcceptedEntry()},
      SelectorRow{kDHScheduleDataSelect, LMS_ROUTINE(CacheDH_ScheduleData, 0xFFFF0)},
      SelectorRow{kDHFinishDataSelect, AcceptedEntry()},
      SelectorRow{kDHFlushCacheSelect, LMS_ROUTINE(CacheDH_FlushCache, 0xF0)},
      SelectorRow{kDHGetFileSizeSelect, LMS_ROUTINE(CacheDH_GetFileSize, 0x3F0)},
      SelectorRow{kDHCanUseDataRefSelect, LMS_ROUTINE(CacheDH_CanUseDataRef, 0xFF0)},
      SelectorRow{kDHWriteSelect, LMS_ROUTINE(CacheDH_Write, 0x3FFF0)},
      SelectorRow{kDHGetScheduleAheadTimeSelect, LMS_ROUTINE(CacheDH_GetScheduleAheadTime, 0x3F0)},
      SelectorRow{kDHGetAvailableFileSizeSelect, LMS_ROUTINE(CacheDH_GetAvailableFileSize, 0x3F0)},
      SelectorRow{kDHGetDataAvailabilitySelect, LMS_ROUTINE(CacheDH_GetDataAvailability, 0xFFF0)},
      SelectorRow{kCacheDHGetStateSelect, LMS_ROUTINE(CacheDH_GetState, 0x3FF0)},
  };
};
constexpr auto kCacheDHTable = MakeSelectorTable<4>(kCacheDHRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult CacheDH_ComponentDispatch(ComponentParameters* p,
                                                                                           void* storage) {
  return ComponentDispatch(kCacheDHTable.view(), ComponentKind::Base, p, storage);
}

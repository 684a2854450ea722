// CacheDH, the temporary-file cache data handler ('dhlr'/'cach'): keeps the
// bytes of one remote file in any order. Each write stores only the parts
// not yet cached, appended to a temporary file; a table of ranges remembers
// where each lies. Reads are served at once from what is cached; asked for
// a range, the handler names its first missing part. The cache is emptied
// whole when it would outgrow its limit (the disk's free space less 1 MiB,
// at most 2 GiB), by FlushCache and by a SetDataRef to another reference.
//
// The temporary file: the temporary folder, a random name beginning "IDH"
// created exclusively (0600, a link there is never followed), opened
// without sharing (nobody else can open or delete it while it is open) and
// deleted on close.
//
// Kept on purpose, differing from a plain reading of what this handler is
// asked to do:
//  - the free space is a 64-bit figure (a 32-bit product wraps on any disk
//    with 2 GiB or more free);
//  - range ends are 64-bit sums kept within 0x7FFFFFFF: a write that would
//    end beyond it is refused (-50), a query beyond it is cut there.
#pragma once

#include <cstdint>

#include "inet/cache_ranges.h"
#include "platform/host/host_abi.h"

constexpr FourCC kCacheDHSubType = FCC("cach");
constexpr int32_t kCacheDHVersion = 0x10009;
constexpr int32_t kCacheDHScheduleAheadTime = 250;
constexpr uint32_t kCacheDHCanUseFlags = 9;
constexpr int32_t kCacheDHTableStep = 20;
constexpr uint64_t kCacheDHReservedSpace = 1024 * 1024;
constexpr int32_t kErrCacheDHNotCached = -39;
constexpr int32_t kErrCacheDHNoTempName = -1;

extern "C" __attribute__((visibility("default"))) ComponentResult CacheDH_ComponentDispatch(ComponentParameters* p,
                                                                                           void* storage);

// Test view of an instance's cache (through its private info selector).
struct CacheDHState {
  int32_t rangeCount;
  uint32_t lowest;
  uint32_t end;
  uint32_t limit;
  uint32_t used;  // bytes in the temporary file
  char tempName[260];
};
constexpr int16_t kCacheDHGetStateSelect = 0x7F00;

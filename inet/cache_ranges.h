// The range table of the temporary-file cache (cache_dh.h) as plain
// functions: which cached range holds an offset, the first missing part of
// a range, and where a read's pieces lie in the file.
//
// Entries are sorted by offset and never overlap; two may touch. Ends are
// computed in 64 bits and kept within the cache's 31-bit ceiling.
#pragma once

#include <cstdint>

struct CacheDHRange {
  uint32_t offset;    // file offset of the range
  uint32_t length;
  uint32_t position;  // where its first byte lies in the temporary file
};
static_assert(sizeof(CacheDHRange) == 12, "three 32-bit values");

constexpr uint32_t kCacheDHCeiling = 0x7FFFFFFF;

// The first entry whose end lies beyond offset; count when none.
int32_t CacheDHRanges_Find(const CacheDHRange* ranges, int32_t count, uint32_t offset);
// The first missing part of [offset, offset + length) (the end cut at the
// ceiling): (request end, 0) when all of it is cached.
void CacheDHRanges_Missing(const CacheDHRange* ranges, int32_t count, uint32_t offset, uint32_t length,
                           uint32_t* missingOffset, uint32_t* missingLength);

/*
 * Answers, from a sorted table of cached ranges, which entry holds an offset and which part of a
 * request is still missing. The missing-part search starts at the entry the binary search finds
 * and follows touching entries until a gap or the request's end.
 */
#include "inet/cache_ranges.h"

#include <algorithm>

namespace {

uint64_t End(const CacheDHRange& r) { return uint64_t(r.offset) + r.length; }

}  // namespace

// Because entries are sorted and disjoint, their ends rise too, so the ends can be searched.
int32_t CacheDHRanges_Find(const CacheDHRange* ranges, int32_t count, uint32_t offset) {
  int32_t low = 0, high = count;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (End(ranges[mid]) > offset) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

void CacheDHRanges_Missing(const CacheDHRange* ranges, int32_t count, uint32_t offset, uint32_t length,
                           uint32_t* missingOffset, uint32_t* missingLength) {
  const uint64_t requestEnd = std::min<uint64_t>(uint64_t(offset) + length, kCacheDHCeiling);
  if (offset >= requestEnd) {
    *missingOffset = uint32_t(std::min<uint64_t>(offset, kCacheDHCeiling));
    *missingLength = 0;
    return;
  }
  int32_t i = CacheDHRanges_Find(ranges, count, offset);
  if (i >= count) {
    *missingOffset = offset;
    *missingLength = uint32_t(requestEnd - offset);
    return;
  }
  if (ranges[i].offset > offset) {
    *missingOffset = offset;
    *missingLength = uint32_t(std::min<uint64_t>(ranges[i].offset, requestEnd) - offset);
    return;
  }
  // With [0,100), [100,150) and [200,260) cached, a request for [20,320) moves end from 100 to
  // 150, then reports (150, 50).
  uint64_t end = End(ranges[i]);
  while (end < requestEnd) {
    if (i + 1 >= count || end < ranges[i + 1].offset) {
      const uint64_t stop = i + 1 < count && ranges[i + 1].offset <= requestEnd ? ranges[i + 1].offset : requestEnd;
      *missingOffset = uint32_t(end);
      *missingLength = uint32_t(stop - end);
      return;
    }
    ++i;
    end = End(ranges[i]);
  }
  *missingOffset = uint32_t(requestEnd);
  *missingLength = 0;
}

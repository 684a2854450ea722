// The cache component ('lmch'/'http'): the disk cache as other modules see
// it. An instance is bound to one URL; it reads and writes that URL's
// cache data through the URL's cache file object, hands on the object's
// properties, and clears cache entries (one URL, or the whole cache).
#pragma once

#include <cstdint>

#include "platform/host/host_abi.h"

constexpr FourCC kCacheComponentType = FCC("lmch");
constexpr FourCC kCacheComponentSubType = FCC("http");
constexpr int32_t kCacheComponentVersion = 0x10003;

enum : int16_t {
  kCacheComponentReadDataSelect = 0x100,   // (&offset u64, count, buffer)
  kCacheComponentWriteDataSelect = 0x101,  // (&offset u64, count, buffer)
  kCacheComponentClearSelect = 0x102,      // (flags, URL or null)
};

// Flag of Clear: the whole cache (no URL may be given).
constexpr uint32_t kCacheComponentClearAll = 0x1;

extern "C" __attribute__((visibility("default"))) ComponentResult LMCacheComponent_ComponentDispatch(
    ComponentParameters* params, void* storage);

// Calling side.
ComponentResult CacheComponentReadData(ComponentInstance ci, const uint64_t* offset, uint32_t count, void* buffer);
ComponentResult CacheComponentWriteData(ComponentInstance ci, const uint64_t* offset, uint32_t count,
                                        const void* buffer);
ComponentResult CacheComponentClear(ComponentInstance ci, uint32_t flags, const char* url);

// The disk cache's freshness rules and its size preference.
//
// The caching headers arrive as the dictionary of HTTPCopyCachingHeaders,
// which always holds its six keys: a header whose text is empty (or only
// blanks) counts as absent, as does a Date or Last-Modified that does not
// parse. Expiry values: 0.0 no explicit expiration (the file stays usable),
// -1.0 not to be reused, any other value a foundation absolute time.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// The dictionary's value under the key as a new string (CStr_Free); false
// when missing, no string, not ASCII or empty.
bool GetHeaderString(PNDictionaryRef headers, const char* key, char** outString);
// True when the headers carry freshness information, and then the expiry.
// A now of 0.0 means the current time.
bool LMSCacheExpiry_FromHeaders(PNDictionaryRef headers, double now, double* outExpiry);
// The same from property-list data; false (and expiry 0.0) when the data
// is no dictionary or says nothing about freshness.
bool LMSCacheExpiry_FromHeaderData(PNDataRef data, double now, double* outExpiry);

// The 'chsz' preference: a child 'chsz' holding {u32 MiB in native order,
// u8 flags (bit 0: the cache is disabled), three bytes}.
struct LMSCacheSizePrefs {
  uint32_t maxDiskSpaceMiB;
  uint8_t flags;
  uint8_t reserved[3];
};
static_assert(sizeof(LMSCacheSizePrefs) == 8);
constexpr FourCC kLMSCacheSizePrefType = FCC("chsz");
constexpr uint32_t kLMSCacheDefaultMiB = 100;
constexpr uint64_t kLMSCacheDefaultBytes = 0x6400000;

// Answers whether the cache is enabled. When the preference holds a size,
// *maxBytes = MiB x 1 MiB (64-bit). When it is missing and createDefault
// is set the default {100, enabled} is stored and *maxBytes is 100 MiB;
// otherwise *maxBytes is left alone. Data shorter than 4 bytes counts as
// missing.
bool LMSCacheSizePrefs_Get(bool createDefault, uint64_t* maxBytes);
// True when the preference exists and disables the cache or allows 0 MiB.
bool LMSCacheSizePrefs_IsCacheDisabled();

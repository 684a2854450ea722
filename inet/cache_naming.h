// Where the disk cache keeps things: the cache folder, the 128-bit key of
// a URL, the two levels of subfolders and the file name of its cache data
// file, temporary cache files, and the reverse step from a file name to
// its key.
//
// Nothing of a URL's text reaches a path: every name comes from the key.
// Paths are Windows paths of at most 259 characters (260-byte buffers).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// The digest of the URL after ASCII lower-casing.
struct LMSCacheKey {
  uint8_t bytes[16];
};
static_assert(sizeof(LMSCacheKey) == 16);

struct LMSCacheNames {
  char first[16];    // "00".."15": the high nibble of key byte 0
  char second[16];   // "00".."15": its low nibble
  char file[128];    // "%08x-%08x-%08x-%08x" of the key's big-endian words, with or without ".lmch"
};

constexpr const char* kLMSCacheFileExtension = ".lmch";
constexpr const char* kLMSCacheTempFolderName = "tmp";

// The cache folder: the host's user cache folder, then "Norwell Computer",
// "Lumaro" and "downloads" (made when missing with create).
int32_t LMSCacheFolderPath(bool create, char* outPath);
// The same as a new string (free it with CStr_Free).
int32_t LMSCacheFolderPathCopy(bool create, char** outPath);
int32_t LMSCacheTempFolderPath(const char* folder, bool create, char* outPath);

// -108 when a long URL cannot be copied for lower-casing, or the digest's
// error.
int32_t LMSCacheKeyFromURL(const char* url, uint32_t length, LMSCacheKey* outKey);
void LMSCacheNamesFromKey(const LMSCacheKey* key, bool withExtension, LMSCacheNames* outNames);
// folder\first\second\file; with create both subfolders are made and the
// file is created empty when missing.
int32_t LMSCacheFilePathFromNames(const char* folder, const LMSCacheNames* names, bool create, char* outPath);
int32_t LMSCacheFilePathForURL(const char* url, uint32_t length, const char* folder, bool create, char* outPath);
// folder\tmp\LM<random>-<process>-<microseconds, 8 hex digits>-<key name>.
int32_t LMSCacheTempFilePathForURL(const char* url, uint32_t length, const char* folder, bool create,
                                   char* outPath);
// The key a file name gives back: exactly four runs of eight lower-case
// hexadecimal digits joined by '-', then ".lmch" (which only a name whose
// extension is not required may lack). -5402 for any other name.
int32_t LMSCacheKeyFromName(const char* name, bool requireExtension, LMSCacheKey* outKey);
// The file name without extension as a new string (free it with CStr_Free).
int32_t LMSCacheKeyString(const LMSCacheKey* key, char** outString);

/*
 * Maps a URL to the place of its cached file. The lower-cased URL is digested into a 16-byte key,
 * the key is written out as two folder names and a file name, and these are joined to a cache
 * folder, with folders and file made on the way when asked. LMSCacheKeyFromName goes back from a
 * file name to its key, so both directions must agree on the name's form.
 */
#include "inet/cache_naming.h"

#include <cstdio>
#include <cstring>

#include "core/host_calls.h"
#include "core/process_random.h"
#include "inet/cache_files.h"
#include "inet/cstr_helpers.h"
#include "platform/win32/win32.h"

namespace {

constexpr const char* kCacheSubfolders[] = {"Norwell Computer", "Lumaro", "downloads"};
constexpr size_t kKeyNameLength = 35;  // four runs of eight digits and three '-'
constexpr size_t kStackCopy = 255;

// Reads four key bytes high byte first, so the hex text follows the byte order on any machine: 12
// 34 56 78 prints as 12345678.
uint32_t Word(const LMSCacheKey& key, int index) {
  const uint8_t* b = key.bytes + 4 * index;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// Only lower case passes, matching the %08x in LMSCacheNamesFromKey; 'A' gives -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The path is built locally and copied out at the end, so outPath is untouched on an error. The
// copy is kLMSPathSize bytes whatever the path's length, so the caller's buffer must be that
// large.
int32_t LMSCacheFolderPath(bool create, char* outPath) {
  if (outPath == nullptr) return kErrParam;
  char path[kLMSPathSize];
  if (int32_t err = LMSFindUserCacheFolder(0, FCC("cach"), create, path); err != 0) return err;
  for (const char* name : kCacheSubfolders)
    if (int32_t err = LMSJoinPath(path, name, create ? kLMSMakeFolder : kLMSPathFolder, path); err != 0) return err;
  std::memcpy(outPath, path, kLMSPathSize);
  return 0;
}

int32_t LMSCacheFolderPathCopy(bool create, char** outPath) {
  if (outPath == nullptr) return kErrParam;
  *outPath = nullptr;
  char path[kLMSPathSize];
  if (int32_t err = LMSCacheFolderPath(create, path); err != 0) return err;
  return CStr_Dup(path, outPath);
}

int32_t LMSCacheTempFolderPath(const char* folder, bool create, char* outPath) {
  return LMSJoinPath(folder, kLMSCacheTempFolderName, create ? kLMSMakeFolder : kLMSPathFolder, outPath);
}

// URLs that differ only in letter case get the same key and so share one cache file. A null url is
// accepted when length is 0.
int32_t LMSCacheKeyFromURL(const char* url, uint32_t length, LMSCacheKey* outKey) {
  if (outKey == nullptr || (url == nullptr && length != 0)) return kErrParam;
  char stackCopy[kStackCopy];
  char* copy = stackCopy;
  char* heapCopy = nullptr;
  if (length > kStackCopy) {
    if (CStr_Alloc(length, &heapCopy) != 0) return kErrMemFull;
    copy = heapCopy;
  }
  CStr_LowerCopy(url, length, copy);
  HostDigestContext context;
  int32_t err = HostDigestInit(&context);
  if (err == 0) err = HostDigestUpdate(&context, copy, length);
  if (err == 0) err = HostDigestFinal(&context, outKey->bytes);
  CStr_Free(heapCopy);
  return err;
}

void LMSCacheNamesFromKey(const LMSCacheKey* key, bool withExtension, LMSCacheNames* outNames) {
  if (key == nullptr || outNames == nullptr) return;
  // The folder names are the two halves of the first byte in decimal, 00 to 15: a first byte of
  // 0xA7 gives folders 10 and 07 and a file name starting with a7.
  std::snprintf(outNames->first, sizeof outNames->first, "%02d", key->bytes[0] >> 4);
  std::snprintf(outNames->second, sizeof outNames->second, "%02d", key->bytes[0] & 15);
  std::snprintf(outNames->file, sizeof outNames->file, "%08x-%08x-%08x-%08x%s", Word(*key, 0), Word(*key, 1),
                Word(*key, 2), Word(*key, 3), withExtension ? kLMSCacheFileExtension : "");
}

int32_t LMSCacheFilePathFromNames(const char* folder, const LMSCacheNames* names, bool create, char* outPath) {
  if (folder == nullptr || names == nullptr || outPath == nullptr) return kErrParam;
  char path[kLMSPathSize];
  const uint32_t folderFlags = create ? kLMSMakeFolder : kLMSPathFolder;
  if (int32_t err = LMSJoinPath(folder, names->first, folderFlags, path); err != 0) return err;
  if (int32_t err = LMSJoinPath(path, names->second, folderFlags, path); err != 0) return err;
  if (int32_t err = LMSJoinPath(path, names->file, create ? kLMSMakeFile : 0, path); err != 0) return err;
  std::memcpy(outPath, path, kLMSPathSize);
  return 0;
}

int32_t LMSCacheFilePathForURL(const char* url, uint32_t length, const char* folder, bool create, char* outPath) {
  LMSCacheKey key;
  if (int32_t err = LMSCacheKeyFromURL(url, length, &key); err != 0) return err;
  LMSCacheNames names;
  LMSCacheNamesFromKey(&key, true, &names);
  return LMSCacheFilePathFromNames(folder, &names, create, outPath);
}

int32_t LMSCacheTempFilePathForURL(const char* url, uint32_t length, const char* folder, bool create,
                                   char* outPath) {
  if (folder == nullptr || outPath == nullptr) return kErrParam;
  char tempFolder[kLMSPathSize];
  if (int32_t err = LMSCacheTempFolderPath(folder, create, tempFolder); err != 0) return err;
  LMSCacheKey key;
  if (int32_t err = LMSCacheKeyFromURL(url, length, &key); err != 0) return err;
  LMSCacheNames names;
  LMSCacheNamesFromKey(&key, false, &names);
  char name[sizeof names.file + 64];
  // The random number, process id and clock keep temporary names for one URL apart, so the caller
  // must keep the path: a second call is not expected to give it again. The mask keeps the random
  // part from being negative.
  std::snprintf(name, sizeof name, "LM%ld-%ld-%08x-%s", long(LMSProcessRandom32() & 0x7FFFFFFF),
                long(GetCurrentProcessId()), uint32_t(HostMicrosecondClock()), names.file);
  return LMSJoinPath(tempFolder, name, create ? kLMSMakeFile : 0, outPath);
}

int32_t LMSCacheKeyFromName(const char* name, bool requireExtension, LMSCacheKey* outKey) {
  if (name == nullptr || outKey == nullptr) return -5402;
  const size_t length = strnlen(name, kKeyNameLength + 8);
  const size_t extension = std::strlen(kLMSCacheFileExtension);
  const bool withExtension =
      length == kKeyNameLength + extension && std::memcmp(name + kKeyNameLength, kLMSCacheFileExtension, extension) == 0;
  if (!withExtension && (requireExtension || length != kKeyNameLength)) return -5402;
  LMSCacheKey key{};
  for (int word = 0; word < 4; ++word) {
    // The runs start at 0, 9, 18 and 27. A '-' must follow the first three, while the last is
    // followed by the end or the extension, already checked above.
    const char* run = name + word * 9;
    if (word < 3 && run[8] != '-') return -5402;
    for (int i = 0; i < 8; ++i) {
      const int v = HexValue(run[i]);
      if (v < 0) return -5402;
      // Each digit shifts the earlier one up: 'a' and then '7' turn 0 into 0x0a and then 0xa7.
      key.bytes[word * 4 + i / 2] = uint8_t((key.bytes[word * 4 + i / 2] << 4) | v);
    }
  }
  *outKey = key;
  return 0;
}

// Gives the 35-character name without its extension, which LMSCacheKeyFromName accepts when
// requireExtension is false.
int32_t LMSCacheKeyString(const LMSCacheKey* key, char** outString) {
  if (key == nullptr || outString == nullptr) return kErrParam;
  LMSCacheNames names;
  LMSCacheNamesFromKey(key, false, &names);
  return CStr_Dup(names.file, outString);
}

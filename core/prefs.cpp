/*
 * Wraps the host's debug-key, special-folder and preference-container calls so that callers get
 * plain answers and no host object to look after. The key readers share one pattern: check the
 * pointers, ask the host into a local, and write the caller's variable only after success. The two
 * record routines mirror each other: one stores a record as the single root atom of a container,
 * the other finds that atom again by the same type and id.
 */
#include "core/prefs.h"

#include <algorithm>
#include <cstring>

#include "core/host_calls.h"

namespace {

// The 255-character limit of a switch file's whole path.
constexpr size_t kMaxSwitchPath = 255;

}  // namespace

bool HasBooleanPref(const char* key) {
  uint8_t flag = 0;
  return key != nullptr && HostGetDebugKeyBool(key, &flag, 0, 0, kDebugKeyGuard);
}

bool GetBooleanPref(const char* key, uint8_t* flag) {
  if (key == nullptr || flag == nullptr) return false;
  uint8_t value = 0;
  if (!HostGetDebugKeyBool(key, &value, 0, 0, kDebugKeyGuard)) return false;
  *flag = value;
  return true;
}

bool GetBooleanPrefOrFalse(const char* key) {
  uint8_t flag = 0;
  return GetBooleanPref(key, &flag) && flag != 0;
}

bool IsBooleanPrefFalse(const char* key) {
  uint8_t flag = 1;
  return GetBooleanPref(key, &flag) && flag == 0;
}

bool GetIntegerPref(const char* key, int32_t* value) {
  if (key == nullptr || value == nullptr) return false;
  int32_t number = 0;
  if (!HostGetDebugKeyNumber(key, &number, 0, 0, kDebugKeyGuard)) return false;
  *value = number;
  return true;
}

bool ExtensionsFolderFileExists(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strpbrk(name, "\\/") != nullptr) return false;
  char folder[kHostFolderPathSize] = {};
  int16_t volume = 0;
  int32_t directory = 0;
  if (HostFindSpecialFolder(kHostSystemVolume, FCC("lmex"), 0, &volume, &directory, folder) != kErrNone)
    return false;
  // Ends the path inside the buffer even if the host filled it to the last byte, so strlen cannot
  // run past it.
  folder[sizeof folder - 1] = '\0';
  const size_t folderLen = std::strlen(folder);
  if (folderLen == 0 || folderLen >= kMaxSwitchPath) return false;
  HostFileSpec spec{};
  // The name gets what room the folder path leaves: with a 250-character folder and a 20-character
  // name, 5 characters of the name are used and the length byte becomes 255, the most it can hold.
  const size_t nameLen = std::min(std::strlen(name), kMaxSwitchPath - folderLen);
  std::memcpy(spec.name + 1, folder, folderLen);
  std::memcpy(spec.name + 1 + folderLen, name, nameLen);
  spec.name[0] = uint8_t(folderLen + nameLen);
  HostFileSpecInfo info{};
  return HostGetFileSpecInfo(&spec, &info) == kErrNone;
}

bool ReadPreferenceRecord(FourCC type, void* record, int32_t maxSize, int32_t* outSize) {
  if (outSize != nullptr) *outSize = 0;
  if (maxSize < 0 || (maxSize > 0 && record == nullptr)) return false;
  HostAtomContainer c = nullptr;
  if (HostGetPreference(type, &c) != kErrNone || c == nullptr) {
    // A container can come back together with an error, so it is disposed here too.
    if (c != nullptr) HostDisposeAtomContainer(c);
    return false;
  }
  bool found = false;
  // The data pointer is used only between lock and unlock, so the copy must finish before the
  // container is released.
  HostAtomLockContainer(c);
  HostAtom atom = HostAtomFindChildByID(c, kHostAtomRoot, type, 1, nullptr);
  if (atom == 0) atom = HostAtomFindChildByIndex(c, kHostAtomRoot, type, 1, nullptr);
  int32_t size = 0;
  Ptr data = nullptr;
  if (atom != 0 && HostAtomGetDataPointer(c, atom, &size, &data) == kErrNone) {
    // A 12-byte atom read with maxSize 8 copies 8 bytes but reports 12, which lets the caller
    // notice the cut.
    const int32_t n = size < maxSize ? size : maxSize;
    if (n > 0) std::memcpy(record, data, size_t(n));
    if (outSize != nullptr) *outSize = size;
    found = true;
  }
  HostAtomUnlockContainer(c);
  HostDisposeAtomContainer(c);
  return found;
}

LMSErr WritePreferenceRecord(FourCC type, const void* record, int32_t size) {
  HostAtomContainer c = nullptr;
  LMSErr err = HostNewAtomContainer(&c);
  if (err != kErrNone) return err;
  err = HostAtomInsertChild(c, kHostAtomRoot, type, 0, 1, size, record, nullptr);
  if (err == kErrNone) err = HostSetPreference(type, c);
  HostDisposeAtomContainer(c);
  return err;
}

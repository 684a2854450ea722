// Paths and file aliases.
//
// HostConvertPath turns a Windows path into the host's own path form,
// which here is the POSIX path the Windows stand-in maps it to.
//
// An alias is a handle holding {"alis" (4 bytes), u16 version 1, u16 path
// length, the target's whole Windows path}, big-endian. Resolving it gives
// the file record {volume 0, directory 0, the path as a
// length-prefixed name} while the file exists, -43 once it is gone.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

namespace {

constexpr uint8_t kAliasMagic[4] = {'a', 'l', 'i', 's'};
constexpr uint16_t kAliasVersion = 1;
constexpr size_t kAliasHeader = 8;

}  // namespace

namespace lumaro {

bool NamePath(const unsigned char* name, std::string* path) {
  if (name == nullptr || name[0] == 0) return false;
  path->assign(reinterpret_cast<const char*>(name + 1), name[0]);
  return path->find('\0') == std::string::npos;
}

bool FileRecordPath(const HostFileSpec* spec, std::string* path) {
  return spec != nullptr && spec->vRefNum == 0 && spec->parID == 0 && NamePath(spec->name, path);
}

bool MapWindowsPath(const char* windowsPath, std::string* posixPath) {
  if (windowsPath == nullptr || windowsPath[0] == '\0') return false;
  std::vector<char> buffer(4096);
  if (!LMSWin_MapPath(windowsPath, buffer.data(), buffer.size())) return false;
  buffer.back() = '\0';
  posixPath->assign(buffer.data());
  return !posixPath->empty();
}

LMSErr HostConvertPath(const char* windowsPath, char* out, int32_t outSize) {
  if (out == nullptr || outSize <= 0) return kErrParam;
  out[0] = '\0';
  std::string posix;
  if (!MapWindowsPath(windowsPath, &posix)) return kErrParam;
  if (posix.size() + 1 > size_t(outSize)) return kErrParam;
  std::memcpy(out, posix.c_str(), posix.size() + 1);
  return kErrNone;
}

LMSErr HostNewFileAlias(const HostFileSpec* from, const HostFileSpec* target, Handle* outAlias) {
  (void)from;  // aliases are absolute
  if (outAlias == nullptr) return kErrParam;
  *outAlias = nullptr;
  std::string path, posix;
  if (!FileRecordPath(target, &path) || !MapWindowsPath(path.c_str(), &posix)) return kErrParam;
  std::vector<uint8_t> bytes(kAliasHeader + path.size());
  std::memcpy(bytes.data(), kAliasMagic, 4);
  bytes[4] = uint8_t(kAliasVersion >> 8);
  bytes[5] = uint8_t(kAliasVersion);
  bytes[6] = uint8_t(path.size() >> 8);
  bytes[7] = uint8_t(path.size());
  std::memcpy(bytes.data() + kAliasHeader, path.data(), path.size());
  Handle h = NewHandleFromBytes(bytes.data(), bytes.size());
  if (h == nullptr) return kErrMemFull;
  *outAlias = h;
  return kErrNone;
}

LMSErr AliasTargetPath(Handle alias, std::string* path) {
  if (!IsHostHandle(alias)) return kErrNilHandle;
  const LMSErr savedMemError = HostLastMemoryError();
  const size_t size = HostHandleSize(alias);
  HostSetMemoryError(savedMemError);
  const auto* p = reinterpret_cast<const uint8_t*>(*alias);
  if (size < kAliasHeader || std::memcmp(p, kAliasMagic, 4) != 0 ||
      ((p[4] << 8) | p[5]) != kAliasVersion)
    return kErrParam;
  const size_t length = size_t(p[6] << 8) | p[7];
  if (length == 0 || length > 255 || kAliasHeader + length > size) return kErrParam;
  path->assign(reinterpret_cast<const char*>(p + kAliasHeader), length);
  return path->find('\0') == std::string::npos ? LMSErr(kErrNone) : LMSErr(kErrParam);
}

LMSErr HostResolveFileAlias(Handle alias, HostFileSpec* outSpec) {
  if (outSpec == nullptr) return kErrParam;
  std::string path;
  if (LMSErr err = AliasTargetPath(alias, &path); err != kErrNone) return err;
  const size_t length = path.size();
  std::string posix;
  struct stat st{};
  if (!MapWindowsPath(path.c_str(), &posix) || ::stat(posix.c_str(), &st) != 0) return kErrFileNotFound;
  std::memset(outSpec, 0, sizeof *outSpec);
  outSpec->name[0] = uint8_t(length);
  std::memcpy(outSpec->name + 1, path.data(), length);
  return kErrNone;
}

}  // namespace lumaro

namespace lumaro {

// A reference names an item that exists: the record is checked and kept.
LMSErr HostFileSpecToRef(const HostFileSpec* spec, HostFileRef* outRef) {
  if (outRef == nullptr) return kErrParam;
  std::memset(outRef, 0, sizeof *outRef);
  std::string path, posix;
  if (!FileRecordPath(spec, &path) || !MapWindowsPath(path.c_str(), &posix)) return kErrParam;
  struct stat st{};
  if (::lstat(posix.c_str(), &st) != 0) return kErrFileNotFound;
  std::memcpy(&outRef->spec, spec, sizeof *spec);
  return kErrNone;
}

LMSErr HostFileRefToSpec(const HostFileRef* ref, HostFileSpec* outSpec) {
  if (outSpec == nullptr) return kErrParam;
  std::memset(outSpec, 0, sizeof *outSpec);
  std::string path;
  if (ref == nullptr || !FileRecordPath(&ref->spec, &path)) return kErrParam;
  std::memcpy(outSpec, &ref->spec, sizeof *outSpec);
  return kErrNone;
}

}  // namespace lumaro

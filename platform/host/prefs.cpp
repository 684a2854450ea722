// The preference store, debug keys and the host's special folders.
//
// Everything lives under the stand-in root and is read afresh on every
// call (a test that switches roots, or edits the files, sees the change
// at once):
//   <root>/prefs/<type>.pref     one stored preference: the container's flat
//                                bytes (<type> is the four characters when
//                                they are letters and digits, else
//                                "x" and eight hex digits)
//   <root>/prefs/shared.prefs    the shared preference container
//   <root>/prefs/debug_keys.txt  debug keys, one "key = value" a line ('#'
//                                starts a comment; a key without "=" is set
//                                with an empty value)
// The folder is made 0700 and the files are written 0600 through a
// temporary file and a rename, so a reader never sees half a file (the
// store holds cookies and proxy credentials). Files are opened without
// following links.
//
// A debug key's value comes from the environment variable
// LMS_DEBUG_<key> when that is set, else from the key file. As a Boolean,
// "0", "false", "no" and "off" (any case) and numbers equal to 0 read as
// 0, everything else (the empty value too) as 1. As a number, a decimal
// value in the signed 32-bit range or a "0x" hexadecimal value up to
// 0xffffffff; any other text reads as no number.
//
// The shared container opens nested: the first open loads it, later opens
// give the same container. A close with save writes it to its file at
// once; a close without save puts back what was last loaded or saved. The
// last close frees it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/atoms_internal.h"
#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

namespace {

constexpr LMSErr kErrIO = -36;
constexpr size_t kMaxPrefFileSize = size_t(64) << 20;
constexpr size_t kMaxKeyFileSize = size_t(1) << 20;
constexpr const char* kKeyFileName = "debug_keys.txt";
constexpr const char* kSharedFileName = "shared.prefs";

std::string PrefsFolder() { return std::string(LMSWin_GetRoot()) + "/prefs"; }

// Makes a folder (0700) unless it exists; false when the path is not a
// real folder (a link is refused).
bool EnsureFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes every missing folder of an absolute path below an existing one.
bool EnsureFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0, -43 when there is no such file, -36 when it cannot be read or is
// larger than maxSize.
LMSErr ReadWholeFile(const std::string& path, size_t maxSize, std::vector<uint8_t>* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LMSErr(kErrFileNotFound) : kErrIO;
  struct stat st{};
  LMSErr err = kErrNone;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > maxSize) {
    err = kErrIO;
  } else {
    out->resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
      const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    out->resize(done);
  }
  ::close(fd);
  return err;
}

LMSErr WriteFileAtomically(const std::string& folder, const std::string& name, const uint8_t* bytes, size_t size) {
  if (!EnsureFolder(folder)) return kErrIO;
  std::string temp = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // 0600, created exclusively
  if (fd < 0) return kErrIO;
  bool ok = true;
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), (folder + "/" + name).c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok ? LMSErr(kErrNone) : kErrIO;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string PrefFileName(FourCC type) {
  char chars[4] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
  bool plain = true;
  for (char c : chars) plain = plain && IsAlnum(c);
  char name[32];
  if (plain)
    std::snprintf(name, sizeof name, "%.4s.pref", chars);
  else
    std::snprintf(name, sizeof name, "x%08x.pref", unsigned(type));
  return name;
}

// ---- debug keys -------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct KeyLine {
  std::string key;
  std::string value;
};

std::vector<KeyLine> ReadKeyFile() {
  std::vector<uint8_t> bytes;
  std::vector<KeyLine> lines;
  if (ReadWholeFile(PrefsFolder() + "/" + kKeyFileName, kMaxKeyFileSize, &bytes) != kErrNone) return lines;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(line.substr(eq + 1));
    if (!key.empty()) lines.push_back({std::string(key), std::string(value)});
  }
  return lines;
}

bool IsKeyName(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (char c : key)
    if (c == '=' || c == '#' || c == '\n' || c == '\r' || c == ' ' || c == '\t') return false;
  return true;
}

std::optional<std::string> LookUpKey(const char* key) {
  if (key == nullptr || !IsKeyName(key)) return std::nullopt;
  bool envName = true;
  for (const char* p = key; *p; ++p) envName = envName && (IsAlnum(*p) || *p == '_');
  if (envName)
    if (const char* env = std::getenv((std::string("LMS_DEBUG_") + key).c_str())) return std::string(Trim(env));
  std::optional<std::string> found;
  for (KeyLine& line : ReadKeyFile())
    if (line.key == key) found = std::move(line.value);  // the last line wins
  return found;
}

// A key's value for a call that passed the guard word and has somewhere to
// put the answer.
std::optional<std::string> GuardedKey(const char* key, bool haveOutput, uint16_t guard) {
  if (guard != kDebugKeyGuard || !haveOutput) return std::nullopt;
  return LookUpKey(key);
}

std::optional<int32_t> ParseNumber(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return int32_t(v);
  }
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // one sign at most
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

uint8_t BooleanValue(std::string_view s) {
  if (auto n = ParseNumber(s)) return *n != 0;
  for (std::string_view off : {"false", "no", "off"})
    if (lumaro::EqualsIgnoringCase(s, off)) return 0;
  return 1;
}

// ---- the shared container -----------------------------------------------------

struct SharedState {
  std::mutex mutex;
  HostAtomContainer container = nullptr;
  int32_t depth = 0;
  std::string folder;  // where it was loaded from
  std::vector<uint8_t> saved;
  int32_t saves = 0;
};
SharedState& Shared() {
  static auto* s = new SharedState;  // lives until exit
  return *s;
}

std::vector<uint8_t> EmptyContainerBytes() {
  HostAtomContainer c = nullptr;
  std::vector<uint8_t> bytes;
  if (lumaro::HostNewAtomContainer(&c) == kErrNone) lumaro::ContainerBytes(c, &bytes);
  lumaro::HostDisposeAtomContainer(c);
  return bytes;
}

// ---- special folders ----------------------------------------------------------

const char* SpecialFolderPath(FourCC type) {
  switch (type) {
    case FCC("lmex"): return "C:\\Lumaro\\Extensions\\";
    case FCC("pref"): return "C:\\Lumaro\\Preferences\\";
    case FCC("sdat"): return "C:\\Lumaro\\Shared Data\\";
    case FCC("cach"): return "C:\\Lumaro\\Cache\\";
    default: return nullptr;
  }
}

}  // namespace

namespace lumaro {

LMSErr HostGetPreference(FourCC type, HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  std::vector<uint8_t> bytes;
  if (LMSErr err = ReadWholeFile(PrefsFolder() + "/" + PrefFileName(type), kMaxPrefFileSize, &bytes); err != kErrNone)
    return err;
  LMSErr err = kErrNone;
  *outContainer = NewContainerFromBytes(bytes.data(), bytes.size(), &err);
  return err;
}

LMSErr HostSetPreference(FourCC type, HostAtomContainer container) {
  std::vector<uint8_t> bytes;
  if (container == nullptr) return kErrNilHandle;
  if (!ContainerBytes(container, &bytes)) return kErrAtomBadContainer;
  return WriteFileAtomically(PrefsFolder(), PrefFileName(type), bytes.data(), bytes.size());
}

LMSErr HostPrefsOpenContainer(HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  SharedState& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.depth > 0) {
    ++s.depth;
    *outContainer = s.container;
    return kErrNone;
  }
  const std::string folder = PrefsFolder();
  std::vector<uint8_t> bytes;
  LMSErr err = ReadWholeFile(folder + "/" + kSharedFileName, kMaxPrefFileSize, &bytes);
  if (err == kErrFileNotFound) {
    bytes = EmptyContainerBytes();
    err = kErrNone;
  }
  if (err != kErrNone) return err;
  HostAtomContainer c = NewContainerFromBytes(bytes.data(), bytes.size(), &err);
  if (c == nullptr) return err;
  s.container = c;
  s.depth = 1;
  s.folder = folder;
  s.saved = std::move(bytes);
  *outContainer = c;
  return kErrNone;
}

LMSErr HostPrefsCloseContainer(HostAtomContainer container, uint8_t save) {
  SharedState& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.depth == 0 || container == nullptr || container != s.container) return kErrParam;
  LMSErr err = kErrNone;
  if (save != 0) {
    std::vector<uint8_t> bytes;
    if (!ContainerBytes(container, &bytes)) {
      err = kErrAtomBadContainer;
    } else {
      err = WriteFileAtomically(s.folder, kSharedFileName, bytes.data(), bytes.size());
      if (err == kErrNone) {
        s.saved = std::move(bytes);
        ++s.saves;
      }
    }
  } else {
    err = SetContainerBytes(container, s.saved);
  }
  if (--s.depth == 0) {
    HostDisposeAtomContainer(s.container);
    s.container = nullptr;
    s.saved.clear();
  }
  return err;
}

bool HostGetDebugKeyBool(const char* key, uint8_t* outFlag, int32_t reserved1, int32_t reserved2, uint16_t guard) {
  (void)reserved1;
  (void)reserved2;
  const std::optional<std::string> value = GuardedKey(key, outFlag != nullptr, guard);
  if (!value) return false;
  *outFlag = BooleanValue(*value);
  return true;
}

bool HostGetDebugKeyNumber(const char* key, int32_t* outValue, int32_t reserved1, int32_t reserved2, uint16_t guard) {
  (void)reserved1;
  (void)reserved2;
  const std::optional<std::string> value = GuardedKey(key, outValue != nullptr, guard);
  if (!value) return false;
  const std::optional<int32_t> n = ParseNumber(*value);
  if (!n) return false;
  *outValue = *n;
  return true;
}

LMSErr HostFindSpecialFolder(int16_t vRefNum, FourCC folderType, uint8_t create, int16_t* outVRefNum,
                             int32_t* outDirID, char* outPath) {
  (void)vRefNum;  // one volume
  if (outVRefNum != nullptr) *outVRefNum = 0;
  if (outDirID != nullptr) *outDirID = 0;
  if (outPath != nullptr) outPath[0] = '\0';
  const char* path = SpecialFolderPath(folderType);
  if (path == nullptr) return kErrParam;
  std::string posix;
  if (!MapWindowsPath(path, &posix)) return kErrParam;
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  struct stat st{};
  const bool exists = ::stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The host's own preferences folder is always there, as on an installed
  // system: it is made when first asked for.
  const bool made = create != 0 || folderType == FCC("pref");
  if (!exists && (!made || !EnsureFolders(posix))) return kErrFileNotFound;
  if (outPath != nullptr) {
    static_assert(sizeof("C:\\Lumaro\\Shared Data\\") < kHostFolderPathSize);
    std::strcpy(outPath, path);
  }
  return kErrNone;
}

LMSErr HostGetFileSpecInfo(const HostFileSpec* spec, HostFileSpecInfo* outInfo) {
  if (outInfo != nullptr) std::memset(outInfo, 0, sizeof *outInfo);
  std::string path, posix;
  if (!FileRecordPath(spec, &path) || !MapWindowsPath(path.c_str(), &posix)) return kErrParam;
  struct stat st{};
  if (::stat(posix.c_str(), &st) != 0) return kErrFileNotFound;
  if (outInfo != nullptr && S_ISDIR(st.st_mode)) outInfo->flags = 1;
  return kErrNone;
}

}  // namespace lumaro

// ---- test controls --------------------------------------------------------------

void LumaroHost_SetDebugKey(const char* key, const char* value) {
  if (key == nullptr || !IsKeyName(key)) return;
  if (value != nullptr && (std::strchr(value, '\n') != nullptr || std::strchr(value, '\r') != nullptr)) return;
  std::string text;
  for (const KeyLine& line : ReadKeyFile())
    if (line.key != key) text += line.key + " = " + line.value + "\n";
  if (value != nullptr) text += std::string(key) + " = " + value + "\n";
  WriteFileAtomically(PrefsFolder(), kKeyFileName, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void LumaroHost_ClearPreferences() {
  const std::string folder = PrefsFolder();
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == kSharedFileName || (name.size() > 5 && name.substr(name.size() - 5) == ".pref"))
      doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : doomed) ::unlink((folder + "/" + name).c_str());
}

int32_t LumaroHost_LiveAtomContainerCount() { return lumaro::LiveAtomContainerCount(); }

int32_t LumaroHost_SharedPrefsSaveCount() {
  SharedState& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.saves;
}

// ---- host settings ------------------------------------------------------------
// A setting lives in the key file as "setting:<class>:<id> = <number>" (as
// four characters each). Settings without a line take the host's default;
// those without a default are not available (-2195).

namespace {

std::string SettingKey(FourCC settingClass, FourCC id) {
  std::string key = "setting:";
  for (FourCC code : {settingClass, id}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const char c = char((code >> shift) & 0xFF);
      key += (c > ' ' && c < 0x7F && c != '=' && c != '#') ? c : '_';
    }
    key += ':';
  }
  key.pop_back();
  return key;
}

std::optional<int32_t> DefaultSetting(FourCC settingClass, FourCC id) {
  // The disk cache keeps its table of contents.
  if (settingClass == FCC("kges") && id == FCC("sprv")) return 1;
  return std::nullopt;
}

}  // namespace

namespace lumaro {

LMSErr HostGetSetting(FourCC settingClass, FourCC id, void* outValue, int32_t size) {
  if (outValue == nullptr || size <= 0) return kErrParam;
  std::optional<int32_t> value;
  if (auto text = LookUpKey(SettingKey(settingClass, id).c_str())) value = ParseNumber(*text);
  if (!value) value = DefaultSetting(settingClass, id);
  if (!value) return -2195;
  if (size == 1) {
    *static_cast<uint8_t*>(outValue) = *value != 0;
  } else if (size == 2) {
    const int16_t v = int16_t(*value);
    std::memcpy(outValue, &v, 2);
  } else if (size == 4) {
    std::memcpy(outValue, &*value, 4);
  } else {
    return -210;
  }
  return kErrNone;
}

}  // namespace lumaro

void LumaroHost_SetSetting(FourCC settingClass, FourCC id, const char* value) {
  LumaroHost_SetDebugKey(SettingKey(settingClass, id).c_str(), value);
}

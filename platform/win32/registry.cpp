// The registry: one text file per root key (hive) under <root>/registry/:
// HKLM.hive, HKCU.hive and HKCR.hive. Every call reads the hive afresh, so a
// value another process wrote is seen at once; a change is made under an
// exclusive flock on "<hive>.lock", written to "<hive>.tmp" (0600), synced
// and renamed over the hive, so readers see either the old or the new file.
//
// A root without HKCR.hive reads HKCR as a seed of media file types, which
// the first change to HKCR writes out with it.
//
// File format (UTF-8/ASCII text, one item per line):
//   # comment                      ignored, as are blank lines
//   [Software\Maker\Product]       a key: its path from the hive's root, the
//                                  names joined by "\"; "[]" is the root
//   Name=1:C:\Folder\%00           a value of the key above:
//                                  name "=" type (decimal) ":" data bytes
// Names and data are written byte by byte; a byte below 0x20 or above 0x7e,
// and "%", are written "%XX" (two hex digits); names also escape "=", "[", "]",
// "#" and "\". A string value holds its terminating NUL ("%00"). Every key
// has its section, so empty keys survive. A line that does not follow this
// form, a section deeper than 512 keys and values under a bad section are
// skipped; a file larger than 64 MiB reads as empty. Key and value names
// compare ignoring case and keep the case they were created with.
//
// HKCR starts out holding the "Content Type" of the common media file
// extensions (kSeedContentTypes): until its hive file exists, reads see
// that table, and the first change writes it out with the change. Once
// the file exists it alone counts, so a key deleted stays deleted.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

constexpr size_t kMaxDepth = 512;
constexpr off_t kMaxHiveBytes = 64 << 20;
constexpr size_t kMaxKeyName = 255;

struct RegValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct RegKey {
  std::string name;
  std::map<std::string, std::unique_ptr<RegKey>, LessNoCase> children;
  std::vector<RegValue> values;

  RegValue* FindValue(std::string_view valueName) {
    for (auto& v : values)
      if (EqualNoCase(v.name, valueName)) return &v;
    return nullptr;
  }
};

enum Hive { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2 };
const char* const kHiveNames[] = {"HKCR", "HKCU", "HKLM"};

// Extension -> MIME type, the seed of HKCR.
struct SeedContentType {
  const char* extension;
  const char* type;
};
constexpr SeedContentType kSeedContentTypes[] = {
    {".3g2", "video/3gpp2"},     {".3gp", "video/3gpp"},      {".aac", "audio/aac"},
    {".aif", "audio/x-aiff"},    {".aifc", "audio/x-aiff"},   {".aiff", "audio/x-aiff"},
    {".amr", "audio/amr"},       {".au", "audio/basic"},      {".avi", "video/x-msvideo"},
    {".m4a", "audio/x-m4a"},     {".m4v", "video/x-m4v"},     {".mid", "audio/midi"},
    {".midi", "audio/midi"},     {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},       {".mpeg", "video/mpeg"},     {".mpg", "video/mpeg"},
    {".qt", "video/quicktime"},  {".sdp", "application/sdp"}, {".smi", "application/smil"},
    {".smil", "application/smil"}, {".snd", "audio/basic"},   {".wav", "audio/x-wav"},
};

struct OpenKey {
  Hive hive;
  std::vector<std::string> path;
  REGSAM access;
};

// Open keys by handle value. Values count up from above the predefined
// keys and are never reused, so a closed handle is refused instead of
// reaching another key.
std::mutex gKeysMutex;
std::map<uintptr_t, OpenKey> gOpenKeys;
uintptr_t gNextKey = uintptr_t{1} << 32;

// ---- escaping --------------------------------------------------------------
bool KeptInData(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; }
bool KeptInName(unsigned char c) {
  return KeptInData(c) && c != '=' && c != '[' && c != ']' && c != '\\' && c != '#';
}

std::string Escape(std::string_view text, bool isName) {
  return PercentEscape(text, isName ? KeptInName : KeptInData);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// ---- parsing and writing ----------------------------------------------------
// The key a section line names, made when missing; null (and nothing
// made) when any name in it is bad or it is too deep.
RegKey* SectionKey(RegKey& root, std::string_view inner) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (!inner.empty() && pos <= inner.size()) {
    size_t end = inner.find('\\', pos);
    if (end == std::string_view::npos) end = inner.size();
    auto name = Unescape(inner.substr(pos, end - pos));
    if (!name || name->empty() || name->size() > kMaxKeyName || names.size() == kMaxDepth) return nullptr;
    names.push_back(std::move(*name));
    pos = end + 1;
  }
  RegKey* key = &root;
  for (auto& name : names) {
    auto& child = key->children[name];
    if (!child) {
      child = std::make_unique<RegKey>();
      child->name = name;
    }
    key = child.get();
  }
  return key;
}

void ParseValue(RegKey& key, std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  size_t colon = line.find(':', eq + 1);
  if (colon == std::string_view::npos || colon == eq + 1 || colon - eq - 1 > 10) return;
  uint64_t type = 0;
  for (size_t i = eq + 1; i < colon; ++i) {
    if (line[i] < '0' || line[i] > '9') return;
    type = type * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  if (type > 0xFFFFFFFFu) return;
  auto name = Unescape(line.substr(0, eq));
  auto data = Unescape(line.substr(colon + 1));
  if (!name || !data) return;
  if (RegValue* existing = key.FindValue(*name)) {
    existing->type = static_cast<DWORD>(type);
    existing->data = std::move(*data);
  } else {
    key.values.push_back({std::move(*name), static_cast<DWORD>(type), std::move(*data)});
  }
}

void Parse(std::string_view text, RegKey& root) {
  RegKey* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      current = (line.size() >= 2 && line.back() == ']') ? SectionKey(root, line.substr(1, line.size() - 2))
                                                          : nullptr;
    } else if (current) {
      ParseValue(*current, line);
    }
  }
}

void Write(const RegKey& key, const std::string& path, std::string& out) {
  out += '[';
  out += path;
  out += "]\n";
  for (const auto& v : key.values) {
    out += Escape(v.name, true);
    out += '=';
    out += std::to_string(v.type);
    out += ':';
    out += Escape(v.data, false);
    out += '\n';
  }
  for (const auto& [name, child] : key.children)
    Write(*child, path.empty() ? Escape(child->name, true) : path + "\\" + Escape(child->name, true), out);
}

// ---- hive files ---------------------------------------------------------------
std::string HiveFolder() { return Root() + "/registry"; }
std::string HivePath(Hive hive) { return HiveFolder() + "/" + kHiveNames[hive] + ".hive"; }

// An flock held for the life of the object (shared for readers, exclusive
// for writers); it orders threads and processes alike.
class HiveLock {
 public:
  HiveLock(Hive hive, bool exclusive) {
    MakeFolders(HiveFolder());
    std::string path = HiveFolder() + "/" + kHiveNames[hive] + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  int fd_ = -1;
};

void SeedClassesRoot(RegKey& root) {
  for (const SeedContentType& seed : kSeedContentTypes) {
    auto& key = root.children[seed.extension];
    key = std::make_unique<RegKey>();
    key->name = seed.extension;
    key->values.push_back({"Content Type", REG_SZ, std::string(seed.type) + '\0'});
  }
}

void ReadHive(Hive hive, RegKey& root) {
  int fd = open(HivePath(hive).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (hive == kClassesRoot && errno == ENOENT) SeedClassesRoot(root);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxHiveBytes) {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    Parse(text, root);
  }
  close(fd);
}

bool WriteHive(Hive hive, const RegKey& root) {
  std::string text = "# Lumaro registry hive " + std::string(kHiveNames[hive]) + "\n";
  Write(root, "", text);
  std::string tmp = HiveFolder() + "/" + kHiveNames[hive] + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), HivePath(hive).c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

RegKey* Find(RegKey& root, const std::vector<std::string>& path) {
  RegKey* key = &root;
  for (const auto& name : path) {
    auto it = key->children.find(name);
    if (it == key->children.end()) return nullptr;
    key = it->second.get();
  }
  return key;
}

// ---- handles ------------------------------------------------------------------
bool IsPredefined(HKEY key) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  return value >= 0x80000000u && value <= 0x80000002u;
}

// The key a handle names (a copy: the handle may be closed meanwhile).
std::optional<OpenKey> Resolve(HKEY key) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (IsPredefined(key)) return OpenKey{static_cast<Hive>(value - 0x80000000u), {}, KEY_ALL_ACCESS};
  std::lock_guard lock(gKeysMutex);
  auto it = gOpenKeys.find(value);
  if (it == gOpenKeys.end()) return std::nullopt;
  return it->second;
}

// Splits a sub-key text into names; a leading "\", an empty name between
// two "\" or a name longer than 255 characters is refused. One trailing "\"
// is allowed.
std::optional<std::vector<std::string>> SplitSubKey(const char* subKey) {
  std::vector<std::string> names;
  if (!subKey || !*subKey) return names;
  std::string_view text(subKey);
  if (text.back() == '\\') text.remove_suffix(1);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\\', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(pos, end - pos);
    if (name.empty() || name.size() > kMaxKeyName) return std::nullopt;
    names.emplace_back(name);
    pos = end + 1;
  }
  return names;
}

LONG Result(LONG code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

HKEY NewHandle(Hive hive, std::vector<std::string> path, REGSAM access) {
  std::lock_guard lock(gKeysMutex);
  uintptr_t value = gNextKey;
  gNextKey += 4;
  gOpenKeys.emplace(value, OpenKey{hive, std::move(path), access});
  return reinterpret_cast<HKEY>(value);
}

bool Allows(const OpenKey& key, REGSAM right) { return (key.access & right) == right; }

// Opens the key's hive for reading and runs fn on the key (null when the
// key was deleted).
template <typename Fn>
LONG WithKey(const OpenKey& key, Fn fn) {
  HiveLock lock(key.hive, false);
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  RegKey root;
  ReadHive(key.hive, root);
  return fn(root, Find(root, key.path));
}

// Reads, changes and writes the key's hive under the exclusive lock. fn
// answers the result and sets changed when the hive must be written.
template <typename Fn>
LONG Update(Hive hive, Fn fn) {
  HiveLock lock(hive, true);
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  RegKey root;
  ReadHive(hive, root);
  bool changed = false;
  LONG result = fn(root, changed);
  if (result == ERROR_SUCCESS && changed && !WriteHive(hive, root)) return ERROR_ACCESS_DENIED;
  return result;
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM desired, HKEY* result) {
  if (!result) return Result(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  auto base = Resolve(key);
  if (!base) return Result(ERROR_INVALID_HANDLE);
  auto names = SplitSubKey(subKey);
  if (!names) return Result(ERROR_BAD_PATHNAME);
  std::vector<std::string> path = base->path;
  path.insert(path.end(), names->begin(), names->end());
  if (path.size() > kMaxDepth) return Result(ERROR_BAD_PATHNAME);
  OpenKey target{base->hive, path, desired};
  LONG r = WithKey(target, [](RegKey&, RegKey* k) -> LONG { return k ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
  if (r != ERROR_SUCCESS) return Result(r);
  *result = NewHandle(base->hive, std::move(path), desired);
  return Result(ERROR_SUCCESS);
}

LMSWIN_API LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, REGSAM desired,
                                const SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
  if (!result) return Result(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  auto base = Resolve(key);
  if (!base) return Result(ERROR_INVALID_HANDLE);
  auto names = SplitSubKey(subKey);
  if (!names) return Result(ERROR_BAD_PATHNAME);
  if (!names->empty() && !Allows(*base, KEY_CREATE_SUB_KEY)) return Result(ERROR_ACCESS_DENIED);
  std::vector<std::string> path = base->path;
  path.insert(path.end(), names->begin(), names->end());
  if (path.size() > kMaxDepth) return Result(ERROR_BAD_PATHNAME);
  bool created = false;
  LONG r = Update(base->hive, [&](RegKey& root, bool& changed) -> LONG {
    if (!Find(root, base->path)) return ERROR_KEY_DELETED;
    RegKey* k = &root;
    for (const auto& name : path) {
      auto& child = k->children[name];
      if (!child) {
        child = std::make_unique<RegKey>();
        child->name = name;
        created = changed = true;
      }
      k = child.get();
    }
    return ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return Result(r);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(base->hive, std::move(path), desired);
  return Result(ERROR_SUCCESS);
}

LMSWIN_API LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                                 DWORD* dataSize) {
  auto k = Resolve(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (reserved || (data && !dataSize)) return Result(ERROR_INVALID_PARAMETER);
  if (!Allows(*k, KEY_QUERY_VALUE)) return Result(ERROR_ACCESS_DENIED);
  std::string name = valueName ? valueName : "";
  return Result(WithKey(*k, [&](RegKey&, RegKey* found) -> LONG {
    if (!found) return ERROR_KEY_DELETED;
    RegValue* v = found->FindValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    DWORD size = static_cast<DWORD>(v->data.size());
    if (!dataSize) return ERROR_SUCCESS;
    if (!data) {
      *dataSize = size;
      return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, v->data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
  }));
}

LMSWIN_API LONG RegSetValueExA(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data,
                               DWORD dataSize) {
  auto k = Resolve(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!data && dataSize) return Result(ERROR_INVALID_PARAMETER);
  if (!Allows(*k, KEY_SET_VALUE)) return Result(ERROR_ACCESS_DENIED);
  std::string bytes(reinterpret_cast<const char*>(data), data ? dataSize : 0);
  // A string value always holds its terminator, so a reader never runs off
  // the end of what it gets.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && (bytes.empty() || bytes.back() != '\0')) bytes += '\0';
  std::string name = valueName ? valueName : "";
  return Result(Update(k->hive, [&](RegKey& root, bool& changed) -> LONG {
    RegKey* found = Find(root, k->path);
    if (!found) return ERROR_KEY_DELETED;
    if (RegValue* v = found->FindValue(name)) {
      v->type = type;
      v->data = bytes;
    } else {
      found->values.push_back({name, type, bytes});
    }
    changed = true;
    return ERROR_SUCCESS;
  }));
}

LMSWIN_API LONG RegDeleteValueA(HKEY key, const char* valueName) {
  auto k = Resolve(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!Allows(*k, KEY_SET_VALUE)) return Result(ERROR_ACCESS_DENIED);
  std::string name = valueName ? valueName : "";
  return Result(Update(k->hive, [&](RegKey& root, bool& changed) -> LONG {
    RegKey* found = Find(root, k->path);
    if (!found) return ERROR_KEY_DELETED;
    for (auto it = found->values.begin(); it != found->values.end(); ++it) {
      if (EqualNoCase(it->name, name)) {
        found->values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }));
}

// As on Windows, a key that still has sub-keys is not deleted (the caller
// deletes them first).
LMSWIN_API LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  auto base = Resolve(key);
  if (!base) return Result(ERROR_INVALID_HANDLE);
  if (!subKey) return Result(ERROR_INVALID_PARAMETER);
  auto names = SplitSubKey(subKey);
  if (!names) return Result(ERROR_BAD_PATHNAME);
  std::vector<std::string> path = base->path;
  path.insert(path.end(), names->begin(), names->end());
  if (path.empty()) return Result(ERROR_ACCESS_DENIED);
  return Result(Update(base->hive, [&](RegKey& root, bool& changed) -> LONG {
    std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    RegKey* parent = Find(root, parentPath);
    if (!parent) return ERROR_FILE_NOT_FOUND;
    auto it = parent->children.find(path.back());
    if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
    if (!it->second->children.empty()) return ERROR_ACCESS_DENIED;
    parent->children.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  }));
}

LMSWIN_API LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                              DWORD* classSize, FILETIME* lastWriteTime) {
  auto k = Resolve(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!name || !nameSize || reserved) return Result(ERROR_INVALID_PARAMETER);
  if (!Allows(*k, KEY_ENUMERATE_SUB_KEYS)) return Result(ERROR_ACCESS_DENIED);
  return Result(WithKey(*k, [&](RegKey&, RegKey* found) -> LONG {
    if (!found) return ERROR_KEY_DELETED;
    if (index >= found->children.size()) return ERROR_NO_MORE_ITEMS;
    auto it = found->children.begin();
    std::advance(it, index);
    const std::string& child = it->second->name;
    if (child.size() >= *nameSize) return ERROR_MORE_DATA;
    std::memcpy(name, child.c_str(), child.size() + 1);
    *nameSize = static_cast<DWORD>(child.size());
    if (keyClass && classSize && *classSize) keyClass[0] = 0;
    if (classSize) *classSize = 0;
    if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  }));
}

LMSWIN_API LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                              BYTE* data, DWORD* dataSize) {
  auto k = Resolve(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!name || !nameSize || reserved || (data && !dataSize)) return Result(ERROR_INVALID_PARAMETER);
  if (!Allows(*k, KEY_QUERY_VALUE)) return Result(ERROR_ACCESS_DENIED);
  return Result(WithKey(*k, [&](RegKey&, RegKey* found) -> LONG {
    if (!found) return ERROR_KEY_DELETED;
    if (index >= found->values.size()) return ERROR_NO_MORE_ITEMS;
    const RegValue& v = found->values[index];
    if (v.name.size() >= *nameSize) return ERROR_MORE_DATA;
    std::memcpy(name, v.name.c_str(), v.name.size() + 1);
    *nameSize = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (!dataSize) return ERROR_SUCCESS;
    if (data && *dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (data && size) std::memcpy(data, v.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
  }));
}

LMSWIN_API LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return Result(ERROR_SUCCESS);
  std::lock_guard lock(gKeysMutex);
  if (!gOpenKeys.erase(reinterpret_cast<uintptr_t>(key))) return Result(ERROR_INVALID_HANDLE);
  return Result(ERROR_SUCCESS);
}

// The stand-in root, the mapping between Windows and POSIX paths, the
// last-error word and the kernel handle table.
//
// Mapping: "X:\a\b" (X in A..Y, either case; "\" and "/" both separate)
// becomes <root>/drive_x/a/b, and "Z:\a\b" becomes "/a/b", so files outside
// the root (modules in the build folder, user files) can be named. Names
// keep their case. Empty and "." segments are dropped. A segment of only
// dots and spaces (such as "..") is refused with ERROR_INVALID_NAME, and a
// path without a drive (relative, drive-relative "C:a", or a network path)
// with ERROR_PATH_NOT_FOUND: nothing here ever reads the current directory.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

thread_local DWORD tLastError = 0;

std::mutex gRootMutex;
std::string gRoot;  // empty until first use
std::atomic<uint64_t> gRootGeneration{1};

std::string TrimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string DefaultRoot() {
  const char* env = std::getenv("LMS_ROOT");
  if (env && env[0] == '/') return TrimTrailingSlashes(env);
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return TrimTrailingSlashes(xdg) + "/lumaro";
  const char* home = std::getenv("HOME");
  std::string homeDir;
  if (home && home[0] == '/') {
    homeDir = home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    homeDir = pw->pw_dir;
  } else {
    homeDir = "/tmp";
  }
  return TrimTrailingSlashes(homeDir) + "/.local/share/lumaro";
}

// Resolves symbolic links in the root so that paths handed back by the
// system (module paths) are recognised as being under it.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  return path;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A segment of dots and spaces only, other than ".", names a parent or is
// trimmed away by Windows; both would escape the folder named.
bool IsDotsSegment(std::string_view s) {
  for (char c : s)
    if (c != '.' && c != ' ') return false;
  return true;
}

}  // namespace

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    default: return ERROR_GEN_FAILURE;
  }
}

bool MakeFolders(const std::string& posixPath) {
  if (posixPath.empty() || posixPath[0] != '/') return false;
  struct stat st;
  if (stat(posixPath.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = posixPath.find_last_of('/');
  if (slash > 0 && !MakeFolders(posixPath.substr(0, slash))) return false;
  if (mkdir(posixPath.c_str(), 0700) == 0) return true;
  return errno == EEXIST && stat(posixPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Root() {
  std::lock_guard lock(gRootMutex);
  if (gRoot.empty()) {
    std::string root = DefaultRoot();
    MakeFolders(root);
    gRoot = Canonical(root);
  }
  return gRoot;
}

uint64_t RootGeneration() { return gRootGeneration.load(); }

bool HasDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::optional<std::string> MapPath(std::string_view windowsPath) {
  if (!HasDrive(windowsPath) || (windowsPath.size() > 2 && !IsSeparator(windowsPath[2])))
    return Fail(ERROR_PATH_NOT_FOUND, std::nullopt);
  char drive = static_cast<char>(windowsPath[0] | 0x20);  // lower case
  std::vector<std::string_view> segments;
  size_t pos = 2;
  while (pos < windowsPath.size()) {
    while (pos < windowsPath.size() && IsSeparator(windowsPath[pos])) ++pos;
    size_t end = pos;
    while (end < windowsPath.size() && !IsSeparator(windowsPath[end])) ++end;
    std::string_view seg = windowsPath.substr(pos, end - pos);
    pos = end;
    if (seg.empty() || seg == ".") continue;
    if (IsDotsSegment(seg)) return Fail(ERROR_INVALID_NAME, std::nullopt);
    segments.push_back(seg);
  }
  std::string out;
  if (drive != 'z') {
    out = Root() + "/drive_" + drive;
    MakeFolders(out);  // a drive root always exists, as on Windows
  }
  for (std::string_view seg : segments) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

std::optional<std::string> UnmapPath(std::string_view posixPath) {
  if (posixPath.empty() || posixPath[0] != '/') return Fail(ERROR_PATH_NOT_FOUND, std::nullopt);
  std::string root = Root();
  std::string rest;
  char drive = 'Z';
  std::string_view prefix = root;
  if (posixPath.size() >= prefix.size() + 8 && posixPath.substr(0, prefix.size()) == prefix &&
      posixPath.substr(prefix.size(), 7) == "/drive_") {
    char letter = posixPath[prefix.size() + 7];
    size_t after = prefix.size() + 8;
    if (letter >= 'a' && letter <= 'y' && (posixPath.size() == after || posixPath[after] == '/')) {
      drive = static_cast<char>(letter - 'a' + 'A');
      posixPath.remove_prefix(after);
    }
  }
  std::string out(1, drive);
  out += ":\\";
  bool needSeparator = false;
  size_t pos = 0;
  while (pos < posixPath.size()) {
    while (pos < posixPath.size() && posixPath[pos] == '/') ++pos;
    size_t end = posixPath.find('/', pos);
    if (end == std::string_view::npos) end = posixPath.size();
    std::string_view seg = posixPath.substr(pos, end - pos);
    pos = end;
    if (seg.empty() || seg == ".") continue;
    // A name holding a backslash has no Windows form.
    if (seg.find('\\') != std::string_view::npos) return Fail(ERROR_INVALID_NAME, std::nullopt);
    if (needSeparator) out += '\\';
    out.append(seg);
    needSeparator = true;
  }
  return out;
}

DWORD CopyOut(const std::string& text, char* buffer, DWORD size) {
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

std::string PercentEscape(std::string_view text, bool (*keep)(unsigned char)) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

bool LessNoCase::operator()(const std::string& a, const std::string& b) const { return Lower(a) < Lower(b); }

// ---------------------------------------------------------------------------
// Handle table. Values are multiples of 4 from 0x100 and never reused, so a
// stale handle is refused instead of reaching another object.
namespace {
std::mutex gHandleMutex;
std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> gHandles;
uintptr_t gNextHandle = 0x100;
}  // namespace

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  std::lock_guard lock(gHandleMutex);
  uintptr_t value = gNextHandle;
  gNextHandle += 4;
  gHandles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> FindHandle(HANDLE handle) {
  std::lock_guard lock(gHandleMutex);
  auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
  return it == gHandles.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;  // released outside the lock
  std::lock_guard lock(gHandleMutex);
  auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == gHandles.end()) return false;
  object = std::move(it->second);
  gHandles.erase(it);
  return true;
}

}  // namespace lmswin

using namespace lmswin;

LMSWIN_API DWORD GetLastError(void) { return tLastError; }

LMSWIN_API int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const int64_t product = int64_t(number) * int64_t(numerator);
  const bool negative = (product < 0) != (denominator < 0);
  const uint64_t magnitude = uint64_t(product < 0 ? -product : product);
  const uint64_t divisor = uint64_t(denominator < 0 ? -int64_t(denominator) : int64_t(denominator));
  const uint64_t quotient = (magnitude + divisor / 2) / divisor;
  if (quotient > uint64_t(INT32_MAX) + (negative ? 1 : 0)) return -1;
  return negative ? int(-int64_t(quotient)) : int(quotient);
}
LMSWIN_API void SetLastError(DWORD error) { tLastError = error; }

LMSWIN_API const char* LMSWin_GetRoot(void) {
  // The text stays valid until the root changes; keep one copy per thread so
  // that a concurrent LMSWin_SetRoot cannot free it under a reader.
  thread_local std::string copy;
  copy = Root();
  return copy.c_str();
}

LMSWIN_API BOOL LMSWin_SetRoot(const char* posixPath) {
  std::string root;
  if (posixPath) {
    if (posixPath[0] != '/') return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    root = TrimTrailingSlashes(posixPath);
  } else {
    root = DefaultRoot();
  }
  if (!MakeFolders(root)) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  {
    std::lock_guard lock(gRootMutex);
    gRoot = Canonical(root);
    ++gRootGeneration;
  }
  ResetEnvironmentTable();
  return TRUE;
}

LMSWIN_API BOOL LMSWin_MapPath(const char* windowsPath, char* out, size_t outSize) {
  if (!windowsPath || !out) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto mapped = MapPath(windowsPath);
  if (!mapped) return FALSE;
  if (mapped->size() >= outSize) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(out, mapped->c_str(), mapped->size() + 1);
  return TRUE;
}

LMSWIN_API BOOL LMSWin_UnmapPath(const char* posixPath, char* out, size_t outSize) {
  if (!posixPath || !out) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto unmapped = UnmapPath(posixPath);
  if (!unmapped) return FALSE;
  if (unmapped->size() >= outSize) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(out, unmapped->c_str(), unmapped->size() + 1);
  return TRUE;
}

// Folder search: FindFirstFileA, FindNextFileA and FindClose.
//
// Two forms of pattern are understood: "folder\*" lists the folder (with
// "." and ".." among the entries, as Windows gives them), and a path without wildcards
// describes that one item. Other wildcard patterns are refused with
// ERROR_INVALID_PARAMETER.
//
// Entries are described as they are, never through a symbolic link: the
// listed folder itself is opened without following a link at its last
// component, and every entry is examined with lstat semantics. A link is
// reported with FILE_ATTRIBUTE_REPARSE_POINT and never as a folder, so a
// walk that descends into folders only never leaves the tree it started
// in. Names that a Windows path cannot carry (those holding '\' and those
// of 260 bytes or more) are skipped. The last-access time is the later of
// the access and modification times: file systems mounted with relatime
// do not keep access times current.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

struct FindObject : KernelObject {
  std::mutex lock;
  DIR* dir = nullptr;           // listing a folder; null for a single item
  bool singleDone = false;      // the single item was handed out
  ~FindObject() override {
    if (dir) closedir(dir);
  }
};

// 100 ns intervals since 1601-01-01.
FILETIME FileTimeOf(const struct timespec& t) {
  constexpr uint64_t kEpochDifference = 11644473600ull;
  uint64_t seconds = t.tv_sec < 0 ? 0 : uint64_t(t.tv_sec);
  uint64_t value = (seconds + kEpochDifference) * 10000000ull + uint64_t(t.tv_nsec) / 100u;
  return FILETIME{DWORD(value & 0xFFFFFFFFu), DWORD(value >> 32)};
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool NameFits(const char* name) { return std::strlen(name) < MAX_PATH && !std::strchr(name, '\\'); }

void Describe(const char* name, const struct stat& st, WIN32_FIND_DATAA* data) {
  std::memset(data, 0, sizeof *data);
  if (S_ISLNK(st.st_mode)) {
    data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
  } else if (S_ISDIR(st.st_mode)) {
    data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    data->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    data->nFileSizeLow = DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
  }
  data->ftCreationTime = FileTimeOf(st.st_ctim);
  data->ftLastWriteTime = FileTimeOf(st.st_mtim);
  data->ftLastAccessTime = FileTimeOf(Later(st.st_atim, st.st_mtim) ? st.st_atim : st.st_mtim);
  std::memcpy(data->cFileName, name, std::strlen(name) + 1);
}

// The next describable entry of the listing; false at its end (with the
// error to report).
bool NextEntry(FindObject& find, WIN32_FIND_DATAA* data, DWORD* error) {
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(find.dir);
    if (!entry) {
      *error = errno ? ErrorFromErrno(errno) : DWORD(ERROR_NO_MORE_FILES);
      return false;
    }
    if (!NameFits(entry->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(find.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    Describe(entry->d_name, st, data);
    return true;
  }
}

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  if (!pattern || !data) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string_view text(pattern);
  auto find = std::make_shared<FindObject>();
  const bool listing = text.size() >= 2 && text.back() == '*' && (text[text.size() - 2] == '\\' ||
                                                                   text[text.size() - 2] == '/');
  if (listing) {
    std::string_view folder = text.substr(0, text.size() - 2);
    if (HasWildcard(folder)) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    auto mapped = MapPath(std::string(folder) + "\\");
    if (!mapped) return INVALID_HANDLE_VALUE;
    int fd = open(mapped->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      DWORD error = errno == ENOENT ? DWORD(ERROR_PATH_NOT_FOUND)
                    : errno == ELOOP || errno == ENOTDIR ? DWORD(ERROR_DIRECTORY)
                                                         : ErrorFromErrno(errno);
      return Fail(error, INVALID_HANDLE_VALUE);
    }
    find->dir = fdopendir(fd);
    if (!find->dir) {
      close(fd);
      return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    }
    DWORD error = ERROR_SUCCESS;
    if (!NextEntry(*find, data, &error))
      return Fail(error == DWORD(ERROR_NO_MORE_FILES) ? DWORD(ERROR_FILE_NOT_FOUND) : error, INVALID_HANDLE_VALUE);
  } else {
    if (HasWildcard(text)) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    auto mapped = MapPath(text);
    if (!mapped) return INVALID_HANDLE_VALUE;
    while (mapped->size() > 1 && mapped->back() == '/') mapped->pop_back();
    struct stat st;
    if (lstat(mapped->c_str(), &st) != 0) return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    std::string name = mapped->substr(mapped->find_last_of('/') + 1);
    if (!NameFits(name.c_str())) return Fail(ERROR_FILENAME_EXCED_RANGE, INVALID_HANDLE_VALUE);
    Describe(name.c_str(), st, data);
    find->singleDone = true;
  }
  HANDLE handle = AddHandle(std::move(find));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

LMSWIN_API BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data) {
  auto find = FindHandleOf<FindObject>(handle);
  if (!find) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard guard(find->lock);
  if (!find->dir) return Fail(ERROR_NO_MORE_FILES, FALSE);
  DWORD error = ERROR_SUCCESS;
  if (!NextEntry(*find, data, &error)) return Fail(error, FALSE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

LMSWIN_API BOOL FindClose(HANDLE handle) {
  if (!FindHandleOf<FindObject>(handle) || !RemoveHandle(handle)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

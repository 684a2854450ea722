// Files and folders. Paths are Windows paths mapped under the stand-in
// root; folders are made 0700 and files 0600. File handles are entries of
// the kernel handle table holding a POSIX descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

struct FileObject : KernelObject {
  int fd = -1;
  std::string path;
  bool deleteOnClose = false;
  ~FileObject() override {
    if (fd >= 0) close(fd);
    if (deleteOnClose) unlink(path.c_str());
  }
};

bool ParentExists(const std::string& posixPath) {
  size_t slash = posixPath.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  struct stat st;
  return stat(posixPath.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error of a failed call on a path: a missing file whose folder is
// missing too is ERROR_PATH_NOT_FOUND, as on Windows.
DWORD PathError(int err, const std::string& posixPath) {
  if (err == ENOENT && !ParentExists(posixPath)) return ERROR_PATH_NOT_FOUND;
  return ErrorFromErrno(err);
}

// Share modes: every open is admitted for now. The disk cache's rules (a
// file in use cannot be deleted, an exclusive open keeps others out, across
// processes) go here, together with the matching test in DeleteFileA.
bool AdmitShareMode(const std::string&, DWORD /*access*/, DWORD /*shareMode*/) { return true; }

std::shared_ptr<FileObject> FindFile(HANDLE handle) {
  auto file = FindHandleOf<FileObject>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API BOOL CreateDirectoryA(const char* path, const SECURITY_ATTRIBUTES*) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto mapped = MapPath(path);
  if (!mapped) return FALSE;
  if (mkdir(mapped->c_str(), 0700) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS, FALSE);
    return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno), FALSE);
  }
  return TRUE;
}

LMSWIN_API BOOL RemoveDirectoryA(const char* path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto mapped = MapPath(path);
  if (!mapped) return FALSE;
  if (rmdir(mapped->c_str()) != 0) {
    if (errno == ENOTDIR) return Fail(ERROR_DIRECTORY, FALSE);
    return Fail(PathError(errno, *mapped), FALSE);
  }
  return TRUE;
}

LMSWIN_API DWORD GetFileAttributesA(const char* path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  auto mapped = MapPath(path);
  if (!mapped) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (stat(mapped->c_str(), &st) != 0) return Fail(PathError(errno, *mapped), INVALID_FILE_ATTRIBUTES);
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_NORMAL;
}

LMSWIN_API BOOL DeleteFileA(const char* path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto mapped = MapPath(path);
  if (!mapped) return FALSE;
  struct stat st;
  if (lstat(mapped->c_str(), &st) != 0) return Fail(PathError(errno, *mapped), FALSE);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (unlink(mapped->c_str()) != 0) return Fail(PathError(errno, *mapped), FALSE);
  return TRUE;
}

LMSWIN_API HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, const SECURITY_ATTRIBUTES*,
                              DWORD disposition, DWORD flagsAndAttributes, HANDLE) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  auto mapped = MapPath(path);
  if (!mapped) return INVALID_HANDLE_VALUE;
  bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  int flags = O_CLOEXEC | (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY);
  struct stat st;
  bool existed = stat(mapped->c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite ||
        (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS))
      return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    flags = O_CLOEXEC | O_RDONLY | O_DIRECTORY;
  } else {
    switch (disposition) {
      case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
      case OPEN_EXISTING: break;
      case OPEN_ALWAYS: flags |= O_CREAT; break;
      case TRUNCATE_EXISTING:
        if (!wantWrite) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        flags |= O_TRUNC;
        break;
      default: return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    // Truncation needs a descriptor open for writing.
    if ((flags & O_TRUNC) && !wantWrite) flags = (flags & ~O_ACCMODE) | O_RDWR;
  }
  if (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
  if (!AdmitShareMode(*mapped, access, shareMode)) return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  int fd = open(mapped->c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    return Fail(PathError(errno, *mapped), INVALID_HANDLE_VALUE);
  }
  auto file = std::make_shared<FileObject>();
  file->fd = fd;
  file->path = *mapped;
  file->deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE handle = AddHandle(std::move(file));
  // Opening an existing file with a creating disposition reports it.
  bool reportsExisting = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Reads and writes with an OVERLAPPED record run at once at the record's
// offset (the file position is not moved) and signal its event; they are
// never left pending.
LMSWIN_API BOOL ReadFile(HANDLE handle, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  auto file = FindFile(handle);
  if (!file) return FALSE;
  if (!buffer && toRead) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  off_t offset = overlapped ? static_cast<off_t>((uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset) : 0;
  DWORD done = 0;
  while (done < toRead) {
    char* at = static_cast<char*>(buffer) + done;
    ssize_t n = overlapped ? pread(file->fd, at, toRead - done, offset + done) : ::read(file->fd, at, toRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrorFromErrno(errno), FALSE);
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = done;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
    if (done == 0 && toRead) return Fail(ERROR_HANDLE_EOF, FALSE);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

LMSWIN_API BOOL WriteFile(HANDLE handle, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
  if (written) *written = 0;
  auto file = FindFile(handle);
  if (!file) return FALSE;
  if (!buffer && toWrite) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  off_t offset = overlapped ? static_cast<off_t>((uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset) : 0;
  DWORD done = 0;
  while (done < toWrite) {
    const char* at = static_cast<const char*>(buffer) + done;
    ssize_t n = overlapped ? pwrite(file->fd, at, toWrite - done, offset + done) : ::write(file->fd, at, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (written) *written = done;
      return Fail(n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL, FALSE);
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = done;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

LMSWIN_API DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
  auto file = FindFile(handle);
  if (!file) return INVALID_SET_FILE_POINTER;
  int64_t move = distanceHigh ? static_cast<int64_t>((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                              : static_cast<int64_t>(distance);
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  off_t base = whence == SEEK_SET ? 0 : lseek(file->fd, 0, whence);
  if (base < 0) return Fail(ErrorFromErrno(errno), INVALID_SET_FILE_POINTER);
  if ((move < 0 && base + move < 0)) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  // Without a high word the result must fit 32 bits, as on Windows.
  int64_t target = base + move;
  if (!distanceHigh && target > 0xFFFFFFFELL) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  off_t pos = lseek(file->fd, static_cast<off_t>(target), SEEK_SET);
  if (pos < 0) return Fail(ErrorFromErrno(errno), INVALID_SET_FILE_POINTER);
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
}

LMSWIN_API DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) {
  auto file = FindFile(handle);
  if (!file) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(ErrorFromErrno(errno), INVALID_FILE_SIZE);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

LMSWIN_API BOOL SetEndOfFile(HANDLE handle) {
  auto file = FindFile(handle);
  if (!file) return FALSE;
  off_t pos = lseek(file->fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(file->fd, pos) != 0) return Fail(ErrorFromErrno(errno), FALSE);
  return TRUE;
}

LMSWIN_API BOOL FlushFileBuffers(HANDLE handle) {
  auto file = FindFile(handle);
  if (!file) return FALSE;
  if (fsync(file->fd) != 0 && errno != EINVAL) return Fail(ErrorFromErrno(errno), FALSE);
  return TRUE;
}

LMSWIN_API BOOL CloseHandle(HANDLE object) {
  if (!RemoveHandle(object)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

LMSWIN_API DWORD GetTempPathA(DWORD size, char* buffer) {
  std::string folder;
  for (const char* var : {"TMP", "TEMP"}) {
    auto value = EnvironmentValue(var);
    if (value && HasDrive(*value)) {
      folder = *value;
      break;
    }
  }
  if (folder.empty()) folder = "C:\\Temp";
  auto mapped = MapPath(folder);
  if (!mapped) return 0;
  MakeFolders(*mapped);
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return CopyOut(folder, buffer, size);
}

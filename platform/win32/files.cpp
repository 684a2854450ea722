// Files and folders. Paths are Windows paths mapped under the stand-in
// root; folders are made 0700 and files 0600. File handles are entries of
// the kernel handle table holding a POSIX descriptor.
//
// Share modes follow Windows between handles of this process and between
// processes alike. They are kept as open-file-description locks on marker
// bytes far beyond any real data: every open holds a shared lock on the
// byte of each access it has (read, write, delete) and of each sharing it
// denies. An open is admitted when nobody holds the byte denying an access
// it asks for, and nobody holds the byte of an access it denies; the check
// and the taking run under an exclusive flock of the file, so two opens
// never pass at once. DeleteFileA is an open asking for delete access: a
// file that someone has open without FILE_SHARE_DELETE is not deleted
// (ERROR_SHARING_VIOLATION). A handle made with FILE_FLAG_DELETE_ON_CLOSE
// holds delete access.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

struct FileObject : KernelObject {
  int fd = -1;
  int lockFd = -1;  // holds the share-mode locks when fd cannot (write-only)
  std::string path;
  bool deleteOnClose = false;
  ~FileObject() override {
    if (lockFd >= 0) close(lockFd);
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

// ---- share modes ------------------------------------------------------------
constexpr off_t kShareBytes = off_t(1) << 62;
enum ShareByte { kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete };

struct ShareRequest {
  bool read, write, del;  // the accesses asked for
  DWORD share;            // FILE_SHARE_* granted to others
};

bool HeldByOthers(int fd, ShareByte byte) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kShareBytes + byte;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool Conflicts(int fd, const ShareRequest& r) {
  return (r.read && HeldByOthers(fd, kDeniesRead)) || (r.write && HeldByOthers(fd, kDeniesWrite)) ||
         (r.del && HeldByOthers(fd, kDeniesDelete)) ||
         (!(r.share & FILE_SHARE_READ) && HeldByOthers(fd, kHasRead)) ||
         (!(r.share & FILE_SHARE_WRITE) && HeldByOthers(fd, kHasWrite)) ||
         (!(r.share & FILE_SHARE_DELETE) && HeldByOthers(fd, kHasDelete));
}

void Hold(int fd, ShareByte byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBytes + byte;
  lock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

// The file's admission gate: an exclusive flock held while an open is
// checked and its locks taken (or a file deleted).
class ShareGate {
 public:
  explicit ShareGate(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ShareGate() { flock(fd_, LOCK_UN); }
  ShareGate(const ShareGate&) = delete;
  ShareGate& operator=(const ShareGate&) = delete;

 private:
  int fd_;
};

// Admits the open of `fd` and takes its locks; false when another open's
// sharing conflicts. A descriptor that cannot hold locks is admitted.
bool AdmitShareMode(int fd, const ShareRequest& r) {
  ShareGate gate(fd);
  if (Conflicts(fd, r)) return false;
  const std::pair<bool, ShareByte> held[] = {
      {r.read, kHasRead},
      {r.write, kHasWrite},
      {r.del, kHasDelete},
      {!(r.share & FILE_SHARE_READ), kDeniesRead},
      {!(r.share & FILE_SHARE_WRITE), kDeniesWrite},
      {!(r.share & FILE_SHARE_DELETE), kDeniesDelete},
  };
  for (const auto& [wanted, byte] : held)
    if (wanted) Hold(fd, byte);
  return true;
}

// A readable descriptor of the same open file for the locks of a
// write-only one (shared locks need read access); -1 when there is none.
int LockDescriptorFor(int fd) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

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
  // Deleting asks for delete access, sharing everything.
  int probe = S_ISREG(st.st_mode) ? open(mapped->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK) : -1;
  DWORD error = ERROR_SUCCESS;
  if (probe >= 0) {
    {
      ShareGate gate(probe);
      if (HeldByOthers(probe, kDeniesDelete)) {
        error = ERROR_SHARING_VIOLATION;
      } else if (unlink(mapped->c_str()) != 0) {
        error = PathError(errno, *mapped);
      }
    }
    close(probe);
  } else if (unlink(mapped->c_str()) != 0) {
    error = PathError(errno, *mapped);
  }
  if (error != ERROR_SUCCESS) return Fail(error, FALSE);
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
  // Truncation waits until the open is admitted: a refused open changes
  // nothing.
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = open(mapped->c_str(), flags & ~O_TRUNC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    return Fail(PathError(errno, *mapped), INVALID_HANDLE_VALUE);
  }
  auto file = std::make_shared<FileObject>();
  file->fd = fd;
  file->path = *mapped;
  file->deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if ((flags & O_ACCMODE) == O_WRONLY) file->lockFd = LockDescriptorFor(fd);
  const int lockFd = file->lockFd >= 0 ? file->lockFd : fd;
  if ((flags & O_ACCMODE) != O_WRONLY || file->lockFd >= 0) {
    ShareRequest request{wantRead, wantWrite, file->deleteOnClose, shareMode};
    if (!AdmitShareMode(lockFd, request)) {
      file->deleteOnClose = false;  // the file belongs to the other opener
      return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
    }
  }
  // (A device or pipe has nothing to truncate.)
  if (truncate && ftruncate(fd, 0) != 0 && errno != EINVAL)
    return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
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
    const bool atEnd = done == 0 && toRead;
    overlapped->Internal = atEnd ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
    overlapped->InternalHigh = done;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
    if (atEnd) return Fail(ERROR_HANDLE_EOF, FALSE);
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
  int64_t target = 0;
  if (__builtin_add_overflow(int64_t{base}, move, &target))
    return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  // Without a high word the result must fit 32 bits, as on Windows.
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

namespace {
std::atomic<uint64_t> gFreeSpaceForTesting{0};
}  // namespace

LMSWIN_API void LMSWin_SetFreeSpaceForTesting(uint64_t bytes) { gFreeSpaceForTesting.store(bytes); }

// The name is made of the prefix's first three characters and eight
// hexadecimal digits of a random number, and the file is created there
// exclusively (0600, a link at the name is never followed), so that nobody
// can have placed or predicted it. With a unique number given the name is
// only formed, as on Windows.
LMSWIN_API UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* tempFileName) {
  if (!path || !tempFileName) return Fail(ERROR_INVALID_PARAMETER, 0u);
  std::string folder = path;
  if (folder.empty()) return Fail(ERROR_INVALID_PARAMETER, 0u);
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const std::string head = folder + std::string(prefix ? prefix : "", prefix ? strnlen(prefix, 3) : 0);
  for (int attempt = 0; attempt < 100; ++attempt) {
    UINT number = unique;
    if (number == 0) {
      uint32_t random = 0;
      if (getentropy(&random, sizeof random) != 0) return Fail(ERROR_GEN_FAILURE, 0u);
      number = random ? random : 1;
    }
    char digits[16];
    snprintf(digits, sizeof digits, "%08X", number);
    const std::string name = head + digits + ".TMP";
    if (name.size() >= MAX_PATH) return Fail(ERROR_BUFFER_OVERFLOW, 0u);
    if (unique != 0) {
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      SetLastError(ERROR_SUCCESS);
      return unique;
    }
    auto mapped = MapPath(name);
    if (!mapped) return 0;
    const int fd = open(mapped->c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError(errno, *mapped), 0u);
    }
    close(fd);
    std::memcpy(tempFileName, name.c_str(), name.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return number;
  }
  return Fail(ERROR_FILE_EXISTS, 0u);
}

// The volume holding the root folder's mapped path, in clusters of 4096
// bytes (512-byte sectors); counts above 32 bits are cut to 32 bits.
LMSWIN_API BOOL GetDiskFreeSpaceA(const char* rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters) {
  if (!rootPath) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto mapped = MapPath(rootPath);
  if (!mapped) return FALSE;
  struct statvfs vfs {};
  if (statvfs(mapped->c_str(), &vfs) != 0) return Fail(PathError(errno, *mapped), FALSE);
  uint64_t freeBytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t totalBytes = uint64_t(vfs.f_blocks) * vfs.f_frsize;
  if (const uint64_t forced = gFreeSpaceForTesting.load()) freeBytes = forced;
  constexpr uint64_t kCluster = 4096;
  const auto clusters = [](uint64_t bytes) { return DWORD(std::min<uint64_t>(bytes / kCluster, 0xFFFFFFFFu)); };
  if (sectorsPerCluster) *sectorsPerCluster = DWORD(kCluster / 512);
  if (bytesPerSector) *bytesPerSector = 512;
  if (freeClusters) *freeClusters = clusters(freeBytes);
  if (totalClusters) *totalClusters = clusters(std::max(totalBytes, freeBytes));
  SetLastError(ERROR_SUCCESS);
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

LMSWIN_API BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL) {
  if (!FindFile(handle)) return FALSE;
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (overlapped->Internal != ERROR_SUCCESS) return Fail(static_cast<DWORD>(overlapped->Internal), FALSE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// A plain file at the path that nobody holds open without delete sharing
// (checked under its admission gate, kept for the caller's rename).
class DeleteAccess {
 public:
  explicit DeleteAccess(const std::string& posixPath) {
    fd_ = open(posixPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) return;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      fd_ = -1;
      return;
    }
    inode_ = st.st_ino;
  }
  ~DeleteAccess() {
    if (gate_) flock(fd_, LOCK_UN);
    if (fd_ >= 0) close(fd_);
  }
  DeleteAccess(const DeleteAccess&) = delete;
  DeleteAccess& operator=(const DeleteAccess&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  ino_t inode() const { return inode_; }
  // Enters the gate; false when someone denies delete access.
  bool Enter() {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    gate_ = true;
    return !HeldByOthers(fd_, kDeniesDelete);
  }

 private:
  int fd_ = -1;
  ino_t inode_ = 0;
  bool gate_ = false;
};

}  // namespace

LMSWIN_API BOOL MoveFileExA(const char* existingName, const char* newName, DWORD flags) {
  if (!existingName || !newName || (flags & ~DWORD(MOVEFILE_REPLACE_EXISTING)))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto from = MapPath(existingName);
  if (!from) return FALSE;
  auto to = MapPath(newName);
  if (!to) return FALSE;
  struct stat st;
  if (lstat(from->c_str(), &st) != 0) return Fail(PathError(errno, *from), FALSE);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  struct stat target;
  const bool targetExists = lstat(to->c_str(), &target) == 0;
  if (targetExists && !(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS, FALSE);
  if (targetExists && S_ISDIR(target.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  // Both gates are held over the rename, taken in inode order so that two
  // renames of the same pair never wait for each other.
  DeleteAccess source(*from), replaced(*to);
  DeleteAccess* order[2] = {&source, &replaced};
  if (source.isOpen() && replaced.isOpen() && replaced.inode() < source.inode()) std::swap(order[0], order[1]);
  // (The same file under both names holds one gate.)
  if (source.isOpen() && replaced.isOpen() && source.inode() == replaced.inode()) order[1] = nullptr;
  for (DeleteAccess* access : order)
    if (access && access->isOpen() && !access->Enter()) return Fail(ERROR_SHARING_VIOLATION, FALSE);
  if (rename(from->c_str(), to->c_str()) != 0) return Fail(PathError(errno, *to), FALSE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

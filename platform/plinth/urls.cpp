// Foundation-library URLs: made from text or from a file path; file URLs
// read and write their file and report its modification date. A write
// goes to a temporary file beside the target that is then renamed over
// it, so a reader sees the old file or the new one, never a part; the new
// file's modification date is kept later than the old one's even on file
// systems with coarse time stamps, so that a change is always noticed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/host/host_internal.h"
#include "platform/plinth/plinth_internal.h"

namespace plinth {
// Functions that take a URL reference check its kind with As before using the object behind it. A
// URL made from a file path keeps the raw path beside its text; PosixPathOf turns that path into
// the local one that the read, write and property functions give to the system. Those three report
// through an optional error number, 0 on success. HostDeleteFileRef starts from a file record
// instead of a URL but maps its path the same way.
const String* MakeConstantString(const char* text);
}

namespace {

using namespace plinth;

constexpr int32_t kErrIO = -36;
constexpr int32_t kErrWritePermission = -61;
constexpr double kUnixTo2001 = 978307200.0;

// Where a file URL lives on this machine.
bool PosixPathOf(const URL* url, std::string* out) {
  if (url == nullptr || !url->isFile || url->filePath.empty()) return false;
  // The Windows mapping is tried first; a path it refuses is taken as a local one only if it is
  // absolute.
  if (lumaro::MapWindowsPath(url->filePath.c_str(), out)) return true;
  if (url->filePath[0] == '/') {
    *out = url->filePath;
    return true;
  }
  return false;
}

int32_t ErrnoToError(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return kErrFileNotFound;
    case EACCES: case EPERM: case EROFS: return kErrWritePermission;
    case ENOMEM: return kErrMemFull;
    default: return kErrIO;
  }
}

// Seconds since the start of 2001, fraction included: tv_sec 978307201 with tv_nsec 500000000
// gives 1.5.
double ModificationTime(const struct stat& st) {
  return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 - kUnixTo2001;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped; an n of 0
// succeeds without a write.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: C3 A9 gives %C3%A9.
// Backslashes become slashes first, which then pass as plain characters.
std::string PercentEncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c == '\\') c = '/';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("-._~/:", c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Atomic, so two threads writing at once in this process get different temporary names.
std::atomic<uint32_t> gTempCounter{0};

}  // namespace

namespace lumaro {

PNTypeID HostPNURLGetTypeID() { return TypeIdOf(Kind::URL); }

PNURLRef HostPNURLCreateWithBytes(PNAllocatorRef, const uint8_t* bytes, PNIndex length, PNStringEncoding encoding,
                                  PNURLRef base) {
  (void)base;  // relative references are resolved by the library's own URL helpers
  if (bytes == nullptr || length <= 0) return nullptr;
  // The bytes are decoded through a temporary string; text points into it, so its content must be
  // copied before the Release below.
  PNStringRef s = HostPNStringCreateWithBytes(nullptr, bytes, length, encoding, false);
  const String* text = As<String>(s, Kind::String);
  if (text == nullptr) return nullptr;
  auto* url = new (std::nothrow) URL;
  bool ok = url != nullptr;
  // A URL has no spaces or control characters.
  for (unsigned char c : text->utf8) ok = ok && c > 0x20 && c != 0x7F;
  if (ok) url->text = text->utf8;
  Release(s);
  if (!ok) {
    delete url;
    return nullptr;
  }
  return url;
}

PNURLRef HostPNURLCreateFromFilePath(PNAllocatorRef, const uint8_t* path, PNIndex length, bool isDirectory) {
  if (path == nullptr || length <= 0) return nullptr;
  std::string p(reinterpret_cast<const char*>(path), size_t(length));
  // The path later goes to system calls as a C string, which would end at an embedded zero byte
  // and name another file.
  if (p.find('\0') != std::string::npos) return nullptr;
  auto* url = new (std::nothrow) URL;
  if (url == nullptr) return nullptr;
  url->isFile = true;
  url->isDirectory = isDirectory;
  url->filePath = p;
  url->text = "file://" + std::string(p[0] == '/' ? "" : "/") + PercentEncodePath(p);
  if (isDirectory && url->text.back() != '/') url->text.push_back('/');
  return url;
}

PNStringRef HostPNURLCopyHostName(PNURLRef url) {
  const URL* u = As<URL>(url, Kind::URL);
  if (u == nullptr) return nullptr;
  const std::string& t = u->text;
  const size_t scheme = t.find("://");
  if (scheme == std::string::npos) return nullptr;
  const size_t start = scheme + 3;
  // The authority ends at the first slash, question mark or hash, or with the text. From
  // u:p@host:80 the user info is removed next, then the port, leaving host.
  const size_t end = t.find_first_of("/?#", start);
  std::string authority = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);  // user info
  std::string host;
  // A bracketed address has colons of its own, so it is cut at the closing bracket and not at a
  // colon: [::1]:80 gives ::1.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return nullptr;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return nullptr;
  return NewString(host);
}

bool HostPNURLGetFileRef(PNURLRef url, HostFileSpec* outSpec) {
  const URL* u = As<URL>(url, Kind::URL);
  // The name is stored with its length in the first byte, hence the limit of 255 bytes.
  if (u == nullptr || outSpec == nullptr || !u->isFile || u->filePath.size() > 255) return false;
  std::memset(outSpec, 0, sizeof *outSpec);
  outSpec->name[0] = uint8_t(u->filePath.size());
  std::memcpy(outSpec->name + 1, u->filePath.data(), u->filePath.size());
  return true;
}

bool HostPNURLReadResourceData(PNURLRef url, PNDataRef* outData, int32_t* outError) {
  int32_t err = 0;
  const void* data = nullptr;
  std::string path;
  if (outData != nullptr) *outData = nullptr;
  if (outData == nullptr) {
    err = kErrParam;
  } else if (!PosixPathOf(As<URL>(url, Kind::URL), &path)) {
    err = kErrParam;
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0) {
      err = ErrnoToError(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      err = kErrIO;
    } else if (size_t(st.st_size) > kMaxPropertyListBytes * 4) {
      err = kErrMemFull;
    } else {
      // Running out of memory is caught here so that the descriptor is still closed below.
      try {
        std::vector<uint8_t> bytes;
        uint8_t buf[65536];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = kErrIO;
            break;
          }
          if (n == 0) break;
          // The limit is checked again while reading, because the file can grow after fstat gave
          // its size.
          if (bytes.size() + size_t(n) > kMaxPropertyListBytes * 4) {
            err = kErrMemFull;
            break;
          }
          bytes.insert(bytes.end(), buf, buf + n);
        }
        if (err == 0) data = new Data(std::move(bytes));
      } catch (const std::bad_alloc&) {
        err = kErrMemFull;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  if (outError != nullptr) *outError = err;
  if (err != 0) return false;
  *outData = data;
  return true;
}

bool HostPNURLWriteResourceData(PNURLRef url, PNDataRef data, int32_t* outError) {
  int32_t err = 0;
  std::string path;
  const Data* d = As<Data>(data, Kind::Data);
  if (d == nullptr || !PosixPathOf(As<URL>(url, Kind::URL), &path)) {
    err = kErrParam;
  } else {
    // Process id and counter keep the names apart between processes and between calls; staying in
    // the target's folder keeps the rename within one file system.
    const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(gTempCounter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      err = ErrnoToError(errno);
    } else {
      // The data is forced to disk before the rename, so the target name is not switched to
      // content still unwritten.
      bool ok = WriteAll(fd, d->bytes.data(), d->bytes.size()) && ::fsync(fd) == 0;
      // Keep modification dates increasing across replacements.
      struct stat oldStat{}, newStat{};
      // If the target does not exist yet, stat fails and the new file keeps its own date.
      if (ok && ::stat(path.c_str(), &oldStat) == 0 && ::fstat(fd, &newStat) == 0 &&
          ModificationTime(newStat) <= ModificationTime(oldStat)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        // The new date is the old one plus 1000 ns, enough to survive the conversion to double in
        // ModificationTime. The nanoseconds must stay below one second: 999999500 becomes 500 with
        // a second carried.
        times[1] = oldStat.st_mtim;
        times[1].tv_nsec += 1000;
        if (times[1].tv_nsec >= 1000000000) {
          times[1].tv_nsec -= 1000000000;
          ++times[1].tv_sec;
        }
        ok = ::futimens(fd, times) == 0;
      }
      if (::close(fd) != 0) ok = false;
      if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        // errno belongs to the rename only when ok still holds, and it is read before unlink can
        // change it.
        err = ok ? ErrnoToError(errno) : kErrIO;
        ::unlink(temp.c_str());
      }
    }
  }
  if (outError != nullptr) *outError = err;
  return err == 0;
}

PNTypeRef HostPNURLCopyResourceProperty(PNURLRef url, PNStringRef property, int32_t* outError) {
  int32_t err = 0;
  PNTypeRef result = nullptr;
  std::string path;
  const String* key = As<String>(property, Kind::String);
  if (key == nullptr || key->utf8 != "kPNURLFileLastModificationTime" || !PosixPathOf(As<URL>(url, Kind::URL), &path)) {
    err = kErrParam;
  } else {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      err = ErrnoToError(errno);
    } else {
      result = NewDate(ModificationTime(st));
      if (result == nullptr) err = kErrMemFull;
    }
  }
  if (outError != nullptr) *outError = err;
  return result;
}

// Deletes the file a file record names (a whole Windows path in the
// name, volume and folder 0).
LMSErr HostDeleteFileRef(const HostFileSpec* spec) {
  std::string windowsPath, posix;
  if (!FileRecordPath(spec, &windowsPath)) return kErrParam;
  if (!MapWindowsPath(windowsPath.c_str(), &posix)) {
    if (windowsPath[0] != '/') return kErrParam;
    posix = windowsPath;
  }
  struct stat st{};
  // lstat and unlink act on a symbolic link itself, so its target stays; folders are refused.
  if (::lstat(posix.c_str(), &st) != 0) return LMSErr(ErrnoToError(errno));
  if (S_ISDIR(st.st_mode)) return kErrParam;
  if (::unlink(posix.c_str()) != 0) return LMSErr(ErrnoToError(errno));
  return kErrNone;
}

}  // namespace lumaro

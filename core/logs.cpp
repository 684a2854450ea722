#include "core/logs.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/win_helpers.h"

namespace {

constexpr size_t kMaxNameLength = 255;
constexpr const char* kInitMutexName = "__Norwell_Lumaro_LMSLog_Init_MUTEX__";
constexpr std::string_view kExtension = ".txt";
constexpr size_t kConsoleStackBytes = 255;
constexpr int32_t kMaxSeparateFilesKilobytes = int32_t(UINT32_MAX / 1024);

// ---------------------------------------------------------------------------
// The module-wide list
// ---------------------------------------------------------------------------
struct LMSLogList {
  LMSLogRecord* head = nullptr;
  HostRegion region = nullptr;
  std::atomic<bool> regionMade{false};
};

LMSLogList gLogList;

// Creates the list's region once, under the named mutex so that two
// threads never make two regions.
HostRegion LogListRegion() {
  if (!gLogList.regionMade.load(std::memory_order_acquire)) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kInitMutexName);
    if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);
    if (!gLogList.regionMade.load(std::memory_order_relaxed)) {
      gLogList.region = HostNewCriticalRegion();
      if (gLogList.region != nullptr) gLogList.regionMade.store(true, std::memory_order_release);
    }
    if (mutex != nullptr) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  }
  return gLogList.region;
}

// ---------------------------------------------------------------------------
// Names and paths
// ---------------------------------------------------------------------------
std::string SpecPath(const HostFileSpec& spec) {
  return std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]);
}

LMSErr SetSpecPath(const std::string& path, HostFileSpec* spec) {
  if (path.size() > kMaxNameLength || path.find('\0') != std::string::npos) return kLMSLogErrBadName;
  spec->vRefNum = 0;
  spec->parID = 0;
  spec->name[0] = static_cast<unsigned char>(path.size());
  std::memcpy(spec->name + 1, path.data(), path.size());
  return kErrNone;
}

bool IsNameChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr(" ._-+()[]#$@,=", c) != nullptr && c != '\0';
}

// A base name that can only name a file inside the log folder: separators,
// drive colons, control and non-ASCII bytes become '_'.
std::string CleanBaseName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (!IsNameChar(static_cast<unsigned char>(c))) c = '_';
  // A name of dots alone would read as a folder reference.
  if (out.find_first_not_of('.') == std::string::npos) out = "_" + out;
  return out;
}

std::string SequenceText(uint32_t sequence) {
  char text[16];
  std::snprintf(text, sizeof text, "%03u", sequence);
  return text;
}

struct LocalTime {
  std::tm fields;
  uint32_t hostSeconds;  // local seconds since 1904
};

LocalTime Now() {
  const std::time_t now = std::time(nullptr);
  LocalTime t{};
  localtime_r(&now, &t.fields);
  t.hostSeconds = static_cast<uint32_t>(int64_t(now) + t.fields.tm_gmtoff + kHostEpochToUnixSeconds);
  return t;
}

std::string DateStamp() {
  const LocalTime t = Now();
  const int year = t.fields.tm_year + 1900;
  char text[48];
  std::snprintf(text, sizeof text, "%02d%02d%02d %02d%02d%02d%02d", year >= 2000 ? year - 2000 : year - 1900,
                t.fields.tm_mon + 1, t.fields.tm_mday, t.fields.tm_hour, t.fields.tm_min, t.fields.tm_sec,
                int(LMSNewUniqueID() & 0xFF));
  return text;
}

// The POSIX path a Windows path maps to, or empty when it maps nowhere.
std::string PosixPathOf(const std::string& windowsPath) {
  char mapped[4096];
  if (!LMSWin_MapPath(windowsPath.c_str(), mapped, sizeof mapped)) return {};
  return mapped;
}

// What lies at a Windows path, without following a final symbolic link.
std::filesystem::file_type TypeAt(const std::string& windowsPath) {
  const std::string posix = PosixPathOf(windowsPath);
  if (posix.empty()) return std::filesystem::file_type::unknown;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(posix, ec);
  if (ec && status.type() != std::filesystem::file_type::not_found) return std::filesystem::file_type::unknown;
  return status.type();
}

LMSErr ErrorFromWindows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return kErrFileNotFound;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return kLMSLogErrBadName;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return kLMSLogErrPermission;
    case ERROR_DISK_FULL: return kLMSLogErrDiskFull;
    default: return kLMSLogErrIO;
  }
}

// Makes the log folder (an existing folder is fine; a link or a plain file
// in its place is refused). 0, or the positive Windows error.
LMSErr MakeLogFolder() {
  unsigned char folder[kMaxNameLength + 1];
  const size_t length = std::strlen(kLMSLogFolder);
  folder[0] = static_cast<unsigned char>(length);
  std::memcpy(folder + 1, kLMSLogFolder, length);
  const LMSErr err = CreateDirectoryForName(folder);
  if (err != kErrNone) return err;
  if (TypeAt(kLMSLogFolder) != std::filesystem::file_type::directory) return LMSErr(ERROR_ACCESS_DENIED);
  return kErrNone;
}

// Builds "<folder>\<base>[<stamp>][<sequence>].txt", shortening the base
// name (never the suffixes) to keep the path within 255 characters.
LMSErr BuildNamedSpec(const char* baseName, uint32_t flags, LMSLogRecord* log) {
  const std::string base = CleanBaseName(baseName);
  std::string stem = base;
  std::string extension;
  std::string stamp;
  if (flags & kLMSLogDateStamped) {
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
      stem = base.substr(0, dot);
      extension = base.substr(dot);
    }
    stamp = DateStamp();
  }
  const std::string sequence = (flags & kLMSLogSeparateFiles) ? SequenceText(log->fileSequence) : std::string();
  const std::string folder = std::string(kLMSLogFolder) + "\\";
  const size_t fixed = folder.size() + stamp.size() + sequence.size() + kExtension.size();
  if (fixed > kMaxNameLength) return kLMSLogErrBadName;
  size_t room = kMaxNameLength - fixed;
  if (extension.size() > room) extension.resize(room);
  room -= extension.size();
  if (stem.size() > room) stem.resize(room);
  std::string path = folder + stem + stamp + extension;
  log->sequenceStart = static_cast<uint16_t>(path.size());
  log->sequenceDigits = static_cast<uint16_t>(sequence.size());
  path += sequence;
  path += kExtension;
  return SetSpecPath(path, &log->fileSpec);
}

bool EndsInSequence(const std::string& path) {
  if (path.size() < 7) return false;
  const std::string_view tail(path.data() + path.size() - 7, 7);
  for (size_t i = 0; i < 3; ++i)
    if (tail[i] < '0' || tail[i] > '9') return false;
  return tail.substr(3) == kExtension;
}

// Where the sequence goes in a name given by the caller: the three digits
// before ".txt" when it ends so, else (inserted) before the extension.
void LocateSequence(LMSLogRecord* log) {
  const std::string path = SpecPath(log->fileSpec);
  if (EndsInSequence(path)) {
    log->sequenceStart = static_cast<uint16_t>(path.size() - 7);
    log->sequenceDigits = 3;
    return;
  }
  const size_t dot = path.rfind('.');
  const size_t separator = path.find_last_of("\\/");
  const bool hasExtension = dot != std::string::npos && (separator == std::string::npos || dot > separator);
  log->sequenceStart = static_cast<uint16_t>(hasExtension ? dot : path.size());
  log->sequenceDigits = 0;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
bool IsNoneOrPlainFile(std::filesystem::file_type type) {
  return type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular;
}

// Creates (or reuses) and opens the log's current file, positioned at its
// start with kLMSLogFromStart or kLMSLogDateStamped, else at its end. A
// symbolic link (or anything but a plain file) at the path is refused.
LMSErr OpenLogFile(LMSLogRecord* log) {
  const std::string path = SpecPath(log->fileSpec);
  if (!IsNoneOrPlainFile(TypeAt(path))) return kLMSLogErrPermission;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return ErrorFromWindows(GetLastError());
  // A link swapped in between the check and the open is caught here.
  if (TypeAt(path) != std::filesystem::file_type::regular) {
    CloseHandle(file);
    return kLMSLogErrPermission;
  }
  const DWORD method = (log->flags & (kLMSLogFromStart | kLMSLogDateStamped)) ? FILE_BEGIN : FILE_END;
  if (SetFilePointer(file, 0, nullptr, method) == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    const LMSErr err = ErrorFromWindows(GetLastError());
    CloseHandle(file);
    return err;
  }
  log->file = file;
  return kErrNone;
}

LMSErr WriteToFile(LMSLogRecord* log, const void* bytes, uint32_t count) {
  if (count == 0) return kErrNone;
  if (log->file == nullptr) return kLMSLogErrNotOpen;
  DWORD written = 0;
  if (!WriteFile(log->file, bytes, count, &written, nullptr)) return ErrorFromWindows(GetLastError());
  if (written != count) return kLMSLogErrDiskFull;
  return kErrNone;
}

// Closes the current file and opens the next one of the sequence. The
// field widens past 999 ("1000.txt"): it never wraps onto the first file.
LMSErr StartNextFile(LMSLogRecord* log) {
  if (log->file != nullptr) {
    CloseHandle(log->file);
    log->file = nullptr;
  }
  if (log->fileSequence == UINT32_MAX) return kLMSLogErrBadName;
  log->fileSequence += 1;
  const std::string path = SpecPath(log->fileSpec);
  const std::string digits = SequenceText(log->fileSequence);
  const std::string next = path.substr(0, log->sequenceStart) + digits +
                           path.substr(size_t(log->sequenceStart) + log->sequenceDigits);
  const LMSErr err = SetSpecPath(next, &log->fileSpec);
  if (err != kErrNone) return err;
  log->sequenceDigits = static_cast<uint16_t>(digits.size());
  return OpenLogFile(log);
}

// Writes the buffered bytes to the file and empties the buffer (even when
// the write fails). In separate-files mode a write-out that wrote bytes
// then moves on to the next file.
LMSErr WriteOut(LMSLogRecord* log) {
  const uint32_t length = TextBuf_GetLength(&log->text);
  if (length == 0) return kErrNone;
  LMSErr err = TextBuf_Lock(&log->text);
  if (err == kErrNone) {
    err = WriteToFile(log, TextBuf_Data(&log->text), length);
    TextBuf_Unlock(&log->text);
  }
  TextBuf_Clear(&log->text);
  if (log->flags & kLMSLogSeparateFiles) {
    const LMSErr next = StartNextFile(log);
    if (err == kErrNone) err = next;
  }
  return err;
}

LMSErr FlushLocked(LMSLogRecord* log) {
  if (log->file == nullptr && (log->flags & kLMSLogOnlyConsole)) return kErrNone;
  LMSErr err = kErrNone;
  if (!(log->flags & kLMSLogUnbuffered)) err = WriteOut(log);
  if (log->file != nullptr) FlushFileBuffers(log->file);
  return err;
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------
void CopyToConsole(const void* bytes, uint32_t count) {
  if (count <= kConsoleStackBytes) {
    char text[kConsoleStackBytes + 1];
    std::memcpy(text, bytes, count);
    text[count] = '\0';
    OutputDebugStringA(text);
    return;
  }
  LMSErr err = kErrNone;
  char* text = reinterpret_cast<char*>(LMSNewPtr(count + 1, 0, &err));
  if (text == nullptr) return;  // no console copy without memory
  std::memcpy(text, bytes, count);
  text[count] = '\0';
  OutputDebugStringA(text);
  LMSDisposePtr(reinterpret_cast<Ptr>(text));
}

// One piece of an entry: console copy, then file or buffer.
LMSErr WritePiece(LMSLogRecord* log, const void* bytes, uint32_t count, uint32_t either) {
  if (either & (kLMSLogToConsole | kLMSLogOnlyConsole)) CopyToConsole(bytes, count);
  if (either & kLMSLogOnlyConsole) return kErrNone;
  if (log->flags & kLMSLogUnbuffered) return WriteToFile(log, bytes, count);
  const LMSErr err = TextBuf_AppendBytes(&log->text, bytes, count);
  if (err != kErrNone) return err;
  if (TextBuf_GetLength(&log->text) > log->threshold && !(log->flags & kLMSLogNoAutoWrite)) return WriteOut(log);
  return kErrNone;
}

LMSErr WritePiece(LMSLogRecord* log, std::string_view text, uint32_t either) {
  return WritePiece(log, text.data(), static_cast<uint32_t>(text.size()), either);
}

LMSErr WriteTimestampPieces(LMSLogRecord* log, uint32_t either) {
  const LocalTime t = Now();
  unsigned char date[10];
  unsigned char time[8];
  FormatDateDigits(t.hostSeconds, date);
  FormatTimeDigits(t.hostSeconds, time);
  LMSErr err = WritePiece(log, date + 1, date[0], either);
  if (err == kErrNone) err = WritePiece(log, " ", either);
  if (err == kErrNone) err = WritePiece(log, time + 1, time[0], either);
  if (err == kErrNone) err = WritePiece(log, ": ", either);
  return err;
}

std::string TimestampText() {
  const LocalTime t = Now();
  unsigned char date[10];
  unsigned char time[8];
  FormatDateDigits(t.hostSeconds, date);
  FormatTimeDigits(t.hostSeconds, time);
  return std::string(reinterpret_cast<char*>(date + 1), date[0]) + " " +
         std::string(reinterpret_cast<char*>(time + 1), time[0]) + ": ";
}

// The frame of every entry: prefix, content, line end, flush. content is
// called with the combined flags and writes its pieces.
template <class Content>
LMSErr WriteEntry(LMSLogRecord* log, uint32_t entryFlags, Content&& content) {
  if (log == nullptr) return kErrParam;
  std::lock_guard guard(log->lock);
  const uint32_t either = log->flags | entryFlags;
  LMSErr err = kErrNone;
  if (either & kLMSLogTimestamp) err = WriteTimestampPieces(log, either);
  if (err == kErrNone) err = content(either);
  if (err == kErrNone && (either & kLMSLogLineEnd) && !(entryFlags & kLMSLogNoLineEnd))
    err = WritePiece(log, "\r\n", either);
  if (err == kErrNone && (either & kLMSLogUnbuffered)) err = FlushLocked(log);
  return err;
}

// ---------------------------------------------------------------------------
// Creation and disposal
// ---------------------------------------------------------------------------
LMSErr AllocateLog(uint32_t flags, LMSLogRecord** out) {
  *out = nullptr;
  LMSErr err = kErrNone;
  Ptr block = LMSNewPtr(sizeof(LMSLogRecord), kLMSAllocClear, &err);
  if (block == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  LMSLogRecord* log = new (block) LMSLogRecord{};
  log->refCount.store(0);
  log->threshold = kLMSLogDefaultThreshold;
  log->file = nullptr;
  TextBuf_Init(0, &log->text);
  log->flags = flags;
  if (HasBooleanPref("lms_log_toconsole")) log->flags |= kLMSLogToConsole;
  if (HasBooleanPref("lms_log_onlyconsole")) log->flags |= kLMSLogOnlyConsole;
  if (HasBooleanPref("lms_log_sep_files")) {
    log->flags |= kLMSLogSeparateFiles;
    int32_t kilobytes = 0;
    // A missing, zero or negative size would start a file per entry: the
    // default stands in; a huge one is held at what 32 bits can count.
    if (GetIntegerPref("lms_log_sep_files", &kilobytes) && kilobytes >= 1)
      log->threshold = uint32_t(kilobytes > kMaxSeparateFilesKilobytes ? kMaxSeparateFilesKilobytes : kilobytes) * 1024u;
    else
      log->threshold = kLMSLogSeparateFilesDefault;
  }
  *out = log;
  return kErrNone;
}

void Unlink(LMSLogRecord* log) {
  if (!log->linked) return;
  HostRegionGuard guard(LogListRegion());
  for (LMSLogRecord** at = &gLogList.head; *at != nullptr; at = &(*at)->next) {
    if (*at == log) {
      *at = log->next;
      break;
    }
  }
  log->next = nullptr;
  log->linked = false;
}

void DisposeLog(LMSLogRecord* log) {
  {
    std::lock_guard guard(log->lock);
    FlushLocked(log);
    if (log->file != nullptr) {
      DWORD sizeHigh = 0;
      const DWORD sizeLow = GetFileSize(log->file, &sizeHigh);
      const bool empty = sizeLow == 0 && sizeHigh == 0;
      CloseHandle(log->file);
      log->file = nullptr;
      // A file that received nothing is not kept.
      if (empty) {
        const std::string path = SpecPath(log->fileSpec);
        if (TypeAt(path) == std::filesystem::file_type::regular) DeleteFileA(path.c_str());
      }
    }
    TextBuf_Dispose(&log->text);
  }
  Unlink(log);
  log->~LMSLogRecord();
  LMSDisposePtr(reinterpret_cast<Ptr>(log));
}

void Publish(LMSLogRecord* log) {
  log->refCount.store(1);
  HostRegionGuard guard(LogListRegion());
  log->next = gLogList.head;
  gLogList.head = log;
  log->linked = true;
}

LMSErr FinishCreation(LMSLogRecord* log, LMSLog* outLog) {
  if (!(log->flags & kLMSLogOnlyConsole)) {
    const LMSErr err = OpenLogFile(log);
    if (err != kErrNone) {
      DisposeLog(log);
      return err;
    }
  }
  Publish(log);
  *outLog = log;
  return kErrNone;
}

}  // namespace

// ---------------------------------------------------------------------------
// Streaming API routines
// ---------------------------------------------------------------------------
LMSErr LMSNewLog(const char* baseName, uint32_t flags, LMSLog* outLog) {
  if (outLog == nullptr) return kErrParam;
  *outLog = nullptr;
  if (baseName == nullptr) return kErrParam;
  LMSLogRecord* log = nullptr;
  LMSErr err = AllocateLog(flags, &log);
  if (err != kErrNone) return err;
  if (!(log->flags & kLMSLogOnlyConsole)) {
    err = MakeLogFolder();
    if (err == kErrNone) err = BuildNamedSpec(baseName, log->flags, log);
    if (err != kErrNone) {
      DisposeLog(log);
      return err;
    }
  }
  return FinishCreation(log, outLog);
}

LMSErr LMSNewLogFromFileSpec(const HostFileSpec* spec, uint32_t flags, LMSLog* outLog) {
  if (outLog == nullptr) return kErrParam;
  *outLog = nullptr;
  if (spec == nullptr) return kErrParam;
  LMSLogRecord* log = nullptr;
  const LMSErr err = AllocateLog(flags, &log);
  if (err != kErrNone) return err;
  log->fileSpec = *spec;
  if (log->flags & kLMSLogSeparateFiles) LocateSequence(log);
  return FinishCreation(log, outLog);
}

LMSErr LMSNewNumberedLog(ComponentInstance instance, const char* prefix, uint32_t flags, LMSLog* outLog) {
  if (outLog == nullptr) return kErrParam;
  *outLog = nullptr;
  if (prefix == nullptr) return kErrParam;
  const int32_t open = HostCountComponentInstances(HostComponentOfInstance(instance));
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "%03d-%08u", open, HostTicks());
  const std::string name = std::string(prefix) + numbers;
  LMSLog log = nullptr;
  const LMSErr err = LMSNewLog(name.c_str(), flags, &log);
  if (err != kErrNone) return err;
  LMSLogLong(log, static_cast<int32_t>(instance), kLMSLogTimestamp | kLMSLogLineEnd);
  *outLog = log;
  return kErrNone;
}

LMSErr LMSReleaseLog(LMSLog log) {
  LMSLogRelease(log);
  return kErrNone;
}

LMSErr LMSLogFlush(LMSLog log) {
  if (log == nullptr) return kErrParam;
  std::lock_guard guard(log->lock);
  return FlushLocked(log);
}

LMSErr LMSLogSetBufferSize(LMSLog log, uint32_t size) {
  if (log == nullptr) return kErrNone;
  std::lock_guard guard(log->lock);
  log->threshold = size == 0 ? kLMSLogDefaultThreshold : size;
  return kErrNone;
}

LMSErr LMSLogCString(LMSLog log, const char* text, uint32_t flags) {
  if (text == nullptr) return kErrParam;
  const size_t length = std::strlen(text);
  if (length > UINT32_MAX) return kErrParam;
  return WriteEntry(log, flags, [&](uint32_t either) -> LMSErr {
    return WritePiece(log, text, static_cast<uint32_t>(length), either);
  });
}

LMSErr LMSLogPString(LMSLog log, const unsigned char* text, uint32_t flags) {
  if (text == nullptr) return kErrParam;
  return WriteEntry(log, flags, [&](uint32_t either) -> LMSErr { return WritePiece(log, text + 1, text[0], either); });
}

LMSErr LMSLogLong(LMSLog log, int32_t value, uint32_t flags) {
  if (log == nullptr) return kErrParam;
  char text[16];
  if ((log->flags | flags) & kLMSLogHex)
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(value));
  else
    std::snprintf(text, sizeof text, "%d", value);
  return WriteEntry(log, flags, [&](uint32_t either) -> LMSErr { return WritePiece(log, std::string_view(text), either); });
}

LMSErr LMSLogBytes(LMSLog log, const void* data, uint32_t length, uint32_t flags) {
  if (data == nullptr && length != 0) return kErrParam;
  return WriteEntry(log, flags, [&](uint32_t either) -> LMSErr { return WritePiece(log, data, length, either); });
}

LMSErr LMSLogHexBytes(LMSLog log, const void* data, uint32_t length, uint32_t flags) {
  if (data == nullptr && length != 0) return kErrParam;
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  return WriteEntry(log, flags, [&](uint32_t either) -> LMSErr {
    for (uint32_t run = 0; run < length; run += 16) {
      const uint32_t count = length - run < 16 ? length - run : 16;
      char line[16 * 2 + 8 + 1 + 4 + 16 + 2];
      size_t n = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (i > 0 && i % 2 == 0) line[n++] = ' ';
        if (i == 8) line[n++] = ' ';
        line[n++] = kHex[bytes[run + i] >> 4];
        line[n++] = kHex[bytes[run + i] & 0xF];
      }
      for (int i = 0; i < 4; ++i) line[n++] = ' ';
      for (uint32_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[run + i];
        line[n++] = (c >= 0x20 && c <= 0x7E) ? char(c) : '*';
      }
      line[n++] = '\r';
      line[n++] = '\n';
      const LMSErr err = WritePiece(log, line, static_cast<uint32_t>(n), either);
      if (err != kErrNone) return err;
    }
    return kErrNone;
  });
}

LMSErr LMSLogTimestamp(LMSLog log, uint32_t flags) {
  return WriteEntry(log, flags, [&](uint32_t either) -> LMSErr { return WritePiece(log, TimestampText(), either); });
}

LMSErr LMSLogNewLine(LMSLog log, uint32_t flags) {
  return WriteEntry(log, flags, [&](uint32_t either) -> LMSErr { return WritePiece(log, "\r\n", either); });
}

LMSErr LMSLogFlushIfFull(LMSLog log) {
  if (log == nullptr) return kErrNone;
  std::lock_guard guard(log->lock);
  if (TextBuf_GetLength(&log->text) > log->threshold) return WriteOut(log);
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Library routines
// ---------------------------------------------------------------------------
LMSErr LMSLogPrintf(LMSLog log, uint32_t flags, const char* format, ...) {
  if (log == nullptr || format == nullptr) return kErrParam;
  char text[kLMSLogPrintfBuffer];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, kLMSLogPrintfMax + 1, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  return LMSLogCString(log, text, flags);
}

LMSErr LMSFindOrNewLogByID(FourCC id, bool create, LMSLog* outLog) {
  if (outLog == nullptr) return kErrParam;
  HostRegionGuard guard(LogListRegion());
  for (LMSLogRecord* log = gLogList.head; log != nullptr; log = log->next) {
    if (log->id == id && id != 0) {
      LMSLogRetain(log);
      *outLog = log;
      return kErrNone;
    }
  }
  if (!create) return kErrNone;
  const char name[5] = {char(id >> 24), char(id >> 16), char(id >> 8), char(id), '\0'};
  LMSLog log = nullptr;
  // The name is cleaned like every base name, so a NUL or a separator in
  // the id cannot cut it short or leave the log folder.
  std::string base(name, 4);
  for (char& c : base)
    if (c == '\0') c = '_';
  const LMSErr err = LMSNewLog(base.c_str(), kLMSLogLineEnd, &log);
  if (err != kErrNone) {
    *outLog = nullptr;
    return err;
  }
  log->id = id;
  LMSLogRetain(log);
  *outLog = log;
  return kErrNone;
}

void LMSLogRetain(LMSLog log) {
  if (log != nullptr) log->refCount.fetch_add(1);
}

LMSLog LMSLogRelease(LMSLog log) {
  if (log == nullptr) return nullptr;
  if (log->refCount.fetch_sub(1) - 1 <= 0) {
    DisposeLog(log);
    return nullptr;
  }
  return log;
}

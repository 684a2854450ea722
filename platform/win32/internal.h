// Shared pieces of the Windows stand-in: the last-error word, path mapping,
// string helpers and the kernel handle table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/win32.h"

namespace lmswin {

// Ends the calling thread's message queue and its windows.
void EndThreadQueue();

// Sets the thread's last error and returns the value given as result, so
// that a failing call reads "return Fail(ERROR_X, FALSE);".
template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// Windows error for an errno value.
DWORD ErrorFromErrno(int err);

// The root folder (POSIX, no trailing slash), made on first use.
std::string Root();
// Serial number of the current root; changes with every LMSWin_SetRoot.
uint64_t RootGeneration();

// Maps a Windows path; on failure sets the last error and answers nothing.
std::optional<std::string> MapPath(std::string_view windowsPath);
// Maps a POSIX path back to Windows form; nothing when it is not absolute.
std::optional<std::string> UnmapPath(std::string_view posixPath);
// True when the text starts with a drive ("X:").
bool HasDrive(std::string_view path);

// Creates a folder and its missing parents, each new one 0700.
bool MakeFolders(const std::string& posixPath);

// Copies text into a caller's buffer the way most Windows calls answer a
// text: when it fits (with its NUL) the length without the NUL, otherwise
// the size needed including the NUL and nothing copied.
DWORD CopyOut(const std::string& text, char* buffer, DWORD size);

// The text with each byte that `keep` refuses written "%XX" (two
// upper-case hex digits).
std::string PercentEscape(std::string_view text, bool (*keep)(unsigned char));

// ASCII case-insensitive comparison.
bool EqualNoCase(std::string_view a, std::string_view b);
std::string Lower(std::string_view text);
struct LessNoCase {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Kernel objects (files, events, mutexes, threads) live in one handle table.
struct KernelObject {
  virtual ~KernelObject() = default;
};
HANDLE AddHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> FindHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> FindHandleOf(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(FindHandle(handle));
}
bool RemoveHandle(HANDLE handle);

// Emulated environment lookup used by the module search.
std::optional<std::string> EnvironmentValue(const std::string& name);
void ResetEnvironmentTable();

// The thread id the stand-in reports for the calling thread.
DWORD CurrentThreadId();

}  // namespace lmswin

// Shared pieces of the disk-cache tests: paths, the pattern content,
// caching headers as the transport hands them on, and helper processes
// (this test executable started again with a filter and environment).
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "inet/cache_naming.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"
#include "platform/win32/win32.h"

extern char** environ;

namespace cachetest {

inline std::string Posix(const std::string& windowsPath) {
  char out[4096];
  EXPECT_TRUE(LMSWin_MapPath(windowsPath.c_str(), out, sizeof out)) << windowsPath;
  return out;
}

inline bool Exists(const std::string& windowsPath) {
  struct stat st;
  return lstat(Posix(windowsPath).c_str(), &st) == 0;
}

inline std::string ReadAll(const std::string& windowsPath) {
  std::ifstream in(Posix(windowsPath), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string CacheFolder() {
  char folder[kLMSPathSize];
  EXPECT_EQ(LMSCacheFolderPath(true, folder), 0);
  return folder;
}

// The cache data file of a URL.
inline std::string CachePath(const std::string& url) {
  char path[kLMSPathSize];
  EXPECT_EQ(LMSCacheFilePathForURL(url.c_str(), uint32_t(url.size()), CacheFolder().c_str(), false, path), 0);
  return path;
}

// Content byte n of the test resources.
inline uint8_t PatternByte(uint64_t n, uint8_t salt = 0) { return uint8_t((n + salt) % 251); }
inline std::vector<uint8_t> Pattern(uint64_t from, size_t count, uint8_t salt = 0) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = PatternByte(from + i, salt);
  return bytes;
}

// The caching headers as property-list data (the six keys, the given texts).
inline PNRef HeaderData(std::initializer_list<std::pair<const char*, std::string>> given) {
  PNRef headers(PNNewMutableDictionary());
  for (const char* key : {"Pragma", "Cache-Control", "Expires", "Last-Modified", "Date", "Age"}) {
    std::string text;
    for (const auto& [k, v] : given)
      if (std::strcmp(k, key) == 0) text = v;
    PNRef value(HostPNStringCreateWithCString(nullptr, text.c_str(), kPNStringEncodingASCII));
    HostPNDictionaryAddValue(headers.mut(), HostPNMakeConstantString(key), value.get());
  }
  return PNRef(HostPNPropertyListCreateXMLData(nullptr, headers.get()));
}

// Starts this executable again running only the test `filter`, with the
// extra environment entries; the child's descriptor 3 is the pipe end
// given (its report channel; none when -1). The child's process id, or -1.
inline pid_t SpawnHelper(const std::string& filter, const std::vector<std::string>& environment, int reportFd = -1) {
  std::vector<std::string> extra = environment;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (std::string& e : extra) env.push_back(e.data());
  env.push_back(nullptr);
  std::string filterArg = "--gtest_filter=" + filter;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filterArg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
  pid_t child = -1;
  if (posix_spawn(&child, self, &actions, nullptr, argv, env.data()) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

inline int WaitExit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A helper process that is killed (by its own id) if the test leaves it
// running.
class HelperProcess {
 public:
  explicit HelperProcess(pid_t pid) : pid_(pid) {}
  ~HelperProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed by one).
  int Wait() {
    const int status = WaitExit(pid_);
    pid_ = -1;
    return status;
  }
  int Kill() {
    kill(pid_, SIGKILL);
    return Wait();
  }

 private:
  pid_t pid_;
};

}  // namespace cachetest

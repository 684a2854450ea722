// Runs the staged lmsplay as a user does and collects what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/host_env.h"

namespace lmstest {

struct RunResult {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string out;  // stdout and stderr together
};

// args are given to the shell as they stand: quote what needs it.
inline RunResult RunLmsplay(const std::string& args) {
  const std::string cmd = StageDir() + "/lmsplay " + args + " 2>&1 < /dev/null";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace lmstest

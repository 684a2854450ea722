// The command-line host as a user runs it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/host_env.h"

namespace {

struct RunResult {
  int status;
  std::string out;
};

RunResult Lmsplay(const std::string& args) {
  const std::string cmd = lmstest::StageDir() + "/lmsplay " + args + " 2>&1";
  RunResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Lmsplay, ListsComponentsAndTheStartupResult) {
  lmstest::TempDir root;
  const RunResult r = Lmsplay("--components --root " + root.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("start-up result 0"), std::string::npos) << r.out;
}

TEST(Lmsplay, UsageAndVersion) {
  EXPECT_EQ(Lmsplay("--help").status, 0);
  const RunResult v = Lmsplay("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("lmsplay ", 0), 0u) << v.out;
  const RunResult bad = Lmsplay("--no-such-option");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("unknown argument"), std::string::npos);
  EXPECT_EQ(Lmsplay("").status, 1);
  EXPECT_EQ(Lmsplay("--root").status, 1);
}

TEST(Lmsplay, AnUnusableRootIsReportedInOneLine) {
  // A root whose registry cannot be written: a file where the folder should be.
  lmstest::TempDir dir;
  const std::string notAFolder = dir.path() + "/file";
  FILE* f = fopen(notAFolder.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const RunResult r = Lmsplay("--components --root " + notAFolder);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out.rfind("lmsplay: ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

}  // namespace

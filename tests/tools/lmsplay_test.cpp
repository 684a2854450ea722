// The command-line host as a user runs it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/peers/ftp_peer.h"
#include "tests/peers/http_peer.h"
#include "tests/support/host_env.h"

namespace {

// Runs the lmsplay program from the stage folder as a shell command and checks its exit status and
// text. Lmsplay takes one argument string and returns a RunResult whose text holds standard output
// and standard error merged, so a test can look for a message on either. The fetch test writes a
// known byte pattern, serves it over FTP and compares the fetched copy. The statuses expected are
// 0 for success, 1 for bad arguments, 2 for an unusable root and 3 for a failed fetch.
struct RunResult {
  int status;
  std::string out;
};

// The shell splits args at spaces, so one string can carry several arguments, and a path
// containing a space would be split as well.
RunResult Lmsplay(const std::string& args) {
  const std::string cmd = lmstest::StageDir() + "/lmsplay " + args + " 2>&1";
  RunResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  // A run ended by a signal gives -1, as does a failed popen; no exit code can equal it.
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
  // rfind limited to position 0 is a prefix test: it returns 0 or npos.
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

TEST(Lmsplay, FetchesAnFTPFileThroughTheDataHandler) {
  if (!peers::PyFTP::Available()) GTEST_SKIP() << "pyftpdlib is not installed";
  lmstest::TempDir dir, root;
  const std::string served = dir.path() + "/srv";
  ASSERT_EQ(::mkdir(served.c_str(), 0755), 0);
  peers::WritePatternFile(served + "/movie.bin", 1500000);
  peers::PyFTP ftp(dir.path(), served);
  ASSERT_TRUE(ftp.up());
  const std::string out = dir.path() + "/out.bin";
  const RunResult r = Lmsplay("--root " + root.path() + " --fetch " + out + " " + ftp.URL("/movie.bin"));
  EXPECT_EQ(r.status, 0) << r.out;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two buffers of 1.5 million bytes.
  EXPECT_TRUE(peers::ReadFile(out) == peers::PatternBytes(0, 1500000));
  const RunResult missing = Lmsplay("--root " + root.path() + " --fetch " + out + " " + ftp.URL("/none.bin"));
  EXPECT_EQ(missing.status, 3) << missing.out;
  EXPECT_NE(missing.out.find("lmsplay: "), std::string::npos);
  // http: only when asked for; no other handler takes it here.
  EXPECT_EQ(Lmsplay("--root " + root.path() + " --fetch " + out + " http://127.0.0.1:9/x").status, 3);
  EXPECT_EQ(Lmsplay("--fetch " + out).status, 1);
  // Here --fetch has both its operands, so the status 1 comes from joining it with --components.
  EXPECT_EQ(Lmsplay("--components --fetch a b").status, 1);
}

}  // namespace

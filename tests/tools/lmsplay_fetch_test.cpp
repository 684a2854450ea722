// lmsplay --fetch as a user runs it, against nginx on 127.0.0.1: files
// byte for byte, processes sharing one stand-in root (and its disk cache),
// a writer killed in the middle, errors and usage. nginx's access log is
// the oracle for how many requests were made.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/ftp_peer.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/rtp_peer.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/support/host_env.h"

// Runs lmsplay as a separate process against a fresh nginx for each test and judges it by exit
// status, printed text, fetched files and the requests nginx logged. Lmsplay blocks until the
// program ends and captures its output; Spawn with WaitStatus is for runs that must overlap or be
// killed. Runs within a test share the directory given by --root, so what an earlier run stored is
// visible to a later one. Request counts add up over a test, so the order of runs decides the
// expected numbers.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The status is lmsplay's exit code, or -1 when the pipe could not be opened or the command did
// not exit normally.
struct RunResult {
  int status;
  std::string out;
};

RunResult Lmsplay(const std::string& args) {
  // The shell splits args, so nothing in them is quoted here. Stderr is merged into the pipe
  // because the tests search error messages and normal output in one string.
  const std::string cmd = lmstest::StageDir() + "/lmsplay " + args + " 2>&1";
  RunResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  // Reading to end of file before pclose keeps a talkative child from blocking on a full pipe.
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// lmsplay started in the background (its own process).
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<std::string> argv = {lmstest::StageDir() + "/lmsplay"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers borrow the strings' own buffers, so argv must not change from here until the
  // spawn call has returned. The closing null ends the argument array.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: descriptor 1 is opened on the log first, then copied to 2. The other way
  // round, stderr would go to the test's own stdout.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls 6000 times at 10 ms, so about a minute, and keeps three endings apart: the exit code, -1
// for death by a signal, and -2 for a process that had to be killed here for taking too long.
int WaitStatus(pid_t pid) {
  int st = 0;
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  // A blocking wait after the kill, so that no zombie is left behind.
  waitpid(pid, &st, 0);
  return -2;
}

class LmsplayFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    peers::Nginx::Options options;
    // The size shows up again as the "900000 bytes" that the first test looks for in the output.
    options.patternBytes = 900000;
    nginx_ = std::make_unique<peers::Nginx>(nginxDir_.path(), options);
    // A fatal failure in SetUp keeps the test body from running without a server.
    ASSERT_TRUE(nginx_->up()) << peers::ReadFile(nginxDir_.path() + "/error.log");
  }
  std::string Out(const std::string& name) const { return out_.path() + "/" + name; }
  bool Same(const std::string& path) const {
    return peers::ReadFile(path) == peers::ReadFile(nginx_->root() + "/pattern.bin");
  }
  std::string RootArgs() const { return "--root " + root_.path(); }

  // Members are destroyed in reverse order, so nginx_ must stay below the directories: the server
  // goes first, while its directory still exists.
  lmstest::TempDir nginxDir_, root_, out_;
  std::unique_ptr<peers::Nginx> nginx_;
};

TEST_F(LmsplayFetch, FetchesTheBytesAndThenServesThemFromTheCache) {
  RunResult r = Lmsplay(RootArgs() + " -v --fetch " + Out("a.bin") + " " + nginx_->url("/pattern.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Same(Out("a.bin")));
  EXPECT_NE(r.out.find("900000 bytes"), std::string::npos) << r.out;
  // Waits for the log line, as nginx may write it after lmsplay has already exited.
  ASSERT_EQ(nginx_->WaitRequestsFor("/pattern.bin", 1).size(), 1u);
  // A second process on the same root: no request at all.
  r = Lmsplay(RootArgs() + " --fetch " + Out("b.bin") + " " + nginx_->url("/pattern.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Same(Out("b.bin")));
  // Gives an unwanted request time to reach the log; without the pause the count could still read
  // 1 just because the line was late.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(nginx_->RequestsFor("/pattern.bin").size(), 1u) << nginx_->LogText();
}

TEST_F(LmsplayFetch, TwoProcessesAtOnceThenAThirdFromTheCache) {
  const std::string url = nginx_->url("/slow/pattern.bin");
  const pid_t a = Spawn({"--root", root_.path(), "--fetch", Out("a.bin"), url}, Out("a.log"));
  // The head start puts the second process on the slow URL while the first is meant to be still
  // downloading, so no complete entry exists yet.
  std::this_thread::sleep_for(500ms);
  const pid_t b = Spawn({"--root", root_.path(), "--fetch", Out("b.bin"), url}, Out("b.log"));
  EXPECT_EQ(WaitStatus(a), 0) << peers::ReadFile(Out("a.log"));
  EXPECT_EQ(WaitStatus(b), 0) << peers::ReadFile(Out("b.log"));
  EXPECT_TRUE(Same(Out("a.bin")));
  EXPECT_TRUE(Same(Out("b.bin")));
  // Downloads are per process: two requests.
  EXPECT_EQ(nginx_->WaitRequestsFor("/slow/pattern.bin", 2).size(), 2u) << nginx_->LogText();
  const RunResult c = Lmsplay(RootArgs() + " --fetch " + Out("c.bin") + " " + url);
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_TRUE(Same(Out("c.bin")));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(nginx_->RequestsFor("/slow/pattern.bin").size(), 2u) << "the third made no request";
}

TEST_F(LmsplayFetch, AWriterKilledMidwayLeavesNothingServedAsComplete) {
  const std::string url = nginx_->url("/slow/pattern.bin");
  const pid_t a = Spawn({"--root", root_.path(), "--fetch", Out("a.bin"), url}, Out("a.log"));
  std::this_thread::sleep_for(1500ms);
  kill(a, SIGKILL);
  // Also proves the timing: had the download finished before the kill, the status would be 0 and
  // not -1.
  EXPECT_EQ(WaitStatus(a), -1);
  const RunResult c = Lmsplay(RootArgs() + " --fetch " + Out("c.bin") + " " + url);
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_TRUE(Same(Out("c.bin")));
  // One request comes from the killed process and one from the run after it. A count of 1 would
  // mean the partial entry had been used.
  EXPECT_EQ(nginx_->WaitRequestsFor("/slow/pattern.bin", 2).size(), 2u) << "the entry was downloaded again";
}

TEST_F(LmsplayFetch, FailuresAndUsageHaveTheirExitCodes) {
  struct Row {
    std::string args;
    int status;
    const char* text;
  };
  // Status 3 is for a fetch that was tried and failed, 1 for a wrong command line. The second row
  // uses a port just found free, so the connection finds no listener. The last row has a file and
  // a URL but is still refused, because --components is given as well.
  const Row rows[] = {
      {"--fetch " + Out("x") + " " + nginx_->url("/notfound"), 3, "error 404"},
      {"--fetch " + Out("x") + " http://127.0.0.1:" + std::to_string(peers::FreePort()) + "/x", 3, "error 12029"},
      {"--fetch " + Out("x") + " gopher://127.0.0.1/x", 3, "no data handler"},
      {"--fetch " + Out("x"), 1, "needs a file and a URL"},
      {"--fetch " + Out("x") + " " + nginx_->url("/x") + " --components", 1, "usage"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const RunResult r = Lmsplay(RootArgs() + " " + row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_NE(r.out.find(row.text), std::string::npos) << r.out;
  }
}

TEST_F(LmsplayFetch, AnswersThePasswordDialogOfTheURLsHostOnly) {
  RunResult r = Lmsplay(RootArgs() + " --user peer --password peer-secret --fetch " + Out("a.bin") + " " +
                        nginx_->url("/auth/pattern.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Same(Out("a.bin")));
  // Asked by another host after a redirect: not answered.
  r = Lmsplay(RootArgs() + " --user peer --password peer-secret-2 --fetch " + Out("b.bin") + " " +
              nginx_->url("/cross"));
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("error 401"), std::string::npos) << r.out;
  // The exit status alone is not enough: a password that was sent and refused would also end in
  // error 401. The log shows what the other host received.
  for (const std::string& line : nginx_->AccessLog(true)) EXPECT_NE(line.find(" absent"), std::string::npos) << line;
}

// A URL file on a web or FTP server plays like a local one: read through
// the data handler that takes its URL, imported, and the stream it names
// played.
TEST_F(LmsplayFetch, AURLFileOnAWebOrFTPServerPlays) {
  if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server is not installed";
  lmstest::TempDir rtspDir, ftpDir;
  peers::RTSPServer rtsp(rtspDir.path());
  ASSERT_TRUE(rtsp.up());
  peers::WriteFile(nginx_->root() + "/movie.rtsp", rtsp.URL("av") + "\n");
  std::unique_ptr<peers::PyFTP> ftp;
  // FTP serves nginx's root directory, so both URLs lead to the same movie.rtsp. Without the FTP
  // peer only the web URL is tried.
  if (peers::PyFTP::Available()) ftp = std::make_unique<peers::PyFTP>(ftpDir.path(), nginx_->root());
  std::vector<std::string> urls = {nginx_->url("/movie.rtsp")};
  if (ftp) {
    ASSERT_TRUE(ftp->up());
    urls.push_back(ftp->URL("/movie.rtsp"));
  }
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::string stats = Out("stats.json");
    const RunResult r = Lmsplay(RootArgs() + " --seconds 2 --stats-json " + stats + " " + url);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string json = peers::ReadFile(stats);
    // Finds the first "key": in the JSON and reads the number after it; the 4 covers two quotes,
    // the colon and the space. A missing key gives -1, which fails the checks for more than 0.
    auto number = [&](const std::string& key) {
      const size_t at = json.find("\"" + key + "\": ");
      return at == std::string::npos ? -1LL : std::atoll(json.c_str() + at + key.size() + 4);
    };
    EXPECT_GT(number("pictures_drawn"), 0) << json;
    EXPECT_GT(number("frames"), 0) << json;  // sound frames played
  }
  // Still one request after both rounds, because the FTP round does not pass through nginx.
  EXPECT_EQ(nginx_->WaitRequestsFor("/movie.rtsp", 1).size(), 1u) << nginx_->LogText();
  RunResult r;
  // A file no importer takes, and a URL file that is not there.
  r = Lmsplay(RootArgs() + " --seconds 1 " + nginx_->url("/pattern.bin"));
  EXPECT_EQ(r.status, 3) << r.out;
  r = Lmsplay(RootArgs() + " --seconds 1 " + nginx_->url("/missing.rtsp"));
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("404"), std::string::npos) << r.out;
}

// An .sdp file on a web server plays like a local one: ffmpeg sends PCMU
// to the port its SDP names, and the sound arrives.
TEST_F(LmsplayFetch, AnSDPFileOnAWebServerPlays) {
  if (!peers::FindProgram("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const uint16_t port = peers::RtpSender::FreeUdpPair();
  ASSERT_NE(port, 0);
  const std::string sdp = nginx_->root() + "/show.sdp";
  peers::Daemon sender;
  // ffmpeg writes the SDP straight into nginx's root, which publishes it. With -re it sends at
  // playing speed, so its 10 seconds of sound outlast the 2 second run.
  ASSERT_TRUE(sender.StartProgram({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-t", "10", "-f",
                                   "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-c:a", "pcm_mulaw", "-f",
                                   "rtp", "rtp://127.0.0.1:" + std::to_string(port), "-sdp_file", sdp},
                                  Out("ffmpeg.log")));
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    const std::string text = peers::ReadFile(sdp);
    // The file may be seen half written, so the audio line and a final newline are both required.
    // back() is reached only when the search succeeded, hence never on an empty string.
    written = text.find("m=audio") != std::string::npos && text.back() == '\n';
    if (!written) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(written) << peers::ReadFile(Out("ffmpeg.log"));
  const std::string stats = Out("stats.json");
  const RunResult r = Lmsplay(RootArgs() + " --seconds 2 --stats-json " + stats + " " + nginx_->url("/show.sdp"));
  sender.Stop();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string json = peers::ReadFile(stats);
  const size_t at = json.find("\"frames\": ");
  ASSERT_NE(at, std::string::npos) << json;
  // The 10 is the length of the searched text, from its opening quote to the space. Two seconds at
  // 8 kHz would give 16000 frames; asking for over 8000 leaves room for a slow start.
  EXPECT_GT(std::atoll(json.c_str() + at + 10), 8000) << json;  // more than a second of 8 kHz sound
}

}  // namespace

// One disk cache shared by several processes: processes killed in the
// middle of a cache write or a table update leave a cache the next one
// opens with everything committed, concurrent table updates lose nothing,
// and a cache data file has one writer at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "core/library.h"
#include "inet/cache_file_format.h"
#include "inet/cache_toc.h"
#include "inet/inet_file_cache.h"
#include "tests/inet/cache_test_support.h"
#include "tests/support/host_env.h"

namespace {

using namespace cachetest;
using Clock = std::chrono::steady_clock;

// Each test here starts children through Spawn, which run the Role test in a process of their own
// with a role, a number and the shared root passed in the environment. A child reports its
// progress with Say, and the parent reads those lines through ChildLines. The parent uses the
// lines both to time its next step (a kill, a competing update, a second reader) and to know how
// much work must have survived. It then examines the cache file or the table from its own process.
// Parent and child must agree on key names, line formats and byte pattern, since each side
// computes them separately.
constexpr FourCC kHttp = FCC("http");
constexpr const char* kURL = "http://example.com/shared/movie.mov";
constexpr uint64_t kLength = 100000;

// ---- helper processes ------------------------------------------------------------

// Lines a child writes on its stdout, read with a bound.
class ChildLines {
 public:
  ChildLines() { EXPECT_EQ(pipe(fds_), 0); }
  ~ChildLines() {
    if (fds_[0] >= 0) close(fds_[0]);
    CloseWriteEnd();
  }
  int writeEnd() const { return fds_[1]; }
  // Safe to call twice: the descriptor becomes -1 after the first close, so the destructor doesn't
  // close a number that may have been reused since.
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // The next line, or "" at the end or after the bound.
  std::string Next(int ms = 20000) {
    // The deadline is fixed once, so a child that trickles out partial lines can't extend the
    // wait.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // The buffer is searched before polling because one read may bring several lines; the rest
      // wait there for the next call or for Drain.
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return "";
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(fds_[0], chunk, sizeof chunk);
      // At the end of the pipe an unfinished last line stays in buffer_ and isn't returned.
      if (n <= 0) return "";
      buffer_.append(chunk, size_t(n));
    }
  }
  // Every complete line that has arrived so far.
  std::vector<std::string> Drain() {
    // Polls with a zero timeout, so it returns at once with what is there. Called after the child
    // has been killed and reaped, it sees everything the child managed to report.
    std::vector<std::string> lines;
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      char chunk[4096];
      const ssize_t n = read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, size_t(n));
    }
    // A line cut off by the kill has no newline and is left out: "W 65536\nW 13" yields only "W
    // 65536", so no shortened number is parsed.
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      lines.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
    return lines;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string buffer_;
};

// A report line on the helper's report channel (descriptor 3).
void Say(const std::string& line) {
  // The newline goes out in the same write as the text, so a kill can't fall between two calls and
  // leave a finished report without its end.
  const std::string text = line + "\n";
  ssize_t ignored = write(3, text.data(), text.size());
  (void)ignored;
}

LMSInetFileCache* OpenURL(const char* url = kURL) {
  LMSInetFileCache* o = nullptr;
  EXPECT_EQ(LMSInetFileCache_Open(nullptr, url, uint32_t(strlen(url)), kHttp, true, false, &o), 0);
  return o;
}

void WriteRange(LMSInetFileCache* o, uint64_t from, uint64_t to, uint8_t salt = 0) {
  // Pattern depends on the offset, so ranges written separately join into one pattern. The range 0
  // to 50000 goes out as three pieces of 16384 bytes and one of 848.
  for (uint64_t at = from; at < to;) {
    const size_t n = size_t(std::min<uint64_t>(16384, to - at));
    const std::vector<uint8_t> bytes = Pattern(at, n, salt);
    ASSERT_EQ(LMSInetFileCache_WriteData(o, &at, uint32_t(n), bytes.data()), 0);
    at += n;
  }
}

bool ReadsBackAsPattern(LMSInetFileCache* o, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  const uint64_t zero = 0;
  return LMSInetFileCache_ReadData(o, &zero, uint32_t(length), bytes.data()) == 0 && bytes == Pattern(0, length);
}

// The body of every helper process: the role comes from the environment.
TEST(CacheProcessChild, Role) {
  const char* role = getenv("LMS_CACHE_ROLE");
  const char* root = getenv("LMS_CACHE_ROOT");
  // In an ordinary run of the suite the variables are unset and this test skips instead of acting
  // as a child.
  if (role == nullptr || root == nullptr) GTEST_SKIP() << "helper of the cache process tests";
  ASSERT_TRUE(LMSWin_SetRoot(root));
  lmstest::Host();
  ASSERT_EQ(LMSLibInit(), 0);
  const std::string r = role;
  const int arg = atoi(getenv("LMS_CACHE_ARG") ? getenv("LMS_CACHE_ARG") : "0");
  if (r == "writer") {  // writes until killed
    LMSInetFileCache* o = OpenURL();
    // The declared length of 4 GiB would take 65536 writes of 64 KiB, so the file is still
    // incomplete when the kill comes.
    uint64_t length = 1ull << 32;
    ASSERT_EQ(LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("clen"), 8, &length), 0);
    PNRef headers = HeaderData({{"Cache-Control", "max-age=3600"}});
    PNDataRef h = headers.get();
    ASSERT_EQ(LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("hedr"), sizeof h, &h), 0);
    for (uint64_t at = 0;; at += 65536) {
      const std::vector<uint8_t> bytes = Pattern(at, 65536);
      ASSERT_EQ(LMSInetFileCache_WriteData(o, &at, 65536, bytes.data()), 0);
      // Reported only after the write has returned, so the number is a lower bound: a kill between
      // the two leaves more content than was reported.
      Say("W " + std::to_string(at + 65536));
    }
  } else if (r == "toc") {  // table updates until killed, each reported
    for (int i = 0;; ++i) {
      // Every third step removes the key added two steps before: 0 and 1 are added, 2 removes 0, 3
      // and 4 are added, 5 removes 3. stateAfter in the parent replays the same rule, so the two
      // must change together.
      if (i % 3 == 2) {
        LMSInetCacheTOC_Remove(("http://r" + std::to_string(arg) + "/" + std::to_string(i - 2)).c_str(), false);
      } else {
        const std::string key = "http://r" + std::to_string(arg) + "/" + std::to_string(i);
        // The value's tail cycles from 0 to 240 characters, so successive updates change the size
        // of the table.
        LMSInetCacheTOC_SetValue(key.c_str(), ("http://v/" + std::string(size_t(i % 7) * 40, 'v')).c_str());
      }
      Say(std::to_string(i));
    }
  } else if (r == "tocwriter") {  // 25 entries of its own
    // The number in the key keeps the writers' entries apart, so a missing one means an update was
    // lost, not overwritten by a namesake.
    for (int i = 0; i < 25; ++i)
      LMSInetCacheTOC_SetValue(("http://w" + std::to_string(arg) + "/" + std::to_string(i)).c_str(), "http://v/");
  } else if (r == "holdlock") {  // holds the table's lock two seconds
    LMSInetCacheTOC toc;
    LMSInetCacheTOC_InitHandle(&toc);
    ASSERT_TRUE(LMSInetCacheTOC_Open(&toc, false));
    // Said only once the table is open, so the parent starts timing with the lock already held.
    Say("L");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    LMSInetCacheTOC_Close(&toc);
  } else if (r == "second") {  // opens the URL another process writes
    LMSInetFileCache* o = OpenURL();
    // Starts at 1 so that the expected 0 can only come from the property call.
    uint8_t pers = 1;
    LMSInetFileCache_GetProperty(o, FCC("cach"), FCC("pers"), 1, &pers, nullptr);
    // The salt makes these bytes differ from the parent's, so the parent's read-back would fail if
    // they landed in its file.
    WriteRange(o, 0, 1000, 99);
    Say(std::string("pers=") + char('0' + pers) + " temp=" + char('0' + o->state.inTempFolder));
    LMSInetFileCache_Release(o);
  } else if (r == "reader") {  // reads the complete file while the other reader does
    LMSInetFileCache* o = OpenURL();
    Say(std::string("complete=") + char('0' + o->state.complete) + " ok=" + char('0' + ReadsBackAsPattern(o, kLength)));
    const std::string flag = getenv("LMS_CACHE_FLAG");
    // Keeps the file open until the parent creates the flag file, but for about ten seconds at
    // most, so a failed parent doesn't leave the child waiting forever.
    for (int i = 0; i < 2000 && access(flag.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    LMSInetFileCache_Release(o);
  }
}

class CacheProcesses : public ::testing::Test {
 protected:
  // A ChildLines serves one child only, because its write end is closed here after the spawn. If
  // the parent kept that end open, its reads would never see the end of the pipe.
  std::unique_ptr<HelperProcess> Spawn(const char* role, int arg, ChildLines* lines = nullptr,
                                       const std::string& flag = "") {
    std::vector<std::string> env = {std::string("LMS_CACHE_ROLE=") + role, "LMS_CACHE_ROOT=" + env_.root(),
                                    "LMS_CACHE_ARG=" + std::to_string(arg), "LMS_CACHE_FLAG=" + flag};
    const pid_t pid = SpawnHelper("CacheProcessChild.Role", env, lines ? lines->writeEnd() : -1);
    EXPECT_GT(pid, 0);
    if (lines) lines->CloseWriteEnd();  // the end closes when the child goes
    return std::make_unique<HelperProcess>(pid);
  }
  lmstest::HostEnvironment env_;
};

TEST_F(CacheProcesses, AWriterKilledMidwayLeavesAConsistentFile) {
  // The fixed seed repeats the same delays in each run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 rng(1805);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ChildLines lines;
    auto writer = Spawn("writer", round, &lines);
    // Waiting for the first report ensures the length, the headers and one block have been written
    // before the kill.
    ASSERT_EQ(lines.Next().substr(0, 2), "W ");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    // 137 shows that the signal ended the child; a child that had stopped earlier on a failed
    // assertion would give another status.
    EXPECT_EQ(writer->Kill(), 128 + SIGKILL);
    uint64_t reported = 0;
    // The last line wins, as the numbers only grow; substr(2) drops the "W ". The value stays 0 if
    // nothing followed the line already taken by Next.
    for (const std::string& line : lines.Drain()) reported = std::stoull(line.substr(2));

    // The file as it lies: a header and metadata that check, and content
    // that is all the pattern, at least as far as was reported.
    LMSFileRecord file;
    ASSERT_EQ(LMSFileRecord_Init(&file), 0);
    ASSERT_EQ(LMSFileRecord_OpenExistingForReading(&file, CachePath(kURL).c_str()), 0);
    LMSCacheFileHeader header;
    ASSERT_EQ(LMSCacheFileHeader_Read(&file, false, &header), 0);
    HostAtomContainer meta = nullptr;
    ASSERT_EQ(LMSCacheFileMeta_Read(&file, &header.metadataOffset, &header.metadataLength, &meta), 0);
    EXPECT_TRUE(LMSCacheFileMeta_MatchesURL(meta, kURL, uint32_t(strlen(kURL))));
    HostDisposeAtomContainer(meta);
    uint64_t size = 0;
    ASSERT_EQ(LMSFileRecord_GetSize(&file, &size), 0);
    // Content runs from dataOffset to the end of the file, so this also counts bytes written after
    // the last report, and the pattern check below covers them too.
    const uint64_t available = size - header.dataOffset;
    EXPECT_GE(available, reported);
    std::vector<uint8_t> content(available);
    uint32_t got = 0;
    ASSERT_EQ(LMSFileRecord_ReadAt(&file, header.dataOffset, uint32_t(available), content.data(), &got), 0);
    EXPECT_EQ(got, available);
    EXPECT_TRUE(content == Pattern(0, available)) << "content of the killed writer";
    LMSFileRecord_Dispose(&file);

    // The next process opens it for writing again (no lock is left
    // behind), and an incomplete file starts over.
    LMSInetFileCache* o = OpenURL();
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->state.openForWriting);
    EXPECT_FALSE(o->state.inTempFolder);
    EXPECT_EQ(o->state.available.load(), 0u);
    // Must be released before the next round, whose writer opens the same URL and needs to be its
    // only writer.
    LMSInetFileCache_Release(o);
  }
}

TEST_F(CacheProcesses, ATableUpdateKilledMidwayLosesNoCommittedEntry) {
  std::mt19937 rng(2024);
  // The keys op i of round r leaves, after ops 0..n-1.
  auto stateAfter = [](int round, int n) {
    // For n = 4 the steps add 0 and 1, remove 0 and add 3, which leaves keys 1 and 3.
    std::set<std::string> keys;
    for (int i = 0; i < n; ++i) {
      const std::string prefix = "http://r" + std::to_string(round) + "/";
      if (i % 3 == 2) {
        keys.erase(prefix + std::to_string(i - 2));
      } else {
        keys.insert(prefix + std::to_string(i));
      }
    }
    return keys;
  };
  std::set<std::string> earlier;  // the keys of finished rounds
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ChildLines lines;
    auto updater = Spawn("toc", round, &lines);
    ASSERT_NE(lines.Next(), "");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    EXPECT_EQ(updater->Kill(), 128 + SIGKILL);
    // Next already took the report of step 0, so at least one step is done; a last line of "7"
    // means steps 0 to 7, hence 8.
    int done = 1;
    for (const std::string& line : lines.Drain()) done = std::stoi(line) + 1;
    PNRef table(LMSInetCacheTOC_Copy());
    ASSERT_TRUE(table) << "the table reads as a dictionary";
    std::set<std::string> mine, all;
    const PNIndex count = HostPNDictionaryGetCount(table.get());
    std::vector<const void*> keys(static_cast<size_t>(count));
    HostPNDictionaryGetKeysAndValues(table.get(), keys.data(), nullptr);
    for (const void* k : keys) {
      char* text = nullptr;
      ASSERT_EQ(CStr_NewFromPNString(k, &text), 0);
      all.insert(text);
      // Tests for a prefix. The closing slash keeps round 1 from claiming the keys of round 10.
      if (std::string(text).rfind("http://r" + std::to_string(round) + "/", 0) == 0) mine.insert(text);
      CStr_Free(text);
    }
    // The child may die after committing a step but before reporting it. Since it reports each
    // step before starting another, at most one step can be unreported.
    EXPECT_TRUE(mine == stateAfter(round, done) || mine == stateAfter(round, done + 1))
        << "after " << done << " reported updates";
    for (const std::string& k : earlier) EXPECT_TRUE(all.count(k)) << k;
    earlier.insert(mine.begin(), mine.end());
  }
}

TEST_F(CacheProcesses, ConcurrentTableWritersLoseNothingAndWaitForTheLock) {
  std::vector<std::unique_ptr<HelperProcess>> writers;
  // All four are started before the first is waited for, so that their updates can overlap.
  for (int who = 0; who < 4; ++who) writers.push_back(Spawn("tocwriter", who));
  for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);
  PNRef table(LMSInetCacheTOC_Copy());
  ASSERT_TRUE(table);
  // Four writers with 25 keys each; the exact count also requires that the table held nothing
  // beforehand.
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 100);
  for (int who = 0; who < 4; ++who)
    for (int i = 0; i < 25; ++i) {
      const std::string key = "http://w" + std::to_string(who) + "/" + std::to_string(i);
      EXPECT_NE(HostPNDictionaryGetValue(table.get(), HostPNMakeConstantString(key.c_str())), nullptr) << key;
    }

  // An update waits for another process that holds the lock a while.
  ChildLines lines;
  auto holder = Spawn("holdlock", 0, &lines);
  ASSERT_EQ(lines.Next(), "L");
  const auto began = Clock::now();
  LMSInetCacheTOC_SetValue("http://late/1", "http://late/1");
  // The holder sleeps two seconds after its report; the bound of half a second leaves room for
  // this process waking up late.
  EXPECT_GT(Clock::now() - began, std::chrono::milliseconds(500)) << "it waited";
  EXPECT_EQ(holder->Wait(), 0);
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_NE(HostPNDictionaryGetValue(table.get(), HostPNMakeConstantString("http://late/1")), nullptr);
}

TEST_F(CacheProcesses, OneWriterPerFileAndSharedReadersOfACompleteOne) {
  LMSInetFileCache* a = OpenURL();
  uint64_t length = kLength;
  // Declaring the length first lets the file count as complete once the second half is written,
  // which the readers later check.
  ASSERT_EQ(LMSInetFileCache_SetProperty(a, FCC("inet"), FCC("clen"), 8, &length), 0);
  // Only half is written, so the file is still open and incomplete in this process when the second
  // one opens the same URL.
  WriteRange(a, 0, kLength / 2);
  {
    ChildLines lines;
    auto b = Spawn("second", 0, &lines);
    EXPECT_EQ(lines.Next(), "pers=0 temp=1") << "the other process writes a temporary file of its own";
    EXPECT_EQ(b->Wait(), 0);
  }
  EXPECT_TRUE(ReadsBackAsPattern(a, kLength / 2)) << "this process's file is untouched";
  WriteRange(a, kLength / 2, kLength);
  LMSInetFileCache_Release(a);

  const std::string flag = Posix("C:\\readers-done");
  ChildLines first, second;
  auto b = Spawn("reader", 0, &first, flag);
  auto c = Spawn("reader", 1, &second, flag);
  // Both reports are awaited before the flag file appears, so the two readers hold the complete
  // file open at the same time.
  EXPECT_EQ(first.Next(), "complete=1 ok=1");
  EXPECT_EQ(second.Next(), "complete=1 ok=1");
  std::ofstream(flag) << "";
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(c->Wait(), 0);
}

}  // namespace

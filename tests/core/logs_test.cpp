#include "core/logs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/win_helpers.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace fs = std::filesystem;

namespace {

using SetDebugKeyFn = void (*)(const char*, const char*);

void SetDebugKey(const char* key, const char* value) {
  const std::string path = lmstest::StageDir() + "/Lumaro.lms";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto set = reinterpret_cast<SetDebugKeyFn>(dlsym(module, "LumaroHost_SetDebugKey"));
  ASSERT_NE(set, nullptr);
  set(key, value);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string WindowsName(LMSLog log) {
  return std::string(reinterpret_cast<const char*>(log->fileSpec.name + 1), log->fileSpec.name[0]);
}

fs::path PosixPath(const std::string& windowsPath) {
  char out[4096];
  EXPECT_TRUE(LMSWin_MapPath(windowsPath.c_str(), out, sizeof out));
  return out;
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override { LMSWin_ClearRecorders(); }
  fs::path LogFolder() const { return fs::path(env_.root()) / "drive_c" / "LMSLogs"; }

  // A log written by one step, released, and its file read back.
  std::string Written(uint32_t flags, const std::function<void(LMSLog)>& write) {
    LMSLog log = nullptr;
    EXPECT_EQ(LMSNewLog("entries", flags | kLMSLogFromStart, &log), 0);
    if (log == nullptr) return {};
    const fs::path path = PosixPath(WindowsName(log));
    write(log);
    EXPECT_EQ(LMSReleaseLog(log), 0);
    const std::string text = fs::exists(path) ? ReadAll(path) : std::string();
    fs::remove(path);
    return text;
  }

  lmstest::HostEnvironment env_;
};

TEST_F(LogsTest, NamedLogIsAPrivateFileInThePrivateFolder) {
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("plain", 0, &log), 0);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(WindowsName(log), "C:\\LMSLogs\\plain.txt");
  EXPECT_EQ(Mode(LogFolder()), 0700u);
  EXPECT_EQ(Mode(LogFolder() / "plain.txt"), 0600u);
  EXPECT_EQ(LMSLogCString(log, "hello", 0), 0);
  EXPECT_EQ(LMSReleaseLog(log), 0);
  EXPECT_EQ(ReadAll(LogFolder() / "plain.txt"), "hello");

  // A second log of the same name appends; kLMSLogFromStart overwrites
  // from the start without shortening the file.
  ASSERT_EQ(LMSNewLog("plain", 0, &log), 0);
  LMSLogCString(log, "+more", 0);
  LMSReleaseLog(log);
  EXPECT_EQ(ReadAll(LogFolder() / "plain.txt"), "hello+more");
  ASSERT_EQ(LMSNewLog("plain", kLMSLogFromStart, &log), 0);
  LMSLogCString(log, "HEL", 0);
  LMSReleaseLog(log);
  EXPECT_EQ(ReadAll(LogFolder() / "plain.txt"), "HELlo+more");
}

TEST_F(LogsTest, DateStampedAndLongNames) {
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("trace.log", kLMSLogDateStamped, &log), 0);
  EXPECT_TRUE(std::regex_match(WindowsName(log), std::regex(R"(C:\\LMSLogs\\trace\d{6} \d{8,9}\.log\.txt)")))
      << WindowsName(log);
  LMSReleaseLog(log);
  ASSERT_EQ(LMSNewLog("trace", kLMSLogDateStamped, &log), 0);
  EXPECT_TRUE(std::regex_match(WindowsName(log), std::regex(R"(C:\\LMSLogs\\trace\d{6} \d{8,9}\.txt)")))
      << WindowsName(log);
  LMSReleaseLog(log);

  // A base name too long for the 255-character path is shortened; the
  // stamp and the extension survive.
  const std::string longName(400, 'x');
  ASSERT_EQ(LMSNewLog(longName.c_str(), kLMSLogDateStamped, &log), 0);
  const std::string name = WindowsName(log);
  EXPECT_EQ(name.size(), 255u);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(C:\\LMSLogs\\x+\d{6} \d{8,9}\.txt)"))) << name;
  EXPECT_TRUE(fs::exists(PosixPath(name)));
  LMSReleaseLog(log);
}

TEST_F(LogsTest, HostileNamesStayInTheLogFolder) {
  struct Case {
    std::string base;
    std::string file;
  };
  const Case cases[] = {
      {"../../escape", ".._.._escape.txt"},
      {"..", "_...txt"},
      {"a\\b/c:d", "a_b_c_d.txt"},
      {std::string("ctl\x01\x7f\xff", 6), "ctl___.txt"},
      {"Z:\\outside", "Z__outside.txt"},
  };
  for (const Case& c : cases) {
    LMSLog log = nullptr;
    ASSERT_EQ(LMSNewLog(c.base.c_str(), 0, &log), 0) << c.base;
    EXPECT_EQ(WindowsName(log), "C:\\LMSLogs\\" + c.file);
    LMSLogCString(log, "x", 0);
    LMSReleaseLog(log);
    EXPECT_TRUE(fs::is_regular_file(LogFolder() / c.file)) << c.file;
  }
  // Ids hold any bytes, including separators and NUL.
  LMSLog log = nullptr;
  const FourCC hostileId = (FourCC('/') << 24) | (FourCC('\\') << 16) | (FourCC(':') << 8) | 0;
  ASSERT_EQ(LMSFindOrNewLogByID(hostileId, true, &log), 0);
  EXPECT_EQ(WindowsName(log), "C:\\LMSLogs\\____.txt");
  LMSLogRelease(log);
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.file);
  expected.push_back("____.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FileNames(LogFolder()), expected);
  // Nothing was created outside the log folder.
  for (const auto& entry : fs::recursive_directory_iterator(env_.root())) {
    const std::string name = entry.path().filename().string();
    if (name.find("escape") != std::string::npos || name.find("outside") != std::string::npos) {
      EXPECT_EQ(entry.path().parent_path(), LogFolder()) << entry.path();
    }
  }
}

TEST_F(LogsTest, PlantedLinksAreNotFollowed) {
  const fs::path target = fs::path(env_.root()) / "victim";
  WriteAll(target, "precious");
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("first", 0, &log), 0);  // makes the folder
  LMSReleaseLog(log);
  fs::create_symlink(target, LogFolder() / "linked.txt");
  log = reinterpret_cast<LMSLog>(1);
  EXPECT_EQ(LMSNewLog("linked", kLMSLogFromStart, &log), kLMSLogErrPermission);
  EXPECT_EQ(log, nullptr);
  // A dangling link is refused as well: it would create its target.
  fs::create_symlink(fs::path(env_.root()) / "created", LogFolder() / "dangling.txt");
  EXPECT_EQ(LMSNewLog("dangling", 0, &log), kLMSLogErrPermission);
  EXPECT_FALSE(fs::exists(fs::path(env_.root()) / "created"));
  EXPECT_EQ(ReadAll(target), "precious");

  // A link in place of the folder itself.
  fs::remove_all(LogFolder());
  const fs::path elsewhere = fs::path(env_.root()) / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, LogFolder());
  EXPECT_GT(LMSNewLog("inside", 0, &log), 0);
  EXPECT_EQ(log, nullptr);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LogsTest, FolderInTheWayFailsCleanly) {
  fs::create_directories(LogFolder().parent_path());
  WriteAll(LogFolder(), "not a folder");
  LMSLog log = reinterpret_cast<LMSLog>(1);
  const LMSErr err = LMSNewLog("blocked", 0, &log);
  EXPECT_NE(err, 0);
  EXPECT_EQ(log, nullptr);
  // No list entry remains: a lookup of any id finds nothing new.
  LMSLog found = nullptr;
  EXPECT_EQ(LMSFindOrNewLogByID(FCC("nopq"), false, &found), 0);
  EXPECT_EQ(found, nullptr);
}

TEST_F(LogsTest, EmptyFilesAreRemovedOnDispose) {
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("empty", 0, &log), 0);
  EXPECT_TRUE(fs::exists(LogFolder() / "empty.txt"));
  LMSReleaseLog(log);
  EXPECT_FALSE(fs::exists(LogFolder() / "empty.txt"));

  ASSERT_EQ(LMSNewLog("kept", 0, &log), 0);
  LMSLogRetain(log);
  EXPECT_EQ(LMSLogRelease(log), log);  // one reference left
  LMSLogCString(log, "x", 0);
  EXPECT_EQ(LMSLogRelease(log), nullptr);
  EXPECT_EQ(ReadAll(LogFolder() / "kept.txt"), "x");
}

TEST_F(LogsTest, EntryFormats) {
  struct Case {
    const char* name;
    uint32_t logFlags;
    std::function<void(LMSLog)> write;
    std::string expected;  // a regular expression
  };
  const unsigned char pstring[] = {3, 'a', 'b', 'c', 'z'};
  const Case cases[] = {
      {"long decimal", 0, [](LMSLog l) { LMSLogLong(l, 1234, 0); }, "1234"},
      {"long negative", 0, [](LMSLog l) { LMSLogLong(l, -5, 0); }, "-5"},
      {"long hex (entry)", 0, [](LMSLog l) { LMSLogLong(l, 1234, kLMSLogHex); }, "0x000004D2"},
      {"long hex (log)", kLMSLogHex, [](LMSLog l) { LMSLogLong(l, -1, 0); }, "0xFFFFFFFF"},
      {"new line with line end", 0, [](LMSLog l) { LMSLogNewLine(l, kLMSLogLineEnd); }, "\r\n\r\n"},
      {"new line, line end suppressed", 0, [](LMSLog l) { LMSLogNewLine(l, kLMSLogLineEnd | kLMSLogNoLineEnd); },
       "\r\n"},
      {"log line end, entry suppresses", kLMSLogLineEnd,
       [](LMSLog l) {
         LMSLogCString(l, "a", kLMSLogNoLineEnd);
         LMSLogCString(l, "b", 0);
       },
       "ab\r\n"},
      {"pstring", 0, [&](LMSLog l) { LMSLogPString(l, pstring, 0); }, "abc"},
      {"bytes with NUL", 0, [](LMSLog l) { LMSLogBytes(l, "a\0b", 3, 0); }, std::string("a\\x00b")},
      {"timestamp entry", 0, [](LMSLog l) { LMSLogTimestamp(l, 0); }, R"(\d{8} \d{6}: )"},
      {"timestamp prefix", 0, [](LMSLog l) { LMSLogCString(l, "text", kLMSLogTimestamp | kLMSLogLineEnd); },
       R"(\d{8} \d{6}: text\r\n)"},
      {"printf", 0, [](LMSLog l) { LMSLogPrintf(l, 0, "$%.8x %s", 0x1234u, "ok"); }, R"(\$00001234 ok)"},
  };
  for (const Case& c : cases) {
    const std::string text = Written(c.logFlags, c.write);
    EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << c.name << ": [" << text << "]";
  }
}

TEST_F(LogsTest, NullLogsAndArguments) {
  EXPECT_EQ(LMSLogCString(nullptr, "x", 0), kErrParam);
  EXPECT_EQ(LMSLogLong(nullptr, 1, 0), kErrParam);
  EXPECT_EQ(LMSLogHexBytes(nullptr, "x", 1, 0), kErrParam);
  EXPECT_EQ(LMSLogPrintf(nullptr, 0, "%s", "x"), kErrParam);
  EXPECT_EQ(LMSLogFlush(nullptr), kErrParam);
  EXPECT_EQ(LMSLogFlushIfFull(nullptr), 0);
  EXPECT_EQ(LMSLogSetBufferSize(nullptr, 10), 0);
  EXPECT_EQ(LMSReleaseLog(nullptr), 0);
  EXPECT_EQ(LMSNewLog(nullptr, 0, nullptr), kErrParam);
}

TEST_F(LogsTest, HexDumpLines) {
  std::string bytes = "ABCDEFGH";
  bytes += std::string("\x00\x01\x7f\x80 ~ij", 8);
  bytes += "wxyz";
  const std::string text = Written(0, [&](LMSLog l) { LMSLogHexBytes(l, bytes.data(), 20, 0); });
  EXPECT_EQ(text,
            "4142 4344 4546 4748  0001 7F80 207E 696A    ABCDEFGH**** ~ij\r\n"
            "7778 797A    wxyz\r\n");
  EXPECT_EQ(Written(0, [](LMSLog l) { LMSLogHexBytes(l, "abc", 3, 0); }), "6162 63    abc\r\n");
}

TEST_F(LogsTest, PrintfIsCutAt2046Characters) {
  const std::string longText(5000, 'p');
  const std::string text = Written(0, [&](LMSLog l) { LMSLogPrintf(l, 0, "%s", longText.c_str()); });
  EXPECT_EQ(text, std::string(kLMSLogPrintfMax, 'p'));
}

TEST_F(LogsTest, BufferWriteOutRules) {
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("buffered", 0, &log), 0);
  const fs::path path = LogFolder() / "buffered.txt";
  EXPECT_EQ(log->threshold, kLMSLogDefaultThreshold);
  LMSLogSetBufferSize(log, 10);
  LMSLogCString(log, "0123456789", 0);  // 10 bytes: not above the threshold
  EXPECT_EQ(fs::file_size(path), 0u);
  LMSLogCString(log, "a", 0);
  EXPECT_EQ(ReadAll(path), "0123456789a");
  LMSLogSetBufferSize(log, 0);
  EXPECT_EQ(log->threshold, kLMSLogDefaultThreshold);
  LMSLogCString(log, "b", kLMSLogUnbuffered);  // either: flush after the entry
  EXPECT_EQ(ReadAll(path), "0123456789ab");
  LMSReleaseLog(log);

  // No automatic write-out; LMSLogFlushIfFull and LMSLogFlush still write.
  ASSERT_EQ(LMSNewLog("held", kLMSLogNoAutoWrite, &log), 0);
  LMSLogSetBufferSize(log, 4);
  LMSLogCString(log, "1234", 0);
  EXPECT_EQ(LMSLogFlushIfFull(log), 0);
  EXPECT_EQ(fs::file_size(LogFolder() / "held.txt"), 0u);
  LMSLogCString(log, "56", 0);
  EXPECT_EQ(fs::file_size(LogFolder() / "held.txt"), 0u);
  EXPECT_EQ(LMSLogFlushIfFull(log), 0);
  EXPECT_EQ(ReadAll(LogFolder() / "held.txt"), "123456");
  LMSLogCString(log, "7", 0);
  EXPECT_EQ(LMSLogFlush(log), 0);
  EXPECT_EQ(ReadAll(LogFolder() / "held.txt"), "1234567");
  LMSReleaseLog(log);

  // Unbuffered log: every entry is in the file at once.
  ASSERT_EQ(LMSNewLog("direct", kLMSLogUnbuffered, &log), 0);
  LMSLogCString(log, "now", kLMSLogLineEnd);
  EXPECT_EQ(ReadAll(LogFolder() / "direct.txt"), "now\r\n");
  LMSReleaseLog(log);
}

TEST_F(LogsTest, ConsoleCopiesAndConsoleOnlyLogs) {
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("console", kLMSLogOnlyConsole, &log), 0);
  EXPECT_FALSE(fs::exists(LogFolder()));  // neither folder nor file
  const std::string big(300, 'c');
  LMSLogCString(log, big.c_str(), 0);
  LMSLogCString(log, "short", kLMSLogLineEnd);
  EXPECT_EQ(LMSLogFlush(log), 0);
  ASSERT_EQ(LMSWin_DebugOutputCount(), 3u);
  EXPECT_EQ(std::string(LMSWin_DebugOutputText(0)), big);
  EXPECT_EQ(std::string(LMSWin_DebugOutputText(1)), "short");
  EXPECT_EQ(std::string(LMSWin_DebugOutputText(2)), "\r\n");
  LMSReleaseLog(log);
  EXPECT_FALSE(fs::exists(LogFolder()));

  LMSWin_ClearRecorders();
  const std::string text = Written(0, [](LMSLog l) {
    LMSLogCString(l, "both", kLMSLogToConsole);
    LMSLogCString(l, "screen", kLMSLogOnlyConsole);
  });
  EXPECT_EQ(text, "both");
  ASSERT_EQ(LMSWin_DebugOutputCount(), 2u);
  EXPECT_EQ(std::string(LMSWin_DebugOutputText(0)), "both");
  EXPECT_EQ(std::string(LMSWin_DebugOutputText(1)), "screen");
}

TEST_F(LogsTest, ConsoleDebugKeys) {
  SetDebugKey("lms_log_onlyconsole", "1");
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("keyed", 0, &log), 0);
  EXPECT_TRUE(log->flags & kLMSLogOnlyConsole);
  LMSLogCString(log, "x", 0);
  LMSReleaseLog(log);
  EXPECT_FALSE(fs::exists(LogFolder()));
  SetDebugKey("lms_log_onlyconsole", nullptr);
  SetDebugKey("lms_log_toconsole", "1");
  LMSWin_ClearRecorders();
  EXPECT_EQ(Written(0, [](LMSLog l) { LMSLogCString(l, "y", 0); }), "y");
  ASSERT_EQ(LMSWin_DebugOutputCount(), 1u);
  EXPECT_EQ(std::string(LMSWin_DebugOutputText(0)), "y");
}

TEST_F(LogsTest, SeparateFilesThresholdFromTheKey) {
  const struct {
    const char* value;
    uint32_t threshold;
  } cases[] = {{"1", 1024}, {"yes", kLMSLogSeparateFilesDefault}, {"0", kLMSLogSeparateFilesDefault},
               {"-3", kLMSLogSeparateFilesDefault}, {"2147483647", (UINT32_MAX / 1024) * 1024}};
  for (const auto& c : cases) {
    SetDebugKey("lms_log_sep_files", c.value);
    LMSLog log = nullptr;
    ASSERT_EQ(LMSNewLog("sep", 0, &log), 0);
    EXPECT_TRUE(log->flags & kLMSLogSeparateFiles);
    EXPECT_EQ(log->threshold, c.threshold) << c.value;
    LMSReleaseLog(log);
  }
}

TEST_F(LogsTest, SeparateFilesFollowOneAnother) {
  SetDebugKey("lms_log_sep_files", "1");
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("part", 0, &log), 0);
  EXPECT_EQ(WindowsName(log), "C:\\LMSLogs\\part000.txt");
  const std::string chunk(600, 'k');
  for (int i = 0; i < 6; ++i) LMSLogCString(log, chunk.c_str(), 0);  // a write-out every second entry
  LMSLogCString(log, "tail", 0);
  LMSReleaseLog(log);
  EXPECT_EQ(FileNames(LogFolder()), (std::vector<std::string>{"part000.txt", "part001.txt", "part002.txt",
                                                                "part003.txt"}));
  EXPECT_EQ(ReadAll(LogFolder() / "part000.txt"), chunk + chunk);
  EXPECT_EQ(ReadAll(LogFolder() / "part003.txt"), "tail");
}

TEST_F(LogsTest, SeparateFilesSequencePast999) {
  SetDebugKey("lms_log_sep_files", "1");
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("seq", 0, &log), 0);
  LMSLogSetBufferSize(log, 1);
  LMSLogCString(log, "first", 0);  // file 000, then 001 opens
  log->fileSequence = 998;         // the next write-out moves on to 999
  LMSLogCString(log, "one", 0);    // written to 001, then 999 opens
  LMSLogCString(log, "999", 0);
  LMSLogCString(log, "1000", 0);
  LMSLogCString(log, "1001", 0);
  LMSReleaseLog(log);
  EXPECT_EQ(ReadAll(LogFolder() / "seq000.txt"), "first");
  EXPECT_EQ(ReadAll(LogFolder() / "seq001.txt"), "one");
  EXPECT_EQ(ReadAll(LogFolder() / "seq999.txt"), "999");
  EXPECT_EQ(ReadAll(LogFolder() / "seq1000.txt"), "1000");
  EXPECT_EQ(ReadAll(LogFolder() / "seq1001.txt"), "1001");
  EXPECT_FALSE(fs::exists(LogFolder() / "seq1002.txt"));  // empty, removed
}

TEST_F(LogsTest, SeparateFilesWithAGivenName) {
  SetDebugKey("lms_log_sep_files", "1");
  const fs::path folder = fs::path(env_.root()) / "drive_c" / "mine";
  fs::create_directories(folder);
  struct Case {
    const char* path;
    std::vector<std::string> files;
  } cases[] = {
      {"C:\\mine\\x.txt", {"x.txt", "x001.txt"}},
      {"C:\\mine\\log", {"log", "log001"}},
      {"C:\\mine\\run007.txt", {"run001.txt", "run007.txt"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    HostFileSpec spec{};
    ASSERT_EQ(MakeFileSpecFromCString(c.path, &spec), 0);
    LMSLog log = nullptr;
    ASSERT_EQ(LMSNewLogFromFileSpec(&spec, 0, &log), 0) << c.path;
    LMSLogSetBufferSize(log, 1);
    LMSLogCString(log, "ab", 0);
    LMSLogCString(log, "cd", 0);
    LMSReleaseLog(log);
    EXPECT_EQ(FileNames(folder), c.files) << c.path;
  }
}

TEST_F(LogsTest, FindOrNewLogByID) {
  LMSLog missing = reinterpret_cast<LMSLog>(2);
  EXPECT_EQ(LMSFindOrNewLogByID(FCC("abs0"), false, &missing), 0);
  EXPECT_EQ(missing, reinterpret_cast<LMSLog>(2));  // untouched

  LMSLog a = nullptr;
  LMSLog b = nullptr;
  ASSERT_EQ(LMSFindOrNewLogByID(FCC("idl1"), true, &a), 0);
  ASSERT_EQ(LMSFindOrNewLogByID(FCC("idl1"), true, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(WindowsName(a), "C:\\LMSLogs\\idl1.txt");
  EXPECT_TRUE(a->flags & kLMSLogLineEnd);
  EXPECT_EQ(LMSLogRelease(a), a);
  EXPECT_EQ(LMSLogRelease(b), b);  // the list keeps its reference
  LMSLogCString(a, "still here", 0);
  EXPECT_EQ(LMSLogFlush(a), 0);
  EXPECT_EQ(ReadAll(LogFolder() / "idl1.txt"), "still here\r\n");

  // Two threads asking at once get one log.
  LMSLog got[8] = {};
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&slot] { LMSFindOrNewLogByID(FCC("thr2"), true, &slot); });
  for (auto& t : threads) t.join();
  for (LMSLog l : got) EXPECT_EQ(l, got[0]);
  for (LMSLog l : got) LMSLogRelease(l);
}

TEST_F(LogsTest, SharedLogFromSeveralThreads) {
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("shared", kLMSLogLineEnd, &log), 0);
  LMSLogSetBufferSize(log, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([log] {
      for (int i = 0; i < 200; ++i) LMSLogCString(log, "0123456789", 0);
    });
  for (auto& t : threads) t.join();
  LMSReleaseLog(log);
  std::string expected;
  for (int i = 0; i < 800; ++i) expected += "0123456789\r\n";
  EXPECT_EQ(ReadAll(LogFolder() / "shared.txt"), expected);
}

TEST_F(LogsTest, NumberedLogStartsWithTheInstance) {
  lmstest::Host().SetManualClock(true, 0);
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewNumberedLog(0x12345678u, "conn", 0, &log), 0);
  const std::string name = WindowsName(log);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(C:\\LMSLogs\\conn-?\d{3,}-00000000\.txt)"))) << name;
  const fs::path path = PosixPath(name);
  LMSReleaseLog(log);
  lmstest::Host().SetManualClock(false, 0);
  EXPECT_TRUE(std::regex_match(ReadAll(path), std::regex(R"(\d{8} \d{6}: 305419896\r\n)"))) << ReadAll(path);
}

TEST_F(LogsTest, RedactedEntries) {
  const std::string head = "DESCRIBE rtsp://u:secret@h/a RTSP/1.0\r\nAuthorization: Basic dTpzZWNyZXQ=\r\n\r\n";
  const std::string text =
      Written(0, [&](LMSLog l) { EXPECT_EQ(LMSLogRedactedBytes(l, head.data(), head.size(), 0), 0); });
  EXPECT_EQ(text, "DESCRIBE rtsp://u:***@h/a RTSP/1.0\r\nAuthorization: Basic <redacted>\r\n\r\n");
  EXPECT_EQ(LMSLogRedactedBytes(nullptr, "x", 1, 0), kErrParam);
}

}  // namespace

// The FTP get client against pyftpdlib, vsftpd and a scripted server on
// 127.0.0.1: the bytes that arrive and where, the commands the servers got,
// kept logins, and every fault ending in an error.
#include "inet/ftp_get.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/inet/inet_test_support.h"
#include "tests/peers/ftp_peer.h"
#include "tests/peers/http_peer.h"

namespace {

using inettest::DispatchMessages;

// What one download delivered, as its caller saw it. An offset or size of -1 means that none has
// been reported yet.
struct Transfer {
  int32_t result = 999;
  std::string bytes;
  int64_t first = -1;
  // Turns false when a piece does not start where the one before it ended, which the joined bytes
  // alone would not tell.
  bool contiguous = true;
  int64_t size = -1;
};

// Each test drives one client state, s_, through several transfers, so logins kept by one Get are
// there for the next. The served tree lies in a temporary folder that is removed with the fixture.
class FTPGetTest : public inettest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(FTPGetFileInit(nullptr, &s_), 0);
    served_ = dir_.path() + "/srv";
    ::mkdir(served_.c_str(), 0755);
    ::mkdir((served_ + "/dir").c_str(), 0755);
    ::mkdir((served_ + "/other").c_str(), 0755);
    // The two files share a name but differ in size, 200000 and 5000 bytes, so a transfer from the
    // wrong folder cannot pass for the right one.
    peers::WritePatternFile(served_ + "/dir/pattern.bin", kSize);
    peers::WritePatternFile(served_ + "/other/pattern.bin", 5000);
  }
  void TearDown() override {
    // The state has to go first: it can hold open connections, and the count of open component
    // instances below is only due to be 0 once they are closed. The clock is set back because the
    // host outlives the test.
    FTPGetFileDispose(&s_);
    lmstest::Host().SetManualClock(false, 0);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
  }
  // Starts a transfer and polls it until the result is something other than 1. When the start
  // itself fails, its error is returned without a poll.
  Transfer Get(const std::string& url, int64_t offset = 0, uint32_t room = 65536) {
    Transfer t;
    t.result = FTPGetFile(&s_, url.c_str(), offset);
    if (t.result != 0) return t;
    std::vector<char> buffer(room);
    // The deadline runs on the steady clock, so it still passes when a test has set the host's
    // clock to manual.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      DispatchMessages();
      uint32_t length = room;
      int64_t at = 0, size = -1;
      const int32_t r = FTPGetFilePoll(&s_, buffer.data(), &length, &at, &size);
      // Bytes are taken before the result is looked at, since the poll that ends the transfer may
      // also bring data.
      if (length) {
        if (t.first < 0) t.first = at;
        if (at != t.first + int64_t(t.bytes.size())) t.contiguous = false;
        t.bytes.append(buffer.data(), length);
      }
      if (size >= 0) t.size = size;
      if (r != 1) {
        t.result = r;
        return t;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return t;
  }
  // The size is that of the whole file, even after a resume: from offset 1000 the client must
  // report 200000 and deliver 199000 bytes.
  void ExpectPattern(const Transfer& t, int64_t offset, int64_t size, const std::string& what) {
    EXPECT_EQ(t.result, 0) << what;
    EXPECT_EQ(t.first, offset) << what;
    EXPECT_TRUE(t.contiguous) << what;
    EXPECT_EQ(t.size, size) << what;
    // Compared inside EXPECT_TRUE so that a failure prints the number of bytes received and not
    // two long binary strings.
    EXPECT_TRUE(t.bytes == peers::PatternBytes(uint64_t(offset), size_t(size - offset))) << what << " " << t.bytes.size();
  }
  static int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // test for a prefix.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  static constexpr int64_t kSize = 200000;
  FTPGetFileState s_;
  lmstest::TempDir dir_;
  std::string served_;
};

TEST_F(FTPGetTest, PyftpdlibAnonymousLoginsAndResumes) {
  if (!peers::PyFTP::Available()) GTEST_SKIP() << "pyftpdlib is not installed";
  peers::PyFTP ftp(dir_.path(), served_);
  ASSERT_TRUE(ftp.up());
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin")), 0, kSize, "from 0");
  const std::vector<std::string> first = ftp.Commands();
  // The exact list pins the order as well: the type is set before the size is asked, because a
  // server may count differently in ASCII mode, and PASV comes right before the RETR that uses it.
  EXPECT_EQ(first, (std::vector<std::string>{"USER anonymous", "PASS ****", "TYPE I", "CWD dir/", "SIZE pattern.bin",
                                             "PASV", "RETR pattern.bin"}));
  // The kept login serves the next transfer of the same folder at once.
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin"), 1000), 1000, kSize, "from 1000");
  const std::vector<std::string> all = ftp.Commands();
  // Still one USER after two transfers, so the second went over the first one's control
  // connection.
  EXPECT_EQ(Count(all, "USER"), 1);
  EXPECT_EQ(Count(all, "REST 1000"), 1);
  // Another folder means another login.
  ExpectPattern(Get(ftp.URL("/other/pattern.bin")), 0, 5000, "other folder");
  EXPECT_EQ(Count(ftp.Commands(), "USER"), 2);
}

TEST_F(FTPGetTest, ALoginIsCheckedAndKeptOnlyForItsOwnPassword) {
  if (!peers::PyFTP::Available()) GTEST_SKIP() << "pyftpdlib is not installed";
  peers::PyFTP ftp(dir_.path(), served_, peers::PyFTPOptions{.anonymous = false, .user = "tester", .password = "s3cret", .noRest = false, .masquerade = "", .passivePort = 0});
  ASSERT_TRUE(ftp.up());
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin", "tester:s3cret"), 7), 7, kSize, "right password");
  // A login for the same user and folder is being kept at this point. Were it matched without its
  // password, this request would get the file instead of an error.
  EXPECT_EQ(Get(ftp.URL("/dir/pattern.bin", "tester:wrong")).result, kErrFTPNotLoggedIn);
  EXPECT_EQ(Get(ftp.URL("/dir/pattern.bin")).result, kErrFTPNotLoggedIn);  // anonymous refused
  // One USER for each of the three requests shows that none of them was served from an earlier
  // login.
  EXPECT_EQ(Count(ftp.Commands(), "USER"), 3);
  EXPECT_EQ(Get(ftp.URL("/dir/pattern.bin", "tester")).result, kErrFTPNotLoggedIn);  // no password at all
}

TEST_F(FTPGetTest, AServerWithoutRestartsSendsTheFileFromItsStart) {
  if (!peers::PyFTP::Available()) GTEST_SKIP() << "pyftpdlib is not installed";
  peers::PyFTP ftp(dir_.path(), served_, peers::PyFTPOptions{.anonymous = true, .user = "", .password = "", .noRest = true, .masquerade = "", .passivePort = 0});
  ASSERT_TRUE(ftp.up());
  // The server sends all 200000 bytes, yet the first one delivered must be number 1000: the client
  // drops what lies before the offset itself.
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin"), 1000), 1000, kSize, "refused REST");
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin"), 2000), 2000, kSize, "after the refusal");
  EXPECT_EQ(Count(ftp.Commands(), "REST"), 1);  // not asked again on that server
}

TEST_F(FTPGetTest, ALyingPassiveAddressIsNotFollowed) {
  if (!peers::PyFTP::Available()) GTEST_SKIP() << "pyftpdlib is not installed";
  const uint16_t passive = peers::FreePort();
  // A sentinel where the lie points.
  int sentinel = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = peers::Loopback(passive);
  // 0x7F000002 is 127.0.0.2. The sentinel uses the very port that the server announces, so a
  // client that believed the address would end up here; the two listeners do not clash, as their
  // addresses differ.
  a.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(sentinel, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(sentinel, 4), 0);
  peers::PyFTP ftp(dir_.path(), served_, peers::PyFTPOptions{.anonymous = true, .user = "", .password = "", .noRest = false, .masquerade = "127.0.0.2", .passivePort = passive});
  ASSERT_TRUE(ftp.up());
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin")), 0, kSize, "masqueraded");
  // A listening socket becomes readable when a connection waits to be accepted, so no accept is
  // needed to notice one.
  EXPECT_FALSE(peers::WaitReadable(sentinel, 50));  // nobody connected there
  ::close(sentinel);
}

TEST_F(FTPGetTest, VsftpdPassiveAndResumedDownloads) {
  if (!peers::Vsftpd::Available()) GTEST_SKIP() << "vsftpd is not installed, or not root";
  peers::Vsftpd ftp(dir_.path(), served_);
  ASSERT_TRUE(ftp.up());
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin")), 0, kSize, "vsftpd");
  ExpectPattern(Get(ftp.URL("/dir/pattern.bin"), 5000), 5000, kSize, "vsftpd REST");
}

// Without PASV there is no way to get the data, so the transfer fails. The login that had
// succeeded is not kept: the state falls back to none and both connections are closed.
TEST_F(FTPGetTest, VsftpdWithoutPassiveModeFailsCleanly) {
  if (!peers::Vsftpd::Available()) GTEST_SKIP() << "vsftpd is not installed, or not root";
  peers::Vsftpd ftp(dir_.path(), served_, false);
  ASSERT_TRUE(ftp.up());
  EXPECT_EQ(Get(ftp.URL("/dir/pattern.bin")).result, kErrFTPUnexpected);
  EXPECT_EQ(s_.state, kFTPGetNone);
  EXPECT_EQ(s_.controlConnection.state, kTCPConnClosed);
  EXPECT_EQ(s_.data.state, kTCPConnClosed);
}

// ---- a scripted server for reply games -----------------------------------------------

// Answers each command by the first row whose key its line begins with;
// "PASV" opens a data listener, "RETR" sends the data there and closes it.
struct FTPScript {
  std::vector<std::string> greeting = {"220 ready"};
  // Maps the start of a command to the lines of its reply. A command with no entry gets "500
  // what".
  std::map<std::string, std::vector<std::string>> replies;
  std::string data;
  // When set, a data listener is still opened, but the client is not told its port.
  std::string passive;  // overrides the PASV answer
};

// The returned function holds its own copy of the script, since it runs after this call has ended.
// It serves one control connection until the client closes it or stays silent too long.
peers::ScriptedServer::Script FTPScripted(FTPScript script) {
  return [script](int fd, peers::ScriptedServer& s) {
    for (const auto& line : script.greeting) peers::SendAll(fd, line + "\r\n");
    int data = -1;
    std::string buffer;
    while (peers::WaitReadable(fd, 5000)) {
      char chunk[512];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, size_t(n));
      // TCP keeps no message borders, so a read may bring half a command or several. Only whole
      // lines are taken out, and the rest waits in the buffer for the next read.
      for (size_t eol; (eol = buffer.find("\r\n")) != std::string::npos;) {
        const std::string line = buffer.substr(0, eol);
        buffer.erase(0, eol + 2);
        s.Record(line);
        if (line == "PASV") {
          data = peers::BindLoopback(SOCK_STREAM);
          const uint16_t p = peers::BoundPort(data);
          // The port goes out as two bytes, the high one first: 5001 is sent as 19,137, since 19 *
          // 256 + 137 = 5001.
          peers::SendAll(fd, script.passive.empty() ? "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) +
                                                          "," + std::to_string(p % 256) + ")\r\n"
                                                    : script.passive + "\r\n");
          continue;
        }
        std::vector<std::string> answer = {"500 what"};
        for (const auto& [key, reply] : script.replies)
          if (line.rfind(key, 0) == 0) answer = reply;
        for (const auto& r : answer) peers::SendAll(fd, r + "\r\n");
        // Data flows only if the scripted reply is a preliminary one, such as 150. A 550 ends the
        // command there, with no data and no 226.
        if (line.rfind("RETR", 0) == 0 && data >= 0 && answer[0][0] == '1') {
          const int c = ::accept4(data, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            // In stream mode the end of the file is the closing of the data connection, so the
            // close has to follow the last byte.
            peers::SendAll(c, script.data);
            ::close(c);
          }
          peers::SendAll(fd, "226 done\r\n");
        }
      }
    }
    if (data >= 0) ::close(data);
  };
}

// A server that does all as expected. The 10 in its SIZE answer matches the ten bytes of data, and
// rows change single replies in their own copy.
FTPScript Normal() {
  FTPScript s;
  s.replies = {{"USER", {"331 password"}}, {"PASS", {"230 in"}},         {"TYPE", {"200 binary"}},
               {"CWD", {"250 there"}},     {"SIZE", {"213 10"}},         {"REST", {"350 from there"}},
               {"RETR", {"150 sending"}},  {"QUIT", {"221 bye"}}};
  s.data = "0123456789";
  return s;
}

TEST_F(FTPGetTest, RepliesOfEveryShape) {
  struct Row {
    const char* name;
    FTPScript script;
    int32_t result;
    int64_t size;
    std::vector<std::string> commands;  // what the server must have got (prefixes), empty: not checked
  };
  std::vector<Row> rows;
  rows.push_back({"plain", Normal(), 0, 10, {"USER anonymous", "PASS pkvw@", "TYPE I", "CWD d/", "SIZE f", "PASV", "RETR f"}});
  {
    FTPScript s = Normal();
    // A 120 only announces a delay, so the client has to wait for the 220. In a reply of several
    // lines, "220-" goes on and "220 " ends it.
    s.greeting = {"120 wait a moment", "220-welcome", "220-more welcome", "220 ready"};
    rows.push_back({"greetings", s, 0, 10, {"USER"}});
  }
  {
    FTPScript s = Normal();
    // Only a line with the opening code and a space ends the reply, so "200 note" is plain text
    // here. Taken as the end, it would leave "230 Logged in" to be read as the answer to the next
    // command.
    s.replies["PASS"] = {"230-Welcome", "200 note", "230 Logged in"};
    rows.push_back({"another code inside a multi-line reply", s, 0, 10, {}});
  }
  {
    FTPScript s = Normal();
    // The login is complete without a password, so the next command has to be TYPE, with no PASS
    // between.
    s.replies["USER"] = {"230 no password needed"};
    rows.push_back({"230 to USER", s, 0, 10, {"USER anonymous", "TYPE I"}});
  }
  {
    FTPScript s = Normal();
    s.replies["USER"] = {"530 go away"};
    rows.push_back({"530", s, kErrFTPNotLoggedIn, -1, {}});
  }
  {
    FTPScript s = Normal();
    // A code that starts with 4 means that a later try may work, so it gets another error than the
    // lasting 530 above.
    s.replies["USER"] = {"421 too many"};
    rows.push_back({"421", s, kErrFTPLoginTemporary, -1, {}});
  }
  {
    FTPScript s = Normal();
    // Four numbers instead of six: the two bytes of the port are missing, so there is nothing to
    // connect to.
    s.passive = "227 Entering Passive Mode (127,0,0,1)";
    rows.push_back({"short PASV", s, kErrFTPUnexpected, 10, {}});
  }
  {
    FTPScript s = Normal();
    s.replies["SIZE"] = {"550 no size"};
    // "12k" is not a count of bytes and SIZE was refused, so the size of 10 can only come from the
    // bytes that arrived by the end.
    s.replies["RETR"] = {"150 Opening (12k)"};
    rows.push_back({"approximate size", s, 0, 10, {}});
  }
  {
    FTPScript s = Normal();
    // 99999999999 is above 2147483647, the largest value of 31 bits. The transfer still succeeds,
    // and the size reported at the end is the 10 bytes received.
    s.replies["SIZE"] = {"213 99999999999"};
    rows.push_back({"size beyond 31 bits", s, 0, 10, {}});
  }
  {
    FTPScript s = Normal();
    s.replies["RETR"] = {"550 no such file"};
    rows.push_back({"no such file", s, kErrFTPUnexpected, 10, {}});
  }
  {
    FTPScript s = Normal();
    // 2000 lines of 66 bytes with their CRLF make 132000 bytes, and no "220 " ever comes. The
    // client has to give up by itself.
    s.greeting.assign(2000, "220-" + std::string(60, 'w'));
    rows.push_back({"a greeting that never ends", s, kErrFTPUnexpected, -1, {}});
  }
  for (Row& row : rows) {
    // A fresh state for each row, so a login or a fact learned about one scripted server does not
    // carry over to the next.
    FTPGetFileDispose(&s_);
    ASSERT_EQ(FTPGetFileInit(nullptr, &s_), 0);
    peers::ScriptedServer server(FTPScripted(row.script));
    const Transfer t = Get("ftp://127.0.0.1:" + std::to_string(server.port()) + "/d/f");
    FTPGetFileCloseAll(&s_);  // the server's script ends with the connection
    EXPECT_EQ(t.result, row.result) << row.name;
    if (row.result == 0) {
      EXPECT_EQ(t.bytes, "0123456789") << row.name;
    }
    // A transfer that fails may or may not have reported the size it was told.
    if (row.result == 0) {
      EXPECT_EQ(t.size, row.size) << row.name;
    }
    const auto got = server.requests();
    // Only the listed commands are compared, from the first one on and as prefixes, so a row can
    // check just the part of the dialogue it is about.
    for (size_t i = 0; i < row.commands.size(); ++i) {
      ASSERT_LT(i, got.size()) << row.name;
      EXPECT_EQ(got[i].rfind(row.commands[i], 0), 0u) << row.name << ": " << got[i];
    }
  }
}

TEST_F(FTPGetTest, NamesThatWouldBreakACommandLineAreRefusedBeforeAnythingIsSent) {
  peers::ScriptedServer server(FTPScripted(Normal()));
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.port());
  // The names are decoded before they are used: %0d%0a becomes a line end, which would start a
  // second command, and %00 ends a C string early. The last URL names a folder and no file.
  for (const std::string& url : {base + "/a%0d%0aDELE%20b", base + "/d%0a/f", base + "/f%00x",
                                 std::string("ftp://u%0d%0aSITE:p@127.0.0.1/f"), base + "/dir/"}) {
    EXPECT_EQ(FTPGetFile(&s_, url.c_str(), 0), kErrFTPBadURL) << url;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(FTPGetTest, AKeptLoginExpiresAfterAMinuteOnTheHostClock) {
  // The host clock counts microseconds and stands still unless the test moves it, so a minute
  // passes without waiting and the limits can be hit exactly.
  lmstest::Host().SetManualClock(true, 1000000);
  peers::ScriptedServer server(FTPScripted(Normal()));
  const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/d/f";
  ASSERT_EQ(Get(url).result, 0);
  EXPECT_EQ(s_.state, kFTPGetLoggedIn);
  lmstest::Host().AdvanceClock(59 * 1000000ull);
  // A transfer of the same file inside the minute needs no new login.
  ASSERT_EQ(Get(url, 4).result, 0);
  EXPECT_EQ(server.connections(), 1);
  lmstest::Host().AdvanceClock(59 * 1000000ull);
  EXPECT_EQ(FTPGetFileIdle(&s_), 0);
  EXPECT_EQ(s_.state, kFTPGetLoggedIn);
  lmstest::Host().AdvanceClock(1000000ull);
  EXPECT_EQ(FTPGetFileIdle(&s_), 0);
  EXPECT_EQ(s_.state, kFTPGetNone);
}

TEST(FTPReply, SizesAndPassiveAnswers) {
  const struct {
    const char* text;
    int64_t size;
  } sizes[] = {{"Opening BINARY mode data connection for f (4096 bytes)", 4096},
               {"Opening (12k)", -1},
               {"Opening data connection", -1},
               {"Opening (99999999999 bytes)", -1},
               {"Opening ( bytes)", 0}};
  for (const auto& row : sizes) EXPECT_EQ(FTPParseSizeFromReply(row.text), row.size) << row.text;
  uint16_t port = 0;
  uint32_t address = 0;
  EXPECT_TRUE(FTPParsePassive("Entering Passive Mode (192,168,1,2,19,137)", &port, &address));
  EXPECT_EQ(port, 5001);
  EXPECT_EQ(address, 0xC0A80102u);
  // Refused are five numbers instead of six, a port of 0, a number above 255, and one too large
  // for 32 bits, which must not wrap into range. The address may be left out by passing nullptr.
  for (const char* bad : {"(1,2,3,4,5)", "(1,2,3,4,0,0)", "(1,2,3,4,256,1)", "(1,2,3,4,5,99999999999)"})
    EXPECT_FALSE(FTPParsePassive(bad, &port, nullptr)) << bad;
}

}  // namespace

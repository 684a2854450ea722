// The HTTP get client against nginx and against scripted servers on
// 127.0.0.1: what arrives (bytes and the offsets they are placed at), the
// sizes reported, the requests the servers saw, and every fault ending in
// an error rather than a hang or a wrong byte.
#include "inet/http_get.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "core/string_utils.h"
#include "inet/auth.h"
#include "inet/http_text.h"
#include "platform/win32/win32.h"
#include "tests/inet/inet_test_support.h"
#include "tests/peers/http_peer.h"

namespace {

using inettest::DispatchMessages;

struct Transfer {
  int32_t result = 999;  // 999: no end within the bound
  std::string bytes;
  int64_t first = -1;  // offset of bytes[0]
  bool contiguous = true;
  int64_t size = -1;
  std::string mime;
};

class HTTPGetTest : public inettest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    AuthClearCredentialCache();
    ASSERT_EQ(HTTPGetFileInit(nullptr, &s_, "", 0, "", ""), 0);
  }
  void TearDown() override {
    HTTPGetFileDispose(&s_);
    lmstest::Host().SetManualClock(false, 0);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
  }
  Transfer Get(const std::string& url, int64_t offset = 0, Handle body = nullptr, uint32_t room = 65536) {
    Transfer t;
    t.result = HTTPGetFile(&s_, url.c_str(), offset, true, nullptr, body);
    if (t.result != 0) return t;
    return Poll(room);
  }
  Transfer Poll(uint32_t room = 65536) {
    Transfer t;
    std::vector<char> buffer(room);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      DispatchMessages();
      uint32_t length = room;
      int64_t at = 0, size = -1;
      char mime[256] = {};
      uint32_t modified = 0;
      const int32_t r = HTTPGetFilePoll(&s_, buffer.data(), &length, &at, &size, mime, &modified);
      if (length) {
        if (t.first < 0) t.first = at;
        if (at != t.first + int64_t(t.bytes.size())) t.contiguous = false;
        t.bytes.append(buffer.data(), length);
      }
      if (size >= 0) t.size = size;
      if (mime[0]) t.mime = mime;
      if (r != 1) {
        t.result = r;
        return t;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return t;
  }

  HTTPGetFileState s_;
};

// ---- nginx ---------------------------------------------------------------------------

class HTTPGetNginxTest : public HTTPGetTest {
 protected:
  void SetUp() override {
    HTTPGetTest::SetUp();
    if (!peers::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<peers::Nginx>(dir_.path(), peers::NginxOptions{.patternSize = kSize});
    ASSERT_TRUE(nginx_->up());
  }
  static constexpr uint64_t kSize = 300000;
  lmstest::TempDir dir_;
  std::unique_ptr<peers::Nginx> nginx_;
};

TEST_F(HTTPGetNginxTest, RangesRedirectsAndAuthorizationDeliverTheFileFromTheOffset) {
  struct Row {
    std::string path;
    int64_t offset;
  } rows[] = {
      {"/pattern.bin", 0},          {"/pattern.bin", 5000},         {"/norange/pattern.bin", 5000},
      {"/redirect", 123},           {"/redirect-relative", 0},      {"/slow/pattern.bin", 250000},
  };
  for (const Row& row : rows) {
    const Transfer t = Get(nginx_->URL(row.path), row.offset);
    EXPECT_EQ(t.result, 0) << row.path;
    EXPECT_EQ(t.first, row.offset) << row.path;
    EXPECT_TRUE(t.contiguous) << row.path;
    EXPECT_EQ(t.size, int64_t(kSize)) << row.path;
    EXPECT_TRUE(t.bytes == peers::PatternBytes(uint64_t(row.offset), size_t(kSize - uint64_t(row.offset))))
        << row.path << " " << t.bytes.size();
  }
  // Every request asked for its range, 0 included.
  int ranged = 0;
  for (const std::string& line : nginx_->AccessLog())
    if (line.find("\"bytes=") != std::string::npos) ++ranged;
  EXPECT_GE(ranged, int(std::size(rows)));
  EXPECT_NE(nginx_->AccessLog()[0].find("\"bytes=0-\""), std::string::npos);

  // Credentials from the URL go out as Basic authorization.
  const std::string url = "http://tester:not-a-secret@127.0.0.1:" + std::to_string(nginx_->port()) + "/auth/pattern.bin";
  const Transfer a = Get(url, 100);
  EXPECT_EQ(a.result, 0);
  EXPECT_TRUE(a.bytes == peers::PatternBytes(100, kSize - 100));
  // Without them the 401 ends the transfer: nobody may be asked here.
  HTTPGetFileDispose(&s_);
  ASSERT_EQ(HTTPGetFileInit(nullptr, &s_, "", 0, "", ""), 0);
  EXPECT_NE(Get(nginx_->URL("/auth/pattern.bin")).result, 0);
}

// Answers the authentication component's user and password dialog.
struct LoginScript {
  bool cancel = false;
  std::string user, password;
  int count = 0;
  static INT_PTR Respond(void* context, HMODULE, const char*, const char* name, DLGPROC proc, LPARAM param) {
    auto* self = static_cast<LoginScript*>(context);
    if (std::string(name) != kAuthUserPasswordDialog) return -1;
    ++self->count;
    std::vector<LMSWinDialogItem> items = {
        {kAuthDialogUserItem, ""}, {kAuthDialogPasswordItem, ""}, {kAuthDialogPromptItem, "Log in to ^0 on ^1"}};
    return LMSWin_RunDialog(proc, param, items.data(), items.size(), &Drive, self);
  }
  static void Drive(void* context, HWND dialog) {
    auto* self = static_cast<LoginScript*>(context);
    if (self->cancel) {
      LMSWin_DialogPress(dialog, IDCANCEL);
      return;
    }
    SetDlgItemTextA(dialog, kAuthDialogUserItem, self->user.c_str());
    SetDlgItemTextA(dialog, kAuthDialogPasswordItem, self->password.c_str());
    LMSWin_DialogPress(dialog, IDOK);
  }
};

TEST_F(HTTPGetNginxTest, AChallengeIsAnsweredWithTheCredentialsTheUserGives) {
  LoginScript login{false, "tester", "wrong", 0};
  LMSWin_SetDialogResponder(&LoginScript::Respond, &login);
  lmstest::Host().SetMayPromptUser(true);
  // A wrong password first: the next 401 says the last attempt failed,
  // and the user is asked again.
  login.password = "wrong";
  ASSERT_EQ(HTTPGetFile(&s_, nginx_->URL("/auth/pattern.bin").c_str(), 1000, true, nullptr, nullptr), 0);
  std::vector<char> buffer(65536);
  std::string bytes;
  int32_t r = 1;
  for (int i = 0; i < 100000 && r == 1; ++i) {
    DispatchMessages();
    if (login.count == 1) login.password = "not-a-secret";
    uint32_t length = uint32_t(buffer.size());
    int64_t at = 0, size = -1;
    r = HTTPGetFilePoll(&s_, buffer.data(), &length, &at, &size, nullptr, nullptr);
    bytes.append(buffer.data(), length);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(login.count, 2);
  EXPECT_TRUE(bytes == peers::PatternBytes(1000, kSize - 1000));
  // A cancelled dialog ends the transfer.
  AuthClearCredentialCache();
  HTTPGetFileDispose(&s_);
  ASSERT_EQ(HTTPGetFileInit(nullptr, &s_, "", 0, "", ""), 0);
  login.cancel = true;
  EXPECT_EQ(Get(nginx_->URL("/auth/pattern.bin")).result, kErrUserCanceled);
  LMSWin_SetDialogResponder(nullptr, nullptr);
  lmstest::Host().SetMayPromptUser(false);
}

TEST_F(HTTPGetNginxTest, RedirectFaultsEndTheTransfer) {
  EXPECT_EQ(Get(nginx_->URL("/redirect-loop")).result, kErrHTTPProtocol);
  EXPECT_EQ(Get(nginx_->URL("/redirect-https")).result, kErrHTTPGetBadURL);
  EXPECT_EQ(Get(nginx_->URL("/missing.bin")).result, kErrHTTPNotFound);
  // The loop was followed ten times, then given up.
  int loops = 0;
  for (const std::string& line : nginx_->AccessLog())
    if (line.find("/redirect-loop") != std::string::npos) ++loops;
  EXPECT_EQ(loops, int(kHTTPGetMaxRedirects) + 1);
}

TEST_F(HTTPGetNginxTest, AChunkedReplyIsDecoded) {
  if (!peers::Nginx::HasEcho()) GTEST_SKIP() << "nginx's echo module is not installed";
  const Transfer t = Get(nginx_->URL("/chunked"));
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.bytes, "hellohellohelloworldworld");
  EXPECT_EQ(t.size, 25);
}

TEST_F(HTTPGetNginxTest, AConnectionIsKeptForTheNextRequestForSixtySeconds) {
  lmstest::Host().SetManualClock(true, 1000000);
  ASSERT_EQ(Get(nginx_->URL("/pattern.bin"), 290000).result, 0);
  EXPECT_EQ(s_.state, kHTTPGetKeptAlive);
  ASSERT_EQ(Get(nginx_->URL("/norange/pattern.bin"), 299000).result, 0);
  const auto log = nginx_->AccessLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, log[0].find(' ')), log[1].substr(0, log[1].find(' ')));  // one connection
  lmstest::Host().AdvanceClock(59 * 1000000ull);
  EXPECT_EQ(HTTPGetFileIdle(&s_), 0);
  EXPECT_EQ(s_.state, kHTTPGetKeptAlive);
  lmstest::Host().AdvanceClock(1 * 1000000ull);
  EXPECT_EQ(HTTPGetFileIdle(&s_), 0);
  EXPECT_EQ(s_.state, kHTTPGetIdle);
}

// ---- scripted servers --------------------------------------------------------------

// Answers the requests of each connection in turn with the replies of
// that connection's list, then closes it (or keeps it open when the list
// ends with an empty reply).
peers::ScriptedServer::Script Replies(std::vector<std::vector<std::string>> connections) {
  auto count = std::make_shared<std::atomic<size_t>>(0);
  return [connections, count](int fd, peers::ScriptedServer& s) {
    const size_t index = (*count)++;
    if (index >= connections.size()) return;
    for (const std::string& reply : connections[index]) {
      if (reply.empty()) {
        s.gate().Wait(1, s.stopping());
        return;
      }
      if (s.ReadRequest(fd).empty()) return;
      peers::SendAll(fd, reply);
    }
  };
}

std::string Pattern(int64_t from, int64_t to) { return peers::PatternBytes(uint64_t(from), size_t(to - from)); }

TEST_F(HTTPGetTest, RepliesArePlacedWhereTheyBelong) {
  const std::string body6000 = Pattern(0, 6000);
  struct Row {
    const char* name;
    std::string reply;
    int64_t offset;
    int32_t result;
    std::string bytes;  // delivered from `first`
    int64_t first;
    int64_t size;
  } rows[] = {
      {"1.0 200 to a range", "HTTP/1.0 200 OK\r\nContent-Length: 6000\r\n\r\n" + body6000, 5000, 0,
       Pattern(5000, 6000), 5000, 6000},
      {"1.1 200 to a range", "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + body6000, 5000, 0,
       Pattern(5000, 6000), 5000, 6000},
      {"206 with Content-Range",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 5000-5999/6000\r\nContent-Length: 1000\r\n\r\n" +
           Pattern(5000, 6000),
       5000, 0, Pattern(5000, 6000), 5000, 6000},
      {"206 without Content-Range", "HTTP/1.1 206 Partial\r\nContent-Length: 1000\r\n\r\n" + Pattern(5000, 6000),
       5000, 0, Pattern(5000, 6000), 5000, 6000},
      {"206 at another range than asked",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 4000-5999/6000\r\nContent-Length: 2000\r\n\r\n" +
           Pattern(4000, 6000),
       5000, 0, Pattern(5000, 6000), 5000, 6000},
      {"unknown total", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/*\r\nContent-Length: 100\r\n\r\n" +
                            Pattern(0, 100),
       0, 0, Pattern(0, 100), 0, 100},
      {"416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */6000\r\nContent-Length: 5\r\n\r\nnope.",
       7000, 0, "", -1, 6000},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, 0, "hello", 0, 5},
      {"chunk extension, any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n", 0,
       0, "hello world", 0, 11},
      {"status-less reply", "not a status line\r\nsecond line\n", 0, 0, "not a status line\r\nsecond line\n", 0, 31},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + Pattern(0, 50), 0, 0, Pattern(0, 50), 0,
       100},
      {"body longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + Pattern(0, 30), 0, 0,
       Pattern(0, 10), 0, 10},
      {"one range as a multipart reply",
       "HTTP/1.1 206 Partial\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\npreamble\r\n--B\r\n"
       "Content-Type: video/mp4\r\nContent-Range: bytes 5000-5999/6000\r\n\r\n" +
           Pattern(5000, 6000) + "\r\n--B--\r\n",
       5000, 0, Pattern(5000, 6000), 5000, 6000},
      {"gzip transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 0, kErrHTTPProtocol, "", -1, -1},
      {"nine-digit chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc", 0,
       kErrHTTPProtocol, "", -1, -1},
      {"a status that wraps", "HTTP/1.1 4294967496 OK\r\nContent-Length: 1\r\n\r\nx", 0, kErrHTTPProtocol, "", -1, -1},
      {"a length that wraps", "HTTP/1.1 200 OK\r\nContent-Length: 4294967396\r\n\r\nx", 0, kErrHTTPProtocol, "", -1,
       -1},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nx", 0, kErrHTTPProtocol, "", -1, -1},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, kErrHTTPNotFound, "", -1, -1},
      {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 0, kErrHTTPNotFound, "", -1, -1},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", 0, kErrHTTPNotModified, "", -1, -1},
      {"401 without a challenge", "HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n", 0, kErrHTTPGetNoCredentials, "",
       -1, -1},
      {"continuation flood",
       "HTTP/1.1 200 OK\r\nX-A: a\r\n" + [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += " " + std::string(60, 'c') + "\r\n";
         return s;
       }() + "\r\n",
       0, kErrHTTPProtocol, "", -1, -1},
      {"header flood",
       "HTTP/1.1 200 OK\r\n" + [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
         return s;
       }() + "\r\n",
       0, kErrHTTPProtocol, "", -1, -1},
  };
  for (const Row& row : rows) {
    peers::ScriptedServer server(Replies({{row.reply}}));
    const Transfer t = Get("http://127.0.0.1:" + std::to_string(server.port()) + "/f", row.offset, nullptr, 4096);
    EXPECT_EQ(t.result, row.result) << row.name;
    EXPECT_TRUE(t.bytes == row.bytes) << row.name << ": " << t.bytes.size() << " bytes";
    if (!row.bytes.empty()) {
      EXPECT_EQ(t.first, row.first) << row.name;
    }
    EXPECT_TRUE(t.contiguous) << row.name;
    EXPECT_EQ(t.size, row.size) << row.name;
    if (std::string(row.name) == "status-less reply") {
      EXPECT_EQ(t.mime, "text/html");
    }
  }
}

TEST_F(HTTPGetTest, ALineThatNeverEndsIsAnErrorNotAHang) {
  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) {
    s.ReadRequest(fd);
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'x'));
    s.gate().Wait(1, s.stopping());
  });
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(server.port()) + "/f").result, kErrHTTPProtocol);
  server.gate().Open();
}

TEST_F(HTTPGetTest, AServerThatGoesQuietEndsTheTransferAfterAMinute) {
  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) {
    s.ReadRequest(fd);
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    s.gate().Wait(1, s.stopping());
  });
  lmstest::Host().SetManualClock(true, 5000000);
  ASSERT_EQ(HTTPGetFile(&s_, ("http://127.0.0.1:" + std::to_string(server.port()) + "/f").c_str(), 0, true, nullptr,
                        nullptr),
            0);
  std::string got;
  int32_t r = 1;
  char buffer[256];
  for (int i = 0; i < 2000 && r == 1; ++i) {
    DispatchMessages();
    uint32_t length = sizeof buffer;
    int64_t at = 0, size = -1;
    r = HTTPGetFilePoll(&s_, buffer, &length, &at, &size, nullptr, nullptr);
    got.append(buffer, length);
    if (got.size() == 10) lmstest::Host().AdvanceClock(5 * 1000000ull);  // 300 ticks between polls
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(r, kErrHTTPGetStalled);
  server.gate().Open();
}

TEST_F(HTTPGetTest, RequestsCarryTheirRangeHostCredentialsAndBody) {
  peers::ScriptedServer server(Replies({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                                        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(Get("http://u:secret@127.0.0.1:" + port + "/a%20b?q=1", 77).result, 0);
  Handle body = HostHandleFromBytes("0123456789", 10);
  EXPECT_EQ(Get("http://u:secret@127.0.0.1:" + port + "/post", 0, body).result, 0);
  LMSDisposeHandle(body);
  // Another URL on the same server: no credentials of the first.
  EXPECT_EQ(Get("http://127.0.0.1:" + port + "/plain").result, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].rfind("GET /a%20b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nRange: bytes=77-\r\n", 0),
            0u)
      << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Basic dTpzZWNyZXQ=\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Lumaro ("), std::string::npos);
  EXPECT_EQ(requests[1].rfind("POST /post HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[1].find("\r\nContent-Length: 10\r\n\r\n0123456789"), std::string::npos);
  EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
  EXPECT_EQ(requests[2].find("Authorization"), std::string::npos);
  EXPECT_EQ(server.connections(), 2);  // the first two shared one connection
}

TEST_F(HTTPGetTest, ADockyardReplyWithoutALengthIsAskedForItsSizeFirst) {
  // The first GET gets no length from that server; a HEAD tells it, then
  // the GET goes on over the same connection.
  peers::ScriptedServer server(Replies({{"HTTP/1.1 200 OK\r\nServer: Dockyard/2\r\n\r\nxx"},
                                        {"HTTP/1.1 200 OK\r\nServer: Dockyard/2\r\nContent-Length: 5\r\n\r\n",
                                         "HTTP/1.1 200 OK\r\nServer: Dockyard/2\r\nContent-Length: 5\r\n\r\nhello"}}));
  const Transfer t = Get("http://127.0.0.1:" + std::to_string(server.port()) + "/f");
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.bytes, "hello");
  EXPECT_EQ(t.size, 5);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].rfind("GET /f ", 0), 0u);
  EXPECT_EQ(requests[1].rfind("HEAD /f HTTP/1.1\r\n", 0), 0u) << requests[1];
  EXPECT_EQ(requests[2].rfind("GET /f ", 0), 0u);
}

TEST_F(HTTPGetTest, ADateMakesTheRequestConditional) {
  peers::ScriptedServer server(Replies({{"HTTP/1.1 304 Not Modified\r\n\r\n"}}));
  ASSERT_EQ(HTTPGetFile(&s_, ("http://127.0.0.1:" + std::to_string(server.port()) + "/f").c_str(), 0, true, nullptr,
                        nullptr),
            0);
  HostDateRecord date{1994, 11, 6, 8, 49, 37, 1};
  uint32_t seconds = 0;
  ASSERT_TRUE(DateToSeconds1904(date, &seconds));
  int32_t r = 1;
  char buffer[64];
  for (int i = 0; i < 20000 && r == 1; ++i) {
    DispatchMessages();
    uint32_t length = sizeof buffer, modified = seconds;
    int64_t at = 0, size = -1;
    r = HTTPGetFilePoll(&s_, buffer, &length, &at, &size, nullptr, &modified);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(r, kErrHTTPNotModified);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos)
      << server.requests()[0];
  EXPECT_EQ(server.requests()[0].find("Range:"), std::string::npos);
}

TEST_F(HTTPGetTest, AKeptConnectionTheServerClosedIsReopenedForTheSameRequest) {
  peers::ScriptedServer server(Replies({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
                                        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain"}}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f";
  ASSERT_EQ(Get(url).result, 0);
  EXPECT_EQ(s_.state, kHTTPGetKeptAlive);
  // The server closes; the client learns it only when it asks again.
  server.gate().Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Transfer t = Get(url);
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.bytes, "again");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HTTPGetTest, RedirectsToAnotherHostCarryNoCredentialsAndLineBreaksAreRefused) {
  // The redirect names the same machine by another name: another host.
  peers::ScriptedServer other(Replies({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere"}}));
  peers::ScriptedServer first(Replies({{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" +
                                        std::to_string(other.port()) + "/x\r\nContent-Length: 0\r\n\r\n"}}));
  const Transfer t = Get("http://u:secret@127.0.0.1:" + std::to_string(first.port()) + "/start");
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.bytes, "there");
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_NE(first.requests()[0].find("Authorization: Basic"), std::string::npos);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].find("Authorization"), std::string::npos) << other.requests()[0];
  EXPECT_NE(other.requests()[0].find("Host: localhost:"), std::string::npos);

  // A lone CR in a Location goes out percent-encoded, never as a line break.
  peers::ScriptedServer evil(Replies({{"HTTP/1.1 302 Found\r\nLocation: /a\rX-Evil:1\r\nContent-Length: 0\r\n\r\n"},
                                      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}));
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(evil.port()) + "/").result, 0);
  ASSERT_EQ(evil.requests().size(), 2u);
  EXPECT_EQ(evil.requests()[1].rfind("GET /a%0DX-Evil:1 HTTP/1.1\r\n", 0), 0u) << evil.requests()[1];
  EXPECT_EQ(evil.requests()[1].find("\nX-Evil"), std::string::npos);
  EXPECT_EQ(HTTPGetFile(&s_, "http://h%0d%0aX-Evil:%201/", 0, true, nullptr, nullptr), kErrHTTPGetBadURL);
}

TEST_F(HTTPGetTest, AProxyNamedByTheServerNeverGetsTheStoredProxyCredentials) {
  HTTPGetFileDispose(&s_);
  ASSERT_EQ(HTTPGetFileInit(nullptr, &s_, "", 0, "proxyuser", "proxysecret"), 0);
  peers::ScriptedServer proxy(Replies(
      {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
        "Content-Length: 0\r\n\r\n"}}));
  peers::ScriptedServer server(Replies({{"HTTP/1.1 305 Use Proxy\r\nLocation: http://127.0.0.1:" +
                                         std::to_string(proxy.port()) + "/\r\nContent-Length: 0\r\n\r\n"}}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f";
  EXPECT_EQ(Get(url).result, kErrHTTPGetNoCredentials);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("GET " + url + " HTTP/1.1\r\n", 0), 0u) << proxy.requests()[0];
  EXPECT_EQ(proxy.requests()[0].find("Proxy-Authorization"), std::string::npos);
}

}  // namespace

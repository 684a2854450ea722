// The internet calls of the Windows stand-in against real servers on
// 127.0.0.1: nginx and tinyproxy started by the tests, and a scripted
// server for the replies no real server gives on request (lying lengths,
// cut bodies, stalls, oversized heads).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winsock/winsock.h"
#include "platform/wininet/wininet.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/peers.h"
#include "tests/platform/win32/win32_fixture.h"

namespace {

using namespace std::chrono_literals;

// What a status callback saw for one request.
struct Recorder {
  // Guards the lists, request, last and completions, which callbacks write while the test's thread
  // reads them. The two atomics below are used without it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<DWORD> statuses;
  std::vector<std::string> redirects;
  // Filled in by the callback, because an asynchronous InternetOpenUrlA returns null and the
  // handle arrives with INTERNET_STATUS_HANDLE_CREATED.
  HINTERNET request = nullptr;
  // Overwritten by each completion, so one operation at a time may be in flight for a Recorder.
  INTERNET_ASYNC_RESULT last{};
  int completions = 0;
  std::atomic<int> callsAfterClose{0};
  std::atomic<bool> closed{false};

  static void Callback(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD) {
    // The context is the Recorder's address given to InternetOpenUrlA, so the Recorder has to
    // outlive the request.
    auto* r = reinterpret_cast<Recorder*>(context);
    // Tests set closed just before they close the request, so a callback that still arrives is
    // counted.
    if (r->closed) r->callsAfterClose++;
    std::lock_guard guard(r->m);
    r->statuses.push_back(status);
    if (status == INTERNET_STATUS_HANDLE_CREATED)
      r->request = reinterpret_cast<HINTERNET>(static_cast<INTERNET_ASYNC_RESULT*>(info)->dwResult);
    if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
      // The whole structure is copied, so the test can look at it after the callback has returned.
      r->last = *static_cast<INTERNET_ASYNC_RESULT*>(info);
      ++r->completions;
    }
    if (status == INTERNET_STATUS_REDIRECT) r->redirects.emplace_back(static_cast<const char*>(info));
    // Signals on each status, not just completions, since one test waits for
    // INTERNET_STATUS_CONNECTION_CLOSED on the same condition variable.
    r->cv.notify_all();
  }
  // Waits (bounded) until the completion count passes n; the last result.
  bool WaitCompletion(int n, std::chrono::milliseconds bound = 20s) {
    // Callers note the count before they start an operation and pass it as n. A completion that
    // comes before this wait is then not missed: with n = 1, a count already at 2 returns true at
    // once. False means the bound ran out.
    std::unique_lock lock(m);
    return cv.wait_for(lock, bound, [&] { return completions > n; });
  }
};

// One transfer read to its end, as the transport reads it.
struct Fetched {
  DWORD syncError = 0;  // InternetOpenUrlA failed at once
  DWORD openError = 0;  // the first completion failed
  DWORD status = 0;
  // False when the reply states no usable length, as with a chunked body or one that ends with the
  // connection.
  bool lengthKnown = false;
  std::string length;
  std::string body;
  DWORD readError = 0;
  std::vector<DWORD> statuses;
  std::vector<std::string> redirects;
  HINTERNET request = nullptr;  // still open when keepOpen
};

class WinInetTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    // The responder is shared by the whole process, so each test begins without one; a credentials
    // dialog then counts as cancelled.
    LMSWin_SetCredentialsResponder(nullptr, nullptr);
  }
  void TearDown() override {
    LMSWin_SetCredentialsResponder(nullptr, nullptr);
    // Each test has to close the requests it opened, including those it got back through keepOpen.
    // One left open fails here.
    EXPECT_EQ(LMSWin_OpenInternetRequestCount(), 0u);
    Win32Test::TearDown();
  }

  HINTERNET Session(Recorder* r, DWORD access = INTERNET_OPEN_TYPE_PRECONFIG) {
    HINTERNET s = InternetOpenA("lmstest", access, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    EXPECT_NE(s, nullptr);
    // Set on the session, and requests opened from it report to the same function. Which Recorder
    // they reach depends on the context given when they are opened.
    InternetSetStatusCallback(s, &Recorder::Callback);
    (void)r;
    return s;
  }

  // Opens the URL, waits for the first completion, reads status and length, then drains the body
  // through ReadAll. Failures land in syncError, openError or readError according to the stage
  // they came from. It needs a fresh Recorder for each call, because it waits for the count to
  // pass 0 and a used one would satisfy that immediately.
  Fetched Fetch(HINTERNET session, Recorder& r, const std::string& url, bool keepOpen = false) {
    Fetched f;
    HINTERNET h = InternetOpenUrlA(session, url.c_str(), nullptr, 0,
                                   INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE,
                                   reinterpret_cast<DWORD_PTR>(&r));
    EXPECT_EQ(h, nullptr);
    // ERROR_IO_PENDING means the request is under way. With another error it was refused on the
    // spot and no completion will follow, so waiting would only run into the bound.
    if (GetLastError() != ERROR_IO_PENDING) {
      f.syncError = GetLastError();
      return f;
    }
    EXPECT_TRUE(r.WaitCompletion(0)) << url;
    HINTERNET request;
    {
      std::lock_guard guard(r.m);
      request = r.request;
      // A zero result marks a failed open, with the reason in dwError. The status and body are
      // then not asked for.
      if (r.last.dwResult == 0) f.openError = r.last.dwError;
    }
    EXPECT_NE(request, nullptr);
    if (f.openError == 0 && request != nullptr) {
      // Goes in as the room available; with the number flag the status is written as a DWORD, not
      // as text.
      DWORD size = sizeof f.status;
      EXPECT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &f.status, &size, nullptr));
      char text[64];
      size = sizeof text;
      // A failure here is a normal answer, not an error: the reply gave no length that can be
      // relied on.
      f.lengthKnown = HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr);
      if (f.lengthKnown) f.length = text;
      ReadAll(request, r, &f);
    }
    {
      std::lock_guard guard(r.m);
      // A copy of what has arrived so far. Later statuses, such as the connection's end, may be
      // missing from it.
      f.statuses = r.statuses;
      f.redirects = r.redirects;
    }
    if (keepOpen) {
      // The caller now owns the handle and must set closed and close it before its Recorder goes
      // away.
      f.request = request;
    } else if (request != nullptr) {
      // Set before closing, so that callbacks from this point on are counted as late.
      r.closed = true;
      EXPECT_TRUE(InternetCloseHandle(request));
    }
    return f;
  }

  // Reads until the body ends or fails. A read can finish at once, fail at once or stay pending;
  // in the last case the completion decides, and the byte count is found in the same buffer
  // structure.
  static void ReadAll(HINTERNET request, Recorder& r, Fetched* f) {
    std::vector<char> buffer(32768);
    // The limit turns a body that never ends into a test failure instead of a hang. At 32768 bytes
    // a round it leaves room for about 3.2 GB.
    for (int guard = 0; guard < 100000; ++guard) {
      // Built anew each round, because the read replaces dwBufferLength, the room offered, with
      // the number of bytes delivered.
      INTERNET_BUFFERSA b{};
      b.dwStructSize = sizeof b;
      b.lpvBuffer = buffer.data();
      b.dwBufferLength = DWORD(buffer.size());
      int before;
      {
        std::lock_guard lock(r.m);
        // Taken before the read starts; taken afterwards, it could already include the completion
        // being waited for.
        before = r.completions;
      }
      if (InternetReadFileExA(request, &b, IRF_ASYNC, reinterpret_cast<DWORD_PTR>(&r))) {
        // A successful read of zero bytes is the end of the body.
        if (b.dwBufferLength == 0) return;
        f->body.append(buffer.data(), b.dwBufferLength);
        continue;
      }
      if (GetLastError() != ERROR_IO_PENDING) {
        f->readError = GetLastError();
        return;
      }
      // Until this completion the pending read may still write to b and buffer, so neither is
      // touched before it.
      EXPECT_TRUE(r.WaitCompletion(before));
      std::lock_guard lock(r.m);
      if (r.last.dwResult == FALSE) {
        f->readError = r.last.dwError;
        return;
      }
      // The pending read has stored its count in b by now, and zero again means the end.
      if (b.dwBufferLength == 0) return;
      f->body.append(buffer.data(), b.dwBufferLength);
    }
    ADD_FAILURE() << "the body never ended";
  }

  void SetInternetSettings(DWORD enable, const std::string& server, const std::string& bypass = "") {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   DWORD(server.size() + 1));
    RegSetValueExA(key, "ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                   DWORD(bypass.size() + 1));
    RegCloseKey(key);
  }

  void TrustAuthority(const std::string& caFile) {
    MakeDir(root_ + "/wininet");
    // Lies under the test's own root. Tests call this before opening the https URL that depends on
    // it.
    WriteText(root_ + "/wininet/trusted-ca.pem", ReadText(caFile));
  }

  std::unique_ptr<peers::Nginx> StartNginx(peers::Nginx::Options options = {}) {
    auto nginx = std::make_unique<peers::Nginx>(nginxDir_.path(), options);
    // The failure is recorded with the server's log, but the pointer is returned all the same, so
    // callers check up() before going on.
    if (!nginx->up()) ADD_FAILURE() << peers::ReadFile(nginxDir_.path() + "/error.log");
    return nginx;
  }

  lmstest::TempDir nginxDir_;
};

// A scripted reply: the bytes written after the request head, then the
// connection closed (after a wait, for stalls).
peers::ScriptedServer::Script Reply(std::string bytes, std::chrono::milliseconds holdOpen = 0ms) {
  // Both values are captured by copy, because the script runs after Reply has returned.
  return [bytes, holdOpen](int fd, peers::ScriptedServer& self) {
    // A connection that brought no request gets no reply.
    if (self.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, bytes);
    if (holdOpen > 0ms) std::this_thread::sleep_for(holdOpen);
  };
}

TEST_F(WinInetTest, BodiesEndAsTheirFramingSays) {
  // Far larger than ReadAll's 32768-byte buffer, so the body needs at least ten reads and must be
  // joined correctly.
  const std::string big = peers::Nginx::Pattern(0, 300000);
  // One reply and what the reader should make of it. When a length stands beside chunked coding,
  // the chunks win: 50 is announced, three bytes arrive and the length counts as unknown. The cut
  // body delivers its ten bytes first and then reports an aborted connection, so it cannot pass
  // for a complete one.
  struct Row {
    const char* name;
    std::string reply;
    bool lengthKnown;
    std::string body;
    DWORD readError;
  };
  const Row rows[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", 0},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + big, false, big, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false,
       "hello world", 0},
      {"length beside chunked", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, "abc", 0},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "", 0},
      {"empty close-delimited", "HTTP/1.0 200 OK\r\n\r\n", false, "", 0},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, "0123456789",
       DWORD(ERROR_INTERNET_CONNECTION_ABORTED)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peers::ScriptedServer server(Reply(row.reply));
    Recorder r;
    HINTERNET s = Session(&r);
    // Kept open so that the closing statuses can still arrive before the handle is closed.
    Fetched f = Fetch(s, r, "http://127.0.0.1:" + std::to_string(server.port()) + "/x", true);
    {
      // The connection's end comes when the transfer ends, which a read
      // from the ring may see first.
      std::unique_lock lock(r.m);
      // Also covers a status that came before the wait began. If it never comes, the list is
      // copied anyway and the checks below fail.
      r.cv.wait_for(lock, 5s, [&] {
        return std::count(r.statuses.begin(), r.statuses.end(), DWORD(INTERNET_STATUS_CONNECTION_CLOSED)) > 0;
      });
      f.statuses = r.statuses;
    }
    r.closed = true;
    EXPECT_TRUE(InternetCloseHandle(f.request));
    EXPECT_EQ(f.openError, 0u);
    EXPECT_EQ(f.status, 200u);
    EXPECT_EQ(f.lengthKnown, row.lengthKnown);
    EXPECT_EQ(f.body, row.body);
    EXPECT_EQ(f.readError, row.readError);
    // 60, 31 and the reply's 100 first; 50 and 51 before the last completion.
    ASSERT_GE(f.statuses.size(), 5u);
    EXPECT_EQ(f.statuses[0], DWORD(INTERNET_STATUS_HANDLE_CREATED));
    EXPECT_EQ(f.statuses[1], DWORD(INTERNET_STATUS_REQUEST_SENT));
    EXPECT_EQ(f.statuses[2], DWORD(INTERNET_STATUS_REQUEST_COMPLETE));
    auto closing = std::find(f.statuses.begin(), f.statuses.end(), DWORD(INTERNET_STATUS_CLOSING_CONNECTION));
    ASSERT_NE(closing, f.statuses.end());
    // Guards the next line, which reads the entry after this one.
    ASSERT_NE(closing + 1, f.statuses.end());
    EXPECT_EQ(*(closing + 1), DWORD(INTERNET_STATUS_CONNECTION_CLOSED));
    EXPECT_TRUE(InternetCloseHandle(s));
  }
}

TEST_F(WinInetTest, ReplyHeadAnswersOccurrencesAndSizes) {
  peers::ScriptedServer server(Reply(
      "HTTP/1.1 200 OK\r\nContent-Type: video/quicktime\r\nCache-Control: no-cache\r\nCache-Control: max-age=5\r\n"
      "Content-Length: 3\r\n\r\nabc"));
  Recorder r;
  HINTERNET s = Session(&r);
  Fetched f = Fetch(s, r, "http://127.0.0.1:" + std::to_string(server.port()) + "/x", true);
  ASSERT_NE(f.request, nullptr);
  char text[64];
  // index selects which occurrence of a repeated header is wanted and is moved on by the call. 0
  // fetches no-cache and leaves 1, which then fetches max-age=5.
  DWORD index = 0, size = sizeof text;
  ASSERT_TRUE(HttpQueryInfoA(f.request, HTTP_QUERY_CACHE_CONTROL, text, &size, &index));
  EXPECT_STREQ(text, "no-cache");
  // On success the size leaves out the NUL, whereas the size reported for a missing buffer further
  // down includes it.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(index, 1u);
  size = sizeof text;
  ASSERT_TRUE(HttpQueryInfoA(f.request, HTTP_QUERY_CACHE_CONTROL, text, &size, &index));
  EXPECT_STREQ(text, "max-age=5");
  // After the last occurrence the index holds this error value instead of a next position.
  EXPECT_EQ(index, DWORD(ERROR_HTTP_HEADER_NOT_FOUND));
  size = 0;
  EXPECT_FALSE(HttpQueryInfoA(f.request, HTTP_QUERY_CONTENT_TYPE, nullptr, &size, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 16u);  // "video/quicktime" and its NUL
  size = sizeof text;
  EXPECT_FALSE(HttpQueryInfoA(f.request, HTTP_QUERY_EXPIRES, text, &size, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HTTP_HEADER_NOT_FOUND));
  // The connection's addresses, through the WinSock stand-in's socket.
  INTERNET_DIAGNOSTIC_SOCKET_INFO info{};
  size = sizeof info;
  ASSERT_TRUE(InternetQueryOptionA(f.request, INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO, &info, &size));
  lms::ws::SockAddrIn peer{};
  int length = sizeof peer;
  ASSERT_EQ(lms::ws::getpeername(info.Socket, reinterpret_cast<lms::ws::SockAddr*>(&peer), &length), 0);
  EXPECT_EQ(ntohs(peer.sin_port), server.port());
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000001u);
  EXPECT_TRUE(InternetCloseHandle(f.request));
  // The socket goes with the request.
  EXPECT_NE(lms::ws::getpeername(info.Socket, reinterpret_cast<lms::ws::SockAddr*>(&peer), &length), 0);
  EXPECT_TRUE(InternetCloseHandle(s));
}

TEST_F(WinInetTest, FailuresAreReportedWithTheirErrors) {
  auto nginx = StartNginx({.patternBytes = 4096, .tls = peers::Nginx::TLSAvailable()});
  ASSERT_TRUE(nginx->up());
  // A port nobody is expected to listen on, for the refused connection.
  const uint16_t nothing = peers::FreePort();
  peers::ScriptedServer negative(Reply("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc"));
  peers::ScriptedServer hugeHead(Reply("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"));
  // The head arrives in full, so the open succeeds. The body stops after 4 of 100 bytes, and the
  // time-out shows up in the read.
  peers::ScriptedServer stall(Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123", 3000ms));
  // Sends nothing at all, so here the time-out belongs to the open itself.
  peers::ScriptedServer silent(Reply("", 3000ms));
  auto local = [](uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/x"; };
  struct Row {
    std::string url;
    // The error expected at each stage, matching syncError, openError and readError in Fetched; 0
    // means that stage reports none.
    DWORD sync, open, read;
    bool sent;  // status 31 came
  };
  std::vector<Row> rows = {
      {local(nothing), 0, ERROR_INTERNET_CANNOT_CONNECT, 0, false},
      {"http://no-such-host.invalid/x", 0, ERROR_INTERNET_NAME_NOT_RESOLVED, 0, false},
      {"http://127.0.0.1/a b", ERROR_INTERNET_INVALID_URL, 0, 0, false},
      {"ftp://127.0.0.1/x", ERROR_INTERNET_UNRECOGNIZED_SCHEME, 0, 0, false},
      {nginx->url("/redirect-loop"), 0, ERROR_HTTP_REDIRECT_FAILED, 0, true},
      {local(negative.port()), 0, ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, true},
      {local(hugeHead.port()), 0, ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, true},
      {local(stall.port()), 0, 0, ERROR_INTERNET_TIMEOUT, true},
      {local(silent.port()), 0, ERROR_INTERNET_TIMEOUT, 0, true},
  };
  if (peers::Nginx::TLSAvailable()) {
    // Not trusted (the system's store knows nothing of the test's authority).
    rows.push_back({nginx->tlsURL("/pattern.bin"), 0, ERROR_INTERNET_INVALID_CA, 0, false});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    Recorder r;
    HINTERNET s = Session(&r);
    // One second, well below the three seconds the stalled servers hold on, so the time-out must
    // fire before they close the connection.
    DWORD timeout = 1000;
    ASSERT_TRUE(InternetSetOptionA(s, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
    const auto began = std::chrono::steady_clock::now();
    const Fetched f = Fetch(s, r, row.url);
    // Leaves slack above the time-out, yet fails if an error takes far longer to be reported.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4500ms);
    EXPECT_EQ(f.syncError, row.sync);
    EXPECT_EQ(f.openError, row.open);
    EXPECT_EQ(f.readError, row.read);
    // A URL refused at once starts no request, so there are no statuses to compare.
    if (row.sync == 0) {
      const bool sent = std::count(f.statuses.begin(), f.statuses.end(), DWORD(INTERNET_STATUS_REQUEST_SENT)) > 0;
      EXPECT_EQ(sent, row.sent);
    }
    EXPECT_TRUE(InternetCloseHandle(s));
  }
}

TEST_F(WinInetTest, RedirectsAreFollowedAndReported) {
  auto nginx = StartNginx({.patternBytes = 100000, .tls = peers::Nginx::TLSAvailable()});
  ASSERT_TRUE(nginx->up());
  Recorder r;
  HINTERNET s = Session(&r);
  Fetched f = Fetch(s, r, nginx->url("/redirect"));
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, peers::Nginx::Pattern(0, 100000));
  ASSERT_EQ(f.redirects.size(), 1u);
  // The redirect status carries the new address in full, not just its path.
  EXPECT_EQ(f.redirects[0], nginx->url("/pattern.bin"));
  if (peers::Nginx::TLSAvailable()) {
    // Needed before the first https fetch, since the system's store does not know the test's
    // authority.
    TrustAuthority(nginx->caPath());
    Recorder tls;
    HINTERNET s2 = Session(&tls);
    f = Fetch(s2, tls, nginx->tlsURL("/pattern.bin"));
    EXPECT_EQ(f.openError, 0u);
    EXPECT_EQ(f.body, peers::Nginx::Pattern(0, 100000));
    // From https only to https.
    Recorder down;
    f = Fetch(s2, down, nginx->tlsURL("/tohttp"));
    EXPECT_EQ(f.openError, DWORD(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR));
    // One request came from the plain redirect and one from the first TLS fetch, so the refused
    // redirect added none.
    EXPECT_EQ(nginx->WaitRequestsFor("/pattern.bin", 2).size(), 2u) << nginx->LogText();
    // A certificate for another name is refused even from a trusted authority.
    Recorder wrong;
    f = Fetch(s2, wrong, "https://127.0.0.1:" + std::to_string(nginx->wrongNamePort()) + "/pattern.bin");
    EXPECT_EQ(f.openError, DWORD(ERROR_INTERNET_INVALID_CA));
    EXPECT_TRUE(InternetCloseHandle(s2));
  }
  EXPECT_TRUE(InternetCloseHandle(s));
}

// Answers every credentials dialog with the configured user and password.
struct Answers {
  Answers(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  std::string user, password;
  int calls = 0;
  bool proxy = false;
  std::string host;
  // Plays the user at the dialog. It notes who was asking, for the test to check, and fills both
  // buffers; snprintf cuts text that is too long for capacity and still ends it with a NUL.
  static int Respond(void* context, BOOL proxy, const char* host, const char*, DWORD, char* user, char* password,
                     size_t capacity) {
    auto* a = static_cast<Answers*>(context);
    ++a->calls;
    a->proxy = proxy;
    a->host = host;
    snprintf(user, capacity, "%s", a->user.c_str());
    snprintf(password, capacity, "%s", a->password.c_str());
    return IDOK;
  }
};

// The transport's retry: the dialog, then the request's credentials copied
// to the internet handle.
DWORD AskAndCopy(HINTERNET session, HINTERNET request) {
  const DWORD answer = InternetErrorDlg(nullptr, request, ERROR_INTERNET_INCORRECT_PASSWORD, 7, nullptr);
  // Any other answer, such as a cancelled dialog, is handed back without copying anything.
  if (answer != DWORD(ERROR_INTERNET_FORCE_RETRY)) return answer;
  for (DWORD option : {INTERNET_OPTION_PASSWORD, INTERNET_OPTION_USERNAME, INTERNET_OPTION_PROXY_PASSWORD,
                       INTERNET_OPTION_PROXY_USERNAME}) {
    char text[128];
    DWORD size = sizeof text;
    // An option the dialog did not set fails the query and is passed over, so a server's challenge
    // copies the user pair and a proxy's the proxy pair. Storing them on the session lets the next
    // request, which has a new handle, use them.
    if (InternetQueryOptionA(request, option, text, &size)) InternetSetOptionA(session, option, text, size);
  }
  return answer;
}

TEST_F(WinInetTest, CredentialsGoOnlyWhereTheyWereAskedFor) {
  auto nginx = StartNginx({.patternBytes = 5000});
  ASSERT_TRUE(nginx->up());
  Answers answers("peer", "peer-secret");
  // Keeps the address of answers, so assigning a new value to it later changes the replies and
  // resets calls without registering again.
  LMSWin_SetCredentialsResponder(&Answers::Respond, &answers);
  Recorder r1;
  HINTERNET s = Session(&r1);
  // Kept open because the dialog stores the credentials on this request, and AskAndCopy reads them
  // back from it.
  Fetched f = Fetch(s, r1, nginx->url("/auth/pattern.bin"), true);
  EXPECT_EQ(f.status, 401u);
  EXPECT_EQ(AskAndCopy(s, f.request), DWORD(ERROR_INTERNET_FORCE_RETRY));
  EXPECT_EQ(answers.calls, 1);
  EXPECT_FALSE(answers.proxy);
  EXPECT_EQ(answers.host, "127.0.0.1");
  r1.closed = true;
  InternetCloseHandle(f.request);
  Recorder r2;
  f = Fetch(s, r2, nginx->url("/auth/pattern.bin"));
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, peers::Nginx::Pattern(0, 5000));
  const auto lines = nginx->WaitRequestsFor("/auth/pattern.bin", 3);
  ASSERT_EQ(lines.size(), 3u) << nginx->LogText();  // no credentials, challenge answered, then 200
  EXPECT_EQ(lines[0], "401 /auth/pattern.bin - absent");
  // The log line holds the status, path, user name and whether credentials were sent.
  EXPECT_EQ(lines.back(), "200 /auth/pattern.bin peer present");
  EXPECT_TRUE(InternetCloseHandle(s));

  // A challenge after a redirect to another origin: the credentials are
  // bound to that origin and never reach the first one.
  answers = Answers("peer", "peer-secret-2");
  Recorder r3;
  s = Session(&r3);
  f = Fetch(s, r3, nginx->url("/cross"), true);
  EXPECT_EQ(f.status, 401u);
  ASSERT_EQ(f.redirects.size(), 1u);
  EXPECT_EQ(AskAndCopy(s, f.request), DWORD(ERROR_INTERNET_FORCE_RETRY));
  EXPECT_EQ(answers.host, "127.0.0.2");
  r3.closed = true;
  InternetCloseHandle(f.request);
  Recorder r4;
  f = Fetch(s, r4, nginx->url("/cross"));  // the first origin again: sent without them
  EXPECT_EQ(f.status, 401u);
  Recorder r5;
  // The address comes from the previous f, which is replaced only after Fetch has returned.
  f = Fetch(s, r5, f.redirects.at(0));  // the origin that asked
  EXPECT_EQ(f.status, 200u);
  // Covers both visits to the first origin, before and after the credentials were stored on the
  // session.
  for (const std::string& line : nginx->RequestsFor("/cross")) EXPECT_NE(line.find(" absent"), std::string::npos) << line;
  EXPECT_TRUE(InternetCloseHandle(s));
  // Cancelled: nothing is stored.
  LMSWin_SetCredentialsResponder(nullptr, nullptr);
  Recorder r6;
  s = Session(&r6);
  f = Fetch(s, r6, nginx->url("/auth/small.txt"), true);
  // With no responder set the dialog counts as cancelled, and the query below finds no user name
  // on the request.
  EXPECT_EQ(InternetErrorDlg(nullptr, f.request, ERROR_INTERNET_INCORRECT_PASSWORD, 7, nullptr), DWORD(ERROR_CANCELLED));
  char text[128];
  DWORD size = sizeof text;
  EXPECT_FALSE(InternetQueryOptionA(f.request, INTERNET_OPTION_USERNAME, text, &size));
  r6.closed = true;
  InternetCloseHandle(f.request);
  EXPECT_TRUE(InternetCloseHandle(s));
}

TEST_F(WinInetTest, ProxiesComeFromTheInternetSettingsOnly) {
  if (!peers::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  auto nginx = StartNginx({.patternBytes = 70000, .tls = peers::Nginx::TLSAvailable()});
  ASSERT_TRUE(nginx->up());
  lmstest::TempDir proxyDir;
  peers::Tinyproxy proxy(proxyDir.path(), "puser", "ppass");
  ASSERT_TRUE(proxy.up());
  // Serves as the evidence for the route: a path in this log went through the proxy, and one that
  // is absent did not.
  const std::string proxyLog = proxyDir.path() + "/tinyproxy.log";
  const std::string server = "127.0.0.1:" + std::to_string(proxy.port());
  // An environment proxy that leads nowhere is never used.
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(peers::FreePort())).c_str(), 1);
  ::setenv("https_proxy", ::getenv("http_proxy"), 1);
  // The server is stored but switched off, so this fetch has to go direct.
  SetInternetSettings(0, server);
  {
    Recorder r;
    HINTERNET s = Session(&r);
    const Fetched f = Fetch(s, r, nginx->url("/pattern.bin"));
    EXPECT_EQ(f.body, peers::Nginx::Pattern(0, 70000));
    InternetCloseHandle(s);
  }
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  EXPECT_EQ(peers::ReadFile(proxyLog).find("pattern.bin"), std::string::npos);

  // Through the proxy, which asks for its own credentials (407), for a
  // plain URL and for a tunnel to a TLS server.
  Answers answers("puser", "ppass");
  LMSWin_SetCredentialsResponder(&Answers::Respond, &answers);
  SetInternetSettings(1, server);
  if (peers::Nginx::TLSAvailable()) TrustAuthority(nginx->caPath());
  std::vector<std::string> urls = {nginx->url("/small.txt")};
  // The TLS address makes the proxy open a tunnel, and the 407 then answers that attempt instead
  // of the page request.
  if (peers::Nginx::TLSAvailable()) urls.push_back(nginx->tlsURL("/small.txt"));
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Recorder r1;
    // A new session for each URL, so credentials stored for the first cannot spare the second its
    // 407.
    HINTERNET s = Session(&r1);
    Fetched f = Fetch(s, r1, url, true);
    EXPECT_EQ(f.status, 407u);
    // answers is shared by both URLs, so the check is for one more call than before and not for a
    // fixed total.
    const int before = answers.calls;
    EXPECT_EQ(AskAndCopy(s, f.request), DWORD(ERROR_INTERNET_FORCE_RETRY));
    EXPECT_EQ(answers.calls, before + 1);
    EXPECT_TRUE(answers.proxy);
    r1.closed = true;
    InternetCloseHandle(f.request);
    Recorder r2;
    f = Fetch(s, r2, url);
    EXPECT_EQ(f.status, 200u);
    EXPECT_EQ(f.body, "hello, small file\n");
    InternetCloseHandle(s);
  }
  EXPECT_NE(peers::ReadFile(proxyLog).find("small.txt"), std::string::npos) << peers::ReadFile(proxyLog);
  // A host on the bypass list goes direct.
  SetInternetSettings(1, server, "localhost;127.0.0.1");
  Recorder r;
  HINTERNET s = Session(&r);
  // A path not asked for earlier in this test, so finding it in the proxy's log could only come
  // from this fetch.
  const Fetched f = Fetch(s, r, nginx->url("/clip.mov"));
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(peers::ReadFile(proxyLog).find("clip.mov"), std::string::npos);
  InternetCloseHandle(s);
}

TEST_F(WinInetTest, ASlowReaderPausesTheTransferAndLosesNothing) {
  auto nginx = StartNginx({.patternBytes = 4 << 20});
  ASSERT_TRUE(nginx->up());
  Recorder r;
  HINTERNET s = Session(&r);
  // Opened directly instead of through Fetch, which would begin reading as soon as the head
  // arrived.
  HINTERNET h = InternetOpenUrlA(s, nginx->url("/pattern.bin").c_str(), nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&r));
  ASSERT_EQ(h, nullptr);
  ASSERT_TRUE(r.WaitCompletion(0));
  // Nothing is read for a while: the ring fills and the transfer waits.
  std::this_thread::sleep_for(300ms);
  Fetched f;
  ReadAll(r.request, r, &f);
  EXPECT_EQ(f.readError, 0u);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 4 MiB of data.
  EXPECT_TRUE(f.body == peers::Nginx::Pattern(0, 4 << 20)) << f.body.size();
  r.closed = true;
  EXPECT_TRUE(InternetCloseHandle(r.request));
  EXPECT_TRUE(InternetCloseHandle(s));
}

TEST_F(WinInetTest, NoCallbackAfterTheCallbackIsRemovedOrTheRequestClosed) {
  auto nginx = StartNginx({.patternBytes = 2 << 20});
  ASSERT_TRUE(nginx->up());
  // The first round removes the callback and then closes the request; the second just closes it.
  // In both, no call may follow.
  for (bool removeFirst : {true, false}) {
    SCOPED_TRACE(removeFirst ? "callback removed" : "closed");
    Recorder r;
    HINTERNET s = Session(&r);
    ASSERT_EQ(InternetOpenUrlA(s, nginx->url("/slow/pattern.bin").c_str(), nullptr, 0, 0,
                               reinterpret_cast<DWORD_PTR>(&r)),
              nullptr);
    ASSERT_TRUE(r.WaitCompletion(0));
    // A read stays pending while the body trickles in.
    std::vector<char> buffer(1 << 20);
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    b.lpvBuffer = buffer.data();
    b.dwBufferLength = DWORD(buffer.size());
    // Reads until one does not finish at once, with 50 tries at most. The length is reset each
    // time because a finished read has replaced it with its byte count.
    for (int i = 0; i < 50 && InternetReadFileExA(r.request, &b, IRF_ASYNC, 0); ++i) b.dwBufferLength = DWORD(buffer.size());
    // Removed from the request alone; the session keeps its callback.
    if (removeFirst) InternetSetStatusCallback(r.request, nullptr);
    r.closed = true;
    EXPECT_TRUE(InternetCloseHandle(r.request));
    // Gives a late callback time to arrive while r and buffer still exist, so it would be counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.callsAfterClose.load(), 0);
    EXPECT_TRUE(InternetCloseHandle(s));
  }
}

}  // namespace

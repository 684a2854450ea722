// The RTSP-over-HTTP tunnel under the RTSP message engine, over the real
// TCP component: against the GStreamer RTSP server directly and through
// Debian's tinyproxy (which holds the long POST back), and against a
// scripted tunnel responder on 127.0.0.1 that captures both requests and
// answers with a table of heads.
#include "net/http_network.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/rtsp_engine.h"
#include "core/text_encoding.h"
#include "core/transport_settings.h"
#include "tests/control/rtsp_test_support.h"
#include "tests/peers/peers.h"
#include "tests/peers/rtsp_peer.h"

namespace {

using rtsptest::EngineHarness;
using rtsptest::PlayOutcome;

std::vector<unsigned char> PStr(const std::string& s) {
  std::vector<unsigned char> p(256, 0);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

// An engine whose connections go through the tunnel.
class TunnelHarness : public EngineHarness {
 public:
  TunnelHarness() {
    // The base class is already constructed here, so the tunnel component is added on top of the
    // harness's own set-up and is there before a test can connect.
    rtsptest::RegisterComponent(kNetworkComponentType, kNetTypeHTTP, FCC("nrwl"), &HTTPNetwork_ComponentDispatch);
  }
  // The tunnel to port `port` of 127.0.0.1, as a forced configuration.
  intptr_t ConnectTunnel(const std::string& url, uint16_t port) {
    // The configuration has to be in place before Connect, which takes only the URL. Naming the
    // network type and port here makes the engine use the tunnel, although the URL has the plain
    // rtsp scheme.
    RTSPTransportConfig config{kNetTypeHTTP, port, {0, 0}};
    RTSPEngine_SetTransportConfig(engine, &config);
    return Connect(url);
  }
};

// Members are built before each test body and destroyed after it, so the harnesses and servers a
// test declares locally are gone before dir_ and env_ are.
class TunnelTest : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
};

TEST_F(TunnelTest, SessionThroughTheTunnelToTheGStreamerServer) {
  if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  TunnelHarness h;
  // First straight over TCP; then the same engine through the tunnel,
  // which another component serves.
  ASSERT_EQ(h.Connect(server.URL("av")), 0);
  // Shows that the first connection really was plain TCP. Without this, the check for HTTP below
  // would not prove that the engine changed its network type.
  EXPECT_EQ(h.engine->networkType, kNetTypeTCP);
  ASSERT_NE(h.Request(kRTSPMethodOptions, server.URL("av")), nullptr);
  ASSERT_EQ(h.ConnectTunnel(server.URL("av"), server.port()), 0);
  EXPECT_EQ(h.engine->networkType, kNetTypeHTTP);
  PlayOutcome play;
  rtsptest::PlayInterleaved(h, server.URL("av"), 2, 40, &play);
  ASSERT_FALSE(HasFatalFailure());
  rtsptest::ExpectContinuousStream(play.channels[0], 96, nullptr);
  rtsptest::ExpectContinuousStream(play.channels[2], 97, nullptr);
  const rtsptest::Event* down = h.Request(kRTSPMethodTeardown, play.base, "Session: " + play.session + "\r\n");
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->status, 200u);
  // The 200 alone could come from anything that answers on the tunnel. The line in the server's
  // log shows that the TEARDOWN reached the real server.
  EXPECT_TRUE(server.WaitForLogLine("REQUEST TEARDOWN"));
}

// A loopback server that runs each accepted connection in its own thread
// (a tunnel's GET and POST are open at the same time).
class ThreadedServer {
 public:
  // The handler gets the connection, the listening address and the
  // connection's number in the order of acceptance.
  using Handler = std::function<void(int fd, const std::string& address, int index)>;
  // onAccept runs in the accepting thread, before the handler's thread starts.
  ThreadedServer(Handler handler, const std::string& address = "127.0.0.1", uint16_t port = 0,
                 std::function<void(int index)> onAccept = {})
      : handler_(std::move(handler)), onAccept_(std::move(onAccept)), address_(address) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // ok_ stays false when the address and port can't be bound, for example because the port is
    // taken on that address. Callers that ask for a fixed port check it through ok().
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 16) == 0;
    // With port 0 the system picks a free port during bind, so the real number can only be read
    // back afterwards.
    port_ = peers::BoundPort(listen_);
    // The thread starts in the constructor's body, not in the initializer list, because its loop
    // uses m_, fds_ and workers_, which are declared after accept_ and must exist by then.
    accept_ = std::thread([this] {
      while (!stop_) {
        // The short wait lets the loop look at stop_ again even when nobody connects. A blocking
        // accept would leave the destructor hanging in its join.
        if (!peers::WaitReadable(listen_, 20)) continue;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> l(m_);
        fds_.push_back(fd);
        // The index is the place in fds_: the first connection gets 0, the second 1. Entries are
        // not removed while the server runs, so a number is never given twice.
        const int index = int(fds_.size()) - 1;
        if (onAccept_) onAccept_(index);
        // fd and index are captured by value because the loop goes on to the next connection while
        // this thread still runs. The handler runs without m_ held, so handlers of several
        // connections can block at the same time.
        workers_.emplace_back([this, fd, index] { handler_(fd, address_, index); });
      }
    });
  }
  // The order matters. Joining the accepting thread first means that no further worker can appear,
  // the shutdown then wakes workers blocked in recv or poll, and the descriptors are closed only
  // after the joins, so that a number can't be reused while a worker still holds it. Handlers
  // therefore must not close the fd they are given.
  ~ThreadedServer() {
    stop_ = true;
    accept_.join();
    {
      std::lock_guard<std::mutex> l(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Returns a reference to the atomic, not its value, so that a long loop such as the one in Relay
  // sees the change when the destructor sets it.
  const std::atomic<bool>& stopping() const { return stop_; }

 private:
  Handler handler_;
  std::function<void(int index)> onAccept_;
  std::string address_;
  int listen_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex m_;
  // Owns the accepted sockets. They stay open after their handler has returned and are closed in
  // the destructor, so a client sees no end of stream just because a handler is done.
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// Reads up to the end of a head (and returns it); "" when the peer went.
std::string ReadHead(int fd, std::string* rest) {
  // Starts with what an earlier read left over, so a head that is already complete is returned
  // without touching the socket.
  std::string got = *rest;
  rest->clear();
  size_t end;
  // The whole buffer is searched after each read, so an empty line that is split between two reads
  // is still found.
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    // A wait that runs out gives the same "" as a closed connection. Callers treat both as a
    // connection without a request.
    if (!peers::WaitReadable(fd, 10000)) return "";
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, size_t(n));
  }
  *rest = got.substr(end + 4);
  // The head keeps its closing empty line. For "GET / HTTP/1.0\r\n\r\nab", end is 14, the first 18
  // bytes are returned and rest becomes "ab", the start of the body.
  return got.substr(0, end + 4);
}

// A head without the field counts as having no body. The value must start with a number, since
// std::stoul throws on anything else.
size_t ContentLength(const std::string& head) {
  const std::string v = rtsptest::HeaderValue(head, "Content-Length");
  return v.empty() ? 0 : size_t(std::stoul(v));
}

// Copies bytes both ways between two sockets until one side ends or fails, or until stop is set.
// It closes neither socket; that is left to their owners.
void Relay(int a, int b, const std::atomic<bool>& stop) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stop) {
    // The timeout bounds how long a change of stop can go unnoticed. An interrupted or failed poll
    // is simply tried again.
    if (::poll(p, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are taken too, so that recv gets to report the end. With POLLIN alone
      // a broken connection could keep this loop spinning.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // p[1 - i] is the opposite side: data from 0 goes to 1 and the other way round. The test of
      // n comes first, so a negative n never reaches the string's length.
      if (n <= 0 || !peers::SendAll(p[1 - i].fd, std::string(buf, size_t(n)))) return;
    }
  }
}

// An HTTP proxy that forwards a POST only once its whole body (by its
// Content-Length) has come, as some proxies do; GETs go through at once.
class BodyHoldingProxy {
 public:
  BodyHoldingProxy()
      : server_([this](int fd, const std::string&, int) { Serve(fd); }) {}
  uint16_t port() const { return server_.port(); }
  // Hands out a copy made under the lock, because the proxy's threads may add requests while a
  // test looks at the list.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }

 private:
  void Serve(int client) {
    std::string rest;
    const std::string head = ReadHead(client, &rest);
    if (head.empty()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      // The head is recorded before the body is awaited, so a POST that is being held back already
      // shows up in requests().
      requests_.push_back(head);
    }
    // "METHOD http://host:port/path HTTP/1.0"
    const size_t sp = head.find(' ');
    const size_t hostStart = head.find("://", sp) + 3;
    const size_t pathStart = head.find('/', hostStart);
    const std::string hostPort = head.substr(hostStart, pathStart - hostStart);
    // The port must be written out in the URL. The host name itself is not used, as the origin is
    // always reached on the loopback address.
    const uint16_t port = uint16_t(std::stoul(hostPort.substr(hostPort.find(':') + 1)));
    std::string forward = head.substr(0, sp + 1) + head.substr(pathStart);
    if (head.compare(0, 5, "POST ") == 0) {
      const size_t want = ContentLength(head);
      // Nothing has been sent to the origin yet at this point. A long POST that announces 32767
      // bytes but carries one small request therefore stays here until its client gives up.
      while (rest.size() < want && peers::WaitReadable(client, 100000)) {
        char buf[8192];
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        // A client that closes before its body is complete gets nothing forwarded, so the requests
        // in an abandoned long POST never reach the server through it.
        if (n <= 0 || server_.stopping()) return;
        rest.append(buf, size_t(n));
      }
    }
    const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = peers::Loopback(port);
    if (::connect(origin, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(origin);
      return;
    }
    // rest holds the whole body of a POST by now, or whatever came directly behind the head of a
    // GET.
    peers::SendAll(origin, forward + rest);
    Relay(client, origin, server_.stopping());
    ::close(origin);
  }
  std::mutex m_;
  std::vector<std::string> requests_;
  // Declared last on purpose of order: its threads use m_ and requests_, so it has to start after
  // them, and it is destroyed first, which joins those threads while both still exist.
  ThreadedServer server_;
};

// Through tinyproxy the long POST streams on: no switch is needed, and the
// first server data ends the watch for a held-back POST.
TEST_F(TunnelTest, SessionThroughTinyproxy) {
  if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
  if (!peers::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  peers::Tinyproxy proxy(dir_.path());
  ASSERT_TRUE(proxy.up()) << peers::ReadFile(dir_.path() + "/tinyproxy.out");
  ASSERT_EQ(LMSSetProxy(FCC("http"), proxy.port(), kProxyEnabled, 0, PStr("127.0.0.1").data()), kErrNone);
  TunnelHarness h;
  ASSERT_EQ(h.ConnectTunnel(server.URL("av"), server.port()), 0);
  PlayOutcome play;
  rtsptest::PlayInterleaved(h, server.URL("av"), 2, 20, &play);
  ASSERT_FALSE(HasFatalFailure());
  rtsptest::ExpectContinuousStream(play.channels[0], 96, nullptr);
  const std::string log = peers::ReadFile(dir_.path() + "/tinyproxy.log");
  // A request to a proxy names the full URL. The log line thus shows the host, the port and the
  // protocol version the tunnel asked for.
  const std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/av HTTP/1.0";
  EXPECT_NE(log.find("GET " + target), std::string::npos) << log;
  size_t posts = 0;
  // Moving at forward by one after each hit starts the next search behind it. Without the step the
  // same line would be found for ever.
  for (size_t at = 0; (at = log.find("): POST ", at)) != std::string::npos; ++at) ++posts;
  EXPECT_EQ(posts, 1u) << "one long POST carried every request";
}

// A proxy that holds the long POST back is detected after 300 ticks
// without server data: the tunnel starts again with a new cookie, one
// POST per batch, and posts again what it had sent.
TEST_F(TunnelTest, AProxyThatHoldsTheLongPostBackIsDetected) {
  if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  BodyHoldingProxy proxy;
  ASSERT_EQ(LMSSetProxy(FCC("http"), proxy.port(), kProxyEnabled, 0, PStr("127.0.0.1").data()), kErrNone);
  // The clock is stopped before the tunnel exists, so real time spent in the test can't trigger
  // the check for a held-back POST too early.
  lmstest::Host().SetManualClock(true, 1000000000);
  TunnelHarness h;
  ASSERT_EQ(h.ConnectTunnel(server.URL("av"), server.port()), 0);
  const uint32_t describe = h.Send(kRTSPMethodDescribe, server.URL("av"), "Accept: application/sdp\r\n");
  // Held back: nothing reaches the server while the clock stands.
  h.Drive([] { return false; }, std::chrono::milliseconds(1000));
  EXPECT_EQ(h.Reply(describe), nullptr);
  EXPECT_FALSE(server.WaitForLogLine("REQUEST DESCRIBE", 1));
  // Turns ticks of 1/60 second into microseconds and adds a little more than one tick (16,667).
  // With 300 ticks that is 5,000,000 + 20,000. Multiplying before dividing keeps the fraction:
  // 1000000 / 60 on its own would be cut to 16,666.
  lmstest::Host().AdvanceClock(uint64_t(kHTTPTunnelPostCheckTicks) * 1000000 / 60 + 20000);
  const rtsptest::Event* reply = nullptr;
  // The test sent DESCRIBE once, so a reply to that same number can only come if the restarted
  // tunnel posted the request again by itself.
  ASSERT_TRUE(h.Drive([&] { return (reply = h.Reply(describe)) != nullptr; }));
  EXPECT_EQ(reply->status, 200u);
  EXPECT_NE(reply->body.find("m=video"), std::string::npos);
  // The session goes on in batches.
  PlayOutcome play;
  rtsptest::PlayInterleaved(h, server.URL("av"), 2, 20, &play);
  ASSERT_FALSE(HasFatalFailure());
  rtsptest::ExpectContinuousStream(play.channels[0], 96, nullptr);
  lmstest::Host().SetManualClock(false, 0);

  const auto requests = proxy.requests();
  // The five are the first GET, the long POST that was held, the GET of the restarted tunnel and
  // at least two batches.
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0].rfind("GET ", 0), 0u);
  EXPECT_EQ(requests[1].rfind("POST ", 0), 0u);
  EXPECT_EQ(ContentLength(requests[1]), 32767u);
  EXPECT_EQ(requests[2].rfind("GET ", 0), 0u);
  const std::string firstCookie = rtsptest::HeaderValue(requests[0], "x-sessioncookie");
  const std::string secondCookie = rtsptest::HeaderValue(requests[2], "x-sessioncookie");
  EXPECT_EQ(rtsptest::HeaderValue(requests[1], "x-sessioncookie"), firstCookie);
  // The new cookie keeps the two attempts apart, so a server can't pair the new GET with the POST
  // of the abandoned tunnel.
  EXPECT_NE(secondCookie, firstCookie);
  for (size_t i = 3; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].rfind("POST ", 0), 0u) << requests[i];
    EXPECT_EQ(rtsptest::HeaderValue(requests[i], "x-sessioncookie"), secondCookie);
    EXPECT_LT(ContentLength(requests[i]), 32767u) << "a batch carries its own length";
  }
}

// ---------------------------------------------------------------------------
// A scripted tunnel server: answers each GET with the head a table gives,
// pairs GET and POST by cookie, decodes the POST bodies and answers every
// RTSP request on the GET connection.
// ---------------------------------------------------------------------------
std::string DecodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Works as a shift register: count says how many low bits are not yet written out. Older bits
  // above them are masked off or shifted out, so bits needs no clearing between groups.
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      // Padding may also stand in the middle of the text, since batches that end in "=" are joined
      // to one stream: "TQ==TQ==" decodes to "MM".
      count = 0;  // the end of a group: its padding bits go
      continue;
    }
    const size_t v = alphabet.find(c);
    // Characters outside the alphabet, such as line breaks, are skipped without disturbing the
    // bits collected so far.
    if (v == std::string::npos) continue;
    bits = bits << 6 | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Traced for "TQ==": T is 19 and Q is 16, so bits is 19 * 64 + 16 = 1232 with count 12.
      // Taking off 8 leaves 4, and 1232 >> 4 is 77, the letter M. The first "=" then drops the 4
      // bits left.
      out += char((bits >> count) & 0xFF);
    }
  }
  return out;
}

struct Captured {
  // The server address the connection was accepted on, not the client's. It tells a test which of
  // the two listeners a request reached.
  std::string address;
  std::string head;
  std::string body;  // POST: the bytes as sent
  int order;         // of acceptance
};

// Each connection has its own thread in Serve. A GET thread stores its socket under the cookie and
// then waits; the threads of the POSTs add to the cookie's stream and write the replies to that
// stored socket through Answer. What they share is guarded by m_.
class TunnelResponder {
 public:
  // The head that answers the n-th GET (from 0); "" gives the tunnel's 200.
  using GetAnswer = std::function<std::string(int index, const std::string& head)>;
  // With raw set, POST bodies are taken as plain RTSP text and not as base64. It has to match the
  // way the client under test sends them.
  explicit TunnelResponder(GetAnswer answer = {}, bool raw = false)
      : answer_(std::move(answer)),
        raw_(raw),
        main_([this](int fd, const std::string& a, int index) { Serve(fd, a, index); }, "127.0.0.1", 0,
              [this](int index) { Accepted(index); }) {
    // Connections to the second address are numbered after the first's.
    second_ = std::make_unique<ThreadedServer>(
        [this](int fd, const std::string& a, int index) { Serve(fd, a, 100000 + index); }, "127.0.0.3", main_.port(),
        [this](int index) { Accepted(100000 + index); });
  }
  uint16_t port() const { return main_.port(); }
  // False when that port is already taken on 127.0.0.3. Tests that expect traffic there check it
  // first.
  bool secondUp() const { return second_->ok(); }
  std::string URL(const std::string& path = "a") const {
    return "rtsp://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }
  std::vector<Captured> captured() {
    std::lock_guard<std::mutex> l(m_);
    return captured_;
  }
  // The requests of a method in the order their connections were accepted.
  std::vector<Captured> Heads(const std::string& method) {
    std::vector<Captured> out;
    for (const auto& c : captured())
      if (c.head.rfind(method + " ", 0) == 0) out.push_back(c);
    // captured_ is in the order in which the heads were read, which depends on how the threads are
    // scheduled. Sorting by acceptance makes the order repeatable.
    std::sort(out.begin(), out.end(), [](const Captured& a, const Captured& b) { return a.order < b.order; });
    return out;
  }
  std::vector<std::string> rtspRequests() {
    std::lock_guard<std::mutex> l(m_);
    return rtsp_;
  }
  // The next GET connection that got a 200 is closed once a request came.
  void CloseGetAfterFirstRequest() { closeGet_ = true; }

 private:
  // Every connection waits its turn by the order it was accepted in: a POST
  // is read once those accepted before it have shown they are not POSTs or
  // have ended, as a server reads the POSTs of one tunnel one by one.
  void Accepted(int order) {
    // Called from the accepting thread before the connection's own thread starts, so a later
    // connection to the same address can't pass the wait in Serve while an earlier one is still
    // unregistered.
    std::lock_guard<std::mutex> l(m_);
    unread_.insert(order);
  }
  // May be called twice for one connection: a GET calls it early and Done calls it again at the
  // end, when the erase finds nothing. Waiting POSTs each look for their own number, so all of
  // them are woken.
  void Settled(int order) {
    std::lock_guard<std::mutex> l(m_);
    unread_.erase(order);
    ended_.notify_all();
  }
  void Serve(int fd, const std::string& address, int order) {
    // Settles the connection on each way out of Serve, so a return can't leave later POSTs waiting
    // for it. It is the outermost local, so locks taken further in are released before Settled
    // takes m_ again.
    struct Done {
      TunnelResponder* self;
      int order;
      ~Done() { self->Settled(order); }
    } done{this, order};
    std::string rest;
    const std::string head = ReadHead(fd, &rest);
    if (head.empty()) return;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> l(m_);
      // The position is kept, not a pointer, as other threads add to captured_ and may make it
      // move its elements. Nothing is removed, so the index stays right.
      index = captured_.size();
      captured_.push_back({address, head, "", order});
    }
    const std::string cookie = rtsptest::HeaderValue(head, "x-sessioncookie");
    if (head.rfind("GET ", 0) == 0) {
      int gets = 0;
      {
        std::lock_guard<std::mutex> l(m_);
        // Counts GETs over both addresses, starting with 0 for the first, which is the number the
        // answer table sees.
        gets = gets_++;
      }
      // The table runs without the lock, on the connection's own thread. Whatever a test's lambda
      // shares with the test must allow for that.
      std::string reply = answer_ ? answer_(gets, head) : "";
      if (reply.empty())
        reply = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\nCache-Control: no-store\r\n\r\n";
      peers::SendAll(fd, reply);
      // The refused connection is not closed here; its socket stays open until the server is
      // destroyed. The client has to act on the head alone and gets no end of stream as a hint.
      if (reply.find(" 200 ") == std::string::npos) return;
      {
        std::lock_guard<std::mutex> l(m_);
        getFds_[cookie] = fd;
      }
      // Comes after the socket is stored. The client may post as soon as it has read the 200, and
      // the POST's wait for this GET makes sure that Answer finds the socket.
      Settled(order);
      // Nothing more is expected from the client on this connection, so its becoming readable is
      // taken as its end. The short waits let the loop notice a stop or a removed entry.
      while (!main_.stopping() && peers::WaitReadable(fd, 50) == false) {
        std::lock_guard<std::mutex> l(m_);
        if (getFds_.count(cookie) == 0) return;  // closed on purpose
      }
      std::lock_guard<std::mutex> l(m_);
      getFds_.erase(cookie);
      return;
    }
    // POST: the body up to its Content-Length. The stream of one cookie
    // runs on across its POSTs, in their order: a POST is read once the
    // one before it has ended, as a server does.
    {
      std::unique_lock<std::mutex> l(m_);
      // Proceeds when no earlier connection is left in unread_. With GET 0 and POSTs 1 and 2 the
      // set goes from {0,1,2} to {1,2}, where POST 1 may read, and to {2} once it has ended. The
      // set can't be empty, as it holds this connection's own number. After ten seconds the POST
      // is read regardless.
      ended_.wait_for(l, std::chrono::seconds(10), [&] { return *unread_.begin() == order; });
    }
    const size_t want = ContentLength(head);
    std::string body = rest;
    // How much of body has already been added to the stream. Each round adds just the new part,
    // since body itself keeps growing for captured_.
    size_t taken = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        captured_[index].body = body;
        streams_[cookie].text += body.substr(taken);
        taken = body.size();
        Answer(cookie);
      }
      // The check comes after Answer, so a request that arrived together with the head is answered
      // before any wait. Bytes beyond the announced length are not cut off, which lets a test
      // notice them.
      if (body.size() >= want || !peers::WaitReadable(fd, 20000)) break;
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, size_t(n));
    }
  }
  // Answers each whole RTSP request of the cookie's stream not yet
  // answered (the lock is held).
  void Answer(const std::string& cookie) {
    Stream& stream = streams_[cookie];
    // Decodes whole groups of four only: of 10 characters, 8 are decoded and 2 wait for the next
    // read. The text is decoded from its start each time, so used stays a valid offset into it.
    const std::string text = raw_ ? stream.text : DecodeBase64(stream.text.substr(0, stream.text.size() / 4 * 4));
    for (;;) {
      const size_t end = text.find("\r\n\r\n", stream.used);
      if (end == std::string::npos) return;
      const std::string request = text.substr(stream.used, end + 4 - stream.used);
      // The request's own body counts too. A SET_PARAMETER with Content-Length 3000 is complete
      // only when 3000 more bytes follow its head.
      const size_t total = request.size() + ContentLength(request);
      // used is left alone here, so the next call starts at the same request with more data.
      if (text.size() - stream.used < total) return;
      rtsp_.push_back(text.substr(stream.used, total));
      stream.used += total;
      auto it = getFds_.find(cookie);
      // Without an open GET the request is still recorded and counted as used, but there is
      // nowhere to send a reply.
      if (it == getFds_.end()) continue;
      peers::SendAll(it->second, "RTSP/1.0 200 OK\r\nCSeq: " + rtsptest::HeaderValue(request, "CSeq") + "\r\n\r\n");
      if (closeGet_) {
        ::shutdown(it->second, SHUT_RDWR);
        // Removing the entry tells the waiting GET thread that the close was intended. The socket
        // is shut down but not closed, as ThreadedServer still owns it.
        getFds_.erase(it);
        closeGet_ = false;
      }
    }
  }
  struct Stream {
    std::string text;
    // Counts bytes of the decoded text, not of the base64 in text.
    size_t used = 0;
  };

  GetAnswer answer_;
  bool raw_;
  std::mutex m_;
  std::condition_variable ended_;
  std::vector<Captured> captured_;
  std::vector<std::string> rtsp_;
  std::map<std::string, int> getFds_;
  std::map<std::string, Stream> streams_;
  std::set<int> unread_;  // connections not yet known to be anything but a POST being read
  int gets_ = 0;
  bool closeGet_ = false;
  // Starts accepting while this object is still being built, so the state its threads use is
  // declared above it. On destruction second_ and then main_ go first and join their threads
  // before that state disappears.
  ThreadedServer main_;
  std::unique_ptr<ThreadedServer> second_;
};

// Splits a head into lines without their ends and stops at the empty line: "A\r\nB\r\n\r\n" gives
// "A" and "B". A last piece without a line end is left out.
std::vector<std::string> Lines(const std::string& head) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos && end != at; at = end + 2)
    out.push_back(head.substr(at, end - at));
  return out;
}

TEST_F(TunnelTest, RequestsAndTheSessionCookie) {
  std::string cookies[2];
  // Each run has a new responder and a new engine, so the cookies compared at the end belong to
  // two separate tunnels.
  for (int run = 0; run < 2; ++run) {
    TunnelResponder responder;
    TunnelHarness h;
    ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0);
    ASSERT_NE(h.Request(kRTSPMethodOptions, responder.URL()), nullptr);
    const auto gets = responder.Heads("GET");
    const auto posts = responder.Heads("POST");
    ASSERT_EQ(gets.size(), 1u);
    ASSERT_EQ(posts.size(), 1u);
    const auto get = Lines(gets[0].head);
    const auto post = Lines(posts[0].head);
    // Fixing the number of lines makes an additional header fail the test, which checks of the
    // single lines would not notice.
    ASSERT_EQ(get.size(), 6u) << gets[0].head;
    ASSERT_EQ(post.size(), 8u) << posts[0].head;
    EXPECT_EQ(get[0], "GET /a HTTP/1.0");
    EXPECT_EQ(get[1].rfind("User-Agent: ", 0), 0u);
    const std::string cookie = rtsptest::HeaderValue(gets[0].head, "x-sessioncookie");
    EXPECT_EQ(get[2], "x-sessioncookie: " + cookie);
    EXPECT_EQ(get[3], "Accept: application/x-rtsp-tunnelled");
    EXPECT_EQ(get[4], "Pragma: no-cache");
    EXPECT_EQ(get[5], "Cache-Control: no-cache");
    EXPECT_EQ(post[0], "POST /a HTTP/1.0");
    EXPECT_EQ(post[2], "x-sessioncookie: " + cookie);
    EXPECT_EQ(post[3], "Content-Type: application/x-rtsp-tunnelled");
    EXPECT_EQ(post[4], "Pragma: no-cache");
    EXPECT_EQ(post[5], "Cache-Control: no-cache");
    EXPECT_EQ(post[6], "Content-Length: 32767");
    EXPECT_EQ(post[7], "Expires: Sun, 9 Jan 1972 00:00:00 GMT");
    ASSERT_EQ(cookie.size(), 22u);
    // The padding sign is not in this set, so a cookie that ends in "=" would fail.
    EXPECT_EQ(cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    cookies[run] = cookie;
    // The body is the request in base64.
    ASSERT_EQ(responder.rtspRequests().size(), 1u);
    EXPECT_EQ(responder.rtspRequests()[0], "OPTIONS " + responder.URL() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    // Makes sure the text wasn't sent in the clear, since the responder's decoder drops characters
    // it doesn't know instead of reporting them.
    EXPECT_EQ(posts[0].body.find("OPTIONS"), std::string::npos);
  }
  EXPECT_NE(cookies[0], cookies[1]);
}

TEST_F(TunnelTest, RawBodiesWithTheDebugKey) {
  lmstest::Host().SetDebugKey("lms_http_dont_encode", "1");
  // The second argument turns off decoding in the responder, to match the bodies that the debug
  // key leaves unencoded.
  TunnelResponder responder({}, true);
  TunnelHarness h;
  ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0);
  ASSERT_NE(h.Request(kRTSPMethodOptions, responder.URL()), nullptr);
  ASSERT_EQ(responder.Heads("POST").size(), 1u);
  EXPECT_EQ(responder.Heads("POST")[0].body, "OPTIONS " + responder.URL() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  lmstest::Host().SetDebugKey("lms_http_dont_encode", nullptr);
}

// A long POST never carries more than the 32767 bytes it announced; the
// stream goes on, unchanged, on a new one with the same cookie.
TEST_F(TunnelTest, LongPostKeepsItsLength) {
  TunnelResponder responder;
  TunnelHarness h;
  ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0);
  std::string expected;
  std::vector<uint32_t> sent;
  for (int i = 0; i < 16; ++i) {
    // Each body is filled with its own letter, from a to p, so a lost, doubled or swapped piece
    // changes the stream. The 48,000 bytes become at least 64,000 characters in base64, more than
    // one POST may carry.
    const std::string body(3000, char('a' + i));
    sent.push_back(h.Send(kRTSPMethodSetParameter, responder.URL(), "", body));
    // The expected stream is built from the numbers Send returns, so it has to match the engine's
    // requests byte for byte, header order included.
    expected += "SET_PARAMETER " + responder.URL() + " RTSP/1.0\r\nCSeq: " + std::to_string(sent.back()) +
                "\r\nContent-Length: 3000\r\n\r\n" + body;
    h.Idle();
  }
  ASSERT_TRUE(h.Drive([&] { return h.Reply(sent.back()) != nullptr; }));
  for (uint32_t cseq : sent) EXPECT_NE(h.Reply(cseq), nullptr) << cseq;
  const auto posts = responder.Heads("POST");
  ASSERT_GE(posts.size(), 2u);
  std::string stream;
  for (const auto& p : posts) {
    EXPECT_LE(p.body.size(), 32767u);
    EXPECT_EQ(ContentLength(p.head), 32767u);
    EXPECT_EQ(rtsptest::HeaderValue(p.head, "x-sessioncookie"), rtsptest::HeaderValue(posts[0].head, "x-sessioncookie"));
    // Each body is decoded on its own, so a base64 group split between two POSTs would lose bits
    // and show up as a difference. As 32767 is not a multiple of four, at most 32,764 characters
    // fit in whole groups.
    stream += DecodeBase64(p.body);
  }
  // Compared as a plain condition, so a failure prints the message and not two strings of about 48
  // KB each.
  EXPECT_TRUE(stream == expected) << "the stream across the POSTs is not the one sent";
}

TEST_F(TunnelTest, TheServerClosingTheStreamEndsTheConnection) {
  TunnelResponder responder;
  // Set before the client connects, so it applies to the first request that arrives.
  responder.CloseGetAfterFirstRequest();
  TunnelHarness h;
  ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0);
  h.Send(kRTSPMethodOptions, responder.URL());
  ASSERT_TRUE(h.Drive([&] { return h.Find(kRTSPEventTerminated) != nullptr; }));
  // The reply was written just before the shutdown, so it must still be delivered and not be lost
  // with the connection.
  EXPECT_NE(h.Reply(1), nullptr);
}

TEST_F(TunnelTest, ErrorStatusesAndHostileHeads) {
  // Error cases expect the HTTP status with its reason, or kErrStreamBadData with no reason for a
  // redirect that can't be used. Heads that can't be read as a response, such as the status 2000
  // or a line of 70,000 bytes, are expected as the result in kRTSPEventConnectDone, where reason
  // is not looked at.
  struct Case {
    std::string head;
    FourCC event;
    int32_t error;
    // Control bytes must not pass through to the application: the two behind "Busy" in the 503
    // case come out as question marks.
    std::string reason;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", kRTSPEventError, 404, "Not Found"},
      {"HTTP/1.0 503 Busy\x01\x7f\r\n\r\n", kRTSPEventError, 503, "Busy??"},
      {"HTTP/1.0 305 Use Proxy\r\nLocation: http://127.0.0.1:9/\r\n\r\n", kRTSPEventError, 305, "Use Proxy"},
      {"HTTP/1.0 302 Found\r\n\r\n", kRTSPEventError, kErrStreamBadData, ""},
      {"HTTP/1.0 302 Found\r\nLocation: /a b\r\n\r\n", kRTSPEventError, kErrStreamBadData, ""},
      {"HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1/a\r\n\r\n", kRTSPEventError, kErrStreamBadData, ""},
      {"HTTP/1.0 2000 OK\r\n\r\n", kRTSPEventConnectDone, kErrStreamBadData, ""},
      {"garbage\r\n\r\n", kRTSPEventConnectDone, kErrStreamBadData, ""},
      {"HTTP/1.0 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", kRTSPEventConnectDone, kErrStreamBadData, ""},
  };
  for (const auto& c : cases) {
    TunnelResponder responder([&](int, const std::string&) { return c.head; });
    TunnelHarness h;
    RTSPTransportConfig config{kNetTypeHTTP, responder.port(), {0, 0}};
    // The engine is called directly here, because the connect is meant to fail and the test waits
    // for a different event in different cases.
    ASSERT_EQ(RTSPEngine_SetTransportConfig(h.engine, &config), kErrNone);
    ASSERT_EQ(RTSPEngine_Connect(h.engine, responder.URL().c_str(), 0x10001), kErrNone);
    const rtsptest::Event* e = nullptr;
    ASSERT_TRUE(h.Drive([&] { return (e = h.Find(c.event)) != nullptr; })) << c.head.substr(0, 40);
    if (c.event == kRTSPEventError) {
      EXPECT_EQ(e->error, c.error) << c.head.substr(0, 40);
      EXPECT_EQ(e->errorText, c.reason);
    } else {
      EXPECT_EQ(intptr_t(e->parameter), c.error) << c.head.substr(0, 40);
    }
    // No further move: one GET, no POST.
    h.Drive([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(responder.Heads("GET").size(), 1u) << c.head.substr(0, 40);
    EXPECT_EQ(responder.Heads("POST").size(), 0u);
    EXPECT_EQ(h.Find(kRTSPEventConnectDone, size_t(e - h.events.data()) + 1), nullptr);
  }
}

TEST_F(TunnelTest, RedirectsAreFollowedElevenTimes) {
  TunnelResponder responder([](int index, const std::string&) {
    // The n-th GET is sent on to the next number, so /a leads to /r1 and /r1 to /r2. The chain has
    // no end, and the client has to stop it.
    return "HTTP/1.0 302 Found\r\nLocation: /r" + std::to_string(index + 1) + "\r\n\r\n";
  });
  TunnelHarness h;
  RTSPTransportConfig config{kNetTypeHTTP, responder.port(), {0, 0}};
  RTSPEngine_SetTransportConfig(h.engine, &config);
  ASSERT_EQ(RTSPEngine_Connect(h.engine, responder.URL().c_str(), 0x10001), kErrNone);
  const rtsptest::Event* e = nullptr;
  ASSERT_TRUE(h.Drive([&] { return (e = h.Find(kRTSPEventError)) != nullptr; }));
  EXPECT_EQ(e->error, kErrStreamState);
  const auto gets = responder.Heads("GET");
  // One original request and eleven followed redirects. The last GET asks for /r11, and the /r12
  // in its answer is no longer requested.
  ASSERT_EQ(gets.size(), 12u);
  EXPECT_EQ(Lines(gets[0].head)[0], "GET /a HTTP/1.0");
  for (size_t i = 1; i < gets.size(); ++i) EXPECT_EQ(Lines(gets[i].head)[0], "GET /r" + std::to_string(i) + " HTTP/1.0");
}

TEST_F(TunnelTest, TheServerAddressPinsThePost) {
  if (!peers::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  struct Case {
    bool proxy;
    // The value sent in x-server-ip-address. Through a proxy a plain IPv4 address moves the POST
    // there, while malformed text or a host name is ignored and the POST goes to the URL's host.
    std::string value;
    std::string postAddress;
  } cases[] = {
      {false, "127.0.0.3", "127.0.0.1"},  // without a proxy the reached address pins it
      {true, "127.0.0.3", "127.0.0.3"},
      {true, "127.0.0.4/x y", "127.0.0.1"},
      {true, "localhost", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Each case gets a directory of its own, so the files of one proxy don't mix with those of the
    // next.
    lmstest::TempDir dir;
    TunnelResponder responder([&](int, const std::string&) {
      return "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\nx-server-ip-address: " + c.value +
             "\r\n\r\n";
    });
    ASSERT_TRUE(responder.secondUp());
    std::unique_ptr<peers::Tinyproxy> proxy;
    if (c.proxy) {
      proxy = std::make_unique<peers::Tinyproxy>(dir.path());
      ASSERT_TRUE(proxy->up());
      ASSERT_EQ(LMSSetProxy(FCC("http"), proxy->port(), kProxyEnabled, 0, PStr("127.0.0.1").data()), kErrNone);
    } else {
      // Clears the proxy that an earlier case or test may have set, so the tunnel connects
      // directly.
      ASSERT_EQ(LMSSetProxy(FCC("http"), 0, 0, 0, nullptr), kErrNone);
    }
    TunnelHarness h;
    ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0) << c.value;
    // Works even when the POST arrives at the second address: both listeners share the streams and
    // the table of GET sockets, so the reply goes out on the GET at the first.
    ASSERT_NE(h.Request(kRTSPMethodOptions, responder.URL()), nullptr) << c.value;
    const auto posts = responder.Heads("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].address, c.postAddress) << c.value;
    const std::string line = Lines(posts[0].head)[0];
    if (c.proxy) {
      EXPECT_EQ(line, "POST /a HTTP/1.0");  // tinyproxy's origin form
    }
  }
}

// A test double of the authentication component 'auth'/'http': it
// answers with a fixed Basic line and records what it was asked.
struct AuthCall {
  std::string host, path, method, challenge;
  uint32_t retry;
};
// Global because the component's functions get no pointer to the test. Tests that use it clear it
// first, as calls from an earlier test would still be in it.
std::vector<AuthCall> gAuthCalls;

struct FakeAuthRecord {
  ComponentRecordHeader h;
};
ComponentResult FakeAuth_Open(FakeAuthRecord*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenBaseRecord(self, sizeof(FakeAuthRecord), &storage);
}
ComponentResult FakeAuth_Close(FakeAuthRecord* r) { return r ? CloseRecord(&r->h) : 0; }
ComponentResult FakeAuth_Get(FakeAuthRecord*, const char* host, const char* path, const char* method,
                             const char* challenge, uint32_t retry, uint32_t, Handle h) {
  // The strings are copied into the record, so they can be checked after the caller's buffers are
  // gone. A null path is stored as "".
  gAuthCalls.push_back({host, path ? path : "", method, challenge, retry});
  // A complete header line with its line end, ready to be placed in a request head.
  const std::string line = "Authorization: Basic dGVzdDpwdw==\r\n";
  if (HostResizeHandle(h, line.size()) != kErrNone) return kErrMemFull;
  // The handle is dereferenced only after the resize, which may move its block. The length comes
  // from the handle's size, so no terminating zero is written.
  std::memcpy(*h, line.data(), line.size());
  return 0;
}
constexpr auto kFakeAuthRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, RoutineEntry<&FakeAuth_Open>(RoutineLayout<&FakeAuth_Open>())},
      SelectorRow{kComponentCloseSelect, RoutineEntry<&FakeAuth_Close>(RoutineLayout<&FakeAuth_Close>())},
      SelectorRow{int16_t(1), RoutineEntry<&FakeAuth_Get>(RoutineLayout<&FakeAuth_Get>())},
  };
};
constexpr auto kFakeAuthTable = MakeSelectorTable<6>(kFakeAuthRows);
ComponentResult FakeAuth_Dispatch(ComponentParameters* p, void* storage) {
  return ComponentDispatch(kFakeAuthTable.view(), ComponentKind::Base, p, storage);
}

TEST_F(TunnelTest, ChallengesRestartBothConnectionsWithCredentials) {
  gAuthCalls.clear();
  // The responder's port is known only after its construction, while the lambda is needed for it.
  // The lambda therefore refers to this variable, which is atomic because a server thread reads
  // it.
  std::atomic<uint16_t> port{0};
  TunnelResponder responder([&port](int index, const std::string&) -> std::string {
    if (index == 0) return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n\r\n";
    // Credentials go to this host only.
    if (index == 1) return "HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n";
    if (index == 2) return "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.3:" + std::to_string(port) + "/c\r\n\r\n";
    return "";
  });
  port = responder.port();
  ASSERT_TRUE(responder.secondUp());
  TunnelHarness h;
  rtsptest::RegisterComponent(FCC("auth"), FCC("http"), FCC("test"), &FakeAuth_Dispatch);
  ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0);
  ASSERT_NE(h.Request(kRTSPMethodOptions, responder.URL()), nullptr);
  const auto gets = responder.Heads("GET");
  // The refused GET, the one with credentials, the one for /b and the one at the other host, which
  // gets the 200.
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_EQ(rtsptest::HeaderValue(gets[0].head, "Authorization"), "");
  EXPECT_EQ(rtsptest::HeaderValue(gets[1].head, "Authorization"), "Basic dGVzdDpwdw==");
  EXPECT_EQ(rtsptest::HeaderValue(gets[2].head, "Authorization"), "Basic dGVzdDpwdw==");  // same host
  EXPECT_EQ(gets[3].address, "127.0.0.3");
  EXPECT_EQ(rtsptest::HeaderValue(gets[3].head, "Authorization"), "") << "credentials followed another host";
  // Only the 401 led to a question. Following the redirects used the line already known or left it
  // out, without asking the component again.
  ASSERT_EQ(gAuthCalls.size(), 1u);
  EXPECT_EQ(gAuthCalls[0].host, "127.0.0.1");
  EXPECT_EQ(gAuthCalls[0].path, "/a");
  EXPECT_EQ(gAuthCalls[0].method, "GET");
  // The component gets the whole header line with its name but without the line end.
  EXPECT_EQ(gAuthCalls[0].challenge, "WWW-Authenticate: Basic realm=\"t\"");
  EXPECT_EQ(gAuthCalls[0].retry, 0u);
}

TEST_F(TunnelTest, CredentialsGoOnEveryRequestAndRefusalsAreCapped) {
  // The first round refuses once and then accepts. The second refuses each GET, so the client has
  // to give up by itself.
  for (bool always : {false, true}) {
    gAuthCalls.clear();
    TunnelResponder responder([always](int index, const std::string&) -> std::string {
      if (index == 0 || always) return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n\r\n";
      return "";
    });
    TunnelHarness h;
    rtsptest::RegisterComponent(FCC("auth"), FCC("http"), FCC("test"), &FakeAuth_Dispatch);
    if (!always) {
      ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0);
      ASSERT_NE(h.Request(kRTSPMethodOptions, responder.URL()), nullptr);
      const auto posts = responder.Heads("POST");
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(rtsptest::HeaderValue(posts[0].head, "Authorization"), "Basic dGVzdDpwdw==");
      ASSERT_EQ(gAuthCalls.size(), 2u);  // the 401, then afresh for the POST
      EXPECT_EQ(gAuthCalls[1].method, "POST");
      EXPECT_EQ(gAuthCalls[1].retry, 0u);
      continue;
    }
    RTSPTransportConfig config{kNetTypeHTTP, responder.port(), {0, 0}};
    RTSPEngine_SetTransportConfig(h.engine, &config);
    ASSERT_EQ(RTSPEngine_Connect(h.engine, responder.URL().c_str(), 0x10001), kErrNone);
    const rtsptest::Event* e = nullptr;
    ASSERT_TRUE(h.Drive([&] { return (e = h.Find(kRTSPEventError)) != nullptr; }));
    EXPECT_EQ(e->error, 401);
    // The first GET and one for each restart allowed. The last refusal is reported, not passed on
    // to the component, so there is one call fewer than there are GETs.
    EXPECT_EQ(responder.Heads("GET").size(), size_t(kHTTPTunnelMaxAuthRestarts + 1));
    ASSERT_EQ(gAuthCalls.size(), size_t(kHTTPTunnelMaxAuthRestarts));
    EXPECT_EQ(gAuthCalls[1].retry, 1u) << "refused credentials are asked again";
  }
}

// A 401 as in the tests above, but with no component registered that could supply credentials, so
// the first refusal is final.
TEST_F(TunnelTest, WithoutAnAuthenticationComponentA401IsReported) {
  TunnelResponder responder([](int, const std::string&) {
    return std::string("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"t\", nonce=\"1\"\r\n\r\n");
  });
  TunnelHarness h;
  RTSPTransportConfig config{kNetTypeHTTP, responder.port(), {0, 0}};
  RTSPEngine_SetTransportConfig(h.engine, &config);
  ASSERT_EQ(RTSPEngine_Connect(h.engine, responder.URL().c_str(), 0x10001), kErrNone);
  const rtsptest::Event* e = nullptr;
  ASSERT_TRUE(h.Drive([&] { return (e = h.Find(kRTSPEventError)) != nullptr; }));
  EXPECT_EQ(e->error, 401);
  EXPECT_EQ(responder.Heads("GET").size(), 1u);
}

// With every log of the tunnel on, the heads and data are logged, but
// neither the credentials nor the session cookie are.
TEST_F(TunnelTest, LogsShowNoCredentialsOrCookie) {
  for (const char* key : {"lms_http_log", "lms_http_log_verbose", "lms_http_log_alldatain", "lms_http_log_alldataout"})
    lmstest::Host().SetDebugKey(key, "1");
  gAuthCalls.clear();
  std::string cookie;
  {
    TunnelResponder responder([](int index, const std::string&) -> std::string {
      return index == 0 ? "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n\r\n" : "";
    });
    TunnelHarness h;
    rtsptest::RegisterComponent(FCC("auth"), FCC("http"), FCC("test"), &FakeAuth_Dispatch);
    ASSERT_EQ(h.ConnectTunnel(responder.URL(), responder.port()), 0);
    // The RTSP request carries the credential as well, so the text also passes through the data
    // logs and not only through the HTTP heads.
    ASSERT_NE(h.Request(kRTSPMethodOptions, responder.URL(), "Authorization: Basic dGVzdDpwdw==\r\n"), nullptr);
    // Read while the responder still exists. The last GET is the one that opened the tunnel after
    // the 401.
    cookie = rtsptest::HeaderValue(responder.Heads("GET").back().head, "x-sessioncookie");
  }  // the tunnel closes and writes its log out
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.root()))
    if (entry.is_regular_file() && entry.path().string().find("LMSLogs") != std::string::npos)
      logs += peers::ReadFile(entry.path().string());
  // The checks for missing secrets would pass on empty logs. This one and the two for the header
  // names show that the heads were logged and just the values left out.
  ASSERT_NE(logs.find("HTTPNetwork_HandleResponseHeader"), std::string::npos) << "nothing was logged";
  EXPECT_NE(logs.find("x-sessioncookie"), std::string::npos);
  EXPECT_NE(logs.find("Authorization: Basic"), std::string::npos);
  EXPECT_EQ(logs.find("dGVzdDpwdw=="), std::string::npos) << "a credential was logged";
  ASSERT_EQ(cookie.size(), 22u);
  EXPECT_EQ(logs.find(cookie), std::string::npos) << "the session cookie was logged";
  for (const char* key : {"lms_http_log", "lms_http_log_verbose", "lms_http_log_alldatain", "lms_http_log_alldataout"})
    lmstest::Host().SetDebugKey(key, nullptr);
}

}  // namespace

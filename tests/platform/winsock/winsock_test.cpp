// The WinSock stand-in on real loopback sockets.
#include "platform/winsock/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ws = lms::ws;
using namespace std::chrono_literals;

namespace {

// One message as the window procedure saw it. The window handle is left out because the fixture
// creates a single window.
struct Received {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Filled by RecordingProc and read by the tests. It needs no lock, because the procedure runs
// inside DispatchMessageA on the same thread that pumps and checks.
std::vector<Received> gReceived;

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The messages the tests ask for (0x401, 0x402, 0xA205) all lie at or above WM_USER, 0x400.
  // Creation and other system messages fall through to the default procedure and so never disturb
  // the counts.
  if (message >= WM_USER) {
    gReceived.push_back({message, wParam, lParam});
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// A loopback listener made with plain POSIX calls.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // The address is zeroed, so bind sees port 0 and the kernel picks a free port, which getsockname
  // then reads back. The checks are EXPECT, since a fatal ASSERT returns from the function and
  // cannot be used in a constructor.
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A port on which nothing listens (bound once, then released).
uint16_t ClosedPort() {
  Listener l;
  return l.port;
}

ws::SockAddrIn Loopback(uint16_t port, uint32_t host = 0x7F000001) {
  ws::SockAddrIn a{};
  a.sin_family = ws::AF_INET_;
  a.sin_port = ws::HostToNet16(port);
  a.sin_addr.s_addr = ws::HostToNet32(host);
  return a;
}
const ws::SockAddr* AsAddr(const ws::SockAddrIn& a) { return reinterpret_cast<const ws::SockAddr*>(&a); }

class WinSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::WSAData data;
    ASSERT_EQ(ws::WSAStartup(ws::MakeWord(1, 1), &data), 0);
    ASSERT_EQ(data.wVersion, 0x0101);
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "WinSockTestWindow";
    RegisterClassA(&wc);
    window = CreateWindowExA(0, "WinSockTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // Must come last, so that entries left by an earlier test or recorded during window creation
    // do not count towards this test.
    gReceived.clear();
  }
  // The window goes before its class, since a class with a live window cannot be unregistered.
  // Timeout, resolver and injected failures outlive a test body, so they are put back here;
  // WSACleanup balances SetUp, which lets the startup test find a count of zero whatever the test
  // order.
  void TearDown() override {
    DestroyWindow(window);
    UnregisterClassA("WinSockTestWindow", nullptr);
    ws::testing::SetConnectTimeout(21000ms);
    ws::testing::SetResolver(nullptr);
    ws::testing::ClearFailures();
    ws::WSACleanup();
  }

  // Pumps the thread's queue until `count` messages arrived or the
  // deadline passed (the deadline only guards against a hang).
  void PumpUntil(size_t count, std::chrono::milliseconds deadline = 5000ms) {
    // Reaching the deadline is not reported, so callers check gReceived.size() themselves. Tests
    // that expect silence pass a short deadline and wait it out in full.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (gReceived.size() < count && std::chrono::steady_clock::now() < end) {
      MSG msg;
      // PeekMessageA returns at once when the queue is empty, so the deadline is still looked at
      // about every millisecond. A blocking fetch would hang if the message never came.
      if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // Selecting a socket also makes it non-blocking: connect then returns at once and its outcome
  // arrives as message 0xA205. Sockets made directly with ws::socket stay blocking until FIONBIO
  // is set.
  ws::SOCKET SelectedStream() {
    ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
    EXPECT_NE(s, ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAAsyncSelect(s, window, 0xA205, ws::FD_CONNECT), 0);
    return s;
  }

  HWND window = nullptr;
};

TEST_F(WinSockTest, ConnectCompletionArrivesAsOneMessageWhenPumped) {
  Listener listener;
  // Taken while the listener still holds its own port, so the two cases cannot end up with the
  // same number.
  const uint16_t closed = ClosedPort();
  struct Case {
    uint16_t port;
    int error;
  } cases[] = {{listener.port, 0}, {closed, ws::WSAECONNREFUSED}};
  for (const Case& c : cases) {
    // The previous case left one message behind, which would satisfy PumpUntil(1) immediately.
    gReceived.clear();
    ws::SOCKET s = SelectedStream();
    // Nothing is reported before connect.
    PumpUntil(1, 50ms);
    EXPECT_TRUE(gReceived.empty());
    auto to = Loopback(c.port);
    EXPECT_EQ(ws::connect(s, AsAddr(to), sizeof to), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    // Time enough for a loopback connect to finish in the background; the result must still wait
    // until the thread pumps.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gReceived.empty()) << "delivered without pumping";
    PumpUntil(1);
    ASSERT_EQ(gReceived.size(), 1u) << c.port;
    EXPECT_EQ(gReceived[0].message, 0xA205u);
    EXPECT_EQ(gReceived[0].wParam, s);
    // lParam carries the event in its low word and the error in its high word. A refused connect
    // therefore has FD_CONNECT below and 10061 above, a successful one 0 above.
    EXPECT_EQ(ws::SelectEvent(gReceived[0].lParam), ws::FD_CONNECT);
    EXPECT_EQ(ws::SelectError(gReceived[0].lParam), c.error);
    // Asks for a second message, because asking for one would return at once with the message
    // already recorded.
    PumpUntil(2, 50ms);
    EXPECT_EQ(gReceived.size(), 1u) << "exactly one FD_CONNECT";
    EXPECT_EQ(ws::closesocket(s), 0);
  }
}

TEST_F(WinSockTest, ConnectPastTheTimeoutReports10060) {
  // A listener with a full backlog that never accepts: further SYNs are
  // dropped and the connects stay pending.
  Listener listener(0);
  // Far below the 5000 ms that PumpUntil allows, so the timeouts are reported before the pump
  // gives up.
  ws::testing::SetConnectTimeout(200ms);
  std::vector<ws::SOCKET> sockets;
  for (int i = 0; i < 3; ++i) {
    ws::SOCKET s = SelectedStream();
    auto to = Loopback(listener.port);
    ws::connect(s, AsAddr(to), sizeof to);
    sockets.push_back(s);
  }
  PumpUntil(3);
  ASSERT_EQ(gReceived.size(), 3u);
  int timedOut = 0;
  // Each comparison adds 0 or 1. Even with backlog 0 the kernel may queue a connection or so, and
  // those connects report 0; hence at least one timeout is required rather than three, while each
  // socket must still report.
  for (auto& r : gReceived) timedOut += ws::SelectError(r.lParam) == ws::WSAETIMEDOUT;
  EXPECT_GE(timedOut, 1);
  for (auto s : sockets) ws::closesocket(s);
}

TEST_F(WinSockTest, ClosedSocketGetsNoCompletionAndAnyAddressIsRefused) {
  Listener listener(0);
  ws::testing::SetConnectTimeout(100ms);
  ws::SOCKET s = SelectedStream();
  // Host 0 is 0.0.0.0. It is turned down inside the call with its own error, not with
  // WSAEWOULDBLOCK, so no connect is left pending.
  auto any = Loopback(listener.port, 0);
  EXPECT_EQ(ws::connect(s, AsAddr(any), sizeof any), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEADDRNOTAVAIL);
  ws::closesocket(s);
  // Three times the 100 ms connect timeout, so a late timeout message for the closed socket would
  // show up here.
  PumpUntil(1, 300ms);
  EXPECT_TRUE(gReceived.empty());
}

TEST_F(WinSockTest, SocketHandlesAreNeverZeroDescriptorsOrReused) {
  std::set<ws::SOCKET> seen;
  for (int i = 0; i < 20; ++i) {
    // Stream and datagram sockets alternate, and each is closed before the next is opened. POSIX
    // would hand out the same lowest descriptor again, which is exactly the reuse the set would
    // catch.
    ws::SOCKET s = ws::socket(ws::AF_INET_, i % 2 ? ws::SOCK_DGRAM_ : ws::SOCK_STREAM_, 0);
    ASSERT_NE(s, ws::INVALID_SOCKET);
    EXPECT_NE(s, 0u);
    // Keeps handles clear of the small numbers that ordinary descriptors have.
    EXPECT_GE(s, 0x100u);
    EXPECT_TRUE(seen.insert(s).second);
    ws::closesocket(s);
  }
  char byte = 0;
  // The smallest handle seen, closed by now, must be reported as no socket and not reach some
  // newer one.
  EXPECT_EQ(ws::send(*seen.begin(), &byte, 1, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
  // Zero is a valid descriptor in POSIX, usually standard input, but must never be accepted as a
  // socket handle.
  EXPECT_EQ(ws::send(0, &byte, 1, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
}

TEST(WinSockErrors, ErrnoAndLookupTables) {
  // The flag matters for EPIPE: 10058 when the socket was shut down locally, 10054 when the peer
  // is gone. EAGAIN and EINPROGRESS both become 10035, since WinSock has one code for an operation
  // that would block.
  struct {
    int err;
    bool shut;
    int wsa;
  } table[] = {
      {EAGAIN, false, 10035},      {EINPROGRESS, false, 10035},  {EALREADY, false, 10037},
      {ENOTSOCK, false, 10038},    {EMSGSIZE, false, 10040},     {ENOPROTOOPT, false, 10042},
      {EAFNOSUPPORT, false, 10047}, {EADDRINUSE, false, 10048},  {EADDRNOTAVAIL, false, 10049},
      {ENETDOWN, false, 10050},    {ENETUNREACH, false, 10051},  {ECONNABORTED, false, 10053},
      {ECONNRESET, false, 10054},  {EPIPE, false, 10054},        {EPIPE, true, 10058},
      {ENOBUFS, false, 10055},     {EISCONN, false, 10056},      {ENOTCONN, false, 10057},
      {ETIMEDOUT, false, 10060},   {ECONNREFUSED, false, 10061}, {EHOSTUNREACH, false, 10065},
      {EINVAL, false, 10022},      {EFAULT, false, 10014},       {EACCES, false, 10013},
      {EMFILE, false, 10024},
  };
  for (auto& row : table) EXPECT_EQ(ws::testing::ErrorFromErrno(row.err, row.shut), row.wsa) << row.err;
  // Lookup failures have their own number range, so they go through a separate function from errno
  // values.
  EXPECT_EQ(ws::testing::ErrorFromLookup(EAI_NONAME), 11001);
  EXPECT_EQ(ws::testing::ErrorFromLookup(EAI_AGAIN), 11002);
  EXPECT_EQ(ws::testing::ErrorFromLookup(EAI_FAIL), 11003);
  EXPECT_EQ(ws::testing::ErrorFromLookup(EAI_NODATA), 11004);
}

// A plain TEST, because the fixture's SetUp would already have called WSAStartup. The error must
// be readable even though the library is not started.
TEST(WinSockStartup, CallsBeforeStartupAnswer10093) {
  ASSERT_EQ(ws::testing::StartupCount(), 0);
  EXPECT_EQ(ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
  EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
}

TEST_F(WinSockTest, EmptyDatagramReadsAsOneByteAvailableThenTheNextArrives) {
  ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_DGRAM_, 0);
  // Port 0 lets the system choose; getsockname below supplies the real port that the sender needs.
  auto local = Loopback(0);
  ASSERT_EQ(ws::bind(s, AsAddr(local), sizeof local), 0);
  ws::SockAddrIn bound{};
  int len = sizeof bound;
  ASSERT_EQ(ws::getsockname(s, reinterpret_cast<ws::SockAddr*>(&bound), &len), 0);
  std::uint32_t nonBlocking = 1;  // a lost datagram fails the test instead of hanging it
  ASSERT_EQ(ws::ioctlsocket(s, ws::FIONBIO_, &nonBlocking), 0);
  ws::SOCKET out = ws::socket(ws::AF_INET_, ws::SOCK_DGRAM_, 0);
  // Zero is success here: an empty datagram is sent and takes its own place in the queue ahead of
  // "abc".
  EXPECT_EQ(ws::sendto(out, "", 0, 0, AsAddr(bound), sizeof bound), 0);
  EXPECT_EQ(ws::sendto(out, "abc", 3, 0, AsAddr(bound), sizeof bound), 3);
  std::uint32_t avail = 0;
  // Polls for about a second at most, until the first datagram shows.
  for (int i = 0; i < 1000 && avail == 0; ++i) {
    ASSERT_EQ(ws::ioctlsocket(s, ws::FIONREAD_, &avail), 0);
    if (!avail) std::this_thread::sleep_for(1ms);
  }
  // The true size is 0, but that answer would look the same as an empty queue, so a caller that
  // polls before reading would never fetch the datagram.
  EXPECT_EQ(avail, 1u);
  char buf[16];
  ws::SockAddrIn from{};
  // Too little room for the sender's address: refused, and the datagram
  // stays queued.
  int fromLen = 8;
  EXPECT_EQ(ws::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<ws::SockAddr*>(&from), &fromLen), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
  // The length goes in as the room available, so it has to be raised from 8 to the full structure
  // before trying again.
  fromLen = sizeof from;
  // A result of 0 shows that the refused call did not consume the empty datagram; otherwise this
  // read would return the 3 bytes of "abc".
  EXPECT_EQ(ws::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<ws::SockAddr*>(&from), &fromLen), 0);
  EXPECT_EQ(ws::NetToHost32(from.sin_addr.s_addr), 0x7F000001u);
  ASSERT_EQ(ws::ioctlsocket(s, ws::FIONREAD_, &avail), 0);
  EXPECT_EQ(avail, 3u);
  // The sender's address is optional, and both pointers are null together.
  EXPECT_EQ(ws::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 3);
  ws::closesocket(s);
  ws::closesocket(out);
}

TEST_F(WinSockTest, OptionsInterfaceListAndAddresses) {
  ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_DGRAM_, 0);
  int size = 51200;
  ASSERT_EQ(ws::setsockopt(s, ws::SOL_SOCKET_, ws::SO_RCVBUF_, reinterpret_cast<char*>(&size), 4), 0);
  int back = 0, backLen = 4;
  ASSERT_EQ(ws::getsockopt(s, ws::SOL_SOCKET_, ws::SO_RCVBUF_, reinterpret_cast<char*>(&back), &backLen), 0);
  // Linux stores and reports twice the requested buffer size, so the plain value must be given
  // back here, not the kernel's 102400.
  EXPECT_EQ(back, 51200);
  // Makes the next receive-buffer call fail with the given code, although the same call has just
  // succeeded.
  ws::testing::FailNext(ws::testing::Call::SetRcvBuf, ws::WSAENOBUFS);
  EXPECT_EQ(ws::setsockopt(s, ws::SOL_SOCKET_, ws::SO_RCVBUF_, reinterpret_cast<char*>(&size), 4),
            ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOBUFS);
  EXPECT_EQ(ws::setsockopt(s, 0x1234, 1, reinterpret_cast<char*>(&size), 4), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOPROTOOPT);

  ws::InterfaceInfo list[32];
  DWORD returned = 0;
  ASSERT_EQ(ws::WSAIoctl(s, ws::SIO_GET_INTERFACE_LIST_, nullptr, 0, list, sizeof list, &returned, nullptr, nullptr),
            0);
  // One entry is 76 bytes: 4 of flags and three addresses of 24. The byte count must be a whole
  // number of entries, and dividing it by 76 gives the bound for the loop below.
  ASSERT_EQ(returned % 76, 0u);
  bool loopback = false;
  for (DWORD i = 0; i < returned / 76; ++i)
    if (ws::NetToHost32(list[i].iiAddress.address.sin_addr.s_addr) == 0x7F000001)
      loopback = (list[i].iiFlags & ws::IFF_LOOPBACK_) && (list[i].iiFlags & ws::IFF_UP_);
  EXPECT_TRUE(loopback);
  // Ten bytes cannot hold even one entry, so the call fails instead of returning a cut-off list.
  EXPECT_EQ(ws::WSAIoctl(s, ws::SIO_GET_INTERFACE_LIST_, nullptr, 0, list, 10, &returned, nullptr, nullptr),
            ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
  ws::closesocket(s);

  // A well-formed address, yet its value has all bits set and equals the error value, so callers
  // cannot tell it from a parse failure.
  EXPECT_EQ(ws::inet_addr("255.255.255.255"), ws::INADDR_NONE_);
  EXPECT_EQ(ws::inet_addr("not an address"), ws::INADDR_NONE_);
  EXPECT_EQ(ws::inet_addr("127.0.0.5"), ws::HostToNet32(0x7F000005));
}

TEST_F(WinSockTest, SendToAClosedPeerFailsWithoutSignal) {
  Listener listener;
  ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
  auto to = Loopback(listener.port);
  ASSERT_EQ(ws::connect(s, AsAddr(to), sizeof to), 0);  // not selected: a blocking connect
  int peer = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Unread data at close makes the peer reset the connection.
  ::send(peer, "x", 1, 0);
  std::this_thread::sleep_for(10ms);
  ::close(peer);
  std::this_thread::sleep_for(10ms);
  char block[4096] = {};
  int result = 0;
  // The first sends may succeed, since the kernel accepts data before it learns that the peer is
  // gone. The loop stops at the first error and is bounded at 100 blocks, 409600 bytes. A plain
  // POSIX send on a broken connection raises SIGPIPE, which would end the test process here.
  for (int i = 0; i < 100 && result != ws::SOCKET_ERROR; ++i) result = ws::send(s, block, sizeof block, 0);
  EXPECT_EQ(result, ws::SOCKET_ERROR);
  EXPECT_TRUE(ws::WSAGetLastError() == ws::WSAECONNRESET || ws::WSAGetLastError() == ws::WSAECONNABORTED);
  ws::closesocket(s);
}

// SIO_TCP_INFO tells the bytes a peer has not acknowledged: those waiting
// while it does not read, none once it has read them. Datagram sockets and
// a short answer buffer are refused.
TEST_F(WinSockTest, TcpInfoTellsTheBytesInFlight) {
  Listener listener;
  // Set on the listener before connecting, because accepted sockets inherit it. The small window
  // makes the sender's data pile up soon.
  const int small = 4096;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
  auto to = Loopback(listener.port);
  ASSERT_EQ(ws::connect(s, AsAddr(to), sizeof to), 0);
  int peer = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  auto inFlight = [&] {
    // Starts from a nonzero value, so that a zero result has to come from the call and not from an
    // untouched structure.
    ws::TcpInfo info{12345};
    DWORD returned = 0;
    EXPECT_EQ(ws::WSAIoctl(s, ws::SIO_TCP_INFO_, nullptr, 0, &info, sizeof info, &returned, nullptr, nullptr), 0);
    EXPECT_EQ(returned, sizeof info);
    return info.bytesInFlight;
  };
  EXPECT_EQ(inFlight(), 0u);
  std::uint32_t on = 1;
  // Without this the filling loop below would block forever once the buffers are full, as nobody
  // is reading yet.
  ASSERT_EQ(ws::ioctlsocket(s, ws::FIONBIO_, &on), 0);
  std::vector<char> block(65536, 'b');
  size_t sent = 0;
  // A send may take only part of the block, so the accepted counts are summed. The loop ends when
  // send returns SOCKET_ERROR.
  for (int n; (n = ws::send(s, block.data(), int(block.size()), 0)) > 0;) sent += size_t(n);
  ASSERT_GT(sent, 0u);
  EXPECT_GT(inFlight(), 0u);
  size_t got = 0;
  char buffer[65536];
  // Reads exactly as much as was accepted; one recv may return any smaller part of it.
  while (got < sent) {
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  // Acknowledgements arrive some time after the peer has read, so the count is polled for up to
  // two seconds.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (inFlight() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(inFlight(), 0u);

  ws::TcpInfo info{};
  DWORD returned = 0;
  EXPECT_EQ(ws::WSAIoctl(s, ws::SIO_TCP_INFO_, nullptr, 0, &info, 2, &returned, nullptr, nullptr), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
  ws::SOCKET d = ws::socket(ws::AF_INET_, ws::SOCK_DGRAM_, 0);
  EXPECT_EQ(ws::WSAIoctl(d, ws::SIO_TCP_INFO_, nullptr, 0, &info, sizeof info, &returned, nullptr, nullptr),
            ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
  ws::closesocket(d);
  ws::closesocket(s);
  ::close(peer);
}

// ---------------------------------------------------------------------------
// A resolver that answers from a table and can hold its answers back.
class TableResolver : public ws::Resolver {
 public:
  // A result holds an error code, a name and addresses in network order. "media.test" has two
  // addresses to exercise the list, "long.test" succeeds with a 2000-character name that cannot
  // fit the caller's buffer, and other names are not found.
  Result ByName(std::string_view name) override {
    Hold();
    if (name == "media.test") return {0, "media.test", {ws::HostToNet32(0x7F000007), ws::HostToNet32(0x7F000008)}};
    if (name == "long.test") return {0, std::string(2000, 'a'), {ws::HostToNet32(0x7F000001)}};
    return {ws::WSAHOST_NOT_FOUND, {}, {}};
  }
  Result ByAddr(std::uint32_t a) override {
    Hold();
    return {0, "back.test", {a}};
  }
  // Has to be called before the lookup starts, otherwise the answer may already be out.
  void Block() {
    std::lock_guard g(m);
    blocked = true;
  }
  // Wakes all waiters, as more than one lookup may be held.
  void Release() {
    std::lock_guard g(m);
    blocked = false;
    cv.notify_all();
  }

 private:
  // The condition is tested before waiting, so lookups pass straight through when not blocked, and
  // a spurious wake-up goes back to waiting.
  void Hold() {
    std::unique_lock g(m);
    cv.wait(g, [&] { return !blocked; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool blocked = false;
};

TEST_F(WinSockTest, LookupsCompleteThroughTheQueue) {
  auto resolver = std::make_shared<TableResolver>();
  ws::testing::SetResolver(resolver);
  // The buffer is read as a HostEnt, which contains pointers, so a plain char array would not be
  // aligned enough.
  alignas(8) char buf[ws::MAXGETHOSTSTRUCT];
  HANDLE h = ws::WSAAsyncGetHostByName(window, 0x402, "media.test", buf, sizeof buf);
  ASSERT_NE(h, nullptr);
  PumpUntil(1);
  ASSERT_EQ(gReceived.size(), 1u);
  // The handle comes back in wParam, which is how a caller matches a completion to its request.
  EXPECT_EQ(gReceived[0].wParam, reinterpret_cast<WPARAM>(h));
  EXPECT_EQ(ws::SelectError(gReceived[0].lParam), 0);
  auto* ent = reinterpret_cast<ws::HostEnt*>(buf);
  EXPECT_STREQ(ent->h_name, "media.test");
  ASSERT_NE(ent->h_addr_list[0], nullptr);
  std::uint32_t first;
  // Copied bytewise, because the list holds char pointers with no promise of alignment for a
  // 32-bit read.
  std::memcpy(&first, ent->h_addr_list[0], 4);
  EXPECT_EQ(ws::NetToHost32(first), 0x7F000007u);
  EXPECT_NE(ent->h_addr_list[1], nullptr);
  // Two addresses from the table, then the null that ends the list.
  EXPECT_EQ(ent->h_addr_list[2], nullptr);
  // Already delivered: the cancel says so.
  EXPECT_EQ(ws::WSACancelAsyncRequest(h), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);

  struct {
    const char* name;
    int error;
  } failures[] = {{"missing.test", ws::WSAHOST_NOT_FOUND}, {"long.test", ws::WSAENOBUFS}};
  for (auto& f : failures) {
    gReceived.clear();
    // The same buffer can be used again because each lookup is awaited before the next begins.
    ASSERT_NE(ws::WSAAsyncGetHostByName(window, 0x402, f.name, buf, sizeof buf), nullptr);
    PumpUntil(1);
    ASSERT_EQ(gReceived.size(), 1u);
    EXPECT_EQ(ws::SelectError(gReceived[0].lParam), f.error) << f.name;
  }

  gReceived.clear();
  std::uint32_t addr = ws::HostToNet32(0x7F000009);
  ASSERT_NE(ws::WSAAsyncGetHostByAddr(window, 0x401, reinterpret_cast<char*>(&addr), 4, ws::AF_INET_, buf,
                                      sizeof buf),
            nullptr);
  PumpUntil(1);
  ASSERT_EQ(gReceived.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<ws::HostEnt*>(buf)->h_name, "back.test");
}

TEST_F(WinSockTest, CancelledLookupNeverWritesNorPosts) {
  auto resolver = std::make_shared<TableResolver>();
  ws::testing::SetResolver(resolver);
  // Holding the answer first guarantees that the request is still open when the cancel arrives.
  resolver->Block();
  alignas(8) char buf[ws::MAXGETHOSTSTRUCT];
  // A known pattern, so that any byte written by the cancelled lookup is visible at the end.
  std::memset(buf, 0x5A, sizeof buf);
  HANDLE h = ws::WSAAsyncGetHostByName(window, 0x402, "media.test", buf, sizeof buf);
  ASSERT_NE(h, nullptr);
  std::this_thread::sleep_for(10ms);  // let a worker pick it up (either way the cancel must hold)
  EXPECT_EQ(ws::WSACancelAsyncRequest(h), 0);
  resolver->Release();
  // A later look-up completing shows the worker finished the cancelled one.
  alignas(8) char other[ws::MAXGETHOSTSTRUCT];
  ASSERT_NE(ws::WSAAsyncGetHostByName(window, 0x402, "media.test", other, sizeof other), nullptr);
  PumpUntil(1);
  // Gives a wrongly posted message from the cancelled request time to turn up as a second entry.
  PumpUntil(2, 100ms);
  ASSERT_EQ(gReceived.size(), 1u);
  EXPECT_NE(gReceived[0].wParam, reinterpret_cast<WPARAM>(h));
  for (char c : buf) ASSERT_EQ(c, 0x5A);
}

}  // namespace

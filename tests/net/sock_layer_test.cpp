// The WinSock layer over the stand-in, on real loopback sockets.
#include "net/sock_layer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_env.h"
#include "tests/support/loopback.h"

namespace ws = lms::ws;
using namespace std::chrono_literals;

namespace {

// Listeners on 127.0.0.1 (a receive buffer size other than 0 is set
// before listening).
using Listener = lmstest::LoopbackListener;

// Takes the address in host order. The result of NetAddress_Set is not checked, because a full
// record is always large enough when there is no name.
NetAddress Address(uint16_t port, uint32_t ipv4) {
  NetAddress a{};
  NetAddress_Set(&a, sizeof a, kNetTypeTCP, port, ipv4, nullptr);
  return a;
}

// Collects what the layer reports for one socket. Its address is the refcon, so the object must
// stay in place for as long as the request can still receive events.
struct Events {
  std::vector<std::pair<int, int>> got;  // event, error
  static void Proc(int32_t event, int32_t error, void* refcon) {
    static_cast<Events*>(refcon)->got.push_back({event, error});
  }
};

class SockLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SockLayer_Open(&window_), 0); }
  void TearDown() override {
    ws::testing::SetResolver(nullptr);
    ws::testing::ClearFailures();
    ws::testing::SetLocalAddresses({});
    EXPECT_EQ(SockLayer_Close(window_), 0);
    EXPECT_EQ(SockLayer_OpenCount(), 0u);
  }
  // Callbacks run only while the window is pumped, so this alternates pumping with short sleeps.
  // Running out of time is not reported, and callers must check the outcome themselves. A
  // condition that is always false simply pumps for the given time, which is how the tests look
  // for events that should not come.
  template <typename Pred>
  void PumpUntil(Pred done, std::chrono::milliseconds deadline = 5000ms) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
      SockLayer_Pump(window_);
      std::this_thread::sleep_for(1ms);
    }
  }
  // A connected pair: the layer's socket and the peer's descriptor.
  void Connect(const Listener& l, SockHandle* s, int* peer, Events* events) {
    SockRequest* request = nullptr;
    NetAddress local = Address(0, 0x7F000001);
    // Local port 0 lets the system choose a free one.
    ASSERT_EQ(SockLayer_OpenTCPSocket(&local, s, window_, &request, Events::Proc, events), 0);
    NetAddress remote = Address(l.port(), 0x7F000001);
    // A result of 0 means only that the attempt has begun. Whether it worked arrives later as an
    // event.
    ASSERT_EQ(SockLayer_Connect(*s, &remote), 0);
    PumpUntil([&] { return !events->got.empty(); });
    ASSERT_EQ(events->got.size(), 1u);
    // Event 16 is the connect event, and the 0 beside it means success.
    ASSERT_EQ(events->got[0], std::make_pair(16, 0));
    *peer = ::accept(l.fd(), nullptr, nullptr);
    ASSERT_GE(*peer, 0);
    // Kept so that CloseAll can remove it. The socket and the peer's descriptor remain the test's
    // to close.
    requests_.push_back(request);
  }
  // Removes requests only; it closes no sockets.
  void CloseAll() {
    for (auto* r : requests_) SockLayer_RemoveRequest(r);
    requests_.clear();
  }

  lmstest::HostEnvironment env_;
  HWND window_ = nullptr;
  std::vector<SockRequest*> requests_;
};

TEST(SockLayerOpen, StartsOnceCleansUpOnceAndRecoversFromAFailedFirstOpen) {
  lmstest::HostEnvironment env;
  ws::testing::SetGrantedVersion(0x0202);
  HWND w = nullptr;
  EXPECT_EQ(SockLayer_Open(&w), ws::WSAVERNOTSUPPORTED);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(ws::testing::StartupCount(), 0);
  EXPECT_EQ(SockLayer_OpenCount(), 0u);
  ws::testing::SetGrantedVersion(0x0101);

  HWND windows[3] = {};
  for (HWND& window : windows) ASSERT_EQ(SockLayer_Open(&window), 0);
  // Three opens share one startup, though each gets a window of its own.
  EXPECT_EQ(ws::testing::StartupCount(), 1);
  EXPECT_NE(windows[0], windows[1]);
  EXPECT_NE(windows[1], windows[2]);
  for (HWND window : windows) EXPECT_EQ(SockLayer_Close(window), 0);
  EXPECT_EQ(ws::testing::StartupCount(), 0);
  // The last close also unregisters the window class, so creating a window of that class must now
  // fail.
  EXPECT_EQ(CreateWindowExA(0, "LMStreamingWS", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr)
      << "the class is gone";
}

TEST_F(SockLayerTest, ConnectEventsReachTheirOwnRequest) {
  Listener listener;
  uint16_t closedPort;
  {
    // This listener exists only to learn a port number. Leaving the scope closes it, and a
    // connection to that port is then refused.
    Listener gone;
    closedPort = gone.port();
  }
  Events ok, refused;
  SockHandle a = 0, b = 0;
  SockRequest *ra = nullptr, *rb = nullptr;
  NetAddress local = Address(0, 0);
  ASSERT_EQ(SockLayer_OpenTCPSocket(&local, &a, window_, &ra, Events::Proc, &ok), 0);
  ASSERT_EQ(SockLayer_OpenTCPSocket(&local, &b, window_, &rb, Events::Proc, &refused), 0);
  // The handle is what tells the two sockets' events apart, as both use the same window.
  EXPECT_NE(ra->handle, rb->handle);
  NetAddress to = Address(listener.port(), 0x7F000001), toClosed = Address(closedPort, 0x7F000001);
  EXPECT_EQ(SockLayer_Connect(a, &to), 0);
  // Starting the attempt succeeds even for the closed port; the refusal comes through the event.
  EXPECT_EQ(SockLayer_Connect(b, &toClosed), 0);
  PumpUntil([&] { return ok.got.size() + refused.got.size() >= 2; });
  // Goes on pumping after both events have come, so that a duplicate would be seen.
  PumpUntil([] { return false; }, 30ms);
  EXPECT_EQ(ok.got, (std::vector<std::pair<int, int>>{{16, 0}}));
  EXPECT_EQ(refused.got, (std::vector<std::pair<int, int>>{{16, ws::WSAECONNREFUSED}}));
  SockLayer_RemoveRequest(ra);
  SockLayer_RemoveRequest(rb);
  EXPECT_EQ(SockLayer_CloseSocket(a, false), 0);
  // This socket never got connected, so closing it with false answers WSAENOTCONN where the
  // connected one gives 0.
  EXPECT_EQ(SockLayer_CloseSocket(b, false), ws::WSAENOTCONN);
}

TEST_F(SockLayerTest, EventIdsAreNeverSharedByLiveRequests) {
  std::vector<std::pair<SockHandle, SockRequest*>> open;
  Events events;
  NetAddress local = Address(0, 0);
  // Uses up every id the layer has, so that the next open must fail.
  for (int i = 0; i < 256; ++i) {
    SockHandle s;
    SockRequest* r;
    ASSERT_EQ(SockLayer_OpenTCPSocket(&local, &s, window_, &r, Events::Proc, &events), 0);
    open.push_back({s, r});
  }
  SockHandle s;
  SockRequest* r;
  EXPECT_EQ(SockLayer_OpenTCPSocket(&local, &s, window_, &r, Events::Proc, &events), ws::WSAENOBUFS);
  // A failed open stores 0 in the caller's handle, although s was not set before.
  EXPECT_EQ(s, 0u);
  // Read before the request is removed, since the request cannot be used after that.
  const uintptr_t freed = open[5].second->handle;
  SockLayer_RemoveRequest(open[5].second);
  SockLayer_CloseSocket(open[5].first, true);
  ASSERT_EQ(SockLayer_OpenTCPSocket(&local, &s, window_, &r, Events::Proc, &events), 0);
  // With 255 requests still live only one id is free, so the new request must receive exactly that
  // one.
  EXPECT_EQ(r->handle, freed);
  open[5] = {s, r};
  // An event for the id from a socket other than the request's is ignored.
  PostMessageA(window_, UINT(kSockRequestSocketEvents + freed), 0x1234, ws::MakeSelectLParam(16, 0));
  PumpUntil([] { return false; }, 20ms);
  EXPECT_TRUE(events.got.empty());
  // Entry 5 was replaced by the reopened socket, so each live pair is released once.
  for (auto& [sock, req] : open) {
    SockLayer_RemoveRequest(req);
    SockLayer_CloseSocket(sock, true);
  }
  EXPECT_EQ(SockLayer_RequestCount(), 0u);
}

TEST_F(SockLayerTest, PartialSendsAreQueuedAndArriveCompleteInOrder) {
  // A small receive buffer here and the small send buffer below keep the connection from taking
  // the whole 1 MiB at once, which is what forces bytes into the queue.
  Listener listener(8, 65536);
  SockHandle s;
  int peer;
  Events events;
  Connect(listener, &s, &peer, &events);
  int small = 16384;
  ws::setsockopt(s, ws::SOL_SOCKET_, ws::SO_SNDBUF_, reinterpret_cast<const char*>(&small), 4);
  // Twelve blocks with empty ones between them, 1 MiB in all.
  std::vector<uint8_t> expected;
  MsgBlock* chain = nullptr;
  MsgBlock** tail = &chain;
  for (int i = 0; i < 24; ++i) {
    // 1048576 / 12 is 87381 with 4 left over. Block 0 takes 87385 bytes, the other even blocks
    // 87381, and the odd ones stay empty.
    const uint32_t size = i % 2 ? 0 : (1u << 20) / 12 + (i == 0 ? (1u << 20) % 12 : 0);
    // An empty block is still allocated with one byte; its length is 0 because wptr is not moved.
    MsgBlock* b = MsgBlock_New(size ? size : 1);
    ASSERT_NE(b, nullptr);
    // The value depends on the position in the whole stream, not in the block. The term with 251
    // keeps the pattern from repeating every 256 bytes, so lost or swapped pieces cannot match by
    // accident.
    for (uint32_t k = 0; k < size; ++k) b->wptr[k] = uint8_t((expected.size() + k) * 7 + (expected.size() + k) / 251);
    expected.insert(expected.end(), b->wptr, b->wptr + size);
    b->wptr += size;
    *tail = b;
    // tail points at the link to fill next, so the first block needs no special case.
    tail = &b->cont;
  }
  ASSERT_EQ(expected.size(), 1u << 20);
  SockSendQueue queue;
  ASSERT_EQ(SockLayer_SendChain(&queue, s, chain), 0);
  // The chain stays the caller's and is freed while bytes are still pending. The queue must
  // therefore hold them independently of the caller's reference.
  MsgBlock_FreeChain(chain);
  EXPECT_GT(queue.Pending(), 0u) << "the socket took everything; the test shows nothing";
  std::vector<uint8_t> received;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);  // a slow reader
    uint8_t buf[65536];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) received.insert(received.end(), buf, buf + n);
  });
  auto end = std::chrono::steady_clock::now() + 10s;
  while (queue.Pending() && std::chrono::steady_clock::now() < end) {
    // Answers 0 also when the socket can take no more for now; Pending tells whether anything is
    // left.
    ASSERT_EQ(SockLayer_FlushSends(&queue, s), 0);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(SockLayer_CloseSocket(s, false), 0);
  // The reader leaves its loop only when the connection ends, so the socket is closed before the
  // join. Only after the join may received be read here.
  reader.join();
  ::close(peer);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a megabyte of bytes.
  EXPECT_TRUE(received == expected) << received.size();
  CloseAll();
}

TEST_F(SockLayerTest, ReceiveAnswersNothingWaitingThenDataThenPeerClosed) {
  Listener listener;
  SockHandle s;
  int peer;
  Events events;
  Connect(listener, &s, &peer, &events);
  uint8_t buf[64];
  // Goes in as the buffer's capacity and comes back as the number of bytes received, so it must be
  // set again before each call.
  uint32_t length = sizeof buf;
  EXPECT_EQ(SockLayer_Receive(s, buf, &length), 0);
  // Nothing waiting is not an error: the result is 0 and the length is 0.
  EXPECT_EQ(length, 0u);
  ::send(peer, "hello", 5, 0);
  ::close(peer);
  std::string got;
  int32_t result = 0;
  for (int i = 0; i < 2000 && result == 0; ++i) {
    length = sizeof buf;
    result = SockLayer_Receive(s, buf, &length);
    got.append(reinterpret_cast<char*>(buf), length);
    if (result == 0 && length == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, "hello");
  // The peer's orderly close is reported as WSAECONNABORTED, because 0 with no bytes already means
  // that nothing has arrived yet.
  EXPECT_EQ(result, ws::WSAECONNABORTED);
  SockLayer_CloseSocket(s, false);
  CloseAll();
}

TEST_F(SockLayerTest, DatagramsEmptyOneDoesNotStallTheNext) {
  SockHandle in, out;
  NetAddress local = Address(0, 0x7F000001);
  ASSERT_EQ(SockLayer_OpenUDPSocket(&local, 1, &in), 0);
  ASSERT_EQ(SockLayer_OpenUDPSocket(&local, 1, &out), 0);
  uint16_t port = 0;
  // The socket was bound to port 0, so the port to send to has to be asked for.
  ASSERT_EQ(SockLayer_SocketPort(in, &port), 0);
  NetAddress to = Address(port, 0x7F000001);
  MsgBlock* a = MsgBlock_New(4);
  MsgBlock* b = MsgBlock_New(4);
  std::memcpy(b->wptr, "data", 4);
  b->wptr += 4;
  // The block holds no bytes, so this sends an empty datagram. The chain remains the caller's,
  // which allows it to be used again for the next one.
  ASSERT_EQ(SockLayer_SendDatagram(out, a, &to), 0);
  a->cont = b;  // two blocks: gathered into one datagram
  ASSERT_EQ(SockLayer_SendDatagram(out, a, &to), 0);
  // Frees b as well, which now hangs from a.
  MsgBlock_FreeChain(a);
  uint8_t buf[16];
  std::vector<std::pair<int32_t, std::string>> got;
  for (int i = 0; i < 2000 && got.size() < 2; ++i) {
    uint32_t length = sizeof buf;
    NetAddress from{};
    int32_t e = SockLayer_ReceiveFrom(in, buf, &length, &from);
    // Result 0 with length 0 means that nothing is waiting. An empty datagram therefore needs an
    // answer of its own, the WSAECONNABORTED expected below, and must be consumed so that the next
    // one can be read.
    if (e == 0 && length == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    EXPECT_EQ(NetAddress_IPv4(&from), 0x7F000001u);
    got.push_back({e, std::string(reinterpret_cast<char*>(buf), length)});
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(int32_t(ws::WSAECONNABORTED), std::string()));
  EXPECT_EQ(got[1], std::make_pair(int32_t(0), std::string("data")));
  SockLayer_CloseSocket(in, true);
  SockLayer_CloseSocket(out, true);
}

TEST_F(SockLayerTest, BufferSizesAndAddressText) {
  SockHandle s;
  NetAddress local = Address(0, 0x7F000001);
  ASSERT_EQ(SockLayer_OpenUDPSocket(&local, 1, &s), 0);
  // Makes the next two attempts to set the size fail, so the layer has to retry. It then answers
  // 51200, whereas a size accepted at once answers 0.
  ws::testing::FailNext(ws::testing::Call::SetRcvBuf, ws::WSAENOBUFS, 2);
  EXPECT_EQ(SockLayer_SetBufferSize(s, kSockDefaultReceiveBuffer, ws::SO_RCVBUF_), 51200);
  EXPECT_EQ(SockLayer_SetBufferSize(s, 1460, ws::SO_RCVBUF_), 0);
  SockLayer_CloseSocket(s, true);

  struct {
    const char* text;
    int32_t result;
    uint32_t address;
  } table[] = {{"127.0.0.5", 0, 0x7F000005}, {"255.255.255.255", ws::WSAEADDRNOTAVAIL, 0},
               {"media.test", ws::WSAEADDRNOTAVAIL, 0}, {"10.1.2.3", 0, 0x0A010203}};
  for (auto& row : table) {
    // Starts at 0 so that the refused rows also show that no address is left behind.
    uint32_t a = 0;
    EXPECT_EQ(SockLayer_ParseIPv4(row.text, &a), row.result) << row.text;
    EXPECT_EQ(a, row.address) << row.text;
  }
  EXPECT_TRUE(SockLayer_IsMulticast(0xE0000001));
  EXPECT_FALSE(SockLayer_IsMulticast(0xF0000001));
}

// Knows a single name and gives every address the same one, so results do not depend on the
// machine's own lookup. Addresses are in network order, as in a host entry, while the callbacks
// below expect them in host order.
class OneNameResolver : public ws::Resolver {
 public:
  Result ByName(std::string_view name) override {
    if (name == "media.test") return {0, "media.test", {ws::HostToNet32(0x7F000007)}};
    return {ws::WSAHOST_NOT_FOUND, {}, {}};
  }
  Result ByAddr(std::uint32_t a) override { return {0, "back.test", {a}}; }
};

TEST_F(SockLayerTest, LookupsCompleteWhenPumpedAndCancelledOnesNeverMatch) {
  ws::testing::SetResolver(std::make_shared<OneNameResolver>());
  struct Got {
    int calls = 0;
    int32_t error = -1;
    uint32_t address = 0;
    std::string name;
  } name, missing, cancelled, reverse;
  // Has no captures, so it can serve as a plain function pointer. Which lookup it belongs to comes
  // only through the refcon.
  auto nameProc = [](int32_t e, uint32_t a, void* r) {
    auto* g = static_cast<Got*>(r);
    ++g->calls;
    g->error = e;
    g->address = a;
  };
  uintptr_t h1, h2, h3, h4;
  ASSERT_EQ(SockLayer_LookupName("media.test", window_, nameProc, &name, &h1), 0);
  ASSERT_EQ(SockLayer_LookupName("other.test", window_, nameProc, &missing, &h2), 0);
  ASSERT_EQ(SockLayer_LookupName("media.test", window_, nameProc, &cancelled, &h3), 0);
  ASSERT_EQ(SockLayer_LookupAddress(
                0x7F000009, window_,
                [](int32_t e, const ws::HostEnt* entry, void* r) {
                  auto* g = static_cast<Got*>(r);
                  ++g->calls;
                  g->error = e;
                  // The entry may be null when a lookup fails, so it is tested before use.
                  if (entry) g->name = entry->h_name;
                },
                &reverse, &h4),
            0);
  // Gives the lookups time to finish in the background. Even then no callback may run until the
  // window is pumped.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(name.calls, 0) << "completed without pumping";
  // By now the answer may already be waiting for the pump, so cancelling must also keep a finished
  // lookup from reaching its callback.
  SockLayer_CancelLookup(kSockRequestNameLookup, h3);
  PumpUntil([&] { return name.calls && missing.calls && reverse.calls; });
  PumpUntil([] { return false; }, 20ms);
  EXPECT_EQ(name.calls, 1);
  EXPECT_EQ(name.error, 0);
  EXPECT_EQ(name.address, 0x7F000007u);
  EXPECT_EQ(missing.error, ws::WSAHOST_NOT_FOUND);
  EXPECT_EQ(missing.address, 0u);
  EXPECT_EQ(cancelled.calls, 0);
  EXPECT_EQ(reverse.name, "back.test");
  // Completed and cancelled lookups alike must give up their requests without further calls from
  // the user.
  EXPECT_EQ(SockLayer_RequestCount(), 0u);
}

// The count includes the descriptor that the iteration itself holds open. That does not matter as
// long as two counts taken this way are compared with each other.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

TEST_F(SockLayerTest, BindFailuresLeaveNothingOpen) {
  // A port taken by a listener, then by a datagram socket of our own.
  Listener taken;
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t udpPort = ntohs(a.sin_port);

  // Taken after the test's own two sockets are open, so any difference later comes from the failed
  // opens.
  const size_t descriptors = OpenDescriptors();
  const size_t requests = SockLayer_RequestCount();
  Events events;
  for (int round = 0; round < 3; ++round) {  // a leak would grow with each retry
    NetAddress tcpLocal = Address(taken.port(), 0x7F000001);
    // Junk values in s and r show that a failed open overwrites both, with 0 and null.
    SockHandle s = 77;
    SockRequest* r = reinterpret_cast<SockRequest*>(1);
    EXPECT_EQ(SockLayer_OpenTCPSocket(&tcpLocal, &s, window_, &r, Events::Proc, &events), ws::WSAEADDRINUSE);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(r, nullptr);
    NetAddress udpLocal = Address(udpPort, 0x7F000001);
    EXPECT_EQ(SockLayer_OpenUDPSocket(&udpLocal, 1, &s), ws::WSAEADDRINUSE);
  }
  EXPECT_EQ(SockLayer_RequestCount(), requests);
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a socket that failed to bind was left open";
  PumpUntil([] { return false; }, 20ms);
  EXPECT_TRUE(events.got.empty());
  ::close(udp);
}

TEST_F(SockLayerTest, LocalHostGivesTheOwnNameItsFirstAddressAndTheBoundPort) {
  // Two addresses are set so that the test can tell that the first is the one returned.
  ws::testing::SetLocalAddresses({ws::HostToNet32(0x7F000007), ws::HostToNet32(0x7F000008)});
  char own[256] = {};
  // Passing one byte less than the size keeps the last zero in place, so the name is terminated
  // even if it is cut.
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  SockHandle s = 0;
  SockRequest* r = nullptr;
  Events events;
  NetAddress local = Address(0, 0x7F000001);
  ASSERT_EQ(SockLayer_OpenTCPSocket(&local, &s, window_, &r, Events::Proc, &events), 0);
  uint16_t bound = 0;
  ASSERT_EQ(SockLayer_SocketPort(s, &bound), 0);
  EXPECT_NE(bound, 0);

  char name[256] = {};
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_EQ(SockLayer_LocalHost(s, &address, &port, name), 0);
  EXPECT_STREQ(name, own);
  EXPECT_EQ(address, 0x7F000007u);
  EXPECT_EQ(port, bound);

  ws::testing::FailNext(ws::testing::Call::GetHostName, ws::WSAENETDOWN);
  address = 1;
  // The port and name pointers may be null when they are not wanted. The forced failure must leave
  // address at its marker value of 1.
  EXPECT_EQ(SockLayer_LocalHost(0, &address, nullptr, nullptr), ws::WSAENETDOWN);
  EXPECT_EQ(address, 1u) << "nothing written after a failure";
  SockLayer_RemoveRequest(r);
  SockLayer_CloseSocket(s, true);
}

}  // namespace

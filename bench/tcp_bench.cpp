// TCP receive throughput through the TCP network component on loopback,
// beside the plain socket rate measured in the same run.
//
// A sender thread writes a continuous byte stream into a loopback
// connection. Through the component: the component reads at its idle
// calls (at most 200 blocks of 1600 bytes each, a receive stamp per
// block) and delivers every block to a client component that counts and
// frees it; the figures are bytes per second and bytes per idle call.
// Plain: the same stream read with recv into one buffer, once with the
// component's block size and once with 64 KiB.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "bench/bench_support.h"
#include "core/library.h"
#include "core/msgblock.h"
#include "net/net_records.h"
#include "platform/host/host_control.h"
#include "platform/win32/win32.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint64_t kBytesPerIteration = 4u << 20;

uint64_t gReceived = 0;
int32_t gConnected = 1;  // the error of message 43; 1 until it arrives

using lmsbench::SinkRecord;
ComponentResult Sink_RcvData(SinkRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  gReceived += MsgBlock_ChainLength(chain);
  MsgBlock_FreeChain(chain);
  return 0;
}
ComponentResult Sink_RcvControl(SinkRecord*, LMSEndpointInfo*, uint32_t code, uintptr_t data, uint32_t) {
  if (code == kNetMsgConnected && data) gConnected = reinterpret_cast<const NetOpenedMessage*>(data)->error;
  return 0;
}

bool StartLibrary() {
  static const bool started = lmsbench::StartLibraryWithSink<&Sink_RcvData, &Sink_RcvControl>();
  return started;
}

// A loopback listener on a port of the system's choice.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Writes into the connection until it is stopped or the reader goes away.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Sender() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void Run() {
    std::vector<char> chunk(65536, 's');
    while (!stop_)
      if (::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void PumpMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// A TCP component linked to the sink and connected to the listener.
struct Connection {
  ComponentInstance sink = 0, tcp = 0;
  uint32_t sinkEndpoint = 0;
  int peer = -1;
  explicit Connection(const Listener& listener) {
    if (HostOpenDefaultComponent(FCC("bnch"), FCC("sink"), &sink) != 0) return;
    if (HostOpenDefaultComponent(kNetworkComponentType, kNetTypeTCP, &tcp) != 0) return;
    LMSEndpointSpec specs[2] = {{kLMSEndpointOwnerInstance, 0, 0, nullptr, sink, 0, 0},
                                {kLMSEndpointOwnerInstance, 0, 0, nullptr, tcp, 0, 0}};
    if (LMSNewEndpoints(specs, 2) != 0) return;
    sinkEndpoint = specs[0].downstreamId;
    NetInitInfo info{};
    info.head = {kNetTypeTCP, kNetInitInfoVersion, 0, 0, uint32_t(sizeof info)};
    NetAddress_Set(&info.local, sizeof info.local, kNetTypeTCP, 0, 0, nullptr);
    NetAddress_Set(&info.remote, sizeof info.remote, kNetTypeTCP, listener.port, kLoopback, nullptr);
    gConnected = 1;
    if (LMSSendControlToPeer(sinkEndpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(&info), sizeof info) != 0)
      return;
    for (int i = 0; i < 100000 && gConnected == 1; ++i) {
      StreamIdle(tcp);
      PumpMessages();
    }
    if (gConnected != 0) return;
    peer = ::accept(listener.fd, nullptr, nullptr);
  }
  bool ok() const { return peer >= 0; }
  ~Connection() {
    if (sinkEndpoint) LMSDisposeEndpoint(sinkEndpoint, 0);
    else if (tcp) HostCloseComponent(tcp);
    if (sink) HostCloseComponent(sink);
  }
};

void BM_ReceiveThroughComponent(benchmark::State& state) {
  if (!StartLibrary()) return state.SkipWithError("library did not start");
  Listener listener;
  Connection c(listener);
  if (!c.ok()) return state.SkipWithError("component did not connect");
  Sender sender(c.peer);
  uint64_t idles = 0, bytes = 0;
  for (auto _ : state) {
    gReceived = 0;
    while (gReceived < kBytesPerIteration) {
      StreamIdle(c.tcp);
      ++idles;
    }
    bytes += gReceived;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["bytes_per_idle"] = benchmark::Counter(idles ? double(bytes) / double(idles) : 0);
  state.counters["idles"] = benchmark::Counter(double(idles));
}

void BM_ReceivePlainSocket(benchmark::State& state) {
  Listener listener;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(listener.port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return state.SkipWithError("no connect");
  const int peer = ::accept(listener.fd, nullptr, nullptr);
  if (peer < 0) return state.SkipWithError("no accept");
  Sender sender(peer);
  std::vector<char> buffer(size_t(state.range(0)));
  uint64_t reads = 0, bytes = 0;
  for (auto _ : state) {
    uint64_t got = 0;
    while (got < kBytesPerIteration) {
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n <= 0) return state.SkipWithError("connection ended");
      got += uint64_t(n);
      ++reads;
    }
    bytes += got;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["bytes_per_read"] = benchmark::Counter(reads ? double(bytes) / double(reads) : 0);
  ::close(client);
}

BENCHMARK(BM_ReceiveThroughComponent)->UseRealTime();
BENCHMARK(BM_ReceivePlainSocket)->Arg(1600)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

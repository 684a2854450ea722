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

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "net/net_records.h"
#include "tests/support/loopback.h"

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
struct Connection : lmsbench::SinkLink {
  int peer = -1;
  explicit Connection(const lmstest::LoopbackListener& listener) {
    ComponentInstance tcp = 0;
    if (HostOpenDefaultComponent(kNetworkComponentType, kNetTypeTCP, &tcp) != 0 || !Link(tcp)) return;
    NetInitInfo info{};
    info.head = {kNetTypeTCP, kNetInitInfoVersion, 0, 0, uint32_t(sizeof info)};
    NetAddress_Set(&info.local, sizeof info.local, kNetTypeTCP, 0, 0, nullptr);
    NetAddress_Set(&info.remote, sizeof info.remote, kNetTypeTCP, listener.port(), kLoopback, nullptr);
    gConnected = 1;
    if (LMSSendControlToPeer(sinkEndpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(&info), sizeof info) != 0)
      return;
    for (int i = 0; i < 100000 && gConnected == 1; ++i) {
      StreamIdle(component);
      PumpMessages();
    }
    if (gConnected != 0) return;
    peer = ::accept(listener.fd(), nullptr, nullptr);
  }
  bool ok() const { return peer >= 0; }
};

void BM_ReceiveThroughComponent(benchmark::State& state) {
  if (!StartLibrary()) return state.SkipWithError("library did not start");
  lmstest::LoopbackListener listener(4);
  if (!listener.ok()) return state.SkipWithError("no listener");
  Connection c(listener);
  if (!c.ok()) return state.SkipWithError("component did not connect");
  Sender sender(c.peer);
  uint64_t idles = 0, bytes = 0;
  for (auto _ : state) {
    gReceived = 0;
    while (gReceived < kBytesPerIteration) {
      StreamIdle(c.component);
      ++idles;
    }
    bytes += gReceived;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["bytes_per_idle"] = benchmark::Counter(idles ? double(bytes) / double(idles) : 0);
  state.counters["idles"] = benchmark::Counter(double(idles));
}

void BM_ReceivePlainSocket(benchmark::State& state) {
  lmstest::LoopbackListener listener(4);
  if (!listener.ok()) return state.SkipWithError("no listener");
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = lmstest::LoopbackAddress(listener.port());
  const int peer = ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0
                       ? ::accept(listener.fd(), nullptr, nullptr)
                       : -1;
  if (peer < 0) {
    ::close(client);
    return state.SkipWithError("no connection");
  }
  Sender sender(peer);
  std::vector<char> buffer(size_t(state.range(0)));
  uint64_t reads = 0, bytes = 0;
  for (auto _ : state) {
    uint64_t got = 0;
    while (got < kBytesPerIteration) {
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ::close(client);
        return state.SkipWithError("connection ended");
      }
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

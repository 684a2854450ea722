// Datagrams per second through the UDP network component on loopback,
// beside the plain socket rate measured in the same run.
//
// Receive: a sender puts a burst of datagrams on the loopback; the
// component reads them at its idle calls (FIONREAD, a message block per
// datagram, the sender check, delivery as one chain to a client component
// that frees it). The plain figure reads the same bursts with recvfrom into
// one buffer. Send: chains of one block handed to the component, beside
// plain sendto calls; a reader drains the datagrams in both cases.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "net/net_records.h"
#include "tests/support/loopback.h"

namespace {

constexpr int kBurst = 64;
constexpr uint32_t kLoopback = 0x7F000001;

int gDelivered = 0;

using lmsbench::SinkRecord;
ComponentResult Sink_RcvData(SinkRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  ++gDelivered;
  return 0;
}
ComponentResult Sink_RcvControl(SinkRecord*, LMSEndpointInfo*, uint32_t, uintptr_t, uint32_t) { return 0; }

bool StartLibrary() {
  static const bool started = lmsbench::StartLibraryWithSink<&Sink_RcvData, &Sink_RcvControl>();
  return started;
}

// A UDP socket on 127.0.0.1 with a large receive buffer, so a burst fits.
int PlainSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = lmstest::LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  *port = lmstest::BoundPort(fd);
  return fd;
}

void SendBurst(int fd, uint16_t port, const std::vector<char>& payload) {
  const sockaddr_in to = lmstest::LoopbackAddress(port);
  for (int i = 0; i < kBurst; ++i)
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Reads until `count` datagrams arrived (blocking reads with a time-out).
bool Drain(int fd, int count) {
  static char buffer[65536];
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int i = 0; i < count; ++i)
    if (::recv(fd, buffer, sizeof buffer, 0) < 0) return false;
  return true;
}

// A UDP component linked to the sink, opened on 127.0.0.1 with the remote
// address given.
struct LinkedUDP : lmsbench::SinkLink {
  uint16_t port = 0;
  bool ok = false;
  explicit LinkedUDP(uint16_t remotePort) {
    const ComponentDescription plain{kNetworkComponentType, kNetTypeUDP, FCC("nrwl"), 0, 0};
    const Component found = HostFindNextComponent(0, &plain);
    ComponentInstance udp = 0;
    if (!found || HostOpenComponent(found, &udp) != 0 || !Link(udp)) return;
    NetInitInfo info{};
    info.head = {kNetTypeUDP, kNetInitInfoVersion, 0, 0, uint32_t(sizeof info)};
    NetAddress_Set(&info.local, sizeof info.local, kNetTypeUDP, 0, kLoopback, nullptr);
    NetAddress_Set(&info.remote, sizeof info.remote, kNetTypeUDP, remotePort, kLoopback, nullptr);
    LMSSendControlToPeer(sinkEndpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(&info), sizeof info);
    StreamIdle(udp);  // message 43
    ok = StreamGetInfo(udp, kNetInfoLocalPort, reinterpret_cast<uintptr_t>(&port)) == 0 && port != 0;
  }
};

void BM_ReceiveThroughComponent(benchmark::State& state) {
  if (!StartLibrary()) return state.SkipWithError("library did not start");
  uint16_t senderPort = 0;
  const int sender = PlainSocket(&senderPort);
  LinkedUDP c(senderPort);
  if (!c.ok) return state.SkipWithError("component did not open");
  const std::vector<char> payload(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    gDelivered = 0;
    SendBurst(sender, c.port, payload);
    int idles = 0;
    while (gDelivered < kBurst && ++idles < 1000000) StreamIdle(c.component);
    if (gDelivered < kBurst) return state.SkipWithError("datagrams lost");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  ::close(sender);
}

void BM_ReceivePlainSocket(benchmark::State& state) {
  uint16_t senderPort = 0, port = 0;
  const int sender = PlainSocket(&senderPort);
  const int receiver = PlainSocket(&port);
  const std::vector<char> payload(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    SendBurst(sender, port, payload);
    if (!Drain(receiver, kBurst)) return state.SkipWithError("datagrams lost");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  ::close(sender);
  ::close(receiver);
}

void BM_SendThroughComponent(benchmark::State& state) {
  if (!StartLibrary()) return state.SkipWithError("library did not start");
  uint16_t readerPort = 0;
  const int reader = PlainSocket(&readerPort);
  LinkedUDP c(readerPort);
  if (!c.ok) return state.SkipWithError("component did not open");
  const uint32_t size = uint32_t(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      MsgBlock* b = MsgBlock_New(size);
      std::memset(b->wptr, 'y', size);
      b->wptr += size;
      LMSSendToPeer(c.sinkEndpoint, b);
    }
    if (!Drain(reader, kBurst)) return state.SkipWithError("datagrams lost");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  ::close(reader);
}

void BM_SendPlainSocket(benchmark::State& state) {
  uint16_t readerPort = 0, port = 0;
  const int reader = PlainSocket(&readerPort);
  const int sender = PlainSocket(&port);
  const std::vector<char> payload(size_t(state.range(0)), 'y');
  for (auto _ : state) {
    SendBurst(sender, readerPort, payload);
    if (!Drain(reader, kBurst)) return state.SkipWithError("datagrams lost");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  ::close(sender);
  ::close(reader);
}

BENCHMARK(BM_ReceiveThroughComponent)->Arg(200)->Arg(1400);
BENCHMARK(BM_ReceivePlainSocket)->Arg(200)->Arg(1400);
BENCHMARK(BM_SendThroughComponent)->Arg(200)->Arg(1400);
BENCHMARK(BM_SendPlainSocket)->Arg(200)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();

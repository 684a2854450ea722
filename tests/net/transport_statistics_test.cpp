// Rates and statistics of the TCP and UDP components, one table over both:
// each is opened through its per-operation interface against a loopback
// peer, traffic passes both ways over three meter slots of the host's
// manual clock (started early, and past 2^31 ticks), and the rate keys and
// the 'stat' answers are read back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/atom_helpers.h"
#include "core/component_frame.h"
#include "core/msgblock.h"
#include "net/net_records.h"
#include "net/tcp_network.h"
#include "net/udp_network.h"
#include "platform/win32/win32.h"
#include "tests/peers/peers.h"
#include "tests/support/host_env.h"
#include "tests/support/loopback.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// What the component reported through its procedure.
struct Reports {
  // Message numbers in order of arrival; the wait for the connection searches them.
  std::vector<int32_t> messages;
  NetInitInfoHead* info = nullptr;  // the component's copy, from 41 or 43
  size_t received = 0;              // bytes of message 57

  // Counts data instead of keeping it, and frees each chain because the procedure owns it.
  static int32_t Proc(uint32_t, int32_t message, void* data, uintptr_t refcon) {
    auto* self = reinterpret_cast<Reports*>(refcon);
    self->messages.push_back(message);
    if (message == kNetMsgOpened || message == kNetMsgConnected) {
      auto* body = static_cast<NetOpenedMessage*>(data);
      // Points into the component and is not a copy, so the test can change the flags there while
      // the component is open. It is of no use once the component is closed.
      if (body->error == 0 && body->info) self->info = const_cast<NetInitInfoHead*>(body->info);
    } else if (message == kNetMsgData) {
      auto* chain = static_cast<MsgBlock*>(data);
      self->received += MsgBlock_ChainLength(chain);
      MsgBlock_FreeChain(chain);
    }
    return 0;
  }
  bool Has(int32_t message) const {
    for (int32_t m : messages)
      if (m == message) return true;
    return false;
  }
};

// No host name is set, so the fixed record is enough and no room is added behind it.
std::vector<uint8_t> Descriptor(FourCC type, uint16_t remotePort) {
  std::vector<uint8_t> bytes(sizeof(NetInitInfo), 0);
  auto* info = reinterpret_cast<NetInitInfo*>(bytes.data());
  info->head = {type, kNetInitInfoVersion, 0, 0, uint32_t(bytes.size())};
  NetAddress_Set(&info->local, sizeof info->local, type, 0, 0, nullptr);
  NetAddress_Set(&info->remote, sizeof info->remote, type, remotePort, kLoopback, nullptr);
  return bytes;
}

// The tags of the root's children, in order.
std::vector<FourCC> ChildTags(HostAtomContainer stats) {
  std::vector<FourCC> tags;
  HostAtom child = 0;
  // Starts from child 0 and passes the last child found to get the next; 0 coming back ends the
  // list.
  while (HostAtomNextChildAnyType(stats, 0, child, &child) == 0 && child != 0) {
    FourCC type = 0;
    uint32_t id = 0;
    HostAtomGetTypeAndID(stats, child, &type, &id);
    tags.push_back(type);
  }
  return tags;
}

// Takes one child's bytes out of the first atom with the tag, or gives an empty string if either
// is missing. The pointer refers to the container's own memory, so the container stays locked
// until the bytes have been copied.
std::string ChildText(HostAtomContainer stats, FourCC tag, FourCC child) {
  HostAtomLockContainer(stats);
  HostAtom atom = HostAtomFindChildByIndex(stats, 0, tag, 1, nullptr);
  int32_t size = 0;
  const char* data = atom ? FindChildData(stats, atom, child, 1, &size) : nullptr;
  // Built with an explicit size, because rates and ports are raw numbers that may contain zero
  // bytes.
  std::string text = data ? std::string(data, size_t(size)) : std::string();
  HostAtomUnlockContainer(stats);
  return text;
}

// A loopback peer of one transport: it sends `bytes` to the component and
// takes what the component sends.
class Peer {
 public:
  // Needed because the test deletes its peers through a pointer to this base class.
  virtual ~Peer() = default;
  virtual uint16_t port() const = 0;
  // After the component reported connected: the peer's side is ready.
  virtual bool Ready(uint16_t componentPort) = 0;
  virtual bool SendToComponent(const std::string& bytes) = 0;
};

class TCPPeer : public Peer {
 public:
  // fd_ is -1 until Ready has accepted a connection, so a round that stopped earlier closes
  // nothing.
  ~TCPPeer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const override { return listener_.port(); }
  bool Ready(uint16_t) override {
    fd_ = ::accept(listener_.fd(), nullptr, nullptr);
    return fd_ >= 0;
  }
  bool SendToComponent(const std::string& bytes) override { return peers::SendAll(fd_, bytes); }

 private:
  lmstest::LoopbackListener listener_;
  int fd_ = -1;
};

class UDPPeer : public Peer {
 public:
  uint16_t port() const override { return socket_.port(); }
  // A datagram peer has no connection to accept. It notes where to send, and port 0 means there is
  // no such place yet.
  bool Ready(uint16_t componentPort) override {
    componentPort_ = componentPort;
    return componentPort != 0;
  }
  // Datagrams of 300 bytes.
  bool SendToComponent(const std::string& bytes) override {
    // 3000 bytes go out as ten datagrams; a remainder would make a shorter last one, as substr
    // stops at the end.
    for (size_t at = 0; at < bytes.size(); at += 300)
      if (!socket_.SendTo(componentPort_, bytes.substr(at, 300))) return false;
    return true;
  }

 private:
  peers::UDPSocket socket_;
  uint16_t componentPort_ = 0;
};

struct Transport {
  const char* name;
  FourCC subtype;
  // A factory, not an object, since each round needs a fresh peer with a port of its own.
  std::function<std::unique_ptr<Peer>()> makePeer;
  const char* identification;  // the 'nids' text
};

class TransportStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  }
  // A finished round has set component_ back to 0, so this closes what a failed assertion left
  // open. The host then returns to its normal clock.
  void TearDown() override {
    if (component_) HostCloseComponent(component_);
    lmstest::Host().SetManualClock(false, 0);
  }
  void Idle() {
    CallComponentSelector(component_, kNetworkIdleSelect);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  // The deadline runs on the real clock, because the host's manual clock stands still while the
  // test waits. False means that time ran out.
  template <typename Pred>
  bool IdleUntil(Pred done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Idle();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The type behind the pointer follows the key: 16 bits for a port, 32 bits for a rate, a
  // NetStatRequest for the statistics.
  template <typename T>
  ComponentResult GetInfo(FourCC key, T* value) {
    return CallComponentSelector(component_, kNetworkGetInfoSelect, key, value);
  }

  lmstest::HostEnvironment env_;
  ComponentInstance component_ = 0;
  Reports reports_;
};

TEST_F(TransportStatistics, RatesAddUpAndStatisticsFollowTheRequestAndTheDescriptorFlags) {
  const Transport transports[] = {
      {"TCP", kTCPNetworkSubType, [] { return std::make_unique<TCPPeer>(); }, "TCP 127.0.0.1"},
      {"UDP", kNetTypeUDP, [] { return std::make_unique<UDPPeer>(); }, "UDP 127.0.0.1"},
  };
  // The meters run on the host's ticks: early on, and past 2^31 ticks
  // (about 414 days of a host's uptime).
  const uint64_t starts[] = {1'000'000'000, (uint64_t(1) << 31) * 1'000'000 / 60 + 10'000'000};
  const std::vector<FourCC> all{kNetInfoRateTotal, kNetInfoIdentification, kNetInfoRemotePort, kNetInfoLocalPort};
  // The tag lists are compared in order, so the two rates by direction must come right after the
  // total.
  const std::vector<FourCC> split{kNetInfoRateTotal,      kNetInfoRateIn,     kNetInfoRateOut,
                                  kNetInfoIdentification, kNetInfoRemotePort, kNetInfoLocalPort};
  // With 'all ' the two rates by direction appear when the flags are 0 and are left out for 1 and
  // for 2. A key that is not known must leave the container empty.
  struct Row {
    FourCC key;
    uint32_t descriptorFlags;
    ComponentResult result;
    std::vector<FourCC> tags;
  } rows[] = {
      {FCC("all "), 0, 0, split},
      {FCC("all "), 1, 0, all},
      {FCC("all "), 2, 0, all},
      {FCC("shrt"), 0, 0, {kNetInfoRateTotal}},
      {kNetInfoRemotePort, 0, 0, {kNetInfoRemotePort}},
      {FCC("abcd"), 0, kErrStreamUnsupported, {}},
  };
  for (const Transport& t : transports) {
    // At 60 ticks a second the first start is tick 60,000. The second lies 10 seconds, or 600
    // ticks, past 2^31, where a signed 32-bit count would have turned negative.
    for (const uint64_t start : starts) {
      SCOPED_TRACE(testing::Message() << t.name << " from microsecond " << start);
      // Set before the component is opened, so its meters never see a jump from real to manual
      // time.
      lmstest::Host().SetManualClock(true, start);
      // Drops the last round's messages, which would satisfy the wait for the connection at once,
      // and the pointer into a component that has been closed.
      reports_ = Reports{};
      auto peer = t.makePeer();
      ASSERT_EQ(HostOpenDefaultComponent(kNetworkComponentType, t.subtype, &component_), 0);
      auto descriptor = Descriptor(t.subtype, peer->port());
      ASSERT_EQ(CallComponentSelector(component_, kNetworkOpenSelect, descriptor.data(), &Reports::Proc,
                                      reinterpret_cast<uintptr_t>(&reports_)),
                0);
      ASSERT_TRUE(IdleUntil([&] { return reports_.Has(kNetMsgConnected); }));
      ASSERT_NE(reports_.info, nullptr);
      uint16_t localPort = 0;
      ASSERT_EQ(GetInfo(kNetInfoLocalPort, &localPort), 0);
      ASSERT_TRUE(peer->Ready(localPort));

      // Three meter slots with traffic both ways: 3000 bytes in, 500 out.
      for (int slot = 0; slot < 3; ++slot) {
        // Counted from what has already arrived, so the targets are 3000, 6000 and 9000 bytes.
        const size_t want = reports_.received + 3000;
        ASSERT_TRUE(peer->SendToComponent(std::string(3000, 'i')));
        MsgBlock* b = MsgBlock_New(500);
        // Only the length matters to the meters, so the 500 bytes are left unwritten.
        b->wptr += 500;
        ASSERT_EQ(CallComponentSelector(component_, kNetworkSendSelect, b), 0);
        // The clock moves on after the 3000 bytes have been read, which keeps them within this
        // slot.
        ASSERT_TRUE(IdleUntil([&] { return reports_.received >= want; }));
        lmstest::Host().AdvanceClock(1'100'000);  // past one 60-tick slot
      }
      Idle();
      // Since the keys add to the word they are given, in and out must start at 0 to hold the
      // plain rates.
      uint32_t in = 0, out = 0, total = 1000;
      ASSERT_EQ(GetInfo(kNetInfoRateIn, &in), 0);
      ASSERT_EQ(GetInfo(kNetInfoRateOut, &out), 0);
      ASSERT_EQ(GetInfo(kNetInfoRateTotal, &total), 0);
      EXPECT_GT(out, 0u);
      // The payloads alone stand at 6 to 1. The headers weigh more on the small side, and the
      // bound of 4 leaves room for that.
      EXPECT_GT(in, out * 4) << "3000 bytes received (and their headers) against 500 sent per slot";
      EXPECT_EQ(total, 1000 + in + out) << "rates add to the caller's word";
      EXPECT_EQ(GetInfo(kNetInfoRateTotal, static_cast<uint32_t*>(nullptr)), kErrParam);

      // The flags that count are those of the component's own copy, which
      // messages 41 and 43 point at.
      for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.key << " flags " << row.descriptorFlags);
        // A new container for each row, because ChildTags lists everything in it and would also
        // find the atoms of earlier rows.
        HostAtomContainer stats = nullptr;
        ASSERT_EQ(HostNewAtomContainer(&stats), 0);
        // Takes effect without opening again. Each row sets it, so no row inherits the flags of
        // the one before.
        reports_.info->flags = row.descriptorFlags;
        NetStatRequest request{row.key, stats, 0, 1};  // with the names
        EXPECT_EQ(GetInfo(kNetInfoStatistics, &request), row.result);
        EXPECT_EQ(ChildTags(stats), row.tags);
        if (row.key == FCC("all ")) {
          EXPECT_EQ(ChildText(stats, kNetInfoIdentification, FCC("name")), "Connection");
          EXPECT_EQ(ChildText(stats, kNetInfoIdentification, FCC("data")), t.identification);
          EXPECT_EQ(ChildText(stats, kNetInfoRateTotal, FCC("name")), "Total data rate");
          const std::string rate = ChildText(stats, kNetInfoRateTotal, FCC("data"));
          ASSERT_EQ(rate.size(), 4u);
          uint32_t shown = 0;
          std::memcpy(&shown, rate.data(), 4);
          // Exact equality can be asked for because the manual clock has not moved since in and
          // out were read.
          EXPECT_EQ(shown, in + out);
          const std::string port = ChildText(stats, kNetInfoLocalPort, FCC("data"));
          // The size is asserted before the copy, so that memcpy does not read past the end of a
          // shorter text.
          ASSERT_EQ(port.size(), 2u);
          uint16_t shownPort = 0;
          std::memcpy(&shownPort, port.data(), 2);
          EXPECT_EQ(shownPort, localPort);
        }
        HostDisposeAtomContainer(stats);
      }
      HostCloseComponent(component_);
      // Cleared so that TearDown does not close the same instance a second time.
      component_ = 0;
    }
  }
}

}  // namespace

// The UDP network component bound to multicast groups. The tests run in a
// private network namespace of their own (loopback up, a multicast route on
// it), so no datagram can leave the machine; where namespaces are not
// allowed they are skipped.
#include <fcntl.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/net/udp_test_client.h"
#include "tests/support/private_network.h"

using namespace udptest;

namespace {

// A port free in the private namespace (nothing else lives there).
uint16_t FreePort() {
  Peer probe;
  return probe.port;
}

constexpr uint32_t kGroupA = Ip(239, 1, 2, 3);
constexpr uint32_t kGroupB = Ip(239, 1, 2, 4);

class UDPMulticast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skipReason_ = new std::string(lmstest::EnterPrivateNetwork(true)); }
  static void TearDownTestSuite() {
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_->empty())
      GTEST_SKIP() << "multicast needs a private network namespace, which is not allowed here (" << *skipReason_
                   << ")";
    h_ = std::make_unique<Harness>();
  }

  // Opens a component bound to group:port with the time-to-live.
  size_t Join(uint32_t group, uint16_t port, uint32_t ttl = 1, uint32_t remote = 0, uint16_t remotePort = 0) {
    const size_t i = h_->Open();
    h_->log.messages.clear();
    EXPECT_EQ(h_->Control(kNetRequestOpen, Descriptor(port, group, remotePort, remote, "", ttl), i), 0);
    EXPECT_FALSE(h_->log.messages.empty());
    if (!h_->log.messages.empty()) {
      EXPECT_EQ(h_->log.messages[0].error, 0) << "bind to the group";
    }
    return i;
  }
  // Idles every component until the log holds `count` datagrams (bounded).
  void IdleAll(size_t components, size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (h_->log.data.size() < count && std::chrono::steady_clock::now() < end) {
      for (size_t i = 0; i < components; ++i) h_->Idle(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more round: nothing else may arrive.
    Settle();
    for (size_t i = 0; i < components; ++i) h_->Idle(i);
  }

  static std::string* skipReason_;
  std::unique_ptr<Harness> h_;
};
std::string* UDPMulticast::skipReason_ = nullptr;

TEST_F(UDPMulticast, MembersOfAGroupShareAPortAndHearOnlyTheirOwnGroup) {
  const uint16_t port = FreePort();
  const size_t a1 = Join(kGroupA, port);
  const size_t a2 = Join(kGroupA, port);  // the same group and port in the same process
  const size_t b = Join(kGroupB, port);
  Peer sender;
  sender.SendTo(kGroupA, port, "for A");
  sender.SendTo(kGroupB, port, "for B");
  IdleAll(3, 3);
  EXPECT_EQ(h_->DataOf(a1), std::vector<std::string>{"for A"});
  EXPECT_EQ(h_->DataOf(a2), std::vector<std::string>{"for A"});
  EXPECT_EQ(h_->DataOf(b), std::vector<std::string>{"for B"});
  for (const auto& d : h_->log.data) EXPECT_EQ(d.sender, kLoopback) << "the source, not the group";
}

TEST_F(UDPMulticast, AnyMemberOfTheGroupIsHeardEvenWithARemoteSet) {
  const uint16_t port = FreePort();
  Peer source(Ip(127, 0, 0, 5));
  Peer other(Ip(127, 0, 0, 6));
  // The remote names one source; group traffic comes from others too.
  const size_t i = Join(kGroupA, port, 1, Ip(127, 0, 0, 5), source.port);
  source.SendTo(kGroupA, port, "one");
  other.SendTo(kGroupA, port, "two");
  IdleAll(1, 2);
  EXPECT_EQ(h_->DataOf(i), (std::vector<std::string>{"one", "two"}));
}

TEST_F(UDPMulticast, SentDatagramsCarryTheDescriptorsTimeToLive) {
  const uint16_t port = FreePort();
  // A plain member of the group that reads the TTL of what arrives.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = htonl(kGroupA);
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one), 0);

  Join(kGroupA, port, 0x107, kGroupA, port);  // only the low byte counts: 7
  h_->Idle();
  ASSERT_EQ(h_->Send({"ttl ", "probe"}), 0);

  char payload[64];
  alignas(cmsghdr) char control[256];
  iovec iov{payload, sizeof payload};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  ASSERT_EQ(n, 9);
  EXPECT_EQ(std::string(payload, 9), "ttl probe");
  int ttl = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
  EXPECT_EQ(ttl, 7);
  ::close(fd);
}

}  // namespace

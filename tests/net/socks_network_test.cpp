// The SOCKS5 component over the real TCP and UDP components, against
// Debian's danted and a scripted SOCKS5 server, all on 127.0.0.1.
#include "net/socks_network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoints.h"
#include "core/net_holder.h"
#include "core/transport_settings.h"
#include "net/base_stream.h"
#include "net/net_records.h"
#include "net/tcp_network.h"
#include "net/udp_network.h"
#include "tests/peers/peers.h"
#include "tests/support/host_env.h"
#include "tests/support/loopback.h"
#include "tests/support/private_network.h"

using namespace std::chrono_literals;

namespace {

std::vector<unsigned char> PStr(const std::string& s) {
  std::vector<unsigned char> p(s.size() + 1);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

// A 'tcp ' or 'udp ' descriptor to a name, or (empty name) to an address.
std::vector<uint8_t> Descriptor(FourCC type, const std::string& name, uint32_t ipv4, uint16_t port) {
  // The fixed 88 bytes also cover the NUL that the copy below writes after the name. For
  // "media.test", 10 characters, the whole descriptor is 98 bytes and remote.size is 42.
  std::vector<uint8_t> bytes(88 + name.size());
  auto* d = reinterpret_cast<NetInitInfo*>(bytes.data());
  d->head = {type, 1, 0, 0, uint32_t(bytes.size())};
  d->local.type = type;
  d->local.size = 32;
  d->local.family = kNetFamilyIPv4;
  d->remote.type = type;
  d->remote.size = uint32_t(32 + name.size());
  d->remote.family = kNetFamilyIPv4;
  d->remote.port = port;
  NetAddress_SetIPv4(&d->remote, ipv4);
  // A 16-bit field, so the 256-character name of the length test is passed on whole rather than
  // wrapping to 0.
  d->remote.nameLength = uint16_t(name.size());
  std::memcpy(bytes.data() + kNetInitInfoRemoteNameOffset, name.c_str(), name.size() + 1);
  return bytes;
}

// One holder sits on top of the SOCKS component. Open starts a set-up, Drive pumps it, and
// Callback turns what comes back into messages_ and received_, which the tests then examine. The
// pumping happens on the test's own thread, so nothing is expected to progress between calls to
// Drive.
class SocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register(kStreamComponentType, kGenericSubType, FCC("nrwl"), &BaseStream_ComponentDispatch);
    Register(kNetworkComponentType, kNetTypeTCP, FCC("nrwl"), &TCPNetwork_ComponentDispatch);
    Register(kNetworkComponentType, kNetTypeUDP, FCC("nrwl"), &UDPNetwork_ComponentDispatch);
    // Kept in socks_ so that tests open this component directly, for UDP descriptors too, although
    // it is registered under the TCP subtype.
    socks_ = Register(kNetworkComponentType, kNetTypeTCP, kSocksNetworkMaker, &SocksNetwork_ComponentDispatch);
  }
  void TearDown() override {
    // Runs even when a test has closed the holder itself, or when a derived SetUp skipped before
    // opening it. It must come before the count, which would otherwise include the holder's own
    // instances.
    NetHolder_Close(&holder_);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
    lmstest::Host().UnregisterAll();
  }
  static Component Register(FourCC type, FourCC sub, FourCC maker, ComponentResult (*d)(ComponentParameters*, void*)) {
    ComponentDescription desc{type, sub, maker, 0, 0};
    return lmstest::Host().RegisterComponent(&desc, d, "net", 0x10009);
  }
  void UseProxy(uint16_t port) {
    ASSERT_EQ(LMSSetProxy(FCC("sock"), port, kProxyEnabled, 0, PStr("127.0.0.1").data()), kErrNone);
  }
  // The refcon is the fixture given to NetHolder_Open. notHandled is cleared only for the two
  // selectors dealt with here, so the others go back as not implemented.
  static ComponentResult Callback(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon) {
    auto* self = reinterpret_cast<SocksTest*>(refcon);
    if (p->selector == kStreamRcvDataSelect) {
      *notHandled = 0;
      auto* chain = reinterpret_cast<MsgBlock*>(p->param1);
      // One delivery may be several blocks linked through cont, and a stream may arrive in many
      // deliveries. Appending them all makes the result independent of how the bytes were split.
      for (MsgBlock* b = chain; b; b = b->cont) self->received_.append(reinterpret_cast<char*>(b->rptr), MsgBlock_Length(b));
      // The whole chain is released here, after its bytes were copied, so no block may be touched
      // past this line.
      MsgBlock_FreeChain(chain);
      return 0;
    }
    if (p->selector == kStreamRcvControlSelect) {
      *notHandled = 0;
      const auto code = int32_t(p->param1);
      const auto* m = reinterpret_cast<const NetOpenedMessage*>(p->param2);
      // Only 41 and 43 are read as carrying a NetOpenedMessage. Any other code, or a null second
      // parameter, is stored with error 0 without looking behind the pointer.
      self->messages_.push_back({code, (code == 41 || code == 43) && m ? m->error : 0});
      return 0;
    }
    return kComponentSelectorNotImplemented;
  }
  // Returning 0 from the open request means only that the set-up began; its outcome arrives later
  // through Callback while Drive runs. The holder is opened anew each time, so a test that loops
  // has to close it before the next round.
  void Open(const std::vector<uint8_t>& descriptor) {
    ASSERT_EQ(NetHolder_Open(&holder_, reinterpret_cast<uintptr_t>(&Callback), reinterpret_cast<uintptr_t>(this)),
              kErrNone);
    ASSERT_EQ(NetHolder_Connect(&holder_, socks_, kNetHolderDirectionHolderFirst, &endpoint_), kErrNone);
    ASSERT_EQ(LMSSendControlToPeer(endpoint_, kNetRequestOpen, reinterpret_cast<uintptr_t>(descriptor.data()),
                                   uint32_t(descriptor.size())),
              0);
  }
  template <typename Pred>
  bool Drive(Pred done, std::chrono::milliseconds limit = 5000ms) {
    // The limit is measured on the real steady clock, so it still ends the loop while a test holds
    // the host's clock still.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The predicate is tested before the first pump and before the deadline, so a condition that
    // already holds succeeds without moving anything.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      LMSSendControlToPeer(endpoint_, kNetRequestPump, 0, 0);
      NetHolder_Idle(&holder_);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool Got(int32_t code) const {
    for (auto& m : messages_)
      if (m.first == code) return true;
    return false;
  }
  // Gives the error of the first message with that code. The fallback is 1, not 0, so a message
  // that never came cannot pass for a success.
  int32_t ErrorOf(int32_t code) const {
    for (auto& m : messages_)
      if (m.first == code) return m.second;
    return 1;
  }
  void Send(const std::string& bytes) {
    MsgBlock* b = MsgBlock_New(uint32_t(bytes.size()));
    std::memcpy(b->wptr, bytes.data(), bytes.size());
    // MsgBlock_New gives an empty block; moving wptr past the copied bytes is what makes them
    // count as its content. The block is then handed to the peer and not freed here.
    b->wptr += bytes.size();
    LMSSendToPeer(endpoint_, b);
  }

  // Declared first and therefore destroyed last, after the other members.
  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
  Component socks_ = 0;
  NetHolder holder_{};
  // Set by NetHolder_Connect; tests put it back to 0 after closing the holder, since the old
  // number no longer names a live endpoint.
  uint32_t endpoint_ = 0;
  std::vector<std::pair<int32_t, int32_t>> messages_;
  std::string received_;
};

TEST_F(SocksTest, KnfiRefusesNoProxyHostsMulticastAndMissingSettings) {
  ComponentInstance ci = 0;
  ASSERT_EQ(HostOpenComponent(socks_, &ci), kErrNone);
  auto tcp = Descriptor(kNetTypeTCP, "media.test", 0, 554);
  auto multicast = Descriptor(kNetTypeUDP, "", 0xEF010203, 5004);
  auto excluded = Descriptor(kNetTypeTCP, "inside.lab", 0, 554);
  EXPECT_EQ(StreamGetInfo(ci, kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(tcp.data())),
            kErrStreamNotImplemented);  // no 'sock' setting yet
  HostCloseComponent(ci);
  // The instance was closed before the settings change and a new one is opened after it, so the
  // answers do not depend on an open instance noticing new settings. Nothing connects here, so
  // port 0 is enough.
  UseProxy(0);
  ASSERT_EQ(LMSSetNoProxyList("*.lab", 0, 0), kErrNone);
  ASSERT_EQ(HostOpenComponent(socks_, &ci), kErrNone);
  EXPECT_EQ(StreamGetInfo(ci, kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(tcp.data())), 0);
  EXPECT_EQ(StreamGetInfo(ci, kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(multicast.data())),
            kErrStreamNotImplemented);
  HostCloseComponent(ci);
  ASSERT_EQ(HostOpenComponent(socks_, &ci), kErrNone);
  EXPECT_EQ(StreamGetInfo(ci, kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(excluded.data())),
            kErrStreamNotImplemented);
  // Starts at 0 so that the 1 expected below can only have been written by the component.
  uint8_t proxy = 0;
  EXPECT_EQ(StreamGetInfo(ci, kNetInfoIsProxy, reinterpret_cast<uintptr_t>(&proxy)), 0);
  EXPECT_EQ(proxy, 1);
  HostCloseComponent(ci);
}

// A scripted proxy: checks the greeting, records the request, and answers
// with `reply` one byte per write with a pause (or all at once).
struct ScriptedProxy {
  // Sent after the greeting. Anything but 05 00 is still sent, but ends the script there, before a
  // request is read.
  std::string greetingReply;
  std::string reply;
  bool byteByByte = false;
  bool watchClose = false;  // records "closed" when the client closes after the reply
  std::string request;
  // The handler reads the fields above when a client connects, so a test must fill them in first.
  // The server is declared last so that it is destroyed first, while those strings still exist.
  peers::ScriptedServer server{[this](int fd, peers::ScriptedServer& s) {
    // The only greeting accepted is version 5 offering one method, 0, which is no authentication.
    if (s.ReadExactly(fd, 3) != std::string("\x05\x01\x00", 3)) return;
    auto write = [&](const std::string& bytes) {
      if (!byteByByte) return peers::SendAll(fd, bytes);
      for (char ch : bytes) {
        if (!peers::SendAll(fd, std::string(1, ch))) return false;
        // The pause makes it likely that the client reads each byte on its own instead of finding
        // them merged.
        std::this_thread::sleep_for(2ms);
      }
      return true;
    };
    if (!write(greetingReply) || greetingReply != std::string("\x05\x00", 2)) return;
    // Four fixed bytes and the first address byte, which for a name is its length. The rest is
    // that length plus two port bytes: for "media.example" 13 + 2, so 20 bytes in all. An IPv4
    // request would be misread here.
    std::string head = s.ReadExactly(fd, 5);
    if (head.size() < 5) return;
    request = head + s.ReadExactly(fd, uint8_t(head[4]) + 2);
    s.Record(request);
    write(reply);
    char byte = 0;
    // A recv of 0 is the client's orderly close; a byte of data or ten seconds of silence records
    // nothing.
    if (watchClose && peers::WaitReadable(fd, 10000) && ::recv(fd, &byte, 1, 0) == 0) s.Record("closed");
    // Keeps the connection open until the test opens the gate or the server stops, so the client
    // never sees the proxy hang up first.
    s.gate().Wait(1, s.stopping());
  }};
};

TEST_F(SocksTest, ScriptedRepliesSplitOrCarryingDataOrRefusing) {
  // The explicit length keeps the zero byte; without it the string would end after 05.
  const std::string ok("\x05\x00", 2);
  const std::string connected("\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39", 10);
  const std::string payload(100, 'p');
  struct Case {
    const char* name;
    std::string greeting;
    std::string reply;
    bool split;
    int32_t message;  // the message that carries the outcome
    // A refusal by the proxy is reported as its own reply code, hence the plain 5 in the last
    // case, while a refused greeting gives a stream error.
    int32_t error;
  } cases[] = {
      {"reply and data in one write", ok, connected + payload, false, 43, 0},
      {"split at every byte", ok, connected + payload, true, 43, 0},
      {"greeting refused", std::string("\x05\xff", 2), "", false, 41, kErrStreamBadData},
      {"reply code 5", ok, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), false, 41, 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedProxy proxy;
    proxy.greetingReply = k.greeting;
    proxy.reply = k.reply;
    proxy.byteByByte = k.split;
    UseProxy(proxy.server.port());
    messages_.clear();
    received_.clear();
    Open(Descriptor(kNetTypeTCP, "media.example", 0, 554));
    // Success is awaited as 43 and failure as 41. A success must also have produced a 41, which is
    // checked below.
    ASSERT_TRUE(Drive([&] { return Got(k.message); }));
    EXPECT_EQ(ErrorOf(k.message), k.error);
    if (k.error == 0) {
      EXPECT_TRUE(Got(41));
      // The payload can arrive after the 43, above all when it trickles in byte by byte, so it
      // gets its own wait.
      ASSERT_TRUE(Drive([&] { return received_.size() >= payload.size(); }));
      EXPECT_EQ(received_, payload);
      // 13-character name, port 554.
      ASSERT_EQ(proxy.server.requests().size(), 1u);
      // 0x0d is the 13 of the name's length and 0x022a is 554, high byte first. The name goes to
      // the proxy unresolved, as address type 3.
      EXPECT_EQ(proxy.server.requests()[0], std::string("\x05\x01\x00\x03\x0d", 5) + "media.example" +
                                                std::string("\x02\x2a", 2));
    }
    // Lets the handler leave its wait before the proxy goes out of scope at the end of the round.
    proxy.server.gate().Open();
    NetHolder_Close(&holder_);
    endpoint_ = 0;
  }
}

TEST_F(SocksTest, AProxyThatStopsAnsweringEndsTheSetUpAfterItsTime) {
  const std::string ok("\x05\x00", 2);
  struct Case {
    const char* name;
    std::string reply;  // after the request; the proxy then says nothing more
    const char* timeoutKey;
    // With no key set the expected limit is 30 seconds; the key "5" shortens it to 5.
    uint32_t seconds;
  } cases[] = {
      {"silent after the greeting", "", nullptr, 30},
      {"a reply cut short", std::string("\x05\x00\x00", 3), nullptr, 30},
      {"the time from the setting", "", "5", 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The host clock is frozen before Open so that the set-up's time is counted from a fixed
    // point. Only AdvanceClock moves it, in microseconds.
    lmstest::Host().SetManualClock(true, 1'000'000'000);
    lmstest::Host().SetDebugKey("lms_socks_setup_timeout", k.timeoutKey);
    ScriptedProxy proxy;
    proxy.greetingReply = ok;
    proxy.reply = k.reply;
    proxy.watchClose = true;
    UseProxy(proxy.server.port());
    messages_.clear();
    Open(Descriptor(kNetTypeTCP, "media.example", 0, 554));
    ASSERT_TRUE(Drive([&] { return proxy.server.requests().size() == 1; }));  // the request arrived
    // For 30 seconds this moves to 29, where nothing may have happened; the later step of 2
    // reaches 31. With the setting at 5 the two points are 4 and 6.
    lmstest::Host().AdvanceClock(uint64_t(k.seconds - 1) * 1'000'000);
    // The predicate is never true, so each call just pumps until its millisecond is over. That
    // gives a time-out that came too early the chance to show itself.
    for (int i = 0; i < 20; ++i) Drive([] { return false; }, 1ms);
    EXPECT_TRUE(messages_.empty()) << "a second before the time";
    lmstest::Host().AdvanceClock(2'000'000);
    ASSERT_TRUE(Drive([&] { return Got(41); }));
    EXPECT_EQ(ErrorOf(41), 10060);
    // The time-out is reported once, and no 43 follows it.
    EXPECT_EQ(messages_.size(), 1u);
    // The connection to the silent proxy was closed.
    ASSERT_TRUE(Drive([&] { return proxy.server.requests().size() == 2; }));
    // The first record is the request and the second the handler's note that the client closed,
    // which it makes only with watchClose set.
    EXPECT_EQ(proxy.server.requests()[1], "closed");
    // The clock and the setting are put back each round, so neither carries over into the next
    // case or test.
    lmstest::Host().SetManualClock(false, 0);
    lmstest::Host().SetDebugKey("lms_socks_setup_timeout", nullptr);
    proxy.server.gate().Open();
    NetHolder_Close(&holder_);
    endpoint_ = 0;
  }
}

TEST_F(SocksTest, AStopDuringTheSetUpClosesTheProxyConnection) {
  // The proxy reads the greeting but never answers, which holds the client in the middle of its
  // set-up when the close request comes.
  peers::ScriptedServer proxy([](int fd, peers::ScriptedServer& s) {
    if (s.ReadExactly(fd, 3).size() != 3) return;
    s.Record("greeted");
    char byte = 0;
    if (peers::WaitReadable(fd, 10000) && ::recv(fd, &byte, 1, 0) == 0) s.Record("closed");
  });
  UseProxy(proxy.port());
  Open(Descriptor(kNetTypeTCP, "media.example", 0, 554));
  ASSERT_TRUE(Drive([&] { return proxy.requests().size() == 1; }));
  ASSERT_EQ(LMSSendControlToPeer(endpoint_, kNetRequestClose, 0, 0), 0);
  ASSERT_TRUE(Drive([&] { return proxy.requests().size() == 2; }));
  EXPECT_EQ(proxy.requests()[1], "closed");
  // A stop the client asked for itself is not reported back to it as a failed open.
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SocksTest, NamesLongerThanTheProtocolCarriesAreNotProxied) {
  UseProxy(1080);
  // The protocol stores a name's length in one byte, so 255 is the longest name that fits and 256
  // the first that does not.
  for (const size_t length : {size_t(255), size_t(256)}) {
    SCOPED_TRACE(length);
    auto d = Descriptor(kNetTypeTCP, std::string(length, 'n'), 0, 554);
    ComponentInstance ci = 0;
    ASSERT_EQ(HostOpenComponent(socks_, &ci), kErrNone);
    EXPECT_EQ(StreamGetInfo(ci, kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(d.data())),
              length <= 255 ? 0 : kErrStreamNotImplemented);
    HostCloseComponent(ci);
  }
  // The open request refuses the name by itself too, so a caller that did not ask StreamGetInfo
  // first gets an error at once instead of a cut name.
  auto tooLong = Descriptor(kNetTypeTCP, std::string(256, 'n'), 0, 554);
  ASSERT_EQ(NetHolder_Open(&holder_, reinterpret_cast<uintptr_t>(&Callback), reinterpret_cast<uintptr_t>(this)),
            kErrNone);
  ASSERT_EQ(NetHolder_Connect(&holder_, socks_, kNetHolderDirectionHolderFirst, &endpoint_), kErrNone);
  EXPECT_EQ(LMSSendControlToPeer(endpoint_, kNetRequestOpen, reinterpret_cast<uintptr_t>(tooLong.data()),
                                 uint32_t(tooLong.size())),
            kErrStreamBadData);
}

// A scripted proxy for UDP ASSOCIATE whose relay is a socket of the test.
struct ScriptedUDPProxy {
  // Declared before the server because the handler asks it for its port, and so that it outlives
  // the server.
  peers::UDPSocket relay;
  peers::ScriptedServer server{[this](int fd, peers::ScriptedServer& s) {
    if (s.ReadExactly(fd, 3) != std::string("\x05\x01\x00", 3) || !peers::SendAll(fd, std::string("\x05\x00", 2)))
      return;
    // Ten bytes are a whole request with an IPv4 address: four fixed, four of address, two of
    // port.
    s.Record(s.ReadExactly(fd, 10));
    const uint16_t port = relay.port();
    peers::SendAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xFF));
    // A UDP association lasts only as long as the TCP connection that asked for it, so that
    // connection is held open here.
    s.gate().Wait(1, s.stopping());
  }};
};

// The SOCKS UDP request header for 127.0.0.1 and the port.
std::string RelayHeader(uint16_t port) {
  // Two reserved zeros, fragment number 0, address type 1, the address, then the port with its
  // high byte first: 5004 ends in 13 8c.
  return std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xFF);
}

TEST_F(SocksTest, UDPThroughTheRelayOnlyTheRelayIsHeardAndTheDestinationPortCanMove) {
  ScriptedUDPProxy proxy;
  UseProxy(proxy.server.port());
  Open(Descriptor(kNetTypeUDP, "", 0x7F000001, 5004));
  ASSERT_TRUE(Drive([&] { return Got(43); }));
  ASSERT_EQ(ErrorOf(43), 0);
  ASSERT_EQ(proxy.server.requests().size(), 1u);
  // Command 3 is UDP ASSOCIATE and the last byte the IPv4 address type. The address and port that
  // follow are recorded but not checked.
  EXPECT_EQ(proxy.server.requests()[0].substr(0, 4), std::string("\x05\x03\x00\x01", 4));

  // The probe, then the client's datagram, each behind the header.
  std::string got;
  // Receives the port the client's datagrams come from, which the relay needs below to send its
  // own back.
  uint16_t from = 0;
  ASSERT_TRUE(proxy.relay.Receive(&got, &from));
  // The probe is a single "d" addressed to port 9 of the destination, not to the 5004 of the
  // descriptor.
  EXPECT_EQ(got, RelayHeader(9) + "d");
  Send("one");
  ASSERT_TRUE(proxy.relay.Receive(&got, &from));
  EXPECT_EQ(got, RelayHeader(5004) + "one");

  // Request 50 moves the destination port.
  messages_.clear();
  auto moved = Descriptor(kNetTypeUDP, "", 0x7F000001, 6000);
  // The error return does not mean the request had no effect: the 43 with error 0, already there
  // without pumping, and the header of the next datagram show that the port moved.
  EXPECT_EQ(LMSSendControlToPeer(endpoint_, kNetRequestSetRemote, reinterpret_cast<uintptr_t>(moved.data()),
                                 uint32_t(moved.size())),
            kErrStreamUnsupported);
  EXPECT_TRUE(Got(43));
  EXPECT_EQ(ErrorOf(43), 0);
  Send("two");
  ASSERT_TRUE(proxy.relay.Receive(&got, &from));
  EXPECT_EQ(got, RelayHeader(6000) + "two");

  // Only whole, unfragmented datagrams from the relay's own address and
  // port reach the client. The UDP component hears every port of the
  // relay's address; the exact check is the SOCKS component's.
  peers::UDPSocket elsewhere;
  // The acceptable datagrams go first and last. Once "last" is in, anything wrongly let through
  // from between them would stand after "good" and fail the comparison.
  proxy.relay.SendTo(from, RelayHeader(5004) + "good");
  elsewhere.SendTo(from, RelayHeader(5004) + "stranger");
  // Only the third byte differs from a good header: fragment number 1 instead of 0.
  proxy.relay.SendTo(from, std::string("\x00\x00\x01\x01\x7f\x00\x00\x01\x13\x8c", 10) + "fragment");
  proxy.relay.SendTo(from, std::string("\x00\x00\x00\x01\x7f", 5));
  proxy.relay.SendTo(from, std::string("\x00\x00\x00\x07", 4) + "unknown type");
  proxy.relay.SendTo(from, RelayHeader(5004) + "last");
  ASSERT_TRUE(Drive([&] { return received_.find("last") != std::string::npos; }));
  EXPECT_EQ(received_, "goodlast");
  proxy.server.gate().Open();
}

// Fixed ports, so in a private network namespace of the test's own.
class SocksProxyPort : public SocksTest {
 protected:
  // An empty string means the namespace was entered; otherwise it says why not. It runs once for
  // the suite, and each test's SetUp then reads the result.
  static void SetUpTestSuite() { skipReason_ = new std::string(lmstest::EnterPrivateNetwork(false)); }
  static void TearDownTestSuite() {
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    // Skipping returns before the base SetUp, so no component is registered and the test body does
    // not run.
    if (!skipReason_->empty()) GTEST_SKIP() << "needs a private network namespace (" << *skipReason_ << ")";
    SocksTest::SetUp();
  }
  static std::string* skipReason_;
};
std::string* SocksProxyPort::skipReason_ = nullptr;

// A listener on a fixed port of 127.0.0.1 that only notes a connection.
struct FixedListener {
  explicit FixedListener(uint16_t port) : port(port) {
    // Non-blocking, so that Accepted can be polled from Drive without stalling the pump.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = lmstest::LoopbackAddress(port);
    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  }
  ~FixedListener() { ::close(fd); }
  bool Accepted() {
    // The connection is closed as soon as it is noted. The SOCKS exchange gets no answer, as the
    // test needs to know only which port was reached.
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  uint16_t port;
  int fd;
  bool ok = false;
};

TEST_F(SocksProxyPort, ThePortOfTheSettingIsCheckedWhole) {
  struct Case {
    uint32_t setting;
    // Values outside 1 to 65535 must give the default 1080. Cut to 16 bits, 65537 would become 1
    // and 0x10000 + 554 would become 554; listeners wait on both, so such a cut would be seen as
    // the wrong port.
    uint16_t expected;
  } cases[] = {{65537, 1080}, {0, 1080}, {0x10000 + 554, 1080}, {1, 1}, {65535, 65535}};
  // Held by pointer because each listener closes its descriptor when destroyed; copies made as the
  // vector grows would close it early.
  std::vector<std::unique_ptr<FixedListener>> listeners;
  for (const uint16_t port : {uint16_t(1), uint16_t(554), uint16_t(1080), uint16_t(65535)}) {
    listeners.push_back(std::make_unique<FixedListener>(port));
    ASSERT_TRUE(listeners.back()->ok) << port;
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setting);
    // Not through UseProxy, whose 16-bit parameter would cut the value before the component saw
    // it.
    ASSERT_EQ(LMSSetProxy(FCC("sock"), k.setting, kProxyEnabled, 0, PStr("127.0.0.1").data()), kErrNone);
    messages_.clear();
    Open(Descriptor(kNetTypeTCP, "media.example", 0, 554));
    uint16_t reached = 0;
    ASSERT_TRUE(Drive([&] {
      for (auto& l : listeners)
        if (l->Accepted()) reached = l->port;
      return reached != 0;
    }));
    EXPECT_EQ(reached, k.expected);
    NetHolder_Close(&holder_);
    endpoint_ = 0;
  }
}

class DanteTest : public SocksTest {
 protected:
  void SetUp() override {
    // The check comes before the base SetUp, so on a machine without danted nothing is registered.
    if (!peers::Dante::Available()) GTEST_SKIP() << "danted is not installed (Debian package dante-server)";
    SocksTest::SetUp();
  }
};

TEST_F(DanteTest, TCPConnectByAddressAndByNameRelaysBothWays) {
  peers::Dante dante(dir_.path());
  ASSERT_TRUE(dante.up()) << peers::ReadFile(dir_.path() + "/danted.out");
  UseProxy(dante.port());
  for (const std::string name : {"", "localhost"}) {
    SCOPED_TRACE(name);
    peers::TCPEcho echo;
    messages_.clear();
    received_.clear();
    Open(Descriptor(kNetTypeTCP, name, name.empty() ? 0x7F000001 : 0, echo.port()));
    // Data before the set-up completes is dropped.
    Send("early");
    ASSERT_TRUE(Drive([&] { return Got(43); })) << peers::ReadFile(dir_.path() + "/danted.log");
    ASSERT_EQ(ErrorOf(43), 0);
    Send("through the proxy");
    ASSERT_TRUE(Drive([&] { return received_.size() >= 17; }));
    // The exact match also shows that "early" was dropped, since its echo would have come first.
    EXPECT_EQ(received_, "through the proxy");
    NetHolder_Close(&holder_);
    endpoint_ = 0;
  }
}

TEST_F(DanteTest, UDPAssociateAddsAndStripsTheRelayHeader) {
  peers::Dante dante(dir_.path());
  ASSERT_TRUE(dante.up()) << peers::ReadFile(dir_.path() + "/danted.out");
  UseProxy(dante.port());
  peers::UDPEcho echo;
  Open(Descriptor(kNetTypeUDP, "", 0x7F000001, echo.port()));
  ASSERT_TRUE(Drive([&] { return Got(43); })) << peers::ReadFile(dir_.path() + "/danted.log");
  ASSERT_EQ(ErrorOf(43), 0);
  // UDP may lose a datagram while the relay settles: send again until one
  // comes back (a bounded number of tries).
  bool back = false;
  // At most 20 tries of 250 ms each, about five seconds in all.
  for (int attempt = 0; attempt < 20 && !back; ++attempt) {
    Send("datagram");
    back = Drive([&] { return !received_.empty(); }, 250ms);
  }
  ASSERT_TRUE(back) << peers::ReadFile(dir_.path() + "/danted.log");
  // Several tries may have been echoed by now, one after the other in received_, so only the first
  // 8 bytes are compared.
  EXPECT_EQ(received_.substr(0, 8), "datagram");
  auto seen = echo.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "datagram");  // the echo server saw no header
}

}  // namespace

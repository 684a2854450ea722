// The UDP network component on real loopback sockets: binding, the
// remote address and what is learnt from senders, one datagram per chain,
// the idle read, look-ups through the replaceable resolver and info (rates
// and statistics are tested with TCP's in transport_statistics_test).
#include "net/udp_network.h"

#include <string>
#include <vector>

#include "platform/winsock/winsock.h"
#include "tests/net/udp_test_client.h"

namespace ws = lms::ws;
using namespace udptest;

namespace {

// Names the tests use: "media.test" is 127.0.0.7, the machine's own name
// is loopback, every other name does not exist.
class TableResolver : public ws::Resolver {
 public:
  // Ip() and kLoopback are host-order numbers, so each address is turned with htonl before it goes
  // into v4. A name outside the table leaves v4 and the name empty and sets wsaError alone.
  Result ByName(std::string_view name) override {
    Result r;
    // The buffer starts zeroed and gethostname is told one byte less than its size, so the last
    // byte stays NUL even if a long host name is cut short. The comparison below depends on that
    // terminator.
    char own[256] = {};
    ::gethostname(own, sizeof own - 1);
    if (name == "media.test") {
      r.name = "media.test";
      r.v4.push_back(htonl(Ip(127, 0, 0, 7)));
    } else if (name == own || name == "localhost") {
      r.name = std::string(name);
      r.v4.push_back(htonl(kLoopback));
    } else {
      // The tests for failed look-ups expect this same number back, unchanged, as the error of
      // messages 43 and 55.
      r.wsaError = 11001;
    }
    return r;
  }
  // The address is ignored, so the "an address" row of LocalAddressAndResolve gets "peer.test"
  // whatever it asks for.
  Result ByAddr(uint32_t) override {
    Result r;
    r.name = "peer.test";
    return r;
  }
};

// Each test starts with one open UDP component linked to a recording client as link 0. The harness
// is a member, so the library is already loaded when SetUp runs and is unloaded only after
// TearDown.
class UDPNetwork : public ::testing::Test {
 protected:
  // The resolver goes in before the component is opened, so no look-up of the test can run without
  // the table.
  void SetUp() override {
    ws::testing::SetResolver(std::make_shared<TableResolver>());
    h_.Open();
  }
  // Both settings live outside the fixture. A failure armed with FailNext but not used up, or the
  // table resolver itself, would otherwise carry over into the next test.
  void TearDown() override {
    ws::testing::ClearFailures();
    ws::testing::SetResolver(nullptr);
  }
  Harness h_;
};

// The rows share one component, so their order matters. The first row leaves it bound, and the
// second then shows that a failed bind on a bound component ends in the closed state rather than
// keeping the old socket.
TEST_F(UDPNetwork, BindTable) {
  // It must outlive the loop, because its destructor closes the socket and frees the port that the
  // "port in use" row needs taken.
  Peer held;  // a local address in use
  struct Case {
    const char* what;
    std::vector<uint8_t> desc;
    int32_t error;
  } cases[] = {
      {"free port", Descriptor(0, kLoopback, 0, 0), 0},
      {"port in use", Descriptor(held.port, kLoopback, 0, 0), kErrUDPAddressInUse},
      {"named local address", [] {
         auto d = Descriptor(0, kLoopback, 0, 0);
         reinterpret_cast<NetInitInfo*>(d.data())->local.nameLength = 1;
         return d;
       }(), kErrStreamBadData},
      {"version 2", [] {
         auto d = Descriptor(0, kLoopback, 0, 0);
         reinterpret_cast<NetInitInfo*>(d.data())->head.version = 2;
         return d;
       }(), kErrStreamBadData},
      {"a 'tcp ' descriptor", [] {
         auto d = Descriptor(0, kLoopback, 0, 0);
         reinterpret_cast<NetInitInfo*>(d.data())->head.type = kNetTypeTCP;
         return d;
       }(), kErrStreamBadData},
      {"a total size past the request's bytes", [] {
         auto d = Descriptor(0, kLoopback, 0, 0);
         // Control passes the vector's size as the request length, so the header claims 64 bytes
         // more than were handed over. A component that believed totalSize would read past the
         // vector.
         reinterpret_cast<NetInitInfo*>(d.data())->head.totalSize = uint32_t(d.size() + 64);
         return d;
       }(), kErrStreamBadData},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // codes() lists everything logged so far, so what earlier rows left has to go before this
    // row's single message can be compared.
    h_.log.messages.clear();
    EXPECT_EQ(h_.Control(kNetRequestBind, c.desc), 0);  // the outcome goes out as message 41 only
    // This has to be a fatal check, since the next line takes element 0.
    ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgOpened)});
    const Message& m = h_.log.messages[0];
    EXPECT_EQ(m.error, c.error);
    if (c.error != 0) {
      EXPECT_EQ(m.record, nullptr);
      EXPECT_EQ(h_.Counters().state, kUDPStateClosed);
      // A refused row has neither a record nor a bound port, so the checks below do not apply to
      // it.
      continue;
    }
    ASSERT_NE(m.record, nullptr);
    // The free-port row asks for port 0, so the number the system picked must appear in the copy.
    // The same number has to come back from the info call.
    const uint16_t bound = AsInfo(m.recordBytes)->local.port;
    EXPECT_NE(bound, 0);
    EXPECT_EQ(h_.LocalPort(), bound);
    EXPECT_EQ(h_.Counters().state, kUDPStateBound);
    // The copy is the component's own, not the caller's descriptor.
    EXPECT_NE(m.record, static_cast<const void*>(c.desc.data()));
    // The socket really is bound there.
    Peer sender;
    sender.SendTo(kLoopback, bound, "ping");
    h_.IdleUntilData(1);
    ASSERT_EQ(h_.log.data.size(), 1u);
    EXPECT_EQ(h_.log.data[0].bytes, "ping");
    // IdleUntilData counts everything in the log, so a datagram left here would satisfy the wait
    // of a later successful row at once.
    h_.log.data.clear();
  }
}

TEST_F(UDPNetwork, BoundWithoutRemoteLearnsTheFirstSenderAndAnswersIt) {
  // With address and port of the remote both 0, nothing is expected yet, and the first sender,
  // whoever it is, becomes the remote.
  const uint16_t port = h_.Bind(Descriptor(0, 0, 0, 0));
  Peer sender(Ip(127, 0, 0, 5));
  EXPECT_EQ(h_.Send({"dropped"}), 0) << "no remote yet: dropped, not an error";
  EXPECT_EQ(h_.Counters().droppedSends, 1u);

  sender.SendTo(kLoopback, port, "hello");
  h_.IdleUntilData(1);
  ASSERT_EQ(h_.log.data.size(), 1u);
  EXPECT_EQ(h_.log.data[0].bytes, "hello");
  EXPECT_EQ(h_.log.data[0].sender, Ip(127, 0, 0, 5));
  EXPECT_EQ(h_.log.data[0].port, sender.port);
  // Only the port is asked for here. That the address was learnt too is shown by the reply
  // reaching this peer at 127.0.0.5.
  EXPECT_EQ(h_.RemotePort(), sender.port);

  EXPECT_EQ(h_.Send({"reply"}), 0);
  std::string got;
  ASSERT_TRUE(sender.Receive(&got));
  EXPECT_EQ(got, "reply");
  // The count is still the 1 from the first send, so the reply went out and was not counted as
  // dropped.
  EXPECT_EQ(h_.Counters().droppedSends, 1u);
}

TEST_F(UDPNetwork, OnlyTheExpectedAddressIsHeardFromAnyOfItsPorts) {
  Peer expected(Ip(127, 0, 0, 5));
  Peer stranger(Ip(127, 0, 0, 6));
  Peer samePlace(Ip(127, 0, 0, 5));  // the expected address, another port
  // Address known, port not: only that address may teach the port. Each
  // socket keeps the order datagrams were sent in, so what is heard next
  // shows what was dropped before it.
  const auto desc = Descriptor(0, kLoopback, 0, Ip(127, 0, 0, 5));
  h_.log.messages.clear();
  ASSERT_EQ(h_.Control(kNetRequestOpen, desc), 0);
  // The descriptor asked for local port 0, so the peers can only learn where to send by asking the
  // component.
  const uint16_t port = h_.LocalPort();
  stranger.SendTo(kLoopback, port, "not you");
  expected.SendTo(kLoopback, port, "it is me");
  h_.IdleUntilData(1);
  ASSERT_EQ(h_.log.data.size(), 1u);
  EXPECT_EQ(h_.log.data[0].bytes, "it is me");
  EXPECT_EQ(h_.RemotePort(), expected.port) << "a stranger does not move the remote";
  // The stranger's datagram was queued first. It was therefore read and discarded before "it is
  // me", not left waiting in the socket.
  EXPECT_EQ(h_.Counters().droppedForeign, 1u);

  // Now fully known: another port of the same address is heard (servers
  // behind a NAT, or sending from a second port, exist), but the remote
  // stays where it is; another address is not.
  samePlace.SendTo(kLoopback, port, "another port");
  stranger.SendTo(kLoopback, port, "still not");
  expected.SendTo(kLoopback, port, "again");
  // The target is a running total: one datagram from the first half plus the two that should be
  // heard now. The stranger's second one is not delivered and shows up as droppedForeign going
  // from 1 to 2.
  h_.IdleUntilData(3);
  ASSERT_EQ(h_.log.data.size(), 3u);
  EXPECT_EQ(h_.log.data[1].bytes, "another port");
  EXPECT_EQ(h_.log.data[1].port, samePlace.port);
  EXPECT_EQ(h_.log.data[2].bytes, "again");
  EXPECT_EQ(h_.RemotePort(), expected.port);
  EXPECT_EQ(h_.Counters().droppedForeign, 2u);
}

TEST_F(UDPNetwork, OpenReportsConnectedAtTheNextIdleOnly) {
  Peer remote;
  // Address and port of the remote are both given as numbers, so no look-up is needed and the
  // state can reach kUDPStateRemoteSet within the request.
  const auto desc = Descriptor(0, kLoopback, remote.port, kLoopback);
  ASSERT_EQ(h_.Control(kNetRequestOpen, desc), 0);
  ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgOpened)}) << "43 never inside the request";
  EXPECT_EQ(h_.Counters().state, kUDPStateRemoteSet);
  h_.Idle();
  ASSERT_EQ(h_.log.codes(), (std::vector<uint32_t>{uint32_t(kNetMsgOpened), uint32_t(kNetMsgConnected)}));
  const Message& connected = h_.log.messages[1];
  EXPECT_EQ(connected.error, 0);
  EXPECT_EQ(connected.record, h_.log.messages[0].record) << "the same component-owned copy";
  EXPECT_EQ(AsInfo(connected.recordBytes)->remote.port, remote.port);
  EXPECT_EQ(h_.Counters().state, kUDPStateRemoteReported);
  // The state has moved on to kUDPStateRemoteReported, so a second idle has no message left to
  // send and the log stays at two.
  h_.Idle();
  EXPECT_EQ(h_.log.messages.size(), 2u) << "reported once";

  // Set remote before any bind: 43 {-5401, null} at once.
  h_.Open();
  h_.log.messages.clear();
  // The second Open made link 1, whose component has no socket yet, hence the index. The request
  // still answers 0 and the refusal travels in the message.
  ASSERT_EQ(h_.Control(kNetRequestSetRemote, desc, 1), 0);
  ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgConnected)});
  EXPECT_EQ(h_.log.messages[0].error, kErrStreamState);
  EXPECT_EQ(h_.log.messages[0].record, nullptr);
}

TEST_F(UDPNetwork, RemoteNames) {
  // It listens on the address that the table gives for "media.test", so a datagram arriving here
  // proves that the resolved address was used.
  Peer named(Ip(127, 0, 0, 7));
  h_.Bind(Descriptor(0, kLoopback, 0, 0));

  // Too long: 43 {-5402, null} at once, state 1.
  ASSERT_EQ(h_.Control(kNetRequestSetRemote, Descriptor(0, 0, 9, 0, std::string(300, 'a'))), 0);
  // Bind empties the log before it returns, so this list holds just what the set-remote request
  // caused.
  ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgConnected)});
  EXPECT_EQ(h_.log.messages[0].error, kErrStreamBadData);
  EXPECT_EQ(h_.log.messages[0].record, nullptr);
  // The refusal also gives up the local binding. That is why the next two parts each start with a
  // new Bind.
  EXPECT_EQ(h_.Counters().state, kUDPStateClosed);

  // A descriptor that claims more bytes than came with the request: the
  // same refusal, nothing read past them.
  h_.Bind(Descriptor(0, kLoopback, 0, 0));
  auto past = Descriptor(0, 0, 9, 0, "media.test");
  // The name fits inside the vector, but the header claims 200 bytes more than the length that
  // Control passes along.
  reinterpret_cast<NetInitInfo*>(past.data())->head.totalSize = uint32_t(past.size() + 200);
  ASSERT_EQ(h_.Control(kNetRequestSetRemote, past), 0);
  ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgConnected)});
  EXPECT_EQ(h_.log.messages[0].error, kErrStreamBadData);
  EXPECT_EQ(h_.log.messages[0].record, nullptr);

  // A name that resolves: the look-up completes when the window is pumped,
  // then 43 {0, copy} with the address filled in goes out at the next idle.
  h_.Bind(Descriptor(0, kLoopback, 0, 0));
  ASSERT_EQ(h_.Control(kNetRequestSetRemote, Descriptor(0, 0, named.port, 0, "media.test")), 0);
  EXPECT_TRUE(h_.log.messages.empty());
  // Pumping takes in the look-up's result and moves the state, but sends no message. Reporting is
  // left to the idle, as the empty log on the next line confirms.
  ASSERT_TRUE(h_.PumpUntil([&] { return h_.Counters().state == kUDPStateRemoteSet; }));
  EXPECT_TRUE(h_.log.messages.empty());
  h_.Idle();
  ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgConnected)});
  EXPECT_EQ(h_.log.messages[0].error, 0);
  const NetInitInfo* copy = AsInfo(h_.log.messages[0].recordBytes);
  EXPECT_EQ(NetAddress_IPv4(&copy->remote), Ip(127, 0, 0, 7));
  EXPECT_EQ(copy->remote.port, named.port);
  EXPECT_STREQ(NetInitInfo_RemoteName(copy), "media.test");
  EXPECT_EQ(h_.Send({"to the name"}), 0);
  std::string got;
  ASSERT_TRUE(named.Receive(&got));
  EXPECT_EQ(got, "to the name");

  // A name that does not resolve: 43 {look-up error, copy}; sends dropped.
  h_.log.messages.clear();
  ASSERT_EQ(h_.Control(kNetRequestSetRemote, Descriptor(0, 0, named.port, 0, "nowhere.test")), 0);
  // A failed look-up ends in the same state as a successful one. The difference shows in the error
  // of the 43 that the next idle sends, and in what happens to sends.
  ASSERT_TRUE(h_.PumpUntil([&] { return h_.Counters().state == kUDPStateRemoteSet; }));
  h_.Idle();
  ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgConnected)});
  EXPECT_EQ(h_.log.messages[0].error, 11001);
  EXPECT_NE(h_.log.messages[0].record, nullptr);
  // Taking the difference keeps this check independent of sends that were dropped earlier in the
  // test.
  const uint32_t before = h_.Counters().droppedSends;
  EXPECT_EQ(h_.Send({"lost"}), 0);
  EXPECT_EQ(h_.Counters().droppedSends, before + 1);
}

TEST_F(UDPNetwork, ClosingCancelsAPendingLookupAndLeavesNothingBehind) {
  h_.Bind(Descriptor(0, kLoopback, 0, 0));
  ASSERT_EQ(h_.Control(kNetRequestSetRemote, Descriptor(0, 0, 9, 0, "media.test")), 0);
  // The close follows at once, with no pump in between, so the look-up's result has not yet been
  // taken in when the component closes.
  ASSERT_EQ(h_.Control(kNetRequestClose, nullptr), 0);
  EXPECT_EQ(h_.Counters().state, kUDPStateClosed);
  // Give a completion time to arrive; it must find nothing to complete.
  for (int i = 0; i < 20; ++i) {
    // Twenty rounds with a 2 ms sleep give a late completion at least 40 ms in which pumping could
    // pick it up.
    h_.Control(kNetRequestPump, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A completion that had wrongly set the remote would be reported by an idle, so one is run
  // before the final checks.
  h_.Idle();
  EXPECT_EQ(h_.Counters().state, kUDPStateClosed);
  EXPECT_TRUE(h_.log.messages.empty());
}

TEST_F(UDPNetwork, AChainIsOneDatagramAndADatagramIsOneChain) {
  Peer remote;
  ASSERT_EQ(h_.Control(kNetRequestOpen, Descriptor(0, kLoopback, remote.port, kLoopback)), 0);
  const uint16_t port = h_.LocalPort();
  // The second block is empty and must neither end the datagram early nor split it.
  EXPECT_EQ(h_.Send({"header-", "", "payload-", "trailer"}), 0);
  std::string got;
  // Receive takes exactly one datagram, so finding all the text in it shows that the four blocks
  // were sent together.
  ASSERT_TRUE(remote.Receive(&got));
  EXPECT_EQ(got, "header-payload-trailer");

  // Datagrams of several sizes, one of them larger than the fallback block,
  // each arrive whole and alone.
  const std::vector<std::string> sent = {std::string(1, 'a'), std::string(1500, 'b'),
                                         std::string(kUDPFallbackBlockSize + 100, 'c'), std::string(60000, 'd')};
  // The largest, 60000 bytes, still fits one IPv4 UDP datagram, whose payload can be at most 65507
  // bytes.
  for (const auto& s : sent) remote.SendTo(kLoopback, port, s);
  h_.IdleUntilData(sent.size());
  ASSERT_EQ(h_.log.data.size(), sent.size());
  // The client logs one entry for each chain, so equal counts and equal bytes show that no
  // datagram was split, joined, cut or reordered.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(h_.log.data[i].bytes, sent[i]) << i;
}

TEST_F(UDPNetwork, EmptyDatagramsDoNotStallTheSocket) {
  Peer remote;
  ASSERT_EQ(h_.Control(kNetRequestOpen, Descriptor(0, kLoopback, remote.port, kLoopback)), 0);
  const uint16_t port = h_.LocalPort();
  remote.SendTo(kLoopback, port, "");
  remote.SendTo(kLoopback, port, "");
  remote.SendTo(kLoopback, port, "real");
  // Just one idle follows, without the retry loop of IdleUntilData, so all three datagrams have to
  // be waiting in the socket by then.
  Settle();
  h_.Idle();
  // That single idle must pass over both empty datagrams and still reach "real". If a zero-length
  // read were taken for an empty queue, the log would be empty here.
  ASSERT_EQ(h_.log.data.size(), 1u);
  EXPECT_EQ(h_.log.data[0].bytes, "real");
  EXPECT_EQ(h_.Counters().droppedEmpty, 2u);
}

TEST_F(UDPNetwork, AnIdleReadsAtMostTwoHundredDatagrams) {
  Peer remote;
  ASSERT_EQ(h_.Control(kNetRequestOpen, Descriptor(0, kLoopback, remote.port, kLoopback)), 0);
  const uint16_t port = h_.LocalPort();
  // Each payload is its own number as text, so the final loop can detect a lost, repeated or
  // reordered datagram.
  for (int i = 0; i < 230; ++i) remote.SendTo(kLoopback, port, std::to_string(i));
  Settle();
  h_.Idle();
  // The first idle stops at the limit with datagrams still queued. With a limit of 200, the second
  // idle brings the other 30, making 230.
  ASSERT_EQ(h_.log.data.size(), size_t(kUDPMaxDatagramsPerIdle));
  h_.Idle();
  ASSERT_EQ(h_.log.data.size(), 230u);
  for (int i = 0; i < 230; ++i) EXPECT_EQ(h_.log.data[size_t(i)].bytes, std::to_string(i));
}

TEST_F(UDPNetwork, InfoAnswers) {
  EXPECT_EQ(ComponentVersion(h_.udp()), kUDPNetworkVersion);
  EXPECT_EQ(ComponentCanDo(h_.udp(), kStreamRcvDataSelect), 1);
  EXPECT_EQ(ComponentCanDo(h_.udp(), kStreamAttachEndpointSelect), 1) << "the base stream's";
  auto udpDesc = Descriptor(0, 0, 0, 0);
  auto tcpDesc = udpDesc;
  // The two descriptors differ in this field alone, so the differing answers below depend on the
  // type.
  reinterpret_cast<NetInitInfo*>(tcpDesc.data())->head.type = kNetTypeTCP;
  // For this key the value is an input, the descriptor to judge, and the answer is the return
  // code.
  EXPECT_EQ(StreamGetInfo(h_.udp(), kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(udpDesc.data())), 0);
  EXPECT_EQ(StreamGetInfo(h_.udp(), kNetInfoServesDescriptor, reinterpret_cast<uintptr_t>(tcpDesc.data())),
            kErrStreamNotImplemented);
  uint32_t unknown = 0;
  EXPECT_EQ(h_.GetInfo(FCC("zzzz"), &unknown), kComponentSelectorNotImplemented);

  Peer remote(Ip(127, 0, 0, 9));
  ASSERT_EQ(h_.Control(kNetRequestOpen, Descriptor(0, 0, remote.port, Ip(127, 0, 0, 9))), 0);
  for (auto [key, expect] : {std::pair{kNetInfoRemoteAddressText, "127.0.0.9"}, {kNetInfoIdentification, "UDP 127.0.0.9"}}) {
    // The component allocates the handle and the caller frees it. It points to a pointer to the
    // text, hence the *text in the comparison.
    Handle text = nullptr;
    ASSERT_EQ(h_.GetInfo(key, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(*text, expect);
    HostFreeHandle(text);
  }
  // The same keys asked through the control request 'ginf'.
  uint16_t port = 0;
  // The pair carries the key and the place for the answer in one request, so the port is written
  // through the pointer stored in it.
  NetInfoPair pair{kNetInfoRemotePort, reinterpret_cast<uintptr_t>(&port)};
  EXPECT_EQ(h_.Control(kNetRequestGetInfo, &pair), 0);
  EXPECT_EQ(port, remote.port);
}

TEST_F(UDPNetwork, LocalAddressAndResolve) {
  ASSERT_EQ(h_.Control(kNetRequestLocalAddress, nullptr), 0);
  ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgLocalAddress)});
  {
    const Message& m = h_.log.messages[0];
    EXPECT_EQ(m.error, 0);
    // Both flags are expected together, as the message carries the machine's name and its address
    // in one record.
    EXPECT_EQ(m.flags, kNetLocalHasName | kNetLocalHasAddress);
    // The record is read from the bytes copied during the call, because the address itself is
    // temporary and the pointer may be stale by now.
    const auto* a = reinterpret_cast<const NetAddress*>(m.recordBytes.data());
    EXPECT_EQ(a->type, kNetTypeUDP);
    EXPECT_EQ(NetAddress_IPv4(a), kLoopback);
  }
  ws::testing::FailNext(ws::testing::Call::GetHostName, 10050);
  h_.log.messages.clear();
  // Unlike a failed bind, this failure is both the answer of the request and the error of the
  // message.
  EXPECT_EQ(h_.Control(kNetRequestLocalAddress, nullptr), 10050);
  ASSERT_EQ(h_.log.messages.size(), 1u);
  EXPECT_EQ(h_.log.messages[0].error, 10050);
  EXPECT_EQ(h_.log.messages[0].flags, 0u);
  EXPECT_EQ(h_.log.messages[0].record, nullptr);

  auto request = [](uint32_t kind, uint32_t address, const char* name) {
    // The zeroed 256 bytes after the structure leave room for the name and its terminator.
    std::vector<uint8_t> bytes(sizeof(NetResolveRequest) + 256, 0);
    auto* r = reinterpret_cast<NetResolveRequest*>(bytes.data());
    r->kind = kind;
    NetAddress_Set(&r->address, bytes.size() - 8, kNetTypeUDP, 0, address, name);
    return bytes;
  };
  // A non-zero answer means the request was refused and no message follows. With answer 0 a
  // message 55 comes, inside the request or after pumping as pump says, and error is that
  // message's own. "All ones" thus answers 0 but reports an error.
  struct Case {
    const char* what;
    std::vector<uint8_t> req;
    int32_t answer;
    bool pump;  // the result comes with a look-up completion
    int32_t error;
    uint32_t flags;
    uint32_t address;
    const char* name;
  } cases[] = {
      {"dotted text", request(1, 0, "127.0.0.3"), 0, false, 0, kNetResolvedAddress, Ip(127, 0, 0, 3), nullptr},
      {"all ones", request(1, 0, "255.255.255.255"), 0, false, kErrStreamBadData, kNetResolvedAddress, 0, nullptr},
      {"a name", request(1, 0, "media.test"), 0, true, 0, kNetResolvedAddress, Ip(127, 0, 0, 7), nullptr},
      {"no such name", request(1, 0, "nowhere.test"), 0, true, 11001, kNetResolvedAddress, 0, nullptr},
      {"an address", request(2, Ip(127, 0, 0, 3), nullptr), 0, true, 0, kNetResolvedName, 0, "peer.test"},
      {"address 0", request(2, 0, nullptr), kErrStreamBadData, false, 0, 0, 0, nullptr},
      {"empty name", request(1, 0, nullptr), kErrStreamBadData, false, 0, 0, 0, nullptr},
      {"another kind", request(3, 1, nullptr), kErrStreamUnsupported, false, 0, 0, 0, nullptr},
      {"a name past the request's bytes", [&] {
         auto bytes = request(1, 0, "abc");
         // The vector now ends right after "abc", while the next line claims a name of 200
         // characters. Neither the stated length nor a search for NUL stays within the request.
         bytes.resize(offsetof(NetResolveRequest, address) + kNetAddressHeadSize + 3);  // no NUL
         reinterpret_cast<NetResolveRequest*>(bytes.data())->address.nameLength = 200;
         return bytes;
       }(), kErrStreamBadData, false, 0, 0, 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    h_.log.messages.clear();
    EXPECT_EQ(h_.Control(kNetRequestResolve, c.req), c.answer);
    if (c.answer != 0) {
      EXPECT_TRUE(h_.log.messages.empty());
      continue;
    }
    if (c.pump) {
      // A look-up must not report inside the request, even though the table resolver could answer
      // at once.
      EXPECT_TRUE(h_.log.messages.empty());
      ASSERT_TRUE(h_.PumpUntil([&] { return !h_.log.messages.empty(); }));
    }
    ASSERT_EQ(h_.log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgResolved)});
    const Message& m = h_.log.messages[0];
    EXPECT_EQ(m.error, c.error);
    // A failed look-up still carries the flag for what was asked, so this is checked before the
    // error rows leave the loop.
    EXPECT_EQ(m.flags, c.flags);
    if (c.error != 0) {
      EXPECT_EQ(m.record, nullptr);
      continue;
    }
    ASSERT_NE(m.record, nullptr);
    const auto* a = reinterpret_cast<const NetAddress*>(m.recordBytes.data());
    EXPECT_EQ(a->type, kNetTypeUDP);
    EXPECT_EQ(NetAddress_IPv4(a), c.address);
    // Rows that ask for an address leave name null, so the name is compared just for the reverse
    // look-up.
    if (c.name) {
      EXPECT_STREQ(NetAddress_Name(a), c.name);
    }
  }
}

// The older interface reports through a procedure.
struct ProcLog {
  std::vector<std::pair<int32_t, int32_t>> got;  // message, first value
};
// refcon is the ProcLog pointer given when the component was opened. For the messages tested here
// the first value is the error, so 0 means success.
int32_t Notify(uint32_t first, int32_t message, void*, uintptr_t refcon) {
  reinterpret_cast<ProcLog*>(refcon)->got.push_back({message, int32_t(first)});
  return 0;
}

TEST_F(UDPNetwork, TheOlderInterfaceReportsThroughItsProcedure) {
  ProcLog log;
  Peer remote;
  auto desc = Descriptor(0, kLoopback, remote.port, kLoopback);
  // This call passes the bare descriptor pointer with no byte count, unlike the control requests,
  // so totalSize is the sole statement of its length.
  ASSERT_EQ(CallComponentSelector(h_.udp(), kNetworkOpenSelect, desc.data(), &Notify, &log), 0);
  // The order is the same as with control requests: 41 during the open, then 43 at the first idle.
  EXPECT_EQ(CallComponentSelector(h_.udp(), kNetworkIdleSelect), 0);
  ASSERT_EQ(log.got.size(), 2u);
  EXPECT_EQ(log.got[0], std::make_pair(int32_t(kNetMsgOpened), 0));
  EXPECT_EQ(log.got[1], std::make_pair(int32_t(kNetMsgConnected), 0));
  NetNotifyProc proc = nullptr;
  uintptr_t refcon = 0;
  EXPECT_EQ(CallComponentSelector(h_.udp(), kNetworkGetNotifyProcSelect, &proc, &refcon), 0);
  EXPECT_EQ(proc, &Notify);
  EXPECT_EQ(refcon, reinterpret_cast<uintptr_t>(&log));
  // The client is still linked by its endpoint, so an empty log shows that the procedure replaced
  // that route and did not add to it.
  EXPECT_TRUE(h_.log.messages.empty()) << "nothing went to the endpoint";
}

}  // namespace

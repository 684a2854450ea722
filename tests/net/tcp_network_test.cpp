// The TCP network component, loaded from the library and driven through
// its procedure interface against loopback peers made by the test.
#include "net/tcp_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/component_frame.h"
#include "core/msgblock.h"
#include "net/net_records.h"
#include "net/sock_layer.h"
#include "tests/support/host_env.h"
#include "tests/support/loopback.h"

using namespace std::chrono_literals;

namespace {

using Listener = lmstest::LoopbackListener;

// One procedure call reduced to plain values. The bodies and chains behind the data pointer are
// read during the call, and the tests compare these copies afterwards. Fields that a message
// number does not fill stay zero or false, so bytes is 0 for anything but a data message.
struct Message {
  int32_t number;
  int32_t error;
  bool withInfo;
  uint32_t bytes;
  uint64_t stamp;
  // 53: the flags and a copy of the record's name and address.
  uint32_t flags = 0;
  bool withAddress = false;
  std::string name;
  uint32_t address = 0;
};

// Collects what the component reports. The component is handed this object's address as its
// refcon, so the object has to stay in place for as long as the component may call back.
struct Recorder {
  std::vector<Message> messages;
  std::vector<uint8_t> data;
  bool inIdle = false;
  int idleCalls = 0;
  // Makes Proc pause the component from within a data message, while the idle call that delivered
  // it is still running.
  bool pauseOnData = false;
  ComponentInstance component = 0;
  NetInitInfoHead* info = nullptr;  // the component's copy, from 41 or 43

  // Static, so that it can be passed as a plain function pointer; the refcon brings the object
  // back. Each call appends one message, as its last step, after any pause request has returned.
  static int32_t Proc(uint32_t, int32_t message, void* data, uintptr_t refcon) {
    auto* self = reinterpret_cast<Recorder*>(refcon);
    // Filled by position, in the order the fields are declared. Moving or inserting a field in
    // Message shifts these nine values without a compile error where the types still convert.
    Message m{message, 0, false, 0, 0, 0, false, {}, 0};
    if (message == kNetMsgOpened || message == kNetMsgConnected) {
      auto* body = static_cast<NetOpenedMessage*>(data);
      m.error = body->error;
      m.withInfo = body->info != nullptr;
      // Replaced when the body carries a record. A refused connect comes without one, so the
      // pointer from the earlier opened message then stays.
      if (body->info) self->info = const_cast<NetInitInfoHead*>(body->info);
    } else if (message == kNetMsgLocalAddress || message == kNetMsgResolved) {
      auto* body = static_cast<NetAddressMessage*>(data);
      m.error = body->error;
      m.flags = body->flags;
      m.withAddress = body->address != nullptr;
      // The address may be absent, as it is when a look-up fails; name and address then keep their
      // empty defaults. The name is copied into a string of the test's own.
      if (body->address) {
        m.name = NetAddress_Name(body->address);
        m.address = NetAddress_IPv4(body->address);
      }
    } else if (message == kNetMsgData) {
      auto* chain = static_cast<MsgBlock*>(data);
      // A message may span several blocks. Following cont and taking rptr up to wptr of each keeps
      // the stream's byte order.
      for (MsgBlock* b = chain; b; b = b->cont) self->data.insert(self->data.end(), b->rptr, b->wptr);
      m.bytes = MsgBlock_ChainLength(chain);
      // The stamp is read from the first block's userArea, and like the length it has to be taken
      // before the chain is freed below.
      std::memcpy(&m.stamp, chain->userArea, 8);
      // The procedure owns the chain it is given; without this call the blocks of each data
      // message would leak.
      MsgBlock_FreeChain(chain);
      if (self->pauseOnData) {
        // The last field is the switch: 1 pauses here, and the pause test passes 0 in the same
        // place to resume.
        NetPauseRecord pause{1, 0, 1};
        CallComponentSelector(self->component, kNetworkSetInfoSelect, kNetInfoPaused, &pause);
      }
    }
    self->messages.push_back(m);
    return 0;
  }
};

// Waits (bounded) until the bytes the peer has written have left its send
// queue, so they wait in the component's socket (on loopback an
// acknowledged byte is in the receiver's queue); stops early when the
// writer cannot go on (the receiver's buffer is full). Answers how many
// bytes wait there.
size_t WaitUntilQueued(int peer, const std::atomic<size_t>& written, size_t total) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Stays -1 until the first successful query; the final subtraction counts that as nothing
  // unsent.
  int unsent = -1;
  size_t last = 0;
  int still = 0;
  while (std::chrono::steady_clock::now() < end) {
    // A failed query answers 0, which the callers' assertions on the waiting byte count then
    // report.
    if (::ioctl(peer, SIOCOUTQ, &unsent) != 0) return 0;
    const size_t now = written.load();
    if (now == total && unsent == 0) return total;
    // Counts consecutive polls without progress; one more byte written starts it again. With a
    // sleep of 1 ms between polls, passing 200 means the writer stood still for at least about 0.2
    // s.
    still = now == last ? still + 1 : 0;
    if (still > 200) break;  // the writer is blocked: the socket holds what it can
    last = now;
    std::this_thread::sleep_for(1ms);
  }
  // What was written minus what has not left the peer: 300,000 written with 40,000 still unsent
  // gives 260,000 waiting at the component.
  return written.load() - size_t(unsent < 0 ? 0 : unsent);
}

class TCPNetworkTest : public ::testing::Test {
 protected:
  // The library has to be loaded before its component can be opened by type and subtype. If either
  // step fails, tcp_ is still 0 and TearDown has nothing to close.
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    ASSERT_EQ(HostOpenDefaultComponent(kNetworkComponentType, kTCPNetworkSubType, &tcp_), 0);
    recorder_.component = tcp_;
  }
  // Runs before the fixture's members are destroyed, so recorder_ still exists if closing makes
  // the component report something.
  void TearDown() override {
    if (tcp_) HostCloseComponent(tcp_);
  }

  std::vector<uint8_t> Descriptor(uint16_t port, const char* name = nullptr) {
    std::vector<uint8_t> bytes(sizeof(NetInitInfo) + 260, 0);
    auto* info = reinterpret_cast<NetInitInfo*>(bytes.data());
    info->head.type = kNetTypeTCP;
    info->head.version = 1;
    info->head.totalSize = uint32_t(bytes.size());
    NetAddress_Set(&info->local, sizeof info->local, kNetTypeTCP, 0, 0, nullptr);
    // The room passed is everything from the remote address to the end of the buffer. The size of
    // the remote field alone would leave out the 260 bytes added for the name.
    NetAddress_Set(&info->remote, bytes.size() - kNetInitInfoRemoteOffset, kNetTypeTCP, port, 0x7F000001, name);
    return bytes;
  }
  ComponentResult Open(std::vector<uint8_t>& d) {
    return CallComponentSelector(tcp_, kNetworkOpenSelect, d.data(), &Recorder::Proc,
                                 reinterpret_cast<uintptr_t>(&recorder_));
  }
  // One turn of the host's loop: the component gets its idle call, then the waiting window
  // messages are dispatched, since socket events such as a finished look-up arrive that way.
  void Idle() {
    ++recorder_.idleCalls;
    CallComponentSelector(tcp_, kNetworkIdleSelect);
    SockLayerPumpAll();
  }
  // Drains the thread's message queue and returns when it is empty; PeekMessageA does not wait.
  void SockLayerPumpAll() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  // Tests the condition before idling, so a condition already met costs no idle call. Running out
  // of time is not reported here: the assertion after the call has to notice it.
  template <typename Pred>
  void IdleUntil(Pred done, std::chrono::milliseconds deadline = 5000ms) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
      Idle();
      std::this_thread::sleep_for(1ms);
    }
  }
  bool Has(int32_t number) const {
    for (auto& m : recorder_.messages)
      if (m.number == number) return true;
    return false;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  lmstest::HostEnvironment env_;
  ComponentInstance tcp_ = 0;
  Recorder recorder_;
};

TEST_F(TCPNetworkTest, RefusedConnectionReports41ThenLater43AndCloses) {
  uint16_t port;
  {
    // Borrows a port and gives it up at the end of the block, so the connect below finds nobody
    // listening there.
    Listener gone;
    port = gone.port();
  }
  auto d = Descriptor(port);
  ASSERT_EQ(Open(d), 0);
  ASSERT_EQ(recorder_.messages.size(), 1u) << "only 41 inside the open request";
  EXPECT_EQ(recorder_.messages[0].number, kNetMsgOpened);
  EXPECT_EQ(recorder_.messages[0].error, 0);
  EXPECT_TRUE(recorder_.messages[0].withInfo);
  // The refusal is not known when the open call returns; it comes in while idling, as a second
  // message.
  IdleUntil([&] { return Has(kNetMsgConnected); });
  ASSERT_EQ(recorder_.messages.size(), 2u);
  EXPECT_EQ(recorder_.messages[1].number, kNetMsgConnected);
  EXPECT_EQ(recorder_.messages[1].error, lms::ws::WSAECONNREFUSED);
  EXPECT_FALSE(recorder_.messages[1].withInfo);
  // Starts at 1, so reading 0 shows that the component wrote the word and did not just leave it
  // alone.
  uint16_t remotePort = 1;
  EXPECT_EQ(CallComponentSelector(tcp_, kNetworkGetInfoSelect, kNetInfoRemotePort, &remotePort), 0);
  EXPECT_EQ(remotePort, 0) << "closed again";
}

TEST_F(TCPNetworkTest, DescriptorOfAnotherTypeIsRefusedWithoutMessage) {
  auto d = Descriptor(1);
  // Changes the head alone. Both address records still say TCP, so the head's type is what the
  // refusal rests on.
  reinterpret_cast<NetInitInfo*>(d.data())->head.type = kNetTypeUDP;
  EXPECT_EQ(Open(d), kErrStreamBadData);
  EXPECT_TRUE(recorder_.messages.empty());
}

TEST_F(TCPNetworkTest, ReceivesInBoundedIdleCallsWithStampsThenReportsClose) {
  Listener listener;
  auto d = Descriptor(listener.port(), "localhost");
  ASSERT_EQ(Open(d), 0);
  IdleUntil([&] { return Has(kNetMsgConnected); });
  ASSERT_EQ(recorder_.messages.back().number, kNetMsgConnected);
  ASSERT_EQ(recorder_.messages.back().error, 0);
  // Does not block for long: the component has reported the connection, so it is already waiting
  // at the listener.
  int peer = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);

  // More than one idle call can take (200 x 1600 = 320,000 bytes).
  std::vector<uint8_t> sent(400000);
  // Multiplying by 13 alone repeats every 256 bytes, and a lost or swapped block of that size
  // could go unseen. The second term shifts the pattern every 997 bytes: offset 0 holds 0 and
  // offset 1024 holds 1, where 13 * i alone gives 0 for both.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 13 + i / 997);
  std::atomic<size_t> written{0};
  // A thread of its own, because a blocking send may not finish 400,000 bytes until the component
  // reads. MSG_NOSIGNAL turns a broken connection into an error that ends the loop instead of a
  // signal that ends the process.
  std::thread writer([&] {
    while (written < sent.size()) {
      ssize_t n = ::send(peer, sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
      if (n <= 0) break;
      written += size_t(n);
    }
  });
  // The bytes wait in the component's socket before the first idle call, so
  // the cap is what limits that call: every byte written (as far as the
  // socket's buffer takes them) has left the peer's send queue.
  const size_t waiting = WaitUntilQueued(peer, written, sent.size());
  ASSERT_GT(waiting, 0u);
  const size_t before = recorder_.messages.size();
  Idle();
  size_t firstCall = 0;
  // Other messages carry 0 bytes, so the sum needs no check of the number.
  for (size_t i = before; i < recorder_.messages.size(); ++i) firstCall += recorder_.messages[i].bytes;
  // With all 400,000 bytes waiting the call must stop at 320,000; with 250,000 waiting it must
  // take them all.
  EXPECT_EQ(firstCall, std::min<size_t>(waiting, 320000)) << waiting << " bytes were waiting";
  EXPECT_LE(recorder_.messages.size() - before, 200u);
  IdleUntil([&] { return recorder_.data.size() >= sent.size(); });
  writer.join();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two dumps of
  // 400,000 bytes.
  EXPECT_TRUE(recorder_.data == sent) << recorder_.data.size();
  uint64_t last = 0;
  for (auto& m : recorder_.messages) {
    if (m.number != kNetMsgData) continue;
    // Equal stamps are allowed, as several messages may be stamped at the same moment; going
    // backwards is not.
    EXPECT_GE(m.stamp, last);
    EXPECT_NE(m.stamp, 0u);
    last = m.stamp;
  }

  // A send from the component arrives.
  MsgBlock* b = MsgBlock_New(5);
  std::memcpy(b->wptr, "reply", 5);
  // The block's content ends at wptr, so without this step the block would count as empty. After
  // the send call the test neither uses nor frees it.
  b->wptr += 5;
  EXPECT_EQ(CallComponentSelector(tcp_, kNetworkSendSelect, b), 0);
  // Eight zeroed bytes for a reply of five, so the text is terminated for the string comparison.
  char got[8] = {};
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "reply");

  uint32_t rate = 1000;
  EXPECT_EQ(CallComponentSelector(tcp_, kNetworkGetInfoSelect, kNetInfoRateTotal, &rate), 0);
  EXPECT_GE(rate, 1000u) << "rates add to the caller's word";

  ::close(peer);
  IdleUntil([&] { return Has(kNetMsgClosed); });
  EXPECT_EQ(recorder_.messages.back().number, kNetMsgClosed);
}

TEST_F(TCPNetworkTest, PausingInsideTheDataHandlerStopsThatIdleCall) {
  Listener listener;
  auto d = Descriptor(listener.port());
  ASSERT_EQ(Open(d), 0);
  IdleUntil([&] { return Has(kNetMsgConnected); });
  int peer = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // At 1600 bytes a read this is ten reads' worth, so an idle call that ignored the pause would
  // deliver more than one message.
  std::vector<uint8_t> bytes(16000, 7);
  ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  std::atomic<size_t> written{bytes.size()};
  ASSERT_EQ(WaitUntilQueued(peer, written, bytes.size()), bytes.size()) << "all of it waits in the component";
  recorder_.pauseOnData = true;
  const size_t before = recorder_.messages.size();
  Idle();
  EXPECT_EQ(recorder_.messages.size() - before, 1u);
  Idle();
  EXPECT_EQ(recorder_.messages.size() - before, 1u) << "paused: nothing read";
  // Resumed, the rest follows.
  recorder_.pauseOnData = false;
  // The recorder's own switch is cleared first; otherwise the next data message would pause the
  // component again.
  NetPauseRecord resume{1, 0, 0};
  ASSERT_EQ(CallComponentSelector(tcp_, kNetworkSetInfoSelect, kNetInfoPaused, &resume), 0);
  IdleUntil([&] { return recorder_.data.size() >= bytes.size(); });
  // The recorded data includes the message that was delivered before the pause, so this also shows
  // that no byte was lost or repeated around it.
  EXPECT_EQ(recorder_.data, bytes);
  ::close(peer);
}

// Answers every name with one address, or fails every name.
class FixedResolver : public lms::ws::Resolver {
 public:
  // Error 0 stands for success; any other value is handed back for each name, without an address.
  explicit FixedResolver(int error) : error_(error) {}
  Result ByName(std::string_view) override {
    Result r;
    r.wsaError = error_;
    if (!error_) r.v4 = {lms::ws::HostToNet32(0x7F000009)};
    return r;
  }
  // Fails whatever error_ is, which gives the reverse look-up in the resolve test its expected
  // error.
  Result ByAddr(uint32_t) override { return Result{lms::ws::WSANO_DATA, {}, {}}; }

 private:
  int error_;
};

TEST_F(TCPNetworkTest, LocalAddressRequestReportsTheHostOrWhyNot) {
  // One byte is kept back as a terminator, because gethostname need not write one when the name is
  // cut short.
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  struct Row {
    const char* what;
    int injectHostName;  // a failure of gethostname
    int resolverError;   // the look-up of the own name
    int32_t expected;
  } rows[] = {
      {"readable", 0, 0, 0},
      {"host name unreadable", lms::ws::WSAENETDOWN, 0, lms::ws::WSAENETDOWN},
      {"own name does not resolve", 0, lms::ws::WSAHOST_NOT_FOUND, lms::ws::WSAHOST_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder_.messages.clear();
    lms::ws::testing::SetResolver(std::make_shared<FixedResolver>(row.resolverError));
    if (row.injectHostName) lms::ws::testing::FailNext(lms::ws::testing::Call::GetHostName, row.injectHostName);
    // Nothing is opened in this test, so the procedure has to be installed by a call of its own
    // before the request.
    CallComponentSelector(tcp_, kNetworkSetNotifyProcSelect, &Recorder::Proc, reinterpret_cast<uintptr_t>(&recorder_));
    EXPECT_EQ(CallComponentSelector(tcp_, kNetworkLocalAddressSelect), row.expected);
    // Both overrides are undone before the first assertion that can leave the test, so a failing
    // row does not hand them on to later tests.
    lms::ws::testing::ClearFailures();
    lms::ws::testing::SetResolver(nullptr);
    ASSERT_EQ(recorder_.messages.size(), 1u);
    const Message& m = recorder_.messages[0];
    EXPECT_EQ(m.number, kNetMsgLocalAddress);
    EXPECT_EQ(m.error, row.expected);
    if (row.expected) {
      EXPECT_EQ(m.flags, 0u);
      EXPECT_FALSE(m.withAddress);
    } else {
      EXPECT_EQ(m.flags, kNetLocalHasName | kNetLocalHasAddress);
      ASSERT_TRUE(m.withAddress);
      EXPECT_EQ(m.name, own);
      EXPECT_EQ(m.address, 0x7F000009u);
    }
  }
}

TEST_F(TCPNetworkTest, ResolveAnswersDottedTextAtOnceAndNamesAfterTheirLookUp) {
  // Lays the name behind the request and sizes the buffer for it plus its terminator: 9 characters
  // of dotted text take 10 extra bytes. An empty name is passed as null.
  auto request = [](uint32_t kind, uint32_t address, const std::string& name) {
    std::vector<uint8_t> bytes(sizeof(NetResolveRequest) + name.size() + 1, 0);
    auto* r = reinterpret_cast<NetResolveRequest*>(bytes.data());
    r->kind = kind;
    NetAddress_Set(&r->address, bytes.size() - offsetof(NetResolveRequest, address), kNetTypeTCP, 0, address,
                   name.empty() ? nullptr : name.c_str());
    return bytes;
  };
  struct Row {
    const char* what;
    std::vector<uint8_t> request;
    int32_t answer;
    bool lookUp;  // the message follows the look-up's completion
    int32_t error;
    uint32_t flags;
    bool withAddress;
    uint32_t address;
  } rows[] = {
      {"dotted text", request(1, 0, "127.0.0.3"), 0, false, 0, kNetResolvedAddress, true, 0x7F000003},
      {"all ones", request(1, 0, "255.255.255.255"), 0, false, kErrStreamBadData, kNetResolvedAddress, false, 0},
      {"a name", request(1, 0, "media.test"), 0, true, 0, kNetResolvedAddress, true, 0x7F000009},
      {"an address without a name", request(2, 0x7F000003, ""), 0, true, lms::ws::WSANO_DATA, kNetResolvedName,
       false, 0},
      {"address 0", request(2, 0, ""), kErrStreamBadData, false, 0, 0, false, 0},
      {"empty name", request(1, 0, ""), kErrStreamBadData, false, 0, 0, false, 0},
      {"a name of 257 characters", request(1, 0, std::string(257, 'a')), kErrStreamBadData, false, 0, 0, false, 0},
      {"another kind", request(3, 1, ""), kErrStreamUnsupported, false, 0, 0, false, 0},
  };
  lms::ws::testing::SetResolver(std::make_shared<FixedResolver>(0));
  CallComponentSelector(tcp_, kNetworkSetNotifyProcSelect, &Recorder::Proc, reinterpret_cast<uintptr_t>(&recorder_));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder_.messages.clear();
    EXPECT_EQ(CallComponentSelector(tcp_, kNetworkResolveSelect, row.request.data()), row.answer);
    if (row.answer != 0) {
      EXPECT_TRUE(recorder_.messages.empty());
      continue;
    }
    if (row.lookUp) {
      EXPECT_TRUE(recorder_.messages.empty());
      auto end = std::chrono::steady_clock::now() + 5s;
      // Only messages are pumped, without idle calls: the completion of a look-up must not depend
      // on the component being idled.
      while (recorder_.messages.empty() && std::chrono::steady_clock::now() < end) {
        SockLayerPumpAll();
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(recorder_.messages.size(), 1u);
    const Message& m = recorder_.messages[0];
    EXPECT_EQ(m.number, kNetMsgResolved);
    EXPECT_EQ(m.error, row.error);
    EXPECT_EQ(m.flags, row.flags);
    EXPECT_EQ(m.withAddress, row.withAddress);
    EXPECT_EQ(m.address, row.address);
  }
  lms::ws::testing::SetResolver(nullptr);
}

// Closing a connection lets out what the socket had not taken yet, even
// while the peer's own data waits unread on the component's side (closing
// over unread data would reset the connection and lose the tail). A peer
// that never reads holds the close up no longer than the deadline.
TEST_F(TCPNetworkTest, CloseFlushesQueuedBytesWithinTheDeadline) {
  struct Case {
    const char* name;
    bool peerReads;
  };
  for (const Case& c : {Case{"the peer reads after the close began", true}, Case{"the peer never reads", false}}) {
    SCOPED_TRACE(c.name);
    // The same component serves both rounds. A connected message left from the first would end the
    // second round's wait at once.
    recorder_.messages.clear();
    Listener listener(8, 16384);
    auto d = Descriptor(listener.port());
    ASSERT_EQ(Open(d), 0);
    IdleUntil([&] { return Has(kNetMsgConnected); });
    int peer = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Data from the peer that the component never reads.
    ASSERT_EQ(::send(peer, "unread", 6, MSG_NOSIGNAL), 6);

    std::vector<uint8_t> sent(900000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 1009);
    MsgBlock* b = MsgBlock_New(uint32_t(sent.size()));
    std::memcpy(b->wptr, sent.data(), sent.size());
    b->wptr += sent.size();
    ASSERT_EQ(CallComponentSelector(tcp_, kNetworkSendSelect, b), 0);

    std::atomic<bool> closing{false};
    std::vector<uint8_t> got;
    // Starts at 1, so the value 0 can only come from a recv that saw the end of the stream. It is
    // read after the join, which orders the two threads.
    ssize_t last = 1;
    std::thread reader([&] {
      while (!closing) std::this_thread::sleep_for(1ms);
      // Gives the close call time to begin while bytes are still queued, so that it has something
      // to flush.
      std::this_thread::sleep_for(50ms);
      uint8_t buffer[65536];
      while ((last = ::recv(peer, buffer, sizeof buffer, 0)) > 0) got.insert(got.end(), buffer, buffer + last);
      ::shutdown(peer, SHUT_WR);  // as a server does at the end of its input
    });
    const auto start = std::chrono::steady_clock::now();
    // Opens the reader's gate just before the blocking close. In the other case the gate stays
    // shut, and the close has to end by its deadline.
    closing = c.peerReads;
    EXPECT_EQ(CallComponentSelector(tcp_, kNetworkCloseSelect), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(kTCPCloseDeadlineMs) + 2s);
    // Releases a reader that was still held back, or the join below would never return.
    closing = true;
    reader.join();
    if (c.peerReads) {
      EXPECT_EQ(last, 0) << "an orderly end, not a reset";
      EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    }
    ::close(peer);
  }
}

}  // namespace

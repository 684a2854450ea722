// Shared by the UDP component tests: the streaming library loaded with its
// components, a recording client component linked to a UDP component by an
// endpoint pair, descriptor builders and plain loopback datagram peers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/msgblock.h"
#include "net/net_records.h"
#include "net/udp_network.h"
#include "tests/support/host_env.h"

namespace udptest {

// The result is in host byte order with the first part highest, so Ip(127, 0, 0, 1) is 0x7F000001.
// Each part is widened before the shift, since a promoted int would overflow for values such as
// 200 << 24.
constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}
constexpr uint32_t kLoopback = Ip(127, 0, 0, 1);

// One message the client received.
struct Message {
  ComponentInstance to = 0;  // the client that received it
  uint32_t code = 0;
  // Stays 0 for codes that Client_RcvControl does not unpack, so it means something just for 41,
  // 43, 53 and 55.
  int32_t error = 0;
  const void* record = nullptr;     // 41/43: the component's copy; 53/55: the temporary address
  std::vector<uint8_t> recordBytes;  // what the record held during the call
  uint32_t flags = 0;                // 53/55
};
// One entry stands for one call of Client_RcvData, that is one chain. The sender is kept in host
// order, ready to compare with Ip().
struct Datagram {
  ComponentInstance to = 0;
  std::string bytes;
  uint32_t sender = 0;
  uint16_t port = 0;
};
// All links of a harness write to this one log, in order of arrival. The to field of an entry
// tells the clients apart.
struct ClientLog {
  std::vector<Message> messages;
  std::vector<Datagram> data;
  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> c;
    for (const auto& m : messages) c.push_back(m.code);
    return c;
  }
};
// The client's handlers are plain functions that cannot reach the harness, so they find the log
// here. It is set by the Harness constructor and cleared by its destructor, which allows one live
// harness at a time.
inline ClientLog* gLog = nullptr;

struct ClientRecord {
  ComponentRecordHeader h;
};
// There is no record yet when a component opens, so the first argument goes unused. OpenBaseRecord
// makes it for this instance, and later calls receive it.
inline ComponentResult Client_Open(ClientRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(ClientRecord), &rec);
}
// A null record is passed on as null instead of forming the address of a member through it.
inline ComponentResult Client_Close(ClientRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
inline ComponentResult Client_Target(ClientRecord* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }
// The client keeps nothing per endpoint, so it hands back 0 as its reference value.
inline ComponentResult Client_Attach(ClientRecord*, uint32_t, uint32_t, uintptr_t* refcon) {
  if (refcon) *refcon = 0;
  return 0;
}
inline ComponentResult Client_Detach(ClientRecord*, LMSEndpointInfo*) { return 0; }
// The chain belongs to the receiver. Its text is joined and the sender read from the first block
// before the chain is freed, because no block may be touched afterwards.
inline ComponentResult Client_RcvData(ClientRecord* r, LMSEndpointInfo*, MsgBlock* chain) {
  Datagram d;
  d.to = r->h.self;
  for (const MsgBlock* b = chain; b; b = b->cont) d.bytes.append(reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
  if (chain) {
    d.sender = MsgBlock_SenderAddress(chain);
    d.port = MsgBlock_SenderPort(chain);
  }
  MsgBlock_FreeChain(chain);
  if (gLog) gLog->data.push_back(d);
  return 0;
}
// The code decides which structure data points to. The record is copied during the call, so tests
// can read recordBytes later and use the kept pointer just for comparing identity or null.
inline ComponentResult Client_RcvControl(ClientRecord* r, LMSEndpointInfo*, uint32_t code, uintptr_t data,
                                         uint32_t) {
  Message m;
  m.to = r->h.self;
  m.code = code;
  if (code == uint32_t(kNetMsgOpened) || code == uint32_t(kNetMsgConnected)) {
    const auto* msg = reinterpret_cast<const NetOpenedMessage*>(data);
    m.error = msg->error;
    m.record = msg->info;
    if (msg->info) {
      const auto* p = reinterpret_cast<const uint8_t*>(msg->info);
      // The copy is as long as the record itself says, which takes in the remote name stored with
      // it and not just the fixed structure.
      m.recordBytes.assign(p, p + msg->info->totalSize);
    }
  } else if (code == uint32_t(kNetMsgLocalAddress) || code == uint32_t(kNetMsgResolved)) {
    const auto* msg = reinterpret_cast<const NetAddressMessage*>(data);
    m.error = msg->error;
    m.flags = msg->flags;
    m.record = msg->address;
    if (msg->address) {
      const auto* p = reinterpret_cast<const uint8_t*>(msg->address);
      // An address varies in length with its name, so its size is computed rather than taken from
      // sizeof.
      m.recordBytes.assign(p, p + NetAddress_Size(msg->address));
    }
  }
  if (gLog) gLog->messages.push_back(m);
  return 0;
}
// A lambda that returns the rows, so that MakeSelectorTable can call it while building the
// constexpr table.
constexpr auto kClientRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Client_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Client_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Client_Target, 0x3F0)},
      SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(Client_Attach, 0x3FF0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(Client_Detach, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Client_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Client_RcvControl, 0xFFF0)},
  };
};
constexpr auto kClientTable = MakeSelectorTable<6>(kClientRows);
inline ComponentResult Client_ComponentDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kClientTable.view(), ComponentKind::Base, p, s);
}

// A 'udp ' descriptor as the connection builders make it.
inline std::vector<uint8_t> Descriptor(uint16_t localPort, uint32_t localAddress, uint16_t remotePort,
                                       uint32_t remoteAddress, const std::string& name = "", uint32_t ttl = 0) {
  // The extra byte is the name's NUL, already zero from the vector. "media.test" has 10
  // characters, so total is sizeof(NetInitInfo) + 11.
  const size_t total = sizeof(NetInitInfo) + name.size() + 1;
  std::vector<uint8_t> bytes(total, 0);
  auto* info = reinterpret_cast<NetInitInfo*>(bytes.data());
  info->head.type = kNetTypeUDP;
  info->head.version = kNetInitInfoVersion;
  info->head.totalSize = uint32_t(total);
  info->multicastTTL = ttl;
  NetAddress_Set(&info->local, sizeof info->local, kNetTypeUDP, localPort, localAddress, nullptr);
  info->remote.type = kNetTypeUDP;
  // Counts the name without its NUL: "media.test" gives 42, no name gives 32. The remote is filled
  // in by hand so that even the 300-character name of RemoteNames gets a consistent descriptor,
  // leaving the refusal to the component.
  info->remote.size = uint32_t(32 + name.size());
  info->remote.family = kNetFamilyIPv4;
  info->remote.port = remotePort;
  NetAddress_SetIPv4(&info->remote, remoteAddress);
  info->remote.nameLength = uint16_t(name.size());
  // Copies nothing for an empty name. The zero byte that follows then makes it an empty string.
  std::memcpy(bytes.data() + kNetInitInfoRemoteNameOffset, name.data(), name.size());
  return bytes;
}

// A view into the vector, not a copy, so it lasts only while the vector lives unchanged. The
// vector is empty when the message had no record, so check that first.
inline const NetInitInfo* AsInfo(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const NetInitInfo*>(bytes.data());
}

// A plain datagram socket bound to address:port (port 0: any).
struct Peer {
  int fd = -1;
  uint16_t port = 0;
  uint32_t address = 0;
  explicit Peer(uint32_t addr = kLoopback, uint16_t wantPort = 0) : address(addr) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(wantPort);
    // A constructor cannot use the fatal ASSERT macros, which return from the function, so the
    // failure is recorded and construction goes on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "peer bind failed";
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the system chose the port, so the real one is read back from the socket for the
    // tests to use.
    port = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd); }
  // The destructor closes the descriptor, so a copy would close it twice.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void SendTo(uint32_t addr, uint16_t toPort, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(toPort);
    // A fatal failure here leaves SendTo but not the calling test, which carries on and then
    // misses the datagram.
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(bytes.size()));
  }
  // Waits (bounded) for one datagram; empty optional on time-out.
  bool Receive(std::string* out, int timeoutMs = 2000) const {
    // Splits milliseconds into seconds and microseconds: 2000 becomes {2, 0} and 1500 becomes {1,
    // 500000}.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than any UDP payload, so recv cannot cut a datagram short.
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Negative on time-out and on any other error. An empty datagram gives 0, which counts as
    // received and leaves out empty.
    if (n < 0) return false;
    out->assign(buffer, size_t(n));
    return true;
  }
};

// Waits until the datagrams the test sent have reached a socket: loopback
// delivery is synchronous with sendto, so this only guards the rare case.
inline void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// The library loaded (its components registered), a recording client and
// UDP components linked to it.
class Harness {
 public:
  // What an earlier user of the host registered is removed first. The client is registered here
  // too, since Open looks it up.
  Harness() {
    lmstest::Host().UnregisterAll();
    // Starts as a failure value, so the check below passes only if loading really writes 0.
    int16_t result = -1;
    EXPECT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    EXPECT_EQ(result, 0);
    ComponentDescription d{FCC("test"), FCC("clnt"), FCC("test"), 0, 0};
    EXPECT_NE(lmstest::Host().RegisterComponent(&d, &Client_ComponentDispatch, "client", 1), 0u);
    gLog = &log;
  }
  // Endpoints go before the client instances they connect. The log stays attached until the
  // clients are closed, so late calls still find a valid target, and the registrations go last.
  ~Harness() {
    for (auto& l : links_) {
      if (l.clientEndpoint) LMSDisposeEndpoint(l.clientEndpoint, 0);
      if (l.client) HostCloseComponent(l.client);
    }
    gLog = nullptr;
    LMSUninstallTraps();
    lmstest::Host().UnregisterAll();
  }

  // Opens a UDP component and links a client to it; the index of the link.
  size_t Open() {
    Link l;
    EXPECT_EQ(HostOpenDefaultComponent(FCC("test"), FCC("clnt"), &l.client), 0);
    // By its own identity: other 'netw'/'udp ' components (the SOCKS
    // relay) may be registered first.
    const ComponentDescription plain{kNetworkComponentType, kNetTypeUDP, FCC("nrwl"), 0, 0};
    // A search from 0 gives the first match. The third code in the description is what separates
    // this component from others of the same type and subtype.
    const Component udp = HostFindNextComponent(0, &plain);
    EXPECT_NE(udp, 0u);
    EXPECT_EQ(HostOpenComponent(udp, &l.udp), 0);
    LMSEndpointSpec specs[2] = {{kLMSEndpointOwnerInstance, 0, 0, nullptr, l.client, 0, 0},
                                {kLMSEndpointOwnerInstance, 0, 0, nullptr, l.udp, 0, 0}};
    EXPECT_EQ(LMSNewEndpoints(specs, 2), 0);
    // The id of the client's end. Control and Send address the UDP component as the peer of this
    // endpoint.
    l.clientEndpoint = specs[0].downstreamId;
    links_.push_back(l);
    return links_.size() - 1;
  }
  ComponentInstance udp(size_t i = 0) const { return links_[i].udp; }
  ComponentInstance client(size_t i = 0) const { return links_[i].client; }
  // The payloads the client of link i received, in order.
  std::vector<std::string> DataOf(size_t i) const {
    std::vector<std::string> out;
    for (const auto& d : log.data)
      if (d.to == links_[i].client) out.push_back(d.bytes);
    return out;
  }

  // Passes length 0, for requests without data or with a fixed structure. Use the vector overload
  // where the component is to know how many bytes came.
  int32_t Control(uint32_t code, const void* data, size_t i = 0) {
    return LMSSendControlToPeer(links_[i].clientEndpoint, code, reinterpret_cast<uintptr_t>(data), 0);
  }
  int32_t Control(uint32_t code, const std::vector<uint8_t>& bytes, size_t i = 0) {
    return LMSSendControlToPeer(links_[i].clientEndpoint, code, reinterpret_cast<uintptr_t>(bytes.data()),
                                uint32_t(bytes.size()));
  }
  // Builds one chain with a block per string, tail pointing at the link to fill next. An empty
  // string still gets its block, and the chain is handed over without being freed here.
  int32_t Send(const std::vector<std::string>& blocks, size_t i = 0) {
    MsgBlock* head = nullptr;
    MsgBlock** tail = &head;
    for (const auto& s : blocks) {
      MsgBlock* b = MsgBlock_New(uint32_t(s.size()));
      std::memcpy(b->wptr, s.data(), s.size());
      // Moving the write pointer is what gives the block its length. Without it the copied bytes
      // would not count as content.
      b->wptr += s.size();
      *tail = b;
      tail = &b->cont;
    }
    return LMSSendToPeer(links_[i].clientEndpoint, head);
  }
  // Calls the component directly, not through the endpoint pair, so a test decides exactly when
  // reading and reporting happen.
  int32_t Idle(size_t i = 0) { return StreamIdle(links_[i].udp); }
  template <class T>
  int32_t GetInfo(uint32_t key, T* value, size_t i = 0) {
    return StreamGetInfo(links_[i].udp, key, reinterpret_cast<uintptr_t>(value));
  }
  UDPNetworkCounters Counters(size_t i = 0) {
    // A snapshot by value: a counter read before an action keeps its old value for comparison
    // afterwards.
    UDPNetworkCounters c{};
    EXPECT_EQ(GetInfo(kUDPInfoCounters, &c, i), 0);
    return c;
  }
  uint16_t LocalPort(size_t i = 0) {
    uint16_t p = 0;
    EXPECT_EQ(GetInfo(kNetInfoLocalPort, &p, i), 0);
    return p;
  }
  uint16_t RemotePort(size_t i = 0) {
    uint16_t p = 0;
    EXPECT_EQ(GetInfo(kNetInfoRemotePort, &p, i), 0);
    return p;
  }
  // Binds with request 48 and expects 41 {0, copy}; the bound port.
  uint16_t Bind(const std::vector<uint8_t>& desc, size_t i = 0) {
    log.messages.clear();
    EXPECT_EQ(Control(kNetRequestBind, desc, i), 0);
    EXPECT_EQ(log.codes(), std::vector<uint32_t>{uint32_t(kNetMsgOpened)});
    // The checks above do not stop the function, and fatal ones cannot be used where a value is
    // returned, so an empty log has to be guarded against here.
    if (!log.messages.empty()) {
      EXPECT_EQ(log.messages[0].error, 0);
    }
    // The caller starts with an empty log, so the messages it then finds come from its own
    // requests.
    log.messages.clear();
    return LocalPort(i);
  }
  // Idles until the component delivered `count` datagrams in all (bounded).
  void IdleUntilData(size_t count, size_t i = 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The total covers data from earlier steps and from other links, so count must include those.
    // On time-out it returns silently, and the caller has to check the size itself.
    while (log.data.size() < count && std::chrono::steady_clock::now() < end) {
      Idle(i);
      if (log.data.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Pumps (request 9999) until the predicate holds (bounded).
  template <class Pred>
  bool PumpUntil(Pred done, size_t i = 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The condition is tested before the first pump, so one that already holds returns true
    // without pumping.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Control(kNetRequestPump, nullptr, i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Declared first, so the host environment is built before the log and the links and destroyed
  // after them.
  lmstest::HostEnvironment env;
  ClientLog log;

 private:
  // Zero marks something that was not opened, and the destructor skips it.
  struct Link {
    ComponentInstance client = 0, udp = 0;
    uint32_t clientEndpoint = 0;
  };
  std::vector<Link> links_;
};

}  // namespace udptest

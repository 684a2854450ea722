/*
 * Carries a client's TCP or UDP traffic through a SOCKS 5 proxy, sitting between the client's
 * endpoint and plain transport components that it opens itself. Start copies the client's
 * descriptor and Advance moves the set-up forward; whenever it must wait, TransportMessage or
 * FromProxy records the event and calls Advance again. After ReportEstablished, TCP data passes
 * unchanged in both directions, while UDP datagrams gain a header on the way out and lose it on
 * the way in. Transports may answer inside the call that addresses them, so the state is set
 * before each send. A failure goes through ReportError, which resets the set-up.
 */
#include "net/socks_network.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/net_holder.h"
#include "core/prefs.h"
#include "core/stream_interface.h"
#include "core/text_buf.h"
#include "core/transport_settings.h"
#include "core/url_text.h"
#include "net/net_records.h"
#include "net/socks_parse.h"
#include "platform/winsock/winsock.h"

namespace {

// The set-up states; each step of Advance runs only while the state is
// below the goal.
enum : uint32_t {
  // TCP passes through 0, 3, 4, 5, 6, 7 and 10; UDP through 0, 1, 2, 3, 4, 5, 6, 7, 9 and 10. The
  // order of the numbers matters, since Advance and CheckSetupTime compare the state with the
  // goal.
  kStateIdle = 0,            // idle, or stopped
  kStateUDPOpening = 1,      // UDP side opening (UDP only)
  kStateUDPReady = 2,        // UDP side ready; proxy connection next
  kStateProxyOpening = 3,    // TCP connection to the proxy opening
  kStateProxyConnected = 4,  // proxy connected; greeting next
  kStateGreetingSent = 5,
  kStateGreetingAccepted = 6,  // request next
  kStateRequestSent = 7,       // CONNECT or UDP ASSOCIATE sent
  kStateRelaySetting = 9,      // UDP side being pointed at the relay
  kStateEstablished = 10,      // the goal
};
constexpr uint32_t kGoal = kStateEstablished;
// The opened and connected messages of a transport may come in either order, so each sets its own
// flag and the set-up goes on when both are there.
constexpr uint32_t kFlagTCPOpened = 1u << 0;
constexpr uint32_t kFlagTCPConnected = 1u << 1;
constexpr uint32_t kFlagUDPOpened = 1u << 16;
constexpr uint32_t kFlagUDPRemoteSet = 1u << 17;
// These two record which answers the client has had, so that ReportError picks the one still
// outstanding.
constexpr uint32_t kFlagSent41 = 1u << 28;
constexpr uint32_t kFlagSent43 = 1u << 29;
constexpr uint16_t kProbePort = 9;
// A proxy that stops answering during the set-up (silent after the
// greeting, or a reply cut short) ends it with 41 or 43 {10060} after this
// many seconds; the debug key lms_socks_setup_timeout sets another number.
constexpr int32_t kSetupTimeoutSeconds = 30;
// Keeps the tick count in range: 86400 seconds at 60 ticks are 5184000, well within 32 bits.
constexpr int32_t kSetupTimeoutMaxSeconds = 24 * 60 * 60;
constexpr uint32_t kTicksPerSecond = 60;
// Buffered reply bytes beyond a whole reply (data the proxy sent after
// it) are bounded too.
constexpr uint32_t kMaxBufferedReply = kSocksMaxReply + 65536;

// One record per component instance. It owns both descriptors and the text buffer, which
// Socks_Close releases. The endpoint ids are 0 until opened and outlive a stop, so a later open
// uses the same transports again.
struct SocksRecord {
  ComponentRecordHeader h;
  uint32_t phase;
  uint32_t goal;
  uint32_t state;
  FourCC type;
  // A non-empty name also means that the proxy decision has been made; ProxyApplies then answers
  // without reading the settings.
  char proxyHost[kSocksMaxName + 1];
  uint16_t proxyPort;
  uint32_t clientEndpoint;
  uint32_t tcpEndpoint;
  uint32_t udpEndpoint;
  uint32_t relayAddress;
  uint16_t relayPort;
  uint16_t destinationPort;
  uint8_t* relayDescriptor;   // new[]
  uint8_t* clientDescriptor;  // new[]
  uint32_t flags;
  // Collects proxy bytes during the set-up only, because a reply may arrive in pieces.
  TextBuf buffer;
  uint8_t header[kSocksMaxReply];  // the UDP request header for the destination
  uint32_t headerLength;
  uint32_t proxyAddress;  // the proxy's IPv4 address as the TCP component reached it
  uint16_t udpLocalPort;
  uint32_t setupStart;  // host tick the set-up began at
  uint32_t setupLimit;  // ticks it may take
};
static_assert(sizeof(LMSProxyEntry::host) == kSocksMaxName + 1, "a proxy host name fits the record");

// Valid only after Start has stored a copy of the client's descriptor.
NetInitInfo* Client(SocksRecord* r) { return reinterpret_cast<NetInitInfo*>(r->clientDescriptor); }

void Advance(SocksRecord* r);

// The message and its info are passed by address and live on the stack or in this record, so they
// are good only for the duration of the call.
void SendToClient(SocksRecord* r, int32_t message, int32_t error, const NetInitInfoHead* info) {
  NetOpenedMessage m{error, info};
  LMSSendControlToPeer(r->clientEndpoint, uint32_t(message), reinterpret_cast<uintptr_t>(&m), sizeof m);
}

// Sets the goal to 0, which ends a running Advance loop and makes TransportMessage ignore late
// opened and connected messages. The transports stay open.
void ClearProgress(SocksRecord* r) {
  r->state = r->phase = r->goal = 0;
  r->flags = 0;
  TextBuf_Clear(&r->buffer);
}

void ReportError(SocksRecord* r, int32_t error) {
  // The flags are read before ClearProgress wipes them, and the record is reset before the client
  // hears of the error. A client that has had neither answer gets the error as opened, one that
  // has had only opened gets it as connected, and one that has had both gets no message.
  const uint32_t sent = r->flags & (kFlagSent41 | kFlagSent43);
  ClearProgress(r);
  if ((sent & kFlagSent41) == 0) {
    SendToClient(r, kNetMsgOpened, error, nullptr);
  } else if ((sent & kFlagSent43) == 0) {
    SendToClient(r, kNetMsgConnected, error, nullptr);
  }
}

// The client gets opened and then connected in one go, because neither is reported while the proxy
// is still being set up. The state is established first, so data the client sends from within
// these calls is accepted.
void ReportEstablished(SocksRecord* r) {
  r->state = kStateEstablished;
  r->phase = 2;
  const NetInitInfoHead* info = &Client(r)->head;
  r->flags |= kFlagSent41;
  SendToClient(r, kNetMsgOpened, 0, info);
  r->flags |= kFlagSent43;
  SendToClient(r, kNetMsgConnected, 0, info);
}

// Reads the 'sock' setting: whether a proxy applies to the descriptor.
bool ProxyApplies(SocksRecord* r, const NetInitInfo* d) {
  if (r->proxyHost[0]) return true;
  r->proxyPort = kSocksDefaultPort;
  LMSProxyEntry entry{};
  if (NetFirstEnabledProxy(FCC("sock"), &entry) != kErrNone) return false;
  const char* name = NetInitInfo_RemoteName(d);
  // The exclusion list is checked against the name when there is one, otherwise against the
  // address as text.
  if (name[0]) {
    if (LMSIsHostExcludedFromProxy(name, kExcludedTextIsHost)) return false;
  } else {
    char text[kIPv4TextSize];
    FormatIPv4(NetAddress_IPv4(&d->remote), 0, text);
    if (LMSIsHostExcludedFromProxy(text, kExcludedTextIsHost)) return false;
  }
  // The whole value is checked: 65537 is not port 1.
  if (entry.port >= 1 && entry.port <= 65535) r->proxyPort = uint16_t(entry.port);
  // The host in the setting is a length byte followed by the text; here it becomes a
  // NUL-terminated string. An empty host means that no proxy applies.
  std::memcpy(r->proxyHost, entry.host + 1, entry.host[0]);
  r->proxyHost[entry.host[0]] = 0;
  return r->proxyHost[0] != 0;
}

// Opens the plain transport of that subtype (never this component) and
// links it with this instance.
int32_t OpenTransport(SocksRecord* r, FourCC subtype, uint32_t* outEndpoint) {
  // A transport left over from an earlier open is used again.
  if (*outEndpoint) return 0;
  const ComponentDescription looking{kNetworkComponentType, subtype, kPlainTransportMaker, 0, 0};
  const Component comp = HostFindNextComponent(0, &looking);
  if (!comp) return kErrCantOpenComponent;
  ComponentInstance instance = 0;
  if (LMSErr e = HostOpenComponent(comp, &instance)) return e;
  uint32_t theirs = 0;
  // Without an endpoint pair nothing would refer to the new instance any more, so it is closed
  // here.
  if (LMSErr e = NewEndpointPairForComponents(r->h.self, instance, outEndpoint, &theirs)) {
    HostCloseComponent(instance);
    *outEndpoint = 0;
    return e;
  }
  return 0;
}

void SendToProxy(SocksRecord* r, const uint8_t* bytes, uint32_t length) {
  MsgBlock* b = MsgBlock_New(length);
  if (!b) {
    ReportError(r, kErrMemFull);
    return;
  }
  std::memcpy(b->wptr, bytes, length);
  b->wptr += length;
  if (int32_t e = LMSSendToPeer(r->tcpEndpoint, b)) ReportError(r, e);
}

void OpenProxyConnection(SocksRecord* r) {
  if (int32_t e = OpenTransport(r, kNetTypeTCP, &r->tcpEndpoint)) {
    ReportError(r, e);
    return;
  }
  NetInitInfo* d = nullptr;
  if (LMSErr e = NetInitInfo_NewTCP(r->proxyHost, uint32_t(std::strlen(r->proxyHost)), r->proxyPort, 88, &d)) {
    ReportError(r, e);
    return;
  }
  // The state is set before the open is sent, since the transport may answer inside that call. If
  // it did, the state has moved on, and the test after the call keeps the same failure from being
  // reported twice.
  r->state = kStateProxyOpening;
  const int32_t e = LMSSendControlToPeer(r->tcpEndpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(d),
                                         d->head.totalSize);
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  if (e && r->state == kStateProxyOpening) ReportError(r, e);
}

void OpenUDPSide(SocksRecord* r) {
  if (int32_t e = OpenTransport(r, kNetTypeUDP, &r->udpEndpoint)) {
    ReportError(r, e);
    return;
  }
  // The proxy's descriptor, made 'udp ' with the client's flags and
  // local address.
  NetInitInfo* d = nullptr;
  if (LMSErr e = NetInitInfo_NewTCP(r->proxyHost, uint32_t(std::strlen(r->proxyHost)), r->proxyPort, 88, &d)) {
    ReportError(r, e);
    return;
  }
  // NetInitInfo_NewTCP makes a TCP descriptor, so both type fields are changed to UDP. The
  // client's local address goes in too, so that the UDP side uses the port the client asked for.
  d->head.type = d->remote.type = kNetTypeUDP;
  d->head.flags = Client(r)->head.flags;
  std::memcpy(&d->local, &Client(r)->local, sizeof d->local);
  r->state = kStateUDPOpening;
  const int32_t e = LMSSendControlToPeer(r->udpEndpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(d),
                                         d->head.totalSize);
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  if (e && r->state == kStateUDPOpening) ReportError(r, e);
}

// The destination's address part: a name as 03, else IPv4 as 01, else
// IPv6 as 04; then the port. 0 when the descriptor names none of these.
uint32_t AddressPart(const NetInitInfo* d, uint16_t port, uint8_t* out) {
  // The name takes precedence over the address, which leaves resolving it to the proxy. A name of
  // 11 characters gives 2 + 11 + 2 = 15 bytes, IPv4 gives 7 and IPv6 19.
  const char* name = NetInitInfo_RemoteName(d);
  const size_t nameLength = std::strlen(name);
  uint32_t n = 0;
  if (nameLength > 0) {
    if (nameLength > kSocksMaxName) return 0;
    out[n++] = kSocksAddressName;
    out[n++] = uint8_t(nameLength);
    std::memcpy(out + n, name, nameLength);
    n += uint32_t(nameLength);
  } else if (d->remote.family == kNetFamilyIPv4) {
    const uint32_t a = NetAddress_IPv4(&d->remote);
    out[n++] = kSocksAddressIPv4;
    for (int shift = 24; shift >= 0; shift -= 8) out[n++] = uint8_t(a >> shift);
  } else if (d->remote.family == kNetFamilyIPv6) {
    out[n++] = kSocksAddressIPv6;
    for (int w = 0; w < 4; ++w) {
      uint32_t word;
      std::memcpy(&word, d->remote.address + 4 * w, 4);
      for (int shift = 24; shift >= 0; shift -= 8) out[n++] = uint8_t(word >> shift);
    }
  } else {
    return 0;
  }
  // The port goes out high byte first: 443 becomes 1 and 187.
  out[n++] = uint8_t(port >> 8);
  out[n++] = uint8_t(port);
  return n;
}

// The UDP request header: reserved, fragment 0, then the destination
// (by address, or by name when the descriptor has no address).
void BuildHeader(SocksRecord* r, uint16_t port) {
  uint8_t* h = r->header;
  h[0] = h[1] = h[2] = 0;
  const NetInitInfo* d = Client(r);
  const uint32_t address = NetAddress_IPv4(&d->remote);
  uint32_t n = 3;
  // Here the address is preferred to the name, the reverse of AddressPart. An IPv4 header is 3 + 7
  // = 10 bytes long. With neither address nor name, the zero address is written.
  if (address != 0 || NetInitInfo_RemoteName(d)[0] == 0) {
    h[n++] = kSocksAddressIPv4;
    for (int shift = 24; shift >= 0; shift -= 8) h[n++] = uint8_t(address >> shift);
    h[n++] = uint8_t(port >> 8);
    h[n++] = uint8_t(port);
  } else {
    n += AddressPart(d, port, h + n);
  }
  r->headerLength = n;
}

void SendRequest(SocksRecord* r) {
  // The first bytes are version 5, command 1 (CONNECT) and a reserved 0; the destination follows
  // from the fourth byte on.
  uint8_t request[3 + kSocksMaxReply] = {5, 1, 0};
  uint32_t n = 3;
  if (r->type == kNetTypeTCP) {
    const uint32_t part = AddressPart(Client(r), r->destinationPort, request + 3);
    if (part == 0) {
      ReportError(r, kErrParam);
      return;
    }
    n += part;
  } else {
    // The port announced is the one the UDP side reported when it opened, else the one in the
    // client's descriptor. Port 5004 is written as 19 and 140. The address stays zero, which
    // leaves it unspecified to the proxy.
    const uint16_t local = r->udpLocalPort ? r->udpLocalPort : Client(r)->local.port;
    const uint8_t associate[10] = {5, 3, 0, 1, 0, 0, 0, 0, uint8_t(local >> 8), uint8_t(local)};
    std::memcpy(request, associate, sizeof associate);
    n = sizeof associate;
  }
  // Set before sending, because FromProxy drops bytes that arrive in a state that expects no
  // reply.
  r->state = kStateRequestSent;
  SendToProxy(r, request, n);
}

void Advance(SocksRecord* r) {
  // Keeps taking steps until one has to wait for an event. A step may run nested calls that move
  // the state further, so it is read afresh on each turn. The guard bounds the loop, and an error
  // ends it through the cleared goal.
  for (int guard = 0; guard < 16 && r->goal && r->state < r->goal; ++guard) {
    const uint32_t before = r->state;
    switch (r->state) {
      case kStateIdle:
        if (r->type == kNetTypeTCP) {
          OpenProxyConnection(r);
        } else if (r->type == kNetTypeUDP) {
          OpenUDPSide(r);
        } else {
          ReportError(r, kErrStreamBadData);
        }
        break;
      case kStateUDPReady: OpenProxyConnection(r); break;
      case kStateProxyConnected: {
        // Version 5, one method offered, and that is method 0, no authentication.
        static const uint8_t greeting[3] = {5, 1, 0};
        r->state = kStateGreetingSent;
        SendToProxy(r, greeting, sizeof greeting);
        break;
      }
      case kStateGreetingAccepted: SendRequest(r); break;
      default: return;  // waiting for an event
    }
    if (r->state == before) return;
  }
}

// Returns a copy, so the parsed bytes stay valid after the caller has cleared or shortened the
// buffer.
std::string Buffered(SocksRecord* r) {
  std::string out;
  if (TextBuf_Lock(&r->buffer) != kErrNone) return out;
  if (const char* d = TextBuf_Data(&r->buffer)) out.assign(d, TextBuf_GetLength(&r->buffer));
  TextBuf_Unlock(&r->buffer);
  return out;
}

void ForwardToClient(SocksRecord* r, const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  MsgBlock* b = MsgBlock_New(uint32_t(length));
  if (!b) return;
  std::memcpy(b->wptr, bytes, length);
  b->wptr += length;
  LMSSendToPeer(r->clientEndpoint, b);
}

// The reply to CONNECT or UDP ASSOCIATE in the buffer: nothing until it is
// whole; then the outcome, and for TCP the bytes after it go to the client.
void HandleReply(SocksRecord* r) {
  const std::string bytes = Buffered(r);
  SocksReply reply{};
  const SocksParse parsed = SocksParseReply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &reply);
  // The bytes stay in the buffer and are parsed again from the start when more arrive.
  if (parsed == SocksParse::kNeedMore) return;
  if (parsed == SocksParse::kBad) {
    ReportError(r, kErrStreamBadData);
    return;
  }
  if (reply.code != 0) {
    ReportError(r, reply.code);
    return;
  }
  // Safe to clear now, because the parsed reply and any data after it live on in the local copy.
  TextBuf_Clear(&r->buffer);
  if (r->type == kNetTypeTCP) {
    // The client must hear of the connection before it gets data. If the buffer holds 25 bytes and
    // the reply takes 10, the other 15 are forwarded afterwards.
    ReportEstablished(r);
    ForwardToClient(r, reinterpret_cast<const uint8_t*>(bytes.data()) + reply.length, bytes.size() - reply.length);
    return;
  }
  if (reply.addressType != kSocksAddressIPv4) {
    ReportError(r, kErrStreamBadData);
    return;
  }
  r->relayAddress = reply.ipv4 ? reply.ipv4 : r->proxyAddress;  // 0.0.0.0: "the proxy's own address"
  r->relayPort = reply.port;
  // The descriptor was saved when the UDP side connected; without it there is nothing to point at
  // the relay.
  if (!r->relayDescriptor) {
    ReportError(r, kErrStreamState);
    return;
  }
  auto* d = reinterpret_cast<NetInitInfo*>(r->relayDescriptor);
  NetAddress_Set(&d->remote, sizeof d->remote, kNetTypeUDP, r->relayPort, r->relayAddress, nullptr);
  d->remote.size = 32;
  d->head.totalSize = sizeof(NetInitInfo);
  // The UDP side answers this request with another connected message, and this state tells
  // TransportMessage to finish the set-up with it.
  r->state = kStateRelaySetting;
  const int32_t e = LMSSendControlToPeer(r->udpEndpoint, kNetRequestSetRemote, reinterpret_cast<uintptr_t>(d),
                                         d->head.totalSize);
  if (e && r->state == kStateRelaySetting) ReportError(r, e);
}

// Takes over the chain: it is passed on to the client or freed on every path. For UDP, bytes the
// proxy sends on the control connection after the set-up are dropped.
void FromProxy(SocksRecord* r, MsgBlock* chain) {
  if (r->state == kStateEstablished && r->type == kNetTypeTCP) {
    LMSSendToPeer(r->clientEndpoint, chain);
    return;
  }
  if (r->state != kStateGreetingSent && r->state != kStateRequestSent) {
    MsgBlock_FreeChain(chain);
    return;
  }
  bool failed = false;
  for (MsgBlock* b = chain; b && !failed; b = b->cont)
    failed = TextBuf_AppendBytes(&r->buffer, b->rptr, MsgBlock_Length(b)) != kErrNone;
  MsgBlock_FreeChain(chain);
  if (failed) {
    ReportError(r, kErrMemFull);
    return;
  }
  if (TextBuf_GetLength(&r->buffer) > kMaxBufferedReply) {
    ReportError(r, kErrStreamBadData);
    return;
  }
  if (r->state == kStateGreetingSent) {
    const std::string bytes = Buffered(r);
    const SocksParse parsed =
        SocksParseGreetingReply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (parsed == SocksParse::kNeedMore) return;
    if (parsed == SocksParse::kBad) {
      ReportError(r, kErrStreamBadData);
      return;
    }
    // Removes just the two bytes of the greeting's answer. If 12 bytes arrived, the remaining 10
    // may already be the reply to the request.
    TextBuf_DeleteBytes(&r->buffer, 0, 2);
    r->state = kStateGreetingAccepted;
    Advance(r);
    // A proxy that answers the greeting and the request at once.
    if (r->state == kStateRequestSent && TextBuf_GetLength(&r->buffer)) HandleReply(r);
    return;
  }
  HandleReply(r);
}

// A datagram from the relay: only from the relay's address and port, at
// least its header long, and not a fragment.
void FromRelay(SocksRecord* r, MsgBlock* chain) {
  if (r->state != kStateEstablished || !chain || MsgBlock_SenderAddress(chain) != r->relayAddress ||
      MsgBlock_SenderPort(chain) != r->relayPort) {
    MsgBlock_FreeChain(chain);
    return;
  }
  // SocksRelayHeaderLength looks at one stretch of memory, so a datagram in several blocks is
  // joined first. The sender was checked before that, on the original first block.
  if (chain->cont) {
    MsgBlock* whole = MsgBlock_CoalesceChain(chain);
    MsgBlock_FreeChain(chain);
    chain = whole;
    if (!chain) return;
  }
  const uint32_t header = SocksRelayHeaderLength(chain->rptr, MsgBlock_Length(chain));
  if (header == 0) {
    MsgBlock_FreeChain(chain);
    return;
  }
  // The header is skipped without copying: of a 200-byte datagram with a 10-byte header, the
  // client gets 190 bytes.
  chain->rptr += header;
  LMSSendToPeer(r->clientEndpoint, chain);
}

// Data sent before the set-up is complete is freed, not kept for later.
void FromClient(SocksRecord* r, MsgBlock* chain) {
  if (r->state != kStateEstablished) {
    MsgBlock_FreeChain(chain);
    return;
  }
  if (r->type == kNetTypeTCP) {
    LMSSendToPeer(r->tcpEndpoint, chain);
    return;
  }
  // The header travels in a block of its own, linked in front, so the client's data is not copied.
  MsgBlock* head = MsgBlock_New(r->headerLength);
  if (!head) {
    MsgBlock_FreeChain(chain);
    return;
  }
  std::memcpy(head->wptr, r->header, r->headerLength);
  head->wptr += r->headerLength;
  head->cont = chain;
  LMSSendToPeer(r->udpEndpoint, head);
}

// Sends a single byte through the relay with port 9 in the header. The header is shared with
// FromClient, so it must be rebuilt with the real destination port before returning, or the
// client's datagrams would go to port 9.
void SendProbe(SocksRecord* r) {
  BuildHeader(r, kProbePort);
  MsgBlock* b = MsgBlock_New(r->headerLength + 1);
  if (b) {
    std::memcpy(b->wptr, r->header, r->headerLength);
    b->wptr[r->headerLength] = 'd';
    b->wptr += r->headerLength + 1;
    LMSSendToPeer(r->udpEndpoint, b);
  }
  BuildHeader(r, r->destinationPort);
}

void TransportMessage(SocksRecord* r, bool tcp, uint32_t code, const NetOpenedMessage* m) {
  if (code == uint32_t(kNetMsgClosed)) {
    // Only the TCP connection to the proxy counts here. Its closing ends an established session
    // with a closed message and turns a running set-up into an error; when idle it is ignored.
    if (!tcp) return;
    if (r->state == kStateEstablished) {
      ClearProgress(r);
      LMSSendControlToPeer(r->clientEndpoint, kNetMsgClosed, 0, 0);
    } else if (r->goal) {
      ReportError(r, kErrStreamBadData);
    }
    return;
  }
  if (code != uint32_t(kNetMsgOpened) && code != uint32_t(kNetMsgConnected)) return;
  if (!r->goal) return;
  if (m && m->error) {
    ReportError(r, m->error);
    return;
  }
  if (tcp) {
    r->flags |= code == uint32_t(kNetMsgOpened) ? kFlagTCPOpened : kFlagTCPConnected;
    // Kept for a UDP reply that names the relay as address 0, which HandleReply replaces with this
    // address.
    if (code == uint32_t(kNetMsgConnected) && m && m->info)
      r->proxyAddress = NetAddress_IPv4(&reinterpret_cast<const NetInitInfo*>(m->info)->remote);
    if ((r->flags & (kFlagTCPOpened | kFlagTCPConnected)) == (kFlagTCPOpened | kFlagTCPConnected) &&
        r->state == kStateProxyOpening) {
      r->state = kStateProxyConnected;
      Advance(r);
    }
    return;
  }
  if (code == uint32_t(kNetMsgOpened)) {
    r->flags |= kFlagUDPOpened;
    // This is the port the UDP side reports as its own; SendRequest announces it to the proxy.
    if (m && m->info) r->udpLocalPort = reinterpret_cast<const NetInitInfo*>(m->info)->local.port;
  } else if (r->state == kStateUDPOpening) {
    r->flags |= kFlagUDPRemoteSet;
    if (m && m->info) {
      delete[] r->relayDescriptor;
      r->relayDescriptor = new (std::nothrow) uint8_t[sizeof(NetInitInfo)]();
      if (r->relayDescriptor) std::memcpy(r->relayDescriptor, m->info, sizeof(NetInitInfo));
    }
  } else if (r->state == kStateRelaySetting) {
    // The header must be ready before the client is told, since it may send its first datagram
    // from within that call.
    BuildHeader(r, r->destinationPort);
    ReportEstablished(r);
    SendProbe(r);
    return;
  }
  if ((r->flags & (kFlagUDPOpened | kFlagUDPRemoteSet)) == (kFlagUDPOpened | kFlagUDPRemoteSet) &&
      r->state == kStateUDPOpening) {
    r->state = kStateUDPReady;
    Advance(r);
  }
}

int32_t Start(SocksRecord* r, uint32_t endpoint, uintptr_t data, uint32_t size) {
  r->clientEndpoint = endpoint;
  const auto* head = reinterpret_cast<const NetInitInfoHead*>(data);
  LMSErr err = 0;
  // The copy is checked and made before the old one is deleted, so a bad descriptor leaves the
  // earlier one in place.
  auto copy = NetInitInfo_Duplicate(head, NetInitInfo_Available(head, size), 0, kSocksMaxName, &err);
  if (!copy) return err;
  delete[] r->clientDescriptor;
  r->clientDescriptor = copy.release();
  r->type = Client(r)->head.type;
  r->destinationPort = Client(r)->remote.port;
  ClearProgress(r);
  // With no proxy for this destination the open fails through its result alone; no message is sent
  // to the client.
  if (!ProxyApplies(r, Client(r))) return kErrStreamBadData;
  r->phase = 1;
  r->goal = kGoal;
  int32_t seconds = kSetupTimeoutSeconds;
  // A missing setting or one below 1 falls back to 30 seconds, which is 1800 ticks.
  if (!GetIntegerPref("lms_socks_setup_timeout", &seconds) || seconds < 1) seconds = kSetupTimeoutSeconds;
  r->setupLimit = uint32_t(std::min(seconds, kSetupTimeoutMaxSeconds)) * kTicksPerSecond;
  r->setupStart = HostTicks();
  // Failures of the set-up reach the client as messages, so the result is 0 even when the first
  // step fails.
  Advance(r);
  return 0;
}

// The transports close whatever the state (a stop during the set-up too).
void CloseTransports(SocksRecord* r) {
  if (r->tcpEndpoint) LMSSendControlToPeer(r->tcpEndpoint, kNetRequestClose, 0, 0);
  if (r->udpEndpoint) LMSSendControlToPeer(r->udpEndpoint, kNetRequestClose, 0, 0);
}

int32_t Stop(SocksRecord* r) {
  CloseTransports(r);
  ClearProgress(r);
  return 0;
}

// A set-up that outlives its time ends with 10060, and the connections to
// the proxy close.
void CheckSetupTime(SocksRecord* r) {
  if (r->goal == 0 || r->state >= r->goal) return;
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ticks.
  if (HostTicks() - r->setupStart < r->setupLimit) return;
  // Reporting first clears the goal, so a closed message caused by closing the transports does not
  // raise a second error.
  ReportError(r, lms::ws::WSAETIMEDOUT);
  CloseTransports(r);
}

int32_t NewDestinationPort(SocksRecord* r, uintptr_t data, uint32_t size) {
  const auto* d = reinterpret_cast<const NetInitInfo*>(data);
  // A size of 0 skips the length test; any other size must cover a whole descriptor.
  if (!d || (size && size < sizeof(NetInitInfo))) return kErrStreamBadData;
  if (d->remote.port != r->destinationPort) {
    // Only the port is taken over. The stored header is rebuilt at once, because FromClient puts
    // it in front of each datagram as it stands.
    r->destinationPort = d->remote.port;
    if (r->clientDescriptor) BuildHeader(r, r->destinationPort);
  }
  NetOpenedMessage m{0, &d->head};
  LMSSendControlToPeer(r->clientEndpoint, kNetMsgConnected, reinterpret_cast<uintptr_t>(&m), sizeof m);
  return kErrStreamUnsupported;
}

// ---------------------------------------------------------------------------
// Selectors
ComponentResult Socks_Open(SocksRecord*, ComponentInstance self) {
  void* storage = nullptr;
  if (ComponentResult e = OpenBaseRecord(self, sizeof(SocksRecord), &storage)) return e;
  auto* r = static_cast<SocksRecord*>(storage);
  TextBuf_Init(0, &r->buffer);
  return 0;
}

ComponentResult Socks_Close(SocksRecord* r) {
  if (!r) return 0;
  delete[] r->relayDescriptor;
  delete[] r->clientDescriptor;
  r->relayDescriptor = r->clientDescriptor = nullptr;
  TextBuf_Dispose(&r->buffer);
  // Comes last, because the buffers above are reached through the record.
  return CloseRecord(&r->h);
}

ComponentResult Socks_Version(SocksRecord*) { return kSocksNetworkVersion; }
ComponentResult Socks_Target(SocksRecord* r, ComponentInstance target) {
  return Target_StoreAndForward(&r->h, target);
}

// Sorts data by the endpoint it came from. The ids are tested for 0 first, since a transport that
// was never opened has id 0. The chain is consumed on every path, errors included.
ComponentResult Socks_RcvData(SocksRecord* r, LMSEndpointInfo* info, MsgBlock* chain) {
  if (!info) {
    MsgBlock_FreeChain(chain);
    return kErrParam;
  }
  if (r->tcpEndpoint && info->id == r->tcpEndpoint) {
    FromProxy(r, chain);
  } else if (r->udpEndpoint && info->id == r->udpEndpoint) {
    FromRelay(r, chain);
  } else if (r->clientEndpoint && info->id == r->clientEndpoint) {
    FromClient(r, chain);
  } else {
    MsgBlock_FreeChain(chain);
    return kErrParam;
  }
  return 0;
}

ComponentResult Socks_RcvControl(SocksRecord* r, LMSEndpointInfo* info, uint32_t code, uintptr_t data,
                                 uint32_t size) {
  if (!info) return kErrParam;
  const bool tcp = r->tcpEndpoint && info->id == r->tcpEndpoint;
  const bool udp = r->udpEndpoint && info->id == r->udpEndpoint;
  if (tcp || udp) {
    if (code == uint32_t(kNetMsgOpened) || code == uint32_t(kNetMsgConnected) || code == uint32_t(kNetMsgClosed)) {
      TransportMessage(r, tcp, code, reinterpret_cast<const NetOpenedMessage*>(data));
      return 0;
    }
  } else if (code == kNetRequestOpen) {
    // An open is accepted from any endpoint other than the two transports, and Start makes the
    // sender the client. Close, pump and set-remote are then honoured only from that endpoint.
    return Start(r, info->id, data, size);
  } else if (info->id == r->clientEndpoint) {
    if (code == kNetRequestClose) return Stop(r);
    if (code == kNetRequestPump) {
      // The transports' windows are pumped on the client's behalf.
      if (r->tcpEndpoint) LMSSendControlToPeer(r->tcpEndpoint, kNetRequestPump, 0, 0);
      if (r->udpEndpoint) LMSSendControlToPeer(r->udpEndpoint, kNetRequestPump, 0, 0);
      return 0;
    }
    if (code == kNetRequestSetRemote && r->type == kNetTypeUDP) return NewDestinationPort(r, data, size);
  }
  return EndpointInfoOrForward(r->h.self, info->kind, code, reinterpret_cast<EndpointInfoRequest*>(data), size);
}

// The component idles only to watch the set-up's time; its transports are
// idled by the client's walk of the endpoint graph.
ComponentResult Socks_Idle(SocksRecord* r) {
  CheckSetupTime(r);
  return 0;
}

ComponentResult Socks_GetInfo(SocksRecord* r, uint32_t key, uintptr_t value) {
  if (key == kNetInfoIsProxy) {
    if (!value) return kErrParam;
    *reinterpret_cast<uint8_t*>(value) = 1;
    return 0;
  }
  // The other question answered here is whether this component should serve a given descriptor. A
  // yes stores the proxy's name and port in the record, where the following open finds them.
  if (key != kNetInfoServesDescriptor) return kErrStreamUnsupported;
  const auto* head = reinterpret_cast<const NetInitInfoHead*>(value);
  if (!head || (head->type != kNetTypeTCP && head->type != kNetTypeUDP)) return kErrStreamNotImplemented;
  if (NetInitInfo_Check(head, NetInitInfo_TotalSize(head, sizeof *head), 0, kSocksMaxName) != 0)
    return kErrStreamNotImplemented;
  const auto* d = reinterpret_cast<const NetInitInfo*>(head);
  const char* name = NetInitInfo_RemoteName(d);
  // Multicast targets are declined, because the proxy connection serves a single destination.
  if (IsMulticastTarget(head->type, d->remote.family, NetAddress_IPv4(&d->remote), name,
                        uint32_t(std::strlen(name))))
    return kErrStreamNotImplemented;
  return ProxyApplies(r, d) ? 0 : kErrStreamNotImplemented;
}

constexpr auto kSocksRows = [] {
  return std::array{
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Socks_Target, 0x3F0)},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Socks_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Socks_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Socks_Open, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Socks_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Socks_RcvControl, 0xFFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(Socks_GetInfo, 0xFF0)},
      SelectorRow{kStreamIdleSelect, LMS_ROUTINE(Socks_Idle, 0xF0)},
  };
};
constexpr auto kSocksTable = MakeSelectorTable<6>(kSocksRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult SocksNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                                 void* storage) {
  return ComponentDispatch(kSocksTable.view(), ComponentKind::Base, p, storage);
}

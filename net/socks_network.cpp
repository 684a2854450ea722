#include "net/socks_network.h"

#include <cstring>
#include <new>
#include <string>

#include "core/endpoints.h"
#include "core/memory.h"
#include "core/net_holder.h"
#include "core/stream_interface.h"
#include "core/text_buf.h"
#include "core/transport_settings.h"
#include "core/url_text.h"
#include "net/http_connection.h"
#include "net/net_records.h"

namespace {

constexpr uint32_t kGoal = 10;
constexpr uint32_t kFlagTCPOpened = 1u << 0;
constexpr uint32_t kFlagTCPConnected = 1u << 1;
constexpr uint32_t kFlagUDPOpened = 1u << 16;
constexpr uint32_t kFlagUDPRemoteSet = 1u << 17;
constexpr uint32_t kFlagSent41 = 1u << 28;
constexpr uint32_t kFlagSent43 = 1u << 29;
constexpr uint16_t kProbePort = 9;
// The longest reply: version, code, reserved, type 03, length, 255 name
// bytes, port.
constexpr uint32_t kMaxReply = 7 + 255;

struct SocksRecord {
  ComponentRecordHeader h;
  uint32_t phase;
  uint32_t goal;
  uint32_t state;
  FourCC type;
  char proxyHost[kNetMaxNameTCP + 1];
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
  TextBuf buffer;
  uint8_t header[kMaxReply];  // the UDP request header for the destination
  uint32_t headerLength;
  uint32_t proxyAddress;  // the proxy's IPv4 address as the TCP component reached it
  uint16_t udpLocalPort;
};

NetInitInfo* Client(SocksRecord* r) { return reinterpret_cast<NetInitInfo*>(r->clientDescriptor); }

void Advance(SocksRecord* r);

void SendToClient(SocksRecord* r, int32_t message, int32_t error, const NetInitInfoHead* info) {
  NetOpenedMessage m{error, info};
  LMSSendControlToPeer(r->clientEndpoint, uint32_t(message), reinterpret_cast<uintptr_t>(&m), sizeof m);
}

void ClearProgress(SocksRecord* r) {
  r->state = r->phase = r->goal = 0;
  r->flags = 0;
  TextBuf_Clear(&r->buffer);
}

void ReportError(SocksRecord* r, int32_t error) {
  const uint32_t sent = r->flags & (kFlagSent41 | kFlagSent43);
  ClearProgress(r);
  if ((sent & kFlagSent41) == 0) {
    SendToClient(r, kNetMsgOpened, error, nullptr);
  } else if ((sent & kFlagSent43) == 0) {
    SendToClient(r, kNetMsgConnected, error, nullptr);
  }
}

void ReportEstablished(SocksRecord* r) {
  r->state = kGoal;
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
  if (name[0]) {
    if (LMSIsHostExcludedFromProxy(name, kExcludedTextIsHost)) return false;
  } else {
    char text[kIPv4TextSize];
    FormatIPv4(NetAddress_IPv4(&d->remote), 0, text);
    if (LMSIsHostExcludedFromProxy(text, kExcludedTextIsHost)) return false;
  }
  const uint32_t port = entry.port & 0xFFFF;
  if (port >= 1) r->proxyPort = uint16_t(port);
  std::memcpy(r->proxyHost, entry.host + 1, entry.host[0]);
  r->proxyHost[entry.host[0]] = 0;
  return r->proxyHost[0] != 0;
}

// Opens the plain transport of that subtype (never this component) and
// links it with this instance.
int32_t OpenTransport(SocksRecord* r, FourCC subtype, uint32_t* outEndpoint) {
  if (*outEndpoint) return 0;
  const ComponentDescription looking{kNetworkComponentType, subtype, kPlainTransportMaker, 0, 0};
  const Component comp = HostFindNextComponent(0, &looking);
  if (!comp) return kErrCantOpenComponent;
  ComponentInstance instance = 0;
  if (LMSErr e = HostOpenComponent(comp, &instance)) return e;
  uint32_t theirs = 0;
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
  r->state = 3;
  const int32_t e = LMSSendControlToPeer(r->tcpEndpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(d),
                                         d->head.totalSize);
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  if (e && r->state == 3) ReportError(r, e);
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
  d->head.type = d->remote.type = kNetTypeUDP;
  d->head.flags = Client(r)->head.flags;
  std::memcpy(&d->local, &Client(r)->local, sizeof d->local);
  r->state = 1;
  const int32_t e = LMSSendControlToPeer(r->udpEndpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(d),
                                         d->head.totalSize);
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  if (e && r->state == 1) ReportError(r, e);
}

// The destination's address part: a name as 03, else IPv4 as 01, else
// IPv6 as 04; then the port. 0 when the descriptor names none of these.
uint32_t AddressPart(const NetInitInfo* d, uint16_t port, uint8_t* out) {
  const char* name = NetInitInfo_RemoteName(d);
  const size_t nameLength = std::strlen(name);
  uint32_t n = 0;
  if (nameLength > 0) {
    if (nameLength > 255) return 0;
    out[n++] = 3;
    out[n++] = uint8_t(nameLength);
    std::memcpy(out + n, name, nameLength);
    n += uint32_t(nameLength);
  } else if (d->remote.family == kNetFamilyIPv4) {
    const uint32_t a = NetAddress_IPv4(&d->remote);
    out[n++] = 1;
    for (int shift = 24; shift >= 0; shift -= 8) out[n++] = uint8_t(a >> shift);
  } else if (d->remote.family == kNetFamilyIPv6) {
    out[n++] = 4;
    for (int w = 0; w < 4; ++w) {
      uint32_t word;
      std::memcpy(&word, d->remote.address + 4 * w, 4);
      for (int shift = 24; shift >= 0; shift -= 8) out[n++] = uint8_t(word >> shift);
    }
  } else {
    return 0;
  }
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
  if (address != 0 || NetInitInfo_RemoteName(d)[0] == 0) {
    h[n++] = 1;
    for (int shift = 24; shift >= 0; shift -= 8) h[n++] = uint8_t(address >> shift);
    h[n++] = uint8_t(port >> 8);
    h[n++] = uint8_t(port);
  } else {
    n += AddressPart(d, port, h + n);
  }
  r->headerLength = n;
}

void SendRequest(SocksRecord* r) {
  uint8_t request[3 + kMaxReply] = {5, 1, 0};
  uint32_t n = 3;
  if (r->type == kNetTypeTCP) {
    const uint32_t part = AddressPart(Client(r), r->destinationPort, request + 3);
    if (part == 0) {
      ReportError(r, kErrParam);
      return;
    }
    n += part;
  } else {
    const uint16_t local = r->udpLocalPort ? r->udpLocalPort : Client(r)->local.port;
    const uint8_t associate[10] = {5, 3, 0, 1, 0, 0, 0, 0, uint8_t(local >> 8), uint8_t(local)};
    std::memcpy(request, associate, sizeof associate);
    n = sizeof associate;
  }
  r->state = 7;
  SendToProxy(r, request, n);
}

void Advance(SocksRecord* r) {
  for (int guard = 0; guard < 16 && r->goal && r->state < r->goal; ++guard) {
    const uint32_t before = r->state;
    switch (r->state) {
      case 0:
        if (r->type == kNetTypeTCP) {
          OpenProxyConnection(r);
        } else if (r->type == kNetTypeUDP) {
          OpenUDPSide(r);
        } else {
          ReportError(r, kErrStreamBadData);
        }
        break;
      case 2: OpenProxyConnection(r); break;
      case 4: {
        static const uint8_t greeting[3] = {5, 1, 0};
        r->state = 5;
        SendToProxy(r, greeting, sizeof greeting);
        break;
      }
      case 6: SendRequest(r); break;
      default: return;  // waiting for an event
    }
    if (r->state == before) return;
  }
}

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

// The reply to CONNECT or UDP ASSOCIATE, once whole.
void HandleReply(SocksRecord* r, const std::string& bytes) {
  if (bytes.size() < 4) return;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (p[0] != 5) {
    ReportError(r, kErrStreamBadData);
    return;
  }
  uint32_t length = 0;
  switch (p[3]) {
    case 1: length = 10; break;
    case 4: length = 22; break;
    case 3:
      if (bytes.size() < 5) return;
      length = 7 + p[4];
      break;
    default:
      // A refusal may carry no usable address: its code still counts.
      if (p[1] != 0) {
        ReportError(r, p[1]);
      } else {
        ReportError(r, kErrStreamBadData);
      }
      return;
  }
  if (bytes.size() < length) return;
  if (p[1] != 0) {
    ReportError(r, p[1]);
    return;
  }
  const std::string rest = bytes.substr(length);
  TextBuf_Clear(&r->buffer);
  if (r->type == kNetTypeTCP) {
    ReportEstablished(r);
    ForwardToClient(r, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    return;
  }
  if (p[3] != 1) {
    ReportError(r, kErrStreamBadData);
    return;
  }
  r->relayAddress = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  r->relayPort = uint16_t(p[8] << 8 | p[9]);
  if (r->relayAddress == 0) r->relayAddress = r->proxyAddress;  // "the proxy's own address"
  if (!r->relayDescriptor) {
    ReportError(r, kErrStreamState);
    return;
  }
  auto* d = reinterpret_cast<NetInitInfo*>(r->relayDescriptor);
  NetAddress_Set(&d->remote, sizeof d->remote, kNetTypeUDP, r->relayPort, r->relayAddress, nullptr);
  d->remote.size = 32;
  d->head.totalSize = sizeof(NetInitInfo);
  r->state = 9;
  const int32_t e = LMSSendControlToPeer(r->udpEndpoint, kNetRequestSetRemote, reinterpret_cast<uintptr_t>(d),
                                         d->head.totalSize);
  if (e && r->state == 9) ReportError(r, e);
}

void FromProxy(SocksRecord* r, MsgBlock* chain) {
  if (r->state == kGoal && r->type == kNetTypeTCP) {
    LMSSendToPeer(r->clientEndpoint, chain);
    return;
  }
  if (r->state != 5 && r->state != 7) {
    MsgBlock_FreeChain(chain);
    return;
  }
  for (MsgBlock* b = chain; b; b = b->cont) TextBuf_AppendBytes(&r->buffer, b->rptr, MsgBlock_Length(b));
  MsgBlock_FreeChain(chain);
  const std::string bytes = Buffered(r);
  if (r->state == 5) {
    if (bytes.size() < 2) return;
    if (bytes[0] != 5 || bytes[1] != 0) {
      ReportError(r, kErrStreamBadData);
      return;
    }
    TextBuf_DeleteBytes(&r->buffer, 0, 2);
    r->state = 6;
    Advance(r);
    // A proxy that answers the greeting and the request at once.
    if (r->state == 7 && TextBuf_GetLength(&r->buffer)) HandleReply(r, Buffered(r));
    return;
  }
  if (bytes.size() > kMaxReply + 65536) {
    ReportError(r, kErrStreamBadData);
    return;
  }
  HandleReply(r, bytes);
}

// A datagram from the relay: only from the relay's address and port, at
// least its header long, and not a fragment.
void FromRelay(SocksRecord* r, MsgBlock* chain) {
  if (r->state != kGoal || !chain || MsgBlock_SenderAddress(chain) != r->relayAddress ||
      MsgBlock_SenderPort(chain) != r->relayPort) {
    MsgBlock_FreeChain(chain);
    return;
  }
  if (chain->cont) {
    MsgBlock* whole = MsgBlock_CoalesceChain(chain);
    MsgBlock_FreeChain(chain);
    chain = whole;
    if (!chain) return;
  }
  const uint32_t length = MsgBlock_Length(chain);
  const uint8_t* p = chain->rptr;
  uint32_t header = 0;
  if (length >= 4 && p[2] == 0) {
    if (p[3] == 1) header = 10;
    if (p[3] == 4) header = 22;
    if (p[3] == 3 && length >= 5) header = 7 + p[4];
  }
  if (header == 0 || length < header) {
    MsgBlock_FreeChain(chain);
    return;
  }
  chain->rptr += header;
  LMSSendToPeer(r->clientEndpoint, chain);
}

void FromClient(SocksRecord* r, MsgBlock* chain) {
  if (r->state != kGoal) {
    MsgBlock_FreeChain(chain);
    return;
  }
  if (r->type == kNetTypeTCP) {
    LMSSendToPeer(r->tcpEndpoint, chain);
    return;
  }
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
    if (!tcp) return;
    if (r->state == kGoal) {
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
    if (code == uint32_t(kNetMsgConnected) && m && m->info)
      r->proxyAddress = NetAddress_IPv4(&reinterpret_cast<const NetInitInfo*>(m->info)->remote);
    if ((r->flags & (kFlagTCPOpened | kFlagTCPConnected)) == (kFlagTCPOpened | kFlagTCPConnected) && r->state == 3) {
      r->state = 4;
      Advance(r);
    }
    return;
  }
  if (code == uint32_t(kNetMsgOpened)) {
    r->flags |= kFlagUDPOpened;
    if (m && m->info) r->udpLocalPort = reinterpret_cast<const NetInitInfo*>(m->info)->local.port;
  } else if (r->state == 1) {
    r->flags |= kFlagUDPRemoteSet;
    if (m && m->info) {
      delete[] r->relayDescriptor;
      r->relayDescriptor = new (std::nothrow) uint8_t[sizeof(NetInitInfo)]();
      if (r->relayDescriptor) std::memcpy(r->relayDescriptor, m->info, sizeof(NetInitInfo));
    }
  } else if (r->state == 9) {
    BuildHeader(r, r->destinationPort);
    ReportEstablished(r);
    SendProbe(r);
    return;
  }
  if ((r->flags & (kFlagUDPOpened | kFlagUDPRemoteSet)) == (kFlagUDPOpened | kFlagUDPRemoteSet) && r->state == 1) {
    r->state = 2;
    Advance(r);
  }
}

int32_t Start(SocksRecord* r, uint32_t endpoint, uintptr_t data, uint32_t size) {
  r->clientEndpoint = endpoint;
  const auto* head = reinterpret_cast<const NetInitInfoHead*>(data);
  LMSErr err = 0;
  auto copy = NetInitInfo_Duplicate(head, NetInitInfo_Available(head, size), 0, kNetMaxNameUDP, &err);
  if (!copy) return err;
  delete[] r->clientDescriptor;
  r->clientDescriptor = copy.release();
  r->type = Client(r)->head.type;
  r->destinationPort = Client(r)->remote.port;
  ClearProgress(r);
  if (!ProxyApplies(r, Client(r))) return kErrStreamBadData;
  r->phase = 1;
  r->goal = kGoal;
  Advance(r);
  return 0;
}

int32_t Stop(SocksRecord* r) {
  if (r->tcpEndpoint) LMSSendControlToPeer(r->tcpEndpoint, kNetRequestClose, 0, 0);
  if (r->udpEndpoint) LMSSendControlToPeer(r->udpEndpoint, kNetRequestClose, 0, 0);
  ClearProgress(r);
  return 0;
}

int32_t NewDestinationPort(SocksRecord* r, uintptr_t data, uint32_t size) {
  const auto* d = reinterpret_cast<const NetInitInfo*>(data);
  if (!d || (size && size < sizeof(NetInitInfo))) return kErrStreamBadData;
  if (d->remote.port != r->destinationPort) {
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
  return CloseRecord(&r->h);
}

ComponentResult Socks_Version(SocksRecord*) { return kSocksNetworkVersion; }
ComponentResult Socks_Target(SocksRecord* r, ComponentInstance target) {
  return Target_StoreAndForward(&r->h, target);
}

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

ComponentResult Socks_GetInfo(SocksRecord* r, uint32_t key, uintptr_t value) {
  if (key == kNetInfoIsProxy) {
    if (!value) return kErrParam;
    *reinterpret_cast<uint8_t*>(value) = 1;
    return 0;
  }
  if (key != kNetInfoServesDescriptor) return kErrStreamUnsupported;
  const auto* head = reinterpret_cast<const NetInitInfoHead*>(value);
  if (!head || (head->type != kNetTypeTCP && head->type != kNetTypeUDP)) return kErrStreamNotImplemented;
  if (NetInitInfo_Check(head, NetInitInfo_TotalSize(head, sizeof *head), 0, kNetMaxNameTCP) != 0)
    return kErrStreamNotImplemented;
  const auto* d = reinterpret_cast<const NetInitInfo*>(head);
  const char* name = NetInitInfo_RemoteName(d);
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
  };
};
constexpr auto kSocksTable = MakeSelectorTable<6>(kSocksRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult SocksNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                                 void* storage) {
  return ComponentDispatch(kSocksTable.view(), ComponentKind::Base, p, storage);
}

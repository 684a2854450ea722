/*
 * Sends and receives datagrams on one UDP socket for the receiver behind a notify target. Bind
 * copies the descriptor, opens the socket and reports it; SetRemote then settles the peer, at once
 * or through a name look-up, and a later Idle reports that. Idle also reads waiting datagrams and
 * delivers them, while Send drops its data until the peer's address and port are known. Control
 * requests and the older per-operation calls lead to the same functions and share one UDPRecord.
 * Bind has to succeed before SetRemote, and CloseConnection makes the record ready for another
 * Bind.
 */
#include "net/udp_network.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/data_rate_meter.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/msgblock.h"
#include "core/url_text.h"
#include "net/base_stream.h"
#include "net/net_records.h"
#include "net/sock_layer.h"
#include "net/transport_requests.h"

namespace ws = lms::ws;

namespace {

constexpr int32_t kWSAAddressInUse = 10048;
constexpr int32_t kWSAConnAborted = 10053;  // the layer's answer to an empty datagram

// Look-ups hold the address of this record, or of its resolver, as their refcon, so it must not
// move or be freed while one is pending. CloseConnection cancels both sorts.
struct UDPRecord {
  ComponentRecordHeader h;  // self, target, base stream
  // The order of the state values matters: SetRemote refuses every state below kUDPStateBound.
  int32_t state;
  uint8_t* info;            // descriptor copy (a NetInitInfo), null while closed
  // Bytes usable in info, which can exceed the total size in its head after a shorter descriptor
  // has been taken over a longer one.
  size_t infoCapacity;
  LMSNotifyTarget notify;
  int32_t pendingError;     // of the remote-name look-up, reported with 43
  SockHandle socket;
  NetAddress local;         // 'udp ', no name
  NetAddress remote;        // 'udp ', no name; address or port 0: not known yet
  bool multicast;           // bound to a multicast group
  uintptr_t remoteLookup;   // name look-up of the remote address
  NetResolver resolver;     // request 54
  HWND window;
  LMSDataRateMeter sendMeter;
  LMSDataRateMeter receiveMeter;
  UDPNetworkCounters counters;
};

NetInitInfo* Info(UDPRecord* r) { return reinterpret_cast<NetInitInfo*>(r->info); }
const NetInitInfoHead* InfoHead(UDPRecord* r) { return reinterpret_cast<const NetInitInfoHead*>(r->info); }

void SetAddress(NetAddress* a, uint16_t port, uint32_t ipv4) {
  NetAddress_Set(a, sizeof *a, kNetTypeUDP, port, ipv4, nullptr);
}

void FreeInfo(UDPRecord* r) {
  delete[] r->info;
  r->info = nullptr;
  r->infoCapacity = 0;
}

void CancelLookup(uint32_t kind, uintptr_t* handle) {
  if (*handle) SockLayer_CancelLookup(kind, *handle);
  *handle = 0;
}

// Close: look-ups cancelled, descriptor copy freed, socket closed
// abortively, fields cleared, state 1.
int32_t CloseConnection(UDPRecord* r) {
  // Look-ups are cancelled before the descriptor copy is freed, because the completion of the
  // remote look-up writes into that copy.
  CancelLookup(kSockRequestNameLookup, &r->remoteLookup);
  NetResolver_Cancel(&r->resolver);
  FreeInfo(r);
  if (r->socket) SockLayer_CloseSocket(r->socket, true);
  // Clearing the socket also ends a running read loop in Idle when the close comes from inside a
  // delivered message.
  r->socket = 0;
  r->multicast = false;
  r->pendingError = 0;
  SetAddress(&r->local, 0, 0);
  SetAddress(&r->remote, 0, 0);
  // The notify target, the meters and the counters are left alone, so the counts run on when the
  // record is bound again.
  r->state = kUDPStateClosed;
  return 0;
}

// Undoes a partly finished Bind and reports the error twice, in the opened message and as the
// result. Only the address-in-use code is translated; other errors pass through unchanged.
int32_t FailBind(UDPRecord* r, int32_t error) {
  if (error == kWSAAddressInUse) error = kErrUDPAddressInUse;
  if (r->socket) SockLayer_CloseSocket(r->socket, true);
  r->socket = 0;
  FreeInfo(r);
  r->state = kUDPStateClosed;
  LMSNotifyTarget_SendOpened(&r->notify, error, nullptr);
  return error;
}

// size: the bytes that came with the request (0: the head's total size).
int32_t Bind(UDPRecord* r, uintptr_t data, uint32_t size) {
  // The old connection goes first, so even a request with a bad descriptor ends it.
  CloseConnection(r);
  r->state = kUDPStateBinding;
  const void* bytes = reinterpret_cast<const void*>(data);
  LMSErr err = kErrStreamBadData;
  auto copy = NetInitInfo_Duplicate(bytes, NetInitInfo_Available(bytes, size), kNetTypeUDP, kNetMaxNameUDP, &err);
  if (!copy) return FailBind(r, err);
  // Worked out from the same descriptor because the copy comes back as a bare pointer. It must not
  // exceed the real size of the block, since TakeRemote clears and copies that many bytes.
  r->infoCapacity = std::max<size_t>(NetInitInfo_TotalSize(bytes, sizeof(NetInitInfoHead)), sizeof(NetInitInfo));
  r->info = copy.release();
  NetInitInfo* info = Info(r);
  const uint16_t port = info->local.port;
  const uint32_t address = NetAddress_IPv4(&info->local);
  // The copy shows port 0 until the port actually bound is known; it is filled in again below,
  // before the receiver sees the copy.
  info->local.port = 0;
  SetAddress(&r->local, port, address);
  // Judged from the address asked for, since r->local is overwritten below with the host's own
  // address and a group would no longer be recognisable.
  r->multicast = SockLayer_IsMulticast(address);
  // Only the low byte of the TTL is used: 0x0110 becomes 0x10, which is 16.
  if (int32_t e = SockLayer_OpenUDPSocket(&r->local, uint8_t(info->multicastTTL & 0xFF), &r->socket))
    return FailBind(r, e);
  uint32_t hostAddress = 0;
  uint16_t boundPort = 0;
  // Reads the port back from the socket, because a descriptor that asks for port 0 leaves the
  // choice to the system.
  if (int32_t e = SockLayer_LocalHost(r->socket, &hostAddress, &boundPort, nullptr)) return FailBind(r, e);
  SetAddress(&r->local, boundPort, hostAddress);
  info->local.port = boundPort;
  r->state = kUDPStateBound;
  // Sent last, when the state, the socket and the copy are all in place, so the receiver may
  // already make further requests from inside this message.
  LMSNotifyTarget_SendOpened(&r->notify, 0, InfoHead(r));
  return 0;
}

// Reports at once instead of waiting for Idle. The socket and the descriptor copy stay until the
// next close or Bind, but the closed state makes further SetRemote calls fail until then.
int32_t FailRemote(UDPRecord* r, int32_t error) {
  r->state = kUDPStateClosed;
  LMSNotifyTarget_SendConnected(&r->notify, error, nullptr);
  return error;
}

// Needs a descriptor copy. The peer is written to both places because Send uses r->remote, while
// the receiver gets the copy with the connected message. Nothing is sent here: the new state makes
// the next Idle report it, so the answer does not arrive inside the request.
void UseRemote(UDPRecord* r, uint16_t port, uint32_t address, int32_t error) {
  SetAddress(&r->remote, port, address);
  NetInitInfo* info = Info(r);
  info->remote.port = port;
  NetAddress_SetIPv4(&info->remote, address);
  r->pendingError = error;
  r->state = kUDPStateRemoteSet;
}

void RemoteLookupDone(int32_t error, uint32_t address, void* refcon) {
  auto* r = static_cast<UDPRecord*>(refcon);
  r->remoteLookup = 0;
  if (!r->info) return;
  // A failed look-up also goes through UseRemote, with address 0, so that Idle reports the error
  // in the same message as a success. The look-up yields no port, so the one in r->remote is used.
  UseRemote(r, r->remote.port, error ? 0 : address, error);
}

// Takes the remote address of the descriptor into the copy (grown when the
// descriptor is larger) with its total size.
int32_t TakeRemote(UDPRecord* r, const uint8_t* data, uint32_t total) {
  if (total > r->infoCapacity) {
    // The new block is filled before the old one is freed, so running out of memory leaves the
    // existing copy intact.
    auto* grown = new (std::nothrow) uint8_t[total]();
    if (!grown) return kErrMemFull;
    std::memcpy(grown, r->info, r->infoCapacity);
    delete[] r->info;
    r->info = grown;
    r->infoCapacity = total;
  }
  // Clears up to the capacity, not just the new total, so that no end of a longer old name
  // survives. With capacity 200 and total 120, bytes 120 to 199 end up zero. Everything before the
  // remote part, including the local address from Bind, is kept.
  std::memset(r->info + kNetInitInfoRemoteOffset, 0, r->infoCapacity - kNetInitInfoRemoteOffset);
  std::memcpy(r->info + kNetInitInfoRemoteOffset, data + kNetInitInfoRemoteOffset, total - kNetInitInfoRemoteOffset);
  // The head lies before the copied part and still holds the old size, so it has to be updated
  // separately.
  Info(r)->head.totalSize = total;
  return 0;
}

int32_t SetRemote(UDPRecord* r, uintptr_t data, uint32_t size) {
  // Also catches a receiver that closed the connection from inside the opened message sent by
  // Bind.
  if (r->state < kUDPStateBound || !r->info) return FailRemote(r, kErrStreamState);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (NetInitInfo_Check(bytes, NetInitInfo_Available(bytes, size), 0, kNetMaxNameUDP) != 0)
    return FailRemote(r, kErrStreamBadData);
  const uint32_t total = NetInitInfo_TotalSize(bytes, sizeof(NetInitInfoHead));
  const auto* desc = reinterpret_cast<const NetInitInfo*>(bytes);
  // A TCP descriptor is accepted here, although Bind insists on UDP, as only the remote part and
  // the total size are taken from it.
  if (desc->head.type != kNetTypeUDP && desc->head.type != kNetTypeTCP) return FailRemote(r, kErrStreamBadData);
  // Otherwise the answer for an earlier name could arrive later and replace the peer being set
  // now.
  CancelLookup(kSockRequestNameLookup, &r->remoteLookup);
  if (int32_t e = TakeRemote(r, bytes, total)) return FailRemote(r, e);
  NetInitInfo* info = Info(r);
  const uint16_t port = info->remote.port;
  const char* name = NetInitInfo_RemoteName(info);
  uint32_t address = NetAddress_IPv4(&info->remote);
  if (name[0] != 0 && SockLayer_ParseIPv4(name, &address) != 0) {
    // Keeps the port for RemoteLookupDone. As long as the address is 0, Send drops what it is
    // given.
    SetAddress(&r->remote, port, 0);
    uintptr_t handle = 0;
    if (int32_t e = SockLayer_LookupName(name, r->window, RemoteLookupDone, r, &handle)) return FailRemote(r, e);
    r->remoteLookup = handle;
    return 0;
  }
  UseRemote(r, port, address, 0);
  return 0;
}

// Whether a datagram from the sender is taken: once the remote address is
// known, only from that address, but from any of its ports (a server
// behind a NAT, or one that sends from another port than it receives on);
// the RTP layer above checks its sources on the address alone too. The
// unknown parts of the remote address are learnt from the first sender
// that matches the known ones.
bool AcceptSender(UDPRecord* r, uint32_t address, uint16_t port) {
  const uint32_t known = NetAddress_IPv4(&r->remote);
  const uint16_t knownPort = r->remote.port;
  // Members of a group send from their own addresses, so the sender's address is not compared when
  // either end is a multicast group.
  const bool open = r->multicast || SockLayer_IsMulticast(known);
  if (!open && known != 0 && known != address) return false;
  if (known == 0 || knownPort == 0) SetAddress(&r->remote, port, address);
  return true;
}

// One datagram into a new block: 1 delivered (result in *delivery), 0 no
// more to read now, -1 skipped (read on).
int ReadOne(UDPRecord* r, int32_t* delivery) {
  uint32_t waiting = 0;
  // The size of the block comes from what the socket says is waiting; if it cannot say, the
  // fallback size is used.
  if (ws::ioctlsocket(r->socket, ws::FIONREAD_, &waiting) != 0) waiting = kUDPFallbackBlockSize;
  if (waiting == 0) return 0;
  MsgBlock* block = nullptr;
  // Nothing has been received yet, so when memory is short the datagram stays in the socket for a
  // later idle call.
  if (MsgBlock_Alloc(waiting, 0, &block) != 0 || !block) return 0;
  NetAddress from{};
  SetAddress(&from, 0, 0);
  // Goes in as the room in the block and comes back as the number of bytes received.
  uint32_t length = MsgBlock_Room(block);
  const int32_t e = SockLayer_ReceiveFrom(r->socket, block->wptr, &length, &from);
  if (e != 0 || length == 0) {
    MsgBlock_FreeChain(block);
    // An empty datagram is consumed and skipped, so it does not hold up those queued behind it.
    // Any other error ends the reading for this idle call.
    if (e == kWSAConnAborted) {
      ++r->counters.droppedEmpty;
      return -1;
    }
    return 0;
  }
  const uint32_t sender = NetAddress_IPv4(&from);
  if (!AcceptSender(r, sender, from.port)) {
    MsgBlock_FreeChain(block);
    ++r->counters.droppedForeign;
    return -1;
  }
  // The write pointer moves only once the sender is accepted; before the block is delivered it
  // must cover the payload, and the receive time and sender must be set.
  block->wptr += length;
  MsgBlock_SetRecvTime(block, HostMicrosecondClock());
  MsgBlock_SetSender(block, sender, from.port);
  // The header bytes are counted along with the payload, as Send does, so both rates are measured
  // alike.
  LMSDataRateMeter_AddBytes(&r->receiveMeter, length + kUDPHeaderBytes);
  *delivery = LMSNotifyTarget_SendData(&r->notify, block);
  return 1;
}

int32_t Idle(UDPRecord* r) {
  LMSDataRateMeter_Tick(&r->sendMeter);
  LMSDataRateMeter_Tick(&r->receiveMeter);
  int32_t delivery = 0;
  // A delivered message may close or rebind the connection. The loop compares against this saved
  // handle and stops as soon as the record holds another socket or none.
  const SockHandle socket = r->socket;
  // Skipped datagrams count towards the limit too, so a flood from foreign senders cannot keep one
  // idle call busy without end.
  for (int i = 0; i < kUDPMaxDatagramsPerIdle && socket != 0 && r->socket == socket; ++i) {
    if (ReadOne(r, &delivery) == 0) break;
  }
  if (r->state == kUDPStateRemoteSet) {
    // The state changes before the message, so each remote is reported once and a receiver that
    // sets a new remote from inside the message does not have its state overwritten.
    r->state = kUDPStateRemoteReported;
    LMSNotifyTarget_SendConnected(&r->notify, r->pendingError, InfoHead(r));
  }
  // The result of the last datagram delivered, or 0 if there was none.
  return delivery;
}

int32_t Send(UDPRecord* r, MsgBlock* chain) {
  // Holds the chain for the whole call, so the early return needs no release of its own.
  MsgChain owned(chain);
  // A send without a known peer returns 0 like a successful one; only droppedSends shows it.
  if (!r->socket || NetAddress_IPv4(&r->remote) == 0 || r->remote.port == 0) {
    ++r->counters.droppedSends;
    return 0;
  }
  // Counted before the send, so a datagram the socket refuses is still part of the rate. The
  // header is added once for the whole chain, which goes out as one datagram.
  LMSDataRateMeter_AddBytes(&r->sendMeter, MsgBlock_ChainLength(chain) + kUDPHeaderBytes);
  return SockLayer_SendDatagram(r->socket, chain, &r->remote);
}

// A temporary 'udp ' address record with an optional name (the messages
// 53 and 55 lend it to the receiver for the call only).
// ---------------------------------------------------------------------------
// Info
// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Selector routines
// ---------------------------------------------------------------------------
ComponentResult UDP_Open(UDPRecord*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult e = OpenDerivedRecord(self, kStreamComponentType, sizeof(UDPRecord), &storage);
  auto* r = static_cast<UDPRecord*>(storage);
  // An error can come with or without a record. If there is one, it is initialised before the
  // error is returned, so UDP_Close finds its meters and addresses set up.
  if (!r) return e;
  r->state = kUDPStateClosed;
  // The resolver keeps a pointer to r->notify, not a copy, so a change of target also applies to
  // look-ups already pending.
  NetResolver_Init(&r->resolver, &r->notify, kNetTypeUDP, kNetMaxNameUDP);
  SetAddress(&r->local, 0, 0);
  SetAddress(&r->remote, 0, 0);
  LMSDataRateMeter_Init(&r->sendMeter, 0, 0, 0);
  LMSDataRateMeter_Init(&r->receiveMeter, 0, 0, 0);
  if (e != 0) return e;
  return SockLayer_Open(&r->window);
}

ComponentResult UDP_Close(UDPRecord* r) {
  if (!r) return 0;
  // The connection is closed while the window is still open, because pending look-ups report
  // through that window. The record itself goes last.
  CloseConnection(r);
  if (r->window) SockLayer_Close(r->window);
  r->window = nullptr;
  LMSDataRateMeter_Dispose(&r->sendMeter);
  LMSDataRateMeter_Dispose(&r->receiveMeter);
  return CloseRecord(&r->h);
}

ComponentResult UDP_Version(UDPRecord*) { return kUDPNetworkVersion; }

ComponentResult UDP_Target(UDPRecord* r, ComponentInstance target) {
  return Target_StoreAndForwardIfDelegate(&r->h, target);
}

ComponentResult UDP_RcvData(UDPRecord* r, LMSEndpointInfo*, MsgBlock* chain) { return Send(r, chain); }

ComponentResult UDP_RcvControl(UDPRecord* r, LMSEndpointInfo* endpoint, uint32_t code, uintptr_t data,
                               uint32_t size) {
  // Answers go to the endpoint of the latest request; a request without an endpoint keeps the
  // previous target.
  if (endpoint) LMSNotifyTarget_SetEndpoint(&r->notify, endpoint->id);
  switch (code) {
    case kNetRequestOpen:
      // Failures of open, bind and set-remote reach the requester as messages, so these requests
      // return 0 in any case.
      if (Bind(r, data, size) == 0) SetRemote(r, data, size);
      return 0;
    case kNetRequestClose:
      return CloseConnection(r);
    case kNetRequestBind:
      Bind(r, data, size);
      return 0;
    case kNetRequestSetRemote:
      SetRemote(r, data, size);
      return 0;
    case kNetRequestLocalAddress:
      return NetAnswerLocalAddress(&r->notify, kNetTypeUDP);
    case kNetRequestResolve:
      return NetResolver_Start(&r->resolver, r->window, reinterpret_cast<const void*>(data), size);
    case kNetRequestPump:
      return SockLayer_Pump(r->window);
    default:
      return StreamRcvControl(r->h.delegate, endpoint, code, data, size);
  }
}

ComponentResult UDP_GetInfo(UDPRecord* r, uint32_t key, uintptr_t value) {
  if (key == kUDPInfoCounters) {
    if (!value) return kErrParam;
    // The state is not kept up to date in the counters; it is filled in just before they are
    // copied out.
    r->counters.state = r->state;
    *reinterpret_cast<UDPNetworkCounters*>(value) = r->counters;
    return 0;
  }
  // 'stat': the rates apart only when the descriptor's flags allow them.
  const NetTransportView view{kNetTypeUDP, kUDPStringList, &r->local, &r->remote, &r->receiveMeter, &r->sendMeter,
                              r->info && (InfoHead(r)->flags & kNetInitInfoFlagNoSplitRates) == 0};
  // While closed there is no descriptor to consult, and the view then has split rates off.
  ComponentResult result = 0;
  if (NetTransportGetInfo(view, key, value, &result)) return result;
  return StreamGetInfo(r->h.delegate, key, value);
}

ComponentResult UDP_Idle(UDPRecord* r) { return Idle(r); }

// The older per-operation interface: it reports through a procedure target.
ComponentResult UDP_OpOpen(UDPRecord* r, uintptr_t data, NetNotifyProc proc, uintptr_t refcon) {
  // Set before Bind, which already reports its outcome through this procedure.
  LMSNotifyTarget_SetProc(&r->notify, proc, refcon);
  if (Bind(r, data, 0) == 0) SetRemote(r, data, 0);
  return 0;
}
ComponentResult UDP_OpIdle(UDPRecord* r) {
  Idle(r);
  return 0;
}
ComponentResult UDP_OpSend(UDPRecord* r, MsgBlock* chain) { return Send(r, chain); }
ComponentResult UDP_OpClose(UDPRecord* r) { return CloseConnection(r); }
// Size 0 makes the descriptor's own head give the length. Unlike the control request, this call
// returns the error as well as reporting it.
ComponentResult UDP_OpBind(UDPRecord* r, uintptr_t data) { return Bind(r, data, 0); }
ComponentResult UDP_OpSetRemote(UDPRecord* r, uintptr_t data) { return SetRemote(r, data, 0); }
ComponentResult UDP_OpLocalAddress(UDPRecord* r) { return NetAnswerLocalAddress(&r->notify, kNetTypeUDP); }
ComponentResult UDP_OpResolve(UDPRecord* r, uintptr_t data) {
  return NetResolver_Start(&r->resolver, r->window, reinterpret_cast<const void*>(data), 0);
}
ComponentResult UDP_OpSetInfo(UDPRecord* r, uint32_t key, uintptr_t value) {
  return StreamSetInfo(r->h.delegate, key, value);
}
ComponentResult UDP_OpSetNotifyProc(UDPRecord* r, NetNotifyProc proc, uintptr_t refcon) {
  LMSNotifyTarget_SetProc(&r->notify, proc, refcon);
  return 0;
}
ComponentResult UDP_OpGetNotifyProc(UDPRecord* r, NetNotifyProc* proc, uintptr_t* refcon) {
  return LMSNotifyTarget_GetProc(&r->notify, proc, refcon);
}

// A lambda, so that the table can be built from the rows at compile time. Both get-info selectors
// share UDP_GetInfo, while the older idle call has its own routine that discards the delivery
// result.
constexpr auto kUDPRows = [] {
  return std::array{
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(UDP_Target, 0x3F0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(UDP_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(UDP_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(UDP_Open, 0x3F0)},
      SelectorRow{kNetworkOpenSelect, LMS_ROUTINE(UDP_OpOpen, 0x3FF0)},
      SelectorRow{kNetworkIdleSelect, LMS_ROUTINE(UDP_OpIdle, 0xF0)},
      SelectorRow{kNetworkSendSelect, LMS_ROUTINE(UDP_OpSend, 0x3F0)},
      SelectorRow{kNetworkCloseSelect, LMS_ROUTINE(UDP_OpClose, 0xF0)},
      SelectorRow{kNetworkBindSelect, LMS_ROUTINE(UDP_OpBind, 0x3F0)},
      SelectorRow{kNetworkSetRemoteSelect, LMS_ROUTINE(UDP_OpSetRemote, 0x3F0)},
      SelectorRow{kNetworkLocalAddressSelect, LMS_ROUTINE(UDP_OpLocalAddress, 0xF0)},
      SelectorRow{kNetworkResolveSelect, LMS_ROUTINE(UDP_OpResolve, 0x3F0)},
      SelectorRow{kNetworkSetInfoSelect, LMS_ROUTINE(UDP_OpSetInfo, 0xFF0)},
      SelectorRow{kNetworkGetInfoSelect, LMS_ROUTINE(UDP_GetInfo, 0xFF0)},
      SelectorRow{kNetworkSetNotifyProcSelect, LMS_ROUTINE(UDP_OpSetNotifyProc, 0xFF0)},
      SelectorRow{kNetworkGetNotifyProcSelect, LMS_ROUTINE(UDP_OpGetNotifyProc, 0xFF0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(UDP_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(UDP_RcvControl, 0xFFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(UDP_GetInfo, 0xFF0)},
      SelectorRow{kStreamIdleSelect, LMS_ROUTINE(UDP_Idle, 0xF0)},
  };
};
constexpr auto kUDPTable = MakeSelectorTable<6>(kUDPRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult UDPNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                               void* storage) {
  // The derived kind matches UDP_Open, which opens the record on top of a base stream; requests
  // and keys not handled here are passed to that stream.
  return ComponentDispatch(kUDPTable.view(), ComponentKind::Derived, p, storage);
}

/*
 * Runs one TCP client connection as a component, handing requests it does not answer itself to a
 * base stream component. An open request copies the client's descriptor, opens the socket and
 * finds the remote address. The look-up and connect callbacks only record their results in the
 * shared TcpRecord; the idle call then moves the state on, connects, flushes queued bytes, reads,
 * and reports the outcome to the client. Without repeated idle calls a connection therefore never
 * completes and no data arrives. The stream selectors and the older per-operation ones end in the
 * same functions, so both see the same state.
 */
#include "net/tcp_network.h"

#include <cstring>
#include <new>

#include "core/data_rate_meter.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/stream_interface.h"
#include "core/url_text.h"
#include "net/base_stream.h"
#include "net/net_records.h"
#include "net/sock_layer.h"
#include "net/transport_requests.h"

namespace {

// The numeric order counts: SetRemote refuses a state below kBound. A successful open passes
// through 1 to 7 in turn; kPeerClosed follows a failed flush or read and lasts until the next idle
// call.
enum TcpState : int32_t {
  kClosed = 1,
  kOpening = 2,
  kBound = 3,
  kRemoteKnown = 4,
  kConnecting = 5,
  kConnectDone = 6,
  kConnected = 7,
  kPeerClosed = 8,
};

struct TcpRecord {
  ComponentRecordHeader h;  // the delegate is the base stream
  int32_t state;
  uint8_t* copy;  // the descriptor copy (new[]), null while closed
  LMSNotifyTarget notify;
  // 0 while there is no socket; CloseConnection and DoSend test for that.
  SockHandle socket;
  NetAddress local;
  NetAddress remote;
  uintptr_t nameLookup;  // the connect's name look-up
  NetResolver resolver;  // request 54
  // The socket's event registration, filled in by SockLayer_OpenTCPSocket and removed before the
  // socket is closed.
  SockRequest* request;
  HWND window;
  // An empty block left from a read that found nothing, reused by the next read. It outlives a
  // connection and is freed in TCP_Close.
  MsgBlock* pending;
  uint8_t paused;
  LMSDataRateMeter sendMeter;
  LMSDataRateMeter recvMeter;
  // Result of the name look-up, later of the connect; DoIdle reads it in kRemoteKnown and
  // kConnectDone.
  int32_t connectError;
  // Bytes still to be sent. The queue object lives as long as the component; closing a connection
  // only empties it.
  SockSendQueue* unsent;
};

// Null while closed, so code that may run after a close must test the result first.
NetInitInfo* Copy(TcpRecord* r) { return reinterpret_cast<NetInitInfo*>(r->copy); }

// Stores a numeric address without a name; the remote host name stays in the descriptor copy.
void SetAddress(NetAddress* a, uint16_t port, uint32_t ipv4) {
  NetAddress_Set(a, sizeof *a, kNetTypeTCP, port, ipv4, nullptr);
}

// Back to state 1: look-ups cancelled, request and copy freed, socket
// closed gracefully. A connection still up lets its queued bytes out
// first, within the close deadline.
int32_t CloseConnection(TcpRecord* r) {
  // The look-up and the socket request hold this record as their refcon. They are withdrawn first,
  // since a late callback could otherwise move a closed record on to another state.
  if (r->nameLookup) SockLayer_CancelLookup(kSockRequestNameLookup, r->nameLookup);
  r->nameLookup = 0;
  NetResolver_Cancel(&r->resolver);
  SockLayer_RemoveRequest(r->request);
  r->request = nullptr;
  delete[] r->copy;
  r->copy = nullptr;
  // The state must still be the old one here, which is why it is reset only at the end. Just
  // kConnected earns the graceful close; a failed connect or a lost peer takes the plain one.
  if (r->socket && r->state == kConnected) {
    SockLayer_CloseGracefully(r->socket, r->unsent, kTCPCloseDeadlineMs);
  } else if (r->socket) {
    SockLayer_CloseSocket(r->socket, false);
  }
  r->socket = 0;
  // Emptied only after the graceful close has been given the queue, so that old bytes cannot go
  // out on the next connection. The pointer is null when TCP_Open stopped before creating it.
  if (r->unsent) {
    r->unsent->bytes.clear();
    r->unsent->offset = 0;
  }
  r->connectError = 0;
  std::memset(&r->local, 0, sizeof r->local);
  std::memset(&r->remote, 0, sizeof r->remote);
  r->state = kClosed;
  return 0;
}

// The error comes by value because CloseConnection clears connectError before the client is told.
// By the time of the notification the record is closed, so no descriptor goes with it.
void Fail43(TcpRecord* r, int32_t error) {
  CloseConnection(r);
  LMSNotifyTarget_SendConnected(&r->notify, error, nullptr);
}

// Accepts a connect event only while one is awaited, and leaves the notification to the next idle
// call.
void EventProc(int32_t event, int32_t error, void* refcon) {
  auto* r = static_cast<TcpRecord*>(refcon);
  if (event != lms::ws::FD_CONNECT || r->state != kConnecting) return;
  r->state = kConnectDone;
  r->connectError = error;
}

void ConnectLookupProc(int32_t error, uint32_t address, void* refcon) {
  auto* r = static_cast<TcpRecord*>(refcon);
  // Cleared first, because a finished look-up must not be cancelled by a later close.
  r->nameLookup = 0;
  SetAddress(&r->remote, r->remote.port, error ? 0 : address);
  if (NetInitInfo* c = Copy(r)) {
    c->remote.port = r->remote.port;
    NetAddress_SetIPv4(&c->remote, NetAddress_IPv4(&r->remote));
  }
  r->connectError = error;
  // A failed look-up arrives here too, with address 0; DoIdle sees connectError and reports it
  // instead of connecting.
  r->state = kRemoteKnown;
}

// The second half of request 42.
int32_t SetRemote(TcpRecord* r) {
  // The opened notification runs just before this, and a client that closes from within it leaves
  // the state at kClosed and the copy null.
  if (r->state < kBound) return kErrStreamState;
  NetInitInfo* c = Copy(r);
  const char* name = NetInitInfo_RemoteName(c);
  uint32_t address = NetAddress_IPv4(&c->remote);
  if (name[0] == 0 || SockLayer_ParseIPv4(name, &address) == 0) {
    SetAddress(&r->remote, c->remote.port, address);
    r->connectError = 0;
    r->state = kRemoteKnown;
    NetAddress_SetIPv4(&c->remote, address);
    return 0;
  }
  SetAddress(&r->remote, c->remote.port, 0);
  // The state stays kBound until ConnectLookupProc runs, so idle calls do nothing for the
  // connection meanwhile.
  return SockLayer_LookupName(name, r->window, ConnectLookupProc, r, &r->nameLookup);
}

// Any earlier connection is closed first, so a component holds one at a time. The new copy belongs
// to a local owner until the socket is bound, so the error returns free it.
int32_t Request42(TcpRecord* r, const void* data, uint32_t size) {
  CloseConnection(r);
  r->state = kOpening;
  LMSErr err = 0;
  auto copy = NetInitInfo_Duplicate(data, NetInitInfo_Available(data, size), kNetTypeTCP, kNetMaxNameTCP, &err);
  if (!copy) return err;
  auto* c = reinterpret_cast<NetInitInfo*>(copy.get());
  SetAddress(&r->local, c->local.port, NetAddress_IPv4(&c->local));
  if (int32_t e = SockLayer_OpenTCPSocket(&r->local, &r->socket, r->window, &r->request, EventProc, r)) return e;
  uint32_t host = 0;
  uint16_t port = 0;
  // Reads back what the socket was really bound to. With a requested port of 0, for instance, the
  // system picks one, and that number goes into both the record and the client's descriptor copy.
  if (int32_t e = SockLayer_LocalHost(r->socket, &host, &port, nullptr)) {
    SockLayer_RemoveRequest(r->request);
    r->request = nullptr;
    SockLayer_CloseSocket(r->socket, true);
    r->socket = 0;
    return e;
  }
  SetAddress(&r->local, port, host);
  c->local.port = port;
  NetAddress_SetIPv4(&c->local, host);
  // The copy and the state must be in place before the client is notified, since the notification
  // passes the copy's head and the client may call back in.
  r->copy = copy.release();
  r->state = kBound;
  LMSNotifyTarget_SendOpened(&r->notify, 0, &Copy(r)->head);
  return SetRemote(r);
}


void ReadAtIdle(TcpRecord* r) {
  // The limit keeps a fast sender from holding up the idle call. Pause and state are tested again
  // for each block, so a receiver that pauses or closes during SendData stops the loop.
  for (uint32_t i = 0; i < kTCPReadBlocksPerIdle && !r->paused && r->state == kConnected; ++i) {
    MsgBlock* b = r->pending ? r->pending : MsgBlock_New(kTCPReadBlockSize);
    r->pending = nullptr;
    if (!b) break;
    uint32_t length = std::min(MsgBlock_Room(b), kTCPReadBlockSize);
    int32_t e = SockLayer_Receive(r->socket, b->wptr, &length);
    if (e) {
      MsgBlock_FreeChain(b);
      // Only marked here; the next idle call closes the socket and tells the client.
      r->state = kPeerClosed;
      break;
    }
    if (length == 0) {
      r->pending = b;  // kept for the next idle call
      break;
    }
    b->wptr += length;
    MsgBlock_SetRecvTime(b, HostMicrosecondClock());
    // Each block counts 40 bytes beyond its data: 1000 bytes received add 1040 to the meter.
    LMSDataRateMeter_AddBytes(&r->recvMeter, length + 40);
    // The receiver owns the block whatever it answers.
    LMSNotifyTarget_SendData(&r->notify, b);
  }
}

// Takes at most one state step per call, so a connect that completes is reported in one call and
// reading starts in the next.
ComponentResult DoIdle(TcpRecord* r) {
  LMSDataRateMeter_Tick(&r->sendMeter);
  LMSDataRateMeter_Tick(&r->recvMeter);
  switch (r->state) {
    case kRemoteKnown:
      if (r->connectError) {
        Fail43(r, r->connectError);
      } else {
        // Set before the connect starts, because EventProc drops a connect event that arrives in
        // any other state.
        r->state = kConnecting;
        if (int32_t e = SockLayer_Connect(r->socket, &r->remote)) Fail43(r, e);
      }
      break;
    case kConnectDone:
      if (r->connectError) {
        Fail43(r, r->connectError);
      } else {
        r->state = kConnected;
        LMSNotifyTarget_SendConnected(&r->notify, 0, &Copy(r)->head);
      }
      break;
    case kConnected:
      // Queued bytes go out before new data is read. A failure skips the read, and the next idle
      // call reports the closing.
      if (SockLayer_FlushSends(r->unsent, r->socket) != 0) {
        r->state = kPeerClosed;
        break;
      }
      ReadAtIdle(r);
      break;
    case kPeerClosed:
      // Closing comes before the notification, so the client finds the record in kClosed and can
      // open again from within it.
      CloseConnection(r);
      LMSNotifyTarget_SendClosed(&r->notify);
      break;
    default: break;
  }
  return 0;
}

// Takes ownership of the chain: it is freed whether or not it was sent, so the caller must not
// touch it afterwards. Its length is measured before that.
ComponentResult DoSend(TcpRecord* r, MsgBlock* chain) {
  LMSDataRateMeter_AddBytes(&r->sendMeter, MsgBlock_ChainLength(chain) + 40);
  int32_t e = r->socket ? SockLayer_SendChain(r->unsent, r->socket, chain) : kErrStreamState;
  MsgBlock_FreeChain(chain);
  return e;
}

ComponentResult DoGetInfo(TcpRecord* r, uint32_t key, uintptr_t value) {
  if (key == kNetInfoPaused) {
    if (!value) return kErrParam;
    reinterpret_cast<NetPauseRecord*>(value)->paused = r->paused;
    return 0;
  }
  // 'stat': the rates apart only when the descriptor's flags allow them.
  const NetTransportView view{kNetTypeTCP,     kTCPStatNamesList, &r->local, &r->remote, &r->recvMeter, &r->sendMeter,
                              r->copy && (Copy(r)->head.flags & kNetInitInfoFlagNoSplitRates) == 0};
  ComponentResult result = 0;
  // A true return means the key was handled and result holds the answer; other keys go on to the
  // base stream.
  if (NetTransportGetInfo(view, key, value, &result)) return result;
  return StreamGetInfo(r->h.delegate, key, value);
}

// ---------------------------------------------------------------------------
// Selectors
ComponentResult TCP_Open(TcpRecord*, ComponentInstance self) {
  void* storage = nullptr;
  // The record first, so that Close can always release it.
  ComponentResult e = OpenBaseRecord(self, sizeof(TcpRecord), &storage);
  if (e) return e;
  auto* r = static_cast<TcpRecord*>(storage);
  r->state = kClosed;
  // Prepared ahead of the steps that can fail, because closing a half-opened component cancels
  // this resolver.
  NetResolver_Init(&r->resolver, &r->notify, kNetTypeTCP, kNetMaxNameTCP);
  r->unsent = new (std::nothrow) SockSendQueue;
  if (!r->unsent) return kErrMemFull;
  LMSDataRateMeter_Init(&r->sendMeter, 0, 0, 0);
  LMSDataRateMeter_Init(&r->recvMeter, 0, 0, 0);
  if (int32_t le = SockLayer_Open(&r->window)) return le;
  ComponentInstance base = 0;
  if (ComponentResult be = HostOpenDefaultComponent(kStreamComponentType, kGenericSubType, &base)) return be;
  // Stored before the targeting call, so the record already holds the base component if that call
  // fails.
  r->h.delegate = base;
  return ComponentTarget(base, self);
}

// The connection goes first because closing it still uses the send queue. The null tests cover an
// open that stopped part way.
ComponentResult TCP_Close(TcpRecord* r) {
  if (!r) return 0;
  CloseConnection(r);
  if (r->pending) MsgBlock_FreeChain(r->pending);
  r->pending = nullptr;
  if (r->window) SockLayer_Close(r->window);
  r->window = nullptr;
  delete r->unsent;
  r->unsent = nullptr;
  return CloseRecord(&r->h);
}

ComponentResult TCP_Version(TcpRecord*) { return kTCPNetworkVersion; }

ComponentResult TCP_Target(TcpRecord* r, ComponentInstance target) {
  return Target_StoreAndForward(&r->h, target);
}

ComponentResult TCP_Register(TcpRecord*) { return kComponentSelectorNotImplemented; }

ComponentResult TCP_Pass1500(TcpRecord* r, uint32_t id, uint32_t kind, uintptr_t* refcon) {
  return StreamAttachEndpoint(r->h.delegate, id, kind, refcon);
}
ComponentResult TCP_Pass1501(TcpRecord* r, LMSEndpointInfo* info) { return StreamDetachEndpoint(r->h.delegate, info); }
ComponentResult TCP_Pass1507(TcpRecord* r, uint32_t characteristic, void* answer) {
  return StreamHasCharacteristic(r->h.delegate, characteristic, answer);
}

ComponentResult TCP_RcvData(TcpRecord* r, LMSEndpointInfo*, MsgBlock* chain) { return DoSend(r, chain); }

ComponentResult TCP_RcvControl(TcpRecord* r, LMSEndpointInfo* info, uint32_t code, uintptr_t data, uint32_t size) {
  // Chosen before the request runs, because an open notifies the client from inside the call.
  // Without an info the earlier endpoint stays in use.
  if (info) LMSNotifyTarget_SetEndpoint(&r->notify, info->id);
  switch (code) {
    case kNetRequestOpen: return Request42(r, reinterpret_cast<const void*>(data), size);
    case kNetRequestClose: return CloseConnection(r);
    case kNetRequestLocalAddress: return NetAnswerLocalAddress(&r->notify, kNetTypeTCP);
    case kNetRequestResolve: return NetResolver_Start(&r->resolver, r->window, reinterpret_cast<const void*>(data), size);
    case kNetRequestPump: return SockLayer_Pump(r->window);
    default: return StreamRcvControl(r->h.delegate, info, code, data, size);
  }
}

ComponentResult TCP_SetInfo(TcpRecord* r, uint32_t key, uintptr_t value) {
  if (key == kNetInfoPaused) {
    if (!value) return kErrParam;
    // Pausing stops reads only; idle calls still flush queued sends. Reading resumes with the
    // first idle call after the flag is cleared.
    r->paused = reinterpret_cast<const NetPauseRecord*>(value)->paused;
    return 0;
  }
  return StreamSetInfo(r->h.delegate, key, value);
}

ComponentResult TCP_GetInfo(TcpRecord* r, uint32_t key, uintptr_t value) { return DoGetInfo(r, key, value); }

ComponentResult TCP_Idle(TcpRecord* r) { return DoIdle(r); }

// The older per-operation interface.
ComponentResult TCP_OldOpen(TcpRecord* r, const void* info, NetNotifyProc proc, uintptr_t refcon) {
  // Must precede the open, which already sends its first notification through this procedure.
  LMSNotifyTarget_SetProc(&r->notify, proc, refcon);
  return Request42(r, info, 0);
}
ComponentResult TCP_OldSend(TcpRecord* r, MsgBlock* chain) { return DoSend(r, chain); }
ComponentResult TCP_OldClose(TcpRecord* r) { return CloseConnection(r); }
ComponentResult TCP_OldLocal(TcpRecord* r) { return NetAnswerLocalAddress(&r->notify, kNetTypeTCP); }
ComponentResult TCP_OldResolve(TcpRecord* r, const void* request) {
  return NetResolver_Start(&r->resolver, r->window, request, 0);
}
ComponentResult TCP_OldSetProc(TcpRecord* r, NetNotifyProc proc, uintptr_t refcon) {
  LMSNotifyTarget_SetProc(&r->notify, proc, refcon);
  return 0;
}
ComponentResult TCP_OldGetProc(TcpRecord* r, NetNotifyProc* proc, uintptr_t* refcon) {
  return LMSNotifyTarget_GetProc(&r->notify, proc, refcon);
}

// Old network selectors and stream selectors share handlers for idle, get-info and set-info, so a
// change there affects both interfaces. The table is built at compile time and needs no set-up
// before the first dispatch.
constexpr auto kTCPRows = [] {
  return std::array{
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(TCP_Target, 0x3F0)},
      SelectorRow{kComponentRegisterSelect, LMS_ROUTINE(TCP_Register, 0xF0)},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(TCP_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(TCP_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(TCP_Open, 0x3F0)},
      SelectorRow{kNetworkOpenSelect, LMS_ROUTINE(TCP_OldOpen, 0x3FF0)},
      SelectorRow{kNetworkIdleSelect, LMS_ROUTINE(TCP_Idle, 0xF0)},
      SelectorRow{kNetworkSendSelect, LMS_ROUTINE(TCP_OldSend, 0x3F0)},
      SelectorRow{kNetworkCloseSelect, LMS_ROUTINE(TCP_OldClose, 0xF0)},
      SelectorRow{kNetworkBindSelect, NotImplementedEntry()},
      SelectorRow{kNetworkSetRemoteSelect, NotImplementedEntry()},
      SelectorRow{kNetworkLocalAddressSelect, LMS_ROUTINE(TCP_OldLocal, 0xF0)},
      SelectorRow{kNetworkResolveSelect, LMS_ROUTINE(TCP_OldResolve, 0x3F0)},
      SelectorRow{kNetworkSetInfoSelect, LMS_ROUTINE(TCP_SetInfo, 0xFF0)},
      SelectorRow{kNetworkGetInfoSelect, LMS_ROUTINE(TCP_GetInfo, 0xFF0)},
      SelectorRow{kNetworkSetNotifyProcSelect, LMS_ROUTINE(TCP_OldSetProc, 0xFF0)},
      SelectorRow{kNetworkGetNotifyProcSelect, LMS_ROUTINE(TCP_OldGetProc, 0xFF0)},
      SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(TCP_Pass1500, 0x3FF0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(TCP_Pass1501, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(TCP_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(TCP_RcvControl, 0xFFF0)},
      SelectorRow{kStreamSetInfoSelect, LMS_ROUTINE(TCP_SetInfo, 0xFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(TCP_GetInfo, 0xFF0)},
      SelectorRow{kStreamIdleSelect, LMS_ROUTINE(TCP_Idle, 0xF0)},
      SelectorRow{kStreamHasCharacteristicSelect, LMS_ROUTINE(TCP_Pass1507, 0xFF0)},
  };
};
constexpr auto kTCPTable = MakeSelectorTable<6>(kTCPRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult TCPNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                               void* storage) {
  return ComponentDispatch(kTCPTable.view(), ComponentKind::Derived, p, storage);
}

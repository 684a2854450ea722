/*
 * Runs at most one RTP session per component instance and routes traffic between its client side
 * and its network side. A client's create message has to come first; other client messages are
 * refused until the session exists. Network data goes to the session, client data goes to the send
 * stream of the endpoint it came from, and control codes not handled here are passed to the
 * opposite side. The session pointer and the client endpoint id in the globals are the shared
 * state that creating, detaching and closing keep in step.
 */
#include "rtp/rtp_component.h"

#include <cstdio>
#include <cstring>

#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/net_holder.h"
#include "core/stream_interface.h"
#include "core/user_agent.h"
#include "net/net_records.h"
#include "rtp/rtp_session.h"
#include "rtp/rtp_sources.h"

namespace {

using Globals = RTPComponentGlobals;

// The local participant's texts: items 1 to 4 of the statistics string
// list (the CNAME format, NAME, TOOL and EMAIL); TOOL gets the streaming
// version appended.
struct LocalTexts {
  // Each buffer has room for the longest text a length byte can give, 255 characters, and the
  // closing NUL.
  char cname[256] = {};
  char name[256] = {};
  char tool[256] = {};
  char email[256] = {};
};

// Turns a string with a leading length byte into a C string: the bytes 3, 'a', 'b', 'c' become
// "abc" with the NUL at out[3]. The caller's buffer must hold 256 bytes. With no owner or a failed
// read the text is left empty, so a missing string does not stop session creation.
void ReadText(Component owner, int16_t index, char* out) {
  unsigned char p[256] = {};
  out[0] = '\0';
  if (owner == 0 || HostGetComponentString(owner, kRTPStatNameList, index, p) != kErrNone) return;
  std::memcpy(out, p + 1, p[0]);
  out[p[0]] = '\0';
}

void LoadLocalTexts(ComponentInstance self, LocalTexts* t) {
  const Component owner = HostComponentOfInstance(self);
  ReadText(owner, 1, t->cname);
  ReadText(owner, 2, t->name);
  ReadText(owner, 3, t->tool);
  ReadText(owner, 4, t->email);
  char version[64] = {};
  LMSGetStreamingVersionText(sizeof version, version);
  if (version[0] != '\0') {
    // The joined text is held to 63 characters and a NUL. A 10-character TOOL leaves 54 bytes, so
    // up to 53 characters of the version fit; a TOOL of 63 or more is cut to 63 and gets no
    // version. Without a version the TOOL text keeps its full length.
    const size_t used = strnlen(t->tool, 63);
    std::snprintf(t->tool + used, 64 - used, "%s", version);
  }
}

// Answers kErrStreamState when no client endpoint is recorded, which is the state before creation
// and after the client has detached. RelaySegmentEnd relies on this value.
int32_t ToClient(Globals* g, uint32_t code, uintptr_t data, uint32_t size) {
  if (g->clientEndpoint == 0) return kErrStreamState;
  return LMSSendControlToPeer(g->clientEndpoint, code, data, size);
}

// Sends the error with a null session to the endpoint that asked. The result record is on this
// stack frame, so it is valid only during the send.
void CreateFailed(Globals* g, uint32_t sender, int32_t error) {
  RTPConnectionResult r{error, nullptr};
  LMSSendControlToPeer(sender, kRTPMsgConnectionsOpened, reinterpret_cast<uintptr_t>(&r), sizeof r);
  (void)g;
}

// 512. The selector's own result is 0 whatever happens; failures are
// reported with 593.
int32_t CreateSession(Globals* g, uint32_t sender, uintptr_t data) {
  // A second create request is refused while a session exists. This check and the one for a
  // missing record answer with an error code directly and send no 593 message.
  if (g->session != nullptr) return kErrStreamState;
  auto* record = reinterpret_cast<RTPCreateSessionRecord*>(data);
  if (record == nullptr) return kErrParam;
  g->clientEndpoint = sender;
  RTPCNameContext* context = record->context;
  bool created = false;
  // A fresh context is made when the caller asks for one with exactly 1 or supplies none;
  // otherwise the supplied context is used, so that several sessions can share it.
  if (record->newContext == 1 || context == nullptr) {
    LocalTexts texts;
    LoadLocalTexts(g->h.self, &texts);
    const RtpLocalTexts local{texts.cname, texts.name, texts.tool, texts.email};
    if (LMSErr err = RTPCNameContext_Create(&context, local, uint32_t(HostMicrosecondClock()))) {
      record->context = nullptr;
      CreateFailed(g, sender, err);
      return 0;
    }
    // Remembers who owns the context: on a later failure only one made in this call is disposed,
    // and a context supplied by the caller is left alone.
    created = true;
  }
  RTPSession* session = nullptr;
  LMSErr err = RTPSession_New(&session, g->h.target, *record, sender, context, g->h.self);
  if (err == kErrNone) {
    record->context = context;
    // Recorded before the start: the network components answer inside it.
    g->session = session;
    err = RTPSession_Start(session);
  }
  // The order matters. The global pointer is cleared first so that no message finds a session
  // being torn down, and the context goes last because disposing the session still works on the
  // context's list. The record's context is then cleared so that the caller does not keep a
  // pointer to freed memory.
  if (err != kErrNone) {
    g->session = nullptr;
    RTPSession_Dispose(session);  // leaves the context's session list
    if (created) {
      RTPCNameContext_Dispose(context);
      record->context = nullptr;
    }
    CreateFailed(g, sender, err);
  }
  return 0;
}

// Looks up a receive stream by the id carried in data itself, not behind a pointer. The session
// must exist, which HandleClientMessage has checked before its cases run.
RTPRecvStream* RecvById(Globals* g, uintptr_t data) { return RTPSession_FindRecvStream(g->session, uint32_t(data)); }

int32_t RelaySegmentEnd(Globals* g, uintptr_t data, uint32_t size) {
  // Passing the message on can bring the same message back into this instance. The flag makes that
  // nested call answer 0 at once instead of relaying without end.
  if (g->relayingSegmentEnd) return 0;
  g->relayingSegmentEnd = true;
  for (RTPRecvStream* r = g->session->recvStreams; r; r = r->next)
    RTPRecvStream_SendToReassembler(r, kRTPMsgSegmentEnd, data, size);
  // The conductor moves on to the next edit segment.
  const int32_t result = ToClient(g, kRTPMsgSegmentEnd, data, size);
  // The flag is dropped before the result is judged, so the next segment end is relayed again. A
  // missing client is not an error here: kErrStreamState becomes 0, since the reassemblers have
  // already been told.
  g->relayingSegmentEnd = false;
  return result == kErrStreamState ? 0 : result;
}

// The three endpoint information requests carry a record and go through EndpointInfoOrForward,
// which needs it to be non-null. Any other code is sent unchanged to the group on the other side:
// a message from the client side goes to the network side, and one from any other kind goes to the
// client side.
int32_t Forward(Globals* g, uint32_t kind, uint32_t code, uintptr_t data, uint32_t size) {
  if (code == kEndpointGetInfoRequest || code == kEndpointSetInfoRequest || code == kEndpointHasCharRequest) {
    if (data == 0) return kErrParam;
    return EndpointInfoOrForward(g->h.target, kind, code, reinterpret_cast<EndpointInfoRequest*>(data), size);
  }
  const uint32_t opposite = kind == kRTPClientSideKind ? kRTPNetworkSideKind : kRTPClientSideKind;
  return LMSSendControlToGroup(g->h.self, opposite, code, data, size);
}

// The meaning of data depends on the code: a record pointer, a stream id or a plain value. Records
// are checked for null before they are read. Reassembler and packetizer status messages find their
// stream by the sending endpoint, while play, stop and similar commands name the stream by id.
int32_t HandleClientMessage(Globals* g, const LMSEndpointInfo* endpoint, uint32_t code, uintptr_t data,
                            uint32_t size) {
  // Creation is handled ahead of the session check, as it is the one client message that is valid
  // without a session.
  if (code == kRTPMsgCreateSession) return CreateSession(g, endpoint->id, data);
  RTPSession* s = g->session;
  if (s == nullptr) return kErrStreamState;
  switch (code) {
    case kRTPMsgReassemblerReady: {
      RTPRecvStream* r = RTPSession_RecvStreamOfEndpoint(s, endpoint->id);
      if (r == nullptr) return kErrParam;
      if (data == 0) return kErrParam;
      RTPRecvStream_ReassemblerReady(r, *reinterpret_cast<const RTPRssmReadyRecord*>(data));
      return 0;
    }
    case kRTPMsgHandlerChanged: {
      RTPRecvStream* r = RTPSession_RecvStreamOfEndpoint(s, endpoint->id);
      if (r == nullptr) return kErrParam;
      RTPRecvStream_HandlerChanged(r, ComponentInstance(data));
      return 0;
    }
    case kRTPMsgTimeScaleChanged: {
      RTPRecvStream* r = RTPSession_RecvStreamOfEndpoint(s, endpoint->id);
      if (r == nullptr) return kErrParam;
      RTPRecvStream_SetRtpTimeScale(r, uint32_t(data));
      return 0;
    }
    case kRTPMsgSegmentEnd:
      return RelaySegmentEnd(g, data, size);
    case kRTPMsgPacketizerReady: {
      RTPSendStream* t = RTPSession_SendStreamOfEndpoint(s, endpoint->id);
      if (t == nullptr || data == 0) return kErrParam;
      RTPSendStream_PacketizerReady(t, *reinterpret_cast<const RTPPacketizerReadyRecord*>(data));
      return 0;
    }
    case kRTPMsgPacketizerTimeScale: {
      RTPSendStream* t = RTPSession_SendStreamOfEndpoint(s, endpoint->id);
      if (t == nullptr) return kErrParam;
      RTPSendStream_SetTimeScale(t, uint32_t(data));
      return 0;
    }
    case kRTPMsgPlay: {
      if (data == 0) return kErrParam;
      // The record is copied out bytewise, so data needs no particular alignment and the lookup
      // and the play call work from the same values.
      RTPPlayRecord play;
      std::memcpy(&play, reinterpret_cast<const void*>(data), sizeof play);
      RTPRecvStream* r = RTPSession_FindRecvStream(s, play.streamId);
      if (r == nullptr) return kErrParam;
      return RTPRecvStream_Play(r, play);
    }
    case kRTPMsgStop: {
      RTPRecvStream* r = RecvById(g, data);
      if (r == nullptr) return kErrParam;
      RTPRecvStream_Stop(r);
      return 0;
    }
    case kRTPMsgDisposeStream: {
      // An id that matches no stream still answers 0, so disposing the same stream twice is
      // harmless to the caller. Disposing a send stream below follows the same rule.
      if (RTPRecvStream* r = RecvById(g, data)) RTPSession_DisposeRecvStream(s, r);
      return 0;
    }
    case kRTPMsgPrepare: {
      if (data == 0) return kErrParam;
      const auto* p = reinterpret_cast<const RTPPrepareRecord*>(data);
      RTPRecvStream* r = RTPSession_FindRecvStream(s, p->streamId);
      if (r == nullptr) return kErrParam;
      return RTPRecvStream_Prepare(r, p->bufferTime);
    }
    case kRTPMsgConnect:
      if (data == 0) return kErrParam;
      return RTPSession_Connect(s, reinterpret_cast<const void*>(data));
    case kRTPMsgForgetFirstPacket: {
      RTPRecvStream* r = RecvById(g, data);
      if (r == nullptr) return kErrParam;
      RTPRecvStream_ForgetFirstPacket(r);
      return 0;
    }
    case kRTPMsgNewSendStream:
      if (data == 0) return kErrParam;
      RTPSession_NewSendStream(s, *reinterpret_cast<const RTPNewSendStreamRecord*>(data));
      return 0;
    case kRTPMsgStartSend: {
      if (data == 0) return kErrParam;
      // Here data points to the stream id, whereas the stop and dispose messages for send streams
      // carry the id in data itself.
      RTPSendStream* t = RTPSession_FindSendStream(s, *reinterpret_cast<const uint32_t*>(data));
      if (t == nullptr) return kErrParam;
      return RTPSendStream_Start(t);
    }
    case kRTPMsgStopSend: {
      RTPSendStream* t = RTPSession_FindSendStream(s, uint32_t(data));
      if (t == nullptr) return kErrParam;
      RTPSendStream_Stop(t);
      return 0;
    }
    case kRTPMsgDisposeSend: {
      if (RTPSendStream* t = RTPSession_FindSendStream(s, uint32_t(data))) RTPSession_DisposeSendStream(s, t);
      return 0;
    }
    case kRTPMsgPacketizer850:
    case kRTPMsgPacketizer851:
    case kRTPMsgPacketizer852: {
      if (data == 0) return kErrParam;
      // The first step reads only the ssrc from the record to pick the stream; the code, pointer
      // and size then go on to that stream unchanged.
      RTPSendStream* t = RTPSession_FindSendStream(s, reinterpret_cast<const RTPSendControlRecord*>(data)->ssrc);
      if (t == nullptr) return kErrParam;
      return RTPSendStream_Relay(t, code, data, size);
    }
    case kRTPMsgSetInfo:
    case kRTPMsgGetInfo: {
      if (data == 0) return kErrParam;
      const auto* info = reinterpret_cast<const RTPInfoRecord*>(data);
      // These act on the stream named in the record, while the RTP_SetInfo and RTP_GetInfo
      // selectors call the same session routines with 0 as the stream id.
      return code == kRTPMsgSetInfo ? RTPSession_SetInfo(s, info->streamId, info->key, info->value)
                                    : RTPSession_GetInfo(s, info->streamId, info->key, info->value);
    }
    case kRTPMsgGset:
    case kRTPMsgSnof:
      return ToClient(g, code, data, size);
    case kRTPMsgSetPayloadType:
    case kRTPMsgPacketizer525:
      // A session that only sends applies these to the first send stream in its list. With a
      // receive stream present, or with no streams, the message is forwarded to the network side.
      // The payload type keeps the low 8 bits of data.
      if (s->recvStreams == nullptr && s->sendStreams != nullptr) {
        if (code == kRTPMsgSetPayloadType) {
          RTPSendStream_SetPayloadType(s->sendStreams, uint8_t(data));
          return 0;
        }
        return RTPSendStream_Relay(s->sendStreams, code, data, size);
      }
      return Forward(g, endpoint->kind, code, data, size);
    default:
      return Forward(g, endpoint->kind, code, data, size);
  }
}

// ---------------------------------------------------------------------------
// Selectors
// ---------------------------------------------------------------------------
ComponentResult RTP_Open(Globals*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenBaseRecord(self, sizeof(Globals), &storage);
}

ComponentResult RTP_Close(Globals* g) {
  if (g == nullptr) return 0;
  if (RTPSession* s = g->session) {
    // The pointer is cleared before disposal so that calls arriving meanwhile see no session. The
    // context is read out first because the session is gone afterwards.
    g->session = nullptr;
    RTPCNameContext* context = s->context;
    RTPSession_Dispose(s);
    // A context may serve other sessions, so it is disposed only when this session was the last in
    // its list.
    if (context != nullptr && context->sessions.empty()) RTPCNameContext_Dispose(context);
  }
  return CloseRecord(&g->h);
}

ComponentResult RTP_Version(Globals*) { return kRTPComponentVersion; }

ComponentResult RTP_Target(Globals* g, ComponentInstance target) { return Target_StoreOnly(&g->h, target); }

ComponentResult RTP_DetachEndpoint(Globals* g, LMSEndpointInfo* endpoint) {
  // Only the loss of the recorded client endpoint matters here; other endpoints are ignored, as is
  // an id of 0, which stands for no client.
  if (endpoint == nullptr || endpoint->id != g->clientEndpoint || g->clientEndpoint == 0) return 0;
  g->clientEndpoint = 0;
  if (RTPSession* s = g->session) {
    // The session and its streams hold their own copies of the id. All are cleared together so
    // that none keeps sending to an endpoint that has gone.
    s->clientEndpoint = 0;
    for (RTPRecvStream* r = s->recvStreams; r; r = r->next) r->clientEndpoint = 0;
    for (RTPSendStream* t = s->sendStreams; t; t = t->next) t->clientEndpoint = 0;
  }
  return 0;
}

ComponentResult RTP_RcvData(Globals* g, LMSEndpointInfo* endpoint, MsgBlock* chain) {
  // This routine owns the chain it is given: each path either frees it or hands it on, so the
  // caller must not touch it afterwards.
  if (g->session == nullptr || endpoint == nullptr || chain == nullptr) {
    MsgBlock_FreeChain(chain);
    return 0;
  }
  // Later stages get one contiguous block. A chain of several is copied into a single block, and
  // the original is freed only after its sender details have been taken over. If the copy fails,
  // the data is dropped and the call still answers 0.
  if (chain->cont != nullptr) {
    MsgBlock* single = nullptr;
    const LMSErr err = MsgBlock_CopyChainMode(chain, 2, &single);
    // The coalesced copy does not carry the sender: the first block's is kept.
    if (err == kErrNone && single != nullptr) {
      std::memcpy(single->userArea, chain->userArea, sizeof single->userArea);
      std::memcpy(single->userInfo, chain->userInfo, sizeof single->userInfo);
    }
    MsgBlock_FreeChain(chain);
    if (err != kErrNone || single == nullptr) return 0;
    chain = single;
  }
  RTPSession* s = g->session;
  if (endpoint->kind == kRTPNetworkSideKind) {
    RTPSession_ReceiveDatagram(s, endpoint->id, chain);
  } else if (endpoint->kind == kRTPClientSideKind) {
    if (RTPSendStream* t = RTPSession_SendStreamOfEndpoint(s, endpoint->id)) {
      // The length is counted before the send, because the block belongs to the stream once it is
      // handed over.
      s->counters.dataBytes += MsgBlock_Length(chain);
      RTPSendStream_SendPacket(t, chain);
    } else {
      MsgBlock_FreeChain(chain);
    }
  } else {
    MsgBlock_FreeChain(chain);
  }
  return 0;
}

ComponentResult RTP_RcvControl(Globals* g, LMSEndpointInfo* endpoint, uint32_t code, uintptr_t data,
                               uint32_t size) {
  if (endpoint == nullptr) return kErrParam;
  if (endpoint->kind == kRTPNetworkSideKind) {
    if (g->session != nullptr) {
      bool handled = false;
      // The session's network pair sees the message first, and its result is the answer if it
      // claims the message. Anything unclaimed, or arriving before there is a session, goes on to
      // the client side.
      const LMSErr err = RTPNetworkPair_HandleMessage(&g->session->pair, endpoint->id, code, data, &handled);
      if (handled) return err;
    }
    return Forward(g, endpoint->kind, code, data, size);
  }
  if (endpoint->kind == kRTPClientSideKind) return HandleClientMessage(g, endpoint, code, data, size);
  return kErrStreamBadData;
}

ComponentResult RTP_SetInfo(Globals* g, uint32_t key, uintptr_t value) {
  // Without a session the key is reported as unsupported, unlike client messages, which get
  // kErrStreamState.
  if (g->session == nullptr) return kErrStreamUnsupported;
  return RTPSession_SetInfo(g->session, 0, key, value);
}

ComponentResult RTP_GetInfo(Globals* g, uint32_t key, uintptr_t value) {
  if (g->session == nullptr) return kErrStreamUnsupported;
  return RTPSession_GetInfo(g->session, 0, key, value);
}

ComponentResult RTP_Idle(Globals* g) {
  if (g->session != nullptr) RTPSession_Idle(g->session);
  return 0;
}

// Pairs each selector with its routine. A handler above is reached only through its row, so a new
// one needs a row here as well.
constexpr auto kRTPRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(RTP_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(RTP_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(RTP_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(RTP_Target, 0x3F0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(RTP_DetachEndpoint, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(RTP_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(RTP_RcvControl, 0xFFF0)},
      SelectorRow{kStreamSetInfoSelect, LMS_ROUTINE(RTP_SetInfo, 0xFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(RTP_GetInfo, 0xFF0)},
      SelectorRow{kStreamIdleSelect, LMS_ROUTINE(RTP_Idle, 0xF0)},
  };
};
constexpr auto kRTPTable = MakeSelectorTable<6>(kRTPRows);

}  // namespace

// Gives null both when the instance has no storage and when no session has been created. The
// pointer is borrowed: the session ends when the component closes.
RTPSession* RTPComponent_Session(ComponentInstance instance) {
  auto* g = static_cast<Globals*>(HostGetInstanceStorage(instance));
  return g ? g->session : nullptr;
}

// C linkage and default visibility keep this entry point findable by its plain name from outside
// the library.
extern "C" __attribute__((visibility("default"))) ComponentResult RTPComponent_ComponentDispatch(ComponentParameters* p,
                                                                                                 void* storage) {
  return ComponentDispatch(kRTPTable.view(), ComponentKind::Base, p, storage);
}

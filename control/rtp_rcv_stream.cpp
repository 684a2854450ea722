/*
 * Takes a receiving RTP stream from its atom description to playback, and keeps the set of streams
 * that share one event holder and one transport object. Each stream has a current state and a
 * desired one; Drive compares them and sends the next message to the stream's RTP component.
 * Answers return through HolderCallback to RTPRcvStream_HandleEvent, which finds the stream by
 * endpoint, updates its state and usually calls Drive again. Create only parses the description;
 * the component is opened by the first Drive that wants more than a sent set-up. Events find
 * streams only through the set, so a stream has to be in it before it is driven.
 */
#include "control/rtp_rcv_stream.h"

#include <algorithm>
#include <cstring>

#include "control/sh_calls.h"
#include "core/atom_helpers.h"
#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/stream_interface.h"
#include "core/time_arith.h"
#include "net/base_stream.h"
#include "net/net_records.h"
#include "rtp/payload_map.h"
#include "rtp/rtp_messages.h"

namespace {

using S = RTPRcvStream;
using Set = RTPRcvStreamSet;

constexpr FourCC kTransportAtom = FCC("rtpS");
constexpr FourCC kClipAtom = FCC("clip");
constexpr FourCC kBufferAtom = FCC("bufr");
// The descriptor starts after this head. Of the head itself only byte 4 (payload type) and byte 5
// (start kind) are read here.
constexpr uint32_t kTransportHeadSize = 8;
constexpr uint32_t kCompTransportSize = sizeof(RTPCompTransport);
constexpr uint32_t kSessionReceiver = 0x10000;
// Tested both in a stream's flags and in the set's conductorFlags. It lets a stream without an RTP
// stream id take the id of whatever source is announced.
constexpr uint32_t kAnySourceBit = 0x1;

// 'stat' {kind, 0, value, 0}.
void NotifyStatus(Set* set, int32_t kind, int32_t value) {
  // The note lives on the stack, here and in the two functions below, so its receiver must use it
  // during the call and not keep the pointer.
  ConductorStatusNote note{kind, nullptr, value, nullptr};
  RTPRcvStreamSet_Notify(set, 0, kConductorNoteStatus, &note);
}

void NotifyStreamNote(Set* set, FourCC code, uint32_t streamId) {
  ConductorStreamNote note{streamId};
  RTPRcvStreamSet_Notify(set, 0, code, &note);
}

void NotifyHandler(Set* set, uint32_t streamId, ComponentInstance handler) {
  ConductorHandlerNote note{streamId, handler};
  RTPRcvStreamSet_Notify(set, 0, kConductorNoteStreamHandler, &note);
}

void Log(const S* s, const char* what, int32_t error) {
  const Set* set = s->owner;
  if (set->hasPacketLog)
    LogRef_Printf(&set->packetLog, "stream %u: %s (error %d)", unsigned(s->streamId), what, int(error));
}

int32_t SendControl(S* s, uint32_t code, uintptr_t data, uint32_t size) {
  // Endpoint 0 means the RTP component is not open yet or is already closed. The data argument is
  // a plain value for some messages (an RTP stream id) and an address for others.
  if (s->endpoint == 0) return kErrParam;
  return LMSSendControlToPeer(s->endpoint, code, data, size);
}
template <class T>
int32_t SendRecord(S* s, uint32_t code, T* record) {
  // The record goes by address, so the peer can write into it; OpenRTP reads the context back this
  // way.
  return SendControl(s, code, reinterpret_cast<uintptr_t>(record), uint32_t(sizeof *record));
}

int32_t SendInfo(S* s, uint32_t code, FourCC type, const void* info) {
  // Addressed by RTP stream id, which is still 0 while the stream is not bound to a source.
  RTPInfoRecord r{s->rtpStreamId, type, reinterpret_cast<uintptr_t>(info)};
  return SendRecord(s, code, &r);
}

// ---- the transport ------------------------------------------------------------------------------

// Checks the descriptor that follows the 'rtpS' head against the atom and
// by type, and copies it.
LMSErr CopyTransport(S* s, const uint8_t* data, int32_t size) {
  // Makes sure the head and the common start of a descriptor are present before either is read; a
  // negative size fails here too.
  if (data == nullptr || size < int32_t(kTransportHeadSize + sizeof(NetInitInfoHead))) return kErrStreamBadData;
  const uint8_t* desc = data + kTransportHeadSize;
  const size_t available = size_t(size) - kTransportHeadSize;
  FourCC type = 0;
  std::memcpy(&type, desc, sizeof type);
  // The size the descriptor claims for itself must fit in what the atom holds, otherwise the copy
  // below would read past the atom. Spare bytes after the descriptor are accepted.
  const uint32_t total = NetInitInfo_TotalSize(desc, available);
  if (total == 0 || total > available) return kErrStreamBadData;
  if (type == kNetTypeUDP || type == kNetTypeTCP) {
    if (NetInitInfo_Check(desc, total, type, kNetMaxNameTCP) != kErrNone) return kErrStreamBadData;
  } else if (type == kRTPCompTransportType) {
    if (total != kCompTransportSize) return kErrStreamBadData;
  } else {
    return kErrStreamBadData;
  }
  // The copy gets at least the size of a full NetInitInfo and the allocation is cleared, so a
  // shorter descriptor reads as zeros in its tail. transportSize still records the real size.
  const uint32_t room = std::max<uint32_t>(total, uint32_t(sizeof(NetInitInfo)));
  LMSErr err = 0;
  auto* copy = reinterpret_cast<uint8_t*>(LMSNewPtr(room, kLMSAllocClear, &err));
  if (copy == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  std::memcpy(copy, desc, total);
  s->transport = copy;
  s->transportSize = total;
  s->payloadType = data[4];
  s->startKind = data[5];
  return kErrNone;
}

// Only the transport atom is required; clip and buffer atoms that are absent or have an unexpected
// size are skipped. An error can leave the stream half filled, and Create then disposes of it.
LMSErr SetUpFromAtom(S* s, HostAtomContainer container, HostAtom stream) {
  int32_t size = 0;
  const auto* rtpS = reinterpret_cast<const uint8_t*>(FindChildData(container, stream, kTransportAtom, 1, &size));
  if (rtpS == nullptr) return kErrStreamBadData;
  if (LMSErr err = CopyTransport(s, rtpS, size)) return err;
  if (s->payloadMap == 0) {
    ComponentInstance map = 0;
    if (LMSErr err = HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map)) return err;
    s->payloadMap = map;
    // Tells Dispose to close the map; a map the stream did not open itself must stay open.
    s->ownsPayloadMap = 1;
    PayloadMapInitialize(map, 0);
  }
  if (ComponentResult r = PayloadMapMerge(s->payloadMap, container, stream); r != 0) return LMSErr(r);
  int32_t clipSize = 0;
  if (Ptr clip = FindChildData(container, stream, kClipAtom, 1, &clipSize); clip != nullptr && clipSize >= 12) {
    s->hasClip = 1;
    // The value follows the atom's first four bytes, as it does in the buffer atom below.
    std::memcpy(&s->clip, clip + 4, sizeof s->clip);
  }
  int32_t bufferSize = 0;
  if (Ptr buffer = FindChildData(container, stream, kBufferAtom, 1, &bufferSize); buffer != nullptr && bufferSize == 8) {
    Fixed seconds = 0;
    std::memcpy(&seconds, buffer + 4, sizeof seconds);
    bool changed = false;
    RTPRcvStream_SetBufferTime(s, seconds, kRcvBufferPriorityAtom, &changed);
    // The owner hears of the new time only if it was taken. This happens inside Create, before the
    // caller has the stream pointer.
    if (changed) RTPRcvStreamSet_Notify(s->owner, 0, kConductorNoteBufferRaised, nullptr);
  }
  return kErrNone;
}

// ---- the RTP component ------------------------------------------------------------------------

ComponentResult HolderCallback(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon);

// Opens the stream's RTP component and asks it to create a session. A failure before the endpoint
// pair exists leaves the stream in its first state, so a later Drive can try again.
LMSErr OpenRTP(S* s) {
  Set* set = s->owner;
  // One holder serves the whole set: the first stream to get here opens it, and every endpoint
  // pair has its stream as the near end.
  if (set->holder.stream == 0) {
    if (LMSErr err = NetHolder_Open(&set->holder, reinterpret_cast<uintptr_t>(&HolderCallback),
                                    reinterpret_cast<uintptr_t>(set)))
      return err;
  }
  RTPCreateSessionRecord record{};
  record.transport = s->transport;
  record.sendPayloadType = s->payloadType;
  // The first stream asks for a new transport object and later ones pass the shared one. The
  // component returns the new object in record.context, which is stored below once the send has
  // succeeded.
  record.newContext = set->sharedTransport == nullptr ? 1 : 0;
  record.context = set->sharedTransport;
  record.flags = kSessionReceiver | (s->flags & kAnySourceBit);
  record.networkFlags = set->initWord6;
  record.timeBase = reinterpret_cast<HostTimeBase>(set->timeBase);
  record.timeScale = set->timeScale;
  record.payloadMap = s->payloadMap;
  record.bufferTime = RTPRcvBufferInScale(s->bufferTime, set->timeScale);

  ComponentDescription looking{kRTPComponentType, 0, 0, 0, 0};
  const Component rtp = HostFindNextComponent(0, &looking);
  if (rtp == 0) return kErrCantOpenComponent;
  ComponentInstance instance = 0;
  if (LMSErr err = HostOpenComponent(rtp, &instance)) return err;
  uint32_t mine = 0, theirs = 0;
  if (LMSErr err = NewEndpointPairForComponents(set->holder.stream, instance, &mine, &theirs)) {
    // The stream does not hold the instance yet, so nothing else would close it.
    HostCloseComponent(instance);
    return err;
  }
  // These three are set before the send because an event may arrive during it: the lookup needs
  // the endpoint, and a state written afterwards would overwrite what the event had set.
  s->rtp = instance;
  s->endpoint = mine;
  s->current = kRcvStateSetUpSent;
  const bool askedNew = record.newContext == 1;
  const int32_t sent = SendRecord(s, kRcvMsgCreateSession, &record);
  if (sent != 0) return LMSErr(sent);
  if (askedNew && record.context != nullptr) set->sharedTransport = record.context;
  if (set->hasPacketLog) {
    // A copy, so that this stream's id can be filled in without changing the set's own log
    // reference.
    LogRef copy = set->packetLog;
    copy.streamId = s->streamId;
    SendInfo(s, kRcvMsgSetInfo, FCC("logi"), &copy);
  }
  return kErrNone;
}

bool AnyOtherRTP(const S* s) {
  const Set* set = s->owner;
  for (uint32_t i = 1; i <= RTPRcvStreamSet_Count(set); ++i) {
    const S* o = RTPRcvStreamSet_At(set, i);
    if (o != nullptr && o != s && o->rtp != 0) return true;
  }
  return false;
}

LMSErr Drive(S* s);

void CloseRTP(S* s) {
  if (s->rtp == 0) return;
  const uint32_t endpoint = s->endpoint;
  // Cleared before the endpoint is disposed of, so an event arriving meanwhile no longer matches
  // this stream.
  s->endpoint = 0;
  s->rtp = 0;
  // The shared transport object lives in the RTP components.
  if (!AnyOtherRTP(s)) s->owner->sharedTransport = nullptr;
  LMSDisposeEndpoint(endpoint, 0);
  NotifyStreamNote(s->owner, kConductorNoteStreamGone, s->streamId);
  // When called from Dispose this does nothing, since desired is already 0 and current is the
  // disposed state.
  Drive(s);
}

// Sends the play message once per run; started blocks a second one until ResetPlay. Unless the
// start kind is no-wait, the stream stays in buffering until a timestamp arrives through SetInfo,
// which calls Drive again.
LMSErr StartIfAllowed(S* s) {
  if (s->started || s->current < kRcvStateSetUp) return kErrNone;
  if (s->startKind != kRcvStartNoWait) {
    if (!s->hasTimestamp) return kErrNone;
    // The timestamp is used up here, so the next run needs a new one.
    s->hasTimestamp = 0;
  }
  s->started = 1;
  const Set* set = s->owner;
  int64_t time = 0;
  if (s->hasPlayTime) {
    // The prerolled time wins; a Start without a Preroll begins at the time base's current time.
    time = s->playTime;
  } else {
    GetTimeBaseTime64InScale(reinterpret_cast<HostTimeBase>(set->timeBase), HostTimeScale(set->timeScale), &time);
  }
  int64_t located = time;
  if (s->hasEdit) {
    int32_t position = 0;
    TimeMap_Locate(&time, &s->edit, &located, nullptr, &position);
    // The time lies after the edit segment, so there is nothing to play and no message is sent.
    // started stays set, so further Drive calls do not repeat the search.
    if (position == kTimeAfter) return kErrNone;
  }
  RTPPlayRecord play{};
  play.streamId = s->rtpStreamId;
  // Only the low 32 bits are sent, so 0x100000010 goes out as 0x10.
  play.startTime = uint32_t(uint64_t(located));
  play.bufferTime = RTPRcvBufferInScale(s->bufferTime, set->timeScale);
  play.syncKind = s->startKind;
  play.syncValue = s->startKind == kRcvStartNoWait ? 0 : s->rtpInfoTimestamp;
  play.firstSequence = s->hasFirstSequence ? s->firstSequence : 0;
  play.firstKnown = s->hasFirstSequence ? 1 : 0;
  // Set before the send, so that an event handled during the send can move the state on without
  // being overwritten.
  s->current = kRcvStateStarted;
  return LMSErr(SendRecord(s, kRcvMsgPlay, &play));
}

// Moves the stream on by the steps desired allows and returns when it must wait for an event. The
// steps test current for an exact state, so calling it at any time is harmless: in a state such as
// set-up sent it does nothing. From ready, one call can send both prepare and play.
LMSErr Drive(S* s) {
  if (s->desired > kRcvStateSetUpSent && s->current == kRcvStateNone) {
    if (LMSErr err = OpenRTP(s)) return err;
  }
  if (s->desired >= kRcvStateBuffering && s->current == kRcvStateReady) {
    s->current = kRcvStateBuffering;
    RTPPrepareRecord prepare{s->rtpStreamId, RTPRcvBufferInScale(s->bufferTime, s->owner->timeScale)};
    if (int32_t e = SendRecord(s, kRcvMsgPrepare, &prepare); e != 0) return LMSErr(e);
  }
  if (s->desired >= kRcvStateStarted && s->current == kRcvStateBuffering) return StartIfAllowed(s);
  return kErrNone;
}

ComponentResult MapSendResult(int32_t r) { return ConductorMapFanOutResult(r); }

// The source-level configuration of a newly announced handler.
LMSErr ConfigureHandler(S* s) {
  if (s->rtp == 0) return kErrParam;
  if (s->handler == 0) return kErrNone;
  int32_t last = 0;
  if (s->hasClip) last = SendInfo(s, kRcvMsgSetInfo, kRcvInfoClip, &s->clip);
  // A time scale of 0 means no duration has been set.
  if (s->duration.timeScale != 0) StreamHandlerSetInfo(s->handler, shcall::kInfoDuration, &s->duration);
  if (s->hasEdit) last = SendInfo(s, kRcvMsgSetInfo, kRcvInfoEditSegment, &s->edit);
  return LMSErr(MapSendResult(last));
}

// Leaves desired and the play time alone, so after OnLost the stream plays again once its source
// is announced. Stop clears those itself.
void ResetPlay(S* s) {
  s->received = 0;
  s->firstPacketTime = 0;
  s->started = 0;
  s->hasTimestamp = 0;
}

// ---- events ---------------------------------------------------------------------------------

S* ByEndpoint(Set* set, uint32_t endpoint) {
  for (uint32_t i = 1; i <= RTPRcvStreamSet_Count(set); ++i) {
    S* s = RTPRcvStreamSet_At(set, i);
    // Closed streams have endpoint 0, so an event carrying 0 must not match them.
    if (s != nullptr && s->endpoint == endpoint && endpoint != 0) return s;
  }
  return nullptr;
}

// The stream of that endpoint and RTP stream id (0 matches any).
S* ByEndpointAndId(Set* set, uint32_t endpoint, uint32_t id) {
  for (uint32_t i = 1; i <= RTPRcvStreamSet_Count(set); ++i) {
    S* s = RTPRcvStreamSet_At(set, i);
    if (s != nullptr && s->endpoint == endpoint && endpoint != 0 && (id == 0 || s->rtpStreamId == id)) return s;
  }
  return nullptr;
}

S* UnboundByEndpoint(Set* set, uint32_t endpoint) {
  for (uint32_t i = 1; i <= RTPRcvStreamSet_Count(set); ++i) {
    S* s = RTPRcvStreamSet_At(set, i);
    if (s != nullptr && s->endpoint == endpoint && endpoint != 0 && s->rtpStreamId == 0) return s;
  }
  return nullptr;
}

// Handles the answer to create session. The state moves to set up even when the result is an
// error; the error is kept and returned when the local port is asked for.
int32_t OnSetUp(Set* set, S* s, uintptr_t data) {
  RTPConnectionResult result{0, nullptr};
  if (data != 0) std::memcpy(&result, reinterpret_cast<const void*>(data), sizeof result);
  if (result.info != nullptr) {
    FourCC type = 0;
    std::memcpy(&type, result.info, sizeof type);
    // The local port is read at its NetInitInfo offset, which is valid only for these two
    // descriptor types.
    if (type == kNetTypeUDP || type == kNetTypeTCP) {
      uint16_t port = 0;
      std::memcpy(&port, static_cast<const uint8_t*>(result.info) + offsetof(NetInitInfo, local.port), sizeof port);
      s->localPort = port;
    }
  }
  s->setUpError = result.result;
  if (result.result != 0) Log(s, "set-up failed", result.result);
  const uint32_t streamId = s->streamId;
  s->current = kRcvStateSetUp;
  Drive(s);
  RTPRcvStreamSet_Notify(set, 0, kConductorNoteStreamReady, ConductorStreamIdParam(streamId));
  // The status goes out once per set, when no stream is still before the set-up state. An empty
  // slot counts as not ready.
  if (!set->allSetUp) {
    bool all = RTPRcvStreamSet_Count(set) > 0;
    for (uint32_t i = 1; i <= RTPRcvStreamSet_Count(set) && all; ++i) {
      const S* o = RTPRcvStreamSet_At(set, i);
      if (o == nullptr || o->current < kRcvStateSetUp) all = false;
    }
    if (all) {
      set->allSetUp = 1;
      NotifyStatus(set, 2, 4);
    }
  }
  return 0;
}

int32_t OnAnnounced(Set* set, uint32_t endpoint, uintptr_t data) {
  if (data == 0) return kErrParam;
  RTPSourceAnnouncement a;
  std::memcpy(&a, reinterpret_cast<const void*>(data), sizeof a);
  // A stream already bound to this id comes first. Only in any-source mode may an unbound stream
  // on the endpoint take the id, which binds it for later events.
  S* s = a.rtpStreamId != 0 ? ByEndpointAndId(set, endpoint, a.rtpStreamId) : nullptr;
  if (s == nullptr && (set->conductorFlags & kAnySourceBit) != 0) {
    s = UnboundByEndpoint(set, endpoint);
    if (s != nullptr) s->rtpStreamId = a.rtpStreamId;
  }
  if (s == nullptr) return kErrParam;
  const uint32_t streamId = s->streamId;
  if (a.error != 0) {
    // Back to set up, where Drive has no step to take, so the stream waits for another
    // announcement.
    s->current = kRcvStateSetUp;
    RTPRcvStreamSet_Notify(set, a.error, kConductorNoteError, nullptr);
  } else {
    s->current = kRcvStateReady;
    s->handler = a.handler;
    if (a.handler != 0) {
      // The handler gets its clip, duration and edit before the owner learns that it exists.
      ConfigureHandler(s);
      NotifyHandler(set, streamId, a.handler);
    }
  }
  RTPRcvStreamSet_Notify(set, 0, kConductorNoteStreamAnnounced, ConductorStreamIdParam(streamId));
  // Looked up again by id because the notifications run the owner's code, which may have disposed
  // of the stream.
  if (S* again = RTPRcvStreamSet_Find(set, streamId)) Drive(again);
  return 0;
}

// Applies only to any-source streams bound to an id; for others the loss is ignored. The RTP
// component is told to forget the source and then to bind again, and the stream waits in the
// binding state for the next announcement.
int32_t OnLost(S* s) {
  if ((s->flags & kAnySourceBit) == 0 || s->rtpStreamId == 0) return 0;
  s->current = kRcvStateSetUp;
  if (s->rtp != 0) {
    const int32_t e = SendControl(s, kRcvMsgForgetSource, s->rtpStreamId, 4);
    if (e != 0) return e;
  }
  ResetPlay(s);
  if (s->rtp == 0) return kErrParam;
  s->current = kRcvStateBinding;
  RTPBindAgainRecord bind{s->rtpStreamId, reinterpret_cast<HostTimeBase>(s->owner->timeBase), s->owner->timeScale,
                          s->payloadMap};
  return SendRecord(s, kRcvMsgBindAgain, &bind);
}

int32_t OnHandlerGone(Set* set, S* s) {
  s->current = kRcvStateSetUp;
  // The state has gone back already, but without a handler there is nothing to report to the
  // owner.
  if (s->handler == 0) return 0;
  s->handler = 0;
  const uint32_t streamId = s->streamId;
  NotifyHandler(set, streamId, 0);
  NotifyStreamNote(set, kConductorNoteStreamGone, streamId);
  return 0;
}

int32_t OnHandlerChanged(Set* set, S* s, ComponentInstance handler) {
  const ComponentInstance old = s->handler;
  s->handler = handler;
  // An unchanged handler is not configured twice, yet the owner is notified in either case.
  if (handler != 0 && handler != old) ConfigureHandler(s);
  NotifyHandler(set, s->streamId, handler);
  return 0;
}

int32_t OnFirstPacket(Set* set, S* s) {
  // Only the first packet of a run sets the time; ResetPlay clears the flag for the next run.
  if (s->received) return 0;
  s->received = 1;
  s->firstPacketTime = HostMicrosecondClock();
  if (set->playState == 1 || set->playState == 3) NotifyStatus(set, 12, 0);
  return 0;
}

// Moves the stream to the next non-empty segment of the edit list. With no map, or no such segment
// left, the current edit stays and the result is 0.
int32_t OnSegmentEnd(S* s) {
  const Set* set = s->owner;
  if (set->timeMap == nullptr) return 0;
  const int32_t next = TimeMap_NextNonEmptySegment(set->timeMap, s->editIndex);
  if (next < 0) return 0;
  const size_t size = HostHandleSize(set->timeMap);
  // The map is a 32-bit word followed by the segments, so segment 2 starts at 4 + 2 *
  // sizeof(TimeMapSegment). The check below keeps the copy inside the handle.
  const size_t offset = sizeof(uint32_t) + size_t(next) * sizeof(TimeMapSegment);
  if (offset + sizeof(TimeMapSegment) > size) return 0;
  TimeMapSegment segment;
  std::memcpy(&segment, *set->timeMap + offset, sizeof segment);
  s->editIndex = next;
  return RTPRcvStream_SetEdit(s, &segment);
}

// The refcon is the set given to NetHolder_Open. Control messages go to HandleEvent, and
// notHandled is cleared only when the code was recognised; data messages are accepted and ignored.
ComponentResult HolderCallback(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon) {
  auto* set = reinterpret_cast<Set*>(refcon);
  if (p == nullptr || set == nullptr) return kComponentSelectorNotImplemented;
  switch (p->selector) {
    case kStreamRcvControlSelect: {
      const auto* info = reinterpret_cast<const LMSEndpointInfo*>(p->endpoint);
      bool handled = false;
      const int32_t r = RTPRcvStream_HandleEvent(set, info ? info->id : 0, uint32_t(p->param1), p->param2,
                                                 uint32_t(p->param3), &handled);
      if (handled && notHandled != nullptr) *notHandled = 0;
      return handled ? r : 0;
    }
    case kStreamRcvDataSelect:
      return 0;
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The set
// ---------------------------------------------------------------------------
LMSErr RTPRcvStreamSet_Init(RTPRcvStreamSet* set) {
  if (set == nullptr) return kErrParam;
  set->segmentIndex = -1;
  return DynArray_Init(&set->streams, sizeof(RTPRcvStream*), 0);
}

// Frees the array of pointers but not the streams. They must be disposed of first, because their
// disposal still reads and writes the owner.
void RTPRcvStreamSet_Dispose(RTPRcvStreamSet* set) {
  if (set == nullptr) return;
  NetHolder_Close(&set->holder);
  DynArray_Dispose(&set->streams);
  if (set->timeMap != nullptr) HostFreeHandle(set->timeMap);
  set->timeMap = nullptr;
  set->sharedTransport = nullptr;
}

uint32_t RTPRcvStreamSet_Count(const RTPRcvStreamSet* set) { return set != nullptr ? set->streams.count : 0; }

// Indexes run from 1 to Count; an index the array refuses gives null.
RTPRcvStream* RTPRcvStreamSet_At(const RTPRcvStreamSet* set, uint32_t index) {
  RTPRcvStream* s = nullptr;
  if (set == nullptr || !DynArray_GetElement(&set->streams, index, &s)) return nullptr;
  return s;
}

RTPRcvStream* RTPRcvStreamSet_Find(const RTPRcvStreamSet* set, uint32_t streamId) {
  for (uint32_t i = 1; i <= RTPRcvStreamSet_Count(set); ++i) {
    RTPRcvStream* s = RTPRcvStreamSet_At(set, i);
    if (s != nullptr && s->streamId == streamId) return s;
  }
  return nullptr;
}

void RTPRcvStreamSet_Notify(RTPRcvStreamSet* set, int32_t error, FourCC code, void* param) {
  ConductorNotify(set->outermost, set->proc, set->refcon, error, code, param);
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------
uint32_t RTPRcvBufferInScale(Fixed seconds, uint32_t scale) {
  // Seconds are 16.16 fixed point: 3.0 s is 0x30000, and at scale 600 that gives (196608 * 600) >>
  // 16 = 1800. Negative times become 0, and a result too large for 32 bits is held at UINT32_MAX.
  const int64_t clamped = std::clamp<int64_t>(seconds, 0, int64_t(kRcvMaxBufferSeconds) << 16);
  return uint32_t(std::min<uint64_t>((uint64_t(clamped) * scale) >> 16, UINT32_MAX));
}

uint64_t RTPRcvBufferInMicroseconds(Fixed seconds) {
  const int64_t clamped = std::clamp<int64_t>(seconds, 0, int64_t(kRcvMaxBufferSeconds) << 16);
  // For example 0x18000 (1.5 s) gives 1500000.
  return (uint64_t(clamped) * 1000000u) >> 16;
}

// Builds a stream from its atoms without opening anything. On success the caller owns it and has
// to add it to the set; on failure the output is null.
LMSErr RTPRcvStream_Create(const RTPRcvStreamCreate& p, RTPRcvStream** out) {
  if (out == nullptr || p.owner == nullptr) return kErrParam;
  *out = nullptr;
  LMSErr err = 0;
  auto* s = reinterpret_cast<S*>(LMSNewPtr(sizeof(S), kLMSAllocClear, &err));
  if (s == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  s->owner = p.owner;
  s->flags = p.flags;
  s->streamId = p.streamId;
  s->bufferTime = p.bufferTime;
  s->bufferPriority = kRcvBufferPriorityDefault;
  s->playRate = kFixed1;
  s->editIndex = -1;
  NotifyStreamNote(p.owner, kConductorNoteStreamNew, p.streamId);
  RTPRcvStreamSet_Notify(p.owner, 0, kConductorNoteStreamCreating, ConductorStreamIdParam(p.streamId));
  if (p.dataType != kConductorDataAtoms || p.data == nullptr) {
    err = kErrStreamBadData;
  } else {
    const auto* atoms = static_cast<const ConductorAtomData*>(p.data);
    // SetUpFromAtom works with pointers into the container, so it stays locked for the whole call.
    HostAtomLockContainer(atoms->container);
    err = SetUpFromAtom(s, atoms->container, atoms->parent);
    HostAtomUnlockContainer(atoms->container);
  }
  if (err != kErrNone) {
    RTPRcvStream_Dispose(s);
    // CloseRTP sends this note only if a component was open, and none is at this point, so it is
    // sent here to match the stream-new note above.
    NotifyStreamNote(p.owner, kConductorNoteStreamGone, p.streamId);
    return err;
  }
  s->current = kRcvStateNone;
  // 0 keeps the start kind read from the atom.
  if (p.startKindOverride != 0) s->startKind = p.startKindOverride;
  *out = s;
  return kErrNone;
}

void RTPRcvStream_Dispose(RTPRcvStream* s) {
  if (s == nullptr) return;
  s->current = kRcvStateDisposed;
  s->desired = 0;
  // Goes first, since the component was given the transport and payload map that are released
  // next.
  CloseRTP(s);
  if (s->transport != nullptr) LMSDisposePtr(reinterpret_cast<Ptr>(s->transport));
  s->transport = nullptr;
  if (s->ownsPayloadMap && s->payloadMap != 0) HostCloseComponent(s->payloadMap);
  s->payloadMap = 0;
  LMSDisposePtr(reinterpret_cast<Ptr>(s));
}

// Sets the time to play from (0 if null) and drives the stream towards playing. If a play time is
// already set, a different one is ignored with no error, while the same one stops the stream and
// starts it over.
LMSErr RTPRcvStream_Preroll(RTPRcvStream* s, const int64_t* time, Fixed rate, uint32_t) {
  const int64_t at = time != nullptr ? *time : 0;
  if (s->hasPlayTime) {
    if (s->playTime != at) return kErrNone;
    RTPRcvStream_Stop(s);
  }
  if (s->rtpStreamId != 0 && s->rtp != 0) {
    if (int32_t e = SendControl(s, kRcvMsgClearStopped, s->rtpStreamId, 4); e != 0) return LMSErr(e);
  }
  // The highest goal, so every step in Drive is allowed.
  s->desired = kRcvStateFinished;
  s->playTime = at;
  s->playRate = rate;
  s->hasPlayTime = 1;
  return Drive(s);
}

LMSErr RTPRcvStream_Start(RTPRcvStream* s, uint32_t) {
  if (s->rtpStreamId != 0 && s->rtp != 0) {
    if (int32_t e = SendControl(s, kRcvMsgClearStopped, s->rtpStreamId, 4); e != 0) return LMSErr(e);
  }
  s->desired = kRcvStateFinished;
  return Drive(s);
}

// Forgets the run but keeps the session: a stream that was buffering or later is told to stop and
// returns to ready. An earlier state is left as it is, and the first sequence number is then kept
// too.
LMSErr RTPRcvStream_Stop(RTPRcvStream* s) {
  ResetPlay(s);
  s->hasPlayTime = 0;
  s->playTime = 0;
  s->playRate = kFixed1;
  s->desired = kRcvStateReady;
  if (s->current >= kRcvStateBuffering && s->current <= kRcvStateFinished) {
    s->hasFirstSequence = 0;
    s->firstSequence = 0;
    s->current = kRcvStateReady;
    return LMSErr(SendControl(s, kRcvMsgStop, s->rtpStreamId, 4));
  }
  return kErrNone;
}

void RTPRcvStream_SetBufferTime(RTPRcvStream* s, Fixed time, int32_t priority, bool* changed) {
  // A higher priority always wins; at equal priority only a longer time does, so 5.0 s replaces
  // 3.0 s but 2.0 s does not. A forced time is always taken and can therefore shorten the buffer.
  const bool take = priority > s->bufferPriority || (priority == s->bufferPriority && time > s->bufferTime) ||
                    priority == kRcvBufferPriorityForced;
  if (take) {
    s->bufferTime = time;
    s->bufferPriority = priority;
  }
  if (changed != nullptr) *changed = take;
}

void RTPRcvStream_GetBufferTime(const RTPRcvStream* s, Fixed* time, int32_t* priority) {
  if (time != nullptr) *time = s->bufferTime;
  if (priority != nullptr) *priority = s->bufferPriority;
}

void RTPRcvStream_SetDuration(RTPRcvStream* s, const ConductorDurationNote* duration) {
  if (duration == nullptr) return;
  // Stored even without a handler; ConfigureHandler passes it on when one is announced.
  s->duration = *duration;
  if (s->handler != 0) StreamHandlerSetInfo(s->handler, shcall::kInfoDuration, &s->duration);
}

LMSErr RTPRcvStream_SetEdit(RTPRcvStream* s, const TimeMapSegment* segment) {
  if (segment == nullptr) return kErrParam;
  s->hasEdit = 1;
  s->edit = *segment;
  // Without a component the segment is only stored; StartIfAllowed uses it, and ConfigureHandler
  // sends it later.
  if (s->rtp == 0) return kErrNone;
  return LMSErr(MapSendResult(SendInfo(s, kRcvMsgSetInfo, kRcvInfoEditSegment, &s->edit)));
}

void RTPRcvStream_SetStartKind(RTPRcvStream* s, uint8_t kind) {
  s->startKind = kind;
  // Changing to no-wait can release a stream that is buffering and waiting for a timestamp.
  Drive(s);
}

LMSErr RTPRcvStream_SetInfo(RTPRcvStream* s, FourCC type, void* info) {
  switch (type) {
    case kRcvInfoBuffer:
      if (info == nullptr) return kErrParam;
      // The time is stored even if no component is open, although the call then returns the
      // unsupported error below.
      RTPRcvStream_SetBufferTime(s, *static_cast<const Fixed*>(info), kRcvBufferPriorityForced, nullptr);
      break;  // and passed on
    case kRcvInfoDuration:
      RTPRcvStream_SetDuration(s, static_cast<const ConductorDurationNote*>(info));
      return kErrNone;
    case kRcvInfoEditSegment:
      return RTPRcvStream_SetEdit(s, static_cast<const TimeMapSegment*>(info));
    case kRcvInfoFirstSequence:
      s->hasFirstSequence = 1;
      // The number is in the pointer argument itself, not behind it; the timestamp and start kind
      // below work the same way.
      s->firstSequence = uint16_t(reinterpret_cast<uintptr_t>(info));
      return kErrNone;
    case kRcvInfoRTPInfoTime:
      s->rtpInfoTimestamp = uint32_t(reinterpret_cast<uintptr_t>(info));
      s->hasTimestamp = 1;
      // A stream that was held in buffering for this timestamp can start now.
      return Drive(s);
    case kRcvInfoStartKind:
      RTPRcvStream_SetStartKind(s, uint8_t(reinterpret_cast<uintptr_t>(info)));
      return kErrNone;
    case kRcvInfoServerAddress:
      if (s->rtp == 0 || info == nullptr) return kErrParam;
      return LMSErr(SendControl(s, kRcvMsgServerAddress, reinterpret_cast<uintptr_t>(info), 4));
    default:
      break;
  }
  if (s->rtp == 0) return kErrStreamUnsupported;
  return LMSErr(SendInfo(s, kRcvMsgSetInfo, type, info));
}

LMSErr RTPRcvStream_GetInfo(RTPRcvStream* s, FourCC type, void* info) {
  switch (type) {
    case kRcvInfoBuffer:
      if (info == nullptr) return kErrParam;
      *static_cast<Fixed*>(info) = s->bufferTime;
      return kErrNone;
    case kRcvInfoLocalPort:
      if (info == nullptr) return kErrParam;
      // The port is known only after the set-up answer, so asking earlier, or after disposal, is a
      // state error.
      if (s->current < kRcvStateSetUp || s->current == kRcvStateDisposed) return kErrStreamState;
      if (s->setUpError != 0 || s->localPort == 0) {
        Log(s, "no local port to name in a set-up request", s->setUpError);
        return s->setUpError != 0 ? LMSErr(s->setUpError) : LMSErr(kErrStreamState);
      }
      *static_cast<uint16_t*>(info) = s->localPort;
      return kErrNone;
    case kRcvInfoFirstPacketTime:
      if (info == nullptr) return kErrParam;
      // No packet has arrived in this run, so there is no time to give.
      if (!s->received) return LMSErr(-5407);
      std::memcpy(info, &s->firstPacketTime, sizeof s->firstPacketTime);
      return kErrNone;
    case kRcvInfoStatistics: {
      // Handler and RTP component both receive the same info pointer, the handler first; only the
      // component's result is returned.
      if (s->handler != 0) StreamHandlerGetInfo(s->handler, kRcvInfoStatistics, info);
      if (s->rtp == 0) return kErrNone;
      return LMSErr(StreamGetInfo(s->rtp, kRcvInfoStatistics, reinterpret_cast<uintptr_t>(info)));
    }
    default:
      if (s->rtp == 0) return kErrStreamUnsupported;
      return LMSErr(SendInfo(s, kRcvMsgGetInfo, type, info));
  }
}

// Routes one event to its stream. An event for which no stream matches gives kErrParam but still
// counts as handled; only an unknown code clears handled. Depending on the code, data is an RTP
// stream id, or the address of an id or record, which is copied out before use.
int32_t RTPRcvStream_HandleEvent(RTPRcvStreamSet* set, uint32_t endpoint, uint32_t code, uintptr_t data, uint32_t,
                                 bool* handled) {
  *handled = true;
  switch (code) {
    case kRcvMsgSegmentEnd: {
      S* s = ByEndpoint(set, endpoint);
      return s != nullptr ? OnSegmentEnd(s) : kErrParam;
    }
    case kRcvEventSetUp: {
      S* s = ByEndpoint(set, endpoint);
      return s != nullptr ? OnSetUp(set, s, data) : kErrParam;
    }
    case kRcvEventUnbound:
      // Nothing changes here; the result only says whether an unbound stream is waiting on that
      // endpoint.
      return UnboundByEndpoint(set, endpoint) != nullptr ? 0 : kErrParam;
    case kRcvEventSourceAnnounced:
      return OnAnnounced(set, endpoint, data);
    case kRcvEventSourceFinished: {
      S* s = ByEndpointAndId(set, endpoint, uint32_t(data));
      if (s == nullptr) return kErrParam;
      // Drive has no step from this state, so the stream stays finished until Stop returns it to
      // ready.
      s->current = kRcvStateFinished;
      Drive(s);
      return 0;
    }
    case kRcvEventSourceLost: {
      S* s = ByEndpointAndId(set, endpoint, uint32_t(data));
      return s != nullptr ? OnLost(s) : kErrParam;
    }
    case kRcvEventHandlerGone: {
      S* s = ByEndpointAndId(set, endpoint, uint32_t(data));
      return s != nullptr ? OnHandlerGone(set, s) : kErrParam;
    }
    case kRcvEventHandlerChanged: {
      if (data == 0) return kErrParam;
      RTPStreamHandlerRecord rec;
      std::memcpy(&rec, reinterpret_cast<const void*>(data), sizeof rec);
      S* s = ByEndpointAndId(set, endpoint, rec.streamId);
      return s != nullptr ? OnHandlerChanged(set, s, rec.handler) : kErrParam;
    }
    case kRcvEventConnected: {
      if (data != 0) {
        RTPConnectionResult result;
        std::memcpy(&result, reinterpret_cast<const void*>(data), sizeof result);
        // A failure is only logged; the stream's state does not change.
        if (result.result != 0)
          if (S* s = ByEndpoint(set, endpoint)) Log(s, "connecting to the server address failed", result.result);
      }
      return 0;
    }
    case kRcvEventFirstPacket: {
      if (data == 0) return kErrParam;
      uint32_t id = 0;
      std::memcpy(&id, reinterpret_cast<const void*>(data), sizeof id);
      S* s = ByEndpointAndId(set, endpoint, id);
      return s != nullptr ? OnFirstPacket(set, s) : kErrParam;
    }
    default:
      *handled = false;
      return 0;
  }
}

/*
 * Runs the client side of an RTSP connection: it sends requests and cuts the incoming byte stream
 * into replies, server requests and interleaved binary frames. Received chains enter at
 * RTSPEngine_NetworkProc, are copied into one buffer by Absorb and cut up by ProcessBuffer through
 * NextUnit. Replies are matched by CSeq to the list that SendRequestInner fills, then go to the
 * request's own handler or to the event procedure. Both may call back into the engine, even to
 * dispose of it, so Enter and Leave count the calls on the stack and the freeing waits for the
 * last one.
 */
#include "control/rtsp_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/endpoints.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/text_encoding.h"
#include "core/text_protocol.h"
#include "core/transport_settings.h"
#include "net/net_records.h"

namespace {

// An interleaved frame starts with '$', a channel byte and a two-byte payload length, high byte
// first.
constexpr uint32_t kFrameHeader = 4;
constexpr uint32_t kEchoedCSeqMax = 255;
constexpr uint32_t kReasonMax = 256;

// ---------------------------------------------------------------------------
// Calls on the stack, deferred disposal
// ---------------------------------------------------------------------------
void FreeChains(MsgBlock* list) {
  while (list) {
    // The next field links separate chains, while cont links the blocks of one chain. The link is
    // read and cut first because the node is gone once its chain is freed.
    MsgBlock* next = list->next;
    list->next = nullptr;
    MsgBlock_FreeChain(list);
    list = next;
  }
}

// Also the cleanup for a half-built engine in RTSPEngine_New, so it must cope with fields that are
// still cleared. Call it only with no engine call on the stack; Leave and RTSPEngine_Dispose see
// to that.
void Free(RTSPEngine* e) {
  NetHolder_Close(&e->holder);
  NetHolder_Close(&e->retired);
  FreeChains(e->deferred);
  e->deferred = nullptr;
  while (e->receive.lockCount) TextBuf_Unlock(&e->receive);
  TextBuf_Dispose(&e->receive);
  DynArray_Dispose(&e->pending);
  LMSDisposePtr(reinterpret_cast<Ptr>(e));
}

// Taken before anything that may run outside code. While depth is above zero, RTSPEngine_Dispose
// only marks the engine dead, so the callers further up the stack can still read it.
void Enter(RTSPEngine* e) { ++e->depth; }

// The last call to leave frees a disposed engine and closes a retired
// connection; nothing may touch the engine after this.
void Leave(RTSPEngine* e) {
  if (--e->depth != 0) return;
  if (e->dead) {
    Free(e);
    return;
  }
  if (e->retired.stream) NetHolder_Close(&e->retired);
}

// The parameter often points to a record on the caller's stack, so a receiver must copy what it
// wants to keep. After this returns the engine may be dead, and callers that go on must check.
void Emit(RTSPEngine* e, int32_t error, FourCC event, uintptr_t parameter) {
  if (!e->dead && e->proc) e->proc(error, event, parameter, e->refcon);
}

void ClearArrivals(RTSPEngine* e) { e->firstArrival = e->lastArrival = 0; }

// Allocates at least one byte even for an empty text. The block is not touched again once it has
// been passed on.
int32_t SendBytes(RTSPEngine* e, const char* bytes, uint32_t length) {
  MsgBlock* block = MsgBlock_New(length ? length : 1);
  if (block == nullptr) return kErrMemFull;
  std::memcpy(block->wptr, bytes, length);
  block->wptr += length;
  return LMSSendToPeer(e->holder.endpoint, block);
}

// Text that may be written into a request line: no control bytes, no
// spaces.
bool IsRequestLineText(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  // Reads the bytes as unsigned, so that those from 0x80 up pass. As signed chars they would be
  // negative and fail the comparison with 0x20.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p <= 0x20 || *p == 0x7F) return false;
  return true;
}

// Whole header lines: each non-empty and ending in CR LF, no other CR, LF
// or NUL. An empty line would end the head early and let the rest pass as
// a second request.
bool IsHeaderLines(const char* text, uint32_t length) {
  // lineStart is where the current line began. For "A: b" CR LF the CR is at 4, so lineStart
  // becomes 6, which equals the length, and the text passes. A further CR LF has its CR at 6,
  // equal to lineStart: an empty line, refused. Without a final CR LF lineStart falls short of the
  // length. A length of 0 passes.
  uint32_t lineStart = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\0' || c == '\n') return false;
    if (c != '\r') continue;
    if (i + 1 >= length || text[i + 1] != '\n' || i == lineStart) return false;
    lineStart = i + 2;
    // Steps over the LF just checked; otherwise the test for a bare LF would refuse it on the next
    // round.
    ++i;
  }
  return lineStart == length;
}

// ---------------------------------------------------------------------------
// Cutting the byte stream
// ---------------------------------------------------------------------------
enum class UnitKind { Incomplete, NotRTSP, Frame, Reply, Request, TooLarge };

struct Unit {
  UnitKind kind;
  uint32_t length;  // whole unit (NotRTSP: the line to drop)
  bool reply;       // Incomplete: the head is a reply
};

bool HeadHasNul(const char* p, uint32_t length) { return std::memchr(p, '\0', length) != nullptr; }

// A line that is none of the units is dropped, unless it is longer than a
// head may be (the same limit as when its end had not come yet).
Unit NotRTSPLine(const char* p, const char* lf) {
  // Counts the LF as well: for "abc" CR LF the LF is at 4 and 5 bytes are dropped.
  const uint32_t length = uint32_t(lf - p) + 1;
  return length > kRTSPHeadLimit ? Unit{UnitKind::TooLarge, 0, false} : Unit{UnitKind::NotRTSP, length, false};
}

// A reply: the status line, the CSeq and the framing by Content-Length
// (status 1xx, 204 and 304 carry no body; every other status does, so a
// 4xx with a body stays in step).
Unit ReplyUnit(const char* p, uint32_t n, const char* lf) {
  RTSPMessageHead head{};
  ParseMessageStart(p, n, &head);
  // No body start means that the empty line ending the head has not come. The head may keep
  // growing until the limit is passed, which bounds what a peer can make the engine buffer.
  if (head.bodyStart == nullptr)
    return n > kRTSPHeadLimit ? Unit{UnitKind::TooLarge, 0, true} : Unit{UnitKind::Incomplete, 0, true};
  const uint32_t headLength = uint32_t(head.bodyStart - p);
  if (headLength > kRTSPHeadLimit) return {UnitKind::TooLarge, 0, true};
  // Only the first line is dropped here, not the whole head. The lines after it are looked at
  // afresh, so a real unit further on is still found.
  if (head.statusCode == 0 || HeadHasNul(p, headLength)) return NotRTSPLine(p, lf);
  // For a status without a body the unit ends with the head, whatever Content-Length says. Waiting
  // for a body there would swallow the next reply.
  uint32_t total = headLength;
  if (!StatusHasNoBody(head.statusCode)) {
    LMSErr err = kErrNone;
    const bool complete = MessageRecordTotalLength(&head, &total, &err);
    // Tested before completeness, so a total already known to be over the limit is refused without
    // waiting for the rest.
    if (err != kErrNone || total > kRTSPMessageLimit) return {UnitKind::TooLarge, 0, true};
    if (!complete) return {UnitKind::Incomplete, 0, true};
  }
  return {UnitKind::Reply, total, false};
}

// The same steps as ReplyUnit, except that there is no status to rule a body out, so
// CompleteMessageLength decides the length for every request. reply stays false, because a
// server's request must not keep the reply timing alive.
Unit RequestUnit(const char* p, uint32_t n, const char* lf) {
  const char* body = FindBodyStart(p, n, 0);
  if (body == nullptr) return n > kRTSPHeadLimit ? Unit{UnitKind::TooLarge, 0, false} : Unit{UnitKind::Incomplete, 0, false};
  if (HeadHasNul(p, uint32_t(body - p))) return NotRTSPLine(p, lf);
  uint32_t total = 0;
  LMSErr err = kErrNone;
  const bool complete = CompleteMessageLength(p, n, &total, &err);
  if (err != kErrNone || total > kRTSPMessageLimit) return {UnitKind::TooLarge, 0, false};
  return complete ? Unit{UnitKind::Request, total, false} : Unit{UnitKind::Incomplete, 0, false};
}

// The unit at the head of [p, p + n): n counts the bytes only, never the
// buffer's terminating NUL.
Unit NextUnit(const char* p, uint32_t n) {
  if (n == 0) return {UnitKind::Incomplete, 0, false};
  if (p[0] == '$') {
    if (n < kFrameHeader + 1) return {UnitKind::Incomplete, 0, false};
    // The bytes 24 00 01 02 give 4 + 258 = 262 for the whole frame. The casts to uint8_t keep a
    // length byte of 0x80 or more from being sign-extended.
    const uint32_t total = kFrameHeader + (uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]));
    return n >= total ? Unit{UnitKind::Frame, total, false} : Unit{UnitKind::Incomplete, 0, false};
  }
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  if (lf == nullptr) {
    if (n > kRTSPHeadLimit) return {UnitKind::TooLarge, 0, false};
    // The start of a status line already times its reply.
    return {UnitKind::Incomplete, 0, EqualCharsCI(p, "RTSP/", std::min<uint32_t>(n, 5))};
  }
  // Excludes the LF, so the searches below cannot run into the next line.
  const uint32_t lineLength = uint32_t(lf - p);
  if (lineLength >= 5 && EqualCharsCI(p, "RTSP/", 5)) return ReplyUnit(p, n, lf);
  // A request line: two spaces, and "RTSP/" after the second.
  const char* space = static_cast<const char*>(std::memchr(p, ' ', lineLength));
  const char* second = space ? static_cast<const char*>(std::memchr(space + 1, ' ', size_t(lf - space - 1))) : nullptr;
  // For "OPTIONS * RTSP/1.0" CR LF the spaces are at 7 and 9 and the LF at 19, which leaves 19 - 9
  // - 1 = 10 bytes after the second space, enough to hold "RTSP/".
  if (second && lf - second - 1 >= 5 && EqualCharsCI(second + 1, "RTSP/", 5)) return RequestUnit(p, n, lf);
  return NotRTSPLine(p, lf);
}

// ---------------------------------------------------------------------------
// Handling one unit
// ---------------------------------------------------------------------------
bool TakePending(RTSPEngine* e, uint32_t cseq, RTSPPendingRequest* out) {
  // Array positions start at 1. The search runs from the oldest entry and stops at the first
  // match.
  for (uint32_t i = 1; i <= e->pending.count; ++i) {
    RTSPPendingRequest entry{};
    if (!DynArray_GetElement(&e->pending, i, &entry) || entry.cseq != cseq) continue;
    // Removed before the handler runs, so a second reply with the same CSeq finds nothing, and a
    // handler that sends a new request changes a list nobody is walking.
    DynArray_Remove(&e->pending, i);
    *out = entry;
    return true;
  }
  return false;
}

void TakeReply(RTSPEngine* e, const char* p, uint32_t length) {
  const std::string copy(p, length);  // lives for the call; NUL-terminated
  RTSPMessageHead head{};
  ParseMessageStart(copy.data(), length, &head);
  RTSPPendingRequest entry{};
  // The time between the first and last delivery that carried this reply, worked out before the
  // stamps are cleared. Stamps of 5000 and 5040 give 40; a reply that came in one delivery gives
  // 0.
  const uint32_t transfer =
      (e->firstArrival && e->lastArrival >= e->firstArrival) ? uint32_t(e->lastArrival - e->firstArrival) : 0;
  // Cleared even when the reply matches no request, so that its times are not charged to the next
  // one.
  ClearArrivals(e);
  if (head.cseq == 0 || !TakePending(e, head.cseq, &entry)) return;  // answers nothing we asked
  RTSPResponseInfo info{};
  info.status = head.statusCode;
  info.method = entry.method;
  info.cseq = head.cseq;
  info.message = copy.data();
  info.messageLength = length;
  info.reason = head.thirdTokenStart;
  info.reasonLength = head.thirdTokenStart ? head.thirdTokenLength : 0;
  info.headers = head.headerBlockStart;
  info.headersLength = uint32_t(head.bodyStart - head.headerBlockStart);
  const uint32_t headLength = uint32_t(head.bodyStart - copy.data());
  // For a reply that is only a head, body stays null and bodyLength 0 from the initialisation of
  // info.
  if (length > headLength) {
    info.body = head.bodyStart;
    info.bodyLength = length - headLength;
  }
  info.transferTime = transfer;
  const uintptr_t parameter = reinterpret_cast<uintptr_t>(&info);
  // A handler given with the request takes the reply instead of the engine's event procedure; the
  // reply is never delivered to both.
  if (entry.handler) {
    if (!e->dead) entry.handler(0, kRTSPEventResponse, parameter, entry.refcon);
  } else {
    Emit(e, 0, kRTSPEventResponse, parameter);
  }
}

// The payload points straight into the locked receive buffer and is good only during the event.
void DeliverFrame(RTSPEngine* e, const char* p, uint32_t total) {
  RTSPInterleavedInfo info{uint8_t(p[1]), reinterpret_cast<const uint8_t*>(p) + kFrameHeader, total - kFrameHeader};
  Emit(e, 0, kRTSPEventInterleaved, reinterpret_cast<uintptr_t>(&info));
}

// Every request from the server is answered "501" with its CSeq echoed;
// the engine acts on none of them.
void AnswerRequest(RTSPEngine* e, const char* p, uint32_t length) {
  if (e->holder.endpoint == 0) return;
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', length));
  // The header lines begin after the request line. headersLength stays 0 if no body start lies
  // beyond them, and then no CSeq is looked for.
  const char* headers = lf ? lf + 1 : p + length;
  const char* body = FindBodyStart(p, length, 0);
  const uint32_t headersLength = body && body > headers ? uint32_t(body - headers) : 0;
  char reason[kReasonMax];
  // Without a text for 501 the reason is left empty, and the status line is still sent.
  if (!LMSErrorTextFound(LMSGetErrorText(501, int32_t(sizeof reason), reason))) reason[0] = '\0';
  TextBuf text;
  TextBuf_InitText(0, &text);
  const std::string line = std::string("RTSP/1.0 501 ") + reason + "\r\n";
  LMSErr err = TextBuf_AppendText(&text, line.data(), uint32_t(line.size()));
  uint32_t cseqLength = 0;
  if (const char* cseq = FindHeader(headers, headersLength, "CSeq", &cseqLength); cseq && err == kErrNone) {
    const std::string value(cseq, std::min(cseqLength, kEchoedCSeqMax));
    WriteHeaderLine(&text, "CSeq", value.c_str());  // a value with a line break is not echoed
  }
  if (err == kErrNone) err = TextBuf_AppendText(&text, "\r\n", 2);
  if (err == kErrNone && TextBuf_Lock(&text) == kErrNone) {
    // Copied out so that the text is unlocked before the send, which may run other code.
    const std::string bytes(TextBuf_Data(&text), TextBuf_TextLength(&text));
    TextBuf_Unlock(&text);
    SendBytes(e, bytes.data(), uint32_t(bytes.size()));
  }
  TextBuf_Dispose(&text);
}

// A new connection starts with an empty receive side.
void DropReceived(RTSPEngine* e) {
  // Needs the receive buffer unlocked: ConnectInner calls this only outside the receive loop, and
  // ProcessBuffer only after its unlock.
  TextBuf_Reset(&e->receive);
  FreeChains(e->deferred);
  e->deferred = nullptr;
  ClearArrivals(e);
  e->resyncing = 0;
}

// A limit was passed: the connection is not worth keeping.
void GiveUp(RTSPEngine* e) {
  e->gaveUp = 1;  // what still arrives on this connection is not read
  FreeChains(e->deferred);
  e->deferred = nullptr;
  Emit(e, kErrStreamBadData, kRTSPEventError, 0);
  // The event may have disposed of the engine. The record still exists until Leave, but no more
  // requests should go out for it.
  if (e->dead) return;
  e->opened = e->connected = 0;
  if (e->holder.endpoint) LMSSendControlToPeer(e->holder.endpoint, kNetRequestClose, 0, 0);
}

// Handles every complete unit at the head of the receive buffer, then
// removes what was consumed in one step.
LMSErr ProcessBuffer(RTSPEngine* e) {
  // Stays locked through the whole loop because data and every p derived from it point into the
  // buffer. Nothing is appended meanwhile: a delivery made from inside an event is queued by
  // RTSPEngine_ReceiveData.
  if (LMSErr err = TextBuf_Lock(&e->receive)) return err;
  const char* data = TextBuf_Data(&e->receive);
  const uint32_t length = TextBuf_TextLength(&e->receive);
  uint32_t offset = 0;
  bool incompleteReply = false;
  bool giveUp = false;
  // Checked anew for each unit, since any event may dispose of the engine or make a new
  // connection, and the remaining bytes then concern nobody.
  while (!e->dead && !e->dropReceive && offset < length) {
    const char* p = data + offset;
    const Unit unit = NextUnit(p, length - offset);
    if (unit.kind == UnitKind::Incomplete) {
      incompleteReply = unit.reply;
      break;
    }
    if (unit.kind == UnitKind::TooLarge) {
      giveUp = true;
      break;
    }
    if (unit.kind == UnitKind::NotRTSP) {
      offset += unit.length;
      // One error is reported for a run of bad lines. Three of them in a row give one event, and
      // the next recognised unit ends the run, so that later garbage is reported again.
      if (!e->resyncing) {
        e->resyncing = 1;
        Emit(e, kRTSPErrNotRTSP, kRTSPEventError, 0);
      }
      continue;
    }
    e->resyncing = 0;
    offset += unit.length;
    switch (unit.kind) {
      case UnitKind::Frame: DeliverFrame(e, p, unit.length); break;
      case UnitKind::Reply: TakeReply(e, p, unit.length); break;
      default: AnswerRequest(e, p, unit.length); break;
    }
  }
  // The unlock comes before every early return below and before any step that changes the buffer.
  TextBuf_Unlock(&e->receive);
  if (e->dead) return kErrNone;
  if (e->dropReceive) {
    // A new connection was made from one of the events.
    e->dropReceive = 0;
    DropReceived(e);
    return kErrNone;
  }
  if (giveUp) {
    // Emptied before GiveUp sends its event, so the bytes that passed the limit are not parsed
    // again.
    TextBuf_Reset(&e->receive);
    ClearArrivals(e);
    GiveUp(e);
    return kErrNone;
  }
  if (offset) TextBuf_DeleteText(&e->receive, 0, offset);
  // The arrival times are kept only while the buffer ends in part of a reply. After a frame, a
  // request or an empty rest, the next reply must start its own timing.
  if (!incompleteReply) ClearArrivals(e);
  return kErrNone;
}

// Appends one delivered chain; the arrival of a reply is timed only while
// a request waits for one, and a zero stamp means no time.
LMSErr Absorb(RTSPEngine* e, MsgBlock* chain) {
  const uint64_t stamp = chain ? MsgBlock_RecvTime(chain) / 1000 : 0;
  if (stamp && e->pending.count > 0) {
    e->lastArrival = stamp;
    if (e->firstArrival == 0) e->firstArrival = stamp;
  }
  LMSErr err = kErrNone;
  for (const MsgBlock* b = chain; b && err == kErrNone; b = b->cont)
    err = TextBuf_AppendText(&e->receive, b->rptr, MsgBlock_Length(b));
  // The bytes have been copied by now, so the chain is freed whether or not the appends succeeded.
  MsgBlock_FreeChain(chain);
  if (err != kErrNone) {
    // A chain appended in part leaves a gap in the stream, and the lengths of later units could
    // not be relied on. The whole buffer goes instead.
    TextBuf_Reset(&e->receive);
    ClearArrivals(e);
  }
  return err;
}

// Makes room first, so the list holds at most kRTSPPendingLimit entries with the new one counted.
// A reply to a forgotten request is later ignored by TakePending.
LMSErr AppendPending(RTSPEngine* e, const RTSPPendingRequest& entry) {
  // Requests a server never answers are forgotten, oldest first.
  while (e->pending.count >= kRTSPPendingLimit) DynArray_Remove(&e->pending, 1);
  return DynArray_Append(&e->pending, &entry);
}

LMSErr ConnectInner(RTSPEngine* e, const char* url, uint32_t flags) {
  NetInitInfoHead* d = nullptr;
  uint32_t kind = 0;
  const LMSErr built = e->forced ? MakeConnectionInfoForConfig(url, flags, &d, &kind, e->log, &e->forcedConfig)
                                 : MakeConnectionInfo(url, flags, &d, &kind, e->log);
  // The descriptor is built before anything is torn down, so a URL that cannot be used leaves the
  // present connection as it was.
  if (built != kErrNone) return built;
  const FourCC type = d->type;
  RTSPEngine_Disconnect(e);
  e->gaveUp = 0;
  if (e->receiving) {
    // The buffer is in use by ProcessBuffer further up the stack and cannot be reset here. The
    // flag ends its loop and has it do the reset after the unlock.
    e->dropReceive = 1;  // the receive loop drops what is left when it ends
    FreeChains(e->deferred);
    e->deferred = nullptr;
  } else {
    DropReceived(e);
  }
  // A component serves one kind of descriptor: another kind needs another
  // component. The old one is closed once no call is on the stack (a
  // delivery from it may be under way).
  if (e->holder.endpoint && (type != e->networkType || kind != e->kindFlags)) {
    NetHolder_Close(&e->retired);
    e->retired = e->holder;
    // The copy in retired now owns the old connection. Clearing the holder keeps it from being
    // closed twice and makes the endpoint 0, so a new component is opened below.
    NetHolder_Clear(&e->holder);
  }
  e->networkType = type;
  e->kindFlags = kind;
  LMSErr err = kErrNone;
  // With the same type and kind the existing component is kept and only gets a new open request.
  if (e->holder.endpoint == 0) {
    err = NetHolder_Open(&e->holder, reinterpret_cast<uintptr_t>(&RTSPEngine_NetworkProc),
                         reinterpret_cast<uintptr_t>(e));
    Component component = 0;
    uint32_t direct = 0;
    if (err == kErrNone) err = ResolveNetworkComponent(d, 0, &direct, &component);
    if (err == kErrNone) {
      e->direct = direct;
      err = NetHolder_Connect(&e->holder, component, kNetHolderDirectionHolderFirst, &e->holder.endpoint);
    }
  }
  // Sent on every connect, also to a component that is kept, so a log set since the last connect
  // takes effect.
  if (err == kErrNone && e->log) {
    EndpointInfoRequest logInfo{kNetInfoLog, reinterpret_cast<uintptr_t>(e->log)};
    LMSSendControlToPeer(e->holder.endpoint, kEndpointSetInfoRequest, reinterpret_cast<uintptr_t>(&logInfo),
                         sizeof logInfo);
  }
  if (err == kErrNone && !e->dead) {
    // Marks that the open request is on the stack. If a result message arrives during it,
    // RTSPEngine_NetworkMessage sends the event and sets connectReported, and the result below is
    // then not returned as an error too. The caller hears of a failure once.
    e->connecting = 1;
    e->connectReported = 0;
    const int32_t r = LMSSendControlToPeer(e->holder.endpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(d),
                                           d->totalSize);
    e->connecting = 0;
    // A request refused without a message: only this result tells.
    if (r != 0 && !e->connectReported) {
      e->opened = e->connected = 0;
      err = r;
    }
  }
  // Freed here on every path once it was built, so the early steps must record an error in err and
  // not return.
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  return err;
}

LMSErr SendRequestInner(RTSPEngine* e, FourCC method, RTSPRequestInfo* rq) {
  const char* methodText = RTSPMethodText(method);
  if (methodText == nullptr) return kErrStreamNoComponent;
  if (rq == nullptr || rq->url == nullptr) return kErrParam;
  if (rq->headersLength && (rq->headers == nullptr || !IsHeaderLines(rq->headers, rq->headersLength)))
    return kErrStreamBadData;
  const bool hasBody = rq->body != nullptr && rq->bodyLength != 0;
  char* url = nullptr;
  // User name and password are taken out of the URL so that they do not travel in the request
  // line. The stripped copy belongs to this function and must be disposed of on each way out.
  if (LMSErr err = RTSPStripUserInfo(rq->url, uint32_t(strnlen(rq->url, kRTSPHeadLimit)), &url, nullptr)) return err;
  if (!IsRequestLineText(url)) {
    LMSDisposePtr(url);
    return kErrStreamBadData;
  }
  // Taken only after the checks, so a refused request uses up no number. The first request gets 1,
  // since the engine starts cleared; TakeReply treats 0 as no CSeq. The caller reads the number
  // back from its request record.
  const uint32_t cseq = ++e->cseq;
  rq->cseq = cseq;
  TextBuf text;
  TextBuf_InitText(0, &text);
  const std::string line = std::string(methodText) + " " + url + " RTSP/1.0\r\n";
  LMSDisposePtr(url);
  LMSErr err = TextBuf_AppendText(&text, line.data(), uint32_t(line.size()));
  // The order matters: request line, header lines, one empty line, then the body. Each step runs
  // only if those before it succeeded, so an incomplete request is never sent.
  if (err == kErrNone) err = WriteHeaderLine(&text, "CSeq", std::to_string(cseq).c_str());
  if (err == kErrNone && rq->headersLength) err = TextBuf_AppendText(&text, rq->headers, rq->headersLength);
  if (err == kErrNone && hasBody) err = WriteHeaderLine(&text, "Content-Length", std::to_string(rq->bodyLength).c_str());
  if (err == kErrNone) err = TextBuf_AppendText(&text, "\r\n", 2);
  if (err == kErrNone && hasBody) err = TextBuf_AppendText(&text, rq->body, rq->bodyLength);
  if (err == kErrNone) err = TextBuf_Lock(&text);
  if (err == kErrNone) {
    MsgBlock* block = MsgBlock_New(TextBuf_TextLength(&text));
    if (block == nullptr) {
      err = kErrMemFull;
    } else {
      std::memcpy(block->wptr, TextBuf_Data(&text), TextBuf_TextLength(&text));
      block->wptr += TextBuf_TextLength(&text);
    }
    // Reached with or without a block, so the lock is always balanced before the text is disposed
    // of.
    TextBuf_Unlock(&text);
    if (block) err = LMSErr(LMSSendToPeer(e->holder.endpoint, block));
  }
  TextBuf_Dispose(&text);
  // A request that could not be sent gets no entry, as no reply will come for it. On a dead engine
  // the list is about to be freed.
  if (err != kErrNone || e->dead) return err;
  return AppendPending(e, RTSPPendingRequest{cseq, method, rq->handler, rq->handlerRefcon});
}

// Shared by the get and set calls, which differ only in the code. The request record is on the
// stack and lasts only for the call.
LMSErr SendInfoRequest(RTSPEngine* e, uint32_t code, uint32_t key, uintptr_t value) {
  if (e->holder.endpoint == 0) return kErrStreamUnsupported;
  EndpointInfoRequest request{key, value};
  return LMSErr(LMSSendControlToPeer(e->holder.endpoint, code, reinterpret_cast<uintptr_t>(&request), sizeof request));
}

}  // namespace

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------
LMSErr RTSPEngine_New(RTSPEngine** outEngine) {
  if (outEngine == nullptr) return kErrParam;
  *outEngine = nullptr;
  LMSErr err = kErrNone;
  auto* e = reinterpret_cast<RTSPEngine*>(LMSNewPtr(sizeof(RTSPEngine), kLMSAllocClear, &err));
  if (e == nullptr) return err ? err : LMSErr(kErrMemFull);
  // Both holders are put into their empty state before the first step that can fail, because Free
  // closes them.
  NetHolder_Clear(&e->holder);
  NetHolder_Clear(&e->retired);
  err = TextBuf_InitText(0, &e->receive);
  if (err == kErrNone) err = DynArray_Init(&e->pending, sizeof(RTSPPendingRequest), 0);
  if (err != kErrNone) {
    Free(e);
    return err;
  }
  *outEngine = e;
  return kErrNone;
}

void RTSPEngine_Dispose(RTSPEngine* e) {
  // A second dispose from inside a call does nothing; the first has already arranged for Leave to
  // free the engine.
  if (e == nullptr || e->dead) return;
  if (e->depth > 0) {
    e->dead = 1;
    e->proc = nullptr;
    return;
  }
  Free(e);
}

// May be changed at any time, and a null procedure silences the events. Requests with their own
// handler are not affected.
LMSErr RTSPEngine_SetEventProc(RTSPEngine* e, RTSPEventProc proc, uintptr_t refcon) {
  if (e == nullptr) return kErrParam;
  e->proc = proc;
  e->refcon = refcon;
  return kErrNone;
}

// The configuration is copied, so the caller's record may go away. It takes effect at the next
// connect and, once set, applies to every later one.
LMSErr RTSPEngine_SetTransportConfig(RTSPEngine* e, const RTSPTransportConfig* config) {
  if (e == nullptr || config == nullptr) return kErrParam;
  e->forced = 1;
  e->forcedConfig = *config;
  return kErrNone;
}

// Only the pointer is kept, so the log must outlive its use here. The network component gets it at
// the next connect.
LMSErr RTSPEngine_SetLogRef(RTSPEngine* e, LogRef* log) {
  if (e == nullptr) return kErrParam;
  e->log = log;
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------
LMSErr RTSPEngine_Connect(RTSPEngine* e, const char* url, uint32_t flags) {
  if (e == nullptr || url == nullptr) return kErrParam;
  if (e->dead) return kErrStreamState;
  Enter(e);
  const LMSErr err = ConnectInner(e, url, flags);
  Leave(e);
  return err;
}

// Only asks the component to close; the endpoint stays open so that the next connect can use it
// again. The flags are cleared first, even when there is nothing to close.
LMSErr RTSPEngine_Disconnect(RTSPEngine* e) {
  if (e == nullptr) return kErrParam;
  e->opened = e->connected = 0;
  if (e->holder.endpoint == 0 || e->dead) return kErrNone;
  Enter(e);
  const LMSErr err = LMSErr(LMSSendControlToPeer(e->holder.endpoint, kNetRequestClose, 0, 0));
  Leave(e);
  return err;
}

// Bracketed like the other calls, so that an event raised while the holder runs may dispose of the
// engine.
LMSErr NetConnection_Idle(RTSPEngine* e) {
  if (e == nullptr || e->dead) return kErrNone;
  Enter(e);
  NetHolder_Idle(&e->holder);
  Leave(e);
  return kErrNone;
}

LMSErr RTSPEngine_GetNetInfo(RTSPEngine* e, uint32_t key, uintptr_t value) {
  if (e == nullptr) return kErrParam;
  if (e->dead) return kErrStreamUnsupported;
  Enter(e);
  const LMSErr err = SendInfoRequest(e, kEndpointGetInfoRequest, key, value);
  Leave(e);
  return err;
}

LMSErr RTSPEngine_SetNetInfo(RTSPEngine* e, uint32_t key, uintptr_t value) {
  if (e == nullptr) return kErrParam;
  if (e->dead) return kErrStreamUnsupported;
  Enter(e);
  const LMSErr err = SendInfoRequest(e, kEndpointSetInfoRequest, key, value);
  Leave(e);
  return err;
}

LMSErr RTSPEngine_GetNetDiagnostics(RTSPEngine* e, void* value) {
  if (e == nullptr) return kErrParam;
  if (e->dead || e->holder.endpoint == 0) return kErrStreamUnsupported;
  Enter(e);
  RTSPPropertyRequest request{FCC("netw"), FCC("ntdg"), 4, value, 0};
  const LMSErr err = LMSErr(LMSSendControlToPeer(e->holder.endpoint, kRTSPPropertyRequest,
                                                 reinterpret_cast<uintptr_t>(&request), sizeof request));
  Leave(e);
  return err;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------
LMSErr RTSPEngine_SendRequest(RTSPEngine* e, FourCC method, RTSPRequestInfo* request) {
  if (e == nullptr) return kErrParam;
  if (e->dead) return kErrStreamState;
  Enter(e);
  const LMSErr err = SendRequestInner(e, method, request);
  Leave(e);
  return err;
}

// Takes over the chain on every path, failures included; the caller must not free or reuse it
// afterwards.
LMSErr RTSPEngine_SendInterleaved(RTSPEngine* e, uint8_t channel, MsgBlock* chain) {
  if (e == nullptr) {
    MsgBlock_FreeChain(chain);
    return kErrParam;
  }
  // Without a connection the data is dropped and no error returned, so a sender need not track the
  // connection's state.
  if (e->holder.endpoint == 0 || e->dead) {
    MsgBlock_FreeChain(chain);
    return kErrNone;
  }
  const uint32_t length = MsgBlock_ChainLength(chain);
  if (length > kRTSPInterleavedMax) {
    MsgBlock_FreeChain(chain);
    return kErrStreamBadData;
  }
  MsgBlock* header = MsgBlock_New(kFrameHeader);
  if (header == nullptr) {
    MsgBlock_FreeChain(chain);
    return kErrMemFull;
  }
  header->wptr[0] = '$';
  header->wptr[1] = channel;
  // A payload of 1000 bytes, 0x03E8, is written as 03 E8. The length check above comes first
  // because only the low 16 bits fit here.
  header->wptr[2] = uint8_t(length >> 8);
  header->wptr[3] = uint8_t(length);
  header->wptr += kFrameHeader;
  // The header goes in front as a block of its own, so the payload is not copied.
  header->cont = chain;
  Enter(e);
  const LMSErr err = LMSErr(LMSSendToPeer(e->holder.endpoint, header));
  Leave(e);
  return err;
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------
LMSErr RTSPEngine_ReceiveData(RTSPEngine* e, MsgBlock* chain) {
  if (e == nullptr) {
    MsgBlock_FreeChain(chain);
    return kErrParam;
  }
  if (e->dead || e->gaveUp || chain == nullptr) {
    MsgBlock_FreeChain(chain);
    return kErrNone;
  }
  if (e->receiving) {
    // The loop is under way further up the stack: it takes this next.
    MsgBlock** tail = &e->deferred;
    while (*tail) tail = &(*tail)->next;
    // The chain becomes the end of the queue, so a leftover link must not lead on to others.
    chain->next = nullptr;
    *tail = chain;
    return kErrNone;
  }
  Enter(e);
  e->receiving = 1;
  LMSErr err = Absorb(e, chain);
  // Alternates between cutting up the buffer and adding the next queued chain. If a handler for
  // chain A lets chain B arrive, B is queued and handled here after A, in stream order and without
  // recursion.
  while (err == kErrNone && !e->dead) {
    err = ProcessBuffer(e);
    if (err != kErrNone || e->dead || e->deferred == nullptr) break;
    MsgBlock* next = e->deferred;
    // Unlinked before Absorb, which frees the chain.
    e->deferred = next->next;
    next->next = nullptr;
    err = Absorb(e, next);
  }
  e->receiving = 0;
  Leave(e);
  return err;
}

LMSErr RTSPEngine_NetworkMessage(RTSPEngine* e, int32_t code, const void* data) {
  if (e == nullptr) return kErrParam;
  if (e->dead) return kErrNone;
  switch (code) {
    case kNetMsgOpened:
    case kNetMsgConnected: {
      const auto* m = static_cast<const NetOpenedMessage*>(data);
      const int32_t error = m ? m->error : 0;
      Enter(e);
      if (error != 0) {
        // Tells ConnectInner, if its open request is still on the stack, that the event carries
        // the result.
        if (e->connecting) e->connectReported = 1;
        // For this event the error travels in the parameter and not in the error argument. Going
        // through intptr_t keeps a negative code negative when it is cast back.
        Emit(e, 0, kRTSPEventConnectDone, uintptr_t(intptr_t(error)));
      } else {
        (code == kNetMsgOpened ? e->opened : e->connected) = 1;
        // The two messages may come in either order; success is reported only when both have
        // arrived.
        if (e->opened && e->connected) {
          if (e->connecting) e->connectReported = 1;
          Emit(e, 0, kRTSPEventConnectDone, 0);
        }
      }
      Leave(e);
      return kErrNone;
    }
    case kNetMsgClosed:
      Enter(e);
      Emit(e, 0, kRTSPEventTerminated, 0);
      Leave(e);
      return kErrNone;
    case kNetMsgError: {
      const auto* m = static_cast<const NetErrorMessage*>(data);
      Enter(e);
      // The reason is passed on as a pointer into the message and should be read during the event.
      Emit(e, m ? m->error : 0, kRTSPEventError, m ? reinterpret_cast<uintptr_t>(m->reason) : 0);
      Leave(e);
      return kErrNone;
    }
    default: return kErrStreamUnsupported;
  }
}

// The network component's callback, with the engine as refcon. notHandled is cleared only for what
// the engine takes, so other selectors and unknown messages remain marked as the caller left them.
ComponentResult RTSPEngine_NetworkProc(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon) {
  auto* e = reinterpret_cast<RTSPEngine*>(refcon);
  if (p == nullptr || e == nullptr) return kErrParam;
  if (p->selector == kStreamRcvDataSelect) {
    *notHandled = 0;
    // The chain has been taken over whatever the result, so the component is told 0 and has
    // nothing to free or send again.
    RTSPEngine_ReceiveData(e, reinterpret_cast<MsgBlock*>(p->param1));
    return 0;
  }
  if (p->selector == kStreamRcvControlSelect) {
    const LMSErr r = RTSPEngine_NetworkMessage(e, int32_t(p->param1), reinterpret_cast<const void*>(p->param2));
    if (r != kErrStreamUnsupported) *notHandled = 0;
    return r;
  }
  return kComponentSelectorNotImplemented;
}

/*
 * Runs the RTSP side of playing RTP streams: it picks streams from a description, has SETUP
 * requests sent for them and feeds the replies to a receive conductor, the delegate that does the
 * receiving. Media_Initialize walks the description and asks the client for streams, which
 * Media_NewStream records in a list and passes down. The client starts SETUP through
 * Media_SetInfo; the first stream goes alone, the rest follow its reply, and PLAY replies then
 * give the start points. In interleaved mode packets travel through HolderProc to the client and
 * through ServerPacket back to the receivers. The stream list, phase, session id and base URL are
 * shared by all these steps.
 */
#include "control/rtp_media_conductor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/rtp_rcv_stream.h"
#include "control/rtsp_headers.h"
#include "core/atom_helpers.h"
#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_buf.h"
#include "core/text_protocol.h"
#include "core/time_arith.h"
#include "core/url_text.h"
#include "net/base_stream.h"
#include "net/net_records.h"

namespace {

using G = RTPMediaCondGlobals;
using S = MediaCondStream;

constexpr FourCC kStreamAtom = FCC("mstr");
constexpr FourCC kStreamHeaderAtom = FCC("mshd");
constexpr FourCC kControlAtom = FCC("stid");
constexpr FourCC kDurationAtom = FCC("dura");
constexpr FourCC kMetaAtom = FCC("meta");
constexpr FourCC kBufferAtom = FCC("bufr");
constexpr FourCC kRemoteDataAtom = FCC("rmda");
constexpr FourCC kGroupAtom = FCC("rmag");
constexpr FourCC kRateAtom = FCC("rmdr");
constexpr FourCC kRTPStreamType = FCC("rtp ");
// Bytes that come before the connection descriptor in a stream's transport atom. ReadStream skips
// them to reach the descriptor.
constexpr uint32_t kTransportHeadSize = 8;
// Upper limit in bytes for the base URL, the user agent and the control atom. The two setters scan
// one byte further, so a text of 4096 is taken and one of 4097 refused. In the control atom a
// closing zero counts too.
constexpr size_t kMaxTextLength = 4096;
constexpr const char* kAnySourceKey = "lms_allow_any_source";
constexpr uint32_t kNetMsgOpenedCode = 41;
constexpr uint32_t kNetMsgConnectedCode = 43;
constexpr uint32_t kNetRequestOpenCode = 42;
constexpr uint32_t kNetRequestCloseCode = 46;

// ---- texts ------------------------------------------------------------------------------------

char* CopyText(const char* text, size_t length) {
  LMSErr err = 0;
  // One byte is added for the terminator, so an empty text still gets a real block and null can
  // only mean that the allocation failed. The caller owns the result and releases it with
  // FreeText.
  Ptr p = LMSNewPtr(uint32_t(length + 1), kLMSAllocClear, &err);
  if (p == nullptr) return nullptr;
  if (length > 0) std::memcpy(p, text, length);
  p[length] = '\0';
  return p;
}
// Takes the address of the field so that it ends up null. A second call is then harmless, and
// tests such as controlURL == nullptr keep their meaning.
void FreeText(char** text) {
  if (*text != nullptr) LMSDisposePtr(*text);
  *text = nullptr;
}
// Refuses space, control characters and DEL, and an empty text as well. This keeps line breaks out
// of a control text that later becomes part of a request URL. Bytes from 0x80 up pass.
bool Printable(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (uint8_t(text[i]) < 0x21 || uint8_t(text[i]) == 0x7F) return false;
  return length > 0;
}

// ---- streams ------------------------------------------------------------------------------------

uint32_t Count(const G* g) { return g->streams.count; }
// Positions run from 1 to Count. The list stores pointers, so the result is the stream record
// itself, not a copy.
S* At(const G* g, uint32_t index) {
  S* s = nullptr;
  return DynArray_GetElement(&g->streams, index, &s) ? s : nullptr;
}
S* ById(const G* g, uint32_t id) {
  for (uint32_t i = 1; i <= Count(g); ++i)
    if (S* s = At(g, i); s != nullptr && s->streamId == id) return s;
  return nullptr;
}

// Also used for a stream whose construction failed partway, so fields may still be zero. The
// record must not be in the list any more when this is called.
void FreeStream(S* s) {
  if (s == nullptr) return;
  NetHolder_Close(&s->holder);
  FreeText(&s->control);
  FreeText(&s->controlURL);
  if (s->transport != nullptr) LMSDisposePtr(reinterpret_cast<Ptr>(s->transport));
  LMSDisposePtr(reinterpret_cast<Ptr>(s));
}

// The pointer leaves the list before the record is freed, so no lookup can return a dead stream.
// The caller must not use s afterwards.
void RemoveStream(G* g, S* s) {
  for (uint32_t i = 1; i <= Count(g); ++i)
    if (At(g, i) == s) {
      DynArray_Remove(&g->streams, i);
      break;
    }
  FreeStream(s);
}

// Called when a stream is made and again when the base URL changes, so whichever of the two texts
// comes last produces the URL. While one is absent the result is success with a null controlURL,
// which Compose refuses later.
LMSErr ResolveControl(G* g, S* s) {
  FreeText(&s->controlURL);
  if (g->baseURL == nullptr || s->control == nullptr) return kErrNone;
  // In RTSP a control of "*" stands for the base URL itself, so it is copied and not resolved as a
  // relative path.
  if (std::strcmp(s->control, "*") == 0) {
    s->controlURL = CopyText(g->baseURL, std::strlen(g->baseURL));
    return s->controlURL != nullptr ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  }
  return ResolveRelativeURL(g->baseURL, s->control, 0, &s->controlURL);
}

// ---- notifications ----------------------------------------------------------------------------

void Notify(G* g, int32_t error, FourCC code, void* param) {
  ConductorNotify(g->h.delegate, g->proc, g->refcon, error, code, param);
}
// Goes straight to the client's proc and returns its answer, which Describe and HolderProc act on.
// With no proc set the answer is 0, which they take as success.
int32_t Call(G* g, int32_t error, FourCC code, void* param) {
  return g->proc != nullptr ? g->proc(error, code, param, g->refcon) : 0;
}

// ---- composing SETUP ----------------------------------------------------------------------------

LMSErr Compose(G* g, S* s);

// Writes the header lines of one SETUP into buf. The first failure ends the work, and Compose then
// drops the half-written text without sending it.
LMSErr ComposeHeaders(G* g, S* s, TextBuf* buf) {
  if (g->interleaved) {
    char transport[96];
    // Each stream asks for its own pair of channels, worked out from its index: index 0 asks for
    // 0-1, index 3 for 6-7. The pairs cannot overlap as long as no index is used twice.
    std::snprintf(transport, sizeof transport, "RTP/AVP/TCP;unicast;interleaved=%u-%u", unsigned(2 * s->index),
                  unsigned(2 * s->index + 1));
    if (LMSErr err = WriteHeaderLine(buf, "Transport", transport)) return err;
    if (LMSErr err = WriteHeaderLine(buf, "x-dynamic-rate", "1")) return err;
  } else {
    uint16_t port = 0;
    // The receive conductor knows the local port. If it cannot tell, the SETUP is given up,
    // because the server would have nowhere to send. A port of 6970 is offered together with 6971.
    const ComponentResult r = ConductorGetInfo(g->h.delegate, s->streamId, kRcvInfoLocalPort, &port);
    if (r != 0) return LMSErr(r);
    if (LMSErr err = AddTransportHeader(buf, "RTP/AVP;unicast", port, port + 1)) return err;
    // Offered over UDP only, since TCP resends lost data by itself. StreamReply switches it on
    // only if the server answers with the same "our-retransmit" token.
    if (g->retransmitOffered) {
      if (LMSErr err = WriteHeaderLine(buf, "x-retransmit", "our-retransmit")) return err;
      if (LMSErr err = WriteHeaderLine(buf, "x-dynamic-rate", "1")) return err;
    }
  }
  uint32_t lateMs = 0;
  // The tolerance is optional: if the receive conductor has no value, the header is left out. The
  // value is in milliseconds and the header in seconds, so 2500 is formatted as two and a half.
  if (ConductorGetInfo(g->h.delegate, s->streamId, FCC("rmpd"), &lateMs) == 0) {
    char seconds[kRTSPSecondsTextSize];
    RTSPFormatSeconds(double(lateMs) / 1000.0, seconds);
    const std::string option = std::string("late-tolerance=") + seconds;
    if (LMSErr err = WriteHeaderLine(buf, "x-transport-options", option.c_str())) return err;
  }
  // Absent in the first SETUP and known once a reply has brought it. Repeating it places the later
  // streams in the same session.
  if (g->sessionID != nullptr)
    if (LMSErr err = WriteHeaderLine(buf, "Session", g->sessionID)) return err;
  if (g->userAgent != nullptr)
    if (LMSErr err = WriteHeaderLine(buf, "User-Agent", g->userAgent)) return err;
  return kErrNone;
}

// Sends the SETUP of one stream or puts it off. A stream that is not ready gets state 1, and Relay
// calls here again when it becomes ready. State 2 means that the request has gone to the client,
// state 4 that its reply has been handled.
LMSErr Compose(G* g, S* s) {
  if (!s->ready) {
    s->state = 1;
    return kErrNone;
  }
  if (s->controlURL == nullptr) return kErrStreamBadData;  // no base URL yet
  TextBuf buf{};
  if (LMSErr err = TextBuf_InitText(0, &buf)) return err;
  LMSErr err = ComposeHeaders(g, s, &buf);
  if (err == kErrNone) err = TextBuf_Lock(&buf);
  if (err == kErrNone) {
    // Kept aside because the client may dispose of the stream inside Notify. After that call s is
    // not touched, and the stream is found again by this id.
    const uint32_t streamId = s->streamId;
    s->state = 2;
    MediaCondSendRequest send{};
    send.method = kRTSPMethodSetup;
    // The URL belongs to the stream and the headers to buf, which is disposed of below. The client
    // must have sent or copied both by the time the notification returns.
    send.request.url = s->controlURL;
    send.request.headers = TextBuf_Data(&buf);
    send.request.headersLength = TextBuf_TextLength(&buf);
    send.request.handler = &RTPMediaCond_SetupReplyProc;
    send.request.handlerRefcon = g->h.self;  // looked up again when the reply comes
    Notify(g, 0, kMediaCondNoteSendRequest, &send);
    // The number the client gave the request is read back from send. SetupReply uses it to find
    // the stream that a reply belongs to.
    if (S* now = ById(g, streamId)) now->setupCSeq = send.request.cseq;
    TextBuf_Unlock(&buf);
  }
  // Reached on success and on failure alike once the buffer exists; err still holds the first
  // failure from composing or locking.
  TextBuf_Dispose(&buf);
  return err;
}

// Works in two rounds, because the first reply brings the session id that the other requests must
// carry. With three streams, the first call sends SETUP for stream 1, and the call made from its
// reply sends those for 2 and 3. An empty list is refused in the first round.
LMSErr SendSetups(G* g) {
  if (g->phase == 0) {
    if (Count(g) == 0) return kErrParam;
    g->phase = 1;
    return Compose(g, At(g, 1));
  }
  g->phase = 2;
  for (uint32_t i = 2; i <= Count(g); ++i)
    if (LMSErr err = Compose(g, At(g, i))) return err;
  return kErrNone;
}

// ---- the SETUP reply --------------------------------------------------------------------------

std::string HostOf(const char* url) {
  // A missing URL and one that cannot be split both give an empty string. ServerTransport refuses
  // that as a host, while ChooseAlternates turns it into a null pointer.
  if (url == nullptr) return {};
  const char* host = nullptr;
  uint32_t length = 0;
  uint16_t port = 0;
  uint32_t reserved = 0;
  if (!SplitURL(url, uint32_t(std::strlen(url)), &host, &length, &port, &reserved)) return {};
  return std::string(host, length);
}

// The source a reply names, when it may be used: it names the server the
// base URL names (as a literal address), or any source is allowed.
std::string AcceptedSource(G* g, const char* source) {
  const std::string host = HostOf(g->baseURL);
  if (source == nullptr) return host;
  // With this preference set the source is taken as it stands and may also be a name, since the
  // comparison below is passed over.
  if (GetBooleanPrefOrFalse(kAnySourceKey)) return source;
  uint32_t named = 0, server = 0;
  // The two are compared as numbers, not as text, and both must be IPv4 literals. If the base URL
  // gives a host name, the comparison fails even when the source is that server's own address, and
  // the name from the base URL is used.
  if (ParseIPv4(source, uint32_t(std::strlen(source)), &named) &&
      ParseIPv4(host.c_str(), uint32_t(host.size()), &server) && named == server)
    return source;
  if (g->hasLog)
    LogRef_Printf(&g->log, "$%.8x SETUP reply names source %s, not the server; using %s", unsigned(g->h.self), source,
                  host.c_str());
  return host;
}

// The remote transport of a stream: its own descriptor (or one made from
// the base URL, as 'udp '), aimed at host and port.
LMSErr ServerTransport(G* g, const S* s, const std::string& host, uint16_t port, std::vector<uint8_t>* out) {
  std::vector<uint8_t> base;
  if (s->transport != nullptr) {
    const uint32_t total = NetInitInfo_TotalSize(s->transport, sizeof(NetInitInfoHead));
    base.assign(s->transport, s->transport + std::max<uint32_t>(total, sizeof(NetInitInfo)));
  } else {
    if (g->baseURL == nullptr) return kErrStreamBadData;
    NetInitInfoHead* made = nullptr;
    uint32_t kinds = 0;
    const LMSErr err = MakeConnectionInfo(g->baseURL, kConnectionMayUseProxy, &made, &kinds, nullptr);
    if (err != kErrNone || made == nullptr) return kErrStreamBadData;
    const uint32_t total = made->totalSize;
    const auto* bytes = reinterpret_cast<const uint8_t*>(made);
    base.assign(bytes, bytes + std::max<uint32_t>(total, sizeof(NetInitInfo)));
    LMSDisposePtr(reinterpret_cast<Ptr>(made));
    auto* info = reinterpret_cast<NetInitInfo*>(base.data());
    // The descriptor was made from the base URL, which describes the RTSP connection, while the
    // media runs over UDP. The head and both addresses change type together so that they agree.
    info->head.type = kNetTypeUDP;
    info->local.type = kNetTypeUDP;
    info->remote.type = kNetTypeUDP;
  }
  // The host becomes the name inside the address; one byte of the space for it is left for the
  // terminator.
  if (host.empty() || host.size() > kNetMaxNameUDP - 1) return kErrStreamBadData;
  // The remote address ends the record and holds the name, so the total depends on the length of
  // the host. It never falls below the fixed struct, and unused bytes stay zero.
  const size_t size = kNetInitInfoRemoteOffset + NetAddress_SizeForName(host.c_str());
  out->assign(std::max(size, sizeof(NetInitInfo)), 0);
  // Only the part before the remote address is carried over. The total size copied with it belongs
  // to the old record, so it is set again below.
  std::memcpy(out->data(), base.data(), kNetInitInfoRemoteOffset);
  auto* info = reinterpret_cast<NetInitInfo*>(out->data());
  info->head.totalSize = uint32_t(out->size());
  if (NetAddress_Set(&info->remote, out->size() - kNetInitInfoRemoteOffset, kNetTypeUDP, port, 0, host.c_str()))
    return kErrStreamBadData;
  return kErrNone;
}

// The value inside the reply has a length but no terminator, so it is copied into a string. When
// the header is not found, out is left as it was.
bool HeaderValue(const RTSPResponseInfo* r, const char* name, std::string* out) {
  uint32_t length = 0;
  const char* v = FindHeader(r->headers, r->headersLength, name, &length);
  if (v == nullptr) return false;
  out->assign(v, length);
  return true;
}

// Decides from a SETUP reply whether an instant start is still possible. A missing x-dynamic-rate
// header, a long round trip or a rate of zero ends it: the wait record is reset with the reason,
// the receive buffer is set from its wait time and the client is told. A header that cannot be
// parsed changes nothing.
void InstantOnFallBack(G* g, const RTSPResponseInfo* r) {
  WaitTimeRecord* w = g->waitTime;
  if (w == nullptr || w->kind != kWaitKindInstantOn) return;
  FourCC reason = 0;
  std::string rate;
  if (!HeaderValue(r, "x-dynamic-rate", &rate)) {
    reason = kWaitReasonNoDynamicRate;
  } else {
    RTSPDynamicRateInfo info{};
    if (ParseDynamicRateHeader(rate.data(), uint32_t(rate.size()), &info) != kErrNone) return;
    if ((info.flags & kDynamicRateHasRTT) != 0) {
      // The field is signed, so larger header values are capped and cannot turn negative. A round
      // trip of 399 keeps the instant start, 400 ends it, and that reason then takes precedence
      // over a zero rate.
      w->roundTripMs = int32_t(std::min<uint32_t>(info.roundTripTime, INT32_MAX));
      if (info.roundTripTime >= 400) reason = kWaitReasonRoundTrip;
    }
    if (reason == 0 && (info.flags & kDynamicRateHasRate) != 0 && info.rate == 0) reason = kWaitReasonRateZero;
  }
  if (reason == 0) return;
  InitWaitTimeRecord(w, 0, reason);
  // Read after the reset, so this is the wait the reset left behind. Milliseconds become 16.16
  // fixed-point seconds: 1500 gives 0x18000, and a negative wait counts as 0.
  Fixed seconds = Fixed(ConvertTimeValue(uint32_t(std::max(w->waitMs, 0)), 1000, 0x10000));
  ConductorSetInfo(g->h.delegate, 0, kRcvInfoBuffer, &seconds);
  Notify(g, 0, FCC("smdc"), nullptr);
}

LMSErr StreamReply(G* g, S* s, const RTSPResponseInfo* r) {
  // Set before anything can fail, so a stream whose reply could not be used still counts as
  // answered when SetupReply checks whether all streams are done.
  s->state = 4;
  const uint32_t streamId = s->streamId;
  RTSPTransportInfo t{};
  if (LMSErr err = ParseTransportHeader(r->headers, r->headersLength, &t)) return err;
  LMSErr result = kErrNone;
  const bool hasSource = (t.flags & kTransportHasSource) != 0 && t.source != nullptr && !g->interleaved;
  // The request asked for UDP, so an answer that names TCP holds no UDP address to pass on.
  const bool skip = !g->interleaved && t.lowerTransport == kNetTypeTCP;
  // A server port alone is enough, because AcceptedSource then supplies the host of the base URL.
  // With neither source nor port the receive conductor is told no address.
  if (!skip && (hasSource || t.serverPort != 0)) {
    const std::string host = AcceptedSource(g, hasSource ? t.source : nullptr);
    std::vector<uint8_t> remote;
    result = ServerTransport(g, s, host, t.serverPort, &remote);
    if (result == kErrNone)
      result = LMSErr(ConductorMapFanOutResult(ConductorSetInfo(g->h.delegate, streamId, kRcvInfoServerAddress,
                                                                remote.data())));
  }
  // The server has the last word on the channels and may name others than those offered.
  // ServerPacket and HolderProc route by these values, not by the index.
  if ((t.flags & kTransportHasInterleaved) != 0) {
    s->firstChannel = t.firstChannel;
    s->channelCount = t.channelCount;
  }
  // Placed before the returns below, so each of them leaves nothing of t behind. The host taken
  // from it already lives on as a copy.
  RTSPTransportInfo_Dispose(&t);
  if (result != kErrNone) return result;
  std::string retransmit;
  if (g->retransmitOffered && HeaderValue(r, "x-retransmit", &retransmit)) {
    // Parameters may follow the token after a semicolon. Without one, find gives npos and substr
    // keeps the whole value.
    const size_t semicolon = retransmit.find(';');
    std::string first = retransmit.substr(0, semicolon);
    while (!first.empty() && first.back() == ' ') first.pop_back();
    if (first == "our-retransmit") {
      uint32_t on[2] = {1, 1};
      const ComponentResult e = ConductorSetInfo(g->h.delegate, streamId, FCC("rrxt"), on);
      // A receive conductor that does not know this setting is no reason to fail the SETUP; other
      // errors are.
      if (!ConductorIsUnsupportedResult(e) && e != 0) return LMSErr(e);
      g->retransmitAccepted = 1;
      const char* v = nullptr;
      uint32_t vlen = 0;
      // At most nine digits are taken, which keeps the number below 1,000,000,000 and the sum
      // within 32 bits. For "60" the loop goes from 6 to 6 * 10 + 0. Any other value is ignored
      // and no timeout is set.
      if (FindTokenValue(retransmit.data(), uint32_t(retransmit.size()), "acktimeout", ';', &v, &vlen) && vlen > 0 &&
          vlen <= 9 && std::all_of(v, v + vlen, [](char c) { return c >= '0' && c <= '9'; })) {
        uint32_t ms = 0;
        for (uint32_t i = 0; i < vlen; ++i) ms = ms * 10 + uint32_t(v[i] - '0');
        ConductorSetInfo(g->h.delegate, streamId, FCC("rakt"), &ms);
      }
    }
  }
  InstantOnFallBack(g, r);
  // Acceptance is remembered for the whole conductor, so once one stream has it, the replies of
  // later streams set the flag too.
  if (g->waitTime != nullptr) g->waitTime->flags |= kWaitFlagSetUp | (g->retransmitAccepted ? kWaitFlagRetransmit : 0);
  return kErrNone;
}

// Reached both through Media_SetInfo and through RTPMediaCond_SetupReplyProc. The client hears of
// the reply whether or not it matched a stream, and only then is the next step chosen: finished,
// or on to the remaining SETUPs.
LMSErr SetupReply(G* g, const RTSPResponseInfo* r) {
  if (r == nullptr) return kErrParam;
  LMSErr result = kErrNone;
  if (IsErrorStatus(r->status)) {
    // Going back to phase 0 lets a later request for SETUP begin again with the first stream.
    g->phase = 0;
  } else {
    // Only the first session id is kept. Later replies belong to the same session and are not read
    // for it.
    if (g->sessionID == nullptr) ParseSessionHeader(r->headers, r->headersLength, &g->sessionID, nullptr);
    for (uint32_t i = 1; i <= Count(g); ++i) {
      S* s = At(g, i);
      // A handled stream has moved on to state 4, so the same reply delivered twice does not
      // change the stream a second time.
      if (s != nullptr && s->state == 2 && s->setupCSeq == r->cseq) {
        result = StreamReply(g, s, r);
        break;
      }
    }
  }
  Notify(g, int32_t(r->status), kMediaCondNoteSetupReply, const_cast<RTSPResponseInfo*>(r));
  bool all = true;
  for (uint32_t i = 1; i <= Count(g); ++i)
    if (S* s = At(g, i); s == nullptr || s->state != 4) all = false;
  // With a single stream this already holds at the first reply: the phase goes from 1 to 3 and
  // there is no second round. The check comes after Notify because the client may have changed the
  // list in it.
  if (all) {
    g->phase = 3;
    Notify(g, 0, kMediaCondNoteAllSetUp, nullptr);
  } else if (!IsErrorStatus(r->status) && g->phase == 1) {
    // Phase 1 means that only the first stream has been asked for, so the others follow now.
    // SendSetups moves to phase 2, which keeps later replies from coming here. An error from
    // handling the reply takes precedence over one from sending.
    if (LMSErr err = SendSetups(g); err != kErrNone && result == kErrNone) result = err;
  }
  return result;
}

// ---- the PLAY reply ---------------------------------------------------------------------------

S* StreamForEntry(G* g, const RTPInfoEntry& e) {
  const std::string url(e.url, e.urlLength);
  // A colon marks an absolute URL, which must equal the resolved control URL exactly. Anything
  // else is compared with the raw control text.
  const bool absolute = url.find(':') != std::string::npos;
  for (uint32_t i = 1; i <= Count(g); ++i) {
    S* s = At(g, i);
    if (s == nullptr) continue;
    if (absolute) {
      if (s->controlURL != nullptr && url == s->controlURL) return s;
    } else if (s->control != nullptr) {
      const std::string control = s->control;
      // A relative entry need only match the end of the control text: "trackID=2" finds a stream
      // whose control is "media/trackID=2". If several match, the first in the list is taken.
      if (control.size() >= url.size() ? control.compare(control.size() - url.size(), url.size(), url) == 0
                                       : control == url)
        return s;
    }
  }
  return nullptr;
}

// The number itself travels in the pointer argument, not the address of a variable. An unsupported
// key counts as success, so a receiver without that setting does not make the PLAY reply fail.
LMSErr SetStreamValue(G* g, uint32_t streamId, FourCC key, uint32_t value) {
  const ComponentResult r = ConductorSetInfo(g->h.delegate, streamId, key, reinterpret_cast<void*>(uintptr_t(value)));
  return ConductorIsUnsupportedResult(r) ? LMSErr(kErrNone) : LMSErr(r);
}

// Passes the start point of each stream named in RTP-Info down to the receive conductor. A missing
// or failed reply sets nothing and is no error here, since there is no start point to read.
LMSErr PlayReply(G* g, const RTSPResponseInfo* r) {
  if (r == nullptr || IsErrorStatus(r->status)) return kErrNone;
  std::string info;
  // Media_Initialize told the receivers to wait for a time. Without the header none will come, so
  // one call with stream id 0 lifts the wait.
  if (!HeaderValue(r, "RTP-Info", &info)) return SetStreamValue(g, 0, kRcvInfoStartKind, kRcvStartNoWait);
  std::vector<uint32_t> timed;
  const char* cursor = nullptr;
  RTPInfoEntry e{};
  // The cursor starts as null and is moved on by each call. The entries point into info, so that
  // string must stay unchanged until the loop ends.
  while (NextRTPInfoEntry(info.data(), uint32_t(info.size()), &cursor, &e)) {
    S* s = StreamForEntry(g, e);
    // An entry that fits no stream is skipped, and the others still count.
    if (s == nullptr) continue;
    const uint32_t id = s->streamId;
    if (e.hasSeq)
      if (LMSErr err = SetStreamValue(g, id, kRcvInfoFirstSequence, e.seq)) return err;
    if (e.hasRTPTime) {
      if (LMSErr err = SetStreamValue(g, id, kRcvInfoRTPInfoTime, e.rtpTime)) return err;
      timed.push_back(id);
    }
    if (e.hasSSRC)
      if (LMSErr err = SetStreamValue(g, id, FCC("ssrc"), e.ssrc)) return err;
  }
  // A stream that got no time starts without one.
  for (uint32_t i = 1; i <= Count(g); ++i) {
    S* s = At(g, i);
    if (s != nullptr && std::find(timed.begin(), timed.end(), s->streamId) == timed.end())
      if (LMSErr err = SetStreamValue(g, s->streamId, kRcvInfoStartKind, kRcvStartNoWait)) return err;
  }
  return kErrNone;
}

// ---- interleaved packets -------------------------------------------------------------------------

void ServerPacket(G* g, const MediaCondPacket* p) {
  // Takes over the packet's chain: it is either sent to an endpoint or freed at the end, so the
  // caller must not use it again.
  if (p == nullptr) return;
  for (uint32_t i = 1; i <= Count(g); ++i) {
    S* s = At(g, i);
    // With firstChannel 2 and channelCount 2, channel 3 belongs to this stream and gives slot 1. A
    // stream whose reply named no channels has a count of 0 and matches nothing.
    if (s == nullptr || p->channel < s->firstChannel || p->channel >= s->firstChannel + s->channelCount) continue;
    const uint32_t slot = p->channel - s->firstChannel;
    // The range may be wider than two channels, or the endpoint not attached yet. In both cases
    // the packet falls through to be freed.
    if (slot < 2 && s->endpoints[slot] != 0) {
      LMSSendToPeer(s->endpoints[slot], p->chain);
      return;
    }
    break;
  }
  MsgBlock_FreeChain(p->chain);
}

// Instance 0 must not match, because the holder of a stream that never opened one is zero as well.
S* ByBaseStream(G* g, ComponentInstance stream) {
  for (uint32_t i = 1; i <= Count(g); ++i)
    if (S* s = At(g, i); s != nullptr && s->holder.stream == stream && stream != 0) return s;
  return nullptr;
}
// An endpoint id of 0 marks a free slot and is never found. On success slot tells which of the
// pair it was, and so which channel it uses.
S* ByEndpoint(G* g, uint32_t endpoint, uint32_t* slot) {
  for (uint32_t i = 1; i <= Count(g); ++i) {
    S* s = At(g, i);
    if (s == nullptr) continue;
    for (uint32_t k = 0; k < 2; ++k)
      if (endpoint != 0 && s->endpoints[k] == endpoint) {
        *slot = k;
        return s;
      }
  }
  return nullptr;
}

// Acts as the network stream beneath the receivers in interleaved mode, where the RTSP connection
// carries the packets. InterleavedCopy registers it with g as refcon. It clears *notHandled only
// for calls it has dealt with, which tells the caller that its own handling is not needed.
ComponentResult HolderProc(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon) {
  auto* g = reinterpret_cast<G*>(refcon);
  if (p == nullptr || g == nullptr) return kComponentSelectorNotImplemented;
  auto served = [&] {
    if (notHandled != nullptr) *notHandled = 0;
  };
  switch (p->selector) {
    case kStreamAttachEndpointSelect: {
      auto* block = reinterpret_cast<StreamAttachBlock*>(p->endpoint);
      S* s = ByBaseStream(g, p->target);
      if (block == nullptr || s == nullptr) return 0;
      // Slots fill in the order in which endpoints attach: the first gets slot 0 and thereby the
      // stream's first channel, the second gets slot 1. When both are taken a further endpoint is
      // not recorded.
      for (uint32_t& slot : s->endpoints)
        if (slot == 0) {
          slot = uint32_t(block->first);
          break;
        }
      served();
      return 0;
    }
    case kStreamRcvDataSelect: {
      served();
      auto* chain = reinterpret_cast<MsgBlock*>(p->param1);
      const auto* ep = reinterpret_cast<const LMSEndpointInfo*>(p->endpoint);
      uint32_t slot = 0;
      S* s = ep != nullptr ? ByEndpoint(g, ep->id, &slot) : nullptr;
      // Until phase 3 the replies have not settled the channels of all streams, so outgoing
      // packets are dropped and their chain freed here.
      if (g->phase < 3 || s == nullptr) {
        MsgBlock_FreeChain(chain);
        return 0;
      }
      // The reverse of the sum in ServerPacket: firstChannel 2 and slot 1 give channel 3.
      MediaCondPacket packet{s->firstChannel + slot, chain};
      Call(g, 0, kMediaCondNoteSendData, &packet);
      return 0;
    }
    case kStreamRcvControlSelect: {
      const auto* ep = reinterpret_cast<const LMSEndpointInfo*>(p->endpoint);
      const auto code = uint32_t(p->param1);
      // There is no connection of its own to open, so the request is answered at once with opened
      // and then connected, in the order a peer would see from a real one.
      if (code == kNetRequestOpenCode && ep != nullptr) {
        served();
        const uint32_t none[2] = {0, 0};
        LMSSendControlToPeer(ep->id, kNetMsgOpenedCode, reinterpret_cast<uintptr_t>(none), sizeof none);
        LMSSendControlToPeer(ep->id, kNetMsgConnectedCode, reinterpret_cast<uintptr_t>(none), sizeof none);
        return 0;
      }
      if (code == kNetRequestCloseCode) {
        served();
        return 0;
      }
      return kErrStreamUnsupported;
    }
    case kStreamSetInfoSelect:
    case kStreamGetInfoSelect: {
      // Only the client knows about the connection in use, so the question goes to it. If it
      // answers unsupported, notHandled keeps its value and the caller can tell that nobody served
      // the call.
      MediaCondNetInfo info{uint32_t(p->param1), p->param2};
      const int32_t r = Call(g, 0, p->selector == kStreamSetInfoSelect ? kMediaCondNoteSetNetInfo
                                                                         : kMediaCondNoteGetNetInfo,
                             &info);
      if (r != kErrStreamUnsupported) served();
      return r;
    }
    default:
      return kComponentSelectorNotImplemented;
  }
}

// ---- description ---------------------------------------------------------------------------------

struct Alternate {
  // The atom's id is kept and not its index, because indexes shift once a sibling has been
  // removed.
  uint32_t id;
  // 0 means that the stream belongs to no group; it has no rivals and stays in the description.
  uint16_t group;
  uint32_t rate;
};

// Leaves one stream of each group in our copy of the description, so that Describe then asks the
// client only for those. All entries are collected first and removed afterwards, since removing
// during the walk by index would skip atoms.
LMSErr ChooseAlternates(G* g) {
  HostAtomContainer c = g->description;
  std::vector<Alternate> all;
  const int32_t n = HostAtomCountChildrenOfType(c, g->pres, kStreamAtom);
  HostAtomLockContainer(c);
  // The index is passed as 16 bits, so the loop stops at 0xFFFF before it could wrap round to 0.
  for (int32_t i = 1; i <= n && i <= 0xFFFF; ++i) {
    uint32_t id = 0;
    const HostAtom mstr = HostAtomFindChildByIndex(c, g->pres, kStreamAtom, uint16_t(i), &id);
    Alternate a{id, 0, 0};
    if (const HostAtom rmda = HostAtomFindChildByIndex(c, mstr, kRemoteDataAtom, 1, nullptr); rmda != 0) {
      int32_t size = 0;
      if (Ptr d = FindChildData(c, rmda, kGroupAtom, 1, &size); d != nullptr && size >= 2) std::memcpy(&a.group, d, 2);
      if (Ptr d = FindChildData(c, rmda, kRateAtom, 1, &size); d != nullptr && size >= 4) std::memcpy(&a.rate, d, 4);
    }
    all.push_back(a);
  }
  HostAtomUnlockContainer(c);
  std::vector<uint16_t> groups;
  for (const Alternate& a : all)
    if (a.group != 0 && std::find(groups.begin(), groups.end(), a.group) == groups.end()) groups.push_back(a.group);
  if (groups.empty()) return kErrNone;
  // The estimate always answers a speed (the default one when the
  // preferences cannot be read); that is enough to choose.
  int32_t speed = 0;
  const std::string host = HostOf(g->baseURL);
  GetConnectionSpeed(host.empty() ? nullptr : host.c_str(), &speed, kSpeedTimesTen);
  std::sort(groups.begin(), groups.end());
  for (uint16_t group : groups) {
    const Alternate* within = nullptr;
    const Alternate* above = nullptr;
    const Alternate* first = nullptr;
    for (const Alternate& a : all) {
      if (a.group != group) continue;
      if (first == nullptr) first = &a;
      // Prefers the highest rate that fits the speed, then the lowest one above it. At speed 500,
      // rates 300, 450 and 800 keep 450, while 600 and 800 keep 600. If all rates are zero neither
      // pointer is set and the first entry stays.
      if (int32_t(a.rate) <= speed) {
        if (a.rate > (within ? within->rate : 0)) within = &a;
      } else if (within == nullptr && (above == nullptr || a.rate < above->rate)) {
        above = &a;
      }
    }
    const Alternate* keep = within ? within : above ? above : first;
    for (const Alternate& a : all) {
      if (a.group != group || &a == keep) continue;
      const HostAtom mstr = HostAtomFindChildByID(c, g->pres, kStreamAtom, a.id, nullptr);
      if (mstr != 0) HostAtomRemove(c, mstr);
    }
  }
  return kErrNone;
}

// The order matters: alternates are thinned out before the client is asked for streams, and the
// buffer is settled last, when the streams exist. The receive conductor must already be
// initialized, because several values are set on it here.
LMSErr Describe(G* g, const ConductorAtomData* data) {
  if (data == nullptr || data->container == nullptr) return kErrParam;
  Handle copy = nullptr;
  // A plain copy: the host keeps a container's lock outside its bytes (its
  // bytes 10 and 11 are part of the root atom's id and stay as they are).
  if (LMSErr err = HostDuplicateHandle(data->container, &copy)) return err;
  // Stored before the steps that can fail, so Media_Close frees the copy whatever happens below.
  g->description = copy;
  g->pres = data->parent;

  // Sent as it is when there is no duration atom of exactly 16 bytes: an indefinite duration in
  // the client's time scale.
  ConductorDurationNote d{0, g->timeScale, kConductorDurationIndefinite};
  HostAtomLockContainer(copy);
  int32_t size = 0;
  if (Ptr dura = FindChildData(copy, g->pres, kDurationAtom, 1, &size); dura != nullptr && size == 16)
    std::memcpy(&d, dura, sizeof d);
  HostAtomUnlockContainer(copy);
  Notify(g, 0, kConductorNoteDuration, &d);

  if (LMSErr err = ChooseAlternates(g)) return err;

  const int32_t n = HostAtomCountChildrenOfType(copy, g->pres, kStreamAtom);
  for (int32_t i = 1; i <= n && i <= 0xFFFF; ++i) {
    const HostAtom mstr = HostAtomFindChildByIndex(copy, g->pres, kStreamAtom, uint16_t(i), nullptr);
    if (mstr == 0) continue;
    ConductorAtomData atoms{copy, mstr};
    // The request and its atoms live on this stack frame, so the client must create the stream, or
    // copy what it needs, before it returns. An answer other than 0 ends the whole description.
    ConductorNewStreamRequest request{kConductorDataAtoms, &atoms, kRcvAtomDataSize, g->h.target, 0, 0};
    if (int32_t err = Call(g, 0, kConductorNoteNewStreamRequest, &request)) return LMSErr(err);
  }
  if (const HostAtom meta = HostAtomFindChildByIndex(copy, g->pres, kMetaAtom, 1, nullptr); meta != 0) {
    ConductorAtomData atoms{copy, meta};
    ConductorSetInfo(g->h.delegate, 0, FCC("meta"), &atoms);
  }
  HostAtomLockContainer(copy);
  Fixed wanted = 0;
  bool hasBuffer = false;
  if (Ptr bufr = FindChildData(copy, g->pres, kBufferAtom, 1, &size); bufr != nullptr && size == 8) {
    // The buffer time is in the second half of the 8 bytes, as fixed-point seconds.
    std::memcpy(&wanted, bufr + 4, sizeof wanted);
    hasBuffer = true;
  }
  HostAtomUnlockContainer(copy);
  if (hasBuffer) {
    Fixed current = 0;
    // The description can only raise the buffer. With 0x20000 (2 seconds) set and 0x50000 wanted,
    // 5 seconds are set and the client is told; a larger present value stays. If the present value
    // cannot be read, the wanted one is set.
    if (ConductorGetInfo(g->h.delegate, 0, kRcvInfoBuffer, &current) != 0 || current < wanted) {
      ConductorSetInfo(g->h.delegate, 0, kRcvInfoBuffer, &wanted);
      Notify(g, 0, kConductorNoteBufferRaised, nullptr);
    }
  }
  // Comes after the step above because it replaces that value. Half the wait time is used: 4000 ms
  // gives 2000 and so 0x20000. A wait of 0 or 1 ms, or a negative one, halves to 0 and gives 3
  // seconds.
  if (g->waitTime != nullptr && g->waitTime->kind == kWaitKindInstantOn) {
    const int32_t half = std::max(g->waitTime->waitMs, 0) / 2;
    Fixed seconds = half == 0 ? Fixed(0x30000) : Fixed(ConvertTimeValue(uint32_t(half), 1000, 0x10000));
    ConductorSetInfo(g->h.delegate, 0, kRcvInfoBuffer, &seconds);
  }
  return kErrNone;
}

// The relay between the receive conductor and the client.
int32_t Relay(int32_t error, FourCC code, void* param, uintptr_t refcon) {
  auto* g = reinterpret_cast<G*>(refcon);
  if (g == nullptr) return 0;
  // Notes other than stream-ready pass to the client unchanged, and its answer goes back.
  // Stream-ready is used up here and the client does not see it.
  if (code != kConductorNoteStreamReady) return Call(g, error, code, param);
  S* s = ById(g, ConductorParamStreamId(param));
  if (s == nullptr) return 0;
  s->ready = 1;
  // State 1 means that SETUP was asked for before the stream was ready, so it is sent now. In
  // state 0 only the ready mark is kept, and Compose finds it later.
  if (s->state == 1) {
    if (LMSErr err = Compose(g, s)) {
      if (g->hasLog) LogRef_Printf(&g->log, "$%.8x SETUP of stream %u not sent (error %d)", unsigned(g->h.self),
                                   unsigned(s->streamId), int(err));
      // Nobody is waiting for a result at this point, as the SETUP call returned long ago, so the
      // failure reaches the client as an error note.
      ConductorErrorNote note{nullptr, 1};
      Notify(g, err, kConductorNoteError, &note);
    }
  }
  return 0;
}

// ---- selectors -----------------------------------------------------------------------------------

ComponentResult Media_Open(G*, ComponentInstance self) {
  void* storage = nullptr;
  // The record comes first, since the stream list and the delegate opened below are both kept in
  // it.
  if (ComponentResult err = OpenBaseRecord(self, sizeof(G), &storage)) return err;
  G* g = static_cast<G*>(storage);
  if (LMSErr err = DynArray_Init(&g->streams, sizeof(S*), 0)) return err;
  ComponentInstance delegate = 0;
  if (LMSErr err = HostOpenDefaultComponent(kReceiveConductorType, kRTPMediaConductorSubtype, &delegate)) return err;
  g->h.delegate = delegate;
  g->interleaved = 0;
  return Target_StoreAndForward(&g->h, self);
}

ComponentResult Media_Close(G* g) {
  if (g == nullptr) return 0;
  // The receive conductor first: its streams' components link to ours.
  const ComponentInstance delegate = g->h.delegate;
  // Cleared before the close, so that nothing running during it can reach the old instance through
  // g.
  g->h.delegate = 0;
  if (delegate != 0) HostCloseComponent(delegate);
  while (Count(g) > 0) {
    S* s = At(g, 1);
    // Each stream leaves the list before it is freed. Taking the first one each time works because
    // the rest move up.
    DynArray_Remove(&g->streams, 1);
    FreeStream(s);
  }
  DynArray_Dispose(&g->streams);
  FreeText(&g->baseURL);
  FreeText(&g->sessionID);
  FreeText(&g->userAgent);
  if (g->description != nullptr) HostFreeHandle(g->description);
  g->description = nullptr;
  if (g->waitTime != nullptr) WaitTimeRecord_Release(g->waitTime);
  g->waitTime = nullptr;
  return CloseRecord(&g->h);
}

ComponentResult Media_Version(G*) { return kConductorVersion; }
ComponentResult Media_Target(G* g, ComponentInstance target) { return Target_StoreAndForward(&g->h, target); }

// Keeps the client's settings and passes a changed copy down to the receive conductor, then reads
// the description itself. Notes from below therefore arrive at Relay first, which holds g as its
// refcon and must not outlive it.
ComponentResult Media_Initialize(G* g, ConductorInitParams* p) {
  if (p == nullptr) return kErrParam;
  g->flags = p->flags;
  g->timeBase = p->timeBase;
  g->timeScale = p->timeScale;
  g->proc = p->proc;
  g->refcon = p->refcon;
  if (p->waitTime != nullptr && p->waitTime != g->waitTime) {
    // The new record is retained before the old one is released. The reference taken here is given
    // back when another record replaces it or in Media_Close.
    WaitTimeRecord_Retain(p->waitTime);
    if (g->waitTime != nullptr) WaitTimeRecord_Release(g->waitTime);
    g->waitTime = p->waitTime;
  }
  ConductorInitParams down = *p;
  // The receive conductor gets no description of its own. It learns of its streams one at a time
  // through Media_NewStream.
  down.dataType = kConductorDataNone;
  down.data = nullptr;
  down.dataSize = 0;
  down.dataInfo2 = 0;
  down.proc = &Relay;
  down.refcon = reinterpret_cast<uintptr_t>(g);
  if (ComponentResult err = ConductorInitialize(g->h.delegate, &down)) return err;
  if (p->dataType != kConductorDataAtoms) return kErrStreamNoComponent;
  if (LMSErr err = Describe(g, static_cast<const ConductorAtomData*>(p->data))) return err;
  // The receivers hold back until PlayReply gives them an RTP time or lifts the wait.
  ConductorSetInfo(g->h.target, 0, kRcvInfoStartKind, reinterpret_cast<void*>(uintptr_t(kRcvStartWaitForTime)));
  // Retransmission is offered unless the preference reads as false. ComposeHeaders and StreamReply
  // both depend on this value.
  g->retransmitOffered = IsBooleanPrefFalse("lms_retransmit") ? 0 : 1;
  return 0;
}

// Only our own copy changes. The receive conductor keeps Relay as its proc, and Relay reads the
// client's proc anew for each note.
ComponentResult Media_SetNotificationProc(G* g, ConductorNotificationProc proc, uintptr_t refcon) {
  g->proc = proc;
  g->refcon = refcon;
  return 0;
}
ComponentResult Media_GetNotificationProc(G* g, ConductorNotificationProc* proc, uintptr_t* refcon) {
  if (proc != nullptr) *proc = g->proc;
  if (refcon != nullptr) *refcon = g->refcon;
  return 0;
}
ComponentResult Media_SetTimeBase(G* g, ConductorTimeBase tb) {
  g->timeBase = tb;
  return ConductorSetTimeBase(g->h.delegate, tb);
}
ComponentResult Media_GetTimeBase(G* g, ConductorTimeBase* out) {
  if (out != nullptr) *out = g->timeBase;
  return 0;
}
ComponentResult Media_SetTimeScale(G* g, uint32_t scale) {
  g->timeScale = scale;
  return ConductorSetTimeScale(g->h.delegate, scale);
}
ComponentResult Media_GetTimeScale(G* g, uint32_t* out) {
  if (out != nullptr) *out = g->timeScale;
  return 0;
}
ComponentResult Media_SetFlags(G* g, uint32_t value, uint32_t mask) {
  // Bits outside the mask keep their value: flags 0101 with value 0010 and mask 0011 become 0110.
  // The receive conductor gets value and mask, not the merged result, and applies them to its own
  // flags.
  g->flags = (g->flags & ~mask) | (value & mask);
  return ConductorSetFlags(g->h.delegate, value, mask);
}
ComponentResult Media_GetFlags(G* g, uint32_t* out) {
  if (out != nullptr) *out = g->flags;
  return 0;
}

// The stream's control text and transport from its 'mstr' atom.
LMSErr ReadStream(G* g, S* s, HostAtomContainer c, HostAtom mstr, HostAtom* outTransport) {
  // The caller must keep the container locked, because pointers into its data are used throughout.
  // On failure, whatever s already holds is left for FreeStream.
  int32_t size = 0;
  Ptr header = FindChildData(c, mstr, kStreamHeaderAtom, 1, &size);
  // Two fields are read, the stream type at byte 4 and the type of the transport atom at byte 8,
  // so at least 12 bytes are needed.
  if (header == nullptr || size < 12) return kErrStreamBadData;
  FourCC type = 0, transportAtom = 0;
  std::memcpy(&type, header + 4, 4);
  std::memcpy(&transportAtom, header + 8, 4);
  if (!g->interleaved && type != kRTPStreamType) return kErrStreamBadData;
  int32_t tsize = 0;
  Ptr transport = FindChildData(c, mstr, transportAtom, 1, &tsize);
  if (transport == nullptr || tsize < int32_t(kTransportHeadSize + sizeof(NetInitInfoHead))) return kErrStreamBadData;
  if (outTransport != nullptr) *outTransport = HostAtomFindChildByIndex(c, mstr, transportAtom, 1, nullptr);
  // In interleaved mode the descriptor is not kept, since InterleavedCopy puts a record of its own
  // in its place.
  if (!g->interleaved) {
    const uint8_t* desc = reinterpret_cast<const uint8_t*>(transport) + kTransportHeadSize;
    const size_t available = size_t(tsize) - kTransportHeadSize;
    FourCC netType = 0;
    std::memcpy(&netType, desc, 4);
    // Checked against the bytes that are present before it is duplicated, because the duplicate is
    // sized by what the record says about itself.
    if (NetInitInfo_Check(desc, available, netType, kNetMaxNameTCP) != kErrNone) return kErrStreamBadData;
    void* copy = nullptr;
    if (LMSErr err = DuplicateSizedRecord(desc, &copy)) return err;
    s->transport = static_cast<uint8_t*>(copy);
  }
  int32_t csize = 0;
  Ptr control = FindChildData(c, mstr, kControlAtom, 1, &csize);
  if (control == nullptr || csize <= 0 || size_t(csize) > kMaxTextLength) return kErrStreamBadData;
  size_t length = size_t(csize);
  // A closing zero is optional: "a" followed by zero has a size of 2 and a length of 1. A lone
  // zero leaves length 0, which Printable refuses.
  if (control[length - 1] == '\0') --length;
  if (!Printable(control, length)) return kErrStreamBadData;
  s->control = CopyText(control, length);
  return s->control != nullptr ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
}

// Builds a container with just this stream, in which the transport names our own stream component,
// so the receiver talks to HolderProc. The caller's container stays as it was. The copy is handed
// out even when a later step fails, and Media_NewStream disposes of it.
LMSErr InterleavedCopy(G* g, S* s, HostAtomContainer c, HostAtom mstr, HostAtomContainer* outCopy, HostAtom* outMstr) {
  HostAtomContainer copy = nullptr;
  if (LMSErr err = HostAtomCopyToNewContainer(c, mstr, &copy)) return err;
  *outCopy = copy;
  const HostAtom inner = HostAtomFindChildByIndex(copy, kHostAtomRoot, kStreamAtom, 1, nullptr);
  if (inner == 0) return kErrStreamBadData;
  *outMstr = inner;
  HostAtomLockContainer(copy);
  HostAtom transport = 0;
  LMSErr err = ReadStream(g, s, copy, inner, &transport);
  uint8_t head[8] = {};
  if (err == kErrNone) {
    int32_t size = 0;
    Ptr data = nullptr;
    if (HostAtomGetDataPointer(copy, transport, &size, &data) != kErrNone || size < 8) err = kErrStreamBadData;
    if (err == kErrNone) std::memcpy(head, data, sizeof head);
  }
  // The 8 head bytes have been saved by now, so the lock can go before the atom's data is replaced
  // below.
  HostAtomUnlockContainer(copy);
  if (err != kErrNone) return err;
  if (LMSErr e = NetHolder_Open(&s->holder, reinterpret_cast<uintptr_t>(&HolderProc), reinterpret_cast<uintptr_t>(g)))
    return e;
  MediaCondInterleavedTransport record{};
  std::memcpy(record.head, head, sizeof head);
  record.type = FCC("comp");
  record.version = 1;
  record.totalSize = 40;
  record.link = 1;
  record.kind = 2;
  // The receiver will make its network calls on this instance, and ByBaseStream finds the stream
  // again by it.
  record.instance = s->holder.stream;
  return HostAtomSetData(copy, transport, int32_t(sizeof record), &record);
}

// The record joins the list before the receive conductor makes its stream, because calls back into
// HolderProc or Relay during that step look the stream up there.
ComponentResult Media_NewStream(G* g, uint32_t id, FourCC type, void* data, uint32_t, uint32_t flags) {
  if (type != kConductorDataAtoms || data == nullptr) return kErrStreamBadData;
  const auto* atoms = static_cast<const ConductorAtomData*>(data);
  LMSErr err = 0;
  auto* s = reinterpret_cast<S*>(LMSNewPtr(sizeof(S), kLMSAllocClear, &err));
  if (s == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  s->streamId = id;
  s->index = g->nextIndex;
  HostAtomContainer temporary = nullptr;
  ConductorAtomData down = *atoms;
  if (g->interleaved) {
    err = InterleavedCopy(g, s, atoms->container, atoms->parent, &temporary, &down.parent);
    down.container = temporary;
  } else {
    HostAtomLockContainer(atoms->container);
    err = ReadStream(g, s, atoms->container, atoms->parent, nullptr);
    HostAtomUnlockContainer(atoms->container);
  }
  if (err == kErrNone) err = ResolveControl(g, s);
  if (err == kErrNone) err = DynArray_Append(&g->streams, &s);
  if (err != kErrNone) {
    if (temporary != nullptr) HostDisposeAtomContainer(temporary);
    // Appending is the last step that can fail here, so s is not in the list and can be freed
    // directly.
    FreeStream(s);
    return err;
  }
  // An index is not handed out again, even after its stream is gone, so the channel pairs offered
  // to the server stay distinct.
  ++g->nextIndex;
  const ComponentResult r = ConductorNewStream(g->h.delegate, id, kConductorDataAtoms, &down, kRcvAtomDataSize, flags);
  if (temporary != nullptr) HostDisposeAtomContainer(temporary);
  // Looked up by id and not through s, since the stream may have been disposed of during the call.
  if (r != 0)
    if (S* kept = ById(g, id)) RemoveStream(g, kept);
  return r;
}

ComponentResult Media_DisposeStream(G* g, uint32_t id, uint32_t flags) {
  if (S* s = ById(g, id)) RemoveStream(g, s);
  return ConductorDisposeStream(g->h.delegate, id, flags);
}

ComponentResult Media_SetInfo(G* g, uint32_t stream, FourCC key, void* info) {
  switch (key) {
    case kMediaCondInterleaved:
      // The argument is the value itself, and any non-null pointer means on. It has to be set
      // before the first stream is made, because Media_NewStream prepares the transport by it and
      // ComposeHeaders asks for the matching one.
      g->interleaved = reinterpret_cast<uintptr_t>(info) != 0 ? 1 : 0;
      return 0;
    case kMediaCondBaseURL: {
      const char* url = static_cast<const char*>(info);
      if (url == nullptr) return kErrParam;
      const size_t length = strnlen(url, kMaxTextLength + 1);
      if (length > kMaxTextLength) return kErrStreamBadData;
      char* copy = CopyText(url, length);
      // Copied before the old text is freed, so running out of memory leaves the present URL in
      // use.
      if (copy == nullptr) return kErrMemFull;
      FreeText(&g->baseURL);
      g->baseURL = copy;
      // Streams made before the base URL was known, or under an earlier one, get their request URL
      // now.
      for (uint32_t i = 1; i <= Count(g); ++i)
        if (LMSErr err = ResolveControl(g, At(g, i))) return err;
      return 0;
    }
    case kMediaCondUserAgent: {
      const char* text = static_cast<const char*>(info);
      if (text == nullptr) return kErrParam;
      const size_t length = strnlen(text, kMaxTextLength + 1);
      if (length > kMaxTextLength) return kErrStreamBadData;
      char* copy = CopyText(text, length);
      if (copy == nullptr) return kErrMemFull;
      FreeText(&g->userAgent);
      g->userAgent = copy;
      return 0;
    }
    case kMediaCondSendSetup:
      return SendSetups(g);
    case kMediaCondReply: {
      const auto* r = static_cast<const RTSPResponseInfo*>(info);
      if (r == nullptr) return kErrParam;
      if (r->method == kRTSPMethodPlay) return PlayReply(g, r);
      if (r->method == kRTSPMethodSetup) return SetupReply(g, r);
      return 0;
    }
    case kMediaCondPacket:
      ServerPacket(g, static_cast<const MediaCondPacket*>(info));
      return 0;
    case kMediaCondWaitRecord: {
      auto* record = static_cast<WaitTimeRecord*>(info);
      // Setting the same record again must not take a second reference. Null gives the record up,
      // and the receive conductor is told in each case.
      if (record != g->waitTime) {
        if (record != nullptr) WaitTimeRecord_Retain(record);
        if (g->waitTime != nullptr) WaitTimeRecord_Release(g->waitTime);
        g->waitTime = record;
      }
      return ConductorSetInfo(g->h.delegate, stream, key, info);
    }
    case kMediaCondTCP:
      // Answered with success here, so the key does not reach the receive conductor.
      return 0;
    case FCC("logi"):
      if (info != nullptr) {
        // Copied by value, so the client's record need not outlive the call. A record without the
        // expected tag turns our logging off, while a null pointer leaves it as it was.
        std::memcpy(&g->log, info, sizeof g->log);
        g->hasLog = g->log.tag == kLogRefTag ? 1 : 0;
      }
      return ConductorSetInfo(g->h.delegate, stream, key, info);
    default:
      return ConductorSetInfo(g->h.delegate, stream, key, info);
  }
}

ComponentResult Media_GetInfo(G* g, uint32_t stream, FourCC key, void* info) {
  return ConductorGetInfo(g->h.delegate, stream, key, info);
}

// A routine is reached only through its row, so a new Media_ function needs one here too. The
// table is built at compile time.
constexpr auto kMediaRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Media_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Media_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Media_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Media_Target, 0x3F0)},
      SelectorRow{kConductorInitializeSelect, LMS_ROUTINE(Media_Initialize, 0x3F0)},
      SelectorRow{kConductorSetNotificationProcSelect, LMS_ROUTINE(Media_SetNotificationProc, 0xFF0)},
      SelectorRow{kConductorGetNotificationProcSelect, LMS_ROUTINE(Media_GetNotificationProc, 0xFF0)},
      SelectorRow{kConductorSetTimeBaseSelect, LMS_ROUTINE(Media_SetTimeBase, 0x3F0)},
      SelectorRow{kConductorGetTimeBaseSelect, LMS_ROUTINE(Media_GetTimeBase, 0x3F0)},
      SelectorRow{kConductorSetTimeScaleSelect, LMS_ROUTINE(Media_SetTimeScale, 0x3F0)},
      SelectorRow{kConductorGetTimeScaleSelect, LMS_ROUTINE(Media_GetTimeScale, 0x3F0)},
      SelectorRow{kConductorNewStreamSelect, LMS_ROUTINE(Media_NewStream, 0x3FFF0)},
      SelectorRow{kConductorDisposeStreamSelect, LMS_ROUTINE(Media_DisposeStream, 0xFF0)},
      SelectorRow{kConductorSetFlagsSelect, LMS_ROUTINE(Media_SetFlags, 0xFF0)},
      SelectorRow{kConductorGetFlagsSelect, LMS_ROUTINE(Media_GetFlags, 0x3F0)},
      SelectorRow{kConductorSetInfoSelect, LMS_ROUTINE(Media_SetInfo, 0x3FF0)},
      SelectorRow{kConductorGetInfoSelect, LMS_ROUTINE(Media_GetInfo, 0x3FF0)},
  };
};
constexpr auto kMediaTable = MakeSelectorTable<6>(kMediaRows);

}  // namespace

// Compose gives this to the client as the reply handler. The refcon is the component instance and
// not a pointer to the globals, so a reply that comes after the close is recognized by the lookup
// and no freed record is used.
int32_t RTPMediaCond_SetupReplyProc(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon) {
  const auto self = ComponentInstance(refcon);
  auto* g = static_cast<G*>(HostGetInstanceStorage(self));
  if (g == nullptr || g->h.self != self) return 0;  // the conductor is gone
  // The reply is handled before the event is passed on, so the client finds the stream and the
  // phase already up to date.
  if (event == kRTSPEventResponse && parameter != 0) SetupReply(g, reinterpret_cast<const RTSPResponseInfo*>(parameter));
  Call(g, error, event, reinterpret_cast<void*>(parameter));
  return 0;
}

// The entry point for the component host. Default visibility keeps the symbol exported even in a
// library built with hidden symbols.
extern "C" __attribute__((visibility("default"))) ComponentResult RTPMediaCond_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kMediaTable.view(), ComponentKind::Derived, p, storage);
}

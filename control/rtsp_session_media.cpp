// The RTSP session and its media conductor as a pair: the DESCRIBE body
// becomes a presentation description and a media conductor; the media
// conductor composes the SETUP requests, which the session completes and
// sends; server frames go to the media conductor and its packets come back
// to the connection.
#include <algorithm>
#include <cstring>
#include <string>

#include "control/pres_description.h"
#include "control/rtsp_session_internal.h"
#include "core/atom_helpers.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_protocol.h"
#include "core/time_arith.h"
#include "core/url_text.h"

namespace rtspsession {

namespace {

constexpr FourCC kPresImporterType = FCC("simp");
constexpr FourCC kSDPSubtype = FCC("sdp ");
// Subtype asked for when the Content-Type header is missing or names something other than
// application/sdp. ImportDescription turns a failure to open a component for it into
// kErrStreamBadData, so an unknown body needs no check of its own.
constexpr FourCC kNoImporterSubtype = FCC("huh?");
constexpr int16_t kPresImporterImportDataSelect = 0x500;
constexpr uint32_t kImportFromRTSP = 0x1;
constexpr uint32_t kContentTypeMax = 255;
constexpr uint32_t kControlURLMax = 4096;
constexpr int32_t kStatusUnsupportedTransport = 461;
// A second spelling of "no end" beside INT64_MAX; MediaDuration treats an edit that ends at either
// value as open.
constexpr int64_t kOpenEnd32 = 0x7fffffff;

// The importer is reached by selector, so the argument order is the contract: data type, bytes,
// size, flags, then the place for the new container, which the caller disposes of.
ComponentResult PresImporterImportData(ComponentInstance ci, FourCC dataType, const void* data, uint32_t size,
                                       uint32_t flags, HostAtomContainer* outContainer) {
  return CallComponentSelector(ci, kPresImporterImportDataSelect, dataType, data, size, flags, outContainer);
}

// The importer for the reply's content type. The type is compared whole;
// parameters after a ';' do not change it.
FourCC ImporterFor(const RTSPResponseInfo* reply) {
  uint32_t length = 0;
  const char* value = FindHeader(reply->headers, reply->headersLength, "Content-Type", &length);
  if (value == nullptr) return kNoImporterSubtype;
  // The strings compared here carry their length in the first byte. The value is cut to 255 so
  // that the count fits that byte and the text fits the rest of the array.
  length = std::min(length, kContentTypeMax);
  if (const void* semicolon = std::memchr(value, ';', length))
    length = uint32_t(static_cast<const char*>(semicolon) - value);
  while (length && (value[length - 1] == ' ' || value[length - 1] == '\t')) --length;
  unsigned char given[256] = {uint8_t(length)};
  std::memcpy(given + 1, value, length);
  // The count 0x0f is 15, the length of "application/sdp". The literal is split after it because
  // 'a' is a hex digit and would otherwise be read as part of the escape.
  static const unsigned char kSDP[] = "\x0f" "application/sdp";
  return HostEqualStrings(given, kSDP, false, true) ? kSDPSubtype : kNoImporterSubtype;
}

// The base URL for the media conductor's requests.
const char* MediaBaseURL(const RTSPSession* s) {
  // A control URL serves as the base only when it is absolute. A relative one, or "*", falls
  // through to the reply's base URL and then to the URL that was requested.
  if (s->controlURL && StrLen(s->controlURL) >= 7 && HasPrefixCI(s->controlURL, StrLen(s->controlURL), "rtsp://", 7))
    return s->controlURL;
  return s->baseURL ? s->baseURL : s->requestURL;
}

// The media travel inside the RTSP connection through the tunnel, or over
// a direct TCP connection when the debug key asks for it (for networks
// that pass no UDP).
bool MediaInsideConnectionAskedFor(const RTSPSession* s) {
  return s->engine != nullptr && s->engine->networkType == kNetTypeTCP && GetBooleanPrefOrFalse("lms_force_tcp");
}

LMSErr OpenMediaConductor(RTSPSession* s, FourCC mediaType, HostAtomContainer description, HostAtom pres) {
  // A conductor already in place is an error, unless its close was put off and none of its calls
  // is on the stack any more. In that case the pending close is carried out here before the new
  // one is opened.
  if (s->mediaConductor) {
    if (!s->mediaClosePending || s->mediaDepth) return kErrStreamBadData;
    RTSPSession_CloseMediaConductor(s);
  }
  ComponentInstance mc = 0;
  if (LMSErr e = HostOpenDefaultComponent(kMediaConductorType, mediaType, &mc)) return e;
  // Stored before initialisation, because from then on the component can call
  // RTSPSession_HandleMediaNotification, which works on s->mediaConductor and has to find this
  // instance there.
  s->mediaConductor = mc;
  s->mediaState = kRTSPMediaNone;
  if (s->tunnel == 1 || MediaInsideConnectionAskedFor(s)) {
    if (ComponentResult r = ConductorSetInfo(mc, 0, kRTSPMediaInterleaved, reinterpret_cast<void*>(uintptr_t(1))))
      return LMSErr(r);
  }
  if (s->owner) {
    if (ComponentResult r = ConductorAddChild(s->owner, mc)) return LMSErr(r);
  }
  ConductorAtomData data{description, pres};
  ConductorInitParams params{};
  params.dataType = kConductorDataAtoms;
  params.data = &data;
  params.dataSize = uint32_t(sizeof data);
  params.flags = s->flags;
  params.reserved6 = s->engine ? s->engine->direct : 0;
  params.timeBase = reinterpret_cast<ConductorTimeBase>(s->timeBase);
  params.timeScale = s->timeScale;
  params.waitTime = s->waitTime;
  params.proc = &RTSPSession_HandleMediaNotification;
  // The refcon is the bare session pointer, and the handler reads s->dead through it. The
  // conductor must therefore be closed before the session's memory goes away.
  params.refcon = reinterpret_cast<uintptr_t>(s);
  if (ComponentResult r = ConductorInitialize(mc, &params)) return LMSErr(r);
  // Notifications sent during initialisation can end the session or close this conductor. Then mc
  // must not be touched again; this is no error, so callers have to test both conditions for
  // themselves.
  if (s->dead || s->mediaConductor != mc) return kErrNone;
  if (s->hasEdit) ConductorSetInfo(mc, 0, kRTSPInfoEdit, &s->edit);
  if (s->owner) {
    uint32_t streamFlags = 0;
    if (ConductorGetStreamFlags(s->owner, 0, &streamFlags) == 0)
      ConductorSetStreamFlags(mc, 0, streamFlags, streamFlags);
  }
  if (s->userAgent) ConductorSetInfo(mc, 0, kRTSPMediaUserAgent, s->userAgent);
  ConductorSetInfo(mc, 0, kRTSPMediaBaseURL, const_cast<char*>(MediaBaseURL(s)));
  if (LogRef_IsActive(&s->clientLog) && (s->clientLog.flags & kLogRefOn))
    ConductorSetInfo(mc, 0, kRTSPInfoLog, &s->clientLog);
  return kErrNone;
}

// Requests other than SETUP go out exactly as the media conductor composed them. A SETUP first
// gets the session's cookie, authorization and language headers after those of the media
// conductor, and any failure to build them stops the request before it is sent.
LMSErr SendMediaRequest(RTSPSession* s, RTSPMediaRequest* media) {
  if (media == nullptr) return kErrParam;
  if (s->engine == nullptr) return kErrStreamState;
  if (media->method != kRTSPMethodSetup) return RTSPEngine_SendRequest(s->engine, media->method, &media->request);
  Headers headers;
  LMSErr err = kErrNone;
  if (media->request.headersLength)
    err = headers.AddText(std::string(media->request.headers, media->request.headersLength));
  if (err == kErrNone) AddCookie(s, &headers);
  if (err == kErrNone) AddAuthorization(s, kRTSPMethodSetup, media->request.url, &headers);
  if (err == kErrNone) AddAcceptLanguage(&headers);
  if (err == kErrNone && s->engine->networkType == kNetTypeHTTP && s->hasEdit && s->edit.start > 0)
    err = headers.Add("Pragma", "x-delayed-play");
  if (err != kErrNone) return err;
  // The copied request points into this string, so it has to live until the send returns. The
  // media conductor's own request keeps its headers; just the sequence number is written back to
  // it.
  const std::string text = headers.Text();
  RTSPRequestInfo copy = media->request;
  copy.headers = text.data();
  copy.headersLength = uint32_t(text.size());
  err = RTSPEngine_SendRequest(s->engine, kRTSPMethodSetup, &copy);
  media->request.cseq = copy.cseq;
  return err;
}

// An error status is reported and drops the session back to connected, except for a 461 on a UDP
// configuration when ConfigResult takes over: then nothing is reported here. A good reply clears
// the count of unauthorized answers.
void SetupReply(RTSPSession* s, const RTSPResponseInfo* reply) {
  s->repliedOnConnection = 1;
  if (IsErrorStatus(reply->status)) {
    // A UDP configuration that the server refuses to set up: the next rung.
    if (reply->status == uint32_t(kStatusUnsupportedTransport) && s->currentConfig.protocol == kNetTypeUDP &&
        ConfigResult(s, kRTSPErrConfigUnusable, kConfigConnection))
      return;
    if (IsUnauthorizedStatus(reply->status)) OtherUnauthorized(s, reply);
    NotifyReplyError(s, reply, true);
    DropToConnected(s);
    return;
  }
  s->unauthorizedCount = 0;
  // The first reply with a usable Session header sets the id and starts the keep-alive; replies
  // for further streams leave both alone. A reply without the header is no error, and the next one
  // gets another try.
  if (s->sessionId == nullptr) {
    char* id = nullptr;
    uint32_t timeout = 0;
    if (ParseSessionHeader(reply->headers, reply->headersLength, &id, &timeout) == kErrNone) {
      s->sessionId = id;
      StartKeepAlive(s, timeout);
    }
  }
}

// Converts the duration to the session's time scale and uses it to fill in the edit. For example,
// 180000 at scale 90000 becomes 1200 in a session of scale 600. An indefinite or negative
// duration, or a zero time scale, leaves the edit as it was.
void MediaDuration(RTSPSession* s, const ConductorDurationNote* d) {
  if (d == nullptr || d->duration == kConductorDurationIndefinite || d->timeScale == 0 || d->duration < 0) return;
  const int64_t duration =
      int64_t(std::min<uint64_t>(ConvertTimeValue64(uint64_t(d->duration), d->timeScale, s->timeScale), INT64_MAX));
  if (s->hasEdit) {
    const bool openEnd = s->edit.end == INT64_MAX || s->edit.end == kOpenEnd32;
    // An edit that runs from 0 to an open end is closed at the media's duration. One with a later
    // start or a definite end was chosen by someone else and is kept.
    if (openEnd && s->edit.start == 0) {
      s->edit.end = duration;
      s->edit.mediaEnd = duration;
    }
    return;
  }
  s->edit = TimeMapSegment{0, duration, 0, duration, kFixed1, 0};
  s->hasEdit = 1;
}

void MediaFailed(RTSPSession* s, int32_t error) {
  s->mediaState = kRTSPMediaFailed;
  NotifyError(s, error, nullptr, 0, true, true);
}

}  // namespace

// Runs the importer over the reply body, takes the control URL from the result and opens the media
// conductor for the type of the first stream. The container belongs to this function and is
// disposed of before it returns, on success and on failure alike.
LMSErr ImportDescription(RTSPSession* s, const RTSPResponseInfo* reply) {
  const FourCC subtype = ImporterFor(reply);
  ComponentInstance importer = 0;
  if (HostOpenDefaultComponent(kPresImporterType, subtype, &importer) != kErrNone) return kErrStreamBadData;
  HostAtomContainer description = nullptr;
  LMSErr err = LMSErr(
      PresImporterImportData(importer, subtype, reply->body, reply->bodyLength, kImportFromRTSP, &description));
  HostCloseComponent(importer);
  if (err != kErrNone) {
    if (description) HostDisposeAtomContainer(description);
    return err;
  }
  if (description == nullptr) return kErrStreamBadData;
  const HostAtom pres = HostAtomFindChildByIndex(description, kHostAtomRoot, kPresAtom, 1, nullptr);
  if (pres == 0) err = kErrStreamBadData;
  if (err == kErrNone) {
    int32_t size = 0;
    // The URL must be replaced before OpenMediaConductor runs, since MediaBaseURL reads it there.
    // A URL that is absent, empty or cannot be copied leaves the earlier one in place.
    if (Ptr url = FindChildData(description, pres, kPresRtspURLAtom, 1, &size); url && size > 0) {
      char* copy = nullptr;
      if (NewCStringFromBytes(url, uint32_t(std::min<int32_t>(size, kControlURLMax)), &copy) == kErrNone) {
        if (s->controlURL) LMSDisposePtr(s->controlURL);
        s->controlURL = copy;
      }
    }
  }
  FourCC mediaType = 0;
  if (err == kErrNone) err = GetFirstStreamHeaderType(description, pres, &mediaType);
  if (err == kErrNone) err = OpenMediaConductor(s, mediaType, description, pres);
  // OpenMediaConductor also returns kErrNone when the session died or the conductor was closed
  // during initialisation, hence the two further tests.
  if (err == kErrNone && s->mediaConductor && !s->dead) {
    // A preroll already acknowledged on an earlier transport configuration
    // is carried out again by the media conductor of the new one.
    const bool preroll = s->ackState == kRTSPAckPrerollPending || s->ackState == kRTSPAckPrerolled;
    if (preroll && s->prerollTimeGiven) {
      // The state is set before the call because the answering notification may arrive inside it;
      // set afterwards, it would overwrite the newer state. The start below follows the same
      // order.
      s->mediaState = kRTSPMediaPrerollSent;
      ConductorPreroll(s->mediaConductor, 0, &s->prerollTime, s->prerollRate, 0);
    } else if (s->ackState >= kRTSPAckStartPending) {
      s->mediaState = kRTSPMediaStartSent;
      ConductorStart(s->mediaConductor, 0, 0);
    }
  }
  HostDisposeAtomContainer(description);
  return err;
}

// Copies one frame into a message block and passes it on with its channel number. A frame is
// dropped without an error when there is no conductor, a close is pending or memory is short. A
// frame of length 0 still gets a block, allocated with one byte and left empty.
void PassInterleaved(RTSPSession* s, const RTSPInterleavedInfo* frame) {
  if (s->mediaConductor == 0 || frame == nullptr || s->mediaClosePending) return;
  // The frame lies in the engine's buffer only during this call.
  MsgBlock* block = MsgBlock_New(frame->length ? frame->length : 1);
  if (block == nullptr) return;
  if (frame->length) std::memcpy(block->wptr, frame->data, frame->length);
  block->wptr += frame->length;
  RTSPInterleavedPacket packet{frame->channel, block};
  ConductorSetInfo(s->mediaConductor, 0, kRTSPMediaServerPacket, &packet);
}

void CloseMediaConductorNowOrLater(RTSPSession* s) {
  if (s->mediaConductor == 0) return;
  // Closing now would destroy the component while one of its own functions still has to return.
  // The pending flag makes PassInterleaved drop frames meanwhile and lets OpenMediaConductor
  // finish the close.
  if (s->mediaDepth > 0) {
    s->mediaClosePending = 1;  // its own call is on the stack
    return;
  }
  RTSPSession_CloseMediaConductor(s);
}

}  // namespace rtspsession

using namespace rtspsession;

void RTSPSession_CloseMediaConductor(RTSPSession* s) {
  if (s == nullptr) return;
  s->mediaClosePending = 0;
  const ComponentInstance mc = s->mediaConductor;
  if (mc == 0) return;
  // The field is cleared before the component is closed, so a notification sent during the close
  // finds no conductor, and a second call does nothing.
  s->mediaConductor = 0;
  s->mediaState = kRTSPMediaNone;
  if (s->owner) ConductorRemoveChild(s->owner, mc);
  HostCloseComponent(mc);
}

// Differs from RTSPSession_CloseMediaConductor in leaving the owner's list of children untouched,
// for callers that deal with that link themselves.
void RTSPSession_CloseMediaConductorComponent(RTSPSession* s) {
  if (s == nullptr) return;
  s->mediaClosePending = 0;
  const ComponentInstance mc = s->mediaConductor;
  if (mc == 0) return;
  s->mediaConductor = 0;
  s->mediaState = kRTSPMediaNone;
  HostCloseComponent(mc);
}

int32_t RTSPSession_HandleMediaNotification(int32_t error, FourCC code, void* parameter, uintptr_t refcon) {
  auto* s = reinterpret_cast<RTSPSession*>(refcon);
  if (s == nullptr || s->dead) return 0;
  Hold hold(s);
  // While this count is above zero, CloseMediaConductorNowOrLater puts the close off. Each case
  // must therefore leave by break rather than return, or the count would stay raised and the close
  // would be put off for good.
  ++s->mediaDepth;
  int32_t result = 0;
  switch (code) {
    case kConductorNotePrerolled:
      if (error != 0) {
        MediaFailed(s, error);
      } else {
        s->mediaState = kRTSPMediaPrerolled;
        // A start that was asked for while the preroll was still running is carried out now. The
        // start can call back into this handler, so s->dead is tested before the acknowledgement
        // goes on.
        if (s->ackState >= kRTSPAckStartPending && s->mediaConductor) {
          s->mediaState = kRTSPMediaStartSent;
          ConductorStart(s->mediaConductor, 0, 0);
        }
        if (!s->dead) PlayAcknowledgementStep(s);
      }
      break;
    case kConductorNoteStarted:
      if (error != 0) {
        MediaFailed(s, error);
      } else {
        s->mediaState = kRTSPMediaStarted;
        PlayAcknowledgementStep(s);
      }
      break;
    case kRTSPMediaNoteRequest:
      result = SendMediaRequest(s, static_cast<RTSPMediaRequest*>(parameter));
      if (result != kErrNone && !s->dead) {
        // A SETUP that cannot go out is never answered.
        NotifyError(s, result, nullptr, 0, true, true);
        DropToConnected(s);
      }
      break;
    case kRTSPMediaNoteSetupReply:
      if (parameter) SetupReply(s, static_cast<const RTSPResponseInfo*>(parameter));
      break;
    case kRTSPMediaNoteSetUp:
      if (error == 0) {
        NotifyStatus(s, 5, 9);
        // The status notification can end the session or move it on, so both are checked again.
        // Outside the setting-up state the note does not advance the session.
        if (!s->dead && s->requestState == kRTSPStateSettingUp) {
          SetRequestState(s, kRTSPStateSetUp);
          Advance(s);
        }
      } else {
        NotifyError(s, error, nullptr, 0, true, false);
        DropToConnected(s);
      }
      break;
    case kRTSPMediaNoteClientPacket: {
      auto* packet = static_cast<RTSPInterleavedPacket*>(parameter);
      if (packet == nullptr) break;
      // Through the tunnel the client sends no media of its own.
      if (s->engine == nullptr || s->engine->networkType == kNetTypeHTTP) {
        MsgBlock_FreeChain(packet->chain);
      } else {
        RTSPEngine_SendInterleaved(s->engine, uint8_t(packet->channel), packet->chain);
      }
      // Either branch has disposed of the chain or handed it over, so the sender's packet must not
      // refer to it any longer.
      packet->chain = nullptr;
      break;
    }
    case kRTSPMediaNoteGetNetInfo:
    case kRTSPMediaNoteSetNetInfo: {
      const auto* rq = static_cast<const RTSPNetInfoRequest*>(parameter);
      if (rq == nullptr) {
        result = kErrParam;
      } else {
        result = code == kRTSPMediaNoteGetNetInfo ? RTSPEngine_GetNetInfo(s->engine, rq->key, rq->value)
                                                  : RTSPEngine_SetNetInfo(s->engine, rq->key, rq->value);
      }
      break;
    }
    case kConductorNoteDuration:
      // The edit is updated before the note is passed on, so that its receiver already finds the
      // new duration in the session.
      MediaDuration(s, static_cast<const ConductorDurationNote*>(parameter));
      result = Notify(s, error, code, parameter);
      break;
    case kConductorNoteStatus: {
      const auto* note = static_cast<const ConductorStatusNote*>(parameter);
      // Status notes of other kinds end here and are not passed on.
      if (note && note->kind == kRTSPStatusMediaArriving) {
        ConfigResult(s, 0, kConfigMediaReceived);
        result = Notify(s, error, code, parameter);
      }
      break;
    }
    case kRTSPEventResponse:
    // These two are swallowed on purpose; without their own labels the default case would pass
    // them on.
    case kConductorNoteStopped: break;
    default: result = Notify(s, error, code, parameter); break;
  }
  --s->mediaDepth;
  return result;
}

/*
 * Runs one RTSP client session as a state machine. requestState records how far the dialogue with
 * the server has come, targetState how far the host wants it to go, and ackState what the host is
 * still owed for a preroll or start. Public calls raise the target and call Advance, which sends
 * the next request; engine events bring the replies, which move requestState and advance again.
 * Idle drives the network, the deadlines and postponed work. Notifications call the host, which
 * may dispose of the session in the middle of a call, so s->dead is tested after them before work
 * goes on.
 */
#include "control/rtsp_session.h"

#include <algorithm>
#include <cstring>

#include "control/rtsp_session_internal.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_encoding.h"
#include "core/text_protocol.h"
#include "core/url_text.h"

using namespace rtspsession;

namespace {

constexpr uint32_t kConnectFlags = kConnectionMayUseProxy | kConnectionMayUseTunnel;
constexpr FourCC kInfoLevels = FCC("levm");
constexpr FourCC kInfoLostPercent = FCC("lpct");
constexpr FourCC kInfoTransportMode = FCC("mtrn");
constexpr FourCC kInfoEqualizerBands = FCC("eqbd");
constexpr FourCC kInfoEqualizerLevels = FCC("eqbl");
constexpr FourCC kMediaPrebufferTime = FCC("pbfr");
constexpr uint32_t kPropertyReadable = 8;
// Upper limit for a parsed prebuffer time. 32767 * 65536 = 2147418112 still fits the signed 32-bit
// Fixed that PlayReply makes of it.
constexpr double kPrebufferMaxSeconds = 32767.0;
constexpr uint32_t kPrebufferParamMax = 32;

// Leaves the pointer null, so the field can be freed again or filled anew.
void FreeText(char** text) {
  if (*text) LMSDisposePtr(*text);
  *text = nullptr;
}

// The copy is made before the old string goes: a failure leaves *out as it was, and text may even
// be the string *out holds now.
LMSErr CopyText(const char* text, char** out) {
  char* copy = nullptr;
  if (LMSErr e = StrDup(text, &copy)) return e;
  FreeText(out);
  *out = copy;
  return kErrNone;
}

// The whole edit when there is none.
void ClearEdit(RTSPSession* s) {
  s->hasEdit = 0;
  s->edit = TimeMapSegment{0, INT64_MAX, 0, INT64_MAX, kFixed1, 0};
  s->editPosition = kTimeInside;
}

// Without an edit every time counts as inside. With one, the tolerance decides how near to the
// range a time must be to count as close enough.
int32_t EditPositionAt(const RTSPSession* s, int64_t time) {
  if (!s->hasEdit) return kTimeInside;
  const int64_t range[2] = {s->edit.start, s->edit.end};
  return TimeMap_CompareToRange(range, &time, s->tolerance);
}

// Zero means that the state has no reply deadline. The probe shares the limit of DESCRIBE and PLAY
// shares that of the setup; PAUSE and TEARDOWN have none.
uint32_t DeadlineFor(const RTSPSession* s, uint32_t state) {
  switch (state) {
    case kRTSPStateConnecting:
    case kRTSPStateProbeSent:
    case kRTSPStateDescribeSent: return s->describeDeadlineTicks;
    case kRTSPStateSettingUp:
    case kRTSPStatePlaySent: return s->setupDeadlineTicks;
    default: return 0;
  }
}

// A missing preference, zero or a negative number gives the fallback, so a deadline cannot be
// switched off by a setting.
uint32_t TicksSetting(const char* key, uint32_t fallback) {
  int32_t value = 0;
  return GetIntegerPref(key, &value) && value > 0 ? uint32_t(value) : fallback;
}

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------
void DescribeReply(RTSPSession* s, const RTSPResponseInfo* reply) {
  if (s->requestState != kRTSPStateDescribeSent) return;  // a late answer to an earlier attempt
  // The request is answered whatever its status, and entering this state also ends the DESCRIBE
  // deadline.
  SetRequestState(s, kRTSPStateDescribed);
  if (IsUnauthorizedStatus(reply->status)) {
    DescribeUnauthorized(s, reply);
    return;
  }
  if (IsRedirectStatus(reply->status)) {
    DescribeRedirected(s, reply);
    return;
  }
  if (IsErrorStatus(reply->status)) {
    NotifyReplyError(s, reply, true);
    DropToConnected(s);
    return;
  }
  s->unauthorizedCount = 0;
  NotifyStatus(s, 5, 7);
  char* base = nullptr;
  // Content-Base has precedence; Content-Location is asked for only when the first could not be
  // fetched.
  if (GetHeaderValueCopy(reply->headers, reply->headersLength, "Content-Base", &base) != kErrNone)
    GetHeaderValueCopy(reply->headers, reply->headersLength, "Content-Location", &base);
  FreeText(&s->baseURL);
  s->baseURL = base;
  InstantOnDescribed(s, reply);
  // A success without a body counts as bad data and ends the same way as a description that cannot
  // be imported.
  LMSErr err = reply->body && reply->bodyLength ? ImportDescription(s, reply) : LMSErr(kErrStreamBadData);
  if (err != kErrNone && !s->dead) {
    // The host stops only for a fatal error: a description that cannot be
    // used must not leave the presentation waiting.
    NotifyError(s, err, nullptr, 0, true, true);
    DropToConnected(s);
  }
}

// Takes the answer to PLAY: a refusal goes back to the set-up state, a success is passed to the
// media conductor and recorded as acknowledged. Media must still arrive before the host hears of
// it, which PlayAcknowledgementStep sees to.
void PlayReply(RTSPSession* s, const RTSPResponseInfo* reply) {
  // Only the answer to the last PLAY counts (an older one may arrive after
  // a pause and a new PLAY).
  if (reply->cseq != s->lastPlayCSeq) return;
  if (IsErrorStatus(reply->status)) {
    if (IsUnauthorizedStatus(reply->status) && OtherUnauthorized(s, reply)) {
      // Back in this state with the target unchanged, Advance sends PLAY once more, now with an
      // answer to the new challenge.
      SetRequestState(s, kRTSPStateSetUp);
      Advance(s);
      return;
    }
    NotifyReplyError(s, reply, true);
    // The target comes down together with the state. Otherwise the Advance at the end of
    // HandleReply would send the refused PLAY again at once.
    SetRequestState(s, kRTSPStateSetUp);
    LimitTarget(s, kRTSPStateSetUp);
    return;
  }
  s->unauthorizedCount = 0;
  s->staleRetried = 0;
  NotifyStatus(s, 5, 11);
  if (s->dead) return;
  if (s->mediaConductor) {
    const char* value = nullptr;
    uint32_t valueLength = 0;
    const char* prebuffer = FindHeader(reply->headers, reply->headersLength, "x-prebuffer", &valueLength);
    double seconds = 0;
    // valueLength is first the length of the whole header and then that of the parameter found in
    // it. At most 32 bytes of the parameter are parsed.
    if (prebuffer && FindParameter(prebuffer, valueLength, "time", &value, &valueLength) &&
        RTSPParseSeconds(value, std::min(valueLength, kPrebufferParamMax), kPrebufferMaxSeconds, &seconds)) {
      // Converts seconds to 16.16 fixed point: "time=2.5" becomes 2.5 * 65536 = 163840.
      Fixed time = Fixed(seconds * 65536.0);
      ConductorSetInfo(s->mediaConductor, 0, kMediaPrebufferTime, &time);
    }
    // The call takes a writable pointer while the reply is const. The copy is shallow: its headers
    // and body still belong to the reply and last no longer than it does.
    RTSPResponseInfo copy = *reply;
    ConductorSetInfo(s->mediaConductor, 0, kRTSPMediaReply, &copy);
  }
  if (s->dead) return;
  // The calls above can lead to a Stop, which sends PAUSE. The state is then no longer that of a
  // waiting PLAY and must stay as it is.
  if (s->requestState == kRTSPStatePlaySent) {
    SetRequestState(s, kRTSPStatePlayAcknowledged);
    s->playAckTime = Now();
    s->mediaStartReported = 0;
  }
  Advance(s);
}

void PauseReply(RTSPSession* s, const RTSPResponseInfo* reply) {
  if (IsErrorStatus(reply->status)) {
    if (IsUnauthorizedStatus(reply->status) && OtherUnauthorized(s, reply) &&
        s->requestState == kRTSPStatePauseSent) {
      // The credentials have been renewed and nobody has moved on since, so the same PAUSE goes
      // out again.
      SendPause(s);
      return;
    }
    NotifyReplyError(s, reply, true);
    SetRequestState(s, kRTSPStateSetUp);
    LimitTarget(s, kRTSPStateSetUp);
    return;
  }
  s->staleRetried = 0;
  // RTSPSession_Preroll may already have left the pause state and a new PLAY may be on its way; a
  // late answer must not pull that back.
  if (s->requestState == kRTSPStatePauseSent) SetRequestState(s, kRTSPStateSetUp);
}

// RTSPSession_Teardown has already dropped the session ID, so the reply only settles the states. A
// refusal is reported as not fatal.
void TeardownReply(RTSPSession* s, const RTSPResponseInfo* reply) {
  if (IsErrorStatus(reply->status)) {
    NotifyReplyError(s, reply, false);
    SetRequestState(s, kRTSPStateSetUp);
    LimitTarget(s, kRTSPStateSetUp);
    return;
  }
  if (s->requestState == kRTSPStateTeardownSent) SetRequestState(s, kRTSPStateConnected);
}

void HandleReply(RTSPSession* s, const RTSPResponseInfo* reply) {
  // From now on a closed connection or lines that are not RTSP are plain errors, no longer a sign
  // that this transport configuration does not work.
  s->repliedOnConnection = 1;
  switch (reply->method) {
    case kRTSPMethodDescribe: DescribeReply(s, reply); break;
    case kRTSPMethodOptions:
      // A keep-alive answered 401 brings a new challenge for the requests to come.
      if (IsUnauthorizedStatus(reply->status) && s->requestState != kRTSPStateProbeSent) {
        OtherUnauthorized(s, reply);
        break;
      }
      if (LMSErr e = BandwidthProbeReply(s, reply); e != kErrNone) NotifyBare(s, e);
      break;
    case kRTSPMethodPlay: PlayReply(s, reply); break;
    case kRTSPMethodPause: PauseReply(s, reply); break;
    case kRTSPMethodTeardown: TeardownReply(s, reply); break;
    default:
      if (IsUnauthorizedStatus(reply->status)) OtherUnauthorized(s, reply);
      break;
  }
  // Some handlers only change the state, as TeardownReply does. This call acts on the change, for
  // example when the host has raised the target in the meantime.
  if (!s->dead) Advance(s);
}

// A closed connection after TEARDOWN is what many servers do.
bool ClosedAsExpected(const RTSPSession* s) {
  if (s->requestState == kRTSPStateTeardownSent) return true;
  // The other expected case is an idle connection: no session is open and no request is waiting
  // for its answer.
  return s->requestState == kRTSPStateConnected && s->sessionId == nullptr &&
         (s->engine == nullptr || s->engine->pending.count == 0);
}

// Still waiting for the first RTSP answer on this connection.
bool AwaitingFirstReply(const RTSPSession* s) {
  if (s->repliedOnConnection) return false;
  return s->requestState == kRTSPStateConnected || s->requestState == kRTSPStateProbeSent ||
         s->requestState == kRTSPStateDescribeSent;
}

// Errors from the engine are first offered to the transport configuration through ConfigResult;
// when that returns true, the host hears nothing. What remains is reported with the engine's
// reason text, if there is one.
void EngineError(RTSPSession* s, int32_t error, const NetErrorReason* reason) {
  int32_t result = error;
  // Lines that are not RTSP before any answer: the peer does not speak RTSP.
  if (error == kRTSPErrNotRTSP) {
    if (!AwaitingFirstReply(s)) {
      NotifyBare(s, error);
      return;
    }
    result = kRTSPErrConfigUnusable;
  }
  if (ConfigResult(s, result, kConfigConnection)) return;
  // An error without a reason record counts as fatal.
  const bool fatal = reason ? reason->one != 0 : true;
  const char* text = reason ? reason->text : nullptr;
  NotifyError(s, result, text, text ? std::strlen(text) : 0, fatal, false);
  // Zero, because the error has just been reported; ConnectFailed would report any other value a
  // second time.
  if (s->requestState == kRTSPStateConnecting) ConnectFailed(s, 0);
}

// The reply deadline of the request state has passed.
void DeadlinePassed(RTSPSession* s) {
  // Kept in a local, since the branches below need the state that timed out and the calls between
  // may change requestState.
  const uint32_t state = s->requestState;
  ConnLog(s, "no answer in request state %lu within %lu ticks", static_cast<unsigned long>(state),
          static_cast<unsigned long>(DeadlineFor(s, state)));
  if (state == kRTSPStateProbeSent) {
    // The probe is optional: describe without a measurement.
    SetRequestState(s, kRTSPStateReadyToDescribe);
    Advance(s);
    return;
  }
  // Another transport configuration may still get an answer, so the host is told only when
  // ConfigResult declines.
  if (ConfigResult(s, kRTSPErrConfigUnusable, kConfigConnection)) return;
  NotifyError(s, kRTSPErrNoMedia, nullptr, 0, true, true);
  if (s->dead) return;
  if (state == kRTSPStateConnecting) {
    // The engine's attempt is ended before the session counts as not connected.
    RTSPEngine_Disconnect(s->engine);
    ConnectFailed(s, 0);
  } else if (state == kRTSPStatePlaySent) {
    // Only PLAY went unanswered, so the description and the media setup are kept. A missing answer
    // to DESCRIBE or to the setup drops both in the last branch.
    SetRequestState(s, kRTSPStateSetUp);
    LimitTarget(s, kRTSPStateSetUp);
  } else {
    DropToConnected(s);
  }
}

void DeadlineIdle(RTSPSession* s) {
  // A deadline belongs to the state it was set for. Once requestState differs it no longer
  // applies, and a deadlineState of zero means that none is running.
  if (s->deadlineState == 0 || s->deadlineState != s->requestState) return;
  if (!TicksReached(Now(), s->deadline)) return;
  // Cleared before the handling, so a deadline fires once and one that the handling itself sets
  // survives.
  s->deadlineState = 0;
  DeadlinePassed(s);
}

// Sends PLAY for the preroll time if one was given, otherwise for the present time of the time
// base. An edit replaces the start and end of the range by those TimeMap_Locate returns.
void SendPlay(RTSPSession* s) {
  int64_t time = s->prerollTime;
  if (!s->prerollTimeGiven) GetTimeBaseTime64InScale(s->timeBase, s->timeScale, &time);
  int64_t start = time;
  int64_t end = 0x7fffffff;
  if (s->hasEdit) {
    int32_t position = 0;
    TimeMap_Locate(&time, &s->edit, &start, &end, &position);
    if (position == kTimeAfter) return;  // nothing of the edit is left to play
  }
  NotifyStatus(s, 5, 10);
  if (s->dead) return;
  Headers headers;
  LMSErr err = AddRangeHeader(headers.buf(), s->timeScale, start, end);
  char seconds[kRTSPSecondsTextSize];
  // prebufferMax is 16.16 fixed point: the default 2 * 65536 is announced to the server as 2
  // seconds.
  RTSPFormatSeconds(double(s->prebufferMax) / 65536.0, seconds);
  if (err == kErrNone) err = headers.Add("x-prebuffer", (std::string("maxtime=") + seconds).c_str());
  if (err == kErrNone && InstantOn(s)) err = headers.Add("x-transport-options", "late-tolerance=10");
  // SendRequest stores the sequence number in lastPlayCSeq, by which PlayReply tells this PLAY
  // from an older one.
  if (err == kErrNone)
    err = SendRequest(s, kRTSPMethodPlay, kRTSPStatePlaySent, true, &s->lastPlayCSeq, &headers);
  if (err != kErrNone) NotifyError(s, err, nullptr, 0, true, true);
  ConfigResult(s, 0, kConfigPlaySent);
}

// SETUP requests are left to the media conductor, so one must exist by now. A session disposed of
// during the status note returns no error, as there is nobody left to tell.
LMSErr StateAfterSetupRequest(RTSPSession* s) {
  if (s->mediaConductor == 0) return kErrStreamState;
  NotifyStatus(s, 5, 8);
  if (s->dead) return kErrNone;
  // The state first: a media conductor may report 'rsad' inside the call.
  SetRequestState(s, kRTSPStateSettingUp);
  return LMSErr(ConductorSetInfo(s->mediaConductor, 0, kRTSPMediaSendSetups, nullptr));
}

void StartConnecting(RTSPSession* s) {
  NotifyStatus(s, 2, 3);
  if (s->dead) return;
  SetRequestState(s, kRTSPStateConnecting);
  // A new connection has to prove itself again: AwaitingFirstReply holds until its first answer.
  s->repliedOnConnection = 0;
  const LMSErr err = RTSPEngine_Connect(s->engine, s->requestURL, kConnectFlags);
  // A request refused before anything was sent: no 'cdon' follows.
  if (err != kErrNone && s->requestState == kRTSPStateConnecting && !ConfigResult(s, err, kConfigConnection))
    ConnectFailed(s, err);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
namespace rtspsession {

uint32_t Now() { return HostTicks(); }

LMSErr Headers::Add(const char* name, const char* value) { return WriteHeaderLine(&buf_, name, value); }

LMSErr Headers::AddText(const std::string& lines) {
  return TextBuf_AppendText(&buf_, lines.data(), uint32_t(lines.size()));
}

// The bytes are copied while the buffer is locked, so the string outlives the lock. A failed lock
// gives an empty string, which SendRequest treats like a request without headers.
std::string Headers::Text() {
  if (TextBuf_Lock(&buf_) != kErrNone) return std::string();
  std::string text(TextBuf_Data(&buf_), TextBuf_TextLength(&buf_));
  TextBuf_Unlock(&buf_);
  return text;
}

// Every notification in this code leaves here, and a dead session or one without a proc stays
// silent. The host may call back into the session from inside proc, so state that such a call
// depends on must be set before.
int32_t Notify(RTSPSession* s, int32_t error, FourCC code, void* param) {
  if (s->dead || s->proc == nullptr) return 0;
  return s->proc(error, code, param, s->refcon);
}

// The note lives on the stack and is valid only during the call.
void NotifyStatus(RTSPSession* s, int32_t kind, int32_t value) {
  ConductorStatusNote note{kind, nullptr, value, nullptr};
  Notify(s, 0, kConductorNoteStatus, &note);
}

// Reports an error with a cleaned copy of the reason, on the stack and valid only during the
// callback. The log rows come first, so they show the three states as they were when the error
// arose, before the host reacts.
void NotifyError(RTSPSession* s, int32_t error, const char* reason, size_t reasonLength, bool fatal,
                 bool clientLog) {
  char text[kRTSPReasonMax + 1] = {};
  const size_t length = reason ? RTSPSanitizeReason(reason, reasonLength, text, sizeof text) : 0;
  if (clientLog && LogRef_IsActive(&s->clientLog)) {
    LogRef_Printf(&s->clientLog, "rtsperr=%ld", long(error));
    if (length) LogRef_WriteRow(&s->clientLog, text, length);
    LogRef_Printf(&s->clientLog, "rtspstates=%ld %ld %ld", long(s->ackState), long(s->requestState),
                  long(s->targetState));
  }
  // A missing reason stays null for the host, while one that is present but empty arrives as an
  // empty string.
  ConductorErrorNote note{reason ? text : nullptr, fatal ? 1u : 0u};
  Notify(s, error, kConductorNoteError, &note);
}

void NotifyReplyError(RTSPSession* s, const RTSPResponseInfo* reply, bool fatal) {
  // The RTSP status itself serves as the error number: a 404 reaches the host as 404.
  NotifyError(s, int32_t(reply->status), reply->reason, reply->reason ? reply->reasonLength : 0, fatal, true);
}

// The host gets a null note here, without reason or fatal flag.
void NotifyBare(RTSPSession* s, int32_t error) { Notify(s, error, kConductorNoteError, nullptr); }

// ackState changes before the host is told, so a host that calls RTSPSession_Start from this
// notification finds the session prerolled and gets its acknowledgement at once.
void AcknowledgePreroll(RTSPSession* s) {
  s->prerollThreshold = 0;
  s->ackState = kRTSPAckPrerolled;
  Notify(s, 0, kConductorNotePrerolled, nullptr);
}

void AcknowledgeStart(RTSPSession* s) {
  s->startThreshold = 0;
  s->ackState = kRTSPAckStarted;
  Notify(s, 0, kConductorNoteStarted, nullptr);
  if (!s->dead) InstantOnStarted(s);
}

// Changes the state and its deadline together. Entering a state at tick 1000 with 1800 ticks
// allowed gives a deadline at 2800; a state without a limit cancels the one before. Setting the
// same state again starts its time anew.
void SetRequestState(RTSPSession* s, uint32_t state) {
  s->requestState = state;
  const uint32_t ticks = DeadlineFor(s, state);
  if (ticks == 0) {
    s->deadlineState = 0;
    return;
  }
  s->deadlineState = state;
  s->deadline = Now() + ticks;
}

// Gives up the description but keeps the connection. The target is lowered too, so Advance sends
// no further DESCRIBE until the host asks for more.
void DropToConnected(RTSPSession* s) {
  SetRequestState(s, kRTSPStateConnected);
  s->targetState = kRTSPStateConnected;
  CloseMediaConductorNowOrLater(s);
}

// Ends a connection attempt. A nonzero error is reported if the host still wants a connection;
// zero means that the report has been made. In both cases the target must come down, or the next
// Advance would connect again.
void ConnectFailed(RTSPSession* s, int32_t error) {
  if (error != 0 && s->targetState >= kRTSPStateConnecting) {
    s->targetState = kRTSPStateNotConnected;
    NotifyError(s, error, nullptr, 0, true, true);
  } else {
    LimitTarget(s, kRTSPStateNotConnected);
  }
  if (s->requestState == kRTSPStateConnecting) SetRequestState(s, kRTSPStateNotConnected);
}

// PLAY is complete only when the server has answered and the media conductor has prerolled or
// started. Whichever comes last lets this step through; before that it does nothing.
void PlayAcknowledgementStep(RTSPSession* s) {
  if (s->requestState != kRTSPStatePlayAcknowledged) return;
  if (s->mediaState != kRTSPMediaPrerolled && s->mediaState != kRTSPMediaStarted) return;
  switch (s->ackState) {
    case kRTSPAckPrerollPending:
    case kRTSPAckPrerolled:  // acknowledged on an earlier transport configuration
      // Nothing is acknowledged here directly: the Advance that follows finds prerollThreshold
      // reached and tells the host.
      SetRequestState(s, kRTSPStatePrerolledPlaying);
      Advance(s);
      break;
    case kRTSPAckStartPending:
      SetRequestState(s, kRTSPStateStarted);
      // Sets ackState to started and clears startThreshold, so the Advance below cannot
      // acknowledge the start again.
      AcknowledgeStart(s);
      if (!s->dead) Advance(s);
      break;
    case kRTSPAckStarted:
      SetRequestState(s, kRTSPStateStarted);
      Advance(s);
      if (!s->dead) NotifyStatus(s, 13, 13);
      break;
    default: break;
  }
}

// Acknowledges what has been reached, then takes the next step towards the target. States that
// wait for a reply have no case, so extra calls do no harm there. A pending redirect holds
// everything until Idle follows it. The comparisons rely on the numeric order of the state
// constants.
void Advance(RTSPSession* s) {
  if (s->dead || s->redirectPending) return;
  // A preroll ahead of the edit has the set-up state as its threshold and is acknowledged without
  // PLAY; one inside the edit waits for the prerolled playing state.
  if (s->ackState == kRTSPAckPrerollPending && s->prerollThreshold && s->requestState >= s->prerollThreshold) {
    AcknowledgePreroll(s);
    if (s->dead) return;
  }
  if (s->ackState == kRTSPAckStartPending && s->startThreshold && s->requestState >= s->startThreshold) {
    AcknowledgeStart(s);
    if (s->dead) return;
  }
  switch (s->requestState) {
    case kRTSPStateNotConnected:
      if (s->targetState >= kRTSPStateConnecting) StartConnecting(s);
      break;
    case kRTSPStateConnected:
      // When StartProbe returns true the bandwidth probe has taken this turn, and DESCRIBE follows
      // from the ready state.
      if (s->targetState >= kRTSPStateDescribed && !StartProbe(s)) SendDescribe(s);
      break;
    // Reached after the probe. It is a state of its own so that DESCRIBE goes out without another
    // StartProbe.
    case kRTSPStateReadyToDescribe:
      if (s->targetState >= kRTSPStateDescribed) SendDescribe(s);
      break;
    case kRTSPStateDescribed:
      if (s->targetState >= kRTSPStateSettingUp) {
        if (LMSErr e = StateAfterSetupRequest(s); e != kErrNone && !s->dead) {
          NotifyError(s, e, nullptr, 0, true, true);
          DropToConnected(s);
        }
      }
      break;
    case kRTSPStateSetUp:
      if (s->targetState >= kRTSPStatePlaySent) SendPlay(s);
      break;
    case kRTSPStatePlayAcknowledged:
      if (s->targetState >= kRTSPStatePlayAcknowledged) PlayAcknowledgementStep(s);
      break;
    default: break;
  }
}

// Completes the headers, enters newState and hands the request to the engine. A header that cannot
// be added returns early with the old state intact.
LMSErr SendRequest(RTSPSession* s, FourCC method, uint32_t newState, bool withSession, uint32_t* outCSeq,
                   Headers* headers) {
  if (s->dead || s->engine == nullptr) return kErrStreamState;
  LMSErr err = kErrNone;
  if (withSession && s->sessionId) err = headers->Add("Session", s->sessionId);
  if (err == kErrNone && s->userAgent) err = headers->Add("User-Agent", s->userAgent);
  if (err != kErrNone) return err;
  AddAuthorization(s, method, s->requestURL, headers);
  const std::string text = headers->Text();
  // Set before the send, so a callback from inside it already finds the new state. A failed send
  // does not restore the old one; SendDescribe and RTSPSession_Teardown set a state of their own
  // afterwards.
  SetRequestState(s, newState);
  RTSPRequestInfo request{};
  request.url = s->requestURL;
  // Points into text, which therefore has to live until the send returns.
  request.headers = text.empty() ? nullptr : text.data();
  request.headersLength = uint32_t(text.size());
  err = RTSPEngine_SendRequest(s->engine, method, &request);
  // The engine fills in the sequence number during the send, so it can be read only now.
  if (outCSeq) *outCSeq = request.cseq;
  return err;
}

// The header is optional: an unknown language or one without a table entry is left out and
// DESCRIBE goes on.
void AddAcceptLanguage(Headers* headers) {
  char tag[32] = {};
  int16_t entry = 0;
  if (HostCurrentLanguage(tag, int32_t(sizeof tag)) != kErrNone || tag[0] == '\0') return;
  if (LMSFindBestLanguage(tag, &entry, 0) != kErrNone || entry <= 0) return;
  AddAcceptLanguageHeader(headers->buf(), entry);  // nothing is written on a failure
}

LMSErr SendDescribe(RTSPSession* s) {
  NotifyStatus(s, 5, 6);
  if (s->dead) return kErrNone;
  Headers headers;
  LMSErr err = headers.Add("Accept", "application/sdp");
  if (err == kErrNone) {
    // A measured bandwidth comes first, then the estimate for this server. With neither, the
    // header is left out.
    uint32_t bandwidth = s->measuredBandwidth;
    if (bandwidth == 0) {
      const char* host = nullptr;
      uint32_t hostLength = 0;
      int32_t speed = 0;
      if (SplitURL(s->requestURL, StrLen(s->requestURL), &host, &hostLength, nullptr, nullptr)) {
        // host points into the URL and is not terminated at hostLength, so the lookup needs a
        // copy.
        const std::string server(host, hostLength);
        // The estimate is in units of 10 bits per second.
        if (GetConnectionSpeed(server.c_str(), &speed, kSpeedTimesTen) == kErrNone && speed > 0)
          bandwidth = uint32_t(speed);
      }
    }
    if (bandwidth) err = AddBandwidthHeader(headers.buf(), bandwidth);
  }
  if (err == kErrNone) AddAcceptLanguage(&headers);
  if (err == kErrNone) AddCookie(s, &headers);
  if (err == kErrNone) err = SendRequest(s, kRTSPMethodDescribe, kRTSPStateDescribeSent, false, nullptr, &headers);
  // The error is reported here although it is also returned; Advance ignores the result and must
  // not have to report it.
  if (err != kErrNone && !s->dead) {
    NotifyError(s, err, nullptr, 0, true, true);
    DropToConnected(s);
  }
  return err;
}

LMSErr SendPause(RTSPSession* s) {
  Headers headers;
  return SendRequest(s, kRTSPMethodPause, kRTSPStatePauseSent, true, nullptr, &headers);
}

// Makes the URL for the request line in three steps: user info out, normalize, encode. Both
// results belong to the caller and are null after a failure. Without outUserInfo the credentials
// are wiped and discarded.
LMSErr MakeRequestURL(const char* url, uint32_t length, char** outRequestURL, char** outUserInfo) {
  *outRequestURL = nullptr;
  if (outUserInfo) *outUserInfo = nullptr;
  char* stripped = nullptr;
  char* userInfo = nullptr;
  LMSErr err = RTSPStripUserInfo(url, length, &stripped, &userInfo);
  char* normal = nullptr;
  if (err == kErrNone) err = NormalizeRTSPURL(stripped, StrLen(stripped), &normal);
  char* encoded = nullptr;
  // Escapes already present are kept, so %20 does not turn into %2520.
  if (err == kErrNone) err = URLEncode(normal, StrLen(normal), kURLEncodeKeepEscapes | kURLEncodePathOnly, &encoded);
  if (stripped) LMSDisposePtr(stripped);
  if (normal) LMSDisposePtr(normal);
  if (err != kErrNone) {
    if (userInfo) {
      // Overwritten before it is freed, so that the password does not linger in released memory.
      ZeroMem(userInfo, StrLen(userInfo));
      LMSDisposePtr(userInfo);
    }
    return err;
  }
  *outRequestURL = encoded;
  if (outUserInfo) {
    *outUserInfo = userInfo;
  } else if (userInfo) {
    ZeroMem(userInfo, StrLen(userInfo));
    LMSDisposePtr(userInfo);
  }
  return kErrNone;
}

void Free(RTSPSession* s) {
  // Set first: Notify and the engine event handler ignore a dead session, so nothing reaches the
  // host while the parts are taken down.
  s->dead = 1;
  if (s->sessionId && s->engine) {
    // Sent before the engine goes; closing the connection lets it out first.
    Headers headers;
    // SendRequest refuses a dead session, so this TEARDOWN is put together by hand. User-Agent is
    // dispensable; without the Session header the request is not sent.
    if (s->userAgent) headers.Add("User-Agent", s->userAgent);
    AddAuthorization(s, kRTSPMethodTeardown, s->requestURL, &headers);
    if (headers.Add("Session", s->sessionId) == kErrNone) {
      const std::string text = headers.Text();
      RTSPRequestInfo request{};
      request.url = s->requestURL;
      request.headers = text.data();
      request.headersLength = uint32_t(text.size());
      RTSPEngine_SendRequest(s->engine, kRTSPMethodTeardown, &request);
    }
  }
  RTSPEngine_Dispose(s->engine);
  s->engine = nullptr;
  RTSPSession_CloseMediaConductor(s);
  WaitTimeRecord_Release(s->waitTime);
  s->waitTime = nullptr;
  // Must come before the loop, which frees the string and clears its pointer.
  if (s->userInfo) ZeroMem(s->userInfo, StrLen(s->userInfo));
  for (char** text : {&s->url, &s->requestURL, &s->userInfo, &s->sessionId, &s->userAgent, &s->baseURL,
                      &s->controlURL})
    FreeText(text);
  ForgetRedirect(s);
  AuthRelease(s);
  SetProbeTable(s, nullptr);
  ConfigRelease(s);
  LMSDisposePtr(reinterpret_cast<Ptr>(s));
}

}  // namespace rtspsession

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------
LMSErr RTSPSession_New(const char* url, uint32_t length, uint32_t flags, ComponentInstance owner,
                       RTSPSession** outSession) {
  if (outSession == nullptr) return kErrParam;
  *outSession = nullptr;
  if (url == nullptr || length == 0) return kErrParam;
  LMSErr err = kErrNone;
  // Cleared memory matters here: Free may run on a half-built session and tells by null pointers
  // what was never made.
  auto* s = reinterpret_cast<RTSPSession*>(LMSNewPtr(sizeof(RTSPSession), kLMSAllocClear, &err));
  if (s == nullptr) return err ? err : LMSErr(kErrMemFull);
  s->self = s;
  s->owner = owner;
  s->flags = flags;
  s->requestState = kRTSPStateNotConnected;
  s->targetState = kRTSPStateNotConnected;
  s->ackState = kRTSPAckIdle;
  s->mediaStartTimeout = kRTSPMediaStartTimeoutTicks;
  s->timeScale = 600;
  // Four seconds at the default scale of 600, the same rule that RTSPSession_SetTimeScale applies.
  s->tolerance = 4 * 600;
  s->prebufferMax = 2 * kFixed1;
  s->describeDeadlineTicks = TicksSetting(kRTSPDescribeDeadlineKey, kRTSPDescribeDeadlineTicks);
  s->setupDeadlineTicks = TicksSetting(kRTSPSetupDeadlineKey, kRTSPSetupDeadlineTicks);
  ClearEdit(s);
  // The URL ends at the first zero byte, even if the caller's length reaches beyond it.
  length = uint32_t(strnlen(url, length));
  err = NewCStringFromBytes(url, length, &s->url);
  if (err == kErrNone) err = MakeRequestURL(s->url, length, &s->requestURL, &s->userInfo);
  if (err == kErrNone) {
    ConfigSetUp(s);
    err = MakeEngine(s, &s->engine);
  }
  if (err != kErrNone) {
    Free(s);
    return err;
  }
  *outSession = s;
  return kErrNone;
}

// May be called from a notification. The session is then only marked, because the functions on the
// stack still use it; a second call finds the mark and does nothing.
void RTSPSession_Dispose(RTSPSession* s) {
  if (s == nullptr || s->dead) return;
  if (s->depth > 0) {
    s->dead = 1;  // freed when the call on the stack returns
    return;
  }
  Free(s);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
LMSErr RTSPSession_SetUserAgent(RTSPSession* s, const char* text) {
  if (s == nullptr) return kErrParam;
  if (text == nullptr) {
    FreeText(&s->userAgent);
    return kErrNone;
  }
  return CopyText(text, &s->userAgent);
}

LMSErr RTSPSession_SetTimeScale(RTSPSession* s, uint32_t scale) {
  if (s == nullptr || scale == 0) return kErrParam;
  s->timeScale = scale;
  // Keeps the tolerance at four seconds: 90000 gives 360000. The product is formed in 64 bits and
  // capped, as scales from 0x40000000 up would overflow 32 bits. Times stored earlier are not
  // converted.
  s->tolerance = uint32_t(std::min<uint64_t>(uint64_t(scale) * 4, UINT32_MAX));
  return kErrNone;
}

LMSErr RTSPSession_SetTimeBase(RTSPSession* s, HostTimeBase timeBase) {
  if (s == nullptr) return kErrParam;
  s->timeBase = timeBase;
  return kErrNone;
}

LMSErr RTSPSession_SetFlags(RTSPSession* s, uint32_t value, uint32_t mask) {
  if (s == nullptr) return kErrParam;
  // Only the bits in mask change: flags 0101 with value 0010 and mask 0011 become 0110.
  s->flags = (s->flags & ~mask) | (value & mask);
  return kErrNone;
}

// The stream index is ignored: one set of flags serves the whole session.
LMSErr RTSPSession_SetStreamFlags(RTSPSession* s, uint32_t, uint32_t value, uint32_t mask) {
  if (s == nullptr) return kErrParam;
  s->streamFlags = (s->streamFlags & ~mask) | (value & mask);
  return kErrNone;
}

LMSErr RTSPSession_SetNotificationProc(RTSPSession* s, ConductorNotificationProc proc, uintptr_t refcon) {
  if (s == nullptr) return kErrParam;
  s->proc = proc;
  s->refcon = refcon;
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Play control
// ---------------------------------------------------------------------------
LMSErr RTSPSession_Preroll(RTSPSession* s, uint32_t flags, const int64_t* time, Fixed rate) {
  if (s == nullptr || time == nullptr || flags != 0) return kErrParam;
  if (s->ackState == kRTSPAckPrerollPending || s->ackState >= kRTSPAckStartPending) return kErrStreamState;
  Hold hold(s);
  // The new PLAY need not wait for the answer to PAUSE.
  if (s->requestState == kRTSPStatePauseSent) SetRequestState(s, kRTSPStateSetUp);
  s->prerollTimeGiven = 1;
  s->prerollTime = *time;
  s->prerollRate = rate;
  s->ackState = kRTSPAckPrerollPending;
  s->editPosition = EditPositionAt(s, *time);
  switch (s->editPosition) {
    // The edit lies ahead, so setting up is enough for now. PLAY follows from Idle when the
    // presentation time comes near.
    case kTimeBefore:
      RaiseTarget(s, kRTSPStateSetUp);
      s->prerollThreshold = kRTSPStateSetUp;
      break;
    case kTimeWithinTolerance:
    case kTimeInside:
      RaiseTarget(s, kRTSPStatePrerolledPlaying);
      s->prerollThreshold = kRTSPStatePrerolledPlaying;
      break;
    // Behind the edit nothing is left to play, so the host gets its note without any request.
    default: AcknowledgePreroll(s); break;
  }
  Advance(s);
  return kErrNone;
}

// After a finished preroll the start is acknowledged at once. Otherwise it becomes pending with a
// threshold chosen by the position in the edit, as in RTSPSession_Preroll.
LMSErr RTSPSession_Start(RTSPSession* s, uint32_t flags) {
  if (s == nullptr || flags != 0) return kErrParam;
  Hold hold(s);
  if (s->ackState == kRTSPAckPrerolled) {
    AcknowledgeStart(s);
    return kErrNone;
  }
  int64_t time = s->prerollTime;
  // Not prerolled yet, so the clock decides. With prerollTimeGiven cleared, SendPlay reads the
  // time base again when PLAY really goes out, which may be much later.
  if (s->ackState < kRTSPAckPrerolled) {
    GetTimeBaseTime64InScale(s->timeBase, s->timeScale, &time);
    s->prerollTimeGiven = 0;
    s->prerollTime = 0;
  }
  s->editPosition = EditPositionAt(s, time);
  switch (s->editPosition) {
    case kTimeBefore:
      RaiseTarget(s, kRTSPStateSetUp);
      s->startThreshold = kRTSPStateSetUp;
      s->ackState = kRTSPAckStartPending;
      break;
    case kTimeWithinTolerance:
    case kTimeInside:
      RaiseTarget(s, kRTSPStateStarted);
      s->startThreshold = kRTSPStateStarted;
      s->ackState = kRTSPAckStartPending;
      break;
    default: AcknowledgeStart(s); break;
  }
  Advance(s);
  return kErrNone;
}

LMSErr RTSPSession_Stop(RTSPSession* s, uint32_t flags) {
  if (s == nullptr) return kErrParam;
  if (flags != 0) return kErrStreamNotImplemented;
  Hold hold(s);
  s->prerollTimeGiven = 0;
  s->prerollTime = 0;
  s->lateTolerancePending = 0;
  // Without thresholds and with an idle ackState, a reply still on its way cannot acknowledge a
  // preroll or start that was given up.
  s->prerollThreshold = s->startThreshold = 0;
  s->ackState = kRTSPAckIdle;
  // A playing session falls back to set up, while one still waiting for DESCRIBE stays at that
  // stage and does not go on to SETUP.
  if (s->targetState > kRTSPStateSetUp) s->targetState = std::min<uint32_t>(s->requestState, kRTSPStateSetUp);
  // Relies on the order of the constants: these are the states in which a PLAY has gone out and is
  // not yet paused.
  if (s->requestState >= kRTSPStatePlaySent && s->requestState <= kRTSPStateStarted) {
    if (LMSErr e = SendPause(s); e != kErrNone) return e;
  }
  return kErrNone;
}

LMSErr RTSPSession_Teardown(RTSPSession* s) {
  if (s == nullptr) return kErrParam;
  Hold hold(s);
  if (s->sessionId == nullptr) return kErrNone;
  // Lowered before the request, so the reply does not set off a new DESCRIBE.
  s->targetState = kRTSPStateConnected;
  Headers headers;
  const LMSErr err = SendRequest(s, kRTSPMethodTeardown, kRTSPStateTeardownSent, true, nullptr, &headers);
  // Freed only after the send, which puts it in the Session header. From here on the session
  // counts as closed, whatever the server answers.
  FreeText(&s->sessionId);
  s->keepAlivePeriod = 0;
  // No answer will come to a request that was not sent, and the teardown state has no deadline to
  // end it.
  if (err != kErrNone) SetRequestState(s, kRTSPStateConnected);
  return err;
}

// Periodic work in a fixed order. Each step may call the host, so the later ones run only while
// the session is alive.
LMSErr RTSPSession_Idle(RTSPSession* s, uint32_t, const int64_t* presentationTime, uint32_t, uint32_t* outFlags) {
  if (outFlags) *outFlags = 0;
  if (s == nullptr) return kErrParam;
  Hold hold(s);
  // The network goes first: events it delivers can change the states that the steps below look at.
  NetConnection_Idle(s->engine);
  if (s->dead) return kErrNone;
  if (s->mediaClosePending && s->mediaDepth == 0) RTSPSession_CloseMediaConductor(s);
  ConfigIdle(s);
  if (s->redirectPending && !s->dead) FollowRedirect(s);
  // The host started ahead of the edit. With an edit from 6000, scale 600 and tolerance 2400, PLAY
  // is due from about 3600 on, four seconds early. Changing editPosition makes this happen once.
  if (!s->dead && s->ackState >= kRTSPAckStartPending && s->editPosition == kTimeBefore && presentationTime) {
    const int32_t position = EditPositionAt(s, *presentationTime);
    if (position == kTimeWithinTolerance || position == kTimeInside) {
      s->editPosition = position;
      RaiseTarget(s, kRTSPStateStarted);
      Advance(s);
    }
  }
  if (!s->dead) DeadlineIdle(s);
  if (!s->dead) MediaStartTimeoutIdle(s);
  if (!s->dead) KeepAliveIdle(s);
  if (!s->dead && s->lateTolerancePending) SendLateTolerance(s);
  // The measured state lasts until an Idle call, which gives the host time to replace the URL with
  // kRTSPInfoURL; that key is refused in other states.
  if (!s->dead && s->requestState == kRTSPStateBandwidthMeasured) {
    SetRequestState(s, kRTSPStateReadyToDescribe);
    Advance(s);
  }
  // Checked again, because the steps above may have asked for a close.
  if (!s->dead && s->mediaClosePending && s->mediaDepth == 0) RTSPSession_CloseMediaConductor(s);
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Information and properties
// ---------------------------------------------------------------------------
LMSErr RTSPSession_SetInfo(RTSPSession* s, uint32_t, FourCC key, void* value) {
  if (s == nullptr) return kErrParam;
  Hold hold(s);
  switch (key) {
    case kRTSPInfoEdit:
      if (value == nullptr) {
        ClearEdit(s);
      } else {
        // Copied, so the caller's segment may go. The next Preroll or Start works out the position
        // in it.
        std::memcpy(&s->edit, value, sizeof s->edit);
        s->hasEdit = 1;
      }
      return kErrNone;
    case kRTSPInfoWaitTime: {
      if (value == nullptr) return kErrParam;
      WaitTimeRecord* given = *static_cast<WaitTimeRecord**>(value);
      // The session holds one reference, released in Free. Giving the same record again changes no
      // count.
      if (given != s->waitTime) {
        WaitTimeRecord_Retain(given);
        WaitTimeRecord_Release(s->waitTime);
        s->waitTime = given;
      }
      // The media conductor takes the record itself.
      if (s->mediaConductor) ConductorSetInfo(s->mediaConductor, 0, kRTSPInfoWaitTime, s->waitTime);
      return kErrNone;
    }
    case kRTSPInfoLog: {
      const auto* ref = static_cast<const LogRef*>(value);
      // An unusable log reference is ignored without an error, and the log in use stays.
      if (ref == nullptr || ref->tag != kLogRefTag || ref->log == nullptr) return kErrNone;
      s->clientLog = *ref;
      const std::string url = s->requestURL ? s->requestURL : "";
      LogRef_Printf(&s->clientLog, "url=%s", url.c_str());
      if (s->clientLog.flags & kLogRefOn) {
        if (s->mediaConductor) ConductorSetInfo(s->mediaConductor, 0, kRTSPInfoLog, &s->clientLog);
        if (!s->logging) RTSPEngine_SetLogRef(s->engine, &s->clientLog);
      }
      return kErrNone;
    }
    case kRTSPInfoProbeTable: return SetProbeTable(s, static_cast<const RTSPBandwidthProbeTable*>(value));
    case kRTSPInfoURL: {
      if (s->requestState != kRTSPStateBandwidthMeasured) return kErrStreamState;
      const char* text = value ? *static_cast<const char**>(value) : nullptr;
      LMSErr err = kErrNone;
      if (text == nullptr || text[0] == '\0') {
        err = kErrParam;
      } else {
        char* copy = nullptr;
        char* requestURL = nullptr;
        // Both new strings are made before the old ones are freed, so a failure leaves the pair
        // intact. User info in the new URL is discarded and the stored credentials stay.
        err = StrDup(text, &copy);
        if (err == kErrNone) err = MakeRequestURL(copy, StrLen(copy), &requestURL, nullptr);
        if (err == kErrNone) {
          FreeText(&s->url);
          FreeText(&s->requestURL);
          s->url = copy;
          s->requestURL = requestURL;
        } else if (copy) {
          LMSDisposePtr(copy);
        }
      }
      // DESCRIBE goes to the request URL held now (the old one when the new
      // one could not be used).
      SetRequestState(s, kRTSPStateReadyToDescribe);
      Advance(s);
      return err;
    }
    default: return kErrStreamUnsupported;
  }
}

LMSErr RTSPSession_GetInfo(RTSPSession* s, uint32_t, FourCC key, void* value) {
  if (s == nullptr) return kErrParam;
  switch (key) {
    case kRTSPInfoRequestURL: {
      if (value == nullptr) return kErrParam;
      const char* url = s->requestURL ? s->requestURL : "";
      // The length includes the terminating zero. The handle goes to the caller.
      Handle h = HostHandleFromBytes(url, StrLen(url) + 1);
      if (h == nullptr) return kErrMemFull;
      *static_cast<Handle*>(value) = h;
      return kErrNone;
    }
    // Handed out without an extra reference; a caller that wants to keep the record must retain
    // it.
    case kRTSPInfoWaitTime:
      if (value == nullptr) return kErrParam;
      *static_cast<WaitTimeRecord**>(value) = s->waitTime;
      return kErrNone;
    // Refused by name, since the default case would pass them to the engine on a tunneled
    // connection.
    case kInfoLevels:
    case kInfoLostPercent:
    case kInfoTransportMode:
    case kInfoEqualizerBands:
    case kInfoEqualizerLevels: return kErrStreamUnsupported;
    default:
      // Network information exists here only for HTTP tunneling, which is known once the
      // connection is made.
      if (s->tunnel != 1) return kErrStreamUnsupported;
      return RTSPEngine_GetNetInfo(s->engine, key, reinterpret_cast<uintptr_t>(value));
  }
}

ComponentResult RTSPSession_GetPropertyInfo(RTSPSession* s, FourCC propClass, FourCC propId, FourCC* outType,
                                            uint32_t* outSize, uint32_t* outFlags) {
  if (s == nullptr) return kErrParam;
  if (propClass != kRTSPPropertyClass || propId != kRTSPPropertyDiagnostics) return kRTSPErrNoPropertyInfo;
  if (outType) *outType = kRTSPPropertyDiagnosticsType;
  if (outSize) *outSize = 4;
  if (outFlags) *outFlags = kPropertyReadable;
  return 0;
}

ComponentResult RTSPSession_GetProperty(RTSPSession* s, FourCC propClass, FourCC propId, uint32_t size,
                                        void* outValue, uint32_t* outSize) {
  if (s == nullptr) return kErrParam;
  if (propClass != kRTSPPropertyClass || propId != kRTSPPropertyDiagnostics) return kRTSPErrNoPropertyInfo;
  // The value takes four bytes; a smaller buffer is refused before the engine writes to it.
  if (size < 4 || outValue == nullptr) return kRTSPErrPropertyBufferSmall;
  const LMSErr err = RTSPEngine_GetNetDiagnostics(s->engine, outValue);
  if (outSize) *outSize = 4;
  return err;
}

// Tells an unknown property from the known one, which can only be read.
ComponentResult RTSPSession_SetProperty(RTSPSession* s, FourCC propClass, FourCC propId, uint32_t, const void*) {
  if (s == nullptr) return kErrParam;
  if (propClass != kRTSPPropertyClass || propId != kRTSPPropertyDiagnostics) return kRTSPErrNoPropertyInfo;
  return kRTSPErrPropertyReadOnly;
}

// ---------------------------------------------------------------------------
// Engine events
// ---------------------------------------------------------------------------
int32_t RTSPSession_HandleEngineEvent(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon) {
  auto* s = reinterpret_cast<RTSPSession*>(refcon);
  if (s == nullptr || s->dead) return 0;
  Hold hold(s);
  // The engine that is being replaced says nothing more that matters.
  if (ConfigRebuildPending(s)) return 0;
  switch (event) {
    case kRTSPEventConnectDone: {
      // The number travels in an unsigned word; going through intptr_t brings negative errors back
      // with their sign.
      const int32_t result = int32_t(intptr_t(parameter));
      if (ConfigResult(s, result, kConfigConnection) || s->dead) break;
      if (result != 0) {
        ConnectFailed(s, result);
        break;
      }
      // A connection that completes after the session has left the connecting state must not move
      // it to connected.
      if (s->requestState == kRTSPStateConnecting) {
        s->tunnel = s->engine && s->engine->networkType == kNetTypeHTTP ? 1 : 0;
        SetRequestState(s, kRTSPStateConnected);
      }
      Advance(s);
      break;
    }
    case kRTSPEventTerminated:
      if (ClosedAsExpected(s)) break;
      // Closed before any answer: the peer does not serve RTSP here.
      if (AwaitingFirstReply(s) && ConfigResult(s, kRTSPErrConfigUnusable, kConfigConnection)) break;
      NotifyError(s, kRTSPErrServerClosed, nullptr, 0, true, true);
      break;
    case kRTSPEventError:
      EngineError(s, error, reinterpret_cast<const NetErrorReason*>(parameter));
      break;
    case kRTSPEventResponse:
      if (error != 0) {
        NotifyBare(s, error);
        break;
      }
      HandleReply(s, reinterpret_cast<const RTSPResponseInfo*>(parameter));
      break;
    case kRTSPEventInterleaved:
      if (error != 0) {
        NotifyBare(s, error);
        break;
      }
      PassInterleaved(s, reinterpret_cast<const RTSPInterleavedInfo*>(parameter));
      break;
    default: break;
  }
  return 0;
}

size_t RTSPSanitizeReason(const char* text, size_t length, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  size_t n = 0;
  const size_t limit = std::min(outSize - 1, kRTSPReasonMax);
  for (size_t i = 0; text && i < length && n < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[n++] = (c < 0x20 || c == 0x7F) ? '?' : char(c);
  }
  out[n] = '\0';
  return n;
}

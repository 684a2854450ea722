// What the files of the RTSP session share among themselves (not for
// other callers; see control/rtsp_session.h).
#pragma once

#include <cstdint>
#include <string>

#include "control/rtsp_session.h"
#include "core/text_buf.h"

namespace rtspsession {

// ---------------------------------------------------------------------------
// Calls on the stack
// ---------------------------------------------------------------------------
// Frees the record and everything it owns (TEARDOWN first when a session
// id is held).
void Free(RTSPSession* s);

// Held for the duration of every entry into the session; a dispose asked
// for meanwhile is carried out when the last one goes.
class Hold {
 public:
  explicit Hold(RTSPSession* s) : s_(s) { ++s_->depth; }
  ~Hold() {
    if (--s_->depth == 0 && s_->dead) Free(s_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  RTSPSession* s_;
};

// ---------------------------------------------------------------------------
// Ticks
// ---------------------------------------------------------------------------
uint32_t Now();
// now is at or past when (32-bit serial comparison).
inline bool TicksReached(uint32_t now, uint32_t when) { return int32_t(now - when) >= 0; }
// now is past when.
inline bool TicksPassed(uint32_t now, uint32_t when) { return int32_t(now - when) > 0; }

// ---------------------------------------------------------------------------
// Notifications to the client
// ---------------------------------------------------------------------------
int32_t Notify(RTSPSession* s, int32_t error, FourCC code, void* param);
void NotifyStatus(RTSPSession* s, int32_t kind, int32_t value);
// 'err ' with {reason, fatal}. reason is server text (sanitised here) or
// null. With clientLog the error is written to the client's log first.
void NotifyError(RTSPSession* s, int32_t error, const char* reason, size_t reasonLength, bool fatal,
                 bool clientLog);
// 'err ' for a failed reply: its status and reason.
void NotifyReplyError(RTSPSession* s, const RTSPResponseInfo* reply, bool fatal);
// 'err ' without a parameter (recorded by the host, not fatal).
void NotifyBare(RTSPSession* s, int32_t error);
// 'pack' 0 / 'sack' 0 with the acknowledgement state moved on.
void AcknowledgePreroll(RTSPSession* s);
void AcknowledgeStart(RTSPSession* s);

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------
// Sets the request state and arms or clears its reply deadline.
void SetRequestState(RTSPSession* s, uint32_t state);
inline void RaiseTarget(RTSPSession* s, uint32_t t) {
  if (s->targetState < t) s->targetState = t;
}
inline void LimitTarget(RTSPSession* s, uint32_t t) {
  if (s->targetState > t) s->targetState = t;
}
void Advance(RTSPSession* s);
// A failure that leaves the session connected but without a description:
// request and target state 3, the media conductor closed (once its own
// call has returned, when the failure came from it).
void DropToConnected(RTSPSession* s);
// The connection could not be made (or a new one not even started).
void ConnectFailed(RTSPSession* s, int32_t error);
// The PLAY acknowledgement step (request state 12, media state 5 or 8).
void PlayAcknowledgementStep(RTSPSession* s);

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
// Header lines being built.
class Headers {
 public:
  Headers() { TextBuf_InitText(0, &buf_); }
  ~Headers() { TextBuf_Dispose(&buf_); }
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  TextBuf* buf() { return &buf_; }
  LMSErr Add(const char* name, const char* value);
  LMSErr AddText(const std::string& lines);
  std::string Text();

 private:
  TextBuf buf_;
};

// Adds Session (with withSession and an id), User-Agent and the rebuilt
// Authorization to the caller's headers, sets the request state and sends.
LMSErr SendRequest(RTSPSession* s, FourCC method, uint32_t newState, bool withSession, uint32_t* outCSeq,
                   Headers* headers);
LMSErr SendDescribe(RTSPSession* s);
LMSErr SendPause(RTSPSession* s);
// "Accept-Language" for the host's current language; nothing when the host
// has none or the table does not know it.
void AddAcceptLanguage(Headers* headers);
// The request URL made from a URL text: user information taken out (and
// handed over when wanted), normalised and percent-encoded.
LMSErr MakeRequestURL(const char* url, uint32_t length, char** outRequestURL, char** outUserInfo);

// ---------------------------------------------------------------------------
// The transport ladder (rtsp_session_config.cpp)
// ---------------------------------------------------------------------------
// Result kinds.
enum : uint32_t { kConfigConnection = 0, kConfigPlaySent = 1, kConfigMediaReceived = 2 };
// At creation: the dynamic-configuration fields and the connection log.
void ConfigSetUp(RTSPSession* s);
void ConfigRelease(RTSPSession* s);
// True when a new configuration is being tried.
bool ConfigResult(RTSPSession* s, int32_t result, uint32_t kind);
void ConfigIdle(RTSPSession* s);
// True while the session waits for a rebuild with another configuration:
// events of the engine that is going are not acted on.
inline bool ConfigRebuildPending(const RTSPSession* s) { return s->dynamicOff == 0 && s->attempt == 1; }
// A new engine with the session's event procedure, logs and configuration.
LMSErr MakeEngine(RTSPSession* s, RTSPEngine** outEngine);
// A line of the connection log (only while logging).
void ConnLog(RTSPSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ConnLogConfig(RTSPSession* s, const char* text, const RTSPTransportConfig& config);

// ---------------------------------------------------------------------------
// Authentication, redirects, keep-alive (rtsp_session_auth.cpp)
// ---------------------------------------------------------------------------
// A 401 to DESCRIBE: bounded, answered, DESCRIBE again.
void DescribeUnauthorized(RTSPSession* s, const RTSPResponseInfo* reply);
// A 401 to any other request: the new challenge replaces the stored one.
// True when the request should be sent again (a stale nonce, once).
bool OtherUnauthorized(RTSPSession* s, const RTSPResponseInfo* reply);
LMSErr BuildAuthorization(RTSPSession* s, FourCC method, const char* uri, const RTSPResponseInfo* reply,
                          bool retry);
// The Authorization lines for a request from the stored challenge; nothing
// without one.
void AddAuthorization(RTSPSession* s, FourCC method, const char* uri, Headers* headers);
void DropCredentials(RTSPSession* s);
// A 3xx to DESCRIBE.
void DescribeRedirected(RTSPSession* s, const RTSPResponseInfo* reply);
void FollowRedirect(RTSPSession* s);
void ForgetRedirect(RTSPSession* s);
void AddCookie(RTSPSession* s, Headers* headers);
void StartKeepAlive(RTSPSession* s, uint32_t timeoutMs);
// The keep-alive period of a Session timeout, in ticks (0: none).
uint32_t KeepAlivePeriod(uint32_t timeoutMs);
void KeepAliveIdle(RTSPSession* s);
void MediaStartTimeoutIdle(RTSPSession* s);
bool InstantOn(const RTSPSession* s);
void InstantOnDescribed(RTSPSession* s, const RTSPResponseInfo* reply);
void InstantOnStarted(RTSPSession* s);
void SendLateTolerance(RTSPSession* s);
void AuthRelease(RTSPSession* s);

// ---------------------------------------------------------------------------
// The bandwidth probe (rtsp_session_probe.cpp)
// ---------------------------------------------------------------------------
LMSErr SetProbeTable(RTSPSession* s, const RTSPBandwidthProbeTable* table);
// In request state 3: true when a probe went out (state 4).
bool StartProbe(RTSPSession* s);
LMSErr SendBandwidthProbe(RTSPSession* s);
LMSErr BandwidthProbeReply(RTSPSession* s, const RTSPResponseInfo* reply);

// ---------------------------------------------------------------------------
// Description import and the media conductor (rtsp_session_media.cpp)
// ---------------------------------------------------------------------------
LMSErr ImportDescription(RTSPSession* s, const RTSPResponseInfo* reply);
void PassInterleaved(RTSPSession* s, const RTSPInterleavedInfo* frame);
void CloseMediaConductorNowOrLater(RTSPSession* s);

}  // namespace rtspsession

// RTSPSession: the RTSP client of one edit of an RTSP presentation.
//
// A session owns one RTSP message engine (control/rtsp_engine.h) and, once
// the presentation is described, one media conductor ('conm') that sets the
// streams up and receives their media. It walks a numbered request state
// (connect, bandwidth probe, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN)
// towards a target state that preroll and start requests raise, and
// reports progress and errors to its client (the RTSP conductor) through
// one notification procedure.
//
// The session's parts live in separate files:
//   rtsp_session.cpp        requests, states, engine events, client calls
//   rtsp_session_config.cpp the transport ladder and the connection log
//   rtsp_session_auth.cpp   authentication, redirects, keep-alive,
//                           the media-start timeout and instant-on
//   rtsp_session_probe.cpp  the bandwidth probe
//   rtsp_session_media.cpp  description import and the media conductor
//
// Rules this session keeps beyond the plain exchange:
//  - every request that waits for the peer has a reply deadline (settings
//    below); a deadline that passes counts as "this transport configuration
//    cannot carry the session" (kRTSPErrConfigUnusable);
//  - a failure that drops the session back to "connected" closes the media
//    conductor, so a later preroll describes afresh;
//  - text that a server sends (reason phrases) is cut to 255 bytes and has
//    its control bytes replaced before it reaches a log or the client;
//  - credentials from the URL answer only the first 401, consecutive 401s
//    are bounded, and credentials and the challenge are dropped when a
//    redirect leaves the scheme, host and port;
//  - the preroll time is kept in 64 bits.
//
// Everything runs on the host's calling thread. Client notifications may
// arrive inside any call the client makes; a dispose asked for inside one
// of the session's own calls is carried out when that call returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/conductor.h"
#include "control/rtsp_engine.h"
#include "control/rtsp_headers.h"
#include "core/log_ref.h"
#include "core/time_map.h"
#include "core/wait_policy.h"

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------
enum : uint32_t {
  kRTSPStateNotConnected = 1,
  kRTSPStateConnecting = 2,
  kRTSPStateConnected = 3,
  kRTSPStateProbeSent = 4,
  kRTSPStateBandwidthMeasured = 5,
  kRTSPStateReadyToDescribe = 6,
  kRTSPStateDescribeSent = 7,
  kRTSPStateDescribed = 8,
  kRTSPStateSettingUp = 9,
  kRTSPStateSetUp = 10,
  kRTSPStatePlaySent = 11,
  kRTSPStatePlayAcknowledged = 12,
  kRTSPStatePrerolledPlaying = 13,
  kRTSPStateStarted = 14,
  kRTSPStatePauseSent = 15,
  kRTSPStateTeardownSent = 16,
};

// Acknowledgement states.
enum : uint32_t {
  kRTSPAckIdle = 1,
  kRTSPAckPrerollPending = 4,
  kRTSPAckPrerolled = 5,
  kRTSPAckStartPending = 7,
  kRTSPAckStarted = 8,
};

// Media conductor states.
enum : uint32_t {
  kRTSPMediaNone = 0,
  kRTSPMediaFailed = 1,
  kRTSPMediaPrerollSent = 4,
  kRTSPMediaPrerolled = 5,
  kRTSPMediaStartSent = 7,
  kRTSPMediaStarted = 8,
};

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------
constexpr int32_t kRTSPErrServerClosed = -3285;     // the server closed the connection
constexpr int32_t kRTSPErrNoMedia = -5408;          // unreachable, or no media arrived
constexpr int32_t kRTSPErrConfigUnusable = -5420;   // this configuration cannot carry the session
constexpr int32_t kRTSPErrTooManyRedirects = -123;
constexpr int32_t kRTSPErrMediaTimeout = -1234;     // the ladder's own "no media within the timeout"

// Session info keys.
constexpr FourCC kRTSPInfoEdit = FCC("eent");          // TimeMapSegment* or null
constexpr FourCC kRTSPInfoWaitTime = FCC("smod");      // WaitTimeRecord**
constexpr FourCC kRTSPInfoLog = FCC("logi");           // LogRef*
constexpr FourCC kRTSPInfoProbeTable = FCC("bwti");    // RTSPBandwidthProbeTable* or null
constexpr FourCC kRTSPInfoURL = FCC("url ");           // const char** (set), in request state 5 only
constexpr FourCC kRTSPInfoRequestURL = FCC("rsul");    // Handle* (get): a new handle with the request URL

// Client notifications besides the Conductor interface's.
constexpr FourCC kRTSPNoteBandwidth = FCC("bwtn");      // RTSPBandwidthNote*

// Properties of a session: class 'netw', id 'ntdg' (network diagnostics).
constexpr FourCC kRTSPPropertyClass = FCC("netw");
constexpr FourCC kRTSPPropertyDiagnostics = FCC("ntdg");
constexpr FourCC kRTSPPropertyDiagnosticsType = FCC("pnty");
constexpr ComponentResult kRTSPErrPropertyBufferSmall = -210;
constexpr ComponentResult kRTSPErrPropertyReadOnly = -2200;
constexpr ComponentResult kRTSPErrNoPropertyInfo = -2195;

// ---------------------------------------------------------------------------
// Limits and settings
// ---------------------------------------------------------------------------
// The reply deadlines, in ticks: connect, bandwidth probe and DESCRIBE;
// SETUP and PLAY. Integer debug keys replace them (values of 0 or below
// keep the default).
constexpr uint32_t kRTSPDescribeDeadlineTicks = 30 * 60;
constexpr uint32_t kRTSPSetupDeadlineTicks = 20 * 60;
constexpr const char* kRTSPDescribeDeadlineKey = "lms_rtsp_describe_deadline";
constexpr const char* kRTSPSetupDeadlineKey = "lms_rtsp_setup_deadline";
// Consecutive 401 replies before the session gives up ("lms_rtsp_auth_attempts").
constexpr uint32_t kRTSPMaxUnauthorized = 3;
constexpr const char* kRTSPMaxUnauthorizedKey = "lms_rtsp_auth_attempts";
// Redirects followed: the count is compared before it grows, so eleven
// are followed and the twelfth fails.
constexpr uint32_t kRTSPMaxRedirects = 10;
// A server's reason text as it may reach a log or the client.
constexpr size_t kRTSPReasonMax = 255;
// Entries of a bandwidth probe table.
constexpr uint32_t kRTSPProbeMaxEntries = 64;
// Ticks the media conductor may take to get going after PLAY is answered.
constexpr uint32_t kRTSPMediaStartTimeoutTicks = 7200;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
// The bandwidth probe table the client gives with 'bwti' (the streaming
// media handler builds it; the procedure and refcon are its own and are
// never read here). count entries follow the head.
struct RTSPBandwidthProbeEntry {
  uint32_t dataSize;     // bytes of random data to ask for
  uint32_t reserved;
  int64_t minimumMs;     // shortest transfer that gives a valid measurement
};
struct RTSPBandwidthProbeTable {
  uintptr_t proc;
  uintptr_t refcon;
  int64_t budgetMs;      // for the whole probe
  uint32_t count;        // at most kRTSPProbeMaxEntries
  uint32_t reserved;
  RTSPBandwidthProbeEntry entries[1];
};
constexpr size_t kRTSPProbeTableHead = offsetof(RTSPBandwidthProbeTable, entries);
constexpr size_t RTSPProbeTableSize(uint32_t count) {
  return kRTSPProbeTableHead + size_t(count) * sizeof(RTSPBandwidthProbeEntry);
}

// 'bwtn': the measurement. The address texts are valid only during the call.
struct RTSPBandwidthNote {
  const char* localAddress;   // or null
  const char* remoteAddress;  // or null
  uint32_t replyLength;       // bytes of the last probe reply
  uint32_t transferMs;
  uint32_t zero;
};

// What passes between the session and its media conductor.
// 'rssm': a request the media conductor composed, for the session to send;
// the CSeq the engine gave it is written back into request.cseq.
struct RTSPMediaRequest {
  FourCC method;
  RTSPRequestInfo request;
};
// 'pdat' (to the media conductor) and 'rsdt' (from it): one interleaved
// frame; the receiver owns the chain.
struct RTSPInterleavedPacket {
  uint32_t channel;
  MsgBlock* chain;
};
// 'ngin' and 'nsin': a network information request of an RTP component.
struct RTSPNetInfoRequest {
  uint32_t key;
  uintptr_t value;
};

// Media conductor info keys and notifications the session uses.
constexpr FourCC kRTSPMediaInterleaved = FCC("rdps");
constexpr FourCC kRTSPMediaBaseURL = FCC("rsbu");
constexpr FourCC kRTSPMediaUserAgent = FCC("rsai");
constexpr FourCC kRTSPMediaSendSetups = FCC("rsss");
constexpr FourCC kRTSPMediaServerPacket = FCC("pdat");
constexpr FourCC kRTSPMediaPrebuffer = FCC("pbfr");
constexpr FourCC kRTSPMediaReply = FCC("rsrr");
constexpr FourCC kRTSPMediaNoteRequest = FCC("rssm");
constexpr FourCC kRTSPMediaNoteSetupReply = FCC("rssd");
constexpr FourCC kRTSPMediaNoteSetUp = FCC("rsad");
constexpr FourCC kRTSPMediaNoteClientPacket = FCC("rsdt");
constexpr FourCC kRTSPMediaNoteGetNetInfo = FCC("ngin");
constexpr FourCC kRTSPMediaNoteSetNetInfo = FCC("nsin");
// The 'stat' kind that says media are arriving.
constexpr int32_t kRTSPStatusMediaArriving = 12;

// The 'stax' record: the countdown while media are awaited.
struct RTSPWaitStatusNote {
  int32_t code;         // 52
  const char* text1;    // null
  int32_t value;        // 52
  const char* text2;    // null
  uint32_t one;         // 1
  uintptr_t zero;
  Fixed secondsLeft;    // 16.16
  uint32_t reserved[7];
};

struct RTSPSession {
  RTSPSession* next;             // the conductor's list
  ComponentInstance owner;       // the RTSP conductor
  RTSPSession* self;
  void* ownerRecord;             // the conductor's record

  // The media conductor.
  ComponentInstance mediaConductor;
  uint32_t mediaState;
  uint32_t mediaDepth;           // notifications of the media conductor on the stack
  uint8_t mediaClosePending;     // close it once its notification has returned

  // The edit.
  uint8_t hasEdit;
  TimeMapSegment edit;
  int32_t editPosition;          // kTimeBefore .. kTimeAfter; kTimeInside without an edit
  uint32_t tolerance;            // 4 x the time scale

  RTSPEngine* engine;

  // URLs and texts (NUL-terminated, LMSNewPtr blocks).
  char* url;            // as given at creation
  char* requestURL;     // normalised and encoded, without user information
  char* userInfo;       // the URL's "user:password", for the first 401 only
  char* sessionId;
  char* userAgent;
  char* baseURL;        // Content-Base or Content-Location of the DESCRIBE reply
  char* controlURL;     // the description's presentation control

  uint32_t tunnel;      // 1: the connection runs through the HTTP tunnel
  uint32_t keepAlivePeriod;  // ticks; 0: none
  uint32_t lastKeepAlive;
  Fixed prebufferMax;

  uint32_t ackState;
  uint32_t requestState;
  uint32_t targetState;
  uint32_t prerollThreshold;
  uint32_t startThreshold;

  uint8_t prerollTimeGiven;
  int64_t prerollTime;
  Fixed prerollRate;

  uint32_t playAckTime;
  uint32_t mediaStartTimeout;
  uint8_t mediaStartReported;    // once per PLAY acknowledgement
  uint32_t lastPlayCSeq;

  // Reply deadline of the current request state.
  uint32_t deadlineState;        // 0: none armed
  uint32_t deadline;             // ticks
  uint32_t describeDeadlineTicks;
  uint32_t setupDeadlineTicks;
  uint8_t repliedOnConnection;   // an RTSP reply came on this connection

  // Redirects.
  uint32_t redirectCount;
  uint8_t redirectPending;
  char* redirectLocation;
  char* redirectCookie;          // the first name=value pair only

  // Authentication.
  Handle authorization;          // the header text to send; null until the first 401
  char* challenge;               // the WWW-Authenticate line it answers
  uint32_t unauthorizedCount;    // consecutive 401 replies
  uint8_t staleRetried;          // a PLAY or PAUSE was resent for a stale nonce

  // Bandwidth probe.
  RTSPBandwidthProbeTable* probe;
  uint32_t probeIndex;
  uint64_t probeStart;           // microseconds
  uint32_t measuredBandwidth;    // bits per second; 0: none

  HostTimeBase timeBase;
  uint32_t timeScale;
  uint32_t flags;
  uint32_t streamFlags;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  WaitTimeRecord* waitTime;
  uint8_t lateTolerancePending;
  LogRef clientLog;

  // The transport ladder.
  uint16_t dynamicOff;           // 1: off
  uint16_t phase;                // 0 nothing failed yet, 1 trying, 2 finished
  uint16_t attempt;              // 0 none, 1 chosen, 2 connecting, 3 connected, 4 PLAY sent, 5 media arrived
  uint16_t sequenceIndex;
  RTSPTransportConfig startConfig;
  RTSPTransportConfig currentConfig;
  uint16_t urlPort;
  uint32_t mediaDeadline;
  uint32_t mediaTimeout;
  uint32_t statusDelay;
  uint32_t statusInterval;
  uint32_t nextStatus;
  uint32_t playSentTime;
  uint8_t failedUDP;
  uint8_t connectStatusPending;
  uint8_t waitingStatusShown;
  uint8_t logging;
  LogRef connectionLog;

  // Calls on the stack, deferred disposal.
  uint32_t depth;
  uint8_t dead;
};

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------
// url: the URL text (its length bytes; it may end earlier at a NUL). 0 and
// the session, or the error with *outSession null.
LMSErr RTSPSession_New(const char* url, uint32_t length, uint32_t flags, ComponentInstance owner,
                       RTSPSession** outSession);
// TEARDOWN when the server gave a session id, then everything is freed.
// Null is accepted. The media conductor must have been closed before.
void RTSPSession_Dispose(RTSPSession* session);

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
LMSErr RTSPSession_SetUserAgent(RTSPSession* session, const char* text);
// -50 for scale 0.
LMSErr RTSPSession_SetTimeScale(RTSPSession* session, uint32_t scale);
LMSErr RTSPSession_SetTimeBase(RTSPSession* session, HostTimeBase timeBase);
LMSErr RTSPSession_SetFlags(RTSPSession* session, uint32_t value, uint32_t mask);
LMSErr RTSPSession_SetStreamFlags(RTSPSession* session, uint32_t ignored, uint32_t value, uint32_t mask);
LMSErr RTSPSession_SetNotificationProc(RTSPSession* session, ConductorNotificationProc proc, uintptr_t refcon);

// ---------------------------------------------------------------------------
// Play control
// ---------------------------------------------------------------------------
LMSErr RTSPSession_Preroll(RTSPSession* session, uint32_t flags, const int64_t* time, Fixed rate);
LMSErr RTSPSession_Start(RTSPSession* session, uint32_t flags);
LMSErr RTSPSession_Stop(RTSPSession* session, uint32_t flags);
LMSErr RTSPSession_Teardown(RTSPSession* session);
LMSErr RTSPSession_Idle(RTSPSession* session, uint32_t ignored, const int64_t* presentationTime, uint32_t ignored2,
                        uint32_t* outFlags);

// ---------------------------------------------------------------------------
// Information and properties
// ---------------------------------------------------------------------------
LMSErr RTSPSession_SetInfo(RTSPSession* session, uint32_t ignored, FourCC key, void* value);
LMSErr RTSPSession_GetInfo(RTSPSession* session, uint32_t ignored, FourCC key, void* value);
ComponentResult RTSPSession_GetPropertyInfo(RTSPSession* session, FourCC propClass, FourCC propId, FourCC* outType,
                                            uint32_t* outSize, uint32_t* outFlags);
ComponentResult RTSPSession_GetProperty(RTSPSession* session, FourCC propClass, FourCC propId, uint32_t size,
                                        void* outValue, uint32_t* outSize);
ComponentResult RTSPSession_SetProperty(RTSPSession* session, FourCC propClass, FourCC propId, uint32_t size,
                                        const void* value);

// ---------------------------------------------------------------------------
// The media conductor
// ---------------------------------------------------------------------------
// Forgets the media conductor, removes it from the RTSP conductor's
// children, closes it; media state 0. Nothing without one.
void RTSPSession_CloseMediaConductor(RTSPSession* session);
// Closes the media conductor's component only (the RTSP conductor's Close,
// which closes its base, which keeps no call to its children, right after).
void RTSPSession_CloseMediaConductorComponent(RTSPSession* session);

// The procedures the engine and the media conductor call.
int32_t RTSPSession_HandleEngineEvent(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon);
int32_t RTSPSession_HandleMediaNotification(int32_t error, FourCC code, void* parameter, uintptr_t refcon);

// Copies a server's reason text for a log or the client: at most
// kRTSPReasonMax bytes, control bytes (and a NUL) replaced by '?', always
// NUL-terminated. Answers the length written.
size_t RTSPSanitizeReason(const char* text, size_t length, char* out, size_t outSize);

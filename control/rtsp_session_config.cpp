// The transport ladder of an RTSP session: which way to the server is
// tried (RTSP over TCP with media over UDP on 554 and 7070, then the HTTP
// tunnel on 80), when the session moves on to the next rung, what it
// remembers, and the connection log whose lines tell the story.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/rtsp_session_internal.h"
#include "core/logs.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/transport_settings.h"
#include "core/url_text.h"

namespace rtspsession {

namespace {

constexpr FourCC kProtocolUDP = FCC("udp ");
constexpr FourCC kProtocolHTTP = FCC("http");
constexpr FourCC kTransportPlayPrefs = FCC("stpl");
constexpr uint8_t kPlayPrefsNoDynamicConfig = 4;
// These three are in ticks of a sixtieth of a second: 10 s until the media counts as missing, 1 s
// before the first waiting status, a quarter of a second between updates.
constexpr uint32_t kDefaultMediaTimeout = 600;
constexpr uint32_t kDefaultStatusDelay = 60;
constexpr uint32_t kStatusInterval = 15;
constexpr uint32_t kConnectionLogFlags = kLMSLogDateStamped | kLMSLogTimestamp | kLMSLogLineEnd;

// Connection failures that say "not this way": refused, timed out, host or
// network unreachable.
constexpr int32_t kWSAConnectionRefused = 10061;
constexpr int32_t kWSATimedOut = 10060;
constexpr int32_t kWSAHostUnreachable = 10065;
constexpr int32_t kWSANetworkUnreachable = 10051;
// Unlike the socket errors above, this one moves the ladder on only when the current transport is
// HTTP.
constexpr int32_t kTunnelNotFound = 404;

RTSPTransportConfig Config(FourCC protocol, uint16_t port) { return RTSPTransportConfig{protocol, port, {0, 0}}; }

bool SameConfig(const RTSPTransportConfig& a, const RTSPTransportConfig& b) {
  return a.protocol == b.protocol && a.port == b.port;
}

std::string ProtocolText(FourCC code) {
  const char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
  return text;
}

// A number setting in ticks; values of 0 or less keep the default.
uint32_t TicksKey(const char* key, uint32_t fallback) {
  int32_t value = 0;
  return GetIntegerPref(key, &value) && value > 0 ? uint32_t(value) : fallback;
}

// The preference record can only switch the feature off, but the key has the last word both ways:
// with the record's bit set and the key at 1, the result is on.
bool DynamicConfigWanted() {
  bool on = true;
  uint8_t prefs = 0;
  if (ReadPreferenceRecord(kTransportPlayPrefs, &prefs, 1, nullptr) && (prefs & kPlayPrefsNoDynamicConfig)) on = false;
  uint8_t key = 0;
  if (GetBooleanPref("lms_dynamic_config", &key)) on = key != 0;
  return on;
}

// The tunnel is asked for by the scheme or the debug key: it is where the
// ladder starts then.
bool TunnelAskedFor(const char* url) {
  return GetBooleanPrefOrFalse("lms_force_http") || HasPrefixCI(url, StrLen(url), "rtsphttp://", 11);
}

void OpenConnectionLog(RTSPSession* s) {
  if (!GetBooleanPrefOrFalse("lms_log_connection")) return;
  uint32_t flags = kConnectionLogFlags;
  if (GetBooleanPrefOrFalse("lms_log_connection_toconsole")) flags |= kLMSLogToConsole;
  if (GetBooleanPrefOrFalse("lms_log_connection_onlyconsole")) flags |= kLMSLogOnlyConsole;
  LMSLog log = nullptr;
  if (LMSNewLog("lmsconnect", flags, &log) != kErrNone || log == nullptr) return;
  // The flag and the log reference must both be set before the first ConnLog call, which drops its
  // line without them.
  s->logging = 1;
  s->connectionLog = LogRef{kLogRefTag, log, kLogKindConnection, kLogRefOn, HostMicrosecondClock(), 0};
  ConnLog(s, "---------");
  LMSLogTimestamp(log, 0);
  // The request URL carries no user information.
  ConnLog(s, "url=\"%s\"", s->requestURL ? s->requestURL : "");
  ConnLog(s, "%s", s->dynamicOff ? "dynamic config is OFF" : "dynamic config is ON");
}

// The next step of the sequence (the index moves first).
bool ConfigStep(RTSPSession* s, RTSPTransportConfig* out) {
  ++s->sequenceIndex;
  if (s->urlPort != 0) {
    if (s->sequenceIndex == 1) {
      ConnLog(s, "port specified in URL - switching transport");
      *out = Config(s->startConfig.protocol == kProtocolUDP ? kProtocolHTTP : kProtocolUDP, s->urlPort);
      return true;
    }
    ConnLog(s, "port specified in URL - no more configs to try");
    return false;
  }
  switch (s->sequenceIndex) {
    case 1: *out = Config(kProtocolUDP, 554); return true;
    case 2: *out = Config(kProtocolUDP, 7070); return true;
    case 3: *out = Config(kProtocolHTTP, 80); return true;
    default: return false;
  }
}

// Picks the next usable rung and sets attempt to 1, which makes ConfigIdle rebuild the engine.
// Starting at UDP 554 with the media missing, 554 is skipped as the start, 7070 as failed UDP, and
// HTTP on 80 is tried.
bool NextConfig(RTSPSession* s) {
  RTSPTransportConfig config{};
  while (ConfigStep(s, &config)) {
    if (SameConfig(config, s->startConfig)) {
      ConnLogConfig(s, "skipping config (the one we started with) ", config);
      continue;
    }
    if (s->failedUDP && config.protocol == kProtocolUDP) {
      ConnLogConfig(s, "skipping config (already failed UDP) ", config);
      // The mark is good for one skip. The start configuration is tested before it, so skipping
      // that one does not use the mark up.
      s->failedUDP = 0;
      continue;
    }
    ConnLogConfig(s, "trying config", config);
    s->attempt = 1;
    s->currentConfig = config;
    return true;
  }
  ConnLog(s, "no more configs to try");
  s->attempt = 0;
  return false;
}

// Phase 0 means nothing has failed yet, 1 that the ladder is being climbed, 2 that it is finished.
// True means a new configuration has been chosen, not that it works.
bool TryNextConfig(RTSPSession* s, uint32_t kind) {
  switch (kind) {
    case kConfigConnection: ConnLog(s, "failed to connect"); break;
    case kConfigPlaySent: ConnLog(s, "SendPlay has an error (should never be here)"); break;
    case kConfigMediaReceived: ConnLog(s, "failed to receive media packets"); break;
    default: ConnLog(s, "failed-but in default case (shouldn't be here)"); break;
  }
  if (s->dynamicOff) return false;
  if (s->phase == 0) {
    uint16_t port = 0;
    // The URL's port is looked up at the first failure, from the request URL as it is by then, and
    // decides which sequence ConfigStep follows.
    SplitURL(s->requestURL, StrLen(s->requestURL), nullptr, nullptr, &port, nullptr);
    s->urlPort = port;
    s->phase = 1;
  }
  if (s->phase == 1) {
    if (NextConfig(s)) return true;
    s->phase = 2;
    ConnLog(s, "stopping because there are no more configs");
    return false;
  }
  ConnLog(s, "stopping because kDynamicConfigCompletedEngineState");
  return false;
}

void SaveCurrentConfig(RTSPSession* s) {
  const RTSPTransportConfig& c = s->currentConfig;
  // A port that came from the URL says nothing about other servers, so only the protocol is saved
  // then.
  if (s->urlPort != 0) {
    ConnLog(s, "saving transport ----- protocol: '%s'", ProtocolText(c.protocol).c_str());
    LMSSetCurrentTransport(c.protocol, 0, 0);
  } else {
    ConnLogConfig(s, "saving config", c);
    LMSSetCurrentTransport(c.protocol, c.port, kSetCurrentAlsoPort);
  }
}

// Attempt state 1: the engine is rebuilt for the chosen configuration and
// everything that belonged to the old connection is forgotten.
void Rebuild(RTSPSession* s) {
  // Leaving state 1 at once ends ConfigRebuildPending, so the new engine's events are acted on and
  // the next idle call does not rebuild again.
  s->attempt = 2;
  RTSPEngine_Dispose(s->engine);
  // Cleared before MakeEngine, which writes its result only on success; a failure would otherwise
  // leave a pointer to the disposed engine.
  s->engine = nullptr;
  if (MakeEngine(s, &s->engine) != kErrNone) {
    SetRequestState(s, kRTSPStateNotConnected);
    return;
  }
  SetRequestState(s, kRTSPStateConnecting);
  RTSPSession_CloseMediaConductor(s);
  for (char** text : {&s->sessionId, &s->baseURL, &s->controlURL}) {
    if (*text) LMSDisposePtr(*text);
    *text = nullptr;
  }
  s->tunnel = 0;
  s->keepAlivePeriod = 0;
  s->lastKeepAlive = 0;
  s->lastPlayCSeq = 0;
  s->repliedOnConnection = 0;
  s->unauthorizedCount = 0;
  ForgetRedirect(s);
  // Makes the first successful connection clear the status shown by the next line.
  s->connectStatusPending = 1;
  NotifyStatus(s, 50, 50);
  // The client may dispose of the session while being notified; the record is then only marked
  // dead, and the engine must not be started for it.
  if (s->dead) return;
  const LMSErr err = RTSPEngine_Connect(s->engine, s->requestURL, kConnectionMayUseProxy | kConnectionMayUseTunnel);
  // If ConfigResult finds another rung, attempt is 1 again and the next idle call comes back here,
  // so the failure is not reported yet.
  if (err != kErrNone && s->requestState == kRTSPStateConnecting && !ConfigResult(s, err, kConfigConnection))
    ConnectFailed(s, err);
  if (!s->dead) Advance(s);
}

void WaitingForMedia(RTSPSession* s) {
  const uint32_t now = Now();
  if (TicksReached(now, s->mediaDeadline)) {
    ConnLog(s, "timed out while waiting for media packets to arrive (%ld ticks)", long(s->mediaTimeout));
    // Lets NextConfig pass over a further UDP rung, as changing the RTSP port does not help when
    // the media itself does not get through.
    if (s->currentConfig.protocol == kProtocolUDP) s->failedUDP = 1;
    // Reported once: nothing is awaited any more unless a new PLAY goes out.
    s->attempt = 0;
    // Runs after attempt is cleared, because a successful step to the next rung sets it to 1;
    // clearing it afterwards would lose the rebuild.
    if (!ConfigResult(s, kRTSPErrMediaTimeout, kConfigMediaReceived))
      NotifyError(s, kRTSPErrNoMedia, nullptr, 0, true, false);
    return;
  }
  if (uint32_t(now - s->playSentTime) > s->statusDelay && TicksPassed(now, s->nextStatus)) {
    s->waitingStatusShown = 1;
    // Cannot wrap, since the deadline was found not to be reached above. With 300 ticks left, the
    // note carries 327680, which is 5 s in 16.16 fixed point.
    const uint32_t left = s->mediaDeadline - now;
    RTSPWaitStatusNote note{};
    note.code = 52;
    note.value = 52;
    note.one = 1;
    note.secondsLeft = Fixed((int64_t(left) << 16) / 60);
    s->nextStatus = now + s->statusInterval;
    Notify(s, 0, kConductorNoteStatusText, &note);
  }
}

}  // namespace

void ConnLog(RTSPSession* s, const char* format, ...) {
  if (!s->logging || s->connectionLog.log == nullptr) return;
  char line[kLMSLogPrintfBuffer];
  va_list args;
  va_start(args, format);
  // Longer lines are cut to the buffer. The finished text goes to the log as it is, so percent
  // signs in a URL are not read as formats.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LMSLogCString(s->connectionLog.log, line, 0);
}

void ConnLogConfig(RTSPSession* s, const char* text, const RTSPTransportConfig& config) {
  ConnLog(s, "%s ----- protocol: '%s', port %ld", text, ProtocolText(config.protocol).c_str(), long(config.port));
}

// The dynamic switch is settled first because the log's opening lines report it. When it is off,
// no start configuration or timeouts are filled in, and MakeEngine does not use them.
void ConfigSetUp(RTSPSession* s) {
  s->dynamicOff = DynamicConfigWanted() ? 0 : 1;
  OpenConnectionLog(s);
  if (s->dynamicOff) return;
  LMSTransportEntry saved{};
  if (LMSGetTransport(0, &saved) == kErrNone && saved.protocol != 0) {
    s->startConfig = Config(saved.protocol, uint16_t(saved.port));
  } else {
    s->startConfig = Config(kProtocolUDP, 554);
  }
  // A saved HTTP entry keeps its own port; only another protocol is replaced by the tunnel on 80.
  if (TunnelAskedFor(s->url) && s->startConfig.protocol != kProtocolHTTP) s->startConfig = Config(kProtocolHTTP, 80);
  ConnLogConfig(s, "config from prefs", s->startConfig);
  s->currentConfig = s->startConfig;
  s->mediaTimeout = TicksKey("dynamic_config_packet_timeout", kDefaultMediaTimeout);
  s->statusDelay = TicksKey("dynamic_config_packet_status_delay", kDefaultStatusDelay);
  s->statusInterval = kStatusInterval;
}

// Resetting the reference and the flag turns any later ConnLog call into a no-op and a second
// release into nothing.
void ConfigRelease(RTSPSession* s) {
  if (s->logging && s->connectionLog.log) LMSReleaseLog(s->connectionLog.log);
  s->connectionLog = LogRef{};
  s->logging = 0;
}

LMSErr MakeEngine(RTSPSession* s, RTSPEngine** outEngine) {
  RTSPEngine* engine = nullptr;
  if (LMSErr e = RTSPEngine_New(&engine)) return e;
  RTSPEngine_SetEventProc(engine, &RTSPSession_HandleEngineEvent, reinterpret_cast<uintptr_t>(s));
  // The connection log takes precedence; the client's log is used only when no connection log was
  // opened.
  if (s->logging) {
    RTSPEngine_SetLogRef(engine, &s->connectionLog);
  } else if (LogRef_IsActive(&s->clientLog) && (s->clientLog.flags & kLogRefOn)) {
    RTSPEngine_SetLogRef(engine, &s->clientLog);
  }
  if (!s->dynamicOff) {
    RTSPEngine_SetTransportConfig(engine, &s->currentConfig);
  } else if (HasPrefixCI(s->url, StrLen(s->url), "rtsphttp://", 11)) {
    // The request URL no longer names the scheme; the tunnel it asked for
    // is chosen here (port 0: the URL's, else the tunnel's own).
    const RTSPTransportConfig tunnel = Config(kProtocolHTTP, 0);
    RTSPEngine_SetTransportConfig(engine, &tunnel);
  }
  *outEngine = engine;
  return kErrNone;
}

// On success attempt moves on: 3 connected, 4 PLAY sent and media awaited, 5 media arrived.
// Success returns false like a failure with no way left; only true tells the caller to hold back
// its own error, since another configuration is coming.
bool ConfigResult(RTSPSession* s, int32_t result, uint32_t kind) {
  if (result == 0) {
    switch (kind) {
      case kConfigConnection: ConnLog(s, "RTSP/TCP connection sucessfully made"); break;
      case kConfigPlaySent: ConnLog(s, "Sending PLAY"); break;
      case kConfigMediaReceived: ConnLog(s, "sucessfully received media packets"); break;
      default: ConnLog(s, "sucess-but in default case (shouldn't be here) successtype %ld", long(kind)); break;
    }
    if (s->dynamicOff) return false;
    const uint32_t now = Now();
    switch (kind) {
      case kConfigConnection:
        if (s->connectStatusPending) {
          s->connectStatusPending = 0;
          NotifyStatus(s, 0, 0);
        }
        s->attempt = 3;
        break;
      case kConfigPlaySent:
        s->attempt = 4;
        // Each PLAY restarts the wait. From here ConfigIdle calls WaitingForMedia until media
        // arrives or this deadline is reached.
        s->mediaDeadline = now + s->mediaTimeout;
        s->playSentTime = now;
        s->nextStatus = now;
        break;
      case kConfigMediaReceived:
        if (s->waitingStatusShown) {
          s->waitingStatusShown = 0;
          NotifyStatus(s, 0, 0);
        }
        if (s->attempt == 4) {
          // Saved only when the ladder had to move; a start configuration that worked at once is
          // not written back. Phase 2 then stops later failures from climbing again.
          if (s->phase == 1) SaveCurrentConfig(s);
          s->attempt = 5;
          s->phase = 2;
        }
        break;
      default: break;
    }
    return false;
  }
  switch (result) {
    case kTunnelNotFound:
      ConnLog(s, "result = %ld", long(result));
      // A 404 means a missing tunnel only while connecting over HTTP; elsewhere it is left to the
      // caller as an ordinary error.
      if (s->dynamicOff || kind != kConfigConnection || s->currentConfig.protocol != kProtocolHTTP) return false;
      return TryNextConfig(s, kind);
    case kWSAConnectionRefused:
    case kWSATimedOut:
    case kWSAHostUnreachable:
    case kWSANetworkUnreachable:
    case kRTSPErrConfigUnusable:
    case kRTSPErrMediaTimeout: return TryNextConfig(s, kind);
    default: ConnLog(s, "result = %ld", long(result)); return false;
  }
}

// The engine is replaced from here and not inside ConfigResult, whose callers may still be working
// with the old one.
void ConfigIdle(RTSPSession* s) {
  if (s->dynamicOff) return;
  if (s->attempt == 1) {
    Rebuild(s);
  } else if (s->attempt == 4) {
    WaitingForMedia(s);
  }
}

}  // namespace rtspsession

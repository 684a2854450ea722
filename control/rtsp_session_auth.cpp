// What keeps an RTSP session going against a demanding server: answers to
// 401 challenges, redirects with the cookie they set, keep-alive requests,
// the media-start timeout and the instant-on extras.
#include <cstring>
#include <string>

#include "control/rtsp_session_internal.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_protocol.h"
#include "core/time_arith.h"
#include "core/url_text.h"

namespace rtspsession {

namespace {

constexpr FourCC kAuthType = FCC("auth");
constexpr FourCC kAuthSubtypeRTSP = FCC("rtsp");
constexpr int16_t kAuthGetInfoSelect = 0x1;
constexpr int16_t kAuthReplaceCredentialsSelect = 0x2;
constexpr uint32_t kAuthFlagCredentialsFailed = 0x1;
// A URL port of 0 is read as this one in SameServer, and HostKey leaves this port out of its key,
// so "h" and "h:554" mean the same server.
constexpr uint16_t kRTSPPort = 554;
constexpr FourCC kWaitReasonDynamicRate = FCC("dynr");
constexpr uint32_t kWaitFlagDynamicRate = 0x4;
constexpr FourCC kInfoTrafficWait = FCC("csur");
constexpr FourCC kInfoForcedBuffer = FCC("abdr");
constexpr FourCC kInfoLateTolerance = FCC("rmpd");
constexpr int32_t kStatusUseProxy = 305;

void FreeText(char** text) {
  if (*text) LMSDisposePtr(*text);
  *text = nullptr;
}

// Zeroes the characters up to the terminator before the block goes back to the allocator. Used for
// the user information, which holds a password in plain text.
void WipeText(char** text) {
  if (*text) ZeroMem(*text, StrLen(*text));
  FreeText(text);
}

// The component leaves its answer in the header handle, which must already be allocated.
// AddAuthorization later takes the handle's whole contents as header text.
ComponentResult AuthGetInfo(ComponentInstance ci, const char* host, const char* uri, const char* method,
                            const char* challenge, uint32_t flags, FourCC* scheme, Handle header) {
  return CallComponentSelector(ci, kAuthGetInfoSelect, host, uri, method, challenge, flags, scheme, header);
}

ComponentResult AuthReplaceCredentials(ComponentInstance ci, const char* user, const char* password) {
  return CallComponentSelector(ci, kAuthReplaceCredentialsSelect, uintptr_t(0), uintptr_t(0), user, password,
                               uint32_t(0));
}

// The "WWW-Authenticate" line to answer: a Digest challenge when the
// reply offers one, else the first. Without the line end.
std::string SelectChallenge(const RTSPResponseInfo* reply) {
  // Walks the header block one matching line at a time. A Digest line returns at once, wherever it
  // stands; otherwise the first non-empty match is the answer, and an empty string means there was
  // no challenge.
  const char* p = reply->headers;
  uint32_t left = reply->headersLength;
  std::string first;
  while (left > 0) {
    uint32_t lineLength = 0;
    const char* line = FindHeaderLine(p, left, "WWW-Authenticate", &lineLength);
    if (line == nullptr) break;
    std::string text(line, lineLength);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    const size_t colon = text.find(':');
    const size_t scheme = colon == std::string::npos ? std::string::npos : text.find_first_not_of(' ', colon + 1);
    // The length test comes first so that the comparison stays inside the text. In
    // "WWW-Authenticate: Digest realm=..." the colon is at 16 and the scheme starts at 18.
    if (scheme != std::string::npos && text.size() - scheme >= 6 && EqualCharsCI(text.c_str() + scheme, "Digest", 6))
      return text;
    if (first.empty()) first = text;
    // Counts from p, so headers before the match are skipped as well. The minimum of 1 makes the
    // loop advance even if a line of length 0 is reported.
    const uint32_t consumed = uint32_t(line - p) + std::max<uint32_t>(lineLength, 1);
    if (consumed >= left) break;
    p += consumed;
    left -= consumed;
  }
  return first;
}

// Accepts stale=true with or without quotes, in either case and with spaces around the equals
// sign. For stale="false" the scan stops at the f and the answer is false. A null challenge is not
// stale, which BuildAuthorization relies on.
bool SaysStale(const char* challenge) {
  if (challenge == nullptr) return false;
  const uint32_t n = StrLen(challenge);
  const char* at = FindSubstringCI(challenge, n, "stale", 5);
  if (at == nullptr) return false;
  at += 5;
  while (*at == ' ') ++at;
  if (*at++ != '=') return false;
  while (*at == ' ' || *at == '"') ++at;
  return EqualCharsCI(at, "true", 4);
}

// The credential cache's key: the host, with ":port" beside the default.
bool HostKey(const char* url, std::string* out) {
  const char* host = nullptr;
  uint32_t hostLength = 0;
  uint16_t port = 0;
  if (url == nullptr || !SplitURL(url, StrLen(url), &host, &hostLength, &port, nullptr) || hostLength == 0)
    return false;
  *out = std::string(host, hostLength);
  if (port != 0 && port != kRTSPPort) {
    out->push_back(':');
    out->append(std::to_string(port));
  }
  return true;
}

// Scheme, host (ignoring case) and port of two URLs agree.
bool SameServer(const char* a, const char* b) {
  const char* sa = SkipSchemeSeparator(a, StrLen(a));
  const char* sb = SkipSchemeSeparator(b, StrLen(b));
  if (sa == nullptr || sb == nullptr || sa - a != sb - b || !EqualCharsCI(a, b, size_t(sa - a))) return false;
  const char* ha = nullptr;
  const char* hb = nullptr;
  uint32_t la = 0, lb = 0;
  uint16_t pa = 0, pb = 0;
  if (!SplitURL(a, StrLen(a), &ha, &la, &pa, nullptr) || !SplitURL(b, StrLen(b), &hb, &lb, &pb, nullptr)) return false;
  if (la != lb || !EqualCharsCI(ha, hb, la)) return false;
  return (pa ? pa : kRTSPPort) == (pb ? pb : kRTSPPort);
}

// Only the cookie's first name=value pair goes back, on one line.
char* CookiePair(const char* value) {
  // "id=7; Path=/" becomes "id=7". Cutting at a line break too keeps the value from adding header
  // lines of its own. The result belongs to the caller, and is null when only blanks come before
  // the cut.
  std::string pair(value);
  const size_t end = pair.find_first_of(";\r\n");
  if (end != std::string::npos) pair.resize(end);
  while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.pop_back();
  const size_t start = pair.find_first_not_of(" \t");
  if (start == std::string::npos) return nullptr;
  char* copy = nullptr;
  StrDup(pair.c_str() + start, &copy);
  return copy;
}

bool HasControlOrSpace(const char* text) {
  // Read as unsigned, so bytes from 0x80 up are not taken for negative values and pass the test.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p <= 0x20 || *p == 0x7F) return true;
  return false;
}

// Asks the authentication component for the header of a request.
LMSErr AskAuthComponent(RTSPSession* s, FourCC method, const char* uri, bool retry, bool useURLCredentials) {
  std::string host;
  if (!HostKey(s->requestURL, &host)) return kErrStreamBadData;
  char* methodText = nullptr;
  if (LMSErr e = RTSPMethodName(method, &methodText)) return e;
  ComponentInstance auth = 0;
  LMSErr err = HostOpenDefaultComponent(kAuthType, kAuthSubtypeRTSP, &auth);
  if (err == kErrNone && useURLCredentials && s->userInfo) {
    std::string user(s->userInfo);
    std::string password;
    // Only the first colon separates: "a:b:c" is user "a" with password "b:c". Without a colon the
    // password is empty.
    if (const size_t colon = user.find(':'); colon != std::string::npos) {
      password = user.substr(colon + 1);
      user.resize(colon);
    }
    AuthReplaceCredentials(auth, user.c_str(), password.c_str());
    ZeroMem(password.data(), password.size());
  }
  if (err == kErrNone) {
    FourCC scheme = 0;
    err = LMSErr(AuthGetInfo(auth, host.c_str(), uri ? uri : s->requestURL, methodText, s->challenge,
                             retry ? kAuthFlagCredentialsFailed : 0, &scheme, s->authorization));
  }
  if (auth) HostCloseComponent(auth);
  LMSDisposePtr(methodText);
  return err;
}

}  // namespace

// Takes over the reply's challenge if it has one, then asks the component for a header. On failure
// it has already told the client and lowered the target state, so callers must not report the
// error again.
LMSErr BuildAuthorization(RTSPSession* s, FourCC method, const char* uri, const RTSPResponseInfo* reply,
                          bool retry) {
  LMSErr err = kErrNone;
  if (reply) {
    const std::string line = SelectChallenge(reply);
    if (!line.empty()) {
      char* copy = nullptr;
      // The copy is made before the old challenge is freed, so running out of memory leaves the
      // stored one in place. A reply without a challenge line also keeps it.
      err = StrDup(line.c_str(), &copy);
      if (err == kErrNone) {
        FreeText(&s->challenge);
        s->challenge = copy;
      }
    }
  }
  if (err == kErrNone && s->challenge == nullptr) err = kErrStreamBadData;
  bool first = false;
  // A missing handle marks the first answer, the only one that may use the URL's credentials. If a
  // handle exists and a reply came in, the server has turned down the header built before, so the
  // component is told that those credentials failed.
  if (err == kErrNone && s->authorization == nullptr) {
    s->authorization = HostAllocateHandle(0);
    if (s->authorization == nullptr) err = kErrMemFull;
    first = true;
  } else if (reply) {
    retry = true;
  }
  // Only the nonce ran out: the credentials were right.
  if (SaysStale(s->challenge)) retry = false;
  // The stale check has to come before this call, since retry is what sets the credentials-failed
  // flag.
  if (err == kErrNone) err = AskAuthComponent(s, method, uri, retry, first);
  // The URL's credentials answer the first challenge only.
  WipeText(&s->userInfo);
  if (err != kErrNone) {
    // Lowering the target keeps the session from pressing on past the connected state with
    // requests that the server would refuse.
    LimitTarget(s, kRTSPStateConnected);
    if (reply) {
      NotifyReplyError(s, reply, true);
    } else {
      NotifyError(s, 401, nullptr, 0, true, true);
    }
  }
  return err;
}

// The header is built afresh for each request because a Digest answer covers the method and the
// URI; one made for DESCRIBE does not fit PLAY.
void AddAuthorization(RTSPSession* s, FourCC method, const char* uri, Headers* headers) {
  if (s->authorization == nullptr || s->challenge == nullptr) return;
  if (AskAuthComponent(s, method, uri, false, false) != kErrNone) return;  // the server will ask again
  const size_t size = HostHandleSize(s->authorization);
  if (size == 0) return;
  // The size is passed because the handle's contents are taken by length and need no terminator.
  headers->AddText(std::string(*s->authorization, size));
}

// The header is zeroed as well, since a Basic one is just the encoded user and password. With the
// handle gone, the next challenge counts as a first one again.
void DropCredentials(RTSPSession* s) {
  if (s->authorization) {
    const size_t size = HostHandleSize(s->authorization);
    if (size) ZeroMem(*s->authorization, size);
    HostFreeHandle(s->authorization);
  }
  s->authorization = nullptr;
  FreeText(&s->challenge);
  WipeText(&s->userInfo);
}

void AuthRelease(RTSPSession* s) { DropCredentials(s); }

void DescribeUnauthorized(RTSPSession* s, const RTSPResponseInfo* reply) {
  uint32_t limit = kRTSPMaxUnauthorized;
  if (int32_t value = 0; GetIntegerPref(kRTSPMaxUnauthorizedKey, &value) && value > 0) limit = uint32_t(value);
  // The count goes up before the test: with a limit of 3, two challenges are answered and the
  // third is reported as fatal. FollowRedirect and Rebuild set it back to 0.
  if (++s->unauthorizedCount >= limit) {
    NotifyReplyError(s, reply, true);
    DropToConnected(s);
    return;
  }
  if (BuildAuthorization(s, kRTSPMethodDescribe, s->requestURL, reply, s->authorization != nullptr) != kErrNone) {
    DropToConnected(s);
    return;
  }
  SetRequestState(s, kRTSPStateConnected);  // DESCRIBE again, now with the credentials
}

// The new challenge is stored even when the answer is false, so later requests are built from the
// fresh nonce. A resend is granted only for PLAY and PAUSE, only when a header had already been
// built, and only while staleRetried is clear.
bool OtherUnauthorized(RTSPSession* s, const RTSPResponseInfo* reply) {
  const std::string line = SelectChallenge(reply);
  if (line.empty()) return false;
  char* copy = nullptr;
  if (StrDup(line.c_str(), &copy) != kErrNone) return false;
  FreeText(&s->challenge);
  s->challenge = copy;
  if (s->authorization == nullptr || s->staleRetried || !SaysStale(s->challenge)) return false;
  if (reply->method != kRTSPMethodPlay && reply->method != kRTSPMethodPause) return false;
  s->staleRetried = 1;
  return true;
}

// ---------------------------------------------------------------------------
// Redirects
// ---------------------------------------------------------------------------
void ForgetRedirect(RTSPSession* s) {
  s->redirectCount = 0;
  s->redirectPending = 0;
  FreeText(&s->redirectLocation);
  FreeText(&s->redirectCookie);
}

// Only records where to go; FollowRedirect makes the move once redirectPending is seen. The flag
// is set last, so a refused redirect leaves it untouched.
void DescribeRedirected(RTSPSession* s, const RTSPResponseInfo* reply) {
  // "Use Proxy" would let the server choose where the client connects.
  if (reply->status == kStatusUseProxy) {
    NotifyReplyError(s, reply, true);
    DropToConnected(s);
    return;
  }
  char* location = nullptr;
  if (GetHeaderValueCopy(reply->headers, reply->headersLength, "Location", &location) != kErrNone) {
    NotifyReplyError(s, reply, true);
    DropToConnected(s);
    return;
  }
  char* resolved = nullptr;
  // The raw text is checked before it is resolved, so a space or line break from the server cannot
  // end up in a request line.
  LMSErr err = HasControlOrSpace(location) ? LMSErr(kErrStreamBadData)
                                           : ResolveRelativeURL(s->requestURL, location, 0, &resolved);
  LMSDisposePtr(location);
  // Checked after resolving, because a relative Location has no scheme of its own and takes the
  // one of the request URL.
  if (err == kErrNone) err = CheckRTSPScheme(resolved, StrLen(resolved));
  if (err != kErrNone) {
    if (resolved) LMSDisposePtr(resolved);
    NotifyError(s, kErrStreamBadData, nullptr, 0, true, true);
    DropToConnected(s);
    return;
  }
  FreeText(&s->redirectLocation);
  s->redirectLocation = resolved;
  // The previous hop's cookie goes even when this reply sets none, so it is not sent on to the
  // next server.
  FreeText(&s->redirectCookie);
  char* cookie = nullptr;
  if (GetHeaderValueCopy(reply->headers, reply->headersLength, "Set-Cookie", &cookie) == kErrNone) {
    s->redirectCookie = CookiePair(cookie);
    LMSDisposePtr(cookie);
  }
  s->redirectPending = 1;
}

void FollowRedirect(RTSPSession* s) {
  s->redirectPending = 0;
  // Tests the count of redirects whose connection was already started; it is raised further down,
  // after the engine accepts the connection.
  if (s->redirectCount > kRTSPMaxRedirects) {
    NotifyError(s, kRTSPErrTooManyRedirects, nullptr, 0, true, true);
    DropToConnected(s);
    return;
  }
  if (s->redirectLocation == nullptr) return;
  char* requestURL = nullptr;
  // The null last argument means that user information inside the Location is taken out of the URL
  // and not adopted.
  if (LMSErr err = MakeRequestURL(s->redirectLocation, StrLen(s->redirectLocation), &requestURL, nullptr)) {
    NotifyError(s, err, nullptr, 0, true, true);
    DropToConnected(s);
    return;
  }
  // Credentials and the challenge belong to the server that asked.
  if (!SameServer(requestURL, s->requestURL)) DropCredentials(s);
  // Must follow the comparison above, which still needs the old request URL.
  FreeText(&s->requestURL);
  s->requestURL = requestURL;
  s->unauthorizedCount = 0;
  s->repliedOnConnection = 0;
  SetRequestState(s, kRTSPStateConnecting);
  const LMSErr err = RTSPEngine_Connect(s->engine, s->requestURL, kConnectionMayUseProxy | kConnectionMayUseTunnel);
  if (err != kErrNone) {
    // Acts only while the state is still the one set before the call. If ConfigResult returns
    // true, another transport has been scheduled and ConnectFailed must not end the attempt.
    if (s->requestState == kRTSPStateConnecting && !ConfigResult(s, err, kConfigConnection)) ConnectFailed(s, err);
    return;
  }
  ++s->redirectCount;
  Advance(s);
}

void AddCookie(RTSPSession* s, Headers* headers) {
  if (s->redirectCookie) headers->Add("Cookie", s->redirectCookie);
}

// ---------------------------------------------------------------------------
// Keep-alive and the media-start timeout
// ---------------------------------------------------------------------------
uint32_t KeepAlivePeriod(uint32_t timeoutMs) {
  if (timeoutMs == 0) return 0;
  // Ticks are sixtieths of a second. A timeout of 60000 ms is 3600 ticks and gives 2700, or 45 s;
  // 10000 ms is 600 and gives 420, or 7 s; 3000 ms is 180 and gives 90. The result is at least 1
  // here, because 0 means no keep-alive.
  const uint32_t ticks = ConvertTimeValue(timeoutMs, 1000, 60);
  if (ticks >= 960) return ticks - 900;
  if (ticks >= 240) return ticks - 180;
  // A short timeout: well inside it, not at its very end.
  return ticks / 2 ? ticks / 2 : 1;
}

void StartKeepAlive(RTSPSession* s, uint32_t timeoutMs) {
  s->keepAlivePeriod = KeepAlivePeriod(timeoutMs);
  s->lastKeepAlive = Now();
}

void KeepAliveIdle(RTSPSession* s) {
  if (s->keepAlivePeriod == 0) return;
  if (s->requestState < kRTSPStateConnected || s->requestState > kRTSPStatePauseSent) return;
  const uint32_t now = Now();
  if (!TicksPassed(now, s->lastKeepAlive + s->keepAlivePeriod)) return;
  // Set before sending, so a request that fails is tried again after a full period and not at
  // every idle call.
  s->lastKeepAlive = now;
  Headers headers;
  // The current state is passed as the new one, so the OPTIONS request does not move the session
  // along.
  SendRequest(s, kRTSPMethodOptions, s->requestState, true, nullptr, &headers);
}

void MediaStartTimeoutIdle(RTSPSession* s) {
  if (s->requestState != kRTSPStatePlayAcknowledged || s->mediaStartReported) return;
  if (!TicksPassed(Now(), s->playAckTime + s->mediaStartTimeout)) return;
  s->mediaStartReported = 1;  // once per PLAY acknowledgement
  NotifyError(s, kRTSPErrNoMedia, nullptr, 0, true, false);
}

// ---------------------------------------------------------------------------
// Instant-on
// ---------------------------------------------------------------------------
bool InstantOn(const RTSPSession* s) { return s->waitTime && s->waitTime->kind == kWaitKindInstantOn; }

// Without the server's header the wait record is initialised again and the client is notified;
// with it, the record just gains the dynamic-rate flag.
void InstantOnDescribed(RTSPSession* s, const RTSPResponseInfo* reply) {
  if (!InstantOn(s)) return;
  uint32_t length = 0;
  if (FindHeader(reply->headers, reply->headersLength, "x-accept-dynamic-rate", &length) == nullptr) {
    InitWaitTimeRecord(s->waitTime, 0, kWaitReasonDynamicRate);
    Notify(s, 0, kConductorNoteSessionDescription, nullptr);
  } else {
    s->waitTime->flags |= kWaitFlagDynamicRate;
  }
}

void InstantOnStarted(RTSPSession* s) {
  if (!InstantOn(s)) return;
  s->lateTolerancePending = 1;
  if (s->owner == 0) return;
  ConductorSetInfo(s->owner, 0, kInfoTrafficWait, nullptr);
  int32_t ms = 0;
  if (ConductorGetInfo(s->owner, 0, kInfoTrafficWait, &ms) == 0 && ms > 0) {
    // Milliseconds become 16.16 fixed-point seconds: 1500 gives 98304, which is 1.5. The 64-bit
    // step is needed because the shift would overflow 32 bits from 32768 ms on.
    Fixed seconds = Fixed((int64_t(ms) << 16) / 1000);
    ConductorSetInfo(s->owner, 0, kInfoForcedBuffer, &seconds);
  }
}

void SendLateTolerance(RTSPSession* s) {
  // Cleared first, so there is one attempt; if the owner, the stream or its value is not to be
  // had, nothing is sent and nothing is reported.
  s->lateTolerancePending = 0;
  if (s->owner == 0) return;
  uint32_t stream = 0;
  uint32_t ms = 0;
  if (ConductorGetIndStream(s->owner, 1, &stream) != 0) return;
  if (ConductorGetInfo(s->owner, stream, kInfoLateTolerance, &ms) != 0) return;
  char seconds[kRTSPSecondsTextSize];
  RTSPFormatSeconds(double(ms) / 1000.0, seconds);
  Headers headers;
  if (headers.Add("x-transport-options", (std::string("late-tolerance=") + seconds).c_str()) != kErrNone) return;
  SendRequest(s, kRTSPMethodSetParameter, s->requestState, true, nullptr, &headers);
}

}  // namespace rtspsession

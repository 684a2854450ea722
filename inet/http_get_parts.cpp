/*
 * Builds and sends request heads, settles authorization challenges and exchanges cookies for the
 * client state. FetchCookie and AnswerChallenge leave finished header lines in the state,
 * Credentials joins them, and SendGetRequest sets them into a head that SendHead logs, sends and
 * wipes. Challenge lines go through RecordChallenge first and AnswerChallenge afterwards: both use
 * the component instance kept in the auth record, and AnswerChallenge closes it. Texts in the
 * state are owned blocks or null.
 */
#include "inet/http_get_parts.h"

#include <strings.h>

#include <cstring>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/text_protocol.h"
#include "core/url_text.h"
#include "inet/auth.h"
#include "inet/cookie.h"
#include "inet/http_text.h"

namespace httpget {

// ---- texts owned by the state -------------------------------------------------
void FreeText(char** text) {
  LMSDisposePtr(*text);
  *text = nullptr;
}

// Secrets are wiped before their block goes.
void WipeText(char** text) {
  if (*text) ZeroMem(*text, uint32_t(std::strlen(*text)));
  FreeText(text);
}

// The copy is made before the old block is freed, so a failed allocation leaves the slot as it was
// and text may point into the old block. The cleared extra byte is the terminator.
int32_t SetText(char** slot, const char* text, size_t length) {
  LMSErr err = 0;
  char* copy = LMSNewPtr(uint32_t(length + 1), kLMSAllocClear, &err);
  if (!copy) return err ? int32_t(err) : int32_t(kErrMemFull);
  std::memcpy(copy, text, length);
  FreeText(slot);
  *slot = copy;
  return 0;
}

// Cuts the text to 255 bytes and terminates it; out must have room for kHTTPGetNameSize bytes.
void CopyName(char* out, const char* text) {
  const size_t n = strnlen(text, kHTTPGetNameSize - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

std::string Str(const char* text) { return text ? std::string(text) : std::string(); }

// Redaction happens before formatting, so the raw text does not reach the log call.
void Log(HTTPGetFileState* s, const char* what, const char* text, size_t length) {
  if (!s->log) return;
  const std::string safe = LMSRedactForLog(std::string_view(text, length));
  LMSLogPrintf(s->log, kLMSLogLineEnd, "HTTPGetFile %s %s", what, safe.c_str());
}

int32_t LineError(int32_t err) { return err == kLineReaderLineTooLong ? kErrHTTPProtocol : err; }

uint32_t Now() { return HostTicks(); }

// ---- components ------------------------------------------------------------------
static void AuthHostKey(const HTTPGetFileState* s, int record, char* out, size_t size) {
  // Recording and answering a challenge both derive the key here, so the two calls name the same
  // host and port. A proxy port of 0 counts as 80.
  std::string url;
  if (record == kHTTPAuthProxy) {
    url = "http://" + std::string(s->proxyHost) + ":" + std::to_string(s->proxyPort ? s->proxyPort : 80) + "/";
  } else {
    url = "http://" + std::string(s->serverHost) + ":" + std::to_string(s->serverPort) + "/";
  }
  // If no key can be made from the URL, the bare host name serves instead. CopyName ignores size,
  // so out must hold at least kHTTPGetNameSize bytes, as both callers' buffers do.
  if (AuthHostKeyFromURL(url.c_str(), out, size) != kErrNone) CopyName(out, record == kHTTPAuthProxy ? s->proxyHost : s->serverHost);
}

void CloseAuth(HTTPGetFileState* s, int record) {
  if (s->auth[record].component) HostCloseComponent(s->auth[record].component);
  s->auth[record].component = 0;
}

// The Cookie line for the current URL, asked anew.
void FetchCookie(HTTPGetFileState* s) {
  // The old line goes first, so a failure further down leaves no cookie rather than one fetched
  // for an earlier URL.
  FreeText(&s->cookie);
  ComponentInstance jar = HostOpenDefaultComponentOrNull(kCookieComponentType, kCookieComponentSubType);
  if (!jar) return;
  Handle h = LMSNewHandle(0, 0, nullptr);
  if (h && CookieHGetCookie(jar, s->url, kCookieKindHTTP, h) == 0) {
    const size_t size = HostHandleSize(h);
    // The text is pasted into the request head as it stands, so it must consist of proper header
    // lines.
    if (size && TextIsHeaderLines(*h, size)) SetText(&s->cookie, *h, size);
  }
  if (h) LMSDisposeHandle(h);
  HostCloseComponent(jar);
}

void GiveCookie(HTTPGetFileState* s, const char* line, size_t length) {
  ComponentInstance jar = HostOpenDefaultComponentOrNull(kCookieComponentType, kCookieComponentSubType);
  if (!jar) return;
  if (Handle h = HostHandleFromBytes(line, length)) {
    const ComponentResult r = CookieHSetCookie(jar, s->url, kCookieKindHTTP, h);
    // A refused cookie is logged by its code alone and does not disturb the transfer.
    if (r != 0 && s->log) LMSLogPrintf(s->log, kLMSLogLineEnd, "HTTPGetFile Set-Cookie refused (%d)", int(r));
    LMSDisposeHandle(h);
  }
  HostCloseComponent(jar);
}

void RecordChallenge(HTTPGetFileState* s, int record, const char* line) {
  // A proxy the server named gets nothing from the stored credentials.
  if (record == kHTTPAuthProxy && s->proxyFromServer) return;
  HTTPGetAuthRecord& a = s->auth[record];
  // The instance opened for the first challenge line stays open for the following ones until
  // AnswerChallenge closes it.
  if (!a.component) a.component = HostOpenDefaultComponentOrNull(kAuthComponentType, kAuthProtocolHTTP);
  if (!a.component) return;
  char key[kHTTPGetNameSize + 8];
  AuthHostKey(s, record, key, sizeof key);
  AuthHGetAuthenticationInfo(a.component, key, nullptr, nullptr, line, kAuthRecordOnly, nullptr, nullptr);
}

// The end of a 401 or 407 head: the authentication component answers the
// challenge it recorded. The outcome ends the exchange.
int32_t AnswerChallenge(HTTPGetFileState* s, const char* method) {
  // The status line marks the server for a 401 or the proxy for a 407, not both.
  const int record = s->reply.authNeeded[kHTTPAuthServer] ? kHTTPAuthServer : kHTTPAuthProxy;
  HTTPGetAuthRecord& a = s->auth[record];
  // Without a component nothing was recorded: no challenge line came, the component did not open,
  // or the proxy was named by a 305.
  if (!a.component) return kErrHTTPGetNoCredentials;
  char key[kHTTPGetNameSize + 8];
  AuthHostKey(s, record, key, sizeof key);
  uint32_t flags = kAuthUseStored;
  std::string credentials;
  if (record == kHTTPAuthProxy && s->proxyUser[0]) {
    flags |= kAuthCredentialsGiven;
    credentials = std::string(s->proxyUser) + ":" + s->proxyPassword;
  }
  // A line still held from an earlier answer goes out with the requests, so a new challenge means
  // that those credentials were turned down.
  if (a.header) flags |= kAuthCredentialsFailed;
  Handle answer = LMSNewHandle(0, 0, nullptr);
  if (!answer) {
    CloseAuth(s, record);
    return kErrMemFull;
  }
  FourCC scheme = 0;
  const ComponentResult r = AuthHGetAuthenticationInfo(a.component, key, s->path, method,
                                                       credentials.empty() ? nullptr : credentials.c_str(), flags,
                                                       &scheme, answer);
  ZeroMem(credentials.data(), uint32_t(credentials.size()));
  const size_t size = HostHandleSize(answer);
  int32_t result = kErrHTTPGetNoCredentials;
  if (r != 0) {
    result = r;
  } else if (size && TextIsHeaderLines(*answer, size) && (scheme == FCC("basc") || scheme == FCC("dgst"))) {
    // SetText would free the old line without clearing it, so it is wiped first. If the new copy
    // then fails, the slot stays null and the result remains kErrHTTPGetNoCredentials.
    WipeText(&a.header);
    if (SetText(&a.header, *answer, size) == 0) result = kAuthorizationRetry;
  }
  if (size) ZeroMem(*answer, uint32_t(size));
  LMSDisposeHandle(answer);
  CloseAuth(s, record);
  return result;
}

// ---- the request ------------------------------------------------------------------
// The target: the path, or through a proxy the absolute URL without user
// information; sent percent-encoded (escapes kept).
int32_t RequestTarget(const HTTPGetFileState* s, std::string* out) {
  std::string target = Str(s->path);
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  if (s->proxyHost[0]) {
    std::string origin = "http://";
    origin += s->serverHost;
    if (s->serverPort != 80) origin.append(1, ':').append(std::to_string(s->serverPort));
    target.insert(0, origin);
  }
  char* encoded = nullptr;
  if (URLEncode(target.data(), uint32_t(target.size()), kURLEncodeKeepEscapes, &encoded) != kErrNone) return kErrMemFull;
  *out = encoded;
  LMSDisposePtr(encoded);
  return 0;
}

std::string HostHeader(const HTTPGetFileState* s) {
  // Uses the same port rule as the absolute target in RequestTarget, so both name one origin.
  std::string host = s->serverHost;
  if (s->serverPort != 80) host.append(1, ':').append(std::to_string(s->serverPort));
  return host;
}

std::string Credentials(const HTTPGetFileState* s) {
  // The pieces are joined without separators, so each must be null or end with its own CR LF.
  return Str(s->userAgent) + Str(s->cookie) + Str(s->auth[kHTTPAuthServer].header) +
         Str(s->auth[kHTTPAuthProxy].header);
}

static bool ExtraHasContentLength(const char* extra) {
  if (!extra) return false;
  for (const char* p = extra; *p;) {
    // Compared at line starts without regard to case, so "X-Content-Length: 5" does not count.
    if (strncasecmp(p, "Content-Length:", 15) == 0) return true;
    const char* next = std::strstr(p, "\r\n");
    if (!next) break;
    p = next + 2;
  }
  return false;
}

int32_t SendHead(HTTPGetFileState* s, std::string& head) {
  // The log needs the text before the wipe below; the caller's string holds zeros afterwards.
  Log(s, "send", head.data(), head.size());
  int32_t err = LineReader_Send(&s->reader, head.data(), uint32_t(head.size()));
  ZeroMem(head.data(), uint32_t(head.size()));
  if (err == kTCPConnErrNoRoom) err = 0;  // pending: it goes out before anything else
  return err;
}

// Sends the head alone, not the POST body. A POST carries neither Range nor If-Modified-Since; a
// GET carries one of them, so a conditional request asks for the whole file. With requestOffset
// 1000 the range line reads "Range: bytes=1000-".
int32_t SendGetRequest(HTTPGetFileState* s) {
  std::string target;
  if (int32_t err = RequestTarget(s, &target)) return err;
  const bool post = s->body != nullptr;
  std::string head = std::string(post ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: " + HostHeader(s) + "\r\n";
  if (!post && s->ifModifiedSince) {
    char date[32];
    HTTPDateFormat(s->ifModifiedSince, date);
    head += "Accept: */*\r\nIf-Modified-Since: ";
    head += date;
    head += "\r\n";
  } else {
    if (!post) head += "Range: bytes=" + std::to_string(s->requestOffset) + "-\r\n";
    head += "Accept: */*\r\n";
  }
  head += Credentials(s);
  // A length given in the extra lines takes precedence, so the head does not state it twice.
  if (post && !ExtraHasContentLength(s->extraHead))
    head += "Content-Length: " + std::to_string(HostHandleSize(s->body)) + "\r\n";
  // The extra lines must end with CR LF, because the one added here is the empty line that closes
  // the head.
  head += Str(s->extraHead) + "\r\n";
  return SendHead(s, head);
}


}  // namespace httpget

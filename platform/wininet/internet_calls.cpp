// The internet calls of the Windows stand-in: internet handles with their
// proxy settings and credentials, requests handed to the worker, reads
// from a request's body ring, options and the credentials dialog.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/wininet/proxy_settings.h"
#include "platform/wininet/wininet_internal.h"

namespace lmswin::inet {

// Puts the internet API's calls on top of session and request objects found through handles, while
// the transfers run on the worker thread. Opening a URL checks the input, queues the request and
// reports its handle later through the status callback; reads then empty the body ring or leave a
// buffer for the worker to fill. Credentials from the dialog land on the request; a caller carries
// them to the session with the option calls, and the next request opened can use them. No lock is
// held here while a close waits for the worker.
void SecretText::Set(std::string_view text) {
  // The old characters are wiped before the new ones are stored, so text must not be a view of
  // this object's own characters.
  Clear();
  text_.assign(text);
}

void SecretText::Clear() {
  if (!text_.empty()) {
    // Writes through a volatile pointer have to be carried out, whereas a plain fill just before
    // clear could be dropped by the compiler as having no effect.
    volatile char* p = text_.data();
    for (size_t i = 0; i < text_.size(); ++i) p[i] = 0;
  }
  text_.clear();
}

void Credentials::CopyFrom(const Credentials& other) {
  user.Set(other.user.get());
  password.Set(other.password.get());
  proxyUser.Set(other.proxyUser.get());
  proxyPassword.Set(other.proxyPassword.get());
  origin = other.origin;
}

void Credentials::Clear() {
  user.Clear();
  password.Clear();
  proxyUser.Clear();
  proxyPassword.Clear();
  origin.clear();
}

// Takes the whole chunk or nothing. False makes the worker pause the transfer, and libcurl then
// offers the same chunk again, so a partial copy here would duplicate bytes.
bool ByteRing::Push(const char* data, size_t length) {
  if (length > room()) {
    if (!empty()) return false;
    bytes_.assign(length, 0);  // one chunk larger than the ring: taken whole
    head_ = 0;
  }
  // With a capacity of 10, head 7 and 2 bytes held, the tail is 9: of 4 new bytes, 1 goes to the
  // end and 3 wrap to the front.
  const size_t tail = (head_ + size_) % bytes_.size();
  const size_t first = std::min(length, bytes_.size() - tail);
  std::memcpy(bytes_.data() + tail, data, first);
  std::memcpy(bytes_.data(), data + first, length - first);
  size_ += length;
  return true;
}

size_t ByteRing::Pop(void* out, size_t length) {
  const size_t n = std::min(length, size_);
  const size_t first = std::min(n, bytes_.size() - head_);
  std::memcpy(out, bytes_.data() + head_, first);
  std::memcpy(static_cast<char*>(out) + first, bytes_.data(), n - first);
  head_ = (head_ + n) % bytes_.size();
  size_ -= n;
  // Back to the start when drained, so the next chunk is stored in one piece.
  if (size_ == 0) head_ = 0;
  return n;
}

std::string OriginOf(const std::string& url) {
  CURLU* parsed = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = Lower(std::string(scheme) + "://" + host + ":" + port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

namespace {

// Guards the responder and its context as a pair, so a dialog never calls one responder with
// another's context.
std::mutex gResponderLock;
LMSWinCredentialsResponder gResponder = nullptr;
void* gResponderContext = nullptr;
std::atomic<size_t> gDialogs{0};

constexpr size_t kMaxOptionText = 1024;

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// "host:port" of a proxy part (port 80 when none is given).
std::string ProxyPart(const char* value, const char* prefix) {
  char host[256];
  DWORD port = 0;
  if (value == nullptr || !LMSWin_ParseProxyServer(value, prefix, TRUE, host, &port)) return "";
  if (HasLineBreak(host)) return "";
  return std::string(host) + ":" + std::to_string(port != 0 ? port : 80);
}

std::string BypassList(std::string text) {
  std::replace(text.begin(), text.end(), ';', ',');
  return text;
}

std::string ReadSettingText(HKEY key, const char* name) {
  char buffer[2048] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text when the
  // stored value has no NUL of its own.
  DWORD type = 0, size = sizeof buffer - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return "";
  return std::string(buffer, strnlen(buffer, std::min<size_t>(size, sizeof buffer - 1)));
}

// The current user's Internet Settings.
ProxyConfig SystemProxy() {
  ProxyConfig proxy;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return proxy;
  DWORD enable = 0, type = 0, size = sizeof enable;
  if (RegQueryValueExA(key, "ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size) == ERROR_SUCCESS &&
      enable != 0) {
    const std::string server = ReadSettingText(key, "ProxyServer");
    proxy.httpProxy = ProxyPart(server.c_str(), "http=");
    proxy.httpsProxy = ProxyPart(server.c_str(), "https=");
    proxy.bypass = BypassList(ReadSettingText(key, "ProxyOverride"));
    // One usable part is enough to enable the proxy; URLs of the other scheme then go direct,
    // since the worker treats an empty part as no proxy.
    proxy.enabled = !proxy.httpProxy.empty() || !proxy.httpsProxy.empty();
  }
  RegCloseKey(key);
  return proxy;
}

// The text of an option value: length bytes, or up to a NUL when 0.
bool OptionText(const void* buffer, DWORD length, std::string* out) {
  if (buffer == nullptr) return false;
  const char* text = static_cast<const char*>(buffer);
  // Scans one byte past the limit to tell too long from just fitting: 1024 characters pass, 1025
  // fail without reading further.
  const size_t n = length == 0 ? strnlen(text, kMaxOptionText + 1) : length;
  if (n > kMaxOptionText) return false;
  std::string_view view(text, n);
  // An explicit length must not count the terminator: "bob" with length 4 is refused for its NUL.
  if (view.find('\0') != std::string_view::npos || HasLineBreak(view)) return false;
  out->assign(view);
  return true;
}

// Gives the field inside c that an option names, or null for other options. The option calls try
// it on a scratch object first, to refuse unknown options before taking a lock.
SecretText* TextOption(Credentials& c, DWORD option) {
  switch (option) {
    case INTERNET_OPTION_USERNAME: return &c.user;
    case INTERNET_OPTION_PASSWORD: return &c.password;
    case INTERNET_OPTION_PROXY_USERNAME: return &c.proxyUser;
    case INTERNET_OPTION_PROXY_PASSWORD: return &c.proxyPassword;
    default: return nullptr;
  }
}

BOOL AnswerOptionText(const std::string& text, void* buffer, DWORD* length) {
  if (buffer == nullptr || *length < text.size() + 1) {
    *length = DWORD(text.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = DWORD(text.size());
  return TRUE;
}

BOOL AnswerDword(DWORD value, void* buffer, DWORD* length) {
  if (buffer == nullptr || *length < sizeof value) {
    *length = sizeof value;
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, &value, sizeof value);
  *length = sizeof value;
  return TRUE;
}

}  // namespace
}  // namespace lmswin::inet

using namespace lmswin;
using namespace lmswin::inet;

LMSWIN_API HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxyName, const char* proxyBypass,
                                   DWORD flags) {
  // Only asynchronous sessions can be opened: InternetOpenUrlA and InternetReadFileExA answer
  // ERROR_IO_PENDING and finish through the status callback.
  if ((flags & INTERNET_FLAG_ASYNC) == 0) return Fail(ERROR_INVALID_PARAMETER, HINTERNET{nullptr});
  EnsureCurl();
  const std::string agentText = agent ? std::string(agent, strnlen(agent, kMaxOptionText + 1)) : std::string();
  if (agentText.size() > kMaxOptionText || HasLineBreak(agentText)) return Fail(ERROR_INVALID_PARAMETER, HINTERNET{nullptr});
  auto session = std::make_shared<SessionObject>();
  session->agent = agentText;
  switch (accessType) {
    // The settings are read once, so later registry changes reach only sessions opened after them.
    case INTERNET_OPEN_TYPE_PRECONFIG: session->proxy = SystemProxy(); break;
    case INTERNET_OPEN_TYPE_DIRECT: break;
    case INTERNET_OPEN_TYPE_PROXY:
      session->proxy.httpProxy = ProxyPart(proxyName, "http=");
      session->proxy.httpsProxy = ProxyPart(proxyName, "https=");
      session->proxy.bypass = BypassList(proxyBypass ? proxyBypass : "");
      session->proxy.enabled = !session->proxy.httpProxy.empty() || !session->proxy.httpsProxy.empty();
      break;
    default: return Fail(ERROR_INVALID_PARAMETER, HINTERNET{nullptr});
  }
  HANDLE handle = AddHandle(session);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

LMSWIN_API INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback) {
  if (auto session = FindHandleOf<SessionObject>(handle)) {
    // Affects requests opened from now on; those already open hold their own copy of the callback.
    std::lock_guard guard(session->lock);
    return std::exchange(session->callback, callback);
  }
  if (auto request = FindHandleOf<CurlRequest>(handle)) {
    // Waits for a callback of this request that runs now.
    std::lock_guard guard(request->callbackLock);
    return std::exchange(request->callback, callback);
  }
  return Fail(ERROR_INVALID_HANDLE, INTERNET_INVALID_STATUS_CALLBACK);
}

LMSWIN_API HINTERNET InternetOpenUrlA(HINTERNET handle, const char* url, const char* headers, DWORD headersLength,
                                      DWORD flags, DWORD_PTR context) {
  auto session = FindHandleOf<SessionObject>(handle);
  if (!session) return Fail(ERROR_INVALID_HANDLE, HINTERNET{nullptr});
  if (url == nullptr) return Fail(ERROR_INTERNET_INVALID_URL, HINTERNET{nullptr});
  const std::string text(url, strnlen(url, 64 * 1024));
  // libcurl's parser refuses spaces and control bytes.
  CURLU* parsed = curl_url();
  char* scheme = nullptr;
  // CURLU_NON_SUPPORT_SCHEME lets the parser accept schemes libcurl does not support, so a
  // well-formed URL of another scheme is reported as unrecognized instead of invalid.
  const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                     curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme;
  const bool web = valid && (EqualNoCase(scheme, "http") || EqualNoCase(scheme, "https"));
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (!valid) return Fail(ERROR_INTERNET_INVALID_URL, HINTERNET{nullptr});
  if (!web) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME, HINTERNET{nullptr});
  std::string extra;
  if (headers != nullptr) {
    extra.assign(headers, headersLength == DWORD(-1) ? strnlen(headers, 64 * 1024) : headersLength);
    // Refuses a lone CR or LF, or a NUL, inside a line, because the worker splits the text at CRLF
    // too and hands each line to libcurl as one header. In "A: 1" CRLF "B: 2" the lines start at 0
    // and 6, and start = 12 ends the loop.
    for (size_t start = 0; start < extra.size();) {
      size_t end = extra.find("\r\n", start);
      if (end == std::string::npos) end = extra.size();
      const std::string_view line(extra.data() + start, end - start);
      if (HasLineBreak(line) || line.find('\0') != std::string_view::npos)
        return Fail(ERROR_INVALID_PARAMETER, HINTERNET{nullptr});
      start = end + 2;
    }
  }
  auto request = std::make_shared<CurlRequest>();
  request->self = request;
  request->session = session;
  request->url = text;
  request->origin = OriginOf(text);
  request->extraHeaders = std::move(extra);
  request->pragmaNoCache = (flags & INTERNET_FLAG_PRAGMA_NOCACHE) != 0;
  request->context = context;
  {
    std::lock_guard guard(session->lock);
    request->callback = session->callback;
    auto& list = session->requests;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(request);
  }
  // The handle must be stored before the start, because the worker passes it to the callback with
  // its first event.
  request->handle = AddHandle(request);
  StartRequest(request);
  // Success returns null as well: ERROR_IO_PENDING tells it apart, and the handle arrives with
  // INTERNET_STATUS_HANDLE_CREATED.
  return Fail(ERROR_IO_PENDING, HINTERNET{nullptr});
}

LMSWIN_API BOOL InternetReadFileExA(HINTERNET handle, INTERNET_BUFFERSA* buffers, DWORD, DWORD_PTR) {
  auto request = FindHandleOf<CurlRequest>(handle);
  if (!request) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (buffers == nullptr || buffers->lpvBuffer == nullptr || buffers->dwBufferLength == 0)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  bool wake = false;
  BOOL result;
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard guard(request->lock);
    if (request->closed) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // A read needs the final reply head, which a completion callback announces, and only one read
    // may wait at a time.
    if (!request->headReady || request->pendingRead != nullptr)
      return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE, FALSE);
    if (!request->ring.empty()) {
      buffers->dwBufferLength = DWORD(request->ring.Pop(buffers->lpvBuffer, buffers->dwBufferLength));
      result = TRUE;
    } else if (request->finished) {
      // TRUE with a length of 0 marks the end of the body. After a failed transfer the buffered
      // bytes come first, and the error only once the ring is empty.
      buffers->dwBufferLength = 0;
      result = request->finishError == 0 ? TRUE : FALSE;
      error = request->finishError;
    } else {
      // Only the pointer is kept: the structure and its buffer must stay valid until the
      // completion callback or the close of the request.
      request->pendingRead = buffers;
      result = FALSE;
      error = ERROR_IO_PENDING;
    }
    // unpauseQueued allows one queued wake at a time until the worker clears it. The 64 KiB of
    // room matches the largest chunk libcurl is set to hand over, so the held chunk fits.
    if (request->paused && !request->unpauseQueued && request->ring.room() >= 64 * 1024) {
      request->unpauseQueued = true;
      wake = true;
    }
  }
  if (wake) WakeRequest(request);
  SetLastError(error);
  return result;
}

LMSWIN_API BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD bufferLength) {
  auto session = FindHandleOf<SessionObject>(handle);
  auto request = session ? nullptr : FindHandleOf<CurlRequest>(handle);
  if (!session && !request) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_RECEIVE_TIMEOUT) {
    // The worker copies the time-outs from the session when it starts a request, so a new value
    // does not touch transfers already started.
    if (!session) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, FALSE);
    if (buffer == nullptr || bufferLength < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD value = 0;
    std::memcpy(&value, buffer, sizeof value);
    if (value == 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard guard(session->lock);
    (option == INTERNET_OPTION_CONNECT_TIMEOUT ? session->connectTimeoutMs : session->receiveTimeoutMs) = value;
    return TRUE;
  }
  std::string text;
  Credentials scratch;
  if (TextOption(scratch, option) == nullptr) return Fail(ERROR_INTERNET_INVALID_OPTION, FALSE);
  if (!OptionText(buffer, bufferLength, &text)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard guard(session ? session->lock : request->lock);
  // Values set on a request are only kept for later queries; the worker takes the credentials it
  // sends from the session.
  Credentials& target = session ? session->credentials : request->credentials;
  TextOption(target, option)->Set(text);
  // Server credentials go to the origin whose challenge was last answered.
  if (session && option == INTERNET_OPTION_USERNAME) target.origin = session->dialogOrigin;
  std::fill(text.begin(), text.end(), '\0');
  return TRUE;
}

LMSWIN_API BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD* bufferLength) {
  if (bufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto session = FindHandleOf<SessionObject>(handle);
  auto request = session ? nullptr : FindHandleOf<CurlRequest>(handle);
  if (!session && !request) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_RECEIVE_TIMEOUT) {
    // Request handles answer with the session's current values, which may be newer than those
    // their transfer started with.
    SessionObject& s = session ? *session : *request->session;
    std::lock_guard guard(s.lock);
    return AnswerDword(option == INTERNET_OPTION_CONNECT_TIMEOUT ? s.connectTimeoutMs : s.receiveTimeoutMs, buffer,
                       bufferLength);
  }
  if (option == INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO) {
    if (!request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, FALSE);
    std::lock_guard guard(request->lock);
    if (!request->headReady || request->socket == 0) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE, FALSE);
    if (buffer == nullptr || *bufferLength < sizeof(INTERNET_DIAGNOSTIC_SOCKET_INFO)) {
      *bufferLength = sizeof(INTERNET_DIAGNOSTIC_SOCKET_INFO);
      return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    INTERNET_DIAGNOSTIC_SOCKET_INFO info{};
    info.Socket = request->socket;
    std::memcpy(buffer, &info, sizeof info);
    *bufferLength = sizeof info;
    return TRUE;
  }
  Credentials scratch;
  if (TextOption(scratch, option) == nullptr) return Fail(ERROR_INTERNET_INVALID_OPTION, FALSE);
  std::lock_guard guard(session ? session->lock : request->lock);
  Credentials& source = session ? session->credentials : request->credentials;
  const SecretText* text = TextOption(source, option);
  if (text->empty()) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE, FALSE);  // never set
  return AnswerOptionText(text->get(), buffer, bufferLength);
}

// Asks the installed responder for credentials and stores them on the request.
// ERROR_INTERNET_FORCE_RETRY only reports that they are there: nothing is sent again from here.
LMSWIN_API DWORD InternetErrorDlg(HWND, HINTERNET handle, DWORD, DWORD, void**) {
  auto request = FindHandleOf<CurlRequest>(handle);
  if (!request) return ERROR_INVALID_HANDLE;
  bool proxy;
  std::string host, challenge, origin;
  {
    // What the responder needs is copied out under the lock, so that it can run with no lock held
    // and a slow answer does not block the worker.
    std::lock_guard guard(request->lock);
    if (!request->headReady || (request->head.status != 401 && request->head.status != 407))
      return ERROR_INVALID_PARAMETER;
    proxy = request->head.status == 407;
    host = request->challengeHost;
    challenge = request->challengeText;
    origin = request->challengeOrigin;
  }
  LMSWinCredentialsResponder responder;
  void* context;
  {
    std::lock_guard guard(gResponderLock);
    responder = gResponder;
    context = gResponderContext;
  }
  DWORD attempt;
  {
    std::lock_guard guard(request->session->lock);
    // Counted per session, so the number keeps rising although each retry is a new request.
    attempt = ++request->session->dialogs;
  }
  gDialogs.fetch_add(1);
  if (responder == nullptr) return ERROR_CANCELLED;
  char user[256] = {}, password[256] = {};
  const int answer = responder(context, proxy ? TRUE : FALSE, host.c_str(), challenge.c_str(), attempt, user, password,
                               sizeof user);
  user[sizeof user - 1] = password[sizeof password - 1] = 0;
  DWORD result = ERROR_CANCELLED;
  // A user name is required; an empty password is accepted.
  if (answer == IDOK && user[0] != 0 && !HasLineBreak(user) && !HasLineBreak(password)) {
    {
      std::lock_guard guard(request->lock);
      (proxy ? request->credentials.proxyUser : request->credentials.user).Set(user);
      (proxy ? request->credentials.proxyPassword : request->credentials.password).Set(password);
    }
    if (!proxy) {
      std::lock_guard guard(request->session->lock);
      // Remembered for InternetSetOptionA, which ties the session's user name to this origin; the
      // worker then withholds the server credentials from requests to other origins. Proxy
      // credentials carry no origin.
      request->session->dialogOrigin = origin;
    }
    result = ERROR_INTERNET_FORCE_RETRY;
  }
  volatile char* u = user;
  volatile char* p = password;
  for (size_t i = 0; i < sizeof user; ++i) {
    u[i] = 0;
    p[i] = 0;
  }
  return result;
}

LMSWIN_API BOOL InternetCloseHandle(HINTERNET handle) {
  if (auto request = FindHandleOf<CurlRequest>(handle)) {
    // Stops the transfer before the handle goes. On other threads this waits until the worker has
    // carried out the close; inside a callback the close runs directly, as waiting there would
    // block the worker on itself.
    CloseRequest(request);
    RemoveHandle(handle);
    return TRUE;
  }
  if (auto session = FindHandleOf<SessionObject>(handle)) {
    // Its requests close with it: none reports anything afterwards.
    std::vector<std::weak_ptr<CurlRequest>> requests;
    {
      // The list is taken out under the lock but closed after its release: each close waits for
      // the worker, which takes this same lock to configure a request, so holding it would
      // deadlock.
      std::lock_guard guard(session->lock);
      session->credentials.Clear();
      requests.swap(session->requests);
    }
    for (const auto& weak : requests) {
      if (auto request = weak.lock()) {
        CloseRequest(request);
        RemoveHandle(request->handle);
      }
    }
    RemoveHandle(handle);
    return TRUE;
  }
  if (FindHandleOf<RequestObject>(handle) && RemoveHandle(handle)) return TRUE;
  return Fail(ERROR_INVALID_HANDLE, FALSE);
}

// A null responder makes further dialogs answer ERROR_CANCELLED. A dialog already under way keeps
// the pair it copied.
LMSWIN_API void LMSWin_SetCredentialsResponder(LMSWinCredentialsResponder responder, void* context) {
  std::lock_guard guard(gResponderLock);
  gResponder = responder;
  gResponderContext = context;
}

LMSWIN_API size_t LMSWin_CredentialsDialogCount(void) { return gDialogs.load(); }

// Counts from start to close, so a finished transfer whose handle is still open is included.
LMSWIN_API size_t LMSWin_OpenInternetRequestCount(void) { return OpenRequestCount(); }

// The worker of the internet requests: one thread per process, started by
// the first request, that drives every transfer through libcurl's multi
// interface. Other threads never touch a transfer: they hand the worker
// commands (start, close, go on after a pause) and wake it.
//
// libcurl does the protocol work: connections, TLS, proxies and tunnels,
// redirects, authentication handshakes, chunked and close-delimited
// bodies, the reply head's parse. What is kept here is the internet API's
// view of it: status callbacks in their order, the reply head a request
// answers, a bounded body ring that pauses the transfer when nobody reads,
// and the errors in the API's terms.
//
// A status callback runs on this thread with the request's callback lock
// held, never from inside a libcurl callback: events are gathered while
// libcurl works and delivered after it returns, so a callback may close
// its own request.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "platform/winsock/internal.h"
#include "platform/wininet/proxy_settings.h"
#include "platform/wininet/wininet_internal.h"

namespace lmswin::inet {
namespace {

// libcurl hands at most this much body per call, and a ring of four times
// that lets a slow reader fall a little behind without pausing at once.
constexpr long kCurlBufferSize = 64 * 1024;
// A paused transfer goes on once the reader has made this much room.
constexpr size_t kResumeRoom = 64 * 1024;

std::atomic<size_t> gOpenRequests{0};

struct Event {
  std::shared_ptr<CurlRequest> request;
  DWORD status;
  INTERNET_ASYNC_RESULT result{};
  std::string text;  // status 110
};

struct Command {
  enum Kind { kStart, kClose, kWake } kind;
  std::shared_ptr<CurlRequest> request;
  std::shared_ptr<std::promise<void>> done;  // close
};

DWORD MapResult(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;  // only on a redirect
    case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
    case CURLE_PEER_FAILED_VERIFICATION: return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_ABORTED_BY_CALLBACK: return ERROR_INTERNET_OPERATION_CANCELLED;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

void SetTextOption(CURL* easy, CURLoption option, const std::string& text) {
  curl_easy_setopt(easy, option, text.empty() ? nullptr : text.c_str());
}

// The authority file the stand-in root names, when there is one.
std::string TrustedAuthorities() {
  const std::string path = Root() + "/wininet/trusted-ca.pem";
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

// The proxy for a URL, "" for a direct connection.
std::string ProxyFor(const ProxyConfig& proxy, const std::string& url) {
  if (!proxy.enabled) return "";
  const bool https = url.size() >= 8 && EqualNoCase(url.substr(0, 8), "https://");
  const std::string& chosen = https ? proxy.httpsProxy : proxy.httpProxy;
  if (chosen.empty()) return "";
  CURLU* parsed = curl_url();
  char* host = nullptr;
  bool bypass = false;
  if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    bypass = LMSWin_HostMatchesProxyBypass(host, std::strlen(host), proxy.bypass.c_str(), proxy.bypass.size());
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return bypass ? "" : "http://" + chosen;
}

class Worker {
 public:
  static Worker& Get() {
    static Worker* worker = new Worker();  // never stopped, never freed
    return *worker;
  }

  bool OnWorker() const { return std::this_thread::get_id() == id_; }

  void Submit(Command command) {
    {
      std::lock_guard guard(queueLock_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  // Runs a command on the calling worker thread (a callback closing its
  // own request), delivering what it raised.
  void RunHere(Command command) {
    Execute(command);
  }

 private:
  Worker() {
    EnsureCurl();
    lms::ws::WSAData data;
    lms::ws::WSAStartup(0x0101, &data);  // the connections' sockets answer as WinSock sockets
    multi_ = curl_multi_init();
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    std::thread([this, &started] {
      started.set_value(std::this_thread::get_id());
      Run();
    }).detach();
    id_ = id.get();
  }

  void Run() {
    for (;;) {
      std::deque<Command> commands;
      {
        std::lock_guard guard(queueLock_);
        commands.swap(commands_);
      }
      for (Command& c : commands) Execute(c);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = byEasy_.find(m->easy_handle);
        if (it != byEasy_.end()) Finish(it->second, m->data.result);
      }
      Deliver();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void Execute(Command& command) {
    switch (command.kind) {
      case Command::kStart: Start(command.request); break;
      case Command::kClose: Close(command.request); break;
      case Command::kWake: Wake(command.request); break;
    }
    Deliver();
    if (command.done) command.done->set_value();
  }

  // ---- events -----------------------------------------------------------------
  void Raise(const std::shared_ptr<CurlRequest>& r, DWORD status, DWORD_PTR result = 0, DWORD error = 0) {
    Event e{r, status, {result, error}, {}};
    events_.push_back(std::move(e));
  }

  void Deliver() {
    while (!events_.empty()) {
      std::vector<Event> events;
      events.swap(events_);
      for (Event& e : events) {
        CurlRequest& r = *e.request;
        std::lock_guard callbackGuard(r.callbackLock);
        {
          std::lock_guard guard(r.lock);
          if (r.closed) continue;
        }
        if (r.callback == nullptr || r.callback == INTERNET_INVALID_STATUS_CALLBACK) continue;
        void* info = nullptr;
        DWORD length = 0;
        DWORD sent = 0;
        switch (e.status) {
          case INTERNET_STATUS_HANDLE_CREATED:
          case INTERNET_STATUS_REQUEST_COMPLETE:
            info = &e.result;
            length = sizeof e.result;
            break;
          case INTERNET_STATUS_REQUEST_SENT:
            info = &sent;
            length = sizeof sent;
            break;
          case INTERNET_STATUS_REDIRECT:
            info = e.text.data();
            length = DWORD(e.text.size() + 1);
            break;
          default: break;
        }
        r.callback(r.handle, r.context, e.status, info, length);
      }
    }
  }

  // ---- commands -----------------------------------------------------------------
  void Start(const std::shared_ptr<CurlRequest>& r) {
    Raise(r, INTERNET_STATUS_HANDLE_CREATED, reinterpret_cast<DWORD_PTR>(r->handle));
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      FailBeforeReply(r, ERROR_NOT_ENOUGH_MEMORY);
      return;
    }
    r->easy = easy;
    Configure(*r);
    byEasy_[easy] = r;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      byEasy_.erase(easy);
      FailBeforeReply(r, ERROR_INTERNET_INTERNAL_ERROR);
      return;
    }
    r->started = true;
  }

  void Configure(CurlRequest& r) {
    CURL* e = r.easy;
    SessionObject& s = *r.session;
    std::lock_guard sessionGuard(s.lock);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    const bool secure = r.origin.rfind("https://", 0) == 0;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(LMSWIN_INTERNET_MAX_REDIRECTS));
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string authorities = TrustedAuthorities();
    if (!authorities.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, authorities.c_str());
    SetTextOption(e, CURLOPT_USERAGENT, s.agent);
    // Always set, so that nothing is taken from the process environment.
    const std::string proxy = ProxyFor(s.proxy, r.url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    if (!s.credentials.user.empty() && (s.credentials.origin.empty() || s.credentials.origin == r.origin)) {
      SetTextOption(e, CURLOPT_USERNAME, s.credentials.user.get());
      SetTextOption(e, CURLOPT_PASSWORD, s.credentials.password.get());
      r.serverCredentials = true;
    }
    if (!proxy.empty() && !s.credentials.proxyUser.empty()) {
      SetTextOption(e, CURLOPT_PROXYUSERNAME, s.credentials.proxyUser.get());
      SetTextOption(e, CURLOPT_PROXYPASSWORD, s.credentials.proxyPassword.get());
      r.proxyCredentials = true;
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(s.connectTimeoutMs));
    r.receiveTimeoutMs = s.receiveTimeoutMs;
    r.lastProgress = std::chrono::steady_clock::now();
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Worker::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
    curl_slist* list = nullptr;
    if (r.pragmaNoCache) list = curl_slist_append(list, "Pragma: no-cache");
    for (size_t start = 0; start < r.extraHeaders.size();) {
      size_t end = r.extraHeaders.find("\r\n", start);
      if (end == std::string::npos) end = r.extraHeaders.size();
      const std::string line = r.extraHeaders.substr(start, end - start);
      if (!line.empty()) list = curl_slist_append(list, line.c_str());
      start = end + 2;
    }
    r.headerList = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Worker::OnRequestSent);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &r);
  }

  void Close(const std::shared_ptr<CurlRequest>& r) {
    {
      std::lock_guard guard(r->lock);
      if (r->closed) return;
      r->closed = true;
      r->pendingRead = nullptr;
    }
    if (r->easy != nullptr) {
      if (r->started) curl_multi_remove_handle(multi_, r->easy);
      byEasy_.erase(r->easy);
      curl_easy_cleanup(r->easy);
      r->easy = nullptr;
    }
    curl_slist_free_all(static_cast<curl_slist*>(r->headerList));
    r->headerList = nullptr;
    std::lock_guard guard(r->lock);
    if (r->socket != 0) lms::ws::detail::DropAddressSocket(r->socket);
    r->socket = 0;
    r->credentials.Clear();
    gOpenRequests.fetch_sub(1);
  }

  void Wake(const std::shared_ptr<CurlRequest>& r) {
    {
      std::lock_guard guard(r->lock);
      r->unpauseQueued = false;
      if (r->closed || !r->paused || r->easy == nullptr) return;
      r->paused = false;
    }
    curl_easy_pause(r->easy, CURLPAUSE_CONT);  // may hand the held chunk to OnBody at once
  }

  // ---- the transfer's course -------------------------------------------------------
  void FailBeforeReply(const std::shared_ptr<CurlRequest>& r, DWORD error) {
    {
      std::lock_guard guard(r->lock);
      r->finished = true;
      r->finishError = error;
    }
    Raise(r, INTERNET_STATUS_REQUEST_COMPLETE, 0, error);
  }

  // The reply head a request answers from now on (the caller holds no lock).
  void TakeHead(const std::shared_ptr<CurlRequest>& r, const ReplyHead& head) {
    char* localIP = nullptr;
    char* peerIP = nullptr;
    long localPort = 0, peerPort = 0;
    curl_easy_getinfo(r->easy, CURLINFO_LOCAL_IP, &localIP);
    curl_easy_getinfo(r->easy, CURLINFO_LOCAL_PORT, &localPort);
    curl_easy_getinfo(r->easy, CURLINFO_PRIMARY_IP, &peerIP);
    curl_easy_getinfo(r->easy, CURLINFO_PRIMARY_PORT, &peerPort);
    in_addr local{}, peer{};
    const bool addresses = localIP && peerIP && inet_pton(AF_INET, localIP, &local) == 1 &&
                           inet_pton(AF_INET, peerIP, &peer) == 1;
    std::lock_guard guard(r->lock);
    r->head = head;
    r->headReady = true;
    if (addresses && r->socket == 0) {
      r->socket = lms::ws::detail::AddAddressSocket(ntohl(local.s_addr), uint16_t(localPort), ntohl(peer.s_addr),
                                                    uint16_t(peerPort));
    }
    if (head.status == 401 || head.status == 407) {
      r->challengeByProxy = head.status == 407;
      const char* name = r->challengeByProxy ? "Proxy-Authenticate" : "WWW-Authenticate";
      r->challengeText.clear();
      for (const auto& [n, v] : head.headers)
        if (EqualNoCase(n, name)) r->challengeText += (r->challengeText.empty() ? "" : "\n") + v;
      r->challengeOrigin = OriginOf(r->lastURL.empty() ? r->url : r->lastURL);
      r->challengeHost = r->challengeByProxy ? ProxyHost(*r) : HostOf(r->lastURL.empty() ? r->url : r->lastURL);
    }
  }

  static std::string HostOf(const std::string& url) {
    CURLU* parsed = curl_url();
    char* host = nullptr;
    std::string out;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
      out = host;
    curl_free(host);
    curl_url_cleanup(parsed);
    return out;
  }

  static std::string ProxyHost(const CurlRequest& r) {
    std::lock_guard guard(r.session->lock);
    const std::string proxy = ProxyFor(r.session->proxy, r.url);
    return proxy.empty() ? std::string() : HostOf(proxy);
  }

  void Finish(const std::shared_ptr<CurlRequest>& r, CURLcode code) {
    DWORD error = r->headOverflow ? DWORD(ERROR_HTTP_INVALID_SERVER_RESPONSE)
                  : r->stalled   ? DWORD(ERROR_INTERNET_TIMEOUT)
                                 : MapResult(code);
    bool headReady;
    {
      std::lock_guard guard(r->lock);
      headReady = r->headReady;
    }
    if (!headReady) {
      long connectCode = 0;
      curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      if (connectCode >= 300 && r->pendingHeadDone && !r->headOverflow) {
        // A proxy refused the tunnel: its answer is the reply (407 asks
        // for the proxy's credentials).
        ReplyHead head = r->pendingHead;
        head.status = connectCode;
        head.lengthKnown = false;
        TakeHead(r, head);
        Raise(r, INTERNET_STATUS_REQUEST_COMPLETE, reinterpret_cast<DWORD_PTR>(r->handle));
        error = 0;
      } else if (code == CURLE_OK && r->pendingHeadDone) {
        TakeHead(r, r->pendingHead);
        Raise(r, INTERNET_STATUS_REQUEST_COMPLETE, reinterpret_cast<DWORD_PTR>(r->handle));
      } else {
        FailBeforeReply(r, error ? error : DWORD(ERROR_HTTP_INVALID_SERVER_RESPONSE));
        return;
      }
    }
    {
      std::lock_guard guard(r->lock);
      r->finished = true;
      r->finishError = error;
    }
    Raise(r, INTERNET_STATUS_CLOSING_CONNECTION);
    Raise(r, INTERNET_STATUS_CONNECTION_CLOSED);
    std::lock_guard guard(r->lock);
    FillPendingRead(r);
  }

  // Completes a pending read from the ring or the transfer's end (the
  // caller holds the request's lock).
  void FillPendingRead(const std::shared_ptr<CurlRequest>& r) {
    INTERNET_BUFFERSA* read = r->pendingRead;
    if (read == nullptr || (r->ring.empty() && !r->finished)) return;
    const size_t n = r->ring.Pop(read->lpvBuffer, read->dwBufferLength);
    read->dwBufferLength = DWORD(n);
    r->pendingRead = nullptr;
    if (n > 0 || r->finishError == 0) {
      Raise(r, INTERNET_STATUS_REQUEST_COMPLETE, TRUE);
    } else {
      Raise(r, INTERNET_STATUS_REQUEST_COMPLETE, FALSE, r->finishError);
    }
    if (r->paused && r->ring.room() >= kResumeRoom && !r->unpauseQueued) {
      r->unpauseQueued = true;
      Submit({Command::kWake, r, nullptr});  // at the worker's next turn
    }
  }

  // ---- libcurl callbacks (on this thread, inside curl_multi_perform) ----------
  // A transfer that received nothing for the receive time-out fails; time
  // in a pause (the reader is not reading) does not count.
  static int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* r = static_cast<CurlRequest*>(user);
    const auto now = std::chrono::steady_clock::now();
    bool paused;
    {
      std::lock_guard guard(r->lock);
      paused = r->paused;
    }
    if (paused || int64_t(received + sent) != r->progressBytes) {
      r->progressBytes = int64_t(received + sent);
      r->lastProgress = now;
      return 0;
    }
    if (now - r->lastProgress < std::chrono::milliseconds(r->receiveTimeoutMs)) return 0;
    r->stalled = true;
    return 1;  // ends the transfer
  }

  static int OnRequestSent(void* user, char*, char*, int, int) {
    auto* r = static_cast<CurlRequest*>(user);
    if (!r->sentReported) {
      r->sentReported = true;
      Get().Raise(r->self.lock(), INTERNET_STATUS_REQUEST_SENT);
    }
    return CURL_PREREQFUNC_OK;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<CurlRequest*>(user);
    const size_t length = size * count;
    if (r->headReady) return length;  // trailers after the body (only this thread writes the flag)
    const std::string_view line(data, length);
    const bool blank = line == "\r\n" || line == "\n";
    Worker& w = Get();
    if (!blank && (r->pendingHeadDone || r->headBytes == 0)) {
      // A new reply head begins: after a redirect the URL is a new one.
      r->pendingHeadDone = false;
      r->headBytes = 0;
      r->pendingHead = ReplyHead{};
      char* effective = nullptr;
      curl_easy_getinfo(r->easy, CURLINFO_EFFECTIVE_URL, &effective);
      if (effective != nullptr && r->lastURL != effective) {
        if (!r->lastURL.empty()) {
          Event e{r->self.lock(), INTERNET_STATUS_REDIRECT, {}, effective};
          w.events_.push_back(std::move(e));
        }
        r->lastURL = effective;
      }
    }
    r->headBytes += length;
    if (r->headBytes > LMSWIN_INTERNET_MAX_HEADER_BYTES) {
      r->headOverflow = true;
      return 0;  // fails the transfer
    }
    if (!blank) return length;
    // The head is complete: libcurl has parsed its lines.
    ReplyHead head;
    bool tunnel = false;
    curl_header* previous = nullptr;
    while (curl_header* h = curl_easy_nextheader(r->easy, CURLH_HEADER | CURLH_CONNECT, -1, previous)) {
      if (h->origin & CURLH_CONNECT) tunnel = true;
      head.headers.emplace_back(h->name, h->value);
      previous = h;
    }
    long status = 0;
    curl_easy_getinfo(r->easy, tunnel ? CURLINFO_HTTP_CONNECTCODE : CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    curl_off_t contentLength = -1;
    if (!tunnel) curl_easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
    head.lengthKnown = contentLength >= 0;
    head.length = contentLength >= 0 ? int64_t(contentLength) : 0;
    r->pendingHead = head;
    r->pendingHeadDone = true;
    // Heads libcurl goes past: interim replies, redirects it follows, the
    // first challenge when it holds credentials, an established tunnel.
    bool hasLocation = false;
    for (const auto& [n, v] : head.headers)
      if (EqualNoCase(n, "Location")) hasLocation = true;
    const bool interim = (status >= 100 && status < 200) || (tunnel && status >= 200 && status < 300) ||
                         (status >= 300 && status < 400 && hasLocation) ||
                         (status == 401 && r->serverCredentials) || (status == 407 && r->proxyCredentials);
    if (!interim) w.FinalHead(r);
    return length;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<CurlRequest*>(user);
    const size_t length = size * count;
    Worker& w = Get();
    bool headReady;
    {
      std::lock_guard guard(r->lock);
      headReady = r->headReady;
    }
    if (!headReady) w.FinalHead(r);  // body bytes belong to the final reply
    auto shared = r->self.lock();
    std::lock_guard guard(r->lock);
    if (r->closed) return length;
    if (!r->ring.Push(data, length)) {
      r->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same chunk again after the pause
    }
    w.FillPendingRead(shared);
    return length;
  }

  void FinalHead(CurlRequest* r) {
    auto shared = r->self.lock();
    TakeHead(shared, r->pendingHead);
    Raise(shared, INTERNET_STATUS_REQUEST_COMPLETE, reinterpret_cast<DWORD_PTR>(r->handle));
  }

  CURLM* multi_ = nullptr;
  std::thread::id id_;
  std::mutex queueLock_;
  std::deque<Command> commands_;
  // Worker only.
  std::map<CURL*, std::shared_ptr<CurlRequest>> byEasy_;
  std::vector<Event> events_;
};

}  // namespace

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void StartRequest(const std::shared_ptr<CurlRequest>& request) {
  gOpenRequests.fetch_add(1);
  Worker::Get().Submit({Command::kStart, request, nullptr});
}

void CloseRequest(const std::shared_ptr<CurlRequest>& request) {
  Worker& worker = Worker::Get();
  if (worker.OnWorker()) {
    worker.RunHere({Command::kClose, request, nullptr});
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  worker.Submit({Command::kClose, request, done});
  finished.wait();
}

void WakeRequest(const std::shared_ptr<CurlRequest>& request) {
  Worker::Get().Submit({Command::kWake, request, nullptr});
}

size_t OpenRequestCount() { return gOpenRequests.load(); }

}  // namespace lmswin::inet

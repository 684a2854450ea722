// Shared pieces of the internet stand-in: the handle objects, the reply
// head snapshot HttpQueryInfoA answers from, and the worker that runs the
// transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/internal.h"
#include "platform/wininet/wininet.h"

typedef void CURL;

namespace lmswin::inet {

// One reply head: the status and the header lines in arrival order.
struct ReplyHead {
  long status = 0;
  bool lengthKnown = false;  // the length the body is read by
  int64_t length = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Every internet handle.
struct InternetObject : KernelObject {};

// Text that may be a secret, wiped when it is replaced or dropped.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Clear(); }
  void Set(std::string_view text);
  void Clear();
  const std::string& get() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

struct Credentials {
  SecretText user, password, proxyUser, proxyPassword;
  // The origin ("scheme://host:port", lower case) that last asked for the
  // server credentials; empty when none did.
  std::string origin;
  void CopyFrom(const Credentials& other);
  void Clear();
};

// Where a request goes through.
struct ProxyConfig {
  bool enabled = false;
  std::string httpProxy;   // "host:port" or empty
  std::string httpsProxy;  // "host:port" or empty
  std::string bypass;      // comma-separated patterns
};

struct CurlRequest;

struct SessionObject : InternetObject {
  std::mutex lock;
  std::vector<std::weak_ptr<CurlRequest>> requests;  // opened from it, closed with it
  std::string agent;
  ProxyConfig proxy;
  INTERNET_STATUS_CALLBACK callback = nullptr;
  Credentials credentials;
  uint32_t connectTimeoutMs = LMSWIN_INTERNET_DEFAULT_CONNECT_TIMEOUT_MS;
  uint32_t receiveTimeoutMs = LMSWIN_INTERNET_DEFAULT_RECEIVE_TIMEOUT_MS;
  uint32_t dialogs = 0;  // credentials dialogs asked for its requests
  std::string dialogOrigin;  // of the last server challenge answered
};

// A request handle. Its reply head is answered once headReady is set.
struct RequestObject : InternetObject {
  std::mutex lock;
  bool headReady = false;
  ReplyHead head;
};

// A byte ring of a fixed capacity (grown only to take one chunk whole when
// it is empty).
class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : bytes_(capacity) {}
  size_t size() const { return size_; }
  size_t room() const { return bytes_.size() - size_; }
  bool empty() const { return size_ == 0; }
  // False when the chunk does not fit whole.
  bool Push(const char* data, size_t length);
  size_t Pop(void* out, size_t length);

 private:
  std::vector<char> bytes_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// A request of InternetOpenUrlA. Fields under `lock` unless noted; the
// status callback is called with `callbackLock` held (and `lock` not).
struct CurlRequest : RequestObject {
  std::weak_ptr<CurlRequest> self;
  HINTERNET handle = nullptr;
  DWORD_PTR context = 0;
  std::shared_ptr<SessionObject> session;
  std::string url;
  std::string origin;  // of url
  std::string extraHeaders;
  bool pragmaNoCache = false;

  std::recursive_mutex callbackLock;
  INTERNET_STATUS_CALLBACK callback = nullptr;  // under callbackLock

  // Worker only.
  CURL* easy = nullptr;
  void* headerList = nullptr;
  bool started = false;
  size_t headBytes = 0;       // of the reply head being received
  ReplyHead pendingHead;      // the head being received, then the last one
  bool pendingHeadDone = false;
  bool headOverflow = false;
  bool sentReported = false;
  bool serverCredentials = false;  // libcurl holds a user name for the server
  bool proxyCredentials = false;   // and for the proxy
  uint32_t receiveTimeoutMs = 0;   // a transfer that receives nothing for this long fails
  int64_t progressBytes = -1;      // received so far, as last seen
  std::chrono::steady_clock::time_point lastProgress;
  bool stalled = false;
  std::string lastURL;        // effective URL of the latest response
  long lastRedirects = 0;

  // Shared with the readers.
  ByteRing ring{256 * 1024};
  bool paused = false;
  bool unpauseQueued = false;
  bool finished = false;
  DWORD finishError = 0;
  bool closed = false;
  INTERNET_BUFFERSA* pendingRead = nullptr;
  Credentials credentials;    // set by the credentials dialog
  std::string challengeHost;  // who asked, for the dialog
  std::string challengeText;
  std::string challengeOrigin;
  bool challengeByProxy = false;
  uintptr_t socket = 0;       // WinSock stand-in socket of the connection
};

// libcurl's process-wide set-up, once, on first use (never undone).
void EnsureCurl();

// Starts the transfer on the worker (status 60 first).
void StartRequest(const std::shared_ptr<CurlRequest>& request);
// Ends the transfer; on return no callback for it runs or will run.
void CloseRequest(const std::shared_ptr<CurlRequest>& request);
// Lets a paused transfer go on (called when the reader made room).
void WakeRequest(const std::shared_ptr<CurlRequest>& request);
size_t OpenRequestCount();

// Answers a query from a reply head (the caller holds the request's lock).
BOOL AnswerQuery(const ReplyHead& head, bool fromTransfer, DWORD infoLevel, void* buffer, DWORD* bufferLength,
                 DWORD* index);

// "scheme://host:port" of an http(s) URL, lower case; empty when it cannot
// be parsed.
std::string OriginOf(const std::string& url);

}  // namespace lmswin::inet

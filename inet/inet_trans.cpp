/*
 * Runs one download over asynchronous WinINet calls. The status callback, on the internet layer's
 * thread, records state and posts messages; the window procedure, on the network thread, handles
 * them and does the reading, raising events to the owner's callback. Atomics carry state and
 * counters between the threads, t->lock guards the texts, the redirect queue and the rate meter,
 * and a generation number drops messages of a closed request. A URL must be set before the start,
 * and it can be set only once. The last release tears everything down on the network thread once a
 * window exists.
 */
#include "inet/inet_trans.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/bandwidth_cache.h"
#include "core/host_calls.h"
#include "core/library.h"
#include "core/log_redact.h"
#include "core/msgblock.h"
#include "core/network_thread.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_protocol.h"
#include "core/url_text.h"
#include "core/user_agent.h"
#include "core/win_helpers.h"
#include "core/window_timers.h"
#include "inet/cstr_helpers.h"
#include "inet/http_caching.h"
#include "inet/inet_file_cache.h"
#include "inet/inet_settings.h"
#include "inet/plinth_ref.h"
#include "platform/winsock/winsock.h"

namespace {

constexpr FourCC kInet = FCC("inet");
constexpr FourCC kNetw = FCC("netw");
// Answers a property that is known to the transport but has no value at this moment.
constexpr int32_t kErrNotYet = -2200;
constexpr int32_t kErrUnknown = kLMSCacheErrUnknownProperty;
constexpr uint32_t kPointerSize = sizeof(void*);
// After this many reads that finish at once, a pass ends and posts the next one, so other messages
// of the thread get their turn.
constexpr uint32_t kReadsPerPass = 10;
constexpr uint32_t kOpenFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
// A measured rate goes into the bandwidth cache only from this many bytes.
constexpr uint64_t kBandwidthMinimumBytes = 65536;
// Redirects the callback has queued and the window procedure has not yet taken; one beyond this is
// dropped together with its message.
constexpr size_t kMaxPendingRedirects = 16;

// A flag of 0 logs whenever there is a log. The arguments are evaluated only when the line is
// written, so redacting a URL costs nothing with logging off.
#define TRANS_LOG(t, flag, ...)                                                                  \
  do {                                                                                           \
    if ((t)->log != nullptr && ((flag) == 0 || ((t)->logFlags & (flag))))                        \
      LMSLogPrintf((t)->log, kLMSLogLineEnd, __VA_ARGS__);                                       \
  } while (0)

// Held across the registration itself, so two transports opening at once cannot both try to
// register the class.
std::mutex gClassMutex;
bool gClassRegistered = false;

// A class that already exists counts as registered. After another error the flag stays false, and
// the next open tries again.
int32_t RegisterWindowClass() {
  std::lock_guard guard(gClassMutex);
  if (gClassRegistered) return 0;
  const int32_t err = LMSRegisterWindowClass(LMSGetModuleHandle(), kLMSInetTransWindowClass, LMSInetTrans_WindowProc);
  if (err != 0 && err != int32_t(ERROR_CLASS_ALREADY_EXISTS)) return err;
  gClassRegistered = true;
  return 0;
}

// Closing and closed count as reading because the connection can end while bytes already received
// still wait to be read.
bool ReadingState(int32_t state) {
  return state == kLMSTransReading || state == kLMSTransClosing || state == kLMSTransClosed;
}

// Every message the transport posts carries the generation of the request
// it belongs to; one left over from a request closed since is dropped.
void Post(LMSInetTrans* t, UINT message, WPARAM wParam = 0) {
  if (t->window != nullptr) PostMessageA(t->window, message, wParam, LPARAM(t->generation.load()));
}

// The callback runs on the calling thread, before this returns. Data that is not null points at a
// local of the caller, so it is valid only during the event.
void Raise(LMSInetTrans* t, int32_t error, FourCC event, void* data) {
  if (t->callback != nullptr) t->callback(error, event, data, t->refcon);
}

// The first error wins: a transport already in the failed state raises no second event. Error,
// state and done are stored before the event, so a callback that looks at the transport finds it
// failed.
void Fail(LMSInetTrans* t, int32_t error) {
  if (t->state.load() == kLMSTransFailed) return;
  TRANS_LOG(t, 0, "failed to download - err = %ld", long(error));
  t->error.store(error);
  t->state.store(kLMSTransFailed);
  t->done.store(true);
  Raise(t, error, kLMSInetEventError, nullptr);
}

char* NewText(const char* text) {
  char* copy = nullptr;
  CStr_Dup(text, &copy);
  return copy;
}

// Stores the pointer itself, not what it points to. On success the receiver of the property owns
// the object; on an error it stays with the calling function, which has to free it.
int32_t AnswerPointer(void* value, uint32_t size, const void* pointer, uint32_t* outSize) {
  if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
  std::memcpy(value, &pointer, kPointerSize);
  if (outSize) *outSize = kPointerSize;
  return 0;
}

// A larger buffer is accepted and outSize tells how much was written: for an 8-byte value, a size
// of 16 writes 8 bytes, and a size of 4 fails with nothing written.
int32_t AnswerBytes(void* value, uint32_t size, const void* bytes, uint32_t length, uint32_t* outSize) {
  if (value == nullptr || size < length) return kLMSCacheErrWrongSize;
  std::memcpy(value, bytes, length);
  if (outSize) *outSize = length;
  return 0;
}

// A copy of one of the texts the network thread sets.
int32_t AnswerText(LMSInetTrans* t, char* LMSInetTrans::*field, void* value, uint32_t size, uint32_t* outSize) {
  char* copy = nullptr;
  {
    // The copy is made under the lock because the network thread may free and replace the text at
    // any moment.
    std::lock_guard guard(t->lock);
    if (t->*field == nullptr) return kErrNotYet;
    if (CStr_Dup(t->*field, &copy) != 0) return kErrMemFull;
  }
  const int32_t err = AnswerPointer(value, size, copy, outSize);
  if (err != 0) CStr_Free(copy);
  return err;
}

// ---- addresses and the bandwidth cache -----------------------------------------------
char* AddressText(uint32_t socket, bool peer) {
  lms::ws::SockAddrIn in{};
  int length = sizeof in;
  const int r = peer ? lms::ws::getpeername(socket, reinterpret_cast<lms::ws::SockAddr*>(&in), &length)
                     : lms::ws::getsockname(socket, reinterpret_cast<lms::ws::SockAddr*>(&in), &length);
  if (r != 0) return nullptr;
  char text[kIPv4TextSize];
  FormatIPv4(ntohl(in.sin_addr.s_addr), 0, text);
  return NewText(text);
}

// The texts are built before the lock is taken, so it covers only the swap. If the socket query
// fails, the former addresses stay; if a single address can't be read, its field becomes null and
// its property answers kErrNotYet.
void QueryAddresses(LMSInetTrans* t, HINTERNET request) {
  INTERNET_DIAGNOSTIC_SOCKET_INFO info{};
  DWORD size = sizeof info;
  if (!InternetQueryOptionA(request, INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO, &info, &size)) return;
  char* local = AddressText(uint32_t(info.Socket), false);
  char* remote = AddressText(uint32_t(info.Socket), true);
  std::lock_guard guard(t->lock);
  CStr_Free(t->localAddress);
  CStr_Free(t->remoteAddress);
  t->localAddress = local;
  t->remoteAddress = remote;
}

// A limited download is left out, since its rate shows the limit and not the connection.
void StoreBandwidth(LMSInetTrans* t) {
  if (t->limiter.active.load() || t->bytesCounted.load() < kBandwidthMinimumBytes) return;
  // A body that came in one block has equal first and last times and gives 0 here. Leaving then
  // also keeps the division below from dividing by zero.
  const int64_t milliseconds = int64_t(t->lastMicros.load() - t->firstMicros.load()) / 1000;
  if (milliseconds <= 0) return;
  // Bytes times 8000 over microseconds: 1,000,000 bytes in 2000 ms give 8,000,000,000 / 2,000,000
  // = 4000.
  const int64_t rate = int64_t(t->bytesCounted.load()) * 8000 / (milliseconds * 1000);  // kilobits per second
  PNRef url(HostPNURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(t->url), PNIndex(std::strlen(t->url)),
                                     kPNStringEncodingUTF8, nullptr));
  if (!url) return;
  PNRef name(HostPNURLCopyHostName(url.get()));
  char* host = nullptr;
  if (!name || CStr_NewFromPNString(name.get(), &host) != 0) return;
  char* local = nullptr;
  {
    // Copied under the lock so that the cache is called without holding it.
    std::lock_guard guard(t->lock);
    if (t->localAddress) CStr_Dup(t->localAddress, &local);
  }
  // The entry is keyed by host and local address, so without a local address nothing is stored.
  // The rate is capped because the cache takes 32 bits.
  if (local != nullptr) LMSBandwidthCache_Store(host, local, int32_t(std::min<int64_t>(rate, INT32_MAX)));
  CStr_Free(local);
  CStr_Free(host);
}

// ---- requests ----------------------------------------------------------------------------
void CloseRequest(LMSInetTrans* t) {
  // The exchange takes the handle out in one step, so a second call finds null and doesn't close
  // it again.
  HINTERNET request = t->request.exchange(nullptr);
  if (request != nullptr) {
    InternetSetStatusCallback(request, nullptr);  // returns once no callback of it runs
    InternetCloseHandle(request);
  }
  // A read still running ends with its request. Left set, this flag would make ReadLoop return at
  // once for the next request.
  t->readPending = false;
  // Raised only after the callback is off, so whatever the old request posted carries the old
  // number. A message of generation 3 handled when the count is 4 is dropped.
  t->generation.fetch_add(1);
  std::lock_guard guard(t->lock);
  t->redirects.clear();
}

int32_t OpenURL(LMSInetTrans* t, const char* url) {
  // Stored before the request is opened: the callback can report progress on its own thread before
  // InternetOpenUrlA returns, and a later store would overwrite that state.
  t->state.store(kLMSTransOpening);
  // The window is made at the first open and kept through reopens until disposal. It comes from
  // the network thread, which is why its messages are handled there.
  if (t->window == nullptr) {
    if (int32_t err = RegisterWindowClass(); err != 0) return err;
    LMSNetworkThreadWindowRequest request{kLMSInetTransWindowClass, nullptr, 0};
    if (LMSErr err = LMSNetworkThreadGetInfo(t->threadToken, kLMSNetworkThreadKind, kLMSNetworkThreadWindowSelector,
                                             sizeof request, &request, nullptr);
        err != 0)
      return err;
    if (request.error != 0) return request.error;
    if (request.window == nullptr) return kErrStreamState;
    t->window = request.window;
    // The window procedure finds the transport through this pointer and ignores transport messages
    // while it is null.
    SetWindowLongPtrA(t->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(t));
  }
  // Zero means that no byte of this request has arrived; DataArrived starts the measurement when
  // it sees it.
  t->firstMicros.store(0);
  TRANS_LOG(t, 0, "opening '%s'", LMSRedactForLog(url).c_str());
  // The transport goes along as the context, which is how the status callback gets it back.
  if (InternetOpenUrlA(t->internet, url, nullptr, 0, kOpenFlags, reinterpret_cast<DWORD_PTR>(t)) != nullptr)
    return 0;  // never with the asynchronous calls: the handle comes with status 60
  // A pending open is the normal outcome and counts as success; what becomes of it arrives through
  // the status callback. Other errors go back to the caller without an event.
  const DWORD err = GetLastError();
  return err == ERROR_IO_PENDING ? 0 : int32_t(err);
}

// A reopen: the old request is closed first, and the body begins again.
void Reopen(LMSInetTrans* t, const char* url) {
  CloseRequest(t);
  t->state.store(kLMSTransReopening);
  // Offsets and the comparison with the announced length start again from 0, and done has to be
  // cleared or ReadLoop would never read the new body.
  t->total = 0;
  t->done.store(false);
  t->lengthKnown.store(false);
  t->contentLength.store(0);
  t->bytesCounted.store(0);
  t->lastMicros.store(0);
  // A reopen runs from a window message with no caller to take an error code, so a failed open is
  // raised as an error event.
  if (int32_t err = OpenURL(t, url); err != 0) Fail(t, err);
}

// ---- the body ---------------------------------------------------------------------------
void Complete(LMSInetTrans* t) {
  t->done.store(true);
  t->state.store(kLMSTransComplete);
  StoreBandwidth(t);
}

// Called for a read of zero bytes. With a known length it decides between complete and cut off:
// 600 bytes of an announced 1000 fail. Without one, the bytes received become the length, and the
// owner learns it through the length event.
void EndOfBody(LMSInetTrans* t) {
  if (t->done.load()) return;
  if (t->lengthKnown.load()) {
    if (int64_t(t->total) >= t->contentLength.load()) {
      Complete(t);
    } else {
      Fail(t, ERROR_INTERNET_CONNECTION_ABORTED);  // fewer bytes than announced
    }
    return;
  }
  int64_t length = int64_t(t->total);
  t->contentLength.store(length);
  t->lengthKnown.store(true);
  t->done.store(true);
  StoreBandwidth(t);
  Raise(t, 0, kLMSInetEventLength, &length);
}

// Handles one finished read, whether it ended at once or later through a message. The bytes are in
// t->buffer, and the next read overwrites them, so they are copied into a block of their own.
void DataArrived(LMSInetTrans* t, uint32_t count) {
  if (count == 0) {
    EndOfBody(t);
    return;
  }
  MsgBlock* block = nullptr;
  if (MsgBlock_Alloc(count, 0, &block) != kErrNone || block == nullptr) {
    Fail(t, kErrMemFull);  // bytes dropped here would put every later byte at the wrong offset
    return;
  }
  std::memcpy(block->wptr, t->buffer, count);
  block->wptr += count;
  {
    // The meter is also read by GetProperty, which can run on another thread.
    std::lock_guard guard(t->lock);
    LMSDataRateMeter_Tick(&t->meter);
    LMSDataRateMeter_AddBytes(&t->meter, count);
  }
  const uint64_t now = HostMicrosecondClock();
  t->lastMicros.store(now);
  // The clock starts when the first block arrives, not at the request, so connection time stays
  // out of the rate. The block itself is still counted below.
  if (t->firstMicros.load() == 0) {
    t->firstMicros.store(now);
    t->bytesCounted.store(0);
  }
  t->bytesCounted.fetch_add(count);
  TRANS_LOG(t, kLMSTransLogPackets, "read %lu bytes", static_cast<unsigned long>(count));
  // The block goes to the callback, and nothing here frees it afterwards; the callback must do so.
  // Without a callback it is freed at once.
  if (t->callback != nullptr) {
    Raise(t, 0, kLMSInetEventData, &block);
  } else {
    MsgBlock_FreeChain(block);
  }
  // Added after the event, so during the event total is still the offset of the block's first
  // byte.
  t->total += count;
  if (t->limiter.active.load()) LMSChokeLimiter_Count(&t->limiter, count);
  // With a known length the download completes on its last byte, without waiting for a read of
  // zero bytes.
  if (t->lengthKnown.load() && (t->contentLength.load() < 0 || int64_t(t->total) >= t->contentLength.load()))
    Complete(t);
}

// Posts instead of reading here, so the read passes through the window procedure like the others.
// The cleared pointer tells ArmWakeTimer to make a new timer next time.
int32_t WakeFromTimer(uintptr_t, uintptr_t, uintptr_t, uintptr_t refcon) {
  auto* t = reinterpret_cast<LMSInetTrans*>(refcon);
  LMSReleaseTimer(t->limiter.timer);  // one shot
  t->limiter.timer = nullptr;
  Post(t, kLMSTransMsgReadLoop);
  return 0;
}

// After a refused pass nothing else would run the loop: a timer on this
// thread posts it once the interval has passed.
void ArmWakeTimer(LMSInetTrans* t) {
  // The wait is what remains of the limiter's current interval, as no read is allowed before it
  // ends.
  const uint32_t ms = LMSChokeLimiter_MillisecondsLeftAt(&t->limiter, HostTicks());
  if (t->limiter.timer == nullptr) {
    if (LMSNewTimer(WakeFromTimer, reinterpret_cast<uintptr_t>(t), 0, &t->limiter.timer) != kErrNone) {
      Post(t, kLMSTransMsgReadLoop);  // without a timer, try again at once
      return;
    }
    if (LMSStartTimer(t->limiter.timer, ms) != 0) {
      // A timer that did not start is given back, so a pointer that is not null keeps meaning that
      // a wake-up is due.
      LMSReleaseTimer(t->limiter.timer);
      t->limiter.timer = nullptr;
      Post(t, kLMSTransMsgReadLoop);
    }
    return;
  }
  // A timer already waiting only gets a new interval, so one transport never has two wake-ups
  // running.
  LMSSetTimerInterval(t->limiter.timer, ms);
}

// A posted pass can find the body finished or a read still running, and then does nothing. This
// keeps it to one asynchronous read at a time, as all reads share one buffer and one descriptor.
void ReadLoop(LMSInetTrans* t) {
  if (t->done.load() || t->readPending || !ReadingState(t->state.load())) return;
  HINTERNET request = t->request.load();
  if (request == nullptr) return;
  if (t->limiter.active.load() && !LMSChokeLimiter_ShouldRead(&t->limiter)) {
    ArmWakeTimer(t);
    return;
  }
  t->passes.fetch_add(1);
  for (uint32_t i = 0; i < t->readsPerPass; ++i) {
    // Set again for each read because the call overwrites the length with the bytes it delivered.
    // After a read of 100 bytes the next would otherwise ask for only 100.
    t->buffers.lpvBuffer = t->buffer;
    t->buffers.dwBufferLength = t->capacity;
    // Success means the bytes, or the zero that marks the end, are there already, and no
    // completion message has to be awaited.
    if (InternetReadFileExA(request, &t->buffers, IRF_ASYNC, reinterpret_cast<DWORD_PTR>(t))) {
      DataArrived(t, t->buffers.dwBufferLength);
      // The block may have completed the body or failed, so the loop must not touch the request
      // again.
      if (t->done.load()) return;
      // A limited pass ends once the interval's allowance is used up, so
      // the rate holds whatever a pass could read.
      if (t->limiter.active.load() && t->limiter.countInInterval >= t->limiter.allowance.load()) break;
      continue;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      t->readPending = true;  // the completion posts 0x8101
      return;
    }
    Fail(t, int32_t(err));
    return;
  }
  // The pass is used up but the body is not. Posting instead of looping lets other messages in
  // between; with a limiter, the next pass first asks whether it may read.
  Post(t, kLMSTransMsgReadLoop);
}

// ---- the reply head ------------------------------------------------------------------
void RetryWithCredentials(LMSInetTrans* t, HINTERNET request, uint32_t status) {
  // Counted before the comparison: with a limit of 3, the first three refusals show the dialog and
  // the fourth fails with the status. A reopen does not reset the count, so it holds for the whole
  // transfer.
  if (++t->credentialAttempts > LMSInetGetLimits().credentialRetries) {
    Fail(t, int32_t(status));
    return;
  }
  // Blocks this thread while the dialog is up (a release of the transport
  // waits for it).
  const DWORD answer = InternetErrorDlg(GetDesktopWindow(), request, ERROR_INTERNET_INCORRECT_PASSWORD, 7, nullptr);
  // Only a request to retry goes on; a cancelled dialog, like other answers, ends the transfer
  // with the server's status.
  if (answer != DWORD(ERROR_INTERNET_FORCE_RETRY)) {
    Fail(t, int32_t(status));
    return;
  }
  // The dialog leaves the credentials on the request, which the reopen closes. They are moved to
  // the session handle, from which the next request takes them.
  for (DWORD option : {INTERNET_OPTION_PASSWORD, INTERNET_OPTION_USERNAME, INTERNET_OPTION_PROXY_PASSWORD,
                       INTERNET_OPTION_PROXY_USERNAME}) {
    char text[128];
    DWORD size = sizeof text;
    if (InternetQueryOptionA(request, option, text, &size)) InternetSetOptionA(t->internet, option, text, size);
    // Written through a volatile pointer so that the compiler cannot drop the wipe of a buffer
    // that is not read again.
    volatile char* wipe = text;
    for (size_t i = 0; i < sizeof text; ++i) wipe[i] = 0;
  }
  // The credentials belong to the origin that asked: after a redirect,
  // that is the redirect's URL.
  Reopen(t, t->currentURL != nullptr ? t->currentURL : t->url);
}

// Status, addresses, length and type are filled in before the headers event, so the owner can ask
// for them inside it. An error status ends the transfer here, or reopens it with credentials, and
// no headers event is raised for it.
void HeadersArrived(LMSInetTrans* t) {
  HINTERNET request = t->request.load();
  if (request == nullptr) return;
  DWORD status = 0, size = sizeof status;
  if (HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
    t->httpStatus.store(status);
  QueryAddresses(t, request);
  TRANS_LOG(t, kLMSTransLogHeaders, "reply status %lu", static_cast<unsigned long>(t->httpStatus.load()));
  const uint32_t code = t->httpStatus.load();
  if (IsErrorStatus(code)) {
    // 401 asks for credentials for the server, 407 for the proxy; a repeat can succeed only for
    // these.
    if (code == 401 || code == 407) {
      RetryWithCredentials(t, request, code);
    } else {
      Fail(t, int32_t(code));
    }
    return;
  }
  // Room for 15 digits and the terminator. A longer value fails the query and leaves the length
  // unknown, so the 64-bit sum below cannot overflow.
  char length[16];
  size = sizeof length;
  if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, length, &size, nullptr)) {
    int64_t value = 0;
    // Only plain digits count: "1048" builds 1, 10, 104, 1048, while "-5" is rejected at its first
    // character. The length then stays unknown until the body ends.
    bool valid = size > 0;
    for (DWORD i = 0; i < size && valid; ++i) {
      valid = length[i] >= '0' && length[i] <= '9';
      if (valid) value = value * 10 + (length[i] - '0');
    }
    if (valid) {
      t->contentLength.store(value);
      t->lengthKnown.store(true);
    }
  }
  // The first query has no buffer and fails on purpose, giving the size needed with the
  // terminator; the second one fills a buffer of that size.
  size = 0;
  if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_TYPE, nullptr, &size, nullptr) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    char* type = nullptr;
    if (CStr_Alloc(size, &type) == 0) {
      if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_TYPE, type, &size, nullptr)) {
        std::lock_guard guard(t->lock);
        CStr_Free(t->mime);
        t->mime = type;
        // The text now belongs to the transport; clearing the local pointer keeps the call below
        // from freeing it.
        type = nullptr;
      }
      CStr_Free(type);
    }
  }
  Raise(t, 0, kLMSInetEventHeaders, nullptr);
  if (t->done.load()) return;  // the owner stopped it
  // Reading; a short reply may already have reported its connection's end.
  int32_t pending = kLMSTransHeadersPending;
  // Goes through only from the headers-pending state. Closing or closed, set meanwhile by the
  // other thread, is kept and still lets ReadLoop run.
  t->state.compare_exchange_strong(pending, kLMSTransReading);
  if (t->lengthKnown.load() && t->contentLength.load() == 0) {
    Complete(t);  // nothing to read
    return;
  }
  ReadLoop(t);
}

void Redirected(LMSInetTrans* t) {
  std::string url;
  {
    // Each redirect message takes one entry, oldest first. The lock is let go before the event
    // because the owner may ask for properties there, and some of those take the same lock.
    std::lock_guard guard(t->lock);
    if (t->redirects.empty()) return;
    url = std::move(t->redirects.front());
    t->redirects.pop_front();
  }
  char* copy = nullptr;
  // If the copy fails, the former URL stays, and a retry with credentials would use that one.
  if (CStr_Dup(url.c_str(), &copy) == 0) {
    CStr_Free(t->currentURL);
    t->currentURL = copy;
  }
  TRANS_LOG(t, 0, "redirected to '%s'", LMSRedactForLog(url).c_str());
  // The record borrows the text of the local string, so the owner has to copy a URL it wants to
  // keep.
  LMSInetRedirect record{url.c_str(), 0, 0, 0};
  Raise(t, 0, kLMSInetEventRedirect, &record);
  // A stop only marks the body as done, so no more is read; the request itself stays open until a
  // reopen or the disposal.
  if (record.stop) t->done.store(true);
}

// Also clears up a transport that LMSInetTrans_New could not finish, hence the checks. The request
// is closed before its session, and callbacks are taken off before the handles close, so none can
// reach the record once it is deleted.
void Dispose(LMSInetTrans* t) {
  CloseRequest(t);
  if (t->internet != nullptr) {
    if (t->callbackInstalled) InternetSetStatusCallback(t->internet, nullptr);
    InternetCloseHandle(t->internet);
    t->internet = nullptr;
  }
  if (t->window != nullptr) {
    // Cleared first, so a message that arrives while the window is being destroyed finds no
    // transport.
    SetWindowLongPtrA(t->window, GWLP_USERDATA, 0);
    DestroyWindow(t->window);
    t->window = nullptr;
  }
  t->readPending = false;
  // A timer left running would call WakeFromTimer with a pointer to the deleted record.
  if (t->limiter.timer != nullptr) LMSReleaseTimer(t->limiter.timer);
  if (t->attached) LMSNetworkThreadDetach(t->threadToken);
  CStr_Free(t->url);
  CStr_Free(t->currentURL);
  CStr_Free(t->mime);
  CStr_Free(t->localAddress);
  CStr_Free(t->remoteAddress);
  if (t->userAgent) HostFreePointer(t->userAgent);
  LMSLogRelease(t->log);
  delete t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status callback (the internet layer's thread) and window procedure
// (the network thread)
// ---------------------------------------------------------------------------
void LMSInetTrans_StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, void* information, DWORD) {
  auto* t = reinterpret_cast<LMSInetTrans*>(context);
  if (t == nullptr) return;
  switch (status) {
    case INTERNET_STATUS_REQUEST_SENT: t->state.store(kLMSTransRequestSent); break;
    case INTERNET_STATUS_CLOSING_CONNECTION:
    case INTERNET_STATUS_CONNECTION_CLOSED: {
      int32_t state = t->state.load();
      const int32_t next = status == INTERNET_STATUS_CLOSING_CONNECTION ? kLMSTransClosing : kLMSTransClosed;
      // A failed exchange loads the current state and tries again, so a change made by the other
      // thread in between is seen and a failure is never replaced.
      while (state != kLMSTransFailed && !t->state.compare_exchange_weak(state, next)) {
      }
      break;
    }
    case INTERNET_STATUS_HANDLE_CREATED:
      // The handle becomes known here and not from InternetOpenUrlA; the header and read steps
      // need it.
      if (information) t->request.store(reinterpret_cast<HINTERNET>(static_cast<INTERNET_ASYNC_RESULT*>(information)->dwResult));
      break;
    case INTERNET_STATUS_REDIRECT: {
      if (information == nullptr) break;
      {
        std::lock_guard guard(t->lock);
        // The break leaves the whole switch, so a dropped redirect posts no message and messages
        // and entries stay paired.
        if (t->redirects.size() >= kMaxPendingRedirects) break;
        // Copied, because the message is handled later on another thread and WinINet's text need
        // not last beyond this call.
        t->redirects.emplace_back(static_cast<const char*>(information));
      }
      Post(t, kLMSTransMsgRedirect);
      break;
    }
    case INTERNET_STATUS_REQUEST_COMPLETE: {
      const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(information);
      // A result of 0 is a failure. If it comes without an error code, 1 is sent in its place,
      // since 0 in wParam would be taken as success.
      const WPARAM error = (result != nullptr && result->dwResult == 0) ? WPARAM(result->dwError ? result->dwError : 1) : 0;
      const int32_t state = t->state.load();
      // The same status ends the open and each asynchronous read; the state tells which of the two
      // it was.
      if (state == kLMSTransOpening || state == kLMSTransRequestSent) {
        // Stored before the post, so HeadersArrived finds the state from which it switches to
        // reading.
        if (error == 0) t->state.store(kLMSTransHeadersPending);
        Post(t, kLMSTransMsgHeaders, error);
      } else if (ReadingState(state) || error != 0) {
        Post(t, kLMSTransMsgReadDone, error);
      }
      break;
    }
    default: break;
  }
}

LRESULT LMSInetTrans_WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Handled before all other checks: the transport comes in lParam, not a generation. Disposal
  // destroys this window and deletes the record, so neither may be used afterwards.
  if (message == kLMSTransMsgDispose) {
    Dispose(reinterpret_cast<LMSInetTrans*>(lParam));
    return 0;
  }
  if (message < kLMSTransMsgReadLoop || message > kLMSTransMsgRestart) return DefWindowProcA(window, message, wParam, lParam);
  auto* t = reinterpret_cast<LMSInetTrans*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (t == nullptr) return 0;
  // Posted with 0 in place of a generation, so it has to be handled before the comparison below.
  if (message == kLMSTransMsgRestart) {
    if (t->request.load() == nullptr && t->state.load() == kLMSTransOpening) {
      PostMessageA(window, kLMSTransMsgRestart, 0, 0);  // the request's handle is on its way
      return 0;
    }
    Reopen(t, t->url);
    return 0;
  }
  if (uint64_t(lParam) != t->generation.load()) return 0;  // of a request closed since
  switch (message) {
    case kLMSTransMsgReadLoop: ReadLoop(t); break;
    case kLMSTransMsgReadDone:
      if (wParam != 0) {
        Fail(t, int32_t(wParam));
        break;
      }
      // The read can complete on the other thread before ReadLoop has set the flag, but this
      // message waits until ReadLoop has returned, so the flag is right by now. Without a pending
      // read there are no bytes to take.
      if (t->readPending) {
        t->readPending = false;
        DataArrived(t, t->buffers.dwBufferLength);
      }
      ReadLoop(t);
      break;
    case kLMSTransMsgHeaders:
      if (wParam != 0) {
        Fail(t, int32_t(wParam));
      } else {
        HeadersArrived(t);
      }
      break;
    case kLMSTransMsgRedirect: Redirected(t); break;
    default: break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Host-thread calls
// ---------------------------------------------------------------------------
int32_t LMSInetTrans_New(LMSInetTrans** outTransport) {
  if (outTransport == nullptr) return kErrParam;
  *outTransport = nullptr;
  // Zeroed members matter: Dispose uses null pointers and false flags to tell what has been set
  // up.
  auto* t = new (std::nothrow) LMSInetTrans{};
  if (t == nullptr) return kErrMemFull;
  // The first reference belongs to the caller, who gives it back with LMSInetTrans_Release.
  t->refCount.store(1);
  t->uial.store(1);
  auto fail = [&](int32_t err) {
    Dispose(t);
    return err;
  };
  if (LMSErr err = LMSNetworkThreadAttach(0, &t->threadToken); err != 0) return fail(err);
  t->attached = true;
  t->readsPerPass = kReadsPerPass;
  // A missing user agent is no error; the session then opens under the fixed name.
  if (LMSGetUserAgent(0, &t->userAgent) != 0 || t->userAgent == nullptr) {
    t->userAgent = nullptr;
  }
  t->internet = InternetOpenA(t->userAgent ? t->userAgent : "LumaroWinInet", INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                              nullptr, INTERNET_FLAG_ASYNC);
  if (t->internet == nullptr) return fail(int32_t(GetLastError()));
  const LMSInetLimits limits = LMSInetGetLimits();
  // Both time-outs are set on the session before a URL is opened, so its requests inherit them, as
  // they do the callback installed below.
  DWORD value = limits.connectTimeoutMs;
  InternetSetOptionA(t->internet, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof value);
  value = limits.stallTimeoutMs;
  InternetSetOptionA(t->internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof value);
  InternetSetStatusCallback(t->internet, LMSInetTrans_StatusCallback);
  t->callbackInstalled = true;
  t->capacity = kLMSInetTransBufferSize;
  t->buffers.dwStructSize = sizeof t->buffers;
  t->buffers.lpvBuffer = t->buffer;
  t->buffers.dwBufferLength = t->capacity;
  LMSDataRateMeter_Init(&t->meter, 0, 0, 0);
  // The finer keys are read only when this one is on, as their lines need the log it opens.
  if (GetBooleanPrefOrFalse("lms_inet_log")) {
    LMSFindOrNewLogByID(kInet, false, &t->log);
    if (GetBooleanPrefOrFalse("lms_inet_log_pkts")) t->logFlags |= kLMSTransLogPackets;
    if (GetBooleanPrefOrFalse("lms_inet_log_datarate")) t->logFlags |= kLMSTransLogDataRate;
    if (GetBooleanPrefOrFalse("lms_inet_log_choke")) t->logFlags |= kLMSTransLogChoke;
    if (GetBooleanPrefOrFalse("lms_inet_log_header")) t->logFlags |= kLMSTransLogHeaders;
  }
  // Comes after the log keys because the limiter is given the log and the flags they produce.
  LMSChokeLimiter_Init(&t->limiter, t->log, t->logFlags);
  *outTransport = t;
  return 0;
}

void LMSInetTrans_Release(LMSInetTrans* t) {
  if (t == nullptr) return;
  int32_t count = t->refCount.load();
  // A count outside 1 to 1000 is not taken for a live transport, and nothing is changed.
  if (count < 1 || count > 1000) return;
  // fetch_sub gives the count before the step, so just the one caller that sees 1 goes on to
  // dispose.
  if (t->refCount.fetch_sub(1) != 1) return;
  // The window procedure owns the record while it handles a message: the
  // disposal runs there, between messages.
  if (t->window != nullptr && GetWindowThreadProcessId(t->window, nullptr) != GetCurrentThreadId()) {
    // SendMessageA returns only when the disposal has run, so after the last release from another
    // thread no event can still arrive.
    SendMessageA(t->window, kLMSTransMsgDispose, 0, reinterpret_cast<LPARAM>(t));
  } else {
    Dispose(t);
  }
}

// Plain stores without a lock: set these before the start, since the network thread reads them for
// each event.
void LMSInetTrans_SetCallback(LMSInetTrans* t, LMSInetDownloadEvent callback, void* refcon) {
  t->callback = callback;
  t->refcon = refcon;
}

int32_t LMSInetTrans_SetURL(LMSInetTrans* t, const char* url, uint32_t length) {
  // The URL is set once and then stays until disposal, so other threads can read it without the
  // lock.
  if (t->url != nullptr) return kErrStreamState;
  if (url == nullptr) return kErrParam;
  if (int32_t err = CStr_NewFromBytes(url, length, &t->url); err != 0) return err;
  t->lengthKnown.store(false);
  t->contentLength.store(0);
  t->done.store(false);
  t->firstMicros.store(0);
  t->lastMicros.store(0);
  t->bytesCounted.store(0);
  std::lock_guard guard(t->lock);
  CStr_Free(t->mime);
  CStr_Free(t->localAddress);
  CStr_Free(t->remoteAddress);
  t->mime = t->localAddress = t->remoteAddress = nullptr;
  return 0;
}

// An open that fails at once is returned here without an event; later failures come as error
// events.
int32_t LMSInetTrans_Start(LMSInetTrans* t) {
  if (t->url == nullptr) return kErrStreamState;
  return OpenURL(t, t->url);
}

int32_t LMSInetTrans_Restart(LMSInetTrans* t) {
  if (t->url == nullptr) return kErrStreamState;
  // Without a window nothing has been opened yet, so there is no request to close and a plain
  // start will do.
  if (t->window == nullptr) return LMSInetTrans_Start(t);
  t->state.store(kLMSTransReopening);
  // The reopen runs on the network thread, between its other messages. The 0 returned says only
  // that it was asked for; a failure comes as an error event.
  PostMessageA(t->window, kLMSTransMsgRestart, 0, 0);
  return 0;
}

// Answers from a fixed table without looking at whether a value exists yet, so GetProperty can
// still return kErrNotYet for an entry listed here.
int32_t LMSInetTrans_GetPropertyInfo(LMSInetTrans* t, FourCC propertyClass, FourCC id, FourCC* outType,
                                     uint32_t* outSize, uint32_t* outFlags) {
  struct Row {
    FourCC cls, id, type;
    uint32_t size, flags;
  };
  const uint32_t urlSize = t->url ? uint32_t(std::strlen(t->url) + 1) : 1;
  const Row rows[] = {
      {kInet, FCC("url "), FCC("cstr"), urlSize, kLMSPropertyGettable},
      {kInet, FCC("uial"), FCC("bool"), 1, kLMSPropertyGettable | kLMSPropertySettable},
      {kInet, FCC("rrln"), FCC("comp"), 8, kLMSPropertyGettable},
      {kInet, FCC("rrms"), FCC("comp"), 8, kLMSPropertyGettable},
      {kInet, FCC("ilna"), FCC("cstr"), 0, kLMSPropertyGettable},
      {kInet, FCC("irna"), FCC("cstr"), 0, kLMSPropertyGettable},
      {kInet, FCC("hedr"), FCC("pndt"), 0, kLMSPropertyGettable},
      {kInet, FCC("brng"), FCC("comp"), 8, kLMSPropertyGettable | kLMSPropertySettable},
      {kInet, FCC("chok"), FCC("ui32"), 4, kLMSPropertyGettable | kLMSPropertySettable},
      {kInet, FCC("clen"), FCC("comp"), 8, kLMSPropertyGettable},
      {kNetw, FCC("drat"), FCC("comp"), 8, kLMSPropertyGettable},
      {kNetw, FCC("ntdg"), FCC("pnty"), kPointerSize, kLMSPropertyGettable},
  };
  for (const Row& r : rows) {
    if (r.cls != propertyClass || r.id != id) continue;
    if (outType) *outType = r.type;
    if (outSize) *outSize = r.size;
    if (outFlags) *outFlags = r.flags;
    return 0;
  }
  return kErrUnknown;
}

// Numbers are copied into the caller's buffer. Texts and the header data are answered as a pointer
// to a fresh copy, which the caller then owns and has to free.
int32_t LMSInetTrans_GetProperty(LMSInetTrans* t, FourCC propertyClass, FourCC id, uint32_t size, void* value,
                                 uint32_t* outSize) {
  if (propertyClass == kNetw) {
    if (id != FCC("drat")) return kErrUnknown;
    uint64_t bits = 0;
    // In other states the rate is answered as 0, not as an error. A meter rate of 125,000 gives
    // 1,000,000 here.
    if (t->state.load() == kLMSTransReading) {
      std::lock_guard guard(t->lock);
      bits = uint64_t(LMSDataRateMeter_GetRate(&t->meter)) * 8;
    }
    return AnswerBytes(value, size, &bits, 8, outSize);
  }
  if (propertyClass != kInet) return kErrUnknown;
  switch (id) {
    case FCC("url "): {
      char* copy = nullptr;
      if (t->url == nullptr) return kErrNotYet;
      if (CStr_Dup(t->url, &copy) != 0) return kErrMemFull;
      const int32_t err = AnswerPointer(value, size, copy, outSize);
      if (err != 0) CStr_Free(copy);
      return err;
    }
    case FCC("uial"): {
      const uint8_t flag = t->uial.load();
      return AnswerBytes(value, size, &flag, 1, outSize);
    }
    case FCC("rrln"): {
      // Until the first block arrives there is no count to give, and kErrNotYet tells that apart
      // from a real 0.
      if (t->firstMicros.load() == 0) return kErrNotYet;
      const uint64_t bytes = t->bytesCounted.load();
      return AnswerBytes(value, size, &bytes, 8, outSize);
    }
    case FCC("rrms"): {
      if (t->firstMicros.load() == 0) return kErrNotYet;
      // The time from first to last block: 5,000,000 and 7,500,000 microseconds give 2500.
      const uint64_t ms = (t->lastMicros.load() - t->firstMicros.load()) / 1000;
      return AnswerBytes(value, size, &ms, 8, outSize);
    }
    case FCC("mime"): return AnswerText(t, &LMSInetTrans::mime, value, size, outSize);
    case FCC("ilna"): return AnswerText(t, &LMSInetTrans::localAddress, value, size, outSize);
    case FCC("irna"): return AnswerText(t, &LMSInetTrans::remoteAddress, value, size, outSize);
    case FCC("hedr"): {
      HINTERNET request = t->request.load();
      if (request == nullptr || t->httpStatus.load() == 0) return kErrNotYet;
      // The headers are read from the open request each time, so they can be had only while it
      // exists.
      PNRef headers(HTTPCopyCachingHeaders(request));
      if (!headers) return kErrNotYet;
      PNDataRef data = HostPNPropertyListCreateXMLData(nullptr, headers.get());
      if (data == nullptr) return kErrMemFull;
      const int32_t err = AnswerPointer(value, size, data, outSize);
      if (err != 0) HostPNRelease(data);
      return err;
    }
    case FCC("brng"): {
      const uint64_t start = t->rangeStart.load();
      return AnswerBytes(value, size, &start, 8, outSize);
    }
    case FCC("clen"): {
      // Known from the reply head or, without a usable length there, once the body has ended.
      if (!t->lengthKnown.load()) return kErrNotYet;
      const int64_t length = t->contentLength.load();
      return AnswerBytes(value, size, &length, 8, outSize);
    }
    default: return kErrUnknown;
  }
}

int32_t LMSInetTrans_SetProperty(LMSInetTrans* t, FourCC propertyClass, FourCC id, uint32_t size, const void* value) {
  if (propertyClass != kInet || value == nullptr) return kErrUnknown;
  switch (id) {
    case FCC("uial"):
      if (size < 1) return kLMSCacheErrWrongSize;
      t->uial.store(*static_cast<const uint8_t*>(value));
      return 0;
    case FCC("brng"): {
      if (size < 8) return kLMSCacheErrWrongSize;
      uint64_t start = 0;
      // Copied by bytes because the caller's pointer need not be aligned for a 64-bit value.
      std::memcpy(&start, value, 8);
      t->rangeStart.store(start);
      return 0;
    }
    case FCC("chok"): {
      if (size < 4) return kLMSCacheErrWrongSize;
      uint32_t rate = 0;
      std::memcpy(&rate, value, 4);
      LMSChokeLimiter_SetRate(&t->limiter, rate);
      return 0;
    }
    default: return kErrUnknown;
  }
}

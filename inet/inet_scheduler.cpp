/*
 * Fills one cache per URL from an FTP or HTTP transfer and keeps the queue of requests that wait
 * for it. An instance attaches to a record and asks DownloadSomeOfThisData for a range. That call
 * looks in the cache, starts or moves the transfer if needed, and has DownloadSomeData poll once;
 * the bytes go to the cache, from which DownloadReadCached copies them. One call moves at most one
 * buffer, so callers have to come back until their range is cached. The record's summary, merged
 * from the hints of its instances, sets the range and the rate. The last detach frees the record.
 */
#include "inet/inet_scheduler.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/transport_settings.h"
#include "inet/auth.h"
#include "inet/cache_dh.h"
#include "inet/http_text.h"
#include "platform/win32/win32.h"

namespace {

constexpr uint32_t kPasswordSize = 256;
constexpr FourCC kHTTPProtocol = FCC("http");

uint32_t Now() { return HostTicks(); }

const char* Text(Handle h) { return h ? *h : nullptr; }

void FreeHandle(Handle* h) {
  if (*h) LMSDisposeHandle(*h);
  *h = nullptr;
}

void WipeHandle(Handle* h) {
  if (*h) ZeroMem(**h, uint32_t(HostHandleSize(*h)));
  FreeHandle(h);
}

Handle NewText(const char* text) { return HostHandleFromBytes(text, std::strlen(text) + 1); }

int32_t CacheError(ComponentResult r) { return r > 0 ? kErrInetDHIO : int32_t(r); }

// The URL the client asks for: the one with credentials when there is one.
const char* ClientURL(const InetDHDownload* d) { return d->urlCredentials ? Text(d->urlCredentials) : Text(d->url); }

// May be called repeatedly: clientMade guards it, and the client is disposed by the same isHTTP
// choice that made it. connectionHeld is cleared too, as it describes the client that goes.
void DisposeClient(InetDHDownload* d) {
  if (!d->clientMade) return;
  if (d->isHTTP) {
    HTTPGetFileDispose(&d->http);
  } else {
    FTPGetFileDispose(&d->ftp);
  }
  d->clientMade = 0;
  d->connectionHeld = 0;
}

// The outputs are C strings made from length-prefixed ones, so host, user and password need 256
// bytes each: 255 characters and the NUL. With no enabled proxy, host stays empty and the port 80.
void GetProxySettings(char* host, uint16_t* port, char* user, char* password) {
  host[0] = user[0] = password[0] = 0;
  *port = 80;
  LMSProxyEntry entry{};
  if (NetFirstEnabledProxy(kHTTPProtocol, &entry) == kErrNone && entry.host[0]) {
    // Only the low 16 bits count as a port; when they are zero the default of 80 stays.
    if (entry.port & 0xFFFF) *port = uint16_t(entry.port);
    std::memcpy(host, entry.host + 1, entry.host[0]);
    host[entry.host[0]] = 0;
    unsigned char u[256], p[256];
    // A proxy without stored credentials is still used, with user and password left empty.
    if (LMSGetUserCredentials(kHTTPProtocol, 0, 0, u, p) == kErrNone) {
      std::memcpy(user, u + 1, u[0]);
      user[u[0]] = 0;
      std::memcpy(password, p + 1, p[0]);
      password[p[0]] = 0;
    }
    ZeroMem(p, sizeof p);
  }
}

// Does nothing when the client exists, so the proxy choice made here lasts until DisposeClient.
// Only HTTP gets proxy settings; a host excluded from the proxy gets an empty proxy host and port
// 0.
int32_t MakeClient(InetDHDownload* d) {
  if (d->clientMade) return 0;
  int32_t err = 0;
  if (d->isHTTP) {
    char host[256], user[256], password[256];
    uint16_t port = 0;
    if (LMSIsHostExcludedFromProxy(ClientURL(d), 0)) {
      host[0] = user[0] = password[0] = 0;
    } else {
      GetProxySettings(host, &port, user, password);
    }
    err = HTTPGetFileInit(nullptr, &d->http, host, port, user, password);
    ZeroMem(password, sizeof password);
  } else {
    err = FTPGetFileInit(nullptr, &d->ftp);
  }
  // Set before the error is looked at, because DisposeClient returns at once while clientMade is 0
  // and a half-made client would then not be disposed.
  d->clientMade = 1;
  if (err) DisposeClient(d);
  return err;
}

// An ftp URL naming a user but no password: the authentication component
// asks for it (or knows it), and a URL with credentials is made.
int32_t AskFTPPassword(InetDHDownload* d) {
  uint16_t kind = kURLKindFTP;
  char host[256], user[256];
  bool noPassword = false;
  if (!URLParse(Text(d->url), &kind, host, sizeof host, nullptr, user, sizeof user, nullptr, 0, nullptr, 0, nullptr, 0,
                &noPassword))
    return kErrParam;
  if (!user[0] || !noPassword) return 0;
  // A cancellation is reported once more without asking. After the user cancels, the first start
  // returns kErrUserCanceled and sets stickyCancel, the second returns it here and clears the
  // field, and the third asks again.
  if (d->stickyCancel == kErrUserCanceled) {
    d->stickyCancel = 0;
    return kErrUserCanceled;
  }
  const ComponentInstance auth = HostOpenDefaultComponentOrNull(kAuthComponentType, kAuthProtocolHTTP);
  // Without an authentication component the transfer goes on with the plain URL.
  if (!auth) return 0;
  Handle answer = LMSNewHandle(0, 0, nullptr);
  if (!answer) {
    HostCloseComponent(auth);
    return kErrMemFull;
  }
  const ComponentResult r = AuthHGetAuthenticationInfo(auth, host, nullptr, nullptr, Text(d->url), 0, nullptr, answer);
  const size_t size = HostHandleSize(answer);
  char password[kPasswordSize] = {};
  int32_t result = 0;
  if (r == 0 && size > 0) {
    // The answer is raw bytes without a NUL of its own. A size of at most 255 leaves the last byte
    // of the zeroed buffer as the terminator.
    if (size >= kPasswordSize) {
      result = kErrParam;
    } else {
      std::memcpy(password, *answer, size);
    }
  } else if (r == 0) {
    // A successful but empty answer is forgotten at the component. No urlCredentials are made, so
    // the transfer starts with the plain URL and the next start asks again.
    AuthHGetAuthenticationInfo(auth, host, nullptr, nullptr, Text(d->url), kAuthForget, nullptr, nullptr);
  }
  ZeroMem(*answer, uint32_t(size));
  LMSDisposeHandle(answer);
  HostCloseComponent(auth);
  if (result == 0 && password[0]) {
    char* url = nullptr;
    if (!URLSetFTPPassword(Text(d->url), password, &url) || !url) {
      result = kErrParam;
    } else {
      d->urlCredentials = NewText(url);
      ZeroMem(url, uint32_t(std::strlen(url)));
      LMSDisposePtr(url);
      if (!d->urlCredentials) result = kErrMemFull;
    }
  } else if (result == 0 && r != 0) {
    d->stickyCancel = kErrUserCanceled;
    result = kErrUserCanceled;
  }
  ZeroMem(password, sizeof password);
  return result;
}

// Called after any failed FTP poll, whatever the error, so that a wrong password is not used
// again: the component is told to forget it, and the next start finds no urlCredentials and asks
// anew.
void ForgetFTPCredentials(InetDHDownload* d) {
  if (!d->urlCredentials) return;
  uint16_t kind = kURLKindFTP;
  char host[256], user[256];
  if (URLParse(Text(d->urlCredentials), &kind, host, sizeof host, nullptr, user, sizeof user, nullptr, 0, nullptr, 0,
               nullptr, 0, nullptr)) {
    if (const ComponentInstance auth = HostOpenDefaultComponentOrNull(kAuthComponentType, kAuthProtocolHTTP)) {
      AuthHGetAuthenticationInfo(auth, host, nullptr, nullptr, Text(d->urlCredentials), kAuthForget, nullptr, nullptr);
      HostCloseComponent(auth);
    }
  }
  // Outside the tests above, so the local copy goes even when the URL does not parse or no
  // component opens.
  WipeHandle(&d->urlCredentials);
}

// An error of 0 is recorded as well; it clears the previous one, so a successful start ends what
// InetDHRecentError reports.
void RecordError(InetDHDownload* d, int32_t error) {
  d->lastError = error;
  d->lastErrorTick = Now();
}

void CompleteRequest(InetDHRequest r, int32_t error) {
  if (r.completion) r.completion(r.data, r.refcon, LMSErr(error));
}

// The value must be known before the call: fileSize for the size, a non-null serverMIME for the
// MIME type. The size is written as 8 bytes; the MIME type as a length byte and up to 255
// characters, so its destination needs 256 bytes.
void CompleteInfo(InetDHDownload* d, uint8_t type) {
  for (int32_t i = 0; i < d->queueCount;) {
    InetDHRequest r = DownloadRequests(d)[i];
    if (r.kind != kInetDHInfo || r.type != type) {
      ++i;
      continue;
    }
    // The entry is copied and removed before its completion runs, since the completion may change
    // the queue. The index stays, because the next entry has moved into this place.
    DownloadRemoveRequest(d, i);
    if (type == kInetDHInfoSize) {
      const int64_t size = d->fileSize;
      std::memcpy(r.data, &size, sizeof size);
    } else {
      const char* mime = Text(d->serverMIME);
      const size_t n = std::min<size_t>(std::strlen(mime), 255);
      r.data[0] = char(n);
      std::memcpy(r.data + 1, mime, n);
    }
    CompleteRequest(r, 0);
  }
}

// The system's rounded a * b / c over 32-bit values (counts beyond them are
// beyond what the cache holds).
int64_t MulDiv64(int64_t a, int64_t b, int64_t c) {
  // Larger values are pinned rather than cut off: 5000000000 becomes 2147483647. MulDiv itself
  // gives -1 for a zero divisor or an overflowing result, which both callers raise to 0.
  const auto narrow = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return MulDiv(narrow(a), narrow(b), narrow(c));
}

// Without a client the answer is false, so EstLatency also counts the time to read up to the
// offset.
bool CanResume(const InetDHDownload* d) {
  if (!d->clientMade) return false;
  return d->isHTTP ? HTTPGetFileCanResume(&d->http) : !d->ftp.noResume;
}

}  // namespace

const char* DownloadURL(const InetDHDownload* d) { return Text(d->url); }

// ---- the queue ------------------------------------------------------------------------
InetDHRequest* DownloadRequests(InetDHDownload* d) {
  return d->queue ? reinterpret_cast<InetDHRequest*>(*d->queue) : nullptr;
}

// On an allocation error the queue is unchanged, and the request is neither queued nor completed;
// the caller still has to deal with it.
int32_t DownloadQueueRequest(InetDHDownload* d, const InetDHRequest& request) {
  if (!d->queue || d->queueCount >= d->queueCapacity) {
    const int32_t capacity = d->queueCapacity + kInetDHQueueStep;
    const size_t bytes = sizeof(InetDHRequest) * size_t(capacity);
    if (!d->queue) {
      LMSErr err = 0;
      d->queue = LMSNewHandle(uint32_t(bytes), kLMSAllocClear, &err);
      if (!d->queue) return err ? err : LMSErr(kErrMemFull);
    } else if (LMSErr err = HostResizeHandle(d->queue, bytes)) {
      return err;
    }
    d->queueCapacity = capacity;
  }
  // Taken only after the resize, which may move the handle's data.
  InetDHRequest* q = DownloadRequests(d);
  int32_t at = d->queueCount;
  // Reads stop before the first info request, which keeps all reads in front. With reads of
  // (priority, offset) (200, 0), (100, 0) and (100, 500) queued, a new (100, 200) goes to index 2.
  // An info request keeps the index queueCount and is appended.
  if (request.kind == kInetDHRead) {
    at = 0;
    while (at < d->queueCount && q[at].kind == kInetDHRead &&
           (q[at].priority > request.priority ||
            (q[at].priority == request.priority && q[at].offset <= request.offset)))
      ++at;
  }
  std::memmove(q + at + 1, q + at, sizeof(InetDHRequest) * size_t(d->queueCount - at));
  q[at] = request;
  ++d->queueCount;
  return 0;
}

// The index must be that of a queued entry; it is not checked. Later entries move down by one, so
// pointers and indexes taken earlier no longer fit.
void DownloadRemoveRequest(InetDHDownload* d, int32_t index) {
  InetDHRequest* q = DownloadRequests(d);
  std::memmove(q + index, q + index + 1, sizeof(InetDHRequest) * size_t(d->queueCount - index - 1));
  --d->queueCount;
}

int32_t DownloadFindRead(InetDHDownload* d, const InetDHInstance* owner, Ptr data) {
  const InetDHRequest* q = DownloadRequests(d);
  for (int32_t i = 0; i < d->queueCount; ++i)
    if (q[i].kind == kInetDHRead && q[i].owner == owner && (data == nullptr || q[i].data == data)) return i;
  return -1;
}

// Each entry leaves the queue before its completion runs, and the first one is fetched anew each
// time, so a completion may change the queue. A request queued by a completion is failed in the
// same loop.
void InetDHFailAllRequests(InetDHDownload* d, int32_t error) {
  while (d->queueCount > 0) {
    const InetDHRequest r = DownloadRequests(d)[0];
    DownloadRemoveRequest(d, 0);
    CompleteRequest(r, error);
  }
  if (d->body.pending) {
    // Cleared first so that the body's completion is called only once, even if it leads back here.
    d->body.pending = 0;
    if (d->body.completion) d->body.completion(d->body.data, d->body.refcon, LMSErr(error));
  }
}

int32_t DownloadReadCached(InetDHDownload* d, uint32_t offset, uint32_t size, Ptr destination) {
  if (!d->cache) return kErrInetDHEndOfFile;
  return CacheError(DataHScheduleData(d->cache, destination, int32_t(offset), int32_t(size), 0, nullptr, nullptr));
}

// ---- records ---------------------------------------------------------------------------
void UpdateDownloadHints(InetDHDownload* d) {
  d->summary.valid = 1;
  d->summary.minimum = d->summary.maximum = 0;
  uint64_t throughput = 0;
  bool chokeRateTaken = false;
  for (InetDHInstance* i = d->instances; i; i = i->next) {
    const uint32_t minimum = i->hintsPresent ? i->hintMinimum : 0;
    const uint32_t maximum = i->hintsPresent ? i->hintMaximum : kInetDHOpenEnd;
    // Equal ends mean that no range has been taken yet, so the next instance's range replaces them
    // instead of being merged with 0.
    if (d->summary.minimum == d->summary.maximum) {
      d->summary.minimum = minimum;
      d->summary.maximum = maximum;
    } else {
      d->summary.minimum = std::min(d->summary.minimum, minimum);
      d->summary.maximum = std::max(d->summary.maximum, maximum);
    }
    // With a size of 10000, a maximum of 9500 becomes 10000. The transfer then aims at the end of
    // the file instead of stopping 500 bytes short.
    if (d->fileSize >= 0 && uint32_t(d->fileSize) > d->summary.maximum &&
        uint32_t(d->fileSize) - d->summary.maximum <= uint32_t(kInetDHSizeSlack))
      d->summary.maximum = uint32_t(d->fileSize);
    // A choke rate goes before the hinted rate, and only the first one found is counted. An
    // instance with neither adds the unlimited value, which lifts the limit for the whole record.
    if (i->chokeRate) {
      if (!chokeRateTaken) throughput += i->chokeRate;
      chokeRateTaken = true;
    } else if (i->choke && i->hintsPresent) {
      throughput += uint32_t(std::max(i->hintRate, 0));
    } else {
      throughput += kInetDHUnlimited;
    }
    throughput = std::min<uint64_t>(throughput, kInetDHUnlimited);
  }
  // A tenth is added as headroom: two hinted rates of 50000 give 110000.
  throughput = std::min<uint64_t>(throughput + throughput / 10, kInetDHUnlimited);
  d->summary.throughput = uint32_t(throughput);
  // The range may have grown, so an earlier finding that all is cached no longer holds.
  d->allCached = 0;
}

// Shares a record only when the URL text is equal byte for byte and the record has no body. A
// private record skips the search; hasBody is left at 0 here, and later searches pass over the
// record only once it is set.
int32_t DownloadAttach(InetDHInstance* instance, Handle dataRef, bool privateRecord) {
  InetDHComponentGlobals* g = instance->globals;
  const size_t size = HostHandleSize(dataRef);
  const size_t textLength = strnlen(*dataRef, size);
  for (InetDHDownload* d = privateRecord ? nullptr : g->downloads; d; d = d->next) {
    const size_t length = std::strlen(Text(d->url));
    if (d->hasBody || length != textLength || std::memcmp(Text(d->url), *dataRef, length) != 0) continue;
    ++d->useCount;
    instance->download = d;
    instance->next = d->instances;
    d->instances = instance;
    UpdateDownloadHints(d);
    return 0;
  }
  LMSErr err = 0;
  auto* d = reinterpret_cast<InetDHDownload*>(LMSNewPtr(sizeof(InetDHDownload), kLMSAllocClear, &err));
  if (!d) return err ? err : LMSErr(kErrMemFull);
  d->globals = g;
  d->next = g->downloads;
  g->downloads = d;
  d->useCount = 1;
  d->fileSize = -1;
  d->instances = instance;
  instance->download = d;
  instance->next = nullptr;
  UpdateDownloadHints(d);
  d->url = HostHandleFromBytes(*dataRef, textLength + 1);
  if (!d->url) {
    // The record is already linked and counted, so the ordinary detach takes it off the list and
    // frees it.
    DownloadDetach(instance);
    return kErrMemFull;
  }
  (*d->url)[textLength] = 0;
  d->isHTTP = URLGetSchemeKind(Text(d->url)) == kURLKindHTTP;
  return 0;
}

// The transfer is stopped before its client is disposed. highestOffset describes what the closed
// cache held and restarts at 0; the file size, MIME type and queue stay.
void DownloadReleaseTransfer(InetDHDownload* d) {
  if (d->getting) StopNetDownload(d, true);
  DisposeClient(d);
  if (d->cache) HostCloseComponent(d->cache);
  d->cache = 0;
  FreeHandle(&d->readBuffer);
  d->readBufferSize = 0;
  d->highestOffset = 0;
  d->allCached = 0;
}

// Requests are removed while the record surely exists, as it may be freed below. Other instances
// keep the record and its running transfer, with the hints merged anew without this one.
void DownloadDetach(InetDHInstance* instance) {
  InetDHDownload* d = instance->download;
  if (!d) return;
  // The instance's requests go with it, without completion.
  for (int32_t i = 0; i < d->queueCount;) {
    if (DownloadRequests(d)[i].owner == instance) {
      DownloadRemoveRequest(d, i);
    } else {
      ++i;
    }
  }
  --d->useCount;
  for (InetDHInstance** p = &d->instances; *p; p = &(*p)->next) {
    if (*p == instance) {
      *p = instance->next;
      break;
    }
  }
  instance->download = nullptr;
  instance->next = nullptr;
  UpdateDownloadHints(d);
  if (d->useCount >= 1) return;
  for (InetDHDownload** p = &d->globals->downloads; *p; p = &(*p)->next) {
    if (*p == d) {
      *p = d->next;
      break;
    }
  }
  DownloadReleaseTransfer(d);
  FreeHandle(&d->url);
  WipeHandle(&d->urlCredentials);
  FreeHandle(&d->serverMIME);
  FreeHandle(&d->mimeOverride);
  FreeHandle(&d->requestBody);
  FreeHandle(&d->queue);
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
}

// ---- transfers ---------------------------------------------------------------------------
int32_t StartNetDownload(InetDHDownload* d, int64_t offset) {
  if (!d->url) return kErrInetDHNotAccepted;
  if (int32_t err = MakeClient(d)) return err;
  if (!d->cache) {
    d->cache = HostOpenDefaultComponentOrNull(kDataHandlerComponent, kCacheDHSubType);
    if (!d->cache) return kErrInetDHNoCache;
  }
  if (!d->isHTTP && !d->urlCredentials) {
    if (int32_t err = AskFTPPassword(d)) return err;
  }
  if (offset < 0) offset = d->summary.valid ? d->summary.minimum : 0;
  // The clock starts after the password was asked for, so the user's typing does not count as
  // server latency.
  const uint32_t now = Now();
  d->timing.start = now;
  d->timing.firstByte = d->timing.end = d->timing.bytes = d->timing.firstChunkBytes = 0;
  d->windowStart = now;
  d->windowBytes = 0;
  int32_t result;
  if (d->isHTTP) {
    result = HTTPGetFile(&d->http, ClientURL(d), offset, d->fileSize < 0, nullptr, d->requestBody);
    // Freed whether or not the request succeeded, so a later start of this record sends no body.
    FreeHandle(&d->requestBody);
  } else {
    result = FTPGetFile(&d->ftp, ClientURL(d), offset);
  }
  d->getting = result == 0;
  // Provisional: the first data received replaces it with the offset the client reports, which may
  // differ from the one asked for.
  if (result == 0) d->currentOffset = uint32_t(offset);
  RecordError(d, result);
  return result;
}

// Pass stopClient as false when the client has already ended by itself. The totals are added only
// while getting is set, so a second call does not count the transfer twice.
void StopNetDownload(InetDHDownload* d, bool stopClient) {
  if (stopClient && d->clientMade) {
    if (d->isHTTP) {
      HTTPGetFileStop(&d->http);
    } else {
      FTPGetFileStop(&d->ftp);
    }
  }
  if (!d->getting) return;
  d->getting = 0;
  d->timing.finishedTicks += Now() - d->timing.start;
  d->timing.finishedBytes += d->timing.bytes;
}

// One poll. A return of 0 with a length of 0 is no failure: nothing may have arrived, the throttle
// may be used up, or the transfer may have stopped because its range is done; getting tells the
// last case apart.
int32_t DownloadSomeData(InetDHDownload* d, uint32_t* outOffset, uint32_t* outLength) {
  *outOffset = *outLength = 0;
  if (!d->getting) return kErrParam;
  // Stop once the target range is cached and enough of the file remains.
  int64_t targetEnd = -1;
  // The maximum is the last byte wanted, so 999 gives an end of 1000. If it lies at or past a
  // known size, the size is the end.
  if (d->summary.maximum != kInetDHOpenEnd && (d->fileSize < 0 || uint32_t(d->fileSize) > d->summary.maximum)) {
    targetEnd = int64_t(d->summary.maximum) + 1;
  } else if (d->fileSize >= 0) {
    targetEnd = d->fileSize;
  }
  // Reaching the end offset is not enough, as a restart may have left gaps; the cache is asked
  // about the part still ahead. Within the last 1000 bytes the transfer runs on and completes the
  // file.
  if (targetEnd > 0 && targetEnd <= d->highestOffset &&
      (d->fileSize < 0 || int64_t(d->currentOffset) + kInetDHStopSlack < d->fileSize) && d->cache) {
    int32_t mo = 0, ml = 0;
    const int64_t length = targetEnd - d->currentOffset;
    if (length > 0 &&
        DataHGetDataAvailability(d->cache, int32_t(d->currentOffset), int32_t(std::min<int64_t>(length, INT32_MAX)), &mo,
                                 &ml) == 0 &&
        ml == 0) {
      StopNetDownload(d, true);
      return 0;
    }
  }
  if (!d->readBuffer) {
    LMSErr err = 0;
    d->readBuffer = LMSNewHandle(kInetDHReadBufferSize, 0, &err);
    if (!d->readBuffer) return err ? err : LMSErr(kErrMemFull);
    d->readBufferSize = kInetDHReadBufferSize;
  }
  // The throttle.
  const uint32_t now = Now();
  // Unsigned subtraction keeps the window right when the tick count wraps.
  if (now - d->windowStart >= kInetDHThrottleWindowTicks) {
    d->windowStart = now;
    d->windowBytes = 0;
  }
  int64_t length = d->readBufferSize;
  if (d->summary.throughput < kInetDHNoThrottle)
    length = std::min<int64_t>(length, int64_t(d->summary.throughput) * 5 - int64_t(d->windowBytes));
  // At a throughput of 110000 a window allows 550000 bytes: a full buffer of 323780, then 226220,
  // then nothing until the next window. The transfer stays open meanwhile.
  if (length < 1) return 0;
  if (d->summary.maximum != kInetDHOpenEnd) {
    if (d->currentOffset > d->summary.maximum) {
      StopNetDownload(d, true);
      return 0;
    }
    length = std::min<int64_t>(length, int64_t(d->summary.maximum) - d->currentOffset + 1);
  }
  // Goes in as the room in the buffer and comes back as the bytes received.
  uint32_t got = uint32_t(std::clamp<int64_t>(length, 0, d->readBufferSize));
  int64_t at = 0, size = -1;
  char mime[kHTTPReplyMIMESize] = {};
  uint32_t modified = 0;
  int32_t r;
  if (d->isHTTP) {
    r = HTTPGetFilePoll(&d->http, *d->readBuffer, &got, &at, &size, mime, &modified);
  } else {
    r = FTPGetFilePoll(&d->ftp, *d->readBuffer, &got, &at, &size);
  }
  // Waiting requests fail with the client's error, while the cache keeps what it has. A
  // cancellation goes to stickyCancel instead of lastError, so InetDHRecentError does not report
  // it.
  if (r < 0) {
    InetDHFailAllRequests(d, r);
    FreeHandle(&d->readBuffer);
    d->readBufferSize = 0;
    StopNetDownload(d, false);
    if (!d->isHTTP) ForgetFTPCredentials(d);
    if (r == kErrUserCanceled) {
      d->stickyCancel = r;
    } else {
      RecordError(d, r);
    }
    return r;
  }
  // The first sign of a reply, be it a size, a type, data or the end, shows that the body was
  // sent.
  if (d->body.pending && (size >= 0 || mime[0] || got > 0 || r == 0)) {
    d->body.pending = 0;
    if (d->body.completion) d->body.completion(d->body.data, d->body.refcon, 0);
  }
  if (r == 0) {
    StopNetDownload(d, false);
    // Zero stands for "not yet", so a tick count of 0 is stored as 1.
    d->timing.end = Now() ? Now() : 1;
  }
  if (mime[0] && !d->serverMIME) {
    d->serverMIME = NewText(mime);
    if (d->serverMIME) CompleteInfo(d, kInetDHInfoMIME);
  }
  if (got > 0) {
    if (!d->cache) d->cache = HostOpenDefaultComponentOrNull(kDataHandlerComponent, kCacheDHSubType);
    if (!d->cache) return kErrInetDHNoCache;
    const ComponentResult w = DataHWrite(d->cache, *d->readBuffer, int32_t(at), int32_t(got), nullptr, 0);
    if (w != 0) {
      StopNetDownload(d, true);
      return CacheError(w);
    }
    d->currentOffset = uint32_t(at) + got;
    d->timing.bytes += got;
    d->highestOffset = std::max(d->highestOffset, d->currentOffset);
    if (d->timing.firstByte == 0) {
      d->timing.firstByte = Now() ? Now() : 1;
      d->timing.firstChunkBytes = got;
    }
    d->windowBytes += got;
    *outOffset = uint32_t(at);
    *outLength = got;
  }
  // The first usable size is kept and later ones are ignored. It is set before CompleteInfo, which
  // reads it from the record.
  if (size >= 0 && size <= kInetDHUnlimited && d->fileSize < 0) {
    d->fileSize = int32_t(size);
    CompleteInfo(d, kInetDHInfoSize);
  }
  return 0;
}

// Ticks until a new transfer would deliver offset n. A server that cannot resume has to send
// everything before n, so that time is added: a latency of 60 and 100000 bytes in 200 ticks make
// 160 for n = 50000. Without a measured rate, 10 bytes per tick are assumed.
uint32_t EstLatency(const InetDHDownload* d, uint32_t n) {
  const uint32_t latency =
      d->timing.firstByte && d->timing.start ? d->timing.firstByte - d->timing.start : kInetDHDefaultLatencyTicks;
  if (CanResume(d) || n == 0) return latency;
  // The first chunk is left out because the time is measured from its arrival.
  const uint32_t beyondFirst = d->timing.bytes - d->timing.firstChunkBytes;
  if (d->timing.firstByte && beyondFirst > 0) {
    const uint32_t until = d->timing.end ? d->timing.end : Now();
    const int64_t t = MulDiv64(n, until - d->timing.firstByte, beyondFirst);
    return uint32_t(std::min<int64_t>(int64_t(latency) + std::max<int64_t>(t, 0), UINT32_MAX));
  }
  return latency + n / 10;
}

// Ticks until the running transfer reaches the target. At 50000 bytes in 100 ticks, 100000 bytes
// ahead take 200. With no rate yet, or a target already passed, the cost of a new start is given
// instead.
uint32_t EstTimeToOffset(const InetDHDownload* d, uint32_t target) {
  const uint32_t beyondFirst = d->timing.bytes - d->timing.firstChunkBytes;
  if (d->getting && d->timing.firstByte && beyondFirst > 0 && target >= d->currentOffset) {
    const int64_t t = MulDiv64(target - d->currentOffset, Now() - d->timing.firstByte, beyondFirst);
    return uint32_t(std::clamp<int64_t>(t, 0, UINT32_MAX));
  }
  return EstLatency(d, target);
}

int32_t DownloadSomeOfThisData(InetDHDownload* d, uint32_t offset, uint32_t size, bool* allCached, bool* gotData) {
  *allCached = *gotData = false;
  int32_t missing = -1;
  if (d->cache) {
    int32_t missingLength = 0;
    const ComponentResult r = DataHGetDataAvailability(d->cache, int32_t(offset), int32_t(size), &missing, &missingLength);
    if (r != 0) return CacheError(r);
    if (missingLength == 0) {
      *allCached = true;
      return 0;
    }
    // All up to the end of the file is cached and the range reaches past it, so no transfer could
    // bring more.
    if (d->fileSize >= 0 && missing == d->fileSize) {
      *allCached = true;
      return kErrInetDHEndOfFile;
    }
  }
  bool restart = true;
  if (d->getting && d->cache && missing >= 0 && uint32_t(missing) >= d->currentOffset) {
    const uint64_t t = EstTimeToOffset(d, uint32_t(missing));
    const uint64_t l = EstLatency(d, uint32_t(missing));
    // With a latency of 120 ticks, a wait of 480 is accepted and one of 481 restarts. A gap behind
    // the current offset skips this test and always restarts, since the transfer will not come
    // back to it.
    restart = t > 4 * l;
  }
  if (restart) {
    if (int32_t err = StartNetDownload(d, d->cache ? int64_t(missing) : -1)) return err;
  }
  if (!d->getting) return kErrParam;
  uint32_t at = 0, length = 0;
  if (int32_t err = DownloadSomeData(d, &at, &length)) return err;
  *gotData = length > 0;
  return 0;
}

// Finds the first gap in the hinted range, both ends included: 0 to 999 is 1000 bytes. With an
// open end and no known size, the cache is asked up to the 2 GiB limit, so a gap is found until
// the size is known.
bool GetMissingDataOffset(InetDHDownload* d, uint32_t* offset) {
  *offset = 0;
  const uint32_t minimum = d->summary.minimum;
  int64_t length;
  if (d->summary.maximum != kInetDHOpenEnd && (d->fileSize < 0 || uint32_t(d->fileSize) > d->summary.maximum)) {
    length = int64_t(d->summary.maximum) - minimum + 1;
  } else {
    length = int64_t(d->fileSize >= 0 ? d->fileSize : kInetDHUnlimited) - minimum;
  }
  if (length <= 0) return false;
  if (!d->cache) {
    *offset = minimum;
    return true;
  }
  int32_t mo = 0, ml = 0;
  if (DataHGetDataAvailability(d->cache, int32_t(minimum), int32_t(std::min<int64_t>(length, INT32_MAX)), &mo, &ml) !=
      0)
    return true;  // an error counts as missing at 0
  *offset = uint32_t(mo);
  return ml > 0;
}

void InetDHPumpNetwork(InetDHDownload* d) {
  if (!d->clientMade) return;
  if (d->isHTTP) {
    HTTPGetFilePump(&d->http);
  } else {
    FTPGetFilePump(&d->ftp);
  }
}

// Lets callers hold off for 3600 ticks after a failure; then, or after a successful start, the
// answer is 0.
int32_t InetDHRecentError(const InetDHDownload* d) {
  return d->lastError && Now() - d->lastErrorTick < kInetDHRecentErrorTicks ? d->lastError : 0;
}

// The flag is read after the idle call, since idling may be what closes the connection.
int32_t DownloadClientIdle(InetDHDownload* d) {
  if (!d->clientMade) {
    d->connectionHeld = 0;
    return 0;
  }
  int32_t r;
  if (d->isHTTP) {
    r = HTTPGetFileIdle(&d->http);
    d->connectionHeld = HTTPGetFileHoldsConnection(&d->http);
  } else {
    r = FTPGetFileIdle(&d->ftp);
    d->connectionHeld = FTPGetFileHoldsConnection(&d->ftp);
  }
  return r;
}

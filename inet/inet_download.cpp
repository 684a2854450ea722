/*
 * Keeps a list of shared downloads, each joining a network transfer to a cache file object, and
 * finds them by their URL or by one they were redirected to. Bytes arrive as transport events in
 * LMSInetDownload_HandleEvent, go into the cache, and are taken from there by
 * LMSInetDownload_Read. Event handlers do not release or restart the transport: they set flags,
 * and LMSInetDownload_Service acts on them, so it has to be called repeatedly while a transfer
 * runs. The global region guards the list and the lookup of redirects, cacheLock the cache
 * pointer, and policyLock the security policy.
 */
#include "inet/inet_download.h"

#include <cstring>
#include <new>

#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/msgblock.h"
#include "core/prefs.h"
#include "core/win_helpers.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"

namespace {

constexpr FourCC kInet = FCC("inet");
constexpr FourCC kNetw = FCC("netw");
constexpr FourCC kCach = FCC("cach");
constexpr FourCC kHttpKind = FCC("http");
constexpr int32_t kErrUnknown = kLMSCacheErrUnknownProperty;
// The answer for properties that only a transport can give while the download has none.
constexpr int32_t kErrNotYet = -2200;
constexpr uint32_t kPointerSize = sizeof(void*);

// The arguments are evaluated only when a log is attached, so the redaction costs nothing without
// one.
#define DOWNLOAD_LOG(d, ...)                                              \
  do {                                                                    \
    if ((d)->log != nullptr) LMSLogPrintf((d)->log, kLMSLogLineEnd, __VA_ARGS__); \
  } while (0)

// region guards head, count and the next links. initialized turns true only once the region
// exists, so a failed creation is tried again on the next call.
struct Globals {
  HostRegion region = nullptr;
  uint32_t count = 0;
  LMSInetDownload* head = nullptr;
  bool initialized = false;
};
Globals gGlobals;

// The region cannot guard its own creation, so a named mutex does. It is created unowned, and the
// wait is what takes it; each call closes its own handle again.
void InitGlobals() {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "__Norwell_Lumaro_LMSInetDownloadGlobals_Init_MUTEX__");
  if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);
  if (!gGlobals.initialized) {
    gGlobals.region = HostNewCriticalRegion();
    gGlobals.initialized = gGlobals.region != nullptr;
  }
  if (mutex != nullptr) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
}

// A reference to the download's cache file object, taken under its lock
// (a redirect swaps the object on the network thread).
class CacheRef {
 public:
  explicit CacheRef(LMSInetDownload* d) {
    std::lock_guard guard(d->cacheLock);
    object_ = d->cache;
    // Retained before the lock is let go, or a redirect could drop the last reference between the
    // read and the retain. The object may be null, which callers test through the bool operator or
    // CacheGet.
    LMSInetFileCache_Retain(object_);
  }
  ~CacheRef() { LMSInetFileCache_Release(object_); }
  CacheRef(const CacheRef&) = delete;
  CacheRef& operator=(const CacheRef&) = delete;
  LMSInetFileCache* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  LMSInetFileCache* object_;
};

// The lengths are compared first, which keeps memcmp inside both texts. The caller holds the
// region, because OnRedirect adds to the redirect list under it.
bool Matches(const LMSInetDownload* d, const char* url, uint32_t length) {
  if (d->urlLength == length && std::memcmp(d->url, url, length) == 0) return true;
  return URLList_Contains(d->redirects, url, length);
}

// The caller holds the region. The reference is counted before the region is let go, so a release
// on another thread cannot dispose of the download between the find and its use.
LMSInetDownload* FindLocked(const char* url, uint32_t length) {
  for (LMSInetDownload* d = gGlobals.head; d != nullptr; d = d->next) {
    if (Matches(d, url, length)) {
      d->refCount.fetch_add(1);
      return d;
    }
  }
  return nullptr;
}

// The transport goes first, because its events still use the cache, the log and the redirect list.
// Make also calls this for a half-made download, so fields may still be null.
void Dispose(LMSInetDownload* d) {
  LMSInetTrans_Release(d->transport.exchange(nullptr));  // returns once no event can come
  LMSInetFileCache_Release(d->cache);
  d->cache = nullptr;
  if (d->url != nullptr) {
    DOWNLOAD_LOG(d, "Closing download for '%s'", LMSRedactForLog(d->url).c_str());
    CStr_Free(d->url);
  }
  URLList_Release(d->redirects);
  LMSLogRelease(d->log);
  // Clears the download's copy of the record only; nothing its pointers name is freed here.
  std::memset(&d->huth, 0, sizeof d->huth);
  if (d->policy != nullptr) HostSecurityPolicyRelease(d->policy);
  delete d;
}

// Creates and fills a download (not listed yet); the caller lists it.
int32_t Make(LMSInetDownload** out, const char* url, uint32_t length, uint32_t flags) {
  *out = nullptr;
  auto* d = new (std::nothrow) LMSInetDownload{};
  if (d == nullptr) return kErrMemFull;
  d->refCount.store(1);
  d->uial.store(1);
  d->midl.store(1);
  d->flags = flags;
  if (GetBooleanPrefOrFalse("lms_inet_log")) {
    LMSFindOrNewLogByID(kInet, true, &d->log);
    DOWNLOAD_LOG(d, "download url '%s'", LMSRedactForLog(std::string_view(url, length)).c_str());
  }
  // The URL is taken by its length, and urlLength is what later comparisons and the transport use.
  int32_t err = CStr_NewFromBytes(url, length, &d->url);
  d->urlLength = length;
  if (err == 0)
    err = LMSInetFileCache_Open(nullptr, url, length, kHttpKind, true, (flags & kLMSInetDownloadTemporary) != 0,
                                &d->cache);
  if (err != 0) {
    Dispose(d);
    return err;
  }
  *out = d;
  return 0;
}

// A thread that sees the failed status can then load the error that belongs to it. The transport
// is only marked for stopping, because this runs inside one of its events and releasing it waits
// until no event can come.
void Fail(LMSInetDownload* d, int32_t error) {
  d->error.store(error);
  d->status.store(kLMSDownloadFailed);  // the error is stored first
  d->stop.store(1);
}

// Turns a missing cache object into kErrUnknown, so callers may pass on an empty CacheRef as it
// is.
int32_t CacheGet(LMSInetFileCache* cache, FourCC cls, FourCC id, uint32_t size, void* value, uint32_t* outSize) {
  if (cache == nullptr) return kErrUnknown;
  return LMSInetFileCache_GetProperty(cache, cls, id, size, value, outSize);
}

// A missing cache object or a failed query counts as not done, which lets StartIfNeeded go on to a
// transfer.
bool CacheSaysDone(LMSInetDownload* d) {
  CacheRef cache(d);
  uint8_t done = 0;
  return CacheGet(cache.get(), kInet, FCC("done"), 1, &done, nullptr) == 0 && done != 0;
}

// ---- events (network thread) -----------------------------------------------------------
void OnHeaders(LMSInetDownload* d) {
  d->status.store(kLMSDownloadHeaders);
  LMSInetTrans* t = d->transport;
  CacheRef cache(d);
  if (t == nullptr || !cache) return;
  int64_t length = 0;
  // A negative length is not stored, so the cache keeps what it had.
  if (LMSInetTrans_GetProperty(t, kInet, FCC("clen"), 8, &length, nullptr) == 0 && length >= 0)
    LMSInetFileCache_SetProperty(cache.get(), kInet, FCC("clen"), 8, &length);
  PNDataRef headers = nullptr;
  if (LMSInetTrans_GetProperty(t, kInet, FCC("hedr"), kPointerSize, &headers, nullptr) == 0 && headers != nullptr) {
    LMSInetFileCache_SetProperty(cache.get(), kInet, FCC("hedr"), kPointerSize, &headers);
    // The query handed over a reference, which is given back once the cache has been offered the
    // headers.
    HostPNRelease(headers);
  }
  char* mime = nullptr;
  if (LMSInetTrans_GetProperty(t, kInet, FCC("mime"), kPointerSize, &mime, nullptr) == 0 && mime != nullptr) {
    // Stored as the bare characters without their NUL, unlike the headers above, which go in as a
    // pointer.
    LMSInetFileCache_SetProperty(cache.get(), kInet, FCC("mime"), uint32_t(std::strlen(mime)), mime);
    CStr_Free(mime);
  }
  uint64_t start = 0;
  // A transfer may begin inside the file, so OnData writes from this start. When the query fails,
  // writeOffset stays as it was.
  if (LMSInetTrans_GetProperty(t, kInet, FCC("brng"), 8, &start, nullptr) == 0) d->writeOffset.store(start);
}

void OnData(LMSInetDownload* d, MsgBlock** data) {
  MsgBlock* block = data != nullptr ? *data : nullptr;
  if (block == nullptr) return;
  // Measured before the write, because the chain is not touched again after being handed on.
  const uint32_t length = MsgBlock_Length(block);
  const uint64_t offset = d->writeOffset.load();
  CacheRef cache(d);
  int32_t err = kErrUnknown;
  if (cache) {
    err = LMSInetFileCache_WriteChain(cache.get(), &offset, block);
  } else {
    MsgBlock_FreeChain(block);
  }
  // With the offset at 1000 and 500 bytes in the chain, the next block goes to 1500 even if this
  // write failed, so it still lands in its own place.
  d->writeOffset.store(offset + length);  // whatever the write's result
  if (err != 0) {
    // An earlier failure keeps its error. After a refused redirect, for example, the cache is null
    // and a late block gives kErrUnknown here, which must not replace what was stored.
    if (d->status.load() != kLMSDownloadFailed) Fail(d, err);  // readers would wait for bytes never stored
    return;
  }
  uint8_t persistent = 0;
  // Notes that a persistent cache file has new data for LMSInetDownload_Release to save. Testing
  // the flag first spares the cache query for further blocks once it is set.
  if (d->savePending.load() == 0 &&
      LMSInetFileCache_GetProperty(cache.get(), kCach, FCC("pers"), 1, &persistent, nullptr) == 0 && persistent)
    d->savePending.store(1);
}

// Drops the old cache object, puts the new URL to the security policy if there is one, then opens
// the cache object for that URL. In between d->cache is null, so reads answer kErrUnknown. The
// record carries the verdict back to the transport through its stop and refused fields.
void OnRedirect(LMSInetDownload* d, LMSInetRedirect* record) {
  LMSInetFileCache* old = nullptr;
  {
    std::lock_guard guard(d->cacheLock);
    old = d->cache;
    d->cache = nullptr;
  }
  // Released outside the lock. A thread that holds a CacheRef keeps the old object alive until it
  // is finished.
  LMSInetFileCache_Release(old);
  if (record == nullptr || record->url == nullptr) return;
  const uint32_t length = uint32_t(std::strlen(record->url));
  HostSecurityPolicy policy = nullptr;
  {
    std::lock_guard guard(d->policyLock);
    policy = d->policy;
    // Held for the length of the check, since setting 'secp' on another thread may release the
    // download's own reference meanwhile.
    if (policy != nullptr) HostSecurityPolicyRetain(policy);
  }
  if (policy != nullptr) {
    // Starts as false, so a URL that cannot be turned into a data reference is refused.
    bool allowed = false;
    PNRef url(HostPNURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(record->url), PNIndex(length),
                                       kPNStringEncodingUTF8, nullptr));
    Handle dataRef = nullptr;
    FourCC type = 0;
    if (url && HostDataRefFromURL(url.get(), &dataRef, &type) == kErrNone) {
      HostSecurityPolicyAllowsDataRef(policy, dataRef, type, &allowed);
      HostFreeHandle(dataRef);
    }
    HostSecurityPolicyRelease(policy);
    if (!allowed) {
      DOWNLOAD_LOG(d, "redirect to '%s' refused", LMSRedactForLog(record->url).c_str());
      record->stop = 1;
      record->refused = 1;
      d->stop.store(1);
      d->status.store(kLMSDownloadFailed);  // the stored error is left as it was
      return;
    }
  }
  // If the open fails the cache stays null, and the next data block fails the download through
  // OnData.
  LMSInetFileCache* fresh = nullptr;
  if (LMSInetFileCache_Open(nullptr, record->url, length, kHttpKind, true, (d->flags & kLMSInetDownloadTemporary) != 0,
                            &fresh) != 0)
    return;
  {
    std::lock_guard guard(d->cacheLock);
    d->cache = fresh;
  }
  // The target may already be complete in the cache, and then no transfer is needed. CacheSaysDone
  // takes cacheLock itself, so it runs after the hold above has ended.
  if (CacheSaysDone(d)) {
    d->status.store(kLMSDownloadComplete);
    record->stop = 1;
    d->stop.store(1);
  }
  // FindLocked reads the redirect list under the region, so creating and extending it need the
  // region too. From here on a lookup of the new URL can find this download.
  HostRegionGuard guard(gGlobals.region);
  if (d->redirects == nullptr) {
    LMSErr err = 0;
    d->redirects = URLList_New(&err);
  }
  URLList_Add(d->redirects, record->url, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------
bool LMSInetDownload_Find(LMSInetDownload** outDownload, const char* url, uint32_t length) {
  if (outDownload == nullptr) return false;
  *outDownload = nullptr;
  InitGlobals();
  if (url == nullptr) return false;
  // A hit comes back with a reference added, which the caller gives up through
  // LMSInetDownload_Release.
  HostRegionGuard guard(gGlobals.region);
  *outDownload = FindLocked(url, length);
  return *outDownload != nullptr;
}

// Makes a download even when one for the URL is already listed; the new one goes to the head and
// is found first. Make runs before the region is taken, so opening the cache does not hold up
// other callers.
int32_t LMSInetDownload_New(LMSInetDownload** outDownload, const char* url, uint32_t length, uint32_t flags) {
  if (outDownload == nullptr || url == nullptr) return kErrParam;
  InitGlobals();
  if (int32_t err = Make(outDownload, url, length, flags); err != 0) return err;
  HostRegionGuard guard(gGlobals.region);
  (*outDownload)->next = gGlobals.head;
  gGlobals.head = *outDownload;
  ++gGlobals.count;
  return 0;
}

// Either way the caller ends up owning one reference: a hit adds one, and a new download starts
// with one. Unlike LMSInetDownload_New, Make runs here with the region held.
int32_t LMSInetDownload_FindOrNew(LMSInetDownload** outDownload, const char* url, uint32_t length, uint32_t flags) {
  if (outDownload == nullptr || url == nullptr) return kErrParam;
  *outDownload = nullptr;
  InitGlobals();
  // One hold of the region for both, so two callers never make two.
  HostRegionGuard guard(gGlobals.region);
  if ((*outDownload = FindLocked(url, length)) != nullptr) return 0;
  if (int32_t err = Make(outDownload, url, length, flags); err != 0) return err;
  (*outDownload)->next = gGlobals.head;
  gGlobals.head = *outDownload;
  ++gGlobals.count;
  return 0;
}

// The caller must already own a reference. Only FindLocked may count up without one, as it holds
// the region.
void LMSInetDownload_Retain(LMSInetDownload* d) {
  if (d != nullptr) d->refCount.fetch_add(1);
}

// Drops one reference, and the last one unlists and disposes of the download. A pending save is
// requested first, while the caller's reference still keeps the download alive. This happens on
// any release that finds the flag set, not just the last.
void LMSInetDownload_Release(LMSInetDownload* d) {
  if (d == nullptr) return;
  HostCall_20305(0, 0);
  if (d->refCount.load() == 0) return;
  if (d->url != nullptr && d->savePending.exchange(0) != 0) {
    PNRef key(HostPNStringCreateWithCString(nullptr, d->url, kPNStringEncodingASCII));
    if (key) {
      PNStringRef text = key.get();
      CacheRef cache(d);
      if (cache) LMSInetFileCache_SetProperty(cache.get(), kCach, FCC("savc"), kPointerSize, &text);
    }
  }
  {
    // The count goes down inside the region so that FindLocked cannot hand out a download that has
    // just reached zero. From 2 it falls to 1 and the call returns; from 1 the entry is unlinked
    // before the region is let go.
    HostRegionGuard guard(gGlobals.region);
    if (d->refCount.fetch_sub(1) != 1) return;
    // link addresses the pointer to be rewritten, so the head needs no special case. A download
    // that is not listed ends at null and leaves the count alone.
    LMSInetDownload** link = &gGlobals.head;
    while (*link != nullptr && *link != d) link = &(*link)->next;
    if (*link != nullptr) {
      *link = d->next;
      --gGlobals.count;
    }
  }
  // Disposal waits for the transport's events to end, and OnRedirect takes the region; with the
  // region held here, each could wait for the other.
  Dispose(d);  // outside the region
}

uint32_t LMSInetDownload_Count() {
  InitGlobals();
  HostRegionGuard guard(gGlobals.region);
  return gGlobals.count;
}

// ---------------------------------------------------------------------------
// Transfer
// ---------------------------------------------------------------------------
int32_t LMSInetDownload_StartIfNeeded(LMSInetDownload* d) {
  if (d == nullptr) return kErrParam;
  // A result of 0 does not mean that a transfer was started: one that is running, finished or
  // failed is left as it is.
  if (d->transport != nullptr || d->status.load() >= 1) return 0;
  if (CacheSaysDone(d)) {
    d->status.store(kLMSDownloadComplete);  // served wholly from the cache
    return 0;
  }
  LMSInetTrans* t = nullptr;
  int32_t err = LMSInetTrans_New(&t);
  if (err == 0) {
    // The callback and the settings go in before the start, as events may come from the network
    // thread at once.
    LMSInetTrans_SetCallback(t, LMSInetDownload_HandleEvent, d);
    const uint8_t uial = d->uial.load();
    LMSInetTrans_SetProperty(t, kInet, FCC("uial"), 1, &uial);
    const uint32_t rate = d->chok.load();
    // A rate of 0 is not passed on, which leaves the new transport's own setting in place.
    if (rate != 0) LMSInetTrans_SetProperty(t, kInet, FCC("chok"), 4, &rate);
    err = LMSInetTrans_SetURL(t, d->url, d->urlLength);
  }
  if (err == 0) {
    // Set before the start, because OnHeaders reads this field and copies nothing when it is null.
    d->transport = t;
    err = LMSInetTrans_Start(t);
  }
  if (err != 0) {
    // Cleared before the release, so the field does not name a released transport. The status is
    // not changed here, so a later call can try again.
    d->transport = nullptr;
    LMSInetTrans_Release(t);
  }
  return err;
}

// Does at most one job per call, in the order stop, credentials, restart; lower flags stay set for
// the next call. With stop and restart both set, the first call releases the transport and the
// second finds nothing to restart.
void LMSInetDownload_Service(LMSInetDownload* d) {
  if (d == nullptr) return;
  if (d->stop.exchange(0) != 0) {
    LMSInetTrans_Release(d->transport.exchange(nullptr));
  } else if (d->credentialsPending.exchange(0) != 0) {
    CacheRef cache(d);
    // Once the cache answers 'pers' with 0, OnData no longer marks new data for saving.
    const uint8_t keep = 0;
    if (cache) LMSInetFileCache_SetProperty(cache.get(), kCach, FCC("pers"), 1, &keep);
  } else if (d->restartPending.exchange(0) != 0) {
    if (d->transport != nullptr) LMSInetTrans_Restart(d->transport);
  }
}

// Reads from the cache object of the moment and returns the cache's own result; it neither starts
// the transfer nor waits for it. The CacheRef keeps the object alive if a redirect swaps it during
// the read.
int32_t LMSInetDownload_Read(LMSInetDownload* d, const uint64_t* offset, uint32_t size, void* buffer) {
  if (d == nullptr) return kErrParam;
  CacheRef cache(d);
  if (!cache) return kErrUnknown;
  return LMSInetFileCache_ReadData(cache.get(), offset, size, buffer);
}

// refcon is the download itself, with no reference counted for it, which is why Dispose releases
// the transport before deleting. The result is 0 even after a failure; readers learn of that from
// status and error.
int32_t LMSInetDownload_HandleEvent(int32_t error, FourCC event, void* data, void* refcon) {
  auto* d = static_cast<LMSInetDownload*>(refcon);
  switch (event) {
    case kLMSInetEventHeaders: OnHeaders(d); break;
    case kLMSInetEventData: OnData(d, static_cast<MsgBlock**>(data)); break;
    case kLMSInetEventLength: {
      const auto* length = static_cast<const int64_t*>(data);
      CacheRef cache(d);
      if (length != nullptr && *length >= 0 && cache)
        LMSInetFileCache_SetProperty(cache.get(), kInet, FCC("clen"), 8, length);
      break;
    }
    case kLMSInetEventError:
      DOWNLOAD_LOG(d, "download failed - err = %ld", long(error));
      Fail(d, error);
      break;
    // This event and the restart only leave a flag for LMSInetDownload_Service.
    case kLMSInetEventCredentials: d->credentialsPending.store(1); break;
    case kLMSInetEventRestart: d->restartPending.store(1); break;
    case kLMSInetEventRedirect: OnRedirect(d, static_cast<LMSInetRedirect*>(data)); break;
    default: break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
namespace {

int32_t Info(FourCC type, uint32_t size, uint32_t flags, FourCC* outType, uint32_t* outSize, uint32_t* outFlags) {
  if (outType) *outType = type;
  if (outSize) *outSize = size;
  if (outFlags) *outFlags = flags;
  return 0;
}

// A larger buffer is accepted: a 4-byte answer into 8 bytes writes 4 and reports 4. On an error
// outSize is not written.
int32_t Answer(void* value, uint32_t size, const void* bytes, uint32_t length, uint32_t* outSize) {
  if (value == nullptr || size < length) return kLMSCacheErrWrongSize;
  std::memcpy(value, bytes, length);
  if (outSize) *outSize = length;
  return 0;
}

// These ids live in the transport alone, so without one they answer kErrNotYet rather than asking
// the cache.
bool TransportOwned(FourCC id) {
  return id == FCC("rrms") || id == FCC("rrln") || id == FCC("ilna") || id == FCC("irna");
}

constexpr uint32_t kReadWrite = kLMSPropertyGettable | kLMSPropertySettable;

}  // namespace

int32_t LMSInetDownload_GetPropertyInfo(LMSInetDownload* d, FourCC cls, FourCC id, FourCC* outType, uint32_t* outSize,
                                        uint32_t* outFlags) {
  if (d == nullptr) return kErrParam;
  if (cls == kInet) {
    switch (id) {
      case FCC("url "): return Info(FCC("cstr"), d->urlLength + 1, kLMSPropertyGettable, outType, outSize, outFlags);
      case FCC("uial"):
      case FCC("midl"): return Info(FCC("bool"), 1, kReadWrite, outType, outSize, outFlags);
      case FCC("chok"): return Info(FCC("ui32"), 4, kReadWrite, outType, outSize, outFlags);
      case FCC("huth"): return Info(FCC("opaq"), kLMSInetHuthRecordSize, kReadWrite, outType, outSize, outFlags);
      case FCC("secp"): return Info(FCC("opaq"), kPointerSize, kReadWrite, outType, outSize, outFlags);
      default: break;
    }
    if (TransportOwned(id)) {
      if (d->transport == nullptr) return kErrNotYet;
      return LMSInetTrans_GetPropertyInfo(d->transport, cls, id, outType, outSize, outFlags);
    }
  }
  if (cls == kNetw) {
    if (id == FCC("drat")) return Info(FCC("comp"), 8, kLMSPropertyGettable, outType, outSize, outFlags);
    if (id == FCC("ntdg")) {
      if (d->transport == nullptr) return kErrNotYet;
      return LMSInetTrans_GetPropertyInfo(d->transport, cls, id, outType, outSize, outFlags);
    }
  }
  // Whatever was not answered above goes to the cache, including other 'inet' and 'netw' ids.
  CacheRef cache(d);
  if (!cache) return kErrUnknown;
  return LMSInetFileCache_GetPropertyInfo(cache.get(), cls, id, outType, outSize, outFlags);
}

int32_t LMSInetDownload_GetProperty(LMSInetDownload* d, FourCC cls, FourCC id, uint32_t size, void* value,
                                    uint32_t* outSize) {
  if (d == nullptr) return kErrParam;
  if (cls == kInet) {
    switch (id) {
      case FCC("url "): {
        char* copy = nullptr;
        // Checked before the copy is made, because a refusal in Answer would leave the copy
        // without an owner. On success it belongs to the caller.
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        if (CStr_NewFromBytes(d->url, d->urlLength, &copy) != 0) return kErrMemFull;
        return Answer(value, size, &copy, kPointerSize, outSize);
      }
      case FCC("uial"): {
        const uint8_t flag = d->uial.load();
        return Answer(value, size, &flag, 1, outSize);
      }
      case FCC("midl"): {
        const uint8_t flag = d->midl.load();
        return Answer(value, size, &flag, 1, outSize);
      }
      case FCC("chok"): {
        const uint32_t rate = d->chok.load();
        return Answer(value, size, &rate, 4, outSize);
      }
      case FCC("huth"):
        // A wrong size is no error here or for 'secp': nothing is copied, the needed size is
        // reported and the result is 0.
        if (value != nullptr && size == kLMSInetHuthRecordSize) std::memcpy(value, &d->huth, kLMSInetHuthRecordSize);
        if (outSize) *outSize = kLMSInetHuthRecordSize;
        return 0;
      case FCC("secp"): {
        if (value != nullptr && size == kPointerSize) {
          std::lock_guard guard(d->policyLock);
          // The pointer is copied out without adding a reference for the caller.
          std::memcpy(value, &d->policy, kPointerSize);
        }
        if (outSize) *outSize = kPointerSize;
        return 0;
      }
      case FCC("eror"): {
        const int32_t error = d->error.load();
        return Answer(value, size, &error, 4, outSize);
      }
      case FCC("done"): {
        CacheRef cache(d);
        if (!cache) {
          const uint8_t no = 0;  // without a cache file object nothing is complete
          return Answer(value, size, &no, 1, outSize);
        }
        return LMSInetFileCache_GetProperty(cache.get(), cls, id, size, value, outSize);
      }
      default: break;
    }
    if (TransportOwned(id)) {
      if (d->transport == nullptr) return kErrNotYet;
      return LMSInetTrans_GetProperty(d->transport, cls, id, size, value, outSize);
    }
  }
  if (cls == kNetw) {
    if (id == FCC("drat")) {
      uint64_t rate = 0;
      // Without a transport, or when it cannot answer, the rate is reported as 0 rather than as an
      // error.
      if (d->transport != nullptr) LMSInetTrans_GetProperty(d->transport, cls, id, 8, &rate, nullptr);
      return Answer(value, size, &rate, 8, outSize);
    }
    if (id == FCC("ntdg")) {
      if (d->transport == nullptr) return kErrNotYet;
      return LMSInetTrans_GetProperty(d->transport, cls, id, size, value, outSize);
    }
  }
  // Other classes are turned away before the cache is asked, whereas GetPropertyInfo passes them
  // on.
  if (cls != kInet && cls != kNetw && cls != kCach) return kErrUnknown;
  CacheRef cache(d);
  return CacheGet(cache.get(), cls, id, size, value, outSize);
}

int32_t LMSInetDownload_SetProperty(LMSInetDownload* d, FourCC cls, FourCC id, uint32_t size, const void* value) {
  if (d == nullptr) return kErrParam;
  if (cls == kInet) {
    switch (id) {
      case FCC("uial"):
      case FCC("midl"): {
        if (value == nullptr || size < 1) return kLMSCacheErrWrongSize;
        // Kept in the download, then passed to the cache and to a running transport. A transport
        // made later gets 'uial' from StartIfNeeded.
        const uint8_t flag = *static_cast<const uint8_t*>(value);
        (id == FCC("uial") ? d->uial : d->midl).store(flag);
        {
          CacheRef cache(d);
          if (cache) LMSInetFileCache_SetProperty(cache.get(), kInet, id, 1, &flag);
        }
        if (d->transport != nullptr) LMSInetTrans_SetProperty(d->transport, kInet, id, 1, &flag);
        return 0;
      }
      case FCC("chok"): {
        if (value == nullptr || size < 4) return kLMSCacheErrWrongSize;
        uint32_t rate = 0;
        std::memcpy(&rate, value, 4);
        // Stored even without a transport, for StartIfNeeded to pass on. A running transport is
        // told at once, and there a 0 is passed on too.
        d->chok.store(rate);
        if (d->transport != nullptr) LMSInetTrans_SetProperty(d->transport, kInet, id, 4, &rate);
        return 0;
      }
      case FCC("huth"): {
        // Taken only when none is held and its count is at least 1.
        if (value == nullptr || size < kLMSInetHuthRecordSize || d->huth.first != 0) return 0;
        LMSInetHuthRecord record;
        std::memcpy(&record, value, sizeof record);
        // A record that is turned away still answers 0, so the result does not tell whether it was
        // taken.
        if (record.count == nullptr || *record.count < 1) return 0;
        d->huth = record;
        return 0;
      }
      case FCC("secp"): {
        if (value == nullptr || size < kPointerSize) return kLMSCacheErrWrongSize;
        HostSecurityPolicy fresh = nullptr;
        std::memcpy(&fresh, value, kPointerSize);
        // Retained before the swap, with the old policy released after it, so setting the same
        // policy again cannot drop its last reference.
        if (fresh != nullptr) HostSecurityPolicyRetain(fresh);
        HostSecurityPolicy old;
        {
          std::lock_guard guard(d->policyLock);
          old = d->policy;
          d->policy = fresh;
        }
        if (old != nullptr) HostSecurityPolicyRelease(old);
        return 0;
      }
      default: return kErrUnknown;
    }
  }
  // Only 'cach' properties reach the cache from here; unlisted 'inet' ids were refused above, and
  // 'netw' cannot be set.
  if (cls != kCach) return kErrUnknown;
  CacheRef cache(d);
  if (!cache) return kErrUnknown;
  return LMSInetFileCache_SetProperty(cache.get(), cls, id, size, value);
}

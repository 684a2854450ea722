/*
 * Answers a media host's requests for the bytes, size, type and properties of an HTTP resource,
 * with one record for each open instance. The dispatch function finds the selector's DH_ routine
 * in kTable, and the routine works on that record and its download. A read or size request either
 * waits inside its call, pumping the download until an answer, an error or the time-out comes, or
 * joins a queue. DH_Task services the download and completes queued requests, and UpdateIdling
 * tells the idle manager how soon the next task is wanted. A URL must be set before a download can
 * be opened, and closing drops waiting requests without calling back.
 */
#include "inet/http_data_handler.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/component_frame.h"
#include "core/library.h"
#include "core/logs.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/url_text.h"
#include "inet/alias_url.h"
#include "inet/cstr_helpers.h"
#include "inet/datah_interface.h"
#include "inet/dataref_extensions.h"
#include "inet/http_bandwidth_test.h"
#include "inet/inet_download.h"
#include "inet/mime_from_extension.h"

namespace {

constexpr FourCC kInet = FCC("inet");
constexpr FourCC kNetw = FCC("netw");
constexpr FourCC kCach = FCC("cach");
constexpr FourCC kRequestData = FCC("data");
constexpr FourCC kRequestSize = FCC("fsiz");
// Answers a property call that has to be passed to the download while there is none.
constexpr int32_t kErrNotYet = -2200;
constexpr int32_t kErrUnknown = -2195;
constexpr int32_t kErrNotSettable = -2191;
constexpr int32_t kErrWrongSize = -210;
constexpr uint32_t kPointerSize = sizeof(void*);
// In ticks of 1/60 second, the scale the 'srto' property converts with: 120 ticks are 2000 ms.
constexpr uint32_t kDefaultTimeoutTicks = 120;
constexpr uint32_t kDefaultPollTicks = 1;
constexpr uint32_t kScheduleAheadMilliseconds = 3000;
constexpr uint32_t kInfoFlags = 4;
constexpr uint32_t kTraceGroup = 180;
constexpr uint32_t kTraceScheduleBegin = 0x20000044;
constexpr uint32_t kTraceScheduleRead = 0x20010044;

// One request, held in a block of its own that whoever takes it off its queue must free. For a
// read, end is offset + size, the number of bytes that must be in before it can be served in full.
struct HTTPDHRequest {
  HTTPDHRequest* next;
  HTTPDHRequest* previous;
  FourCC kind;
  uint64_t offset;
  uint32_t size;
  uint64_t end;
  Ptr buffer;  // 'fsiz': where the 64-bit size goes
  DataHCompletionProc completion;
  uintptr_t refcon;
};

// A doubly linked list with its count. Head and tail are both null when it is empty, and
// UpdateIdling relies on the count to know whether anything waits.
struct RequestQueue {
  uint32_t count;
  HTTPDHRequest* head;
  HTTPDHRequest* tail;
};

// The state of one open instance. DH_Open sets few of these fields and tests or ORs into others,
// so it depends on the record arriving zeroed.
struct HTTPDataHandlerRecord {
  ComponentRecordHeader h;
  // 0 when a host setting restricts plain HTTP; DH_CanUseDataRef then accepts just the schemes
  // with a 1 in them.
  uint8_t anyHTTP;
  HostTimeBase timeBase;
  HostIdleManager idleManager;
  // The URL as the host gave it, which DH_GetDataRef hands back and DH_CompareDataRef compares.
  char* url;
  // The same URL with its scheme replaced by the one to transfer with; the download is opened from
  // this one.
  char* transferURL;
  LMSInetDownload* download;
  // The first place to look for a failure: once set it stays, even if the download later reports
  // none, until DH_SetDataRef moves to another resource.
  int32_t error;
  uint8_t uuid[16];
  // A reference this record owns, given by the client or made by CheckError when there are
  // diagnostics to attach.
  HostWorkContext workContext;
  int32_t hintRate;
  int32_t hintRatePlus;
  // Which rate limits the download; 0 means no limit was asked for. It is kept here because it can
  // arrive before there is a download to apply it to.
  uint32_t chokeFlags;
  uint32_t chokeRate;
  // A length byte followed by up to 255 characters. A type set here comes from the reference's
  // extensions and outranks what the download reports.
  unsigned char mime[256];
  uint8_t notPersistent;
  // Ordered by end offset, so the head is the read that can be served soonest and the tail needs
  // the most bytes.
  RequestQueue reads;
  // In order of arrival, since each of them waits for the same length.
  RequestQueue sizes;
  uint32_t timeoutTicks;
  uint32_t pollTicks;
  HTTPBandwidthTestHolder test;
  LMSLog log;
  uint32_t logFlags;
  // Tells DH_Close that the log belongs to gSharedLog and is released by the user count rather
  // than by this instance.
  bool sharedLog;
  bool trace;
};

// ---- the shared log of all instances -----------------------------------------------
std::mutex gSharedLogLock;
// Guarded by gSharedLogLock together with the user count. The first instance that wants the shared
// log makes it, and the last one to close releases it.
LMSLog gSharedLog = nullptr;
uint32_t gSharedLogUsers = 0;

// ---- request queues ------------------------------------------------------------------
void Unlink(RequestQueue* q, HTTPDHRequest* r) {
  (r->previous ? r->previous->next : q->head) = r->next;
  (r->next ? r->next->previous : q->tail) = r->previous;
  // The request leaves detached but not freed. It must be on this queue, since a request without
  // neighbours overwrites the queue's head and tail.
  r->next = r->previous = nullptr;
  --q->count;
}

void Append(RequestQueue* q, HTTPDHRequest* r) {
  r->previous = q->tail;
  r->next = nullptr;
  (q->tail ? q->tail->next : q->head) = r;
  q->tail = r;
  ++q->count;
}

// After every request whose end is at or below its own: ordered by end
// offset, equal ends first come first.
void InsertByEnd(RequestQueue* q, HTTPDHRequest* r) {
  // Searches from the tail, so reads that come in file order find their place at once. With ends
  // 100 and 300 queued, a new end of 200 goes between them and a second 300 goes last.
  HTTPDHRequest* after = q->tail;
  while (after != nullptr && after->end > r->end) after = after->previous;
  r->previous = after;
  // A null predecessor means the new request has the smallest end and becomes the head.
  r->next = after ? after->next : q->head;
  (r->next ? r->next->previous : q->tail) = r;
  (after ? after->next : q->head) = r;
  ++q->count;
}

// Frees the requests without calling their completions.
void FreeAll(RequestQueue* q) {
  while (HTTPDHRequest* r = q->head) {
    Unlink(q, r);
    HostFreeBlock(reinterpret_cast<Ptr>(r));
  }
}

// The request comes back zeroed and on no queue, or null when memory is out. The caller owns it
// until it is queued.
HTTPDHRequest* NewRequest(FourCC kind) {
  auto* r = reinterpret_cast<HTTPDHRequest*>(HostAllocateBlock(sizeof(HTTPDHRequest)));
  if (r != nullptr) {
    std::memset(r, 0, sizeof *r);
    r->kind = kind;
  }
  return r;
}

// ---- data references -------------------------------------------------------------------
struct Scheme {
  const char* prefix;
  const char* transfer;
};
constexpr Scheme kSchemes[] = {
    {"http://", "http://"}, {"https://", "https://"}, {"http1://", "http://"}, {"https1://", "https://"}};

// The URL of a reference: the bytes up to its NUL, which must lie within
// the handle.
bool ReferenceURL(Handle h, std::string_view* outURL, size_t* outSize) {
  if (h == nullptr || *h == nullptr) return false;
  const size_t size = HostHandleSize(h);
  // The search is bounded by the handle's size, so a handle without a NUL is refused rather than
  // read past its end. The resulting view points into the handle and holds as long as its block
  // stays in place.
  const void* nul = std::memchr(*h, '\0', size);
  if (nul == nullptr) return false;
  *outURL = std::string_view(*h, size_t(static_cast<const char*>(nul) - *h));
  // The full size lets the caller find the extension bytes that follow the NUL.
  if (outSize) *outSize = size;
  return true;
}

const Scheme* AcceptedScheme(std::string_view url) {
  for (const Scheme& s : kSchemes)
    if (HasPrefixCI(url.data(), uint32_t(url.size()), s.prefix, uint32_t(std::strlen(s.prefix)))) return &s;
  return nullptr;
}

// Makes both forms of the URL for the caller to own. On failure the outputs are left untouched, so
// the record can keep its old URL.
int32_t AcceptURL(std::string_view url, char** outURL, char** outTransfer) {
  const Scheme* scheme = AcceptedScheme(url);
  if (scheme == nullptr) return kErrDataRefNotAccepted;
  std::string transfer(scheme->transfer);
  transfer.append(url.substr(std::strlen(scheme->prefix)));
  char* copy = nullptr;
  char* transferCopy = nullptr;
  if (CStr_NewFromBytes(url.data(), uint32_t(url.size()), &copy) != 0 ||
      CStr_NewFromBytes(transfer.data(), uint32_t(transfer.size()), &transferCopy) != 0) {
    // The first copy may exist when the second one fails, and nobody else would free it.
    CStr_Free(copy);
    return kErrMemFull;
  }
  *outURL = copy;
  *outTransfer = transferCopy;
  return 0;
}

// ---- the download ------------------------------------------------------------------------
void ApplyChoke(HTTPDataHandlerRecord* r) {
  // Without a download nothing is lost: the flags and rate stay in the record and OpenDownload
  // calls here again.
  if (r->chokeFlags == 0 || r->download == nullptr) return;
  // The playback hint wins when both flags are set, and a rate of 0 then leaves the download's
  // limit as it was.
  const uint32_t rate = (r->chokeFlags & kDataRefChokeUseHint) ? uint32_t(r->hintRatePlus)
                        : (r->chokeFlags & kDataRefChokeUseRate) ? r->chokeRate
                                                                 : 0;
  if (rate == 0) return;
  LMSInetDownload_SetProperty(r->download, kInet, FCC("chok"), 4, &rate);
}

bool GetDone(HTTPDataHandlerRecord* r) {
  uint8_t done = 0;
  return r->download != nullptr &&
         LMSInetDownload_GetProperty(r->download, kInet, FCC("done"), 1, &done, nullptr) == 0 && done != 0;
}

// Called after nearly every change of state to choose the pace: at once while requests wait, later
// while bytes are still coming in, and not at all without a download or once it is complete.
// Without an idle manager it does nothing.
void UpdateIdling(HTTPDataHandlerRecord* r) {
  if (r->idleManager == nullptr) return;
  if (r->download == nullptr) {
    HostIdleManagerStopIdling(r->idleManager);
  } else if (r->reads.count > 0 || r->sizes.count > 0) {
    HostIdleManagerIdleNow(r->idleManager);
  } else if (GetDone(r)) {
    HostIdleManagerStopIdling(r->idleManager);
  } else {
    HostIdleManagerIdleLater(r->idleManager, 500, 1000);
  }
}

// Does nothing when a download is already open, so callers can use it freely. Whether the download
// is temporary is decided here, which is why notPersistent must be set before the call.
int32_t OpenDownload(HTTPDataHandlerRecord* r) {
  if (r->download != nullptr) return 0;
  if (r->transferURL == nullptr) return kErrNoDataRef;
  const int32_t err = LMSInetDownload_FindOrNew(&r->download, r->transferURL, uint32_t(std::strlen(r->transferURL)),
                                                r->notPersistent ? kLMSInetDownloadTemporary : 0);
  if (err != 0) return err;
  // A limit that arrived before the download existed takes effect now.
  ApplyChoke(r);
  UpdateIdling(r);
  return 0;
}

// Opening alone does not start the transfer. This is the step that reads, size requests and the
// bandwidth test share, and it may be repeated.
int32_t StartDownload(HTTPDataHandlerRecord* r) {
  if (int32_t err = OpenDownload(r); err != 0) return err;
  return LMSInetDownload_StartIfNeeded(r->download);
}

int32_t StartHook(void* context, LMSInetDownload** outDownload) {
  auto* r = static_cast<HTTPDataHandlerRecord*>(context);
  const int32_t err = StartDownload(r);
  *outDownload = r->download;
  return err;
}

// The download's error, once seen, is the handler's.
bool CheckError(HTTPDataHandlerRecord* r) {
  // With no download left to ask, the error already kept in the record still counts.
  if (r->download == nullptr) return r->error != 0;
  int32_t error = 0;
  if (LMSInetDownload_GetProperty(r->download, kInet, FCC("eror"), 4, &error, nullptr) == 0 && error != 0)
    r->error = error;
  // Diagnostics are fetched whether or not there is an error, so the work context can carry them
  // for a download that succeeds too.
  uintptr_t diagnostics = 0;
  if (LMSInetDownload_GetProperty(r->download, kNetw, FCC("ntdg"), kPointerSize, &diagnostics, nullptr) == 0) {
    // A context is made just when there are diagnostics to hold, under the handler's uuid; one the
    // client has set is used as it is.
    if (r->workContext == nullptr) HostWorkContextCreate(r->uuid, &r->workContext);
    if (r->workContext != nullptr)
      HostWorkContextSetProperty(r->workContext, kNetw, FCC("ntdg"), 4, &diagnostics, HostCall_204d9());
  }
  return r->error != 0;
}

bool GetAvailable(HTTPDataHandlerRecord* r, uint64_t* out) {
  *out = 0;
  return r->download != nullptr &&
         LMSInetDownload_GetProperty(r->download, kInet, FCC("avlb"), 8, out, nullptr) == 0;
}

bool GetLength(HTTPDataHandlerRecord* r, uint64_t* out) {
  // False means the length is not known yet. Unlike GetAvailable this does not clear the output
  // first, so callers that need a 0 must store it themselves.
  return r->download != nullptr &&
         LMSInetDownload_GetProperty(r->download, kInet, FCC("clen"), 8, out, nullptr) == 0;
}

// Waits, pumping the download, until `ready` answers 0 or an error (then
// that); -2149 when the time-out passes. Ticks are compared serially.
template <class Ready>
int32_t Wait(HTTPDataHandlerRecord* r, Ready ready) {
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x00000010
  // is 32 ticks.
  const uint32_t start = HostTicks();
  // Places the last look more than pollTicks in the past, so the first pass asks at once. With
  // pollTicks 1 that is start - 2, and 2 > 1.
  uint32_t lastLook = start - r->pollTicks - 1;
  // A time-out of 0 ticks ends the wait before ready has been asked even once.
  while (HostTicks() - start < r->timeoutTicks) {
    const uint32_t now = HostTicks();
    if (now - lastLook > r->pollTicks) {
      lastLook = now;
      const int32_t answer = ready();
      // 1 is the one answer that means "not yet", so a ready function must not use it for a result
      // or an error.
      if (answer != 1) return answer;
    }
    // The transfer moves on through this call, so a wait without it might see no change. The
    // download must exist, and callers make sure of that before they wait.
    LMSInetDownload_Service(r->download);
    HostYield();
  }
  return kErrDataNotInTime;
}

int32_t WaitForLength(HTTPDataHandlerRecord* r, uint64_t* outLength) {
  return Wait(r, [&] {
    // The length is looked at before the error, so a length that is already known is returned even
    // if the transfer failed afterwards.
    if (GetLength(r, outLength)) return 0;
    if (CheckError(r)) return r->error;
    return 1;
  });
}

// 0 when the bytes up to end are in, or when the download is complete
// and they never will be (the read then answers what the cache holds).
int32_t WaitForData(HTTPDataHandlerRecord* r, uint64_t end) {
  return Wait(r, [&] {
    uint64_t available = 0;
    // Bytes that are in count before any error, so a read the download can already serve succeeds
    // after a failure. For a read past the end of the resource, completion is what ends the wait.
    if (GetAvailable(r, &available) && (available >= end || GetDone(r))) return 0;
    if (CheckError(r)) return r->error != 0 ? r->error : kErrDataNotInTime;
    return 1;
  });
}

void Trace(HTTPDataHandlerRecord* r, uint32_t code, uint64_t offset, uint32_t size) {
  // The trace point takes 32-bit values, so the offset goes out as its high and low halves.
  if (r->trace) HostTracePoint(kTraceGroup, code, r->h.self, uint32_t(offset >> 32), uint32_t(offset), size);
}

// Reads straight into the request's buffer. The caller has to know that the bytes are in or that
// the download is complete.
int32_t ReadNow(HTTPDataHandlerRecord* r, HTTPDHRequest* q) {
  const int32_t err = LMSInetDownload_Read(r->download, &q->offset, q->size, q->buffer);
  Trace(r, kTraceScheduleRead, q->offset, q->size);
  return err;
}

// ---- task ------------------------------------------------------------------------------------
void CompleteSizeRequests(HTTPDataHandlerRecord* r) {
  if (r->sizes.head == nullptr) return;
  // Asked once for the whole queue, because an error applies to every size request alike.
  const bool failed = CheckError(r);
  for (HTTPDHRequest* q = r->sizes.head; q != nullptr;) {
    // Taken now, because the request may be freed before the loop moves on.
    HTTPDHRequest* next = q->next;
    int32_t result = 0;
    if (failed) {
      const uint64_t zero = 0;
      // A failed request gets a size of 0 along with its error, so the host's variable is not left
      // unset.
      std::memcpy(q->buffer, &zero, 8);
      result = r->error;
    } else if (!GetLength(r, reinterpret_cast<uint64_t*>(q->buffer))) {
      q = next;
      continue;  // not known yet
    }
    // Unlinked before the completion runs, so a callback that makes a new request finds a queue
    // without this one in it.
    Unlink(&r->sizes, q);
    if (q->completion) q->completion(q->buffer, q->refcon, result);
    HostFreeBlock(reinterpret_cast<Ptr>(q));
    q = next;
  }
}

void CompleteReads(HTTPDataHandlerRecord* r) {
  // Taken once for the whole pass; bytes that come in during a callback are left for the next
  // task.
  uint64_t available = 0;
  if (!GetAvailable(r, &available)) return;
  // Whether the download failed or is complete is asked only for a read
  // its bytes cannot serve.
  int failed = -1, done = -1;
  // The head has the smallest end, so the first read that must wait ends the pass. With 1000 bytes
  // in and ends 400, 900 and 1500, two reads complete and the third stays. Fetching the head
  // afresh each turn lets a callback add or cancel reads.
  while (HTTPDHRequest* q = r->reads.head) {
    int32_t result;
    if (q->end > available && done < 0) done = GetDone(r) ? 1 : 0;
    if (q->end <= available || done == 1) {
      result = ReadNow(r, q);  // past the end of a complete download: the cache's short read
    } else if (failed == 1 || (failed < 0 && (failed = CheckError(r) ? 1 : 0) == 1)) {
      // A failed download still serves the reads its bytes cover; those beyond them complete with
      // the error and an unread buffer.
      result = r->error;
    } else {
      break;
    }
    Unlink(&r->reads, q);
    if (q->completion) q->completion(q->buffer, q->refcon, result);
    HostFreeBlock(reinterpret_cast<Ptr>(q));
  }
}

// ---- the selectors --------------------------------------------------------------------------
ComponentResult DH_Open(HTTPDataHandlerRecord*, ComponentInstance self) {
  if (LMSErr err = LMSLibInit(); err != 0) return err;
  void* storage = nullptr;
  if (ComponentResult err = OpenBaseRecord(self, sizeof(HTTPDataHandlerRecord), &storage); err != 0) return err;
  auto* r = static_cast<HTTPDataHandlerRecord*>(storage);
  uint8_t restricted = 0;
  // HTTP is restricted when the setting can be read and is non-zero; a setting that cannot be read
  // leaves it allowed.
  r->anyHTTP = (HostGetSetting(FCC("kges"), FCC("htra"), &restricted, 1) == 0 && restricted != 0) ? 0 : 1;
  if (GetBooleanPrefOrFalse("lms_httpdhlr_log")) {
    if (GetBooleanPrefOrFalse("lms_httpdhlr_log_onefile")) {
      // Held over both the making and the counting, so two instances opening together cannot make
      // two logs or lose a user.
      std::lock_guard guard(gSharedLogLock);
      if (gSharedLog == nullptr) LMSNewLog("httpdhlrglobal", 64, &gSharedLog);
      if (gSharedLog != nullptr) {
        ++gSharedLogUsers;
        r->log = gSharedLog;
        r->sharedLog = true;
        r->logFlags |= 0x20000000;
      }
    } else {
      LMSNewLog("httpdhlr", 66, &r->log);
    }
    struct KeyFlag {
      const char* key;
      uint32_t flag;
    };
    // Each preference switches on one bit of logFlags. They are read just when a log was made,
    // since without one the bits have no use.
    const KeyFlag keys[] = {{"lms_httpdhlr_log_api", 0x10000000}, {"lms_httpdhlr_log_read", 1},
                            {"lms_httpdhlr_log_connection", 2},  {"lms_httpdhlr_log_schedule", 4},
                            {"lms_httpdhlr_log_openclose", 8},   {"lms_httpdhlr_log_task", 16},
                            {"lms_httpdhlr_log_meta", 32},       {"lms_httpdhlr_log_bandwidth", 64}};
    if (r->log != nullptr)
      for (const KeyFlag& k : keys)
        if (GetBooleanPrefOrFalse(k.key)) r->logFlags |= k.flag;
  }
  // Both preferences are needed: the general one and the one for HTTP.
  r->trace = GetBooleanPrefOrFalse("LMTrace") && GetBooleanPrefOrFalse("LMTrace_HTTP");
  r->pollTicks = kDefaultPollTicks;
  r->timeoutTicks = kDefaultTimeoutTicks;
  return 0;
}

// Undoes DH_Open and whatever the instance gathered since. A null record has nothing to undo and
// answers 0.
ComponentResult DH_Close(HTTPDataHandlerRecord* r) {
  if (r == nullptr) return 0;
  LMSInetDownload_Release(r->download);
  r->download = nullptr;
  // Requests still waiting are dropped and their hosts hear nothing, so a host that needs its
  // completions must finish its reads before closing.
  FreeAll(&r->reads);
  FreeAll(&r->sizes);
  HTTPBandwidthTest_Free(&r->test);
  CStr_Free(r->url);
  CStr_Free(r->transferURL);
  if (r->workContext != nullptr) HostWorkContextRelease(r->workContext);
  if (r->sharedLog) {
    std::lock_guard guard(gSharedLogLock);
    // The shared log lives on until the last instance that counted itself in has closed.
    if (--gSharedLogUsers == 0) {
      LMSLogRelease(gSharedLog);
      gSharedLog = nullptr;
    }
  } else {
    LMSLogRelease(r->log);
  }
  // Everything above reads the record's fields, so the record is closed after them; the library
  // reference taken by DH_Open goes last.
  CloseRecord(&r->h);
  LMSLibRelease();
  return 0;
}

ComponentResult DH_Version(HTTPDataHandlerRecord*) { return kHTTPDataHandlerVersion; }

void ApplyExtensions(HTTPDataHandlerRecord* r, const uint8_t* bytes, size_t length, FourCC onlyType) {
  DataRefExtensions e;
  ParseDataRefExtensions(bytes, length, onlyType, &e);
  // The extension can switch persistence off but its absence does not switch it back on.
  if (e.notPersistent) r->notPersistent = 1;
  // The length byte counts the characters after it, so one more byte is copied: "text/html" takes
  // 10. The longest, 255, just fills the 256 bytes.
  if (e.mimeSet) std::memcpy(r->mime, e.mime, size_t(e.mime[0]) + 1);
  if (e.chokeSet) {
    r->chokeFlags = e.chokeFlags;
    // A rate counts just with its own flag; otherwise the previous rate stays in the record,
    // unused by the new flags.
    if (e.chokeFlags & kDataRefChokeUseRate) r->chokeRate = e.chokeRate;
    ApplyChoke(r);
  }
}

// Takes the URL and any extensions behind it, then opens the download without starting it.
// Everything that can refuse the reference is checked before the record's old URL is given up.
ComponentResult DH_SetDataRef(HTTPDataHandlerRecord* r, Handle h) {
  std::string_view text;
  size_t size = 0;
  if (!ReferenceURL(h, &text, &size)) return kErrDataRefNotAccepted;
  char* url = nullptr;
  char* transfer = nullptr;
  if (int32_t err = AcceptURL(text, &url, &transfer); err != 0) return err;
  if (r->download != nullptr && r->transferURL != nullptr && std::strcmp(r->transferURL, transfer) != 0) {
    // Another resource: its own download, unless reads of this one wait.
    if (r->reads.count > 0 || r->sizes.count > 0) {
      // The record has not taken these copies yet, so they are freed here and the old URL stays in
      // force.
      CStr_Free(url);
      CStr_Free(transfer);
      return kErrStreamState;
    }
    LMSInetDownload_Release(r->download);
    r->download = nullptr;
    // The kept error belonged to the old resource and would fail the new one's reads.
    r->error = 0;
  }
  CStr_Free(r->url);
  CStr_Free(r->transferURL);
  r->url = url;
  r->transferURL = transfer;
  // Extensions start right after the NUL. A 20-character URL in a 40-byte handle uses 21 bytes and
  // leaves 19 for them.
  const size_t used = text.size() + 1;
  // Must come before the download is opened, because OpenDownload reads the persistence flag and
  // the rate limit that these bytes may set.
  if (size > used) ApplyExtensions(r, reinterpret_cast<const uint8_t*>(*h) + used, size - used, 0);
  int32_t err = 0;
  if (r->download == nullptr) err = OpenDownload(r);
  UpdateIdling(r);
  return err;
}

ComponentResult DH_SetDataRefWithAnchor(HTTPDataHandlerRecord* r, Handle anchor, FourCC type, Handle h) {
  std::string_view anchorURL;
  if (!ReferenceURL(anchor, &anchorURL, nullptr)) return kErrParam;
  // The resolver needs text that ends in a NUL and belongs to this call, while the view points
  // into the anchor's handle.
  const std::string base(anchorURL);
  char* resolved = nullptr;
  if (type == kDataRefTypeURL) {
    std::string_view reference;
    if (!ReferenceURL(h, &reference, nullptr)) return kErrParam;
    if (LMSErr err = ResolveRelativeURL(base.c_str(), std::string(reference).c_str(), 0, &resolved); err != 0)
      return err;
  } else if (type == kDataRefTypeAlias) {
    if (LMSErr err = AliasToRelativeURL(&resolved, h, base.c_str()); err != 0) return err;
  } else {
    return kErrParam;
  }
  char* url = nullptr;
  char* transfer = nullptr;
  const int32_t err = AcceptURL(resolved, &url, &transfer);
  // AcceptURL made its own copies, so the resolved text is freed whether or not the scheme was
  // accepted.
  HostFreePointer(resolved);
  if (err != 0) return err;
  CStr_Free(r->url);
  CStr_Free(r->transferURL);
  r->url = url;
  r->transferURL = transfer;
  return 0;
}

// Gives a new handle with the URL as the host set it, NUL included and without extensions. The
// output is null on every failure.
ComponentResult DH_GetDataRef(HTTPDataHandlerRecord* r, Handle* out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  if (r->url == nullptr) return kErrNoDataRef;
  Handle h = HostHandleFromBytes(r->url, std::strlen(r->url) + 1);
  if (h == nullptr) return kErrMemFull;
  *out = h;
  return 0;
}

ComponentResult DH_GetDataRefAsType(HTTPDataHandlerRecord* r, FourCC type, Handle* out) {
  if (type != kDataRefTypeURL) return kErrParam;
  return DH_GetDataRef(r, out);
}

ComponentResult DH_CompareDataRef(HTTPDataHandlerRecord* r, Handle h, uint8_t* equal) {
  if (equal == nullptr) return kErrParam;
  std::string_view text;
  *equal = r->url != nullptr && ReferenceURL(h, &text, nullptr) && text == std::string_view(r->url);
  return 0;
}

// There is nothing to look up for a URL, so the reference is never reported as changed and the
// result just tells whether its scheme is accepted.
ComponentResult DH_ResolveDataRef(HTTPDataHandlerRecord*, Handle h, uint8_t* changed, uint32_t) {
  if (changed) *changed = 0;
  std::string_view text;
  return ReferenceURL(h, &text, nullptr) && AcceptedScheme(text) ? 0 : kErrDataRefNotAccepted;
}

// A reference that cannot be used still answers 0; the host has to look at the flags, which are
// then 0.
ComponentResult DH_CanUseDataRef(HTTPDataHandlerRecord* r, Handle h, uint32_t* flags) {
  if (flags == nullptr) return kErrParam;
  *flags = 0;
  std::string_view text;
  const Scheme* scheme = ReferenceURL(h, &text, nullptr) ? AcceptedScheme(text) : nullptr;
  // A 1 in the prefix marks the two schemes that stay usable when the host setting restricts HTTP.
  if (scheme != nullptr && (r->anyHTTP || std::string_view(scheme->prefix).find('1') != std::string_view::npos))
    *flags = kDataHCanRead;
  return 0;
}

ComponentResult DH_OpenForRead(HTTPDataHandlerRecord* r) {
  const int32_t err = StartDownload(r);
  UpdateIdling(r);
  return err;
}

// Serves selectors that ask nothing of this handler, such as closing for read or flushing the
// cache, which just bring the idling up to date.
ComponentResult DH_UpdateIdlingOnly(HTTPDataHandlerRecord* r) {
  UpdateIdling(r);
  return 0;
}

ComponentResult DH_Task(HTTPDataHandlerRecord* r) {
  if (r->download != nullptr) {
    // Serviced first, so bytes and a length that have just come in can complete requests in this
    // same call.
    LMSInetDownload_Service(r->download);
    CompleteSizeRequests(r);
    CompleteReads(r);
  }
  UpdateIdling(r);
  return 0;
}

// With both a completion and a schedule the read is queued and the call returns at once. Without
// either of them it waits here, and a completion, if there is one, is called before the return.
// The other read selectors end up here too.
ComponentResult DH_ScheduleData64(HTTPDataHandlerRecord* r, Ptr buffer, const uint64_t* offset, int32_t size,
                                  uintptr_t refcon, const void* schedule, DataHCompletionProc completion) {
  if (offset == nullptr || size < 0) return kErrParam;
  Trace(r, kTraceScheduleBegin, *offset, uint32_t(size));
  int32_t err = StartDownload(r);
  if (err != 0) {
    // A failed start is reported both ways, through the completion and as the result, so a host
    // must not count it twice.
    if (completion) completion(buffer, refcon, err);
    UpdateIdling(r);
    return err;
  }
  HTTPDHRequest* q = NewRequest(kRequestData);
  if (q == nullptr) {
    if (completion) completion(buffer, refcon, kErrMemFull);
    return kErrMemFull;
  }
  q->offset = *offset;
  q->size = uint32_t(size);
  // The size is not negative here, and the sum is 64-bit: offset 1000 and size 500 give end 1500,
  // so the read waits until 1500 bytes are in.
  q->end = *offset + uint64_t(uint32_t(size));
  q->buffer = buffer;
  q->completion = completion;
  q->refcon = refcon;
  if (completion != nullptr && schedule != nullptr) {
    InsertByEnd(&r->reads, q);
    UpdateIdling(r);
    return 0;
  }
  // This request never enters the queue, so DH_Task cannot complete it as well; it just carries
  // the values to ReadNow and is freed below.
  err = WaitForData(r, q->end);
  if (err == 0) err = ReadNow(r, q);
  HostFreeBlock(reinterpret_cast<Ptr>(q));
  if (completion) completion(buffer, refcon, err);
  UpdateIdling(r);
  return err;
}

ComponentResult DH_ScheduleData(HTTPDataHandlerRecord* r, Ptr buffer, int32_t offset, int32_t size, uintptr_t refcon,
                                const void* schedule, DataHCompletionProc completion) {
  // The offset is taken as unsigned before it is widened, so -2147483648 means byte 2147483648 and
  // offsets up to 4 GB can be reached.
  const uint64_t wide = uint64_t(uint32_t(offset));
  return DH_ScheduleData64(r, buffer, &wide, size, refcon, schedule, completion);
}

ComponentResult DH_ReadAsync(HTTPDataHandlerRecord* r, Ptr buffer, int32_t size, const uint64_t* offset,
                             DataHCompletionProc completion, uintptr_t refcon) {
  static const uint8_t kPresent = 1;  // a schedule record: the read is queued
  // The address just has to be non-null, as the schedule's contents are not read. Without a
  // completion the read still waits inside the call.
  return DH_ScheduleData64(r, buffer, offset, size, refcon, &kPresent, completion);
}

ComponentResult DH_GetData(HTTPDataHandlerRecord* r, Handle h, int32_t handleOffset, int32_t fileOffset,
                           int32_t size) {
  // The end is added up in 64 bits: two values near 2147483647 would overflow as int32_t and could
  // pass the test.
  if (h == nullptr || *h == nullptr || handleOffset < 0 || size < 0 ||
      uint64_t(handleOffset) + uint64_t(size) > HostHandleSize(h))
    return kErrParam;
  const uint64_t offset = uint64_t(uint32_t(fileOffset));
  return DH_ScheduleData64(r, *h + handleOffset, &offset, size, 0, nullptr, nullptr);
}

// With cancel, drops the reads for a buffer without calling back; otherwise waits for them and
// completes them now. A null buffer means every queued read. Size requests are not touched.
ComponentResult DH_FinishData(HTTPDataHandlerRecord* r, Ptr buffer, uint8_t cancel) {
  if (r->download == nullptr) return kErrDataHNotSupported;
  if (cancel) {
    for (HTTPDHRequest* q = r->reads.head; q != nullptr;) {
      HTTPDHRequest* next = q->next;
      if (buffer == nullptr || q->buffer == buffer) {
        Unlink(&r->reads, q);
        HostFreeBlock(reinterpret_cast<Ptr>(q));
      }
      q = next;
    }
    UpdateIdling(r);
    return 0;
  }
  if (buffer == nullptr) {
    if (r->reads.tail != nullptr) {
      // The tail has the largest end, so when its bytes are in, those of every read before it are
      // too. On a time-out or an error the reads stay queued.
      if (int32_t err = WaitForData(r, r->reads.tail->end); err != 0) return err;
    }
    while (HTTPDHRequest* q = r->reads.head) {
      Unlink(&r->reads, q);
      const int32_t result = ReadNow(r, q);
      if (q->completion) q->completion(q->buffer, q->refcon, result);
      HostFreeBlock(reinterpret_cast<Ptr>(q));
    }
    UpdateIdling(r);
    return 0;
  }
  HTTPDHRequest* q = r->reads.head;
  while (q != nullptr && q->buffer != buffer) q = q->next;
  // A buffer that is not queued has nothing left to wait for, for instance because DH_Task has
  // completed its read, and that is a success.
  if (q == nullptr) return 0;
  Unlink(&r->reads, q);
  const int32_t err = WaitForData(r, q->end);
  if (err == 0) {
    const int32_t result = ReadNow(r, q);
    if (q->completion) q->completion(q->buffer, q->refcon, result);
  }
  HostFreeBlock(reinterpret_cast<Ptr>(q));
  UpdateIdling(r);
  return err;
}

ComponentResult DH_GetFileSize64(HTTPDataHandlerRecord* r, uint64_t* out) {
  if (out == nullptr) return kErrParam;
  *out = 0;
  // A length already known is answered without starting the transfer. Otherwise the call starts it
  // and blocks for at most the time-out.
  if (GetLength(r, out)) return 0;
  if (int32_t err = StartDownload(r); err != 0) return err;
  const int32_t err = WaitForLength(r, out);
  UpdateIdling(r);
  return err;
}

ComponentResult DH_GetFileSize(HTTPDataHandlerRecord* r, int32_t* out) {
  if (out == nullptr) return kErrParam;
  uint64_t length = 0;
  // The output is written even when the call fails, with 0. A length of 4 GB or more does not fit
  // and is given as 0x7FFFFFFF.
  const ComponentResult err = DH_GetFileSize64(r, &length);
  *out = (length >> 32) != 0 ? 0x7FFFFFFF : int32_t(uint32_t(length));
  return err;
}

// The order of the tests decides the answer: a known length calls back before the return, an error
// is returned without a callback, and what is left is queued for CompleteSizeRequests. The 64 bits
// behind out must stay valid until the completion runs.
ComponentResult DH_GetFileSizeAsync(HTTPDataHandlerRecord* r, uint64_t* out, DataHCompletionProc completion,
                                    uintptr_t refcon) {
  if (out == nullptr) return kErrParam;
  if (int32_t err = StartDownload(r); err != 0) return err;
  if (GetLength(r, out)) {
    if (completion) completion(reinterpret_cast<Ptr>(out), refcon, 0);
    UpdateIdling(r);
    return 0;
  }
  if (CheckError(r)) return r->error;
  // With nobody to call back, the size cannot be delivered later, so the call says it is not there
  // yet.
  if (completion == nullptr) return kErrDataNotInTime;
  HTTPDHRequest* q = NewRequest(kRequestSize);
  if (q == nullptr) return kErrMemFull;
  q->buffer = reinterpret_cast<Ptr>(out);
  q->completion = completion;
  q->refcon = refcon;
  Append(&r->sizes, q);
  UpdateIdling(r);
  return 0;
}

// Reports what has come in so far and neither starts the transfer nor waits. Without a download
// the answer is 0 bytes, not an error.
ComponentResult DH_GetAvailableFileSize64(HTTPDataHandlerRecord* r, uint64_t* out) {
  if (out == nullptr) return kErrParam;
  if (!GetAvailable(r, out)) *out = 0;
  UpdateIdling(r);
  return 0;
}

ComponentResult DH_GetAvailableFileSize(HTTPDataHandlerRecord* r, int32_t* out) {
  if (out == nullptr) return kErrParam;
  uint64_t available = 0;
  GetAvailable(r, &available);
  *out = (available >> 32) != 0 ? 0x7FFFFFFF : int32_t(uint32_t(available));
  UpdateIdling(r);
  return 0;
}

bool FileName(HTTPDataHandlerRecord* r, char (&name)[256]) {
  name[0] = '\0';
  // An empty name counts as none, so a URL that ends in a slash does not pass for a file.
  return r->url != nullptr && URLFileName(r->url, uint32_t(std::strlen(r->url)), 255, name, nullptr) == 0 &&
         name[0] != '\0';
}

// Writes a length byte and then the characters without a NUL, so the buffer may need 256 bytes. A
// URL without a file name gives an empty string and still answers 0.
ComponentResult DH_GetFileName(HTTPDataHandlerRecord* r, unsigned char* out) {
  if (out == nullptr) return kErrParam;
  out[0] = 0;
  if (r->url == nullptr) return kErrParam;
  char name[256];
  if (!FileName(r, name)) return 0;
  const size_t n = std::min<size_t>(std::strlen(name), 255);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, name, n);
  return 0;
}

ComponentResult DH_GetVelOSFileType(HTTPDataHandlerRecord* r, FourCC* out) {
  char name[256];
  if (out != nullptr && FileName(r, name)) SetUnknownFileType(out);
  return kErrParam;  // in both cases, as the interface has it
}

// Tries three sources in order: the type from the reference's extensions, the one the download
// reports, and a guess from the file name. Any completion is called before the return.
ComponentResult DH_GetMIMETypeAsync(HTTPDataHandlerRecord* r, unsigned char* out, DataHCompletionProc completion,
                                    uintptr_t refcon) {
  if (out == nullptr) return kErrParam;
  out[0] = 0;
  bool found = false;
  if (r->mime[0] != 0) {
    std::memcpy(out, r->mime, size_t(r->mime[0]) + 1);
    found = true;
  } else if (r->download != nullptr) {
    char* text = nullptr;
    if (LMSInetDownload_GetProperty(r->download, kInet, FCC("mime"), kPointerSize, &text, nullptr) == 0 &&
        text != nullptr) {
      const size_t n = std::min<size_t>(std::strlen(text), 255);
      out[0] = uint8_t(n);
      std::memcpy(out + 1, text, n);
      // The property hands out a text of its own, which has to be freed once it is copied.
      CStr_Free(text);
      found = true;
    }
  }
  char name[256];
  if (!found && FileName(r, name)) {
    char type[kInetDHMIMESize];
    InetDHMIMEFromExtension(name, type);
    const size_t n = std::min<size_t>(std::strlen(type), 255);
    out[0] = uint8_t(n);
    std::memcpy(out + 1, type, n);
    found = true;
  }
  // When no source knows the type, the string stays empty, the completion is not called and the
  // result is still 0.
  if (found && completion) completion(reinterpret_cast<Ptr>(out), refcon, 0);
  return 0;
}

ComponentResult DH_GetMIMEType(HTTPDataHandlerRecord* r, unsigned char* out) {
  return DH_GetMIMETypeAsync(r, out, nullptr, 0);
}

ComponentResult DH_GetScheduleAheadTime(HTTPDataHandlerRecord*, int32_t* out) {
  if (out) *out = int32_t(kScheduleAheadMilliseconds);
  return 0;
}

ComponentResult DH_SetTimeBase(HTTPDataHandlerRecord* r, HostTimeBase timeBase) {
  r->timeBase = timeBase;
  return 0;
}

ComponentResult DH_GetInfoFlags(HTTPDataHandlerRecord*, uint32_t* out) {
  if (out) *out = kInfoFlags;
  return 0;
}

// Here the whole handle is extension bytes with no URL in front, and just those of the given type
// are asked for.
ComponentResult DH_SetDataRefExtension(HTTPDataHandlerRecord* r, Handle h, FourCC type) {
  if (h != nullptr && *h != nullptr)
    ApplyExtensions(r, reinterpret_cast<const uint8_t*>(*h), HostHandleSize(h), type);
  UpdateIdling(r);
  return 0;
}

ComponentResult DH_GetDataRefExtension(HTTPDataHandlerRecord*) { return kErrDataHNotSupported; }

ComponentResult DH_BandwidthTest(HTTPDataHandlerRecord* r, FourCC selector, const void* schedule) {
  // StartHook gets this record back as its context, so the test measures the same download that
  // the reads use.
  const HTTPBandwidthTestHooks hooks{r, StartHook};
  return HTTPBandwidthTest_Select(&r->test, selector, static_cast<const LMSBandwidthTestSchedule*>(schedule), hooks);
}

// Names the ways to tell the file's type in their order of preference: MIME type, file name
// extension, file type. The caller gets a new handle.
ComponentResult DH_GetFileTypeOrdering(HTTPDataHandlerRecord*, Handle* out) {
  if (out == nullptr) return kErrParam;
  const FourCC order[3] = {FCC("mime"), FCC("fext"), FCC("ftyp")};
  *out = HostHandleFromBytes(order, sizeof order);
  return *out != nullptr ? 0 : kErrMemFull;
}

ComponentResult DH_GetInfo(HTTPDataHandlerRecord*, FourCC selector, uint32_t* out) {
  if (selector != FCC("sync")) return kErrDataHUnknownSelector;
  if (out) *out = 0;
  return 0;
}

// Asks for a task at once; from then on UpdateIdling sets the pace. A null manager takes the
// idling away, and the host then has to call DH_Task itself.
ComponentResult DH_SetIdleManager(HTTPDataHandlerRecord* r, HostIdleManager manager) {
  r->idleManager = manager;
  if (manager != nullptr) HostIdleManagerIdleNow(manager);
  return 0;
}

ComponentResult DH_PlaybackHints64(HTTPDataHandlerRecord* r, uint32_t, const uint64_t*, const uint64_t*,
                                   int32_t bytesPerSecond) {
  r->hintRate = bytesPerSecond;
  // A tenth more, held within 32 bits (a rate near the top would wrap).
  const int64_t plus = int64_t(bytesPerSecond) + bytesPerSecond / 10;
  // 100000 bytes a second become 110000, the limit ApplyChoke uses with the hint flag. 2147483647
  // would become 2362232011 and is held at 2147483647.
  r->hintRatePlus = int32_t(std::clamp<int64_t>(plus, INT32_MIN, INT32_MAX));
  UpdateIdling(r);
  return 0;
}

ComponentResult DH_PlaybackHints(HTTPDataHandlerRecord* r, uint32_t flags, uint32_t minimum, uint32_t maximum,
                                 int32_t bytesPerSecond) {
  const uint64_t low = minimum, high = maximum;
  return DH_PlaybackHints64(r, flags, &low, &high, bytesPerSecond);
}

// The download gives bits a second and the host gets bytes: 8000000 becomes 1000000. The answer is
// 0 while no rate is known.
ComponentResult DH_GetDataRate(HTTPDataHandlerRecord* r, uint32_t, int32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = 0;
  uint64_t bits = 0;
  if (r->download != nullptr && LMSInetDownload_GetProperty(r->download, kNetw, FCC("drat"), 8, &bits, nullptr) == 0)
    *out = int32_t(int64_t(bits) / 8);
  return 0;
}

// ---- properties ---------------------------------------------------------------------------------
struct OwnProperty {
  FourCC cls, id, type;
  uint32_t size;
};
// The properties the record can answer with no download open. A new row also needs its branch in
// DH_GetProperty and DH_SetProperty, or the call falls through to the download.
constexpr OwnProperty kOwnProperties[] = {
    {FCC("lmim"), FCC("uuid"), FCC("uuid"), 16},
    {FCC("ctxt"), FCC("work"), FCC("pnty"), kPointerSize},
    {kCach, FCC("pers"), FCC("bool"), 1},
    {kNetw, FCC("srto"), FCC("ui32"), 4},
};

const OwnProperty* Own(FourCC cls, FourCC id) {
  for (const OwnProperty& p : kOwnProperties)
    if (p.cls == cls && p.id == id) return &p;
  return nullptr;
}

ComponentResult DH_GetPropertyInfo(HTTPDataHandlerRecord* r, FourCC cls, FourCC id, FourCC* outType, uint32_t* outSize,
                                   uint32_t* outFlags) {
  // Own properties are looked up first, so they answer the same way before and after a download is
  // opened.
  if (const OwnProperty* p = Own(cls, id)) {
    if (outType) *outType = p->type;
    if (outSize) *outSize = p->size;
    if (outFlags) *outFlags = kLMSPropertyGettable | kLMSPropertySettable;
    return 0;
  }
  if (r->download == nullptr) return kErrNotYet;
  return LMSInetDownload_GetPropertyInfo(r->download, cls, id, outType, outSize, outFlags);
}

// The handler's own answer through the component manager, as a client
// would see it.
ComponentResult SelfInfo(HTTPDataHandlerRecord* r, FourCC cls, FourCC id, uint32_t* size, uint32_t* flags) {
  FourCC type = 0;
  return CallComponentSelector(r->h.self, kComponentGetPropertyInfoSelect, cls, id, &type, size, flags);
}

ComponentResult DH_GetProperty(HTTPDataHandlerRecord* r, FourCC cls, FourCC id, uint32_t size, void* value,
                               uint32_t* outSize) {
  uint32_t propertySize = 0, flags = 0;
  if (ComponentResult err = SelfInfo(r, cls, id, &propertySize, &flags); err != 0) return err;
  // A buffer larger than the property is accepted here, while DH_SetProperty wants the exact size.
  if (propertySize > size) return kErrWrongSize;
  if ((flags & kLMSPropertyGettable) == 0) return kErrUnknown;
  if (value == nullptr) return kErrParam;
  auto answer = [&](const void* bytes, uint32_t length) {
    std::memcpy(value, bytes, length);
    if (outSize) *outSize = length;
    return 0;
  };
  if (cls == FCC("lmim") && id == FCC("uuid")) return answer(r->uuid, 16);
  if (cls == FCC("ctxt") && id == FCC("work")) {
    // The reference added here goes to the caller, who has to release it. Without a context the
    // value is a null pointer.
    HostWorkContext context = r->workContext ? HostWorkContextRetain(r->workContext) : nullptr;
    return answer(&context, kPointerSize);
  }
  if (cls == kCach && id == FCC("pers")) {
    // Once there is a download its own setting is the one that counts; the record's flag answers
    // until then.
    if (r->download != nullptr) return LMSInetDownload_GetProperty(r->download, cls, id, size, value, outSize);
    const uint8_t persistent = r->notPersistent ? 0 : 1;
    return answer(&persistent, 1);
  }
  if (cls == kNetw && id == FCC("srto")) {
    // Worked out in 64 bits and held at the largest 32-bit value, because the milliseconds are
    // more than 16 times the ticks: 120 ticks give 2000.
    const uint32_t ms = uint32_t(std::min<uint64_t>(uint64_t(r->timeoutTicks) * 1000 / 60, UINT32_MAX));
    return answer(&ms, 4);
  }
  if (r->download == nullptr) return kErrNotYet;
  return LMSInetDownload_GetProperty(r->download, cls, id, size, value, outSize);
}

ComponentResult DH_SetProperty(HTTPDataHandlerRecord* r, FourCC cls, FourCC id, uint32_t size, const void* value) {
  uint32_t propertySize = 0, flags = 0;
  if (ComponentResult err = SelfInfo(r, cls, id, &propertySize, &flags); err != 0) return err;
  if (propertySize != size) return kErrWrongSize;
  if ((flags & kLMSPropertySettable) == 0) return kErrNotSettable;
  if (value == nullptr) return kErrParam;
  if (cls == FCC("lmim") && id == FCC("uuid")) {
    std::memcpy(r->uuid, value, 16);
    return 0;
  }
  if (cls == FCC("ctxt") && id == FCC("work")) {
    HostWorkContext fresh = nullptr;
    std::memcpy(&fresh, value, kPointerSize);
    // The new context is retained before the old one is released, because they may be the same
    // object, which could otherwise be gone before it is retained.
    if (fresh != nullptr) HostWorkContextRetain(fresh);
    if (r->workContext != nullptr) HostWorkContextRelease(r->workContext);
    r->workContext = fresh;
    return 0;
  }
  if (cls == kCach && id == FCC("pers")) {
    // Kept in the record even when a download is open, so that a download opened later for another
    // URL follows it too.
    r->notPersistent = *static_cast<const uint8_t*>(value) == 0;
    if (r->download != nullptr) return LMSInetDownload_SetProperty(r->download, cls, id, size, value);
    return 0;
  }
  if (cls == kNetw && id == FCC("srto")) {
    uint32_t ms = 0;
    std::memcpy(&ms, value, 4);
    // Rounds down: 2000 ms are 120 ticks, but anything under 17 ms becomes 0, and waits then time
    // out at once.
    r->timeoutTicks = uint32_t(uint64_t(ms) * 60 / 1000);
    return 0;
  }
  if (r->download == nullptr) return kErrNotYet;
  return LMSInetDownload_SetProperty(r->download, cls, id, size, value);
}

// Ties each selector to its routine. A changed routine signature has to be checked against the
// value in its row.
constexpr auto kRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(DH_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(DH_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(DH_Version, 0xF0)},
      SelectorRow{kComponentGetPropertyInfoSelect, LMS_ROUTINE(DH_GetPropertyInfo, 0x3FFF0)},
      SelectorRow{kComponentGetPropertySelect, LMS_ROUTINE(DH_GetProperty, 0x3FFF0)},
      SelectorRow{kComponentSetPropertySelect, LMS_ROUTINE(DH_SetProperty, 0xFFF0)},
      SelectorRow{kDataHGetDataSelect, LMS_ROUTINE(DH_GetData, 0xFFF0)},
      SelectorRow{kDataHOpenForReadSelect, LMS_ROUTINE(DH_OpenForRead, 0xF0)},
      SelectorRow{kDataHCloseForReadSelect, LMS_ROUTINE(DH_UpdateIdlingOnly, 0xF0)},
      SelectorRow{kDataHSetDataRefSelect, LMS_ROUTINE(DH_SetDataRef, 0x3F0)},
      SelectorRow{kDataHGetDataRefSelect, LMS_ROUTINE(DH_GetDataRef, 0x3F0)},
      SelectorRow{kDataHCompareDataRefSelect, LMS_ROUTINE(DH_CompareDataRef, 0xFF0)},
      SelectorRow{kDataHTaskSelect, LMS_ROUTINE(DH_Task, 0xF0)},
      SelectorRow{kDataHScheduleDataSelect, LMS_ROUTINE(DH_ScheduleData, 0xFFFF0)},
      SelectorRow{kDataHFinishDataSelect, LMS_ROUTINE(DH_FinishData, 0x7F0)},
      SelectorRow{kDataHFlushCacheSelect, LMS_ROUTINE(DH_UpdateIdlingOnly, 0xF0)},
      SelectorRow{kDataHResolveDataRefSelect, LMS_ROUTINE(DH_ResolveDataRef, 0x3FF0)},
      SelectorRow{kDataHGetFileSizeSelect, LMS_ROUTINE(DH_GetFileSize, 0x3F0)},
      SelectorRow{kDataHCanUseDataRefSelect, LMS_ROUTINE(DH_CanUseDataRef, 0xFF0)},
      SelectorRow{kDataHGetScheduleAheadTimeSelect, LMS_ROUTINE(DH_GetScheduleAheadTime, 0x3F0)},
      SelectorRow{kDataHGetFileNameSelect, LMS_ROUTINE(DH_GetFileName, 0x3F0)},
      SelectorRow{kDataHGetAvailableFileSizeSelect, LMS_ROUTINE(DH_GetAvailableFileSize, 0x3F0)},
      SelectorRow{kDataHGetVelOSFileTypeSelect, LMS_ROUTINE(DH_GetVelOSFileType, 0x3F0)},
      SelectorRow{kDataHGetMIMETypeSelect, LMS_ROUTINE(DH_GetMIMEType, 0x3F0)},
      SelectorRow{kDataHSetDataRefWithAnchorSelect, LMS_ROUTINE(DH_SetDataRefWithAnchor, 0x3FF0)},
      SelectorRow{kDataHSetTimeBaseSelect, LMS_ROUTINE(DH_SetTimeBase, 0x3F0)},
      SelectorRow{kDataHGetInfoFlagsSelect, LMS_ROUTINE(DH_GetInfoFlags, 0x3F0)},
      SelectorRow{kDataHScheduleData64Select, LMS_ROUTINE(DH_ScheduleData64, 0xFFFF0)},
      SelectorRow{kDataHGetFileSize64Select, LMS_ROUTINE(DH_GetFileSize64, 0x3F0)},
      SelectorRow{kDataHReadAsyncSelect, LMS_ROUTINE(DH_ReadAsync, 0x3FFF0)},
      SelectorRow{kDataHGetFileSizeAsyncSelect, LMS_ROUTINE(DH_GetFileSizeAsync, 0x3FF0)},
      SelectorRow{kDataHGetDataRefAsTypeSelect, LMS_ROUTINE(DH_GetDataRefAsType, 0xFF0)},
      SelectorRow{kDataHSetDataRefExtensionSelect, LMS_ROUTINE(DH_SetDataRefExtension, 0xFF0)},
      SelectorRow{kDataHGetDataRefExtensionSelect, LMS_ROUTINE(DH_GetDataRefExtension, 0xF0)},
      SelectorRow{kDataHBandwidthTestSelect, LMS_ROUTINE(DH_BandwidthTest, 0xFF0)},
      SelectorRow{kDataHGetFileTypeOrderingSelect, LMS_ROUTINE(DH_GetFileTypeOrdering, 0x3F0)},
      SelectorRow{kDataHGetMIMETypeAsyncSelect, LMS_ROUTINE(DH_GetMIMETypeAsync, 0x3FF0)},
      SelectorRow{kDataHGetInfoSelect, LMS_ROUTINE(DH_GetInfo, 0xFF0)},
      SelectorRow{kDataHSetIdleManagerSelect, LMS_ROUTINE(DH_SetIdleManager, 0x3F0)},
      SelectorRow{kDataHGetAvailableFileSize64Select, LMS_ROUTINE(DH_GetAvailableFileSize64, 0x3F0)},
      SelectorRow{kDataHPlaybackHintsSelect, LMS_ROUTINE(DH_PlaybackHints, 0xFFF0)},
      SelectorRow{kDataHPlaybackHints64Select, LMS_ROUTINE(DH_PlaybackHints64, 0xFFF0)},
      SelectorRow{kDataHGetDataRateSelect, LMS_ROUTINE(DH_GetDataRate, 0xFF0)},
      SelectorRow{kDataHPlaybackTimeHintsSelect, LMS_ROUTINE(DH_UpdateIdlingOnly, 0xF0)},
  };
};
constexpr auto kTable = MakeSelectorTable<13>(kRows);

}  // namespace

// The exported entry point. It holds no logic of its own: the table picks the routine and storage
// leads to the instance's record.
extern "C" __attribute__((visibility("default"))) ComponentResult HTTPDataHandler_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kTable.view(), ComponentKind::Base, params, storage);
}

/*
 * Serves URL data references through a table of component selectors, answering reads from a cache
 * that a network download fills. Each open instance keeps its own copy of the reference, its hints
 * and its choke settings, and points at a download that other instances may share. A reference
 * must be set before data can be read; reads then go into the download's queue, where a
 * synchronous caller waits for them and an asynchronous one is answered by later task or poll
 * calls. Selectors that touch the download end by renewing the idle request, so the host calls the
 * task selector as often as the remaining work needs.
 */
#include "inet/inet_dh.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/url_text.h"
#include "inet/alias_url.h"
#include "inet/http_text.h"
#include "inet/inet_dh_dataref.h"
#include "inet/inet_scheduler.h"
#include "inet/mime_from_extension.h"
#include "platform/win32/win32.h"

namespace {

// Lower and upper delay given to the idle manager when no read is queued and nothing is missing
// from the cache.
constexpr uint32_t kIdleLaterMin = 500;
constexpr uint32_t kIdleLaterMax = 1000;
// A wait loop sleeps this long after a pass that brought nothing, so it does not spin while the
// network is quiet.
constexpr uint32_t kEmptyPassSleepMs = 1;

// Storage of one open instance, made by OpenBaseRecord in Open and given back through its header
// in Close. Queued requests hold the address of inst as their owner, so the record has to stay in
// place while any are queued.
struct InetDHRecord {
  ComponentRecordHeader h;
  Component component;  // the registration whose globals the instance shares
  InetDHInstance inst;
};

uint32_t Now() { return HostTicks(); }

// Null until a reference has been attached, and callers have to test for it. Attaching can change
// the pointer, so a copy taken earlier must be fetched again afterwards, as Write64 does.
InetDHDownload* D(InetDHRecord* r) { return r->inst.download; }

// A request without a completion procedure is simply not reported; its caller has only the
// returned error to go by.
void Complete(DataHCompletionProc proc, Ptr data, uintptr_t refcon, int32_t err) {
  if (proc) proc(data, refcon, LMSErr(err));
}

// ---- idle requests ----------------------------------------------------------------
void UpdateIdle(InetDHRecord* r) {
  const HostIdleManager m = r->inst.idleManager;
  if (!m) return;
  InetDHDownload* d = D(r);
  if (!d) {
    HostIdleManagerStopIdling(m);
    return;
  }
  if (d->queueCount > 0 || !d->allCached) {
    HostIdleManagerIdleNow(m);
    return;
  }
  // True when the file size is known and the combined hints span all of it. With a size of 1000,
  // hints of 0 to 1000 qualify, while 0 to 999 or 1 to 1000 do not. Idling stops only if the
  // connection is not held either; a held one still needs the slow beat.
  const bool whole = d->fileSize >= 0 && d->summary.minimum == 0 && d->summary.maximum >= uint32_t(d->fileSize);
  if (whole && !d->connectionHeld) {
    HostIdleManagerStopIdling(m);
  } else {
    HostIdleManagerIdleLater(m, kIdleLaterMin, kIdleLaterMax);
  }
}

// Renews the instance's idle request when a selector that touched the
// download returns.
struct IdleRenewal {
  InetDHRecord* r;
  // Runs on each return path, after the body has finished, and reads the download pointer afresh.
  // A request queued or a download replaced in the body is therefore what the idle rate is based
  // on.
  ~IdleRenewal() { UpdateIdle(r); }
};

// ---- data references -------------------------------------------------------------
std::string RefText(Handle ref) {
  std::string text;
  if (ref) InetDHRefText(reinterpret_cast<const uint8_t*>(*ref), HostHandleSize(ref), &text);
  return text;
}

bool RefHasText(Handle ref) {
  std::string text;
  return ref && InetDHRefText(reinterpret_cast<const uint8_t*>(*ref), HostHandleSize(ref), &text);
}

// The scheme alone decides, against the two flags that Open sets from the preferences. Nothing is
// contacted, so an accepted reference may still fail to load.
bool Accepted(const InetDHRecord* r, Handle ref) {
  if (!RefHasText(ref)) return false;
  const int16_t kind = URLGetSchemeKind(RefText(ref).c_str());
  return (kind == kURLKindFTP && r->inst.acceptFTP) || (kind == kURLKindHTTP && r->inst.acceptHTTP);
}

// An equal type keeps the present handle. The terminator is stored too, because readers use the
// handle's contents as a C string.
void ReplaceOverride(InetDHDownload* d, const std::string& mime) {
  if (d->mimeOverride && mime == *d->mimeOverride) return;
  if (d->mimeOverride) LMSDisposeHandle(d->mimeOverride);
  d->mimeOverride = HostHandleFromBytes(mime.c_str(), mime.size() + 1);
}

// Applies the reference's extension atoms of the type (0: all).
void ApplyExtensions(InetDHRecord* r, FourCC wanted) {
  Handle ref = r->inst.dataRef;
  if (!ref) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(*ref);
  bool chokeSeen = false, mimeSeen = false;
  // The walk ends at the first choke atom it handles, so later choke atoms have no effect. MIME
  // atoms do not end it, so the last one reached wins.
  for (const InetDHAtom& a : InetDHRefAtoms(bytes, HostHandleSize(ref))) {
    if (a.type == kInetDHChokeAtom && (wanted == 0 || wanted == kInetDHChokeAtom)) {
      chokeSeen = true;
      InetDHChoke c{};
      if (!InetDHReadChoke(bytes + a.offset, a.size, &c)) break;  // another flags value ends the walk
      // The atom has two forms: this flags value turns the choke on and leaves the rate alone, the
      // other form sets the rate and leaves the choke alone.
      if (c.flags == kInetDHChokeFlag) {
        r->inst.choke = 1;
      } else {
        r->inst.chokeRate = c.rate;
      }
      if (D(r)) UpdateDownloadHints(D(r));
      break;
    }
    if (a.type == kInetDHMIMEAtom && (wanted == 0 || wanted == kInetDHMIMEAtom) && D(r)) {
      mimeSeen = true;
      ReplaceOverride(D(r), InetDHReadMIME(bytes + a.offset, a.size));
    }
  }
  // The type was asked for and is no longer in the reference, so both choke settings go back to
  // zero and the download's hints are worked out again.
  if (wanted == kInetDHChokeAtom && !chokeSeen) {
    r->inst.choke = 0;
    r->inst.chokeRate = 0;
    if (D(r)) UpdateDownloadHints(D(r));
  }
  if (wanted == kInetDHMIMEAtom && !mimeSeen && D(r) && D(r)->mimeOverride) {
    LMSDisposeHandle(D(r)->mimeOverride);
    D(r)->mimeOverride = nullptr;
  }
}

// ---- reads ----------------------------------------------------------------------------
// Waits (pumping and polling) until the range is cached or the bound
// passes; the result of the cache read, the download's error, or -2149.
int32_t WaitForRange(InetDHDownload* d, uint32_t offset, uint32_t size, Ptr data) {
  const uint32_t start = Now();
  for (;;) {
    InetDHPumpNetwork(d);
    bool allCached = false, gotData = false;
    const int32_t err = DownloadSomeOfThisData(d, offset, size, &allCached, &gotData);
    // End of file counts as success once everything there is has been cached; the cache read then
    // gives the final result for a range that runs past the end.
    if (allCached && (err == 0 || err == kErrInetDHEndOfFile)) return DownloadReadCached(d, offset, size, data);
    if (err) return err;
    // Counts passes that did not complete the range. GetInfo reports this counter, which shows how
    // often callers had to wait.
    ++d->sync;
    // The unsigned difference stays right when the tick counter wraps: a start of 0xFFFFFFF0 and a
    // present value of 0x10 give 32.
    if (Now() - start >= kInetDHReadWaitTicks) return kErrInetDHTooLate;
    if (!gotData) Sleep(kEmptyPassSleepMs);
  }
}

// Finishes the instance's queued read for this data pointer, or with null data keeps going until
// no read of the instance is found. Finishing waits for the range and calls the completion;
// cancelling removes the request and calls nothing. One handled request gives its own result,
// several give 0. A pointer that matches no read is a parameter error.
int32_t FinishData(InetDHRecord* r, Ptr data, bool cancel) {
  InetDHDownload* d = D(r);
  if (!d) return data ? kErrParam : 0;
  int handled = 0;
  int32_t result = 0;
  for (;;) {
    // The index is looked up again on every round, since the removal, the wait and the completion
    // can all change the queue.
    const int32_t index = DownloadFindRead(d, &r->inst, data);
    if (index < 0) break;
    // Copied before the removal because the entry is gone afterwards. Taking it out before the
    // wait also means a completion that calls back in cannot find the same read again.
    const InetDHRequest q = DownloadRequests(d)[index];
    DownloadRemoveRequest(d, index);
    ++handled;
    result = cancel ? 0 : WaitForRange(d, q.offset, q.size, q.data);
    if (!cancel) Complete(q.completion, q.data, q.refcon, result);
    if (data) break;
  }
  if (data && handled == 0) return kErrParam;
  return handled == 1 ? result : 0;
}

// Needs an attached download, which both callers check first. The request names this instance as
// owner, so FinishData and PollRead can find it by owner and data pointer.
int32_t QueueRead(InetDHRecord* r, Ptr data, uint32_t offset, uint32_t size, Fixed priority,
                  DataHCompletionProc completion, uintptr_t refcon) {
  InetDHDownload* d = D(r);
  InetDHRequest q{};
  q.owner = &r->inst;
  q.kind = kInetDHRead;
  q.type = kInetDHInfoRead;
  q.offset = offset;
  q.size = size;
  q.data = data;
  q.priority = priority;
  q.completion = completion;
  q.refcon = refcon;
  if (int32_t err = DownloadQueueRequest(d, q)) return err;
  // A read outside the hinted range stretches the hints to include it. With hints of 1000 to 5000,
  // a read of 400 bytes at 800 moves the minimum to 800, and one of 400 at 4800 moves the maximum
  // to 5200. Without hints nothing is widened.
  if (r->inst.hintsPresent) {
    // Summed in 64 bits, since 0xFFFFFF00 plus 0x200 would wrap to 0x100 in 32 bits and look like
    // a small end. The stored maximum is then capped at kInetDHOpenEnd.
    const uint64_t end = uint64_t(offset) + size;
    bool widened = false;
    if (offset < r->inst.hintMinimum) r->inst.hintMinimum = offset, widened = true;
    if (end > r->inst.hintMaximum) r->inst.hintMaximum = uint32_t(std::min<uint64_t>(end, kInetDHOpenEnd)), widened = true;
    if (widened) UpdateDownloadHints(d);
  }
  return 0;
}

// Shared by the scheduled and the synchronous read. The tests run in order: an unusable download
// fails first, then a size below 1 succeeds with nothing read, even at a negative offset. End of
// file is reported only once the file size is known.
int32_t ScheduleData(InetDHRecord* r, Ptr data, int32_t offset, int32_t size, uintptr_t refcon,
                     DataHScheduleRecord* schedule, DataHCompletionProc completion) {
  InetDHDownload* d = D(r);
  int32_t err = 0;
  if (!d || d->stickyCancel) {
    err = kErrInetDHNotAccepted;
  } else if (size < 1) {
    err = 0;
  } else if (offset < 0) {
    err = kErrParam;
  } else if (d->fileSize >= 0 && d->fileSize <= offset) {
    err = kErrInetDHEndOfFile;
  } else {
    // The priority field is read only when extendedID marks the schedule record as having one.
    const Fixed priority =
        schedule && schedule->extendedID == kDHScheduleExtended ? schedule->priority : kInetDHDefaultPriority;
    err = QueueRead(r, data, uint32_t(offset), uint32_t(size), priority, completion, refcon);
    // Without a schedule the caller wants the data now, so the read just queued is waited for
    // here. FinishData calls the completion itself, which is why this path must not reach the call
    // below.
    if (err == 0) return schedule ? 0 : FinishData(r, data, false);
  }
  Complete(completion, data, refcon, err);
  return err;
}

// ---- selectors --------------------------------------------------------------------------
ComponentResult InetDH_Open(InetDHRecord*, ComponentInstance self) {
  // Balanced by LMSLibRelease at the end of Close.
  if (LMSErr err = LMSLibInit()) return err;
  auto* globals = static_cast<InetDHComponentGlobals*>(HostGetComponentGlobals(self));
  // The first instance to open makes the globals block and hangs it on the component; later ones
  // find it there. Close disposes of it when the instance count is zero.
  if (!globals) {
    LMSErr err = 0;
    globals = reinterpret_cast<InetDHComponentGlobals*>(LMSNewPtr(sizeof(InetDHComponentGlobals), kLMSAllocClear, &err));
    if (!globals) return err ? err : LMSErr(kErrMemFull);
    HostSetComponentGlobals(self, globals);
  }
  void* storage = nullptr;
  if (ComponentResult err = OpenBaseRecord(self, sizeof(InetDHRecord), &storage)) return err;
  auto* r = static_cast<InetDHRecord*>(storage);
  r->component = HostComponentOfInstance(self);
  r->inst.self = self;
  r->inst.globals = globals;
  // HTTP starts refused and FTP accepted. A preference that is present overrides this: the value 1
  // refuses the scheme, any other value accepts it.
  r->inst.acceptHTTP = 0;
  r->inst.acceptFTP = 1;
  int32_t value = 0;
  if (GetIntegerPref("lms_use_http_dhlr", &value)) r->inst.acceptHTTP = value != 1;
  if (GetIntegerPref("lms_use_ftp_dhlr", &value)) r->inst.acceptFTP = value != 1;
  return 0;
}

// Copes with a null record, for which only the base close and the library release are left to do.
// The download is detached first, while the instance is still whole, and the library is released
// last because the steps before it use its memory calls.
ComponentResult InetDH_Close(InetDHRecord* r) {
  if (r) {
    DownloadDetach(&r->inst);
    if (r->inst.dataRef) LMSDisposeHandle(r->inst.dataRef);
    r->inst.dataRef = nullptr;
    const ComponentInstance self = r->inst.self;
    if (HostCountComponentInstances(r->component) == 0) {
      LMSDisposePtr(reinterpret_cast<Ptr>(r->inst.globals));
      HostSetComponentGlobals(self, nullptr);
    }
  }
  const ComponentResult result = CloseRecord(r ? &r->h : nullptr);
  LMSLibRelease();
  return result;
}

ComponentResult InetDH_Version(InetDHRecord*) { return kInetDHVersion; }

ComponentResult InetDH_Unregister(InetDHRecord*) { return 0; }

// Stores a private copy, so the caller keeps its own handle. A reference with the same URL text
// keeps the running download and its cache, and only the extension atoms are applied again.
ComponentResult InetDH_SetDataRef(InetDHRecord* r, Handle ref) {
  IdleRenewal renew{r};
  if (!Accepted(r, ref)) return kErrInetDHNotAccepted;
  Handle copy = nullptr;
  // Duplicated before the old reference is disposed of, so a failure here leaves the instance as
  // it was.
  if (LMSErr err = HostDuplicateHandle(ref, &copy)) return err;
  if (r->inst.dataRef) LMSDisposeHandle(r->inst.dataRef);
  r->inst.dataRef = copy;
  const std::string text = RefText(copy);
  InetDHDownload* d = D(r);
  if (!d || text != DownloadURL(d)) {
    DownloadDetach(&r->inst);
    if (int32_t err = DownloadAttach(&r->inst, copy)) return err;
  }
  ApplyExtensions(r, 0);
  return 0;
}

// The caller gets a duplicate and has to dispose of it. On failure the output is null.
ComponentResult InetDH_GetDataRef(InetDHRecord* r, Handle* out) {
  if (!out) return kErrParam;
  *out = nullptr;
  if (!r->inst.dataRef) return kErrInetDHNoDataRef;
  return HostDuplicateHandle(r->inst.dataRef, out);
}

ComponentResult InetDH_GetDataRefAsType(InetDHRecord* r, FourCC type, Handle* out) {
  if (type != kDataRefURL) return kErrParam;
  return InetDH_GetDataRef(r, out);
}

// Compares URL text only, against the download's URL, so references that differ just in their
// extension atoms are equal. Without a download the answer is not equal, with no error.
ComponentResult InetDH_CompareDataRef(InetDHRecord* r, Handle ref, uint8_t* equal) {
  if (!equal) return kErrParam;
  *equal = D(r) && RefHasText(ref) && RefText(ref) == DownloadURL(D(r));
  return 0;
}

// No reference is ever rewritten, so changed is reported as 0 and the result only says whether the
// reference would be accepted.
ComponentResult InetDH_ResolveDataRef(InetDHRecord* r, Handle ref, uint8_t* changed) {
  if (changed) *changed = 0;
  return Accepted(r, ref) ? 0 : kErrInetDHNotAccepted;
}

// A refused reference is not an error here: it gets flags of 0. An accepted one is offered for
// reading only.
ComponentResult InetDH_CanUseDataRef(InetDHRecord* r, Handle ref, uint32_t* flags) {
  if (!flags) return kErrParam;
  *flags = Accepted(r, ref) ? kDHCanRead : 0;
  return 0;
}

// Resolves a relative URL or an alias against the anchor's URL and sets the result as the
// instance's reference. Of the anchor only the text is used; its extension atoms are dropped.
ComponentResult InetDH_SetDataRefWithAnchor(InetDHRecord* r, Handle anchor, FourCC type, Handle ref) {
  if (type != kDataRefURL && type != kDataRefAlias) return kErrParam;
  if (!RefHasText(anchor) || !ref) return kErrParam;
  const std::string base = RefText(anchor);
  std::vector<uint8_t> extra;
  char* resolved = nullptr;
  if (type == kDataRefURL) {
    if (!RefHasText(ref)) return kErrParam;
    const std::string text = RefText(ref);
    if (!URLResolve(base.c_str(), text.c_str(), &resolved) || !resolved) return kErrParam;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*ref);
    // Whatever follows the text's terminator, the extension atoms, is carried over to the resolved
    // reference. For the text "a.mov" that is everything from byte 6 on.
    extra.assign(bytes + text.size() + 1, bytes + HostHandleSize(ref));
  } else {
    char* url = nullptr;
    if (LMSErr err = AliasToRelativeURL(&url, ref, base.c_str())) return err;
    if (url == nullptr) return kErrParam;
    const bool ok = URLResolve(base.c_str(), url, &resolved) && resolved;
    // The two strings come from different allocators: this one goes back to the host, the resolved
    // one to LMSDisposePtr.
    HostFreePointer(url);
    if (!ok) return kErrParam;
  }
  std::vector<uint8_t> bytes(resolved, resolved + std::strlen(resolved) + 1);
  LMSDisposePtr(resolved);
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  Handle h = HostHandleFromBytes(bytes.data(), bytes.size());
  if (!h) return kErrMemFull;
  const ComponentResult result = InetDH_SetDataRef(r, h);
  // SetDataRef made its own copy, so this handle is disposed of whether or not it succeeded.
  LMSDisposeHandle(h);
  return result;
}

// Edits the stored reference and applies just the changed type. Null data is passed on as an empty
// payload; if the atom is then missing from the reference, ApplyExtensions clears the setting.
ComponentResult InetDH_SetDataRefExtension(InetDHRecord* r, Handle data, FourCC type) {
  IdleRenewal renew{r};
  if (!r->inst.dataRef) return kErrInetDHNoDataRef;
  if (type == 0) return kErrParam;
  Handle ref = r->inst.dataRef;
  // Built in a separate buffer because the source is the very handle about to be resized. The
  // resize may move its memory, so the copy below dereferences the handle again.
  const std::vector<uint8_t> updated =
      InetDHSetAtom(reinterpret_cast<const uint8_t*>(*ref), HostHandleSize(ref), type,
                    data ? reinterpret_cast<const uint8_t*>(*data) : nullptr, data ? HostHandleSize(data) : 0);
  if (LMSErr err = HostResizeHandle(ref, updated.size())) return err;
  std::memcpy(*ref, updated.data(), updated.size());
  ApplyExtensions(r, type);
  return 0;
}

// Returns the payload without the atom's 8-byte header, which its size includes: an atom of 20
// bytes gives a handle of 12. The caller owns that handle.
ComponentResult InetDH_GetDataRefExtension(InetDHRecord* r, Handle* out, FourCC type) {
  if (!out) return kErrParam;
  *out = nullptr;
  Handle ref = r->inst.dataRef;
  if (!ref) return kErrInetDHNoDataRef;
  const auto* bytes = reinterpret_cast<const uint8_t*>(*ref);
  const std::vector<InetDHAtom> atoms = InetDHRefAtoms(bytes, HostHandleSize(ref));
  const InetDHAtom* a = InetDHFindAtom(atoms, type);
  if (!a) return kErrInetDHNoExtension;
  *out = HostHandleFromBytes(bytes + a->offset + 8, a->size - 8);
  return *out ? 0 : kErrMemFull;
}

ComponentResult InetDH_ScheduleData(InetDHRecord* r, Ptr data, int32_t offset, int32_t size, uintptr_t refcon,
                                    DataHScheduleRecord* schedule, DataHCompletionProc completion) {
  // The idle request is renewed after the read is queued, so a waiting read makes the host idle at
  // once.
  IdleRenewal renew{r};
  return ScheduleData(r, data, offset, size, refcon, schedule, completion);
}

// A synchronous read into part of a handle, whose bounds are summed in 64 bits so that two large
// values cannot wrap. The handle is dereferenced once, before the wait, so it must not move or be
// resized until the call returns.
ComponentResult InetDH_GetData(InetDHRecord* r, Handle h, int32_t handleOffset, int32_t offset, int32_t size) {
  IdleRenewal renew{r};
  if (!h || handleOffset < 0 || size < 0 || uint64_t(handleOffset) + uint64_t(size) > HostHandleSize(h)) return kErrParam;
  return ScheduleData(r, *h + handleOffset, offset, size, 0, nullptr, nullptr);
}

// Queues the read and returns without waiting; Task, PollRead or FinishData completes it later, so
// the buffer has to stay valid until then. Refusals and empty reads go to the completion before
// the call returns. Offsets must fit in 32 bits although they are passed as 64.
ComponentResult InetDH_ReadAsync(InetDHRecord* r, Ptr data, int32_t size, int64_t* offset,
                                 DataHCompletionProc completion, uintptr_t refcon) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  int32_t err = 0;
  if (!d || d->stickyCancel) {
    err = kErrInetDHNotAccepted;
  } else if (!offset || *offset < 0 || *offset > int64_t(UINT32_MAX)) {
    err = kErrParam;
  } else if (size <= 0) {
    err = 0;
  } else if (d->fileSize >= 0 && d->fileSize <= *offset) {
    err = kErrInetDHEndOfFile;
  } else {
    err = QueueRead(r, data, uint32_t(*offset), uint32_t(size), kInetDHDefaultPriority, completion, refcon);
    if (err == 0) return 0;
  }
  Complete(completion, data, refcon, err);
  return err;
}

ComponentResult InetDH_FinishData(InetDHRecord* r, Ptr data, bool cancel) {
  IdleRenewal renew{r};
  return FinishData(r, data, cancel);
}

// Copies what has arrived so far of a queued read and reports the running count. Once the count
// reaches the size, the request is removed and completed, so polling the same pointer again is a
// parameter error unless another read uses it.
ComponentResult InetDH_PollRead(InetDHRecord* r, Ptr data, uint32_t* delivered) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  if (delivered) *delivered = 0;
  const int32_t index = d && data ? DownloadFindRead(d, &r->inst, data) : -1;
  if (index < 0) return kErrParam;
  InetDHRequest& q = DownloadRequests(d)[index];
  uint32_t available = 0;
  if (d->cache) {
    int32_t mo = 0, ml = 0;
    if (ComponentResult err = DataHGetDataAvailability(d->cache, int32_t(q.offset), int32_t(q.size), &mo, &ml))
      return err > 0 ? kErrInetDHIO : err;
    // The cache answers with the file offset at which the available data ends. For a read of 500
    // bytes at 1000 and an answer of 1200, 200 bytes are there.
    available = uint32_t(mo) - q.offset;
  }
  if (available > q.delivered) {
    // Each copy starts again at the beginning of the range and rewrites bytes delivered earlier,
    // so the caller should not alter the buffer between polls.
    if (int32_t err = DownloadReadCached(d, q.offset, available, q.data)) return err;
    q.delivered = available;
  }
  if (delivered) *delivered = q.delivered;
  if (q.delivered >= q.size) {
    // The reference q points into the queue, so the entry is copied before the removal makes it
    // invalid.
    const InetDHRequest done = q;
    DownloadRemoveRequest(d, index);
    Complete(done.completion, done.data, done.refcon, 0);
  }
  return 0;
}

// The first info request: expired ones are answered -2149.
void ExpireInfo(InetDHDownload* d) {
  InetDHRequest* q = DownloadRequests(d);
  for (int32_t i = 0; i < d->queueCount; ++i) {
    if (q[i].kind != kInetDHInfo) continue;
    // The signed difference keeps the order across a wrap of the tick counter. With an expiry of
    // 0x10 and a present value of 0xFFFFFFF0 it is -32, so the request is not yet due.
    if (int32_t(Now() - q[i].expiry) >= 0) {
      const InetDHRequest done = q[i];
      DownloadRemoveRequest(d, i);
      Complete(done.completion, done.data, done.refcon, kErrInetDHTooLate);
    }
    return;
  }
}

// One slice of background work. Queued reads come first, and the call ends after one of them; only
// with none queued does it go on filling the rest of the cache.
ComponentResult InetDH_Task(InetDHRecord* r) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  if (!d) return 0;
  if (d->stickyCancel) return kErrInetDHNotAccepted;
  ExpireInfo(d);
  for (int32_t i = 0; i < d->queueCount; ++i) {
    if (DownloadRequests(d)[i].kind != kInetDHRead) continue;
    const InetDHRequest q = DownloadRequests(d)[i];
    // Taken out of the queue for the pass and queued again if the range is still incomplete.
    DownloadRemoveRequest(d, i);
    bool allCached = false, gotData = false;
    int32_t err = DownloadSomeOfThisData(d, q.offset, q.size, &allCached, &gotData);
    if (err == 0 && allCached) err = DownloadReadCached(d, q.offset, q.size, q.data);
    if (err != 0 || allCached) {
      Complete(q.completion, q.data, q.refcon, err);
    } else if (DownloadQueueRequest(d, q) != 0) {
      // The read could not be put back, so it is answered now; otherwise its caller would wait for
      // a completion that never comes.
      Complete(q.completion, q.data, q.refcon, kErrMemFull);
    }
    return 0;
  }
  // With no transfer running, look for the first gap in the cache and fetch from there. Finding no
  // gap sets allCached, which lets UpdateIdle slow down or stop. A recent error holds off the
  // restart, so a failing server is not asked on every task call.
  if (!d->getting && !d->allCached && InetDHRecentError(d) == 0) {
    uint32_t missing = 0;
    if (GetMissingDataOffset(d, &missing)) {
      StartNetDownload(d, missing);
    } else {
      d->allCached = 1;
    }
  }
  if (d->getting) {
    uint32_t at = 0, length = 0;
    DownloadSomeData(d, &at, &length);
  } else {
    DownloadClientIdle(d);
  }
  return 0;
}

ComponentResult InetDH_OpenForRead(InetDHRecord* r) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  if (!d) return kErrInetDHNoDataRef;
  // Starts a transfer only when none is running and nothing has arrived yet, so opening again does
  // no harm to a download in progress.
  if (!d->getting && d->highestOffset == 0) return StartNetDownload(d, -1);
  return 0;
}

ComponentResult InetDH_CloseForRead(InetDHRecord* r) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  // A download with more than one user keeps its transfer, since the others may still be reading
  // through it.
  if (d && d->useCount == 1) DownloadReleaseTransfer(d);
  return 0;
}

ComponentResult InetDH_FlushCache(InetDHRecord* r) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  if (!d || !d->cache) return 0;
  const ComponentResult err = DataHFlushCache(d->cache);
  // Cleared even if the flush failed, so that Task looks for missing data again and does not rely
  // on what was cached before.
  d->allCached = 0;
  return err > 0 ? kErrInetDHIO : err;
}

// Answers at once when the size is known; otherwise starts a transfer if needed and works it until
// the size appears. A transfer that ends without giving a size yields the same error as running
// out of time.
ComponentResult InetDH_GetFileSize(InetDHRecord* r, int32_t* size) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  if (!d || !size) return kErrParam;
  if (d->fileSize >= 0) {
    *size = d->fileSize;
    return 0;
  }
  if (!d->getting) {
    if (int32_t err = StartNetDownload(d, -1)) return err;
  }
  const uint32_t start = Now();
  while (d->getting && d->fileSize < 0 && Now() - start < kInetDHInfoWaitTicks) {
    InetDHPumpNetwork(d);
    uint32_t at = 0, length = 0;
    if (int32_t err = DownloadSomeData(d, &at, &length)) return err;
    if (length == 0 && d->fileSize < 0) Sleep(kEmptyPassSleepMs);
  }
  if (d->fileSize < 0) return kErrInetDHTooLate;
  ++d->sync;
  *size = d->fileSize;
  return 0;
}

// A known size is delivered before the call returns, with the completion called from inside it.
// Otherwise an info request with an expiry is queued, and the caller's size variable has to stay
// valid until the completion runs.
ComponentResult InetDH_GetFileSizeAsync(InetDHRecord* r, int64_t* size, DataHCompletionProc completion,
                                        uintptr_t refcon) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  Ptr data = reinterpret_cast<Ptr>(size);
  if (!d || !size) {
    Complete(completion, data, refcon, kErrParam);
    return kErrParam;
  }
  if (d->fileSize >= 0) {
    *size = d->fileSize;
    Complete(completion, data, refcon, 0);
    return 0;
  }
  if (int32_t err = InetDHRecentError(d)) {
    Complete(completion, data, refcon, err);
    return err;
  }
  if (!d->getting) {
    if (int32_t err = StartNetDownload(d, -1)) {
      Complete(completion, data, refcon, err);
      return err;
    }
  }
  // With nobody to notify, nothing is queued. The transfer has been started all the same, so a
  // later call may find the size known.
  if (!completion) return kErrInetDHTooLate;
  InetDHRequest q{};
  q.owner = &r->inst;
  q.kind = kInetDHInfo;
  q.type = kInetDHInfoSize;
  q.data = data;
  q.expiry = Now() + kInetDHInfoWaitTicks;
  q.completion = completion;
  q.refcon = refcon;
  return DownloadQueueRequest(d, q);
}

// The URL's file name as the host may use it; false when there is none.
bool FileName(InetDHRecord* r, char* name, size_t size) {
  name[0] = 0;
  InetDHDownload* d = D(r);
  if (!d) return false;
  const char* url = DownloadURL(d);
  uint16_t kind = kURLAnyKind;
  char parsed[256];
  // The parsed name only serves to show that the URL has a file part; the name handed out comes
  // from URLFileName below, with one byte kept for the terminator.
  if (!URLParse(url, &kind, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, parsed, sizeof parsed, nullptr) ||
      parsed[0] == 0)
    return false;
  return URLFileName(url, uint32_t(std::strlen(url)), uint32_t(size - 1), name, nullptr) == kErrNone && name[0];
}

// Writes a length byte and then the characters, without a terminator: "a.mov" becomes 5 and five
// bytes. The output needs room for 256 bytes.
ComponentResult InetDH_GetFileName(InetDHRecord* r, unsigned char* out) {
  if (!out) return kErrParam;
  out[0] = 0;
  char name[256];
  if (!FileName(r, name, sizeof name)) return kErrParam;
  const size_t n = std::min<size_t>(std::strlen(name), 255);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, name, n);
  return 0;
}

ComponentResult InetDH_GetVelOSFileType(InetDHRecord* r, FourCC* type) {
  char name[256];
  if (!FileName(r, name, sizeof name)) return kErrParam;
  if (type) *type = FCC("????");
  return kErrParam;
}

// Text beyond 255 characters is cut, as the length has to fit in the first byte.
void WritePString(unsigned char* out, const char* text) {
  const size_t n = std::min<size_t>(std::strlen(text), 255);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text, n);
}

// The type of the file name's extension; false when there is none.
bool ExtensionMIME(InetDHRecord* r, unsigned char* out, int32_t* err) {
  char name[256];
  if (!FileName(r, name, sizeof name)) {
    *err = kErrParam;
    return false;
  }
  char mime[kInetDHMIMESize];
  InetDHMIMEFromExtension(name, mime);
  if (!mime[0]) {
    *err = kErrParam;
    return false;
  }
  WritePString(out, mime);
  *err = 0;
  return true;
}

// The sources in order: for HTTP the override from the reference, then the type the server sent,
// then the file name's extension. Only a missing server type is waited for, and only for a limited
// time; after that the extension decides.
ComponentResult InetDH_GetMIMEType(InetDHRecord* r, unsigned char* out) {
  IdleRenewal renew{r};
  if (!out) return kErrParam;
  out[0] = 0;
  InetDHDownload* d = D(r);
  if (d && d->isHTTP && d->mimeOverride) {
    WritePString(out, *d->mimeOverride);
    // The answer does not depend on this transfer, so its result is ignored; it only gets the data
    // on its way.
    if (!d->getting) StartNetDownload(d, -1);
    return 0;
  }
  if (d && d->isHTTP && !d->serverMIME) {
    if (!d->getting) {
      if (int32_t err = StartNetDownload(d, -1)) return err;
    }
    if (d->serverMIME) ++d->sync;
    const uint32_t start = Now();
    while (d->getting && !d->serverMIME && Now() - start < kInetDHInfoWaitTicks) {
      InetDHPumpNetwork(d);
      uint32_t at = 0, length = 0;
      if (int32_t err = DownloadSomeData(d, &at, &length)) return err;
      if (length == 0 && !d->serverMIME) Sleep(kEmptyPassSleepMs);
    }
  }
  if (d && d->serverMIME) {
    WritePString(out, *d->serverMIME);
    return 0;
  }
  int32_t err = 0;
  ExtensionMIME(r, out, &err);
  return err;
}

ComponentResult InetDH_GetMIMETypeAsync(InetDHRecord* r, unsigned char* out, DataHCompletionProc completion,
                                        uintptr_t refcon) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  Ptr data = reinterpret_cast<Ptr>(out);
  if (!d || !out) {
    Complete(completion, data, refcon, kErrParam);
    return kErrParam;
  }
  if (d->isHTTP && (d->mimeOverride || d->serverMIME)) {
    WritePString(out, d->mimeOverride ? *d->mimeOverride : *d->serverMIME);
    Complete(completion, data, refcon, 0);
    return 0;
  }
  // Only missing headers are worth waiting for. If they have arrived without a type, none will
  // follow, and the extension is used at once.
  if (d->isHTTP && !d->http.headersReceived) {
    if (int32_t err = InetDHRecentError(d)) {
      Complete(completion, data, refcon, err);
      return err;
    }
    if (!d->getting) {
      if (int32_t err = StartNetDownload(d, -1)) {
        Complete(completion, data, refcon, err);
        return err;
      }
    }
    if (!completion) return kErrInetDHTooLate;
    InetDHRequest q{};
    q.owner = &r->inst;
    q.kind = kInetDHInfo;
    q.type = kInetDHInfoMIME;
    // The output buffer doubles as the request's data pointer and must stay valid until the
    // completion runs or the request expires.
    q.data = data;
    q.expiry = Now() + kInetDHInfoWaitTicks;
    q.completion = completion;
    q.refcon = refcon;
    return DownloadQueueRequest(d, q);
  }
  int32_t err = 0;
  ExtensionMIME(r, out, &err);
  Complete(completion, data, refcon, err);
  return err;
}

// Starts a request that carries the data as its body. The body is sent whole, so the offset must
// be 0; an empty body may have null data.
ComponentResult InetDH_Write64(InetDHRecord* r, Ptr data, int64_t* offset, int32_t size,
                               DataHCompletionProc completion, uintptr_t refcon) {
  IdleRenewal renew{r};
  InetDHDownload* d = D(r);
  if (!d || !d->isHTTP || !offset || *offset != 0 || size < 0 || (size && !data)) return kErrParam;
  // A body cannot be added to a transfer that is running, already has one, or is shared with other
  // instances, so the instance attaches anew. The pointer is then read again and the reference's
  // extensions are applied to the new download.
  if (d->getting || d->hasBody || d->useCount > 1) {
    DownloadDetach(&r->inst);
    if (int32_t err = DownloadAttach(&r->inst, r->inst.dataRef, true)) return err;
    d = D(r);
    ApplyExtensions(r, 0);
  }
  d->hasBody = 1;
  if (d->requestBody) LMSDisposeHandle(d->requestBody);
  // The body is copied, so sending it does not depend on the caller's buffer. The original pointer
  // is kept in body.data next to the completion.
  d->requestBody = HostHandleFromBytes(data, size_t(size));
  if (!d->requestBody) return kErrMemFull;
  d->body.pending = 1;
  d->body.data = data;
  d->body.completion = completion;
  d->body.refcon = refcon;
  return StartNetDownload(d, 0);
}

ComponentResult InetDH_Write(InetDHRecord* r, Ptr data, int32_t offset, int32_t size, DataHCompletionProc completion,
                             uintptr_t refcon) {
  // A local is enough here, because Write64 reads the offset before it returns and does not keep
  // the pointer.
  int64_t wide = offset;
  return InetDH_Write64(r, data, &wide, size, completion, refcon);
}

ComponentResult InetDH_PutData(InetDHRecord* r, Handle h, int32_t offset, int32_t* written, int32_t size) {
  if (!h || size < 0 || uint64_t(size) > HostHandleSize(h)) return kErrParam;
  int64_t wide = offset;
  const ComponentResult err = InetDH_Write64(r, *h, &wide, size, nullptr, 0);
  if (written) *written = size;
  return err;
}

ComponentResult InetDH_GetScheduleAheadTime(InetDHRecord*, int32_t* time) {
  if (!time) return kErrParam;
  *time = kInetDHScheduleAheadTime;
  return 0;
}

ComponentResult InetDH_GetInfoFlags(InetDHRecord*, uint32_t* flags) {
  if (!flags) return kErrParam;
  *flags = kInetDHInfoFlags;
  return 0;
}

// Lists the ways to determine the file type in order of preference, the MIME type first, as
// GetMIMEType does. The caller owns the handle.
ComponentResult InetDH_GetFileTypeOrdering(InetDHRecord*, Handle* out) {
  if (!out) return kErrParam;
  const FourCC order[3] = {FCC("mime"), FCC("fext"), FCC("ftyp")};
  *out = HostHandleFromBytes(order, sizeof order);
  return *out ? 0 : kErrMemFull;
}

// Reports where the cached data starting at the hinted minimum ends, as a file offset and not a
// count. With a minimum of 1000 and data cached up to 4000 the answer is 4000. Without a cache it
// is 0.
ComponentResult InetDH_GetAvailableFileSize(InetDHRecord* r, int32_t* size) {
  IdleRenewal renew{r};
  if (!size) return kErrParam;
  *size = 0;
  InetDHDownload* d = D(r);
  if (!d || !d->cache) return 0;
  const uint32_t from = r->inst.hintsPresent ? r->inst.hintMinimum : 0;
  int32_t mo = 0, ml = 0;
  // Both values are held to kInetDHUnlimited, so offset and length add up to exactly that limit
  // and the length cannot go below zero.
  if (ComponentResult err = DataHGetDataAvailability(d->cache, int32_t(std::min<uint32_t>(from, kInetDHUnlimited)),
                                                     int32_t(kInetDHUnlimited - std::min<uint32_t>(from, kInetDHUnlimited)),
                                                     &mo, &ml))
    return err > 0 ? kErrInetDHIO : err;
  *size = mo;
  return 0;
}

ComponentResult InetDH_GetInfo(InetDHRecord* r, FourCC selector, uint32_t* value) {
  if (selector != kInetDHSyncInfo) return kErrInetDHBadInfo;
  if (!value) return kErrParam;
  *value = D(r) ? D(r)->sync : 0;
  return 0;
}

// The first idle call is asked for at once; from then on the selectors' renewals set the pace. A
// null manager turns the renewals off.
ComponentResult InetDH_SetIdleManager(InetDHRecord* r, HostIdleManager manager) {
  r->inst.idleManager = manager;
  if (manager) HostIdleManagerIdleNow(manager);
  return 0;
}

ComponentResult InetDH_SetTimeBase(InetDHRecord*, HostTimeBase) { return 0; }

// An empty or reversed range or a negative rate is refused before anything is stored, so the
// earlier hints stay in force.
ComponentResult InetDH_PlaybackHints(InetDHRecord* r, uint32_t, uint32_t minimum, uint32_t maximum, int32_t rate) {
  IdleRenewal renew{r};
  if (!(minimum < maximum) || rate < 0) return kErrParam;
  r->inst.hintsPresent = 1;
  r->inst.hintMinimum = minimum;
  r->inst.hintMaximum = maximum;
  r->inst.hintRate = rate;
  if (D(r)) UpdateDownloadHints(D(r));
  return 0;
}

// The time values are not used; the call only has the download's hints worked out again.
ComponentResult InetDH_PlaybackTimeHints(InetDHRecord* r, uint32_t, uint32_t, int32_t, int64_t, int64_t) {
  IdleRenewal renew{r};
  if (D(r)) UpdateDownloadHints(D(r));
  return 0;
}

// Averages over finished transfers and the running one together. Without a running transfer the
// rate is 0.
ComponentResult InetDH_GetDataRate(InetDHRecord* r, uint32_t, int32_t* rate) {
  IdleRenewal renew{r};
  if (!rate) return kErrParam;
  *rate = 0;
  InetDHDownload* d = D(r);
  if (!d || !d->getting) return 0;
  const int64_t bytes = int64_t(d->timing.finishedBytes) + d->timing.bytes;
  const int64_t ticks = int64_t(d->timing.finishedTicks) + (Now() - d->timing.start);
  // Gives bytes per 60 ticks: 120000 bytes in 120 ticks make 60000. Multiplying before dividing
  // keeps the precision, zero ticks leave the rate at 0, and the result is capped to fit 32 bits.
  if (ticks > 0) *rate = int32_t(std::min<int64_t>(HostDivide64(HostMultiply64(bytes, 60), ticks), INT32_MAX));
  return 0;
}

// A snapshot of the instance's settings. The download pointer in it is borrowed, so the caller
// must not dispose of it.
ComponentResult InetDH_GetTestState(InetDHRecord* r, InetDHTestState* out) {
  if (!out) return kErrParam;
  *out = {r->inst.choke, r->inst.chokeRate, r->inst.hintsPresent, r->inst.hintMinimum, r->inst.hintMaximum,
          r->inst.download};
  return 0;
}

// Pairs each selector with the routine that serves it. Opening and closing for write have no
// routine here, as Write64 does all its preparation itself. A new selector needs its row in this
// list before the dispatcher can reach it.
constexpr auto kInetDHRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(InetDH_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(InetDH_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(InetDH_Version, 0xF0)},
      SelectorRow{kComponentUnregisterSelect, LMS_ROUTINE(InetDH_Unregister, 0xF0)},
      SelectorRow{kDHGetDataSelect, LMS_ROUTINE(InetDH_GetData, 0xFFF0)},
      SelectorRow{kDHPutDataSelect, LMS_ROUTINE(InetDH_PutData, 0xFFF0)},
      SelectorRow{kDHOpenForWriteSelect, AcceptedEntry()},
      SelectorRow{kDHCloseForWriteSelect, AcceptedEntry()},
      SelectorRow{kDHOpenForReadSelect, LMS_ROUTINE(InetDH_OpenForRead, 0xF0)},
      SelectorRow{kDHCloseForReadSelect, LMS_ROUTINE(InetDH_CloseForRead, 0xF0)},
      SelectorRow{kDHSetDataRefSelect, LMS_ROUTINE(InetDH_SetDataRef, 0x3F0)},
      SelectorRow{kDHGetDataRefSelect, LMS_ROUTINE(InetDH_GetDataRef, 0x3F0)},
      SelectorRow{kDHCompareDataRefSelect, LMS_ROUTINE(InetDH_CompareDataRef, 0xFF0)},
      SelectorRow{kDHTaskSelect, LMS_ROUTINE(InetDH_Task, 0xF0)},
      SelectorRow{kDHScheduleDataSelect, LMS_ROUTINE(InetDH_ScheduleData, 0xFFFF0)},
      SelectorRow{kDHFinishDataSelect, LMS_ROUTINE(InetDH_FinishData, 0x7F0)},
      SelectorRow{kDHFlushCacheSelect, LMS_ROUTINE(InetDH_FlushCache, 0xF0)},
      SelectorRow{kDHResolveDataRefSelect, LMS_ROUTINE(InetDH_ResolveDataRef, 0xFF0)},
      SelectorRow{kDHGetFileSizeSelect, LMS_ROUTINE(InetDH_GetFileSize, 0x3F0)},
      SelectorRow{kDHCanUseDataRefSelect, LMS_ROUTINE(InetDH_CanUseDataRef, 0xFF0)},
      SelectorRow{kDHWriteSelect, LMS_ROUTINE(InetDH_Write, 0x3FFF0)},
      SelectorRow{kDHGetScheduleAheadTimeSelect, LMS_ROUTINE(InetDH_GetScheduleAheadTime, 0x3F0)},
      SelectorRow{kDHGetFileNameSelect, LMS_ROUTINE(InetDH_GetFileName, 0x3F0)},
      SelectorRow{kDHGetAvailableFileSizeSelect, LMS_ROUTINE(InetDH_GetAvailableFileSize, 0x3F0)},
      SelectorRow{kDHGetVelOSFileTypeSelect, LMS_ROUTINE(InetDH_GetVelOSFileType, 0x3F0)},
      SelectorRow{kDHGetMIMETypeSelect, LMS_ROUTINE(InetDH_GetMIMEType, 0x3F0)},
      SelectorRow{kDHSetDataRefWithAnchorSelect, LMS_ROUTINE(InetDH_SetDataRefWithAnchor, 0x3FF0)},
      SelectorRow{kDHSetTimeBaseSelect, LMS_ROUTINE(InetDH_SetTimeBase, 0x3F0)},
      SelectorRow{kDHGetInfoFlagsSelect, LMS_ROUTINE(InetDH_GetInfoFlags, 0x3F0)},
      SelectorRow{kDHWrite64Select, LMS_ROUTINE(InetDH_Write64, 0x3FFF0)},
      SelectorRow{kDHReadAsyncSelect, LMS_ROUTINE(InetDH_ReadAsync, 0x3FFF0)},
      SelectorRow{kDHPollReadSelect, LMS_ROUTINE(InetDH_PollRead, 0xFF0)},
      SelectorRow{kDHGetFileSizeAsyncSelect, LMS_ROUTINE(InetDH_GetFileSizeAsync, 0x3FF0)},
      SelectorRow{kDHGetDataRefAsTypeSelect, LMS_ROUTINE(InetDH_GetDataRefAsType, 0xFF0)},
      SelectorRow{kDHSetDataRefExtensionSelect, LMS_ROUTINE(InetDH_SetDataRefExtension, 0xFF0)},
      SelectorRow{kDHGetDataRefExtensionSelect, LMS_ROUTINE(InetDH_GetDataRefExtension, 0xFF0)},
      SelectorRow{kDHGetFileTypeOrderingSelect, LMS_ROUTINE(InetDH_GetFileTypeOrdering, 0x3F0)},
      SelectorRow{kDHGetMIMETypeAsyncSelect, LMS_ROUTINE(InetDH_GetMIMETypeAsync, 0x3FF0)},
      SelectorRow{kDHGetInfoSelect, LMS_ROUTINE(InetDH_GetInfo, 0xFF0)},
      SelectorRow{kDHSetIdleManagerSelect, LMS_ROUTINE(InetDH_SetIdleManager, 0x3F0)},
      SelectorRow{kDHPlaybackHintsSelect, LMS_ROUTINE(InetDH_PlaybackHints, 0xFFF0)},
      SelectorRow{kDHGetDataRateSelect, LMS_ROUTINE(InetDH_GetDataRate, 0xFF0)},
      SelectorRow{kDHPlaybackTimeHintsSelect, LMS_ROUTINE(InetDH_PlaybackTimeHints, 0x3FFF0)},
      SelectorRow{kInetDHGetTestStateSelect, LMS_ROUTINE(InetDH_GetTestState, 0x3F0)},
  };
};
constexpr auto kInetDHTable = MakeSelectorTable<7>(kInetDHRows);

}  // namespace

// The exported entry point, with C linkage so that its name stays unmangled. The storage passed in
// is the record that Open set up, which the table's routines receive as their first argument.
extern "C" __attribute__((visibility("default"))) ComponentResult InetDHComponentDispatch(ComponentParameters* p,
                                                                                         void* storage) {
  return ComponentDispatch(kInetDHTable.view(), ComponentKind::Base, p, storage);
}

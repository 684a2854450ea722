// The streaming URL data handler.
#include "inet/strm_url_data_handler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include "control/movie_importers.h"
#include "core/component_frame.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/url_text.h"
#include "inet/http_text.h"

namespace {

constexpr FourCC kUserDataPlay = FCC("play");

// The url field is either null or a copy that AcceptedCopy has passed. DH_SetDataRef is the one
// routine that replaces it, so the others need only test it for null before they use the text.
struct StrmURLDataHandler {
  ComponentRecordHeader h;
  Handle url;  // trimmed, NUL-terminated; owned
};

// This is the size of the whole handle, so the terminating NUL counts as part of the "file" that
// is served.
size_t URLSize(const StrmURLDataHandler* g) { return g->url != nullptr ? HostHandleSize(g->url) : 0; }

// The importer for 'rtsp' accepts the text of the handle.
bool Validate(Handle text) {
  ComponentInstance importer = 0;
  // The importer is opened for this one question and closed again before the answer is returned.
  // Without an importer for the subtype no text is accepted.
  if (HostOpenDefaultComponent(kMovieImporterType, kStrmURLMovieImportSubType, &importer) != kErrNone) return false;
  const ComponentResult r =
      MovieImporterImportHandle(importer, text, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  HostCloseComponent(importer);
  return r == 0;
}

// A trimmed copy of the handle's text that the importer accepts.
LMSErr AcceptedCopy(Handle h, Handle* out) {
  *out = nullptr;
  if (h == nullptr || HostHandleSize(h) == 0) return kErrCannotUseDataRef;
  Handle copy = nullptr;
  if (TextTrimHandle(&copy, h) != kErrNone || copy == nullptr) return kErrCannotUseDataRef;
  // A size of 1 is the NUL alone, so a reference made only of blanks is refused without opening an
  // importer.
  if (HostHandleSize(copy) <= 1 || !Validate(copy)) {
    LMSDisposeHandle(copy);
    return kErrCannotUseDataRef;
  }
  *out = copy;
  return kErrNone;
}

ComponentResult DH_Open(StrmURLDataHandler*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(StrmURLDataHandler), &rec);
}

ComponentResult DH_Close(StrmURLDataHandler* g) {
  if (g == nullptr) return 0;
  if (g->url != nullptr) LMSDisposeHandle(g->url);
  return CloseRecord(&g->h);
}

ComponentResult DH_Version(StrmURLDataHandler*) { return kStrmURLDataHandlerVersion; }
ComponentResult DH_Target(StrmURLDataHandler* g, ComponentInstance t) { return Target_StoreOnly(&g->h, t); }
ComponentResult DH_Nothing(StrmURLDataHandler*) { return 0; }

// The read is finished inside the call. A size of 0 succeeds even with a null buffer, and also at
// the very end of the text.
ComponentResult DH_ScheduleData(StrmURLDataHandler* g, Ptr buffer, int64_t offset, int32_t size, uintptr_t refcon,
                                void*, HostDataHCompletionProc completion) {
  LMSErr err = kErrNone;
  if (g->url == nullptr) {
    err = kErrParam;
  } else if (offset < 0 || size < 0 || offset > int64_t(URLSize(g)) || int64_t(size) > int64_t(URLSize(g)) - offset ||
             (size > 0 && buffer == nullptr)) {
    // The size is compared with what remains after the offset, so no sum can overflow. With 20
    // bytes of text, offset 15 and size 5 reads to the end, while size 6 gets this error and
    // copies nothing.
    err = kErrEndOfData;
  } else if (size > 0) {
    std::memcpy(buffer, *g->url + offset, size_t(size));
  }
  // The completion runs before this routine returns, and for failures too, so its code must be
  // ready for a call from inside its own request.
  if (completion != nullptr) completion(buffer, refcon, err);
  return err;
}

ComponentResult DH_GetData(StrmURLDataHandler* g, Handle h, int64_t inHandle, int64_t fileOffset, int32_t size) {
  // The sum is made in unsigned 64 bits after both signs are checked, so it can't wrap. This
  // guards the caller's handle; the range within the URL text is checked by DH_ScheduleData.
  if (h == nullptr || inHandle < 0 || size < 0 || uint64_t(inHandle) + uint64_t(size) > HostHandleSize(h))
    return kErrParam;
  return DH_ScheduleData(g, *h + inHandle, fileOffset, size, 0, nullptr, nullptr);
}

ComponentResult DH_SetDataRef(StrmURLDataHandler* g, Handle h) {
  Handle copy = nullptr;
  // The new reference is accepted before the old one is disposed, so a refused reference leaves
  // the earlier URL in use.
  if (LMSErr err = AcceptedCopy(h, &copy); err != kErrNone) return err;
  if (g->url != nullptr) LMSDisposeHandle(g->url);
  g->url = copy;
  return 0;
}

ComponentResult DH_GetDataRef(StrmURLDataHandler* g, Handle* out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  if (g->url == nullptr) return kErrParam;
  // The caller gets a clone because DH_SetDataRef and DH_Close dispose the handler's own handle.
  return CloneHandle(g->url, out);
}

// The text of a handle up to its NUL or end, without blanks at either end.
std::string_view TrimmedText(Handle h) {
  // The returned view points into the handle's memory, so it holds only as long as the handle
  // isn't moved, resized or disposed.
  if (h == nullptr) return {};
  const size_t size = HostHandleSize(h);
  const void* nul = std::memchr(*h, 0, size);
  std::string_view t(*h, nul != nullptr ? size_t(static_cast<const char*>(nul) - *h) : size);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

ComponentResult DH_CompareDataRef(StrmURLDataHandler* g, Handle h, uint8_t* equal) {
  if (equal == nullptr) return kErrParam;
  *equal = 0;
  if (g->url == nullptr) return kErrParam;
  // Both texts are cut at their NUL and trimmed, so data behind the NUL plays no part. Two empty
  // texts do not count as equal, and the sizes must match first because the comparison uses one
  // length for both.
  const std::string_view a = TrimmedText(h), b = TrimmedText(g->url);
  *equal = !a.empty() && a.size() == b.size() && HostCompareText(a.data(), b.data(), int32_t(a.size()));
  return 0;
}

// No request can be waiting here, since DH_ScheduleData completes each one before it returns.
ComponentResult DH_FinishData(StrmURLDataHandler*, uintptr_t, uintptr_t) { return kErrEndOfData; }

// The 32-bit size (the URL text is far below 2 GiB).
ComponentResult DH_GetFileSize(StrmURLDataHandler* g, int32_t* out) {
  if (out == nullptr || g->url == nullptr) return kErrParam;
  *out = int32_t(std::min<size_t>(URLSize(g), INT32_MAX));
  return 0;
}

ComponentResult DH_CanUseDataRef(StrmURLDataHandler*, Handle h, uint32_t* flags) {
  if (flags == nullptr) return kErrParam;
  *flags = 0;
  Handle copy = nullptr;
  // This is the same test that DH_SetDataRef makes, with the copy thrown away. The flags stay 0
  // when the reference is refused.
  if (LMSErr err = AcceptedCopy(h, &copy); err != kErrNone) return err;
  LMSDisposeHandle(copy);
  *flags = kDataHCanRead;
  return 0;
}

// Works in two modes. With kDataHMovieIntoGiven the caller's movie is filled and is never disposed
// here; otherwise a new movie is created, and disposed again if the import fails. Once the
// importer is open, a failure leaves *movie at the given movie or null, never at a half-built one.
ComponentResult DH_GetMovieWithFlags(StrmURLDataHandler* g, HostMovie* movie, int16_t* resID, uint32_t flags) {
  if (g->url == nullptr || movie == nullptr) return kErrParam;
  if (resID != nullptr) *resID = 0;
  const bool into = (flags & kDataHMovieIntoGiven) != 0;
  if (into && *movie == nullptr) return kErrParam;
  HostMovie given = into ? *movie : nullptr;
  ComponentInstance importer = 0;
  if (LMSErr err = HostOpenDefaultComponent(kMovieImporterType, kStrmURLMovieImportSubType, &importer);
      err != kErrNone)
    return err;
  HostMovie m = given;
  LMSErr err = kErrNone;
  if (!into) {
    // The "into given" bit steers this routine only, so it is removed before the flags go to movie
    // creation.
    m = HostMovieCreateEmpty(flags & ~kDataHMovieIntoGiven);
    // A null movie with no error recorded becomes a memory error, so that err is nonzero and the
    // import below is skipped.
    if (m == nullptr) err = HostMovieGetError() != kErrNone ? HostMovieGetError() : kErrMemFull;
  }
  if (err == kErrNone) {
    HostTrack track = nullptr;
    HostTimeValue duration = 0;
    uint32_t outFlags = 0;
    err = LMSErr(MovieImporterImportDataRef(importer, g->url, kDataRefTypeURL, m, nullptr, &track, 0, &duration, 1,
                                            &outFlags));
  }
  if (err == kErrNone) {
    HostMovieSetDefaultDataRef(m, g->url, kDataRefTypeURL);
    const uint8_t one = 1;
    HostUserDataSetItem(HostMovieGetUserData(m), &one, 1, kUserDataPlay, 1);
    // Bit 0 of the flags makes the movie active. DH_GetMovie passes 1, so its movies are active.
    HostMovieSetActive(m, (flags & 1) != 0);
  }
  HostCloseComponent(importer);
  if (err != kErrNone) {
    if (!into && m != nullptr) HostMovieDispose(m);
    *movie = given;
    return err;
  }
  *movie = m;
  return 0;
}

ComponentResult DH_GetMovie(StrmURLDataHandler* g, HostMovie* movie, int16_t* resID) {
  return DH_GetMovieWithFlags(g, movie, resID, 1);
}

// The name is written as a length byte followed by at most 255 characters without a NUL, so the
// destination needs 256 bytes. An empty name is an error and leaves the length at 0.
ComponentResult DH_GetFileName(StrmURLDataHandler* g, unsigned char* out) {
  if (out == nullptr) return kErrParam;
  out[0] = 0;
  if (g->url == nullptr) return kErrParam;
  char buffer[256] = {};
  char* name = nullptr;
  // The name may come back in the local buffer or in a block of its own. Comparing the pointers
  // tells which, and a separate block must be disposed on each way out.
  const LMSErr err = URLFileName(*g->url, uint32_t(URLSize(g)), 255, buffer, &name);
  if (err != kErrNone || name == nullptr) return err != kErrNone ? err : kErrParam;
  const size_t n = std::min<size_t>(std::strlen(name), 255);
  if (n == 0) {
    if (name != buffer) LMSDisposePtr(name);
    return kErrParam;
  }
  out[0] = uint8_t(n);
  std::memcpy(out + 1, name, n);
  if (name != buffer) LMSDisposePtr(name);
  return 0;
}

// Resolves a URL against the anchor's URL and keeps whatever bytes follow the NUL of the new
// reference, then sets the result as DH_SetDataRef would.
ComponentResult DH_SetDataRefWithAnchor(StrmURLDataHandler* g, Handle anchor, FourCC type, Handle h) {
  if (type != kDataRefTypeURL || anchor == nullptr || h == nullptr) return kErrParam;
  const size_t hs = HostHandleSize(h), as = HostHandleSize(anchor);
  const void* hnul = std::memchr(*h, 0, hs);
  const void* anul = std::memchr(*anchor, 0, as);
  // Both texts are passed on as plain C strings, so each must have its NUL inside its handle.
  if (hnul == nullptr || anul == nullptr) return kErrParam;
  char* resolved = nullptr;
  if (!URLResolve(*anchor, *h, &resolved) || resolved == nullptr) return kErrParam;
  const size_t head = std::strlen(resolved) + 1;
  // For a reference of the 4 bytes "b", NUL, "X", "Y", the tail starts at 2 and its 2 bytes are
  // placed after the resolved URL and its NUL.
  const size_t tailAt = size_t(static_cast<const char*>(hnul) - *h) + 1;
  LMSErr err = kErrNone;
  Handle combined = LMSNewHandle(uint32_t(head + (hs - tailAt)), 0, &err);
  if (combined == nullptr) {
    LMSDisposePtr(resolved);
    return kErrMemFull;
  }
  std::memcpy(*combined, resolved, head);
  if (hs > tailAt) std::memcpy(*combined + head, *h + tailAt, hs - tailAt);
  LMSDisposePtr(resolved);
  // DH_SetDataRef keeps a trimmed copy, not this handle, so the handle is disposed whatever the
  // result.
  const ComponentResult r = DH_SetDataRef(g, combined);
  LMSDisposeHandle(combined);
  return r;
}

ComponentResult DH_GetInfoFlags(StrmURLDataHandler*, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = 1;
  return 0;
}

ComponentResult DH_GetDataRefAsType(StrmURLDataHandler* g, FourCC type, Handle* out) {
  if (type != kDataRefTypeURL) return kErrParam;
  return DH_GetDataRef(g, out);
}

// Nothing is ever left to do between calls, so a manager that is handed over is told to stop
// idling.
ComponentResult DH_SetIdleManager(StrmURLDataHandler*, HostIdleManager m) {
  if (m != nullptr) HostIdleManagerStopIdling(m);
  return 0;
}

#define ROUTINE(fn) RoutineEntry<&fn>(RoutineLayout<&fn>())

// Opening and closing for read and the task call share DH_Nothing: the text is in memory as soon
// as a reference is set.
constexpr auto kRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, ROUTINE(DH_Open)},
      SelectorRow{kComponentCloseSelect, ROUTINE(DH_Close)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, ROUTINE(DH_Version)},
      SelectorRow{kComponentTargetSelect, ROUTINE(DH_Target)},
      SelectorRow{kDataHGetDataSelect, ROUTINE(DH_GetData)},
      SelectorRow{kDataHOpenForReadSelect, ROUTINE(DH_Nothing)},
      SelectorRow{kDataHCloseForReadSelect, ROUTINE(DH_Nothing)},
      SelectorRow{kDataHSetDataRefSelect, ROUTINE(DH_SetDataRef)},
      SelectorRow{kDataHGetDataRefSelect, ROUTINE(DH_GetDataRef)},
      SelectorRow{kDataHCompareDataRefSelect, ROUTINE(DH_CompareDataRef)},
      SelectorRow{kDataHTaskSelect, ROUTINE(DH_Nothing)},
      SelectorRow{kDataHScheduleDataSelect, ROUTINE(DH_ScheduleData)},
      SelectorRow{kDataHFinishDataSelect, ROUTINE(DH_FinishData)},
      SelectorRow{kDataHGetFileSizeSelect, ROUTINE(DH_GetFileSize)},
      SelectorRow{kDataHCanUseDataRefSelect, ROUTINE(DH_CanUseDataRef)},
      SelectorRow{kDataHGetMovieSelect, ROUTINE(DH_GetMovie)},
      SelectorRow{kDataHGetFileNameSelect, ROUTINE(DH_GetFileName)},
      SelectorRow{kDataHSetDataRefWithAnchorSelect, ROUTINE(DH_SetDataRefWithAnchor)},
      SelectorRow{kDataHGetInfoFlagsSelect, ROUTINE(DH_GetInfoFlags)},
      SelectorRow{kDataHGetDataRefAsTypeSelect, ROUTINE(DH_GetDataRefAsType)},
      SelectorRow{kDataHGetMovieWithFlagsSelect, ROUTINE(DH_GetMovieWithFlags)},
      SelectorRow{kDataHSetIdleManagerSelect, ROUTINE(DH_SetIdleManager)},
  };
};
constexpr auto kTable = MakeSelectorTable<6>(kRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult StrmURLDataHandler_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kTable.view(), ComponentKind::Base, params, storage);
}

// Presentation views: creation and disposal, attached presentations,
// flags, geometry and the offscreen decision. Drawing, status and errors
// are in core/view_status.cpp.
#include "core/presenter.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/offscreen_state.h"
#include "core/prefs.h"
#include "core/string_utils.h"

namespace {

constexpr uint32_t kFirstFrameSequence = 9999;
constexpr FourCC kIomd = FCC("iomd");
constexpr FourCC kFlvd = FCC("flvd");

// The presentation core's side; views run on one thread, so the link is
// installed once before views are used.
LMSPresentationLink gLink{};

// A link member that is not installed is skipped, so views also work with no presentation core
// attached; the same holds for the other calls through gLink.
void TellView(uint32_t presentation, uint32_t view) {
  if (gLink.setView != nullptr) gLink.setView(presentation, view);
}

void SetTakesParams(uint32_t presentation, bool takes) {
  if (gLink.setTakesViewParams != nullptr) gLink.setTakesViewParams(presentation, takes);
}

// Indexes run from 1 to attached.count. The id starts at 0, so a fetch that writes nothing gives
// 0.
uint32_t AttachedAt(const LMSPresenterRecord* v, uint32_t index) {
  uint32_t id = 0;
  DynArray_GetElement(&v->attached, index, &id);
  return id;
}

// The view owns its edit list handle. Clearing the pointer keeps a second call, or FreeRecord
// later, from freeing the same handle again.
void ForgetEditList(LMSPresenterRecord* v) {
  if (v->editList != nullptr) HostFreeHandle(v->editList);
  v->editList = nullptr;
}

void FreeImageDescription(LMSPresenterRecord* v) {
  if (v->imageDescription != nullptr) HostFreeHandle(reinterpret_cast<Handle>(v->imageDescription));
  v->imageDescription = nullptr;
}

int16_t Round(Fixed f) { return HostFixedRound(f); }

// {0, 0, height, width} (rounded) mapped through the matrix.
void ComputeViewRect(LMSPresenterRecord* v) {
  // The rectangle is in top, left, bottom, right order. A 320 x 240 view whose matrix only moves
  // by (10, 20) starts as {0, 0, 240, 320} and ends as {20, 10, 260, 330}. Whoever changes width,
  // height or matrix must run this before PortSetUp, which tests the result.
  HostRect r{0, 0, Round(v->params.height), Round(v->params.width)};
  HostTransformRect(&v->params.matrix, &r);
  v->viewRect = r;
}

int16_t RectHeight(const HostRect& r) { return int16_t(r.bottom - r.top); }
int16_t RectWidth(const HostRect& r) { return int16_t(r.right - r.left); }

// The offscreen's size and matrix, and the wait movie's matrix.
void SetMatrices(LMSPresenterRecord* v) {
  // Without an offscreen the movie draws straight into the destination, so it takes the view
  // matrix as it is.
  if (v->offscreen == nullptr) {
    LMSWaitMovie_SetMatrix(&v->waitMovie, &v->params.matrix);
    return;
  }
  const HostRect& vr = v->viewRect;
  // The offscreen covers just the view rectangle, with its own origin at 0, 0. Multiplying by
  // kFixed1 turns whole pixels into Fixed, so {20, 10, 260, 330} asks for 320 by 240.
  OffscreenState_SetSize(v->offscreen, Fixed(RectWidth(vr)) * kFixed1, Fixed(RectHeight(vr)) * kFixed1, nullptr);
  const HostRect origin{0, 0, RectHeight(vr), RectWidth(vr)};
  HostMatrix toView;
  // Maps the offscreen back to its place in the view: {0, 0, 240, 320} onto {20, 10, 260, 330} in
  // the same example.
  HostRectMatrix(&toView, &origin, &vr);
  OffscreenState_SetMatrix(v->offscreen, &toView);
  HostMatrix toOrigin;
  HostSetIdentityMatrix(&toOrigin);
  // The movie must land inside the offscreen, not at its place in the port. With a view at left
  // 10, top 20, the view matrix takes the movie's corner to (10, 20) and this shift of (-10, -20)
  // brings it back to (0, 0).
  HostTranslateMatrix(&toOrigin, -Fixed(vr.left) * kFixed1, -Fixed(vr.top) * kFixed1);
  HostConcatMatrix(&v->params.matrix, &toOrigin);  // the view matrix, then onto the origin
  LMSWaitMovie_SetMatrix(&v->waitMovie, &toOrigin);
}

// The wait movie draws to the draw target, or to the port and device with
// the view's clip.
void WaitMovieToPort(LMSPresenterRecord* v) {
  if (v->drawTarget != nullptr) {
    LMSWaitMovie_SetDrawTarget(&v->waitMovie, v->drawTarget);
  } else {
    LMSWaitMovie_SetPort(&v->waitMovie, v->params.port, v->params.device);
    LMSWaitMovie_SetClip(&v->waitMovie, v->params.clip);
  }
}

// Drops the offscreen and points the wait movie back at the real destination. It does nothing when
// there is no offscreen, so callers need not check first.
void DisposeOffscreen(LMSPresenterRecord* v) {
  if (v->offscreen == nullptr) return;
  OffscreenState_Dispose(v->offscreen);
  // Cleared before SetMatrices runs, because that routine chooses between offscreen and direct
  // drawing by this pointer. The world and pixel map came from the offscreen and must not outlive
  // it.
  v->offscreen = nullptr;
  v->offscreenWorld = nullptr;
  v->offscreenPixMap = nullptr;
  WaitMovieToPort(v);
  SetMatrices(v);
  FreeImageDescription(v);
}

// Works out whether the view should draw through an offscreen, and drops an existing one if not.
// It never creates one: LMSPresenterPrepareOffscreen does that when it is next needed. Run it
// after any change to the flags, the graphics mode or the draw-complete procedure.
void DecideOffscreen(LMSPresenterRecord* v) {
  bool on;
  if (v->drawComplete.proc != nullptr) {
    on = true;
  } else {
    // The dither bit is masked off, so a dithered srcCopy is judged as plain srcCopy.
    const uint16_t m = v->params.graphicsMode & uint16_t(~kModeDitherBit);
    const bool noStatus = (v->flags & kPresenterNoStatus) != 0;
    const bool noWait = (v->flags & kPresenterNoWaitMovie) != 0;
    // For srcCopy and srcOr either flag alone turns the offscreen off; for other modes it takes
    // both. With only kPresenterNoStatus set, srcCopy gives off, while another mode gives on.
    on = (m == kModeSrcCopy || m == kModeSrcOr) ? !(noStatus || noWait) : !(noStatus && noWait);
  }
  v->offscreenDrawing = on ? 1 : 0;
  if (!on) DisposeOffscreen(v);
}

// Pixel size of a port's pixel map (32 for one without a colour pixel map)
// and its colour table.
void PortFormat(HostPort port, int16_t* depth, HostCTabHandle* table) {
  *depth = 32;
  *table = nullptr;
  // A null port or one without a colour pixel map keeps the defaults set above: depth 32 and no
  // table.
  if (port == nullptr || !HostIsColorPort(port)) return;
  HostPixMapHandle pm = HostGetPortPixMap(port);
  if (pm == nullptr || *pm == nullptr) return;
  *depth = (*pm)->pixelSize;
  *table = (*pm)->pmTable;
}

// Tables are compared by seed, not entry by entry, so two separate tables with equal seeds match.
// A missing table matches only another missing one.
bool SameTables(HostCTabHandle a, HostCTabHandle b) {
  if (a == nullptr || b == nullptr) return a == b;
  return (*a)->ctSeed == (*b)->ctSeed;
}

// Whether an existing offscreen can stay after the port changed from
// oldPort to the view's port.
bool OffscreenStillFits(const LMSPresenterRecord* v, HostPort oldPort) {
  // PortSetUp has already stored the new port, so this compares new with old; a different port
  // always means a new offscreen.
  if (v->params.port != oldPort || v->offscreenPixMap == nullptr) return false;
  int16_t depth;
  HostCTabHandle table;
  PortFormat(v->params.port, &depth, &table);
  const HostPixMap& own = **v->offscreenPixMap;
  if (own.pixelSize != depth || !SameTables(own.pmTable, table)) return false;
  // Only the size of the view rectangle counts, not its position. Bounds of {0, 0, 240, 320} still
  // fit after the view moves from (10, 20) to (50, 50), but not after it grows to 400 wide.
  const HostRect& b = v->offscreen->bounds;
  return b.top == 0 && b.left == 0 && b.bottom == RectHeight(v->viewRect) && b.right == RectWidth(v->viewRect);
}

// After port, device, matrix, dimensions or draw target change.
void PortSetUp(LMSPresenterRecord* v, HostPort port, HostDevice device) {
  const HostPort oldPort = v->params.port;
  v->params.port = port;
  v->params.device = device;
  // Both tests are needed: a width of 0.25 is above zero as a Fixed, but rounds to an empty view
  // rectangle, and such a view counts as not visible.
  v->visible = v->params.width > 0 && v->params.height > 0 && RectHeight(v->viewRect) > 0 &&
               RectWidth(v->viewRect) > 0;
  if (!v->visible) {
    DisposeOffscreen(v);
  } else if (v->offscreenDrawing && v->offscreen != nullptr && !OffscreenStillFits(v, oldPort)) {
    DisposeOffscreen(v);
  }
  // With an offscreen still in place the wait movie keeps its present destination; only a view
  // drawing directly is pointed at the new one here.
  if (v->offscreen == nullptr) {
    if (v->drawTarget != nullptr) {
      LMSWaitMovie_SetDrawTarget(&v->waitMovie, v->drawTarget);
    } else {
      LMSWaitMovie_SetPort(&v->waitMovie, port, device);
    }
  }
}

// The movie shows only if both the preference read at creation and the view's flag allow it, so
// clearing kPresenterNoWaitMovie does not override the preference.
LMSErr ShowOrHideWaitMovie(LMSPresenterRecord* v) {
  if (v->waitMovieEnabled && (v->flags & kPresenterNoWaitMovie) == 0) return LMSWaitMovie_Show(&v->waitMovie);
  return LMSWaitMovie_Hide(&v->waitMovie);
}

// Changes only the flag bits in mask, then carries out the effects of those bits. The result is
// that of showing or hiding the wait movie; other steps do not report errors.
LMSErr ApplyFlags(LMSPresenterRecord* v, uint32_t value, uint32_t mask) {
  // With flags 0x5, value 0x2 and mask 0x3, bit 0x4 is kept and the low two bits become 0x2,
  // giving 0x6.
  v->flags = (v->flags & ~mask) | (value & mask);
  LMSErr result = kErrNone;
  // Works in one direction: a set bit sends 1 to the movie, a clear bit sends nothing.
  if (value & kPresenterIomdOn) {
    const uint8_t on = 1;
    LMSWaitMovie_SetInfo(&v->waitMovie, kIomd, &on);
  }
  if (mask & kPresenterNoWaitMovie) result = ShowOrHideWaitMovie(v);
  if (mask & kPresenterKeepOwnParams) {
    // The sense is inverted: a view that keeps its own parameters tells its presentations not to
    // take the view's.
    const bool takes = (v->flags & kPresenterKeepOwnParams) == 0;
    for (uint32_t i = 1; i <= v->attached.count; ++i) SetTakesParams(AttachedAt(v, i), takes);
  }
  if (mask & kPresenterFlvd) {
    const uint8_t bit = (v->flags & kPresenterFlvd) != 0 ? 1 : 0;
    LMSWaitMovie_SetInfo(&v->waitMovie, kFlvd, &bit);
    if (v->offscreen != nullptr) OffscreenState_SetFlags(v->offscreen, v->flags & kPresenterFlvd, kPresenterFlvd);
  }
  // Last, since the decision reads the flags just stored.
  DecideOffscreen(v);
  return result;
}

void Unlink(LMSPresenterRecord* v) {
  // Walks the links rather than the records, so removing the head needs no special case. A record
  // that is not listed leaves the list as it was.
  for (LMSPresenterRecord** p = LMSGetPresenterList(); *p != nullptr; p = &(*p)->next) {
    if (*p == v) {
      *p = v->next;
      return;
    }
  }
}

// Releases what the record holds, then the record itself. It also serves a half-built record from
// LMSNewPresenter: the two ready bytes tell whether the list and the wait movie were set up. It
// does not unlink, so a listed record must go through Unlink first.
void FreeRecord(LMSPresenterRecord* v) {
  if (v->drawTarget != nullptr) HostPNRelease(v->drawTarget);
  v->drawTarget = nullptr;
  MediaParams_Dispose(&v->params);
  if (v->listReady) DynArray_Dispose(&v->attached);
  if (v->waitMovieReady) LMSWaitMovie_Dispose(&v->waitMovie);
  if (v->offscreen != nullptr) OffscreenState_Dispose(v->offscreen);
  FreeImageDescription(v);
  ForgetEditList(v);
  LMSDisposePtr(reinterpret_cast<Ptr>(v));
}

// Gives the first match as a 1-based index; index is left untouched when nothing matches.
bool FindAttached(const LMSPresenterRecord* v, uint32_t presentation, uint32_t* index) {
  for (uint32_t i = 1; i <= v->attached.count; ++i) {
    if (AttachedAt(v, i) == presentation) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Whether the link's question answers true for any attached presentation.
bool AnyAttached(const LMSPresenterRecord* v, bool (*question)(uint32_t)) {
  if (question == nullptr) return false;
  for (uint32_t i = 1; i <= v->attached.count; ++i)
    if (question(AttachedAt(v, i))) return true;
  return false;
}

}  // namespace

// The link is copied, so the caller's struct need not live on. Passing null empties it, and later
// calls to the presentations are skipped.
void LMSPresenterSetPresentationLink(const LMSPresentationLink* link) {
  gLink = link != nullptr ? *link : LMSPresentationLink{};
}

// A linear search by id; null for an id that is not listed, including that of a disposed view. The
// public routines start here, so a stale id ends in their early return.
LMSPresenterRecord* LMSPresenterFind(uint32_t view) {
  for (LMSPresenterRecord* v = *LMSGetPresenterList(); v != nullptr; v = v->next)
    if (v->id == view) return v;
  return nullptr;
}

// Creates the offscreen on demand. It returns at once if none is wanted, one exists already, or
// the view is not visible, so it can be called before each use.
void LMSPresenterPrepareOffscreen(LMSPresenterRecord* v) {
  if (!v->offscreenDrawing || v->offscreen != nullptr || !v->visible) return;
  LMSErr err = OffscreenState_New(&v->offscreen);
  if (err == kErrNone) {
    OffscreenState_SetPort(v->offscreen, v->params.port, v->params.device);
    // The size has to be set before the world is asked for below.
    SetMatrices(v);
    err = OffscreenState_GetWorld(v->offscreen, &v->offscreenWorld, &v->offscreenPixMap);
  }
  if (err != kErrNone) {
    DisposeOffscreen(v);
    // Stops later calls from trying again and makes the view draw directly. The next
    // DecideOffscreen may turn it back on.
    v->offscreenDrawing = 0;
    return;
  }
  if (v->drawTarget != nullptr) {
    LMSWaitMovie_SetDrawTarget(&v->waitMovie, v->drawTarget);
  } else {
    LMSWaitMovie_SetPort(&v->waitMovie, v->offscreenWorld, nullptr);
    OffscreenState_SetClip(v->offscreen, v->params.clip);
    OffscreenState_SetGraphicsMode(v->offscreen, int16_t(v->params.graphicsMode), &v->params.opColor);
    OffscreenState_SetFlags(v->offscreen, v->flags & kPresenterFlvd, kPresenterFlvd);
    OffscreenState_Clear(v->offscreen);
  }
  // Without a draw target the offscreen now holds the view's clip, so the movie's own is dropped;
  // WaitMovieToPort gives it back when the offscreen goes.
  LMSWaitMovie_SetClip(&v->waitMovie, nullptr);
  FreeImageDescription(v);
}

// Builds the record fully before linking it, so a failure never leaves a partial view in the list.
// The cleared allocation leaves visible at 0, so no offscreen is made until PortSetUp has run
// through one of the setters.
LMSErr LMSNewPresenter(uint32_t flags, uint32_t* outID) {
  if (outID != nullptr) *outID = 0;
  LMSErr err = kErrNone;
  auto* v = reinterpret_cast<LMSPresenterRecord*>(LMSNewPtr(sizeof(LMSPresenterRecord), kLMSAllocClear, &err));
  if (v == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  // Must come before the first failure exit, since FreeRecord disposes these parameters.
  LMSInitMediaParams(&v->params);
  v->id = LMSNewUniqueID();
  err = DynArray_Init(&v->attached, sizeof(uint32_t), kDynArrayAllocateNow);
  if (err != kErrNone) {
    FreeRecord(v);
    return err;
  }
  v->listReady = 1;
  LMSWaitMovie_Init(&v->waitMovie);
  v->waitMovieReady = 1;
  v->waitMovieEnabled = HasBooleanPref("lms_dont_show_wait_movie") ? 0 : 1;
  ComputeViewRect(v);
  // A full mask runs the branch for each flag, which sets the movie's first shown or hidden state.
  // It needs waitMovieEnabled, set just above.
  ApplyFlags(v, flags, 0xFFFFFFFFu);
  LMSPresenterRecord** list = LMSGetPresenterList();
  v->next = *list;
  *list = v;
  v->frameSequence = kFirstFrameSequence;
  if (outID != nullptr) *outID = v->id;
  return kErrNone;
}

// An unknown id counts as success, so disposing twice does no harm. Attached presentations are not
// told; LMSPresenterRemoveAllPresentations does that.
LMSErr LMSDisposePresenter(uint32_t view) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrNone;
  Unlink(v);
  FreeRecord(v);
  return kErrNone;
}

// Attaches a presentation and links it back to the view. Duplicates are not looked for: an id
// added twice is listed twice, and removal takes out the first entry only.
LMSErr LMSPresenterAddPresentation(uint32_t view, uint32_t presentation) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // The first presentation starts from a clean slate, so status, error and redraw state left by an
  // earlier one does not carry over.
  if (v->attached.count == 0) {
    v->redraw = 0;
    v->statusText1[0] = 0;
    v->errorCode = 0;
    v->errorText[0] = 0;
    v->hasVisual = 0;
    v->running = 0;
    ShowOrHideWaitMovie(v);
  }
  TellView(presentation, view);
  SetTakesParams(presentation, (v->flags & kPresenterKeepOwnParams) == 0);
  const LMSErr err = DynArray_Append(&v->attached, &presentation);
  if (err != kErrNone) return err;
  ForgetEditList(v);
  // The view takes over the handle and frees it later. It holds a single edit list, so the last
  // presentation added decides it.
  if (gLink.copyEditList != nullptr) v->editList = gLink.copyEditList(presentation);
  // Asked after the append, so the answers include the new presentation.
  v->hasVisual = AnyAttached(v, gLink.hasVisual);
  v->running = AnyAttached(v, gLink.isRunning);
  return kErrNone;
}

// Takes the presentation off the list without calling back to it, unlike
// LMSPresenterRemovePresentation. The edit list goes even if the presentation was not attached.
LMSErr LMSPresenterDetachPresentation(uint32_t view, uint32_t presentation) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  uint32_t index = 0;
  if (FindAttached(v, presentation, &index)) DynArray_Remove(&v->attached, index);
  ForgetEditList(v);
  return kErrNone;
}

LMSErr LMSPresenterRemovePresentation(uint32_t view, uint32_t presentation) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrNone;
  uint32_t index = 0;
  const bool attached = FindAttached(v, presentation, &index);
  if (attached) DynArray_Remove(&v->attached, index);
  ForgetEditList(v);
  // Told last, once the view's own state is settled and v is no longer needed. View 0 stands for
  // none.
  if (attached) TellView(presentation, 0);
  return kErrNone;
}

LMSErr LMSPresenterRemoveAllPresentations(uint32_t view) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrNone;
  for (uint32_t i = 1; i <= v->attached.count; ++i) TellView(AttachedAt(v, i), 0);
  DynArray_Clear(&v->attached);
  ForgetEditList(v);
  return kErrNone;
}

LMSErr LMSPresenterGetIndexedPresentation(uint32_t view, uint32_t index, uint32_t* outID) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // Valid indexes are 1 to count; 0 is refused too.
  if (index < 1 || index > v->attached.count) return kErrStreamBadData;
  if (outID != nullptr) *outID = AttachedAt(v, index);
  return kErrNone;
}

uint32_t LMSPresenterCountPresentations(uint32_t view) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  return v == nullptr ? 0 : v->attached.count;
}

LMSErr LMSPresenterInvalidate(uint32_t view, HostRgnHandle region) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  v->redraw = 1;
  // Before the movie is invalidated, so that it already draws to the offscreen if one is wanted.
  LMSPresenterPrepareOffscreen(v);
  return LMSWaitMovie_Invalidate(&v->waitMovie, region);
}

LMSErr LMSPresenterSetFlags(uint32_t view, uint32_t value, uint32_t mask) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  return ApplyFlags(v, value, mask);
}

LMSErr LMSPresenterGetFlags(uint32_t view, uint32_t* outFlags) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  if (outFlags != nullptr) *outFlags = v->flags;
  return kErrNone;
}

LMSErr LMSPresenterSetInfo(uint32_t view, FourCC selector, void* data) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // Any other selector is refused before data is looked at, so it gives kErrStreamUnsupported even
  // with null data.
  if (selector != kIomd) return kErrStreamUnsupported;
  if (data == nullptr) return kErrParam;
  return LMSWaitMovie_SetInfo(&v->waitMovie, kIomd, data);
}

LMSErr LMSPresenterSetGraphicsPort(uint32_t view, HostPort port, HostDevice device) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // A null port means the current one; its device then replaces the device passed in.
  if (port == nullptr) HostGetGWorld(&port, &device);
  PortSetUp(v, port, device);
  return kErrNone;
}

LMSErr LMSPresenterGetGraphicsPort(uint32_t view, HostPort* outPort, HostDevice* outDevice) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  if (outPort != nullptr) *outPort = v->params.port;
  if (outDevice != nullptr) *outDevice = v->params.device;
  return kErrNone;
}

LMSErr LMSPresenterSetClip(uint32_t view, HostRgnHandle clip) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // The view keeps its own copy, so the caller still owns the region passed in.
  const LMSErr err = AssignRegionCopy(clip, &v->params.clip);
  if (err != kErrNone) return err;
  // With a draw-complete procedure the clip is only stored. Otherwise it goes to whichever draws
  // to the destination: the offscreen if there is one, else the wait movie.
  if (v->drawComplete.proc == nullptr) {
    if (v->offscreen != nullptr) return OffscreenState_SetClip(v->offscreen, v->params.clip);
    return LMSWaitMovie_SetClip(&v->waitMovie, v->params.clip);
  }
  return kErrNone;
}

// A view without a clip gives an empty region.
LMSErr LMSPresenterGetClip(uint32_t view, HostRgnHandle* inOutRegion) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  if (inOutRegion == nullptr) return kErrParam;
  // The caller may pass a region to be filled or a null one to have it made; either way the caller
  // owns it afterwards.
  if (*inOutRegion == nullptr) *inOutRegion = HostNewRegion();
  if (*inOutRegion == nullptr) return kErrMemFull;
  if (v->params.clip != nullptr) {
    HostCopyRegion(v->params.clip, *inOutRegion);
  } else {
    HostRectRegion(*inOutRegion, nullptr);
  }
  return kErrNone;
}

LMSErr LMSPresenterSetMatrix(uint32_t view, const HostMatrix* matrix) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr || matrix == nullptr) return kErrParam;
  HostCopyMatrix(matrix, &v->params.matrix);
  // The order matters: PortSetUp tests the new rectangle and may drop the offscreen, and
  // SetMatrices then picks its branch by whether one is left.
  ComputeViewRect(v);
  PortSetUp(v, v->params.port, v->params.device);
  SetMatrices(v);
  return kErrNone;
}

LMSErr LMSPresenterGetMatrix(uint32_t view, HostMatrix* outMatrix) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  if (outMatrix != nullptr) HostCopyMatrix(&v->params.matrix, outMatrix);
  return kErrNone;
}

LMSErr LMSPresenterSetDimensions(uint32_t view, Fixed width, Fixed height) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  v->params.width = width;
  v->params.height = height;
  LMSWaitMovie_SetDimensions(&v->waitMovie, width, height);
  // Before PortSetUp, which judges visibility and offscreen fit by the rectangle. A width of 0
  // makes the view invisible and drops its offscreen.
  ComputeViewRect(v);
  PortSetUp(v, v->params.port, v->params.device);
  return kErrNone;
}

LMSErr LMSPresenterGetDimensions(uint32_t view, Fixed* outWidth, Fixed* outHeight) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  if (outWidth != nullptr) *outWidth = v->params.width;
  if (outHeight != nullptr) *outHeight = v->params.height;
  return kErrNone;
}

LMSErr LMSPresenterSetVolumes(uint32_t view, int16_t left, int16_t right) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrNone;
  v->params.leftLevel = left;
  v->params.rightLevel = right;
  LMSWaitMovie_SetVolumes(&v->waitMovie, left, right);
  return kErrNone;
}

LMSErr LMSPresenterGetVolumes(uint32_t view, int16_t* outLeft, int16_t* outRight) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  if (outLeft != nullptr) *outLeft = v->params.leftLevel;
  if (outRight != nullptr) *outRight = v->params.rightLevel;
  return kErrNone;
}

LMSErr LMSPresenterGetWaitMoviePicture(uint32_t view, HostPicHandle* outPicture) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr || outPicture == nullptr) return kErrParam;
  // Run first so that the movie has its proper destination and matrix when the picture is taken.
  LMSPresenterPrepareOffscreen(v);
  return LMSWaitMovie_GetPicture(&v->waitMovie, outPicture);
}

LMSErr LMSPresenterSetGraphicsMode(uint32_t view, int16_t mode, const HostRGBColor* color) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  v->params.graphicsMode = uint16_t(mode);
  // A null colour keeps the one set before.
  if (color != nullptr) v->params.opColor = *color;
  if (v->offscreen != nullptr) OffscreenState_SetGraphicsMode(v->offscreen, mode, &v->params.opColor);
  // The mode takes part in the decision, so a change to srcCopy can drop the offscreen and a
  // change away from it can allow one.
  DecideOffscreen(v);
  return kErrNone;
}

LMSErr LMSPresenterGetGraphicsMode(uint32_t view, int16_t* outMode, HostRGBColor* outColor) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  if (outMode != nullptr) *outMode = int16_t(v->params.graphicsMode);
  if (outColor != nullptr) *outColor = v->params.opColor;
  return kErrNone;
}

LMSErr LMSPresenterSetDrawCompleteProc(uint32_t view, const LMSPresenterDrawComplete* proc) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // The procedure block is copied; null clears it. While one is set, DecideOffscreen asks for an
  // offscreen whatever the flags and mode.
  v->drawComplete = proc != nullptr ? *proc : LMSPresenterDrawComplete{};
  DecideOffscreen(v);
  return kErrNone;
}

LMSErr LMSPresenterSetDrawTarget(uint32_t view, HostVisualContext target) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // Setting the same target again must stop here: the release below could otherwise drop the last
  // reference before the retain.
  if (target == v->drawTarget) return kErrNone;
  if (v->drawTarget != nullptr) HostPNRelease(v->drawTarget);
  v->drawTarget = target != nullptr ? HostPNRetain(target) : nullptr;
  // The port stays the same, so a fitting offscreen is kept. Without one, the wait movie is
  // pointed at the new target, or back at the port if it is null.
  PortSetUp(v, v->params.port, v->params.device);
  return kErrNone;
}

// Makes a view with one presentation already attached. Unlike LMSPresenterAddPresentation it makes
// no calls through the link: the presentation is not told, the edit list comes from the caller,
// and hasVisual stays 0 until LMSPresenterUpdateVisual asks. A failure disposes the new view and
// leaves *outID at 0.
LMSErr LMSNewPresenterWithPresentation(uint32_t presentation, Handle editList, uint32_t flags, uint32_t* outID) {
  if (outID != nullptr) *outID = 0;
  uint32_t id = 0;
  LMSErr err = LMSNewPresenter(flags, &id);
  if (err != kErrNone) return err;
  LMSPresenterRecord* v = LMSPresenterFind(id);
  err = DynArray_Append(&v->attached, &presentation);
  if (err == kErrNone) err = LMSPresenterSetEditList(id, editList);
  if (err != kErrNone) {
    LMSDisposePresenter(id);
    return err;
  }
  if (outID != nullptr) *outID = id;
  return kErrNone;
}

LMSErr LMSPresenterSetEditList(uint32_t view, Handle editList) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // The old list goes first, so a null argument just clears it, and a failed copy leaves the view
  // with none.
  ForgetEditList(v);
  if (editList == nullptr) return kErrNone;
  Handle copy = nullptr;
  const LMSErr err = HostDuplicateHandle(editList, &copy);
  if (err != kErrNone) return err;
  v->editList = copy;
  return kErrNone;
}

LMSErr LMSPresenterPrepareWaitMovie(uint32_t view) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // A view that wants no wait movie counts as prepared, so this is not an error.
  if (v->flags & kPresenterNoWaitMovie) return kErrNone;
  return LMSWaitMovie_Play(&v->waitMovie);
}

// Asks all attached presentations again, for when one has gained or lost its visual part since it
// was added.
LMSErr LMSPresenterUpdateVisual(uint32_t view) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  v->hasVisual = AnyAttached(v, gLink.hasVisual);
  return kErrNone;
}

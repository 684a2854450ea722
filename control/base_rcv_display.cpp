/*
 * Places and draws the streams of a conductor that drives stream handlers itself, sets up their
 * sound, and in the other mode passes the same calls on to its child conductors. Configuring a
 * handler reads its display properties from the target, maps the union of the visual streams onto
 * the presentation box and then gives the handler its drawing place. Relayout decides whether
 * handlers draw straight to the caller's port or into one offscreen, and idling follows that
 * choice. The globals carry the state between these steps: media settings, stream list, bounds,
 * layer list, offscreen and background flag. Calls that leave this code may change the stream
 * list, so loops work from copied ids and look the records up again.
 */
#include "control/base_rcv_display.h"

#include <cstring>

#include "control/sh_calls.h"
#include "core/host_calls.h"

namespace {

using G = BaseRcvConductorGlobals;
using R = BaseRcvStreamRecord;

// A flag on top of a transfer mode; ErasingMode strips it before comparing, so a mode counts the
// same with or without it.
constexpr uint16_t kCompositeMode = 0x40;
constexpr HostRGBColor kCompositeColor{0x8000, 0x8000, 0x8000};
constexpr uint32_t kCompositeIdleFlags = 0x848;
constexpr uint32_t kTrackFlagInLayout = 0x1;
// Room for a record whose layout is not known here; it is carried from the target to the handler
// as plain bytes.
constexpr size_t kVolumeRecordRoom = 64;

// The world current on entry comes back on leaving.
class SavedWorld {
 public:
  // The world is captured at construction, so an instance must be declared before HostSetGWorld
  // and its scope must end where the caller's world is needed again.
  SavedWorld() { HostGetGWorld(&port_, &device_); }
  ~SavedWorld() { HostSetGWorld(port_, device_); }
  SavedWorld(const SavedWorld&) = delete;
  SavedWorld& operator=(const SavedWorld&) = delete;

 private:
  HostPort port_ = nullptr;
  HostDevice device_ = nullptr;
};

// A region that frees itself.
class Region {
 public:
  // The allocation can fail, so users test get() for null before handing the region to a drawing
  // call.
  Region() : rgn_(HostNewRegion()) {}
  ~Region() {
    if (rgn_ != nullptr) HostFreeRegion(rgn_);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  HostRgnHandle get() const { return rgn_; }
  HostRgnHandle release() {
    HostRgnHandle r = rgn_;
    rgn_ = nullptr;
    return r;
  }

 private:
  HostRgnHandle rgn_;
};

// HostRect runs top, left, bottom, right, so height comes before width: a stream 320 wide and 240
// high gives {0, 0, 240, 320}.
HostRect OwnRect(const R* r) {
  return HostRect{0, 0, BaseRcvDisplay_Extent(r->height), BaseRcvDisplay_Extent(r->width)};
}
HostRect PresentationRect(const G* g) {
  return HostRect{0, 0, BaseRcvDisplay_Extent(g->media.height), BaseRcvDisplay_Extent(g->media.width)};
}
// A stream whose track flags the target did not answer counts as part of the layout; only flags
// that were read, with bit 0 clear, take it out.
bool TakesPart(const R* r) { return r->hasTrackFlags == 0 || (r->trackFlags & kTrackFlagInLayout) != 0; }
bool SameRect(const HostRect& a, const HostRect& b) {
  return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}
// Tells whether a mode replaces what lies under it. The result decides two things: whether a
// stream is opaque, and whether the uncovered background gets erased.
bool ErasingMode(uint16_t mode) {
  const uint16_t base = uint16_t(mode & ~kCompositeMode);
  return base == kModeSrcCopy || base == kModeSrcOr;
}
// Both conditions matter: Relayout creates the offscreen before it sets the flag, and clears the
// flag while the offscreen still exists, so handlers can be moved in between.
bool Compositing(const G* g) { return g->compositing != 0 && g->offscreen != nullptr; }

HostRect Transformed(const HostMatrix& m, HostRect r) {
  HostTransformRect(&m, &r);
  return r;
}

// Copies ids and handlers instead of keeping record pointers, so a caller can run handler calls in
// its loop without depending on the list staying as it was.
std::vector<BaseRcvHandlerRef> VisualHandlers(const G* g) {
  std::vector<BaseRcvHandlerRef> out;
  for (const R* r = g->streams; r; r = r->next)
    if (r->visual && r->handler != 0) out.push_back({r->streamId, r->handler});
  return out;
}

// ---- reading a stream's display properties ----------------------------------------

void ReadDisplayProperties(G* g, uint32_t streamId) {
  // The questions go to the outermost component, which may override what this conductor would
  // answer. They are all asked before a record is looked up, because no record pointer should be
  // held across them.
  const ComponentInstance target = g->h.target;
  Fixed size[2] = {0, 0};
  const bool hasSize = ConductorGetInfo(target, streamId, kBaseRcvInfoNaturalSize, size) == 0;
  HostMatrix matrix;
  const bool hasMatrix = ConductorGetInfo(target, streamId, kBaseRcvInfoMatrix, &matrix) == 0;
  uint32_t trackFlags = 0;
  const bool hasTrackFlags = ConductorGetInfo(target, streamId, kBaseRcvInfoTrackFlags, &trackFlags) == 0;
  int16_t layer = 0;
  if (ConductorGetInfo(target, streamId, kBaseRcvInfoLayer, &layer) != 0) layer = 0;
  shcall::GraphicsModeInfo mode{};
  const bool hasMode = ConductorGetInfo(target, streamId, kBaseRcvInfoGraphics, &mode) == 0;

  // The stream may have gone, or lost its handler, while the target was answering; then the
  // answers are dropped.
  R* r = BaseRcv_FindRecord(g, streamId);
  if (r == nullptr || r->handler == 0) return;
  r->hasNaturalSize = hasSize ? 1 : 0;
  r->naturalWidth = hasSize ? size[0] : 0;
  r->naturalHeight = hasSize ? size[1] : 0;
  // Without a natural size the stream is taken to be as large as the whole presentation, while
  // naturalWidth and naturalHeight stay 0 to show that nothing was answered.
  r->width = hasSize ? size[0] : g->media.width;
  r->height = hasSize ? size[1] : g->media.height;
  HostSetIdentityMatrix(&r->matrix);
  r->hasMatrix = 0;
  if (hasMatrix) {
    r->matrix = matrix;
    r->hasMatrix = 1;
  }
  r->hasTrackFlags = hasTrackFlags ? 1 : 0;
  r->trackFlags = trackFlags;
  if (hasTrackFlags) StreamHandlerSetInfo(r->handler, shcall::kInfoTrackFlags, &trackFlags);
  r->layer = layer;
  // Opaque until a mode says otherwise. One visual stream with a non-erasing mode is enough for
  // Relayout to choose compositing, since what lies beneath it must be drawn first.
  r->opaque = 1;
  if (hasMode) {
    StreamHandlerSetInfo(r->handler, shcall::kInfoGraphicsMode, &mode);
    if (!ErasingMode(mode.mode)) r->opaque = 0;
  }
}

// ---- the drawing place ----------------------------------------------------------------------

void HandOutDrawingPlace(G* g, ComponentInstance h) {
  // A draw target takes precedence over both the offscreen and the caller's port; while one is
  // set, no port, mode or clip is handed out here.
  if (g->hasDrawTarget) {
    shcall::SetDrawTarget(h, g->drawTarget);
    return;
  }
  if (Compositing(g)) {
    HostGWorld world = nullptr;
    OffscreenState_GetWorld(g->offscreen, &world, nullptr);
    shcall::SetPort(h, world, nullptr);
    shcall::SetGraphicsMode(h, kCompositeMode, &kCompositeColor);
    // The caller's clip belongs to the offscreen, which applies it when the finished picture is
    // drawn. Clipping the handler as well would use it in the wrong coordinates.
    shcall::SetClip(h, nullptr);
    return;
  }
  shcall::SetPort(h, g->media.port, g->media.device);
  shcall::SetGraphicsMode(h, g->media.graphicsMode, &g->media.opColor);
  shcall::SetClip(h, g->media.clip);
}

// ---- layout ---------------------------------------------------------------------------------

// Step 1: the union of the visual streams' rectangles; true when it changed.
bool ComputeBounds(G* g) {
  bool any = false;
  HostRect u{0, 0, 0, 0};
  for (const R* r = g->streams; r; r = r->next) {
    if (!r->visual) continue;
    // A visual stream outside the layout still enters the union, as an empty rectangle at the
    // origin. With another stream at {50, 50, 150, 150} the union becomes {0, 0, 150, 150}.
    const HostRect rc = TakesPart(r) ? Transformed(r->matrix, OwnRect(r)) : HostRect{0, 0, 0, 0};
    if (!any) {
      u = rc;
    } else {
      if (rc.top < u.top) u.top = rc.top;
      if (rc.left < u.left) u.left = rc.left;
      if (rc.bottom > u.bottom) u.bottom = rc.bottom;
      if (rc.right > u.right) u.right = rc.right;
    }
    any = true;
  }
  // With no visual stream the old bounds stay in place but are marked invalid, and that counts as
  // a change only if they were valid before.
  if (!any) {
    const bool changed = g->boundsValid != 0;
    g->boundsValid = 0;
    return changed;
  }
  const bool changed = g->boundsValid == 0 || !SameRect(g->bounds, u);
  g->boundsValid = 1;
  g->bounds = u;
  return changed;
}

// Step 2: builds each display matrix from the outside in, starting with the caller's matrix, then
// the map of the bounds onto the presentation box, then the stream's own matrix. Bounds of 320 by
// 240 in a box of 640 by 480 give a map that doubles both directions. If the box or the bounds are
// empty, the matrix stays the identity.
void ComputeDisplayMatrices(G* g) {
  const HostRect box = PresentationRect(g);
  const bool usable = !HostRectIsEmpty(&box) && g->boundsValid && !HostRectIsEmpty(&g->bounds);
  std::vector<BaseRcvHandlerRef> handled;
  for (R* r = g->streams; r; r = r->next) {
    HostMatrix m;
    HostSetIdentityMatrix(&m);
    if (usable) {
      // While compositing, the caller's matrix is left out because the offscreen applies it when
      // it is drawn; including it here would transform the picture twice.
      if (!Compositing(g)) m = g->media.matrix;
      HostMatrix map;
      HostRectMatrix(&map, &g->bounds, &box);
      HostConcatMatrix(&map, &m);
      HostConcatMatrix(&r->matrix, &m);
    }
    r->displayMatrix = m;
    if (r->handler != 0) handled.push_back({r->streamId, r->handler});
  }
  // The handlers are told in a second pass, after the matrices are complete, so a handler call
  // that alters the stream list cannot disturb the walk above.
  for (const auto& ref : handled) {
    R* r = BaseRcv_FindRecord(g, ref.streamId);
    if (r == nullptr || r->handler != ref.handler) continue;
    // Copied out of the record first, so neither handler call reads a record that the other may
    // have affected.
    const Fixed w = r->width, ht = r->height;
    const HostMatrix m = r->displayMatrix;
    shcall::SetDimensions(ref.handler, w, ht);
    shcall::SetMatrix(ref.handler, &m);
  }
}

// Step 3: the part of the box no visual stream covers, in untransformed
// presentation coordinates.
LMSErr ComputeUncovered(G* g) {
  if (g->uncovered == nullptr) {
    g->uncovered = HostNewRegion();
    if (g->uncovered == nullptr) return kErrMemFull;
  }
  HostMatrix inverse;
  // A matrix that cannot be inverted offers no way back to presentation coordinates; the previous
  // region is kept and no error is reported.
  if (!HostInverseMatrix(&g->media.matrix, &inverse)) return kErrNone;
  Region result, piece;
  if (result.get() == nullptr || piece.get() == nullptr) return kErrMemFull;
  g->presRect = PresentationRect(g);
  HostRectRegion(result.get(), &g->presRect);
  for (const R* r = g->streams; r; r = r->next) {
    if (!r->visual) continue;
    // The display matrix includes the caller's matrix, so the inverse is joined on to take it out
    // again. In a box 100 wide, a stream shown over the left half leaves columns 50 to 100
    // uncovered, whatever the caller's matrix is.
    HostMatrix m = inverse;
    HostConcatMatrix(&r->displayMatrix, &m);
    const HostRect rc = Transformed(m, OwnRect(r));
    HostRectRegion(piece.get(), &rc);
    HostDiffRegion(result.get(), piece.get(), result.get());
  }
  // The result is built in a temporary region and copied over at the end, so the early returns
  // above leave the kept region as it was.
  HostCopyRegion(result.get(), g->uncovered);
  return HostLastDrawingError();
}

void ClearLayers(G* g) { DynArray_Clear(&g->layers); }

void DisposeOffscreen(G* g) {
  if (g->offscreen != nullptr) OffscreenState_Dispose(g->offscreen);
  g->offscreen = nullptr;
}

// Makes an offscreen carrying the caller's port, matrix, mode and clip. The caller gets either a
// complete one, which it then owns, or null and an error, in which case the partly set up state
// has been disposed of.
LMSErr NewOffscreenFor(G* g, OffscreenState** out) {
  *out = nullptr;
  OffscreenState* s = nullptr;
  LMSErr err = OffscreenState_New(&s);
  if (err != kErrNone) return err;
  if (err == kErrNone) err = OffscreenState_SetPort(s, g->media.port, g->media.device);
  if (err == kErrNone) err = OffscreenState_SetMatrix(s, &g->media.matrix);
  if (err == kErrNone) err = OffscreenState_SetGraphicsMode(s, int16_t(g->media.graphicsMode), &g->media.opColor);
  if (err == kErrNone) err = OffscreenState_SetClip(s, g->media.clip);
  // The size is rounded to whole pixels before going back to fixed point: a width of 320.25
  // becomes 320.0. The cap of 32767 in BaseRcvDisplay_Extent keeps the shift within a 32-bit
  // Fixed.
  const Fixed w = Fixed(BaseRcvDisplay_Extent(g->media.width)) << 16;
  const Fixed h = Fixed(BaseRcvDisplay_Extent(g->media.height)) << 16;
  if (err == kErrNone) err = OffscreenState_SetSize(s, w, h, nullptr);
  if (err != kErrNone) {
    OffscreenState_Dispose(s);
    return err;
  }
  *out = s;
  return kErrNone;
}

// Runs after the compositing choice has flipped. Configure then computes matrices for the new
// choice and moves each handler to the matching drawing place, so the flag must already have its
// new value.
void ReconfigureVisualHandlers(G* g) {
  for (const auto& ref : VisualHandlers(g)) {
    R* r = BaseRcv_FindRecord(g, ref.streamId);
    if (r != nullptr && r->handler == ref.handler) BaseRcvDisplay_Configure(g, r);
  }
}

// ---- erasing --------------------------------------------------------------------------------

void EraseUncovered(G* g) {
  if (!ErasingMode(g->media.graphicsMode) || g->uncovered == nullptr || HostRegionIsEmpty(g->uncovered)) return;
  if (g->media.port == nullptr) return;
  // The kept region is in untransformed coordinates and serves later erases too, so the caller's
  // matrix and clip are applied to a copy.
  Region copy;
  if (copy.get() == nullptr) return;
  HostCopyRegion(g->uncovered, copy.get());
  HostTransformRegion(copy.get(), &g->media.matrix);
  if (g->media.clip != nullptr) HostIntersectRegion(copy.get(), g->media.clip, copy.get());
  SavedWorld saved;
  HostSetGWorld(g->media.port, g->media.device);
  HostEraseRegion(copy.get());
}

// Erases the uncovered background if it was invalidated, then idles the handlers, visual or not.
// The background comes first so that it is done before handlers draw. Flags are gathered only from
// handlers whose call succeeded.
ComponentResult IdleDirect(G* g, const int64_t* time, uint32_t idleFlags, uint32_t* outFlags) {
  *outFlags = 0;
  if (g->backgroundValid == 0) {
    EraseUncovered(g);
    g->backgroundValid = 1;
  }
  std::vector<BaseRcvHandlerRef> refs;
  for (const R* r = g->streams; r; r = r->next)
    if (r->handler != 0) refs.push_back({r->streamId, r->handler});
  ComponentResult result = 0;
  for (const auto& ref : refs) {
    uint32_t local = 0;
    result = StreamHandlerIdle(ref.handler, time, idleFlags, &local);
    if (result == 0) *outFlags |= local;
  }
  return result;
}

// A copy of the layer list, so that a layout triggered from a handler's idle does not change the
// list being walked. Elements are numbered from 1.
std::vector<LayerEntry> Layers(const G* g) {
  std::vector<LayerEntry> out;
  for (uint32_t i = 1; i <= g->layers.count; ++i) {
    LayerEntry e{};
    if (DynArray_GetElement(&g->layers, i, &e)) out.push_back(e);
  }
  return out;
}

// Asks the layers whether a new frame is due, redraws the whole offscreen if so, shows it, and
// then idles the handlers that do not draw. A quiet idle draws no composite and takes the direct
// path.
ComponentResult IdleComposite(G* g, const int64_t* time, uint32_t idleFlags, uint32_t* outFlags) {
  if ((idleFlags & kSHIdleQuiet) != 0) return IdleDirect(g, time, idleFlags, outFlags);
  *outFlags = 0;
  uint32_t drawFlags = idleFlags | kCompositeIdleFlags;
  const std::vector<LayerEntry> layers = Layers(g);
  bool fresh = false;
  for (const LayerEntry& e : layers) {
    uint32_t local = 0;
    // A query alone, with no drawing. The first overdue layer settles the matter, because one new
    // frame means that the whole stack has to be redrawn.
    if (StreamHandlerIdle(e.handler, time, kSHIdleQueryOnly, &local) == 0 && (local & kSHIdleResultOverdue) != 0) {
      fresh = true;
      break;
    }
  }
  ComponentResult result = 0;
  if (fresh || (idleFlags & kSHIdleRedraw) != 0) {
    OffscreenState* off = g->offscreen;
    // The redraw starts from an empty world, so transparent parts do not show remains of the
    // previous frame.
    if (LMSErr err = OffscreenState_Clear(off)) return err;
    HostGWorld world = nullptr;
    if (LMSErr err = OffscreenState_GetWorld(off, &world, nullptr)) return err;
    {
      // The inner scope ends before OffscreenState_Draw, so the finished picture is drawn with the
      // caller's world current again.
      SavedWorld saved;
      HostSetGWorld(world, nullptr);
      // The list runs from the highest layer number down, so lower numbers are drawn later and
      // come out on top: layers 5, 2 and 0 are painted in that order, with 0 in front.
      for (const LayerEntry& e : layers) {
        uint32_t local = 0;
        if (StreamHandlerIdle(e.handler, time, drawFlags, &local) == 0) *outFlags |= local;
      }
    }
    // Idling a handler may have led to a relayout that disposed of or replaced the offscreen; the
    // pointer is used only if it is still the current one.
    if (g->offscreen == off) result = OffscreenState_Draw(off);
  }
  std::vector<BaseRcvHandlerRef> others;
  for (const R* r = g->streams; r; r = r->next)
    if (!r->visual && r->handler != 0) others.push_back({r->streamId, r->handler});
  for (const auto& ref : others) {
    uint32_t local = 0;
    if (StreamHandlerIdle(ref.handler, time, drawFlags, &local) == 0) *outFlags |= local;
    // Once one of these handlers reports drawing, those after it are told to redraw, as their
    // output may have been painted over. If the first of three draws, the second and third get the
    // flag.
    if ((local & kSHIdleResultDrew) != 0) drawFlags |= kSHIdleRedraw;
  }
  return result;
}

// A copy of the live offscreen's picture in a new offscreen of its own.
LMSErr CopyOffscreen(const OffscreenState* live, OffscreenState** out) {
  *out = nullptr;
  OffscreenState* s = nullptr;
  LMSErr err = OffscreenState_New(&s);
  if (err != kErrNone) return err;
  // Port, matrix, mode and clip are taken from the live state, not from the media settings, so the
  // copy will draw the way the live one does.
  err = OffscreenState_SetPort(s, live->port, live->device);
  if (err == kErrNone) err = OffscreenState_SetMatrix(s, &live->callerMatrix);
  if (err == kErrNone) err = OffscreenState_SetGraphicsMode(s, live->mode, &live->opColor);
  if (err == kErrNone) err = OffscreenState_SetClip(s, live->clip);
  if (err == kErrNone) err = OffscreenState_SetSize(s, live->width, live->height, nullptr);
  HostGWorld world = nullptr;
  if (err == kErrNone) err = OffscreenState_GetWorld(s, &world, nullptr);
  // A live offscreen without a pixel map gives a copy with the same settings and no picture, not
  // an error. The pixels are moved with a plain copy mode, while the live mode remains a setting
  // for later drawing.
  if (err == kErrNone && live->pixMap != nullptr) {
    SavedWorld saved;
    HostSetGWorld(world, nullptr);
    err = HostDrawPixMapTransformed(live->pixMap, &live->bounds, nullptr, kModeSrcCopy, nullptr, nullptr, nullptr, 0);
  }
  if (err != kErrNone) {
    OffscreenState_Dispose(s);
    return err;
  }
  *out = s;
  return kErrNone;
}

}  // namespace

// Rounds a fixed-point length to pixels within 0 to 32767. 0x01400000 gives 320, and negative
// values give 0. 0x7FFF8000 is caught by the upper test, because rounding it would give 32768,
// which does not fit in 16 bits.
int16_t BaseRcvDisplay_Extent(Fixed value) {
  if (value <= 0) return 0;
  if (value >= Fixed(0x7FFF0000)) return 32767;
  return HostFixedRound(value);
}

// Brings one handler in line with the conductor's settings. Handler and id are copied at the start
// because r may not outlive the calls below; after the visual flag is set, the code no longer
// relies on r.
ComponentResult BaseRcvDisplay_Configure(G* g, R* r) {
  const ComponentInstance h = r->handler;
  const uint32_t streamId = r->streamId;
  if (h == 0) return 0;
  if (shcall::Has(h, shcall::kDraws)) {
    // Set before the layout runs, so that this stream already counts in the bounds and the
    // uncovered region.
    r->visual = 1;
    ReadDisplayProperties(g, streamId);
    BaseRcvDisplay_Layout(g);
    HandOutDrawingPlace(g, h);
  } else {
    r->visual = 0;
    ComputeBounds(g);
  }
  if (shcall::Has(h, shcall::kPlaysSound)) {
    // Zeroed beforehand and passed on only if the target answered, so a handler keeps its own
    // volume record otherwise.
    uint8_t volume[kVolumeRecordRoom] = {};
    if (ConductorGetInfo(g->h.target, streamId, kBaseRcvInfoVolume, volume) == 0)
      StreamHandlerSetInfo(h, shcall::kInfoVolume, volume);
    shcall::SetVolumes(h, uint16_t(g->media.leftLevel), uint16_t(g->media.rightLevel));
    const shcall::BassTrebleInfo batr{g->media.bass, g->media.treble};
    StreamHandlerSetInfo(h, shcall::kInfoBassTreble, &batr);
    const uint16_t meter = g->media.mtrn;
    StreamHandlerSetInfo(h, shcall::kInfoMeter, &meter);
    // A negative band count is passed as 0; converted directly to unsigned, -1 would become 65535
    // bands.
    const shcall::BandsInfo bands{uint16_t(g->media.bandLevelCount > 0 ? g->media.bandLevelCount : 0),
                                  g->media.bandLevels};
    StreamHandlerSetInfo(h, shcall::kInfoBands, &bands);
  }
  // A mapped failure here ends the set-up, leaving presenting and the clock untouched.
  const ComponentResult enable = ConductorMapFanOutResult(StreamHandlerSetEnable(h, g->enable));
  if (enable != 0) return enable;
  shcall::SetPresenting(h, g->presenting);
  if (shcall::Has(h, shcall::kHasClock)) {
    uintptr_t clock = 0;
    // Looked up afresh, since the calls above may have removed the stream or changed its handler.
    // A clock is reported only for the handler it was read from, and only if it differs from the
    // recorded one.
    R* now = BaseRcv_FindRecord(g, streamId);
    if (shcall::GetClock(h, &clock) == 0 && now != nullptr && now->handler == h && clock != now->clock)
      BaseRcvDisplay_ReportClock(g, now, clock);
  }
  return 0;
}

// Recomputes positions only. It neither rebuilds the layer list nor switches compositing on or
// off; Relayout does that, which is why Configure can call this without starting over.
LMSErr BaseRcvDisplay_Layout(G* g) {
  if (!g->handlerMode) return kErrNone;
  ComputeBounds(g);
  ComputeDisplayMatrices(g);
  // While compositing, the uncovered region is left as it was; Relayout computes it again when it
  // returns to direct drawing.
  if (!Compositing(g)) return ComputeUncovered(g);
  return kErrNone;
}

// Lays out the streams, rebuilds the layer list and chooses between direct drawing and
// compositing. Compositing is wanted when two participating streams overlap or one is not opaque.
// An error along the way falls back to direct drawing.
LMSErr BaseRcvDisplay_Relayout(G* g) {
  if (!g->handlerMode) return kErrNone;
  LMSErr err = BaseRcvDisplay_Layout(g);
  const bool wasOn = g->compositing != 0;
  ClearLayers(g);
  bool overlap = false, allOpaque = true;
  Region covered, piece, common;
  if (covered.get() == nullptr || piece.get() == nullptr || common.get() == nullptr) {
    err = kErrMemFull;
  } else {
    bool anyCovered = false;
    for (const R* r = g->streams; r; r = r->next) {
      if (!r->visual || !TakesPart(r)) continue;
      LayerEntry entry{r->streamId, r->handler, r->layer};
      // Inserts before the first entry of a lower layer, or at the end if there is none, which
      // keeps the list in descending order. In 5, 3, 3 a new 4 goes to position 2, while another 3
      // goes after the existing ones.
      uint32_t at = kDynArrayLast;
      for (uint32_t i = 1; i <= g->layers.count; ++i) {
        LayerEntry e{};
        DynArray_GetElement(&g->layers, i, &e);
        if (e.layer < r->layer) {
          at = i;
          break;
        }
      }
      if (LMSErr e = DynArray_Insert(&g->layers, at, &entry)) err = e;
      const HostRect rc = Transformed(r->displayMatrix, OwnRect(r));
      if (!overlap) {
        HostRectRegion(piece.get(), &rc);
        // Each rectangle is compared with the union of those before it, and one shared pixel
        // decides for overlap. Spans 0 to 100 and 100 to 200 only touch, so they do not count.
        // After the first overlap the region work stops, but the list is still filled.
        if (anyCovered) {
          HostIntersectRegion(piece.get(), covered.get(), common.get());
          if (!HostRegionIsEmpty(common.get())) overlap = true;
        }
        if (!overlap) {
          HostUnionRegion(covered.get(), piece.get(), covered.get());
          anyCovered = true;
        }
      }
      if (!r->opaque) allOpaque = false;
    }
  }
  const bool wanted = err == kErrNone && (overlap || !allOpaque);
  if (wanted && !wasOn) {
    // The offscreen must exist before the flag is set and the handlers are moved, because
    // HandOutDrawingPlace fetches its world. If creation fails, the branch below restores direct
    // drawing.
    if (g->offscreen == nullptr) err = NewOffscreenFor(g, &g->offscreen);
    if (err == kErrNone) {
      g->compositing = 1;
      ReconfigureVisualHandlers(g);
    }
  } else if (wanted) {
    g->compositing = 1;
  }
  if (!wanted || err != kErrNone) {
    g->compositing = 0;
    // The order is essential: with the flag cleared, the handlers are sent back to the caller's
    // port, and only then is the offscreen disposed of. The other way round they would still point
    // at a freed world.
    if (wasOn) ReconfigureVisualHandlers(g);
    ClearLayers(g);
    DisposeOffscreen(g);
    if (err == kErrNone) err = ComputeUncovered(g);
  }
  return err;
}

// The gathered flags are written even if idling returned an error, and a null outFlags is
// accepted.
ComponentResult BaseRcvDisplay_Idle(G* g, const int64_t* time, uint32_t idleFlags, uint32_t* outFlags) {
  uint32_t out = 0;
  const ComponentResult r =
      Compositing(g) ? IdleComposite(g, time, idleFlags, &out) : IdleDirect(g, time, idleFlags, &out);
  if (outFlags != nullptr) *outFlags = out;
  return r;
}

// Tells the client about a changed clock. Going from clock A to clock B sends a note with 0, then
// one with B; going from none to B, or from A to none, sends a single note.
void BaseRcvDisplay_ReportClock(G* g, R* r, uintptr_t clock) {
  if (clock == r->clock) return;
  const uint32_t streamId = r->streamId;
  if (g->proc != nullptr && clock != 0 && r->clock != 0) {
    ConductorClockNote withdrawn{streamId, 0, 0};
    g->proc(0, kConductorNoteClock, &withdrawn, g->refcon);
  }
  // The client's procedure has just run, so the record is looked up again. Storing the clock
  // before the second note makes a nested report of the same clock return at once.
  if (R* now = BaseRcv_FindRecord(g, streamId)) now->clock = clock;
  if (g->proc != nullptr) {
    ConductorClockNote note{streamId, clock, 0};
    g->proc(0, kConductorNoteClock, &note, g->refcon);
  }
}

// Gives the caller a picture of the streams together, as an offscreen it owns. While compositing,
// it copies the live one; otherwise it assembles the handlers' own pictures, which needs at least
// two visual streams.
ComponentResult BaseRcvDisplay_CompositePicture(G* g, OffscreenState** out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  if (Compositing(g)) return CopyOffscreen(g->offscreen, out);
  const std::vector<BaseRcvHandlerRef> visual = VisualHandlers(g);
  if (visual.size() < 2) return kBaseRcvErrNoPicture;
  HostRect box = Transformed(g->media.matrix, PresentationRect(g));
  // Offsets that move the transformed box to the origin of the new offscreen. With the box at left
  // 40, a stream from 50 to 90 is drawn from 10 to 50.
  const int16_t dx = box.left, dy = box.top;
  OffscreenState* s = nullptr;
  LMSErr err = OffscreenState_New(&s);
  if (err != kErrNone) return err;
  const int32_t width = int32_t(box.right) - box.left, height = int32_t(box.bottom) - box.top;
  err = OffscreenState_SetSize(s, Fixed(width) << 16, Fixed(height) << 16, nullptr);
  if (err == kErrNone) err = OffscreenState_Clear(s);
  if (err == kErrNone && !IsComplexMatrix(&g->media.matrix)) {
    HostGWorld world = nullptr;
    err = OffscreenState_GetWorld(s, &world, nullptr);
    for (const auto& ref : visual) {
      if (err != kErrNone) break;
      const R* r = BaseRcv_FindRecord(g, ref.streamId);
      if (r == nullptr) continue;
      HostRect rc = Transformed(r->displayMatrix, OwnRect(r));
      HostPicHandle picture = nullptr;
      const ComponentResult got = shcall::GetPicture(ref.handler, &picture);
      if (got != 0) {
        err = LMSErr(got);
        break;
      }
      rc.top = int16_t(rc.top - dy);
      rc.bottom = int16_t(rc.bottom - dy);
      rc.left = int16_t(rc.left - dx);
      rc.right = int16_t(rc.right - dx);
      {
        SavedWorld saved;
        HostSetGWorld(world, nullptr);
        HostDrawPicture(picture, &rc);
      }
      // Each picture belongs to this loop once the handler has returned it, and is freed right
      // after it is drawn.
      HostFreePicture(picture);
    }
  }
  if (err != kErrNone) {
    OffscreenState_Dispose(s);
    return err;
  }
  *out = s;
  return 0;
}

// Frees the offscreen and the uncovered region without telling the handlers, so they must not draw
// into the offscreen world afterwards. A second call finds null pointers and frees nothing.
void BaseRcvDisplay_Dispose(G* g) {
  DisposeOffscreen(g);
  g->compositing = 0;
  if (g->uncovered != nullptr) HostFreeRegion(g->uncovered);
  g->uncovered = nullptr;
}

// ---------------------------------------------------------------------------
// Display and sound selectors
// ---------------------------------------------------------------------------

ComponentResult BaseRcv_SetPort(G* g, uint32_t stream, HostPort port, HostDevice device) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetPort(c, stream, port, device); });
  if (stream == 0) {
    g->media.port = port;
    g->media.device = device;
    g->backgroundValid = 0;
  }
  // While compositing, the new port goes to the offscreen, which shows the result there; the
  // handlers are pointed at the offscreen world again instead of the port.
  if (Compositing(g)) {
    OffscreenState_SetPort(g->offscreen, port, device);
    HostGWorld world = nullptr;
    OffscreenState_GetWorld(g->offscreen, &world, nullptr);
    return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return shcall::SetPort(h, world, nullptr); });
  }
  return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return shcall::SetPort(h, port, device); });
}

ComponentResult BaseRcv_GetPort(G* g, uint32_t stream, HostPort* port, HostDevice* device) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetPort(c, stream, port, device); });
  // Two sources are offered to BaseRcv_GetPattern: the stored setting and a question to a handler.
  // Either output pointer may be null when the stored setting is used.
  return BaseRcv_GetPattern(
      g, stream,
      [&] {
        if (port) *port = g->media.port;
        if (device) *device = g->media.device;
      },
      [&](ComponentInstance h) { return shcall::GetPort(h, port, device); });
}

ComponentResult BaseRcv_SetClip(G* g, uint32_t stream, HostRgnHandle clip) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetClip(c, stream, clip); });
  if (stream == 0) {
    // The conductor keeps its own copy of the region. It is completed before the old clip is
    // freed, so a memory or copy failure leaves the old clip in force; a null clip removes it.
    HostRgnHandle copy = nullptr;
    if (clip != nullptr) {
      copy = HostNewRegion();
      if (copy == nullptr) return kErrMemFull;
      HostCopyRegion(clip, copy);
      if (LMSErr err = HostLastDrawingError()) {
        HostFreeRegion(copy);
        return err;
      }
    }
    if (g->media.clip != nullptr) HostFreeRegion(g->media.clip);
    g->media.clip = copy;
  }
  // While compositing, handlers draw unclipped, so the clip is set on the offscreen and takes
  // effect when that is drawn.
  if (Compositing(g)) return OffscreenState_SetClip(g->offscreen, clip);
  g->backgroundValid = 0;
  return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return shcall::SetClip(h, clip); });
}

ComponentResult BaseRcv_GetClip(G* g, uint32_t stream, HostRgnHandle* out) {
  if (out == nullptr) return kErrParam;
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetClip(c, stream, out); });
  // The function that copies the stored clip returns nothing, so a failed allocation is carried
  // out in this variable and takes precedence over the pattern's result. The caller receives a
  // fresh region, or null if no clip is set.
  LMSErr copyErr = kErrNone;
  const ComponentResult r = BaseRcv_GetPattern(
      g, stream,
      [&] {
        *out = nullptr;
        if (g->media.clip == nullptr) return;
        HostRgnHandle copy = HostNewRegion();
        if (copy == nullptr) {
          copyErr = kErrMemFull;
          return;
        }
        HostCopyRegion(g->media.clip, copy);
        *out = copy;
      },
      [&](ComponentInstance h) { return shcall::GetClip(h, out); });
  return copyErr != kErrNone ? copyErr : r;
}

ComponentResult BaseRcv_SetMatrix(G* g, uint32_t stream, const HostMatrix* m) {
  if (m == nullptr) return kErrParam;
  if (!g->handlerMode) {
    BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetMatrix(c, stream, m); });
    return 0;
  }
  if (HostEqualMatrix(m, &g->media.matrix)) return 0;
  if (stream != 0)
    return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return shcall::SetMatrix(h, m); });
  g->media.matrix = *m;
  g->backgroundValid = 0;
  // Must be done here, because Relayout keeps an existing offscreen without giving it the new
  // matrix.
  if (Compositing(g)) OffscreenState_SetMatrix(g->offscreen, m);
  BaseRcvDisplay_Relayout(g);
  return 0;
}

ComponentResult BaseRcv_GetMatrix(G* g, uint32_t stream, HostMatrix* out) {
  if (out == nullptr) return kErrParam;
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetMatrix(c, stream, out); });
  return BaseRcv_GetPattern(
      g, stream, [&] { *out = g->media.matrix; }, [&](ComponentInstance h) { return shcall::GetMatrix(h, out); });
}

ComponentResult BaseRcv_SetDimensions(G* g, uint32_t stream, Fixed width, Fixed height) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetDimensions(c, stream, width, height); });
  if (stream != 0)
    return BaseRcv_SetHandlers(g, stream,
                               [&](ComponentInstance h) { return shcall::SetDimensions(h, width, height); });
  g->media.width = width;
  g->media.height = height;
  g->backgroundValid = 0;
  // Relayout may start or end compositing, so the test for it comes afterwards and sees the new
  // state.
  BaseRcvDisplay_Relayout(g);
  const std::vector<BaseRcvHandlerRef> visual = VisualHandlers(g);
  if (g->hasDrawTarget) {
    for (const auto& v : visual) shcall::SetDrawTarget(v.handler, g->drawTarget);
  } else if (Compositing(g)) {
    uint8_t changed = 0;
    const Fixed w = Fixed(BaseRcvDisplay_Extent(width)) << 16, h = Fixed(BaseRcvDisplay_Extent(height)) << 16;
    const LMSErr err = OffscreenState_SetSize(g->offscreen, w, h, &changed);
    if (err != kErrNone) return err;
    // A resize may replace the offscreen's world, so the visual handlers are given the current
    // one. If nothing changed, they already have it.
    if (changed) {
      HostGWorld world = nullptr;
      OffscreenState_GetWorld(g->offscreen, &world, nullptr);
      for (const auto& v : visual) shcall::SetPort(v.handler, world, nullptr);
    }
  }
  return 0;
}

ComponentResult BaseRcv_GetDimensions(G* g, uint32_t stream, Fixed* width, Fixed* height) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0,
                               [&](ComponentInstance c) { return ConductorGetDimensions(c, stream, width, height); });
  return BaseRcv_GetPattern(
      g, stream,
      [&] {
        if (width) *width = g->media.width;
        if (height) *height = g->media.height;
      },
      [&](ComponentInstance h) { return shcall::GetDimensions(h, width, height); });
}

ComponentResult BaseRcv_SetGraphicsMode(G* g, uint32_t stream, uint16_t mode, const HostRGBColor* color) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetGraphicsMode(c, stream, mode, color); });
  if (stream == 0) {
    g->media.graphicsMode = mode;
    // A null colour keeps the previous one.
    if (color != nullptr) g->media.opColor = *color;
  }
  // Handlers stay in the composite mode handed out with the offscreen; the caller's mode applies
  // when the offscreen itself is drawn.
  if (Compositing(g)) return OffscreenState_SetGraphicsMode(g->offscreen, int16_t(mode), color);
  return BaseRcv_SetHandlers(g, stream,
                             [&](ComponentInstance h) { return shcall::SetGraphicsMode(h, mode, color); });
}

ComponentResult BaseRcv_GetGraphicsMode(G* g, uint32_t stream, uint16_t* mode, HostRGBColor* color) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0,
                               [&](ComponentInstance c) { return ConductorGetGraphicsMode(c, stream, mode, color); });
  return BaseRcv_GetPattern(
      g, stream,
      [&] {
        if (mode) *mode = g->media.graphicsMode;
        if (color) *color = g->media.opColor;
      },
      [&](ComponentInstance h) { return shcall::GetGraphicsMode(h, mode, color); });
}

ComponentResult BaseRcv_SetDrawTarget(G* g, uint32_t stream, void* target) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetDrawTarget(c, stream, target); });
  // The inequality test guards the reference count: releasing the old target before retaining the
  // new one could drop the last reference if both were the same object. hasDrawTarget is set just
  // when a non-null target is held.
  if (stream == 0 && target != g->drawTarget) {
    if (g->hasDrawTarget) HostReleaseClientReference(g->drawTarget);
    g->drawTarget = target;
    g->hasDrawTarget = 0;
    if (target != nullptr) {
      HostRetainClientReference(target);
      g->hasDrawTarget = 1;
    }
  }
  return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return shcall::SetDrawTarget(h, target); });
}

ComponentResult BaseRcv_GetDrawTarget(G* g, uint32_t stream, void** out) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetDrawTarget(c, stream, out); });
  return BaseRcv_GetPattern(
      g, stream, [&] { if (out) *out = g->drawTarget; },
      [&](ComponentInstance h) { return shcall::GetDrawTarget(h, out); });
}

ComponentResult BaseRcv_SetVolumes(G* g, uint32_t stream, uint16_t left, uint16_t right) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetVolumes(c, stream, left, right); });
  if (stream == 0) {
    // Levels are stored signed but passed unsigned; the casts here and in BaseRcv_GetVolumes keep
    // the 16 bits unchanged.
    g->media.leftLevel = int16_t(left);
    g->media.rightLevel = int16_t(right);
  }
  return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return shcall::SetVolumes(h, left, right); });
}

ComponentResult BaseRcv_GetVolumes(G* g, uint32_t stream, uint16_t* left, uint16_t* right) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetVolumes(c, stream, left, right); });
  return BaseRcv_GetPattern(
      g, stream,
      [&] {
        if (left) *left = uint16_t(g->media.leftLevel);
        if (right) *right = uint16_t(g->media.rightLevel);
      },
      [&](ComponentInstance h) { return shcall::GetVolumes(h, left, right); });
}

ComponentResult BaseRcv_Invalidate(G* g, HostRgnHandle region) {
  if (!g->handlerMode) {
    BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorInvalidate(c, region); });
    return 0;
  }
  // Makes the next direct idle erase the uncovered part of the box again, whatever region was
  // given; the region itself matters only to the handlers. Their results are dropped and 0 is
  // returned.
  g->backgroundValid = 0;
  BaseRcv_SetHandlers(g, 0, [&](ComponentInstance h) { return shcall::Invalidate(h, region); });
  return 0;
}

ComponentResult BaseRcv_GetPicture(G* g, uint32_t stream, HostPicHandle* out) {
  if (out == nullptr) return kErrParam;
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetPicture(c, stream, out); });
  if (stream != 0) {
    R* r = BaseRcv_FindRecord(g, stream);
    if (r == nullptr) return kErrParam;
    if (r->handler == 0) return kBaseRcvErrNoPicture;
    return shcall::GetPicture(r->handler, out);
  }
  // With no stream named, the first visual handler in the list answers alone, which is the newest
  // stream's. BaseRcvDisplay_CompositePicture is the call that joins several.
  for (const R* r = g->streams; r; r = r->next)
    if (r->visual && r->handler != 0) return shcall::GetPicture(r->handler, out);
  return kErrStreamState;
}

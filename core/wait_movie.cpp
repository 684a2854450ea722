// The wait movie of a view. The movie is a host movie made from the
// built-in 'MooV' -18235 resource through a 'hndl' data reference; the
// resource is loaded once for the process and freed when the last movie
// made from it is disposed. Placement: the movie's box is scaled uniformly
// to fit the view rectangle and centred in it; a view 40 pixels high or
// less shows no movie.
#include "core/wait_movie.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/string_utils.h"
#include "core/time_map.h"

namespace {

constexpr FourCC kMovieResourceType = FCC("MooV");
constexpr int16_t kMovieResourceID = -18235;
constexpr int16_t kMinViewHeight = 41;
constexpr uint32_t kBaseHints = 0x11000;
constexpr uint32_t kFlvdHint = 0x400000;
// Covers both hint values above, 0x11000 | 0x400000, so a set call with this mask also clears the
// 'flvd' bit when the switch is off.
constexpr uint32_t kHintMask = 0x411000;
constexpr HostTimeValue kPictureSeconds = 3;

// The built-in movie resource and the number of movies made from it.
// Views run on the host's calling thread, so these take no lock.
Handle gMovieResource = nullptr;
int32_t gMovieResourceUses = 0;

// Called after a dispose and after a failed creation. In the failure case it frees a resource
// loaded for a movie that never came to be, but leaves it alone while another view's movie still
// counts as a use.
void ReleaseResourceIfUnused() {
  if (gMovieResourceUses == 0 && gMovieResource != nullptr) {
    HostFreeHandle(gMovieResource);
    gMovieResource = nullptr;
  }
}

// The reference value is the address of the state, so a state must not move or be freed while its
// movie is open. The mark set here is what a later idle reports as a drawn frame.
LMSErr DrawComplete(HostMovie, uintptr_t refCon) {
  reinterpret_cast<LMSWaitMovieState*>(refCon)->needsRedraw = 1;
  return kErrNone;
}

// Runs f with the state's graphics world current, then restores the
// caller's.
template <class F>
void InWorld(HostPort port, HostDevice device, F&& f) {
  HostPort savedPort = nullptr;
  HostDevice savedDevice = nullptr;
  HostGetGWorld(&savedPort, &savedDevice);
  HostSetGWorld(port, device);
  f();
  HostSetGWorld(savedPort, savedDevice);
}

// Writes to the state only once a movie exists; each failure path gives back the resource if
// nobody else uses it.
LMSErr MakeMovie(LMSWaitMovieState* s) {
  if (gMovieResource == nullptr) {
    gMovieResource = LMSGetModuleResource(kMovieResourceType, kMovieResourceID);
    if (gMovieResource == nullptr) return kErrMemFull;
  }
  // The data reference is a small handle whose content is another handle, the one to the resource.
  // The movie's data therefore stays in gMovieResource, which has to outlive the movies made from
  // it.
  Handle dataRef = HostAllocateHandle(sizeof(Handle));
  if (dataRef == nullptr) {
    ReleaseResourceIfUnused();
    return kErrMemFull;
  }
  std::memcpy(*dataRef, &gMovieResource, sizeof(Handle));

  HostMovieDataLocation location{dataRef, FCC("hndl")};
  HostMovieGWorld world{s->port, s->device};
  HostVisualContext target = s->drawTarget;
  HostMovieProperty props[2] = {{FCC("dloc"), FCC("dref"), sizeof(location), &location, 0}, {}};
  int32_t count = 1;
  // The draw target wins over the port. With neither set, count stays 1 and the movie is created
  // from its data location alone.
  if (target != nullptr) {
    props[count++] = HostMovieProperty{FCC("ctxt"), FCC("visu"), sizeof(target), &target, 0};
  } else if (s->port != nullptr) {
    props[count++] = HostMovieProperty{FCC("ctxt"), FCC("gwld"), sizeof(world), &world, 0};
  }
  HostMovie movie = nullptr;
  LMSErr err = kErrNone;
  HostPort savedPort = nullptr;
  HostDevice savedDevice = nullptr;
  // Saved and restored around the creation so that the caller's port is current again, whatever
  // the call leaves behind.
  HostGetGWorld(&savedPort, &savedDevice);
  err = HostMovieCreateFromProperties(count, props, &movie);
  HostSetGWorld(savedPort, savedDevice);
  // Frees only the small outer handle; the resource it names stays loaded.
  HostFreeHandle(dataRef);
  // Success without a movie counts as a failure, so a result of 0 guarantees a non-null movie.
  if (err == kErrNone && movie == nullptr) err = kErrMemFull;
  if (err != kErrNone) {
    ReleaseResourceIfUnused();
    return err;
  }
  s->movie = movie;
  s->fromResource = 1;
  // Raised together with fromResource, which lets the hide routine give back exactly one use for
  // this movie.
  ++gMovieResourceUses;
  return kErrNone;
}

// Runs once on a new movie, before its first placement: the box read here must be the movie's own,
// not one already scaled to a view.
void PrepareMovie(LMSWaitMovieState* s) {
  HostMovie movie = s->movie;
  HostMovieSetDrawCompleteProc(movie, DrawComplete, reinterpret_cast<uintptr_t>(s));
  HostRect box{0, 0, 0, 0};
  HostMovieGetBox(movie, &box);
  // A box with top 10, left 20, bottom 110, right 220 becomes {0, 0, 100, 200}. The rectangle
  // order is top, left, bottom, right.
  s->box = HostRect{0, 0, int16_t(box.bottom - box.top), int16_t(box.right - box.left)};
  HostMovieSetPlayHints(movie, kBaseHints | (s->flvd ? kFlvdHint : 0), kHintMask);
  HostTimeBase tb = HostMovieGetTimeBase(movie);
  // The loop flag is added to the flags already there, so the others survive.
  if (tb != nullptr) HostTimeBaseSetFlags(tb, HostTimeBaseGetFlags(tb) | kTimeBaseLoop);
  HostMoviePreroll(movie, 0, HostCall_200f3(movie));
  // Nothing is placed yet; this makes the next play, idle or invalidate do it.
  s->geometryChanged = 1;
}

// {0, 0, height, width} (rounded) mapped through the state's matrix.
HostRect ViewRect(const LMSWaitMovieState* s) {
  HostRect r{0, 0, HostFixedRound(s->height), HostFixedRound(s->width)};
  HostTransformRect(&s->matrix, &r);
  return r;
}

// The host movie is given a single volume, so the two channel levels are folded into one and the
// balance is dropped.
int16_t MovieVolume(const LMSWaitMovieState* s) {
  int16_t volume = 0, balance = 0;
  LeftRightToVolumeBalance(s->leftLevel, s->rightLevel, &volume, &balance);
  return volume;
}

// The box scaled uniformly onto the view's size and centred in it; each
// half size is taken toward zero.
HostRect CentredBox(const HostRect& view, const HostRect& box) {
  // The box must not be empty, since its sides are divisors below; PlaceMovie checks that first.
  // The sides are widened to 32 bits and the products to 64.
  const int32_t vw = view.right - view.left, vh = view.bottom - view.top;
  const int32_t bw = box.right - box.left, bh = box.bottom - box.top;
  int32_t w = vw, h = vh;
  // Compares vw/bw with vh/bh without dividing. For a 640 x 480 view and a 320 x 100 box, 64000 <=
  // 153600, so the width is filled and h = 100 * 640 / 320 = 200.
  if (int64_t(vw) * bh <= int64_t(vh) * bw) {
    h = int32_t(int64_t(bh) * vw / bw);  // the horizontal factor is the smaller
  } else {
    w = int32_t(int64_t(bw) * vh / bh);
  }
  // In that example top is 240 - 100 = 140. Halving each size separately matters for odd values: a
  // width of 51 in 100 starts at 50 - 25 = 25, while halving the difference of 49 would give 24.
  const int32_t left = view.left + (vw / 2 - w / 2), top = view.top + (vh / 2 - h / 2);
  return HostRect{int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
}

// Pushes the whole display state to the movie in one go: world, position, volume, clip and hints.
// Setters mostly just raise geometryChanged and leave the work to this.
void PlaceMovie(LMSWaitMovieState* s) {
  HostMovie movie = s->movie;
  if (movie == nullptr) return;
  HostMovieSetGWorld(movie, s->port, s->device);
  const HostRect view = ViewRect(s);
  const bool emptyBox = s->box.right <= s->box.left || s->box.bottom <= s->box.top;
  // Besides low views, this catches a view without width and a movie without a box, which
  // CentredBox could not scale. The movie gets an empty box and no world, but stays open.
  if (view.bottom - view.top < kMinViewHeight || view.right <= view.left || emptyBox) {
    const HostRect none{0, 0, 0, 0};
    HostMovieSetBox(movie, &none);
    HostMovieSetGWorld(movie, nullptr, nullptr);
  } else {
    const HostRect placed = CentredBox(view, s->box);
    HostMatrix m;
    // Maps from the stored box at the origin, not from the current one, so repeated placements do
    // not add up.
    HostRectMatrix(&m, &s->box, &placed);
    // A mirroring view matrix flips the movie within its placed box.
    if (HostMatrixType(&s->matrix) <= kMatrixScaleTranslate) {
      // Multiplying the sum by half of fixed 1.0 gives the centre and keeps a half pixel: edges 25
      // and 76 give 50.5.
      const Fixed centreX = Fixed((int32_t(placed.left) + placed.right) * (kFixed1 / 2));
      const Fixed centreY = Fixed((int32_t(placed.top) + placed.bottom) * (kFixed1 / 2));
      // Scaling by -1 about the centre mirrors the picture but leaves the placed box where it is.
      if (s->matrix.matrix[0][0] < 0) HostScaleMatrix(&m, -kFixed1, kFixed1, centreX, centreY);
      if (s->matrix.matrix[1][1] < 0) HostScaleMatrix(&m, kFixed1, -kFixed1, centreX, centreY);
    }
    HostMovieSetMatrix(movie, &m);
  }
  HostMovieSetVolume(movie, MovieVolume(s));
  HostMovieSetDisplayClip(movie, s->clip);
  // The mask holds just the 'flvd' bit, so the base hints set at preparation stay as they are.
  HostMovieSetPlayHints(movie, s->flvd ? kFlvdHint : 0, kFlvdHint);
  s->geometryChanged = 0;
}

// Without a movie the flag stays raised, so changes made before the movie exists are applied once
// it does.
void PlaceIfChanged(LMSWaitMovieState* s) {
  if (s->geometryChanged && s->movie != nullptr) PlaceMovie(s);
}

// Erases the view area (within the clip) outside the movie's box.
void EraseAroundMovie(LMSWaitMovieState* s) {
  // Needs an open movie, already placed, because the movie's current box is what gets spared. Its
  // caller, the play routine, sees to both.
  if (s->iomd || s->port == nullptr) return;
  HostRgnHandle area = HostNewRegion();
  HostRgnHandle movieArea = HostNewRegion();
  if (area != nullptr && movieArea != nullptr) {
    const HostRect view = ViewRect(s);
    HostRectRegion(area, &view);
    if (s->clip != nullptr) HostIntersectRegion(area, s->clip, area);
    HostRect box{0, 0, 0, 0};
    HostMovieGetBox(s->movie, &box);
    HostRectRegion(movieArea, &box);
    // Leaves the view area minus the movie's box, for instance the bands above and below a wide
    // movie. The result is empty when the movie covers the view.
    HostDiffRegion(area, movieArea, area);
    if (!HostRegionIsEmpty(area)) InWorld(s->port, s->device, [&] { HostEraseRegion(area); });
  }
  if (area != nullptr) HostFreeRegion(area);
  if (movieArea != nullptr) HostFreeRegion(movieArea);
}

// Balances the retain made when the target was set. Clearing the pointer makes a second call do
// nothing.
void ReleaseDrawTarget(LMSWaitMovieState* s) {
  if (s->drawTarget != nullptr) HostPNRelease(s->drawTarget);
  s->drawTarget = nullptr;
}

// Shows the movie once more after it was gone, playing it again when the
// view had asked it to play.
void ShowAgain(LMSWaitMovieState* s) {
  // Hiding clears playing but keeps playRequested, and that difference is what tells here whether
  // to start the new movie.
  LMSWaitMovie_Show(s);
  if (s->playRequested) {
    s->geometryChanged = 1;
    LMSWaitMovie_Play(s);
  }
}

}  // namespace

// Overwrites the state without releasing anything, so it is for a fresh state or one just emptied
// by the dispose routine. The matrix and the levels are set afterwards because zero is not their
// neutral value.
LMSErr LMSWaitMovie_Init(LMSWaitMovieState* state) {
  if (state == nullptr) return kErrParam;
  std::memset(state, 0, sizeof(*state));
  HostSetIdentityMatrix(&state->matrix);
  state->leftLevel = 0x100;
  state->rightLevel = 0x100;
  return kErrNone;
}

LMSErr LMSWaitMovie_Dispose(LMSWaitMovieState* state) {
  if (state == nullptr) return kErrParam;
  // The movie goes first, while the clip and draw target it was given still exist.
  LMSWaitMovie_Hide(state);
  if (state->clip != nullptr) HostFreeRegion(state->clip);
  state->clip = nullptr;
  ReleaseDrawTarget(state);
  return LMSWaitMovie_Init(state);
}

LMSErr LMSWaitMovie_Show(LMSWaitMovieState* state) {
  if (state == nullptr) return kErrParam;
  state->wanted = 1;
  // A failure to make the movie is not reported. The state stays wanted with no movie, so a later
  // show tries again; with 'iomd' on, only the wish is recorded.
  if (!state->iomd && state->movie == nullptr && MakeMovie(state) == kErrNone) PrepareMovie(state);
  return kErrNone;
}

LMSErr LMSWaitMovie_Hide(LMSWaitMovieState* state) {
  if (state == nullptr) return kErrParam;
  state->wanted = 0;
  if (state->movie != nullptr) {
    // The movie is disposed before its use is given back, since the last use going frees the data
    // it reads from.
    HostMovieDispose(state->movie);
    state->movie = nullptr;
    state->playing = 0;
    if (state->fromResource) {
      state->fromResource = 0;
      if (gMovieResourceUses > 0) --gMovieResourceUses;
      ReleaseResourceIfUnused();
    }
  }
  return kErrNone;
}

LMSErr LMSWaitMovie_Play(LMSWaitMovieState* state) {
  if (state == nullptr) return kErrParam;
  // Placement comes before erasing and starting, as the erase spares the box the movie has at that
  // moment.
  PlaceIfChanged(state);
  if (state->movie != nullptr && !state->playing) {
    if (state->drawTarget == nullptr) EraseAroundMovie(state);
    HostMovieStart(state->movie);
    state->playing = 1;
  }
  // Recorded even when there is no movie, so that one made later by ShowAgain starts playing.
  state->playRequested = 1;
  return kErrNone;
}

LMSErr LMSWaitMovie_Stop(LMSWaitMovieState* state) {
  if (state == nullptr) return kErrParam;
  state->playRequested = 0;
  if (state->movie != nullptr) {
    HostMovieStop(state->movie);
    HostCall_2002a(state->movie, 0);
    state->playing = 0;
  }
  return kErrNone;
}

// Port and draw target exclude each other: setting a port drops the target, and setting a target
// clears the port.
LMSErr LMSWaitMovie_SetPort(LMSWaitMovieState* state, HostPort port, HostDevice device) {
  if (state == nullptr) return kErrParam;
  state->port = port;
  state->device = device;
  state->geometryChanged = 1;
  ReleaseDrawTarget(state);
  return kErrNone;
}

LMSErr LMSWaitMovie_SetClip(LMSWaitMovieState* state, HostRgnHandle clip) {
  if (state == nullptr) return kErrParam;
  state->geometryChanged = 1;
  return AssignRegionCopy(clip, &state->clip);
}

LMSErr LMSWaitMovie_SetMatrix(LMSWaitMovieState* state, const HostMatrix* matrix) {
  if (state == nullptr) return kErrParam;
  if (matrix != nullptr) HostCopyMatrix(matrix, &state->matrix);
  else HostSetIdentityMatrix(&state->matrix);
  state->geometryChanged = 1;
  return kErrNone;
}

LMSErr LMSWaitMovie_SetDimensions(LMSWaitMovieState* state, Fixed width, Fixed height) {
  if (state == nullptr) return kErrParam;
  state->width = width;
  state->height = height;
  state->geometryChanged = 1;
  return kErrNone;
}

LMSErr LMSWaitMovie_SetVolumes(LMSWaitMovieState* state, int16_t left, int16_t right) {
  if (state == nullptr) return kErrParam;
  state->leftLevel = left;
  state->rightLevel = right;
  // Applied at once, without a new placement. If no movie is open, the levels reach the next one
  // when it is placed.
  if (state->movie != nullptr) HostMovieSetVolume(state->movie, MovieVolume(state));
  return kErrNone;
}

// The movie is made again for the new target; it keeps playing when the
// view had asked it to play.
LMSErr LMSWaitMovie_SetDrawTarget(LMSWaitMovieState* state, HostVisualContext target) {
  if (state == nullptr) return kErrParam;
  state->port = nullptr;
  state->device = nullptr;
  state->geometryChanged = 0;
  if (target == state->drawTarget) return kErrNone;
  // Read before hiding, which clears it.
  const bool wanted = state->wanted;
  // The target is handed over as a creation property, so a change of target means a new movie.
  LMSWaitMovie_Hide(state);
  ReleaseDrawTarget(state);
  state->drawTarget = target != nullptr ? HostPNRetain(target) : nullptr;
  if (wanted) ShowAgain(state);
  return kErrNone;
}

LMSErr LMSWaitMovie_Invalidate(LMSWaitMovieState* state, HostRgnHandle region) {
  if (state == nullptr) return kErrParam;
  // Tells the next forced idle that a region is already marked, so it need not mark the whole
  // movie.
  state->invalidated = 1;
  if (state->movie == nullptr) return kErrNone;
  // The movie must be in its new place before the region is applied to it.
  PlaceIfChanged(state);
  return HostMovieInvalidateRegion(state->movie, region);
}

LMSErr LMSWaitMovie_Idle(LMSWaitMovieState* state, uint32_t flags, uint32_t* result) {
  if (state == nullptr || result == nullptr) return kErrParam;
  *result = 0;
  PlaceIfChanged(state);
  // A query returns before the redraw marks are touched, so it does not swallow a frame that a
  // normal idle should report.
  if (flags & kWaitMovieIdleQuery) {
    if (state->movie != nullptr) *result = kWaitMovieIdleHasMovie;
    return kErrNone;
  }
  if (state->movie != nullptr) {
    if (flags & kWaitMovieIdleForceDraw) {
      // Without an earlier invalidation the whole movie is marked, or the update might find
      // nothing to draw. With one, the update keeps to the region the view gave.
      if (!state->invalidated) HostMovieInvalidateRegion(state->movie, nullptr);
      InWorld(state->port, state->device, [&] {
        HostMovieUpdate(state->movie);
        HostMovieTask(state->movie, 0);
      });
      // The forced draw is already reported, so a mark left by DrawComplete must not be reported
      // again at the next idle.
      state->needsRedraw = 0;
      *result = kWaitMovieIdleDrew;
    } else {
      HostMovieTask(state->movie, 0);
      // Catches frames drawn during this task call and any drawn since the last idle.
      if (state->needsRedraw) *result = kWaitMovieIdleDrew;
      state->needsRedraw = 0;
    }
  }
  state->invalidated = 0;
  return kErrNone;
}

LMSErr LMSWaitMovie_GetPicture(LMSWaitMovieState* state, HostPicHandle* outPicture) {
  if (state == nullptr || outPicture == nullptr) return kErrParam;
  *outPicture = nullptr;
  // Showing is a lasting effect: the movie stays open and wanted after the picture is taken. With
  // 'iomd' on there is no movie, and the call ends with kErrMemFull.
  LMSWaitMovie_Show(state);
  if (state->movie == nullptr) return kErrMemFull;
  PlaceIfChanged(state);
  const HostTimeValue time = HostTimeValue(kPictureSeconds * HostCall_20029(state->movie));
  *outPicture = HostCall_2001d(state->movie, time);
  if (*outPicture != nullptr) return kErrNone;
  // A null picture is never answered with 0, even if the host reports no error.
  const LMSErr err = HostMovieGetError();
  return err != kErrNone ? err : LMSErr(kErrMemFull);
}

LMSErr LMSWaitMovie_SetInfo(LMSWaitMovieState* state, FourCC selector, const void* data) {
  if (state == nullptr) return kErrParam;
  // Tested before the data pointer, so an unknown selector answers 0 even with null data.
  if (selector != FCC("flvd") && selector != FCC("iomd")) return kErrNone;
  if (data == nullptr) return kErrParam;
  const uint8_t on = *static_cast<const uint8_t*>(data) != 0;
  if (selector == FCC("flvd")) {
    state->flvd = on;
    state->geometryChanged = 1;
    return kErrNone;
  }
  // Only the change from on to off brings a wanted movie back. Switching on leaves an open movie
  // alone and just prevents new ones.
  const bool turnedOff = state->iomd && !on;
  state->iomd = on;
  if (turnedOff && state->wanted) ShowAgain(state);
  return kErrNone;
}

int32_t LMSWaitMovie_ResourceUseCount() { return gMovieResourceUses; }
bool LMSWaitMovie_ResourceLoaded() { return gMovieResource != nullptr; }

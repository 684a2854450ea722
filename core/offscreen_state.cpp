// The offscreen drawing state.
#include "core/offscreen_state.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"

namespace {

constexpr HostRGBColor kWhite{0xFFFF, 0xFFFF, 0xFFFF};
constexpr uint16_t kInitialOpComponent = 0x8000;

// The world current on entry comes back on leaving.
class SavedWorld {
 public:
  // The destructor restores on each return path, so a function that switches worlds needs no
  // clean-up of its own before an early return.
  SavedWorld() { HostGetGWorld(&port_, &device_); }
  ~SavedWorld() { HostSetGWorld(port_, device_); }
  SavedWorld(const SavedWorld&) = delete;
  SavedWorld& operator=(const SavedWorld&) = delete;

 private:
  HostPort port_ = nullptr;
  HostDevice device_ = nullptr;
};

// The drawing matrix is derived, so each change of the caller's or the scale matrix has to be
// followed by this call. Draw reads only the result.
void RecomputeDrawingMatrix(OffscreenState* s) {
  HostCopyMatrix(&s->callerMatrix, &s->drawingMatrix);
  HostConcatMatrix(&s->scaleMatrix, &s->drawingMatrix);
}

// The pixel map is reached through the world and dies with it, so both pointers are cleared
// together. A null world is what makes EnsureBuilt build again.
void FreeWorld(OffscreenState* s) {
  if (s->world != nullptr) HostFreeOffscreen(s->world);
  s->world = nullptr;
  s->pixMap = nullptr;
}

// Needs a built world. The old foreground colour is put back while the offscreen is still current;
// only then does the destructor of saved return to the caller's world.
void PaintWhite(OffscreenState* s) {
  SavedWorld saved;
  HostSetGWorld(s->world, nullptr);
  HostRGBColor fore;
  HostGetForeColor(&fore);
  HostSetForeColor(&kWhite);
  HostPaintRect(&s->bounds);
  HostSetForeColor(&fore);
}

// Rebuilds the offscreen at the current size, with the destination's
// depth and colours when it is a colour port.
LMSErr Build(OffscreenState* s) {
  // The old buffer goes before the new one is tried, so after a failure the world is null and a
  // later EnsureBuilt tries again.
  FreeWorld(s);
  // Only the whole part of the 16.16 sizes counts: a width of 0x01408000 (320.5) gives 320 pixels,
  // and one below 1.0 gives an empty rectangle, refused on the next line.
  s->bounds = HostRect{0, 0, int16_t(s->height >> 16), int16_t(s->width >> 16)};
  if (s->height < 0 || s->width < 0 || HostRectIsEmpty(&s->bounds)) return kErrEmptyRect;
  int16_t depth = 32;
  HostCTabHandle colors = nullptr;
  if (s->port != nullptr && HostIsColorPort(s->port)) {
    HostPixMapHandle pm = HostGetPortPixMap(s->port);
    if (pm != nullptr && *pm != nullptr) {
      depth = (*pm)->pixelSize;
      colors = (*pm)->pmTable;
    }
  }
  HostGWorld world = nullptr;
  const LMSErr err = HostNewImageOffscreen(&world, depth, &s->bounds, colors, nullptr, kOffscreenUseTempMemory);
  // A call that reports success but gives no world counts as out of memory, so success from here
  // means that a world exists.
  if (err != kErrNone || world == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  s->world = world;
  s->pixMap = HostGetOffscreenPixMap(world);
  HostLockOffscreenPixels(s->pixMap);
  PaintWhite(s);
  return kErrNone;
}

// Lets GetWorld, Clear and Draw work without a SetSize that built the buffer; with the initial
// size of zero the build answers kErrEmptyRect.
LMSErr EnsureBuilt(OffscreenState* s) { return s->world != nullptr ? LMSErr(kErrNone) : Build(s); }

}  // namespace

LMSErr OffscreenState_New(OffscreenState** outState) {
  if (outState == nullptr) return kErrParam;
  *outState = nullptr;
  LMSErr err = kErrNone;
  // The record comes cleared, so pointers, sizes and the live flag start at zero and only the
  // defaults that are not zero are set below.
  auto* s = reinterpret_cast<OffscreenState*>(LMSNewPtr(sizeof(OffscreenState), kLMSAllocClear, &err));
  if (s == nullptr) return err;
  HostSetIdentityMatrix(&s->callerMatrix);
  HostSetIdentityMatrix(&s->scaleMatrix);
  HostSetIdentityMatrix(&s->drawingMatrix);
  s->mode = kModeDitherCopy;
  s->opColor = HostRGBColor{kInitialOpComponent, kInitialOpComponent, kInitialOpComponent};
  *outState = s;
  return kErrNone;
}

LMSErr OffscreenState_Dispose(OffscreenState* state) {
  if (state == nullptr) return kErrNone;
  FreeWorld(state);
  if (state->clip != nullptr) HostFreeRegion(state->clip);
  LMSDisposePtr(reinterpret_cast<Ptr>(state));
  return kErrNone;
}

LMSErr OffscreenState_SetMatrix(OffscreenState* state, const HostMatrix* matrix) {
  if (state == nullptr || matrix == nullptr) return kErrParam;
  if (HostEqualMatrix(matrix, &state->callerMatrix)) return kErrNone;
  HostCopyMatrix(matrix, &state->callerMatrix);
  RecomputeDrawingMatrix(state);
  return kErrNone;
}

LMSErr OffscreenState_SetGraphicsMode(OffscreenState* state, int16_t mode, const HostRGBColor* opColor) {
  if (state == nullptr) return kErrParam;
  state->mode = mode;
  // Without a colour the earlier one stays in force, so the mode can be changed alone.
  if (opColor != nullptr) state->opColor = *opColor;
  return kErrNone;
}

LMSErr OffscreenState_SetClip(OffscreenState* state, HostRgnHandle clip) {
  if (state == nullptr) return kErrParam;
  if (clip == nullptr) {
    if (state->clip != nullptr) HostFreeRegion(state->clip);
    state->clip = nullptr;
    return kErrNone;
  }
  // The region is made for the first clip and reused for later ones; the caller keeps its own,
  // since only the shape is copied.
  if (state->clip == nullptr) {
    state->clip = HostNewRegion();
    if (state->clip == nullptr) {
      const LMSErr err = HostLastDrawingError();
      return err != kErrNone ? err : LMSErr(kErrMemFull);
    }
  }
  HostCopyRegion(clip, state->clip);
  return HostLastDrawingError();
}

LMSErr OffscreenState_SetPort(OffscreenState* state, HostPort port, HostDevice device) {
  if (state == nullptr) return kErrParam;
  // A null port is accepted but changes nothing, the device included. A new port does not rebuild
  // an existing offscreen, which keeps the depth it was built with.
  if (port == nullptr) return kErrNone;
  state->port = port;
  state->device = device;
  return kErrNone;
}

LMSErr OffscreenState_SetFlags(OffscreenState* state, uint32_t value, uint32_t mask) {
  if (state == nullptr) return kErrParam;
  // Only bits in the mask change: flags 1100 with value 0011 and mask 0110 become 1010 in binary.
  state->flags = (state->flags & ~mask) | (value & mask);
  return kErrNone;
}

LMSErr OffscreenState_SetSize(OffscreenState* state, Fixed width, Fixed height, uint8_t* changed) {
  if (changed != nullptr) *changed = 0;
  if (state == nullptr) return kErrParam;
  if (width == state->pendingWidth && height == state->pendingHeight) return kErrNone;
  state->pendingWidth = width;
  state->pendingHeight = height;
  // While live, the buffer and its width and height stay as built and only the scale changes: a
  // 320 by 240 buffer asked to be 640 by 480 is drawn at twice its size. The changed flag stays 0,
  // as the world is the same one.
  if (state->live != 0 && state->world != nullptr) {
    const HostRect display{0, 0, int16_t(height >> 16), int16_t(width >> 16)};
    HostRectMatrix(&state->scaleMatrix, &state->bounds, &display);
    RecomputeDrawingMatrix(state);
    return kErrNone;
  }
  state->width = width;
  state->height = height;
  const LMSErr err = Build(state);
  if (err == kErrNone && changed != nullptr) *changed = 1;
  return err;
}

LMSErr OffscreenState_SetLive(OffscreenState* state, uint8_t live) {
  if (state == nullptr) return kErrParam;
  // Turning live on only records it. Turning it off carries out the resize that was put off, if
  // the last size asked for differs from the built one.
  state->live = live;
  if (live != 0) return kErrNone;
  if (state->pendingWidth == state->width && state->pendingHeight == state->height) return kErrNone;
  state->width = state->pendingWidth;
  state->height = state->pendingHeight;
  // The new buffer will have the display size itself, so the scale falls away and the drawing
  // matrix is just the caller's.
  HostSetIdentityMatrix(&state->scaleMatrix);
  HostCopyMatrix(&state->callerMatrix, &state->drawingMatrix);
  return Build(state);
}

LMSErr OffscreenState_GetWorld(OffscreenState* state, HostGWorld* outWorld, HostPixMapHandle* outPixMap) {
  if (state == nullptr) return kErrParam;
  const LMSErr err = EnsureBuilt(state);
  // The outputs are written on failure too, and are then null. The state still owns the world, and
  // a later rebuild frees it, so callers should fetch it again after a size change.
  if (outWorld != nullptr) *outWorld = state->world;
  if (outPixMap != nullptr) *outPixMap = state->pixMap;
  return err;
}

LMSErr OffscreenState_Clear(OffscreenState* state) {
  if (state == nullptr) return kErrParam;
  const LMSErr err = EnsureBuilt(state);
  if (err != kErrNone) return err;
  PaintWhite(state);
  return kErrNone;
}

LMSErr OffscreenState_Draw(OffscreenState* state) {
  if (state == nullptr) return kErrParam;
  if (state->port == nullptr) return kErrNoPort;
  const LMSErr built = EnsureBuilt(state);
  if (built != kErrNone) return built;
  SavedWorld saved;
  HostSetGWorld(state->port, state->device);
  // The dither bit is masked out only to choose the colour handling; the draw call below still
  // gets the full mode.
  const int16_t baseMode = int16_t(state->mode & ~kModeDitherBit);
  const bool colored = baseMode != kModeSrcCopy && baseMode != kModeSrcOr && HostIsColorPort(state->port);
  HostRGBColor oldFore{}, oldOp{};
  if (colored) {
    if (baseMode == kModeTransparent) {
      HostGetForeColor(&oldFore);
      HostSetForeColor(&state->opColor);
    } else {
      HostGetOpColor(&oldOp);
      HostSetOpColor(&state->opColor);
    }
  }
  // The result is held back so that the port's colour can be restored first, while the destination
  // port is still current.
  const LMSErr err = HostDrawPixMapTransformed(state->pixMap, &state->bounds, &state->drawingMatrix, state->mode,
                                               state->clip, nullptr, nullptr, 0);
  if (colored) {
    if (baseMode == kModeTransparent) {
      HostSetForeColor(&oldFore);
    } else {
      HostSetOpColor(&oldOp);
    }
  }
  return err;
}

bool IsComplexMatrix(const HostMatrix* matrix) {
  // Relies on the matrix types being numbered in order of complexity; a null matrix counts as
  // simple.
  return matrix != nullptr && HostMatrixType(matrix) > kMatrixScaleTranslate;
}

// The video stream handler: the component, its frame records, the two
// decompression paths (a sequence drawing into the port, or a session
// decoding for a draw target), drawing, snapshots and redraws, and the
// graphics selectors. The choice of frames at each idle is in
// video_idle.cpp.
#include "rtp/handlers/video_handler.h"

#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/handlers/video_handler_record.h"

namespace {

constexpr int32_t kDefaultMaxPictureSide = 8192;
constexpr uint32_t kDecodeFlagsShow = 0x1;
constexpr uint32_t kDecodeFlagsCatchUp = 0x1009;
constexpr uint32_t kDecodeFlagsRedraw = 0x501;
// The mask clears the bits 0x0420 and kHandOffFlags then sets 0x9: the show flags 0x1 become 0x9,
// while the catch-up flags 0x1009 pass unchanged.
constexpr uint32_t kHandOffFlagsMask = 0xFBDF;
constexpr uint32_t kHandOffFlags = 0x9;
constexpr uint16_t kOutKeepFrameData = 0x1000;  // bit 12 of the decoder's out word
constexpr uint32_t kOptionBit12 = 1u << 12;
constexpr uint32_t kOptionHighAccuracy = 1u << 8;
constexpr uint32_t kOptionDontUseScreenBuffer = 1u << 16;
constexpr uint32_t kOptionWantOffscreen = 1u << 22;
constexpr uint32_t kOptionIgnoreLateness = 1u << 23;
constexpr uint32_t kSequenceFlagsMask = 0x320;
constexpr uint32_t kSnapshotAccuracy = 1023;
constexpr uint32_t kSnapshotFlag = 1;  // OffscreenState flag 1 from option bit 22

SHVideo* Video(void* storage) { return static_cast<SHVideo*>(storage); }
ComponentInstance Base(const SHVideo* v) { return v->h.delegate; }

template <class... A>
ComponentResult ToBase(SHVideo* v, int16_t selector, A... args) {
  // Without a delegate the answer is the one for an unknown selector, so the routines below
  // forward without testing for a base themselves.
  return Base(v) ? CallComponentSelector(Base(v), selector, args...) : kComponentSelectorNotImplemented;
}

// The result points into the block the handle holds now. CopyDescription may change that handle,
// so the pointer must not be kept across it.
HostImageDescription* Desc(const SHVideo* v) { return v->description ? *v->description : nullptr; }

// ---------------------------------------------------------------------------
// Counting
// ---------------------------------------------------------------------------
void CountShown(SHVideo* v) {
  ++v->framesDisplayed;
  LMSDataRateMeter_AddCounts(&v->meter, 1, 1);
}
void CountSkipped(SHVideo* v) {
  ++v->framesSkipped;
  LMSDataRateMeter_AddCounts(&v->meter, 0, 1);
}

// ---------------------------------------------------------------------------
// Completions (on the host's thread, from inside a decompressor call or
// from the host's time-base task)
// ---------------------------------------------------------------------------
void FrameCompleted(LMSErr result, int16_t flags, void* refcon) {
  // The refcon is the frame record given to the decompressor, so the record must stay alive and
  // keep its sample until the completion has run. That is why a submitted frame waits in the
  // decoding queue and is recycled only after done is set.
  auto* f = static_cast<SHVideoFrame*>(refcon);
  if (f == nullptr || f->handler == nullptr) return;
  SHVideo* v = f->handler;
  if (result != kErrNone) {
    // During SHVideo_FlushDecompressor a failed frame stays not done, which is the mark by which
    // that routine moves it back to the ready queue. At other times an error finishes the frame,
    // without counting it as shown or skipped.
    if (!v->flushing) f->done = true;
    return;
  }
  if (flags & kCompletionDecoded) f->frameTime.flags |= 2;
  if (!(flags & kCompletionSource)) return;
  f->done = true;
  v->erased = false;
  v->frameDecoded = true;
  const SampleTiming* timing = f->sample->timing;
  // The timing is copied when its id differs from the last one seen. Video_Close later compares
  // the clock with this copy, which is kept by value because the sample goes back to the base.
  if (timing && (!v->lastTimingSeen || timing->id != v->lastTiming.id)) {
    v->lastTiming = *timing;
    v->lastTimingSeen = true;
  }
  int64_t duration = 0;
  SHUtil_GetSampleDuration(f->sample->duration, &duration);
  // 0 stands for an unknown end, used when the sample carries no duration.
  v->displayedEnd = duration != 0 ? SHUtil_AddTimes(f->dueTime, duration) : 0;
  // A frame decoded merely to catch up has show false and counts as skipped although it was
  // decoded, and so does one the decompressor reports as dropped.
  if (f->show && !(flags & kCompletionDropped)) {
    CountShown(v);
  } else {
    CountSkipped(v);
  }
  if (v->drawComplete.proc) v->drawComplete.proc(0, v->drawComplete.refcon);
}

// A session's tracking callback: a finished frame completes as a frame of
// a sequence does.
void SessionTracking(void*, LMSErr result, uint32_t flags, void* frameRefcon) {
  // Other tracking reports are ignored. The result is passed along unchanged, so a failed session
  // frame takes the same error branch as a failed sequence frame.
  if (flags & kTrackingFrameFinished) FrameCompleted(result, 3, frameRefcon);
}

// ---------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------
bool RectEmpty(const HostRect& r) { return r.bottom <= r.top || r.right <= r.left; }

// Maps the source rectangle onto displayRect and then combines that with the caller's matrix: a
// 320 x 240 source in a 640 x 480 display rectangle is scaled by 2 before the caller's matrix
// counts. An empty clip means the whole picture of the description. If either rectangle is empty
// the scaling part is the identity. It must run again whenever sourceClip, displayRect,
// callerMatrix or the description changes, since sourceRect and displayMatrix are derived here.
void ComputeDisplayMatrix(SHVideo* v) {
  HostRect src = v->sourceClip;
  if (RectEmpty(src)) {
    const HostImageDescription* d = Desc(v);
    src = HostRect{0, 0, d ? d->height : int16_t(0), d ? d->width : int16_t(0)};
  }
  v->sourceRect = src;
  HostMatrix m;
  if (!RectEmpty(src) && !RectEmpty(v->displayRect)) {
    HostRectMatrix(&m, &src, &v->displayRect);
  } else {
    HostSetIdentityMatrix(&m);
  }
  HostMatrix out = v->callerMatrix;
  HostConcatMatrix(&m, &out);
  v->displayMatrix = out;
}

// With a hand-off procedure the sequence draws into the handler's own world, where the clip of the
// port has no meaning.
HostRgnHandle SequenceMask(const SHVideo* v) { return v->handOff ? nullptr : v->clip; }

uint32_t Accuracy(const SHVideo* v) { return (v->optionFlags & kOptionHighAccuracy) ? 1024 : 512; }

// Translates option bits into the sequence's own flag bits. Video_SetOptionFlags also feeds it the
// changed bits, to get a mask in the same terms.
uint32_t SequenceFlags(uint32_t optionFlags) {
  uint32_t f = 0;
  if (optionFlags & kOptionDontUseScreenBuffer) f |= kSequenceFlagDontUseScreenBuffer;
  if (optionFlags & kOptionWantOffscreen) f |= kSequenceFlagWantOffscreen;
  if (optionFlags & kOptionIgnoreLateness) f |= kSequenceFlagIgnoreLateness;
  return f;
}

// Remembers the current port and device and restores them at the end of the scope, so early
// returns between the two leave the caller's drawing world as it was.
struct SavedWorld {
  SavedWorld() { HostGetGWorld(&port, &device); }
  ~SavedWorld() { HostSetGWorld(port, device); }
  HostPort port = nullptr;
  HostDevice device = nullptr;
};

// ---------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------
int32_t MaxPictureSide() {
  int32_t side = kDefaultMaxPictureSide;
  GetIntegerPref("lms_max_picture_size", &side);
  // The bound stays within 16 to 16384 whatever the preference says: 100000 becomes 16384. Picture
  // sides are held in int16_t and shifted into 16.16 numbers later, and both need this upper
  // limit.
  return std::clamp(side, 16, 16384);
}

// An image description from outside: its fixed part present, its picture
// size within the bound.
LMSErr CheckDescription(const SHVideo* v, Handle d) {
  // The size is tested before the cast, because width and height are read from the fixed part of
  // the structure.
  if (d == nullptr || HostHandleSize(d) < size_t(kImageDescriptionFixedSize)) return kErrParam;
  const auto* desc = reinterpret_cast<const HostImageDescription*>(*d);
  if (desc->width < 0 || desc->height < 0 || desc->width > v->maxPictureSide || desc->height > v->maxPictureSide)
    return kErrCodecSize;
  return kErrNone;
}

LMSErr CopyDescription(SHVideo* v, const SHVideoFrame* f) {
  const SampleDescriptionView* view = f->sample->description;
  if (view == nullptr || view->description == nullptr) return kErrParam;
  if (LMSErr err = CheckDescription(v, view->description)) return err;
  // The existing handle goes in by address and may come back different, so it is stored again
  // before the error is looked at. The size is then tested on the copy too, as the rest of the
  // handler reads the copy and not the view.
  Handle h = reinterpret_cast<Handle>(v->description);
  const LMSErr err = SHUtil_CopySampleDescription(view, &h);
  v->description = reinterpret_cast<HostImageDescriptionHandle>(h);
  if (err == kErrNone && HostHandleSize(h) < size_t(kImageDescriptionFixedSize)) return kErrParam;
  return err;
}

void Notify(SHVideo* v, uint32_t code, uintptr_t value) {
  if (v->notify) v->notify(code, value, v->notifyRefcon);
}

// ---------------------------------------------------------------------------
// The handler's own offscreen world (with a hand-off procedure)
// ---------------------------------------------------------------------------
void FreeOwnWorld(SHVideo* v) {
  if (v->ownWorld) HostFreeOffscreen(v->ownWorld);
  v->ownWorld = nullptr;
}

// Makes a 32-bit world of the size of sourceRect with its corner at 0,0, and locks its pixels.
// sourceRect must be current, which is why BeginSequence runs ComputeDisplayMatrix first. On
// failure ownWorld is null.
LMSErr MakeOwnWorld(SHVideo* v) {
  FreeOwnWorld(v);
  const HostRect r{0, 0, int16_t(v->sourceRect.bottom - v->sourceRect.top),
                   int16_t(v->sourceRect.right - v->sourceRect.left)};
  if (v->port == nullptr || RectEmpty(r)) return kSHErrNothingToRedraw;
  if (HostNewImageOffscreen(&v->ownWorld, 32, &r, nullptr, nullptr, 0) != kErrNone) {
    v->ownWorld = nullptr;
    return kSHErrNothingToRedraw;
  }
  HostLockOffscreenPixels(HostGetOffscreenPixMap(v->ownWorld));
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Sequences and sessions
// ---------------------------------------------------------------------------
void EndSequence(SHVideo* v) {
  if (v->sequence == nullptr) return;
  // The flush comes first so that frames still undecoded return to the ready queue and can be
  // given to the next sequence.
  SHVideo_FlushDecompressor(v);
  HostEndDecompressionSequence(v->sequence);
  v->sequence = nullptr;
}

void ReleaseSession(SHVideo* v) {
  if (v->session == nullptr) return;
  // Frames still inside are finished while the session exists, since their tracking callback
  // refers to frame records of this handler.
  HostFinishSessionFrames(v->session, nullptr);
  HostReleaseDecompressionSession(v->session);
  v->session = nullptr;
  v->sessionDecodingBegun = false;
}

void ReleaseDrawTarget(SHVideo* v) {
  if (v->drawTarget) HostReleaseClientReference(v->drawTarget);
  v->drawTarget = nullptr;
}

// Remembers the description id when the codec is missing or the picture size is refused, so that
// SHVideo_SetUpDecompressor can turn down later frames with that id at once. Other errors, and
// success, clear the mark and leave a new attempt possible.
void NoteRefusal(SHVideo* v, LMSErr err) {
  v->descriptionRefused = err == kErrCodecNone || err == kErrCodecSize;
  if (v->descriptionRefused) v->refusedDescriptionId = uint32_t(v->lastDescriptionId);
}

// Replaces the session with one that decodes for the draw target. Without a target or a
// description it returns kErrNone and leaves session null, so success does not prove that a
// session exists.
LMSErr CreateSession(SHVideo* v) {
  ReleaseSession(v);
  if (v->drawTarget == nullptr || v->description == nullptr) return kErrNone;
  const HostDecodeTrackingRecord tracking{&SessionTracking, v};
  LMSErr err = HostCreateDecompressionSession(nullptr, v->description, nullptr, v->drawTarget, &tracking, &v->session);
  NoteRefusal(v, err);
  if (err != kErrNone) {
    v->session = nullptr;
    return err;
  }
  const uint8_t one = 1;
  HostSetSessionProperty(v->session, FCC("icds"), FCC("cwer"), 1, &one);
  v->sessionDecodingBegun = false;
  return kErrNone;
}

// Starts a new sequence from the current description, port and matrix, after ending the old one.
// With no description or no port it returns kErrNone and leaves sequence null; callers that need a
// sequence have to test the member. Resetting frameDecoded keeps SHVideo_RedrawLast from asking
// the new sequence for a frame it has not decoded yet.
LMSErr BeginSequence(SHVideo* v) {
  ComputeDisplayMatrix(v);
  EndSequence(v);
  v->frameDecoded = false;
  if (v->description == nullptr || v->port == nullptr) return kErrNone;
  LMSErr err;
  // Without a hand-off procedure the sequence draws straight into the port with matrix, mode and
  // clip. With one it draws the plain picture into the own world, and placing it is left to the
  // procedure's side.
  if (v->handOff == nullptr) {
    err = HostBeginDecompressionSequence(&v->sequence, v->description, v->port, v->device, &v->sourceRect,
                                         &v->displayMatrix, v->effectiveMode, v->clip, 1, Accuracy(v), -1);
  } else {
    err = MakeOwnWorld(v);
    if (err == kErrNone)
      err = HostBeginDecompressionSequence(&v->sequence, v->description, v->ownWorld, nullptr, nullptr, nullptr,
                                           kModeDitherCopy, nullptr, 1, Accuracy(v), -1);
  }
  NoteRefusal(v, err);
  if (err != kErrNone) {
    v->sequence = nullptr;
    return err;
  }
  HostSetSequenceFlags(v->sequence, SequenceFlags(v->optionFlags), kSequenceFlagsMask);
  // The begin call has no parameter for a colour, so a mode with bits beyond the dither bit is set
  // here together with effectiveColor.
  if ((v->effectiveMode & ~kModeDitherBit) != 0)
    HostSetSequenceTransferMode(v->sequence, v->effectiveMode, &v->effectiveColor);
  return kErrNone;
}

// The mask is set only if the matrix was accepted, and the first error is the one reported. A
// sequence that draws for a hand-off procedure has no placement of its own and is left alone.
void ApplyMatrixAndMask(SHVideo* v, LMSErr* result) {
  LMSErr err = kErrNone;
  if (v->sequence && v->handOff == nullptr) {
    err = HostSetSequenceMatrix(v->sequence, &v->displayMatrix);
    if (!err) err = HostSetSequenceMask(v->sequence, SequenceMask(v));
  }
  if (v->snapshotState) OffscreenState_SetMatrix(v->snapshotState, &v->displayMatrix);
  if (result) *result = err;
}

void ApplyMode(SHVideo* v) {
  if (v->sequence && v->handOff == nullptr)
    HostSetSequenceTransferMode(v->sequence, v->effectiveMode, &v->effectiveColor);
}

// ---------------------------------------------------------------------------
// Snapshot and pictures
// ---------------------------------------------------------------------------
void FreeSnapshot(SHVideo* v) {
  // The picture and the offscreen drawn from it go together: an offscreen left behind would go on
  // showing an image that is no longer the current one.
  if (v->snapshot) HostFreePicture(v->snapshot);
  v->snapshot = nullptr;
  if (v->snapshotState) OffscreenState_Dispose(v->snapshotState);
  v->snapshotState = nullptr;
}

// A picture of the frame area holding the last decoded image drawn again
// from the sequence's image buffer (nothing drawn in a gap, or without an
// image description).
// A frame area no larger than the picture bound: what a picture or an
// offscreen of it may take.
bool WithinBound(const SHVideo* v, const HostRect& r) {
  return r.right - r.left <= v->maxPictureSide && r.bottom - r.top <= v->maxPictureSide;
}

// With needImage set, a missing sequence or image buffer is an error even where nothing would be
// drawn; without it, a gap yields an empty picture of the frame's size. On success the caller owns
// the picture, on failure *out is null.
LMSErr RecordPicture(SHVideo* v, bool needImage, HostPicHandle* out) {
  *out = nullptr;
  const HostRect frame = SHVideo_FrameRect(v);
  if (RectEmpty(frame)) return kErrCodecNoImage;
  if (!WithinBound(v, frame)) return kErrCodecSize;
  HostGWorld buffer = nullptr;
  HostImageDescriptionHandle bufferDesc = nullptr;
  HostMatrix imageMatrix;
  HostSetIdentityMatrix(&imageMatrix);
  const bool drawImage = v->description != nullptr && !v->gap;
  if (drawImage || needImage) {
    if (v->sequence == nullptr) return kErrCodecNoImage;
    LMSErr err = HostGetSequenceImageBuffer(v->sequence, &buffer);
    if (!err) err = HostCall_3007e(v->sequence, 2, &bufferDesc);
    if (!err) err = HostGetImageMatrix(v->sequence, &imageMatrix);
    if (err) {
      if (bufferDesc) HostFreeHandle(reinterpret_cast<Handle>(bufferDesc));
      return err;
    }
  }
  HostGWorld world = nullptr;
  // The world has the frame's own bounds and not a corner at 0,0, so the image matrix and the
  // clip, both in port coordinates, apply without a shift.
  LMSErr err = HostNewImageOffscreen(&world, 32, &frame, nullptr, nullptr, 0);
  if (err == kErrNone) {
    SavedWorld saved;
    HostSetGWorld(world, nullptr);
    *out = HostOpenPicture(&frame);
    if (*out == nullptr) err = kErrMemFull;
    if (!err && drawImage)
      err = HostDecompressImage(HostGetOffscreenPixMap(buffer), bufferDesc, world, nullptr, &imageMatrix,
                                v->effectiveMode, v->clip, kSnapshotAccuracy);
    // A picture that was opened is closed even after a failed draw, and before it is freed,
    // because recording goes on in the current world until then.
    if (*out) HostClosePicture();
    if (err && *out) {
      HostFreePicture(*out);
      *out = nullptr;
    }
  }
  // By now SavedWorld has restored the former port, so the world being freed is not the current
  // one.
  if (world) HostFreeOffscreen(world);
  if (bufferDesc) HostFreeHandle(reinterpret_cast<Handle>(bufferDesc));
  return err;
}

// Before the matrix or the port changes: the current frame as a picture.
void TakeSnapshot(SHVideo* v) {
  // An existing snapshot is kept, and a failure to record one is ignored: the snapshot is a
  // fallback for redrawing. The prepared offscreen is dropped in either case, to be built again by
  // DrawSnapshot when needed.
  if (v->snapshot == nullptr && v->sequence && v->frameDecoded) {
    HostPicHandle p = nullptr;
    if (RecordPicture(v, true, &p) == kErrNone) v->snapshot = p;
  }
  if (v->snapshotState) OffscreenState_Dispose(v->snapshotState);
  v->snapshotState = nullptr;
}

LMSErr DrawSnapshot(SHVideo* v) {
  const HostRect frame = SHVideo_FrameRect(v);
  // The bound also keeps the shifts below in range: at most 16384 << 16 = 0x40000000, which fits a
  // signed 32-bit Fixed. The caller makes sure that a snapshot exists.
  if (!WithinBound(v, frame)) return kErrCodecSize;
  const int16_t mode = int16_t(v->effectiveMode & ~kModeDitherBit);
  // A simple matrix with a plain copy or or mode can play the picture straight into the port.
  // Other modes and complex matrices need the offscreen, which applies mode, colour and clip when
  // it is drawn.
  if (!IsComplexMatrix(&v->displayMatrix) && (mode == kModeSrcCopy || mode == kModeSrcOr)) {
    if (v->port == nullptr) return kSHErrNothingToRedraw;
    SavedWorld saved;
    HostSetGWorld(v->port, v->device);
    HostDrawPicture(v->snapshot, &frame);
    return kErrNone;
  }
  // The snapshot already holds the frame as it was placed: the offscreen
  // only moves it to the frame's corner, with the mode and the clip.
  if (v->snapshotState == nullptr) {
    // Built once and used again for later redraws, until the snapshot is freed or taken anew.
    OffscreenState* o = nullptr;
    LMSErr err = OffscreenState_New(&o);
    if (err) return err;
    HostMatrix place;
    HostSetIdentityMatrix(&place);
    HostTranslateMatrix(&place, Fixed(frame.left) << 16, Fixed(frame.top) << 16);
    err = OffscreenState_SetPort(o, v->port, v->device);
    if (!err) err = OffscreenState_SetSize(o, Fixed(frame.right - frame.left) << 16, Fixed(frame.bottom - frame.top) << 16,
                                           nullptr);
    if (!err) err = OffscreenState_SetMatrix(o, &place);
    if (!err) err = OffscreenState_SetClip(o, v->clip);
    if (!err) err = OffscreenState_SetGraphicsMode(o, v->effectiveMode, &v->effectiveColor);
    HostGWorld world = nullptr;
    HostPixMapHandle pixels = nullptr;
    if (!err) err = OffscreenState_GetWorld(o, &world, &pixels);
    if (!err) {
      SavedWorld saved;
      HostSetGWorld(world, nullptr);
      // The picture is played into a rectangle with its corner at 0,0; the translation in place
      // moves it back to the frame's position. A frame from 10,20 is thus drawn at 0,0 here and
      // shifted by 10 and 20 on the way to the port.
      const HostRect inside{0, 0, int16_t(frame.bottom - frame.top), int16_t(frame.right - frame.left)};
      HostDrawPicture(v->snapshot, &inside);
    }
    if (!err) err = OffscreenState_SetLive(o, 1);
    if (!err) err = OffscreenState_SetFlags(o, (v->optionFlags & kOptionWantOffscreen) ? kSnapshotFlag : 0, kSnapshotFlag);
    if (err) {
      OffscreenState_Dispose(o);
      return err;
    }
    // Stored only after each step has succeeded, so a half-prepared offscreen is never found by a
    // later call.
    v->snapshotState = o;
  }
  return OffscreenState_Draw(v->snapshotState);
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------
LMSErr SessionDecode(SHVideo* v, SHVideoFrame* f, const HostFrameTime* time) {
  // Decoding is begun once per run of frames, after the notification. Video_DoFinishPendingDraw
  // and ReleaseSession clear the flag, and the next frame then begins it again.
  if (!v->sessionDecodingBegun) {
    Notify(v, kSHNotifyVideoChange, uintptr_t(v->h.self));
    HostBeginSessionDecoding(v->session);
    v->sessionDecodingBegun = true;
  }
  // When a timed frame fails, the same frame is tried once more without a time. The mark makes the
  // frames after it skip the timed attempt while it is set.
  if (v->timedSessionRefused) time = nullptr;
  LMSErr err = HostDecodeSessionFrame(v->session, f->sample->data, int32_t(f->sample->size), nullptr, time, f);
  if (err != kErrNone && time != nullptr) {
    v->timedSessionRefused = true;
    err = HostDecodeSessionFrame(v->session, f->sample->data, int32_t(f->sample->size), nullptr, nullptr, f);
  }
  return err;
}

// A frame the decompressor refused to take: back to the ready queue when
// it may be taken later, otherwise given back as done.
void Refused(SHVideo* v, SHVideoFrame* f, LMSErr err) {
  // The completion or a flush may already have moved the frame during the call. If it is no longer
  // in the decoding queue, someone else has dealt with it and it must not be linked a second time.
  if (!SHVideoQ_Remove(&v->decoding, f)) return;
  if (err == kErrCodecCantWhen || err == kErrCodecCantQueue) {
    // It goes to the front because it was taken from there, which keeps the decoding order. A
    // frame refused for another reason is marked done and leaves through SHVideo_RecycleDone.
    SHVideoQ_PushFront(&v->ready, f);
  } else {
    f->done = true;
    SHVideoQ_PushBack(&v->decoding, f);
  }
}

void KeepFrameData(SHVideo* v, const SHVideoFrame* f) {
  // The decoder says per frame whether its data must be kept for a redraw. When it does not, the
  // old copy is dropped, and SHVideo_RedrawLast takes its branch without data.
  if (!v->keepFrameData) {
    if (v->keptData) HostFreeHandle(v->keptData);
    v->keptData = nullptr;
    return;
  }
  Handle h = HostHandleFromBytes(f->sample->data, f->sample->size);
  if (h == nullptr) return;
  if (v->keptData) HostFreeHandle(v->keptData);
  v->keptData = h;
}

// ---------------------------------------------------------------------------
// Graphics state shared by the selectors
// ---------------------------------------------------------------------------
void SetEffectiveMode(SHVideo* v, int16_t mode, const HostRGBColor& color) {
  // Sets what is really drawn with. storedMode and storedColor hold what the caller asked for and
  // differ from this while an override is in force.
  v->effectiveMode = mode;
  v->effectiveColor = color;
}

constexpr HostRGBColor kMidGrey{0x8000, 0x8000, 0x8000};

// ---------------------------------------------------------------------------
// Selectors
// ---------------------------------------------------------------------------
ComponentResult Video_Open(SHVideo*, ComponentInstance self) {
  void* storage = nullptr;
  LMSErr err = OpenDerivedRecord(self, kStreamHandlerType, sizeof(SHVideo), &storage);
  SHVideo* v = Video(storage);
  // The open call can report an error and still hand over a record. In that case the fields are
  // set up all the same and the error is returned at the end, so that a later close finds a
  // consistent record.
  if (v == nullptr) return err ? err : kErrMemFull;
  if (LMSErr e = LMSDataRateMeter_Init(&v->meter, 0, 0, 0)) return e;
  v->synchronousDrawing = true;
  v->lastDescriptionId = -1;
  v->catchUpWindow = kSHVideoCatchUpWindow;
  v->storedMode = v->effectiveMode = kModeDitherCopy;
  v->storedColor = v->effectiveColor = kMidGrey;
  HostSetIdentityMatrix(&v->displayMatrix);
  HostSetIdentityMatrix(&v->callerMatrix);
  v->maxPictureSide = MaxPictureSide();
  v->latenessThreshold = 1;
  if (err) return err;
  return SHBaseSetOptions(Base(v), kSHOptionKeyDependent | kSHOptionPassEmpty,
                          kSHOptionScheduling | kSHOptionKeyDependent | kSHOptionPassEmpty);
}

// Empties the queue frame by frame. Each frame is unlinked before it is recycled, because the link
// lies in the buffer that goes back to the base.
void RecycleQueue(SHVideo* v, SHVideoQueue* q) {
  while (SHVideoFrame* f = SHVideoQ_PopFront(q)) SHVideo_Recycle(v, f);
}

ComponentResult Video_Close(SHVideo* v) {
  if (v == nullptr) return 0;
  v->enabled = false;
  if (v->sequence) {
    SHVideo_FlushDecompressor(v);
    if (v->timeBase && v->lastTimingSeen) {
      int64_t now = 0;
      SHUtil_GetTimeBaseTime(v->timeBase, v->presentationScale, &now);
      // When the clock has left the span of the last shown timing, the frame area is invalidated
      // while the sequence still exists to take the call.
      if (now < v->lastTiming.start || now > v->lastTiming.end) {
        HostRgnHandle all = HostNewRegion();
        if (all) {
          const HostRect frame = SHVideo_FrameRect(v);
          HostRectRegion(all, &frame);
          HostInvalidateSequence(v->sequence, all);
          HostFreeRegion(all);
        }
      }
    }
    EndSequence(v);
  }
  ReleaseSession(v);
  ReleaseDrawTarget(v);
  FreeSnapshot(v);
  // The queues are emptied after the sequence and the session are gone, since ending a sequence
  // puts undone frames back into ready. CloseRecord comes last, because recycling still needs the
  // base.
  RecycleQueue(v, &v->batch);
  RecycleQueue(v, &v->ready);
  RecycleQueue(v, &v->decoding);
  if (v->description) HostFreeHandle(reinterpret_cast<Handle>(v->description));
  v->description = nullptr;
  if (v->clip) HostFreeRegion(v->clip);
  v->clip = nullptr;
  if (v->keptData) HostFreeHandle(v->keptData);
  v->keptData = nullptr;
  FreeOwnWorld(v);
  LMSDataRateMeter_Dispose(&v->meter);
  return CloseRecord(&v->h);
}

ComponentResult Video_Version(SHVideo*) { return kSHVideoVersion; }
ComponentResult Video_Target(SHVideo* v, ComponentInstance target) { return Target_StoreAndForward(&v->h, target); }

ComponentResult Video_Initialize(SHVideo* v, const SHNotificationRecord* note, uintptr_t reserved) {
  // The preference can only switch synchronous drawing off; the default from Video_Open stays
  // otherwise.
  if (IsBooleanPrefFalse("lms_sync_draw")) v->synchronousDrawing = false;
  v->notify = note ? note->proc : nullptr;
  v->notifyRefcon = note ? note->refcon : 0;
  // -1 matches no description id, as ids are unsigned 32-bit values compared in 64 bits. The first
  // frame decoded through a sequence therefore sets up the decompressor.
  v->lastDescriptionId = -1;
  HostSetIdentityMatrix(&v->displayMatrix);
  HostSetIdentityMatrix(&v->callerMatrix);
  v->storedMode = kModeDitherCopy;
  v->storedColor = kMidGrey;
  SetEffectiveMode(v, kModeDitherCopy, kMidGrey);
  v->modeOverride = false;
  v->catchUpWindow = kSHVideoCatchUpWindow;
  EndSequence(v);
  ReleaseSession(v);
  return ToBase(v, kSHInitializeSelect, note, reserved);
}

ComponentResult Video_SetEnable(SHVideo* v, uint8_t enable) {
  // Frames handed to the sequence but not yet decoded return to the ready queue before the handler
  // is disabled.
  if (!enable && !SHVideo_SessionPath(v)) SHVideo_FlushDecompressor(v);
  v->enabled = enable != 0;
  return ToBase(v, kSHSetEnableSelect, enable);
}

ComponentResult Video_GetEnable(SHVideo* v, uint8_t* enable) {
  if (enable) *enable = v->enabled ? 1 : 0;
  return 0;
}

ComponentResult Video_HasCharacteristic(SHVideo* v, uint32_t c, uint8_t* answer) {
  if (c != FCC("eyes")) return ToBase(v, kSHHasCharacteristicSelect, c, answer);
  if (answer == nullptr) return kErrParam;
  *answer = 1;
  return 0;
}

ComponentResult Video_HasMediaCharacteristic(SHVideo* v, uint32_t c, uint8_t* answer) {
  if (c != FCC("eyes")) return ToBase(v, kSHHasMediaCharacteristicSelect, c, answer);
  if (answer == nullptr) return kErrParam;
  *answer = 1;
  return 0;
}

ComponentResult Video_SetInfo(SHVideo* v, uint32_t key, uintptr_t value) {
  // For the keys handled here value is a pointer in integer form, read at once and not kept.
  // Unknown keys go to the base with the value untouched.
  switch (key) {
    case kSHInfoNoKeyWait:
      if (value == 0) return kErrParam;
      v->noKeyWait = *reinterpret_cast<const uint8_t*>(value) != 0;
      return 0;
    case kSHInfoPacketLog:
      if (value == 0) return kErrParam;
      std::memcpy(&v->log, reinterpret_cast<const void*>(value), sizeof v->log);
      return 0;
    case kSHInfoClip: {
      if (value == 0) return kErrParam;
      std::memcpy(&v->sourceClip, reinterpret_cast<const void*>(value), sizeof v->sourceClip);
      ComputeDisplayMatrix(v);
      LMSErr err = kErrNone;
      // The source rectangle is set before the matrix derived from it. Matrix and mask are applied
      // even if this fails, and the first of the two errors is returned.
      if (v->sequence && v->handOff == nullptr) err = HostSetSequenceSourceRect(v->sequence, &v->sourceRect);
      LMSErr err2 = kErrNone;
      ApplyMatrixAndMask(v, &err2);
      return err ? err : err2;
    }
    case kSHInfoGraphicsOverride: {
      const auto* o = reinterpret_cast<const SHGraphicsOverride*>(value);
      // A null record, or one with a plain copy or dither copy mode, ends the override and brings
      // back the stored mode and colour. Any other mode takes effect at once and leaves the stored
      // pair alone.
      if (o && o->mode != kModeSrcCopy && o->mode != kModeDitherCopy) {
        SetEffectiveMode(v, o->mode, o->color);
        v->modeOverride = true;
      } else {
        SetEffectiveMode(v, v->storedMode, v->storedColor);
        v->modeOverride = false;
      }
      ApplyMode(v);
      return 0;
    }
    default:
      return ToBase(v, kSHSetInfoSelect, key, value);
  }
}

ComponentResult Video_SetNotificationProc(SHVideo* v, const SHNotificationRecord* note) {
  v->notify = note ? note->proc : nullptr;
  v->notifyRefcon = note ? note->refcon : 0;
  return ToBase(v, kSHSetNotificationProcSelect, note);
}

ComponentResult Video_SetTimeInfo(SHVideo* v, const SHTimeInfo* info) {
  if (info == nullptr) return kErrParam;
  v->timeBase = info->timeBase;
  v->presentationScale = info->presentationScale;
  v->streamScale = info->streamScale;
  // oneSecond and twoSeconds are lengths in stream units: with a scale of 90000 they are 90000 and
  // 180000. They are widened before the multiplication, so a large scale does not overflow.
  v->oneSecond = int64_t(info->streamScale);
  v->twoSeconds = 2 * int64_t(info->streamScale);
  v->latenessThreshold = SHVideo_LatenessThreshold(info->streamScale);
  return ToBase(v, kSHSetTimeInfoSelect, info);
}

ComponentResult Video_SetRate(SHVideo* v, Fixed rate) {
  v->rate = rate;
  // started is set by the first rate other than 0, and a later rate of 0 does not clear it here.
  if (rate != 0) v->started = true;
  return ToBase(v, kSHSetRateSelect, rate);
}

ComponentResult Video_SetPlayMode(SHVideo* v, uint32_t mode, const SHPlayModeRecord* record) {
  // The record is required for preroll alone, and it is tested before playMode changes, so a
  // refused call leaves the mode as it was.
  if (mode == kSHPlayPreroll) {
    if (record == nullptr) return kErrParam;
    v->prerollTime = record->time;
  }
  v->playMode = mode;
  return ToBase(v, kSHSetPlayModeSelect, mode, record);
}

ComponentResult Video_Flush(SHVideo* v, uint32_t flags) {
  // A session is kept and its frames finished, while a sequence is ended. On the sequence path a
  // second flush in a row does not end anything again, as flushed is still set.
  if (SHVideo_SessionPath(v)) {
    if (v->session) HostFinishSessionFrames(v->session, nullptr);
    v->keyWait.flushed = true;
  } else if (!v->keyWait.flushed) {
    // Read before EndSequence, which sets sequence to null. Without a sequence there was nothing
    // to flush and the mark stays false.
    v->keyWait.flushed = v->sequence != nullptr;
    EndSequence(v);
  }
  // This has to follow EndSequence, whose own flush moves undone frames to ready; in the other
  // order they would survive the flush.
  RecycleQueue(v, &v->batch);
  RecycleQueue(v, &v->ready);
  RecycleQueue(v, &v->decoding);
  LMSDataRateMeter_Reset(&v->meter);
  // After a flush the due times may start lower. A latest time kept from before would push the
  // display times of the new frames up to the old maximum.
  v->haveLatestDue = false;
  v->latestDue = 0;
  return ToBase(v, kSHFlushSelect, flags);
}

ComponentResult Video_SetSampleHandOffProc(SHVideo* v, const SHHandOffProcRecord* r) {
  if (SHVideo_SessionPath(v)) return kSHErrSessionPath;
  // A null record removes the procedure and still answers kErrParam; a record with a null
  // procedure removes it and answers 0.
  const bool cleared = r == nullptr;
  v->handOff = r ? r->proc : nullptr;
  v->handOffRefcon = r ? r->refcon : 0;
  // The two kinds of sequence draw to different places, so the old one cannot go on. It ends
  // before the own world is freed, because that world is its destination.
  EndSequence(v);
  if (v->handOff == nullptr) FreeOwnWorld(v);
  if (v->description) BeginSequence(v);
  return cleared ? kErrParam : 0;
}

ComponentResult Video_GetSampleHandOffProc(SHVideo* v, SHHandOffProcRecord* r) {
  if (r == nullptr) return kErrParam;
  r->proc = v->handOff;
  r->refcon = v->handOffRefcon;
  return 0;
}

ComponentResult Video_SetOptionFlags(SHVideo* v, uint32_t value, uint32_t mask) {
  const uint32_t old = v->optionFlags;
  v->optionFlags = (old & ~mask) | (value & mask);
  // Only bits that really differ are passed on. With old flags 0x100, value 0x1000 and mask 0x1100
  // the new flags are 0x1000 and changed is 0x1100. SequenceFlags(changed) is the mask for the
  // sequence, so switching an option off sends flag 0 with its mask bit set.
  const uint32_t changed = old ^ v->optionFlags;
  const uint32_t sequenceBits = kOptionDontUseScreenBuffer | kOptionWantOffscreen | kOptionIgnoreLateness;
  if (v->sequence && (changed & sequenceBits))
    HostSetSequenceFlags(v->sequence, SequenceFlags(v->optionFlags), SequenceFlags(changed));
  if ((changed & kOptionWantOffscreen) && v->snapshotState)
    OffscreenState_SetFlags(v->snapshotState, (v->optionFlags & kOptionWantOffscreen) ? kSnapshotFlag : 0,
                            kSnapshotFlag);
  v->optionBit12 = (v->optionFlags & kOptionBit12) != 0;
  if (v->sequence) HostSetSequenceAccuracy(v->sequence, Accuracy(v));
  return ToBase(v, kSHSetOptionFlagsSelect, value, mask);
}

ComponentResult Video_GetOptionFlags(SHVideo* v, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = v->optionFlags;
  return 0;
}

ComponentResult Video_GetName(SHVideo* v, unsigned char* name, uint32_t, int32_t* number) {
  const Component comp = HostComponentOfInstance(v->h.self);
  if (name) HostGetComponentString(comp, kSHVideoStringList, 1, name);
  if (number) {
    // The string has its length in the first byte, so the digits start at text + 1 and text[0]
    // tells how many there are.
    unsigned char text[256] = {0};
    HostGetComponentString(comp, kSHVideoStringList, 2, text);
    bool valid = false;
    *number = ParseDecimal(reinterpret_cast<const char*>(text + 1), text[0], 0, &valid);
  }
  return 0;
}

ComponentResult Video_SetClip(SHVideo* v, HostRgnHandle clip) {
  // A null clip means no clipping. Otherwise the region is copied into one the handler owns, so
  // the caller may change or free its own afterwards.
  if (clip == nullptr) {
    if (v->clip) HostFreeRegion(v->clip);
    v->clip = nullptr;
  } else {
    if (v->clip == nullptr) v->clip = HostNewRegion();
    if (v->clip == nullptr) return HostLastDrawingError();
    HostCopyRegion(clip, v->clip);
  }
  if (v->snapshotState) OffscreenState_SetClip(v->snapshotState, v->clip);
  if (v->sequence && v->handOff == nullptr) return HostSetSequenceMask(v->sequence, v->clip);
  return 0;
}

ComponentResult Video_GetClip(SHVideo* v, HostRgnHandle* out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  // No clip is answered with a null region and no error. Otherwise the caller gets a new region
  // and has to free it.
  if (v->clip == nullptr) return 0;
  *out = HostNewRegion();
  if (*out == nullptr) return HostLastDrawingError();
  HostCopyRegion(v->clip, *out);
  return 0;
}

ComponentResult Video_SetGraphicsMode(SHVideo* v, int16_t mode, const HostRGBColor* color) {
  v->storedMode = mode;
  v->storedColor = color ? *color : kMidGrey;
  // While an override is in force the new mode is only stored; it takes effect when Video_SetInfo
  // ends the override. A null colour counts as mid grey.
  if (!v->modeOverride) {
    SetEffectiveMode(v, v->storedMode, v->storedColor);
    ApplyMode(v);
  }
  return 0;
}

ComponentResult Video_GetGraphicsMode(SHVideo* v, int16_t* mode, HostRGBColor* color) {
  if (mode) *mode = v->storedMode;
  if (color) *color = v->storedColor;
  return 0;
}

ComponentResult Video_Invalidate(SHVideo* v) {
  if (SHVideo_SessionPath(v)) return kSHErrSessionPath;
  if (v->sequence) {
    HostRgnHandle r = HostNewRegion();
    if (r) {
      const HostRect frame = SHVideo_FrameRect(v);
      HostRectRegion(r, &frame);
      HostInvalidateSequence(v->sequence, r);
      HostFreeRegion(r);
    }
  }
  v->needsRedraw = true;
  // Clearing this gives timed decoding another chance after an earlier refusal.
  v->asynchronousRefused = false;
  return 0;
}

ComponentResult Video_GetPicture(SHVideo* v, HostPicHandle* out) {
  if (out == nullptr) return kErrParam;
  // The image is not demanded, so during a gap or before a description is known the caller gets an
  // empty picture and not an error.
  return RecordPicture(v, false, out);
}

ComponentResult Video_SampleArrived(SHVideo* v, SHSample* sample, void** out, uintptr_t) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  if (sample == nullptr) return kErrParam;
  const SampleTiming* timing = sample->timing;
  // A mediaEnd of 0 means no end. A sample exactly at the end is still taken; one beyond it is
  // turned away before a buffer is made.
  if (timing && timing->mediaEnd != 0 && sample->mediaTime > timing->mediaEnd) return kSHSampleAfterEnd;
  void* buffer = nullptr;
  if (ComponentResult err = SHBaseNewBuffer(Base(v), sizeof(SHVideoFrame), &buffer)) return err;
  // The frame record lives in a buffer of the base and returns together with its sample in
  // SHVideo_Recycle. The completion refers to this address, so the record must not be copied
  // elsewhere.
  auto* f = static_cast<SHVideoFrame*>(buffer);
  f->sample = sample;
  f->handler = v;
  f->completion = HostDecompCompletion{&FrameCompleted, f};
  SHUtil_MediaToTimeBaseTime(&sample->mediaTime, v->streamScale, timing, v->presentationScale, &f->dueTime);
  // displayTime is the highest due time seen so far. Frames arriving with due times 100, 300 and
  // 200 get the display times 100, 300 and 300, so it never runs backwards between flushes.
  if (!v->haveLatestDue || f->dueTime > v->latestDue) v->latestDue = f->dueTime;
  v->haveLatestDue = true;
  f->displayTime = v->latestDue;
  f->frameTime = HostFrameTime{};
  f->frameTime.value = f->dueTime;
  f->frameTime.scale = HostTimeScale(v->streamScale);
  f->frameTime.base = v->timeBase;
  f->frameTime.rate = kFixed1;
  f->frameTime.recordSize = int32_t(sizeof(HostFrameTime));
  f->frameTime.frameNumber = v->frameCounter++;
  *out = f;
  // The first frame sets up the decompressor in advance. A failure here does not turn the sample
  // away: the frame is already handed out through *out.
  if (v->sequence == nullptr && v->session == nullptr) SHVideo_SetUpDecompressor(v, f);
  return 0;
}

ComponentResult Video_MatrixChanged(SHVideo* v, const HostMatrix* m) {
  if (m == nullptr) return kErrParam;
  // An unchanged matrix must not cost a snapshot and a new setting of the sequence.
  if (std::memcmp(m, &v->callerMatrix, sizeof *m) == 0) return 0;
  // The snapshot has to come before the new matrix is stored, because it is recorded with the
  // frame rectangle the old one gives.
  if (v->sequence) TakeSnapshot(v);
  v->callerMatrix = *m;
  ComputeDisplayMatrix(v);
  LMSErr err = kErrNone;
  ApplyMatrixAndMask(v, &err);
  return err;
}

ComponentResult Video_PortChanged(SHVideo* v, HostPort port, HostDevice device) {
  ReleaseSession(v);
  ReleaseDrawTarget(v);
  v->port = port;
  v->device = device;
  // The port's bounds serve as the display rectangle only while none has been set; a size given by
  // the caller stays.
  if (RectEmpty(v->displayRect) && port && HostIsColorPort(port)) {
    const HostPixMap& pm = **HostGetPortPixMap(port);
    v->displayRect = pm.bounds;
  }
  ComputeDisplayMatrix(v);
  if (v->sequence) {
    // The snapshot reads the sequence's image buffer, so it must be taken before EndSequence. The
    // flush before it settles the frames still in work.
    SHVideo_FlushDecompressor(v);
    TakeSnapshot(v);
    EndSequence(v);
  }
  if (v->handOff) MakeOwnWorld(v);
  if (v->snapshotState) OffscreenState_SetPort(v->snapshotState, v->handOff ? v->ownWorld : port, v->handOff ? nullptr : device);
  if (v->description) BeginSequence(v);
  return 0;
}

ComponentResult Video_DimensionsChanged(SHVideo* v, Fixed width, Fixed height) {
  // Rounds 16.16 sizes to whole pixels: 320.5 is 0x01408000, and adding 0x8000 before the shift
  // gives 321. The sum is made in 64 bits so that it cannot overflow.
  v->displayRect = HostRect{0, 0, int16_t((int64_t(height) + 0x8000) >> 16), int16_t((int64_t(width) + 0x8000) >> 16)};
  ComputeDisplayMatrix(v);
  LMSErr err = kErrNone;
  ApplyMatrixAndMask(v, &err);
  if (v->snapshotState) OffscreenState_SetSize(v->snapshotState, width, height, nullptr);
  return err;
}

ComponentResult Video_DrawTargetChanged(SHVideo* v, uintptr_t target) {
  EndSequence(v);
  const auto object = reinterpret_cast<HostVisualContext>(target);
  if (object != v->drawTarget) {
    ReleaseSession(v);
    ReleaseDrawTarget(v);
    // The handler holds its own reference, which ReleaseDrawTarget gives back. The old session
    // goes before the old target because it decodes for it.
    if (object) v->drawTarget = HostRetainClientReference(object);
    if (v->description) {
      // With a description at hand the matching path is started at once, a session for a new
      // target or a sequence when the target was removed. Without one the first frame does it.
      if (v->drawTarget) return CreateSession(v);
      return BeginSequence(v);
    }
  }
  return 0;
}

ComponentResult Video_DoFinishPendingDraw(SHVideo* v) {
  // Balances the begin call in SessionDecode. Clearing the flag lets the next frame begin again,
  // and makes a second call here do nothing.
  if (v->session && v->sessionDecodingBegun) {
    HostEndSessionDecoding(v->session);
    v->sessionDecodingBegun = false;
  }
  return 0;
}

ComponentResult Video_Idle(SHVideo* v, const int64_t* time, uint32_t flags, uint32_t* out) {
  return SHVideo_HandlerIdle(v, time, flags, out);
}

// Pairs each selector with the routine that answers it. A new selector routine needs a row here to
// be reached. The rows are wrapped in a lambda and handed over uncalled, so that the table is
// built at compile time.
constexpr auto kVideoRows = [] {
  return std::array{
      SelectorRow{kComponentSetPropertySelect, LMS_ROUTINE(SHVideo_SetProperty, 0xFFF0)},
      SelectorRow{kComponentGetPropertySelect, LMS_ROUTINE(SHVideo_GetProperty, 0x3FFF0)},
      SelectorRow{kComponentGetPropertyInfoSelect, LMS_ROUTINE(SHVideo_GetPropertyInfo, 0x3FFF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Video_Target, 0x3F0)},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Video_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Video_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Video_Open, 0x3F0)},
      SelectorRow{kSHInitializeSelect, LMS_ROUTINE(Video_Initialize, 0xFF0)},
      SelectorRow{kSHSetEnableSelect, LMS_ROUTINE(Video_SetEnable, 0x1F0)},
      SelectorRow{kSHGetEnableSelect, LMS_ROUTINE(Video_GetEnable, 0x3F0)},
      SelectorRow{kSHHasCharacteristicSelect, LMS_ROUTINE(Video_HasCharacteristic, 0xFF0)},
      SelectorRow{kSHSetInfoSelect, LMS_ROUTINE(Video_SetInfo, 0xFF0)},
      SelectorRow{kSHGetInfoSelect, LMS_ROUTINE(SHVideo_GetInfo, 0xFF0)},
      SelectorRow{kSHSetNotificationProcSelect, LMS_ROUTINE(Video_SetNotificationProc, 0x3F0)},
      SelectorRow{kSHHasMediaCharacteristicSelect, LMS_ROUTINE(Video_HasMediaCharacteristic, 0xFF0)},
      SelectorRow{kSHSetTimeInfoSelect, LMS_ROUTINE(Video_SetTimeInfo, 0x3F0)},
      SelectorRow{kSHSetRateSelect, LMS_ROUTINE(Video_SetRate, 0x3F0)},
      SelectorRow{kSHSetPlayModeSelect, LMS_ROUTINE(Video_SetPlayMode, 0xFF0)},
      SelectorRow{kSHFlushSelect, LMS_ROUTINE(Video_Flush, 0x3F0)},
      SelectorRow{kSHSetSampleHandOffProcSelect, LMS_ROUTINE(Video_SetSampleHandOffProc, 0x3F0)},
      SelectorRow{kSHGetSampleHandOffProcSelect, LMS_ROUTINE(Video_GetSampleHandOffProc, 0x3F0)},
      SelectorRow{kSHSetOptionFlagsSelect, LMS_ROUTINE(Video_SetOptionFlags, 0xFF0)},
      SelectorRow{kSHGetOptionFlagsSelect, LMS_ROUTINE(Video_GetOptionFlags, 0x3F0)},
      SelectorRow{kSHGetNameSelect, LMS_ROUTINE(Video_GetName, 0x3FF0)},
      SelectorRow{kSHSetClipSelect, LMS_ROUTINE(Video_SetClip, 0x3F0)},
      SelectorRow{kSHGetClipSelect, LMS_ROUTINE(Video_GetClip, 0x3F0)},
      SelectorRow{kSHSetGraphicsModeSelect, LMS_ROUTINE(Video_SetGraphicsMode, 0xEF0)},
      SelectorRow{kSHGetGraphicsModeSelect, LMS_ROUTINE(Video_GetGraphicsMode, 0xFF0)},
      SelectorRow{kSHInvalidateSelect, LMS_ROUTINE(Video_Invalidate, 0xF0)},
      SelectorRow{kSHGetPictureSelect, LMS_ROUTINE(Video_GetPicture, 0x3F0)},
      SelectorRow{kSHSampleArrivedSelect, LMS_ROUTINE(Video_SampleArrived, 0x3FF0)},
      SelectorRow{kSHMatrixChangedSelect, LMS_ROUTINE(Video_MatrixChanged, 0x3F0)},
      SelectorRow{kSHPortChangedSelect, LMS_ROUTINE(Video_PortChanged, 0xFF0)},
      SelectorRow{kSHDimensionsChangedSelect, LMS_ROUTINE(Video_DimensionsChanged, 0xFF0)},
      SelectorRow{kSHHandlerIdleSelect, LMS_ROUTINE(Video_Idle, 0x3FF0)},
      SelectorRow{kSHDrawTargetChangedSelect, LMS_ROUTINE(Video_DrawTargetChanged, 0x3F0)},
      SelectorRow{kSHDoFinishPendingDrawSelect, LMS_ROUTINE(Video_DoFinishPendingDraw, 0xF0)},
  };
};
constexpr auto kVideoTable = MakeSelectorTable<13>(kVideoRows);

}  // namespace

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------
void SHVideoQ_PushBack(SHVideoQueue* q, SHVideoFrame* f) {
  // A frame has a single link and can be in one queue at a time, so it must be removed from its
  // old queue first. Head and tail are both null for an empty queue and both set otherwise.
  f->next = nullptr;
  if (q->tail) {
    q->tail->next = f;
  } else {
    q->head = f;
  }
  q->tail = f;
  ++q->count;
}

void SHVideoQ_PushFront(SHVideoQueue* q, SHVideoFrame* f) {
  f->next = q->head;
  q->head = f;
  // In an empty queue the new head is also the last frame; without this a following PushBack would
  // overwrite the head.
  if (q->tail == nullptr) q->tail = f;
  ++q->count;
}

SHVideoFrame* SHVideoQ_PopFront(SHVideoQueue* q) {
  SHVideoFrame* f = q->head;
  if (f == nullptr) return nullptr;
  q->head = f->next;
  // Taking the last frame must clear the tail as well, or the next PushBack would link onto a
  // frame that has left.
  if (q->head == nullptr) q->tail = nullptr;
  f->next = nullptr;
  --q->count;
  return f;
}

// Searches from the head and keeps the frame before, since the links run one way. The answer false
// means the frame was not in this queue, which Refused relies on.
bool SHVideoQ_Remove(SHVideoQueue* q, SHVideoFrame* f) {
  SHVideoFrame* prev = nullptr;
  for (SHVideoFrame* p = q->head; p; prev = p, p = p->next) {
    if (p != f) continue;
    (prev ? prev->next : q->head) = f->next;
    if (q->tail == f) q->tail = prev;
    f->next = nullptr;
    --q->count;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Frames from and back to the base
// ---------------------------------------------------------------------------
LMSErr SHVideo_PullReady(SHVideo* v) {
  // Adds exactly one frame to the ready queue for each success. Samples without a usable frame are
  // passed over, so the loop ends with a frame or with an error from the base.
  for (;;) {
    SHSample* s = nullptr;
    void* buffer = nullptr;
    const ComponentResult r = SHBaseNextSample(Base(v), &s, &buffer, 0, nullptr);
    if (r == kSHErrNoTime) continue;  // kept back by the present or hand-off procedure
    if (r != 0) return LMSErr(r);
    auto* f = static_cast<SHVideoFrame*>(buffer);
    // The buffer must be the record made in Video_SampleArrived for this very sample. If not, both
    // go straight back and the next sample is asked for.
    if (f == nullptr || f->sample != s) {
      SHBaseRecycleSample(Base(v), s, buffer, 0);
      continue;
    }
    f->done = false;
    SHVideoQ_PushBack(&v->ready, f);
    return kErrNone;
  }
}

// Looks through the frames already waiting and then pulls new ones until one fits. The frame
// returned stays in the ready queue, and so do frames without data that were passed over; the
// caller unlinks what it takes.
SHVideoFrame* SHVideo_FirstReady(SHVideo* v, bool withData, LMSErr* err) {
  if (err) *err = kErrNone;
  for (SHVideoFrame* f = v->ready.head; f; f = f->next)
    if (!withData || SHVideo_HasData(f)) return f;
  for (;;) {
    const LMSErr e = SHVideo_PullReady(v);
    if (e != kErrNone) {
      if (err) *err = e;
      return nullptr;
    }
    if (!withData || SHVideo_HasData(v->ready.tail)) return v->ready.tail;
  }
}

// The frame is part of the returned buffer: it must be out of every queue and must not be touched
// afterwards.
void SHVideo_Recycle(SHVideo* v, SHVideoFrame* f) { SHBaseRecycleSample(Base(v), f->sample, f, 0); }

void SHVideo_Drop(SHVideo* v, SHVideoFrame* f) {
  CountSkipped(v);
  SHVideo_Recycle(v, f);
}

void SHVideo_RecycleDone(SHVideo* v) {
  SHVideoFrame* next = nullptr;
  for (SHVideoFrame* f = v->decoding.head; f; f = next) {
    // The next link is read first, because recycling gives the frame's memory back.
    next = f->next;
    if (!f->done) continue;
    SHVideoQ_Remove(&v->decoding, f);
    SHVideo_Recycle(v, f);
  }
}

// Makes the decompressor let go of its frames and puts those not done back in front of the ready
// queue. With A (done), B and C decoding and D ready, A stays for SHVideo_RecycleDone and ready
// becomes B, C, D, which keeps the decoding order.
void SHVideo_FlushDecompressor(SHVideo* v) {
  if (v->session) HostFinishSessionFrames(v->session, nullptr);
  // Tells FrameCompleted that errors reported during the sequence flush are cancelled frames,
  // which are to be decoded later and not finished.
  v->flushing = true;
  if (v->sequence) HostFlushDecompressionSequence(v->sequence);
  v->flushing = false;
  // The frames not done, in order, ahead of the frames that were ready.
  SHVideoQueue back{};
  SHVideoFrame* next = nullptr;
  for (SHVideoFrame* f = v->decoding.head; f; f = next) {
    next = f->next;
    if (f->done) continue;
    SHVideoQ_Remove(&v->decoding, f);
    SHVideoQ_PushBack(&back, f);
  }
  if (back.head == nullptr) return;
  // Joins the two lists by hand in one step. If ready was empty, its tail must become the tail of
  // the returned frames, and the counts are added because no push routine runs.
  back.tail->next = v->ready.head;
  if (v->ready.tail == nullptr) v->ready.tail = back.tail;
  v->ready.head = back.head;
  v->ready.count += back.count;
}

LMSErr SHVideo_SetUpDecompressor(SHVideo* v, SHVideoFrame* f) {
  const uint32_t id = SHVideo_DescriptionId(f);
  // A description refused before is turned down without asking the codec again. Another id gets a
  // fresh attempt.
  if (v->descriptionRefused && id == v->refusedDescriptionId) return kErrCodecNone;
  v->lastDescriptionId = id;
  if (SHVideo_SessionPath(v)) {
    if (LMSErr err = CopyDescription(v, f)) {
      NoteRefusal(v, err);
      return err;
    }
    // A running session is given the new description and goes on; only when there is none is one
    // created.
    if (v->session) {
      const HostImageDescriptionHandle d = v->description;
      return HostSetSessionProperty(v->session, FCC("icds"), FCC("idsc"), sizeof d, &d);
    }
    return CreateSession(v);
  }
  if (v->sequence) {
    // If the running sequence can also take the new description, it is kept with its decoded
    // state. lastDescriptionId already holds the new id, so the following frames do not ask again.
    bool equivalent = false;
    if (HostSequenceMatchesDescription(v->sequence,
                                       reinterpret_cast<HostImageDescriptionHandle>(f->sample->description->description),
                                       &equivalent) == kErrNone &&
        equivalent)
      return kErrNone;
  }
  if (LMSErr err = CopyDescription(v, f)) {
    NoteRefusal(v, err);
    return err;
  }
  v->asynchronousRefused = false;
  // Only a change in a running sequence starts the wait for a key frame, with a deadline two
  // seconds after this frame's due time.
  if (v->sequence) {
    SHVideo_FlushDecompressor(v);
    v->keyWait.waiting = true;
    v->keyWait.deadline = SHUtil_AddTimes(f->dueTime, v->twoSeconds);
  }
  LMSErr err = kErrNone;
  // Without a port there is nowhere to draw, so only the description is kept; Video_PortChanged
  // begins the sequence later. The notification goes out even if the begin failed.
  if (v->port) err = BeginSequence(v);
  Notify(v, kSHNotifyDescriptionChanged, reinterpret_cast<uintptr_t>(v->description));
  return err;
}

LMSErr SHVideo_DecodeNow(SHVideo* v, SHVideoFrame* f, bool quietIdle, uint32_t* out) {
  if (f->handler != v) return kSHErrForeignFrame;
  // A frame in a decode-only batch or a quiet idle is decoded for the frames that build on it, and
  // FrameCompleted will count it as skipped.
  const bool show = !(v->decodeOnlyBatch || quietIdle);
  f->show = show;
  f->done = false;
  if (SHVideo_SessionPath(v)) {
    SHVideoQ_PushBack(&v->decoding, f);
    // With no session the frame is marked done and leaves at the next recycling, and the caller
    // sees no error.
    if (v->session == nullptr) {
      f->done = true;
      return kErrNone;
    }
    const LMSErr err = SessionDecode(v, f, nullptr);
    if (err) Refused(v, f, err);
    return err;
  }
  // This runs before the frame is put into the decoding queue: a set-up flushes the old sequence,
  // which would move the undone frame to ready while it is being decoded here.
  if (int64_t(SHVideo_DescriptionId(f)) != v->lastDescriptionId) SHVideo_SetUpDecompressor(v, f);
  uint32_t flags = show ? kDecodeFlagsShow : kDecodeFlagsCatchUp;
  // The frame is queued before the call because its completion may run inside it, and because
  // Refused looks for it in this queue.
  SHVideoQ_PushBack(&v->decoding, f);
  if (v->sequence == nullptr) {
    // Nothing can decode it: given back at the next recycling.
    f->done = true;
    CountSkipped(v);
    return kErrNone;
  }
  if (v->handOff) flags = (flags & kHandOffFlagsMask) | kHandOffFlags;
  uint16_t word = 0;
  const LMSErr err = HostDecompressSequenceFrame(v->sequence, reinterpret_cast<Ptr>(const_cast<uint8_t*>(f->sample->data)),
                                                 int32_t(f->sample->size), flags, &word, &f->completion, nullptr);
  if (err) {
    Refused(v, f, err);
    return err;
  }
  if (!(flags & kDecodeOnlyScreenUpdate)) {
    // The snapshot shows an older image once a new frame is accepted, so it is freed. The
    // decoder's out word decides whether KeepFrameData copies the bytes.
    v->keepFrameData = (word & kOutKeepFrameData) != 0;
    FreeSnapshot(v);
  }
  KeepFrameData(v, f);
  // Drawing is reported only if the frame went to the port; with a hand-off procedure it is still
  // in the own world.
  if (show && v->handOff == nullptr) {
    if (out) *out |= kSHIdleResultDrew;
    v->needsRedisplay = false;
  }
  return kErrNone;
}

LMSErr SHVideo_DecodeAhead(SHVideo* v, SHVideoFrame* f) {
  // Limits how many frames the decompressor holds. The caller has already unlinked the frame, so
  // it goes back to the front of ready, and the error tells the caller to stop for now.
  if (v->decoding.count >= kSHVideoMaxDecoding) {
    SHVideoQ_PushFront(&v->ready, f);
    return kErrCodecCantQueue;
  }
  // A frame that cannot be decoded is dropped and counted as skipped. The caller gets kErrNone and
  // must not use the frame again.
  if (!v->enabled || (v->sequence == nullptr && v->session == nullptr)) {
    SHVideo_Drop(v, f);
    return kErrNone;
  }
  if (f->handler != v) return kSHErrForeignFrame;
  f->show = true;
  f->done = false;
  SHVideoQ_PushBack(&v->decoding, f);
  LMSErr err;
  if (v->session) {
    // Unlike SHVideo_DecodeNow, both branches pass the frame's time, so the decoder can hold the
    // image until it is due.
    err = SessionDecode(v, f, &f->frameTime);
  } else {
    uint32_t flags = kDecodeFlagsShow;
    if (v->handOff) flags = (flags & kHandOffFlagsMask) | kHandOffFlags;
    uint16_t word = 0;
    err = HostDecompressSequenceFrame(v->sequence, reinterpret_cast<Ptr>(const_cast<uint8_t*>(f->sample->data)),
                                      int32_t(f->sample->size), flags, &word, &f->completion, &f->frameTime);
    if (err == kErrNone) {
      v->keepFrameData = (word & kOutKeepFrameData) != 0;
      FreeSnapshot(v);
      KeepFrameData(v, f);
    }
    // Notes that this decoder does not accept times. Refused then puts the frame back in front of
    // ready, where it can still be decoded at once.
    if (err == kErrCodecCantWhen) v->asynchronousRefused = true;
  }
  if (err) Refused(v, f, err);
  return err;
}

LMSErr SHVideo_RedrawLast(SHVideo* v, uint32_t* out) {
  if (SHVideo_SessionPath(v)) return kSHErrSessionPath;
  LMSErr err;
  // The sequence has an image to show again only after a frame has completed since it began.
  // Otherwise only a snapshot can help, further down.
  if (!v->frameDecoded || v->sequence == nullptr) {
    err = kSHErrNothingToRedraw;
  } else if (v->keptData) {
    uint16_t word = 0;
    // No completion is given here, nor in the branch below, so a redraw does not change the frame
    // counts or the state of any frame.
    err = HostDecompressSequenceFrame(v->sequence, *v->keptData, int32_t(HostHandleSize(v->keptData)),
                                      kDecodeFlagsShow, &word, nullptr, nullptr);
  } else {
    uint16_t word = 0;
    err = HostDecompressSequenceFrame(v->sequence, DecodeRedrawData(), 0, kDecodeFlagsRedraw, &word, nullptr, nullptr);
  }
  // The snapshot is the fallback for each failure above, and its result then replaces the first
  // error.
  if (err && v->snapshot) err = DrawSnapshot(v);
  if (out) *out |= kSHIdleResultDrew;
  v->needsRedisplay = false;
  return err;
}

// The area the picture covers in the port. It depends on sourceRect and displayMatrix and is right
// only after ComputeDisplayMatrix has run for the current geometry.
HostRect SHVideo_FrameRect(const SHVideo* v) {
  HostRect r = v->sourceRect;
  HostTransformRect(&v->displayMatrix, &r);
  return r;
}

bool SHVideo_SnapshotExists(const SHVideo* v) { return v->snapshot != nullptr; }

// The entry point for the host: C linkage keeps its name plain and the visibility attribute
// exports it. Calls reach the routines above through kVideoTable.
extern "C" __attribute__((visibility("default"))) ComponentResult SHVideo_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kVideoTable.view(), ComponentKind::Derived, p, storage);
}

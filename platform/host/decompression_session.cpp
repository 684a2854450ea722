// Decompression sessions: frames decoded for a draw target (a visual
// context) instead of a port. A thin layer over the same decoders as the
// sequences: a frame without a frame time is handed to the target at
// once, a timed one when its time base reaches its time (from the host's
// time-base task), and the tracking callback hears of every frame once,
// with kTrackingFrameFinished, on the host's thread.
//
// Visual contexts made by LumaroHost_NewVisualContext keep what they were
// given (count, last frame number and time, a digest of the picture) and
// may refuse timed frames; a session with any other draw target decodes
// all the same and keeps nothing.
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "platform/codec/video_decoder.h"
#include "platform/host/decompression_internal.h"
#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

// Limit for each session, checked before a timed frame is decoded: with 64 waiting, the next gets
// kErrCodecCantQueue and the decoder has not consumed its data.
constexpr size_t kMaxPendingFrames = 64;

struct VisualContext {
  uint32_t flags = 0;
  LumaroVisualContextState state{};
};

// Copies share one picture pointer and there is no destructor, so exactly one holder must free it:
// Deliver for a frame handed over, the release loop for one still queued.
struct SessionFrame {
  AVFrame* picture = nullptr;
  HostFrameTime time{};
  void* refcon = nullptr;
};

}  // namespace

struct HostDecompSessionRec {
  lumaro::DescriptionInfo info;
  std::unique_ptr<lmscodec::VideoDecoder> decoder;
  // Looked up again through ContextOf for each frame, so it may outlive the visual context it
  // names.
  HostVisualContext target = nullptr;
  HostDecodeTrackingRecord tracking{};
  std::deque<SessionFrame> pending;
  bool decoding = false;
  uint8_t completeWithErrors = 0;
};

namespace lumaro {

namespace {

// Membership in these sets is what makes a handle valid. Creation inserts the pointer, release or
// disposal erases it before the object is deleted.
struct SessionState {
  std::set<HostDecompSessionRec*> sessions;
  std::set<VisualContext*> contexts;
};

SessionState& St() {
  static auto* s = new SessionState;  // lives until exit; guarded by ImageMutex
  return *s;
}

// Compares the pointer value without dereferencing it, so null or an already released session
// gives nullptr.
HostDecompSessionRec* Live(HostDecompSession s) { return St().sessions.count(s) != 0 ? s : nullptr; }

VisualContext* ContextOf(HostVisualContext target) {
  auto* c = static_cast<VisualContext*>(const_cast<void*>(target));
  return St().contexts.count(c) != 0 ? c : nullptr;
}

// The callback runs with ImageMutex held and may re-enter this API, even to release the session,
// so a caller must not touch the session afterwards unless it checks Live again or has already
// unregistered it.
void Track(const HostDecompSessionRec& s, LMSErr result, uint32_t flags, void* frameRefcon) {
  if (s.tracking.proc != nullptr) s.tracking.proc(s.tracking.refcon, result, flags, frameRefcon);
}

// Hands the picture to the session's target; takes the picture.
void Deliver(HostDecompSession session, SessionFrame f, bool timed) {
  if (VisualContext* c = ContextOf(session->target)) {
    LumaroVisualContextState& st = c->state;
    ++st.frames;
    st.lastTimed = timed;
    st.lastFrameNumber = timed ? f.time.frameNumber : 0;
    st.lastDueValue = timed ? f.time.value : 0;
    st.lastHostMicros = HostMicrosecondClock();
    st.width = lmscodec::PictureWidth(f.picture);
    st.height = lmscodec::PictureHeight(f.picture);
    lmscodec::PictureDigest(f.picture, st.planesMD5);
  }
  ObservePicture(session, kLumaroPictureSession, f.picture, timed ? &f.time : nullptr);
  // Freed only after the digest and the observer have read it, and before the callback, which
  // comes last because it may release the session.
  lmscodec::FreePicture(&f.picture);
  Track(*session, kErrNone, kTrackingFrameFinished | kTrackingFrameDrawn, f.refcon);
}

// Delivers strictly in queue order and tests only the front. With frames for times 10 and 5 queued
// in that order and the base at 7, neither goes out; at 10 both do. Live is asked again on each
// pass because the callback in Deliver can release the session.
void DeliverPending(HostDecompSession session, bool all) {
  while (Live(session) != nullptr && !session->pending.empty() && (all || IsDue(session->pending.front().time))) {
    SessionFrame f = session->pending.front();
    // Removed before delivery, so a re-entrant call from the callback can neither deliver this
    // frame again nor free its picture a second time.
    session->pending.pop_front();
    Deliver(session, f, true);
  }
}

// Runs f with the lock held throughout, so the record cannot be released by another thread
// meanwhile; a handle that is not live gives kErrParam.
template <class F>
LMSErr WithSession(HostDecompSession session, F&& f) {
  std::lock_guard<std::recursive_mutex> lock(ImageMutex());
  HostDecompSessionRec* s = Live(session);
  if (s == nullptr) return kErrParam;
  return f(*s);
}

}  // namespace

void RunSessionTask() {
  // A copy, since callbacks may create or release sessions and change the set during the loop.
  // DeliverPending skips those released meanwhile; new ones wait for the next run.
  const std::vector<HostDecompSessionRec*> all(St().sessions.begin(), St().sessions.end());
  for (HostDecompSessionRec* s : all) DeliverPending(s, false);
}

void ForEachPendingSessionFrame(const std::function<void(const HostFrameTime&)>& f) {
  // The front frame is enough, as later ones cannot leave before it. This walks the set itself, so
  // f must not create or release sessions.
  for (HostDecompSessionRec* s : St().sessions)
    if (!s->pending.empty()) f(s->pending.front().time);
}

LMSErr HostCreateDecompressionSession(PNAllocatorRef, HostImageDescriptionHandle description, const void*,
                                      HostVisualContext drawTarget, const HostDecodeTrackingRecord* tracking,
                                      HostDecompSession* outSession) {
  if (outSession == nullptr) return kErrParam;
  *outSession = nullptr;
  auto s = std::make_unique<HostDecompSessionRec>();
  LMSErr err = ReadDescription(description, &s->info);
  if (err != kErrNone) return err;
  std::lock_guard<std::recursive_mutex> lock(ImageMutex());
  err = OpenDecoder(s->info, &s->decoder);
  if (err != kErrNone) return err;
  s->target = drawTarget;
  // Copied, so the caller's record need not outlive this call; without one, proc stays null and
  // Track does nothing.
  if (tracking != nullptr) s->tracking = *tracking;
  // From here the registered handle owns the record, and HostReleaseDecompressionSession deletes
  // it. Earlier error returns leave that to the unique_ptr.
  HostDecompSessionRec* session = s.release();
  St().sessions.insert(session);
  *outSession = session;
  return kErrNone;
}

// ('icds', 'idsc'): value points at a new image description (the decoder
// is opened anew when it differs); ('icds', 'cwer'): one byte, kept.
LMSErr HostSetSessionProperty(HostDecompSession session, FourCC propClass, FourCC propID, uint32_t size,
                              const void* value) {
  return WithSession(session, [&](HostDecompSessionRec& s) -> LMSErr {
    if (value == nullptr || propClass != FCC("icds")) return kErrParam;
    if (propID == FCC("cwer")) {
      if (size < 1) return kErrParam;
      s.completeWithErrors = *static_cast<const uint8_t*>(value);
      return kErrNone;
    }
    if (propID != FCC("idsc") || size < sizeof(HostImageDescriptionHandle)) return kErrParam;
    HostImageDescriptionHandle d;
    // Copied bytewise because value carries no alignment guarantee.
    std::memcpy(&d, value, sizeof(d));
    DescriptionInfo info;
    LMSErr err = ReadDescription(d, &info);
    if (err != kErrNone) return err;
    if (info.type == s.info.type && info.width == s.info.width && info.height == s.info.height &&
        info.extensions == s.info.extensions)
      return kErrNone;
    // Opened into a local first, so a failure leaves the session with its old description and
    // decoder. Frames already queued are decoded pictures and are unaffected.
    std::unique_ptr<lmscodec::VideoDecoder> decoder;
    err = OpenDecoder(info, &decoder);
    if (err != kErrNone) return err;
    s.info = std::move(info);
    s.decoder = std::move(decoder);
    return kErrNone;
  });
}

LMSErr HostBeginSessionDecoding(HostDecompSession session) {
  return WithSession(session, [](HostDecompSessionRec& s) {
    s.decoding = true;
    return kErrNone;
  });
}

LMSErr HostEndSessionDecoding(HostDecompSession session) {
  return WithSession(session, [](HostDecompSessionRec& s) {
    s.decoding = false;
    return kErrNone;
  });
}

LMSErr HostDecodeSessionFrame(HostDecompSession session, const uint8_t* data, int32_t size, const void*,
                              const HostFrameTime* frameTime, void* frameRefcon) {
  std::lock_guard<std::recursive_mutex> lock(ImageMutex());
  HostDecompSessionRec* s = Live(session);
  if (s == nullptr || data == nullptr || size <= 0) return kErrParam;
  // All refusals of a timed frame come before Decode, so a refused frame does not advance the
  // decoder.
  if (frameTime != nullptr) {
    if (frameTime->recordSize != int32_t(sizeof(HostFrameTime))) return kErrParam;
    const VisualContext* c = ContextOf(s->target);
    if (RefuseTimedDecoding() || (c != nullptr && (c->flags & kLumaroVisualRefuseTimed) != 0))
      return kErrCodecCantWhen;
    if (s->pending.size() >= kMaxPendingFrames) return kErrCodecCantQueue;
  }
  SessionFrame f;
  f.refcon = frameRefcon;
  const LMSErr err = s->decoder->Decode(data, size_t(size), &f.picture);
  // A decode error is reported through the tracking callback, while the call itself returns
  // kErrNone. No error but no picture takes the same path, finished without the drawn flag.
  if (err != kErrNone || f.picture == nullptr) {
    Track(*s, err, kTrackingFrameFinished, frameRefcon);
    return kErrNone;
  }
  if (frameTime == nullptr) {
    Deliver(session, f, false);
    return kErrNone;
  }
  f.time = *frameTime;
  s->pending.push_back(f);
  // Goes through the queue even when already due, so it cannot overtake earlier frames still
  // waiting.
  DeliverPending(session, false);
  return kErrNone;
}

// Hands over every pending frame now.
LMSErr HostFinishSessionFrames(HostDecompSession session, const HostTimeRecord*) {
  std::lock_guard<std::recursive_mutex> lock(ImageMutex());
  if (Live(session) == nullptr) return kErrParam;
  // Ignores due times, but the frames still count as timed in the target's state.
  DeliverPending(session, true);
  return kErrNone;
}

void HostReleaseDecompressionSession(HostDecompSession session) {
  std::lock_guard<std::recursive_mutex> lock(ImageMutex());
  HostDecompSessionRec* s = Live(session);
  if (s == nullptr) return;
  // Unregistered before the callbacks below, so one that re-enters with this handle finds no live
  // session and cannot alter pending during the loop or delete the record twice.
  St().sessions.erase(s);
  for (SessionFrame& f : s->pending) {
    lmscodec::FreePicture(&f.picture);
    Track(*s, kErrCodecAborted, kTrackingFrameFinished, f.refcon);
  }
  delete s;
}

}  // namespace lumaro

LUMARO_EXPORT HostVisualContext LumaroHost_NewVisualContext(uint32_t flags) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::ImageMutex());
  auto* c = new VisualContext;
  c->flags = flags;
  lumaro::St().contexts.insert(c);
  return c;
}

LUMARO_EXPORT void LumaroHost_DisposeVisualContext(HostVisualContext context) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::ImageMutex());
  VisualContext* c = lumaro::ContextOf(context);
  if (c == nullptr) return;
  // Sessions still aimed at this context go on decoding; ContextOf no longer finds it, so nothing
  // more is recorded.
  lumaro::St().contexts.erase(c);
  delete c;
}

LUMARO_EXPORT bool LumaroHost_VisualContextState(HostVisualContext context, LumaroVisualContextState* out) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::ImageMutex());
  const VisualContext* c = lumaro::ContextOf(context);
  if (c == nullptr || out == nullptr) return false;
  *out = c->state;
  return true;
}

// Image decompression sequences of the host, over libavcodec.
//
// A sequence decodes every frame on the calling thread, in submission
// order, with a zero-delay decoder (platform/codec/video_decoder). A frame
// without a frame time is decoded and drawn at once; a frame with one is
// kept until its time base reaches its time and decoded then, from the
// host's time-base task (or from a later sequence call), so pictures
// appear at their due time and every completion runs on the host's
// thread, never on a worker. A frame flushed before its time was never
// decoded, so a caller that hands it over again continues the decoder's
// reference chain where it stood. (A timed frame's data must stay valid
// until its completion, or until a flush or the end of the sequence
// returns.) A completion is called exactly once with kCompletionSource for
// every frame a sequence accepts (a timed frame is first reported with
// kCompletionDecoded, as accepted and waiting for its time); a flush or
// the end of the sequence completes what is pending with kErrCodecAborted
// inside that call.
//
// Geometry: the description's width and height are the image's
// coordinates; the decoded picture (whatever its own size) is scaled onto
// them; the source rectangle of the image is mapped through the matrix
// into the port, cut by the port's bounds and the mask. The last picture
// drawn is the image buffer: a 32-bit world at the picture's own size
// that redraws and snapshots read (a picture drawn pixel for pixel goes
// straight into the port, and the buffer is converted when it is asked
// for).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/codec/atom_reader.h"
#include "platform/codec/codec_formats.h"
#include "platform/codec/video_decoder.h"
#include "platform/host/decompression_internal.h"
#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace lumaro {

namespace {

// Turns compressed frames into pixels in a host port and reports to the caller how each accepted
// frame ended. Live sequences are kept in one set behind one recursive mutex, and a sequence call
// looks its handle up there before using it. A frame passes through the decoder, its picture
// becomes the sequence's shown picture, and Blit brings that into the port by direct conversion, a
// scaled copy or the host's general drawing. Timed frames wait in a list that ShowDue works off.
// Completions run with the mutex held and may call back in, so the loops look the sequence up
// again after them.
constexpr size_t kMaxPendingFrames = 64;
constexpr FourCC kRawType = FCC("raw ");

// error and picture mean something only once decoded is set. The entry owns picture until it is
// freed or handed to SetShown; entries are copied by value, so a copy taken from the list must be
// followed by removing the original.
struct PendingFrame {
  const uint8_t* data = nullptr;  // the caller's, until the frame completes
  size_t size = 0;
  bool decoded = false;
  LMSErr error = 0;               // of its decode
  AVFrame* picture = nullptr;
  HostDecompCompletion completion{};
  HostFrameTime time{};
  bool draw = true;
};

// One set of values for the whole process, changed by the control functions at the end of the file
// under the mutex.
struct ImageSettings {
  lmscodec::PictureLimits limits;
  uint16_t outFlags = 0;
  bool refuseTimed = false;
  LumaroPictureObserver observer = nullptr;
  void* observerRefcon = nullptr;
};

}  // namespace
}  // namespace lumaro

// The record's address is the handle callers hold. The record owns shown, buffer, mask and
// invalid, which FreeSequence releases; port and device are borrowed and are not released here.
struct HostDecompSequenceRec {
  lumaro::DescriptionInfo info;
  std::unique_ptr<lmscodec::VideoDecoder> decoder;
  HostPort port = nullptr;
  HostDevice device = nullptr;
  bool hasSrcRect = false;
  HostRect srcRect{};
  HostMatrix matrix{};
  int16_t mode = kModeDitherCopy;
  HostRGBColor opColor{0x8000, 0x8000, 0x8000};
  HostRgnHandle mask = nullptr;     // own copy
  HostRgnHandle invalid = nullptr;  // marked for the next drawing
  uint32_t flags = 0;
  uint32_t accuracy = 0;
  std::deque<lumaro::PendingFrame> pending;
  AVFrame* shown = nullptr;  // the image buffer's picture
  HostGWorld buffer = nullptr;
  // True while buffer holds the pixels of shown at the present accuracy. Whatever changes either
  // one clears it, and EnsureBuffer converts again only when the buffer is needed.
  bool bufferCurrent = false;
  lmscodec::PictureConverter converter;
};

namespace lumaro {

namespace {

struct ImageState {
  // Recursive because completions and the observer run while it is held and may call sequence
  // routines on the same thread.
  std::recursive_mutex mutex;
  std::set<HostDecompSequenceRec*> sequences;
  ImageSettings settings;
};

ImageState& St() {
  static auto* s = new ImageState;  // lives until exit
  return *s;
}

// Compares the address without following it, so the handle of an ended sequence can be passed in.
// The caller must hold the mutex, and for as long as it uses the result.
HostDecompSequenceRec* Live(HostDecompSequence s) { return St().sequences.count(s) != 0 ? s : nullptr; }

// ---- geometry -------------------------------------------------------------------

HostRect ImageRect(const HostDecompSequenceRec& s, const AVFrame* picture) {
  int w = s.info.width, h = s.info.height;
  // If either side is missing, both come from the picture: a description of 0 by 240 with a
  // picture of 320 by 240 gives 320 by 240.
  if (w == 0 || h == 0) {
    w = lmscodec::PictureWidth(picture);
    h = lmscodec::PictureHeight(picture);
  }
  return HostRect{0, 0, int16_t(h), int16_t(w)};
}

HostRect SourceRect(const HostDecompSequenceRec& s, const AVFrame* picture) {
  const HostRect image = ImageRect(s, picture);
  // An empty rectangle means the same as none. Otherwise it is cut to the image: on an image 320
  // wide, left 300 and right 400 become 300 and 320.
  if (!s.hasSrcRect || HostRectIsEmpty(&s.srcRect)) return image;
  HostRect r = s.srcRect;
  r.top = std::max(r.top, image.top);
  r.left = std::max(r.left, image.left);
  r.bottom = std::min(r.bottom, image.bottom);
  r.right = std::min(r.right, image.right);
  return r;
}

// The matrix from the picture's own pixels to the port: the picture
// scaled onto the image's coordinates, then the sequence's matrix.
HostMatrix PictureMatrix(const HostDecompSequenceRec& s, const AVFrame* picture) {
  HostMatrix m;
  const HostRect image = ImageRect(s, picture);
  const HostRect own{0, 0, int16_t(lmscodec::PictureHeight(picture)), int16_t(lmscodec::PictureWidth(picture))};
  HostRectMatrix(&m, &own, &image);
  HostMatrix out = s.matrix;
  // The combined matrix ends up in out. For a picture 640 wide described as 320, with a sequence
  // matrix that moves by 10, picture column 100 is first scaled to 50 and then moved to 60.
  HostConcatMatrix(&m, &out);
  return out;
}

// The source rectangle in the picture's own pixels.
HostRect PictureSourceRect(const HostDecompSequenceRec& s, const AVFrame* picture) {
  const HostRect image = ImageRect(s, picture);
  const HostRect src = SourceRect(s, picture);
  // Picture pixels per image unit; the lower bound of 1 prevents a division by zero. The edges are
  // rounded outwards so that partly covered pixels are kept: with a picture 100 wide on an image
  // 300 wide, 10 to 20 becomes 3.33 to 6.67 and then 3 to 7.
  const double sx = double(lmscodec::PictureWidth(picture)) / std::max(1, image.right - image.left);
  const double sy = double(lmscodec::PictureHeight(picture)) / std::max(1, image.bottom - image.top);
  return HostRect{int16_t(std::floor(src.top * sy)), int16_t(std::floor(src.left * sx)),
                  int16_t(std::ceil(src.bottom * sy)), int16_t(std::ceil(src.right * sx))};
}

// ---- the image buffer -------------------------------------------------------------

bool EnsureBuffer(HostDecompSequenceRec& s) {
  if (s.shown == nullptr) return false;
  const int w = lmscodec::PictureWidth(s.shown), h = lmscodec::PictureHeight(s.shown);
  if (s.buffer != nullptr) {
    const HostPixMap& pm = **HostGetOffscreenPixMap(s.buffer);
    // The buffer is created with its corner at 0, 0, so right and bottom are its width and height.
    if (pm.bounds.right != w || pm.bounds.bottom != h) {
      HostFreeOffscreen(s.buffer);
      s.buffer = nullptr;
    }
  }
  if (s.buffer == nullptr) {
    const HostRect bounds{0, 0, int16_t(h), int16_t(w)};
    if (HostNewImageOffscreen(&s.buffer, 32, &bounds, nullptr, nullptr, 0) != kErrNone) return false;
    // A new buffer does not hold the picture yet, so it has to go through the conversion below.
    s.bufferCurrent = false;
  }
  if (!s.bufferCurrent) {
    const HostPixMap& pm = **HostGetOffscreenPixMap(s.buffer);
    if (!s.converter.ToArgb(s.shown, reinterpret_cast<uint8_t*>(pm.baseAddr), pm.rowBytes, s.accuracy)) return false;
    s.bufferCurrent = true;
  }
  return true;
}

// Takes ownership of the picture and frees the one before it. The buffer is kept for reuse but no
// longer matches.
void SetShown(HostDecompSequenceRec& s, AVFrame* picture) {
  lmscodec::FreePicture(&s.shown);
  s.shown = picture;
  s.bufferCurrent = false;
}

// ---- drawing ------------------------------------------------------------------

struct SavedWorld {
  // Remembers the current port and device and puts them back when the scope ends, whichever way it
  // is left.
  SavedWorld() { HostGetGWorld(&port, &device); }
  ~SavedWorld() { HostSetGWorld(port, device); }
  HostPort port = nullptr;
  HostDevice device = nullptr;
};

bool CopyMode(int16_t mode) {
  // The dither bit is dropped first, so a dithered copy passes like a plain one. Modes that fail
  // this test are left to BlitGeneral.
  const int16_t base = int16_t(mode & ~kModeDitherBit);
  return base == kModeSrcCopy || base == kModeSrcOr;
}

// The rectangles of the port the picture may cover.
std::vector<HostRect> DrawArea(const HostDecompSequenceRec& s, const HostPixMap& dst, HostRect area) {
  const HostRect& b = dst.bounds;
  // Cutting to the port's bounds keeps the address arithmetic of BlitScaled inside the pixel map.
  area = HostRect{std::max(area.top, b.top), std::max(area.left, b.left), std::min(area.bottom, b.bottom),
                  std::min(area.right, b.right)};
  std::vector<HostRect> out;
  if (HostRectIsEmpty(&area)) return out;
  if (s.mask == nullptr) {
    out.push_back(area);
    return out;
  }
  std::vector<HostRect> rects;
  // One result for each mask rectangle that meets the area. Empty ones are dropped, and BlitScaled
  // relies on that when it takes the first and last column of a rectangle.
  RegionRects(s.mask, &rects);
  for (HostRect r : rects) {
    r = HostRect{std::max(r.top, area.top), std::max(r.left, area.left), std::min(r.bottom, area.bottom),
                 std::min(r.right, area.right)};
    if (!HostRectIsEmpty(&r)) out.push_back(r);
  }
  return out;
}

// A 32-bit port and a matrix that scales and translates: each port pixel
// takes the picture pixel under its centre.
void BlitScaled(const HostDecompSequenceRec& s, const HostMatrix& m, const HostRect& src, HostPixMap& dst) {
  const HostPixMap& from = **HostGetOffscreenPixMap(s.buffer);
  // The matrix entries are fixed-point numbers with kFixed1 as one. Blit has checked that both
  // scales are above zero, so the divisions below are defined.
  const double sx = m.matrix[0][0] / double(kFixed1), sy = m.matrix[1][1] / double(kFixed1);
  const double tx = m.matrix[2][0] / double(kFixed1), ty = m.matrix[2][1] / double(kFixed1);
  HostRect area = src;
  HostTransformRect(&m, &area);
  for (const HostRect& r : DrawArea(s, dst, area)) {
    std::vector<int> columns(size_t(r.right - r.left));
    for (int x = r.left; x < r.right; ++x) {
      // Works back from the port to the picture. With scale 2 and offset 10, port column 13 gives
      // (13.5 - 10) / 2 = 1.75, so picture column 1. Columns outside the source become -1 and
      // leave the port pixel as it was.
      const int c = int(std::floor((x + 0.5 - tx) / sx));
      columns[size_t(x - r.left)] = (c >= src.left && c < src.right) ? c : -1;
    }
    // At scale 1 with a whole offset, neighbouring port pixels take neighbouring picture pixels,
    // so a row can be copied in one piece.
    const bool identityRow = sx == 1.0 && tx == std::floor(tx);
    for (int y = r.top; y < r.bottom; ++y) {
      const int row = int(std::floor((y + 0.5 - ty) / sy));
      if (row < src.top || row >= src.bottom) continue;
      const uint8_t* in = reinterpret_cast<const uint8_t*>(from.baseAddr) + size_t(row) * size_t(from.rowBytes);
      // baseAddr belongs to the top left corner of the port's bounds, which need not be 0, 0, so
      // the bounds are subtracted. The image buffer starts at 0, 0 and needs no such step.
      uint8_t* out = reinterpret_cast<uint8_t*>(dst.baseAddr) + size_t(y - dst.bounds.top) * size_t(dst.rowBytes) +
                     size_t(r.left - dst.bounds.left) * 4;
      // Columns rise by one here, so if both ends lie inside the source, everything between them
      // does too.
      if (identityRow && columns.front() >= 0 && columns.back() >= 0) {
        std::memcpy(out, in + size_t(columns.front()) * 4, columns.size() * 4);
        continue;
      }
      for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] >= 0) std::memcpy(out + i * 4, in + size_t(columns[i]) * 4, 4);
    }
  }
}

// Every other case goes through the host's general drawing, with the
// sequence's operation colour (and, for the transparent mode, its key).
void BlitGeneral(const HostDecompSequenceRec& s, const HostMatrix& m, const HostRect& src) {
  SavedWorld saved;
  HostSetGWorld(s.port, s.device);
  HostRGBColor op, fore;
  // The colours are read after the sequence's port becomes current and restored before saved
  // switches back, so both steps apply to the same port.
  HostGetOpColor(&op);
  HostGetForeColor(&fore);
  HostSetOpColor(&s.opColor);
  if ((s.mode & ~kModeDitherBit) == kModeTransparent) HostSetForeColor(&s.opColor);
  HostDrawPixMapTransformed(HostGetOffscreenPixMap(s.buffer), &src, &m, s.mode, s.mask, nullptr, nullptr, 0);
  HostSetOpColor(&op);
  HostSetForeColor(&fore);
}

// The whole picture pixel for pixel inside a 32-bit port, unmasked: it is
// converted straight into the port (the image buffer follows when asked).
bool ConvertIntoPort(HostDecompSequenceRec& s, const HostMatrix& m, const HostRect& src, HostPixMap& dst) {
  const int w = lmscodec::PictureWidth(s.shown), h = lmscodec::PictureHeight(s.shown);
  if (dst.pixelSize != 32 || s.mask != nullptr || !CopyMode(s.mode)) return false;
  if (src.top != 0 || src.left != 0 || src.bottom != h || src.right != w) return false;
  // Only a move by whole pixels qualifies. An offset of 10.5 is 0x000A8000, whose low half is not
  // zero, so it takes another path.
  if (HostMatrixType(&m) > kMatrixTranslate || (m.matrix[2][0] & 0xFFFF) != 0 || (m.matrix[2][1] & 0xFFFF) != 0)
    return false;
  const int x = m.matrix[2][0] >> 16, y = m.matrix[2][1] >> 16;
  // The converter writes full rows without clipping, so the whole picture has to fit inside the
  // port.
  if (x < dst.bounds.left || y < dst.bounds.top || x + w > dst.bounds.right || y + h > dst.bounds.bottom) return false;
  auto* at = reinterpret_cast<uint8_t*>(dst.baseAddr) + size_t(y - dst.bounds.top) * size_t(dst.rowBytes) +
             size_t(x - dst.bounds.left) * 4;
  if (!s.converter.ToArgb(s.shown, at, dst.rowBytes, s.accuracy)) return false;
  if (s.buffer != nullptr) s.bufferCurrent = false;
  return true;
}

// Draws the shown picture, trying the cheapest way first. False without a colour port or a
// picture, or when the image buffer can't be prepared.
bool Blit(HostDecompSequenceRec& s) {
  if (s.port == nullptr || !HostIsColorPort(s.port) || s.shown == nullptr) return false;
  const HostMatrix m = PictureMatrix(s, s.shown);
  const HostRect src = PictureSourceRect(s, s.shown);
  HostPixMap& dst = **HostGetPortPixMap(s.port);
  // On success this path needs no image buffer; the two below draw from it and therefore call
  // EnsureBuffer first.
  if (ConvertIntoPort(s, m, src, dst)) {
    // drawn
  } else if (!EnsureBuffer(s)) {
    return false;
  } else if (dst.pixelSize == 32 && HostMatrixType(&m) <= kMatrixScaleTranslate && m.matrix[0][0] > 0 &&
             m.matrix[1][1] > 0 && CopyMode(s.mode)) {
    // Mirrored or rotated matrices don't get here: both scales must be positive and the matrix
    // type at most scale and translate.
    BlitScaled(s, m, src, dst);
  } else {
    BlitGeneral(s, m, src);
  }
  // Every drawing covers the whole picture area, so what was marked invalid is done with.
  if (s.invalid != nullptr) {
    HostFreeRegion(s.invalid);
    s.invalid = nullptr;
  }
  return true;
}

void Observe(const void* source, HostPort port, uint32_t cause, const AVFrame* picture, const HostFrameTime* time) {
  const ImageSettings& set = St().settings;
  // Leaving early saves the digest below when nobody is listening.
  if (set.observer == nullptr) return;
  LumaroPictureEvent e{};
  e.cause = cause;
  e.source = source;
  e.port = port;
  e.hostMicros = HostMicrosecondClock();
  if (time != nullptr) {
    e.timed = true;
    e.dueValue = time->value;
    e.dueScale = time->scale;
    e.frameNumber = time->frameNumber;
    if (time->base != nullptr) {
      HostTimeRecord now{};
      // Asked for in the frame's own scale so that the value can be compared directly with
      // dueValue. Without a time base it stays 0.
      HostTimeBaseGetTime(time->base, time->scale, &now);
      e.timeBaseValue = now.value;
    }
  }
  e.width = lmscodec::PictureWidth(picture);
  e.height = lmscodec::PictureHeight(picture);
  lmscodec::PictureDigest(picture, e.planesMD5);
  set.observer(&e, set.observerRefcon);
}

void Complete(const HostDecompCompletion& c, LMSErr result, int16_t flags) {
  // The procedure runs with the mutex held and may flush or end the sequence, so callers must not
  // rely on their record pointer afterwards. A missing procedure is skipped.
  if (c.proc != nullptr) c.proc(result, flags, c.refcon);
}

// Draws (or only keeps, for a decode-only frame) the picture as the
// sequence's image; takes the picture.
void Show(HostDecompSequenceRec& s, AVFrame* picture, bool draw, uint32_t cause, const HostFrameTime* time) {
  // The decoder can succeed without giving a picture; the earlier image then stays.
  if (picture == nullptr) return;
  // Done for decode-only frames as well, so a later redraw shows the newest picture. The observer
  // hears only of pictures that really reached the port.
  SetShown(s, picture);
  if (draw && Blit(s)) Observe(&s, s.port, cause, s.shown, time);
}

// Completes the pending frames with kErrCodecAborted, in order.
void AbortPending(HostDecompSequence seq) {
  while (Live(seq) != nullptr && !seq->pending.empty()) {
    PendingFrame f = seq->pending.front();
    // Removed before its completion runs, so a flush or end from inside that completion can't
    // complete the same frame twice.
    seq->pending.pop_front();
    lmscodec::FreePicture(&f.picture);
    Complete(f.completion, kErrCodecAborted, kCompletionSource);
  }
}

// Decodes a pending frame (once), in the order frames were handed over.
void DecodePending(HostDecompSequenceRec& s, PendingFrame& f) {
  if (f.decoded) return;
  // Set before decoding, so a frame that fails is not fed to the decoder a second time.
  f.decoded = true;
  f.error = s.decoder->Decode(f.data, f.size, &f.picture);
}

// Before a frame without a frame time is decoded, the frames handed over
// earlier are (they stay pending for their times).
void DecodeAllPending(HostDecompSequenceRec& s) {
  // When such a frame falls due later, ShowDue finds it decoded and only has to present the
  // picture it kept.
  for (PendingFrame& f : s.pending) DecodePending(s, f);
}

// Shows the due frames at the head of the pending list, each decoded now:
// when several are due, the earlier ones are passed over (completed as
// dropped) and the latest is drawn.
void ShowDue(HostDecompSequence seq) {
  // The handle is looked up on every round because a completion or the observer may have ended the
  // sequence.
  while (Live(seq) != nullptr && !seq->pending.empty()) {
    // Counts only the unbroken run of due frames at the head; a frame behind one that is not due
    // waits with it. With times 10, 20 and 30 and the clock at 25, due is 2: the first is dropped
    // and the second drawn.
    size_t due = 0;
    while (due < seq->pending.size() && IsDue(seq->pending[due].time)) ++due;
    if (due == 0) return;
    for (size_t i = 0; i + 1 < due && Live(seq) != nullptr; ++i) {
      PendingFrame f = seq->pending.front();
      seq->pending.pop_front();
      // A passed-over frame is still decoded, since later frames may be built on it.
      DecodePending(*seq, f);
      if (f.error != kErrNone) {
        Complete(f.completion, f.error, kCompletionSource);
        continue;
      }
      // A decode-only frame was never meant for the port, so passing it over still makes it the
      // sequence's image; one that should have been drawn is freed.
      if (!f.draw && f.picture != nullptr) SetShown(*seq, f.picture);
      else lmscodec::FreePicture(&f.picture);
      Complete(f.completion, kErrNone, kCompletionSource | kCompletionDropped);
    }
    // The completions above may have ended the sequence or emptied its list.
    if (Live(seq) == nullptr || seq->pending.empty()) return;
    PendingFrame f = seq->pending.front();
    seq->pending.pop_front();
    DecodePending(*seq, f);
    if (f.error != kErrNone) {
      Complete(f.completion, f.error, kCompletionSource);
      continue;
    }
    // Worked out before Show takes over the picture.
    const bool drawn = f.draw && f.picture != nullptr;
    Show(*seq, f.picture, f.draw, kLumaroPictureTimed, &f.time);
    // Uses only the local copy, so it works even if the observer ended the sequence during Show.
    Complete(f.completion, kErrNone, int16_t(kCompletionSource | (drawn ? kCompletionDrawn : 0)));
  }
}

// The extension bytes must match exactly. The format is left out because it is looked up from the
// type.
bool SameDescription(const DescriptionInfo& a, const DescriptionInfo& b) {
  return a.type == b.type && a.width == b.width && a.height == b.height && a.depth == b.depth &&
         a.extensions == b.extensions;
}

// The sequence must already be out of the set. Pictures still pending are freed without calling
// their completions, so AbortPending has to run first. The decoder and the converter go with the
// record.
void FreeSequence(HostDecompSequenceRec* s) {
  lmscodec::FreePicture(&s->shown);
  if (s->buffer != nullptr) HostFreeOffscreen(s->buffer);
  if (s->mask != nullptr) HostFreeRegion(s->mask);
  if (s->invalid != nullptr) HostFreeRegion(s->invalid);
  for (PendingFrame& f : s->pending) lmscodec::FreePicture(&f.picture);
  delete s;
}

template <class F>
LMSErr WithSequence(HostDecompSequence seq, F&& f) {
  // Held until f returns, so no other thread can end the sequence while f works on the record.
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  HostDecompSequenceRec* s = Live(seq);
  if (s == nullptr) return kErrParam;
  return f(*s);
}

}  // namespace

// ---- shared with the session stand-in ------------------------------------------------

std::recursive_mutex& ImageMutex() { return St().mutex; }

bool RefuseTimedDecoding() { return St().settings.refuseTimed; }

void ObservePicture(const void* source, uint32_t cause, const AVFrame* picture, const HostFrameTime* time) {
  // The null port tells the observer that the picture was not drawn into a port by this code.
  Observe(source, nullptr, cause, picture, time);
}

bool IsDue(const HostFrameTime& t) {
  // Without a time base there is nothing to wait for.
  if (t.base == nullptr) return true;
  HostTimeRecord now{};
  // A scale of zero or less is replaced by 600 for the query. A frame is due from the exact moment
  // its time is reached.
  HostTimeBaseGetTime(t.base, t.scale > 0 ? t.scale : 600, &now);
  return now.value >= t.value;
}

// Estimates the wait from the clock's present rate. False means that no wait can be given, which
// NextPictureDue treats as nothing to wake up for.
bool MicrosUntilDue(const HostFrameTime& t, uint64_t* out) {
  if (t.base == nullptr) {
    *out = 0;
    return true;
  }
  const Fixed rate = HostTimeBaseGetEffectiveRate(t.base);
  // A stopped or backward clock won't reach the time by itself.
  if (rate <= 0 || t.scale <= 0) return false;
  HostTimeRecord now{};
  HostTimeBaseGetTime(t.base, t.scale, &now);
  if (now.value >= t.value) {
    *out = 0;
    return true;
  }
  // The product can outgrow 64 bits, hence the wide type. 300 units at scale 600 and rate 1 make
  // 500000 microseconds, at rate 2 half of that. One is added because the division rounds down and
  // a wake-up must not come before the due time.
  const __int128 units = __int128(t.value - now.value);
  *out = uint64_t(units * 1000000 * kFixed1 / (__int128(t.scale) * rate) + 1);
  return true;
}

LMSErr ReadDescription(HostImageDescriptionHandle description, DescriptionInfo* out) {
  Handle h = reinterpret_cast<Handle>(description);
  if (h == nullptr || !IsHostHandle(h)) return kErrParam;
  const size_t size = HostHandleSize(h);
  // The fixed fields are read straight from the handle, so it must hold all of them.
  if (size < size_t(kImageDescriptionFixedSize)) return kErrParam;
  const auto* d = reinterpret_cast<const HostImageDescription*>(*h);
  const auto* bytes = reinterpret_cast<const uint8_t*>(*h);
  *out = DescriptionInfo{};
  out->type = d->cType;
  out->width = d->width;
  out->height = d->height;
  out->depth = d->depth;
  // The description's own size is trusted only within the handle. With a handle of 200 bytes, a
  // claimed size of 5000 ends at 200; a claim below the fixed size leaves the extensions empty.
  const size_t end = std::min(size, size_t(std::max(d->idSize, kImageDescriptionFixedSize)));
  out->extensions.assign(bytes + kImageDescriptionFixedSize, bytes + end);
  // A type without a known format is no error here; OpenDecoder turns it down, and comparing
  // descriptions doesn't need one.
  out->format = lmscodec::FindVideoFormat(out->type);
  return kErrNone;
}

// Chooses the configuration bytes the codec needs and opens the decoder with them. Reads the
// shared limits, so the mutex should be held.
LMSErr OpenDecoder(const DescriptionInfo& info, std::unique_ptr<lmscodec::VideoDecoder>* out) {
  if (info.format == nullptr) return kErrCodecNone;
  const lmscodec::PictureLimits& limits = St().settings.limits;
  // Zero is accepted, since ImageRect then takes the size from the picture.
  if (info.width < 0 || info.height < 0 || info.width > limits.maxWidth || info.height > limits.maxHeight)
    return kErrCodecSize;
  const uint8_t* ext = info.extensions.data();
  const size_t extSize = info.extensions.size();
  const uint8_t* config = nullptr;
  size_t configSize = 0;
  switch (info.format->config) {
    case lmscodec::Config::kAvcC: {
      auto a = lmscodec::FindAtom(ext, extSize, FCC("avcC"));
      if (!a) return kErrCodecNone;
      // Points into info.extensions without copying, so info must stay unchanged until Open
      // returns.
      config = a->data;
      configSize = a->size;
      break;
    }
    case lmscodec::Config::kEsds: {
      // Without an 'esds' the configuration comes in the bitstream.
      if (auto a = lmscodec::FindAtom(ext, extSize, FCC("esds"))) {
        lmscodec::DecoderConfig dc;
        if (!lmscodec::ReadEsds(a->data, a->size, &dc)) return kErrCodecNone;
        config = dc.specificInfo;
        configSize = dc.specificInfoSize;
      }
      break;
    }
    case lmscodec::Config::kAllExtensions:
      config = ext;
      configSize = extSize;
      break;
    default:
      break;
  }
  return lmscodec::VideoDecoder::Open(*info.format, info.width, info.height, config, configSize, limits, out);
}

void RunImageTask() {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  // Works on a copy because completions may end or begin sequences during the loop. ShowDue checks
  // each handle again, so one that has ended is passed over.
  const std::vector<HostDecompSequenceRec*> all(St().sequences.begin(), St().sequences.end());
  for (HostDecompSequenceRec* s : all) ShowDue(s);
  RunSessionTask();
}

// ---- routines ---------------------------------------------------------------------

LMSErr HostBeginDecompressionSequence(HostDecompSequence* outSequence, HostImageDescriptionHandle description,
                                      HostPort port, HostDevice device, const HostRect* srcRect,
                                      const HostMatrix* matrix, int16_t mode, HostRgnHandle mask, uint32_t flags,
                                      uint32_t accuracy, int32_t) {
  if (outSequence == nullptr) return kErrParam;
  *outSequence = nullptr;
  if (port == nullptr || !HostIsColorPort(port)) return kErrParam;
  auto s = std::make_unique<HostDecompSequenceRec>();
  LMSErr err = ReadDescription(description, &s->info);
  if (err != kErrNone) return err;
  // Reading the description touched only the new record; from here the shared limits and the set
  // are used.
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  err = OpenDecoder(s->info, &s->decoder);
  if (err != kErrNone) return err;
  s->port = port;
  s->device = device;
  if (srcRect != nullptr) {
    s->hasSrcRect = true;
    s->srcRect = *srcRect;
  }
  if (matrix != nullptr) s->matrix = *matrix;
  else HostSetIdentityMatrix(&s->matrix);
  s->mode = mode;
  if (mask != nullptr) {
    s->mask = HostNewRegion();
    // The last step that can fail. The record's destructor doesn't free regions, so a failing step
    // added below would have to free the mask itself.
    if (s->mask == nullptr) return kErrMemFull;
    HostCopyRegion(mask, s->mask);
  }
  s->flags = flags;
  s->accuracy = accuracy;
  HostDecompSequenceRec* seq = s.release();
  // From here the set makes the handle valid, and HostEndDecompressionSequence is what frees the
  // record.
  St().sequences.insert(seq);
  *outSequence = seq;
  return kErrNone;
}

LMSErr HostEndDecompressionSequence(HostDecompSequence sequence) {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  if (Live(sequence) == nullptr) return kErrParam;
  AbortPending(sequence);
  // One of the completions may itself have ended the sequence; everything is freed by then, and
  // the call still counts as a success.
  if (Live(sequence) == nullptr) return kErrNone;
  // Taken out of the set first, so the handle is no longer valid when its parts are freed.
  St().sequences.erase(sequence);
  FreeSequence(sequence);
  return kErrNone;
}

// An error result means the frame was not accepted and its completion is not called. A frame that
// was accepted but failed to decode returns kErrNone, and the error goes to the completion.
LMSErr HostDecompressSequenceFrame(HostDecompSequence sequence, Ptr data, int32_t size, uint32_t flags,
                                   uint16_t* outFlags, const HostDecompCompletion* completion,
                                   const HostFrameTime* frameTime) {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  HostDecompSequenceRec* s = Live(sequence);
  if (s == nullptr) return kErrParam;
  if (outFlags != nullptr) *outFlags = St().settings.outFlags;
  const HostDecompCompletion done = completion != nullptr ? *completion : HostDecompCompletion{};

  // Tested before the data checks because a redraw brings no frame: the marker pointer is only
  // compared, and with the flag the data is ignored.
  if (data == DecodeRedrawData() || (flags & kDecodeOnlyScreenUpdate) != 0) {
    if (s->shown == nullptr) return kErrNoPort;
    if (!Blit(*s)) return kErrNoPort;
    Observe(s, s->port, kLumaroPictureRedrawn, s->shown, nullptr);
    Complete(done, kErrNone, kCompletionSource | kCompletionDrawn);
    return kErrNone;
  }
  if (data == nullptr || size <= 0) return kErrParam;
  if (frameTime != nullptr) {
    if (frameTime->recordSize != int32_t(sizeof(HostFrameTime))) return kErrParam;
    if (St().settings.refuseTimed) return kErrCodecCantWhen;
    // With 64 frames waiting the next is refused, and the caller can try again after some have
    // completed.
    if (s->pending.size() >= kMaxPendingFrames) return kErrCodecCantQueue;
  }

  // Either flag means the frame is decoded and becomes the image without being drawn.
  const bool draw = (flags & (kDecodeNoScreenUpdate | kDecodeCatchUp)) == 0;
  if (frameTime != nullptr) {
    PendingFrame f;
    f.data = reinterpret_cast<const uint8_t*>(data);
    f.size = size_t(size);
    f.completion = done;
    f.time = *frameTime;
    f.draw = draw;
    // Queued before the completion reports it as accepted, so a flush made from that completion
    // finds it.
    s->pending.push_back(f);
    Complete(done, kErrNone, kCompletionDecoded);
    // Takes the handle, not s, because the completion may have ended the sequence. A frame that is
    // already due is drawn before this call returns.
    ShowDue(sequence);
    return kErrNone;
  }
  DecodeAllPending(*s);
  AVFrame* picture = nullptr;
  const LMSErr err = s->decoder->Decode(reinterpret_cast<const uint8_t*>(data), size_t(size), &picture);
  if (err != kErrNone) {
    Complete(done, err, kCompletionSource);
    return kErrNone;
  }
  const bool drawn = picture != nullptr && draw;
  Show(*s, picture, draw, kLumaroPictureDecoded, nullptr);
  if (Live(sequence) != nullptr) Complete(done, kErrNone, int16_t(kCompletionSource | (drawn ? kCompletionDrawn : 0)));
  return kErrNone;
}

LMSErr HostFlushDecompressionSequence(HostDecompSequence sequence) {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  if (Live(sequence) == nullptr) return kErrParam;
  // The shown picture, the settings and the decoder stay, so the sequence can go on with new
  // frames.
  AbortPending(sequence);
  return kErrNone;
}

// Null means identity. The change is seen at the next drawing; the image buffer stays valid
// because it is kept at the picture's own size.
LMSErr HostSetSequenceMatrix(HostDecompSequence sequence, const HostMatrix* matrix) {
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) {
    if (matrix != nullptr) s.matrix = *matrix;
    else HostSetIdentityMatrix(&s.matrix);
    return kErrNone;
  });
}

LMSErr HostSetSequenceMask(HostDecompSequence sequence, HostRgnHandle mask) {
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) -> LMSErr {
    if (mask == nullptr) {
      if (s.mask != nullptr) HostFreeRegion(s.mask);
      s.mask = nullptr;
      return kErrNone;
    }
    // An existing region is reused; the caller's region is copied and stays the caller's.
    if (s.mask == nullptr) s.mask = HostNewRegion();
    if (s.mask == nullptr) return kErrMemFull;
    HostCopyRegion(mask, s.mask);
    return kErrNone;
  });
}

LMSErr HostSetSequenceTransferMode(HostDecompSequence sequence, int16_t mode, const HostRGBColor* opColor) {
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) {
    s.mode = mode;
    // Without a colour the earlier one stays in force.
    if (opColor != nullptr) s.opColor = *opColor;
    return kErrNone;
  });
}

LMSErr HostSetSequenceSourceRect(HostDecompSequence sequence, const HostRect* srcRect) {
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) {
    // Null goes back to the whole image; the old rectangle remains stored but is ignored.
    s.hasSrcRect = srcRect != nullptr;
    if (srcRect != nullptr) s.srcRect = *srcRect;
    return kErrNone;
  });
}

LMSErr HostSetSequenceFlags(HostDecompSequence sequence, uint32_t flags, uint32_t mask) {
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) {
    // Only bits in mask change: flags 1100 with mask 0110 and new bits 0010 become 1010.
    s.flags = (s.flags & ~mask) | (flags & mask);
    return kErrNone;
  });
}

LMSErr HostSetSequenceAccuracy(HostDecompSequence sequence, uint32_t accuracy) {
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) {
    // Two accuracies can lead to the same conversion, and then the buffer's pixels are still right
    // and needn't be made again.
    if (lmscodec::ConversionFlags(accuracy) != lmscodec::ConversionFlags(s.accuracy)) s.bufferCurrent = false;
    s.accuracy = accuracy;
    return kErrNone;
  });
}

LMSErr HostSequenceMatchesDescription(HostDecompSequence sequence, HostImageDescriptionHandle description,
                                      bool* outEquivalent) {
  if (outEquivalent == nullptr) return kErrParam;
  *outEquivalent = false;
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) {
    DescriptionInfo other;
    const LMSErr err = ReadDescription(description, &other);
    // An unreadable description returns its error and leaves the answer false.
    if (err == kErrNone) *outEquivalent = SameDescription(s.info, other);
    return err;
  });
}

// The area is drawn again by the next decode or redraw (nothing is
// painted now).
LMSErr HostInvalidateSequence(HostDecompSequence sequence, HostRgnHandle region) {
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) -> LMSErr {
    if (region == nullptr) return kErrNone;
    if (s.invalid == nullptr) s.invalid = HostNewRegion();
    if (s.invalid == nullptr) return kErrMemFull;
    // Repeated calls add up until the next successful Blit frees the region.
    HostUnionRegion(s.invalid, region, s.invalid);
    return kErrNone;
  });
}

// The buffer still belongs to the sequence: it is replaced when the picture size changes and freed
// when the sequence ends, so callers must not free it or keep it beyond that.
LMSErr HostGetSequenceImageBuffer(HostDecompSequence sequence, HostGWorld* outBuffer) {
  if (outBuffer == nullptr) return kErrParam;
  *outBuffer = nullptr;
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) -> LMSErr {
    if (s.shown == nullptr) return kErrCodecNoImage;
    if (!EnsureBuffer(s)) return kErrMemFull;
    *outBuffer = s.buffer;
    return kErrNone;
  });
}

LMSErr HostCall_3007e(HostDecompSequence sequence, int32_t which, HostImageDescriptionHandle* outDescription) {
  if (outDescription == nullptr || which != 2) return kErrParam;
  *outDescription = nullptr;
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) -> LMSErr {
    if (s.shown == nullptr) return kErrCodecNoImage;
    // The description is made from the buffer's pixel map, so the buffer has to exist first.
    if (!EnsureBuffer(s)) return kErrMemFull;
    return HostMakeImageDescriptionForPixMap(HostGetOffscreenPixMap(s.buffer), outDescription);
  });
}

LMSErr HostGetImageMatrix(HostDecompSequence sequence, HostMatrix* outMatrix) {
  if (outMatrix == nullptr) return kErrParam;
  return WithSequence(sequence, [&](HostDecompSequenceRec& s) -> LMSErr {
    // The matrix depends on the picture's size, so there is none before the first picture. No
    // buffer is needed for it.
    if (s.shown == nullptr) return kErrCodecNoImage;
    *outMatrix = PictureMatrix(s, s.shown);
    return kErrNone;
  });
}

// Draws a pixel map of this host (its 'raw ' description) into port.
LMSErr HostDecompressImage(HostPixMapHandle source, HostImageDescriptionHandle description, HostPort port,
                           const HostRect* srcRect, const HostMatrix* matrix, int16_t mode, HostRgnHandle clip,
                           uint32_t) {
  DescriptionInfo info;
  LMSErr err = ReadDescription(description, &info);
  if (err != kErrNone) return err;
  if (info.type != kRawType) return kErrCodecNone;
  // The lock is tried last, so the refusals before it leave nothing to unlock.
  if (port == nullptr || !HostIsColorPort(port) || !HostLockOffscreenPixels(source)) return kErrParam;
  const HostRect bounds = (**source).bounds;
  SavedWorld saved;
  HostSetGWorld(port, nullptr);
  // Without a source rectangle the whole pixel map is drawn. The result is kept so that the pixels
  // are unlocked after a failure too.
  err = HostDrawPixMapTransformed(source, srcRect != nullptr ? srcRect : &bounds, matrix, mode, clip, nullptr,
                                  nullptr, 0);
  HostUnlockOffscreenPixels(source);
  return err;
}

LMSErr HostGetCodecInfo(HostCodecInfo* outInfo, FourCC cType, int32_t) {
  if (outInfo == nullptr) return kErrParam;
  *outInfo = HostCodecInfo{};
  const lmscodec::VideoFormat* f = lmscodec::FindVideoFormat(cType);
  if (f == nullptr) return kErrCodecNone;
  // The name is stored as a length byte followed by at most 31 characters; a name of 40 is cut to
  // 31.
  const size_t n = std::min<size_t>(std::strlen(f->name), 31);
  outInfo->typeName[0] = uint8_t(n);
  std::memcpy(outInfo->typeName + 1, f->name, n);
  outInfo->version = 1;
  outInfo->revisionLevel = 1;
  outInfo->vendor = FCC("lmro");
  return kErrNone;
}

}  // namespace lumaro

// ---- control ------------------------------------------------------------------------

LUMARO_EXPORT void LumaroHost_SetMaxPictureSize(int32_t width, int32_t height) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::St().mutex);
  // Values outside the range are moved to its nearest end: 0 becomes 16 and 20000 becomes 16384.
  // OpenDecoder reads the limits when a decoder is opened.
  lumaro::St().settings.limits.maxWidth = std::clamp(width, 16, 16384);
  lumaro::St().settings.limits.maxHeight = std::clamp(height, 16, 16384);
}

LUMARO_EXPORT void LumaroHost_SetDecodeOutFlags(uint16_t flags) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::St().mutex);
  // Handed back as it is by later frame calls on a live sequence, including calls that are refused
  // afterwards.
  lumaro::St().settings.outFlags = flags;
}

LUMARO_EXPORT void LumaroHost_SetRefuseTimedDecoding(bool refuse) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::St().mutex);
  // Affects frames handed over from now on; those already waiting keep their place.
  lumaro::St().settings.refuseTimed = refuse;
}

LUMARO_EXPORT void LumaroHost_SetPictureObserver(LumaroPictureObserver observer, void* refcon) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::St().mutex);
  // Both change under one lock, so an observer is not called with the other's refcon.
  lumaro::St().settings.observer = observer;
  lumaro::St().settings.observerRefcon = refcon;
}

LUMARO_EXPORT void LumaroHost_RunPictureTask() { lumaro::RunImageTask(); }

// Gives the shortest wait over all sequences and sessions, so the host knows when to run the
// picture task again. If nothing can fall due it returns false and leaves outMicros alone.
LUMARO_EXPORT bool LumaroHost_NextPictureDue(uint64_t* outMicros) {
  std::lock_guard<std::recursive_mutex> lock(lumaro::St().mutex);
  bool any = false;
  uint64_t best = 0;
  auto consider = [&](const HostFrameTime& t) {
    uint64_t us = 0;
    if (!lumaro::MicrosUntilDue(t, &us)) return;
    if (!any || us < best) best = us;
    any = true;
  };
  // The first frame is enough, because ShowDue never goes past a head that is not due.
  for (HostDecompSequenceRec* s : lumaro::St().sequences)
    if (!s->pending.empty()) consider(s->pending.front().time);
  lumaro::ForEachPendingSessionFrame(consider);
  if (any && outMicros != nullptr) *outMicros = best;
  return any;
}

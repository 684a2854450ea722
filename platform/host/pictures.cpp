// Pictures of the host: a handle holding a HostPictureHeader ('lpic',
// its frame) and then the frame's pixels as 32-bit A, R, G, B rows.
//
// HostOpenPicture starts recording in the current port; whatever is
// drawn there until HostClosePicture is what the picture holds: closing
// copies the port's pixels inside the frame (parts of the frame outside
// the port stay white). One picture records per thread at a time.
// HostDrawPicture draws a picture into a rectangle of the current port,
// scaled to fit.
#include <algorithm>
#include <cstring>

#include "platform/host/host_internal.h"

namespace lumaro {

namespace {

constexpr FourCC kPictureTag = FCC("lpic");

struct Recording {
  HostPort port = nullptr;
  HostPicHandle picture = nullptr;
  HostRect frame{};
};
thread_local Recording tRecording;

size_t PixelBytes(const HostRect& r) {
  return size_t(std::max(0, r.right - r.left)) * size_t(std::max(0, r.bottom - r.top)) * 4;
}

// The header of a well-formed picture, or null.
const HostPictureHeader* HeaderOf(HostPicHandle picture) {
  if (picture == nullptr || !IsHostHandle(picture)) return nullptr;
  const size_t size = HostHandleSize(picture);
  if (size < sizeof(HostPictureHeader)) return nullptr;
  const auto* h = reinterpret_cast<const HostPictureHeader*>(*picture);
  if (h->tag != kPictureTag || HostRectIsEmpty(&h->frame)) return nullptr;
  if (size < sizeof(HostPictureHeader) + PixelBytes(h->frame)) return nullptr;
  return h;
}

struct SavedWorld {
  SavedWorld() { HostGetGWorld(&port, &device); }
  ~SavedWorld() { HostSetGWorld(port, device); }
  HostPort port = nullptr;
  HostDevice device = nullptr;
};

// A 32-bit world over r holding the picture's pixels (or to be filled).
HostGWorld NewWorld(const HostRect& r) {
  HostGWorld w = nullptr;
  return HostNewImageOffscreen(&w, 32, &r, nullptr, nullptr, 0) == kErrNone ? w : nullptr;
}

void CopyRows(const HostPixMap& from, uint8_t* to, const HostRect& r) {
  const size_t row = size_t(r.right - r.left) * 4;
  for (int y = 0; y < r.bottom - r.top; ++y)
    std::memcpy(to + size_t(y) * row, from.baseAddr + size_t(y) * size_t(from.rowBytes), row);
}

}  // namespace

HostPicHandle HostOpenPicture(const HostRect* frame) {
  HostPort port = nullptr;
  HostGetGWorld(&port, nullptr);
  if (frame == nullptr || HostRectIsEmpty(frame) || tRecording.picture != nullptr) return nullptr;
  const int64_t pixels = int64_t(frame->right - frame->left) * (frame->bottom - frame->top);
  if (pixels > int64_t(kOffscreenMaxSide) * kOffscreenMaxSide) return nullptr;
  Handle h = HostAllocateHandle(sizeof(HostPictureHeader) + PixelBytes(*frame));
  if (h == nullptr) return nullptr;
  const HostPictureHeader header{kPictureTag, *frame, 0};
  std::memcpy(*h, &header, sizeof(header));
  std::memset(*h + sizeof(header), 0xFF, PixelBytes(*frame));
  tRecording = Recording{port, h, *frame};
  return h;
}

void HostClosePicture() {
  const Recording r = tRecording;
  tRecording = Recording{};
  if (r.picture == nullptr || !IsHostHandle(r.picture) || r.port == nullptr || !HostIsColorPort(r.port)) return;
  // The port's pixels inside the frame, in 32-bit form whatever its depth.
  HostGWorld w = NewWorld(r.frame);
  if (w == nullptr) return;
  {
    SavedWorld saved;
    HostSetGWorld(w, nullptr);
    HostRGBColor white{0xFFFF, 0xFFFF, 0xFFFF};
    HostSetForeColor(&white);
    HostPaintRect(&r.frame);
    HostDrawPixMapTransformed(HostGetPortPixMap(r.port), &r.frame, nullptr, kModeSrcCopy, nullptr, nullptr, nullptr, 0);
  }
  CopyRows(**HostGetOffscreenPixMap(w), reinterpret_cast<uint8_t*>(*r.picture) + sizeof(HostPictureHeader), r.frame);
  HostFreeOffscreen(w);
}

void HostDrawPicture(HostPicHandle picture, const HostRect* dst) {
  const HostPictureHeader* h = HeaderOf(picture);
  if (h == nullptr || dst == nullptr || HostRectIsEmpty(dst)) return;
  const HostRect frame = h->frame;
  HostGWorld w = NewWorld(frame);
  if (w == nullptr) return;
  HostPixMap& pm = **HostGetOffscreenPixMap(w);
  const size_t row = size_t(frame.right - frame.left) * 4;
  const auto* pixels = reinterpret_cast<const uint8_t*>(*picture) + sizeof(HostPictureHeader);
  for (int y = 0; y < frame.bottom - frame.top; ++y)
    std::memcpy(pm.baseAddr + size_t(y) * size_t(pm.rowBytes), pixels + size_t(y) * row, row);
  HostMatrix m;
  HostRectMatrix(&m, &frame, dst);
  HostDrawPixMapTransformed(HostGetOffscreenPixMap(w), &frame, &m, kModeSrcCopy, nullptr, nullptr, nullptr, 0);
  HostFreeOffscreen(w);
}

void HostFreePicture(HostPicHandle picture) {
  if (tRecording.picture == picture) tRecording = Recording{};
  if (picture != nullptr && IsHostHandle(picture)) HostFreeHandle(picture);
}

}  // namespace lumaro

// Text in the host's ports and image descriptions of pixel maps.
//
// Every port keeps a text state: font number, size, face, text mode and
// the pen. All fonts draw with the built-in bitmap font; sizes of 18 and
// up draw it at an integer multiple (size / 9). The pen is on the
// baseline: a glyph's body lies on the rows above it, descenders on the
// baseline row. In copy mode (0) each character's cell is first painted
// with the port's back colour; in every other mode only the glyph pixels
// are painted, with the fore colour. Drawing moves the pen past the text.
// Pixels outside the port are dropped.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/host/bitmap_font.h"
#include "platform/host/host_internal.h"

namespace {

struct TextState {
  int16_t font = 0;
  int16_t size = 0;
  int16_t face = 0;
  int16_t mode = 1;  // or-ing the glyphs in
  int16_t penH = 0;
  int16_t penV = 0;
};

constexpr int16_t kTextModeCopy = 0;

struct TextStates {
  std::mutex mutex;
  std::map<HostPort, TextState> byPort;
};

TextStates& States() {
  static auto* s = new TextStates;  // lives until exit
  return *s;
}

// Runs f on the text state of the current port (a port seen for the
// first time starts with the defaults); nothing without a current port.
template <class F>
void WithCurrentState(F&& f) {
  HostPort port = nullptr;
  lumaro::HostGetGWorld(&port, nullptr);
  if (port == nullptr) return;
  std::lock_guard<std::mutex> lock(States().mutex);
  f(States().byPort[port]);
}

TextState CurrentState(HostPort port) {
  std::lock_guard<std::mutex> lock(States().mutex);
  auto it = States().byPort.find(port);
  return it == States().byPort.end() ? TextState{} : it->second;
}

int Magnification(int16_t size) { return size >= 18 ? size / 9 : 1; }

int16_t ClampCoord(int32_t v) { return int16_t(std::clamp<int32_t>(v, -32768, 32767)); }

// Paints r with colour c in the current port, keeping its fore colour.
void PaintWith(const HostRect& r, const HostRGBColor& c, const HostRGBColor& fore) {
  lumaro::HostSetForeColor(&c);
  lumaro::HostPaintRect(&r);
  lumaro::HostSetForeColor(&fore);
}

HostRect Rect(int32_t top, int32_t left, int32_t bottom, int32_t right) {
  return HostRect{ClampCoord(top), ClampCoord(left), ClampCoord(bottom), ClampCoord(right)};
}

// Draws one character with its cell's left edge at h and the baseline at v.
void DrawGlyph(unsigned char c, int32_t h, int32_t v, int k, bool copy, const HostRGBColor& fore,
               const HostRGBColor& back) {
  if (copy) {
    PaintWith(Rect(v - lumaro::kGlyphAscent * k, h, v + lumaro::kGlyphDescent * k, h + lumaro::kGlyphAdvance * k),
              back, fore);
  }
  const uint8_t* rows = lumaro::GlyphRows(c);
  for (int row = 0; row < lumaro::kGlyphRows; ++row) {
    const int32_t top = v + (row - lumaro::kGlyphAscent) * k;
    // Runs of set bits become one rectangle each.
    int col = 0;
    while (col < lumaro::kGlyphWidth) {
      if ((rows[row] >> (lumaro::kGlyphWidth - 1 - col) & 1) == 0) {
        ++col;
        continue;
      }
      int end = col;
      while (end < lumaro::kGlyphWidth && (rows[row] >> (lumaro::kGlyphWidth - 1 - end) & 1) != 0) ++end;
      const HostRect r = Rect(top, h + col * k, top + k, h + end * k);
      lumaro::HostPaintRect(&r);
      col = end;
    }
  }
}

}  // namespace

namespace lumaro {

void ForgetPortText(HostPort port) {
  std::lock_guard<std::mutex> lock(States().mutex);
  States().byPort.erase(port);
}

void HostTextFont(int16_t font) {
  WithCurrentState([&](TextState& s) { s.font = font; });
}
void HostTextSize(int16_t size) {
  WithCurrentState([&](TextState& s) { s.size = size; });
}
void HostTextFace(int16_t face) {
  WithCurrentState([&](TextState& s) { s.face = face; });
}
void HostTextMode(int16_t mode) {
  WithCurrentState([&](TextState& s) { s.mode = mode; });
}
void HostMoveTo(int16_t h, int16_t v) {
  WithCurrentState([&](TextState& s) {
    s.penH = h;
    s.penV = v;
  });
}

void HostGetPen(int16_t* outH, int16_t* outV) {
  HostPort port = nullptr;
  HostGetGWorld(&port, nullptr);
  const TextState s = port != nullptr ? CurrentState(port) : TextState{};
  if (outH != nullptr) *outH = s.penH;
  if (outV != nullptr) *outV = s.penV;
}

int16_t HostStringWidth(const unsigned char* text) {
  if (text == nullptr) return 0;
  HostPort port = nullptr;
  HostGetGWorld(&port, nullptr);
  const TextState s = port != nullptr ? CurrentState(port) : TextState{};
  return ClampCoord(int32_t(text[0]) * kGlyphAdvance * Magnification(s.size));
}

void HostDrawString(const unsigned char* text) {
  if (text == nullptr) return;
  HostPort port = nullptr;
  HostGetGWorld(&port, nullptr);
  if (port == nullptr || !HostIsColorPort(port)) return;
  const TextState s = CurrentState(port);
  const int k = Magnification(s.size);
  HostRGBColor fore, back;
  HostGetForeColor(&fore);
  HostGetBackColor(&back);
  int32_t h = s.penH;
  for (int i = 1; i <= text[0] && h < 32767; ++i) {
    DrawGlyph(text[i], h, s.penV, k, s.mode == kTextModeCopy, fore, back);
    h += kGlyphAdvance * k;
  }
  std::lock_guard<std::mutex> lock(States().mutex);
  States().byPort[port].penH = ClampCoord(h);
}

// A new 'raw ' description of pm: its size, depth and bytes.
LMSErr HostMakeImageDescriptionForPixMap(HostPixMapHandle pm, HostImageDescriptionHandle* outDescription) {
  if (outDescription == nullptr) return kErrParam;
  *outDescription = nullptr;
  // Only a pixel map of this host is read.
  if (!HostLockOffscreenPixels(pm)) return kErrParam;
  HostUnlockOffscreenPixels(pm);
  const HostPixMap& map = **pm;
  Handle h = HostAllocateClearedHandle(sizeof(HostImageDescription));
  if (h == nullptr) return kErrMemFull;
  auto* d = reinterpret_cast<HostImageDescription*>(*h);
  // The record's own 86 bytes (the handle may be longer): extensions
  // follow them.
  d->idSize = kImageDescriptionFixedSize;
  d->cType = FCC("raw ");
  d->width = int16_t(map.bounds.right - map.bounds.left);
  d->height = int16_t(map.bounds.bottom - map.bounds.top);
  d->hRes = 72 * kFixed1;
  d->vRes = 72 * kFixed1;
  d->dataSize = map.rowBytes * int32_t(d->height);
  d->frameCount = 1;
  d->depth = map.pixelSize;
  d->clutID = -1;
  *outDescription = reinterpret_cast<HostImageDescriptionHandle>(h);
  return kErrNone;
}

}  // namespace lumaro

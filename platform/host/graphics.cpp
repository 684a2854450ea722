// Graphics of the host: matrices, regions, colour tables, offscreen worlds
// with real pixel memory, the current world, colours, and drawing a pixel
// map through a matrix.
//
// Regions are lists of disjoint rectangles; set operations cut the plane
// into the grid of all rectangle edges and keep the cells inside the
// result. Ports are offscreen worlds: each owns one pixel buffer that never
// moves, so its pixel map stays valid while the world lives. Every port,
// region and pixel map the host hands out is kept in a registry, so a
// freed or foreign one is refused without being read. The current world is
// per thread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "platform/host/host_internal.h"

// Functions that use a region, port or pixel map take Reg().mutex, look the caller's pointer up
// with LiveRegion, LivePort or PortOfPixMap, and only then work on the record. The mutex is not
// recursive, so nothing called under it may lock it again. Matrix products and inverses are
// computed in double and rounded back to fixed point. Pixels pass through GetPixel, PixelValue and
// StoreValue, which branch on the depth. Drawing goes to the thread's current port, set by
// HostSetGWorld and looked up again at each use.
struct HostRegionRec {
  std::vector<HostRect> rects;  // disjoint, none empty
};

// The address of pixMapMaster serves as the pixel map's handle, so a record must stay where it is
// while it is registered. The record owns its pixels, but not the colour table in pixMap.pmTable,
// which HostFreeOffscreen frees separately. The initial colours double as the answers GetColor
// gives when there is no live current port.
struct HostPortRec {
  HostPixMap pixMap{};
  HostPixMap* pixMapMaster = &pixMap;  // *handle of the pixel map
  std::unique_ptr<uint8_t[]> pixels;
  size_t pixelBytes = 0;
  HostRect portRect{};
  HostRGBColor fore{0, 0, 0};
  HostRGBColor back{0xFFFF, 0xFFFF, 0xFFFF};
  HostRGBColor op{0x8000, 0x8000, 0x8000};
  int lockCount = 0;
};

namespace {

constexpr int32_t kFirstUniqueSeed = 1024;

// The one mutex guards the containers and also the contents of the regions and ports they point
// to. pixMaps leads from a handle given to a caller back to the port that owns it.
struct Registry {
  std::mutex mutex;
  std::set<HostRegionRec*> regions;
  std::set<HostPortRec*> ports;
  std::map<HostPixMapHandle, HostPortRec*> pixMaps;
  std::map<int32_t, std::vector<uint8_t>> inverseTables;  // by colour-table seed
};

// Built on first use and never deleted, so calls made while static objects are being destroyed
// still find it.
Registry& Reg() {
  static auto* r = new Registry;  // lives until exit
  return *r;
}

// Changed tables get seeds from 1024 up, clear of the default tables' seeds, which are the depths
// 1, 2, 4 and 8. InverseTable tells tables apart by seed alone.
std::atomic<int32_t> gNextSeed{kFirstUniqueSeed};

// May hold an address that is no live port, because HostSetGWorld stores whatever it is given.
// Check it with LivePort before reading through it.
thread_local HostPort tCurrentPort = nullptr;
thread_local HostDevice tCurrentDevice = nullptr;
thread_local LMSErr tDrawingError = kErrNone;

// ---- rectangles -------------------------------------------------------------

bool RectEmpty(const HostRect& r) { return r.bottom <= r.top || r.right <= r.left; }

HostRect Intersect(const HostRect& a, const HostRect& b) {
  // Without an overlap the edges cross: spans 0..10 and 20..30 give left 20 and right 10. Such a
  // result is turned into the all-zero rectangle.
  HostRect r{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
             std::min(a.right, b.right)};
  if (RectEmpty(r)) r = HostRect{0, 0, 0, 0};
  return r;
}

// Right and bottom edges lie outside, so touching rectangles share no point: with 0..10 and
// 10..20, h = 10 belongs only to the second.
bool Contains(const HostRect& r, int32_t h, int32_t v) {
  return h >= r.left && h < r.right && v >= r.top && v < r.bottom;
}

// ---- matrices ---------------------------------------------------------------

using Mat = double[3][3];

// Column 2 is kept in units of kFract1 and the other two in units of kFixed1. Every conversion
// must go by column, or the perspective terms and matrix[2][2] come out wrongly scaled.
double Scale(int col) { return col == 2 ? double(kFract1) : double(kFixed1); }

void ToDouble(const HostMatrix& m, Mat out) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = m.matrix[r][c] / Scale(c);
}

// Rounds to the nearest integer and limits the result to 32 bits. The range is tested before the
// cast because converting a double that does not fit is undefined; NaN, the one value unequal to
// itself, becomes 0.
Fixed Saturate(double v) {
  if (!(v == v)) return 0;
  const double r = std::nearbyint(v);
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<Fixed>(r);
}

void FromDouble(const Mat in, HostMatrix* m) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m->matrix[r][c] = Saturate(in[r][c] * Scale(c));
}

// The product is built in t and copied at the end, so out may be the same matrix as a or b.
void Multiply(const Mat a, const Mat b, Mat out) {
  Mat t;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
  std::memcpy(out, t, sizeof(Mat));
}

void Identity(HostMatrix* m) {
  std::memset(m, 0, sizeof(*m));
  m->matrix[0][0] = kFixed1;
  m->matrix[1][1] = kFixed1;
  m->matrix[2][2] = kFract1;
}

// *m becomes the transform that applies *m, then then.
void Append(HostMatrix* m, const HostMatrix& then) {
  // Points are row vectors multiplied from the left, so in the product a * b the transform a acts
  // first.
  Mat a, b, r;
  ToDouble(*m, a);
  ToDouble(then, b);
  Multiply(a, b, r);
  FromDouble(r, m);
}

// Divides the adjugate by the determinant. out must not be m, since later entries still read m
// after the first ones are written. The negated comparison also refuses a NaN determinant, and on
// refusal out is untouched.
bool InvertDouble(const Mat m, Mat out) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!(std::fabs(det) > 1e-12)) return false;
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return true;
}

// Maps (x, y) through m; false when the point goes to infinity.
bool MapPoint(const Mat m, double x, double y, double* ox, double* oy) {
  // w is 1 for a matrix that only scales, rotates and translates; the division matters for
  // perspective.
  const double w = x * m[0][2] + y * m[1][2] + m[2][2];
  if (!(std::fabs(w) > 1e-12)) return false;
  *ox = (x * m[0][0] + y * m[1][0] + m[2][0]) / w;
  *oy = (x * m[0][1] + y * m[1][1] + m[2][1]) / w;
  return true;
}

// Cuts off the fraction, so MapRectBounds rounds before calling. The limits keep the cast within
// 16 bits.
int16_t ClampCoord(double v) {
  if (!(v == v)) return 0;
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

// The bounding box of r mapped through m; false when a corner goes to
// infinity (r is then left unchanged).
bool MapRectBounds(const Mat m, HostRect* r) {
  const double xs[2] = {double(r->left), double(r->right)};
  const double ys[2] = {double(r->top), double(r->bottom)};
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  // Bit 0 of i picks left or right and bit 1 top or bottom. All four corners are needed because a
  // rotation or a negative scale can make any of them the extreme: scaling by -1 turns 10..20 into
  // -20..-10.
  for (int i = 0; i < 4; ++i) {
    double x, y;
    if (!MapPoint(m, xs[i & 1], ys[i >> 1], &x, &y)) return false;
    if (i == 0 || x < minX) minX = x;
    if (i == 0 || x > maxX) maxX = x;
    if (i == 0 || y < minY) minY = y;
    if (i == 0 || y > maxY) maxY = y;
  }
  r->left = ClampCoord(std::nearbyint(minX));
  r->top = ClampCoord(std::nearbyint(minY));
  r->right = ClampCoord(std::nearbyint(maxX));
  r->bottom = ClampCoord(std::nearbyint(maxY));
  return true;
}

// ---- regions ----------------------------------------------------------------

enum class SetOp { kIntersect, kDiff, kUnion };

// A linear search, run twice per grid cell in Combine and once per pixel in a clipped draw, so the
// cost grows with the number of rectangles.
bool InRects(const std::vector<HostRect>& rects, int32_t h, int32_t v) {
  for (const HostRect& r : rects)
    if (Contains(r, h, v)) return true;
  return false;
}

// Cuts the plane along every edge of a and b, keeps the grid cells the
// operation selects, and merges them into rows of maximal spans.
std::vector<HostRect> Combine(const std::vector<HostRect>& a, const std::vector<HostRect>& b, SetOp op) {
  std::vector<int16_t> xs, ys;
  for (const auto* list : {&a, &b})
    for (const HostRect& r : *list) {
      xs.push_back(r.left);
      xs.push_back(r.right);
      ys.push_back(r.top);
      ys.push_back(r.bottom);
    }
  // Sorting and dropping duplicates leaves strictly rising edges, so no cell is empty. Spans 0..10
  // and 5..15 give the edges 0, 5, 10, 15, and their union keeps three cells that merge into
  // 0..15.
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<HostRect> out;
  size_t prevStart = 0, prevLen = 0;  // the row band above
  for (size_t yi = 0; yi + 1 < ys.size(); ++yi) {
    const size_t rowStart = out.size();
    for (size_t xi = 0; xi + 1 < xs.size(); ++xi) {
      // Every rectangle edge is a grid line, so a cell lies wholly inside or wholly outside each
      // rectangle and its top-left corner decides for all of it.
      const bool inA = InRects(a, xs[xi], ys[yi]);
      const bool inB = InRects(b, xs[xi], ys[yi]);
      const bool keep = op == SetOp::kIntersect ? (inA && inB) : op == SetOp::kDiff ? (inA && !inB) : (inA || inB);
      if (!keep) continue;
      // The size test confines merging to the current band; without it the first cell could widen
      // the last span of the band above.
      if (out.size() > rowStart && out.back().right == xs[xi]) {
        out.back().right = xs[xi + 1];
      } else {
        out.push_back(HostRect{ys[yi], xs[xi], ys[yi + 1], xs[xi + 1]});
      }
    }
    // A band whose spans equal those of the band just above extends it.
    const size_t rowLen = out.size() - rowStart;
    // The test on bottom requires the earlier spans to end exactly where this band starts, since
    // bands may only be joined when they touch.
    bool same = rowLen > 0 && rowLen == prevLen && prevStart + prevLen == rowStart &&
                out[prevStart].bottom == ys[yi];
    for (size_t i = 0; same && i < rowLen; ++i)
      same = out[prevStart + i].left == out[rowStart + i].left && out[prevStart + i].right == out[rowStart + i].right;
    if (same) {
      // The earlier spans grow downwards and the new copies are dropped. prevStart and prevLen
      // stay as they are, so the next band is compared with the extended spans.
      for (size_t i = 0; i < rowLen; ++i) out[prevStart + i].bottom = ys[yi + 1];
      out.resize(rowStart);
    } else {
      // An empty band comes here too and sets prevLen to 0, which keeps the bands above and below
      // a gap apart.
      prevStart = rowStart;
      prevLen = rowLen;
    }
  }
  return out;
}

// The live region rgn, or null (the drawing error is then -50).
HostRegionRec* LiveRegion(HostRgnHandle rgn) {
  // Call with the registry locked. The pointer is only compared with the registered ones, so a
  // foreign address is never read.
  if (rgn != nullptr && Reg().regions.count(rgn) != 0) return rgn;
  tDrawingError = kErrParam;
  return nullptr;
}

// Needs the registry lock like LiveRegion, but leaves tDrawingError alone, so callers that report
// a missing port set it themselves.
HostPortRec* LivePort(HostPort port) {
  if (port != nullptr && Reg().ports.count(port) != 0) return port;
  return nullptr;
}

// The handle is looked up by its address and not followed. A null or unknown handle gives null.
HostPortRec* PortOfPixMap(HostPixMapHandle pm) {
  auto it = Reg().pixMaps.find(pm);
  return it == Reg().pixMaps.end() ? nullptr : it->second;
}

// ---- colour tables ----------------------------------------------------------

size_t TableBytes(size_t entries) { return offsetof(HostColorTable, ctTable) + entries * sizeof(HostColorSpec); }

HostRGBColor Rgb8(uint8_t r, uint8_t g, uint8_t b) {
  // Multiplying by 257 repeats the byte in both halves, so 255 becomes 0xFFFF and 0x12 becomes
  // 0x1212.
  return HostRGBColor{uint16_t(r * 257), uint16_t(g * 257), uint16_t(b * 257)};
}

std::vector<HostRGBColor> DefaultColors(int16_t depth) {
  std::vector<HostRGBColor> c;
  switch (depth) {
    case 1:
      c = {Rgb8(255, 255, 255), Rgb8(0, 0, 0)};
      break;
    case 2:
      c = {Rgb8(255, 255, 255), Rgb8(170, 170, 170), Rgb8(85, 85, 85), Rgb8(0, 0, 0)};
      break;
    case 4:
      c = {Rgb8(255, 255, 255), Rgb8(255, 255, 0), Rgb8(255, 102, 0), Rgb8(221, 0, 0),
           Rgb8(255, 0, 153),   Rgb8(51, 0, 153),  Rgb8(0, 0, 221),   Rgb8(0, 153, 255),
           Rgb8(0, 187, 0),     Rgb8(0, 102, 0),   Rgb8(102, 51, 0),  Rgb8(153, 102, 51),
           Rgb8(187, 187, 187), Rgb8(136, 136, 136), Rgb8(68, 68, 68), Rgb8(0, 0, 0)};
      break;
    default: {
      // A 6x6x6 cube from white down (black left out), ramps of ten reds,
      // greens, blues and greys, then black.
      static const uint8_t cube[6] = {255, 204, 153, 102, 51, 0};
      static const uint8_t ramp[10] = {238, 221, 187, 170, 136, 119, 85, 68, 34, 17};
      // The cube gives 6 * 6 * 6 - 1 = 215 entries, the ramps 40 and the final black 1, which
      // makes exactly 256. White is at index 0 and black at 255.
      for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
          for (int b = 0; b < 6; ++b)
            if (r != 5 || g != 5 || b != 5) c.push_back(Rgb8(cube[r], cube[g], cube[b]));
      for (uint8_t v : ramp) c.push_back(Rgb8(v, 0, 0));
      for (uint8_t v : ramp) c.push_back(Rgb8(0, v, 0));
      for (uint8_t v : ramp) c.push_back(Rgb8(0, 0, v));
      for (uint8_t v : ramp) c.push_back(Rgb8(v, v, v));
      c.push_back(Rgb8(0, 0, 0));
    }
  }
  return c;
}

// colors must not be empty, because ctSize holds the number of entries minus one. The caller owns
// the new handle. The seed should be shared only by tables with equal colours, since InverseTable
// reuses its result for a seed it has seen.
HostCTabHandle NewTable(const std::vector<HostRGBColor>& colors, int32_t seed) {
  Handle h = lumaro::HostAllocateClearedHandle(TableBytes(colors.size()));
  if (h == nullptr) return nullptr;
  auto* t = reinterpret_cast<HostColorTable*>(*h);
  t->ctSeed = seed;
  t->ctFlags = 0;
  t->ctSize = static_cast<int16_t>(colors.size() - 1);
  for (size_t i = 0; i < colors.size(); ++i) {
    t->ctTable[i].value = static_cast<int16_t>(i);
    t->ctTable[i].rgb = colors[i];
  }
  return reinterpret_cast<HostCTabHandle>(h);
}

// The entries of a caller's table, checked against its handle's size.
bool ReadTable(HostCTabHandle table, std::vector<HostRGBColor>* colors, int32_t* seed) {
  Handle h = reinterpret_cast<Handle>(table);
  if (h == nullptr || !lumaro::IsHostHandle(h)) return false;
  const size_t size = lumaro::HostHandleSize(h);
  // One entry's worth of bytes must be there before ctSize may be read.
  if (size < TableBytes(1)) return false;
  const auto* t = reinterpret_cast<const HostColorTable*>(*h);
  // ctSize comes from the caller, so the bytes it claims are compared with the real size of the
  // handle. The widening to size_t comes before the + 1, so 32767 does not overflow.
  if (t->ctSize < 0 || TableBytes(size_t(t->ctSize) + 1) > size) return false;
  colors->clear();
  for (int i = 0; i <= t->ctSize; ++i) colors->push_back(t->ctTable[i].rgb);
  *seed = t->ctSeed;
  return true;
}

// Colour-table index nearest to each 15-bit colour, cached by seed.
const std::vector<uint8_t>& InverseTable(const HostColorTable& t) {
  // Call with the registry locked and use the answer at once: the reference dies when a later call
  // clears the cache.
  auto& cache = Reg().inverseTables;
  auto it = cache.find(t.ctSeed);
  if (it != cache.end()) return it->second;
  // Each table takes 32768 bytes, so the cache is emptied when it holds 16, and tables still in
  // use are built again on demand.
  if (cache.size() >= 16) cache.clear();
  std::vector<uint8_t> inv(32768);
  // An index has to fit in one byte, so at most 256 entries are considered.
  const int entries = std::min<int>(t.ctSize + 1, 256);
  for (int c = 0; c < 32768; ++c) {
    // Each 5-bit part is stretched to 0..255: 31 gives 255 and 16 gives 4080 / 31 = 131. The
    // entries are cut to 8 bits below to match.
    const int r = ((c >> 10) & 31) * 255 / 31, g = ((c >> 5) & 31) * 255 / 31, b = (c & 31) * 255 / 31;
    int best = 0;
    long bestD = -1;
    for (int i = 0; i < entries; ++i) {
      const HostRGBColor& e = t.ctTable[i].rgb;
      const long dr = r - (e.red >> 8), dg = g - (e.green >> 8), db = b - (e.blue >> 8);
      const long d = dr * dr + dg * dg + db * db;
      // The strict comparison lets the lowest index win when several entries are equally near.
      if (bestD < 0 || d < bestD) {
        bestD = d;
        best = i;
      }
    }
    inv[c] = static_cast<uint8_t>(best);
  }
  return cache.emplace(t.ctSeed, std::move(inv)).first->second;
}

// ---- pixels -----------------------------------------------------------------

uint16_t Expand5(uint32_t v) { return uint16_t((v << 11) | (v << 6) | (v << 1) | (v >> 4)); }

// Pixel (x, y) in the pixel map's own coordinates (0-based); inside.
HostRGBColor GetPixel(const HostPixMap& pm, int x, int y) {
  const uint8_t* row = reinterpret_cast<const uint8_t*>(pm.baseAddr) + size_t(y) * size_t(pm.rowBytes);
  switch (pm.pixelSize) {
    case 32: {
      const uint8_t* p = row + size_t(x) * 4;
      return HostRGBColor{uint16_t(p[1] * 257), uint16_t(p[2] * 257), uint16_t(p[3] * 257)};
    }
    case 16: {
      uint16_t v;
      std::memcpy(&v, row + size_t(x) * 2, 2);
      // Expand5 repeats the five bits over sixteen, so 0 stays 0, 16 becomes 0x8421 and 31 becomes
      // 0xFFFF.
      return HostRGBColor{Expand5((v >> 10) & 31), Expand5((v >> 5) & 31), Expand5(v & 31)};
    }
    default: {
      const int d = pm.pixelSize;
      const size_t bit = size_t(x) * size_t(d);
      // The leftmost pixel sits in the high bits of a byte. At depth 2, x = 5 starts at bit 10,
      // which is byte 1 with a shift of 8 - 2 - 2 = 4.
      const unsigned index = (row[bit / 8] >> (8 - d - bit % 8)) & ((1u << d) - 1);
      const HostColorTable& t = **pm.pmTable;
      // A pixel may hold an index beyond a short table; it reads as black instead of reaching past
      // the entries.
      if (int(index) > t.ctSize) return HostRGBColor{0, 0, 0};
      return t.ctTable[index].rgb;
    }
  }
}

// The raw value of colour c in the pixel map's format.
uint32_t PixelValue(const HostPixMap& pm, const HostRGBColor& c) {
  switch (pm.pixelSize) {
    case 32:
      // The top byte is written as 0xFF, and GetPixel ignores it when reading back.
      return 0xFF000000u | (uint32_t(c.red >> 8) << 16) | (uint32_t(c.green >> 8) << 8) | (c.blue >> 8);
    case 16:
      return (uint32_t(c.red >> 11) << 10) | (uint32_t(c.green >> 11) << 5) | (c.blue >> 11);
    default: {
      const HostColorTable& t = **pm.pmTable;
      // The key has the layout of a 16-bit pixel, five bits each of red, green and blue, which is
      // the order InverseTable was built in.
      const unsigned q = (unsigned(c.red >> 11) << 10) | (unsigned(c.green >> 11) << 5) | (c.blue >> 11);
      return InverseTable(t)[q] & ((1u << pm.pixelSize) - 1);
    }
  }
}

// Colour c as the pixel map would give it back once stored.
HostRGBColor Stored(const HostPixMap& pm, const HostRGBColor& c) {
  switch (pm.pixelSize) {
    case 32:
      return HostRGBColor{uint16_t((c.red >> 8) * 257), uint16_t((c.green >> 8) * 257), uint16_t((c.blue >> 8) * 257)};
    case 16:
      return HostRGBColor{Expand5(c.red >> 11), Expand5(c.green >> 11), Expand5(c.blue >> 11)};
    default:
      return (**pm.pmTable).ctTable[PixelValue(pm, c)].rgb;
  }
}

// Coordinates are 0-based and unchecked, so callers clip first. 32-bit pixels are laid down
// highest byte first whatever the machine's byte order, while 16-bit pixels use the machine's own
// order, as GetPixel expects.
void StoreValue(HostPixMap& pm, int x, int y, uint32_t value) {
  uint8_t* row = reinterpret_cast<uint8_t*>(pm.baseAddr) + size_t(y) * size_t(pm.rowBytes);
  switch (pm.pixelSize) {
    case 32: {
      uint8_t* p = row + size_t(x) * 4;
      p[0] = uint8_t(value >> 24);
      p[1] = uint8_t(value >> 16);
      p[2] = uint8_t(value >> 8);
      p[3] = uint8_t(value);
      return;
    }
    case 16: {
      const uint16_t v = uint16_t(value);
      std::memcpy(row + size_t(x) * 2, &v, 2);
      return;
    }
    default: {
      const int d = pm.pixelSize;
      const size_t bit = size_t(x) * size_t(d);
      const int shift = 8 - d - int(bit % 8);
      const uint8_t mask = uint8_t(((1u << d) - 1) << shift);
      // Several pixels share this byte, so only the bits under the mask are replaced.
      row[bit / 8] = uint8_t((row[bit / 8] & ~mask) | ((value << shift) & mask));
    }
  }
}

// Fills the part of r inside the port (and inside rgn when given).
void FillRect(HostPortRec* port, HostRect r, const HostRGBColor& color) {
  // Clipping to portRect keeps the unchecked StoreValue inside the buffer, because portRect and
  // the pixel map's bounds are set to the same rectangle.
  r = Intersect(r, port->portRect);
  if (RectEmpty(r)) return;
  HostPixMap& pm = port->pixMap;
  const uint32_t value = PixelValue(pm, color);
  // Port coordinates become buffer coordinates by subtracting the bounds' origin: with bounds.left
  // = 100, x = 103 is column 3.
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) StoreValue(pm, x - pm.bounds.left, y - pm.bounds.top, value);
}

HostRGBColor Blend(const HostRGBColor& src, const HostRGBColor& dst, const HostRGBColor& w) {
  auto mix = [](uint32_t s, uint32_t d, uint32_t k) {
    // A weighted mean rounded to nearest: weight 0 gives the destination and 0xFFFF the source.
    // The largest sum, 65535 * 65535 + 32767, still fits in 32 unsigned bits, so no wider type is
    // needed.
    return uint16_t((s * k + d * (0xFFFFu - k) + 0x7FFF) / 0xFFFF);
  };
  return HostRGBColor{mix(src.red, dst.red, w.red), mix(src.green, dst.green, w.green),
                      mix(src.blue, dst.blue, w.blue)};
}

bool SameColor(const HostRGBColor& a, const HostRGBColor& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

bool ValidDepth(int16_t depth) {
  return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16 || depth == 32;
}

}  // namespace

namespace lumaro {

// ---- matrices ---------------------------------------------------------------

void HostSetIdentityMatrix(HostMatrix* m) {
  if (m != nullptr) Identity(m);
}

void HostCopyMatrix(const HostMatrix* from, HostMatrix* to) {
  // memmove allows both arguments to be the same matrix or to overlap.
  if (from != nullptr && to != nullptr) std::memmove(to, from, sizeof(HostMatrix));
}

bool HostEqualMatrix(const HostMatrix* a, const HostMatrix* b) {
  // Two null pointers count as equal, and one null differs from any matrix.
  if (a == nullptr || b == nullptr) return a == b;
  return std::memcmp(a, b, sizeof(HostMatrix)) == 0;
}

// inOut becomes the transform that applies first, then the old inOut.
void HostConcatMatrix(const HostMatrix* first, HostMatrix* inOut) {
  if (first == nullptr || inOut == nullptr) return;
  Mat a, b, r;
  ToDouble(*first, a);
  ToDouble(*inOut, b);
  Multiply(a, b, r);
  FromDouble(r, inOut);
}

// m maps rectangle from onto rectangle to (scale and translation); an empty
// source gives the identity.
void HostRectMatrix(HostMatrix* m, const HostRect* from, const HostRect* to) {
  if (m == nullptr) return;
  Identity(m);
  if (from == nullptr || to == nullptr || RectEmpty(*from)) return;
  const double sx = double(to->right - to->left) / double(from->right - from->left);
  const double sy = double(to->bottom - to->top) / double(from->bottom - from->top);
  m->matrix[0][0] = Saturate(sx * kFixed1);
  m->matrix[1][1] = Saturate(sy * kFixed1);
  // The offset makes up for scaling about the origin. Mapping left..right 10..20 onto 100..120
  // gives sx = 2 and an offset of 100 - 10 * 2 = 80, so x = 15 lands on 110.
  m->matrix[2][0] = Saturate((to->left - from->left * sx) * kFixed1);
  m->matrix[2][1] = Saturate((to->top - from->top * sy) * kFixed1);
}

// r becomes the bounds of its image; true when the image is a rectangle
// (the matrix only scales and translates).
bool HostTransformRect(const HostMatrix* m, HostRect* r) {
  if (m == nullptr || r == nullptr) return false;
  Mat d;
  ToDouble(*m, d);
  if (!MapRectBounds(d, r)) return false;
  // The answer relies on the numbering of the matrix kinds, with those that only scale or
  // translate at or below kMatrixScaleTranslate. When it is false for a rotation, r has still been
  // replaced by the bounds.
  return HostMatrixType(m) <= kMatrixScaleTranslate;
}

int16_t HostMatrixType(const HostMatrix* m) {
  if (m == nullptr) return kMatrixIdentity;
  const auto& a = m->matrix;
  // The kinds are tested from the most general down, on the exact stored numbers, so a scale one
  // unit away from kFixed1 already counts as scaling.
  if (a[0][2] != 0 || a[1][2] != 0 || a[2][2] != kFract1) return kMatrixPerspective;
  const bool translate = a[2][0] != 0 || a[2][1] != 0;
  if (a[0][1] != 0 || a[1][0] != 0) return translate ? kMatrixLinearTranslate : kMatrixLinear;
  if (a[0][0] != kFixed1 || a[1][1] != kFixed1) return translate ? kMatrixScaleTranslate : kMatrixScale;
  return translate ? kMatrixTranslate : kMatrixIdentity;
}

void HostTranslateMatrix(HostMatrix* m, Fixed dx, Fixed dy) {
  if (m == nullptr) return;
  HostMatrix t;
  Identity(&t);
  t.matrix[2][0] = dx;
  t.matrix[2][1] = dy;
  Append(m, t);
}

// Moves the fixed point to the origin, scales, and moves it back, each step appended after what m
// already does. With aboutX = 10 and a factor of 2, x = 15 goes to 5, then 10, then 20.
void HostScaleMatrix(HostMatrix* m, Fixed sx, Fixed sy, Fixed aboutX, Fixed aboutY) {
  if (m == nullptr) return;
  HostTranslateMatrix(m, -aboutX, -aboutY);
  HostMatrix s;
  Identity(&s);
  s.matrix[0][0] = sx;
  s.matrix[1][1] = sy;
  Append(m, s);
  HostTranslateMatrix(m, aboutX, aboutY);
}

bool HostInverseMatrix(const HostMatrix* m, HostMatrix* out) {
  if (m == nullptr || out == nullptr) return false;
  Mat a, inv;
  ToDouble(*m, a);
  if (!InvertDouble(a, inv)) return false;
  // Dividing every entry by the same number leaves the mapping unchanged, because MapPoint divides
  // by w, and it brings the corner entry to 1 as in an identity matrix.
  if (std::fabs(inv[2][2]) > 1e-12) {
    const double k = inv[2][2];
    for (auto& row : inv)
      for (double& v : row) v /= k;
  }
  // An entry that does not fit is refused here; FromDouble would clamp it and give a matrix that
  // is no inverse. out is written only after this check, so it is kept on failure and may be m
  // itself.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (std::fabs(inv[r][c] * Scale(c)) >= 2147483647.0) return false;
  FromDouble(inv, out);
  return true;
}

// ---- regions ----------------------------------------------------------------

HostRgnHandle HostNewRegion() {
  auto* rgn = new (std::nothrow) HostRegionRec;
  if (rgn == nullptr) {
    tDrawingError = kErrMemFull;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().regions.insert(rgn);
  // The only place here that resets the thread's drawing error; other successful calls leave an
  // earlier error standing.
  tDrawingError = kErrNone;
  return rgn;
}

void HostFreeRegion(HostRgnHandle rgn) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  // Only the call that removes the entry goes on to delete, so freeing a region a second time
  // finds nothing and returns.
  if (rgn == nullptr || Reg().regions.erase(rgn) == 0) return;
  delete rgn;
}

void HostCopyRegion(HostRgnHandle from, HostRgnHandle to) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* a = LiveRegion(from);
  HostRegionRec* b = LiveRegion(to);
  if (a != nullptr && b != nullptr && a != b) b->rects = a->rects;
}

void HostRectRegion(HostRgnHandle rgn, const HostRect* r) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* g = LiveRegion(rgn);
  if (g == nullptr) return;
  g->rects.clear();
  // A null or empty rectangle leaves the region empty, which keeps the rule that no stored
  // rectangle is empty.
  if (r != nullptr && !RectEmpty(*r)) g->rects.push_back(*r);
}

// Combine builds its result in a new vector before the assignment, so dst may be the same region
// as a or b. If any of the three is not live, dst keeps its contents.
static void CombineRegions(HostRgnHandle a, HostRgnHandle b, HostRgnHandle dst, SetOp op) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* ra = LiveRegion(a);
  HostRegionRec* rb = LiveRegion(b);
  HostRegionRec* rd = LiveRegion(dst);
  if (ra == nullptr || rb == nullptr || rd == nullptr) return;
  rd->rects = Combine(ra->rects, rb->rects, op);
}

void HostIntersectRegion(HostRgnHandle a, HostRgnHandle b, HostRgnHandle dst) {
  CombineRegions(a, b, dst, SetOp::kIntersect);
}
void HostDiffRegion(HostRgnHandle a, HostRgnHandle b, HostRgnHandle dst) { CombineRegions(a, b, dst, SetOp::kDiff); }
void HostUnionRegion(HostRgnHandle a, HostRgnHandle b, HostRgnHandle dst) { CombineRegions(a, b, dst, SetOp::kUnion); }

bool HostRegionIsEmpty(HostRgnHandle rgn) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* g = LiveRegion(rgn);
  // A region that is not live also answers true, with the drawing error set by LiveRegion.
  return g == nullptr || g->rects.empty();
}

void HostRegionBounds(HostRgnHandle rgn, HostRect* out) {
  if (out == nullptr) return;
  *out = HostRect{0, 0, 0, 0};
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* g = LiveRegion(rgn);
  // A dead or empty region leaves the all-zero rectangle in out.
  if (g == nullptr || g->rects.empty()) return;
  *out = g->rects[0];
  for (const HostRect& r : g->rects) {
    out->top = std::min(out->top, r.top);
    out->left = std::min(out->left, r.left);
    out->bottom = std::max(out->bottom, r.bottom);
    out->right = std::max(out->right, r.right);
  }
}

bool HostPointInRegion(int16_t h, int16_t v, HostRgnHandle rgn) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* g = LiveRegion(rgn);
  return g != nullptr && InRects(g->rects, h, v);
}

// Hands out a copy, so the caller can walk the rectangles without the registry lock. Unlike
// LiveRegion, it does not set the drawing error for an unknown region.
bool RegionRects(HostRgnHandle rgn, std::vector<HostRect>* out) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  if (rgn == nullptr || Reg().regions.count(rgn) == 0) return false;
  *out = rgn->rects;
  return true;
}

// Reading the error does not clear it, and each thread sees only its own.
LMSErr HostLastDrawingError() { return tDrawingError; }

bool HostRectIsEmpty(const HostRect* r) { return r == nullptr || RectEmpty(*r); }

// ---- colour tables ----------------------------------------------------------

// A new copy of the default table of an indexed depth (1, 2, 4 or 8). Copies
// of the same default share its seed (the depth); a changed table gets a
// seed of its own.
HostCTabHandle HostNewColorTable(int16_t depth) {
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return nullptr;
  return NewTable(DefaultColors(depth), depth);
}

void HostFreeColorTable(HostCTabHandle table) {
  if (table != nullptr) HostFreeHandle(reinterpret_cast<Handle>(table));
}

// To be called after a table's colours are edited. Until the seed changes, InverseTable may go on
// answering with indexes worked out for the old colours.
void HostColorTableChanged(HostCTabHandle table) {
  Handle h = reinterpret_cast<Handle>(table);
  if (h == nullptr || !IsHostHandle(h) || HostHandleSize(h) < TableBytes(1)) return;
  reinterpret_cast<HostColorTable*>(*h)->ctSeed = gNextSeed.fetch_add(1);
}

// ---- offscreen worlds -------------------------------------------------------

// Depth 0 means 32. Indexed depths take a copy of the given colour table
// (its seed kept) or the default one. Each side is limited to 8192 pixels.
LMSErr HostNewImageOffscreen(HostGWorld* outWorld, int16_t depth, const HostRect* bounds, HostCTabHandle colors,
                             HostDevice, uint32_t) {
  if (outWorld == nullptr) return kErrParam;
  *outWorld = nullptr;
  if (depth == 0) depth = 32;
  if (bounds == nullptr || RectEmpty(*bounds) || !ValidDepth(depth)) return kErrParam;
  const int32_t width = int32_t(bounds->right) - bounds->left;
  const int32_t height = int32_t(bounds->bottom) - bounds->top;
  if (width > kOffscreenMaxSide || height > kOffscreenMaxSide) return kErrMemFull;

  HostCTabHandle table = nullptr;
  if (depth <= 8) {
    std::vector<HostRGBColor> entries;
    // The default colours carry the depth as their seed, so all worlds of that depth share one
    // cached inverse table. ReadTable overwrites the seed when the caller gives colours.
    int32_t seed = depth;
    if (colors != nullptr) {
      if (!ReadTable(colors, &entries, &seed) || entries.size() > 256) return kErrParam;
    } else {
      entries = DefaultColors(depth);
    }
    table = NewTable(entries, seed);
    if (table == nullptr) return kErrMemFull;
  }

  auto port = std::unique_ptr<HostPortRec>(new (std::nothrow) HostPortRec);
  // Rows are padded to whole 32-bit words: 33 pixels at depth 1 need (33 + 31) / 32 = 2 words, or
  // 8 bytes.
  const int32_t rowBytes = ((width * depth + 31) / 32) * 4;
  const size_t bytes = size_t(rowBytes) * size_t(height);
  // The empty parentheses zero the buffer, so a new world is black at depths 16 and 32 and shows
  // entry 0 at indexed depths, which is white in the default tables.
  if (port != nullptr) port->pixels.reset(new (std::nothrow) uint8_t[bytes]());
  if (port == nullptr || port->pixels == nullptr) {
    // The port does not own the table yet, so it has to be freed here.
    HostFreeColorTable(table);
    return kErrMemFull;
  }
  port->pixelBytes = bytes;
  port->portRect = *bounds;
  HostPixMap& pm = port->pixMap;
  pm.baseAddr = reinterpret_cast<Ptr>(port->pixels.get());
  pm.rowBytes = rowBytes;
  pm.bounds = *bounds;
  pm.pixelSize = depth;
  pm.cmpCount = depth >= 16 ? 3 : 1;
  pm.cmpSize = depth == 32 ? 8 : depth == 16 ? 5 : depth;
  pm.pmTable = table;

  // The record is entered under both its own address and that of pixMapMaster. HostFreeOffscreen
  // must remove both entries.
  HostPortRec* p = port.release();
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().ports.insert(p);
  Reg().pixMaps[&p->pixMapMaster] = p;
  *outWorld = p;
  return kErrNone;
}

HostPixMapHandle HostGetOffscreenPixMap(HostGWorld world) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* p = LivePort(world);
  return p == nullptr ? nullptr : &p->pixMapMaster;
}

// Pixels of an offscreen never move; the lock is counted all the same.
bool HostLockOffscreenPixels(HostPixMapHandle pm) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* p = PortOfPixMap(pm);
  if (p == nullptr) return false;
  ++p->lockCount;
  return true;
}

void HostUnlockOffscreenPixels(HostPixMapHandle pm) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* p = PortOfPixMap(pm);
  if (p != nullptr && p->lockCount > 0) --p->lockCount;
}

void HostFreeOffscreen(HostGWorld world) {
  HostPortRec* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    p = LivePort(world);
    if (p == nullptr) return;
    // Unregistering comes first and under the lock, so from here on other calls refuse the world
    // while its memory is still valid.
    Reg().ports.erase(p);
    Reg().pixMaps.erase(&p->pixMapMaster);
  }
  // Everything keyed by the world's address is let go before it is freed.
  if (tCurrentPort == world) {
    tCurrentPort = nullptr;
    tCurrentDevice = nullptr;
  }
  ForgetPortText(world);
  // The table's handle is read before the delete because it is stored in the record.
  HostCTabHandle table = p->pixMap.pmTable;
  delete p;
  HostFreeColorTable(table);
}

void HostGetGWorld(HostPort* outPort, HostDevice* outDevice) {
  if (outPort != nullptr) *outPort = tCurrentPort;
  if (outDevice != nullptr) *outDevice = tCurrentDevice;
}

void HostSetGWorld(HostPort port, HostDevice device) {
  // Nothing is checked here; a port that is not live is noticed when something is drawn or a
  // colour is used.
  tCurrentPort = port;
  tCurrentDevice = device;
}

// ---- port records -------------------------------------------------------------

namespace {

// New white 32-bit pixels for the port over bounds, in place of its own.
LMSErr ResizePort(HostPortRec* p, const HostRect& bounds) {
  // Call with the registry locked. pixelSize is left alone, so the port must already be 32 bits
  // deep. The address of pixMapMaster stays the same, so handles given out earlier remain valid
  // while baseAddr changes.
  const int32_t width = int32_t(bounds.right) - bounds.left;
  const int32_t height = int32_t(bounds.bottom) - bounds.top;
  if (width > kOffscreenMaxSide || height > kOffscreenMaxSide) return kErrMemFull;
  const int32_t rowBytes = width * 4;
  const size_t bytes = size_t(rowBytes) * size_t(height);
  // The new buffer is obtained before anything in the port is touched, so a failed allocation
  // leaves the old pixels and bounds in place.
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[bytes]);
  if (pixels == nullptr) return kErrMemFull;
  std::memset(pixels.get(), 0xFF, bytes);
  p->pixels = std::move(pixels);
  p->pixelBytes = bytes;
  p->portRect = bounds;
  p->pixMap.baseAddr = reinterpret_cast<Ptr>(p->pixels.get());
  p->pixMap.rowBytes = rowBytes;
  p->pixMap.bounds = bounds;
  return kErrNone;
}

}  // namespace

LMSErr HostOpenPort(HostPortRecord* record) {
  if (record == nullptr) return kErrParam;
  const HostRect one{0, 0, 1, 1};
  HostGWorld world = nullptr;
  if (LMSErr err = HostNewImageOffscreen(&world, 32, &one, nullptr, nullptr, 0)) return err;
  LMSErr err = kErrNone;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    // A new offscreen starts out black, so it is resized to the same single pixel just to get
    // white.
    err = ResizePort(world, one);  // white
  }
  if (err != kErrNone) {
    // HostFreeOffscreen takes the registry lock itself, which is why the block above has to end
    // before this call.
    HostFreeOffscreen(world);
    return err;
  }
  record->port = world;
  return kErrNone;
}

LMSErr HostPortChanged(HostPortRecord* record) {
  if (record == nullptr || RectEmpty(record->bounds)) return kErrParam;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* p = LivePort(record->port);
  if (p == nullptr) return kErrParam;
  // Equal bounds keep the current pixels. Any other change, even a mere shift of the origin,
  // replaces them with white ones.
  if (p->portRect.top == record->bounds.top && p->portRect.left == record->bounds.left &&
      p->portRect.bottom == record->bounds.bottom && p->portRect.right == record->bounds.right)
    return kErrNone;
  return ResizePort(p, record->bounds);
}

void HostClosePort(HostPortRecord* record) {
  if (record == nullptr || record->port == nullptr) return;
  HostFreeOffscreen(record->port);
  // Clearing the field makes a second close of the same record do nothing.
  record->port = nullptr;
}

// ---- ports, colours and drawing ---------------------------------------------

bool HostIsColorPort(HostPort port) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return LivePort(port) != nullptr;
}

HostPixMapHandle HostGetPortPixMap(HostPort port) { return HostGetOffscreenPixMap(port); }

namespace {

// Reads or writes one colour of the current port; without a port the
// defaults (black fore, white back, mid-grey operation colour) are read
// and writes are dropped.
enum class Which { kFore, kBack, kOp };

HostRGBColor* PortColor(HostPortRec* p, Which w) {
  return w == Which::kFore ? &p->fore : w == Which::kBack ? &p->back : &p->op;
}

void GetColor(Which w, HostRGBColor* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* p = LivePort(tCurrentPort);
  if (p != nullptr) {
    *out = *PortColor(p, w);
  } else {
    // A temporary record is built just for its initial colours, so the defaults are written down
    // only once, in HostPortRec.
    HostPortRec defaults;
    *out = *PortColor(&defaults, w);
  }
}

void SetColor(Which w, const HostRGBColor* color) {
  if (color == nullptr) return;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* p = LivePort(tCurrentPort);
  if (p != nullptr) *PortColor(p, w) = *color;
}

}  // namespace

void HostGetForeColor(HostRGBColor* out) { GetColor(Which::kFore, out); }
void HostSetForeColor(const HostRGBColor* color) { SetColor(Which::kFore, color); }
void HostGetBackColor(HostRGBColor* out) { GetColor(Which::kBack, out); }
void HostSetBackColor(const HostRGBColor* color) { SetColor(Which::kBack, color); }
void HostGetOpColor(HostRGBColor* out) { GetColor(Which::kOp, out); }
void HostSetOpColor(const HostRGBColor* color) { SetColor(Which::kOp, color); }

void HostPaintRect(const HostRect* r) {
  if (r == nullptr) return;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* p = LivePort(tCurrentPort);
  if (p == nullptr) {
    tDrawingError = kErrParam;
    return;
  }
  FillRect(p, *r, p->fore);
}

void HostEraseRegion(HostRgnHandle rgn) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* g = LiveRegion(rgn);
  HostPortRec* p = LivePort(tCurrentPort);
  if (g == nullptr || p == nullptr) {
    tDrawingError = kErrParam;
    return;
  }
  // The rectangles are disjoint, so no pixel is filled twice.
  for (const HostRect& r : g->rects) FillRect(p, r, p->back);
}

// Draws the srcBounds part of src into the current port through m (null:
// identity), sampling the nearest source pixel for each destination pixel,
// inside the port and inside clip when given.
LMSErr HostDrawPixMapTransformed(HostPixMapHandle src, const HostRect* srcBounds, const HostMatrix* m, int16_t mode,
                                 HostRgnHandle clip, void*, void*, uint32_t) {
  if (srcBounds == nullptr) return kErrParam;
  // Held for the whole draw, so no other thread can free either world or change the clip region
  // meanwhile.
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostPortRec* from = PortOfPixMap(src);
  HostPortRec* to = LivePort(tCurrentPort);
  if (from == nullptr || to == nullptr) return kErrParam;
  const HostRegionRec* clipRgn = nullptr;
  if (clip != nullptr) {
    clipRgn = LiveRegion(clip);
    if (clipRgn == nullptr) return kErrParam;
  }
  // Limits sampling to pixels that exist. The destination area below is still computed from the
  // full srcBounds, and the parts without source pixels are skipped one by one.
  const HostRect source = Intersect(*srcBounds, from->pixMap.bounds);
  if (RectEmpty(source)) return kErrNone;

  HostMatrix identity;
  Identity(&identity);
  Mat fwd, inv;
  ToDouble(m != nullptr ? *m : identity, fwd);
  if (!InvertDouble(fwd, inv)) return kErrNone;  // collapses to nothing
  HostRect area = *srcBounds;
  if (!MapRectBounds(fwd, &area)) return kErrNone;
  // Clipping here bounds the loops by the port's size, however large the transform makes the
  // image.
  area = Intersect(area, to->portRect);
  if (RectEmpty(area)) return kErrNone;

  // Drawing a world into itself reads from a snapshot.
  HostPixMap srcMap = from->pixMap;
  std::unique_ptr<uint8_t[]> snapshot;
  // Without the copy, pixels already drawn could be sampled again later in the loop when the two
  // areas overlap.
  if (from == to) {
    snapshot.reset(new uint8_t[from->pixelBytes]);
    std::memcpy(snapshot.get(), from->pixels.get(), from->pixelBytes);
    srcMap.baseAddr = reinterpret_cast<Ptr>(snapshot.get());
  }

  HostPixMap& dst = to->pixMap;
  // The dither bit is dropped and has no effect. Modes other than kModeTransparent and kModeBlend
  // store the source colour as it is.
  const int16_t baseMode = int16_t(mode & ~kModeDitherBit);
  // The key is reduced to the precision of the source, or it might match no pixel: 0x12FF in a
  // 32-bit map is stored and read back as 0x1212.
  const HostRGBColor keyColor = Stored(srcMap, to->fore);
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      if (clipRgn != nullptr && !InRects(clipRgn->rects, x, y)) continue;
      double sx, sy;
      // Going backwards from each destination pixel leaves no holes when the image is enlarged.
      // The centre is mapped: at twice the size, x = 3 gives 3.5 / 2 = 1.75 and so source column
      // 1.
      if (!MapPoint(inv, x + 0.5, y + 0.5, &sx, &sy)) continue;
      // floor rounds towards minus infinity, so -0.5 falls in column -1; a plain cast would put it
      // in column 0.
      sx = std::floor(sx);
      sy = std::floor(sy);
      // Tested while still in double, before the casts below, so huge values and NaN are rejected
      // without an undefined conversion.
      if (!(sx >= source.left && sx < source.right && sy >= source.top && sy < source.bottom)) continue;
      const int ix = int(sx) - srcMap.bounds.left, iy = int(sy) - srcMap.bounds.top;
      HostRGBColor c = GetPixel(srcMap, ix, iy);
      const int dx = x - dst.bounds.left, dy = y - dst.bounds.top;
      if (baseMode == kModeTransparent) {
        if (SameColor(c, keyColor)) continue;
      } else if (baseMode == kModeBlend) {
        // Blending needs the destination's present colour, so it is read back before being
        // overwritten; the port's op colour gives a separate weight for each component.
        c = Blend(c, GetPixel(dst, dx, dy), to->op);
      }
      StoreValue(dst, dx, dy, PixelValue(dst, c));
    }
  }
  return kErrNone;
}

// ---- region transforms ------------------------------------------------------

void HostTransformRegion(HostRgnHandle rgn, const HostMatrix* m) {
  if (m == nullptr) return;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  HostRegionRec* g = LiveRegion(rgn);
  if (g == nullptr) return;
  Mat fwd;
  ToDouble(*m, fwd);
  std::vector<HostRect> mapped;
  // Each rectangle is taken by value, so the region keeps its old contents until the whole result
  // is ready. Under rotation each one becomes its bounding box, and the region can cover more than
  // the exact image.
  for (HostRect r : g->rects) {
    // Rectangles with a corner at infinity, or shrunk to nothing by the rounding, are dropped,
    // which keeps empty ones out of the region.
    if (!MapRectBounds(fwd, &r) || RectEmpty(r)) continue;
    // Bounds of neighbouring images may overlap under rotation: merge.
    mapped = Combine(mapped, std::vector<HostRect>{r}, SetOp::kUnion);
  }
  g->rects = std::move(mapped);
}

}  // namespace lumaro

// Offscreen worlds as pixel memory, colour tables, regions, matrices,
// drawing through a matrix, and the fixed-point routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/platform/host/host_test_calls.h"

namespace {

// Worlds are created, painted and drawn into each other, and the tests then read the pixel memory
// directly to check the result. Painting and drawing go to the current port, so a world has to be
// made current before either; World::Fill does this itself and leaves its world current. World and
// Rgn own their host objects and free them at the end of the scope. Regions are compared as text
// pictures of a small grid, and matrices and fixed-point results by their exact values.
constexpr HostRGBColor kRed{0xFFFF, 0, 0};
constexpr HostRGBColor kBlue{0, 0, 0xFFFF};
constexpr HostRGBColor kWhite{0xFFFF, 0xFFFF, 0xFFFF};

// The order is top, left, bottom, right, so R(0, 1, 1, 2) is the single pixel at h = 1, v = 0.
HostRect R(int16_t top, int16_t left, int16_t bottom, int16_t right) { return HostRect{top, left, bottom, right}; }

// An offscreen world made current for the test and freed after.
class World {
 public:
  World(int16_t depth, HostRect bounds, HostCTabHandle colors = nullptr) {
    // The result is kept rather than checked here, since a constructor cannot return it. After a
    // failure world_ is null and there is nothing to free.
    err_ = via::HostNewImageOffscreen(&world_, depth, &bounds, colors, nullptr, kOffscreenUseTempMemory);
  }
  ~World() {
    if (world_ != nullptr) via::HostFreeOffscreen(world_);
  }
  // A copy would free the same world a second time.
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  LMSErr err() const { return err_; }
  HostGWorld get() const { return world_; }
  // Goes through the handle and its master pointer to the pixel map itself, so it needs a world
  // that was created successfully.
  HostPixMap& pm() const { return **via::HostGetOffscreenPixMap(world_); }
  void MakeCurrent() const { via::HostSetGWorld(world_, nullptr); }
  // The 32-bit pixel at port coordinates (h, v) as 0xAARRGGBB.
  uint32_t Argb(int h, int v) const {
    // Memory begins at the top left corner of the bounds, not at (0, 0). With top 5, left 3 and 40
    // bytes a row, pixel (4, 6) lies at 1 * 40 + 1 * 4 = 44.
    const HostPixMap& m = pm();
    const auto* p = reinterpret_cast<const uint8_t*>(m.baseAddr) + (v - m.bounds.top) * m.rowBytes +
                    (h - m.bounds.left) * 4;
    // Put together byte by byte, alpha first in memory, so the value does not depend on the
    // machine's byte order.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  void Fill(const HostRGBColor& c, HostRect r) const {
    // Must come before the colour and the paint call, which act on the current port.
    MakeCurrent();
    via::HostSetForeColor(&c);
    via::HostPaintRect(&r);
  }

 private:
  HostGWorld world_ = nullptr;
  LMSErr err_;
};

struct DepthCase {
  int16_t depth;
  // Rows are rounded up to a multiple of 4 bytes: ten 1-bit pixels need 2 bytes and get 4, ten
  // 8-bit pixels need 10 and get 12.
  int32_t rowBytes;  // for a width of 10
  bool hasTable;
};

TEST(HostOffscreen, DepthsGivePixelMemoryWithTheirRowBytes) {
  for (const DepthCase c : {DepthCase{1, 4, true}, DepthCase{8, 12, true}, DepthCase{16, 20, false},
                            DepthCase{32, 40, false}, DepthCase{0, 40, false}}) {
    SCOPED_TRACE(c.depth);
    // The bounds are 13 - 3 = 10 pixels wide and 12 - 5 = 7 rows high, which is where the 7 in the
    // memset comes from.
    World w(c.depth, R(5, 3, 12, 13));
    ASSERT_EQ(w.err(), kErrNone);
    const HostPixMap& pm = w.pm();
    // Depth 0 asks for the host's default, which is 32 bits.
    EXPECT_EQ(pm.pixelSize, c.depth == 0 ? 32 : c.depth);
    EXPECT_EQ(pm.rowBytes, c.rowBytes);
    EXPECT_EQ(pm.bounds.top, 5);
    EXPECT_EQ(pm.bounds.left, 3);
    EXPECT_EQ(pm.pmTable != nullptr, c.hasTable);
    EXPECT_TRUE(via::HostLockOffscreenPixels(via::HostGetOffscreenPixMap(w.get())));
    // Every byte of every row is ours to write (ASan checks the extent).
    std::memset(pm.baseAddr, 0xA5, size_t(pm.rowBytes) * 7);
    via::HostUnlockOffscreenPixels(via::HostGetOffscreenPixMap(w.get()));
  }
}

TEST(HostOffscreen, RefusesBadDepthsEmptyAndOversizeBounds) {
  // Not null at first, to show that a refused call clears it.
  HostGWorld g = reinterpret_cast<HostGWorld>(1);
  // The empty rectangle has no height and is a parameter error; the huge one is well formed but
  // too tall and is reported as lack of memory.
  HostRect ok = R(0, 0, 4, 4), empty = R(0, 0, 0, 4), huge = R(0, 0, 8193, 1);
  EXPECT_EQ(via::HostNewImageOffscreen(&g, 24, &ok, nullptr, nullptr, 0), kErrParam);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(via::HostNewImageOffscreen(&g, 32, &empty, nullptr, nullptr, 0), kErrParam);
  EXPECT_EQ(via::HostNewImageOffscreen(&g, 32, &huge, nullptr, nullptr, 0), kErrMemFull);
  EXPECT_EQ(g, nullptr);
  // Not a colour table of this host.
  char bogus[64] = {};
  // A handle is the address of a master pointer, so this has the right shape, but it leads to a
  // block the host never made.
  char* master = bogus;
  EXPECT_EQ(via::HostNewImageOffscreen(&g, 8, &ok, reinterpret_cast<HostCTabHandle>(&master), nullptr, 0),
            kErrParam);
}

TEST(HostOffscreen, PaintStoresTheColourInEachDepthsFormat) {
  World w32(32, R(0, 0, 2, 2)), w16(16, R(0, 0, 2, 2)), w8(8, R(0, 0, 2, 2));
  w32.Fill(kRed, R(0, 0, 1, 1));
  EXPECT_EQ(w32.Argb(0, 0), 0xFFFF0000u);
  // This pixel was not painted, so all four bytes are zero, alpha included.
  EXPECT_EQ(w32.Argb(1, 0), 0u) << "a new offscreen is cleared";

  w16.Fill(kBlue, R(0, 0, 1, 2));
  uint16_t v;
  std::memcpy(&v, w16.pm().baseAddr, 2);
  // A 16-bit pixel has five bits for each colour, with blue in the lowest five.
  EXPECT_EQ(v, 0x001F);

  w8.Fill(kWhite, R(0, 0, 2, 2));
  w8.Fill(kRed, R(1, 1, 2, 2));
  const HostPixMap& pm = w8.pm();
  // An 8-bit pixel is an index into the colour table. The test looks the index up instead of
  // expecting a fixed number; the red pixel (1, 1) is one row and one byte in.
  const uint8_t white = uint8_t(pm.baseAddr[0]), red = uint8_t(pm.baseAddr[pm.rowBytes + 1]);
  const HostColorTable& t = **pm.pmTable;
  EXPECT_EQ(t.ctTable[white].rgb.red, 0xFFFF);
  EXPECT_EQ(t.ctTable[white].rgb.blue, 0xFFFF);
  EXPECT_EQ(t.ctTable[red].rgb.red, 0xFFFF);
  EXPECT_EQ(t.ctTable[red].rgb.green, 0);
  EXPECT_EQ(t.ctTable[red].rgb.blue, 0);
}

TEST(HostOffscreen, ColourTableSeedFollowsContents) {
  HostCTabHandle a = via::HostNewColorTable(8), b = via::HostNewColorTable(8);
  ASSERT_NE(a, nullptr);
  // The size field holds the last index, so 256 colours give 255.
  EXPECT_EQ((*a)->ctSize, 255);
  EXPECT_EQ((*a)->ctSeed, (*b)->ctSeed) << "copies of the default table share its seed";
  EXPECT_EQ(via::HostNewColorTable(24), nullptr);

  // A changed table gets a new seed, and an offscreen made with it keeps
  // that seed and those colours.
  (*b)->ctTable[3].rgb = HostRGBColor{0x1234, 0x5678, 0x9ABC};
  // Editing the entries directly does not renew the seed by itself; this call does, and must
  // follow the edit.
  via::HostColorTableChanged(b);
  EXPECT_NE((*a)->ctSeed, (*b)->ctSeed);
  World w(8, R(0, 0, 1, 1), b);
  ASSERT_EQ(w.err(), kErrNone);
  const HostColorTable& t = **w.pm().pmTable;
  EXPECT_EQ(t.ctSeed, (*b)->ctSeed);
  EXPECT_EQ(t.ctTable[3].rgb.green, 0x5678);
  EXPECT_NE(reinterpret_cast<void*>(w.pm().pmTable), reinterpret_cast<void*>(b)) << "the world owns a copy";
  via::HostFreeColorTable(a);
  // w is still alive here and can be, because it uses its own copy of the table.
  via::HostFreeColorTable(b);
}

TEST(HostOffscreen, FreeingTheCurrentWorldClearsIt) {
  HostGWorld g = nullptr;
  HostRect r = R(0, 0, 2, 2);
  ASSERT_EQ(via::HostNewImageOffscreen(&g, 32, &r, nullptr, nullptr, 0), kErrNone);
  via::HostSetGWorld(g, nullptr);
  via::HostFreeOffscreen(g);
  // Starts non-null, so the null below must have been written by the call.
  HostPort port = reinterpret_cast<HostPort>(1);
  via::HostGetGWorld(&port, nullptr);
  EXPECT_EQ(port, nullptr);
  // A freed world is refused without being read.
  EXPECT_EQ(via::HostGetOffscreenPixMap(g), nullptr);
  EXPECT_FALSE(via::HostIsColorPort(g));
}

// ---- regions --------------------------------------------------------------

class Rgn {
 public:
  Rgn() : r_(via::HostNewRegion()) {}
  // Builds an empty region through the default constructor first, because HostRectRegion fills an
  // existing region and does not create one.
  explicit Rgn(HostRect rect) : Rgn() { via::HostRectRegion(r_, &rect); }
  ~Rgn() { via::HostFreeRegion(r_); }
  Rgn(const Rgn&) = delete;
  Rgn& operator=(const Rgn&) = delete;
  HostRgnHandle get() const { return r_; }
  // The region's pixels inside a 10 x 10 grid, one character each.
  std::string Picture() const {
    std::string s;
    // Rows first, then columns, in the same order as Expected, so the two strings can be compared
    // directly.
    for (int v = 0; v < 10; ++v)
      for (int h = 0; h < 10; ++h) s += via::HostPointInRegion(int16_t(h), int16_t(v), r_) ? '#' : '.';
    return s;
  }

 private:
  HostRgnHandle r_;
};

std::string Expected(const std::vector<HostRect>& rects) {
  std::string s;
  for (int v = 0; v < 10; ++v)
    for (int h = 0; h < 10; ++h) {
      bool in = false;
      // Left and top belong to the rectangle, right and bottom do not: R(4, 3, 6, 6) covers h 3 to
      // 5 and v 4 to 5.
      for (const HostRect& r : rects) in = in || (h >= r.left && h < r.right && v >= r.top && v < r.bottom);
      s += in ? '#' : '.';
    }
  return s;
}

TEST(HostRegions, SetOperationsCoverExactlyTheirPixels) {
  const HostRect a = R(1, 1, 6, 6), b = R(4, 3, 9, 8);
  Rgn ra(a), rb(b), out;
  via::HostIntersectRegion(ra.get(), rb.get(), out.get());
  // The later top and left and the earlier bottom and right: max(1, 4), max(1, 3), min(6, 9),
  // min(6, 8).
  EXPECT_EQ(out.Picture(), Expected({R(4, 3, 6, 6)}));
  via::HostUnionRegion(ra.get(), rb.get(), out.get());
  EXPECT_EQ(out.Picture(), Expected({a, b}));
  HostRect bounds;
  via::HostRegionBounds(out.get(), &bounds);
  EXPECT_EQ(bounds.top, 1);
  EXPECT_EQ(bounds.left, 1);
  EXPECT_EQ(bounds.bottom, 9);
  EXPECT_EQ(bounds.right, 8);

  // a minus b leaves an L shape; minus it again from the union gives b.
  Rgn diff, back;
  via::HostDiffRegion(ra.get(), rb.get(), diff.get());
  // Rows 1 to 3 of a lie above b and stay whole; in rows 4 and 5 only h 1 and 2 are left of b.
  EXPECT_EQ(diff.Picture(), Expected({R(1, 1, 4, 6), R(4, 1, 6, 3)}));
  // Relies on out still holding the union; it is used for other results only after this.
  via::HostDiffRegion(out.get(), diff.get(), back.get());
  EXPECT_EQ(back.Picture(), Expected({b}));

  // Disjoint operands; a destination that is also an operand.
  Rgn far(R(8, 8, 9, 9));
  via::HostIntersectRegion(ra.get(), far.get(), out.get());
  EXPECT_TRUE(via::HostRegionIsEmpty(out.get()));
  // ra is read and written by the same call, so the host must not destroy the operand before it is
  // done with it.
  via::HostUnionRegion(ra.get(), far.get(), ra.get());
  EXPECT_EQ(ra.Picture(), Expected({a, R(8, 8, 9, 9)}));
  Rgn copy;
  via::HostCopyRegion(ra.get(), copy.get());
  EXPECT_EQ(copy.Picture(), ra.Picture());
}

TEST(HostRegions, EmptyRectsAndFreedRegions) {
  HostRect inverted = R(5, 5, 2, 2);
  EXPECT_TRUE(via::HostRectIsEmpty(&inverted));
  EXPECT_TRUE(via::HostRectIsEmpty(nullptr));
  Rgn r(inverted);
  EXPECT_TRUE(via::HostRegionIsEmpty(r.get()));
  // Making a region from an inverted rectangle gives an empty region and is not an error.
  EXPECT_EQ(via::HostLastDrawingError(), kErrNone);

  HostRgnHandle gone = via::HostNewRegion();
  via::HostFreeRegion(gone);
  via::HostFreeRegion(gone);  // a second free is ignored
  HostRect any = R(0, 0, 1, 1);
  via::HostRectRegion(gone, &any);
  // HostRectRegion's result is not available here, so the refusal of the freed region is read from
  // the last drawing error.
  EXPECT_EQ(via::HostLastDrawingError(), kErrParam);
}

// ---- matrices -------------------------------------------------------------

HostMatrix Identity() {
  HostMatrix m;
  via::HostSetIdentityMatrix(&m);
  return m;
}

TEST(HostMatrices, TypeClassifiesFromIdentityToPerspective) {
  struct Case {
    int r, c;
    Fixed v;
    int16_t type;
  };
  // Each case changes one entry of the identity. Row 2 holds the translation, the diagonal the
  // scale, [1][0] mixes the axes, and a raw 1 in the third column, the smallest step there is,
  // already counts as perspective.
  for (const Case k : {Case{0, 0, kFixed1, kMatrixIdentity}, Case{2, 0, 5 * kFixed1, kMatrixTranslate},
                       Case{0, 0, 2 * kFixed1, kMatrixScale}, Case{1, 0, kFixed1 / 2, kMatrixLinear},
                       Case{0, 2, 1, kMatrixPerspective}}) {
    HostMatrix m = Identity();
    m.matrix[k.r][k.c] = k.v;
    EXPECT_EQ(via::HostMatrixType(&m), k.type) << k.r << "," << k.c;
  }
  HostMatrix st = Identity();
  via::HostScaleMatrix(&st, 2 * kFixed1, 3 * kFixed1, 0, 0);
  via::HostTranslateMatrix(&st, 10 * kFixed1, 0);
  EXPECT_EQ(via::HostMatrixType(&st), kMatrixScaleTranslate);
  // Source and destination are the same matrix, so both must be read before the result is stored.
  // The scale becomes 2 * 2 = 4.
  via::HostConcatMatrix(&st, &st);
  EXPECT_EQ(st.matrix[0][0], 4 * kFixed1);
  EXPECT_EQ(st.matrix[2][0], 30 * kFixed1) << "(x*2+10)*2+10";
}

TEST(HostMatrices, RectMatrixConcatAndInverseMapRectangles) {
  HostRect from = R(0, 0, 100, 200), to = R(10, 20, 60, 120);
  HostMatrix m;
  // Maps 200 by 100 onto 100 by 50, so both scales are one half, with an offset of 20 across and
  // 10 down. The bottom edge gives 100 / 2 + 10 = 60.
  via::HostRectMatrix(&m, &from, &to);
  EXPECT_EQ(m.matrix[0][0], kFixed1 / 2);
  EXPECT_EQ(m.matrix[1][1], kFixed1 / 2);
  HostRect r = from;
  EXPECT_TRUE(via::HostTransformRect(&m, &r));
  EXPECT_EQ(r.top, 10);
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.bottom, 60);
  EXPECT_EQ(r.right, 120);

  // Concatenation applies the first matrix, then the second.
  HostMatrix shift = Identity(), combined = Identity();
  via::HostTranslateMatrix(&shift, 0, 8 * kFixed1);
  via::HostCopyMatrix(&m, &combined);
  // The result is stored in the second argument, so m is copied first and stays unchanged for the
  // comparisons below.
  via::HostConcatMatrix(&shift, &combined);  // shift, then m
  r = from;
  via::HostTransformRect(&combined, &r);
  EXPECT_EQ(r.top, 14);  // (0 + 8) / 2 + 10
  // The bottom edge: (100 + 8) / 2 + 10. Were the order reversed, the shift would not be halved
  // and this would be 68.
  EXPECT_EQ(r.bottom, 64);
  EXPECT_FALSE(via::HostEqualMatrix(&combined, &m));

  HostMatrix inv, back;
  ASSERT_TRUE(via::HostInverseMatrix(&m, &inv));
  via::HostCopyMatrix(&m, &back);
  via::HostConcatMatrix(&inv, &back);
  const HostMatrix id = Identity();
  // Exact equality works because the factors 1/2 and 2 have no rounding error in fixed point.
  EXPECT_TRUE(via::HostEqualMatrix(&back, &id));
  HostMatrix singular{};
  EXPECT_FALSE(via::HostInverseMatrix(&singular, &inv));

  // An empty source rectangle gives the identity.
  HostRect none = R(0, 0, 0, 0);
  // Dividing by the empty source's size is impossible, so the target rectangle is ignored.
  via::HostRectMatrix(&m, &none, &to);
  EXPECT_TRUE(via::HostEqualMatrix(&m, &id));
}

// ---- drawing --------------------------------------------------------------

TEST(HostDrawing, ScaledDrawPlacesEverySourcePixel) {
  World src(32, R(0, 0, 2, 2)), dst(32, R(0, 0, 4, 4));
  src.Fill(kRed, R(0, 0, 1, 1));
  src.Fill(kBlue, R(1, 1, 2, 2));
  dst.Fill(kWhite, R(0, 0, 4, 4));
  HostRect srcRect = R(0, 0, 2, 2), dstRect = R(0, 0, 4, 4);
  HostMatrix m;
  via::HostRectMatrix(&m, &srcRect, &dstRect);
  // The draw call has no destination argument; it draws into the current port.
  dst.MakeCurrent();
  ASSERT_EQ(via::HostDrawPixMapTransformed(via::HostGetOffscreenPixMap(src.get()), &srcRect, &m, kModeSrcCopy,
                                           nullptr, nullptr, nullptr, 0),
            kErrNone);
  EXPECT_EQ(dst.Argb(0, 0), 0xFFFF0000u);
  EXPECT_EQ(dst.Argb(1, 1), 0xFFFF0000u);
  EXPECT_EQ(dst.Argb(2, 2), 0xFF0000FFu);
  EXPECT_EQ(dst.Argb(3, 3), 0xFF0000FFu);
  // The source pixel was zero in all four bytes, so the copy sets alpha to opaque.
  EXPECT_EQ(dst.Argb(3, 0), 0xFF000000u) << "source (1,0) is the cleared black";
  EXPECT_EQ(dst.Argb(0, 3), 0xFF000000u);
}

TEST(HostDrawing, ClipTransparentAndBlendModes) {
  World src(32, R(0, 0, 1, 3)), dst(32, R(0, 0, 1, 3));
  src.Fill(kRed, R(0, 0, 1, 1));
  src.Fill(kWhite, R(0, 1, 1, 2));
  src.Fill(kBlue, R(0, 2, 1, 3));
  HostRect srcRect = R(0, 0, 1, 3);
  HostPixMapHandle pm = via::HostGetOffscreenPixMap(src.get());

  // Clip: only the middle pixel.
  dst.Fill(HostRGBColor{0, 0xFFFF, 0}, srcRect);
  Rgn clip(R(0, 1, 1, 2));
  // A null matrix draws without moving or scaling. Only the white middle pixel lies inside the
  // clip, and the green on both sides stays.
  EXPECT_EQ(via::HostDrawPixMapTransformed(pm, &srcRect, nullptr, kModeDitherCopy, clip.get(), nullptr, nullptr, 0),
            kErrNone);
  EXPECT_EQ(dst.Argb(0, 0), 0xFF00FF00u);
  EXPECT_EQ(dst.Argb(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(dst.Argb(2, 0), 0xFF00FF00u);

  // Transparent: source pixels of the fore colour are skipped.
  dst.Fill(HostRGBColor{0, 0xFFFF, 0}, srcRect);
  // Has to follow the Fill above, which leaves green as the fore colour. With white set, the white
  // source pixel is skipped and green shows through.
  via::HostSetForeColor(&kWhite);
  EXPECT_EQ(via::HostDrawPixMapTransformed(pm, &srcRect, nullptr, kModeTransparent, nullptr, nullptr, nullptr, 0),
            kErrNone);
  EXPECT_EQ(dst.Argb(0, 0), 0xFFFF0000u);
  EXPECT_EQ(dst.Argb(1, 0), 0xFF00FF00u);
  EXPECT_EQ(dst.Argb(2, 0), 0xFF0000FFu);

  // Blend: the operation colour weighs the source.
  dst.Fill(HostRGBColor{0, 0, 0}, srcRect);
  const HostRGBColor half{0x8000, 0x8000, 0x8000};
  via::HostSetOpColor(&half);
  via::HostDrawPixMapTransformed(pm, &srcRect, nullptr, kModeBlend, nullptr, nullptr, nullptr, 0);
  // Half of red over black: 0xFF * 0x8000 / 0xFFFF is about 127.5, stored as 0x80, and alpha stays
  // opaque.
  EXPECT_EQ(dst.Argb(0, 0), 0xFF800000u);

  // No current port: nothing to draw into.
  via::HostSetGWorld(nullptr, nullptr);
  EXPECT_EQ(via::HostDrawPixMapTransformed(pm, &srcRect, nullptr, 0, nullptr, nullptr, nullptr, 0), kErrParam);
}

TEST(HostDrawing, DepthConversionAndDrawingIntoItself) {
  World src(32, R(0, 0, 1, 2)), dst8(8, R(0, 0, 1, 2)), dst16(16, R(0, 0, 1, 2));
  src.Fill(kRed, R(0, 0, 1, 1));
  src.Fill(kWhite, R(0, 1, 1, 2));
  HostRect srcRect = R(0, 0, 1, 2);
  HostPixMapHandle pm = via::HostGetOffscreenPixMap(src.get());
  dst8.MakeCurrent();
  via::HostDrawPixMapTransformed(pm, &srcRect, nullptr, 0, nullptr, nullptr, nullptr, 0);
  const HostColorTable& t = **dst8.pm().pmTable;
  // Red and white differ in green, so that one channel is enough to tell which table entry each
  // pixel was given.
  EXPECT_EQ(t.ctTable[uint8_t(dst8.pm().baseAddr[0])].rgb.green, 0);
  EXPECT_EQ(t.ctTable[uint8_t(dst8.pm().baseAddr[1])].rgb.green, 0xFFFF);
  dst16.MakeCurrent();
  via::HostDrawPixMapTransformed(pm, &srcRect, nullptr, 0, nullptr, nullptr, nullptr, 0);
  uint16_t px[2];
  std::memcpy(px, dst16.pm().baseAddr, 4);
  // Red fills the upper five of the fifteen colour bits, and white fills all fifteen.
  EXPECT_EQ(px[0], 0x7C00);
  EXPECT_EQ(px[1], 0x7FFF);

  // Shift the world one pixel right onto itself: reads see the old pixels.
  HostMatrix shift = Identity();
  via::HostTranslateMatrix(&shift, kFixed1, 0);
  src.MakeCurrent();
  // pm belongs to the world that is current, so source and destination share memory. Red from (0,
  // 0) replaces the white at (1, 0); nothing lands on (0, 0), which keeps its red.
  via::HostDrawPixMapTransformed(pm, &srcRect, &shift, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(src.Argb(0, 0), 0xFFFF0000u);
  EXPECT_EQ(src.Argb(1, 0), 0xFFFF0000u);
}

// ---- fixed point, 64-bit arithmetic, bits, script --------------------------

TEST(HostFixed, RoundsAndSaturates) {
  EXPECT_EQ(via::HostFixedMultiply(3 * kFixed1, kFixed1 / 2), 3 * kFixed1 / 2);
  EXPECT_EQ(via::HostFixedMultiply(-3 * kFixed1, kFixed1 / 2), -3 * kFixed1 / 2);
  // 32767 * 4 does not fit in 16.16 fixed point, so the result stops at the limit with the sign of
  // the product.
  EXPECT_EQ(via::HostFixedMultiply(0x7FFF0000, 4 * kFixed1), INT32_MAX);
  EXPECT_EQ(via::HostFixedMultiply(0x7FFF0000, -4 * kFixed1), INT32_MIN);
  EXPECT_EQ(via::HostFixedDivide(kFixed1, 4 * kFixed1), kFixed1 / 4);
  EXPECT_EQ(via::HostFixedDivide(kFixed1, -4 * kFixed1), -kFixed1 / 4);
  // Division by zero gives the limit that has the dividend's sign.
  EXPECT_EQ(via::HostFixedDivide(5, 0), INT32_MAX);
  EXPECT_EQ(via::HostFixedDivide(-5, 0), INT32_MIN);
  // A raw 1 is 1/65536, so dividing by it overflows and also stops at the limit.
  EXPECT_EQ(via::HostFixedDivide(INT32_MAX, 1), INT32_MAX);
  EXPECT_EQ(via::HostFixedRound(0x00018000), 2);
  EXPECT_EQ(via::HostFixedRound(0x00017FFF), 1);
  // Halves round upwards, not away from zero: 1.5 becomes 2, but -1.5 becomes -1.
  EXPECT_EQ(via::HostFixedRound(-0x00018000), -1);
  // Rounding up would give 32768, which a signed 16-bit result cannot hold.
  EXPECT_EQ(via::HostFixedRound(INT32_MAX), 0x7FFF);
  EXPECT_EQ(via::HostMultiply64(INT64_MAX, 2), INT64_MAX);
  EXPECT_EQ(via::HostMultiply64(INT64_MIN, 2), INT64_MIN);
  EXPECT_EQ(via::HostMultiply64(-3, 7), -21);
  // Unlike the fixed-point division, the 64-bit one answers 0 for a zero divisor.
  EXPECT_EQ(via::HostDivide64(7, 0), 0);
  // The true quotient is one more than INT64_MAX, so it is held at that limit.
  EXPECT_EQ(via::HostDivide64(INT64_MIN, -1), INT64_MAX);
  // The quotient is cut towards zero, from -3.5 to -3.
  EXPECT_EQ(via::HostDivide64(-7, 2), -3);
}

TEST(HostFixed, SetBitAndScript) {
  uint8_t bytes[3] = {};
  via::HostSetBit(bytes, 0);
  via::HostSetBit(bytes, 9);
  via::HostSetBit(bytes, 23);
  // A negative bit number is ignored. Bits count from the high end of byte 0, so bit 0 is 0x80,
  // bit 9 is 0x40 in byte 1, and bit 23 is the lowest bit of byte 2.
  via::HostSetBit(bytes, -1);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 0x40);
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(via::HostCharacterByteType("\xE9", 0), 0);
  EXPECT_EQ(via::HostQueryScriptSetting(36), 0);
}

}  // namespace

// Text drawn into the host's ports with the built-in bitmap font, and
// image descriptions of pixel maps.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/bitmap_font.h"
#include "tests/platform/host/host_test_calls.h"

namespace {

// Colour channels are 16 bits wide, while pixels read back as 8 bits each, so 0xFFFF shows up as
// 0xFF: kBlue reads back as kArgbBlue, with the alpha byte at 0xFF.
constexpr HostRGBColor kWhite{0xFFFF, 0xFFFF, 0xFFFF};
constexpr HostRGBColor kBlue{0, 0, 0xFFFF};
constexpr uint32_t kArgbWhite = 0xFFFFFFFF, kArgbBlue = 0xFF0000FF, kArgbBlack = 0xFF000000;

// Owns a 32-bit offscreen world and keeps it the current port for its lifetime. The drawing calls
// take no port argument, so everything a test draws after the constructor lands here, on a white
// ground. Argb() then reads single pixels back.
class Port {
 public:
  Port(int16_t w, int16_t h) {
    // The rectangle is filled as top, left, bottom, right, so the height goes before the width:
    // Port(40, 20) gives {0, 0, 20, 40}.
    HostRect r{0, 0, h, w};
    EXPECT_EQ(via::HostNewImageOffscreen(&world_, 32, &r, nullptr, nullptr, 0), kErrNone);
    via::HostSetGWorld(world_, nullptr);
    via::HostSetForeColor(&kWhite);
    via::HostPaintRect(&r);
  }
  ~Port() {
    // Unset the current port before freeing its world, or the host would go on pointing at freed
    // memory.
    via::HostSetGWorld(nullptr, nullptr);
    via::HostFreeOffscreen(world_);
  }
  uint32_t Argb(int h, int v) const {
    const HostPixMap& m = **via::HostGetOffscreenPixMap(world_);
    // Rows are rowBytes apart and pixels four bytes, so (3, 5) lies at 5 * rowBytes + 12. There is
    // no range check: h and v must lie inside the port.
    const auto* p = reinterpret_cast<const uint8_t*>(m.baseAddr) + v * m.rowBytes + h * 4;
    // The bytes lie in memory as alpha, red, green, blue; building the value by shifts gives the
    // same result on either byte order.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  HostGWorld get() const { return world_; }

 private:
  HostGWorld world_ = nullptr;
};

std::vector<unsigned char> P(const std::string& s) { return hosttest::PascalName(s); }

// Whether the glyph of c has its pixel (col, row) set.
bool GlyphBit(char c, int col, int row) {
  // The leftmost column is the highest bit: column 0 tests bit kGlyphWidth - 1, the last column
  // bit 0. A col of kGlyphWidth or more would make the shift count negative.
  return (lumaro::GlyphRows(uint8_t(c))[row] >> (lumaro::kGlyphWidth - 1 - col) & 1) != 0;
}

TEST(HostText, GlyphsLandOnTheBaselineAndThePenAdvances) {
  Port port(40, 20);
  via::HostTextMode(1);  // or: glyph pixels only
  const HostRGBColor black{0, 0, 0};
  // The constructor leaves the fore colour white, which would not show on the white ground.
  via::HostSetForeColor(&black);
  via::HostMoveTo(3, 12);
  auto text = P("Ag");
  via::HostDrawString(text.data());
  int16_t h = 0, v = 0;
  via::HostGetPen(&h, &v);
  EXPECT_EQ(h, 3 + 2 * lumaro::kGlyphAdvance);
  EXPECT_EQ(v, 12);
  // Every pixel of both cells: rows 12-7 .. 12 hold the glyph rows 0..7.
  for (int i = 0; i < 2; ++i) {
    const char c = "Ag"[i];
    for (int row = 0; row < lumaro::kGlyphRows; ++row)
      for (int col = 0; col < lumaro::kGlyphAdvance; ++col) {
        // Columns from kGlyphWidth on are the gap between glyphs and must stay white. The test on
        // col comes first so that GlyphBit is not asked for a column it doesn't have.
        const bool set = col < lumaro::kGlyphWidth && GlyphBit(c, col, row);
        EXPECT_EQ(port.Argb(3 + i * lumaro::kGlyphAdvance + col, 5 + row), set ? kArgbBlack : kArgbWhite)
            << c << " col " << col << " row " << row;
      }
  }
  // Two glyphs of six pixels each; the literal 12 also pins the value of kGlyphAdvance.
  EXPECT_EQ(via::HostStringWidth(text.data()), 12);
}

TEST(HostText, CopyModePaintsTheCellInTheBackColourAndSizesMagnify) {
  Port port(60, 40);
  via::HostTextMode(0);
  // White text on a white port: a blue pixel can then come only from the back colour of the cell.
  via::HostSetForeColor(&kWhite);
  via::HostSetBackColor(&kBlue);
  via::HostMoveTo(0, 10);
  auto dot = P(".");
  via::HostDrawString(dot.data());
  // '.' has no pixel in its top row: copy mode paints it blue.
  EXPECT_EQ(port.Argb(0, 10 - lumaro::kGlyphAscent), kArgbBlue);
  // The cell runs from kGlyphAscent rows above the pen to kGlyphDescent - 1 rows below its top
  // edge, so the next row down must still be white.
  EXPECT_EQ(port.Argb(0, 10 + lumaro::kGlyphDescent - 1), kArgbBlue);
  EXPECT_EQ(port.Argb(0, 10 + lumaro::kGlyphDescent), kArgbWhite) << "nothing below the cell";
  EXPECT_EQ(port.Argb(lumaro::kGlyphAdvance, 10), kArgbWhite) << "nothing right of the cell";

  // Size 18 doubles each glyph pixel both ways: column 2 becomes columns 4 and 5, and the seven
  // rows above the baseline become the 14 rows 16 to 29.
  via::HostTextSize(18);
  via::HostTextMode(1);
  via::HostSetForeColor(&kBlue);
  via::HostMoveTo(20, 30);
  auto bar = P("|");
  via::HostDrawString(bar.data());
  // '|' is column 2 of every body row: at size 18 columns 4-5 from the left.
  EXPECT_EQ(port.Argb(20 + 4, 30 - 1), kArgbBlue);
  EXPECT_EQ(port.Argb(20 + 5, 30 - 14), kArgbBlue);
  EXPECT_EQ(port.Argb(20 + 3, 30 - 1), kArgbWhite);
  EXPECT_EQ(via::HostStringWidth(bar.data()), 2 * lumaro::kGlyphAdvance);
}

TEST(HostText, TextOffThePortOrWithoutAPortIsDroppedSafely) {
  Port port(10, 10);
  // 255 is the longest text a one-byte length can give. At six pixels a glyph it is 1530 wide, so
  // from 32000 the pen would pass the int16_t limit of 32767.
  auto text = P(std::string(255, 'W'));
  // Pens far off each side, plus one at -3 whose first glyph is cut by the left edge.
  for (auto pen : {std::pair<int16_t, int16_t>{-30000, 5}, {32000, 5}, {5, -32768}, {5, 32767}, {-3, 4}}) {
    via::HostMoveTo(pen.first, pen.second);
    via::HostDrawString(text.data());
  }
  // Unprintable bytes draw as '?'.
  via::HostMoveTo(0, 8);
  const unsigned char odd[] = {2, 0x01, 0xFF};
  via::HostDrawString(odd);
  via::HostSetGWorld(nullptr, nullptr);
  via::HostMoveTo(1, 1);
  via::HostDrawString(text.data());
  // Start from 7 so that the zeros below prove the call wrote both values, and that MoveTo without
  // a port moved nothing.
  int16_t h = 7, v = 7;
  via::HostGetPen(&h, &v);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(v, 0);
}

TEST(HostImageDescription, DescribesAPixelMapOfThisHostOnly) {
  Port port(10, 4);
  HostImageDescriptionHandle d = nullptr;
  ASSERT_EQ(via::HostMakeImageDescriptionForPixMap(via::HostGetOffscreenPixMap(port.get()), &d), kErrNone);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d)->cType, FCC("raw "));
  EXPECT_EQ((*d)->width, 10);
  EXPECT_EQ((*d)->height, 4);
  EXPECT_EQ((*d)->depth, 32);
  // Ten pixels of four bytes make a 40-byte row, and there are four rows: 160 bytes.
  EXPECT_EQ((*d)->dataSize, 40 * 4);
  via::HostFreeHandle(reinterpret_cast<Handle>(d));

  // A pixel map with the right shape and double indirection, but not one the host made. The call
  // must refuse it and also clear d, which starts as a non-null marker.
  HostPixMap fake{};
  HostPixMap* master = &fake;
  d = reinterpret_cast<HostImageDescriptionHandle>(1);
  EXPECT_EQ(via::HostMakeImageDescriptionForPixMap(&master, &d), kErrParam);
  EXPECT_EQ(d, nullptr);
}

}  // namespace

// The command-line host's PNG writer: what it writes reads back as the
// pixels of the map, whatever its depth.
#include "tools/lmsplay/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/host_env.h"

namespace {

// Builds tiny pixel maps in memory, writes them as PNG files with WritePixMapPNG and compares what
// libpng reads back with the expected colours. ReadRGB is the way back: it returns three bytes per
// pixel in tightly packed rows and hands out the size through its pointers. The first test covers
// direct 32 and 16 bit pixels and indexed ones, the second an index outside the colour table, and
// the last the maps and paths the writer must refuse.
std::vector<uint8_t> ReadRGB(const std::string& path, int* width, int* height) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  // libpng's simplified API needs a zeroed structure with the version filled in before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
  // The format is set after the header is read, because that call stores the file's own format
  // here. PNG_IMAGE_SIZE depends on it: 3 x 2 pixels in RGB give 18 bytes.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr), 0) << image.message;
  *width = int(image.width);
  *height = int(image.height);
  return out;
}

TEST(PngWriter, WritesThirtyTwoSixteenAndIndexedPixelsThatReadBack) {
  lmstest::TempDir dir;
  const std::string path = dir.path() + "/frame.png";
  // 3 x 2, rows padded: red, green, blue / white, black, grey.
  const uint8_t expect[2][3][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                                   {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}}};

  // A row is 16 bytes but three pixels use 12; the 0xEE filler would show up as colour if the
  // writer ignored the row length.
  std::vector<uint8_t> argb(2 * 16, 0xEE);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = argb.data() + y * 16 + x * 4;
      p[0] = 0xFF;
      std::memcpy(p + 1, expect[y][x], 3);
    }
  // The rectangle is top, left, bottom, right, so 10, 20, 12, 23 means 2 rows of 3 pixels. The
  // non-zero corner shows that the size comes from differences and that pixels start at the base
  // address.
  HostPixMap pm32{reinterpret_cast<Ptr>(argb.data()), 16, HostRect{10, 20, 12, 23}, 32, 3, 8, nullptr};

  // 16 bits: 5 per component (expanded back to 8 by copying the top bits).
  std::vector<uint16_t> rgb16(2 * 4, 0);
  // Grey 128 becomes 128 >> 3 = 16 in each component, packed as 0x4210.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      rgb16[y * 4 + x] = uint16_t((expect[y][x][0] >> 3) << 10 | (expect[y][x][1] >> 3) << 5 | (expect[y][x][2] >> 3));
  HostPixMap pm16{reinterpret_cast<Ptr>(rgb16.data()), 8, HostRect{0, 0, 2, 3}, 16, 3, 5, nullptr};

  // 8 bits through a colour table of six entries.
  std::vector<uint8_t> tableBytes(sizeof(HostColorTable) + 6 * sizeof(HostColorSpec));
  auto* table = reinterpret_cast<HostColorTable*>(tableBytes.data());
  // ctSize is the last valid index, not the count: 5 means six entries.
  table->ctSize = 5;
  for (int i = 0; i < 6; ++i) {
    const uint8_t* c = expect[i / 3][i % 3];
    // Multiplying by 257 repeats the byte, 128 becoming 0x8080, so the high byte gives the exact
    // 8-bit value back.
    table->ctTable[i].rgb = HostRGBColor{uint16_t(c[0] * 257), uint16_t(c[1] * 257), uint16_t(c[2] * 257)};
  }
  // The map takes the address of this pointer, so it has to outlive pm8.
  HostColorTable* master = table;
  // Each 9 is row padding outside the table; the pixels themselves use indexes 0 to 5.
  std::vector<uint8_t> indexed = {0, 1, 2, 9, 3, 4, 5, 9};
  HostPixMap pm8{reinterpret_cast<Ptr>(indexed.data()), 4, HostRect{0, 0, 2, 3}, 8, 1, 8, &master};

  struct Case {
    const char* name;
    const HostPixMap* pm;
    int tolerance;
  };
  // Only the 16-bit case needs a tolerance: 128 is stored as 16 and expands to 132. All cases
  // share one path, so the later ones also replace an existing file.
  for (const Case& c : {Case{"32", &pm32, 0}, Case{"16", &pm16, 8}, Case{"8", &pm8, 0}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(lmsplay::WritePixMapPNG(*c.pm, path, &error)) << error;
    int w = 0, h = 0;
    const std::vector<uint8_t> got = ReadRGB(path, &w, &h);
    ASSERT_EQ(w, 3);
    ASSERT_EQ(h, 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(got[size_t((y * 3 + x) * 3 + k)], expect[y][x][k], c.tolerance) << x << "," << y;
    EXPECT_FALSE(std::ifstream(path + ".part").good()) << "no temporary file is left";
  }
}

TEST(PngWriter, IndexBeyondTheColourTableIsBlackNotARead) {
  lmstest::TempDir dir;
  // A table of exactly one entry (white) on the heap, so a read of a
  // further entry is seen by AddressSanitizer.
  std::vector<uint8_t> tableBytes(sizeof(HostColorTable));
  auto* table = reinterpret_cast<HostColorTable*>(tableBytes.data());
  table->ctSize = 0;
  table->ctTable[0].rgb = HostRGBColor{0xFFFF, 0xFFFF, 0xFFFF};
  HostColorTable* master = table;
  uint8_t indexed[2] = {0, 200};
  const HostPixMap pm{reinterpret_cast<Ptr>(indexed), 2, HostRect{0, 0, 1, 2}, 8, 1, 8, &master};
  const std::string path = dir.path() + "/indexed.png";
  std::string error;
  ASSERT_TRUE(lmsplay::WritePixMapPNG(pm, path, &error)) << error;
  int w = 0, h = 0;
  // Index 0 gives the white entry; index 200 lies past ctSize 0 and must come out as black.
  EXPECT_EQ(ReadRGB(path, &w, &h), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
}

TEST(PngWriter, RefusesUnusableMapsAndUnwritablePaths) {
  lmstest::TempDir dir;
  uint8_t pixels[16] = {};
  std::string error;
  // Top equals bottom, so the map has no rows.
  const HostPixMap empty{reinterpret_cast<Ptr>(pixels), 4, HostRect{0, 0, 0, 1}, 32, 3, 8, nullptr};
  EXPECT_FALSE(lmsplay::WritePixMapPNG(empty, dir.path() + "/a.png", &error));
  // Four 32-bit pixels need 16 bytes a row, but the row length says 4.
  const HostPixMap shortRows{reinterpret_cast<Ptr>(pixels), 4, HostRect{0, 0, 1, 4}, 32, 3, 8, nullptr};
  EXPECT_FALSE(lmsplay::WritePixMapPNG(shortRows, dir.path() + "/b.png", &error));
  const HostPixMap noTable{reinterpret_cast<Ptr>(pixels), 4, HostRect{0, 0, 1, 1}, 8, 1, 8, nullptr};
  EXPECT_FALSE(lmsplay::WritePixMapPNG(noTable, dir.path() + "/c.png", &error));
  // This map is usable, so the refusal has to come from the folder that does not exist.
  const HostPixMap ok{reinterpret_cast<Ptr>(pixels), 4, HostRect{0, 0, 1, 1}, 32, 3, 8, nullptr};
  EXPECT_FALSE(lmsplay::WritePixMapPNG(ok, dir.path() + "/missing/d.png", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace

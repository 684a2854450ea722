/*
 * Turns a host pixel map into a PNG file through libpng's simplified write interface.
 * WritePixMapPNG checks the base address and bounds, has ToRGB convert the pixels into a packed
 * 24-bit buffer, writes that buffer to a temporary path beside the target and renames it into
 * place. ToRGB checks depth, colour table and row bytes before it reads a pixel. Both report
 * failure by returning false with a reason in *error, which WritePixMapPNG first points at a local
 * string when the caller gave none.
 */
#include "tools/lmsplay/png_writer.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace lmsplay {

namespace {

// Repeats the top bits in the low ones so the full range is reached: 31 gives 248 | 7 = 255, 16
// gives 128 | 4 = 132.
uint8_t Expand5(uint32_t v) { return uint8_t((v << 3) | (v >> 2)); }

// The pixel map as tightly packed 8-bit RGB rows; false when its depth or
// colour table cannot be read.
bool ToRGB(const HostPixMap& pm, int width, int height, std::vector<uint8_t>* rgb, std::string* error) {
  rgb->assign(size_t(width) * size_t(height) * 3, 0);
  const HostColorTable* table = nullptr;
  if (pm.pixelSize <= 8) {
    if (pm.pixelSize != 1 && pm.pixelSize != 2 && pm.pixelSize != 4 && pm.pixelSize != 8) {
      *error = "unsupported pixel depth";
      return false;
    }
    if (pm.pmTable == nullptr || *pm.pmTable == nullptr) {
      *error = "indexed pixel map without a colour table";
      return false;
    }
    table = *pm.pmTable;
  } else if (pm.pixelSize != 16 && pm.pixelSize != 32) {
    *error = "unsupported pixel depth";
    return false;
  }
  // Rounded up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2.
  const int64_t minRow = (int64_t(width) * pm.pixelSize + 7) / 8;
  if (pm.rowBytes < minRow) {
    *error = "row bytes too small for the width";
    return false;
  }
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(pm.baseAddr) + size_t(y) * size_t(pm.rowBytes);
    uint8_t* out = rgb->data() + size_t(y) * size_t(width) * 3;
    for (int x = 0; x < width; ++x, out += 3) {
      if (pm.pixelSize == 32) {
        std::memcpy(out, row + size_t(x) * 4 + 1, 3);  // A R G B
      } else if (pm.pixelSize == 16) {
        uint16_t v;
        std::memcpy(&v, row + size_t(x) * 2, 2);
        out[0] = Expand5((v >> 10) & 31);
        out[1] = Expand5((v >> 5) & 31);
        out[2] = Expand5(v & 31);
      } else {
        const int d = pm.pixelSize;
        const size_t bit = size_t(x) * size_t(d);
        // The leftmost pixel sits in the high bits. At depth 2, x = 5 gives bit 10, so row[1] is
        // shifted right by 8 - 2 - 2 = 4 and masked with 3.
        const unsigned index = (row[bit / 8] >> (8 - d - bit % 8)) & ((1u << d) - 1);
        // ctSize is compared as the highest index, not as a count; a larger index keeps the zero
        // fill, black.
        if (int(index) <= table->ctSize) {
          const HostRGBColor& c = table->ctTable[index].rgb;
          out[0] = uint8_t(c.red >> 8);
          out[1] = uint8_t(c.green >> 8);
          out[2] = uint8_t(c.blue >> 8);
        }
      }
    }
  }
  return true;
}

}  // namespace

bool WritePixMapPNG(const HostPixMap& pm, const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const int width = pm.bounds.right - pm.bounds.left;
  const int height = pm.bounds.bottom - pm.bounds.top;
  if (pm.baseAddr == nullptr || width <= 0 || height <= 0) {
    *error = "empty pixel map";
    return false;
  }
  std::vector<uint8_t> rgb;
  if (!ToRGB(pm, width, height, &rgb, error)) return false;

  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGB;
  // Written beside the target and renamed over it, so no reader sees half
  // a file.
  const std::string temporary = path + ".part";
  if (png_image_write_to_file(&image, temporary.c_str(), 0, rgb.data(), width * 3, nullptr) == 0) {
    *error = image.message;
    png_image_free(&image);
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot rename the written file into place";
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace lmsplay

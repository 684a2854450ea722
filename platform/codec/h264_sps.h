// The picture size an H.264 sequence parameter set describes (ITU-T H.264
// 7.3.2.1.1), read with every field bounded: emulation-prevention bytes
// are removed first, an Exp-Golomb code longer than 32 bits or a read past
// the end makes the set unreadable, and sizes are computed in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lmscodec {

struct SpsSize {
  uint32_t width = 0;   // luma samples, cropping applied
  uint32_t height = 0;
  uint8_t profile = 0;
  uint8_t level = 0;
};

// False when the bytes (a whole NAL unit, header byte first) are not a
// readable sequence parameter set, or describe an empty picture.
bool ReadSpsSize(const uint8_t* nal, size_t size, SpsSize* out);

// The first sequence parameter set of an 'avcC' record's contents.
bool FirstSpsOfAvcC(const uint8_t* data, size_t size, const uint8_t** sps, size_t* spsSize);

}  // namespace lmscodec

// The DVI4 audio decoder of the host's sound conversion: one IMA ADPCM
// block per RTP packet, as RFC 3551 lays it out. A block is a 4-byte state
// header {predicted value (16-bit signed, big-endian), step index (8
// bits), reserved (8 bits)} followed by 4-bit codes, two per byte, the
// earlier sample in the high four bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumaro {

constexpr size_t kDVI4HeaderBytes = 4;

// Samples a block of that many bytes decodes to (0 for a block without
// codes).
inline size_t DVI4SamplesInBlock(size_t blockBytes) {
  return blockBytes > kDVI4HeaderBytes ? 2 * (blockBytes - kDVI4HeaderBytes) : 0;
}

// Decodes one block into out (room for capacity samples); answers the
// samples written, which is DVI4SamplesInBlock(size) or 0 when the block is
// shorter than its header, the step index is out of range (above 88) or
// out is too small. Nothing is written past capacity.
size_t DecodeDVI4Block(const uint8_t* block, size_t size, int16_t* out, size_t capacity);

}  // namespace lumaro

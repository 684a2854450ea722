/*
 * Expands one packet of 4-bit codes into 16-bit samples: DecodeDVI4Block loads the predictor and
 * step index from the header, and Expand then updates both for each code, so codes must be decoded
 * in order.
 */
#include "platform/host/dvi4_decoder.h"

#include <algorithm>

namespace lumaro {
namespace {

// The IMA ADPCM quantiser step sizes, one per step index 0..88.
constexpr int16_t kStepSizes[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int kMaxStepIndex = 88;
// How the step index moves for each code magnitude.
constexpr int kIndexMoves[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

struct State {
  int predicted;
  int index;
};

// Starts from an eighth of the step, so even code 0 moves the prediction once the step is 8 or
// more. With predicted 0 and index 0 the step is 7, and code 7 gives 0 + 7 + 3 + 1 = 11 and moves
// the index to 8.
int16_t Expand(State& s, unsigned code) {
  const int step = kStepSizes[s.index];
  int difference = step >> 3;
  if (code & 4) difference += step;
  if (code & 2) difference += step >> 1;
  if (code & 1) difference += step >> 2;
  s.predicted += (code & 8) ? -difference : difference;
  s.predicted = std::clamp(s.predicted, -32768, 32767);
  s.index = std::clamp(s.index + kIndexMoves[code & 7], 0, kMaxStepIndex);
  return int16_t(s.predicted);
}

}  // namespace

size_t DecodeDVI4Block(const uint8_t* block, size_t size, int16_t* out, size_t capacity) {
  if (block == nullptr || size < kDVI4HeaderBytes) return 0;
  const size_t samples = DVI4SamplesInBlock(size);
  if (samples > capacity || (samples > 0 && out == nullptr)) return 0;
  State s{int16_t(uint16_t((block[0] << 8) | block[1])), block[2]};
  // The header byte can be as high as 255, so it is checked before Expand uses it as an index.
  if (s.index > kMaxStepIndex) return 0;
  size_t n = 0;
  for (size_t i = kDVI4HeaderBytes; i < size; ++i) {
    out[n++] = Expand(s, block[i] >> 4);
    out[n++] = Expand(s, block[i] & 0x0F);
  }
  return n;
}

}  // namespace lumaro

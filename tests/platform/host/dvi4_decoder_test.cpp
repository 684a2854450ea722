// The DVI4 decoder of the host's sound conversion: hand-computed blocks
// (which also pin the nibble order), a round trip through a small IMA
// ADPCM encoder written here from the algorithm, and hostile blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/host/dvi4_decoder.h"

namespace {

const int kSteps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                        25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                        88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                        307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                        1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                        3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                        12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const int kMoves[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// A sender's encoder: packs each block as the header it starts from, then
// codes two per byte, the earlier sample high. It also keeps what a
// decoder must reconstruct.
struct Encoder {
  int predicted = 0;
  int index = 0;
  std::vector<int16_t> reconstructed;

  unsigned Code(int sample) {
    const int step = kSteps[index];
    int diff = sample - predicted;
    unsigned code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    int delta = step >> 3;
    if (diff >= step) {
      code |= 4;
      diff -= step;
      delta += step;
    }
    if (diff >= step >> 1) {
      code |= 2;
      diff -= step >> 1;
      delta += step >> 1;
    }
    if (diff >= step >> 2) {
      code |= 1;
      delta += step >> 2;
    }
    predicted += (code & 8) ? -delta : delta;
    predicted = std::max(-32768, std::min(32767, predicted));
    index = std::max(0, std::min(88, index + kMoves[code & 7]));
    reconstructed.push_back(int16_t(predicted));
    return code;
  }
  std::vector<uint8_t> Block(const std::vector<int>& samples) {
    std::vector<uint8_t> b{uint8_t(uint16_t(predicted) >> 8), uint8_t(predicted), uint8_t(index), 0};
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
      const unsigned hi = Code(samples[i]);
      b.push_back(uint8_t(hi << 4 | Code(samples[i + 1])));
    }
    return b;
  }
};

TEST(DVI4Decoder, HandComputedBlocksPinTheNibbleOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    std::vector<int16_t> samples;
  };
  const std::vector<Case> cases = {
      // Code 7 from index 0: 0 + 7 + 3 + 1; the index moves to 8 (step 16),
      // then code 0 adds 16 >> 3.
      {"high nibble first", {0x00, 0x00, 0x00, 0x00, 0x70}, {11, 13}},
      {"negative code from a predicted value", {0x01, 0x00, 0x00, 0x00, 0xC0}, {249, 250}},
      {"clamped at the top", {0x7F, 0xF0, 0x58, 0x00, 0x77}, {32767, 32767}},
      {"header only", {0x12, 0x34, 0x05, 0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> out(16, -1);
    const size_t n = lumaro::DecodeDVI4Block(c.block.data(), c.block.size(), out.data(), out.size());
    ASSERT_EQ(n, c.samples.size());
    out.resize(n);
    EXPECT_EQ(out, c.samples);
  }
}

TEST(DVI4Decoder, DecodesWhatAnEncoderReconstructsAcrossBlocks) {
  Encoder enc;
  std::vector<int16_t> decoded;
  std::vector<int> source;
  for (int packet = 0; packet < 20; ++packet) {
    std::vector<int> samples;
    for (int i = 0; i < 320; ++i) {
      const int n = packet * 320 + i;
      samples.push_back(int(12000 * std::sin(n * 2 * M_PI * 440 / 8000.0)));
    }
    source.insert(source.end(), samples.begin(), samples.end());
    const std::vector<uint8_t> block = enc.Block(samples);
    ASSERT_EQ(block.size(), 164u);
    ASSERT_EQ(lumaro::DVI4SamplesInBlock(block.size()), 320u);
    std::vector<int16_t> out(320);
    ASSERT_EQ(lumaro::DecodeDVI4Block(block.data(), block.size(), out.data(), out.size()), 320u);
    decoded.insert(decoded.end(), out.begin(), out.end());
  }
  EXPECT_EQ(decoded, enc.reconstructed);
  // And it is the tone: after the first few samples the error is small.
  double err = 0, sig = 0;
  for (size_t i = 100; i < source.size(); ++i) {
    err += std::pow(double(decoded[i]) - source[i], 2);
    sig += std::pow(double(source[i]), 2);
  }
  EXPECT_GT(10 * std::log10(sig / err), 20.0);
}

TEST(DVI4Decoder, RefusesBlocksItCannotDecode) {
  std::vector<int16_t> out(4);
  const uint8_t badIndex[] = {0, 0, 89, 0, 0x11};
  EXPECT_EQ(lumaro::DecodeDVI4Block(badIndex, sizeof badIndex, out.data(), out.size()), 0u);
  const uint8_t shortBlock[] = {0, 0, 0};
  EXPECT_EQ(lumaro::DecodeDVI4Block(shortBlock, sizeof shortBlock, out.data(), out.size()), 0u);
  const uint8_t big[] = {0, 0, 0, 0, 1, 2, 3};  // 6 samples into room for 4
  EXPECT_EQ(lumaro::DecodeDVI4Block(big, sizeof big, out.data(), out.size()), 0u);
  EXPECT_EQ(lumaro::DecodeDVI4Block(nullptr, 8, out.data(), out.size()), 0u);
}

}  // namespace

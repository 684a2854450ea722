// Replays the media-description fuzz corpus (extension atoms, 'esds',
// 'avcC') through the fuzz target's checks: every truncation and a fixed
// set of mutations of each seed, in every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/media_description_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(MediaDescriptionFuzzCorpus, ReplaysTruncationsAndMutations) {
  // Small values often, so sizes and descriptor lengths stay plausible.
  const auto smallOrRandomByte = [](lmstest::Bytes& input, std::mt19937& rng) {
    const uint8_t byte = rng() % 2 ? uint8_t(rng() % 16) : uint8_t(rng());
    lmstest::PutAtRandom(input, rng, byte);
  };
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput, {"media", 7, 200, 3, smallOrRandomByte});
}

}  // namespace

// Replays the sound-description fuzz corpus through the fuzz target's
// checks: every truncation and a fixed set of mutations of each seed.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/sound_description_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(SoundDescriptionFuzzCorpus, ReplaysTruncationsAndMutations) {
  const auto smallOrRandomByte = [](lmstest::Bytes& input, std::mt19937& rng) {
    const uint8_t byte = rng() % 2 ? uint8_t(rng() % 16) : uint8_t(rng());
    lmstest::PutAtRandom(input, rng, byte);
  };
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput, {"sound", 11, 300, 3, smallOrRandomByte});
}

}  // namespace

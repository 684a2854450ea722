// Replays the fuzz corpus through the fuzz target's own checks, with every
// truncation and a fixed set of byte mutations of each input, so the
// parsers' hostile-input checks run in every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/rtp_packet_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(RtpFuzzCorpus, ReplaysTruncationsAndMutations) {
  const auto randomByte = [](lmstest::Bytes& input, std::mt19937& rng) {
    const uint8_t byte = uint8_t(rng());
    lmstest::PutAtRandom(input, rng, byte);
  };
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput, {"rtp", 11, 2000, 4, randomByte});
}

}  // namespace

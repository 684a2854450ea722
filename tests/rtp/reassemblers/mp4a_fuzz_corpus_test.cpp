// Replays the MPEG-4 audio fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/mp4a_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(Mp4aFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"mp4a", 15, 2000, 4,
                                lmstest::PutInterestingOrRandomByte({0xFF, 0x00, 0x10, 0x18, 0x20})});
}

}  // namespace

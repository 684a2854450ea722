// Replays the amr payload fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/amr_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(AmrFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"amr", 22, 2000, 4, lmstest::PutInterestingOrRandomByte({0x3C, 0x7C, 0xBC, 0x4C, 0xF0})});
}

}  // namespace

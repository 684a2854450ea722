// Replays the qcelp payload fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/qcelp_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(QcelpFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"qcelp", 22, 2000, 4, lmstest::PutInterestingOrRandomByte({0x00, 0x04, 0x0E, 0x38, 0x10, 0x12})});
}

}  // namespace

// Replays the qdm2 payload fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/qdm2_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(Qdm2FuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"qdm2", 22, 2000, 4, lmstest::PutInterestingOrRandomByte({0xFF, 0x00, 0x7F, 0x80, 0x94, 0x02})});
}

}  // namespace

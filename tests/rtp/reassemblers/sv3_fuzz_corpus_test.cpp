// Replays the SVQ3 payload fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/sv3_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(Sv3FuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"sv3", 22, 2000, 4, lmstest::PutInterestingOrRandomByte({0x80, 0x70, 0x30, 0x20, 0x10, 0x21, 0xE0})});
}

}  // namespace

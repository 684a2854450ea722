// Replays the SVQ1 transcoder fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include "tests/fuzz/svq1_transcoder_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(Svq1FuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"svq1", 23, 300, 4, lmstest::PutInterestingOrRandomByte({0x00, 0xFF, 0x20, 0x40, 0x80, 0x01, 0x10})});
}

}  // namespace

// Replays the h263_parse fuzz corpus through the fuzz target's own checks, with
// every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include "tests/fuzz/h263_parse_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(H263ParseFuzzCorpus, ReplaysTruncationsAndMutations) {
  // Bytes the format treats specially: start-code zeros and their last bytes, P bits, all-ones.
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"h263_parse", 21, 400, 4, lmstest::PutInterestingOrRandomByte({0x00, 0x80, 0x04, 0x06, 0xFF, 0x01})});
}

}  // namespace

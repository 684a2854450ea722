// Replays the h263_rfc2190 fuzz corpus through the fuzz target's own checks, with
// every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include "tests/fuzz/h263_rfc2190_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(H263Rfc2190FuzzCorpus, ReplaysTruncationsAndMutations) {
  // Bytes the format treats specially: the F and P bits, SBIT 7, long lengths.
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"h263_rfc2190", 23, 400, 4, lmstest::PutInterestingOrRandomByte({0x80, 0xC0, 0x38, 0xFF, 0x00})});
}

}  // namespace

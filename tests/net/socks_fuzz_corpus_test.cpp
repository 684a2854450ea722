// Replays the SOCKS parsers' fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input.
#include <gtest/gtest.h>

#include "tests/fuzz/socks_parse_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(SocksFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"socks", 7, 2000, 3, lmstest::PutInterestingOrRandomByte({0, 1, 3, 4, 5, 0xFF})});
}

}  // namespace

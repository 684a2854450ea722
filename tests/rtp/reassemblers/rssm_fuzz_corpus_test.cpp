// Replays the reassembler fuzz corpus through the fuzz target's own checks,
// with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/rssm_packet_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(RssmFuzzCorpus, ReplaysTruncationsAndMutations) {
  // Bytes the packets treat specially: marker and extension bits, CSRC
  // counts, long lengths.
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"rssm", 12, 3000, 4, lmstest::PutInterestingOrRandomByte({0x80, 0x90, 0x8F, 0xFF, 0x00})});
}

}  // namespace

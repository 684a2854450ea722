// Replays the H.264 fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/h264_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(H264FuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"h264", 15, 2000, 4,
                                lmstest::PutInterestingOrRandomByte({0x1C, 0x18, 0x7C, 0x80, 0x40, 0xFF, 0x00})});
}

}  // namespace

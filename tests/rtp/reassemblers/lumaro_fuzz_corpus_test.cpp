// Replays the generic payload format fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/lumaro_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(LumaroFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"lumaro", 15, 2000, 4,
                                lmstest::PutInterestingOrRandomByte({0x01, 0x05, 0x0D, 0x80, 0x30, 0x00, 0xFF})});
}

}  // namespace

// Replays the jpeg fuzz corpus through the fuzz target's own checks, with
// every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include "tests/fuzz/jpeg_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(JpegPayloadFuzzCorpus, ReplaysTruncationsAndMutations) {
  // Bytes the format treats specially: JPEG markers and stuffing, the F and L bits.
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"jpeg", 24, 400, 4, lmstest::PutInterestingOrRandomByte({0xFF, 0xD0, 0xD9, 0x00, 0x40, 0xC0})});
}

}  // namespace

// Replays the mp4v fuzz corpus through the fuzz target's own checks, with
// every truncation and a fixed set of mutations of each input.
#include <gtest/gtest.h>

#include "tests/fuzz/mp4v_payload_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(Mp4vPayloadFuzzCorpus, ReplaysTruncationsAndMutations) {
  // Bytes the format treats specially: start-code bytes and codes.
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"mp4v", 25, 400, 4, lmstest::PutInterestingOrRandomByte({0x00, 0x01, 0xB0, 0xB6, 0x20})});
}

}  // namespace

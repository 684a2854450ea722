// Replays the base64 and UTF-8 fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, so the base64 and text conversion routines' hostile-input
// checks run in every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/base64_utf8_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(EncodingFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  // Bytes the parsers treat specially, so mutations reach their branches.
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"encoding", 3, 300, 4,
       lmstest::PutInterestingOrRandomByte(
           {'=', '+', '/', '\n', '\0', 0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF})});
}

}  // namespace

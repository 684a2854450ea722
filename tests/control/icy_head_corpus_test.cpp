// Replays the SHOUTcast head fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, in every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/icy_head_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(IcyHeadFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"icy_head", 23, 300, 4, lmstest::PutInterestingOrRandomByte({'\r', '\n', '\0', ':', ' ', '0', '9', 0xFF})});
}

}  // namespace

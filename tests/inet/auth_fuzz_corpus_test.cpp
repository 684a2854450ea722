// Replays the challenge reader's fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each
// input, in every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/www_authenticate_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(WWWAuthenticateFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"auth", 23, 400, 4, lmstest::PutInterestingOrRandomByte({'"', ',', '=', ' ', '\r', '\n', '\\', 0})});
}

}  // namespace

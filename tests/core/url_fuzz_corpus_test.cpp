// Replays the URL fuzz corpus through the fuzz target's own checks, with
// every truncation and a fixed set of byte mutations of each input, so the
// URL routines' hostile-input checks run in every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/url_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(URLFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"url", 7, 300, 4,
       lmstest::PutInterestingOrRandomByte(
           {'/', ':', '@', '%', '.', '\\', '\n', '\0', '?', ';', '<', '>', '#', '0', '9'})});
}

}  // namespace

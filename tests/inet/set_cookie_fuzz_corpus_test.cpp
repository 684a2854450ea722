// Replays the set cookie fuzz corpus through the fuzz target's own checks,
// with every truncation and a fixed set of mutations of each input, in
// every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/set_cookie_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(SetCookieFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"set_cookie", 33, 400, 4, lmstest::PutInterestingOrRandomByte({';', ',', '=', '"', ' ', '\r', 0x80, 0})});
}

}  // namespace

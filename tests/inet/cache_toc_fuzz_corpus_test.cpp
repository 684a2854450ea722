// Replays the table-of-contents fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each
// input, in every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/cache_toc_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(CacheTOCFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"cachetoc", 29, 200, 4, lmstest::PutInterestingOrRandomByte({'<', '>', '/', '-', '&', ';', '\0', 0x80, 0xC3})});
}

}  // namespace

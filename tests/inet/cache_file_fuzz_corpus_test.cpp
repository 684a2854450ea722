// Replays the cache-file fuzz corpus through the fuzz target's own checks,
// with every truncation and a fixed set of mutations of each input, in
// every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/cache_file_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(CacheFileFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  const int32_t live = lmstest::Host().LiveAtomContainerCount();
  // Sizes, offsets and lengths are big-endian words: nudge their bytes as
  // often as anything else.
  const auto nudgeOrReplace = [](lmstest::Bytes& input, std::mt19937& rng) {
    const size_t at = rng() % input.size();
    input[at] = rng() % 2 ? uint8_t(rng()) : uint8_t(input[at] + (rng() % 2 ? 1 : -1));
  };
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput, {"cachefile", 17, 300, 4, nudgeOrReplace});
  EXPECT_EQ(lmstest::Host().LiveAtomContainerCount(), live);
}

}  // namespace

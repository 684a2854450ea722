// Replays the reference fuzz corpus (extension atoms, alias records)
// through the fuzz target's own checks, with every truncation and a fixed
// set of mutations of each input, in every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/http_reference_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(HTTPReferenceFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  // Sizes, tags, lengths and level counts are big-endian words: nudge
  // their bytes as often as anything else.
  const auto nudgeOrReplace = [](lmstest::Bytes& input, std::mt19937& rng) {
    const size_t at = rng() % input.size();
    input[at] = rng() % 2 ? uint8_t(rng()) : uint8_t(input[at] + (rng() % 2 ? 1 : -1));
  };
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput, {"httpref", 19, 400, 4, nudgeOrReplace});
}

}  // namespace

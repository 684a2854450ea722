// Replays the presentation-description fuzz corpus through the fuzz
// target's own checks, with every truncation and a fixed set of byte
// mutations of each input, in every test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "tests/fuzz/pres_description_fuzz.cpp"
#include "tests/support/host_env.h"

namespace {

std::vector<std::vector<uint8_t>> Corpus() {
  std::vector<std::vector<uint8_t>> inputs;
  const std::filesystem::path dir = std::filesystem::path(LMS_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / "pres";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

TEST(PresDescriptionFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  const int32_t live = lmstest::Host().LiveAtomContainerCount();
  const auto inputs = Corpus();
  ASSERT_GE(inputs.size(), 5u);
  std::mt19937 rng(11);
  for (const auto& input : inputs) {
    for (size_t n = 0; n <= input.size(); ++n) LLVMFuzzerTestOneInput(input.data(), n);
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> mutated = input;
      const int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits && !mutated.empty(); ++e) {
        // Sizes and counts live in the headers' big-endian words: hit their
        // low bytes as often as anything else.
        const size_t at = rng() % mutated.size();
        mutated[at] = rng() % 2 ? uint8_t(rng()) : uint8_t(mutated[at] + (rng() % 2 ? 1 : -1));
      }
      if (rng() % 4 == 0) mutated.resize(rng() % (mutated.size() + 8), uint8_t(rng()));
      LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
    }
  }
  EXPECT_EQ(lmstest::Host().LiveAtomContainerCount(), live);
}

}  // namespace

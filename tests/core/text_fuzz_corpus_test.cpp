// Replays the text protocol fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, so the message-head, header and token parsers' hostile-input
// checks run in every test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "tests/fuzz/text_protocol_fuzz.cpp"
#include "tests/support/host_env.h"

namespace {

std::vector<std::vector<uint8_t>> Corpus() {
  std::vector<std::vector<uint8_t>> inputs;
  const std::filesystem::path dir = std::filesystem::path(LMS_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / "text";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

TEST(TextProtocolFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  const auto inputs = Corpus();
  ASSERT_GE(inputs.size(), 5u);
  // Bytes the parsers treat specially, so mutations reach their branches.
  const uint8_t interesting[] = {'\r', '\n', '\0', ' ', ':', ';', ',', '=', '!', '\t', '0', '9'};
  std::mt19937 rng(3);
  for (const auto& input : inputs) {
    for (size_t n = 0; n <= input.size(); ++n) LLVMFuzzerTestOneInput(input.data(), n);
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> mutated = input;
      const int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits && !mutated.empty(); ++e) {
        const uint8_t byte = rng() % 2 ? interesting[rng() % sizeof interesting] : uint8_t(rng());
        mutated[rng() % mutated.size()] = byte;
      }
      if (rng() % 4 == 0) mutated.resize(rng() % (mutated.size() + 8), uint8_t(rng()));
      LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
    }
  }
}

}  // namespace

// Replays the atom-container fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, so the container reader's and editor's hostile-input checks run
// in every test build.
//
// The target calls the host's internal atom routines directly, so this
// test compiles the host's atom and memory code into itself, as the fuzz
// target does (the host library keeps those routines to itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "platform/host/atoms.cpp"
#include "platform/host/memory.cpp"
#include "tests/fuzz/atom_container_fuzz.cpp"

namespace {

std::vector<std::vector<uint8_t>> Corpus() {
  std::vector<std::vector<uint8_t>> inputs;
  const std::filesystem::path dir = std::filesystem::path(LMS_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / "atoms";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

TEST(AtomContainerFuzzCorpus, ReplaysTruncationsAndMutations) {
  const auto inputs = Corpus();
  ASSERT_GE(inputs.size(), 5u);
  std::mt19937 rng(5);
  for (const auto& input : inputs) {
    for (size_t n = 0; n <= input.size(); ++n) LLVMFuzzerTestOneInput(input.data(), n);
    for (int round = 0; round < 80; ++round) {
      std::vector<uint8_t> mutated = input;
      const int edits = 1 + int(rng() % 3);
      for (int e = 0; e < edits && !mutated.empty(); ++e) {
        // Mostly small values, so sizes and child counts stay plausible.
        const uint8_t byte = rng() % 2 ? uint8_t(rng() % 4) : uint8_t(rng());
        mutated[rng() % mutated.size()] = byte;
      }
      if (rng() % 4 == 0) mutated.resize(rng() % (mutated.size() + 8), uint8_t(rng()));
      LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
    }
  }
}

}  // namespace

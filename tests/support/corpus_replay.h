// Test support: replays a fuzz corpus (tests/fuzz/corpus/<name>) through a
// fuzz target's entry point in an ordinary test build: every truncation of
// each input, then a fixed, seeded series of mutated copies.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <vector>

namespace lmstest {

using FuzzTarget = int (*)(const uint8_t* data, size_t size);
using Bytes = std::vector<uint8_t>;
// One edit of a non-empty input.
using CorpusEdit = std::function<void(Bytes& input, std::mt19937& rng)>;

struct CorpusReplay {
  const char* corpus;  // folder under tests/fuzz/corpus
  uint32_t seed;
  int rounds;    // mutated copies per input
  int maxEdits;  // each copy gets 1 to maxEdits edits
  CorpusEdit edit;
};

// The regular files of the corpus folder, in directory order.
inline std::vector<Bytes> ReadCorpus(const char* corpus) {
  std::vector<Bytes> inputs;
  const std::filesystem::path dir = std::filesystem::path(LMS_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / corpus;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

// Stores byte at a random position of a non-empty input.
inline void PutAtRandom(Bytes& input, std::mt19937& rng, uint8_t byte) { input[rng() % input.size()] = byte; }

// An edit that stores, at a random position, either one of the given
// bytes (those the parser treats specially) or a random one.
inline CorpusEdit PutInterestingOrRandomByte(std::initializer_list<uint8_t> interesting) {
  return [bytes = Bytes(interesting)](Bytes& input, std::mt19937& rng) {
    const uint8_t byte = rng() % 2 ? bytes[rng() % bytes.size()] : uint8_t(rng());
    PutAtRandom(input, rng, byte);
  };
}

// Needs at least five inputs in the corpus. Each mutated copy gets its
// edits, then one time in four a random new length (grown with a random
// fill byte).
inline void ReplayCorpusThrough(FuzzTarget target, const CorpusReplay& plan) {
  const std::vector<Bytes> inputs = ReadCorpus(plan.corpus);
  ASSERT_GE(inputs.size(), 5u);
  std::mt19937 rng(plan.seed);
  for (const Bytes& input : inputs) {
    for (size_t n = 0; n <= input.size(); ++n) target(input.data(), n);
    for (int round = 0; round < plan.rounds; ++round) {
      Bytes mutated = input;
      const int edits = 1 + int(rng() % uint32_t(plan.maxEdits));
      for (int e = 0; e < edits && !mutated.empty(); ++e) plan.edit(mutated, rng);
      if (rng() % 4 == 0) mutated.resize(rng() % (mutated.size() + 8), uint8_t(rng()));
      target(mutated.data(), mutated.size());
    }
  }
}

}  // namespace lmstest

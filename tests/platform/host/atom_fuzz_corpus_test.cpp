// Replays the atom-container fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, so the container reader's and editor's hostile-input checks run
// in every test build.
//
// The target calls the host's internal atom routines directly, so this
// test compiles the host's atom and memory code into itself, as the fuzz
// target does (the host library keeps those routines to itself).
#include <gtest/gtest.h>

#include <random>

#include "platform/host/atoms.cpp"
#include "platform/host/memory.cpp"
#include "tests/fuzz/atom_container_fuzz.cpp"
#include "tests/support/corpus_replay.h"

namespace {

TEST(AtomContainerFuzzCorpus, ReplaysTruncationsAndMutations) {
  // Mostly small values, so sizes and child counts stay plausible.
  const auto smallOrRandomByte = [](lmstest::Bytes& input, std::mt19937& rng) {
    const uint8_t byte = rng() % 2 ? uint8_t(rng() % 4) : uint8_t(rng());
    lmstest::PutAtRandom(input, rng, byte);
  };
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput, {"atoms", 5, 80, 3, smallOrRandomByte});
}

}  // namespace

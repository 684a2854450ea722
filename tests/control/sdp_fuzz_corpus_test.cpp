// Replays the SDP importer's fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of mutations of each
// input, in every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/sdp_importer_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(SDPImporterFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  const int32_t live = lmstest::Host().LiveAtomContainerCount();
  // The bytes that shape a description: line ends, separators, signs and
  // digits of its numbers.
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"sdp", 17, 60, 6, lmstest::PutInterestingOrRandomByte({'\r', '\n', 0, '=', ':', '/', ' ', '-', '9', 'e', '.', ','})});
  EXPECT_EQ(lmstest::Host().LiveAtomContainerCount(), live);
}

}  // namespace

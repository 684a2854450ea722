// Replays the channel-guide item fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, so the item readers' hostile-input checks run in every test
// build (here over the host library itself).
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/cg_item_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(ChannelGuideItemFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  // Mostly bytes of URLs and user information, so locations change shape.
  const lmstest::CorpusEdit edit = lmstest::PutInterestingOrRandomByte({':', '@', '/', 0, 'u', 'a'});
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput, {"cg_item", 20, 300, 3, edit});
}

}  // namespace

// Replays the text protocol fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, so the message-head, header and token parsers' hostile-input
// checks run in every test build.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/text_protocol_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(TextProtocolFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  // Bytes the parsers treat specially, so mutations reach their branches.
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"text", 3, 300, 4,
       lmstest::PutInterestingOrRandomByte({'\r', '\n', '\0', ' ', ':', ';', ',', '=', '!', '\t', '0', '9'})});
}

}  // namespace

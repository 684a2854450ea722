// Replays the ftp reply fuzz corpus through the fuzz target's own checks,
// with every truncation and a fixed set of mutations of each input, in
// every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/ftp_reply_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(FTPReplyFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"ftp_reply", 32, 400, 4, lmstest::PutInterestingOrRandomByte({'\r', '\n', '-', ' ', ',', '(', '9', 0})});
}

}  // namespace

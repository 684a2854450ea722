// Replays the RTSP header fuzz corpus through the fuzz target's own
// checks, with every truncation and a fixed set of byte mutations of each
// input, in every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/rtsp_headers_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(RTSPHeadersFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(
      LLVMFuzzerTestOneInput,
      {"rtsp_headers", 6, 300, 4,
       lmstest::PutInterestingOrRandomByte({';', '=', '-', ',', '.', '@', '/', ':', '0', '9', ' ', '\0'})});
}

}  // namespace

// Replays the RTSP stream fuzz corpus through the fuzz target's own
// checks (the same events whole and cut in pieces), with every truncation
// and a fixed set of byte mutations of each input, in every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/rtsp_splitter_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(RTSPSplitterFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"rtsp_stream", 5, 200, 4,
                                lmstest::PutInterestingOrRandomByte({'$', '\r', '\n', '\0', ' ', ':', '0', '9', 0xFF})});
}

}  // namespace

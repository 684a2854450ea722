// Replays the text and tween sample fuzz corpora through the fuzz targets'
// own checks, with every truncation and a fixed set of byte mutations of
// each input, in every test build.
#include <gtest/gtest.h>

#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

#define LLVMFuzzerTestOneInput TextSampleFuzz
#include "tests/fuzz/text_sample_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput TweenSampleFuzz
#define Check TweenCheck
#define NoValue TweenNoValue
#include "tests/fuzz/tween_sample_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(SampleScanFuzzCorpus, TextSamplesReplayTruncationsAndMutations) {
  lmstest::ReplayCorpusThrough(
      TextSampleFuzz, {"text_sample", 44, 300, 4, lmstest::PutInterestingOrRandomByte({0, 8, 0xFF, 'a', 'u'})});
}

TEST(SampleScanFuzzCorpus, TweenSamplesReplayTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  lmstest::ReplayCorpusThrough(TweenSampleFuzz,
                               {"tween_sample", 45, 300, 4, lmstest::PutInterestingOrRandomByte({0, 1, 8, 0xFF, 't'})});
}

}  // namespace

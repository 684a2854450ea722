// Replays the XML stream description fuzz corpus through the fuzz target's
// own checks, with every truncation and a fixed set of byte mutations of
// each input, in every test build.
#include <gtest/gtest.h>

#include "tests/fuzz/xml_stream_import_fuzz.cpp"
#include "tests/support/corpus_replay.h"
#include "tests/support/host_env.h"

namespace {

TEST(XMLStreamImportFuzzCorpus, ReplaysTruncationsAndMutations) {
  lmstest::HostEnvironment env;
  const int32_t live = lmstest::Host().LiveAtomContainerCount();
  lmstest::ReplayCorpusThrough(LLVMFuzzerTestOneInput,
                               {"xml", 23, 300, 4, lmstest::PutInterestingOrRandomByte({'<', '>', '"', '=', '/', '&', ';', '9'})});
  EXPECT_EQ(lmstest::Host().LiveAtomContainerCount(), live);
  EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
}

}  // namespace

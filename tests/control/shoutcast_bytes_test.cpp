// What the SHOUTcast conductor hands its sound handler, byte for byte: a
// recording handler registered in front of the library's sound handler
// keeps every queued sample. For any chunking of the body (events shorter
// than a frame, events that straddle the probe buffer, events larger than
// it) the samples together are the served file from its first frame on,
// each a whole number of frames, their times advancing by the frames'
// sample counts.

#include <string>

#include "tests/control/icy_conductor_rig.h"
#include "tests/rtp/handlers/handler_test_util.h"

namespace {

using icyrig::IcyConductor;

// The offset of the file's first MPEG audio frame after its ID3v2 tag.
size_t FirstFrame(const std::string& f) {
  size_t at = 0;
  if (f.size() >= 10 && f.compare(0, 3, "ID3") == 0)
    at = 10 + (size_t(uint8_t(f[6])) << 21 | size_t(uint8_t(f[7])) << 14 | size_t(uint8_t(f[8])) << 7 | uint8_t(f[9]));
  while (at + 1 < f.size() && !(uint8_t(f[at]) == 0xFF && (uint8_t(f[at + 1]) & 0xE0) == 0xE0)) ++at;
  return at;
}

TEST_F(IcyConductor, SamplesAreTheServedBytesInWholeFrames) {
  handlertest::RegisterRecordingHandler(FCC("soun"));
  const std::string file = peers::ReadFile(tone_);
  const size_t first = FirstFrame(file);
  ASSERT_LT(first, 2000u);
  for (int block : {100, 417, 1000, 4096, 16384}) {
    SCOPED_TRACE(block);
    handlertest::R().chunks.clear();
    peers::IcyServerOptions o;
    o.block = block;
    o.rate = 100000;
    peers::IcyServer server(dir_.path(), tone_, o);
    ASSERT_TRUE(server.up());
    notes_.clear();
    Open(server.URL("/live"));
    Preroll(0);
    ASSERT_TRUE(RunUntil(kConductorNotePrerolled, 10));
    RunFor(0.5);
    HostCloseComponent(c_);
    c_ = 0;
    const auto& chunks = handlertest::R().chunks;
    ASSERT_FALSE(chunks.empty());
    std::string all;
    int64_t expected = 0;
    for (const auto& c : chunks) {
      EXPECT_EQ(c.time, expected);
      EXPECT_EQ(c.bytes.size() % 417, 0u);
      expected += int64_t(c.bytes.size() / 417) * 1152;
      all += c.bytes;
    }
    EXPECT_GE(all.size(), 40000u);
    ASSERT_LE(first + all.size(), file.size());
    EXPECT_TRUE(all == file.substr(first, all.size())) << "samples differ from the served bytes";
  }
}

}  // namespace

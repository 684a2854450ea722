// The Sorenson Video 2 reassembler over the real base, opened as the
// default 'rtpr'/'SVQ1' (the redirector, which forwards to the 'SVis'
// registration), from RTP packets crafted around real ffmpeg svq1 frames
// (no sender exists here): whole frames and slices arrive as frames that
// libavcodec decodes to the encoder's pictures; description extensions,
// display parameters, size changes and hostile packets.
#include "rtp/reassemblers/sv2_reassembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/rtp/reassemblers/reassembler_test_util.h"
#include "tests/rtp/reassemblers/svq1_fixtures.h"

namespace {

using handlertest::R;
using rssmtest::Pkt;
using rssmtest::Rig;
using svq1test::Bits;
using svq1test::Bytes;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Sv2Rig : Rig {
  Sv2Rig() : Rig(kSv2RssmSubType, FCC("vide")) {}
  int32_t Initialise() {
    const int32_t err = Rig::Initialise(96);
    Control(kRssmMsgFirstSequence, seq);  // as the receive stream does
    return err;
  }
  Sv2RssmCounters Counters() {
    Sv2RssmCounters c{};
    EXPECT_EQ(GetInfo(kSv2RssmInfoCounters, &c), 0);
    return c;
  }
  uint16_t seq = 1;
  uint32_t ts = 0;
  // One frame: the packets of one timestamp, the marker on the last.
  void Frame(const std::vector<Bytes>& payloads, const std::vector<bool>& lost = {}) {
    for (size_t i = 0; i < payloads.size(); ++i) {
      const uint16_t s = seq++;
      if (i < lost.size() && lost[i]) continue;
      Send(Pkt{s, ts, i + 1 == payloads.size(), Str(payloads[i]), 96});
    }
    ts += 6000;
  }
};

HostImageDescription DescriptionOf(const std::string& d) {
  HostImageDescription v{};
  std::memcpy(&v, d.data(), std::min(d.size(), size_t(kImageDescriptionFixedSize)));
  return v;
}

Bytes Piece(uint8_t n, uint8_t i, uint8_t count, const std::string& data) {
  Bytes p(4 + data.size());
  p[0] = 0x40;
  p[1] = n;
  p[2] = i;
  p[3] = count;
  for (size_t k = 0; k < data.size(); ++k) p[4 + k] = uint8_t(data[k]);
  return p;
}

TEST(Sv2Reassembler, WholeFramesArriveAsSentAndDecode) {
  if (!svq1test::HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const svq1test::Clip& c = svq1test::Clips()[0];
  Sv2Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  for (size_t i = 0; i < c.frames.size(); ++i)
    rig.Frame({svq1test::WholeFrame(c.frames[i], i % 5 == 0, c.width, c.height)});
  ASSERT_EQ(R().chunks.size(), c.frames.size());
  std::vector<Bytes> got;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    EXPECT_EQ(BytesOf(R().chunks[i].bytes), c.frames[i]) << i;
    EXPECT_EQ((R().chunks[i].flags & kSampleKey) != 0, i % 5 == 0) << i;
    got.push_back(BytesOf(R().chunks[i].bytes));
  }
  const HostImageDescription v = DescriptionOf(R().chunks[0].description);
  EXPECT_EQ(v.cType, FCC("SVQ1"));
  EXPECT_EQ(v.vendor, FCC("SVis"));
  EXPECT_EQ(v.width, 176);
  EXPECT_EQ(v.height, 144);
  EXPECT_EQ(v.depth, 24);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.name + 1), v.name[0]), "Sorenson Video");
  EXPECT_EQ(R().chunks.back().descriptionID, R().chunks[0].descriptionID);
  bool errors = false;
  EXPECT_EQ(svq1test::DecodeAll(got, &errors).md5, svq1test::DecodeAll(c.frames, nullptr).md5);
  EXPECT_FALSE(errors);
}

TEST(Sv2Reassembler, SlicedFramesWithALossDecode) {
  if (!svq1test::HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const svq1test::Clip& c = svq1test::Clips()[2];  // 320 x 240
  Sv2Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  const std::vector<uint32_t> cuts = svq1test::Cuts(c.width, c.height);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    uint32_t type = 0;
    const std::vector<svq1test::Mb> mbs = svq1test::Macroblocks(c.frames[i], c.width, c.height, &type);
    std::vector<Bytes> slices;
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
      slices.push_back(svq1test::Slice(c.frames[i], mbs, c.width, c.height, type, cuts[k], cuts[k + 1]));
    std::vector<bool> lost(slices.size(), false);
    if (i == 10) lost[1] = true;  // a key frame with a slice lost
    rig.Frame(slices, lost);
  }
  ASSERT_EQ(R().chunks.size(), c.frames.size());
  std::vector<Bytes> got;
  for (const auto& chunk : R().chunks) got.push_back(BytesOf(chunk.bytes));
  EXPECT_TRUE(R().chunks[5].flags & kSampleKey);
  EXPECT_FALSE(R().chunks[10].flags & kSampleKey) << "a key frame with a loss is delivered as a predicted frame";
  bool errors = false;
  const svq1test::Picture p = svq1test::DecodeAll(got, &errors);
  const svq1test::Picture want = svq1test::DecodeAll(c.frames, nullptr);
  EXPECT_FALSE(errors);
  ASSERT_EQ(p.md5.size(), want.md5.size());
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(p.md5[i], want.md5[i]) << i;
  const Sv2RssmCounters k = rig.Counters();
  EXPECT_EQ(k.sizeChanges, 1u);
  EXPECT_EQ(k.frames, c.frames.size());
  EXPECT_EQ(Svq1_FrameSizeLimit(320, 240), 75544u);
}

TEST(Sv2Reassembler, ExtensionsDisplayAndSizeChanges) {
  if (!svq1test::HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const svq1test::Clip& c = svq1test::Clips()[0];
  Sv2Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  const Bytes key = svq1test::WholeFrame(c.frames[0], true, c.width, c.height);
  const Bytes p1 = svq1test::WholeFrame(c.frames[1], false, c.width, c.height);
  // Three pieces, the second a frame later; a list of pieces only sends
  // nothing.
  rig.Frame({Piece(4, 0, 3, "EXT1abc"), key, Piece(4, 2, 3, "ghi")});
  rig.Frame({Piece(4, 1, 3, "def")});
  EXPECT_EQ(R().chunks.size(), 1u);
  rig.Frame({p1, Piece(4, 1, 3, "zzz")});  // a copy once applied: ignored
  ASSERT_EQ(R().chunks.size(), 2u);
  const std::string d = R().chunks[1].description;
  EXPECT_EQ(d.substr(86), std::string("\0\0\0\x15SVQ1EXT1abcdefghi", 21));
  EXPECT_EQ(DescriptionOf(d).temporalQuality, 1u);
  EXPECT_EQ(rig.Counters().extensionsApplied, 1u);
  // The same first word replaces the extension.
  rig.Frame({Piece(5, 0, 1, "EXT1new"), p1});
  const std::string d2 = R().chunks.back().description;
  EXPECT_EQ(d2.substr(86), std::string("\0\0\0\x0FSVQ1EXT1new", 15));
  EXPECT_EQ(DescriptionOf(d2).temporalQuality, 2u);

  // Display fields: a layer in every frame is announced once.
  Bits h;
  h.Put(1, 3);
  h.Put(1, 2);
  h.Put(2, 3);  // 176 x 144
  h.Put(0, 3);
  h.Put(1, 1);  // display
  h.Put(0, 1);  // no matrix
  h.Put(1, 1);  // duration
  h.Put(1500, 32);
  h.Put(1, 1);  // layer
  h.Put(3, 16);
  h.Put(0, 1);  // no mode
  h.Put(0, 1);
  h.Align();
  Bytes shown = h.bytes;
  shown.insert(shown.end(), c.frames[2].begin(), c.frames[2].end());
  const uint32_t before = rig.Counters().displayChanges;
  rig.Frame({shown});
  rig.Frame({shown});
  EXPECT_EQ(rig.Counters().displayChanges, before + 1);
  int16_t layer = 0;
  ASSERT_EQ(rig.GetInfo(FCC("olyr"), &layer), 0);
  EXPECT_EQ(layer, 3);
  EXPECT_TRUE(R().chunks.back().hasExtra);
  EXPECT_EQ(R().chunks.back().extra.secondTime, 1500);

  // A new size: a new description without the extensions.
  const svq1test::Clip& big = svq1test::Clips()[2];
  rig.Frame({svq1test::WholeFrame(big.frames[0], true, big.width, big.height)});
  const HostImageDescription v = DescriptionOf(R().chunks.back().description);
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  EXPECT_EQ(R().chunks.back().description.size(), size_t(kImageDescriptionFixedSize));
  EXPECT_EQ(BytesOf(R().chunks.back().bytes), big.frames[0]);
}

TEST(Sv2Reassembler, HostilePacketsDeliverNothing) {
  if (!svq1test::HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const svq1test::Clip& c = svq1test::Clips()[0];
  Sv2Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  // Size code 7 with a zero width: no size is taken, the slice fails.
  Bits zero;
  zero.Put(0, 3);
  zero.Put(1, 2);
  zero.Put(7, 3);
  zero.Put(0, 12);
  zero.Put(144, 12);
  zero.Put(0, 20);
  zero.Put(0, 20);
  rig.Frame({zero.bytes});
  EXPECT_EQ(R().chunks.size(), 0u);
  EXPECT_EQ(rig.Counters().sizeChanges, 0u);
  // A whole frame larger than the frame buffer is refused, not cut.
  rig.Frame({svq1test::WholeFrame(c.frames[0], true, c.width, c.height)});
  Bytes huge = svq1test::WholeFrame(Bytes(Svq1_FrameSizeLimit(176, 144) + 10, 0), false, 176, 144);
  rig.Frame({huge});
  EXPECT_EQ(R().chunks.size(), 1u);
  EXPECT_GE(rig.Counters().failedLists, 2u);
  // A flood of extension pieces is capped.
  for (int n = 0; n < 64; ++n)
    rig.Frame({Piece(uint8_t(n), 0, 200, std::string(9000, 'x')), Piece(uint8_t(n), 1, 200, std::string(9000, 'y'))});
  EXPECT_GT(rig.Counters().piecesRefused, 0u);
  EXPECT_EQ(R().chunks.size(), 1u);
}

}  // namespace

// The SVQ1 transcoder over real frames from ffmpeg's svq1 encoder: the
// walker consumes every frame exactly (which proves the code lists), whole
// frames pass unchanged, and frames cut into slices by the test's own
// slicer (with its own reduced-prediction vector re-coder) come back bit for
// bit and decode, with libavcodec, to the encoder's pictures. Lost slices
// give frames that libavcodec decodes, with the kept rows intact.
#include <gtest/gtest.h>

#include <random>

#include "tests/rtp/reassemblers/svq1_fixtures.h"

namespace {

using namespace svq1test;

// ---- tests ----

TEST(Svq1Transcoder, WalkConsumesEveryRealFrameExactly) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  int keys = 0, predicted = 0;
  // Each clip is checked on its own size, because the walk takes width and height from the caller
  // and counts macroblocks by them.
  for (const Clip& c : Clips()) {
    ASSERT_FALSE(c.frames.empty()) << c.width;
    for (const Bytes& f : c.frames) {
      // The walk sets end to the bit position just after the last macroblock, so the bits from
      // there on belong to no macroblock.
      size_t end = 0;
      uint32_t type = 9;
      ASSERT_EQ(Svq1_WalkFrame(f.data(), f.size(), c.width, c.height, &end, &type), Svq1Result::kOk);
      (type == 0 ? keys : predicted)++;
      ASSERT_LE(end, f.size() * 8);
      // Fewer than 64 bits may remain. A walk that stopped early with kOk would leave more than
      // that, or leave set bits for the loop below to find.
      EXPECT_LT(f.size() * 8 - end, 64u) << c.width;
      for (size_t i = end; i < f.size() * 8; ++i) ASSERT_EQ(BitAt(f, i), 0u) << "non-zero bit after the macroblocks";
    }
  }
  // These two counts keep the test from passing on clips that hold only one kind of frame. Type 0
  // counts as key and every other type as predicted.
  EXPECT_GT(keys, 2);
  EXPECT_GT(predicted, 8);
}

TEST(Svq1Transcoder, WholeFramePacketsPassUnchanged) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const Clip& c = Clips()[0];
  // One transcoder takes all the frames in order, so state left over from one frame would show up
  // in the next.
  TranscoderPtr t = NewTranscoder(c.width, c.height);
  const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
  std::vector<Bytes> out;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    // Every fifth frame of the clip, from frame 0, is expected to be a key frame. The flag goes
    // into the packet and must come back in r.key.
    const bool key = i % 5 == 0;
    const Bytes packet = WholeFrame(c.frames[i], key, c.width, c.height);
    uint32_t pw = 0, ph = 0;
    // The probe has only the packet to go by, and must give the clip's size for predicted frames
    // as well as key frames.
    Svq1_ProbeSize(packet.data(), packet.size(), &pw, &ph);
    EXPECT_EQ(pw, c.width);
    EXPECT_EQ(ph, c.height);
    const Rebuilt r = Transcode(t.get(), {packet}, limit, false);
    ASSERT_EQ(r.result, Svq1Result::kOk);
    EXPECT_EQ(r.frame, c.frames[i]);
    EXPECT_EQ(r.key, key);
    out.push_back(r.frame);
  }
  bool errors = false;
  // The second DecodeAll gets a null error pointer because only its pictures matter here;
  // complaints are collected for the rebuilt frames alone.
  EXPECT_EQ(DecodeAll(out, &errors).md5, DecodeAll(c.frames, nullptr).md5);
  EXPECT_FALSE(errors);
  // A whole frame larger than the buffer fails rather than being cut.
  Bytes big(64, 0x20);
  big[0] = 0x20;  // type 1, key
  // The packet has 64 bytes and the limit is 16, so the frame cannot fit whichever header bytes
  // are left out.
  EXPECT_EQ(Transcode(t.get(), {big}, 16, false).result, Svq1Result::kOverflow);
}

TEST(Svq1Transcoder, SlicesRebuildTheFrameBitForBit) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  // The counter is shared state outside this test, so it is cleared here for the check at the end
  // to count this test's slices only.
  changedVectors = 0;
  for (const Clip& c : Clips()) {
    TranscoderPtr t = NewTranscoder(c.width, c.height);
    const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
    // The cuts are macroblock indices, and each neighbouring pair bounds one slice: the first
    // index is included, the second is not. A list of n cuts gives n - 1 slices.
    const std::vector<uint32_t> cuts = Cuts(c.width, c.height);
    std::vector<Bytes> out;
    for (const Bytes& f : c.frames) {
      uint32_t type = 0;
      const std::vector<Mb> mbs = Macroblocks(f, c.width, c.height, &type);
      std::vector<Bytes> packets;
      for (size_t k = 0; k + 1 < cuts.size(); ++k)
        packets.push_back(Slice(f, mbs, c.width, c.height, type, cuts[k], cuts[k + 1]));
      // The last argument says whether packets of the frame were lost. Here all slices arrive, so
      // it is false and key frames must stay key.
      const Rebuilt r = Transcode(t.get(), packets, limit, false);
      ASSERT_EQ(r.result, Svq1Result::kOk);
      EXPECT_EQ(r.key, type == 0);
      const size_t bits = mbs.back().end;
      // At least 24 zero bits follow the last macroblock, and the frame length is a multiple of 4
      // bytes. With bits = 1001, at least 1025 bits are needed, which is 129 bytes, so the
      // shortest length that passes is 132.
      ASSERT_GE(r.frame.size() * 8, bits + 24);
      EXPECT_EQ(r.frame.size() % 4, 0u);
      // The comparison starts at bit 0, so the rebuilt frame header has to match the encoder's as
      // well as the macroblocks.
      for (size_t i = 0; i < bits; ++i) ASSERT_EQ(BitAt(r.frame, i), BitAt(f, i)) << c.width << " bit " << i;
      for (size_t i = bits; i < r.frame.size() * 8; ++i) ASSERT_EQ(BitAt(r.frame, i), 0u);
      out.push_back(r.frame);
    }
    bool errors = false;
    EXPECT_EQ(DecodeAll(out, &errors).md5, DecodeAll(c.frames, nullptr).md5) << c.width;
    EXPECT_FALSE(errors);
  }
  EXPECT_GT(changedVectors, 10) << "the slices exercise the vector re-coding";
}

// Frame 0 always arrives whole, so the decoder has a complete picture to predict from. Every later
// frame lacks the same slice and is still expected to give a picture.
TEST(Svq1Transcoder, LostSlicesGiveDecodableFramesWithKeptRowsIntact) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  for (const Clip& c : Clips())
    for (size_t lostSlice : {1, 2}) {
      SCOPED_TRACE(std::to_string(c.width) + " lost slice " + std::to_string(lostSlice));
      TranscoderPtr t = NewTranscoder(c.width, c.height);
      const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
      const std::vector<uint32_t> cuts = Cuts(c.width, c.height);  // the first slice holds rows 0-1
      std::vector<Bytes> out;
      std::vector<bool> keys;
      for (size_t i = 0; i < c.frames.size(); ++i) {
        uint32_t type = 0;
        const std::vector<Mb> mbs = Macroblocks(c.frames[i], c.width, c.height, &type);
        std::vector<Bytes> packets;
        for (size_t k = 0; k + 1 < cuts.size(); ++k)
          if (i == 0 || k != lostSlice)
            packets.push_back(Slice(c.frames[i], mbs, c.width, c.height, type, cuts[k], cuts[k + 1]));
        // The loss flag follows the packets fed: false for frame 0, true for all later frames.
        const Rebuilt r = Transcode(t.get(), packets, limit, i != 0);
        ASSERT_EQ(r.result, Svq1Result::kOk) << i;
        keys.push_back(r.key);
        out.push_back(r.frame);
      }
      EXPECT_TRUE(keys[0]);
      EXPECT_FALSE(keys[5]) << "a key frame with losses is a predicted frame";
      bool errors = false;
      const Picture got = DecodeAll(out, &errors);
      const Picture want = DecodeAll(c.frames, nullptr);
      EXPECT_FALSE(errors);
      // A frame that the decoder dropped would make the lists differ in length, and would put
      // index 5 below on the wrong picture.
      ASSERT_EQ(got.luma.size(), want.luma.size());
      // Frame 5 was a key frame: its rows 0-1 (first slice) come out as sent.
      const size_t rowBytes = c.width * 32;
      EXPECT_EQ(Bytes(got.luma[5].begin(), got.luma[5].begin() + rowBytes),
                Bytes(want.luma[5].begin(), want.luma[5].begin() + rowBytes));
      EXPECT_EQ(got.md5[0], want.md5[0]);
    }
}

// Checks the exact bits written for macroblocks that never arrived, first in a predicted frame and
// then in a key frame.
TEST(Svq1Transcoder, GoldenFills) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const Clip& c = Clips()[0];  // 176 x 144: 11 columns
  TranscoderPtr t = NewTranscoder(c.width, c.height);
  const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
  uint32_t type = 0;
  const std::vector<Mb> mbs = Macroblocks(c.frames[1], c.width, c.height, &type);
  ASSERT_EQ(type, 1u);
  // A predicted frame whose first slice is lost, next slice at row 3.
  const Bytes slice = Slice(c.frames[1], mbs, c.width, c.height, type, 33, 66);
  Rebuilt r = Transcode(t.get(), {slice}, limit, true);
  ASSERT_EQ(r.result, Svq1Result::kOk);
  EXPECT_EQ(BitsAt(r.frame, 0, 22), 0x20u);
  EXPECT_EQ(BitsAt(r.frame, 22, 8), 0u);
  // These two bits are the frame type, 1 for predicted. With the two zero bits after them the
  // header ends at bit 34.
  EXPECT_EQ(BitsAt(r.frame, 30, 2), 1u);
  EXPECT_EQ(BitsAt(r.frame, 32, 2), 0u) << "no more fields, no trailing bytes";
  // A skipped macroblock is a single 1 bit, so the 33 missing ones before the slice take bits 34
  // to 66.
  for (size_t i = 0; i < 33; ++i) ASSERT_EQ(BitAt(r.frame, 34 + i), 1u) << "skip " << i;
  // The rebuilt frame walks as a whole.
  size_t end = 0;
  uint32_t pt = 0;
  // A complete walk needs all 99 macroblocks, so this also shows that rows 6 to 8, after the
  // slice, were filled in.
  EXPECT_EQ(Svq1_WalkFrame(r.frame.data(), r.frame.size(), c.width, c.height, &end, &pt), Svq1Result::kOk);

  // A key frame with losses but a new checksum stays key, with grey fill.
  const std::vector<Mb> key = Macroblocks(c.frames[0], c.width, c.height, &type);
  ASSERT_EQ(type, 0u);
  Bits second;
  uint32_t s = 0, p = 0;
  // This has to run before the header is built, since it sets s and p, which the header carries.
  PutOriginal(second, c.frames[0], key[33].start, key[66].start, &s, &p);
  Bits packet;
  PutPayloadHeader(packet, 0, c.width, c.height, s, p, 0, 0, 3, 0x1234);
  packet.bytes.insert(packet.bytes.end(), second.bytes.begin(), second.bytes.end());
  r = Transcode(t.get(), {packet.bytes}, limit, true);
  ASSERT_EQ(r.result, Svq1Result::kOk);
  // Without a checksum, a key frame with losses turns into a predicted one, as the test of lost
  // slices expects. Here the checksum 0x1234 in the payload header goes with the frame staying
  // key.
  EXPECT_TRUE(r.key);
  EXPECT_EQ(BitsAt(r.frame, 0, 22), 0x50u) << "a checksum gives code 0x50";
  ASSERT_EQ(Svq1_WalkFrame(r.frame.data(), r.frame.size(), c.width, c.height, &end, &pt), Svq1Result::kOk);
  EXPECT_EQ(pt, 0u);
  bool errors = false;
  // The frame is decoded alone, with no earlier picture to refer to, which only a key frame
  // allows.
  DecodeAll({r.frame}, &errors);
  EXPECT_FALSE(errors);
}

TEST(Svq1Transcoder, VectorCodingAndHeaderScrambling) {
  // The difference 30 - (-10) = 40 lies outside -32..31 and wraps by 64 to -24; the symbol 8
  // equals -24 + 32. Going back, 8 - 32 - 10 = -34 wraps to 30.
  EXPECT_EQ(Svq1_VectorSymbol(30, -10), 8u);
  EXPECT_EQ(Svq1_VectorValue(8, -10), 30);
  // All 64 x 64 pairs of vector and prediction are tried, so every wrap in either direction must
  // undo itself.
  for (int v = -32; v < 32; ++v)
    for (int pred = -32; pred < 32; ++pred) ASSERT_EQ(Svq1_VectorValue(Svq1_VectorSymbol(v, pred), pred), v);
  // The fixed seed gives the same 100 frames on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) {
    uint8_t frame[36], copy[36];
    for (uint8_t& b : frame) b = uint8_t(rng());
    std::memcpy(copy, frame, 36);
    Svq1_Scramble(frame);
    Svq1_Descramble(frame);
    ASSERT_EQ(std::memcmp(frame, copy, 36), 0);
  }
  const uint8_t text[] = "a header string";
  uint8_t coded[sizeof text], back[sizeof text];
  Svq1_EncodeString(text, sizeof text, coded);
  // Without this check, a coder and decoder that both only copied their input would pass the round
  // trip below.
  EXPECT_NE(std::memcmp(coded, text, sizeof text), 0);
  Svq1_DecodeString(coded, sizeof text, back);
  EXPECT_EQ(std::memcmp(back, text, sizeof text), 0);
}

TEST(Svq1Transcoder, HostileInputEndsWithAnError) {
  TranscoderPtr t(Svq1Transcoder_New());
  ASSERT_NE(t, nullptr);
  // The sizes cover a zero width, a zero height, a side of 4096, and two sides of 4095 that make
  // over 16 million pixels together.
  for (auto [w, h] : {std::pair{0u, 144u}, {176u, 0u}, {4096u, 16u}, {4095u, 4095u}})
    EXPECT_EQ(Svq1Transcoder_SetSize(t.get(), w, h), Svq1Result::kBadParameter) << w << "x" << h;
  Bytes buffer(64);
  // No size has been accepted yet, so the slice fed below must fail with kSizeUnknown. SetSize has
  // to succeed before slices can be placed.
  Svq1Transcoder_BeginFrame(t.get(), buffer.data(), 64, false);
  const Bytes slice = {0x10, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Svq1Transcoder_FeedPacket(t.get(), slice.data(), slice.size()), Svq1Result::kSizeUnknown);
  ASSERT_EQ(Svq1Transcoder_SetSize(t.get(), 176, 144), Svq1Result::kOk);
  const uint32_t limit = Svq1_FrameSizeLimit(176, 144);

  struct Case {
    const char* name;
    Bytes packet;
    uint32_t limit;
    Svq1Result want;
  };
  Bytes ones(300, 0xFF);
  ones[0] = 0x3F;  // a whole frame whose header's trailing bytes never end
  Bits zeros;
  PutPayloadHeader(zeros, 1, 176, 144, 0, 0, 0, 3, 1);
  zeros.bytes.resize(zeros.bytes.size() + 300, 0);
  Bits badColumn;
  // A picture 176 wide has columns 0 to 10, so column 11 is the first one outside it.
  PutPayloadHeader(badColumn, 1, 176, 144, 0, 0, 0, 11, 0);
  badColumn.bytes.push_back(0x80);
  Bits skips;
  PutPayloadHeader(skips, 1, 176, 144, 0, 0, 0, 0, 1);
  // The slice starts at row 1, which leaves 88 of the 99 macroblocks, while 64 bytes of ones hold
  // 512 skips.
  for (int i = 0; i < 64; ++i) skips.bytes.push_back(0xFF);  // more skips than macroblocks
  Bits tooBig;
  // A predicted frame made of skips alone needs 34 header bits and 99 skip bits. Those 133 bits
  // cannot fit the 6 bytes this case allows.
  PutPayloadHeader(tooBig, 1, 176, 144, 0, 0, 0, 0, 1);
  tooBig.bytes.push_back(0xFF);
  const Case cases[] = {
      {"0xFF payload: header's trailing bytes run out", ones, limit, Svq1Result::kInvalidCode},
      {"zero macroblock data runs out inside a block", zeros.bytes, limit, Svq1Result::kInvalidCode},
      {"column past the plane", badColumn.bytes, limit, Svq1Result::kBadParameter},
      {"data past the last macroblock", skips.bytes, limit, Svq1Result::kInvalidCode},
      {"writer overflow", tooBig.bytes, 6, Svq1Result::kOverflow},
  };
  // All cases share one transcoder, so BeginFrame must clear the failure of the case before.
  for (const Case& c : cases) {
    Bytes frame(c.limit + 3);
    Svq1Transcoder_BeginFrame(t.get(), frame.data(), c.limit, false);
    Svq1Result r = Svq1Transcoder_FeedPacket(t.get(), c.packet.data(), c.packet.size());
    Svq1FrameOut out;
    // Some errors may surface only when the frame is finished, so the first failure of either call
    // is the one compared.
    if (r == Svq1Result::kOk) r = Svq1Transcoder_FinishFrame(t.get(), &out);
    EXPECT_EQ(r, c.want) << c.name;
  }
  // A slice before what is already written is skipped.
  Bytes frame(limit + 3);
  Svq1Transcoder_BeginFrame(t.get(), frame.data(), limit, false);
  Bits row2, row1;
  // The 7 is the number of unused bits in the last byte: of 0x80 only the top bit is data, which
  // is one skip.
  PutPayloadHeader(row2, 1, 176, 144, 0, 7, 0, 0, 2);
  row2.bytes.push_back(0x80);  // one skip
  PutPayloadHeader(row1, 1, 176, 144, 0, 7, 0, 0, 1);
  row1.bytes.push_back(0x80);
  EXPECT_EQ(Svq1Transcoder_FeedPacket(t.get(), row2.bytes.data(), row2.bytes.size()), Svq1Result::kOk);
  // The late slice is not an error. The call returns kOk and only the skip counter tells that it
  // was dropped.
  EXPECT_EQ(Svq1Transcoder_FeedPacket(t.get(), row1.bytes.data(), row1.bytes.size()), Svq1Result::kOk);
  EXPECT_EQ(Svq1Transcoder_SlicesSkipped(t.get()), 1u);
}

TEST(Svq1Transcoder, ExtensionPiecesAreKeptBounded) {
  TranscoderPtr t = NewTranscoder(176, 144);
  Bytes frame(64);
  Svq1Transcoder_BeginFrame(t.get(), frame.data(), 64, false);
  // Builds a packet for slot n holding piece i of c, with len data bytes all equal to i + 1.
  auto piece = [&](uint8_t n, uint8_t i, uint8_t c, size_t len) {
    Bytes p = {0x40, n, i, c};
    p.resize(4 + len, uint8_t(i + 1));
    return Svq1Transcoder_FeedPacket(t.get(), p.data(), p.size());
  };
  EXPECT_EQ(piece(7, 1, 3, 10),
            Svq1Result::kOk);                      // the first piece of a fresh slot counts
  EXPECT_EQ(piece(7, 1, 3, 10), Svq1Result::kOk);  // a copy is ignored
  EXPECT_EQ(piece(7, 5, 3, 10), Svq1Result::kOk);  // index past the count
  const Svq1ExtensionSlot* s = Svq1Transcoder_Slot(t.get(), 7);
  EXPECT_EQ(s->count, 3u);
  // Only piece 1 of 3 was stored. The copy and the piece with index 5 changed neither the missing
  // count nor the 10 bytes held.
  EXPECT_EQ(s->missing, 2u);
  EXPECT_EQ(s->totalSize, 10u);
  Svq1FrameOut out;
  ASSERT_EQ(Svq1Transcoder_FinishFrame(t.get(), &out), Svq1Result::kOk);
  EXPECT_EQ(out.lowestExtension, 7u);
  EXPECT_EQ(out.highestExtension, 7u);
  // Extension pieces alone make no picture, so finishing succeeds with an empty frame.
  EXPECT_EQ(out.length, 0u);
  // A flood of pieces stops at the cap and is counted.
  for (int n = 0; n < 256; ++n)
    for (int i = 0; i < 8; ++i) piece(uint8_t(n), uint8_t(i), 255, 1200);
  EXPECT_GT(Svq1Transcoder_PiecesRefused(t.get()), 0u);
  uint64_t held = 0;
  // The cap applies to the sum over all 256 slots, not to each slot.
  for (int n = 0; n < 256; ++n) held += Svq1Transcoder_Slot(t.get(), n)->totalSize;
  EXPECT_LE(held, kSvq1MaxExtensionBytes);
}

}  // namespace

// The H.263 reassembler (RFC 2190): the payload headers of modes A, B and
// C, the join of bitstreams that share a byte, and, over the real base,
// streams from GStreamer's rtph263pay and ffmpeg's RFC 2190 muxer whose
// samples must equal the encoder's pictures byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/reassemblers/h263_payload.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"
#include "tests/rtp/reassemblers/video_test_util.h"

namespace {

using handlertest::R;
using videotest::Bytes;
using Datagram = std::vector<uint8_t>;

TEST(H263Rfc2190, HeadersByMode) {
  struct Case {
    const char* name;
    Bytes payload;
    LMSErr result;
    uint8_t length, sbit, ebit, src;
    bool intra;
  };
  const Case cases[] = {
      {"mode A, intra", {0x05, 0x60, 0x00, 0x00, 0xAA}, kErrNone, 4, 0, 5, 3, true},
      {"mode A, inter", {0x18, 0x50, 0x00, 0x00}, kErrNone, 4, 3, 0, 2, false},
      {"mode B, intra", {0x9B, 0x64, 0x00, 0x10, 0x00, 0, 0, 0, 0xAA}, kErrNone, 8, 3, 3, 3, true},
      {"mode B, inter", {0x80, 0x40, 0x00, 0x10, 0x80, 0, 0, 0}, kErrNone, 8, 0, 0, 2, false},
      {"mode C", {0xC0, 0x20, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}, kErrNone, 12, 0, 0, 1, false},
      {"mode A shorter than its header", {0x00, 0x40, 0x00}, kErrStreamBadData, 0, 0, 0, 0, false},
      {"mode B shorter than its header", {0x80, 0x40, 0x00, 0x10, 0x80, 0, 0}, kErrStreamBadData, 0, 0, 0, 0, false},
      {"mode C shorter than its header", {0xC0, 0x20, 0, 0, 0x80, 0, 0, 0, 0, 0, 0}, kErrStreamBadData, 0, 0, 0, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H263Rfc2190Header h{};
    ASSERT_EQ(H263Rfc2190_ReadHeader(c.payload.data(), uint32_t(c.payload.size()), &h), c.result);
    if (c.result != kErrNone) continue;
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.sbit, c.sbit);
    EXPECT_EQ(h.ebit, c.ebit);
    EXPECT_EQ(h.sourceFormat, c.src);
    EXPECT_EQ(h.intra, c.intra);
  }
}

TEST(H263Rfc2190, BitstreamsThatShareAByteAreJoined) {
  // After a packet whose last byte is 0xB5 (1011 0101), one whose first
  // byte is 0x4A (0100 1010) starts SBIT bits in: the joined byte keeps
  // the high SBIT bits of 0xB5 and takes the low 8 - SBIT bits of 0x4A.
  const uint8_t joined[8] = {0x4A, 0xCA, 0x8A, 0xAA, 0xBA, 0xB2, 0xB6, 0xB4};
  for (uint8_t sbit = 0; sbit < 8; ++sbit) {
    SCOPED_TRACE("SBIT " + std::to_string(sbit));
    uint8_t out[8] = {0x11, 0xB5};
    size_t count = 2;
    const uint8_t next[3] = {0x4A, 0x01, 0x02};
    ASSERT_TRUE(H263Rfc2190_Append(out, sizeof out, &count, next, 3, sbit));
    if (sbit == 0) {
      EXPECT_EQ(count, 5u);
      EXPECT_EQ(Bytes(out, out + count), Bytes({0x11, 0xB5, 0x4A, 0x01, 0x02}));
    } else {
      EXPECT_EQ(count, 4u);  // one byte shorter than the payloads together
      EXPECT_EQ(Bytes(out, out + count), Bytes({0x11, joined[sbit], 0x01, 0x02}));
    }
  }
  // A sample's first packet has nothing to share: its first byte is kept
  // with its high SBIT bits cleared.
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size_t count = 0;
  const uint8_t first[2] = {0xFF, 0x80};
  ASSERT_TRUE(H263Rfc2190_Append(out, 3, &count, first, 2, 3));
  EXPECT_EQ(Bytes(out, out + count), Bytes({0x1F, 0x80}));
  // What does not fit is not written.
  EXPECT_FALSE(H263Rfc2190_Append(out, 3, &count, first, 2, 0));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out[3], 0xEE);
}

// ---------------------------------------------------------------------------
// Over the real base
// ---------------------------------------------------------------------------
constexpr FourCC kH263 = FCC("h263");

struct H263Rig : rssmtest::Rig {
  explicit H263Rig(uint8_t pt) : Rig(kH263, FCC("vide")) { EXPECT_EQ(Initialise(pt), 0); }
};

struct Described {
  FourCC format = 0;
  int16_t width = 0, height = 0;
};
Described Describe(const std::string& d) {
  Described out;
  if (d.size() < 86) return out;
  std::memcpy(&out.format, d.data() + 4, 4);
  std::memcpy(&out.width, d.data() + 32, 2);
  std::memcpy(&out.height, d.data() + 34, 2);
  return out;
}

TEST(H263Reassembler, RealSendersArriveAsTheEncoderWroteThem) {
  const std::string source = "testsrc2=size=352x288:rate=15:duration=1";
  const struct {
    const char* name;
    std::vector<std::string> argv;
    uint8_t pt;
  } senders[] = {
      {"GStreamer rtph263pay (mode A)",
       videotest::GstLaunch("videotestsrc num-buffers=15 ! video/x-raw,width=352,height=288,framerate=15/1 ! "
                            "avenc_h263 ps=1000 ! tee name=t ! queue ! rtph263pay ! udpsink host=127.0.0.1 "
                            "port={PORT} t. ! queue ! filesink location={REF}"),
       34},
      // ffmpeg's mode B headers of predicted pictures carry garbage (all
      // ones, which reads as mode C), so its intra pictures are the
      // fixture; their packets share bytes.
      {"ffmpeg RFC 2190 (modes A and B, shared bytes)",
       [&] {
         std::vector<std::string> argv =
             videotest::FfmpegRtp(source, "-c:v h263 -g 1 -rtpflags rfc2190 -mb_info 800", "h263");
         argv.back() = "[f=rtp:rtpflags=rfc2190]rtp://127.0.0.1:{PORT}|[f=h263]{REF}";
         return argv;
       }(),
       34},
  };
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.name);
    lmstest::TempDir dir;
    const videotest::SenderRun run = videotest::RunSender(sender.argv, dir.path());
    ASSERT_TRUE(run.ok) << run.log;
    const auto frames = videotest::Frames(run.datagrams, sender.pt);
    const std::vector<Bytes> pictures = videotest::Pictures(run.reference);
    ASSERT_GE(frames.size(), 10u);
    ASSERT_EQ(frames.size(), pictures.size());
    // The fixture's headers are modes A and B as the senders meant them.
    bool merged = false;
    for (const auto& f : frames) {
      for (const Datagram& d : f) {
        const uint8_t first = d[videotest::RtpHeaderLength(d)];
        ASSERT_NE(first & 0xC0, 0xC0) << "a mode C header in the fixture";
        merged |= ((first >> 3) & 7) != 0;
      }
    }
    if (std::string(sender.name).find("shared") != std::string::npos) {
      EXPECT_TRUE(merged);
    }

    H263Rig rig(sender.pt);
    rig.Control(kRssmMsgFirstSequence, videotest::RtpSequence(frames[0][0]));
    const uint32_t anchor = videotest::RtpTimestamp(frames[0][0]);
    for (const auto& f : frames)
      for (const Datagram& d : f) EXPECT_EQ(rig.Send(d, videotest::RtpTimestamp(d) - anchor), 0);
    ASSERT_EQ(R().chunks.size(), pictures.size());
    videotest::Decoder decoder;
    for (size_t i = 0; i < pictures.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const handlertest::Chunk& c = R().chunks[i];
      EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.end()), pictures[i]);
      EXPECT_EQ(c.time, int64_t(videotest::RtpTimestamp(frames[i][0]) - anchor));
      const bool intra = (pictures[i][4] & 0x02) == 0;
      EXPECT_EQ((c.flags & kSampleKey) != 0, intra);
      const Described d = Describe(c.description);
      EXPECT_EQ(d.format, FCC("h263"));
      EXPECT_EQ(d.width, 352);
      EXPECT_EQ(d.height, 288);
      EXPECT_TRUE(decoder.Decode(c.bytes));
    }
    Fixed dims[2] = {};
    ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
    EXPECT_EQ(uint32_t(dims[0]), 352u << 16);
  }
}

Datagram Packet(uint16_t seq, uint32_t ts, bool marker, Bytes payload) {
  rssmtest::Pkt p{seq, ts, marker, std::string(payload.begin(), payload.end()), 34};
  return rssmtest::RtpBytes(p);
}

// A mode A packet of source format src with a few bitstream bytes.
Bytes ModeA(uint8_t src, bool intra = false) {
  return {0x00, uint8_t(src << 5 | (intra ? 0 : 0x10)), 0x00, 0x00, 0x00, 0x00, 0x80, 0x02};
}

TEST(H263Reassembler, DescriptionFollowsTheSourceFormatAndTheClip) {
  H263Rig rig(34);
  rig.Control(kRssmMsgFirstSequence, 1);
  // QCIF, twice: one description.
  EXPECT_EQ(rig.Send(Packet(1, 0, true, ModeA(2, true)), 0), 0);
  EXPECT_EQ(rig.Send(Packet(2, 3000, true, ModeA(2)), 3000), 0);
  // Source format 7 and 0 keep it.
  EXPECT_EQ(rig.Send(Packet(3, 6000, true, ModeA(7)), 6000), 0);
  EXPECT_EQ(rig.Send(Packet(4, 9000, true, ModeA(0)), 9000), 0);
  ASSERT_EQ(R().chunks.size(), 4u);
  EXPECT_TRUE(R().chunks[0].flags & kSampleDescriptionChanged);
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(R().chunks[i].flags & kSampleDescriptionChanged) << i;
  Described d = Describe(R().chunks[3].description);
  EXPECT_EQ(d.width, 176);
  EXPECT_EQ(d.height, 144);
  EXPECT_TRUE(R().chunks[0].flags & kSampleKey);
  EXPECT_FALSE(R().chunks[1].flags & kSampleKey);
  EXPECT_EQ(R().chunks[0].bytes, std::string("\x00\x00\x80\x02", 4));
  // A clip at the origin makes the description its size, without the base.
  const int16_t origin[4] = {0, 0, 120, 160};
  EXPECT_EQ(rig.SetInfo(kRssmInfoClip, origin), 0);
  EXPECT_EQ(rig.Send(Packet(5, 12000, true, ModeA(2)), 12000), 0);
  d = Describe(R().chunks.back().description);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  Fixed dims[2] = {};
  ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
  EXPECT_EQ(uint32_t(dims[1]), 120u << 16);
  // Elsewhere it goes on to the base, which answers 'odim' from it.
  const int16_t inside[4] = {10, 20, 110, 220};
  EXPECT_EQ(rig.SetInfo(kRssmInfoClip, inside), 0);
  ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
  EXPECT_EQ(uint32_t(dims[0]), 200u << 16);
  EXPECT_EQ(uint32_t(dims[1]), 100u << 16);
  // A mode B header longer than its packet is refused.
  EXPECT_EQ(rig.Send(Packet(6, 15000, true, {0x80, 0x40, 0x00, 0x10, 0x80}), 15000), kErrStreamBadData);
}

}  // namespace

// The H.263+ reassembler over the real base: streams from real senders
// (ffmpeg's RTP muxer, GStreamer's rtph263ppay) on 127.0.0.1 whose samples
// must equal the encoder's pictures byte for byte, the same streams with
// packets dropped by script rebuilt to pictures libavcodec decodes, and
// the description, clip and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/reassemblers/h263plus_reassembler.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"
#include "tests/rtp/reassemblers/video_test_util.h"

namespace {

using handlertest::R;
using videotest::Bytes;
using Datagram = std::vector<uint8_t>;

constexpr FourCC kPlus = FCC("h26p");
constexpr uint8_t kPt = 96;

struct PlusRig : rssmtest::Rig {
  PlusRig() : Rig(kPlus, FCC("vide")) { EXPECT_EQ(Initialise(kPt), 0); }
  H263PlusCounters Plus() {
    H263PlusCounters c{};
    EXPECT_EQ(GetInfo(kH263PlusInfoCounters, &c), 0);
    return c;
  }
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

struct Stream {
  std::vector<std::vector<Datagram>> frames;
  std::vector<Bytes> pictures;
  uint32_t anchor = 0;
};

const std::string kFfmpegSource = "testsrc2=size=352x288:rate=15:duration=1";

Stream Record(const std::vector<std::string>& argv, const std::string& dir) {
  const videotest::SenderRun run = videotest::RunSender(argv, dir);
  EXPECT_TRUE(run.ok) << run.log;
  Stream s;
  s.frames = videotest::Frames(run.datagrams, kPt);
  s.pictures = videotest::Pictures(run.reference);
  if (!s.frames.empty()) s.anchor = videotest::RtpTimestamp(s.frames[0][0]);
  return s;
}

std::vector<std::string> FfmpegSender(const std::string& options = "-c:v h263 -g 10 -ps 1000") {
  return videotest::FfmpegRtp(kFfmpegSource, options, "h263");
}

std::vector<std::string> GstSender(const std::string& encoder) {
  return videotest::GstLaunch("videotestsrc num-buffers=15 ! video/x-raw,width=352,height=288,framerate=15/1 ! " +
                              encoder +
                              " ! tee name=t ! queue ! rtph263ppay ! udpsink host=127.0.0.1 port={PORT} t. ! queue ! "
                              "filesink location={REF}");
}

// The packets in order (the first sequence number announced, as the
// receive stream does from the server's RTP-Info), some dropped.
void SendAll(PlusRig& rig, const Stream& s, const std::vector<std::pair<size_t, size_t>>& dropped = {}) {
  if (!s.frames.empty()) rig.Control(kRssmMsgFirstSequence, videotest::RtpSequence(s.frames[0][0]));
  for (size_t f = 0; f < s.frames.size(); ++f) {
    for (size_t i = 0; i < s.frames[f].size(); ++i) {
      if (std::find(dropped.begin(), dropped.end(), std::make_pair(f, i)) != dropped.end()) continue;
      rig.Send(s.frames[f][i], videotest::RtpTimestamp(s.frames[f][i]) - s.anchor);
    }
  }
}

void ExpectPicturesAsSent(const Stream& s) {
  ASSERT_EQ(R().chunks.size(), s.pictures.size());
  videotest::Decoder d;
  for (size_t i = 0; i < s.pictures.size(); ++i) {
    const handlertest::Chunk& c = R().chunks[i];
    ASSERT_EQ(c.bytes.size(), s.pictures[i].size()) << "picture " << i;
    EXPECT_TRUE(std::memcmp(c.bytes.data(), s.pictures[i].data(), c.bytes.size()) == 0) << "picture " << i;
    EXPECT_EQ(c.time, int64_t(videotest::RtpTimestamp(s.frames[i][0]) - s.anchor));
    EXPECT_EQ(Describe(c.description).format, FCC("h263"));
    EXPECT_TRUE(d.Decode(c.bytes)) << "picture " << i;
  }
}

TEST(H263PlusReassembler, RealSendersArriveAsTheEncoderWroteThem) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } senders[] = {
      {"ffmpeg, RFC 4629 with GOB packets", FfmpegSender()},
      {"GStreamer rtph263ppay", GstSender("avenc_h263 ps=1000")},
  };
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.name);
    lmstest::TempDir dir;
    const Stream s = Record(sender.argv, dir.path());
    ASSERT_GE(s.frames.size(), 10u);
    ASSERT_EQ(s.frames.size(), s.pictures.size());
    PlusRig rig;
    SendAll(rig, s);
    ExpectPicturesAsSent(s);
    // The first picture went through the rebuild, the others through the base.
    const H263PlusCounters c = rig.Plus();
    EXPECT_EQ(c.rebuilt, 1u);
    EXPECT_EQ(c.toBase, s.frames.size() - 1);
    EXPECT_TRUE(R().chunks[0].flags & kSampleKey);
    EXPECT_FALSE(R().chunks[1].flags & kSampleKey);
    const Described d = Describe(R().chunks[0].description);
    EXPECT_EQ(d.width, 352);
    EXPECT_EQ(d.height, 288);
  }
}

TEST(H263PlusReassembler, DroppedPacketsOfARealStreamAreRebuilt) {
  lmstest::TempDir dir;
  const Stream s = Record(FfmpegSender(), dir.path());
  ASSERT_GE(s.frames.size(), 10u);
  // Frame 3 is a P-picture (pictures 0 and 10 are intra).
  const std::vector<Datagram>& f3 = s.frames[3];
  auto pBit = [](const Datagram& d) { return (d[videotest::RtpHeaderLength(d)] & 0x04) != 0; };
  size_t gobPacket = 1, insidePacket = 1;
  while (gobPacket < f3.size() && !pBit(f3[gobPacket])) ++gobPacket;
  while (insidePacket < f3.size() && pBit(f3[insidePacket])) ++insidePacket;
  ASSERT_LT(gobPacket, f3.size());
  ASSERT_LT(insidePacket, f3.size());
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> dropped;
    size_t frame;
    bool lostChunk;    // no picture header to rebuild from
    uint32_t rebuilt;  // pictures through the rebuild: the first, the damaged one and, after
                       // a lost marker, the next (the gap lies before its first packet)
  };
  const Case cases[] = {
      {"the picture start's packet", {{3, 0}}, 3, true, 1},
      {"a GOB's first packet", {{3, gobPacket}}, 3, false, 2},
      {"a packet inside a GOB", {{3, insidePacket}}, 3, false, 2},
      {"the last packet, with the marker", {{3, f3.size() - 1}}, 3, false, 3},
      {"two packets", {{3, gobPacket}, {3, f3.size() - 1}}, 3, false, 3},
      {"a packet of the intra picture that is also the first", {{0, 2}}, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlusRig rig;
    SendAll(rig, s, c.dropped);
    ASSERT_EQ(R().chunks.size(), s.frames.size());
    videotest::Decoder whole, damaged;
    videotest::Picture previous, expected, got;
    for (size_t i = 0; i < s.frames.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const handlertest::Chunk& chunk = R().chunks[i];
      ASSERT_TRUE(whole.Decode(s.pictures[i], &expected));
      if (i == c.frame && c.lostChunk) {
        EXPECT_TRUE(chunk.flags & kSampleLostChunk);
        EXPECT_EQ(chunk.time, R().chunks[i - 1].time + 1);
        break;  // the rest refer to a picture the decoder never had
      }
      ASSERT_FALSE(chunk.flags & kSampleLostChunk);
      EXPECT_EQ(chunk.time, int64_t(videotest::RtpTimestamp(s.frames[i][0]) - s.anchor));
      ASSERT_TRUE(damaged.Decode(chunk.bytes, &got));
      if (i < c.frame) {
        EXPECT_EQ(chunk.bytes.size(), s.pictures[i].size());
      } else if (i == c.frame) {
        // Every macroblock is the encoder's, or the previous picture's (a
        // P-picture) or flat (an intra picture); some are the encoder's.
        int kept = 0;
        for (int y = 0; y < 18; ++y) {
          for (int x = 0; x < 22; ++x) {
            const bool mine = videotest::SameMacroblock(got, expected, x, y);
            if (mine) ++kept;
            if (i > 0) {
              EXPECT_TRUE(mine || videotest::SameMacroblock(got, previous, x, y)) << x << "," << y;
            }
          }
        }
        EXPECT_GT(kept, 0);
      }
      previous = expected;
    }
    EXPECT_EQ(rig.Plus().rebuilt, c.rebuilt);
  }
}

TEST(H263PlusReassembler, AVrcByteIsNotPartOfThePicture) {
  lmstest::TempDir dir;
  Stream s = Record(FfmpegSender(), dir.path());
  ASSERT_FALSE(s.frames.empty());
  for (auto& frame : s.frames) {
    for (Datagram& d : frame) {
      const size_t h = videotest::RtpHeaderLength(d);
      d[h] = uint8_t(d[h] | 0x02);  // V
      d.insert(d.begin() + long(h) + 2, 0x5A);
    }
  }
  PlusRig rig;
  SendAll(rig, s);
  ExpectPicturesAsSent(s);
}

TEST(H263PlusReassembler, PicturesOfAnExtendedTypeGoToTheBaseAndKeepTheDescription) {
  lmstest::TempDir dir;
  const Stream s = Record(GstSender("avenc_h263p"), dir.path());
  ASSERT_GE(s.frames.size(), 10u);
  PlusRig rig;
  SendAll(rig, s);
  ASSERT_EQ(R().chunks.size(), s.pictures.size());
  videotest::Decoder d(AV_CODEC_ID_H263P);
  for (size_t i = 0; i < s.pictures.size(); ++i) {
    const std::string& bytes = R().chunks[i].bytes;
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), s.pictures[i]) << "picture " << i;
    EXPECT_TRUE(d.Decode(bytes)) << "picture " << i;
    const Described desc = Describe(R().chunks[i].description);
    EXPECT_EQ(desc.width, 352);
    EXPECT_EQ(desc.height, 288);
  }
  const H263PlusCounters c = rig.Plus();
  EXPECT_EQ(c.rebuilt, 0u);
  EXPECT_EQ(c.toBase, s.frames.size());
}

// Crafted packets: {P, PLEN 0} and a bitstream.
Datagram Packet(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
  rssmtest::Pkt p{seq, ts, marker, std::string(payload.begin(), payload.end()), kPt};
  return rssmtest::RtpBytes(p);
}

// A picture of not-coded macroblocks: PSC, TR, the format, P, PQUANT 8,
// then every COD bit 1.
Bytes NotCodedPicture(uint8_t format, size_t macroblocks) {
  Bytes b = {0x04, 0x00, 0x80, 0x06, uint8_t(format << 2 | 2), 0x08, 0x3F};
  for (size_t left = macroblocks > 6 ? macroblocks - 6 : 0; left > 0; left -= std::min<size_t>(left, 8))
    b.push_back(uint8_t(0xFF << (8 - std::min<size_t>(left, 8))));
  return b;
}

TEST(H263PlusReassembler, DescriptionsClipsAndRefusals) {
  PlusRig rig;
  // A 2-byte payload is refused.
  EXPECT_EQ(rig.Send(Packet(1, 0, true, {0x04, 0x00}), 0), kErrStreamBadData);
  // A 4CIF picture: described as 352 x 288, its true size in 'odim'.
  EXPECT_EQ(rig.Send(Packet(2, 3000, true, NotCodedPicture(4, 396 * 4)), 3000), 0);
  ASSERT_EQ(R().chunks.size(), 1u);
  Described d = Describe(R().chunks[0].description);
  EXPECT_EQ(d.width, 352);
  EXPECT_EQ(d.height, 288);
  Fixed dims[2] = {};
  ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
  EXPECT_EQ(uint32_t(dims[0]), 704u << 16);
  EXPECT_EQ(uint32_t(dims[1]), 576u << 16);
  // A clip at the origin is the description's size and stays here.
  const int16_t origin[4] = {0, 0, 120, 160};
  EXPECT_EQ(rig.SetInfo(kRssmInfoClip, origin), 0);
  EXPECT_EQ(rig.Send(Packet(3, 6000, true, NotCodedPicture(2, 99)), 6000), 0);
  ASSERT_EQ(R().chunks.size(), 2u);
  d = Describe(R().chunks[1].description);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
  EXPECT_EQ(uint32_t(dims[0]), 160u << 16);  // what the description gave, no clip in the base
  // A clip elsewhere goes on to the base too.
  const int16_t inside[4] = {10, 0, 130, 160};
  EXPECT_EQ(rig.SetInfo(kRssmInfoClip, inside), 0);
  ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
  EXPECT_EQ(uint32_t(dims[1]), 120u << 16);  // the base's clip: bottom - top
  EXPECT_EQ(rig.Send(Packet(4, 9000, true, NotCodedPicture(2, 99)), 9000), 0);
  ASSERT_EQ(R().chunks.size(), 3u);
  d = Describe(R().chunks[2].description);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 130);
}

}  // namespace

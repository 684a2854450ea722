// The JPEG reassembler over the real base: streams from real senders
// (GStreamer's rtpjpegpay, ffmpeg's RTP muxer) on 127.0.0.1 rebuilt into
// JPEGs with the encoder's scan and tables that libavcodec decodes to the
// encoder's pictures; computed tables; repairs of real JPEGs with restart
// markers after losses; fields joined into one sample.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/reassemblers/jpeg_payload.h"
#include "tests/rtp/reassemblers/jpeg_test_util.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"
#include "tests/rtp/reassemblers/video_test_util.h"

namespace {

using handlertest::R;
using videotest::Bytes;
using Datagram = std::vector<uint8_t>;

constexpr FourCC kJpeg = FCC("jpeg");
// 26 is the static RTP payload type for JPEG.
constexpr uint8_t kPt = 26;

struct JpegRig : rssmtest::Rig {
  // Uses EXPECT because gtest's fatal ASSERT macros return from the function and cannot be used in
  // a constructor.
  JpegRig() : Rig(kJpeg, FCC("vide")) { EXPECT_EQ(Initialise(kPt), 0); }
};

// What the tests read back from a sample description. The zero and empty defaults remain when the
// description is too short, so a later comparison fails instead of reading past the end.
struct Described {
  FourCC format = 0;
  int16_t width = 0, height = 0;
  Bytes fiel;
};
Described Describe(const std::string& d) {
  Described out;
  if (d.size() < 86) return out;
  // These members are copied as they lie in memory, without a byte swap, so the description is
  // expected in the machine's own byte order.
  std::memcpy(&out.format, d.data() + 4, 4);
  std::memcpy(&out.width, d.data() + 32, 2);
  std::memcpy(&out.height, d.data() + 34, 2);
  // The fixed part is 86 bytes. An extension begins there with a 4-byte size, so its type is at 90
  // and the two fiel bytes are at 94 and 95, which needs 96 bytes in all. fiel is found only when
  // it is the first extension.
  if (d.size() >= 96 && d.compare(90, 4, "fiel") == 0) out.fiel.assign(d.begin() + 94, d.begin() + 96);
  return out;
}

Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A decoding failure is recorded but does not stop the test; the picture returned then is whatever
// the decoder left in p. Width and height matter for joined fields, where the caller passes the
// height of the whole frame.
videotest::Picture Decode(const Bytes& jpeg, int width = 0, int height = 0) {
  videotest::Decoder d(AV_CODEC_ID_MJPEG, width, height);
  videotest::Picture p;
  EXPECT_TRUE(d.Decode(jpeg, &p));
  return p;
}

// Sends the packets in order and leaves out the {frame, packet} pairs in dropped, which makes a
// gap in the sequence numbers as a network loss would. Times are given relative to anchor.
void SendFrames(JpegRig& rig, const std::vector<std::vector<Datagram>>& frames, uint32_t anchor,
                const std::vector<std::pair<size_t, size_t>>& dropped = {}) {
  // The first sequence number is announced before any packet and comes from the full list, so it
  // is right even if that packet is dropped. The list needs at least one frame with one packet.
  rig.Control(kRssmMsgFirstSequence, videotest::RtpSequence(frames[0][0]));
  for (size_t f = 0; f < frames.size(); ++f)
    for (size_t i = 0; i < frames[f].size(); ++i)
      if (std::find(dropped.begin(), dropped.end(), std::make_pair(f, i)) == dropped.end())
        rig.Send(frames[f][i], videotest::RtpTimestamp(frames[f][i]) - anchor);
}

TEST(JpegReassembler, RealSendersArriveAsJpegsOfTheEncodersScan) {
  const std::string source = "testsrc2=size=320x240:rate=15:duration=1";
  // tee gives the same encoded JPEG to the payloader and to the reference file, so the scans can
  // be compared byte for byte rather than just by appearance.
  auto gst = [](const std::string& format) {
    return videotest::GstLaunch("videotestsrc num-buffers=10 ! video/x-raw,format=" + format +
                                ",width=320,height=240,framerate=15/1 ! jpegenc ! tee name=t ! queue ! rtpjpegpay ! "
                                "udpsink host=127.0.0.1 port={PORT} t. ! queue ! filesink location={REF}");
  };
  const struct {
    const char* name;
    std::vector<std::string> argv;
    uint8_t type;
    int tables;  // in-band tables the sender sends
  } senders[] = {
      {"GStreamer I420 (type 1)", gst("I420"), 1, 2},
      {"GStreamer Y42B (type 0)", gst("Y42B"), 0, 2},
      {"ffmpeg, two tables",
       videotest::FfmpegRtp(source, "-c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 5 -force_duplicated_matrix 1",
                            "mjpeg"),
       1, 2},
      {"ffmpeg, one table (its default)",
       videotest::FfmpegRtp(source, "-c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 5", "mjpeg"), 1, 1},
  };
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.name);
    lmstest::TempDir dir;
    const videotest::SenderRun run = videotest::RunSender(sender.argv, dir.path());
    ASSERT_TRUE(run.ok) << run.log;
    const auto frames = videotest::Frames(run.datagrams, kPt);
    const std::vector<Bytes> jpegs = jpegtest::Split(run.reference);
    ASSERT_GE(frames.size(), 10u);
    // The comparisons below go by index, so a datagram lost on the way or a frame missing from the
    // reference has to stop the test here.
    ASSERT_EQ(frames.size(), jpegs.size());
    // What the sender sent: the type, Q 255, the tables' length.
    const Datagram& first = frames[0][0];
    // Offsets below count from the end of the RTP header: type at 4, Q at 5 and, as types 0 and 1
    // have no restart header, the table header at 8 with its length at 10. Two tables give 128
    // there, one gives 64.
    const size_t h = videotest::RtpHeaderLength(first);
    EXPECT_EQ(first[h + 4], sender.type);
    EXPECT_EQ(first[h + 5], 255);
    EXPECT_EQ(jpegtest::BE16(&first[h + 10]), 64 * sender.tables);

    JpegRig rig;
    SendFrames(rig, frames, videotest::RtpTimestamp(frames[0][0]));
    ASSERT_EQ(R().chunks.size(), jpegs.size());
    for (size_t i = 0; i < jpegs.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const handlertest::Chunk& c = R().chunks[i];
      jpegtest::JpegFile ours, theirs;
      ASSERT_TRUE(jpegtest::Parse(BytesOf(c.bytes), &ours));
      ASSERT_TRUE(jpegtest::Parse(jpegs[i], &theirs));
      // Equal scan bytes show that the entropy-coded data went through untouched; the equal
      // pictures further down show that the headers written around it fit.
      EXPECT_EQ(ours.scan, theirs.scan);
      EXPECT_EQ(ours.tables[0], theirs.tables[0]);
      // The rebuilt file has separate luma and chroma tables, while the encoder may use one for
      // both. Our table 1 is therefore compared with the table the encoder's chroma refers to.
      EXPECT_EQ(ours.tables[1], theirs.tables[theirs.chromaTable]);
      EXPECT_EQ(Decode(BytesOf(c.bytes)), Decode(jpegs[i]));
      EXPECT_TRUE(c.flags & kSampleKey);
      const Described d = Describe(c.description);
      EXPECT_EQ(d.format, FCC("mjpa"));
      EXPECT_EQ(d.width, 320);
      EXPECT_EQ(d.height, 240);
      // The fiel bytes 1 and 0 describe one progressive picture; joined fields give 2 and 6 in the
      // field test.
      EXPECT_EQ(d.fiel, Bytes({1, 0}));
    }
  }
}

// GStreamer's packets at a quality, their first packets rewritten to say
// Q = quality and to carry no table header: the tables computed from Q
// must be the encoder's, and the pictures the same.
TEST(JpegReassembler, TablesComputedFromQAreTheEncoders) {
  // 10 lies below Q 50, where the scale formula changes, 50 is on it, and 75 and 99 are above.
  for (int quality : {10, 50, 75, 99}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    lmstest::TempDir dir;
    const videotest::SenderRun run = videotest::RunSender(
        videotest::GstLaunch("videotestsrc num-buffers=4 ! video/x-raw,format=I420,width=320,height=240,"
                             "framerate=15/1 ! jpegenc quality=" +
                             std::to_string(quality) +
                             " ! tee name=t ! queue ! rtpjpegpay ! udpsink host=127.0.0.1 port={PORT} t. ! queue ! "
                             "filesink location={REF}"),
        dir.path());
    ASSERT_TRUE(run.ok) << run.log;
    auto frames = videotest::Frames(run.datagrams, kPt);
    const std::vector<Bytes> jpegs = jpegtest::Split(run.reference);
    ASSERT_EQ(frames.size(), jpegs.size());
    // Only the first packet of a frame is rewritten, as it is the one with the table header. The
    // others keep the Q they were sent with.
    for (auto& f : frames) {
      Datagram& d = f[0];
      const size_t h = videotest::RtpHeaderLength(d);
      // The length has to be read before the erase removes it. With two tables it is 128, and the
      // erase takes out 4 + 128 = 132 bytes, so that the scan data follows the main header
      // directly.
      const size_t tables = jpegtest::BE16(&d[h + 10]);
      d[h + 5] = uint8_t(quality);
      d.erase(d.begin() + long(h + 8), d.begin() + long(h + 12 + tables));
    }
    JpegRig rig;
    SendFrames(rig, frames, videotest::RtpTimestamp(frames[0][0]));
    ASSERT_EQ(R().chunks.size(), jpegs.size());
    for (size_t i = 0; i < jpegs.size(); ++i) {
      jpegtest::JpegFile ours, theirs;
      ASSERT_TRUE(jpegtest::Parse(BytesOf(R().chunks[i].bytes), &ours));
      ASSERT_TRUE(jpegtest::Parse(jpegs[i], &theirs));
      EXPECT_EQ(ours.tables[0], theirs.tables[0]);
      EXPECT_EQ(ours.tables[1], theirs.tables[1]);
      EXPECT_EQ(Decode(BytesOf(R().chunks[i].bytes)), Decode(jpegs[i]));
    }
  }
}

// ---------------------------------------------------------------------------
// Repair: real JPEGs with a restart marker after every MCU row
// ---------------------------------------------------------------------------
class JpegRepair : public ::testing::Test {
 protected:
  // Makes four real JPEGs and keeps them both as raw bytes, for decoding, and parsed, for building
  // packets. A failed ASSERT in SetUp keeps the test body from running on missing files.
  void SetUp() override {
    // 15 slices over 240 lines give one slice for each 16-line MCU row, so a lost interval is a
    // lost row of the picture. 320 / 16 = 20 MCUs make up a row, which the restart interval is
    // checked against below.
    ASSERT_TRUE(videotest::Encode(dir_.path(), "testsrc2=size=320x240:rate=15:duration=1",
                                  {"-c:v", "mjpeg", "-huffman", "default", "-pix_fmt", "yuvj420p", "-q:v", "4",
                                   "-slices", "15", "-frames:v", "4", "-f", "image2"},
                                  dir_.path() + "/f_%02d.jpg"));
    for (int i = 1; i <= 4; ++i) {
      char name[32];
      // The image2 muxer numbers its files from 1, so f_01.jpg becomes index 0 in raw_ and files_.
      std::snprintf(name, sizeof name, "/f_%02d.jpg", i);
      jpegtest::JpegFile f;
      raw_.push_back(peers::ReadBytes(dir_.path() + name));
      ASSERT_TRUE(jpegtest::Parse(raw_.back(), &f));
      ASSERT_EQ(f.restartInterval, 20);  // one MCU row
      files_.push_back(f);
    }
  }
  // The frames as RTP packets: one restart interval each.
  std::vector<std::vector<Datagram>> Frames(const jpegtest::Options& o) {
    std::vector<std::vector<Datagram>> out;
    // The numbering runs on across frames, so the only gaps the reassembler sees are the packets a
    // test drops.
    uint16_t seq = 1000;
    for (size_t i = 0; i < files_.size(); ++i) {
      const auto payloads = jpegtest::Packetize(files_[i], o);
      out.emplace_back();
      for (size_t k = 0; k < payloads.size(); ++k) {
        // 6000 ticks is one frame at 15 frames a second on the 90 kHz clock, so frame 2 has
        // timestamp 12000. The marker is set on the last packet of the frame.
        rssmtest::Pkt p{seq++, uint32_t(6000 * i), k + 1 == payloads.size(),
                        std::string(payloads[k].begin(), payloads[k].end()), kPt};
        out.back().push_back(rssmtest::RtpBytes(p));
      }
    }
    return out;
  }
  // The picture the JPEG file gives.
  videotest::Picture Original(size_t i) { return Decode(raw_[i]); }
  lmstest::TempDir dir_;
  std::vector<Bytes> raw_;
  std::vector<jpegtest::JpegFile> files_;
};

// Rows y0..y1 (luma lines) of two 4:2:0 pictures are the same.
bool SameRows(const videotest::Picture& a, const videotest::Picture& b, int y0, int y1) {
  for (int i = 0; i < 3; ++i) {
    const int from = i == 0 ? y0 : y0 / 2, to = i == 0 ? y1 : y1 / 2;
    // The stride of a serves for both pictures, so they have to be of the same size.
    const size_t n = size_t(a.stride[i]);
    if (std::memcmp(a.planes[i].data() + size_t(from) * n, b.planes[i].data() + size_t(from) * n,
                    size_t(to - from) * n) != 0)
      return false;
  }
  return true;
}
// Blocks whose coefficients are all zero decode to the middle value 128 in luma and chroma alike,
// so a blank area is an even grey. Every byte of the rows is checked.
bool GreyRows(const videotest::Picture& a, int y0, int y1) {
  for (int i = 0; i < 3; ++i) {
    const int from = i == 0 ? y0 : y0 / 2, to = i == 0 ? y1 : y1 / 2;
    for (size_t at = size_t(from) * size_t(a.stride[i]); at < size_t(to) * size_t(a.stride[i]); ++at)
      if (a.planes[i][at] != 128) return false;
  }
  return true;
}

TEST_F(JpegRepair, LostIntervalsComeFromThePreviousFrameOrAreBlank) {
  videotest::Picture originals[4];
  for (size_t i = 0; i < 4; ++i) originals[i] = Original(i);
  struct Case {
    const char* name;
    uint8_t q;
    std::vector<std::pair<size_t, size_t>> dropped;  // {frame, packet}
    std::vector<int> lostRows;                       // MCU rows lost in the damaged frame
    size_t frame;
    bool blank;  // no previous frame: blank blocks
  };
  // Dropping packet k loses MCU row k, as a packet carries one interval. Losing packet 14 also
  // loses the marker, so the end of frame 2 has to show from frame 3. Losing packet 0 loses the
  // in-band tables, which is why that row uses Q 200, whose tables may be kept from frame 1.
  const Case cases[] = {
      {"a middle interval", 255, {{2, 6}}, {6}, 2, false},
      {"two intervals", 255, {{2, 3}, {2, 4}}, {3, 4}, 2, false},
      {"the last interval, with the marker", 255, {{2, 14}}, {14}, 2, false},
      {"the first interval, tables kept from Q 200", 200, {{2, 0}}, {0}, 2, false},
      {"an interval of the first frame", 255, {{0, 5}}, {5}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jpegtest::Options o;
    o.restart = true;
    o.tables = 1;
    o.q = c.q;
    const auto frames = Frames(o);
    JpegRig rig;
    SendFrames(rig, frames, 0, c.dropped);
    ASSERT_EQ(R().chunks.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      // A repaired frame arrives as an ordinary sample and is not flagged as lost.
      ASSERT_FALSE(R().chunks[i].flags & kSampleLostChunk);
      const videotest::Picture got = Decode(BytesOf(R().chunks[i].bytes));
      // The frames around the damaged one must match completely. That includes frame 3, so a
      // repair must not spoil what comes after it.
      if (i != c.frame) {
        EXPECT_EQ(got, originals[i]);
        continue;
      }
      for (int row = 0; row < 15; ++row) {
        const bool lost = std::find(c.lostRows.begin(), c.lostRows.end(), row) != c.lostRows.end();
        if (!lost) {
          EXPECT_TRUE(SameRows(got, originals[i], 16 * row, 16 * row + 16)) << "row " << row;
        } else if (c.blank) {
          // Frame 0 has no predecessor. This branch also keeps i - 1 below from wrapping round
          // when i is 0.
          EXPECT_TRUE(GreyRows(got, 16 * row, 16 * row + 16)) << "row " << row;
        } else {
          EXPECT_TRUE(SameRows(got, originals[i - 1], 16 * row, 16 * row + 16)) << "row " << row;
        }
      }
    }
  }
}

TEST_F(JpegRepair, FramesThatCannotBeRepairedBecomeLostChunks) {
  struct Case {
    const char* name;
    jpegtest::Options options;
    std::pair<size_t, size_t> dropped;
  };
  // Each set of options takes away one thing a repair needs: a usable restart count, an interval
  // other than 0, restart markers at all, or, for Q 255, the tables in the lost first packet.
  jpegtest::Options unaligned;
  unaligned.restart = true;
  unaligned.unaligned = true;
  jpegtest::Options noInterval;
  noInterval.restart = true;
  noInterval.restartInterval = 0;
  jpegtest::Options noRestart;
  // The small packet size splits a frame without restart markers over several packets, so that
  // packet 1 can be dropped from the middle.
  noRestart.mtu = 500;
  jpegtest::Options q255;
  q255.restart = true;
  const Case cases[] = {
      {"restart count 0x3FFF (GStreamer's form)", unaligned, {2, 6}},
      {"restart interval 0", noInterval, {2, 6}},
      {"no restart markers", noRestart, {2, 1}},
      {"the first packet of Q 255: no tables", q255, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = Frames(c.options);
    JpegRig rig;
    SendFrames(rig, frames, 0, {c.dropped});
    ASSERT_EQ(R().chunks.size(), 4u);
    // Only frame 2 is given up. Frame 3 must arrive normally, so the failure does not carry over.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ((R().chunks[i].flags & kSampleLostChunk) != 0, i == 2) << i;
    // The lost chunk is placed one tick after frame 1 and not at its own timestamp, which is 6000
    // ticks later.
    EXPECT_EQ(R().chunks[2].time, R().chunks[1].time + 1);
  }
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------
TEST_F(JpegRepair, FieldsAreJoinedIntoOneSample) {
  // Frames 0 and 1 as the two 240-line fields of a 480-line frame.
  auto field = [&](size_t i, uint8_t typeSpecific, uint16_t seq, uint32_t ts) {
    // Builds the packets of one field from file i. The type-specific value says which field it is:
    // 1 for the first, 2 for the second and 3 for one that serves as both.
    jpegtest::Options o;
    o.typeSpecific = typeSpecific;
    o.tables = 1;
    o.restart = true;  // the files have restart markers
    const auto payloads = jpegtest::Packetize(files_[i], o);
    std::vector<Datagram> out;
    for (size_t k = 0; k < payloads.size(); ++k)
      out.push_back(rssmtest::RtpBytes({uint16_t(seq + k), ts, k + 1 == payloads.size(),
                                        std::string(payloads[k].begin(), payloads[k].end()), kPt}));
    return out;
  };
  const videotest::Picture odd = Original(0), even = Original(1);
  struct Case {
    const char* name;
    std::vector<uint8_t> kinds;  // type-specific values of successive fields
    size_t samples;
  };
  const Case cases[] = {
      {"first then second field", {1, 2}, 1},
      {"a first field alone sends nothing", {1}, 0},
      {"a second field alone stands for both", {2}, 1},
      {"one field for both", {3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegRig rig;
    rig.Control(kRssmMsgFirstSequence, 100);
    uint16_t seq = 100;
    for (size_t k = 0; k < c.kinds.size(); ++k) {
      // With two fields, field k comes from file k. A single field comes from file 1, so the
      // pictures expected below are even for both halves. Timestamps are 3000 apart, half of a
      // frame's 6000.
      const auto packets = field(c.kinds.size() == 2 ? k : 1, c.kinds[k], seq, uint32_t(3000 * k));
      for (const Datagram& d : packets) rig.Send(d, videotest::RtpTimestamp(d));
      // Continues the numbering after the packets just sent, so no loss is seen between the
      // fields.
      seq = uint16_t(seq + packets.size());
    }
    ASSERT_EQ(R().chunks.size(), c.samples);
    if (c.samples == 0) continue;
    const handlertest::Chunk& chunk = R().chunks[0];
    // A joined sample takes the time of its second field: 3000 for two fields, 0 for a field on
    // its own.
    EXPECT_EQ(chunk.time, int64_t(3000 * (c.kinds.size() - 1)));
    const Described d = Describe(chunk.description);
    // The description gives the height of the whole frame, while each JPEG inside the sample says
    // 240.
    EXPECT_EQ(d.height, 480);
    EXPECT_EQ(d.fiel, Bytes({2, 6}));
    // Field 1 padded to 4 bytes with 0xFF, then field 2; each says 240
    // lines.
    const Bytes bytes = BytesOf(chunk.bytes);
    // This is the fifth APP1 word, at byte 22: the offset from the start of the sample to the
    // second field. It is read high byte first.
    const uint32_t second = uint32_t(bytes[6 + 16]) << 24 | uint32_t(bytes[6 + 17]) << 16 |
                            uint32_t(bytes[6 + 18]) << 8 | bytes[6 + 19];
    ASSERT_EQ(second % 4, 0u);
    // Checked before the offset is used as an index and to split the sample in two.
    ASSERT_LT(second, bytes.size());
    EXPECT_EQ(bytes[second], 0xFF);
    EXPECT_EQ(bytes[second + 1], 0xD8);
    jpegtest::JpegFile f1, f2;
    ASSERT_TRUE(jpegtest::Parse(Bytes(bytes.begin(), bytes.begin() + second), &f1));
    ASSERT_TRUE(jpegtest::Parse(Bytes(bytes.begin() + second, bytes.end()), &f2));
    EXPECT_EQ(f1.height, 240);
    EXPECT_EQ(f2.height, 240);
    // libavcodec, told the description's height, interleaves the fields.
    const videotest::Picture frame = Decode(bytes, 320, 480);
    ASSERT_EQ(frame.height, 480);
    // When a single field stands for both, its picture appears in the even and the odd lines, so
    // top and bottom are the same original.
    const videotest::Picture& top = c.kinds.size() == 2 ? odd : even;
    const videotest::Picture& bottom = even;
    for (int y = 0; y < 240; ++y) {
      ASSERT_EQ(0, std::memcmp(frame.planes[0].data() + size_t(2 * y) * 320, top.planes[0].data() + size_t(y) * 320, 320))
          << "line " << 2 * y;
      ASSERT_EQ(0, std::memcmp(frame.planes[0].data() + size_t(2 * y + 1) * 320,
                               bottom.planes[0].data() + size_t(y) * 320, 320))
          << "line " << 2 * y + 1;
    }
  }
}

}  // namespace

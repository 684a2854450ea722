// The MPEG-4 video reassembler over the real base: streams from real
// senders (GStreamer's rtpmp4vpay with the configuration in its caps,
// ffmpeg's RTP muxer with the configuration in band and in its SDP) on
// 127.0.0.1, whose samples must hold exactly the encoder's pictures from
// their picture start code on and decode with libavcodec, given the
// description's 'esds' configuration, to the encoder's own pictures; the
// leading headers left out; frames before a description dropped; a
// frame with a lost packet as a lost chunk; Initialize's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/payload_lookup.h"
#include "rtp/reassemblers/mp4v_payload.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

constexpr uint8_t kPT = 96;
constexpr FourCC kMp4v = FCC("mp4v");
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

struct Mp4vRig : Rig {
  explicit Mp4vRig(const char* fmtp) : Rig(kMp4v, FCC("vide")) {
    EXPECT_EQ(PayloadMapAddMapping(map, kPT, "MP4V-ES", 90000, 0, fmtp), 0);
  }
  RTPRssmReadyMessage Start() {
    EXPECT_EQ(Initialise(kPT), 0);
    RTPRssmReadyMessage m{};
    for (const auto& msg : S().messages)
      if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
    return m;
  }
  void Feed(const std::vector<std::vector<uint8_t>>& datagrams) {
    bool first = true;
    uint32_t anchor = 0;
    for (const auto& d : datagrams) {
      if (d.size() < 12 || (d[1] & 0x7F) != kPT) continue;
      if (first) {
        anchor = oracle::RtpTimestamp(d);
        Control(kRssmMsgFirstSequence, uint16_t(d[2] << 8 | d[3]));
        first = false;
      }
      Send(d, oracle::RtpTimestamp(d) - anchor);
    }
    Control(kRssmMsgReset, 0, 0);
  }
};

// A picture as the sample must hold it: from its picture start code on.
Bytes FromPicture(const Bytes& frame) {
  size_t at = 0;
  if (Mp4v_FindStartCode(frame.data(), frame.size(), kMp4vPicture, kMp4vPicture, &at) != kErrNone) return {};
  return Bytes(frame.begin() + long(at), frame.end());
}

Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The DecSpecificInfo of an 'esds' with single-byte sizes.
Bytes DecoderSpecificInfo(const Bytes& esds) {
  if (esds.size() < 29 || esds[24] != 0x05 || size_t(esds[25]) + 26 > esds.size()) return {};
  return Bytes(esds.begin() + 26, esds.begin() + 26 + esds[25]);
}

TEST(Mp4vReassembler, RealSendersGiveTheEncodersPictures) {
  struct Sender {
    const char* name;
    std::vector<std::string> argv;     // {PORT}, {REF}, {DIR}
    std::vector<std::string> prepare;  // run first, if any
    enum { kGstCaps, kInBand, kSdpFile } config;
  };
  const std::string source = "testsrc=size=320x240:rate=15";
  std::vector<std::string> gst = oracle::GstLaunch(
      "videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240,framerate=15/1 ! avenc_mpeg4 gop-size=10 ! "
      "tee name=t ! queue ! rtpmp4vpay pt=96 ! udpsink host=127.0.0.1 port={PORT} sync=false t. ! "
      "queue ! filesink location={REF}");
  gst[1] = "-v";  // the payloader's caps (with the configuration) in the log
  const std::vector<Sender> senders = {
      {"GStreamer rtpmp4vpay, configuration in the caps", gst, {}, Sender::kGstCaps},
      {"ffmpeg, configuration in band",
       {kFfmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, "-frames:v", "30", "-map", "0:v",
        "-c:v", "mpeg4", "-g", "10", "-f", "tee", "[f=rtp]rtp://127.0.0.1:{PORT}|[f=m4v]{REF}"},
       {},
       Sender::kInBand},
      {"ffmpeg, global header in its SDP",
       {kFfmpeg, "-hide_banner", "-loglevel", "error", "-i", "{DIR}/clip.mkv", "-map", "0:v", "-c", "copy", "-f",
        "rtp", "-sdp_file", "{DIR}/stream.sdp", "rtp://127.0.0.1:{PORT}"},
       {kFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "30", "-c:v",
        "mpeg4", "-g", "10", "-flags", "+global_header", "{DIR}/clip.mkv"},
       Sender::kSdpFile},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    if (!peers::ProgramExists(s.argv[0])) GTEST_SKIP() << s.argv[0] << " is not installed";
    lmstest::TempDir dir;
    auto fill = [&](std::vector<std::string> argv) {
      for (auto& a : argv)
        for (size_t at; (at = a.find("{DIR}")) != std::string::npos;) a.replace(at, 5, dir.path());
      return argv;
    };
    if (!s.prepare.empty()) {
      ASSERT_TRUE(peers::RunToCompletion(fill(s.prepare), dir.path() + "/prepare.log", 60000));
    }
    const std::string ref = s.prepare.empty() ? dir.path() + "/ref.m4v" : dir.path() + "/clip.mkv";
    const oracle::SenderRun run = oracle::RunSender(fill(s.argv), ref, dir.path() + "/sender.log");
    ASSERT_TRUE(run.ok) << run.log;
    Bytes fileConfig;
    const std::vector<Bytes> reference = oracle::ReadAccessUnits(ref, &fileConfig);
    ASSERT_EQ(reference.size(), 30u);

    // The format parameters the sender announces.
    std::string fmtp = "profile-level-id=1";
    Bytes config;  // the configuration the reference decoder is given
    if (s.config == Sender::kGstCaps) {
      const size_t at = run.log.find("config=(string)");
      ASSERT_NE(at, std::string::npos) << run.log;
      const size_t begin = at + 15;
      const std::string hex = run.log.substr(begin, run.log.find_first_not_of("0123456789abcdefABCDEF", begin) - begin);
      fmtp += ";config=" + hex;
      config = Hex(hex);
    } else if (s.config == Sender::kSdpFile) {
      const std::string sdp = peers::ReadText(dir.path() + "/stream.sdp");
      const size_t at = sdp.find("a=fmtp:");
      ASSERT_NE(at, std::string::npos) << sdp;
      const size_t space = sdp.find(' ', at);
      fmtp = sdp.substr(space + 1, sdp.find_first_of("\r\n", space) - space - 1);
      ASSERT_NE(fmtp.find("config="), std::string::npos) << fmtp;
      config = fileConfig;
    } else {
      config = Bytes(reference[0].begin(), reference[0].begin() + long(Mp4v_ConfigLength(reference[0].data(),
                                                                                         reference[0].size())));
    }

    Mp4vRig rig(fmtp.c_str());
    const RTPRssmReadyMessage ready = rig.Start();
    ASSERT_EQ(ready.result, 0);
    EXPECT_NE(ready.handler, 0u);
    rig.Feed(run.datagrams);
    const auto& chunks = R().chunks;
    ASSERT_EQ(chunks.size(), reference.size()) << "one sample per picture";
    for (size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const Bytes ours(chunks[i].bytes.begin(), chunks[i].bytes.end());
      EXPECT_EQ(ours, FromPicture(reference[i]));
      const bool intra = ours.size() > 4 && (ours[4] & 0xC0) == 0;
      EXPECT_EQ((chunks[i].flags & kSampleKey) != 0, intra);
      EXPECT_EQ(intra, i % 10 == 0);
      const int64_t offFrame = (chunks[i].time + 3000) % 6000 - 3000;
      EXPECT_LE(std::abs(offFrame), 90) << "90 kHz at 15 frames/s (within the sender's rounding)";
    }
    // The description: 'mp4v', 320x240, depth 24, its name, and an 'esds'
    // around the configuration up to the first picture.
    const std::string& description = chunks.back().description;
    ASSERT_GE(description.size(), 86u);
    HostImageDescription d{};
    std::memcpy(&d, description.data(), 86);
    EXPECT_EQ(d.cType, kMp4v);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_EQ(d.depth, 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.name) + 1, d.name[0]), "MPEG-4 Video");
    const Bytes esds = oracle::Extension(description, 86, FCC("esds"));
    ASSERT_EQ(esds.size(), 29 + config.size());
    EXPECT_EQ(esds[5], config.size() + 23);
    EXPECT_EQ(esds[10], config.size() + 15);
    EXPECT_EQ(DecoderSpecificInfo(esds), config);
    oracle::Decoder fromUs(AV_CODEC_ID_MPEG4, DecoderSpecificInfo(esds)), fromEncoder(AV_CODEC_ID_MPEG4, config);
    for (const auto& c : chunks) EXPECT_TRUE(fromUs.Decode(c.bytes));
    for (const Bytes& f : reference) EXPECT_TRUE(fromEncoder.Decode(f));
    fromUs.Flush();
    fromEncoder.Flush();
    EXPECT_EQ(fromUs.pictures.size(), reference.size());
    EXPECT_EQ(fromUs.pictures, fromEncoder.pictures);
    Fixed dims[2] = {};
    ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
    EXPECT_EQ(dims[0], Fixed(320 << 16));
    EXPECT_EQ(dims[1], Fixed(240 << 16));
  }
}

// A small simple-profile configuration: VOS, VO and a 176x144 VOL.
const Bytes kConfig = Hex("000001B001000001B58913000001000000012000C48D88007D0584121443");

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
const std::string kVop = Str({0x00, 0x00, 0x01, 0xB6, 0x10, 0x20, 0x30});        // an intra picture
const std::string kInterVop = Str({0x00, 0x00, 0x01, 0xB6, 0x50, 0x20, 0x30});   // a predicted one
const std::string kGov = Str({0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x07});

TEST(Mp4vReassembler, LeadingHeadersAreLeftOutAndFramesWaitForADescription) {
  // In band only: frames before the first visual object sequence are
  // dropped; the one that carries it describes the stream and keeps only
  // its picture; a group of pictures before a picture is left out too.
  Mp4vRig rig("profile-level-id=1");
  const RTPRssmReadyMessage ready = rig.Start();
  ASSERT_EQ(ready.result, 0);
  EXPECT_NE(ready.handler, 0u);
  rig.Control(kRssmMsgFirstSequence, 1);
  EXPECT_EQ(rig.Send(Pkt{1, 0, true, kInterVop, kPT}), 0);
  EXPECT_EQ(rig.Send(Pkt{2, 3000, true, kGov + kInterVop, kPT}), 0);
  EXPECT_TRUE(R().chunks.empty());
  Fixed dims[2] = {};
  EXPECT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), kErrStreamUnsupported);
  EXPECT_EQ(rig.Send(Pkt{3, 6000, false, Str(kConfig) + kGov + kVop.substr(0, 5), kPT}), 0);
  EXPECT_EQ(rig.Send(Pkt{4, 6000, true, kVop.substr(5), kPT}), 0);
  EXPECT_EQ(rig.Send(Pkt{5, 9000, true, kGov + kInterVop, kPT}), 0);
  EXPECT_EQ(rig.Send(Pkt{6, 12000, true, kInterVop, kPT}), 0);
  EXPECT_EQ(rig.Send(Pkt{7, 15000, true, std::string("\x01\x02\x03\x04\x05", 5), kPT}), 0);  // no start code
  rig.Control(kRssmMsgReset, 0, 0);
  EXPECT_EQ(rssmtest::Chunks(),
            "6000:" + kVop + " 9000:" + kInterVop + " 12000:" + kInterVop + " 15000:\x01\x02\x03\x04\x05");
  ASSERT_EQ(R().chunks.size(), 4u);
  EXPECT_TRUE(R().chunks[0].flags & kSampleKey);
  EXPECT_FALSE(R().chunks[1].flags & kSampleKey);
  EXPECT_TRUE(R().chunks[0].flags & kSampleDescriptionChanged);
  ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
  EXPECT_EQ(dims[0], Fixed(176 << 16));
  EXPECT_EQ(dims[1], Fixed(144 << 16));
  // The configuration is the packet's bytes up to its picture.
  EXPECT_EQ(Str(DecoderSpecificInfo(oracle::Extension(R().chunks[0].description, 86, FCC("esds")))),
            Str(kConfig) + kGov);
  // A second visual object sequence leaves the description as it is.
  EXPECT_FALSE(R().chunks[1].flags & kSampleDescriptionChanged);
  EXPECT_EQ(rig.SetInfo(kRssmInfoClip, dims), kErrStreamUnsupported);
  // A frame with a packet lost becomes a lost chunk; the next one is whole.
  EXPECT_EQ(rig.Send(Pkt{8, 18000, false, kVop.substr(0, 5), kPT}), 0);
  EXPECT_EQ(rig.Send(Pkt{10, 18000, true, kVop.substr(6), kPT}), 0);
  EXPECT_EQ(rig.Send(Pkt{11, 21000, true, kInterVop, kPT}), 0);
  rig.Control(kRssmMsgReset, 0, 0);
  ASSERT_EQ(R().chunks.size(), 6u);
  EXPECT_TRUE(R().chunks[4].flags & kSampleLostChunk);
  EXPECT_EQ(R().chunks[5].bytes, kInterVop);
}

TEST(Mp4vReassembler, InitializeRefusals) {
  // Configurations as "config" parameters: the picture start code ends
  // them; a layer that is not simple and rectangular, or none, fails.
  // The same layer with object type 17 (Advanced Simple).
  const std::string advanced = "000001B0F5000001B58913000001000000012008C48D88007D0584121443";
  struct Case {
    const char* name;
    const char* fmtp;
    int32_t result;
    bool described;
  };
  const std::string withPicture = "config=000001B001000001B58913000001000000012000C48D88007D0584121443000001B61020";
  const std::string spaced = "profile-level-id=1; CONFIG=000001B001000001B58913000001000000012000C48D88007D0584121443";
  const std::string adv = "config=" + advanced;
  const std::vector<Case> cases = {
      {"configuration up to a picture", withPicture.c_str(), 0, true},
      {"name in capitals after a space", spaced.c_str(), 0, true},
      {"no config: in band", "profile-level-id=1", 0, false},
      {"no format parameters: in band", nullptr, 0, false},
      {"Advanced Simple layer", adv.c_str(), kErrStreamNotImplemented, false},
      {"no layer", "config=000001B001000001B589", kErrStreamBadData, false},
      {"odd digit count", "config=000001B00", kErrStreamBadData, false},
      {"not hexadecimal", "config=00zz01B0", kErrStreamBadData, false},
      {"only a picture", "config=000001B61020", kErrStreamBadData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4vRig rig(c.fmtp);
    const RTPRssmReadyMessage ready = rig.Start();
    EXPECT_EQ(ready.result, c.result);
    EXPECT_EQ(ready.handler != 0, c.result == 0);
    Fixed dims[2] = {};
    EXPECT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), c.described ? 0 : kErrStreamUnsupported);
    if (c.described) {
      EXPECT_EQ(dims[0], Fixed(176 << 16));
      rig.Control(kRssmMsgFirstSequence, 1);
      EXPECT_EQ(rig.Send(Pkt{1, 0, true, kVop, kPT}), 0);
      ASSERT_EQ(R().chunks.size(), 1u);
      EXPECT_EQ(DecoderSpecificInfo(oracle::Extension(R().chunks[0].description, 86, FCC("esds"))), kConfig);
    }
    if (c.result != 0) {
      // Without a stream handler every frame is released.
      rig.Control(kRssmMsgFirstSequence, 1);
      rig.Send(Pkt{1, 0, true, Str(kConfig) + kVop, kPT});
      EXPECT_TRUE(R().chunks.empty());
    }
  }
  // Without a payload-map entry for the stream.
  Rig bare(kMp4v, FCC("vide"));
  ASSERT_EQ(bare.Initialise(kPT), 0);
  RTPRssmReadyMessage m{};
  for (const auto& msg : S().messages)
    if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
  EXPECT_EQ(m.result, kErrStreamState);
}

}  // namespace

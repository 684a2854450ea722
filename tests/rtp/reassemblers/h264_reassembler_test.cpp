// The H.264 reassembler over the real base: streams from real senders
// (GStreamer's rtph264pay with single NAL units, STAP-A and FU-A, ffmpeg's
// RTP muxer with and without parameter sets in its SDP) on 127.0.0.1,
// whose frames must hold exactly the NAL units of the encoder's own
// access units and decode with libavcodec to the same pictures; loss;
// Initialize's refusals; the info keys; the look-up by name; and hostile
// frames through the component.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/payload_lookup.h"
#include "core/text_encoding.h"
#include "rtp/reassemblers/h264_reassembler.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

// The GStreamer pipelines ask for this number with pt=96. Feed ignores datagrams of another
// payload type, so the two have to stay equal.
constexpr uint8_t kPT = 96;
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// Adds the payload-map entry in the constructor, so that it is there before Initialise. Passing
// withFmtp as false gives a null fmtp, which is a different case from an empty string.
struct H264Rig : Rig {
  explicit H264Rig(const std::string& fmtp, bool withFmtp = true) : Rig(kH264RssmSubType, FCC("vide")) {
    EXPECT_EQ(PayloadMapAddMapping(map, kPT, "H264", 90000, 0, withFmtp ? fmtp.c_str() : nullptr), 0);
  }
  // Returns the last ready message. If none was sent, the result is all zero and looks like
  // success, so callers should look at the handler as well.
  RTPRssmReadyMessage Ready() {
    RTPRssmReadyMessage m{};
    for (const auto& msg : S().messages)
      if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
    return m;
  }
  H264RssmCounters H264Counters() {
    H264RssmCounters c{};
    EXPECT_EQ(GetInfo(kH264RssmInfoCounters, &c), 0);
    return c;
  }
  // The values in drop are positions in datagrams, not sequence numbers, and the positions also
  // count the datagrams that are filtered out.
  void Feed(const std::vector<std::vector<uint8_t>>& datagrams, const std::vector<size_t>& drop = {}) {
    if (datagrams.empty()) return;
    // Senders start at a timestamp of their own choice, so times are passed on relative to the
    // first datagram.
    const uint32_t anchor = oracle::RtpTimestamp(datagrams[0]);
    for (size_t i = 0; i < datagrams.size(); ++i) {
      const auto& d = datagrams[i];
      // Twelve bytes is the fixed RTP header. The mask takes off the marker bit, which shares its
      // byte with the payload type.
      if (d.size() < 12 || (d[1] & 0x7F) != kPT) continue;
      if (std::find(drop.begin(), drop.end(), i) != drop.end()) continue;
      Send(d, oracle::RtpTimestamp(d) - anchor);
    }
  }
};

// The fmtp the GStreamer RTSP server announces for rtph264pay: the
// payloader's sprop-parameter-sets (the first sequence and picture
// parameter sets of the encoder's stream, in base64) and the profile.
std::string GstFmtp(const std::vector<Bytes>& accessUnits) {
  Bytes sps, pps;
  for (const Bytes& au : accessUnits)
    for (const Bytes& nal : oracle::AnnexBUnits(au)) {
      // Only the first set of each kind is kept; sets repeated at later key frames find the
      // variable filled and are passed over.
      if (!nal.empty() && (nal[0] & 0x1F) == 7 && sps.empty()) sps = nal;
      if (!nal.empty() && (nal[0] & 0x1F) == 8 && pps.empty()) pps = nal;
    }
  // The variable n goes in as the room available and comes back as the length written, so the text
  // is cut to that length afterwards.
  auto base64 = [](const Bytes& b) {
    std::string text(LMSBase64EncodedSize(uint32_t(b.size())), '\0');
    uint32_t n = uint32_t(text.size());
    LMSBase64Encode(b.data(), uint32_t(b.size()), text.data(), &n);
    return text.substr(0, n);
  };
  // Room for six hex digits and the terminator. The digits are the three bytes after the header of
  // the sequence set; with a shorter set the profile stays empty.
  char profile[7] = {};
  if (sps.size() >= 4) std::snprintf(profile, sizeof profile, "%02x%02x%02x", sps[1], sps[2], sps[3]);
  return "packetization-mode=1;sprop-parameter-sets=" + base64(sps) + "," + base64(pps) +
         ";profile-level-id=" + profile + ";level-asymmetry-allowed=1";
}

// Takes the text between the first space and the line end: "a=fmtp:96 packetization-mode=1" gives
// "packetization-mode=1". Without such a line the result is empty.
std::string SdpFmtp(const std::string& sdp) {
  const size_t at = sdp.find("a=fmtp:");
  if (at == std::string::npos) return {};
  const size_t space = sdp.find(' ', at);
  const size_t end = sdp.find_first_of("\r\n", space);
  return sdp.substr(space + 1, end - space - 1);
}

// One way of sending a stream. A sender with a prepare command sends from a clip, which then also
// serves as the reference; the others write their reference while they send.
struct Sender {
  const char* name;
  std::vector<std::string> argv;  // {PORT}, {REF}, {DIR}
  std::vector<std::string> prepare;  // run first, if any
  // Tells where the fmtp comes from: built from the reference stream, read from the SDP the sender
  // wrote, or just the mode. The last leaves the parameter sets to arrive in band.
  enum { kGstCaps, kSdpFile, kLive } fmtp;
  bool expectFragments;
  bool expectAggregates;
};

// Replaces {DIR} alone, wherever it appears; {PORT} and {REF} stay in the arguments that go on to
// RunSender.
std::vector<std::string> Fill(std::vector<std::string> argv, const std::string& dir) {
  for (auto& a : argv)
    for (size_t at; (at = a.find("{DIR}")) != std::string::npos;) a.replace(at, 5, dir);
  return argv;
}

// The tee sends the same encoded stream to the payloader and to the reference file, so both sides
// of the comparison come from one encode. Each branch has its own queue so that neither holds up
// the other.
std::string GstPipeline(const std::string& source, const std::string& encoder, const std::string& pay) {
  return "videotestsrc num-buffers=30 " + source + " ! " + encoder +
         " ! video/x-h264,stream-format=byte-stream ! tee name=t ! queue ! " + pay +
         " ! udpsink host=127.0.0.1 port={PORT} t. ! queue ! filesink location={REF}";
}

// Reads the byte right after a 12-byte header, which holds for packets without contributing
// sources or a header extension.
bool PayloadTypeSeen(const std::vector<std::vector<uint8_t>>& datagrams, uint8_t type) {
  for (const auto& d : datagrams)
    if (d.size() > 12 && (d[12] & 0x1F) == type) return true;
  return false;
}

TEST(H264Reassembler, RealSendersGiveTheEncodersAccessUnits) {
  // A key frame at least every 10 frames puts several into the 30 frames of a run, and zerolatency
  // keeps the encoder from reordering pictures.
  const std::string x264 = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10";
  // Each row is meant to bring out one packet form. Four slices per picture give the aggregating
  // payloader small units to join, while 720p at a higher bitrate makes units too large for one
  // packet.
  const std::vector<Sender> senders = {
      {"GStreamer, single NAL units",
       oracle::GstLaunch(GstPipeline("pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=15/1",
                              x264 + " bitrate=512", "rtph264pay config-interval=0 pt=96")),
       {}, Sender::kGstCaps, false, false},
      {"GStreamer, STAP-A",
       oracle::GstLaunch(GstPipeline("pattern=ball ! video/x-raw,format=I420,width=160,height=120,framerate=15/1",
                              x264 + " option-string=slices=4",
                              "rtph264pay config-interval=0 aggregate-mode=zero-latency pt=96")),
       {}, Sender::kGstCaps, false, true},
      {"GStreamer, FU-A from 720p",
       oracle::GstLaunch(GstPipeline("pattern=smpte horizontal-speed=4 ! video/x-raw,format=I420,width=1280,height=720,"
                              "framerate=15/1",
                              x264 + " bitrate=3000", "rtph264pay config-interval=0 pt=96")),
       {}, Sender::kGstCaps, true, false},
      {"ffmpeg, live: parameter sets in band only",
       {kFfmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
        "-frames:v", "30", "-map", "0:v", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "10", "-f", "tee",
        "[f=rtp]rtp://127.0.0.1:{PORT}|[f=h264]{REF}"},
       {}, Sender::kLive, true, true},
      {"ffmpeg, with its SDP",
       {kFfmpeg, "-hide_banner", "-loglevel", "error", "-i", "{DIR}/clip.mkv", "-map", "0:v", "-c", "copy", "-f",
        "rtp", "-sdp_file", "{DIR}/stream.sdp", "rtp://127.0.0.1:{PORT}"},
       {kFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
        "-frames:v", "30", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "10", "{DIR}/clip.mkv"},
       Sender::kSdpFile, true, false},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    // The skip leaves the whole test, so senders further down the table do not run either.
    if (!peers::ProgramExists(s.argv[0])) GTEST_SKIP() << s.argv[0] << " is not installed";
    lmstest::TempDir dir;
    // The reference: the encoder's byte stream (Annex B), or, for a stream
    // sent from a file, that file's access units (4-byte lengths, the
    // parameter sets only in the file's configuration and the SDP).
    const bool fromFile = !s.prepare.empty();
    const std::string ref = fromFile ? dir.path() + "/clip.mkv" : dir.path() + "/ref.h264";
    if (fromFile) {
      ASSERT_TRUE(peers::RunToCompletion(Fill(s.prepare, dir.path()), dir.path() + "/prepare.log", 60000));
    }
    const oracle::SenderRun run = oracle::RunSender(Fill(s.argv, dir.path()), ref, dir.path() + "/sender.log");
    ASSERT_TRUE(run.ok) << run.log;
    ASSERT_FALSE(run.datagrams.empty());
    // Makes sure that the sender really used the packet forms of its row. Otherwise a different
    // encoder setting could leave a form untested while everything else still passed.
    EXPECT_EQ(PayloadTypeSeen(run.datagrams, 28), s.expectFragments);
    EXPECT_EQ(PayloadTypeSeen(run.datagrams, 24), s.expectAggregates);
    Bytes fileConfig;
    const std::vector<Bytes> reference = oracle::ReadAccessUnits(ref, &fileConfig);
    // Both num-buffers and -frames:v ask for 30, with one access unit per picture.
    ASSERT_EQ(reference.size(), 30u);
    std::string fmtp = "packetization-mode=1";  // what ffmpeg announces for a live encode
    if (s.fmtp == Sender::kGstCaps) {
      fmtp = GstFmtp(reference);
    } else if (s.fmtp == Sender::kSdpFile) {
      fmtp = SdpFmtp(peers::ReadText(dir.path() + "/stream.sdp"));
      ASSERT_NE(fmtp.find("sprop-parameter-sets"), std::string::npos) << fmtp;
    }
    // Splits a reference access unit by its own framing, 4-byte lengths for a clip and start codes
    // for a byte stream, so that both compare with our samples unit by unit.
    auto referenceUnits = [&](size_t i) {
      bool ok = true;
      return fromFile ? oracle::LengthPrefixedUnits(std::string(reference[i].begin(), reference[i].end()), &ok)
                      : oracle::AnnexBUnits(reference[i]);
    };

    H264Rig rig(fmtp);
    ASSERT_EQ(rig.Initialise(kPT), 0);
    ASSERT_EQ(rig.Ready().result, 0);
    EXPECT_NE(rig.Ready().handler, 0u);
    rig.Feed(run.datagrams);
    rig.Control(kRssmMsgReset, 0, 0);  // nothing held back
    const auto& chunks = R().chunks;
    // Has to stop the test on a mismatch, because the loop uses one index for both lists and the
    // last chunk is read afterwards.
    ASSERT_EQ(chunks.size(), reference.size()) << "one sample per access unit";
    // The NAL units of every sample are those of the encoder's access unit.
    for (size_t i = 0; i < chunks.size(); ++i) {
      bool ok = false;
      const std::vector<Bytes> ours = oracle::LengthPrefixedUnits(chunks[i].bytes, &ok);
      ASSERT_TRUE(ok) << "sample " << i;
      EXPECT_EQ(ours, referenceUnits(i)) << "sample " << i;
      // One frame is 90000 / 15 = 6000 ticks. The sum gives the signed distance to the nearest
      // frame time: 11970 gives 14970 % 6000 - 3000 = -30. As only the distance counts, pictures
      // sent out of display order pass too.
      const int64_t offFrame = (chunks[i].time + 3000) % 6000 - 3000;
      EXPECT_LE(std::abs(offFrame), 90) << "90 kHz at 15 frames/s (within the sender's rounding)";
    }
    // The description: 'avc1' with the picture's size and an 'avcC' that
    // lets libavcodec decode the samples to the pictures of the stream.
    const std::string& description = chunks.back().description;
    // The fixed part is 86 bytes and is copied just below; the extensions are searched from that
    // offset on.
    ASSERT_GE(description.size(), 86u);
    HostImageDescription d{};
    std::memcpy(&d, description.data(), 86);
    EXPECT_EQ(d.cType, FCC("avc1"));
    const Bytes avcC = oracle::Extension(description, 86, FCC("avcC"));
    ASSERT_FALSE(avcC.empty());
    // Our samples are decoded with our own avcC and the reference with the configuration read from
    // its file, so a wrong record shows up as different pictures.
    oracle::Decoder fromUs(AV_CODEC_ID_H264, avcC), fromEncoder(AV_CODEC_ID_H264, fileConfig);
    for (const auto& c : chunks) EXPECT_TRUE(fromUs.Decode(c.bytes));
    for (const Bytes& au : reference) EXPECT_TRUE(fromEncoder.Decode(au));
    // A decoder can hold back its last pictures, so both are flushed before anything is counted.
    fromUs.Flush();
    fromEncoder.Flush();
    EXPECT_EQ(fromUs.pictures.size(), reference.size());
    EXPECT_EQ(fromUs.pictures, fromEncoder.pictures);
    EXPECT_EQ(d.width, fromEncoder.width());
    EXPECT_EQ(d.height, fromEncoder.height());
    Fixed dims[2] = {};
    ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
    // Dimensions are 16.16 fixed point, so the width sits in the upper half.
    EXPECT_EQ(dims[0], Fixed(fromEncoder.width() << 16));
    // With sets in the SDP the description is ready before the first packet and none is made in
    // band. A live stream makes exactly one over the whole run.
    EXPECT_EQ(rig.H264Counters().inBandDescriptions, s.fmtp == Sender::kLive ? 1u : 0u);

    if (s.expectFragments && s.fmtp == Sender::kGstCaps) {
      // A middle fragment of the first picture lost: that unit is left out,
      // the frame's other units stay, and the stream still decodes.
      size_t middle = 0;
      // Looks for a fragment with neither the start nor the end bit set. Zero can stand for "not
      // found" because a unit's start comes before its middle.
      for (size_t i = 0; i < run.datagrams.size() && middle == 0; ++i) {
        const auto& p = run.datagrams[i];
        if (p.size() > 14 && (p[12] & 0x1F) == 28 && (p[13] & 0xC0) == 0) middle = i;
      }
      ASSERT_NE(middle, 0u);
      // This rig reports through the same R(), so the comparisons with the first run's chunks have
      // to be done before this point.
      H264Rig lossy(fmtp);
      ASSERT_EQ(lossy.Initialise(kPT), 0);
      lossy.Feed(run.datagrams, {middle});
      lossy.Control(kRssmMsgReset, 0, 0);
      ASSERT_EQ(R().chunks.size(), reference.size());
      bool ok = false;
      const std::vector<Bytes> damaged = oracle::LengthPrefixedUnits(R().chunks[0].bytes, &ok);
      const std::vector<Bytes> whole = referenceUnits(0);
      // Losing one fragment costs the whole unit: the fragments that did arrive are dropped as
      // well, not written as a shorter unit.
      EXPECT_EQ(damaged.size() + 1, whole.size()) << "one unit less";
      EXPECT_GT(lossy.H264Counters().droppedFragments, 0u);
      // The results of Decode are ignored because the damaged first sample may be reported as an
      // error. What counts is the number of pictures.
      oracle::Decoder tolerant(AV_CODEC_ID_H264, avcC);
      for (const auto& c : R().chunks) tolerant.Decode(c.bytes);
      tolerant.Flush();
      EXPECT_EQ(tolerant.pictures.size(), reference.size()) << "every picture still comes out";
    }
  }
}

// Initialise returns 0 even for a format that is refused; the refusal is in the result of the
// ready message.
RTPRssmReadyMessage InitialiseWith(H264Rig& rig) {
  EXPECT_EQ(rig.Initialise(kPT), 0);
  return rig.Ready();
}

// The parameter sets of a small real stream (GStreamer's, 320x240).
constexpr const char* kSprop = "Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV,aM48gA==";

TEST(H264Reassembler, InitializeRefusalsAndInfoKeys) {
  struct Case {
    const char* name;
    std::string fmtp;
    bool withFmtp;
    int32_t result;
    bool handler;
    bool description;
  };
  // Handler and description are separate outcomes: a stream without parameter sets is accepted and
  // gets a handler, but has no picture size yet.
  const std::vector<Case> cases = {
      {"sprop gives the description", std::string("packetization-mode=1;sprop-parameter-sets=") + kSprop, true, 0, true,
       true},
      {"no parameter sets: a handler, the description comes in band", "packetization-mode=1", true, 0, true, false},
      {"no fmtp: everything in band", "", false, 0, true, false},
      {"interleaved mode", "packetization-mode=2", true, kErrStreamNotImplemented, false, false},
      {"an SEI in sprop", "sprop-parameter-sets=Z0LADdoF,BgUB", true, kErrStreamBadData, false, false},
      {"a parameter set no decompressor can read", "sprop-parameter-sets=Z0LAAA==,aM48gA==", true,
       kErrStreamNotImplemented, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Rig rig(c.fmtp, c.withFmtp);
    const RTPRssmReadyMessage ready = InitialiseWith(rig);
    EXPECT_EQ(ready.result, c.result);
    EXPECT_EQ(ready.handler != 0, c.handler);
    Fixed dims[2] = {};
    // Until there is a description the dimensions are unsupported, rather than reported as zero.
    EXPECT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), c.description ? 0 : kErrStreamUnsupported);
    if (c.description) {
      EXPECT_EQ(dims[0], Fixed(320 << 16));
      EXPECT_EQ(dims[1], Fixed(240 << 16));
    }
    // Starts at 0 so that the 1 must come from the component. The answer is the same for accepted
    // and refused streams.
    uint8_t answer = 0;
    EXPECT_EQ(StreamHasCharacteristic(rig.rssm, FCC("tsmi"), &answer), 0);
    EXPECT_EQ(answer, 1);
  }
  // Without a payload-map entry for the stream.
  Rig bare(kH264RssmSubType, FCC("vide"));
  // A plain Rig adds no map entry. Initialise still returns 0, and the missing entry shows up as
  // the result of the ready message.
  ASSERT_EQ(bare.Initialise(kPT), 0);
  RTPRssmReadyMessage m{};
  for (const auto& msg : S().messages)
    if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
  EXPECT_EQ(m.result, kErrStreamState);
}

TEST(H264Reassembler, HostileFramesAreDroppedAndTheNextFrameComes) {
  H264Rig rig(std::string("sprop-parameter-sets=") + kSprop);
  ASSERT_EQ(InitialiseWith(rig).result, 0);
  rig.Control(kRssmMsgFirstSequence, 1);
  // With the marker set by default each packet is a complete frame, so the value returned by Send
  // is the outcome of that frame.
  auto frame = [&](uint16_t seq, uint32_t ts, const std::string& payload, bool marker = true) {
    return rig.Send(Pkt{seq, ts, marker, payload, kPT});
  };
  const std::string idr = std::string("\x65\x88\x80\x40", 4);
  // The unit claims 9 bytes and 2 are left. The explicit length is needed because the payload
  // contains a zero byte, which would otherwise end the string.
  EXPECT_EQ(frame(1, 0, std::string("\x78\x00\x09\x67\x01", 5)), kErrStreamBadData) << "a STAP-A unit past its packet";
  EXPECT_EQ(frame(2, 3000, std::string("\x19\x00\x01", 3)), kErrStreamBadData) << "STAP-B";
  EXPECT_EQ(frame(3, 6000, idr), 0);
  // Three frames were sent and one chunk came out: a refused frame returns its error and leaves no
  // chunk behind.
  ASSERT_EQ(R().chunks.size(), 1u);
  EXPECT_EQ(R().chunks[0].bytes, std::string("\0\0\0\4", 4) + idr);
  // A unit that never ends: fragments of one timestamp without an end bit
  // or a marker. The base's frame cap ends it; nothing of it is handed
  // on, memory stays bounded, and the next frame is whole.
  uint16_t seq = 4;
  // These fragments have neither start nor end bit. Only the first one sent has its second byte
  // changed to 0x85, which opens the unit.
  const std::string fragment = std::string("\x7C\x05", 2) + std::string(1000, '\x33');
  for (int i = 0; i < 5000; ++i) frame(seq++, 9000, i == 0 ? std::string("\x7C\x85", 2) + fragment.substr(2) : fragment, false);
  EXPECT_LE(rig.Counters().framePackets, kRssmDefaultCaps.framePackets);
  frame(seq++, 12000, idr);
  ASSERT_EQ(R().chunks.size(), 3u) << "a lost chunk for the dropped frame, then the next frame";
  EXPECT_TRUE(R().chunks[1].flags & kSampleLostChunk);
  EXPECT_EQ(R().chunks[2].time, 12000);
  // Only the two malformed aggregates count as bad frames; the frame that ran into the cap is not
  // among them.
  EXPECT_EQ(rig.H264Counters().badFrames, 2u);
}

}  // namespace

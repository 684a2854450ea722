// The AMR reassembler over the real base: GStreamer's rtpamrpay (one frame
// a packet) and ffmpeg's RTP muxer (many frames a packet) on 127.0.0.1,
// whose samples joined must be the encoder's .amr body byte for byte, at
// the senders' times, and decode with libavcodec's amrnb to the same
// sound; the same packets with CSRCs and a header extension; crafted
// packets for the table-of-contents walk; Initialize's refusals.

#include "rtp/reassemblers/amr_reassembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/payload_lookup.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/amr_payload.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

// Runs RTP packets through the AMR reassembler and checks the samples, times and descriptions it
// delivers. AmrRig adds the mapping when built; Initialise() must follow, and Ready() then tells
// whether the mode was accepted, before packets are sent. One test captures datagrams from
// GStreamer and ffmpeg, replays them with Feed() and compares the joined samples with the
// encoder's output, both as bytes and as decoded sound. The others send crafted payloads or vary
// the mapping. The last asks a payload map alone which component serves a name.
constexpr uint8_t kPT = 96;
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kGstFmtp = "octet-align=1;crc=0;robust-sorting=0;interleaving=0";

struct AmrRig : Rig {
  // The mapping has to be in the map before Initialise(), which passes on only the payload number.
  AmrRig(const char* name, uint32_t clock, const char* fmtp, uint32_t channels = 1, uint8_t payloadType = kPT)
      : Rig(kAmrRssmSubType, FCC("soun")), pt(payloadType) {
    EXPECT_EQ(PayloadMapAddMapping(map, pt, name, clock, channels, fmtp), 0);
  }
  int32_t Initialise() { return Rig::Initialise(pt); }
  // Returns the last ready message recorded. If there was none, the zeroed record comes back, and
  // its result also reads 0; a nonzero handler is what tells acceptance apart from silence.
  RTPRssmReadyMessage Ready() {
    RTPRssmReadyMessage m{};
    for (const auto& msg : S().messages)
      if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
    return m;
  }
  // Sends the datagrams at times counted from the first one's timestamp, since a sender may start
  // anywhere. The 32-bit difference survives a wrap: from 0xFFFFFFF0 to 0x90 is 160. Datagrams
  // shorter than the 12-byte RTP header or of another payload type are left out. The list must not
  // be empty.
  void Feed(const std::vector<std::vector<uint8_t>>& datagrams) {
    const uint32_t anchor = oracle::RtpTimestamp(datagrams[0]);
    for (const auto& d : datagrams)
      if (d.size() >= 12 && (d[1] & 0x7F) == pt) Send(d, oracle::RtpTimestamp(d) - anchor);
  }
  uint8_t pt;
};

// Frames of an AMR storage body: {header byte, speech bytes}; stops at a
// frame that runs past the end.
std::vector<Bytes> StoredFrames(const Bytes& body) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < body.size()) {
    // The frame type is in bits 3 to 6 of the header byte: 0x3C gives 7, whose 31 speech bytes
    // make a frame of 32.
    const size_t n = 1 + Amr_SpeechBytes((body[at] >> 3) & 15);
    // Compared with the bytes left, which cannot go negative because at is below the size here.
    if (n > body.size() - at) break;
    out.emplace_back(body.begin() + long(at), body.begin() + long(at + n));
    at += n;
  }
  return out;
}

// Expects a packet with no CSRCs and no extension of its own, and at least 12 bytes. It inserts 20
// bytes after the fixed header: two CSRCs (8), the extension header (4) and its two words (8). The
// payload must still be found behind them.
std::vector<uint8_t> WithCsrcsAndExtension(const std::vector<uint8_t>& p) {
  std::vector<uint8_t> out(p.begin(), p.begin() + 12);
  // The low four bits are the CSRC count and 0x10 is the extension bit; the version and padding
  // bits are kept, so 0x80 becomes 0x92.
  out[0] = uint8_t((p[0] & ~0x0F) | 0x10 | 2);
  out.insert(out.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  out.insert(out.end(), {0xBE, 0xDE, 0x00, 0x02});
  out.insert(out.end(), 8, 0x5A);
  out.insert(out.end(), p.begin() + 12, p.end());
  return out;
}

// Gives the parameters after the payload number: "a=fmtp:97 octet-align=1" yields "octet-align=1".
// Without such a line the result is empty. If no line end follows, the count is huge and substr
// stops at the end of the text.
std::string SdpFmtp(const std::string& sdp) {
  const size_t at = sdp.find("a=fmtp:");
  if (at == std::string::npos) return {};
  const size_t space = sdp.find(' ', at);
  return sdp.substr(space + 1, sdp.find_first_of("\r\n", space) - space - 1);
}

TEST(AmrReassembler, RealSendersGiveTheAmrBody) {
  // 60 buffers of 160 samples at 8000 a second: 60 frames of 20 ms.
  const std::string tone =
      "audiotestsrc num-buffers=60 samplesperbuffer=160 wave=sine freq=440 ! "
      "audio/x-raw,rate=8000,channels=1 ! amrnbenc band-mode=MR122 ! ";
  lmstest::TempDir dir;
  const std::string body = dir.path() + "/tone.amrbody";
  // The ffmpeg sender's input: the encoder's body behind the file magic.
  ASSERT_TRUE(
      peers::RunToCompletion(oracle::GstLaunch(tone + "filesink location=" + body), dir.path() + "/enc.log", 60000));
  const Bytes encoded = peers::ReadBytes(body);
  ASSERT_FALSE(encoded.empty());
  {
    std::string file = "#!AMR\n";
    file.append(encoded.begin(), encoded.end());
    FILE* f = std::fopen((dir.path() + "/tone.amr").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  struct Sender {
    const char* name;
    bool gstreamer;
    std::vector<std::string> argv;
  };
  // The GStreamer pipeline splits the encoder's output with tee, so the bytes sent and the
  // reference come from the same run. ffmpeg copies the frames already in the file without
  // encoding again.
  const std::vector<Sender> senders = {
      {"GStreamer rtpamrpay", true,
       oracle::GstLaunch(tone + "tee name=t ! queue ! rtpamrpay pt=96 ! udpsink host=127.0.0.1 port={PORT} "
                                "t. ! queue ! filesink location={REF}")},
      {"ffmpeg, many frames a packet",
       false,
       {kFfmpeg, "-hide_banner", "-loglevel", "error", "-i", dir.path() + "/tone.amr", "-c", "copy", "-f", "rtp",
        "-sdp_file", "{REF}.sdp", "rtp://127.0.0.1:{PORT}"}},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    // The skip leaves the whole test, so senders later in the list are not tried either.
    if (!peers::ProgramExists(s.argv[0])) GTEST_SKIP() << s.argv[0] << " is not installed";
    // For ffmpeg this is only a stem, to which the sender adds ".sdp".
    const std::string ref = dir.path() + (s.gstreamer ? "/gst.amrbody" : "/ffmpeg");
    const oracle::SenderRun run = oracle::RunSender(s.argv, ref, dir.path() + "/sender.log");
    ASSERT_TRUE(run.ok) << run.log;
    ASSERT_FALSE(run.datagrams.empty());
    // ffmpeg sends the frames encoded at the start, so that body serves as its reference.
    const Bytes reference = s.gstreamer ? peers::ReadBytes(ref) : encoded;
    const std::string fmtp = s.gstreamer ? std::string(kGstFmtp) : SdpFmtp(peers::ReadText(ref + ".sdp"));
    ASSERT_NE(fmtp.find("octet-align=1"), std::string::npos) << fmtp;
    for (bool rewritten : {false, true}) {
      SCOPED_TRACE(rewritten ? "with CSRCs and a header extension" : "as sent");
      // The number comes from the packets themselves, the low seven bits of the second byte; the
      // bit above them is the marker.
      AmrRig rig("AMR", 8000, fmtp.c_str(), 1, uint8_t(run.datagrams[0][1] & 0x7F));
      ASSERT_EQ(rig.Initialise(), 0);
      ASSERT_EQ(rig.Ready().result, 0) << fmtp;
      if (rewritten) {
        std::vector<std::vector<uint8_t>> changed;
        for (const auto& d : run.datagrams) changed.push_back(WithCsrcsAndExtension(d));
        rig.Feed(changed);
      } else {
        rig.Feed(run.datagrams);
      }
      const auto& chunks = R().chunks;
      ASSERT_EQ(chunks.size(), run.datagrams.size()) << "one sample a packet";
      Bytes joined;
      uint64_t frames = 0;
      for (const auto& c : chunks) {
        const Bytes sample(c.bytes.begin(), c.bytes.end());
        const size_t n = StoredFrames(sample).size();
        // The time is the count of frames before this sample times 160, which also holds when one
        // packet carries many frames.
        EXPECT_EQ(c.time, int64_t(frames * 160)) << "sample at frame " << frames;
        EXPECT_EQ(c.recordVersion, 1u);
        EXPECT_EQ(c.audioInfo.flags, kSampleAudioFrameCountValid);
        EXPECT_EQ(c.audioInfo.frameCount, n * 160);
        frames += n;
        joined.insert(joined.end(), sample.begin(), sample.end());
      }
      // Every frame that was sent arrived, in order, the encoder's bytes.
      ASSERT_LE(joined.size(), reference.size());
      // Lets up to 35 frames of 32 bytes, 1120 bytes, be missing at the end. What did arrive must
      // still equal the start of the reference, and for GStreamer nothing may be missing.
      ASSERT_GE(joined.size() + 35 * 32, reference.size()) << "at most one unsent packet";
      EXPECT_TRUE(std::equal(joined.begin(), joined.end(), reference.begin())) << "the .amr body";
      if (s.gstreamer) {
        EXPECT_EQ(joined.size(), reference.size());
      }
      // AMR decoding carries state from frame to frame, so each side has its own decoder and both
      // get their frames from the first on.
      oracle::Decoder fromUs(AV_CODEC_ID_AMR_NB, {});
      oracle::Decoder fromEncoder(AV_CODEC_ID_AMR_NB, {});
      ASSERT_TRUE(fromUs.ok());
      const auto ours = StoredFrames(joined);
      const auto theirs = StoredFrames(reference);
      for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_TRUE(fromUs.Decode(ours[i])) << "frame " << i;
        fromEncoder.Decode(theirs[i]);
      }
      EXPECT_EQ(fromUs.samples, ours.size() * 160);
      EXPECT_EQ(fromUs.sound.size(), ours.size() * 160 * sizeof(float));
      EXPECT_TRUE(fromUs.sound == fromEncoder.sound) << "the same sound";
      // The description: 'samr', 12.2 frames of 32 bytes, its 'wave'.
      HostSoundDescriptionV1 d{};
      // 52 bytes of version 1 sound description and a 55-byte 'wave' atom: 8 bytes of its own
      // header and 47 of contents.
      ASSERT_EQ(chunks[0].description.size(), 52u + 55u);
      std::memcpy(&d, chunks[0].description.data(), sizeof d);
      EXPECT_EQ(d.desc.descSize, 107);
      EXPECT_EQ(d.desc.dataFormat, FCC("samr"));
      EXPECT_EQ(d.desc.version, 1);
      EXPECT_EQ(d.desc.numChannels, 1);
      EXPECT_EQ(d.desc.sampleSize, 16);
      EXPECT_EQ(d.desc.compressionID, -2);
      EXPECT_EQ(d.desc.sampleRate, 8000u << 16);
      EXPECT_EQ(d.samplesPerPacket, 160u);
      // One header byte and 31 speech bytes.
      EXPECT_EQ(d.bytesPerFrame, 32u);
      EXPECT_EQ(d.bytesPerPacket, 32u);
      EXPECT_EQ(d.bytesPerSample, 2u);
      const Bytes wave = oracle::Extension(chunks[0].description, 52, FCC("wave"));
      // Four atoms in a row, each starting with its length: 12, 10, 17 and 8, together 47 bytes.
      const Bytes expected = {0,   0,   0,   12,  'f',  'r', 'm', 'a', 's', 'a', 'm', 'r', 0,   0,   0,   10,
                              'e', 'n', 'd', 'a', 0,    0,   0,   0,   0,   17,  's', 'a', 'm', 'r', 'n', 'r',
                              'w', 'l', 1,   0,   0x80, 0,   1,   0,   0,   0,   8,   0,   0,   0,   0};
      EXPECT_EQ(wave, expected);
      AmrRssmCounters counters{};
      ASSERT_EQ(rig.GetInfo(kAmrRssmInfoCounters, &counters), 0);
      // The first frame settles the description; the packets after it reuse the same one.
      EXPECT_EQ(counters.descriptions, 1u);
      EXPECT_EQ(counters.badPackets, 0u);
    }
  }
}

// Filler speech. A different letter for each frame shows when bytes land in the wrong one.
std::string Speech(size_t n, char c) { return std::string(n, c); }

// A payload is one mode request byte, then a table of contents with one byte a frame, then the
// speech of the frames in the same order. The stored sample instead puts each table byte directly
// before its own speech, so two frames have to be interleaved again.
TEST(AmrReassembler, TableOfContentsWalk) {
  struct Case {
    const char* name;
    std::string payload;
    int32_t result;
    std::string sample;  // expected bytes (when accepted)
    uint32_t frameCount;
  };
  // The top bit of a table byte says that another follows: 0xBC is 0x3C with it set. Storing keeps
  // the bits of 0x7C, the type and Q: 0xBC becomes 0x3C, 0x83 becomes 0x00 and 0x7B becomes 0x78.
  // Each entry counts 160 samples, even type 15, which has no speech. The explicit length keeps
  // the 0x00 header byte in the string.
  const std::vector<Case> cases = {
      {"one 12.2 frame", "\xF0\x3C" + Speech(31, 'a'), 0, "\x3C" + Speech(31, 'a'), 160},
      {"two 12.2 frames", "\xF0\xBC\x3C" + Speech(31, 'a') + Speech(31, 'b'), 0,
       "\x3C" + Speech(31, 'a') + "\x3C" + Speech(31, 'b'), 320},
      {"no data (FT 15)", "\xF0\x7C", 0, "\x7C", 160},
      {"F and padding bits cleared, Q kept", "\xF0\x83\x7B" + Speech(12, 'c'), 0,
       std::string("\x00", 1) + Speech(12, 'c') + "\x78", 320},
      {"SID frame (FT 8)", "\xF0\x44" + Speech(5, 's'), 0, "\x44" + Speech(5, 's'), 160},
      {"bytes after the last frame are not part of it", "\xF0\x04" + Speech(12, 'd') + "zz", 0,
       "\x04" + Speech(12, 'd'), 160},
      {"a last frame cut short", "\xF0\xBC\x3C" + Speech(31, 'a') + Speech(20, 'b'), kErrStreamBadData, "", 0},
      {"a table of contents that never ends", "\xF0\xBC\xBC\xBC", kErrStreamBadData, "", 0},
      {"only the mode request", "\xF0", kErrStreamBadData, "", 0},
      {"frame type 9 discards the packet", "\xF0\xBC\x4C" + Speech(31, 'a') + Speech(6, 'e'), kErrStreamBadData, "", 0},
      {"frame type 14 discards the packet", "\xF0\x74", kErrStreamBadData, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so the count of bad packets starts at 0.
    AmrRig rig("AMR", 8000, "octet-align=1");
    ASSERT_EQ(rig.Initialise(), 0);
    ASSERT_EQ(rig.Ready().result, 0);
    EXPECT_EQ(rig.Send(Pkt{1, 480, true, c.payload, kPT}), c.result);
    if (c.result != 0) {
      // A packet is refused as a whole: where the first frame was complete and only the second was
      // bad, the first is not delivered either.
      EXPECT_TRUE(R().chunks.empty());
      AmrRssmCounters counters{};
      ASSERT_EQ(rig.GetInfo(kAmrRssmInfoCounters, &counters), 0);
      EXPECT_EQ(counters.badPackets, 1u);
      continue;
    }
    ASSERT_EQ(R().chunks.size(), 1u);
    EXPECT_EQ(R().chunks[0].bytes, c.sample);
    EXPECT_EQ(R().chunks[0].time, 480);
    EXPECT_EQ(R().chunks[0].audioInfo.frameCount, c.frameCount);
  }
}

TEST(AmrReassembler, DescriptionFollowsTheFirstFrameAfterReset) {
  AmrRig rig("AMR", 8000, "octet-align=1");
  ASSERT_EQ(rig.Initialise(), 0);
  // Copies no more than the description holds; fields beyond its end read 0.
  auto bytesPerFrame = [](const handlertest::Chunk& c) {
    HostSoundDescriptionV1 d{};
    std::memcpy(&d, c.description.data(), std::min(sizeof d, c.description.size()));
    return d.bytesPerFrame;
  };
  EXPECT_EQ(rig.Send(Pkt{1, 0, true, "\xF0\x04" + Speech(12, 'a'), kPT}), 0);    // 4.75: 13 bytes a frame
  // Its frame takes 32 bytes, yet the description stays at the 13 announced from the first packet.
  EXPECT_EQ(rig.Send(Pkt{2, 160, true, "\xF0\x3C" + Speech(31, 'b'), kPT}), 0);  // the same description
  // Makes the next packet's first frame settle a new description.
  EXPECT_EQ(rig.Control(kRssmMsgReset, 0, 0), 0);
  EXPECT_EQ(rig.Send(Pkt{3, 320, true, "\xF0\x7C", kPT}), 0);  // FT 15 first: 1 byte
  ASSERT_EQ(R().chunks.size(), 3u);
  EXPECT_EQ(bytesPerFrame(R().chunks[0]), 13u);
  EXPECT_EQ(R().chunks[1].descriptionID, R().chunks[0].descriptionID);
  EXPECT_EQ(bytesPerFrame(R().chunks[2]), 1u);
  EXPECT_NE(R().chunks[2].descriptionID, R().chunks[0].descriptionID);
  // The storage table gives 0 for nothing but the discarded types; the
  // description never announces 0.
  for (uint8_t ft = 0; ft < 16; ++ft) EXPECT_GT(Amr_StoredFrameSize(ft), 0u) << int(ft);
  // Type 12 is one of those without a size of their own, so the default is announced.
  EXPECT_EQ(Amr_StoredFrameSize(12), kAmrDefaultFrameSize);
}

// A refusal does not come from Initialise(), which returns 0 for every case, but as the result in
// the ready message.
TEST(AmrReassembler, InitializeRefusesModesItCannotRead) {
  struct Case {
    const char* name;
    const char* encoding;
    uint32_t clock;
    const char* fmtp;
    uint32_t channels;
    int32_t result;
  };
  // Octet alignment must be asked for in so many words, because without it the format is
  // bandwidth-efficient. Options that are present but 0 are accepted, and so is a channel count of
  // 0.
  const std::vector<Case> cases = {
      {"octet-aligned", "AMR", 8000, "octet-align=1", 1, 0},
      {"GStreamer's caps", "AMR", 8000, kGstFmtp, 1, 0},
      {"ffmpeg's fmtp, lower-case name", "amr", 8000, "octet-align=1", 0, 0},
      {"no fmtp: bandwidth-efficient", "AMR", 8000, nullptr, 1, kErrStreamNotImplemented},
      {"octet-align=0", "AMR", 8000, "octet-align=0", 1, kErrStreamNotImplemented},
      {"with CRCs", "AMR", 8000, "octet-align=1;crc=1", 1, kErrStreamNotImplemented},
      {"robust sorting", "AMR", 8000, "octet-align=1;robust-sorting=1", 1, kErrStreamNotImplemented},
      {"interleaved", "AMR", 8000, "octet-align=1;interleaving=4", 1, kErrStreamNotImplemented},
      {"two channels", "AMR", 8000, "octet-align=1", 2, kErrStreamNotImplemented},
      {"wideband", "AMR-WB", 16000, "octet-align=1", 1, kErrStreamNotImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmrRig rig(c.encoding, c.clock, c.fmtp, c.channels);
    ASSERT_EQ(rig.Initialise(), 0);
    EXPECT_EQ(rig.Ready().result, c.result);
    // A handler is present exactly when the mode was accepted.
    EXPECT_EQ(rig.Ready().handler != 0, c.result == 0);
  }
}

TEST(AmrReassembler, ThePayloadMapServesNarrowbandOnly) {
  lmstest::HostEnvironment env;
  int16_t result = -1;
  ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  // All three are mapped at 8000, so for "AMR-WB" it is the name that fails and not the clock
  // rate.
  for (const char* name : {"AMR", "amr", "AMR-WB"}) {
    SCOPED_TRACE(name);
    ComponentInstance map = 0;
    ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map), 0);
    ASSERT_EQ(PayloadMapInitialize(map, 0), 0);
    ASSERT_EQ(PayloadMapAddMapping(map, 97, name, 8000, 1, "octet-align=1"), 0);
    Component found = 0;
    const int32_t err = PayloadMapFindComponent(map, 0, 97, &found);
    if (std::string(name) == "AMR-WB") {
      EXPECT_NE(err, 0) << "no reassembler for wideband";
    } else {
      ASSERT_EQ(err, 0);
      // The subtype shows that the component found is the AMR reassembler and not just some match.
      ComponentDescription d{};
      ASSERT_EQ(HostGetComponentDescription(found, &d), 0);
      EXPECT_EQ(d.componentSubType, kAmrRssmSubType);
    }
    HostCloseComponent(map);
  }
}

}  // namespace

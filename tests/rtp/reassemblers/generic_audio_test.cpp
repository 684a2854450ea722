// The generic audio reassembler over the real base: descriptions from its
// tables and the stream's payload map, per-packet DVI4 and LPC
// descriptions, the look-ups that find it, and streams from real senders
// (GStreamer, ffmpeg) on 127.0.0.1 whose samples must equal, byte for
// byte, what the sender's encoder wrote beside the stream.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/payload_lookup.h"
#include "rtp/reassemblers/generic_audio_payload.h"
#include "tests/peers/rtp_senders.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

// The same code selects the reassembler in the rigs and picks its component out of the host's
// table in the look-up test, so both check one component.
constexpr FourCC kAudio = FCC("gaud");

// Holds the fields of a sound description that the tests compare. The zero defaults stand for
// fields a short description does not reach, and wave stays empty unless all of its 40 bytes are
// there.
struct Described {
  uint32_t size = 0;
  FourCC format = 0;
  int16_t version = 0;
  uint16_t channels = 0;
  uint16_t sampleSize = 0;
  Fixed rate = 0;
  uint32_t samplesPerPacket = 0;
  std::string wave;
};

// Reads fields by fixed byte offset, with memcpy because the offsets in a string give no
// alignment. Numbers are taken in the host's byte order, unlike the big-endian sizes inside the
// wave bytes, which are compared as text.
Described Parse(const std::string& d) {
  Described out;
  auto get = [&](size_t at, auto* v) {
    // A field that would run past the end is skipped and keeps its default, so an empty
    // description parses to all zeros instead of reading out of bounds.
    if (at + sizeof *v <= d.size()) std::memcpy(v, d.data() + at, sizeof *v);
  };
  get(0, &out.size);
  get(4, &out.format);
  get(16, &out.version);
  get(24, &out.channels);
  get(26, &out.sampleSize);
  get(32, &out.rate);
  get(36, &out.samplesPerPacket);
  // 52 + 40 = 92: the extension follows the 52 bytes in front of it, and a version 0 description
  // that ends earlier leaves wave empty.
  if (d.size() >= 92) out.wave = d.substr(52, 40);
  return out;
}

// Scans all recorded messages without stopping, so the last ready message wins. With none recorded
// the result is all zeros, and a recorded one must hold at least sizeof m bytes.
RTPRssmReadyMessage Ready() {
  RTPRssmReadyMessage m{};
  for (const auto& msg : S().messages)
    if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
  return m;
}

// Asks the stream handler itself, so that its time scale can be checked apart from the one
// announced in the ready message.
uint32_t StreamScale(ComponentInstance handler) {
  SHTimeInfo info{};
  StreamHandlerGetTimeInfo(handler, &info);
  return info.streamScale;
}

struct AudioRig : Rig {
  AudioRig() : Rig(kAudio, FCC("soun")) {}
};

// Each case has its own rig, so no mapping or message carries over. A static number wins over its
// map entry: payload 8 mapped as 16000 Hz stereo still gives 8000 Hz mono, while dynamic L16 takes
// rate and channels from the map, with 0 channels read as 1.
TEST(GenericAudio, DescriptionsFromTablesAndTheStream) {
  struct Case {
    const char* name;
    uint8_t pt;
    const char* mapName;  // null: no map entry
    // Passed to the payload map only when mapName is set; the zeros of the other rows go nowhere.
    uint32_t clock, channels;
    // The result carried by the ready message, not the one Initialise returns, which is 0 in every
    // row.
    int32_t result;
    FourCC format;
    uint32_t rate, outChannels, scale;
  };
  const std::vector<Case> cases = {
      {"PCMU", 0, nullptr, 0, 0, 0, FCC("ulaw"), 8000, 1, 8000},
      {"a static payload keeps its table values", 8, "PCMA", 16000, 2, 0, FCC("alaw"), 8000, 1, 8000},
      {"L16 stereo, static", 10, nullptr, 0, 0, 0, FCC("twos"), 44100, 2, 44100},
      {"L16 mono, static", 11, nullptr, 0, 0, 0, FCC("twos"), 44100, 1, 44100},
      {"L16 dynamic takes the stream's values", 97, "L16", 44100, 2, 0, FCC("twos"), 44100, 2, 44100},
      {"names match ignoring case", 98, "l16", 22050, 0, 0, FCC("twos"), 22050, 1, 22050},
      {"dynamic PCMU", 99, "pcmu", 8000, 1, 0, FCC("ulaw"), 8000, 1, 8000},
      {"a dynamic payload needs a name", 97, nullptr, 0, 0, kErrStreamState, 0, 0, 0, 0},
      {"no entry for the name", 97, "OPUS", 48000, 2, kErrStreamNotImplemented, 0, 0, 0, 0},
      {"no entry for the number", 3, nullptr, 0, 0, kErrStreamNotImplemented, 0, 0, 0, 0},
      {"six channels", 97, "L16", 8000, 6, kErrStreamNotImplemented, 0, 0, 0, 0},
      {"96 kHz does not fit", 97, "L16", 96000, 1, kErrStreamNotImplemented, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRig rig;
    // The mapping has to be in place before Initialise, because the ready message read right after
    // it already reflects the format found.
    if (c.mapName) {
      ASSERT_EQ(PayloadMapAddMapping(rig.map, c.pt, c.mapName, c.clock, c.channels, nullptr), 0);
    }
    ASSERT_EQ(rig.Initialise(c.pt), 0);
    const RTPRssmReadyMessage ready = Ready();
    EXPECT_EQ(ready.result, c.result);
    // Sent before the result is looked at, so that the refused cases also show that a packet
    // yields no chunk.
    rig.Send({1, 0, false, "abcd", c.pt});
    if (c.result != 0) {
      EXPECT_EQ(ready.handler, 0u);
      EXPECT_TRUE(R().chunks.empty());
      continue;
    }
    EXPECT_EQ(ready.mediaTimeScale, c.scale);
    EXPECT_EQ(StreamScale(ready.handler), c.scale);
    ASSERT_EQ(R().chunks.size(), 1u);
    EXPECT_EQ(R().chunks[0].bytes, "abcd") << "the payload itself, in place";
    const Described d = Parse(R().chunks[0].description);
    EXPECT_EQ(d.size, kSoundDescriptionBytes);
    EXPECT_EQ(d.format, c.format);
    // The rate is 16.16 fixed point. The shift is done unsigned, as 44100 << 16 is 0xAC440000 and
    // uses the top bit; the integer part ends at 65535, which is why 96000 stands among the
    // refused rates.
    EXPECT_EQ(d.rate, Fixed(c.rate << 16));
    EXPECT_EQ(d.channels, c.outChannels);
    // Starts at a value other than the expected 0, so the check passes only if the call wrote the
    // answer.
    uint8_t ordering = 9;
    EXPECT_EQ(StreamHasCharacteristic(rig.rssm, kRssmCharOrdering, &ordering), 0);
    EXPECT_EQ(ordering, 0) << "no reordering asked for";
  }
}

// DVI4 has a 4-byte block header and two samples per byte: 164 bytes give (164 - 4) * 2 = 320
// samples, 84 give 160, and a packet of 4 bytes or fewer holds none. An LPC frame is 14 bytes for
// 160 samples, so 28 bytes give 320 and 13 are dropped.
TEST(GenericAudio, PerPacketDescriptionsOfDVI4AndLPC) {
  struct Case {
    const char* name;
    uint8_t pt;
    std::vector<size_t> sizes;
    // One entry for each chunk expected out, so dropped packets have none and the length doubles
    // as the expected chunk count.
    std::vector<uint32_t> samplesPerPacket;  // per chunk
    // Counts runs of equal description IDs in chunk order: sizes 164, 164, 84 share one
    // description and then change to a second.
    size_t descriptions;
  };
  const std::vector<Case> cases = {
      {"DVI4 blocks change size", 5, {164, 164, 84}, {320, 320, 160}, 2},
      {"DVI4 packets too short are dropped", 6, {164, 4, 0, 3, 164}, {320, 320}, 1},
      {"LPC", 7, {14, 28}, {160, 320}, 2},
      {"LPC packets too short are dropped", 7, {13, 14}, {160}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRig rig;
    ASSERT_EQ(rig.Initialise(c.pt), 0);
    uint16_t seq = 1;
    // Braces evaluate left to right, so the timestamp sees seq after its increment: the first
    // packet has sequence 1 and timestamp 640, the next 2 and 960.
    for (size_t s : c.sizes) rig.Send({seq++, uint32_t(seq) * 320, false, std::string(s, '\x5A'), c.pt});
    ASSERT_EQ(R().chunks.size(), c.samplesPerPacket.size());
    std::vector<uint32_t> spp;
    std::vector<uint32_t> ids;
    for (const auto& chunk : R().chunks) {
      const Described d = Parse(chunk.description);
      EXPECT_EQ(d.size, kSoundDescriptionV1Bytes);
      EXPECT_EQ(d.version, 1);
      spp.push_back(d.samplesPerPacket);
      if (ids.empty() || ids.back() != chunk.descriptionID) ids.push_back(chunk.descriptionID);
      // The 'wave' extension: {40 'wave'} {12 'frma' format} {12 'dvi ' packet size} {8 0}.
      ASSERT_EQ(d.wave.size(), 40u);
      // 0x28 is 40, the size of the whole extension including its own 8-byte header, stored
      // big-endian.
      EXPECT_EQ(d.wave.substr(0, 8), std::string("\0\0\0\x28wave", 8));
      // Offset 28 is 8 + 12 + 8, the value of the third atom. It is a big-endian 32-bit packet
      // size, and one low byte is enough because the largest packet here is 164 bytes.
      EXPECT_EQ(d.wave.substr(28, 4), std::string("\0\0\0", 3) + char(chunk.bytes.size()));
    }
    EXPECT_EQ(spp, c.samplesPerPacket);
    EXPECT_EQ(ids.size(), c.descriptions);
  }
}

// Finds the reassembler in the host's component table after loading the library, then expects the
// look-ups by number and by name to rank that same component first.
TEST(GenericAudio, FoundByNameAndNumberFromItsPublicRecords) {
  lmstest::HostEnvironment env;
  int16_t result = -1;
  ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  Component audio = 0;
  for (int32_t i = 0; i < lmstest::Host().ComponentCount(); ++i) {
    LumaroComponentInfo info{};
    lmstest::Host().ComponentAt(i, &info);
    if (info.desc.componentType == kReassemblerType && info.desc.componentSubType == kAudio) audio = info.component;
  }
  // Without this a failed search would leave audio at 0, which is also what first returns for an
  // empty answer, and the comparisons below would agree by accident.
  ASSERT_NE(audio, 0u);
  const LMSPayloadCriteria ranking{1, {{kPayloadRankLoss, -1}}};
  // Takes over the container and disposes of it, so each look-up needs a fresh one. The ID of the
  // first matching child is the component; a null or empty container gives 0.
  auto first = [](HostAtomContainer c) {
    uint32_t id = 0;
    if (c) HostAtomFindChildByIndex(c, 0, kReassemblerType, 1, &id);
    HostDisposeAtomContainer(c);
    return id;
  };
  for (uint32_t pt : {0u, 5u, 6u, 7u, 8u, 10u, 11u, 16u, 17u}) {
    HostAtomContainer c = nullptr;
    ASSERT_EQ(LMSFindReassemblerForPayloadNumber(pt, &ranking, &c), 0);
    EXPECT_EQ(first(c), audio) << "payload " << pt;
  }
  for (const char* name : {"PCMU", "pcma", "L16", "l8", "DVI4", "LPC"}) {
    HostAtomContainer c = nullptr;
    ASSERT_EQ(LMSFindReassemblerForEncodingName(name, &ranking, &c), 0);
    EXPECT_EQ(first(c), audio) << name;
  }
  HostAtomContainer c = nullptr;
  // Finding nothing is not an error: the call still returns 0, and only the container shows that
  // there is no match.
  ASSERT_EQ(LMSFindReassemblerForPayloadNumber(96, &ranking, &c), 0);
  EXPECT_EQ(first(c), 0u) << "no reassembler claims a dynamic number";
}

// ---------------------------------------------------------------------------
// Real senders
// ---------------------------------------------------------------------------
struct Sender {
  const char* name;
  std::vector<std::string> argv;  // "{PORT}" and "{REF}" are filled in
  // Must agree with the number the command line makes the sender use, since the receive loop skips
  // packets of any other payload type.
  uint8_t pt;
  const char* mapName;  // dynamic payloads: the SDP's name, clock rate and channels
  uint32_t clock, channels;
  uint32_t bytesPerFrame;  // bytes of one sample frame (all channels)
};

// Works on its own copy of the arguments, so the table keeps its placeholders. Each loop runs
// until none is left, which handles words holding both, such as ffmpeg's tee target; the inserted
// text must not contain the placeholder itself.
std::vector<std::string> Fill(std::vector<std::string> argv, uint16_t port, const std::string& ref) {
  for (auto& a : argv) {
    for (size_t at; (at = a.find("{PORT}")) != std::string::npos;) a.replace(at, 6, std::to_string(port));
    for (size_t at; (at = a.find("{REF}")) != std::string::npos;) a.replace(at, 5, ref);
  }
  return argv;
}

// Reads the big-endian timestamp in bytes 4 to 7 of the RTP header; the packet must have at least
// 8 bytes.
uint32_t Timestamp(const std::vector<uint8_t>& p) {
  return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
}

TEST(GenericAudio, RealSendersArriveByteForByte) {
  const std::string gst = "/usr/bin/gst-launch-1.0";
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  // The tee sits after the encoder, so the file receives the very bytes the payloader gets. Each
  // branch has a queue, hence its own thread, so that neither holds up the other.
  auto gstPipe = [&](const std::string& caps, const std::string& encoder, const std::string& pay) {
    return std::vector<std::string>{gst, "-q", "audiotestsrc", "num-buffers=40", "samplesperbuffer=400", "wave=sine",
                                    "!", caps, "!", encoder, "!", "tee", "name=t", "!", "queue", "!", pay, "!",
                                    "udpsink", "host=127.0.0.1", "port={PORT}", "t.", "!", "queue", "!", "filesink",
                                    "location={REF}"};
  };
  const std::vector<Sender> senders = {
      {"GStreamer PCMU", gstPipe("audio/x-raw,rate=8000,channels=1", "mulawenc", "rtppcmupay"), 0, nullptr, 0, 0, 1},
      {"GStreamer PCMA", gstPipe("audio/x-raw,rate=8000,channels=1", "alawenc", "rtppcmapay"), 8, nullptr, 0, 0, 1},
      {"GStreamer L16 stereo, static",
       gstPipe("audio/x-raw,format=S16BE,rate=44100,channels=2", "identity", "rtpL16pay pt=10"), 10, nullptr, 0, 0,
       4},
      {"GStreamer L16 mono, dynamic",
       gstPipe("audio/x-raw,format=S16BE,rate=16000,channels=1", "identity", "rtpL16pay pt=96"), 96, "L16", 16000, 1,
       2},
      {"ffmpeg PCMU",
       {ffmpeg, "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=8000:duration=1", "-map", "0:a", "-c:a", "pcm_mulaw", "-f", "tee",
        "[f=rtp]rtp://127.0.0.1:{PORT}|[f=mulaw]{REF}"},
       0, nullptr, 0, 0, 1},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    if (!peers::ProgramExists(s.argv[0])) GTEST_SKIP() << s.argv[0] << " is not installed";
    lmstest::TempDir dir;
    const std::string ref = dir.path() + "/ref.raw";
    // Opened before the sender starts, because its port number goes into the sender's arguments.
    peers::UdpCapture capture;
    // gst-launch takes one pipeline description in separate words; the
    // payloader's properties travel in the same word as its name.
    std::vector<std::string> argv;
    for (const std::string& a : Fill(s.argv, capture.port(), ref)) {
      size_t at = 0;
      // Splits at the first space only: "rtpL16pay pt=10" becomes two words. ffmpeg's arguments go
      // through unchanged.
      if (s.argv[0] == gst && (at = a.find(' ')) != std::string::npos) {
        argv.push_back(a.substr(0, at));
        argv.push_back(a.substr(at + 1));
      } else {
        argv.push_back(a);
      }
    }
    ASSERT_TRUE(peers::RunToCompletion(argv, dir.path() + "/sender.log", 30000)) << peers::ReadText(dir.path() + "/sender.log");
    const auto datagrams = capture.Take();
    const std::vector<uint8_t> reference = peers::ReadBytes(ref);
    ASSERT_FALSE(datagrams.empty());
    ASSERT_FALSE(reference.empty());

    AudioRig rig;
    if (s.mapName) {
      ASSERT_EQ(PayloadMapAddMapping(rig.map, s.pt, s.mapName, s.clock, s.channels, nullptr), 0);
    }
    ASSERT_EQ(rig.Initialise(s.pt), 0);
    ASSERT_EQ(Ready().result, 0);
    size_t rtp = 0;
    // Senders may start at any timestamp; subtracting the first one makes the times start at 0,
    // and unsigned arithmetic keeps the difference right across a wrap.
    const uint32_t anchor = Timestamp(datagrams[0]);
    for (const auto& d : datagrams) {
      // The mask removes the marker bit. An RTCP sender report has type 200, which reads as 72
      // here and matches none of the payload numbers in the table.
      if (d.size() < 12 || (d[1] & 0x7F) != s.pt) continue;  // RTCP on the same port, if any
      ++rtp;
      rig.Send(d, Timestamp(d) - anchor);
    }
    std::string received;
    for (const auto& c : R().chunks) received += c.bytes;
    EXPECT_EQ(R().chunks.size(), rtp) << "one sample per packet";
    // Stops the test on a length mismatch, so that the memcmp below stays inside both buffers.
    ASSERT_EQ(received.size(), reference.size());
    EXPECT_TRUE(std::memcmp(received.data(), reference.data(), reference.size()) == 0) << "the samples differ";
    // Sample times advance by the samples each packet carried.
    for (size_t i = 1; i < R().chunks.size(); ++i)
      EXPECT_EQ(R().chunks[i].time - R().chunks[i - 1].time,
                int64_t(R().chunks[i - 1].bytes.size() / s.bytesPerFrame))
          << "chunk " << i;
  }
}

}  // namespace

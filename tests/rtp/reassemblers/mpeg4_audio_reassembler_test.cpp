// The MPEG-4 audio reassembler over the real base: the four real sender
// configurations (GStreamer's rtpmp4gpay and rtpmp4apay, ffmpeg's RTP
// muxer in mpeg4-generic and LATM form) on 127.0.0.1, whose samples must
// be the encoder's raw access units byte for byte, at times 1024 apart,
// and decode with libavcodec (configured from the description we built)
// to the same sound as the encoder's own units; the same packets with
// CSRCs and a header extension; interleaving, floods and units across
// packets from crafted packets; Initialize's refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/payload_lookup.h"
#include "rtp/reassemblers/mp4a_payload.h"
#include "rtp/reassemblers/mp4a_reassembler.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

constexpr uint8_t kPT = 96;
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kHbr = "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1210";

struct AudioRig : Rig {
  AudioRig(const char* name, uint32_t clock, const std::string& fmtp, bool withFmtp = true, uint8_t payloadType = kPT)
      : Rig(kMp4aRssmSubType, FCC("soun")), pt(payloadType) {
    EXPECT_EQ(PayloadMapAddMapping(map, pt, name, clock, 2, withFmtp ? fmtp.c_str() : nullptr), 0);
  }
  int32_t Initialise() { return Rig::Initialise(pt); }
  RTPRssmReadyMessage Ready() {
    RTPRssmReadyMessage m{};
    for (const auto& msg : S().messages)
      if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
    return m;
  }
  Mp4aRssmCounters AudioCounters() {
    Mp4aRssmCounters c{};
    EXPECT_EQ(GetInfo(kMp4aRssmInfoCounters, &c), 0);
    return c;
  }
  void Feed(const std::vector<std::vector<uint8_t>>& datagrams) {
    if (datagrams.empty()) return;
    const uint32_t anchor = oracle::RtpTimestamp(datagrams[0]);
    for (const auto& d : datagrams)
      if (d.size() >= 12 && (d[1] & 0x7F) == pt) Send(d, oracle::RtpTimestamp(d) - anchor);
  }
  uint8_t pt;
};

// The raw access units of an ADTS stream (headers of 7 or 9 bytes).
std::vector<Bytes> AdtsUnits(const Bytes& s) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF0) == 0xF0) {
    const size_t header = (s[at + 1] & 1) ? 7 : 9;
    const size_t length = (size_t(s[at + 3] & 3) << 11) | (size_t(s[at + 4]) << 3) | (s[at + 5] >> 5);
    if (length < header || at + length > s.size()) break;
    out.emplace_back(s.begin() + long(at + header), s.begin() + long(at + length));
    at += length;
  }
  return out;
}

// The AudioSpecificConfig inside the description's 'wave' / 'esds'.
Bytes DescribedConfig(const std::string& description) {
  const Bytes wave = oracle::Extension(description, 52, FCC("wave"));
  const Bytes esds = oracle::Extension(std::string(wave.begin(), wave.end()), 0, FCC("esds"));
  size_t at = 4;  // version and flags
  while (at + 2 <= esds.size()) {
    const uint8_t tag = esds[at++];
    size_t length = 0;
    for (int i = 0; i < 4 && at < esds.size(); ++i) {
      const uint8_t b = esds[at++];
      length = length << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (tag == 0x05) return Bytes(esds.begin() + long(at), esds.begin() + long(std::min(esds.size(), at + length)));
    if (tag == 0x03) {
      at += 3;  // ES id and flags: its children follow
    } else if (tag == 0x04) {
      at += 13;
    } else {
      at += length;
    }
  }
  return {};
}

// The AudioSpecificConfig an ADTS stream's first header describes, as the
// payloaders take it from the encoder: object type, sampling index,
// channel configuration.
Bytes ConfigOfAdts(const Bytes& s) {
  if (s.size() < 7) return {};
  const unsigned object = (s[2] >> 6) + 1, rateIndex = (s[2] >> 2) & 0xF, channels = ((s[2] & 1) << 2) | (s[3] >> 6);
  const unsigned v = object << 11 | rateIndex << 7 | channels << 3;
  return {uint8_t(v >> 8), uint8_t(v)};
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

std::string SdpFmtp(const std::string& sdp) {
  const size_t at = sdp.find("a=fmtp:");
  if (at == std::string::npos) return {};
  const size_t space = sdp.find(' ', at);
  return sdp.substr(space + 1, sdp.find_first_of("\r\n", space) - space - 1);
}

// The same packet with two CSRCs and a header extension of 3 words.
std::vector<uint8_t> WithCsrcsAndExtension(const std::vector<uint8_t>& p) {
  std::vector<uint8_t> out(p.begin(), p.begin() + 12);
  out[0] = uint8_t((p[0] & ~0x0F) | 0x10 | 2);
  out.insert(out.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  out.insert(out.end(), {0xBE, 0xDE, 0x00, 0x03});
  out.insert(out.end(), 12, 0x5A);
  out.insert(out.end(), p.begin() + 12, p.end());
  return out;
}

// The access units the packets carry, counted apart from the reassembler:
// mpeg4-generic from the AU-headers length (2-byte headers), LATM one a
// packet (both senders put one mux element in each).
size_t UnitsSent(const std::vector<std::vector<uint8_t>>& datagrams, bool latm) {
  size_t n = 0;
  for (const auto& d : datagrams)
    if (d.size() > 14) n += latm ? 1 : size_t((d[12] << 8 | d[13]) / 16);
  return n;
}

struct Sender {
  const char* name;
  const char* encoding;
  bool gstreamer;
  std::vector<std::string> argv;
};

TEST(Mpeg4AudioReassembler, RealSendersGiveTheEncodersAccessUnits) {
  const std::string tone = "audiotestsrc num-buffers=40 wave=sine freq=440 ! audio/x-raw,rate=44100,channels=2 ! "
                           "voaacenc bitrate=64000 ! tee name=t ! queue ! ";
  const std::string toFile = " ! udpsink host=127.0.0.1 port={PORT} t. ! queue ! aacparse ! "
                             "audio/mpeg,stream-format=adts ! filesink location={REF}";
  auto gst = [](const std::string& pipeline) { return oracle::GstLaunch(pipeline); };
  auto ffmpeg = [](const char* flags) {
    std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-loglevel", "error", "-i", "{REF}", "-map", "0:a",
                                     "-c", "copy"};
    if (*flags) {
      argv.push_back("-rtpflags");
      argv.push_back(flags);
    }
    for (const char* a : {"-f", "rtp", "-sdp_file", "{REF}.sdp", "rtp://127.0.0.1:{PORT}"}) argv.push_back(a);
    return argv;
  };
  const std::vector<Sender> senders = {
      {"GStreamer rtpmp4gpay, AAC-hbr", "MPEG4-GENERIC", true, gst(tone + "rtpmp4gpay pt=96" + toFile)},
      {"GStreamer rtpmp4apay, LATM", "MP4A-LATM", true, gst(tone + "rtpmp4apay pt=96" + toFile)},
      {"ffmpeg mpeg4-generic (several units a packet)", "MPEG4-GENERIC", false, ffmpeg("")},
      {"ffmpeg LATM", "MP4A-LATM", false, ffmpeg("latm")},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    if (!peers::ProgramExists(s.argv[0])) GTEST_SKIP() << s.argv[0] << " is not installed";
    lmstest::TempDir dir;
    std::string ref = dir.path() + (s.gstreamer ? "/ref.adts" : "/tone.mkv");
    if (!s.gstreamer) {
      ASSERT_TRUE(peers::RunToCompletion({kFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2", "-c:a", "aac",
                                          "-b:a", "64k", ref},
                                         dir.path() + "/encode.log", 60000));
    }
    const oracle::SenderRun run = oracle::RunSender(s.argv, ref, dir.path() + "/sender.log");
    ASSERT_TRUE(run.ok) << run.log;
    ASSERT_FALSE(run.datagrams.empty());
    // The sender's own units and configuration, and the fmtp it announced.
    std::vector<Bytes> reference;
    Bytes config;
    std::string fmtp;
    if (s.gstreamer) {
      // The fmtp the GStreamer RTSP server announces for these payloaders
      // (their caps): rtpmp4gpay's AAC-hbr with the encoder's config, and
      // rtpmp4apay's stream mux config around it.
      const Bytes adts = peers::ReadBytes(ref);
      reference = AdtsUnits(adts);
      config = ConfigOfAdts(adts);
      ASSERT_EQ(config.size(), 2u);
      const Bytes mux = {0x40, uint8_t(config[0] >> 7), uint8_t(config[0] << 1 | config[1] >> 7),
                         uint8_t(config[1] << 1)};
      fmtp = std::string(s.encoding) == "MP4A-LATM"
                 ? "cpresent=0;config=" + Hex(mux)
                 : "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=" + Hex(config) +
                       ";sizelength=13;indexlength=3;indexdeltalength=3";
    } else {
      reference = oracle::ReadAccessUnits(ref, &config);
      fmtp = SdpFmtp(peers::ReadText(ref + ".sdp"));
    }
    ASSERT_FALSE(reference.empty());
    ASSERT_FALSE(fmtp.empty());

    for (bool rewritten : {false, true}) {
      SCOPED_TRACE(rewritten ? "with CSRCs and a header extension" : "as sent");
      AudioRig rig(s.encoding, 44100, fmtp, true, uint8_t(run.datagrams[0][1] & 0x7F));  // ffmpeg sends 97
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
      // ffmpeg's muxer keeps the units of its last, unfilled packet: the
      // samples are the units that were sent, the encoder's from the first.
      ASSERT_EQ(chunks.size(), UnitsSent(run.datagrams, std::string(s.encoding) == "MP4A-LATM"))
          << "one sample per access unit";
      ASSERT_LE(chunks.size(), reference.size());
      ASSERT_GE(chunks.size() + 8, reference.size());
      if (s.gstreamer) {
        ASSERT_EQ(chunks.size(), reference.size());
      }
      reference.resize(chunks.size());
      oracle::Decoder fromUs(AV_CODEC_ID_AAC, DescribedConfig(chunks[0].description));
      oracle::Decoder fromEncoder(AV_CODEC_ID_AAC, config);
      for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(Bytes(chunks[i].bytes.begin(), chunks[i].bytes.end()), reference[i]) << "unit " << i;
        // 1024 apart; a packet's own time is the sender's, rounded to its
        // clock (ffmpeg's file times are milliseconds, 44 units here).
        EXPECT_LE(std::abs(chunks[i].time - int64_t(i) * 1024), 45) << "unit " << i;
        EXPECT_EQ(chunks[i].audioInfo.frameCount, 1024u);
        EXPECT_EQ(chunks[i].audioInfo.frameSize, reference[i].size());
        EXPECT_TRUE(fromUs.Decode(chunks[i].bytes)) << "unit " << i;
        fromEncoder.Decode(reference[i]);
      }
      fromUs.Flush();
      fromEncoder.Flush();
      EXPECT_EQ(fromUs.sampleRate(), 44100);
      EXPECT_EQ(fromUs.channels(), 2);
      EXPECT_EQ(fromUs.samples, fromEncoder.samples);
      EXPECT_TRUE(fromUs.sound == fromEncoder.sound) << "the same sound";
      // The description the host's decoder made, in host order.
      HostSoundDescriptionV1 d{};
      ASSERT_GE(chunks[0].description.size(), sizeof d);
      std::memcpy(&d, chunks[0].description.data(), sizeof d);
      EXPECT_EQ(d.desc.dataFormat, FCC("mp4a"));
      EXPECT_EQ(d.desc.version, 1);
      EXPECT_EQ(d.desc.numChannels, 2);
      EXPECT_EQ(d.desc.sampleRate, 44100u << 16);
      EXPECT_EQ(d.samplesPerPacket, 1024u);
      EXPECT_EQ(rig.AudioCounters().mode, std::string(s.encoding) == "MP4A-LATM" ? uint32_t(kMp4aModeLatm) : uint32_t(kMp4aModeAacHbr));
    }
  }
}

// ---------------------------------------------------------------------------
// Crafted packets
// ---------------------------------------------------------------------------
// mpeg4-generic AAC-hbr: {AU-headers-length}{headers}{units}; a unit's
// bytes are its number so the order shows.
std::string Hbr(const std::vector<std::pair<uint16_t, uint8_t>>& headers, char first = 'a') {
  std::string b;
  b += char((headers.size() * 16) >> 8);
  b += char(headers.size() * 16);
  for (auto [size, index] : headers) {
    const uint16_t h = uint16_t(size << 3 | index);
    b += char(h >> 8);
    b += char(h);
  }
  char c = first;
  for (auto [size, index] : headers) b += std::string(size, c++);
  return b;
}

// "time:first byte" per sample.
std::string Samples() {
  std::string out;
  for (const auto& c : R().chunks) {
    if (!out.empty()) out += ' ';
    out += std::to_string(c.time) + ":" + (c.bytes.empty() ? std::string("-") : c.bytes.substr(0, 1));
  }
  return out;
}

TEST(Mpeg4AudioReassembler, InterleavedUnitsComeOutInTimeOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> packets;  // timestamp, payload
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"regular deltas",
       {{0, Hbr({{1, 0}, {1, 1}, {1, 1}}, 'a')}, {1024, Hbr({{1, 1}, {1, 1}, {1, 1}}, 'd')}, {6144, Hbr({{1, 0}}, 'g')}},
       "0:a 1024:d 2048:b 3072:e 4096:c 5120:f 6144:g"},
      {"irregular deltas: the index is cumulative",
       {{0, Hbr({{1, 0}, {1, 0}, {1, 2}}, 'a')}, {2048, Hbr({{1, 0}}, 'd')}, {5120, Hbr({{1, 0}}, 'e')}},
       "0:a 1024:b 2048:d 4096:c 5120:e"},
      {"not interleaved: three units a packet", {{0, Hbr({{1, 0}, {1, 0}, {1, 0}}, 'a')}, {3072, Hbr({{1, 0}}, 'd')}},
       "0:a 1024:b 2048:c 3072:d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRig rig("mpeg4-generic", 44100, kHbr);
    ASSERT_EQ(rig.Initialise(), 0);
    uint16_t seq = 1;
    for (const auto& [ts, payload] : c.packets) EXPECT_EQ(rig.Send(Pkt{seq++, ts, true, payload, kPT}), 0);
    EXPECT_EQ(Samples(), c.expected);
  }
}

TEST(Mpeg4AudioReassembler, StoredUnitsAreBounded) {
  AudioRig rig("mpeg4-generic", 44100, kHbr);
  ASSERT_EQ(rig.Initialise(), 0);
  // Packets of one timestamp, each with 200 interleaved units: nothing
  // releases them, so the table fills and its earliest units go out.
  std::vector<std::pair<uint16_t, uint8_t>> headers(200, {4, 1});
  headers[0].second = 0;
  for (uint16_t seq = 1; seq <= 20; ++seq) rig.Send(Pkt{seq, 0, true, Hbr(headers), kPT});
  const Mp4aRssmCounters c = rig.AudioCounters();
  EXPECT_EQ(c.stored, 20u * 199);
  EXPECT_EQ(c.storedOverflow, 20u * 199 - kMp4aMaxStoredUnits);
  EXPECT_EQ(R().chunks.size(), 20u + c.storedOverflow);
}

TEST(Mpeg4AudioReassembler, UnitsAcrossPackets) {
  AudioRig generic("mpeg4-generic", 44100, kHbr);
  ASSERT_EQ(generic.Initialise(), 0);
  // A unit of 3000 bytes in three packets, each repeating its AU header.
  const std::string unit(3000, 'u');
  auto part = [&](size_t from, size_t n) {
    return std::string("\x00\x10", 2) + char((3000 << 3) >> 8) + char((3000 << 3) & 0xFF) + unit.substr(from, n);
  };
  generic.Send(Pkt{1, 0, false, part(0, 1200), kPT});
  generic.Send(Pkt{2, 0, false, part(1200, 1200), kPT});
  generic.Send(Pkt{3, 0, true, part(2400, 600), kPT});
  // The same with the middle part lost: dropped; the next unit is whole.
  generic.Send(Pkt{4, 1024, false, part(0, 1200), kPT});
  generic.Send(Pkt{6, 1024, true, part(2400, 600), kPT});
  generic.Send(Pkt{7, 2048, true, Hbr({{2, 0}}), kPT});
  ASSERT_EQ(R().chunks.size(), 2u);
  EXPECT_EQ(R().chunks[0].bytes, unit);
  EXPECT_EQ(R().chunks[0].time, 0);
  EXPECT_EQ(R().chunks[1].time, 2048);
  EXPECT_EQ(generic.AudioCounters().fragmentsJoined, 1u);
  EXPECT_EQ(generic.AudioCounters().fragmentsDropped, 2u) << "the unit, and its last part alone";

  AudioRig latm("MP4A-LATM", 44100, "cpresent=0;config=40002420");
  ASSERT_EQ(latm.Initialise(), 0);
  // A mux element of 600 bytes in two packets (its length 255+255+90 in
  // the first), then a unit of 2 bytes after it in the second.
  const std::string element(600, 'm');
  latm.Send(Pkt{1, 0, false, std::string("\xFF\xFF\x5A", 3) + element.substr(0, 500), kPT});
  latm.Send(Pkt{2, 0, true, element.substr(500) + "\x02zz", kPT});
  ASSERT_EQ(R().chunks.size(), 2u);
  EXPECT_EQ(R().chunks[0].bytes, element);
  EXPECT_EQ(R().chunks[1].bytes, "zz");
  EXPECT_EQ(R().chunks[1].time, 1024);
}

TEST(Mpeg4AudioReassembler, InitializeAndPacketRefusals) {
  struct Case {
    const char* name;
    const char* encoding;
    uint32_t clock;
    std::string fmtp;
    bool withFmtp;
    int32_t result;
    std::string packet;       // sent when Initialize succeeded
    int32_t packetResult;
    std::string expected;     // samples
    uint32_t frameCount;
  };
  const std::string oneUnit = Hbr({{2, 0}});
  const std::vector<Case> cases = {
      {"AAC-hbr, one header 0x0010", "mpeg4-generic", 44100, kHbr, true, 0, oneUnit, 0, "0:a", 1024},
      {"an AU-headers length of 24", "mpeg4-generic", 44100, kHbr, true, 0, std::string("\x00\x18\x00\x10\x00", 5) + "ab",
       kErrStreamBadData, "", 0},
      {"48 kHz time scale over a 24 kHz config: units 2048 apart", "mpeg4-generic", 48000,
       "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1308", true, 0, Hbr({{1, 0}, {1, 0}}), 0,
       "0:a 2048:b", 2048},
      {"no time scale: the sample rate", "mpeg4-generic", 0, kHbr, true, 0, Hbr({{1, 0}, {1, 0}}), 0, "0:a 1024:b",
       1024},
      {"no mode: every packet refused", "mpeg4-generic", 44100, "config=1210", true, 0, oneUnit, kErrStreamState, "",
       0},
      {"LATM config starting 0x80", "MP4A-LATM", 44100, "config=80002420", true, kErrParam, "", 0, "", 0},
      {"LATM with its configuration in band", "MP4A-LATM", 44100, "cpresent=1;config=40002420", true,
       kErrStreamNotImplemented, "", 0, "", 0},
      {"AAC-hbr with sizelength 6", "mpeg4-generic", 44100, "mode=AAC-hbr;sizelength=6;indexlength=3;indexdeltalength=3",
       true, kErrParam, "", 0, "", 0},
      {"no configuration: no sample rate", "mpeg4-generic", 44100, "mode=AAC-hbr;sizelength=13;indexlength=3;"
                                                                   "indexdeltalength=3",
       true, kErrParam, "", 0, "", 0},
      {"a configuration the decoder cannot read", "mpeg4-generic", 44100,
       "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=17", true, kErrParam, "", 0, "", 0},
      {"no fmtp", "mpeg4-generic", 44100, "", false, kErrStreamState, "", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRig rig(c.encoding, c.clock, c.fmtp, c.withFmtp);
    ASSERT_EQ(rig.Initialise(), 0);
    EXPECT_EQ(rig.Ready().result, c.result);
    EXPECT_EQ(rig.Ready().handler != 0, c.result == 0);
    if (c.result != 0) continue;
    EXPECT_EQ(rig.Send(Pkt{1, 0, true, c.packet, kPT}), c.packetResult);
    EXPECT_EQ(Samples(), c.expected);
    for (const auto& chunk : R().chunks) {
      EXPECT_EQ(chunk.recordVersion, 1u);
      EXPECT_EQ(chunk.flags, kSampleAudioInfo | (&chunk == &R().chunks[0] ? kSampleDescriptionChanged | kSampleTimingChanged : 0));
      EXPECT_EQ(chunk.audioInfo.flags, kSampleAudioFrameCountValid | kSampleAudioFrameSizeValid);
      EXPECT_EQ(chunk.audioInfo.frameCount, c.frameCount) << "samples per unit in the time scale";
      EXPECT_EQ(chunk.audioInfo.frameSize, chunk.bytes.size());
    }
  }
}

}  // namespace

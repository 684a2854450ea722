// The generic payload format reassembler over the real base. No sender on
// this machine speaks the format, so the packets are crafted, but the
// media they carry is real where it matters: 16-bit PCM and JPEG frames
// made by ffmpeg, in each of the three packings, must arrive byte for
// byte with the description they were announced with (turned into host
// order). Then description assembly out of order and its cap, the
// several-samples entries and their times, frames over packets with their
// extra record, the track properties, refusals and the look-up by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/payload_lookup.h"
#include "rtp/reassemblers/lumaro_reassembler.h"
#include "tests/peers/rtp_senders.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

// Used both for the payload map entry and for each packet the rig builds; the two have to agree
// for the packets to belong to the mapping.
constexpr uint8_t kPT = 96;

// The braces build the string from a list of characters, so zero bytes are kept. Only the low 16
// bits of the argument are used, which lets callers pass sizes directly.
std::string BE16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The type is appended as a C string, so it must be two characters without a zero. The length
// before it counts the data alone.
std::string TLV(const char* type, const std::string& data) { return BE16(uint32_t(data.size())) + type + data; }
std::string Padded(std::string s) {
  s.resize((s.size() + 3) & ~size_t(3), '\0');
  return s;
}
// The part common to all descriptions is 8 bytes, media type and time scale, and the TLVs follow
// without padding. Media type and scale come first so that the scale can be read from a first
// piece alone.
std::string Description(FourCC media, uint32_t scale, const std::string& tlvs) {
  return BE32(media) + BE32(scale) + tlvs;
}

// A packet's payload in the format.
struct GP {
  // The tests use 1 for one sample a packet, 2 for several samples a packet and 3 for a sample
  // spread over packets.
  uint8_t packing = 1;
  uint16_t id = 1;
  bool key = false;
  // Any other value is the section's flag byte: 0x20 marks the first piece of a description, 0x10
  // the last, 0 one in the middle, and 0x30 a description that is complete in one packet.
  int descriptionFlags = -1;  // no description section
  std::string description;
  // Kept apart from sampleTLVs so that a section can be present with no TLVs in it.
  bool sampleSection = false;
  std::string sampleTLVs;
  std::string media;
};
// Writes the parts in the fixed order of the format: 4 header bytes, description section, sample
// section, media. Both sections are padded to 4 bytes but the media is not, so its length reaches
// the reassembler unchanged.
std::string Payload(const GP& g) {
  std::string b;
  // For example, a description, the key bit and packing 1 give 1 | 2 | 4 = 7.
  b += char((g.descriptionFlags >= 0 ? 1 : 0) | (g.key ? 2 : 0) | (g.packing << 2));
  b += char(g.sampleSection ? 0x80 : 0);
  b += BE16(g.id | 0x8000u);  // the top bit is not part of the ID
  if (g.descriptionFlags >= 0)
    b += Padded(std::string(1, char(g.descriptionFlags)) + '\0' + BE16(uint32_t(g.description.size() + 4)) +
                g.description);
  if (g.sampleSection) b += Padded(std::string(2, '\0') + BE16(uint32_t(g.sampleTLVs.size() + 4)) + g.sampleTLVs);
  return b + g.media;
}
// A sample entry of a several-samples packet.
std::string Entry(const std::string& data, uint32_t offset, bool key = false) {
  // The size is that of the data without header and padding. The zero byte is appended as a
  // character, since a string literal would end at it.
  return Padded(std::string(1, char(key ? 0x80 : 0)) + '\0' + BE16(uint32_t(data.size())) + BE32(offset) + data);
}

// Big-endian sample descriptions as files and servers hold them.
std::string SoundDescription(const char* format, uint16_t channels, uint16_t bits, uint32_t rate) {
  // The fields add up to the 36 bytes written at the front. The rate is a 16.16 number, so 44100
  // becomes 44100 << 16, which still fits in 32 unsigned bits.
  return BE32(36) + format + std::string(6, '\0') + BE16(0) + BE16(0) + BE16(0) + BE32(0) + BE16(channels) +
         BE16(bits) + BE16(0) + BE16(0) + BE32(rate << 16);
}
std::string ImageDescription(const char* format, uint16_t width, uint16_t height) {
  // The name is a fixed field of 32 bytes that starts with its own length, here 4. Replacing four
  // bytes with four keeps the field at 32 and so the whole description at 86.
  std::string name(32, '\0');
  name[0] = 4;
  name.replace(1, 4, "JPEG");
  return BE32(86) + format + std::string(6, '\0') + BE16(0) + BE16(0) + BE16(0) + BE32(0) + BE32(0) + BE32(512) +
         BE16(width) + BE16(height) + BE32(72 << 16) + BE32(72 << 16) + BE32(0) + BE16(1) + name + BE16(24) +
         BE16(0xFFFF);
}

struct LumaroRig : Rig {
  explicit LumaroRig(FourCC handlerMedia = FCC("soun"), const char* fmtp = nullptr)
      : Rig(kLumaroRssmSubType, handlerMedia) {
    // The mapping must be in place before Initialise is called with its payload type. A null fmtp
    // stands for a stream without format parameters.
    EXPECT_EQ(PayloadMapAddMapping(map, kPT, "X-LUMARO", 90000, 0, fmtp), 0);
    EXPECT_EQ(Initialise(kPT), 0);
  }
  // As the receive stream does before the first packet: the description's
  // time scale becomes the wrap tracker's base.
  int32_t TimeScaleFrom(const std::string& payload) {
    // The packet exists only for this query: it is built, asked about and freed here, and is never
    // sent. A test must therefore still send the description in a real packet.
    MsgBlock* b = rssmtest::BlockOf(rssmtest::RtpBytes(Pkt{1, 0, false, payload, kPT}), 0);
    RTPRssmTimeScaleRequest q{b, 0};
    const int32_t r = Control(kRssmMsgMediaTimeScale, reinterpret_cast<uintptr_t>(&q), sizeof q);
    MsgBlock_FreeChain(b);
    // Stored even when the request fails, in which case it holds whatever the request left there;
    // callers check the result first.
    scale = q.timeScale;
    return r;
  }
  // The marker is set by default, so each packet ends its sample unless a test says otherwise.
  int32_t Send(uint16_t seq, uint32_t ts, const GP& g, bool marker = true) {
    return Rig::Send(Pkt{seq, ts, marker, Payload(g), kPT});
  }
  LumaroRssmCounters LumaroCounters() {
    LumaroRssmCounters c{};
    EXPECT_EQ(GetInfo(kLumaroRssmInfoCounters, &c), 0);
    return c;
  }
  uint32_t scale = 0;
};

// Reads the format from bytes 4 to 7 of a description already in host order, so the result can be
// compared with an FCC value directly. A description under 8 bytes gives 0.
uint32_t Described(const std::string& description) {
  uint32_t format = 0;
  if (description.size() >= 8) std::memcpy(&format, description.data() + 4, 4);
  return format;
}

// R() is a record shared by the tests, not a member of the rig, so this joins whatever has been
// delivered to it since it was last cleared, in order of delivery.
std::string Joined() {
  std::string all;
  for (const auto& c : R().chunks) all += c.bytes;
  return all;
}

// Real media made by ffmpeg: 16-bit big-endian PCM, and JPEG frames.
struct Media {
  std::string pcm;
  std::vector<std::string> jpegs;
};
const Media& RealMedia() {
  // The static local makes ffmpeg run once per process, however many tests ask for the media.
  // Without ffmpeg the result stays empty, and the caller skips its test on that.
  static const Media m = [] {
    Media out;
    lmstest::TempDir dir;
    const std::string ffmpeg = "/usr/bin/ffmpeg";
    if (!peers::ProgramExists(ffmpeg)) return out;
    peers::RunToCompletion({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=0.2", "-ac", "2", "-f", "s16be",
                            dir.path() + "/tone.raw"},
                           dir.path() + "/a.log", 60000);
    peers::RunToCompletion({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=160x120:rate=5", "-frames:v", "3", "-c:v", "mjpeg", "-f", "image2pipe",
                            dir.path() + "/frames.mjpeg"},
                           dir.path() + "/v.log", 60000);
    // The output is copied into strings before the lambda returns, because dir goes out of scope
    // there.
    const std::vector<uint8_t> pcm = peers::ReadBytes(dir.path() + "/tone.raw");
    out.pcm.assign(pcm.begin(), pcm.end());
    // Frames end at their end-of-image marker (0xFF inside entropy data is
    // always followed by 0, so the marker is unambiguous).
    const std::vector<uint8_t> v = peers::ReadBytes(dir.path() + "/frames.mjpeg");
    size_t start = 0;
    for (size_t i = 0; i + 1 < v.size(); ++i)
      if (v[i] == 0xFF && v[i + 1] == 0xD9) {
        // The end is i + 2 so that the marker belongs to the frame it closes. The next frame
        // starts right behind it, and bytes after the last marker are not kept.
        out.jpegs.emplace_back(v.begin() + long(start), v.begin() + long(i + 2));
        start = i + 2;
      }
    return out;
  }();
  return m;
}

TEST(LumaroReassembler, RealMediaInEachPacking) {
  const Media& media = RealMedia();
  // Checks the count as well as the presence, since the loops below index exactly three frames.
  if (media.pcm.empty() || media.jpegs.size() != 3) GTEST_SKIP() << "ffmpeg made no media";
  const std::string sound = Description(FCC("soun"), 44100, TLV("sd", SoundDescription("twos", 2, 16, 44100)));
  // Turns byte positions into RTP timestamps: the time scale equals the sample rate, so 800 bytes
  // are 200 units.
  constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo
  {
    SCOPED_TRACE("sound, one sample a packet, with a duration");
    LumaroRig rig;
    GP first{1, 1, true, 0x30, sound, false, "", ""};
    ASSERT_EQ(rig.TimeScaleFrom(Payload(first)), 0);
    EXPECT_EQ(rig.scale, 44100u);
    uint16_t seq = 1;
    // Only the packet at offset 0 carries the description; the rest refer to it by ID. Each packet
    // announces a duration of 200 whatever its size, so a shorter last piece must report 200 too:
    // the value comes from the TLV, not from the byte count.
    for (size_t at = 0; at < media.pcm.size(); at += 800) {
      GP g{1, 1, true, at == 0 ? 0x30 : -1, at == 0 ? sound : "", true, TLV("du", BE32(200)),
           media.pcm.substr(at, 800)};
      EXPECT_EQ(rig.Send(seq++, uint32_t(at / kFrameBytes), g), 0);
    }
    EXPECT_EQ(Joined(), media.pcm);
    for (const auto& c : R().chunks) {
      EXPECT_EQ(c.flags & kSampleKey, kSampleKey);
      ASSERT_TRUE(c.hasExtra);
      EXPECT_EQ(c.extra.secondTime - c.extra.firstTime, 200);
      EXPECT_EQ(c.extra.rate, kFixed1);
    }
    // The second packet starts at byte 800, which is 800 / 4 = 200.
    EXPECT_EQ(R().chunks[1].time, 200);
  }
  {
    SCOPED_TRACE("sound, several samples a packet");
    LumaroRig rig;
    GP first{2, 1, false, 0x30, sound, false, "", ""};
    ASSERT_EQ(rig.TimeScaleFrom(Payload(first)), 0);
    uint16_t seq = 1;
    constexpr size_t kEntry = 400, kPerPacket = 4;  // 100 frames each
    for (size_t at = 0; at < media.pcm.size(); at += kEntry * kPerPacket) {
      std::string entries;
      size_t bytes = 0;
      // The second condition ends the packet early when the PCM runs out, so the last packet may
      // hold fewer than four entries and its last entry fewer than 400 bytes.
      for (size_t e = 0; e < kPerPacket && at + e * kEntry < media.pcm.size(); ++e) {
        const std::string data = media.pcm.substr(at + e * kEntry, kEntry);
        entries += Entry(data, uint32_t(e * 100));
        bytes += data.size();
      }
      // The packet's duration is the sum over its entries, 1600 / 4 = 400 for a full one. The last
      // entry has no successor to measure against and takes its duration from this total.
      GP g{2, 1, false, at == 0 ? 0x30 : -1, at == 0 ? sound : "", true,
           TLV("du", BE32(uint32_t(bytes / kFrameBytes))), entries};
      EXPECT_EQ(rig.Send(seq++, uint32_t(at / kFrameBytes), g), 0);
    }
    EXPECT_EQ(Joined(), media.pcm);
    for (size_t i = 0; i < R().chunks.size(); ++i) {
      // Each time is the packet's timestamp plus the entry's offset: chunk 6 is entry 2 of the
      // second packet, 400 + 200 = 600.
      EXPECT_EQ(R().chunks[i].time, int64_t(i) * 100);
      // A short last entry shows whether the total is used properly: 80 bytes would have to last
      // 20, not 100.
      EXPECT_EQ(R().chunks[i].extra.secondTime - R().chunks[i].extra.firstTime,
                int64_t(R().chunks[i].bytes.size() / kFrameBytes));
    }
    // The description, in host order.
    HostSoundDescription d{};
    std::memcpy(&d, R().chunks[0].description.data(), sizeof d);
    EXPECT_EQ(d.descSize, 36);
    EXPECT_EQ(d.dataFormat, FCC("twos"));
    EXPECT_EQ(d.numChannels, 2);
    EXPECT_EQ(d.sampleSize, 16);
    EXPECT_EQ(d.sampleRate, 44100u << 16);
  }
  {
    SCOPED_TRACE("JPEG frames, one over several packets");
    LumaroRig rig(FCC("vide"));
    // Width and height travel as 16.16 numbers beside the sample description, and are read back at
    // the end of this block.
    const std::string video = Description(FCC("vide"), 90000,
                                          TLV("sd", ImageDescription("jpeg", 160, 120)) + TLV("tw", BE32(160 << 16)) +
                                              TLV("th", BE32(120 << 16)));
    GP first{3, 1, false, 0x30, video, false, "", ""};
    ASSERT_EQ(rig.TimeScaleFrom(Payload(first)), 0);
    // Tells the reassembler where the sequence starts before anything is sent; it has to match the
    // initial value of seq.
    rig.Control(kRssmMsgFirstSequence, 1);
    uint16_t seq = 1;
    for (size_t f = 0; f < media.jpegs.size(); ++f) {
      const std::string& jpeg = media.jpegs[f];
      // A frame is cut every 1000 bytes. Its packets share one timestamp and only the last has the
      // marker, which is what ends the sample. Frames are 90000 / 5 = 18000 units apart.
      for (size_t at = 0; at < jpeg.size(); at += 1000) {
        const bool last = at + 1000 >= jpeg.size();
        GP g{3, 1, true, seq == 1 ? 0x30 : -1, seq == 1 ? video : "", false, "", jpeg.substr(at, 1000)};
        rig.Send(seq++, uint32_t(f * 18000), g, last);
      }
    }
    ASSERT_EQ(R().chunks.size(), 3u);
    for (size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(R().chunks[f].bytes, media.jpegs[f]);
      EXPECT_EQ(R().chunks[f].time, int64_t(f) * 18000);
      EXPECT_EQ(R().chunks[f].flags & kSampleKey, kSampleKey);
    }
    HostImageDescription d{};
    // Copies the 86 bytes the description states as its size instead of sizeof d, which need not
    // be the same.
    std::memcpy(&d, R().chunks[0].description.data(), 86);
    EXPECT_EQ(d.idSize, 86);
    EXPECT_EQ(d.cType, FCC("jpeg"));
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.height, 120);
    EXPECT_EQ(d.spatialQuality, 512u);
    EXPECT_EQ(d.depth, 24);
    Fixed dims[2] = {};
    ASSERT_EQ(rig.GetInfo(FCC("odim"), dims), 0);
    EXPECT_EQ(dims[0], Fixed(160 << 16));
    EXPECT_EQ(dims[1], Fixed(120 << 16));
  }
}

// A description of 'soun' in three pieces; each piece's packet also
// carries one sample of its own.
std::vector<GP> ThreePieces(uint16_t id = 1) {
  // The description is 8 + 4 + 36 = 48 bytes, cut into pieces of 16. The first cut falls inside
  // the sound description, so no piece can be understood alone except for the media type and time
  // scale at the front.
  const std::string d = Description(FCC("soun"), 8000, TLV("sd", SoundDescription("ulaw", 1, 8, 8000)));
  const size_t third = d.size() / 3;
  return {GP{1, id, false, 0x20, d.substr(0, third), false, "", "A"},
          GP{1, id, false, 0x00, d.substr(third, third), false, "", "B"},
          GP{1, id, false, 0x10, d.substr(2 * third), false, "", "C"}};
}

TEST(LumaroReassembler, DescriptionAssembly) {
  {
    SCOPED_TRACE("pieces 1, 3, 2: installed when 2 comes, the samples in sequence order");
    LumaroRig rig;
    const auto p = ThreePieces();
    ASSERT_EQ(rig.TimeScaleFrom(Payload(p[0])), 0);
    rig.Send(10, 0, p[0]);
    // The last piece comes while number 11 is missing. Neither the description nor any sample may
    // come out yet, since A and C both depend on it.
    rig.Send(12, 200, p[2]);
    EXPECT_TRUE(R().chunks.empty());
    EXPECT_EQ(rig.LumaroCounters().descriptions, 0u);
    // The middle piece completes the description, and all three samples held so far are released
    // with their own timestamps.
    rig.Send(11, 100, p[1]);
    EXPECT_EQ(rig.LumaroCounters().descriptions, 1u);
    EXPECT_EQ(Joined(), "ABC");
    ASSERT_EQ(R().chunks.size(), 3u);
    EXPECT_EQ(R().chunks[1].time, 100);
    EXPECT_EQ(Described(R().chunks[0].description), FCC("ulaw"));
    // No description section: the ID alone must select the description installed above.
    rig.Send(13, 300, GP{1, 1, false, -1, "", false, "", "D"});
    EXPECT_EQ(Joined(), "ABCD");
  }
  {
    SCOPED_TRACE("the middle piece lost, then a packet without a section: all dropped");
    LumaroRig rig;
    const auto p = ThreePieces();
    rig.Send(10, 0, p[0]);
    rig.Send(12, 200, p[2]);
    // A packet without a section shows that the description is over although a piece is missing,
    // so the collection is given up and x is not delivered either, having no description to go
    // with.
    rig.Send(13, 300, GP{1, 1, false, -1, "", false, "", "x"});
    EXPECT_EQ(rig.LumaroCounters().droppedPackets, 1u);
    EXPECT_TRUE(R().chunks.empty());
    const auto again = ThreePieces();
    // The same ID can be announced again after the failure, and a new first piece must start
    // clean, with nothing left from the abandoned one.
    rig.Send(14, 400, again[0]);
    rig.Send(15, 500, again[1]);
    rig.Send(16, 600, again[2]);
    EXPECT_EQ(Joined(), "ABC");
  }
  {
    SCOPED_TRACE("a description that never ends: the collection is bounded");
    LumaroRig rig;
    // Taken after the rig is built, so that only blocks held for the packets count against the
    // limit.
    const uint32_t pool = handlertest::PoolInUse();
    uint32_t most = 0;
    // One first piece followed by middle pieces without end, in perfect sequence, so that no loss
    // can stop the collection and only the cap can.
    for (uint16_t seq = 1; seq <= 1000; ++seq) {
      rig.Send(seq, seq * 10, GP{1, 7, false, seq == 1 ? 0x20 : 0, std::string(100, 'd'), false, "", "m"});
      // Measured after every packet to catch the peak; a reading at the end could fall just after
      // the queue was emptied.
      most = std::max(most, handlertest::PoolInUse() - pool);
    }
    EXPECT_GE(rig.LumaroCounters().queueOverflows, 15u);
    // The limit allows two pool blocks for each packet the cap admits.
    EXPECT_LE(most, 2 * kLumaroMaxDescriptionPackets) << "blocks held stay under the cap";
    EXPECT_TRUE(R().chunks.empty());
  }
}

TEST(LumaroReassembler, SeveralSamplesAPacket) {
  const std::string sound = Description(FCC("soun"), 8000, TLV("sd", SoundDescription("ulaw", 1, 8, 8000)));
  struct Case {
    const char* name;
    uint32_t ts;
    std::string tlvs;
    std::string entries;
    int32_t result;
    // The duration is the distance between the two times of the extra record, or "-" when the
    // sample has none.
    std::string expected;  // "time:bytes:duration" per sample
  };
  // A sample lasts until the next one starts, and the last until the packet's duration ends:
  // offsets 0, 100 and 250 with 300 in all give 100, 150 and 50. With offset 400 in a packet of
  // 100 the difference would be negative, so it is held at 0. In the wrap case 0xFFFFFF00 is 256
  // before the first packet's time of 0, and adding 0x200 gives 256.
  const std::vector<Case> cases = {
      {"entries of 3 and 8 bytes", 1000, "", Entry("abc", 0) + Entry("defghijk", 5), 0, "1000:abc:- 1005:defghijk:-"},
      {"durations from the next sample and the packet", 1000, TLV("du", BE32(300)),
       Entry("a", 0) + Entry("b", 100) + Entry("c", 250), 0, "1000:a:100 1100:b:150 1250:c:50"},
      {"offsets past the packet's duration: the last lasts 0", 1000, TLV("du", BE32(100)),
       Entry("a", 0) + Entry("b", 400), 0, "1000:a:400 1400:b:0"},
      {"a truncated last entry: the ones before it arrive", 1000, "",
       Entry("abc", 0) + std::string("\0\0\0\x09\0\0\0\x05xy", 10), kErrStreamBadData, "1000:abc:-"},
      {"an entry header cut short", 1000, "", std::string("\0\0\0", 3), kErrStreamBadData, ""},
      {"an offset that passes the wrap: 64-bit times", 0xFFFFFF00u, "", Entry("a", 0) + Entry("b", 0x200), 0,
       "-256:a:- 256:b:-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumaroRig rig;
    ASSERT_EQ(rig.TimeScaleFrom(Payload(GP{2, 1, false, 0x30, sound, false, "", ""})), 0);
    // Besides installing the description, this packet at timestamp 0 sets the point from which the
    // wrapped timestamp in the last case counts as -256.
    rig.Send(1, 0, GP{1, 1, false, 0x30, sound, false, "", "z"});  // the description first
    // Drops the sample "z" so that only samples of the packet under test are compared.
    R().chunks.clear();
    // The sample section is written only when the case has TLVs; without one the samples must
    // arrive with no extra record at all.
    GP g{2, 1, false, -1, "", !c.tlvs.empty(), c.tlvs, c.entries};
    EXPECT_EQ(rig.Send(2, c.ts, g), c.result);
    std::string got;
    for (const auto& chunk : R().chunks) {
      if (!got.empty()) got += ' ';
      got += std::to_string(chunk.time) + ":" + chunk.bytes + ":" +
             (chunk.hasExtra ? std::to_string(chunk.extra.secondTime - chunk.extra.firstTime) : "-");
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(LumaroReassembler, FrameOverPacketsTakesTheLastExtraRecord) {
  LumaroRig rig(FCC("vide"));
  const std::string video = Description(FCC("vide"), 90000, TLV("sd", ImageDescription("jpeg", 16, 16)));
  ASSERT_EQ(rig.TimeScaleFrom(Payload(GP{3, 1, false, 0x30, video, false, "", ""})), 0);
  rig.Control(kRssmMsgFirstSequence, 1);
  // The first packet announces a duration of 100, which must be replaced by what the last packet
  // brings, not added to it.
  rig.Send(1, 9000, GP{3, 1, false, 0x30, video, true, TLV("du", BE32(100)), "one "}, false);
  rig.Send(2, 9000, GP{3, 1, false, -1, "", false, "", "two "}, false);
  // Only this packet has the key bit, yet the whole frame must come out as a key sample.
  rig.Send(3, 9000, GP{3, 1, true, -1, "", true, TLV("du", BE32(300)) + TLV("po", BE32(5)), "three"}, true);
  ASSERT_EQ(R().chunks.size(), 1u);
  EXPECT_EQ(R().chunks[0].bytes, "one two three") << "each packet's own payload header left out";
  EXPECT_EQ(R().chunks[0].time, 9000);
  EXPECT_EQ(R().chunks[0].flags & kSampleKey, kSampleKey);
  ASSERT_TRUE(R().chunks[0].hasExtra);
  // The display offset of 5 becomes the first time, and the duration of 300 is counted from there,
  // which gives 305.
  EXPECT_EQ(R().chunks[0].extra.firstTime, 5);
  EXPECT_EQ(R().chunks[0].extra.secondTime, 305);
}


TEST(LumaroReassembler, TrackProperties) {
  // The answers differ in word size by key, so a case fills either wide or narrow and leaves the
  // other empty; with an error both stay empty.
  struct Case {
    const char* name;
    std::string tlvs;
    uint32_t key;
    int32_t result;
    std::vector<uint32_t> wide;     // an answer of 32-bit words
    std::vector<uint16_t> narrow;   // or of 16-bit words
  };
  // Sizes need both width and height, so one alone counts as absent. Volumes are given as left,
  // then right: volume 128 with balance 64 leaves the right at 128 and halves the left to 64. A
  // graphics mode without an "oc" is answered with the default colour 32768 three times. In the
  // last case "lm" claims 400 bytes inside 8, and the "ly" behind it must still be applied.
  const std::vector<Case> cases = {
      {"only a width", TLV("tw", BE32(160 << 16)), FCC("odim"), kErrLumaroPropertyAbsent, {}, {}},
      {"width and height", TLV("tw", BE32(160 << 16)) + TLV("th", BE32(120 << 16)), FCC("odim"), 0,
       {160 << 16, 120 << 16}, {}},
      {"volume and balance: half to the right, the left at half", TLV("vo", BE16(128)) + TLV("sb", BE16(64)),
       FCC("ovol"), 0, {}, {64, 128}},
      {"the volume alone", TLV("vo", BE16(200)), FCC("ovol"), 0, {}, {200, 200}},
      {"a translation", TLV("tr", BE16(5) + BE16(0xFFFE)), FCC("omat"), 0,
       {0x10000, 0, 0, 0, 0x10000, 0, uint32_t(-2 * 65536), 5 * 65536, 0x40000000}, {}},
      {"a matrix, turned into host order", TLV("mx", BE32(0x20000) + std::string(28, '\0') + BE32(0x40000000)),
       FCC("omat"), 0, {0x20000, 0, 0, 0, 0, 0, 0, 0, 0x40000000}, {}},
      {"no matrix", "", FCC("omat"), kErrLumaroPropertyAbsent, {}, {}},
      {"a graphics mode", TLV("gm", BE32(0x24)), FCC("ogrm"), 0, {}, {0x24, 32768, 32768, 32768}},
      {"no graphics mode", "", FCC("ogrm"), kErrLumaroPropertyAbsent, {}, {}},
      {"a layer", TLV("ly", BE16(3)), FCC("olyr"), 0, {}, {3}},
      {"a track ID", TLV("ti", BE32(0x12345)), FCC("otid"), 0, {0x12345}, {}},
      {"track flags", TLV("tf", BE32(7)), FCC("otfl"), 0, {7}, {}},
      {"a wrong length stops there, what came before stays", TLV("ly", BE16(3)) + TLV("ti", BE16(1)), FCC("olyr"), 0,
       {}, {3}},
      {"user data whose size lies is not handed on", TLV("lm", BE32(400) + "udta") + TLV("ly", BE16(4)), FCC("olyr"),
       0, {}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumaroRig rig;
    const std::string d = Description(FCC("soun"), 8000, TLV("sd", SoundDescription("ulaw", 1, 8, 8000)) + c.tlvs);
    // The result is not checked here, because some of the descriptions hold a TLV with a wrong
    // length.
    rig.Send(1, 0, GP{1, 1, false, 0x30, d, false, "", "z"});
    // Nine words hold the largest answer, the matrix. As 32-bit words the buffer is also aligned
    // for the 16-bit reads below.
    uint32_t answer[9] = {};
    EXPECT_EQ(rig.GetInfo(c.key, answer), c.result);
    if (c.result == 0 && !c.wide.empty()) {
      EXPECT_EQ(std::vector<uint32_t>(answer, answer + c.wide.size()), c.wide);
    }
    if (c.result == 0 && !c.narrow.empty()) {
      const auto* w = reinterpret_cast<const uint16_t*>(answer);
      EXPECT_EQ(std::vector<uint16_t>(w, w + c.narrow.size()), c.narrow);
    }
    EXPECT_EQ(rig.LumaroCounters().descriptions, 1u) << "the ID and time scale are taken even after an error";
  }
}

TEST(LumaroReassembler, RefusedDescriptions) {
  const std::string soundSd = TLV("sd", SoundDescription("ulaw", 1, 8, 8000));
  // The second description comes under ID 2, so it is taken as a new one and not as a repeat of
  // the first.
  struct Case {
    const char* name;
    FourCC handler;
    std::string first;   // the first description (or empty)
    std::string second;  // then this one, with another ID
    int32_t result;
    bool handler2;       // a handler exists at the end
  };
  std::string big = SoundDescription("ulaw", 1, 8, 8000);
  // Overwrites only the size field, so the description claims 200 bytes while its TLV still holds
  // 36.
  big.replace(0, 4, BE32(200));
  const std::vector<Case> cases = {
      {"an 'sd' claiming 200 bytes in 36", FCC("soun"), "", Description(FCC("soun"), 8000, TLV("sd", big)),
       kErrStreamBadData, false},
      {"a time scale of 0", FCC("soun"), "", Description(FCC("soun"), 0, soundSd), kErrStreamBadData, false},
      {"another media type once the handler exists", FCC("soun"), Description(FCC("soun"), 8000, soundSd),
       Description(FCC("vide"), 90000, TLV("sd", ImageDescription("jpeg", 16, 16))), kErrStreamBadData, true},
      {"a text description of another format", FCC("text"), "",
       Description(FCC("text"), 600, TLV("sd", BE32(60) + "tx3g" + std::string(52, '\0'))), kErrStreamNotImplemented,
       false},
      {"a description shorter than its header", FCC("soun"), "", std::string("soun", 4), kErrStreamBadData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumaroRig rig(c.handler);
    if (!c.first.empty()) {
      // Creates a handler for the first media type, which the second description then contradicts.
      EXPECT_EQ(rig.Send(1, 0, GP{1, 1, false, 0x30, c.first, false, "", "a"}), 0);
    }
    EXPECT_EQ(rig.Send(2, 100, GP{1, 2, false, 0x30, c.second, false, "", "b"}), c.result);
    ComponentInstance h = 0;
    // h keeps its 0 if no handler has been created. A refused description must not create one, nor
    // remove the one an earlier description made.
    CallComponentSelector(rig.rssm, kRssmGetStreamHandlerSelect, &h);
    EXPECT_EQ(h != 0, c.handler2);
    // The sample that came with the refused description must not be delivered, though "a" from the
    // first packet may be.
    for (const auto& chunk : R().chunks) EXPECT_NE(chunk.bytes, "b");
  }
}

TEST(LumaroReassembler, DisplayOffsetsAndTheMediaTimeScale) {
  struct Case {
    const char* fmtp;
    uint8_t tsmi;
  };
  // The parameter name matches in any letter case, and a number other than 0 turns the answer on:
  // 2 gives 1. A missing value, a word or 0 leaves it off.
  for (const Case& c : std::vector<Case>{{"displayoffsets=1", 1},
                                         {"DisplayOffsets=2;x=1", 1},
                                         {"displayoffsets", 0},
                                         {"displayoffsets=yes", 0},
                                         {"displayoffsets=0", 0},
                                         {nullptr, 0}}) {
    SCOPED_TRACE(c.fmtp ? c.fmtp : "no fmtp");
    LumaroRig rig(FCC("soun"), c.fmtp);
    // Starts at a value that is neither 0 nor 1, so a call that succeeds without writing an answer
    // is noticed.
    uint8_t answer = 9;
    EXPECT_EQ(StreamHasCharacteristic(rig.rssm, FCC("tsmi"), &answer), 0);
    EXPECT_EQ(answer, c.tsmi);
    EXPECT_EQ(StreamHasCharacteristic(rig.rssm, FCC("rrop"), &answer), kErrStreamUnsupported);
  }
  LumaroRig rig;
  // A description with no TLVs at all: the time scale is taken from the 8-byte header and does not
  // need the sample description.
  const std::string d = Description(FCC("soun"), 22050, "");
  EXPECT_EQ(rig.TimeScaleFrom(Payload(GP{1, 1, false, 0x30, d, false, "", ""})), 0);
  EXPECT_EQ(rig.scale, 22050u);
  // The header would read well here, but without the 0x20 flag the bytes may come from the middle
  // of a description, so they must not be taken for a time scale.
  EXPECT_EQ(rig.TimeScaleFrom(Payload(GP{1, 1, false, 0x00, d, false, "", ""})), kErrStreamBadData) << "not a first piece";
  EXPECT_EQ(rig.TimeScaleFrom(Payload(GP{1, 1, false, -1, "", false, "", ""})), kErrStreamBadData) << "no section";
  EXPECT_EQ(rig.TimeScaleFrom(Payload(GP{1, 1, false, 0x30, Description(FCC("soun"), 0, ""), false, "", ""})), kErrStreamBadData);
}

}  // namespace

// The MPEG-4 audio payload module on its own: the format parameters of
// real senders and the refusals, the split of packets into access units
// (AU headers, PayloadLengthInfo), truncation at every byte, units that
// span packets, and the time arithmetic.

#include "rtp/reassemblers/mp4a_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Pairs the reader's error with the configuration it filled, so that a test can check both, or
// take `.c` alone when it needs only a configuration to split packets with.
struct Parsed {
  LMSErr err;
  Mp4aConfig c;
};
Parsed Read(const std::string& fmtp, bool latm) {
  // Value-initialised, so the error and the configuration start from a defined state before the
  // reader writes to them.
  Parsed p{};
  p.err = Mp4a_ReadFormatParameters(fmtp.data(), uint32_t(fmtp.size()), latm, &p.c);
  return p;
}

TEST(Mp4aPayload, FormatParameters) {
  // One row per parameter string. The columns after `err` are what an accepted string must
  // produce; in rows that expect an error they are only fillers.
  struct Case {
    const char* name;
    std::string fmtp;
    bool latm;
    LMSErr err;
    uint16_t mode;
    Bytes config;
    bool auHeaders;
    uint16_t headerBytes;
    uint16_t samples;
  };
  // The header width comes from the bit lengths: 13 + 3 bits make 2 bytes, 6 + 2 make 1. In the
  // LATM rows the audio configuration is not byte aligned: 0x40002420 shifted right by one bit
  // ends in 0x1210, which gives {0x12, 0x10}. That takes 31 bits, so the 24 bits of "400024" are
  // refused. The overlong row has two digits for each of kMp4aMaxConfigBytes + 1 bytes, one byte
  // over the limit.
  const std::vector<Case> cases = {
      {"GStreamer AAC-hbr",
       "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3", false,
       0, kMp4aModeAacHbr, {0x12, 0x10}, true, 2, 1024},
      {"ffmpeg AAC-hbr",
       "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=121056E500", false, 0,
       kMp4aModeAacHbr, {0x12, 0x10, 0x56, 0xE5, 0x00}, true, 2, 1024},
      {"GStreamer LATM: the 16 bits at bit 15", "cpresent=0;config=40002420", true, 0, kMp4aModeLatm, {0x12, 0x10},
       false, 0, 1024},
      {"ffmpeg LATM", "profile-level-id=41;cpresent=0;config=400024203fc0", true, 0, kMp4aModeLatm, {0x12, 0x10}, false,
       0, 1024},
      {"AAC-lbr", "mode=AAC-lbr;sizelength=6;indexlength=2;indexdeltalength=2;config=1210", false, 0, kMp4aModeAacLbr,
       {0x12, 0x10}, true, 1, 1024},
      {"CELP-vbr", "mode=CELP-vbr;sizelength=6;indexlength=2;indexdeltalength=2;config=1210", false, 0,
       kMp4aModeCelpVbr, {0x12, 0x10}, true, 1, 160},
      {"CELP-cbr with a constant size", "mode=CELP-cbr;constantsize=20", false, 0, kMp4aModeCelpCbr, {}, false, 0, 160},
      {"no mode: no AU headers", "config=1210", false, 0, kMp4aModeNone, {0x12, 0x10}, false, 0, 1024},
      {"modes ignore case", "mode=aac-HBR;sizelength=13;indexlength=3;indexdeltalength=3", false, 0, kMp4aModeAacHbr,
       {}, true, 2, 1024},
      {"LATM config starting 0x80", "config=80002420", true, kErrParam, 0, {}, false, 0, 0},
      {"LATM config too short", "config=400024", true, kErrParam, 0, {}, false, 0, 0},
      {"LATM with the configuration in band", "cpresent=1;config=40002420", true, kErrStreamNotImplemented, 0, {},
       false, 0, 0},
      {"AAC-hbr with sizelength 6", "mode=AAC-hbr;sizelength=6;indexlength=3;indexdeltalength=3", false, kErrParam, 0,
       {}, false, 0, 0},
      {"AAC-hbr without the lengths", "mode=AAC-hbr", false, kErrParam, 0, {}, false, 0, 0},
      {"CELP-cbr without a constant size", "mode=CELP-cbr", false, kErrParam, 0, {}, false, 0, 0},
      {"an unknown mode", "mode=generic", false, kErrStreamBadData, 0, {}, false, 0, 0},
      {"a config with an odd digit count", "mode=AAC-hbr;config=121", false, kErrStreamBadData, 0, {}, false, 0, 0},
      {"a config that is not hexadecimal", "config=12xz", false, kErrStreamBadData, 0, {}, false, 0, 0},
      {"a config too long", "config=" + std::string(2 * (kMp4aMaxConfigBytes + 1), 'a'), false, kErrStreamBadData, 0,
       {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Read(c.fmtp, c.latm);
    EXPECT_EQ(p.err, c.err);
    // A refused string promises nothing about the configuration, so its fields are compared only
    // after success.
    if (c.err) continue;
    EXPECT_EQ(p.c.mode, c.mode);
    EXPECT_EQ(Bytes(p.c.config, p.c.config + p.c.configSize), c.config);
    EXPECT_EQ(p.c.auHeaders, c.auHeaders);
    EXPECT_EQ(p.c.headerBytes, c.headerBytes);
    EXPECT_EQ(p.c.defaultSamplesPerUnit, c.samples);
  }
}

// Holds the units next to the error because a split can fail after it has already reported some of
// them.
struct Split {
  LMSErr err;
  std::vector<Mp4aUnit> units;
};
Split SplitOf(const Mp4aConfig& c, const Bytes& payload) {
  Split s{};
  // The splitter reports through a plain callback and a context pointer. The lambda captures
  // nothing, so it can convert to a function pointer, and the vector travels as `ctx`. The units
  // stored here point into `payload`, which must outlive any use of their data.
  s.err = Mp4a_SplitPacket(
      c, payload.data(), payload.size(),
      [](void* ctx, const Mp4aUnit& u) { static_cast<std::vector<Mp4aUnit>*>(ctx)->push_back(u); }, &s.units);
  return s;
}

// mpeg4-generic AAC-hbr: {AU-headers-length}{headers}{units}.
Bytes Hbr(const std::vector<std::pair<uint16_t, uint8_t>>& headers, const std::vector<size_t>& bodies) {
  // The length field counts bits, not bytes, high byte first: three headers of 16 bits give 48,
  // sent as 0x00 0x30.
  Bytes b = {uint8_t((headers.size() * 16) >> 8), uint8_t(headers.size() * 16)};
  for (auto [size, index] : headers) {
    // The size takes the upper 13 bits and the index the lower 3, so {5, 0} becomes 0x0028 and {2,
    // 1} becomes 0x0011. A size above 8191 would lose its top bits in the cast.
    const uint16_t h = uint16_t(size << 3 | index);
    b.push_back(uint8_t(h >> 8));
    b.push_back(uint8_t(h));
  }
  // Body lengths are independent of the sizes in the headers, which lets a case declare 300 bytes
  // and carry only 120.
  for (size_t n : bodies) b.insert(b.end(), n, uint8_t(0x21));
  return b;
}

TEST(Mp4aPayload, PacketsSplitIntoUnits) {
  // These four configurations must stay alive as long as `cases`, whose rows hold pointers to
  // them.
  const Mp4aConfig hbr = Read("mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3", false).c;
  const Mp4aConfig lbr = Read("mode=AAC-lbr;sizelength=6;indexlength=2;indexdeltalength=2", false).c;
  const Mp4aConfig latm = Read("cpresent=0;config=40002420", true).c;
  const Mp4aConfig none = Read("config=1210", false).c;
  struct Case {
    const char* name;
    const Mp4aConfig* c;
    Bytes payload;
    LMSErr err;
    std::vector<std::pair<uint32_t, uint32_t>> units;  // size here, whole size
    std::vector<uint32_t> indexes;
  };
  // A lone unit longer than its packet is a fragment, reported as {120, 300}; when a second unit
  // overruns, the packet is bad, though the first unit has already been delivered. A headers
  // length of 0x18 is 24 bits, no whole number of 16-bit headers, and 0x30 promises 6 header bytes
  // where 2 follow. In AAC-lbr the byte 1 << 2 | 2 means size 1, index 2. LATM lengths add up
  // bytes until one is below 255, so 255 + 0 is 255, and a final 0xFF leaves the length
  // unfinished.
  const std::vector<Case> cases = {
      {"AAC-hbr, one header 0x0010", &hbr, {0x00, 0x10, 0x00, 0x10, 0xAA, 0xBB}, 0, {{2, 2}}, {0}},
      {"AAC-hbr, three units as ffmpeg sends them", &hbr, Hbr({{5, 0}, {7, 0}, {3, 0}}, {5, 7, 3}), 0,
       {{5, 5}, {7, 7}, {3, 3}}, {0, 0, 0}},
      {"AAC-hbr, interleaved indexes", &hbr, Hbr({{2, 1}, {2, 1}}, {2, 2}), 0, {{2, 2}, {2, 2}}, {1, 1}},
      {"AU-headers length of 24 bits", &hbr, {0x00, 0x18, 0x00, 0x10, 0x00, 0xAA, 0xBB}, kErrStreamBadData, {}, {}},
      {"headers past the packet", &hbr, {0x00, 0x30, 0x00, 0x10}, kErrStreamBadData, {}, {}},
      {"the second of two units past the packet", &hbr, Hbr({{2, 0}, {9, 0}}, {2, 3}), kErrStreamBadData, {{2, 2}},
       {0}},
      {"one unit past its packet: a part of it", &hbr, Hbr({{300, 0}}, {120}), 0, {{120, 300}}, {0}},
      {"no AU-headers length", &hbr, {0x00}, kErrStreamBadData, {}, {}},
      {"AAC-lbr, 1-byte headers", &lbr, {0x00, 0x10, uint8_t(3 << 2), uint8_t(1 << 2 | 2), 1, 2, 3, 4}, 0,
       {{3, 3}, {1, 1}}, {0, 2}},
      {"LATM lengths 255+0 then 3", &latm,
       [] {
         Bytes b = {0xFF, 0x00};
         b.insert(b.end(), 255, 0x21);
         b.insert(b.end(), {0x03, 1, 2, 3});
         return b;
       }(),
       0, {{255, 255}, {3, 3}}, {0, 0}},
      {"LATM, a length past the packet: a part", &latm, {0x10, 1, 2, 3}, 0, {{3, 16}}, {0}},
      {"LATM, a length cut off", &latm, {0x02, 1, 2, 0xFF}, kErrStreamBadData, {{2, 2}}, {0}},
      {"LATM, a unit of 0 bytes", &latm, {0x00, 0x01, 0x7F}, 0, {{0, 0}, {1, 1}}, {0, 0}},
      {"no AU headers", &none, Hbr({{2, 0}}, {2}), kErrStreamState, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Split s = SplitOf(*c.c, c.payload);
    EXPECT_EQ(s.err, c.err);
    // Units are compared for failing cases too, which pins down what is handed out before the
    // error.
    std::vector<std::pair<uint32_t, uint32_t>> units;
    std::vector<uint32_t> indexes;
    for (const Mp4aUnit& u : s.units) {
      units.emplace_back(u.size, u.total);
      indexes.push_back(u.index);
    }
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(indexes, c.indexes);
  }
}

TEST(Mp4aPayload, TruncationAtEveryByteNeverReadsPast) {
  const Mp4aConfig hbr = Read("mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3", false).c;
  const Mp4aConfig latm = Read("cpresent=0;config=40002420", true).c;
  const Bytes generic = Hbr({{5, 0}, {7, 0}, {3, 0}}, {5, 7, 3});
  // Two LATM units, of 5 and 2 bytes, each behind its length byte.
  Bytes lengths = {0x05, 1, 2, 3, 4, 5, 0x02, 6, 7};
  for (const auto& [config, packet] : {std::pair{&hbr, generic}, std::pair{&latm, lengths}}) {
    // Runs from the empty packet to the complete one, both included.
    for (size_t n = 0; n <= packet.size(); ++n) {
      const Bytes cut(packet.begin(), packet.begin() + long(n));  // exact size: ASan sees a read past it
      const Split s = SplitOf(*config, cut);
      // The error is not checked, since a cut may leave a fragment or a bad packet; whichever it
      // is, each reported unit must lie inside the cut buffer.
      for (const Mp4aUnit& u : s.units) {
        EXPECT_GE(u.data, cut.data());
        EXPECT_LE(u.data + u.size, cut.data() + cut.size());
      }
    }
  }
}

TEST(Mp4aPayload, UnitsAcrossPackets) {
  Mp4aFragment f{};
  const Bytes whole(3000, 0x42);
  // The first 1200 of 3000 bytes, with timestamp 7000 and sequence number 10.
  Mp4aFragment_Start(&f, Mp4aUnit{whole.data(), 1200, 3000, 0}, 7000, 10);
  ASSERT_TRUE(f.active);
  // Asking does not advance the fragment: after this yes for 11, packet 12 is still a gap.
  EXPECT_TRUE(Mp4aFragment_Continues(&f, 7000, 11));
  EXPECT_FALSE(Mp4aFragment_Continues(&f, 7000, 12)) << "a gap";
  EXPECT_FALSE(Mp4aFragment_Continues(&f, 8024, 11)) << "another time";
  EXPECT_EQ(Mp4aFragment_Add(&f, whole.data() + 1200, 1200, 11), 1200u);
  EXPECT_FALSE(Mp4aFragment_Complete(&f));
  // 2400 bytes are in, so 600 are missing. The call offers 1200 though `whole` has only 600 left
  // from here, so Add must limit the count before it copies.
  EXPECT_EQ(Mp4aFragment_Add(&f, whole.data() + 2400, 1200, 12), 600u) << "no more than the unit";
  EXPECT_TRUE(Mp4aFragment_Complete(&f));
  EXPECT_EQ(Bytes(f.data, f.data + f.total), whole);
  Mp4aFragment big{};
  // The declared total decides, not the 10 bytes present: it is one byte over the cap.
  Mp4aFragment_Start(&big, Mp4aUnit{whole.data(), 10, kMp4aMaxUnitBytes + 1, 0}, 0, 0);
  EXPECT_FALSE(big.active) << "a unit beyond the cap is not collected";
}

TEST(Mp4aPayload, TimesAndFrameCounts) {
  struct Case {
    uint64_t offset;
    uint32_t samples, scale, rate;
    int64_t expected;
  };
  // The expected value is offset * samples * scale / rate, rounded to nearest: 1024 * 90000 /
  // 44100 is 2089.8, hence 2090, and 960 * 1000 / 48000 is exactly 20.
  const std::vector<Case> cases = {
      {1, 1024, 44100, 44100, 1024},
      {3, 1024, 44100, 44100, 3072},
      {1, 1024, 48000, 24000, 2048},  // the second unit of a packet 2048 units on
      {1, 1024, 90000, 44100, 2090},  // 2089.8, rounded
      {1, 960, 1000, 48000, 20},
      {0, 1024, 90000, 44100, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mp4a_UnitOffset(c.offset, c.samples, c.scale, c.rate), c.expected);
  }
  // The length of one unit in time scale units must round as the offsets do, so that 2090 here
  // matches the start of the second unit above.
  EXPECT_EQ(Mp4a_FrameCount(1024, 90000, 44100), 2090u);
  EXPECT_EQ(Mp4a_FrameCount(1024, 44100, 44100), 1024u);
  // This product is far beyond 64 bits; the result must stop at the largest int64_t instead of
  // wrapping to a small or negative time.
  EXPECT_EQ(Mp4a_UnitOffset(UINT64_MAX, 65535, 0xFFFFFFFF, 1), INT64_MAX) << "saturates";
}

}  // namespace

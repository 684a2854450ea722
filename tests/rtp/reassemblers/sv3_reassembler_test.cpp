// The SVQ3 reassembler over the real base, from crafted packets (no sender
// or encoder exists here): units that span packets, a lost middle packet,
// the key probe, the sequence header in the description (replaced only on
// change; libavcodec's svq3 decoder opens on it with the size it names),
// display parameters, frame data before any sequence header, and the
// buffer cap.

#include "rtp/reassemblers/sv3_reassembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/reassemblers/sv3_payload.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rssmtest::Pkt;
using rssmtest::Rig;

// Bits, most significant first, into bytes (zero-padded).
struct Bits {
  std::string bytes;
  size_t count = 0;
  Bits& Put(uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (count % 8 == 0) bytes += '\0';
      if ((value >> i) & 1) bytes.back() = char(bytes.back() | (0x80 >> (count % 8)));
      ++count;
    }
    return *this;
  }
};

constexpr uint8_t kNumber = 7;
// A sequence header naming size code 5 (1152 x 1408), depth 24.
const std::string kSeqh = std::string("\xA0\x00\x00\x00\x00\x00", 6);

std::string Unit(uint8_t flags, const std::string& bytes, uint8_t number = kNumber) {
  return std::string{char(flags), char(number)} + bytes;
}
// An SVQ3 slice unit with a 1-byte length field: intra starts with bits 01.
std::string Slice(bool intra, char fill) {
  std::string data(6, fill);
  data[0] = intra ? '\x40' : '\x00';
  return std::string{'\x21', char(data.size())} + data;
}

struct Sv3Rig : Rig {
  Sv3Rig() : Rig(kSv3RssmSubType, FCC("vide")) {}
  int32_t Initialise() { return Rig::Initialise(96); }
  Sv3RssmCounters Counters() {
    Sv3RssmCounters c{};
    EXPECT_EQ(GetInfo(kSv3RssmInfoCounters, &c), 0);
    return c;
  }
  uint16_t seq = 1;
  // One frame: the packets of one timestamp, the marker on the last.
  void Frame(uint32_t ts, const std::vector<std::string>& payloads, const std::vector<bool>& lost = {}) {
    for (size_t i = 0; i < payloads.size(); ++i) {
      const uint16_t s = seq++;
      if (i < lost.size() && lost[i]) continue;
      Send(Pkt{s, ts, i + 1 == payloads.size(), payloads[i], 96});
    }
  }
};

HostImageDescription DescriptionOf(const std::string& d) {
  HostImageDescription v{};
  std::memcpy(&v, d.data(), std::min(d.size(), size_t(kImageDescriptionFixedSize)));
  return v;
}

TEST(Sv3Reassembler, UnitsKeyAndDescription) {
  Sv3Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  const std::string a = Slice(true, 'a');
  const std::string b1 = Slice(true, 'b'), b2(5, 'B'), b3(5, 'c');
  // The second unit's middle packet is lost: the chunk holds the first.
  rig.Frame(0, {Unit(0x70, kSeqh), Unit(0x30, a), Unit(0x20, b1), Unit(0x00, b2), Unit(0x10, b3)},
            {false, false, false, true, false});
  ASSERT_EQ(R().chunks.size(), 1u);
  EXPECT_EQ(R().chunks[0].bytes, a);
  EXPECT_TRUE(R().chunks[0].flags & kSampleKey);
  const std::string& d = R().chunks[0].description;
  const HostImageDescription v = DescriptionOf(d);
  EXPECT_EQ(v.cType, FCC("SVQ3"));
  EXPECT_EQ(v.vendor, FCC("SMI "));
  EXPECT_EQ(v.revisionLevel, 0);
  EXPECT_EQ(v.width, 1152);
  EXPECT_EQ(v.height, 1408);
  EXPECT_EQ(v.depth, 24);
  EXPECT_EQ(v.temporalQuality, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.name + 1), v.name[0]), "Sorenson Video 3");
  const std::string smi = d.substr(86);
  EXPECT_EQ(smi, std::string("\0\0\0\x16SMI SEQH\0\0\0\x06", 16) + kSeqh) << "{'SEQH', length, bytes}";
  EXPECT_EQ(v.idSize, int32_t(d.size()));

  // The same header again: the description does not change; an inter
  // frame is not key.
  rig.Frame(3000, {Unit(0x70, kSeqh), Unit(0x30, Slice(false, 'd'))});
  ASSERT_EQ(R().chunks.size(), 2u);
  EXPECT_FALSE(R().chunks[1].flags & kSampleKey);
  EXPECT_EQ(R().chunks[1].descriptionID, R().chunks[0].descriptionID);
  EXPECT_EQ(rig.Counters().headerChanges, 1u);
  // A new header: replaced, one extension still, quality raised again.
  const std::string other = std::string("\xC2\x00\x00\x00", 4);  // size code 6: 320 x 240, depth 32
  rig.Frame(6000, {Unit(0x70, other, 8), Unit(0x30, Slice(true, 'e'), 8)});
  ASSERT_EQ(R().chunks.size(), 3u);
  const HostImageDescription w = DescriptionOf(R().chunks[2].description);
  EXPECT_EQ(w.width, 320);
  EXPECT_EQ(w.height, 240);
  EXPECT_EQ(w.depth, 32);
  EXPECT_EQ(w.temporalQuality, 2u);
  const std::string replaced = R().chunks[2].description.substr(86);
  EXPECT_EQ(replaced, std::string("\0\0\0\x14SMI SEQH\0\0\0\x04", 16) + other);
  // libavcodec's decoder finds the sequence header in the extension and
  // takes the size it names.
  oracle::Decoder decoder(AV_CODEC_ID_SVQ3, Bytes(replaced.begin() + 8, replaced.end()));
  ASSERT_TRUE(decoder.ok());
  EXPECT_EQ(decoder.width(), 320);
  EXPECT_EQ(decoder.height(), 240);
}

TEST(Sv3Reassembler, ListsWithoutWholeFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    size_t chunks;
  };
  const std::string layerOnly = "\x80" + Bits().Put(0, 1).Put(0, 1).Put(1, 1).Put(5, 16).Put(0, 1).bytes;
  const std::vector<Case> cases = {
      {"frame data before any sequence header", {Unit(0x30, Slice(true, 'a'))}, 0},
      {"display data only", {layerOnly}, 0},
      {"a unit without its end packet", {Unit(0x70, kSeqh), Unit(0x20, Slice(true, 'a'))}, 0},
      {"a unit without its start packet", {Unit(0x70, kSeqh), Unit(0x10, Slice(true, 'a'))}, 0},
      {"frame data of another sequence header", {Unit(0x70, kSeqh), Unit(0x30, Slice(true, 'a'), 9)}, 0},
      {"kinds interleaved: both units whole",
       {Unit(0x60, kSeqh.substr(0, 3)), Unit(0x50, kSeqh.substr(3)), Unit(0x30, Slice(true, 'a'))},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sv3Rig rig;
    ASSERT_EQ(rig.Initialise(), 0);
    rig.Frame(0, c.payloads);
    EXPECT_EQ(R().chunks.size(), c.chunks);
  }
}

TEST(Sv3Reassembler, DisplayParameters) {
  Sv3Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  const std::string layerOnly = "\x80" + Bits().Put(0, 1).Put(0, 1).Put(1, 1).Put(5, 16).Put(0, 1).bytes;
  rig.Frame(0, {Unit(0x70, kSeqh), layerOnly, Unit(0x30, Slice(true, 'a'))});
  int16_t layer = 0;
  ASSERT_EQ(rig.GetInfo(FCC("olyr"), &layer), 0);
  EXPECT_EQ(layer, 5);
  uint32_t matrix[9] = {};
  ASSERT_EQ(rig.GetInfo(FCC("omat"), matrix), 0);
  EXPECT_EQ(matrix[0], 0x10000u);
  EXPECT_EQ(matrix[8], 0x40000000u) << "the matrix stays";
  uint16_t mode[4] = {};
  ASSERT_EQ(rig.GetInfo(FCC("ogrm"), mode), 0);
  EXPECT_EQ(mode[0], 0x40);
  EXPECT_EQ(rig.Counters().displayChanges, 1u);
  // A double-size matrix and a duration: the duration goes with the frame.
  const std::string both = "\x80" + Bits().Put(1, 1).Put(1, 1).Put(1, 1).Put(1500, 32).Put(0, 1).Put(0, 1).bytes;
  rig.Frame(3000, {both, Unit(0x30, Slice(true, 'b'))});
  ASSERT_EQ(rig.GetInfo(FCC("omat"), matrix), 0);
  EXPECT_EQ(matrix[0], 0x20000u);
  EXPECT_EQ(matrix[4], 0x20000u);
  ASSERT_EQ(R().chunks.size(), 2u);
  EXPECT_TRUE(R().chunks[1].hasExtra);
  EXPECT_EQ(R().chunks[1].extra.secondTime, 1500);
  EXPECT_EQ(rig.Counters().displayChanges, 2u);
  // Values read past the end are not applied.
  const std::string cut = "\x80" + Bits().Put(0, 1).Put(0, 1).Put(1, 1).Put(9, 4).bytes;  // layer cut short
  rig.Frame(6000, {cut, Unit(0x30, Slice(true, 'c'))});
  ASSERT_EQ(rig.GetInfo(FCC("olyr"), &layer), 0);
  EXPECT_EQ(layer, 5);
  EXPECT_EQ(rig.Counters().displayChanges, 2u);
}

TEST(Sv3Reassembler, KeyProbe) {
  struct Case {
    const char* name;
    std::string units;
    bool key;
  };
  const std::vector<Case> cases = {
      {"an intra slice", Slice(true, 'x'), true},
      {"an inter slice", Slice(false, 'x'), false},
      {"a non-slice unit first", std::string("\x23\x02zz", 4) + Slice(true, 'x'), true},
      {"a 2-byte length: the first byte moved behind the slice", std::string("\x41\x00\x04\x00\x11\x22\x40", 7), true},
      {"a 2-byte length, inter", std::string("\x41\x00\x04\x40\x11\x22\x00", 7), false},
      {"a slice longer than the packet", std::string("\x21\x20\x40", 3), false},
      {"no slice", std::string("\x23\x01z", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = Unit(0x30, c.units);
    Sv3Probe probe{0, 0, 24, !c.key};
    Sv3_ProbePacket(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &probe);
    EXPECT_EQ(probe.key, c.key);
  }
}

TEST(Sv3Reassembler, BuffersAreCapped) {
  Sv3Assembler a{};
  Sv3Lists lists{};
  Sv3_AssembleBegin(&a, &lists);
  const std::string header = Unit(0x70, kSeqh);
  Sv3_AssemblePacket(&a, &lists, reinterpret_cast<const uint8_t*>(header.data()), header.size(), 1);
  std::string big = Unit(0x20, std::string(60000, 'x'));
  Sv3_AssemblePacket(&a, &lists, reinterpret_cast<const uint8_t*>(big.data()), big.size(), 2);
  big[0] = 0;
  uint16_t s = 3;
  for (uint32_t total = 0; total <= kSv3MaxBufferBytes; total += 59998)
    Sv3_AssemblePacket(&a, &lists, reinterpret_cast<const uint8_t*>(big.data()), big.size(), s++);
  EXPECT_LE(lists.frame.length, kSv3MaxBufferBytes);
  EXPECT_EQ(Sv3_AssembleEnd(&a, &lists), kErrMemFull);
  Sv3Buffer_Free(&lists.display);
  Sv3Buffer_Free(&lists.header);
  Sv3Buffer_Free(&lists.frame);
}

}  // namespace

// RFC 2435 payloads rebuilt into JPEG: the scaled tables of Appendix A,
// the in-band table header against its precision, the sample's layout
// and offsets, the restart-interval copy, and the bounds of the repair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/reassemblers/jpeg_payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns hex text into bytes by pairing digits. Characters that are not hex digits are skipped, so
// the expectations can be spaced for reading. A last digit without a partner is dropped: "FF 0"
// gives the single byte FF.
Bytes Hex(const std::string& text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The first digit of a pair waits in nibble and becomes the high half: for "4D", 4 << 4 | 13
      // gives 0x4D. Setting nibble back to -1 then marks that a new pair starts.
      out.push_back(uint8_t(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

TEST(JpegPayload, ScaledTablesFollowAppendixAInZigzagOrder) {
  // Q, then the first 16 zigzag values of each table.
  struct Case {
    uint8_t q;
    uint8_t luma[16], chroma[16];
  };
  // The rows sit on both sides of Q 50, where the scale formula changes. Entry 16 of luma is 40
  // unscaled: Q 49 scales by 5000 / 49 = 102 percent and rounds to 41, Q 50 leaves 40, Q 51 scales
  // by 98 percent to 39. Q 1 and Q 99 reach the limits: values stop at 255 and never fall to 0,
  // which a quantiser may not be.
  const Case cases[] = {
      {1, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
      {10, {80, 55, 60, 70, 60, 50, 80, 70, 65, 70, 90, 85, 80, 95, 120, 200},
       {85, 90, 90, 120, 105, 120, 235, 130, 130, 235, 255, 255, 255, 255, 255, 255}},
      {25, {32, 22, 24, 28, 24, 20, 32, 28, 26, 28, 36, 34, 32, 38, 48, 80},
       {34, 36, 36, 48, 42, 48, 94, 52, 52, 94, 198, 132, 112, 132, 198, 198}},
      {49, {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 41},
       {17, 18, 18, 24, 21, 24, 48, 27, 27, 48, 101, 67, 57, 67, 101, 101}},
      {50, {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40},
       {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99}},
      {51, {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 39},
       {17, 18, 18, 24, 21, 24, 46, 25, 25, 46, 97, 65, 55, 65, 97, 97}},
      {75, {8, 6, 6, 7, 6, 5, 8, 7, 7, 7, 9, 9, 8, 10, 12, 20}, {9, 9, 9, 12, 11, 12, 24, 13, 13, 24, 50, 33, 28, 33, 50, 50}},
      {90, {3, 2, 2, 3, 2, 2, 3, 3, 3, 3, 4, 3, 3, 4, 5, 8}, {3, 4, 4, 5, 4, 5, 9, 5, 5, 9, 20, 13, 11, 13, 20, 20}},
      {99, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 2}},
  };
  for (const Case& c : cases) {
    uint8_t luma[64], chroma[64];
    // Fills both 64-entry tables, of which the rows above check the first 16 entries. Q 75 is
    // compared to the end further down.
    Jpeg_ScaledTables(c.q, luma, chroma);
    EXPECT_EQ(Bytes(luma, luma + 16), Bytes(c.luma, c.luma + 16)) << "Q " << int(c.q);
    EXPECT_EQ(Bytes(chroma, chroma + 16), Bytes(c.chroma, c.chroma + 16)) << "Q " << int(c.q);
  }
  // Q 75 whole, a common sender setting.
  uint8_t luma[64], chroma[64];
  Jpeg_ScaledTables(75, luma, chroma);
  EXPECT_EQ(Bytes(luma, luma + 64), Bytes({8,  6,  6,  7,  6,  5,  8,  7,  7,  7,  9,  9,  8,  10, 12, 20,
                                           13, 12, 11, 11, 12, 25, 18, 19, 15, 20, 29, 26, 31, 30, 29, 26,
                                           28, 28, 32, 36, 46, 39, 32, 34, 44, 35, 28, 28, 40, 55, 41, 44,
                                           48, 49, 52, 52, 52, 31, 39, 57, 61, 56, 50, 60, 46, 51, 52, 50}));
  // Parentheses matter here: Bytes(48, 50) is 48 copies of the value 50, while braces would make a
  // vector of two bytes. From entry 16 on the unscaled chroma table is 99 throughout, and 99 at 50
  // percent rounds to 50.
  EXPECT_EQ(Bytes(chroma + 16, chroma + 64), Bytes(48, 50));
}

// The main header: type-specific 0, offset 0, type 1 (or 65), Q, 64 x 48.
Bytes Main(uint8_t q, uint8_t type = 1, uint32_t offset = 0, uint8_t w8 = 8, uint8_t h8 = 6) {
  // The offset is written as 24 bits, high byte first. Width and height are in units of 8 pixels,
  // so the defaults 8 and 6 mean 64 x 48. An offset other than 0 makes this a later packet of the
  // frame, which for Q 128 and above means that no table header follows.
  return {0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), type, q, w8, h8};
}

// The claimed length and the number of bytes really appended are separate arguments, so that a
// header can promise more than the packet holds.
Bytes TableHeader(uint8_t precision, uint16_t length, size_t present) {
  Bytes b = {0, precision, uint8_t(length >> 8), uint8_t(length)};
  // The values run from 1 to 250 and then start again, so neighbouring 64-byte tables differ:
  // table 0 starts with 1 and table 1 with 65.
  for (size_t i = 0; i < present; ++i) b.push_back(uint8_t(1 + i % 250));
  return b;
}

// The first argument is taken by value, so the caller's vector stays as it was and calls can be
// nested to put several headers together.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(JpegPayload, InBandTablesAreCheckedAgainstTheirPrecision) {
  // Bit 0 of precision makes table 0 16-bit and bit 1 does the same for table 1. The expected
  // dqtLength counts one Pq/Tq byte plus the values for both tables: 2 x 65 = 130, 129 + 65 = 194
  // or 2 x 129 = 258. It is 130 even when one table was sent, because that table is then stored
  // twice.
  struct Case {
    const char* name;
    uint8_t precision;
    uint16_t length;
    LMSErr result;
    uint16_t dqtLength;
    uint8_t table1Byte;  // Pq/Tq of table 1
  };
  const Case cases[] = {
      {"length 0: tables sent before (none here)", 0, 0, kErrParam, 0, 0},
      {"one byte", 0, 1, kErrParam, 0, 0},
      {"63 bytes", 0, 63, kErrParam, 0, 0},
      {"one 8-bit table serves both", 0, 64, kErrNone, 130, 0x01},
      {"127 bytes: still one table", 0, 127, kErrNone, 130, 0x01},
      {"two 8-bit tables", 0, 128, kErrNone, 130, 0x01},
      {"bytes beyond two tables are ignored", 0, 257, kErrNone, 130, 0x01},
      {"a 16-bit table 0 alone, for both", 1, 128, kErrNone, 258, 0x11},
      {"16-bit table 0 then an 8-bit table 1", 1, 192, kErrNone, 194, 0x01},
      {"both 16-bit, two tables", 3, 256, kErrNone, 258, 0x11},
      {"both 16-bit, 128 bytes: table 0 for both", 3, 128, kErrNone, 258, 0x11},
      {"16-bit table 0 cut short", 1, 100, kErrParam, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = Concat(Main(255), TableHeader(c.precision, c.length, c.length));
    JpegHeader h{};
    ASSERT_EQ(Jpeg_ReadHeader(payload.data(), uint32_t(payload.size()), &h), kErrNone);
    // Starting from empty tables makes the length 0 row fail: it refers to tables sent earlier,
    // and there are none to fall back on.
    JpegTables t{};
    ASSERT_EQ(Jpeg_UpdateTables(h, &t), c.result);
    if (c.result != kErrNone) continue;
    EXPECT_EQ(t.length, c.dqtLength);
    EXPECT_EQ(t.content[0], (c.precision & 1) ? 0x10 : 0x00);
    const size_t size0 = (c.precision & 1) ? 128 : 64;
    // The content is a Pq/Tq byte, table 0, a second Pq/Tq byte, then table 1. The second one is
    // therefore at index 65 after an 8-bit table 0 and at 129 after a 16-bit one.
    EXPECT_EQ(t.content[1 + size0], c.table1Byte);
    // The table bytes start at 12 in the payload: 8 bytes of main header and 4 of table header.
    EXPECT_EQ(Bytes(t.content + 1, t.content + 1 + size0), Bytes(payload.begin() + 12, payload.begin() + 12 + long(size0)));
  }
  // A header that claims more table bytes than the packet has.
  const Bytes cut = Concat(Main(255), TableHeader(0, 65535, 100));
  JpegHeader h{};
  // The claim of 65535 bytes against 100 present is already refused while reading the header, so
  // no later step sees a table pointer that runs past the packet.
  EXPECT_EQ(Jpeg_ReadHeader(cut.data(), uint32_t(cut.size()), &h), kErrStreamBadData);
}

TEST(JpegPayload, HeadersNeverPassThePacket) {
  // Main, restart and table headers, then 4 scan bytes: every shorter
  // packet is refused.
  const Bytes full = Concat(Concat(Main(200, 65), {0x00, 0x04, 0xC0, 0x00}), Concat(TableHeader(0, 128, 128), {1, 2, 3, 4}));
  for (size_t n = 0; n < full.size(); ++n) {
    JpegHeader h{};
    // The shortened packet is a vector of its own rather than a smaller length over the full one,
    // so a read past n leaves the vector's elements instead of quietly finding the real bytes.
    const Bytes cut(full.begin(), full.begin() + long(n));
    const LMSErr err = Jpeg_ReadHeader(cut.data(), uint32_t(cut.size()), &h);
    // The full packet is 8 + 4 + 4 + 128 + 4 = 148 bytes, so the headers end at 144. Lengths 0 to
    // 143 must fail. Length 144 passes although it holds no scan byte at all.
    if (n < full.size() - 4) {
      EXPECT_EQ(err, kErrStreamBadData) << n;
    } else {
      EXPECT_EQ(err, kErrNone) << n;
      EXPECT_EQ(h.headerLength, full.size() - 4);
    }
  }
  // Q 1-99 and Q 128 and above after the first packet carry no table
  // header; Q 0 and 100-127 have no tables at all.
  for (uint8_t q : {0, 100, 127}) {
    const Bytes p = Concat(Main(q), {1, 2});
    JpegHeader h{};
    ASSERT_EQ(Jpeg_ReadHeader(p.data(), uint32_t(p.size()), &h), kErrNone);
    JpegTables t{};
    // Reading the header succeeds for these values. The refusal comes when tables are asked for,
    // so a caller has to check both results.
    EXPECT_EQ(Jpeg_UpdateTables(h, &t), kErrParam) << int(q);
  }
}

// Passes a pointer into b rather than the bytes themselves, which is why the tests keep the
// payload in a named variable until they have finished measuring and writing.
JpegPacket PacketOf(const Bytes& b, uint16_t seq, bool marker) {
  return JpegPacket{b.data(), uint32_t(b.size()), seq, marker};
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not fit
// after a shift by 24.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(JpegPayload, SampleLayoutAndOffsets) {
  // Computed 8-bit tables without DRI: DQT length 132, DHT at 180, SOF at
  // 600, SOS at 619, scan data at 633; with DRI SOF moves to 606.
  for (bool dri : {false, true}) {
    SCOPED_TRACE(dri ? "with DRI" : "without DRI");
    const Bytes scan = {0x12, 0x34, 0x56};
    const Bytes p = Concat(Concat(Main(50, dri ? 65 : 1), dri ? Bytes{0x00, 0x04, 0xC0, 0x00} : Bytes{}), scan);
    const JpegPacket packet = PacketOf(p, 1, true);
    JpegSampleInput in{};
    in.fields[0] = JpegField{&packet, 1, false};
    in.count = 1;
    JpegTables tables{};
    JpegSampleLayout layout{};
    // Measuring comes first: layout.total sizes the output buffer, and the write then takes the
    // same input and layout to fill exactly that many bytes.
    ASSERT_EQ(Jpeg_MeasureSample(in, tables, JpegCache{}, &layout), kErrNone);
    Bytes out(layout.total);
    ASSERT_EQ(Jpeg_WriteSample(in, &tables, JpegCache{}, layout, out.data(), out.size()), kErrNone);
    const uint32_t sof = dri ? 606 : 600;
    // 33 is the 19-byte SOF segment plus the 14-byte SOS segment, and the final 2 are EOI. With 3
    // scan bytes the sample is 638 bytes long, or 644 with DRI.
    ASSERT_EQ(out.size(), sof + 33 + scan.size() + 2);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes({0xFF, 0xD8, 0xFF, 0xE1}));
    // The words start at byte 6, after SOI, the APP1 marker and its length, and ten of them end at
    // 46, where the DQT begins. The fifth word is 0 because there is no second field; the last
    // five are the offsets of DQT, DHT, SOF, SOS and scan data.
    const uint32_t app1[10] = {0, FCC("mjpg"), uint32_t(out.size()), uint32_t(out.size()), 0, 46, 180, sof, sof + 19,
                               sof + 33};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(BE32(&out[6 + 4 * i]), app1[i]) << "APP1 word " << i;
    // The DQT of Q 50: K.1 and K.2 unchanged, in zigzag order.
    EXPECT_EQ(Bytes(out.begin() + 46, out.begin() + 180),
              Hex("FF DB 00 84 00 10 0B 0C 0E 0C 0A 10 0E 0D 0E 12 11 10 13 18 28 1A 18 16 16 18 31 23 25 1D 28 3A"
                  "33 3D 3C 39 33 38 37 40 48 5C 4E 40 44 57 45 37 38 50 6D 51 57 5F 62 67 68 67 3E 4D 71 79 70 64"
                  "78 5C 65 67 63 01 11 12 12 18 15 18 2F 1A 1A 2F 63 42 38 42 63 63 63 63 63 63 63 63 63 63 63 63"
                  "63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63"
                  "63 63 63 63 63 63"));
    // The DHT: the four Annex K tables.
    EXPECT_EQ(Bytes(out.begin() + 180, out.begin() + 184), Hex("FF C4 01 A2"));
    // The DHT length 0x01A2 is 418, and with the 2-byte marker the segment fills 420 bytes, from
    // 180 up to 600.
    EXPECT_EQ(Bytes(out.begin() + 597, out.begin() + 600), Hex("F8 F9 FA"));
    if (dri) {
      // The interval 4 is copied from the restart header of the packet, whose first two bytes are
      // 00 04.
      EXPECT_EQ(Bytes(out.begin() + 600, out.begin() + 606), Hex("FF DD 00 04 00 04"));
    }
    // Height 0x30 = 48 comes before width 0x40 = 64. The 22 is the 2 x 2 luma sampling of type 1,
    // and type 65 must give the same, as it differs only in having a restart header.
    EXPECT_EQ(Bytes(out.begin() + sof, out.begin() + sof + 19),
              Hex("FF C0 00 11 08 00 30 00 40 03 00 22 00 01 11 01 02 11 01"));
    EXPECT_EQ(Bytes(out.begin() + sof + 19, out.begin() + sof + 33), Hex("FF DA 00 0C 03 00 00 01 11 02 11 00 3F 00"));
    EXPECT_EQ(Bytes(out.end() - 5, out.end()), Hex("12 34 56 FF D9"));
    // Writing also records the Q in the caller's tables, which started out empty.
    EXPECT_EQ(tables.q, 50);
  }
}

TEST(JpegPayload, RestartIntervalsAreFoundInAScan) {
  // SOI, a segment, SOS, then intervals A, B, C between RST0 and RST1,
  // stuffed FF 00 inside A, and EOI.
  const Bytes jpeg = Hex("FF D8 FF E0 00 04 11 22 FF DA 00 04 33 44 AA FF 00 AB FF D0 BB BC FF D1 CC FF D9");
  // The bytes run from begin up to but not including end. Interval 0 starts right after the SOS
  // segment; a later one includes the restart marker in front of it. For 1..2 that is FF D0 at
  // byte 18 up to EOI at byte 25. Interval 3 does not exist, so asking for it is an error and not
  // an empty range.
  struct Case {
    uint32_t first, last;
    LMSErr result;
    std::string bytes;
  };
  const Case cases[] = {
      {0, 0, kErrNone, "AA FF 00 AB"},
      {0, 1, kErrNone, "AA FF 00 AB FF D0 BB BC"},
      {1, 1, kErrNone, "FF D0 BB BC"},
      {1, 2, kErrNone, "FF D0 BB BC FF D1 CC"},
      {2, 2, kErrNone, "FF D1 CC"},
      {3, 3, kJpegErrRestartOrder, ""},
  };
  for (const Case& c : cases) {
    size_t begin = 0, end = 0;
    ASSERT_EQ(Jpeg_FindIntervals(jpeg.data(), jpeg.size(), c.first, c.last, &begin, &end), c.result)
        << c.first << ".." << c.last;
    if (c.result == kErrNone) {
      EXPECT_EQ(Bytes(jpeg.begin() + long(begin), jpeg.begin() + long(end)), Hex(c.bytes));
    }
  }
  // A segment length past the data, and no data at all.
  const Bytes cut = Hex("FF D8 FF E0 00 40 11");
  size_t b = 0, e = 0;
  EXPECT_EQ(Jpeg_FindIntervals(cut.data(), cut.size(), 0, 0, &b, &e), kJpegErrRestartOrder);
  EXPECT_EQ(Jpeg_FindIntervals(nullptr, 0, 0, 0, &b, &e), kErrParam);
}

// A frame of 64 x 48 (4:2:0: 4 x 3 MCUs), restart interval 1, whose
// packets carry the given restart counts (F and L set).
std::vector<Bytes> CountedPackets(const std::vector<uint16_t>& counts) {
  std::vector<Bytes> out;
  // The top two bits of the 16-bit field are F and L and the other 14 are the count: 16000 is
  // 0x3E80, giving the bytes FE 80. The single scan byte is 0x55.
  for (uint16_t c : counts) out.push_back(Concat(Main(50, 65), {0x00, 0x01, uint8_t(0xC0 | c >> 8), uint8_t(c), 0x55}));
  return out;
}

TEST(JpegPayload, RepairedScansStayWithinTheField) {
  // Counts beyond the field's last interval (11), or not after the span
  // kept before, are not whole; the sample never holds more than one
  // field of blank blocks beside the scan bytes.
  struct Case {
    const char* name;
    std::vector<uint16_t> counts;
    LMSErr result;
  };
  const Case cases[] = {
      {"a count far beyond the field", {0, 16000}, kErrNone},
      {"counts going back", {5, 2, 9, 1, 11}, kErrNone},
      {"every count twice", {0, 0, 3, 3, 11, 11}, kErrNone},
      {"the last interval only", {11}, kErrNone},
  };
  // Holds the size of a field whose 12 intervals (0 to 11) are all blank, as the yardstick for the
  // cases below.
  JpegSampleLayout whole{};
  {
    // Every interval blank: the largest a repaired field can be.
    const Bytes none = Concat(Main(50, 65, 1), {0x00, 0x01, 0x40, 0x00});  // L only: no span
    const JpegPacket p = PacketOf(none, 1, true);
    JpegSampleInput in{};
    in.fields[0] = JpegField{&p, 1, true};
    in.count = 1;
    ASSERT_EQ(Jpeg_MeasureSample(in, JpegTables{}, JpegCache{}, &whole), kErrNone);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> bytes = CountedPackets(c.counts);
    std::vector<JpegPacket> packets;
    // Sequence numbers go up by two (10, 12, 14), so there is a gap after every packet and none
    // joins its neighbour. The marker is not set either, so the end of the field is missing as
    // well.
    for (size_t i = 0; i < bytes.size(); ++i) packets.push_back(PacketOf(bytes[i], uint16_t(10 + 2 * i), false));
    JpegSampleInput in{};
    in.fields[0] = JpegField{packets.data(), packets.size(), true};
    in.count = 1;
    JpegSampleLayout layout{};
    ASSERT_EQ(Jpeg_MeasureSample(in, JpegTables{}, JpegCache{}, &layout), c.result);
    // Beside the blank field the bound allows 3 bytes a packet, one of which is the packet's scan
    // byte. For the six packets of "every count twice" that is 18 bytes.
    EXPECT_LE(layout.total, whole.total + bytes.size() * 3);
    Bytes out(layout.total);
    JpegTables t{};
    EXPECT_EQ(Jpeg_WriteSample(in, &t, JpegCache{}, layout, out.data(), out.size()), kErrNone);
  }
  // A restart marker out of order inside a kept span.
  const Bytes bad = Concat(Main(50, 65), {0x00, 0x01, 0xC0, 0x02, 0xFF, 0xD5, 0x55});
  const JpegPacket p = PacketOf(bad, 1, true);
  JpegSampleInput in{};
  in.fields[0] = JpegField{&p, 1, true};
  in.count = 1;
  JpegSampleLayout layout{};
  EXPECT_EQ(Jpeg_MeasureSample(in, JpegTables{}, JpegCache{}, &layout), kJpegErrRestartOrder);
  // Width or height 0 is refused.
  const Bytes zero = Concat(Main(50, 1, 0, 0, 6), {1});
  const JpegPacket z = PacketOf(zero, 1, true);
  // The input is used again with its count still 1, now without repair, so the refusal does not
  // depend on the repair path.
  in.fields[0] = JpegField{&z, 1, false};
  EXPECT_EQ(Jpeg_MeasureSample(in, JpegTables{}, JpegCache{}, &layout), kErrParam);
}

TEST(JpegPayload, WhatCanBeRepaired) {
  // Stands for tables kept from an earlier Q 200 frame; 130 is the length of two 8-bit tables with
  // their Pq/Tq bytes.
  JpegTables cached{};
  cached.q = 200;
  cached.length = 130;
  struct Case {
    const char* name;
    Bytes payload;
    bool repairable;
  };
  // Most rows use offset 100, a packet from the middle of a frame, so Q 128 and above come without
  // tables and need kept ones. Repair takes a restart header with an interval other than 0, a
  // count that says where the data belongs, and tables that can be had: computed from Q, kept for
  // the same Q, or in the packet.
  const Case cases[] = {
      {"restart header, Q 50", Concat(Main(50, 65, 100), {0x00, 0x04, 0xC0, 0x01, 0}), true},
      {"no restart header", Concat(Main(50, 1, 100), {0}), false},
      {"restart count 0x3FFF", Concat(Main(50, 65, 100), {0x00, 0x04, 0xFF, 0xFF, 0}), false},
      {"restart interval 0", Concat(Main(50, 65, 100), {0x00, 0x00, 0xC0, 0x01, 0}), false},
      {"Q 200, tables kept from Q 200", Concat(Main(200, 65, 100), {0x00, 0x04, 0xC0, 0x01, 0}), true},
      {"Q 201, none kept", Concat(Main(201, 65, 100), {0x00, 0x04, 0xC0, 0x01, 0}), false},
      {"Q 255 after the first packet", Concat(Main(255, 65, 100), {0x00, 0x04, 0xC0, 0x01, 0}), false},
      {"Q 255 with its tables",
       Concat(Concat(Main(255, 65, 0), {0x00, 0x04, 0xC0, 0x00}), TableHeader(0, 128, 128)), true},
  };
  for (const Case& c : cases) {
    JpegHeader h{};
    // Every row must parse, so a false below is a decision about repair and not a broken header.
    ASSERT_EQ(Jpeg_ReadHeader(c.payload.data(), uint32_t(c.payload.size()), &h), kErrNone) << c.name;
    EXPECT_EQ(Jpeg_Repairable(h, cached), c.repairable) << c.name;
  }
}

}  // namespace

// The H.263 bitstream rebuild: every code of the standard's tables, the
// writers' bits, the parse of crafted runs and of real ffmpeg pictures
// cut at every byte, each rebuilt picture decoded by libavcodec.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtp/reassemblers/h263_rebuild.h"
#include "rtp/reassemblers/h263_vlc.h"
#include "rtp/reassemblers/h263plus_payload.h"
#include "tests/rtp/reassemblers/video_test_util.h"
#include "tests/support/host_env.h"

namespace {

using videotest::Bytes;

// ---------------------------------------------------------------------------
// The code tables, written from the standard's columns
// ---------------------------------------------------------------------------
struct TypeCode {
  // Bits as the characters 0 and 1, first transmitted bit first; the length of the string is the
  // length of the code.
  const char* code;
  int type;
  // Two bits, one for each chrominance block that has coefficients.
  int cbpc;
};
// Table 7 (I-pictures): {code, MB type, CBPC}.
const TypeCode kTable7[] = {
    {"1", 3, 0b00}, {"001", 3, 0b01}, {"010", 3, 0b10}, {"011", 3, 0b11},
    {"0001", 4, 0b00}, {"000001", 4, 0b01}, {"000010", 4, 0b10}, {"000011", 4, 0b11},
    
};
// Table 8 (P-pictures).
const TypeCode kTable8[] = {
    {"1", 0, 0b00}, {"0011", 0, 0b01}, {"0010", 0, 0b10}, {"000101", 0, 0b11},
    {"011", 1, 0b00}, {"0000111", 1, 0b01}, {"0000110", 1, 0b10}, {"000000101", 1, 0b11},
    {"010", 2, 0b00}, {"0000101", 2, 0b01}, {"0000100", 2, 0b10}, {"00000101", 2, 0b11},
    {"00011", 3, 0b00}, {"00000100", 3, 0b01}, {"00000011", 3, 0b10}, {"0000011", 3, 0b11},
    {"000100", 4, 0b00}, {"000000100", 4, 0b01}, {"000000011", 4, 0b10}, {"000000010", 4, 0b11},
    
};
// Serves two tables: for Table 13 the value is a four-bit block pattern, for Table 14 a signed
// difference that Tables shifts to start at 0.
struct ValueCode {
  const char* code;
  int value;
};
// Table 13: {code, CBPY pattern of an intra macroblock}.
const ValueCode kTable13[] = {
    {"11", 0b1111}, {"1011", 0b0111}, {"1010", 0b1011}, {"1001", 0b0011}, {"1000", 0b1101}, {"0111", 0b0101},
    {"0110", 0b1110}, {"0101", 0b1010}, {"0100", 0b1100}, {"0011", 0b0000}, {"00101", 0b0001}, {"00100", 0b0010},
    {"00011", 0b0100}, {"00010", 0b1000}, {"000011", 0b1001}, {"000010", 0b0110},
};
// Table 14: {code, vector difference in half-pels}.
const ValueCode kTable14[] = {
    {"0000000000101", -32}, {"0000000000111", -31}, {"000000000101", -30}, {"000000000111", -29}, {"000000001001", -28},
    {"000000001011", -27}, {"000000001101", -26}, {"000000001111", -25}, {"00000001001", -24}, {"00000001011", -23},
    {"00000001101", -22}, {"00000001111", -21}, {"00000010001", -20}, {"00000010011", -19}, {"00000010101", -18},
    {"00000010111", -17}, {"00000011001", -16}, {"00000011011", -15}, {"00000011101", -14}, {"00000011111", -13},
    {"00000100001", -12}, {"00000100011", -11}, {"0000010011", -10}, {"0000010101", -9}, {"0000010111", -8},
    {"00000111", -7}, {"00001001", -6}, {"00001011", -5}, {"0000111", -4}, {"00011", -3},
    {"0011", -2}, {"011", -1}, {"1", 0}, {"010", 1}, {"0010", 2},
    {"00010", 3}, {"0000110", 4}, {"00001010", 5}, {"00001000", 6}, {"00000110", 7},
    {"0000010110", 8}, {"0000010100", 9}, {"0000010010", 10}, {"00000100010", 11}, {"00000100000", 12},
    {"00000011110", 13}, {"00000011100", 14}, {"00000011010", 15}, {"00000011000", 16}, {"00000010110", 17},
    {"00000010100", 18}, {"00000010010", 19}, {"00000010000", 20}, {"00000001110", 21}, {"00000001100", 22},
    {"00000001010", 23}, {"00000001000", 24}, {"000000001110", 25}, {"000000001100", 26}, {"000000001010", 27},
    {"000000001000", 28}, {"000000000110", 29}, {"000000000100", 30}, {"0000000000110", 31},
};
struct CoefCode {
  const char* code;  // before the sign bit
  // The last flag, the count of zeros before the coefficient and its magnitude. The sign is not
  // here: Tables makes two codes from each row.
  int last, run, level;
};
// Table 16.
const CoefCode kTable16[] = {
    {"10", 0, 0, 1}, {"1111", 0, 0, 2}, {"010101", 0, 0, 3}, {"0010111", 0, 0, 4},
    {"00011111", 0, 0, 5}, {"000100101", 0, 0, 6}, {"000100100", 0, 0, 7}, {"0000100001", 0, 0, 8},
    {"0000100000", 0, 0, 9}, {"00000000111", 0, 0, 10}, {"00000000110", 0, 0, 11}, {"00000100000", 0, 0, 12},
    {"110", 0, 1, 1}, {"010100", 0, 1, 2}, {"00011110", 0, 1, 3}, {"0000001111", 0, 1, 4},
    {"00000100001", 0, 1, 5}, {"000001010000", 0, 1, 6}, {"1110", 0, 2, 1}, {"00011101", 0, 2, 2},
    {"0000001110", 0, 2, 3}, {"000001010001", 0, 2, 4}, {"01101", 0, 3, 1}, {"000100011", 0, 3, 2},
    {"0000001101", 0, 3, 3}, {"01100", 0, 4, 1}, {"000100010", 0, 4, 2}, {"000001010010", 0, 4, 3},
    {"01011", 0, 5, 1}, {"0000001100", 0, 5, 2}, {"000001010011", 0, 5, 3}, {"010011", 0, 6, 1},
    {"0000001011", 0, 6, 2}, {"000001010100", 0, 6, 3}, {"010010", 0, 7, 1}, {"0000001010", 0, 7, 2},
    {"010001", 0, 8, 1}, {"0000001001", 0, 8, 2}, {"010000", 0, 9, 1}, {"0000001000", 0, 9, 2},
    {"0010110", 0, 10, 1}, {"000001010101", 0, 10, 2}, {"0010101", 0, 11, 1}, {"0010100", 0, 12, 1},
    {"00011100", 0, 13, 1}, {"00011011", 0, 14, 1}, {"000100001", 0, 15, 1}, {"000100000", 0, 16, 1},
    {"000011111", 0, 17, 1}, {"000011110", 0, 18, 1}, {"000011101", 0, 19, 1}, {"000011100", 0, 20, 1},
    {"000011011", 0, 21, 1}, {"000011010", 0, 22, 1}, {"00000100010", 0, 23, 1}, {"00000100011", 0, 24, 1},
    {"000001010110", 0, 25, 1}, {"000001010111", 0, 26, 1}, {"0111", 1, 0, 1}, {"000011001", 1, 0, 2},
    {"00000000101", 1, 0, 3}, {"001111", 1, 1, 1}, {"00000000100", 1, 1, 2}, {"001110", 1, 2, 1},
    {"001101", 1, 3, 1}, {"001100", 1, 4, 1}, {"0010011", 1, 5, 1}, {"0010010", 1, 6, 1},
    {"0010001", 1, 7, 1}, {"0010000", 1, 8, 1}, {"00011010", 1, 9, 1}, {"00011001", 1, 10, 1},
    {"00011000", 1, 11, 1}, {"00010111", 1, 12, 1}, {"00010110", 1, 13, 1}, {"00010101", 1, 14, 1},
    {"00010100", 1, 15, 1}, {"00010011", 1, 16, 1}, {"000011000", 1, 17, 1}, {"000010111", 1, 18, 1},
    {"000010110", 1, 19, 1}, {"000010101", 1, 20, 1}, {"000010100", 1, 21, 1}, {"000010011", 1, 22, 1},
    {"000010010", 1, 23, 1}, {"000010001", 1, 24, 1}, {"0000000111", 1, 25, 1}, {"0000000110", 1, 26, 1},
    {"0000000101", 1, 27, 1}, {"0000000100", 1, 28, 1}, {"00000100100", 1, 29, 1}, {"00000100101", 1, 30, 1},
    {"00000100110", 1, 31, 1}, {"00000100111", 1, 32, 1}, {"000001011000", 1, 33, 1}, {"000001011001", 1, 34, 1},
    {"000001011010", 1, 35, 1}, {"000001011011", 1, 36, 1}, {"000001011100", 1, 37, 1}, {"000001011101", 1, 38, 1},
    {"000001011110", 1, 39, 1}, {"000001011111", 1, 40, 1},

};
// Belongs to both macroblock type tables but has neither type nor CBPC, so Tables adds it with a
// symbol of its own.
const char* kStuffing = "000000001";
// Has no sign bit after it, unlike the rows of Table 16, so it is added once and outside the sign
// loop.
const char* kEscape = "0000011";

// A code with the symbol the decoder under test should return for it, already packed the way that
// decoder packs it.
struct RefCode {
  std::string code;
  int16_t symbol;
};

// The reference decode: the code that is a prefix of the 16 bits.
H263Vlc Reference(const std::vector<RefCode>& codes, uint32_t next16) {
  // No code is a prefix of another, so the order of the search does not matter. For example 0x3000
  // >> 12 is 3, which matches "0011" with length 4. Codes must be 1 to 16 bits long for the shift
  // to work.
  for (const RefCode& c : codes) {
    uint32_t v = 0;
    for (char b : c.code) v = v << 1 | uint32_t(b == '1');
    if ((next16 >> (16 - c.code.size())) == v) return H263Vlc{c.symbol, uint8_t(c.code.size())};
  }
  // Length 0 means that no code matches; the symbol then has no meaning and the test does not
  // compare it.
  return H263Vlc{0, 0};
}

struct TableCase {
  const char* name;
  // Takes the next 16 bits of the stream in the low half of the argument, the first bit at bit 15.
  H263Vlc (*decode)(uint32_t);
  std::vector<RefCode> codes;
};

// Turns the standard's rows into the packed symbols of the decoders, so one loop can compare all
// five tables.
std::vector<TableCase> Tables() {
  std::vector<TableCase> t;
  TableCase i{"MCBPC I", &H263DecodeMcbpcI, {}}, p{"MCBPC P", &H263DecodeMcbpcP, {}}, cbpy{"CBPY", &H263DecodeCbpy, {}},
      mvd{"MVD", &H263DecodeMvd, {}}, tcoef{"TCOEF", &H263DecodeTcoef, {}};
  // I-pictures have only types 3 and 4, packed as 0 and 1 above the two CBPC bits: type 4 with
  // CBPC 10 gives 1 << 2 | 2 = 6.
  for (const TypeCode& c : kTable7) i.codes.push_back({c.code, int16_t((c.type - 3) << 2 | c.cbpc)});
  i.codes.push_back({kStuffing, kH263McbpcStuffing});
  // P-pictures keep the type as it is: type 4 with CBPC 11 gives 4 << 2 | 3 = 19.
  for (const TypeCode& c : kTable8) p.codes.push_back({c.code, int16_t(c.type << 2 | c.cbpc)});
  p.codes.push_back({kStuffing, kH263McbpcStuffing});
  for (const ValueCode& c : kTable13) cbpy.codes.push_back({c.code, int16_t(c.value)});
  // Differences from -32 to 31 become symbols 0 to 63.
  for (const ValueCode& c : kTable14) mvd.codes.push_back({c.code, int16_t(c.value + 32)});
  // Each row gives two codes, with a final 0 for plus and 1 for minus. Row "0111" (last 1, run 0,
  // level 1) with a minus sign becomes "01111" and symbol 128 + 64 + 1 = 193.
  for (const CoefCode& c : kTable16)
    for (int sign = 0; sign < 2; ++sign)
      tcoef.codes.push_back({std::string(c.code) + char('0' + sign),
                             int16_t(c.run << 8 | c.last << 7 | sign << 6 | c.level)});
  tcoef.codes.push_back({kEscape, kH263TcoefEscape});
  return {i, p, cbpy, mvd, tcoef};
}

// Tries all 65536 values of the 16-bit window, so that invalid prefixes are compared as well as
// the listed codes.
TEST(H263Vlc, EveryBitPatternDecodesAsTheStandardsTablesSay) {
  for (const TableCase& t : Tables()) {
    SCOPED_TRACE(t.name);
    size_t codesSeen = 0;
    for (uint32_t v = 0; v < 65536; ++v) {
      const H263Vlc want = Reference(t.codes, v);
      const H263Vlc got = t.decode(v);
      ASSERT_EQ(got.length, want.length) << "bits " << std::hex << v;
      if (want.length) {
        ASSERT_EQ(got.symbol, want.symbol) << "bits " << std::hex << v;
        // True for one window per code, the one with only zeros after it: for "0011" that is
        // 0x3000. Counting these shows that no row of the table is hidden behind another.
        if ((v & ((1u << (16 - want.length)) - 1)) == 0) ++codesSeen;
      }
    }
    EXPECT_EQ(codesSeen, t.codes.size());  // every code reached
  }
  // What the standard leaves out stays invalid: the all-zero prefixes, and
  // 0000 0010 1 in an I-picture (a P-picture code only).
  EXPECT_EQ(H263DecodeMcbpcP(0x0000).length, 0);
  EXPECT_EQ(H263DecodeMcbpcI(0x0280).length, 0);
  // The first six bits are 000001, while the shortest run of zeros allowed in Table 13 ends in
  // 00001.
  EXPECT_EQ(H263DecodeCbpy(0x0400).length, 0);
  EXPECT_EQ(H263DecodeMvd(0x0020).length, 0);  // 0000 0000 0010 0
  EXPECT_EQ(H263DecodeTcoef(0x0000).length, 0);
}

// ---------------------------------------------------------------------------
// Bits
// ---------------------------------------------------------------------------
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Bit strings (spaces ignored) as bytes, the last one padded with zeros.
Bytes FromBits(const std::string& bits) {
  // Fills bytes from the high bit down, as the bitstream is sent: "101" becomes 0xA0, and an empty
  // string gives no bytes.
  Bytes out;
  int used = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    // A new byte is opened only when a bit needs it, so a whole number of bytes gets no extra zero
    // byte at the end.
    if (used == 0) out.push_back(0);
    if (c == '1') out.back() = uint8_t(out.back() | (0x80 >> used));
    used = (used + 1) & 7;
  }
  return out;
}

// An intra macroblock without coefficients: MCBPC "1", CBPY "0011" for pattern 0000, four
// luminance DC codes of 1 and two chrominance DC codes of 255, which stand for mid-grey 128. That
// is 5 + 48 = 53 bits. It must stay above the case table, since file-scope objects are initialised
// in order of definition.
const std::string kFlatIntra = "1 0011" + Repeat("00000001", 4) + Repeat("11111111", 2);

// Gives a state with every macroblock of the picture missing. The format has to be set before the
// masks are reset, because the number of groups and macroblocks depends on it.
H263RebuildState State(uint8_t format, bool inter, uint8_t tr = 0) {
  H263RebuildState s{};
  s.format = format;
  s.inter = inter;
  s.temporalRef = tr;
  s.quant = kH263DefaultQuant;
  // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(H263ResetMasks(&s), 0);
  return s;
}

// Leaves just the listed groups missing, completely; an empty list leaves none. It needs a fresh
// state, as it takes the mask of group 0 for a full one.
void OnlyMissing(H263RebuildState* s, std::initializer_list<unsigned> gobs) {
  // Must be read before the loop below clears it.
  const uint32_t all = s->missingMbs[0];
  for (unsigned g = 0; g < kH263MaskWords; ++g) s->missingMbs[g] = 0;
  for (unsigned g : gobs) s->missingMbs[g] = all;
}

// Only points into the given bytes, so they have to outlive the view wherever the bits are read.
// The writer cases pass an empty buffer, whose length 0 leaves nothing to read.
H263PlusPacket View(const Bytes& bits, uint16_t seq = 1, bool p = true) {
  H263PlusPacket v{};
  v.bits = bits.data();
  v.bitsLength = uint32_t(bits.size());
  v.p = p;
  v.seq = seq;
  return v;
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------
struct WriterCase {
  const char* name;
  // A plain function pointer, which the lambdas of the table convert to because they capture
  // nothing.
  int (*write)(H263Writer* w);
  // The expected output before padding; FromBits fills the last byte with zeros just as the writer
  // is expected to.
  std::string bits;
};

// One byte longer than what is copied: the expected bits end with 0x67, so 0x89 must not turn up
// in the output.
const Bytes kExtraHeader = {0x81, 0x23, 0x45, 0x67, 0x89};

const WriterCase kWriterCases[] = {
    {"P QCIF, GOBs 4 and 5 missing: one GOB header, 22 not-coded macroblocks",
     [](H263Writer* w) {
       // Adjacent missing groups share one header. It has 16 + 1 + 5 + 2 + 5 = 29 bits, so the
       // macroblocks begin at bit 5 of its fourth byte; each not-coded one is a single 1 bit, 2 *
       // 11 in all.
       H263RebuildState s = State(2, true);
       OnlyMissing(&s, {4, 5});
       return H263FillGOBs(&s, 6, w);
     },
     "00000000 00000000 1 00100 00 01000" + Repeat("1", 22)},
    {"I QCIF, the same gap: 22 flat intra macroblocks from bit 5 of the GQUANT byte",
     [](H263Writer* w) {
       H263RebuildState s = State(2, false);
       OnlyMissing(&s, {4, 5});
       return H263FillGOBs(&s, 6, w);
     },
     "00000000 00000000 1 00100 00 01000" + Repeat(kFlatIntra, 22)},
    {"P picture start up to GOB 3, header made from the state (TR 6, QCIF)",
     [](H263Writer* w) {
       // The expected string starts after the 16 zeros of the start code, which the writer leaves
       // to its caller. Groups 0 to 2 are filled in front of group 3, giving 3 * 11 = 33
       // macroblocks.
       H263RebuildState s = State(2, true, 6);
       return H263WritePictureStart(&s, 3, View({}), w);
     },
     "100000 00000110 10 000 010 1 0 000 01000 0 0" + Repeat("1", 33)},
    {"I picture start, the whole sub-QCIF picture for GN 0",
     [](H263Writer* w) {
       // Temporal reference 255 checks that all eight bits are written. Group number 0 asks for
       // the whole picture, which in sub-QCIF is 6 groups of 8 macroblocks, 48 in all.
       H263RebuildState s = State(1, false, 255);
       return H263WritePictureStart(&s, 0, View({}), w);
     },
     "100000 11111111 10 000 001 0 0 000 01000 0 0" + Repeat(kFlatIntra, 48)},
    {"picture start copies the first 4 bytes of the extra picture header",
     [](H263Writer* w) {
       // Without its first 16 zeros, the header up to and including the quantiser is 6 + 8 + 13 +
       // 5 = 32 bits, exactly the four copied bytes. The two 0 bits after them are CPM and PEI.
       H263RebuildState s = State(2, true);
       H263PlusPacket p = View({});
       p.extra = kExtraHeader.data();
       p.plen = 5;
       return H263WritePictureStart(&s, 1, p, w);
     },
     "10000001 00100011 01000101 01100111 0 0" + Repeat("1", 11)},
    {"the tail of a partly delivered GOB continues in the open byte",
     [](H263Writer* w) {
       H263RebuildState s = State(2, false);
       OnlyMissing(&s, {});
       s.missingMbs[2] = 0x7F0;  // macroblocks 4-10
       // Leaves three bits in an open byte. The fill has to go on at the fourth bit and write no
       // group header, since the first macroblocks of this group are already there.
       w->PutBits(5, 3);
       return H263FillGOBs(&s, 3, w);
     },
     "101" + Repeat(kFlatIntra, 7)},
    {"a cut GOB's completion reopens the cut byte at the cut's bit",
     [](H263Writer* w) {
       // The cut byte keeps its first three bits and the rest is overwritten: macroblocks 9 and 10
       // add two 1 bits and zeros pad the byte, so 0xFF becomes 0xF8.
       H263RebuildState s = State(2, true);
       const uint8_t b = 0xFF;
       w->PutBytes(&b, 1);
       s.stopBit = 3;
       s.stopMb = 9;
       s.partialPending = true;
       return H263CompleteCutGOB(&s, w);
     },
     "111" + Repeat("1", 2)},
    {"a completion at a byte boundary starts a new byte",
     [](H263Writer* w) {
       // Stop bit 0 means that the last byte is wholly in use. It stays 0xFF, and macroblock 10,
       // the last of its group, starts in a new byte.
       H263RebuildState s = State(2, false);
       const uint8_t b = 0xFF;
       w->PutBytes(&b, 1);
       s.stopBit = 0;
       s.stopMb = 10;
       return H263CompleteCutGOB(&s, w);
     },
     "11111111" + kFlatIntra},
};

TEST(H263Rebuild, WritersGiveTheExpectedBits) {
  // Checks FromBits and the flat macroblock against bytes worked out by hand: 2 + 53 = 55 bits
  // fill 7 bytes, with one padding bit at the end.
  EXPECT_EQ(FromBits("0 0" + kFlatIntra), Bytes({0x26, 0x02, 0x02, 0x02, 0x03, 0xFF, 0xFE}));
  for (const WriterCase& c : kWriterCases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(64 * 1024);
    H263Writer w(buffer.data(), buffer.size());
    ASSERT_EQ(c.write(&w), 0);
    // The count includes a partly filled last byte, so the 29 + 22 = 51 bits of the first case
    // compare as 7 bytes.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(w.count())), FromBits(c.bits));
  }
}

// The complete fill would take 29 + 22 * 53 = 1195 bits, or 150 bytes, so every capacity tried
// here has to overflow.
TEST(H263Rebuild, WritersStopAtTheirCapacity) {
  for (size_t capacity = 0; capacity < 12; ++capacity) {
    // The extra byte at the end is a guard: its 0xEE must survive. It also gives the writer a real
    // pointer when the capacity is 0.
    Bytes buffer(capacity + 1, 0xEE);
    H263Writer w(buffer.data(), capacity);
    H263RebuildState s = State(2, false);
    OnlyMissing(&s, {4, 5});
    EXPECT_EQ(H263FillGOBs(&s, 6, &w), kH263Overflow);
    EXPECT_LE(w.count(), capacity);
    EXPECT_EQ(buffer[capacity], 0xEE);
  }
}

// ---------------------------------------------------------------------------
// Parsing crafted runs
// ---------------------------------------------------------------------------
// A picture header after the start code's first 16 zeros: format, P or I,
// and the PTYPE bits after the coding type (UMV, SAC, AP, PB), then CPM.
std::string Header(int format, bool inter, const char* options = "0000", const char* cpm = "0") {
  // The format is an index from 0 to 7, and options needs its four bits in the order given above.
  // The result is 34 bits long, which the cases about cut data rely on.
  static const char* kFormats[8] = {"000", "001", "010", "011", "100", "101", "110", "111"};
  return std::string("100000 00000001 10 000 ") + kFormats[format] + (inter ? " 1 " : " 0 ") + options + " 01000 " +
         cpm + " 0";
}
// Accepts 0 to 12 and 31 only, as other numbers would index past the list. It holds the complete
// start code; a run that begins with a group drops the first 16 zeros with substr(16), as for a
// picture header.
std::string Gob(int gn) {
  static const char* kNumbers[] = {"00000", "00001", "00010", "00011", "00100", "00101", "00110",
                                   "00111", "01000", "01001", "01010", "01011", "01100"};
  return "0000000000000000 1 " + std::string(gn == 31 ? "11111" : kNumbers[gn]) + " 00 01000";
}
const std::string kNotCodedGob = Repeat("1", 11);  // QCIF

struct ParseCase {
  const char* name;
  std::string bits;
  int result;
  // Macroblocks the run delivered, also when the parse fails: a group number going back still
  // leaves the 2 * 11 = 22 before it.
  int delivered;
  // Whether the parse leaves a group open in the middle, to be completed from its stop position.
  bool cut;
};

// The expected counts come from QCIF's 9 groups of 11 macroblocks. Two cases differ only in their
// end: the 34-bit header with six 1 bits fills 40 bits exactly and counts as no cut, while five 1
// bits and "000" also make 40 bits, but the zeros could begin another macroblock, so the run is
// cut after 5.
const ParseCase kParseCases[] = {
    {"a whole QCIF picture of not-coded macroblocks", Header(2, true) + Repeat(kNotCodedGob, 9), 0, 99, false},
    {"a GOB start code after unaligned zero stuffing",
     Header(2, true) + kNotCodedGob + "000" + Gob(1) + Repeat(kNotCodedGob, 8), 0, 99, false},
    {"GOB headers on every GOB", Header(2, true) + kNotCodedGob + Gob(1) + kNotCodedGob + Gob(2) + kNotCodedGob +
                                     Gob(3) + kNotCodedGob + Gob(4) + Repeat(kNotCodedGob, 5),
     0, 99, false},
    {"a group number going back", Header(2, true) + kNotCodedGob + Gob(1) + kNotCodedGob + Gob(1) + kNotCodedGob,
     kH263BadBitstream, 22, false},
    {"the end-of-sequence number ends the run", Header(2, true) + kNotCodedGob + Gob(31) + kNotCodedGob, 0, 11, false},
    {"a run that starts beyond the picture's GOBs", Gob(12).substr(16) + kNotCodedGob, 0, 0, false},
    {"a run of GOB 7 to the picture's end", Gob(7).substr(16) + Repeat(kNotCodedGob, 2), 0, 22, false},
    {"data that ends inside the picture header", Header(2, true).substr(0, 20), kH263CutOutside, 0, false},
    {"data that ends inside a GOB header", Header(2, true) + kNotCodedGob + Gob(1).substr(0, 24), 0, 11, true},
    {"data that ends after 6 of GOB 0's macroblocks", Header(2, true) + Repeat("1", 6), 0, 6, false},
    {"data that ends on zero bits after a macroblock", Header(2, true) + Repeat("1", 5) + "000", 0, 5, true},
    {"PB-frames", Header(2, true, "0001"), kH263UnsupportedCoding, 0, false},
    {"arithmetic coding", Header(2, true, "0100"), kH263UnsupportedCoding, 0, false},
    {"continuous presence", Header(2, true, "0000", "1"), kH263UnsupportedCoding, 0, false},
    {"an extended picture type", Header(7, true), kH263ExtendedType, 0, false},
};

// Counts by two rules: in the group that was cut the macroblocks before stopMb are delivered, and
// elsewhere those whose bit in the run mask is clear, as a set bit means still missing.
int Delivered(const H263RebuildState& s) {
  int n = 0;
  for (unsigned g = 0; g < s.gobCount; ++g)
    for (unsigned m = 0; m < s.mbPerGob; ++m)
      if (s.partialPending && g == s.stopGob ? m < s.stopMb : !((s.runMbs[g] >> m) & 1)) ++n;
  return n;
}

TEST(H263Rebuild, CraftedRunsParseToTheirMacroblocks) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    const Bytes bits = FromBits(c.bits);
    H263PlusPacket view = View(bits);
    // Each case starts as a QCIF P-picture, so a run that begins with a group and carries no
    // picture header has a known format.
    H263RebuildState s = State(2, true);
    // Starts as true so that the check below proves that the parser writes it, also in the cases
    // that end with an error.
    bool closed = true;
    EXPECT_EQ(H263ParseRun(&s, &view, 0, 1, &closed), c.result);
    EXPECT_FALSE(closed);
    EXPECT_EQ(s.partialPending, c.cut);
    EXPECT_EQ(Delivered(s), c.delivered);
  }
  // A run must begin with a start code's packet.
  const Bytes bits = FromBits(Header(2, true));
  // The bits are a good picture header; only the flag for a start code at the front of the packet
  // is off, and that alone must make the parse fail.
  H263PlusPacket view = View(bits, 1, false);
  H263RebuildState s = State(2, true);
  bool closed = false;
  EXPECT_EQ(H263ParseRun(&s, &view, 0, 1, &closed), kH263BadBitstream);
}

// ---------------------------------------------------------------------------
// Real pictures cut at every byte
// ---------------------------------------------------------------------------
struct StreamCase {
  const char* name;
  const char* size;
  // Handed to the encoder. The group size of 12 makes the first picture intra and the second
  // predicted, which the cut test takes for granted.
  std::vector<std::string> options;
  // The source format code of the size above: 1 for sub-QCIF, 2 for QCIF, 3 for CIF. The two have
  // to be changed together.
  uint8_t format;
  // Overlapped compensation predicts a block with its neighbours' vectors too, so a filled
  // neighbour changes the pixels of a kept macroblock.
  bool exact;  // without overlapped motion compensation the kept part is exact
};

const StreamCase kStreams[] = {
    {"QCIF", "176x144", {"-g", "12", "-qscale:v", "4"}, 2, true},
    {"sub-QCIF, INTER+Q and INTRA+Q", "128x96", {"-g", "12", "-b:v", "60k", "-lumi_mask", "0.3", "-p_mask", "0.3"}, 1,
     true},
    {"CIF with GOB headers", "352x288", {"-g", "12", "-qscale:v", "6", "-ps", "600"}, 3, true},
    {"QCIF, advanced prediction", "176x144", {"-g", "12", "-qscale:v", "3", "-flags", "+mv4"}, 2, false},
};

// Rebuilds a picture whose packet was cut after `keep` bitstream bytes:
// the kept run, the cut GOB's completion, the rest filled.
Bytes RebuildPrefix(const Bytes& picture, size_t keep, bool inter, uint8_t format, H263RebuildState* s) {
  *s = State(format, inter);
  // The run mask has to start with everything missing, because parsing clears the bits of what
  // this run delivers.
  H263ResetRunMask(s);
  // Leaves out the two zero bytes that open the start code, as the payload format does; the view's
  // start flag stands for them.
  Bytes bits(picture.begin() + 2, picture.begin() + 2 + long(keep));
  H263PlusPacket view = View(bits);
  bool closed = false;
  const int parsed = H263ParseRun(s, &view, 0, 1, &closed);
  // An empty result tells the caller to skip this length. From 8 bytes on the header is complete,
  // so the same code would then fail the check below.
  if (parsed == kH263CutOutside && keep < 8) return {};  // the picture header itself is cut
  EXPECT_EQ(parsed, 0);
  Bytes buffer(size_t(H263FillAllowance(format, inter)) + kH263PlusFrameSlack + picture.size());
  H263Writer w(buffer.data(), buffer.size());
  // Puts back the two zero bytes the payload leaves out, ahead of the copied bits, so that the
  // decoder sees a full start code.
  const uint8_t zeros[2] = {0, 0};
  w.PutBytes(zeros, 2);
  EXPECT_TRUE(H263CopyPacket(view, &w));
  // The parser may shorten the view to drop a cut macroblock's bytes, but must not make it longer
  // than what arrived.
  EXPECT_LE(view.bitsLength, keep);
  // Saved before the masks are merged and the gaps filled, so that the caller gets back what the
  // run itself delivered.
  H263RebuildState run = *s;
  // Clears the delivered macroblocks from the picture's missing set, since a clear bit in the run
  // mask means delivered.
  for (unsigned g = 0; g < kH263MaskWords; ++g) s->missingMbs[g] &= s->runMbs[g];
  // Has to come before the general fill: it reopens the last byte written, which must still be the
  // one where the run was cut.
  if (s->partialPending) {
    EXPECT_EQ(H263CompleteCutGOB(s, &w), 0);
  }
  // Limit 0 fills to the end of the picture.
  EXPECT_EQ(H263FillGOBs(s, 0, &w), 0);
  *s = run;  // what the run delivered
  return Bytes(buffer.begin(), buffer.begin() + long(w.count()));
}

// True if each plane of the macroblock has a single value, 16 by 16 for luminance and 8 by 8 for
// chrominance. Chrominance must be 128 as the flat macroblock codes it; the luminance level is
// left open.
bool Flat(const videotest::Picture& p, int x, int y) {
  for (int i = 0; i < 3; ++i) {
    const int n = i == 0 ? 16 : 8;
    const uint8_t v = p.planes[i][size_t(y * n) * size_t(p.stride[i]) + size_t(x * n)];
    if (i > 0 && v != 128) return false;
    for (int row = 0; row < n; ++row)
      for (int col = 0; col < n; ++col)
        if (p.planes[i][size_t(y * n + row) * size_t(p.stride[i]) + size_t(x * n + col)] != v) return false;
  }
  return true;
}

// Cuts an intra and a predicted picture at many lengths and decodes each rebuilt one. Kept
// macroblocks must equal the uncut picture, and filled ones must be flat in the intra picture or a
// copy of the first picture in the predicted one.
TEST(H263Rebuild, RealPicturesCutAtAnyByteRebuildToDecodablePictures) {
  lmstest::TempDir dir;
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> pictures =
        videotest::EncodePictures(dir.path(), std::string("testsrc2=size=") + c.size + ":rate=15:duration=1", c.options);
    ASSERT_GE(pictures.size(), 2u);
    videotest::Picture whole[2];
    {
      // One decoder takes both pictures in order, because the second is predicted from the first.
      videotest::Decoder d;
      ASSERT_TRUE(d.Decode(pictures[0], &whole[0]));
      ASSERT_TRUE(d.Decode(pictures[1], &whole[1]));
    }
    for (int index = 0; index < 2; ++index) {
      const bool inter = index == 1;
      const Bytes& picture = pictures[size_t(index)];
      const size_t bytes = picture.size() - 2;
      // Limits the work on large pictures: 10000 bytes give a step of 25. Below 64 bytes each
      // length is tried, which covers the headers and the first macroblocks.
      const size_t step = std::max<size_t>(1, bytes / 400);
      int cuts = 0;
      for (size_t keep = 1; keep <= bytes; keep += (keep < 64 ? 1 : step)) {
        SCOPED_TRACE("picture " + std::to_string(index) + " kept " + std::to_string(keep) + " of " +
                     std::to_string(bytes));
        H263RebuildState s{};
        const Bytes rebuilt = RebuildPrefix(picture, keep, inter, c.format, &s);
        if (rebuilt.empty()) continue;
        if (s.partialPending) ++cuts;
        videotest::Decoder d;
        videotest::Picture out;
        // The decoder is new for each cut, so a predicted picture needs its reference decoded
        // first.
        if (inter) {
          ASSERT_TRUE(d.Decode(pictures[0]));
        }
        ASSERT_TRUE(d.Decode(rebuilt, &out));
        if (!c.exact) continue;
        for (unsigned g = 0; g < s.gobCount; ++g) {
          for (unsigned m = 0; m < s.mbPerGob; ++m) {
            // The same rule as in Delivered: the stop position decides in the cut group, the run
            // mask in the others.
            const bool kept = s.partialPending && g == s.stopGob ? m < s.stopMb : !((s.runMbs[g] >> m) & 1);
            if (kept) {
              ASSERT_TRUE(SameMacroblock(out, whole[index], int(m), int(g))) << "kept macroblock " << m << " of GOB " << g;
            } else if (inter) {
              // A not-coded macroblock repeats the reference, which is the first picture.
              ASSERT_TRUE(SameMacroblock(out, whole[0], int(m), int(g))) << "filled macroblock " << m << " of GOB " << g;
            } else {
              ASSERT_TRUE(Flat(out, int(m), int(g))) << "filled macroblock " << m << " of GOB " << g;
            }
          }
        }
      }
      EXPECT_GT(cuts, 0);  // most ends fall inside a macroblock
    }
  }
}

// The counterpart to the cut test: with nothing missing, the parser has to reach the last
// macroblock of each picture and leave no group open.
TEST(H263Rebuild, WholeRealPicturesDeliverEveryMacroblock) {
  lmstest::TempDir dir;
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> pictures =
        videotest::EncodePictures(dir.path(), std::string("testsrc2=size=") + c.size + ":rate=15:duration=2", c.options);
    // Two seconds at 15 pictures a second give about 30, and with a group size of 12 more than one
    // of them is intra.
    ASSERT_GE(pictures.size(), 20u);
    for (const Bytes& picture : pictures) {
      H263PictureHeader h{};
      // The sequence mixes picture types, so the type comes from each header, read after the two
      // zero bytes.
      ASSERT_TRUE(H263Plus_ReadPictureHeader(picture.data() + 2, picture.size() - 2, &h));
      H263RebuildState s = State(c.format, h.inter);
      Bytes bits(picture.begin() + 2, picture.end());
      H263PlusPacket view = View(bits);
      bool closed = false;
      ASSERT_EQ(H263ParseRun(&s, &view, 0, 1, &closed), 0);
      EXPECT_FALSE(s.partialPending);
      // The full count follows from the format, for example 9 * 11 = 99 macroblocks in QCIF and 18
      // * 22 = 396 in CIF.
      EXPECT_EQ(Delivered(s), int(s.gobCount) * s.mbPerGob);
    }
  }
}

}  // namespace

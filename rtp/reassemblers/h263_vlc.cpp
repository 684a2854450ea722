// The code lists below are those of the H.263 standard (Tables 7, 8, 13,
// 14 and 16), written as bit strings; the lookup tables are made from them
// at compile time.
#include "rtp/reassemblers/h263_vlc.h"

#include <array>
#include <cstddef>

namespace {

// One entry of a code list. The characters in bits run from the first bit read to the last, and
// leading zeros count because the length is taken from the string. The symbol is what Parser::Vlc
// hands back; for MCBPC the parser splits it into macroblock type (symbol >> 2) and chroma pattern
// (symbol & 3).
struct Code {
  const char* bits;
  int16_t symbol;
};

struct TcoefCode {
  const char* bits;  // without the sign bit
  uint8_t last;
  uint8_t run;
  uint8_t level;
};

// Table 7: MCBPC for I-pictures.
constexpr Code kMcbpcI[] = {
    {"1", 0}, {"001", 1}, {"010", 2}, {"011", 3}, {"0001", 4}, {"000001", 5}, {"000010", 6}, {"000011", 7},
    {"000000001", 20},
};

// Table 8: MCBPC for P-pictures (indexes 0-20).
constexpr Code kMcbpcP[] = {
    {"1", 0}, {"0011", 1}, {"0010", 2}, {"000101", 3}, {"011", 4}, {"0000111", 5}, {"0000110", 6},
    {"000000101", 7}, {"010", 8}, {"0000101", 9}, {"0000100", 10}, {"00000101", 11}, {"00011", 12},
    {"00000100", 13}, {"00000011", 14}, {"0000011", 15}, {"000100", 16}, {"000000100", 17},
    {"000000011", 18}, {"000000010", 19}, {"000000001", 20},
};

// Table 13: CBPY, by the intra pattern.
constexpr Code kCbpy[] = {
    {"11", 15}, {"1011", 7}, {"1010", 11}, {"1001", 3}, {"1000", 13}, {"0111", 5}, {"0110", 14},
    {"0101", 10}, {"0100", 12}, {"0011", 0}, {"00101", 1}, {"00100", 2}, {"00011", 4}, {"00010", 8},
    {"000011", 9}, {"000010", 6},
};

// Table 14: MVD, by the vector difference code index.
constexpr Code kMvd[] = {
    {"0000000000101", 0}, {"0000000000111", 1}, {"000000000101", 2}, {"000000000111", 3},
    {"000000001001", 4}, {"000000001011", 5}, {"000000001101", 6}, {"000000001111", 7}, {"00000001001", 8},
    {"00000001011", 9}, {"00000001101", 10}, {"00000001111", 11}, {"00000010001", 12}, {"00000010011", 13},
    {"00000010101", 14}, {"00000010111", 15}, {"00000011001", 16}, {"00000011011", 17}, {"00000011101", 18},
    {"00000011111", 19}, {"00000100001", 20}, {"00000100011", 21}, {"0000010011", 22}, {"0000010101", 23},
    {"0000010111", 24}, {"00000111", 25}, {"00001001", 26}, {"00001011", 27}, {"0000111", 28}, {"00011", 29},
    {"0011", 30}, {"011", 31}, {"1", 32}, {"010", 33}, {"0010", 34}, {"00010", 35}, {"0000110", 36},
    {"00001010", 37}, {"00001000", 38}, {"00000110", 39}, {"0000010110", 40}, {"0000010100", 41},
    {"0000010010", 42}, {"00000100010", 43}, {"00000100000", 44}, {"00000011110", 45}, {"00000011100", 46},
    {"00000011010", 47}, {"00000011000", 48}, {"00000010110", 49}, {"00000010100", 50}, {"00000010010", 51},
    {"00000010000", 52}, {"00000001110", 53}, {"00000001100", 54}, {"00000001010", 55}, {"00000001000", 56},
    {"000000001110", 57}, {"000000001100", 58}, {"000000001010", 59}, {"000000001000", 60},
    {"000000000110", 61}, {"000000000100", 62}, {"0000000000110", 63},
};

// Table 16: TCOEF (each code is followed by the sign bit), then ESCAPE.
constexpr TcoefCode kTcoef[] = {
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
// ESCAPE has no sign bit after it, so it stays out of kTcoef and is added separately. The parser
// reads 15 more bits once it meets this code.
constexpr const char* kTcoefEscapeBits = "0000011";

// A code as a number together with its length. The length is needed because the value loses
// leading zeros: "011" and "0011" are both 3, with lengths 3 and 4.
struct Bits {
  uint32_t value;
  uint8_t length;
};

constexpr Bits Parse(const char* s) {
  Bits b{0, 0};
  for (; *s; ++s) {
    b.value = (b.value << 1) | uint32_t(*s == '1');
    ++b.length;
  }
  return b;
}

// Fills every index of a table of width w that begins with the code
// (given after `skip` leading bits that the table's caller consumed).
template <size_t N>
constexpr void Place(std::array<H263Vlc, N>& t, unsigned w, Bits code, unsigned skip, int16_t symbol) {
  // The bits of the code that index this table. They must number at most w: a longer code makes
  // the shift below invalid, which stops compilation because the tables are constexpr.
  const unsigned rest = code.length - skip;
  const uint32_t stripped = code.value & ((1u << rest) - 1);
  const uint32_t first = stripped << (w - rest);
  // With w = 9, "0010" has first = 2 << 5 = 64 and fills entries 64 to 95, so the bits after the
  // code don't matter. No code may be a prefix of another, or the later one would overwrite
  // entries. The stored length includes the skipped bits, since the parser advances from the
  // code's first bit.
  for (uint32_t i = 0; i < (1u << (w - rest)); ++i) t[first + i] = H263Vlc{symbol, code.length};
}

// Whether the code's first `zeros` bits are all zero (and it is longer).
constexpr bool BeginsWithZeros(Bits code, unsigned zeros) {
  // The length test must come first: for the code "1" and zeros = 8 the subtraction would wrap
  // around.
  return code.length > zeros && (code.value >> (code.length - zeros)) == 0;
}

// A one-level table of width w over codes of at most w bits.
template <unsigned W, size_t N>
constexpr std::array<H263Vlc, (1u << W)> Direct(const Code (&codes)[N]) {
  // Entries that no code fills keep length 0, which Parser::Vlc takes as "no code begins here".
  std::array<H263Vlc, (1u << W)> t{};
  for (const Code& c : codes) Place(t, W, Parse(c.bits), 0, c.symbol);
  return t;
}

// The first level of a two-level table: the codes that do not begin with
// `zeros` zero bits.
template <unsigned W, size_t N>
constexpr std::array<H263Vlc, (1u << W)> Level1(const Code (&codes)[N], unsigned zeros) {
  // Entries whose leading `zeros` bits are all zero stay empty here; the decoder must go to the
  // second level for them.
  std::array<H263Vlc, (1u << W)> t{};
  for (const Code& c : codes)
    if (!BeginsWithZeros(Parse(c.bits), zeros)) Place(t, W, Parse(c.bits), 0, c.symbol);
  return t;
}

// The second level: the codes that begin with `zeros` zero bits, by the
// W bits after them.
template <unsigned W, size_t N>
constexpr std::array<H263Vlc, (1u << W)> Level2(const Code (&codes)[N], unsigned zeros) {
  std::array<H263Vlc, (1u << W)> t{};
  for (const Code& c : codes)
    if (BeginsWithZeros(Parse(c.bits), zeros)) Place(t, W, Parse(c.bits), zeros, c.symbol);
  return t;
}

// TCOEF as codes with their sign bit, and ESCAPE.
constexpr size_t kTcoefCodes = sizeof kTcoef / sizeof kTcoef[0];
// Two entries for each code of kTcoef, one per sign, and a last one for ESCAPE.
struct SignedCodes {
  Bits bits[2 * kTcoefCodes + 1];
  int16_t symbols[2 * kTcoefCodes + 1];
};
constexpr SignedCodes MakeSignedTcoef() {
  SignedCodes s{};
  for (size_t i = 0; i < kTcoefCodes; ++i) {
    const Bits b = Parse(kTcoef[i].bits);
    // Packs run from bit 8 up, last in bit 7 and level in the low bits, leaving bit 6 for the
    // sign. Levels in the list reach 12 and runs 40, so the fields don't overlap and the result
    // fits in int16_t.
    const int16_t symbol = int16_t(kTcoef[i].run << 8 | kTcoef[i].last << 7 | kTcoef[i].level);
    // The sign is the code's final bit: "110" (run 1, level 1) becomes 1100 with symbol 0x0101 and
    // 1101 with symbol 0x0141, both 4 bits long.
    for (uint32_t sign = 0; sign < 2; ++sign) {
      s.bits[2 * i + sign] = Bits{b.value << 1 | sign, uint8_t(b.length + 1)};
      s.symbols[2 * i + sign] = int16_t(symbol | sign << 6);
    }
  }
  s.bits[2 * kTcoefCodes] = Parse(kTcoefEscapeBits);
  s.symbols[2 * kTcoefCodes] = kH263TcoefEscape;
  return s;
}
constexpr SignedCodes kSignedTcoef = MakeSignedTcoef();

// Builds one level of the TCOEF table: with second false, the codes that don't begin with four
// zeros, indexed from their first bit; with second true, the others, indexed by the bits after
// those zeros. ESCAPE falls in the second level.
template <unsigned W>
constexpr std::array<H263Vlc, (1u << W)> TcoefLevel(bool second) {
  // Must agree with the test in H263DecodeTcoef, which checks the top 4 of its 10 bits.
  constexpr unsigned kZeros = 4;
  std::array<H263Vlc, (1u << W)> t{};
  for (size_t i = 0; i < 2 * kTcoefCodes + 1; ++i) {
    const Bits b = kSignedTcoef.bits[i];
    if (BeginsWithZeros(b, kZeros) == second) Place(t, W, b, second ? kZeros : 0, kSignedTcoef.symbols[i]);
  }
  return t;
}

// The width of a one-level table is its longest code, and matches the maxLength the parser passes
// for it.
constexpr auto kMcbpcITable = Direct<9>(kMcbpcI);
constexpr auto kMcbpcPTable = Direct<9>(kMcbpcP);
constexpr auto kCbpyTable = Direct<6>(kCbpy);
// Tied to H263DecodeMvd, where top >> 3 leaves the first 8 of 11 bits.
constexpr unsigned kMvdZeros = 8;
// Codes with fewer than 8 leading zeros have at most 11 bits; the rest have at most 13, so 5 bits
// remain for the second level.
constexpr auto kMvdTable1 = Level1<11>(kMvd, kMvdZeros);
constexpr auto kMvdTable2 = Level2<5>(kMvd, kMvdZeros);
// Signed codes outside the four-zero group have at most 10 bits, the others at most 13, leaving 9.
// The two levels take 1024 + 512 entries instead of 8192.
constexpr auto kTcoefTable1 = TcoefLevel<10>(false);
constexpr auto kTcoefTable2 = TcoefLevel<9>(true);

}  // namespace

// next16 holds the next 16 bits of the stream, first bit highest, so the shift brings the top 9
// down as the index.
H263Vlc H263DecodeMcbpcP(uint32_t next16) { return kMcbpcPTable[(next16 >> 7) & 0x1FF]; }
H263Vlc H263DecodeMcbpcI(uint32_t next16) { return kMcbpcITable[(next16 >> 7) & 0x1FF]; }
// Indexes 0 and 1 begin no CBPY code and return length 0.
H263Vlc H263DecodeCbpy(uint32_t next16) { return kCbpyTable[(next16 >> 10) & 0x3F]; }

// Takes the first level unless the first 8 bits are all zero. For 0x0028, top is 1, so the second
// level is read at index 5 (00101), giving symbol 0 and length 13. Second-level indexes 0 to 4
// hold no code.
H263Vlc H263DecodeMvd(uint32_t next16) {
  const uint32_t top = (next16 >> 5) & 0x7FF;
  if ((top >> 3) != 0) return kMvdTable1[top];
  return kMvdTable2[(next16 >> 3) & 0x1F];
}

H263Vlc H263DecodeTcoef(uint32_t next16) {
  const uint32_t top = (next16 >> 6) & 0x3FF;
  if ((top >> 6) != 0) return kTcoefTable1[top];
  // Shifting by 3 keeps 13 bits, and the mask drops the four known zeros. For 0x0840 the index is
  // 264, inside the entries 264 to 267 of the 11-bit code 00001000010: run 0, level 8, sign 0.
  return kTcoefTable2[(next16 >> 3) & 0x1FF];
}

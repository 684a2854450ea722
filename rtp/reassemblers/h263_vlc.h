// The variable-length codes of the H.263 baseline syntax that the
// bitstream rebuild reads: MCBPC for I- and P-pictures, CBPY, MVD and
// TCOEF (sign included). The lookup tables are built at compile time from
// the code lists of the standard and shared by every reassembler; each
// code decodes with one look-up, the long MVD and TCOEF codes (those that
// begin with a run of zeros) with a second one.
//
// A decoder takes the next 16 bits of the stream, most significant bit
// first, and answers the code's symbol and length; a length of 0 means no
// code of the table begins with those bits.
#pragma once

#include <cstdint>

struct H263Vlc {
  int16_t symbol;
  uint8_t length;  // bits, 0: invalid
};

// MCBPC symbols: P-pictures 0-19 (macroblock type = symbol >> 2, CBPC =
// symbol & 3), I-pictures 0-7 (type 3 + ((symbol >> 2) & 1)); both 20 for
// stuffing.
constexpr int16_t kH263McbpcStuffing = 20;
// TCOEF symbols: RUN in bits 8 and up, LAST bit 7, sign bit 6, |LEVEL|
// bits 0-3; ESCAPE (no sign; LAST, RUN and LEVEL follow as 1, 6 and 8
// bits) is its own symbol.
constexpr int16_t kH263TcoefEscape = -1;
inline unsigned H263TcoefRun(int16_t s) { return unsigned(s) >> 8; }
inline bool H263TcoefLast(int16_t s) { return (s & 0x80) != 0; }

H263Vlc H263DecodeMcbpcP(uint32_t next16);
H263Vlc H263DecodeMcbpcI(uint32_t next16);
H263Vlc H263DecodeCbpy(uint32_t next16);   // the intra pattern (inter: 15 - symbol)
H263Vlc H263DecodeMvd(uint32_t next16);    // the vector difference code index 0-63
H263Vlc H263DecodeTcoef(uint32_t next16);

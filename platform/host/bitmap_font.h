// The host's one built-in font: fixed-width glyphs for the printable ASCII
// characters, 5 pixels wide in a cell 6 pixels wide. Each glyph has eight
// rows from the top: rows 0 to 6 stand on the baseline (row 6 is the last
// row above it) and row 7 holds descenders (the baseline row itself). In a
// row, bit 4 is the leftmost pixel.
#pragma once

#include <cstdint>

namespace lumaro {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphAdvance = 6;   // cell width: one blank column between glyphs
constexpr int kGlyphAscent = 7;    // rows above the baseline
constexpr int kGlyphDescent = 2;   // cell rows from the baseline down: descenders, then a blank row
constexpr int kGlyphRows = 8;

// The rows of the glyph of character c; characters outside 32..126 draw
// as '?'.
const uint8_t* GlyphRows(unsigned char c);

}  // namespace lumaro

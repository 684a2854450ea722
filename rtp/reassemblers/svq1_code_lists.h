// The 16 code lists of the SVQ1 bitstream: 1 inter mean (-256..255),
// 2 intra mean (0..255), 3 vector component (difference + 32), 4 block type
// of predicted frames (0 inter, 1 four vectors, 2 intra, 3 skip), 5-10 intra
// stage counts of levels 5 to 0, 11-16 inter stage counts of levels 5 to 0.
#pragma once

#include <cstdint>

struct Svq1CodeList {
  uint32_t count;
  int32_t firstSymbol;
  const uint32_t* words;  // length << 27 | code
};

extern const Svq1CodeList kSvq1CodeLists[16];  // index = list number - 1

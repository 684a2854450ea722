// The fixed part of the image descriptions the video reassemblers build
// (86 bytes, host byte order): format, size, depth and the compressor
// name, with the fields every one of them sets alike (version 1, revision
// 1, vendor 'nrwl', spatial quality 512, 72 dpi, one frame per sample,
// colour table -1).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct VideoDescriptionFields {
  FourCC format;
  uint16_t width;
  uint16_t height;
  int16_t depth;
  const unsigned char* name;  // length-prefixed, cut to 31 characters; may be null
};

void WriteVideoDescription(const VideoDescriptionFields& f, uint8_t out[86]);

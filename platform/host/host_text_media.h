// The host's text media handler ('mhlr'/'text') as its clients see it. It
// keeps the text sample it was last given and renders it into a port when
// asked to redraw: the text of the sample (a 16-bit big-endian length,
// then the characters; atoms after them are not drawn), one line per CR,
// with the host's bitmap font at the top left of the port.
//
// Selectors besides the media-handler ones of host_movie_model.h that it
// answers (Initialize 0x501 with a HostMediaInitBlock whose width, height,
// matrix, port and device it reads; SetMatrix 0x50f), and its properties.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kTextMediaType = FCC("text");

enum : int16_t {
  // (value, mask): the handler's display flags.
  kTextMediaSetFlagsSelect = 0x0701,
  // (port, device, data, size, description, duration): the sample to show
  // from now on (copied; at most kTextMediaMaxSampleBytes).
  kTextMediaDrawSampleSelect = 0x0702,
  // (port, device, elapsed time, flags, uint8_t* drew): renders the sample
  // into the port when it was not rendered there since it was given, or
  // when flags has kTextMediaRedrawAll; bit 0 of *drew tells whether it
  // drew.
  kTextMediaRedrawSelect = 0x0703,
};
constexpr uint32_t kTextMediaRedrawAll = 0x8;
constexpr uint32_t kTextMediaMaxSampleBytes = 64 * 1024;

// Properties: 'text'/'hprp' (one byte, settable) and 'pnfo'/'list'.
constexpr FourCC kTextMediaPropertyClass = FCC("text");
constexpr FourCC kTextMediaHrefProperty = FCC("hprp");

// Test and diagnostic figures of one text media handler instance
// (LumaroHost_TextMediaState).
struct LumaroTextMediaState {
  int32_t samples;  // given with DrawSample
  int32_t renders;  // redraws that drew
  uint8_t href;     // the 'hprp' property
  uint32_t flags;
  Fixed width, height;
  char lastText[256];  // the text last rendered, NUL-terminated (cut)
};

// The AMR narrowband reassembler 'rtpr'/'amr ' (see amr_reassembler.cpp):
// its subtype, and the private info key through which tests and
// diagnostics read its counters.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kAmrRssmSubType = FCC("amr ");
constexpr ComponentResult kAmrRssmVersion = 0x10005;

constexpr uint32_t kAmrRssmInfoCounters = FCC("rsam");
struct AmrRssmCounters {
  uint32_t samples;       // packets handed on as samples
  uint32_t frames;        // speech frames in them
  uint32_t badPackets;    // refused (-5402): cut short, or frame types 9-14
  uint32_t descriptions;  // descriptions set
};

// The description made for a first frame type: a 'samr' sound description
// (version 1, host order) with its 'wave' extension. Null when memory ran
// out.
Handle AmrRssm_NewDescription(uint8_t firstFrameType);

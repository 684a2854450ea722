// The H.264 reassembler 'rtpr'/'h264' (see h264_reassembler.cpp): its
// subtype, and the private info key through which tests and diagnostics
// read its counters.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kH264RssmSubType = FCC("h264");
constexpr ComponentResult kH264RssmVersion = 0x10003;
// The compressor name of its image descriptions: string 1 of this list.
constexpr int16_t kH264RssmStringList = -18239;

constexpr uint32_t kH264RssmInfoCounters = FCC("rs64");
struct H264RssmCounters {
  uint32_t frames;               // samples handed on
  uint32_t units;                // NAL units in them
  uint32_t badFrames;            // frames the format cannot carry (-5402)
  uint32_t framesWithoutDescription;
  uint32_t droppedFragments;     // FU-A fragments of incomplete units
  uint32_t ignoredPackets;       // NAL types 0, 30, 31
  uint32_t inBandDescriptions;   // descriptions made from in-band parameter sets
};

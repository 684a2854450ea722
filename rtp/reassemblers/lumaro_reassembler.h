// The generic payload format reassembler 'rtpr'/'lmgp' (see
// lumaro_reassembler.cpp): its subtype, its caps, and the private info key
// through which tests and diagnostics read its counters.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kLumaroRssmSubType = FCC("lmgp");
constexpr ComponentResult kLumaroRssmVersion = 0x10009;
// Packets of descriptions being collected; past it the collection starts
// over (a description whose last piece never comes cannot grow memory).
constexpr uint32_t kLumaroMaxDescriptionPackets = 64;
// GetInfo answer for a track property the description did not give.
constexpr int16_t kErrLumaroPropertyAbsent = -5407;

constexpr uint32_t kLumaroRssmInfoCounters = FCC("rslm");
struct LumaroRssmCounters {
  uint32_t samples;               // samples handed on (modes 1 and 2)
  uint32_t descriptions;          // descriptions installed
  uint32_t refusedDescriptions;   // time scale 0, another media type, malformed
  uint32_t queueOverflows;        // collections started over at the cap
  uint32_t droppedPackets;        // packets of an unknown description, freed
  uint32_t badPackets;            // refused (-5402)
};

// The MPEG-4 audio reassembler 'rtpr'/'mp4a' (see mp4a_reassembler.cpp):
// its subtype, and the private info key through which tests and
// diagnostics read its counters.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kMp4aRssmSubType = FCC("mp4a");
constexpr ComponentResult kMp4aRssmVersion = 0x10006;
// Interleaved access units kept for later (each an own copy).
constexpr uint32_t kMp4aMaxStoredUnits = 64;

constexpr uint32_t kMp4aRssmInfoCounters = FCC("rsma");
struct Mp4aRssmCounters {
  uint32_t units;              // access units handed on
  uint32_t stored;             // interleaved units kept for later
  uint32_t storedOverflow;     // kept units handed on early because the table was full
  uint32_t fragmentsJoined;    // units put together from several packets
  uint32_t fragmentsDropped;   // incomplete ones dropped
  uint32_t emptyUnits;         // units of 0 bytes, not handed on
  uint32_t badPackets;         // refused (-5402)
  uint32_t timeScale;
  uint32_t sampleRate;
  uint32_t samplesPerUnit;
  uint32_t mode;
};

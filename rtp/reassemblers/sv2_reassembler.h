// The Sorenson Video 2 reassembler 'rtpr'/'SVQ1' (see sv2_reassembler.cpp).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kSv2RssmSubType = FCC("SVQ1");
constexpr FourCC kSv2RssmManufacturer = FCC("SVis");
constexpr ComponentResult kSv2RssmVersion = 0x20021;
constexpr uint32_t kSv2TimeScale = 90000;

// Transcoder failures as the reassembler answers them.
constexpr LMSErr kSv2ErrBadData = -8969;  // an invalid code in the bitstream
constexpr LMSErr kSv2ErrFrame = -8972;    // size unknown, buffer state, frame too large
constexpr LMSErr kSv2ErrMisplacedString = -8987;

constexpr uint32_t kSv2RssmInfoCounters = FCC("rsv2");
struct Sv2RssmCounters {
  uint32_t frames;  // chunks sent
  uint32_t keyFrames;
  uint32_t failedLists;
  uint32_t sizeChanges;
  uint32_t extensionsApplied;
  uint32_t displayChanges;  // announcements
  uint32_t slicesSkipped;   // slices starting before what was written
  uint32_t piecesRefused;   // extension pieces over the memory cap
};

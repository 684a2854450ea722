// The SVQ3 video reassembler 'rtpr'/'SVQ3' (see sv3_reassembler.cpp).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kSv3RssmSubType = FCC("SVQ3");
constexpr ComponentResult kSv3RssmVersion = 0x31E06;
constexpr uint32_t kSv3TimeScale = 90000;

constexpr uint32_t kSv3RssmInfoCounters = FCC("rsv3");
struct Sv3RssmCounters {
  uint32_t frames;  // chunks sent
  uint32_t keyFrames;
  uint32_t headerChanges;   // sequence headers placed in the description
  uint32_t displayChanges;  // announcements
  uint32_t failedLists;     // a buffer over its cap
};

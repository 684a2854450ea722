// The read limiter of an internet transfer: it holds the transfer to a
// rate a little above a media data rate by letting the reader take only so
// many bytes per interval of 60 ticks. The reader asks once per pass
// whether it may read; the count of what it read goes into the interval.
//
// The rate is set from the host thread while the network thread reads, so
// its words are atomic. Arithmetic is 64-bit and clamped to 32 bits, so a
// rate of 80 MB/s limits to 92 MB/s (not to a wrapped figure). The first
// interval is marked by a flag, so a tick count of 0 is an ordinary tick.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/logs.h"

struct LMSTimerRecord;

// Log flag of the limiter's lines.
constexpr uint32_t kLMSChokeLogFlag = 0x4;
constexpr uint32_t kLMSChokeIntervalTicks = 60;

struct LMSChokeLimiter {
  bool enabled;                     // false with "lms_no_chokespeed"
  bool forced;                      // "lms_chokespeed_override" holds the rate
  std::atomic<bool> active;         // a rate above 0 is set
  std::atomic<uint32_t> rate;       // bytes per second
  std::atomic<uint32_t> allowance;  // bytes per interval
  uint32_t interval;                // ticks
  uint32_t countInInterval;         // network thread only
  uint32_t intervalStart;           // ticks
  bool intervalStarted;
  LMSTimerRecord* timer;            // the wake-up after a refused pass
  LMSLog log;
  uint32_t logFlags;
};

// All 0, enabled, a 60-tick interval; then the two debug keys. The log
// (may be null) is the transport's (not retained here).
void LMSChokeLimiter_Init(LMSChokeLimiter* limiter, LMSLog log, uint32_t logFlags);
// Rate r gives r + (r + r/2)/10 bytes per second (about 15 % above) and
// interval x rate / 60 bytes per interval; 0 makes the limiter inactive.
// Nothing changes when the limiter is disabled or forced.
void LMSChokeLimiter_SetRate(LMSChokeLimiter* limiter, uint32_t rate);
// Whether the reader may read now: a new interval begins when none runs or
// more than one interval has passed since the current one began (the next
// begins exactly one interval later, so after a pause several successive
// calls each begin one); otherwise while the bytes of the interval are
// below the allowance.
bool LMSChokeLimiter_ShouldReadAt(LMSChokeLimiter* limiter, uint32_t now);
bool LMSChokeLimiter_ShouldRead(LMSChokeLimiter* limiter);
// Bytes the reader took.
void LMSChokeLimiter_Count(LMSChokeLimiter* limiter, uint32_t bytes);
// Milliseconds until the current interval ends (at least 1).
uint32_t LMSChokeLimiter_MillisecondsLeftAt(const LMSChokeLimiter* limiter, uint32_t now);

/*
 * Holds a transfer near a set rate by counting the bytes read within a 60-tick interval. Init
 * prepares the record and reads two preferences; SetRate turns a rate into an allowance,
 * ShouldRead compares the interval's count with it, Count adds what was read, and
 * MillisecondsLeftAt gives the time to wait after a refusal. Init must run first, since the other
 * functions rely on its interval and flags.
 */
#include "inet/choke_limiter.h"

#include <algorithm>

#include "core/host_calls.h"
#include "core/prefs.h"

namespace {

#define CHOKE_LOG(limiter, ...)                                                                  \
  do {                                                                                           \
    if ((limiter)->log != nullptr && ((limiter)->logFlags & kLMSChokeLogFlag))                  \
      LMSLogPrintf((limiter)->log, kLMSLogLineEnd, __VA_ARGS__);                                 \
  } while (0)

uint32_t Clamp32(uint64_t value) { return uint32_t(std::min<uint64_t>(value, UINT32_MAX)); }

void ApplyRate(LMSChokeLimiter* limiter, uint32_t r) {
  // For r = 100000 the raise is (100000 + 50000) / 10 = 15000, so the rate becomes 115000; with a
  // 60-tick interval the allowance is the same figure.
  const uint64_t raised = uint64_t(r) + (uint64_t(r) + r / 2) / 10;
  const uint32_t rate = Clamp32(raised);
  limiter->rate.store(rate);
  limiter->allowance.store(Clamp32(uint64_t(limiter->interval) * rate / 60));
  limiter->active.store(r > 0);
}

}  // namespace

void LMSChokeLimiter_Init(LMSChokeLimiter* limiter, LMSLog log, uint32_t logFlags) {
  limiter->enabled = true;
  limiter->forced = false;
  limiter->active.store(false);
  limiter->rate.store(0);
  limiter->allowance.store(0);
  limiter->interval = kLMSChokeIntervalTicks;
  limiter->countInInterval = 0;
  limiter->intervalStart = 0;
  limiter->intervalStarted = false;
  limiter->timer = nullptr;
  limiter->log = log;
  limiter->logFlags = logFlags;
  if (GetBooleanPrefOrFalse("lms_no_chokespeed")) {
    limiter->enabled = false;
    CHOKE_LOG(limiter, "choke speed: media key has forced it off");
    return;
  }
  int32_t forced = 0;
  if (GetIntegerPref("lms_chokespeed_override", &forced) && forced > 0) {
    // Goes to ApplyRate directly and sets forced afterwards, so later SetRate calls change
    // nothing. The log shows the raised figure, 115000 for an override of 100000.
    ApplyRate(limiter, uint32_t(forced));
    limiter->forced = true;
    CHOKE_LOG(limiter, "choke speed: media key has forced it to %ld", long(limiter->rate.load()));
  }
}

void LMSChokeLimiter_SetRate(LMSChokeLimiter* limiter, uint32_t rate) {
  if (!limiter->enabled || limiter->forced) return;
  ApplyRate(limiter, rate);
}

bool LMSChokeLimiter_ShouldReadAt(LMSChokeLimiter* limiter, uint32_t now) {
  // The unsigned difference stays right when the tick count wraps. The pass that opens an interval
  // may read even with an allowance of 0.
  if (!limiter->intervalStarted || now - limiter->intervalStart > limiter->interval) {
    if (limiter->intervalStarted) {
      limiter->intervalStart += limiter->interval;
    } else {
      limiter->intervalStart = now;
      limiter->intervalStarted = true;
    }
    limiter->countInInterval = 0;
    CHOKE_LOG(limiter, "choke speed: reset interval");
    return true;
  }
  const uint32_t allowance = limiter->allowance.load();
  const bool read = limiter->countInInterval < allowance;
  CHOKE_LOG(limiter, "choke speed: bytesread %ld choke %ld, doRead %ld", long(limiter->countInInterval),
            long(allowance), long(read ? 1 : 0));
  return read;
}

bool LMSChokeLimiter_ShouldRead(LMSChokeLimiter* limiter) { return LMSChokeLimiter_ShouldReadAt(limiter, HostTicks()); }

void LMSChokeLimiter_Count(LMSChokeLimiter* limiter, uint32_t bytes) {
  limiter->countInInterval = Clamp32(uint64_t(limiter->countInInterval) + bytes);
}

uint32_t LMSChokeLimiter_MillisecondsLeftAt(const LMSChokeLimiter* limiter, uint32_t now) {
  const uint32_t elapsed = now - limiter->intervalStart;
  // ShouldReadAt needs more than interval ticks to have passed, hence the extra tick: at 50
  // elapsed, 11 ticks give 183 ms.
  const uint32_t ticks = elapsed >= limiter->interval ? 1 : limiter->interval - elapsed + 1;
  return std::max<uint32_t>(1, uint32_t(uint64_t(ticks) * 1000 / 60));
}

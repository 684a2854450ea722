/*
 * Measures download speed by fetching data until a step of a schedule has run long enough to be
 * meaningful. HTTPBandwidthTest_Select copies the schedule into the holder, and Run starts the
 * download through a hook and services it until the deadline. Whenever the bytes of the current
 * step have arrived, Evaluate reports, moves to the next step or gives up. The call blocks until
 * then, and 0 means that the test ended, not that a report was made.
 */
#include "inet/http_bandwidth_test.h"

#include <algorithm>
#include <cstring>

#include "core/host_calls.h"
#include "inet/cstr_helpers.h"
#include "inet/inet_download.h"
#include "inet/inet_settings.h"

namespace {

constexpr FourCC kInet = FCC("inet");
constexpr uint32_t kLookTicks = 6;

bool Get64(LMSInetDownload* d, FourCC id, uint64_t* out) {
  return LMSInetDownload_GetProperty(d, kInet, id, 8, out, nullptr) == 0;
}

char* GetText(LMSInetDownload* d, FourCC id) {
  char* text = nullptr;
  if (LMSInetDownload_GetProperty(d, kInet, id, sizeof text, &text, nullptr) != 0) return nullptr;
  return text;
}

// True when the test ends (reported or not).
bool Evaluate(const LMSBandwidthTestSchedule* s, uint32_t* step, LMSInetDownload* d, uint32_t elapsedTicks) {
  uint64_t length = 0, available = 0, milliseconds = 0;
  if (!Get64(d, FCC("clen"), &length) || !Get64(d, FCC("avlb"), &available) || !Get64(d, FCC("rrms"), &milliseconds))
    return true;
  // Bytes per second: 50000 bytes in 2000 ms give 25000. A time of 0 gives 0 instead of a division
  // by zero.
  const uint64_t rate = milliseconds != 0 ? uint64_t(double(available) / double(milliseconds) * 1000.0) : 0;
  if (milliseconds >= s->steps[*step].milliseconds) {
    char* local = GetText(d, FCC("ilna"));
    char* remote = GetText(d, FCC("irna"));
    const LMSBandwidthReport report{local ? local : "", remote ? remote : "", uint32_t(available), milliseconds};
    // The report's texts are freed right after the callback, so it must copy what it wants to
    // keep.
    if (s->callback != nullptr) s->callback(0, kLMSBandwidthTestNotice, &report, s->refcon);
    CStr_Free(local);
    CStr_Free(remote);
    return true;
  }
  const int64_t elapsed = int64_t(double(elapsedTicks) * 1000.0 / 60.0);
  const int64_t remaining = s->durationMilliseconds - elapsed;
  // Advances holder->step, from which Run takes its next threshold. After the last step the test
  // ends unreported.
  if (++*step >= s->count) return true;
  const LMSBandwidthTestStep& next = s->steps[*step];
  // At 25000 bytes per second a next step of 100000 bytes needs 4000 ms; with less time remaining
  // it is not tried.
  const uint64_t needed = rate != 0 ? uint64_t(next.byteCount) * 1000 / rate : 0;
  // The sign is tested first, since a negative remainder would become huge once unsigned.
  return remaining <= 0 || uint64_t(remaining) < next.milliseconds || uint64_t(remaining) < needed;
}

int32_t Run(HTTPBandwidthTestHolder* holder, const HTTPBandwidthTestHooks& hooks) {
  const LMSBandwidthTestSchedule* s = holder->schedule;
  holder->step = 0;
  uint64_t threshold = s->steps[0].byteCount;
  const uint32_t testStart = HostTicks();
  // Converts to ticks at 60 per second. A duration of 0 or less gives a deadline of 0, so the loop
  // never runs.
  const uint64_t span = s->durationMilliseconds <= 0 ? 0 : uint64_t(s->durationMilliseconds) * 60 / 1000;
  const uint32_t deadline = uint32_t(std::min<uint64_t>(span, UINT32_MAX));
  LMSInetDownload* download = nullptr;
  if (int32_t err = hooks.start(hooks.context, &download); err != 0) return err;
  uint32_t lastLook = testStart;
  while (HostTicks() - testStart < deadline) {
    const uint32_t now = HostTicks();
    // Looks at progress only after more than 6 ticks, about a tenth of a second, while servicing
    // goes on in every pass.
    if (now - lastLook > kLookTicks) {
      lastLook = now;
      uint64_t available = 0;
      if (int32_t err = LMSInetDownload_GetProperty(download, kInet, FCC("avlb"), 8, &available, nullptr); err != 0)
        return err;
      if (available >= threshold) {
        if (Evaluate(s, &holder->step, download, now - testStart)) return 0;
        threshold = s->steps[holder->step].byteCount;
      }
    }
    LMSInetDownload_Service(download);
    HostYield();
  }
  return 0;
}

}  // namespace

void HTTPBandwidthTest_Free(HTTPBandwidthTestHolder* holder) {
  if (holder->schedule != nullptr) HostFreePointer(reinterpret_cast<Ptr>(holder->schedule));
  holder->schedule = nullptr;
  holder->step = 0;
}

int32_t HTTPBandwidthTest_Select(HTTPBandwidthTestHolder* holder, FourCC selector,
                                 const LMSBandwidthTestSchedule* schedule, const HTTPBandwidthTestHooks& hooks) {
  if (selector != kLMSBandwidthTestSelector) return kHTTPBandwidthTestUnknown;
  // A null schedule just releases the held one.
  if (schedule == nullptr) {
    HTTPBandwidthTest_Free(holder);
    return kHTTPBandwidthTestUnknown;
  }
  // The count is checked before it determines the size of the copy.
  if (schedule->count < 1 || schedule->count > LMSInetGetLimits().bandwidthTestMaxSteps) return kErrParam;
  const uint64_t size = LMSBandwidthTestScheduleSize(schedule->count);
  // The old schedule goes first, so a failed allocation leaves the holder empty.
  HTTPBandwidthTest_Free(holder);
  Ptr copy = HostAllocatePointer(size_t(size));
  if (copy == nullptr) {
    const LMSErr err = HostLastMemoryError();
    return err != kErrNone ? err : kErrMemFull;
  }
  std::memcpy(copy, schedule, size_t(size));
  holder->schedule = reinterpret_cast<LMSBandwidthTestSchedule*>(copy);
  return Run(holder, hooks);
}

/*
 * Converts times between a stream's media time line and the time base, and copies or byte-swaps
 * sample descriptions. Time conversions first bring the timing entry's start from the presentation
 * scale to the stream scale, then add and subtract with saturation at the 64-bit limits.
 * Description swapping handles the common header here and leaves the rest to the default media
 * handler component for the media type. The functions keep no state between calls, and most accept
 * null pointers by doing nothing or returning a neutral value.
 */
#include "rtp/handlers/handler_util.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/time_map.h"

namespace {

int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return int64_t(v);
}

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }

// The three common-header fields, swapped in place.
void SwapHeader(char* bytes) {
  // Bytes 8 to 13 stay as they are. Swapping is its own inverse, so the same routine serves both
  // directions.
  uint32_t size, format;
  uint16_t index;
  std::memcpy(&size, bytes, 4);
  std::memcpy(&format, bytes + 4, 4);
  std::memcpy(&index, bytes + 14, 2);
  size = Swap32(size);
  format = Swap32(format);
  index = Swap16(index);
  std::memcpy(bytes, &size, 4);
  std::memcpy(bytes + 4, &format, 4);
  std::memcpy(bytes + 14, &index, 2);
}

// Works in place on the caller's handle. A media type of 0 means the description's own format
// field selects the handler, so it has to be read before the header is swapped.
LMSErr ConvertDescription(FourCC mediaType, Handle description, bool toNative) {
  if (description == nullptr || *description == nullptr) return kErrParam;
  if (HostHandleSize(description) < kSampleDescriptionHeaderBytes) return kErrParam;
  if (mediaType == 0) {
    uint32_t format;
    std::memcpy(&format, *description + 4, 4);
    // Read as the description stands: big-endian before the swap to native.
    mediaType = toNative ? Swap32(format) : format;
  }
  SwapHeader(*description);
  ComponentInstance handler = 0;
  if (LMSErr err = HostOpenDefaultComponent(FCC("mhlr"), mediaType, &handler)) return err;
  const int16_t selector =
      toNative ? kMediaHandlerDescriptionToNativeSelect : kMediaHandlerDescriptionToBigEndianSelect;
  const ComponentResult r = CallComponentSelector(handler, selector, description);
  // Closed before the result is looked at, so the instance is released even when the handler
  // reports an error.
  HostCloseComponent(handler);
  return LMSErr(r);
}

}  // namespace

int64_t SHUtil_AddTimes(int64_t a, int64_t b) { return Saturate(__int128(a) + b); }
int64_t SHUtil_SubtractTimes(int64_t a, int64_t b) { return Saturate(__int128(a) - b); }

// Rounds down rather than toward zero, so times before and after zero shift the same way: -1 from
// scale 600 to 90 gives -90 / 600, truncated to 0 and then lowered to -1. A scale of 0 returns the
// time unchanged, which also avoids dividing by zero.
int64_t SHUtil_Convert(int64_t time, uint32_t fromScale, uint32_t toScale) {
  if (fromScale == 0 || toScale == 0 || fromScale == toScale) return time;
  if (time == INT64_MAX || time == INT64_MIN) return time;  // "forever" stays forever
  const __int128 n = __int128(time) * toScale;
  __int128 q = n / fromScale;
  if (n % fromScale != 0 && n < 0) --q;
  return Saturate(q);
}

bool SHUtil_TimeIsLater(const int64_t* a, const int64_t* b) { return a && b && *a > *b; }
bool SHUtil_TimeIsZero(const int64_t* t) { return t && *t == 0; }

void SHUtil_GetTimeBaseTime(HostTimeBase timeBase, uint32_t scale, int64_t* out) {
  if (timeBase == nullptr || out == nullptr) return;
  GetTimeBaseTime64InScale(timeBase, HostTimeScale(scale), out);
}

void SHUtil_ConvertTime(int64_t* t, uint32_t fromScale, uint32_t toScale) {
  if (t) *t = SHUtil_Convert(*t, fromScale, toScale);
}

// With mediaStart 30000, start 300 in scale 600 and a stream scale of 90000, the start converts to
// 45000, so media time 90000 becomes 90000 - 30000 + 45000 = 105000.
void SHUtil_MediaToTimeBaseTime(const int64_t* mediaTime, uint32_t streamScale, const SampleTiming* timing,
                                uint32_t presentationScale, int64_t* out) {
  if (out == nullptr || mediaTime == nullptr) return;
  if (timing == nullptr || presentationScale == 0) {
    *out = *mediaTime;
    return;
  }
  const int64_t start = SHUtil_Convert(timing->start, presentationScale, streamScale);
  *out = SHUtil_AddTimes(SHUtil_SubtractTimes(*mediaTime, timing->mediaStart), start);
}

// Inverse of SHUtil_MediaToTimeBaseTime as long as nothing saturates: 105000 in that example goes
// back to 90000. Both must convert the start identically, or the round trip drifts.
void SHUtil_TimeBaseToMediaTime(const int64_t* t, const SampleTiming* timing, uint32_t presentationScale,
                                uint32_t streamScale, int64_t* out) {
  if (out == nullptr || t == nullptr) return;
  if (timing == nullptr || presentationScale == 0) {
    *out = *t;
    return;
  }
  const int64_t start = SHUtil_Convert(timing->start, presentationScale, streamScale);
  *out = SHUtil_AddTimes(SHUtil_SubtractTimes(*t, start), timing->mediaStart);
}

void SHUtil_CallProc(const SHProcRecord* record, uintptr_t a, uintptr_t b) {
  if (record && record->proc) record->proc(a, b, record->refcon);
}

void SHUtil_GetSampleDuration(const SampleExtra* duration, int64_t* out) {
  if (out == nullptr) return;
  *out = duration ? SHUtil_SubtractTimes(duration->secondTime, duration->firstTime) : 0;
}

// Copies as many bytes as the description's leading size field declares, which may be fewer than
// the handle holds. That field must be in native order. A null *out gets a new handle that the
// caller then owns; otherwise the existing one is resized and overwritten.
LMSErr SHUtil_CopySampleDescription(const SampleDescriptionView* view, Handle* out) {
  if (view == nullptr || out == nullptr || view->description == nullptr || *view->description == nullptr)
    return kErrParam;
  Handle source = view->description;
  const size_t available = HostHandleSize(source);
  uint32_t size = 0;
  if (available >= 4) std::memcpy(&size, *source, 4);
  if (size < kSampleDescriptionHeaderBytes || size > available) return kErrParam;
  if (*out == nullptr) {
    *out = HostAllocateHandle(size);
    if (*out == nullptr) return kErrMemFull;
  } else if (LMSErr err = HostResizeHandle(*out, size)) {
    return err;
  }
  // The locks keep both blocks in place while memcpy works on their raw pointers.
  HostLockHandle(source);
  HostLockHandle(*out);
  std::memcpy(**out, *source, size);
  HostUnlockHandle(*out);
  HostUnlockHandle(source);
  return kErrNone;
}

LMSErr SHUtil_DescriptionToNative(FourCC mediaType, Handle description) {
  return ConvertDescription(mediaType, description, true);
}

LMSErr SHUtil_DescriptionToBigEndian(FourCC mediaType, Handle description) {
  return ConvertDescription(mediaType, description, false);
}

// The time is read in the stream scale because the mapping below subtracts the converted start
// from it directly. Without a timing entry the result is the plain time-base time; without a time
// base, *out is left untouched.
void SHUtil_GetCurrentMediaTime(HostTimeBase timeBase, uint32_t streamScale, uint32_t presentationScale,
                                const SampleTiming* timing, int64_t* out) {
  if (timeBase == nullptr || out == nullptr) return;
  int64_t now = 0;
  SHUtil_GetTimeBaseTime(timeBase, streamScale, &now);
  if (timing == nullptr) {
    *out = now;
    return;
  }
  SHUtil_TimeBaseToMediaTime(&now, timing, presentationScale, streamScale, out);
}

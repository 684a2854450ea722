// Stream-handler utilities: media-time comparison and conversion, the two
// conversions between a sample's media time and the time-base time at
// which it is due, a guarded procedure call, a sample's duration, copying
// a sample description and converting one between its big-endian and
// native forms.
//
// Media times are signed 64-bit values. Kept on purpose:
//  - comparisons are plain signed comparisons (the "no end" value
//    INT64_MAX stays later than every time; a difference could wrap);
//  - conversions between scales floor the exact quotient and saturate,
//    so INT64_MAX stays INT64_MAX and nothing overflows;
//  - sums and differences of times saturate;
//  - a description copy takes the description's own size field only when
//    it lies between the 16-byte common header and the source handle's
//    size (-50 otherwise), so a byte-swapped or cut description is never
//    read past its handle; the header swap refuses handles shorter than
//    the common header.
#pragma once

#include <cstdint>

#include "core/sample_feed.h"
#include "platform/host/host_types.h"

// a + b and a - b, saturated to the signed 64-bit range.
int64_t SHUtil_AddTimes(int64_t a, int64_t b);
int64_t SHUtil_SubtractTimes(int64_t a, int64_t b);
// The time converted between scales (floor of the exact quotient,
// saturated); the time unchanged when either scale is 0.
int64_t SHUtil_Convert(int64_t time, uint32_t fromScale, uint32_t toScale);

bool SHUtil_TimeIsLater(const int64_t* a, const int64_t* b);
bool SHUtil_TimeIsZero(const int64_t* t);
// The time base's current time in scale into *out (0 for no time base or
// scale); nothing without a time base or out.
void SHUtil_GetTimeBaseTime(HostTimeBase timeBase, uint32_t scale, int64_t* out);
// Converts in place (a null pointer does nothing).
void SHUtil_ConvertTime(int64_t* t, uint32_t fromScale, uint32_t toScale);
// Due time (time-base time, stream scale) of a sample: m - media start +
// presentation start (converted to the stream scale); m itself without a
// timing record or presentation scale.
void SHUtil_MediaToTimeBaseTime(const int64_t* mediaTime, uint32_t streamScale, const SampleTiming* timing,
                                uint32_t presentationScale, int64_t* out);
// The inverse: the media time at time-base time t (stream scale).
void SHUtil_TimeBaseToMediaTime(const int64_t* t, const SampleTiming* timing, uint32_t presentationScale,
                                uint32_t streamScale, int64_t* out);

struct SHProcRecord {
  void (*proc)(uintptr_t a, uintptr_t b, uintptr_t refcon);
  uintptr_t refcon;
};
void SHUtil_CallProc(const SHProcRecord* record, uintptr_t a, uintptr_t b);

// Second time minus first time of the sample's duration record (0 when it
// has none).
void SHUtil_GetSampleDuration(const SampleExtra* duration, int64_t* out);

// *out becomes a copy of the view's description handle, sized by the
// description's size field (allocated when *out is null, else resized).
// 0, -50 (null arguments, no handle, or a size field outside 16 .. the
// handle's size), or the memory error.
LMSErr SHUtil_CopySampleDescription(const SampleDescriptionView* view, Handle* out);

// The three header fields (size, data format, data-reference index)
// swapped in place, then the host media handler of the media type (or of
// the description's data format when the media type is 0) converts the
// rest. 0, -50, the open error, or the media handler's result.
LMSErr SHUtil_DescriptionToNative(FourCC mediaType, Handle description);
LMSErr SHUtil_DescriptionToBigEndian(FourCC mediaType, Handle description);

// The stream's current media time: the time base's time in the stream
// scale, then (with a timing record) minus the converted presentation
// start plus the media start.
void SHUtil_GetCurrentMediaTime(HostTimeBase timeBase, uint32_t streamScale, uint32_t presentationScale,
                                const SampleTiming* timing, int64_t* out);

// Presentation time onto the media of an edit list (the time map), and the
// volume and balance conversion of sound.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// Edit list (in a handle): a 32-bit count, then count edits of 20 bytes
// back to back: 64-bit duration, 64-bit media time (-1 marks an empty
// edit), 32-bit 16.16 rate; native byte order, no padding.
constexpr size_t kEditBytes = 20;
constexpr int64_t kEmptyEditMediaTime = -1;

// One segment of a time map. The map (in a handle) is a 32-bit count, then
// count segments of these 40 bytes.
struct TimeMapSegment {
  int64_t start;
  int64_t end;
  int64_t mediaStart;
  int64_t mediaEnd;
  int32_t rate;   // 16.16
  int32_t empty;  // bit 0: an empty edit; other bits belong to the map's user
};
constexpr int32_t kSegmentEmptyBit = 0x1;
static_assert(sizeof(TimeMapSegment) == 40);

// Where a time lies against a segment or a range (TimeMap_Locate,
// TimeMap_CompareToRange).
enum : int32_t {
  kTimeBefore = 1,
  kTimeWithinTolerance = 2,
  kTimeInside = 3,
  kTimeAfter = 4,
};

// 0, or -5402 when an edit's rate is not exactly 1.0; -50 for a missing or
// short edit list.
LMSErr TimeMap_CheckRates(Handle editList);
// True when edit index (0-based) exists and its media time is -1.
bool TimeMap_IsEditEmpty(Handle editList, int32_t index);
// Builds the map of an edit list (rates not checked). -50 for a missing or
// short edit list, -108 without memory; *outMap is 0 on failure. Ends and
// media ends saturate instead of overflowing.
LMSErr TimeMap_Build(Handle editList, Handle* outMap);
// One segment from one 20-byte edit starting at *start, rate 1.0.
void TimeMap_FillSegment(const void* edit, const int64_t* start, TimeMapSegment* segment);
bool TimeMap_IsSegmentEmpty(const TimeMapSegment* segment);
// Locates *time against a segment: before it (1, media time = media start),
// inside (3, media time = time - start + media start) or at / after its
// end (4, media time and media end 0). For 1 and 3 the media end is the
// segment's. Each output may be null.
void TimeMap_Locate(const int64_t* time, const TimeMapSegment* segment, int64_t* mediaTime, int64_t* mediaEnd,
                    int32_t* position);
// A point against range {start, end}: 3 inside, 4 at or after the end, 2
// when the range starts within tolerance (> 0) after the point, else 1.
int32_t TimeMap_CompareToRange(const int64_t* range, const int64_t* point, uint32_t tolerance);
// The 0-based index of the segment to play at *time (a gap moves to the
// next non-empty segment), or -1.
int32_t TimeMap_FindSegmentAtTime(Handle map, const int64_t* time);
// The first non-empty segment after index, or -1.
int32_t TimeMap_NextNonEmptySegment(Handle map, int32_t index);

// Volumes are 8.8 fixed (0x0100 full); balance runs from -128 (left only)
// to 128 (right only) and is clamped to that range.
void VolumeBalanceToLeftRight(int16_t volume, int16_t balance, int16_t* left, int16_t* right);
void LeftRightToVolumeBalance(int16_t left, int16_t right, int16_t* volume, int16_t* balance);

// The time base's current time in scale (low 32 bits); 0 when the time
// base or the scale is 0.
uint32_t GetTimeBaseTimeInScale(HostTimeBase timeBase, HostTimeScale scale);
// The same as a 64-bit value in *result; *result is 0 when either is 0.
void GetTimeBaseTime64InScale(HostTimeBase timeBase, HostTimeScale scale, int64_t* result);

// The time map and the volume / balance conversion.
#include "core/time_map.h"

#include <cstring>

#include "core/host_calls.h"

namespace {

constexpr size_t kCountBytes = 4;
constexpr Fixed kRateOne = 0x10000;

struct Edit {
  int64_t duration;
  int64_t mediaTime;
  Fixed rate;
};

// The operands of an overflowing sum share a sign, so the sign of b alone tells which limit was
// passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// A difference can pass the upper limit only when b is negative, so the test on b is the reverse
// of the one in SaturatingAdd.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Copies field by field because the 20-byte edits follow a 4-byte count, so their 64-bit values
// need not be aligned.
Edit ReadEdit(const unsigned char* p) {
  Edit e;
  std::memcpy(&e.duration, p, 8);
  std::memcpy(&e.mediaTime, p + 8, 8);
  std::memcpy(&e.rate, p + 16, 4);
  return e;
}

// The count of a handle of count-prefixed records of recordBytes each;
// false when the handle is missing or shorter than the count says.
bool RecordCount(Handle h, size_t recordBytes, uint32_t* count) {
  if (h == nullptr || *h == nullptr) return false;
  const size_t size = HostHandleSize(h);
  if (size < kCountBytes) return false;
  std::memcpy(count, *h, kCountBytes);
  // Dividing the room instead of multiplying the count keeps a huge count from overflowing. 64
  // bytes of 20-byte records leave (64 - 4) / 20 = 3, so a count of 3 passes and 4 fails.
  return *count <= (size - kCountBytes) / recordBytes;
}

// Does no range check; callers go through RecordCount first. The pointer leads into the handle's
// block, so it must be read before the block can move.
const unsigned char* EditAt(Handle list, uint32_t index) {
  return reinterpret_cast<const unsigned char*>(*list) + kCountBytes + size_t(index) * kEditBytes;
}

TimeMapSegment SegmentAt(Handle map, uint32_t index) {
  TimeMapSegment s;
  std::memcpy(&s, *map + kCountBytes + size_t(index) * sizeof(TimeMapSegment), sizeof(s));
  return s;
}

// Holds a handle locked for a scope; the previous lock state returns after.
class HandleLock {
 public:
  explicit HandleLock(Handle h) : h_(h) { HostLockHandle(h_); }
  ~HandleLock() { HostUnlockHandle(h_); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  Handle h_;
};

// The start index is 64-bit so that a caller's INT32_MAX + 1 does not overflow.
int32_t NextNonEmpty(Handle map, uint32_t count, int64_t from) {
  for (int64_t i = from; i < int64_t(count); ++i)
    if ((SegmentAt(map, uint32_t(i)).empty & kSegmentEmptyBit) == 0) return int32_t(i);
  return -1;
}

// Empty edits go through the same arithmetic: a duration of 600 gives mediaStart -1 and mediaEnd
// 599, so only the empty bit shows that these are not media times.
void FillFrom(const Edit& e, int64_t start, Fixed rate, TimeMapSegment* s) {
  s->start = start;
  s->end = SaturatingAdd(start, e.duration);
  s->mediaStart = e.mediaTime;
  s->mediaEnd = SaturatingAdd(e.mediaTime, e.duration);
  s->rate = rate;
  s->empty = e.mediaTime == kEmptyEditMediaTime ? 1 : 0;
}

}  // namespace

LMSErr TimeMap_CheckRates(Handle editList) {
  uint32_t count;
  if (!RecordCount(editList, kEditBytes, &count)) return kErrParam;
  for (uint32_t i = 0; i < count; ++i)
    if (ReadEdit(EditAt(editList, i)).rate != kRateOne) return kErrStreamBadData;
  return kErrNone;
}

bool TimeMap_IsEditEmpty(Handle editList, int32_t index) {
  uint32_t count;
  if (index < 0 || !RecordCount(editList, kEditBytes, &count) || uint32_t(index) >= count) return false;
  return ReadEdit(EditAt(editList, uint32_t(index))).mediaTime == kEmptyEditMediaTime;
}

LMSErr TimeMap_Build(Handle editList, Handle* outMap) {
  if (outMap == nullptr) return kErrParam;
  *outMap = nullptr;
  uint32_t count;
  if (!RecordCount(editList, kEditBytes, &count)) return kErrParam;
  Handle map = HostAllocateClearedHandle(kCountBytes + size_t(count) * sizeof(TimeMapSegment));
  if (map == nullptr) return kErrMemFull;
  std::memcpy(*map, &count, kCountBytes);
  // Each segment starts where the last one ended: durations 100 and 50 give 0 to 100 and 100 to
  // 150. TimeMap_FindSegmentAtTime depends on this order.
  int64_t running = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Edit e = ReadEdit(EditAt(editList, i));
    TimeMapSegment s;
    FillFrom(e, running, e.rate, &s);
    std::memcpy(*map + kCountBytes + size_t(i) * sizeof(s), &s, sizeof(s));
    running = s.end;
  }
  *outMap = map;
  return kErrNone;
}

void TimeMap_FillSegment(const void* edit, const int64_t* start, TimeMapSegment* segment) {
  if (edit == nullptr || start == nullptr || segment == nullptr) return;
  FillFrom(ReadEdit(static_cast<const unsigned char*>(edit)), *start, kRateOne, segment);
}

bool TimeMap_IsSegmentEmpty(const TimeMapSegment* segment) { return segment != nullptr && (segment->empty & kSegmentEmptyBit) != 0; }

void TimeMap_Locate(const int64_t* time, const TimeMapSegment* segment, int64_t* mediaTime, int64_t* mediaEnd,
                    int32_t* position) {
  if (time == nullptr || segment == nullptr) return;
  const int64_t t = *time;
  int32_t pos;
  int64_t media, end = segment->mediaEnd;
  if (t < segment->start) {
    pos = kTimeBefore;
    media = segment->mediaStart;
  } else if (t >= segment->end) {
    pos = kTimeAfter;
    media = 0;
    end = 0;
  } else {
    pos = kTimeInside;
    // With start 100 and media start 1000, time 130 maps to 30 + 1000 = 1030.
    media = SaturatingAdd(SaturatingSub(t, segment->start), segment->mediaStart);
  }
  if (mediaTime != nullptr) *mediaTime = media;
  if (mediaEnd != nullptr) *mediaEnd = end;
  if (position != nullptr) *position = pos;
}

int32_t TimeMap_CompareToRange(const int64_t* range, const int64_t* point, uint32_t tolerance) {
  if (range == nullptr || point == nullptr) return kTimeBefore;
  if (range[0] < *point) return *point < range[1] ? kTimeInside : kTimeAfter;
  // A point exactly on the start comes here with distance 0. The difference of two 64-bit times
  // needs the wider type: INT64_MAX minus a negative point would overflow.
  const __int128 distance = static_cast<__int128>(range[0]) - *point;
  if (distance <= UINT32_MAX && tolerance != 0 && distance <= tolerance) return kTimeWithinTolerance;
  return kTimeBefore;
}

int32_t TimeMap_FindSegmentAtTime(Handle map, const int64_t* time) {
  uint32_t count;
  if (time == nullptr || !RecordCount(map, sizeof(TimeMapSegment), &count) || count == 0) return -1;
  HandleLock lock(map);
  for (uint32_t i = 0; i < count; ++i) {
    const TimeMapSegment s = SegmentAt(map, i);
    // Segments are in time order, so the first end past the time decides; a time before the first
    // segment also lands on that segment.
    if (s.end <= *time) continue;
    return (s.empty & kSegmentEmptyBit) == 0 ? int32_t(i) : NextNonEmpty(map, count, int64_t(i) + 1);
  }
  return -1;
}

int32_t TimeMap_NextNonEmptySegment(Handle map, int32_t index) {
  uint32_t count;
  if (!RecordCount(map, sizeof(TimeMapSegment), &count)) return -1;
  HandleLock lock(map);
  // An index below -1 is treated like -1 and searches from segment 0.
  return NextNonEmpty(map, count, index < -1 ? 0 : int64_t(index) + 1);
}

// ---- volume and balance -------------------------------------------------------

void VolumeBalanceToLeftRight(int16_t volume, int16_t balance, int16_t* left, int16_t* right) {
  const int32_t b = balance > 128 ? 128 : balance < -128 ? -128 : balance;
  int16_t l = volume, r = volume;
  // The volume becomes the whole part of a 16.16 number. The product cannot overflow, as even
  // -32768 gives exactly INT32_MIN.
  const Fixed level = Fixed(volume) * 0x10000;
  if (b > 0) {
    // Balance 64 gives (32768 - 16384) * 2 = 32768, or 0.5 in 16.16, so volume 256 leaves 128 on
    // the left. At 128 the factor is 0.
    l = HostFixedRound(HostFixedMultiply(level, (32768 - b * 256) * 2));
  } else if (b < 0) {
    r = HostFixedRound(HostFixedMultiply(level, ((b + 128) * 256) * 2));
  }
  if (left != nullptr) *left = l;
  if (right != nullptr) *right = r;
}

void LeftRightToVolumeBalance(int16_t left, int16_t right, int16_t* volume, int16_t* balance) {
  int16_t v, bal = 0;
  if (left == right) {
    v = left;
  } else {
    // Magnitudes are taken in 32 bits because 32768 does not fit in 16 signed bits; the louder one
    // is then cut to 32767.
    const int32_t l = left < 0 ? -int32_t(left) : left, r = right < 0 ? -int32_t(right) : right;
    const int32_t louder = l > r ? l : r;
    v = int16_t(louder > INT16_MAX ? INT16_MAX : louder);
    if (l == r) {
      // Reached only when the two differ in sign alone.
      bal = 0;
    } else if (l > r) {
      // Undoes the scaling above: left 256 and right 128 give the ratio 0x8000, halved 0x4000,
      // minus 0x8000 is -0x4000, and the shift by 8 makes -64. The divisor is the larger magnitude
      // and so not zero.
      bal = int16_t(((HostFixedDivide(r, l) >> 1) - 0x8000) >> 8);
    } else {
      bal = int16_t((0x8000 - (HostFixedDivide(l, r) >> 1)) >> 8);
    }
  }
  if (volume != nullptr) *volume = v;
  if (balance != nullptr) *balance = bal;
}

namespace {

// Writes 0 before any check, which lets both callers ignore the returned bool.
bool CurrentTimeInScale(HostTimeBase timeBase, HostTimeScale scale, int64_t* value) {
  *value = 0;
  if (timeBase == nullptr || scale == 0) return false;
  HostTimeRecord record{};
  HostTimeBaseGetCurrentTime(timeBase, &record);
  HostTimeRecordConvertScale(&record, scale);
  *value = record.value;
  return true;
}

}  // namespace

uint32_t GetTimeBaseTimeInScale(HostTimeBase timeBase, HostTimeScale scale) {
  int64_t value = 0;
  CurrentTimeInScale(timeBase, scale, &value);
  return uint32_t(uint64_t(value));
}

void GetTimeBaseTime64InScale(HostTimeBase timeBase, HostTimeScale scale, int64_t* result) {
  if (result == nullptr) return;
  CurrentTimeInScale(timeBase, scale, result);
}

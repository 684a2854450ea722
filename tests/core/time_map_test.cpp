// The time map from edit lists, and volume / balance conversion.
#include "core/time_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

// One edit as the tests write it. The default rate is 1.0 in 16.16 fixed point, and a media time
// of -1 marks an empty edit.
struct E {
  int64_t duration;
  int64_t mediaTime;
  Fixed rate = 0x10000;
};

// An edit list handle in its packed 20-byte form.
Handle EditList(const std::vector<E>& edits) {
  // A 4-byte count comes first, then the edits with no gaps between them.
  std::vector<char> bytes(4 + edits.size() * kEditBytes);
  const uint32_t n = uint32_t(edits.size());
  std::memcpy(bytes.data(), &n, 4);
  for (size_t i = 0; i < edits.size(); ++i) {
    char* p = bytes.data() + 4 + i * kEditBytes;
    // The fields are copied one by one because the struct is padded to a multiple of 8 bytes,
    // while the packed edit takes 20.
    std::memcpy(p, &edits[i].duration, 8);
    std::memcpy(p + 8, &edits[i].mediaTime, 8);
    std::memcpy(p + 16, &edits[i].rate, 4);
  }
  return HostHandleFromBytes(bytes.data(), bytes.size());
}

// The map has a 4-byte count too, followed by 40-byte segments. Copying a segment out avoids
// reading 64-bit fields at an offset that is not a multiple of 8.
TimeMapSegment Segment(Handle map, int i) {
  TimeMapSegment s;
  std::memcpy(&s, *map + 4 + i * 40, 40);
  return s;
}

// Build frees the edit list as soon as the map is made, so a map must not depend on its list. The
// maps themselves stay valid until TearDown frees them.
class TimeMapTest : public ::testing::Test {
 protected:
  void SetUp() override { lmstest::Host(); }
  Handle Build(const std::vector<E>& edits) {
    Handle list = EditList(edits);
    Handle map = nullptr;
    EXPECT_EQ(TimeMap_Build(list, &map), kErrNone);
    HostFreeHandle(list);
    maps_.push_back(map);
    return map;
  }
  void TearDown() override {
    for (Handle h : maps_) HostFreeHandle(h);
  }
  std::vector<Handle> maps_;
};

TEST_F(TimeMapTest, BuildsSegmentsWithEmptyEditsAndRates) {
  // Durations add up to the segment bounds: 0 to 10, 10 to 30, 30 to 35. The media end is 100 + 5
  // = 105 even at rate 2.0, as the rate does not scale it.
  Handle map = Build({{10, 0}, {20, -1}, {5, 100, 0x20000}});
  uint32_t count;
  std::memcpy(&count, *map, 4);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(HostHandleSize(map), 4u + 3 * 40);
  const TimeMapSegment a = Segment(map, 0), b = Segment(map, 1), c = Segment(map, 2);
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.end, 10);
  EXPECT_EQ(a.empty, 0);
  EXPECT_EQ(b.start, 10);
  EXPECT_EQ(b.end, 30);
  EXPECT_EQ(b.empty, 1);
  EXPECT_TRUE(TimeMap_IsSegmentEmpty(&b));
  EXPECT_EQ(c.start, 30);
  EXPECT_EQ(c.mediaStart, 100);
  EXPECT_EQ(c.mediaEnd, 105);
  EXPECT_EQ(c.rate, 0x20000) << "rates are carried, not checked";

  Handle list = EditList({{10, 0}, {20, -1}, {5, 100, 0x20000}});
  EXPECT_EQ(TimeMap_CheckRates(list), kErrStreamBadData);
  EXPECT_TRUE(TimeMap_IsEditEmpty(list, 1));
  EXPECT_FALSE(TimeMap_IsEditEmpty(list, 0));
  // An index outside the list, 3 or -1 here, answers false rather than an error.
  EXPECT_FALSE(TimeMap_IsEditEmpty(list, 3));
  EXPECT_FALSE(TimeMap_IsEditEmpty(list, -1));
  HostFreeHandle(list);
  list = EditList({{10, 0}, {20, -1}});
  EXPECT_EQ(TimeMap_CheckRates(list), kErrNone);
  HostFreeHandle(list);
}

TEST_F(TimeMapTest, RefusesEditListsShorterThanTheirCount) {
  Handle list = EditList({{10, 0}, {20, 0}});
  // The count still says two edits, but 43 bytes are left where 44 are needed.
  ASSERT_EQ(HostResizeHandle(list, 4 + 20 + 19), kErrNone);
  // A non-null start value shows that a failed build clears the output.
  Handle map = reinterpret_cast<Handle>(1);
  EXPECT_EQ(TimeMap_Build(list, &map), kErrParam);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(TimeMap_CheckRates(list), kErrParam);
  EXPECT_FALSE(TimeMap_IsEditEmpty(list, 1));
  HostFreeHandle(list);
  EXPECT_EQ(TimeMap_Build(nullptr, &map), kErrParam);
  EXPECT_EQ(TimeMap_FindSegmentAtTime(nullptr, nullptr), -1);
}

TEST_F(TimeMapTest, IndefiniteDurationsSaturate) {
  // INT64_MAX + 5 would overflow, so the media end stops at INT64_MAX. The second segment then
  // starts and ends there, which leaves INT64_MAX - 1 in the first.
  Handle map = Build({{INT64_MAX, 5}, {INT64_MAX, 0}});
  EXPECT_EQ(Segment(map, 0).end, INT64_MAX);
  EXPECT_EQ(Segment(map, 0).mediaEnd, INT64_MAX);
  EXPECT_EQ(Segment(map, 1).start, INT64_MAX);
  EXPECT_EQ(Segment(map, 1).end, INT64_MAX);
  const int64_t t = INT64_MAX - 1;
  EXPECT_EQ(TimeMap_FindSegmentAtTime(map, &t), 0);
}

TEST_F(TimeMapTest, FindSkipsGapsToTheNextNonEmptySegment) {
  Handle map = Build({{10, 0}, {10, -1}, {10, 50}, {10, 80}});
  // Ends are exclusive: 9 is in segment 0, while 10 falls in the gap and moves on to segment 2. A
  // time before the map gives the first segment, and one at or past 40 gives -1.
  struct Case {
    int64_t t;
    int32_t index;
  } cases[] = {{-5, 0}, {0, 0}, {9, 0}, {10, 2}, {15, 2}, {20, 2}, {35, 3}, {40, -1}, {1000, -1}};
  for (const Case c : cases) EXPECT_EQ(TimeMap_FindSegmentAtTime(map, &c.t), c.index) << c.t;
  // The search begins after the given index, so a non-empty segment never returns itself.
  EXPECT_EQ(TimeMap_NextNonEmptySegment(map, 0), 2);
  EXPECT_EQ(TimeMap_NextNonEmptySegment(map, 2), 3);
  EXPECT_EQ(TimeMap_NextNonEmptySegment(map, 3), -1);

  Handle trailingGap = Build({{10, 0}, {10, -1}});
  const int64_t t = 12;
  EXPECT_EQ(TimeMap_FindSegmentAtTime(trailingGap, &t), -1);
  Handle none = Build({});
  EXPECT_EQ(TimeMap_FindSegmentAtTime(none, &t), -1);

  // The caller's lock on the map survives the search.
  HostLockHandle(map);
  EXPECT_EQ(TimeMap_FindSegmentAtTime(map, &t), 2);
  // Only a handle that is still locked refuses to grow, so this error shows that the search did
  // not drop the caller's lock.
  EXPECT_EQ(HostResizeHandle(map, HostHandleSize(map) + 4096), kErrMemLocked);
  HostUnlockHandle(map);
}

TEST_F(TimeMapTest, LocateAndCompareToRange) {
  TimeMapSegment s{};
  const int64_t start = 100;
  // Little-endian fields: duration 50, media time 7, rate 0x30000. The rate of 3.0 is there to
  // show that filling ignores it.
  const unsigned char edit[20] = {50, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0};
  TimeMap_FillSegment(edit, &start, &s);
  EXPECT_EQ(s.end, 150);
  EXPECT_EQ(s.mediaStart, 7);
  EXPECT_EQ(s.mediaEnd, 57);
  EXPECT_EQ(s.rate, 0x10000) << "a filled segment always has rate 1";
  // Inside, the media time moves with the offset: 149 gives 7 + 49 = 56. Before the segment it
  // stays at the media start, and from the end on both outputs are 0.
  struct Case {
    int64_t t;
    int32_t pos;
    int64_t media, mediaEnd;
  } cases[] = {{99, kTimeBefore, 7, 57}, {100, kTimeInside, 7, 57}, {149, kTimeInside, 56, 57},
               {150, kTimeAfter, 0, 0}};
  for (const Case c : cases) {
    int64_t media = -9, end = -9;
    int32_t pos = 0;
    TimeMap_Locate(&c.t, &s, &media, &end, &pos);
    EXPECT_EQ(pos, c.pos) << c.t;
    EXPECT_EQ(media, c.media) << c.t;
    EXPECT_EQ(end, c.mediaEnd) << c.t;
  }
  TimeMap_Locate(&start, &s, nullptr, nullptr, nullptr);  // optional outputs

  const int64_t range[2] = {100, 200};
  const int64_t far[2] = {INT64_MAX, INT64_MAX};
  // Without a tolerance the start point itself counts as before. With 5, both 100 and 95 are
  // within it and 94 is not. In the last row, a distance of INT64_MAX cut to 32 bits would be
  // 0xFFFFFFFF and would wrongly pass the tolerance.
  struct RangeCase {
    const int64_t* range;
    int64_t point;
    uint32_t tolerance;
    int32_t code;
  } rc[] = {{range, 150, 0, kTimeInside},  {range, 200, 0, kTimeAfter},
            {range, 100, 0, kTimeBefore},  {range, 100, 5, kTimeWithinTolerance},
            {range, 95, 5, kTimeWithinTolerance}, {range, 94, 5, kTimeBefore},
            {far, 0, UINT32_MAX, kTimeBefore}};  // distance beyond 32 bits
  for (const RangeCase& c : rc) EXPECT_EQ(TimeMap_CompareToRange(c.range, &c.point, c.tolerance), c.code) << c.point;
}

TEST(VolumeBalance, ConvertsBothWays) {
  lmstest::Host();
  // A positive balance lowers the left side and a negative one the right: 64 of 128 leaves half,
  // 0x100 to 0x80. Values past 128 either way act like 128.
  struct Case {
    int16_t volume, balance, left, right;
  } cases[] = {{0x100, 0, 0x100, 0x100},  {0x100, 64, 0x80, 0x100}, {0x100, -64, 0x100, 0x80},
               {0x100, 128, 0, 0x100},   {0x100, -128, 0x100, 0}, {0x100, 500, 0, 0x100},
               {0x100, -32768, 0x100, 0}, {0, 64, 0, 0}};
  for (const Case c : cases) {
    int16_t l = -1, r = -1;
    VolumeBalanceToLeftRight(c.volume, c.balance, &l, &r);
    EXPECT_EQ(l, c.left) << c.balance;
    EXPECT_EQ(r, c.right) << c.balance;
  }
  // The louder side gives the volume, and the ratio of the two sides gives the balance: 0x80 to
  // 0x100 is a half, so 64. The magnitude of -32768 does not fit 16 bits and becomes 0x7FFF.
  struct Back {
    int16_t left, right, volume, balance;
  } back[] = {{0x100, 0x100, 0x100, 0}, {0x80, 0x100, 0x100, 64}, {0x100, 0x80, 0x100, -64},
              {0, 0x100, 0x100, 128},   {0x100, 0, 0x100, -128},  {-32768, 0, 0x7FFF, -128}};
  for (const Back b : back) {
    int16_t v = -1, bal = -1;
    LeftRightToVolumeBalance(b.left, b.right, &v, &bal);
    EXPECT_EQ(v, b.volume) << b.left << "," << b.right;
    EXPECT_EQ(bal, b.balance) << b.left << "," << b.right;
  }
}

}  // namespace

namespace {

TEST(TimeBaseInScale, ConvertsTheCurrentTimeAndAnswersZeroWithoutABaseOrScale) {
  lmstest::HostEnvironment env;
  const auto& host = lmstest::Host();
  // With the clock under manual control, no time passes between setting the time base and reading
  // it.
  host.SetManualClock(true, 10'000'000);
  HostTimeBase tb = HostTimeBaseCreate();
  ASSERT_NE(tb, nullptr);
  HostTimeBaseSetTimeValue(tb, 1200, 600);  // 2 s
  EXPECT_EQ(GetTimeBaseTimeInScale(tb, 1000), 2000u);
  int64_t t64 = -1;
  GetTimeBaseTime64InScale(tb, 90000, &t64);
  EXPECT_EQ(t64, 180000);
  EXPECT_EQ(GetTimeBaseTimeInScale(tb, 0), 0u);
  EXPECT_EQ(GetTimeBaseTimeInScale(nullptr, 600), 0u);
  // t64 still holds 180000 here, so the 0 below shows that the output is written even without a
  // time base.
  GetTimeBaseTime64InScale(nullptr, 600, &t64);
  EXPECT_EQ(t64, 0);
  HostTimeBaseDispose(tb);
  host.SetManualClock(false, 0);
}

}  // namespace

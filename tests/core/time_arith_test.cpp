/*
 * Checks wrap-aware comparison, conversion between time scales and the counting of 32-bit wraps,
 * each against fixed inputs and results. The comparison and conversion tests are tables of
 * independent calls. The wrap test feeds one tracker a sequence, so each expected count depends on
 * the values before it.
 */
#include "core/time_arith.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(TimeArith, SerialComparison) {
  // At exactly half the range neither value is ahead: 0 against 32768 gives -1 in both orders, so
  // swapping the arguments does not always flip the sign.
  struct Row16 {
    uint16_t a, b;
    int r;
  } rows16[] = {{1, 65535, 1}, {65535, 1, -1}, {0, 32768, -1}, {32768, 0, -1}, {7, 7, 0}, {100, 99, 1}, {0, 32767, -1},
                {32767, 0, 1}};
  for (const Row16& r : rows16) EXPECT_EQ(SeqCompare16(r.a, r.b), r.r) << r.a << " vs " << r.b;
  struct Row32 {
    uint32_t a, b;
    int r;
  } rows32[] = {{1, 0xFFFFFFFF, 1}, {0xFFFFFFFF, 1, -1}, {0, 0x80000000u, -1}, {0x80000000u, 0, -1}, {5, 5, 0}};
  for (const Row32& r : rows32) EXPECT_EQ(SeqCompare32(r.a, r.b), r.r) << r.a << " vs " << r.b;
}

TEST(TimeArith, ScaleConversions) {
  EXPECT_EQ(ConvertTimeValue(3000, 1000, 90000), 270000u);
  // A zero scale on either side answers 0 instead of dividing by it.
  EXPECT_EQ(ConvertTimeValue(3000, 0, 90000), 0u);
  EXPECT_EQ(ConvertTimeValue(3000, 1000, 0), 0u);
  EXPECT_EQ(ConvertTimeValue(0xFFFFFFFF, 90000, 90000), 0xFFFFFFFFu);  // no 32-bit overflow inside
  EXPECT_EQ(ConvertSignedTimeValue(-90000, 90000, 48000), -48000);
  EXPECT_EQ(ConvertSignedTimeValue(INT32_MIN, 2, 1), INT32_MIN / 2);
  EXPECT_EQ(ConvertTimeValue64(UINT64_MAX / 2, 90000, 90000), UINT64_MAX / 2);  // the product would overflow 64 bits
  EXPECT_EQ(ConvertTimeValue64(uint64_t(1) << 40, 1, 0), 0u);
  uint64_t out = 1;
  const uint64_t v = 600;
  ConvertTimeValue64(&v, 600, 90000, &out);
  EXPECT_EQ(out, 90000u);
  // 1 - 2 wraps to 0xFFFFFFFF, and the borrow takes off one more.
  EXPECT_EQ(SubtractWithBorrow(1, 2), 0xFFFFFFFEu);
}

TEST(TimeArith, SixtyFourBitConversionSaturatesAndKeepsIndefinite) {
  // 2^60 * 16 is 2^64 and saturates, while (2^58 + 3) * 16 = 2^62 + 48 still fits and must stay
  // exact.
  struct Case {
    uint64_t value;
    uint32_t from, to;
    uint64_t expected;
  } cases[] = {
      {kTimeValue64Indefinite, 600, 90000, kTimeValue64Indefinite},
      {kTimeValue64Indefinite, 90000, 600, kTimeValue64Indefinite},
      {kTimeValue64Indefinite - 1, 600, 90000, kTimeValue64Indefinite},
      {uint64_t(1) << 60, 1, 16, kTimeValue64Indefinite},
      {(uint64_t(1) << 58) + 3, 1, 16, (uint64_t(1) << 62) + 48},
      {kTimeValue64Indefinite - 1, 90000, 600, (kTimeValue64Indefinite - 1) / 150},
      {UINT64_MAX, 2, 1, UINT64_MAX / 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    EXPECT_EQ(ConvertTimeValue64(k.value, k.from, k.to), k.expected);
    EXPECT_GE(int64_t(ConvertTimeValue64(k.value, k.from, k.to)), 0);
  }
}

TEST(TimeArith, WrapTracker) {
  WrapTracker t;
  WrapTracker_Init(&t, 90000);
  const uint32_t top = 0xFFFFFFF0u, middle = 0x80000000u;
  // After the wrap to 5, top counts as a late value from before it (0). Once middle has been seen,
  // top belongs to the new round (1), and 9 is the second wrap.
  struct Step {
    uint32_t value;
    int32_t count;
  } steps[] = {{middle, 0}, {top, 0}, {5, 1}, {top, 0}, {middle, 1}, {top, 1}, {9, 2}};
  for (const Step& s : steps) EXPECT_EQ(WrapTracker_Update(&t, s.value), s.count) << s.value;

  // Base 0: the tracker never disarms; every value above 0 belongs before the wrap.
  WrapTracker z;
  WrapTracker_Init(&z, 0);
  EXPECT_EQ(WrapTracker_Update(&z, middle), -1);
  EXPECT_EQ(WrapTracker_Update(&z, 0), 0);

  // A base whose minute of ticks does not fit 32 bits: the threshold is not
  // cut to 32 bits (which would disarm at once and lose the next wrap).
  WrapTracker big;
  WrapTracker_Init(&big, 100'000'000);
  EXPECT_EQ(big.threshold, 6'000'000'000ull);
  EXPECT_EQ(WrapTracker_Update(&big, middle), 0);
  EXPECT_EQ(big.armed, 1);
}

}  // namespace

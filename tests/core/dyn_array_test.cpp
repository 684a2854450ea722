/*
 * Checks a growable array of fixed-size elements kept in a host memory handle, and the iterator
 * that walks it. The fixture holds one array of 32-bit values, fills it by appending and reads it
 * back through 1-based indexes, while ExpectStorage compares the array's own figures with the size
 * of the handle. The tests cover chunked growth and shrinking, positions outside the count,
 * locking, and changes made during a walk. A last test runs random operations on the array and on
 * a std::vector side by side and compares them after each step.
 */
#include "core/dyn_array.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

// The expected values follow 1024 / size rounded up, kept between 1 and 4. Size 342 gives 2.99 and
// so 3, size 300 gives 3.41 and so 4, and sizes above 1024 still get one element a chunk.
TEST(DynArrayChunk, DefaultsFromTheElementSize) {
  const struct {
    uint32_t size, chunk;
  } cases[] = {{1, 4}, {4, 4}, {256, 4}, {257, 4}, {300, 4}, {342, 3}, {512, 2}, {513, 2}, {1024, 1}, {1025, 1},
               {100000, 1}};
  for (const auto& c : cases) EXPECT_EQ(DynArray_DefaultChunk(c.size), c.chunk) << c.size;
}

class DynArrayTest : public ::testing::Test {
 protected:
  // Four-byte elements get the default chunk of 4, which the storage figures in the tests rely on.
  void SetUp() override { ASSERT_EQ(DynArray_Init(&array_, sizeof(uint32_t), 0), 0); }
  void TearDown() override { DynArray_Dispose(&array_); }

  void Fill(std::initializer_list<uint32_t> values) {
    for (uint32_t v : values) ASSERT_EQ(DynArray_Append(&array_, &v), 0);
  }
  std::vector<uint32_t> Contents() const {
    std::vector<uint32_t> out;
    for (uint32_t i = 1; i <= array_.count; ++i) {
      uint32_t v = 0;
      EXPECT_TRUE(DynArray_GetElement(&array_, i, &v));
      out.push_back(v);
    }
    return out;
  }
  // An array can hold no storage at all, so the size of the handle is compared only when there is
  // a handle.
  void ExpectStorage(uint32_t elements) const {
    EXPECT_EQ(array_.allocatedCount, elements);
    EXPECT_EQ(array_.allocatedBytes, elements * sizeof(uint32_t));
    if (array_.handle) {
      EXPECT_EQ(HostHandleSize(array_.handle), elements * sizeof(uint32_t));
    }
  }

  lmstest::HostEnvironment env_;
  DynArray array_{};
};

// Storage is the count rounded up to whole chunks of 4: 5 elements take 8, 9 take 12. No handle
// exists before the first append.
TEST_F(DynArrayTest, StorageGrowsAndShrinksInChunks) {
  EXPECT_EQ(array_.handle, nullptr);
  Fill({1, 2, 3, 4});
  ExpectStorage(4);
  Fill({5});
  ExpectStorage(8);
  ASSERT_EQ(DynArray_Remove(&array_, 5), 0);
  ExpectStorage(4);
  EXPECT_EQ(Contents(), (std::vector<uint32_t>{1, 2, 3, 4}));
  ASSERT_EQ(DynArray_Clear(&array_), 0);
  EXPECT_EQ(array_.count, 0u);
  // Clear drops the elements but keeps one chunk, while removing them one by one, as below, gives
  // all storage back.
  ExpectStorage(4);
  for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(DynArray_Append(&array_, &i), 0);
  ExpectStorage(12);
  while (array_.count) ASSERT_EQ(DynArray_Remove(&array_, 1), 0);
  ExpectStorage(0);
}

TEST_F(DynArrayTest, InitialStorage) {
  DynArray a{};
  ASSERT_EQ(DynArray_Init(&a, 300, kDynArrayAllocateNow), 0);
  EXPECT_EQ(a.chunk, 4u);
  EXPECT_EQ(a.allocatedCount, 4u);
  DynArray_Dispose(&a);
  // Room for 5 elements in chunks of 4 is rounded up to 8, and 8 elements of 8 bytes make 64
  // bytes.
  ASSERT_EQ(DynArray_InitWithChunk(&a, 8, kDynArrayAllocateNow, 5, 4), 0);
  EXPECT_EQ(a.allocatedCount, 8u);
  EXPECT_EQ(a.allocatedBytes, 64u);
  DynArray_Dispose(&a);
  ASSERT_EQ(DynArray_InitWithChunk(&a, 8, 0, 5, 4), 0);
  EXPECT_EQ(a.handle, nullptr);
  EXPECT_EQ(DynArray_InitWithChunk(&a, 8, 0, 5, 0), kErrParam);
  EXPECT_EQ(DynArray_Init(&a, 0, 0), kErrParam);
  // Storage whose size would not fit in 32 bits is refused.
  EXPECT_EQ(DynArray_InitWithChunk(&a, 0x10000, kDynArrayAllocateNow, 0x10000, 1), kErrMemFull);
  // 0x10000 elements of 0x10000 bytes come to 2^32, which would wrap to 0 in a 32-bit size. The
  // refused call leaves no handle to dispose.
  EXPECT_EQ(a.handle, nullptr);
}

TEST_F(DynArrayTest, InsertPositions) {
  const struct {
    uint32_t index;
    std::vector<uint32_t> result;
  } cases[] = {
      {1, {9, 1, 2, 3}},         {2, {1, 9, 2, 3}}, {3, {1, 2, 9, 3}}, {4, {1, 2, 3, 9}},
      {7, {1, 2, 3, 9}},         {kDynArrayLast, {1, 2, 3, 9}},
      {0, {9, 1, 2, 3}},  // 0 is taken as the front
  };
  for (const auto& c : cases) {
    // Dispose frees the storage but keeps the element size and chunk, so the array can be filled
    // again without another Init.
    DynArray_Dispose(&array_);
    Fill({1, 2, 3});
    const uint32_t nine = 9;
    ASSERT_EQ(DynArray_Insert(&array_, c.index, &nine), 0);
    EXPECT_EQ(Contents(), c.result) << c.index;
  }
}

TEST_F(DynArrayTest, ReadsAndRemovesOutsideTheCount) {
  uint32_t v = 77;
  // On an empty array even kDynArrayLast names no element. Insert is more lenient: it takes 0 as
  // the front and any position past the end as the end.
  EXPECT_FALSE(DynArray_GetElement(&array_, kDynArrayLast, &v));
  EXPECT_FALSE(DynArray_GetElement(&array_, 1, &v));
  EXPECT_EQ(DynArray_ElementPtr(&array_, 1), nullptr);
  EXPECT_EQ(DynArray_Remove(&array_, 1), kErrParam);
  Fill({10, 20, 30});
  EXPECT_TRUE(DynArray_GetElement(&array_, kDynArrayLast, &v));
  EXPECT_EQ(v, 30u);
  EXPECT_EQ(*static_cast<uint32_t*>(DynArray_ElementPtr(&array_, kDynArrayLast)), 30u);
  EXPECT_FALSE(DynArray_GetElement(&array_, 0, &v));
  EXPECT_FALSE(DynArray_GetElement(&array_, 4, &v));
  EXPECT_EQ(DynArray_ElementPtr(&array_, 0), nullptr);
  EXPECT_EQ(DynArray_ElementPtr(&array_, 4), nullptr);
  EXPECT_EQ(DynArray_Remove(&array_, 0), kErrParam);
  EXPECT_EQ(DynArray_Remove(&array_, 4), kErrParam);
  EXPECT_EQ(Contents(), (std::vector<uint32_t>{10, 20, 30}));
}

TEST_F(DynArrayTest, DisposeTwiceIsHarmless) {
  Fill({1, 2});
  DynArray_Dispose(&array_);
  EXPECT_EQ(array_.handle, nullptr);
  EXPECT_EQ(array_.count, 0u);
  uint32_t v = 0;
  EXPECT_FALSE(DynArray_GetElement(&array_, 1, &v));
  DynArray_Dispose(&array_);
  Fill({5});
  EXPECT_EQ(Contents(), (std::vector<uint32_t>{5}));
}

TEST_F(DynArrayTest, BlockMadeWhileLockedIsLockedAtOnce) {
  // The lock is taken while no block exists yet, so it has to be applied when the first append
  // creates one.
  DynArray_Lock(&array_);
  Fill({1, 2, 3, 4});
  uint32_t* pinned = static_cast<uint32_t*>(DynArray_ElementPtr(&array_, 1));
  // A fifth element needs a larger block, which a locked block cannot get.
  const uint32_t five = 5;
  EXPECT_NE(DynArray_Append(&array_, &five), 0);
  EXPECT_EQ(array_.count, 4u);
  ExpectStorage(4);
  EXPECT_EQ(DynArray_ElementPtr(&array_, 1), pinned);
  DynArray_Unlock(&array_);
  // lockCount is unsigned, so counting below 0 would wrap to a huge value and leave the array
  // locked.
  DynArray_Unlock(&array_);  // one too many is ignored
  EXPECT_EQ(array_.lockCount, 0u);
  ASSERT_EQ(DynArray_Append(&array_, &five), 0);
  EXPECT_EQ(Contents(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(DynArrayTest, InsertingAnElementOfTheArrayItself) {
  // Four elements fill the only chunk, so the insert must grow the block to 8, and the source at
  // index 3 slides to index 4.
  Fill({1, 2, 3, 4});
  // The source moves both with the block (growth) and with the shift.
  ASSERT_EQ(DynArray_Insert(&array_, 1, DynArray_ElementPtr(&array_, 3)), 0);
  EXPECT_EQ(Contents(), (std::vector<uint32_t>{3, 1, 2, 3, 4}));
  // Five elements in storage for 8 leave room, so this append reads its source without the block
  // growing.
  ASSERT_EQ(DynArray_Append(&array_, DynArray_ElementPtr(&array_, 1)), 0);
  EXPECT_EQ(Contents(), (std::vector<uint32_t>{3, 1, 2, 3, 4, 3}));
}

TEST_F(DynArrayTest, IteratorWalksAndSkipsAfterARemoval) {
  DynArrayIter it{};
  DynArrayIter_Init(&it, &array_, true);
  uint32_t v = 0;
  EXPECT_FALSE(DynArrayIter_Next(&it, &v));
  EXPECT_EQ(DynArrayIter_NextPtr(&it), nullptr);
  EXPECT_EQ(DynArrayIter_Index(&it), 0u);
  DynArrayIter_Done(&it);
  DynArrayIter_Done(&it);
  // Done was called twice, and the second call must not take another lock off the array.
  EXPECT_EQ(array_.lockCount, 0u);

  Fill({1, 2, 3, 4});
  DynArrayIter_Init(&it, &array_, false);
  std::vector<uint32_t> seen;
  // At value 2 the iterator stands on index 2. Removing it leaves 1, 3, 4, so the next step reads
  // index 3, which is now 4, and 3 is never seen.
  while (DynArrayIter_Next(&it, &v)) {
    seen.push_back(v);
    // Removing the element just handed out moves the next one into its
    // place: that one is skipped.
    if (v == 2) {
      ASSERT_EQ(DynArray_Remove(&array_, DynArrayIter_Index(&it)), 0);
    }
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(Contents(), (std::vector<uint32_t>{1, 3, 4}));

  // Removing the last elements under the iterator ends it safely.
  DynArrayIter_Reset(&it);
  ASSERT_NE(DynArrayIter_NextPtr(&it), nullptr);
  DynArray_Clear(&array_);
  EXPECT_EQ(DynArrayIter_NextPtr(&it), nullptr);
  DynArrayIter_Done(&it);
}

// Random operations against a std::vector model; storage must always be a
// whole number of chunks holding the count.
TEST_F(DynArrayTest, RandomOperationsMatchAModel) {
  // The fixed seed makes a failing run repeat exactly.
  std::mt19937 rng(99);
  for (uint32_t chunk : {1u, 3u, 4u}) {
    DynArray a{};
    ASSERT_EQ(DynArray_InitWithChunk(&a, sizeof(uint64_t), 0, 0, chunk), 0);
    std::vector<uint64_t> model;
    for (int step = 0; step < 2000; ++step) {
      const uint64_t value = rng();
      // Indexes 0 to 11 include the invalid 0 and often lie past the end, so the refused and
      // clamped cases come up as well.
      const uint32_t index = rng() % 12;
      switch (rng() % 4) {
        case 0:
        case 1:
          ASSERT_EQ(DynArray_Insert(&a, index, &value), 0);
          // The model clamps as Insert does: 0 and 1 both mean the front, and index 9 with three
          // elements becomes min(8, 3) = 3, the end.
          model.insert(model.begin() + std::min<size_t>(index ? index - 1 : 0, model.size()), value);
          break;
        case 2:
          if (index >= 1 && index <= model.size()) {
            ASSERT_EQ(DynArray_Remove(&a, index), 0);
            model.erase(model.begin() + (index - 1));
          } else {
            ASSERT_EQ(DynArray_Remove(&a, index), kErrParam);
          }
          break;
        default:
          if (rng() % 20 == 0) {
            ASSERT_EQ(DynArray_Clear(&a), 0);
            model.clear();
          }
          break;
      }
      ASSERT_EQ(a.count, model.size());
      ASSERT_EQ(a.allocatedCount % chunk, 0u);
      ASSERT_GE(a.allocatedCount, a.count);
      // Less than one spare chunk is allowed: with chunk 4 and count 5 only 8 passes. An empty
      // array may have 0 or one chunk, since Clear keeps one.
      ASSERT_LT(a.allocatedCount, a.count + chunk + (a.count == 0 ? chunk : 0));
      DynArrayIter it{};
      DynArrayIter_Init(&it, &a, true);
      for (size_t i = 0; i < model.size(); ++i) {
        uint64_t got = 0;
        ASSERT_TRUE(DynArrayIter_Next(&it, &got));
        ASSERT_EQ(got, model[i]);
      }
      // At the end nothing is copied out, so a null destination is accepted.
      ASSERT_FALSE(DynArrayIter_Next(&it, nullptr));
      DynArrayIter_Done(&it);
    }
    DynArray_Dispose(&a);
  }
}

}  // namespace

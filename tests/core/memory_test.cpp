#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

LMSMemPoolClass* FindClass(uint32_t usable) {
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next)
    if (c->usableSize == usable) return c;
  return nullptr;
}

LMSMemPoolBlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<LMSMemPoolBlockHeader*>(static_cast<char*>(block) - sizeof(LMSMemPoolBlockHeader));
}

// A bound host on a manual clock, the library started, and the pool
// emptied of every class that holds no block in use.
class MemPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host().SetManualClock(true, 1'000'000'000);
    Drain();
  }
  void TearDown() override { lmstest::Host().SetManualClock(false, 0); }

  static void Drain() {
    // The first forced trim sets the peak since trim to the blocks in use,
    // the second returns every free block.
    LMSMemPoolTrim(LMSGetMemPool(), true);
    LMSMemPoolTrim(LMSGetMemPool(), true);
  }
  static void PassTrimInterval() { lmstest::Host().AdvanceClock(1'000'000); }  // 60 ticks

  std::vector<void*> AllocMany(int n, uint32_t size) {
    std::vector<void*> blocks;
    for (int i = 0; i < n; ++i) blocks.push_back(LMSMemPoolAlloc(size, 0));
    for (void* b : blocks) EXPECT_NE(b, nullptr);
    return blocks;
  }
  static void FreeAll(const std::vector<void*>& blocks) {
    for (void* b : blocks) LMSMemPoolFree(b, 0);
  }

  lmstest::HostEnvironment env_;
};

TEST_F(MemPoolTest, RequestsGetTheirSizeClass) {
  struct Case {
    uint32_t request, usable, kind;
  };
  const Case cases[] = {{0, 44, 2},       {1, 44, 2},       {44, 44, 2},      {45, 236, 2},
                        {236, 236, 2},    {237, 492, 2},    {492, 492, 2},    {493, 1004, 2},
                        {1004, 1004, 2},  {1005, 1516, 1},  {1516, 1516, 1},  {1517, 2028, 1},
                        {4076, 4076, 1},  {4077, 4588, 1},  {100000, 100332, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    uint32_t usable = 0, kind = 0;
    ASSERT_TRUE(LMSMemPoolUsableSize(c.request, &usable, &kind));
    EXPECT_EQ(usable, c.usable);
    EXPECT_EQ(kind, c.kind);
    void* block = LMSMemPoolAlloc(c.request, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    LMSMemPoolBlockHeader* h = HeaderOf(block);
    ASSERT_NE(h->owner, nullptr);
    EXPECT_EQ(h->owner->usableSize, c.usable);
    EXPECT_EQ(h->owner->kind, c.kind);
    EXPECT_EQ(h->requestedSize, c.request);
    EXPECT_EQ(h->marker, kLMSPoolBlockInUse);
    std::memset(block, 0x5A, c.usable);  // the whole usable size is the caller's
    LMSMemPoolFree(block, 0);
    EXPECT_EQ(h->marker, kLMSPoolBlockFree);
  }
  // Classes are kept sorted, smallest first.
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c && c->next; c = c->next)
    EXPECT_LT(c->usableSize, c->next->usableSize);
}

TEST_F(MemPoolTest, HugeRequestsFailInsteadOfWrapping) {
  for (uint32_t request : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFE00u}) {
    SCOPED_TRACE(request);
    uint32_t usable = 0, kind = 0;
    EXPECT_FALSE(LMSMemPoolUsableSize(request, &usable, &kind));
    EXPECT_EQ(LMSMemPoolAlloc(request, 0), nullptr);
    EXPECT_EQ(LMSMemPoolAlloc(request, kLMSPoolAnyClass), nullptr);
  }
}

TEST_F(MemPoolTest, LastFreedIsReusedFirstAndDoubleFreeIsIgnored) {
  void* a = LMSMemPoolAlloc(300, kLMSPoolRecordedFlag);
  void* b = LMSMemPoolAlloc(300, 0);
  ASSERT_TRUE(a && b);
  LMSMemPoolClass* cls = FindClass(492);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(HeaderOf(a)->hostFlags, kLMSPoolRecordedFlag);
  EXPECT_EQ(HeaderOf(b)->hostFlags, 0u);
  EXPECT_EQ(cls->blocks, 2u);
  EXPECT_EQ(cls->inUse.load(), 2u);

  LMSMemPoolFree(a, 0);
  LMSMemPoolFree(b, 0);
  LMSMemPoolFree(b, 0);  // second free of b: nothing changes
  EXPECT_EQ(cls->inUse.load(), 0u);
  EXPECT_EQ(LMSMemPoolFreeBlocks(cls), 2u);

  // b on top once only: b, then a, then a new block.
  EXPECT_EQ(LMSMemPoolAlloc(300, 0), b);
  EXPECT_EQ(LMSMemPoolAlloc(300, 0), a);
  void* c = LMSMemPoolAlloc(300, 0);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(cls->blocks, 3u);
  EXPECT_EQ(cls->allocations, 5u);
  EXPECT_EQ(cls->peak, 3u);
  LMSMemPoolFree(a, 0);
  LMSMemPoolFree(b, 0);
  LMSMemPoolFree(c, 0);
  LMSMemPoolFree(nullptr, 0);  // ignored
}

TEST_F(MemPoolTest, ClearFlagClearsTheRequestedBytesOfAReusedBlock) {
  auto* dirty = static_cast<unsigned char*>(LMSMemPoolAlloc(200, 0));
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xAB, 236);
  LMSMemPoolFree(dirty, 0);
  auto* again = static_cast<unsigned char*>(LMSMemPoolAlloc(150, kLMSPoolClear));
  ASSERT_EQ(again, dirty);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(again[i], 0) << i;
  EXPECT_EQ(again[150], 0xAB);
  LMSMemPoolFree(again, 0);
}

TEST_F(MemPoolTest, TimedTrimKeepsTenThenReturnsAll) {
  const uint32_t request = 1100;  // the 1516-byte class
  FreeAll(AllocMany(10, request));
  LMSMemPoolClass* cls = FindClass(1516);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->peakSinceTrim, 10u);

  PassTrimInterval();
  LMSMemPoolTrim(LMSGetMemPool(), false);  // target 15: all ten kept
  ASSERT_EQ(FindClass(1516), cls);
  EXPECT_EQ(cls->blocks, 10u);
  EXPECT_EQ(LockedStack_Count(&cls->freeList), 10u);
  EXPECT_EQ(cls->peakSinceTrim, 0u);

  LMSMemPoolTrim(LMSGetMemPool(), false);  // within 20 ticks: nothing happens
  lmstest::Host().AdvanceClock(200'000);   // 12 ticks: still within
  LMSMemPoolTrim(LMSGetMemPool(), false);
  ASSERT_EQ(FindClass(1516), cls);
  EXPECT_EQ(cls->blocks, 10u);

  PassTrimInterval();
  LMSMemPoolTrim(LMSGetMemPool(), false);  // target 0: all returned, class gone
  EXPECT_EQ(FindClass(1516), nullptr);
}

TEST_F(MemPoolTest, ForcedTrimKeepsHalfAgainWhatWasFreedSincePeak) {
  struct Case {
    int allocated, freed;        // second round, after a trim that kept ten
    uint32_t blocks, freeBlocks;  // after the forced trim
  };
  // peak 4, none in use: target 6. peak 4, two in use: d 2, target 3.
  const Case cases[] = {{4, 4, 6, 6}, {4, 2, 5, 3}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allocated * 10 + c.freed);
    FreeAll(AllocMany(10, 1100));
    LMSMemPoolTrim(LMSGetMemPool(), true);  // keeps ten, peak since trim 0
    LMSMemPoolClass* cls = FindClass(1516);
    ASSERT_NE(cls, nullptr);
    ASSERT_EQ(cls->blocks, 10u);

    std::vector<void*> second = AllocMany(c.allocated, 1100);
    EXPECT_EQ(cls->blocks, 10u);  // all reused from the free list
    for (int i = 0; i < c.freed; ++i) LMSMemPoolFree(second[i], 0);
    LMSMemPoolTrim(LMSGetMemPool(), true);
    if (c.blocks == 0) {
      EXPECT_EQ(FindClass(1516), nullptr);
    } else {
      ASSERT_EQ(FindClass(1516), cls);
      EXPECT_EQ(cls->blocks, c.blocks);
      EXPECT_EQ(LockedStack_Count(&cls->freeList), c.freeBlocks);
      EXPECT_EQ(cls->peakSinceTrim, c.blocks - c.freeBlocks);
    }
    for (int i = c.freed; i < c.allocated; ++i) LMSMemPoolFree(second[i], 0);
    Drain();
    ASSERT_EQ(FindClass(1516), nullptr);
  }
}

TEST_F(MemPoolTest, AnyClassFlagTakesTheFirstLargeEnoughExistingClass) {
  for (uint32_t flag : {kLMSPoolAnyClass, kLMSPoolAnyClassAlt}) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(FindClass(1516), nullptr);
    void* holder = LMSMemPoolAlloc(1517, 0);  // makes the 2028-byte class
    ASSERT_NE(holder, nullptr);
    LMSMemPoolFree(holder, 0);

    void* served = LMSMemPoolAlloc(1100, flag);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served, holder);  // its free block is reused
    EXPECT_EQ(HeaderOf(served)->owner->usableSize, 2028u);
    EXPECT_EQ(FindClass(1516), nullptr);  // no exact class was made

    void* second = LMSMemPoolAlloc(1100, flag);  // free list empty: new block of that class
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(HeaderOf(second)->owner->usableSize, 2028u);

    EXPECT_EQ(LMSMemPoolAlloc(200000, flag), nullptr);  // no class large enough
    LMSMemPoolFree(served, 0);
    LMSMemPoolFree(second, 0);
    Drain();
  }
}

TEST_F(MemPoolTest, InfoSelectors) {
  uint32_t record[2] = {0xDEADBEEF, 0};
  EXPECT_EQ(LMSMemPoolInfo(FCC("mafm"), record), 0);
  EXPECT_EQ(record[0], 0xDEADBEEFu);
  EXPECT_NE(record[1], 0u);
  // Far more than 4 GiB free: the word saturates instead of wrapping.
  if (HostAvailableMemory() > 0x180000000ull) {
    EXPECT_EQ(record[1], 0xFFFFFFFFu);
  }

  uint32_t other[2] = {1, 2};
  EXPECT_EQ(LMSMemPoolInfo(FCC("xxxx"), other), kErrStreamUnsupported);
  EXPECT_EQ(other[0], 1u);
  EXPECT_EQ(other[1], 2u);
  EXPECT_EQ(LMSMemPoolInfo(FCC("mafm"), nullptr), kErrParam);
  EXPECT_EQ(LMSMemPoolSetInfo(FCC("mafm"), record), kErrStreamUnsupported);
}

TEST_F(MemPoolTest, FreesOnAnotherThreadKeepTheInUseCountExact) {
  constexpr int kBlocks = 4000;
  const LMSMemPoolClass* before = FindClass(1004);
  const uint32_t inUseBefore = before ? before->inUse.load() : 0;
  std::mutex mutex;
  std::deque<void*> handedOver;
  bool done = false;
  std::thread freer([&] {
    for (;;) {
      void* block = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!handedOver.empty()) {
          block = handedOver.front();
          handedOver.pop_front();
        } else if (done) {
          return;
        }
      }
      if (block) LMSMemPoolFree(block, 0);
      else std::this_thread::yield();
    }
  });
  for (int i = 0; i < kBlocks; ++i) {
    void* block = LMSMemPoolAlloc(700, 0);
    ASSERT_NE(block, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    handedOver.push_back(block);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  freer.join();
  LMSMemPoolClass* cls = FindClass(1004);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->inUse.load(), inUseBefore);
  EXPECT_EQ(LMSMemPoolFreeBlocks(cls), cls->blocks - inUseBefore);
  EXPECT_GE(cls->allocations, uint32_t(kBlocks));
  Drain();
  // Only blocks that other code still holds keep the class alive.
  if (LMSMemPoolClass* left = FindClass(1004)) {
    EXPECT_EQ(left->blocks, left->inUse.load());
  }
}

TEST_F(MemPoolTest, NewPtrAndNewHandle) {
  struct Case {
    uint32_t size, flags;
  };
  for (const Case c : {Case{0, 0}, Case{64, 0}, Case{64, kLMSAllocClear}, Case{5000, kLMSAllocClear}}) {
    SCOPED_TRACE(c.size * 10 + c.flags);
    LMSErr err = 123;
    Ptr p = LMSNewPtr(c.size, c.flags, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, 0);
    err = 123;
    Handle h = LMSNewHandle(c.size, c.flags, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(HostHandleSize(h), c.size);
    if (c.flags & kLMSAllocClear) {
      for (uint32_t i = 0; i < c.size; ++i) {
        ASSERT_EQ(p[i], 0) << i;
        ASSERT_EQ((*h)[i], 0) << i;
      }
    }
    std::memset(p, 1, c.size);
    std::memset(*h, 1, c.size);
    LMSDisposePtr(p);
    LMSDisposeHandle(h);
  }
  Ptr noErrorWord = LMSNewPtr(8, 0, nullptr);
  EXPECT_NE(noErrorWord, nullptr);
  LMSDisposePtr(noErrorWord);
  LMSDisposePtr(nullptr);
  LMSDisposeHandle(nullptr);
}

}  // namespace

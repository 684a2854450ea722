// Critical regions under contention: a thread that finds a region held
// waits until the holder has left every nested level and is then let in;
// no two threads are ever inside at once, also when waiters go to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/host/host_test_calls.h"

namespace {

TEST(HostRegionLock, WaiterEntersOnlyAfterTheHolderLeavesEveryLevel) {
  HostRegion r = via::HostNewCriticalRegion();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(via::HostEnterCriticalRegion(r), 0);
  ASSERT_EQ(via::HostEnterCriticalRegion(r), 0);

  std::atomic<bool> trying{false};
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    trying = true;
    EXPECT_EQ(via::HostEnterCriticalRegion(r), 0);
    entered = true;
    EXPECT_EQ(via::HostEnterCriticalRegion(r), 0) << "re-entry by the new holder";
    EXPECT_EQ(via::HostExitCriticalRegion(r), 0);
    EXPECT_EQ(via::HostExitCriticalRegion(r), 0);
  });
  while (!trying) std::this_thread::yield();
  // Give the waiter every chance to reach its sleeping wait.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(entered);
  ASSERT_EQ(via::HostExitCriticalRegion(r), 0);
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_FALSE(entered) << "still held one level deep";
  ASSERT_EQ(via::HostExitCriticalRegion(r), 0);
  waiter.join();
  EXPECT_TRUE(entered);

  // Free again: this thread enters at once.
  ASSERT_EQ(via::HostEnterCriticalRegion(r), 0);
  ASSERT_EQ(via::HostExitCriticalRegion(r), 0);
  via::HostDisposeCriticalRegion(r);
}

TEST(HostRegionLock, NeverTwoHoldersWhileWaitersSleepAndWake) {
  HostRegion r = via::HostNewCriticalRegion();
  ASSERT_NE(r, nullptr);
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long total = 0;  // changed only inside the region
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        via::HostEnterCriticalRegion(r);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        // Held a little while, so the others spin out and sleep.
        for (int k = 0; k < 50; ++k) ++total;
        if (i % 64 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        via::HostExitCriticalRegion(r);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total, long(kThreads) * kRounds * 50);
  via::HostDisposeCriticalRegion(r);
}

// Disposing a region still held (two levels deep) by the caller is clean.
TEST(HostRegionLock, DisposedByItsHolderWhileHeld) {
  HostRegion r = via::HostNewCriticalRegion();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(via::HostEnterCriticalRegion(r), 0);
  ASSERT_EQ(via::HostEnterCriticalRegion(r), 0);
  via::HostDisposeCriticalRegion(r);
}

}  // namespace

// Window timers: they tick only on the thread that started them and only
// while it pumps; they survive being released from their own callback and
// from another thread.
#include "core/window_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/host_env.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Ticks {
  std::atomic<int> count{0};
  std::vector<DWORD> threads;
  LMSTimerRecord* releaseInside = nullptr;  // released by the first tick
};

int32_t Count(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t refcon) {
  EXPECT_EQ(a | b | c, 0u);
  auto* ticks = reinterpret_cast<Ticks*>(refcon);
  ticks->threads.push_back(GetCurrentThreadId());
  ticks->count.fetch_add(1);
  if (LMSTimerRecord* timer = ticks->releaseInside) {
    ticks->releaseInside = nullptr;
    LMSReleaseTimer(timer);
  }
  return 12345;  // ignored
}

// Pumps the calling thread's messages for the given time.
void PumpFor(std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  MSG msg;
  while (Clock::now() < end) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Pumps until the count reaches n (bounded); true when it did.
bool PumpUntil(const Ticks& ticks, int n) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  MSG msg;
  while (ticks.count.load() < n && Clock::now() < end) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ticks.count.load() >= n;
}

class WindowTimers : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

TEST_F(WindowTimers, TickOnlyWhileTheStartingThreadPumpsAndNeverPileUp) {
  Ticks ticks;
  LMSTimerRecord* timer = nullptr;
  ASSERT_EQ(LMSNewTimer(Count, reinterpret_cast<uintptr_t>(&ticks), 7, &timer), 0);
  EXPECT_EQ(timer->flag, 7);
  EXPECT_EQ(timer->window, nullptr) << "no window before the first start";
  ASSERT_EQ(LMSStartTimer(timer, 20), 0);
  EXPECT_EQ(GetWindowThreadProcessId(timer->window, nullptr), GetCurrentThreadId());

  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(ticks.count.load(), 0) << "nothing without pumping";
  // Six periods went by unpumped: one pumping pass gives one tick.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  EXPECT_EQ(ticks.count.load(), 1);

  ASSERT_TRUE(PumpUntil(ticks, 4));
  for (DWORD thread : ticks.threads) EXPECT_EQ(thread, GetCurrentThreadId());

  // Another thread pumping its own queue sees none of them.
  std::atomic<bool> otherDispatched{false};
  std::thread other([&] {
    const auto end = Clock::now() + std::chrono::milliseconds(100);
    MSG m;
    while (Clock::now() < end)
      if (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) otherDispatched = true;
  });
  other.join();
  EXPECT_FALSE(otherDispatched.load());
  LMSReleaseTimer(timer);
}

TEST_F(WindowTimers, StartKeepsARunningPeriodAndTheIntervalCallReArms) {
  Ticks ticks;
  LMSTimerRecord* timer = nullptr;
  ASSERT_EQ(LMSNewTimer(Count, reinterpret_cast<uintptr_t>(&ticks), 0, &timer), 0);
  ASSERT_EQ(LMSStartTimer(timer, 10000), 0);
  HWND window = timer->window;
  ASSERT_EQ(LMSStartTimer(timer, 0), 0);
  EXPECT_EQ(timer->interval, 10000u);
  EXPECT_EQ(timer->window, window) << "one window";
  // A new interval is stored, but the running timer keeps its period.
  ASSERT_EQ(LMSStartTimer(timer, 15), 0);
  EXPECT_EQ(timer->interval, 15u);
  PumpFor(std::chrono::milliseconds(150));
  EXPECT_EQ(ticks.count.load(), 0);
  ASSERT_EQ(LMSSetTimerInterval(timer, 15), 0);
  EXPECT_TRUE(PumpUntil(ticks, 2));
  LMSReleaseTimer(timer);
}

TEST_F(WindowTimers, ReleasedSafelyFromItsCallbackAndWithoutAWindow) {
  // Never started: released without a window.
  LMSTimerRecord* idle = nullptr;
  ASSERT_EQ(LMSNewTimer(nullptr, 0, 0, &idle), 0);
  LMSReleaseTimer(idle);
  LMSReleaseTimer(nullptr);

  // A null callback ticks without effect.
  LMSTimerRecord* empty = nullptr;
  ASSERT_EQ(LMSNewTimer(nullptr, 0, 0, &empty), 0);
  ASSERT_EQ(LMSStartTimer(empty, 10), 0);
  PumpFor(std::chrono::milliseconds(50));
  LMSReleaseTimer(empty);

  // The callback drops the last reference: its window goes, no tick follows.
  Ticks ticks;
  LMSTimerRecord* timer = nullptr;
  ASSERT_EQ(LMSNewTimer(Count, reinterpret_cast<uintptr_t>(&ticks), 0, &timer), 0);
  ticks.releaseInside = timer;
  ASSERT_EQ(LMSStartTimer(timer, 10), 0);
  HWND window = timer->window;
  ASSERT_TRUE(PumpUntil(ticks, 1));
  EXPECT_FALSE(IsWindow(window));
  PumpFor(std::chrono::milliseconds(60));
  EXPECT_EQ(ticks.count.load(), 1);

  // A reference more keeps it alive through one release.
  Ticks more;
  ASSERT_EQ(LMSNewTimer(Count, reinterpret_cast<uintptr_t>(&more), 0, &timer), 0);
  LMSRetainTimer(timer);
  ASSERT_EQ(LMSStartTimer(timer, 10), 0);
  LMSReleaseTimer(timer);
  EXPECT_TRUE(PumpUntil(more, 1));
  LMSReleaseTimer(timer);
}

TEST_F(WindowTimers, ReleaseFromAnotherThreadIsCarriedOutByTheOwner) {
  Ticks ticks;
  LMSTimerRecord* timer = nullptr;
  ASSERT_EQ(LMSNewTimer(Count, reinterpret_cast<uintptr_t>(&ticks), 0, &timer), 0);
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> released{false}, stop{false};
  std::atomic<int> ticksAfterRelease{0};
  std::thread owner([&] {
    EXPECT_EQ(LMSStartTimer(timer, 10), 0);
    window = timer->window;
    MSG msg;
    while (!stop) {
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        const int before = ticks.count.load();
        DispatchMessageA(&msg);
        if (released && ticks.count.load() != before) ++ticksAfterRelease;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (ticks.count.load() < 2) std::this_thread::yield();
  // A timer message already queued when the release comes finds nothing.
  PostMessageA(window, WM_TIMER, timer->id, 0);
  released = true;
  LMSReleaseTimer(timer);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (IsWindow(window) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(IsWindow(window)) << "the owner destroyed it";
  stop = true;
  owner.join();
  EXPECT_EQ(ticksAfterRelease.load(), 0);
}

}  // namespace

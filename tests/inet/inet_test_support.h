// Shared pieces of the internet-access tests: the streaming library loaded
// into a fresh stand-in root, and a run loop that does what a host's does
// (dispatches the thread's window messages, so WinSock completions arrive).
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/host_calls.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace inettest {

using namespace std::chrono_literals;

// Every pending window message of this thread.
inline void DispatchMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// Runs step (with the messages dispatched before each pass) until done
// holds; false when the bound passed first.
template <class Done, class Step>
bool RunUntil(Done done, Step step, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    DispatchMessages();
    step();
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// The host's idle managers, as a run loop uses them.
struct IdleManagers {
  decltype(&LumaroHost_NewIdleManager) New;
  decltype(&LumaroHost_DisposeIdleManager) Dispose;
  decltype(&LumaroHost_IdleManagerCalls) Calls;
};
inline const IdleManagers& Idle() {
  static const IdleManagers m = [] {
    void* host = dlopen((lmstest::StageDir() + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    IdleManagers out{};
    out.New = reinterpret_cast<decltype(out.New)>(dlsym(host, "LumaroHost_NewIdleManager"));
    out.Dispose = reinterpret_cast<decltype(out.Dispose)>(dlsym(host, "LumaroHost_DisposeIdleManager"));
    out.Calls = reinterpret_cast<decltype(out.Calls)>(dlsym(host, "LumaroHost_IdleManagerCalls"));
    return out;
  }();
  return m;
}

// Moves the host's manual clock on by step every millisecond of real time
// while it lives (for waits that are bounded in ticks).
class ClockRunner {
 public:
  explicit ClockRunner(uint64_t stepMicros) {
    lmstest::Host().SetManualClock(true, 1000000);
    thread_ = std::thread([this, stepMicros] {
      while (!stop_) {
        lmstest::Host().AdvanceClock(stepMicros);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ClockRunner() {
    stop_ = true;
    thread_.join();
    lmstest::Host().SetManualClock(false, 0);
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The library loaded as the host loads it, in a root of the test's own.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second load in one process finds the routine table installed (4):
    // the components stay registered from the first.
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    ASSERT_TRUE(result == 0 || result == 4) << result;
  }
  const std::string& root() const { return env_.root(); }

  lmstest::HostEnvironment env_;
};

}  // namespace inettest

// Shared pieces of the internet-access tests: the streaming library loaded
// into a fresh stand-in root, and a run loop that does what a host's does
// (dispatches the thread's window messages, so WinSock completions arrive).
#pragma once

#include <gtest/gtest.h>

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

// The network thread: one per process, counted users, windows made on it
// for other threads, and no caller left waiting when its window fails.
#include "core/network_thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/library.h"
#include "core/win_helpers.h"
#include "tests/support/host_env.h"

namespace {

// Written on the network thread and polled by the test, hence atomic. Zero means that the probe
// message has not been handled yet.
std::atomic<DWORD> gHandledOn{0};
constexpr UINT kProbeMessage = WM_USER + 7;

// Everything except the probe goes to the default procedure, which lets WM_NCCREATE succeed so
// that windows of this class can be made.
LRESULT ProbeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kProbeMessage) {
    gHandledOn = GetCurrentThreadId();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

class NetworkThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LMSRegisterWindowClass(LMSGetModuleHandle(), "NetThreadProbe", ProbeProc), 0); }
  void TearDown() override { UnregisterClassA("NetThreadProbe", LMSGetModuleHandle()); }

  // The checks are EXPECT because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one. If the query fails, the result stays 0, which is no valid
  // thread id.
  static uint32_t ThreadId(uint32_t token) {
    uint32_t id = 0, size = 0;
    EXPECT_EQ(LMSNetworkThreadGetInfo(token, kLMSNetworkThreadKind, kLMSNetworkThreadIdSelector, 4, &id, &size), 0);
    EXPECT_EQ(size, 4u);
    return id;
  }

  lmstest::HostEnvironment env_;
};

TEST_F(NetworkThread, UsersComeAndGoWhileTheThreadRuns) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(LMSNetworkThreadAttach(0, &a), 0);
  ASSERT_EQ(LMSNetworkThreadAttach(0, &b), 0);
  EXPECT_EQ(a, kLMSNetworkThreadToken);
  EXPECT_EQ(LMSNetworkThreadUserCount(), 2u);
  const uint32_t id = ThreadId(a);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_TRUE(lmstest::Host().IsThreadRegistered(id)) << "announced to the host";
  EXPECT_EQ(LMSNetworkThreadDetach(a), 0);
  EXPECT_EQ(LMSNetworkThreadDetach(b), 0);
  // One detach more than there were attaches still returns 0, and the count stays at 0 instead of
  // wrapping round.
  EXPECT_EQ(LMSNetworkThreadDetach(b), 0);
  EXPECT_EQ(LMSNetworkThreadUserCount(), 0u) << "never below none";
  // The token keeps answering with no users left, so the count does not decide how long the thread
  // lives.
  EXPECT_EQ(ThreadId(a), id) << "still the same thread";

  uint32_t word = 0;
  EXPECT_EQ(LMSNetworkThreadDetach(a + 1), kErrParam);
  EXPECT_EQ(LMSNetworkThreadGetInfo(a + 1, kLMSNetworkThreadKind, kLMSNetworkThreadIdSelector, 4, &word, nullptr),
            kErrParam);
  // An unknown kind and an unknown selector give the same code, -2195. A wrong token or a missing
  // output pointer gives kErrParam instead.
  EXPECT_EQ(LMSNetworkThreadGetInfo(a, FCC("nett"), kLMSNetworkThreadIdSelector, 4, &word, nullptr), -2195);
  EXPECT_EQ(LMSNetworkThreadGetInfo(a, kLMSNetworkThreadKind, FCC("what"), 4, &word, nullptr), -2195);
  EXPECT_EQ(LMSNetworkThreadGetInfo(a, kLMSNetworkThreadKind, kLMSNetworkThreadIdSelector, 4, nullptr, nullptr),
            kErrParam);
}

TEST_F(NetworkThread, WindowsAreMadeOnTheThreadForRequestersOnOtherThreads) {
  // Several requesters at once, before the thread's window exists.
  std::vector<std::thread> requesters;
  // The vector gets its full size before any thread starts and is never resized, because each
  // requester holds a reference to its own element.
  std::vector<LMSNetworkThreadWindowRequest> requests(4);
  std::atomic<int> failures{0};
  for (auto& request : requests) {
    requesters.emplace_back([&request, &failures] {
      // The error starts at -1, so the 0 expected later can only have been written by the call.
      request = {"NetThreadProbe", nullptr, -1};
      uint32_t size = 0;
      if (LMSNetworkThreadGetInfo(kLMSNetworkThreadToken, kLMSNetworkThreadKind, kLMSNetworkThreadWindowSelector,
                                  sizeof request, &request, &size) != 0 ||
          size != sizeof request)
        ++failures;
    });
  }
  for (auto& t : requesters) t.join();
  EXPECT_EQ(failures.load(), 0);
  const uint32_t id = ThreadId(kLMSNetworkThreadToken);
  // Four different handles show that requests made at the same time were not answered with one
  // shared window.
  std::set<HWND> windows;
  for (const auto& request : requests) {
    EXPECT_EQ(request.error, 0);
    ASSERT_NE(request.window, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(request.window, nullptr), id) << "owned by the network thread";
    windows.insert(request.window);
  }
  EXPECT_EQ(windows.size(), requests.size());

  // A message posted from a third thread is handled on the network thread.
  std::thread([&] { PostMessageA(requests[0].window, kProbeMessage, 0, 0); }).join();
  // PostMessageA returns without waiting for the handler, so the result is polled. If ten seconds
  // pass, gHandledOn is still 0 and the comparison with id fails.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gHandledOn.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gHandledOn.load(), id);

  // A class nobody registered: answered, with the error in the request.
  LMSNetworkThreadWindowRequest missing{"NoSuchClass", reinterpret_cast<HWND>(1), 0};
  // The call itself succeeds here because the request was carried out and answered. Callers must
  // look at the request's error as well as the return value.
  EXPECT_EQ(LMSNetworkThreadGetInfo(kLMSNetworkThreadToken, kLMSNetworkThreadKind, kLMSNetworkThreadWindowSelector,
                                    sizeof missing, &missing, nullptr),
            0);
  EXPECT_EQ(missing.window, nullptr);
  EXPECT_EQ(missing.error, int32_t(ERROR_CLASS_DOES_NOT_EXIST));
  for (const auto& request : requests) DestroyWindow(request.window);
}

// The thread's own window cannot be made (its class is taken by a
// procedure that refuses every window): requests are answered with the
// error, none waits, and each tries to start the thread again.
LRESULT RefuseProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Returning FALSE from WM_NCCREATE makes window creation fail with a null handle.
  if (message == WM_NCCREATE) return FALSE;
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(NetworkThread, AThreadWithoutItsWindowLeavesNobodyWaiting) {
  // The name must be taken before the thread tries to make its own window.
  ASSERT_EQ(LMSRegisterWindowClass(LMSGetModuleHandle(), kLMSNetworkThreadWindowClass, RefuseProc), 0);
  uint32_t token = 0;
  ASSERT_EQ(LMSNetworkThreadAttach(0, &token), 0);
  // The second round shows that a failed start leaves nothing behind that would block or mislead
  // the next caller.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LMSNetworkThreadWindowRequest request{"NetThreadProbe", nullptr, 0};
    const LMSErr err = LMSNetworkThreadGetInfo(token, kLMSNetworkThreadKind, kLMSNetworkThreadWindowSelector,
                                               sizeof request, &request, nullptr);
    // Unlike an unregistered class, this failure comes back as the return value, because there was
    // no thread window to carry out the request.
    EXPECT_EQ(err, LMSErr(ERROR_INVALID_PARAMETER)) << attempt;
    EXPECT_EQ(request.window, nullptr);
  }
  UnregisterClassA(kLMSNetworkThreadWindowClass, LMSGetModuleHandle());
}

// Run in a fresh process: makes a window on the network thread and returns
// with the thread still in its loop.
TEST(NetworkThreadExit, Child) {
  // Only the parent test sets this variable, so the child is skipped in an ordinary run.
  if (getenv("LMS_NT_CHILD") == nullptr) GTEST_SKIP() << "helper of ExitWithTheThreadRunning";
  lmstest::HostEnvironment env;
  ASSERT_EQ(LMSRegisterWindowClass(LMSGetModuleHandle(), "NetThreadProbe", ProbeProc), 0);
  uint32_t token = 0;
  ASSERT_EQ(LMSNetworkThreadAttach(0, &token), 0);
  LMSNetworkThreadWindowRequest request{"NetThreadProbe", nullptr, 0};
  ASSERT_EQ(LMSNetworkThreadGetInfo(token, kLMSNetworkThreadKind, kLMSNetworkThreadWindowSelector, sizeof request,
                                    &request, nullptr),
            0);
  // There is no detach and the window is not destroyed, so the process exits with both still in
  // use.
  ASSERT_NE(request.window, nullptr);
}

TEST_F(NetworkThread, ExitWithTheThreadRunning) {
  // A forked process has only the thread that called fork, so the child must exec to get a network
  // thread of its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("LMS_NT_CHILD", "1", 1);
    // This runs the same test binary again, limited by the filter to the one child test.
    execl("/proc/self/exe", "network_thread_child", "--gtest_filter=NetworkThreadExit.Child", nullptr);
    // Reached only if execl fails. _exit skips the exit handlers inherited from the parent, and
    // 127 makes the parent's check fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash during exit ends the child by a signal, so WIFEXITED is false. A failed check in the
  // child gives a nonzero exit status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

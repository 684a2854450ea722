/*
 * Exercises window classes, message queues, sends between threads and timers. The window
 * procedures log what they receive, and on which thread, in one shared list guarded by a mutex,
 * and the tests compare that list with what they posted or sent. Tests with a second thread wait
 * for its ready event before using its window, and end it by posting WM_QUIT to its queue. Windows
 * have to be destroyed before their class is unregistered, which shapes the order of the clean-up.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include "tests/platform/win32/win32_fixture.h"

namespace {

struct Seen {
  UINT message;
  WPARAM wParam;
  // The thread the procedure ran on, which shows whether a message was handled by the window's
  // owner.
  DWORD thread;
};

// Guards gSeen, since the procedure also runs on worker threads.
std::mutex gSeenMutex;
std::vector<Seen> gSeen;

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    // The lock ends with this block because DefWindowProcA can send further messages to the same
    // procedure, and the mutex is not recursive.
    std::lock_guard lock(gSeenMutex);
    gSeen.push_back({message, wParam, GetCurrentThreadId()});
  }
  // A result the default procedure would not give, so a sender can tell its message was handled
  // here: 21 comes back as 42.
  if (message == WM_USER + 1) return LRESULT(wParam * 2);
  return DefWindowProcA(window, message, wParam, lParam);
}

class WindowsTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    // Needs no lock, as no worker thread has been started yet.
    gSeen.clear();
    WNDCLASSA wc{};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = RecordingProc;
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = "LMSTestWindow";
    ASSERT_NE(RegisterClassA(&wc), ATOM(0));
  }
  void TearDown() override {
    // Works once the windows of the class are gone; while one exists the call fails with
    // ERROR_CLASS_HAS_WINDOWS.
    UnregisterClassA("LMSTestWindow", nullptr);
    Win32Test::TearDown();
  }
  static HWND Hidden() {
    return CreateWindowExA(0, "LMSTestWindow", "LMSTestWindow", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           nullptr);
  }
  static std::vector<UINT> Messages() {
    std::lock_guard lock(gSeenMutex);
    std::vector<UINT> out;
    for (auto& s : gSeen) out.push_back(s.message);
    return out;
  }
  static void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
};

TEST_F(WindowsTest, ClassesWindowsAndUserData) {
  WNDCLASSA dup{};
  dup.lpfnWndProc = RecordingProc;
  // Differs from the registered name in case alone and still counts as a duplicate.
  dup.lpszClassName = "lmstestwindow";
  EXPECT_EQ(RegisterClassA(&dup), ATOM(0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));

  HWND window = Hidden();
  ASSERT_NE(window, nullptr);
  // Both messages are delivered inside CreateWindowExA, before any message loop runs.
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());

  int record = 0;
  // The result is the previous value, which is 0 for a new window.
  EXPECT_EQ(SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&record)), LONG_PTR(0));
  EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&record));
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_FALSE(UnregisterClassA("LMSTestWindow", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));

  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(Messages().back(), UINT(WM_NCDESTROY));
  // Zero could also be a stored value, so the last error is what shows that the handle is dead.
  EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), LONG_PTR(0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
  EXPECT_NE(LoadCursorA(nullptr, IDC_ARROW), nullptr);
}

TEST_F(WindowsTest, PostedMessagesKeepOrderAndFilters) {
  HWND a = Hidden(), b = Hidden();
  // Drops the creation messages, so the count checked later covers the dispatched ones alone.
  gSeen.clear();
  PostMessageA(a, WM_USER, 1, 0);
  PostMessageA(b, WM_USER, 2, 0);
  PostMessageA(a, WM_USER + 5, 3, 0);
  PostMessageA(nullptr, WM_USER, 4, 0);  // a thread message

  MSG msg;
  // The filter passes over the earlier message for a, and PM_NOREMOVE leaves this one queued, so
  // it turns up again in the final order.
  ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, WPARAM(2));
  ASSERT_TRUE(PeekMessageA(&msg, a, WM_USER + 5, WM_USER + 5, PM_REMOVE));
  EXPECT_EQ(msg.wParam, WPARAM(3));
  // Picks out messages posted without a window, past those still waiting for a and b.
  ASSERT_TRUE(PeekMessageA(&msg, HWND_MESSAGE_ONLY_THREAD, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, WPARAM(4));
  EXPECT_EQ(msg.hwnd, nullptr);
  std::vector<WPARAM> order;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    order.push_back(msg.wParam);
    DispatchMessageA(&msg);
  }
  // 3 and 4 were taken out by the filtered calls, leaving 1 and 2 in the order they were posted.
  EXPECT_EQ(order, (std::vector<WPARAM>{1, 2}));
  EXPECT_EQ(Messages().size(), size_t(2));

  // Destroying a window drops what is still queued for it.
  PostMessageA(a, WM_USER, 10, 0);
  PostMessageA(b, WM_USER, 11, 0);
  DestroyWindow(a);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, WPARAM(11));
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(b);
}

struct Worker {
  // Plain fields are enough: window is written before ready is set and read after waiting for it,
  // and quitCode is read after the thread has ended.
  HWND window = nullptr;
  HANDLE ready = nullptr;
  std::atomic<DWORD> threadId{0};
  int quitCode = -1;
};

// A network-thread style loop: makes a window, signals, pumps until quit.
DWORD WorkerMain(void* p) {
  auto* w = static_cast<Worker*>(p);
  w->window = CreateWindowExA(0, "LMSTestWindow", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  w->threadId = GetCurrentThreadId();
  // Comes last, because the test uses the window and the thread id as soon as this wakes it.
  SetEvent(w->ready);
  MSG msg;
  BOOL r;
  while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0) DispatchMessageA(&msg);
  // The loop ends when WM_QUIT is taken; msg still holds it, and its wParam is the exit code.
  w->quitCode = static_cast<int>(msg.wParam);
  return 0;
}

TEST_F(WindowsTest, SendAcrossThreadsWaitsForTheOwner) {
  Worker w;
  w.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, WorkerMain, &w, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(w.ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_NE(w.window, nullptr);

  // Sent messages run on the owner thread and answer its result.
  EXPECT_EQ(SendMessageA(w.window, WM_USER + 1, 21, 0), LRESULT(42));
  PostMessageA(w.window, WM_USER, 7, 0);
  EXPECT_EQ(SendMessageA(w.window, WM_USER + 1, 1, 0), LRESULT(2));
  {
    std::lock_guard lock(gSeenMutex);
    // Two creation messages and two sends make at least 4. The posted message may not have been
    // handled yet, so the count is a lower bound.
    ASSERT_GE(gSeen.size(), size_t(4));
    for (auto& s : gSeen) EXPECT_EQ(s.thread, w.threadId.load());
  }

  // DestroyWindow from here is carried out by the owner.
  ASSERT_TRUE(DestroyWindow(w.window));
  // DestroyWindow returns after the owner has finished, so this can be checked at once, without
  // waiting.
  EXPECT_FALSE(IsWindow(w.window));
  {
    std::lock_guard lock(gSeenMutex);
    EXPECT_EQ(gSeen.back().message, UINT(WM_NCDESTROY));
    EXPECT_EQ(gSeen.back().thread, w.threadId.load());
  }

  // Thread messages reach the worker's loop; a posted WM_QUIT ends it.
  EXPECT_TRUE(PostThreadMessageA(w.threadId, WM_USER, 0, 0));
  PostThreadMessageA(w.threadId, WM_QUIT, 3, 0);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(w.quitCode, 3);
  CloseHandle(thread);
  CloseHandle(w.ready);
  // The worker's queue is gone with it.
  EXPECT_FALSE(PostThreadMessageA(w.threadId, WM_USER, 0, 0));
}

TEST_F(WindowsTest, QuitMessageEndsTheLoopAfterPostedOnes) {
  HWND window = Hidden();
  gSeen.clear();
  PostMessageA(window, WM_USER, 1, 0);
  PostQuitMessage(5);
  MSG msg;
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, UINT(WM_USER));
  // FALSE marks WM_QUIT, yet msg is filled in. It comes after the message posted earlier and is
  // delivered once, so the queue is empty afterwards.
  EXPECT_FALSE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, UINT(WM_QUIT));
  EXPECT_EQ(msg.wParam, WPARAM(5));
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(window);
}

struct Pair {
  HWND mine = nullptr;
  HWND theirs = nullptr;
  HANDLE ready = nullptr;
  std::atomic<LRESULT> answer{0};
};

// A window procedure receives no context pointer, so CrossProc finds the two windows here. Set
// before the first WM_USER + 2 is sent and cleared after the thread has ended.
Pair* gPair = nullptr;

// While thread B waits for its send to A, A sends to B: both complete.
LRESULT CrossProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The 8 sent to theirs goes on to mine, where RecordingProc doubles it, and the 16 travels back
  // through both sends.
  if (message == WM_USER + 2 && window == gPair->theirs) return SendMessageA(gPair->mine, WM_USER + 1, wParam, 0);
  return RecordingProc(window, message, wParam, lParam);
}

DWORD CrossMain(void* p) {
  auto* pair = static_cast<Pair*>(p);
  pair->theirs = CreateWindowExA(0, "LMSCross", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  SetEvent(pair->ready);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  // Done on the thread that made the window, and before it ends, so the class has no window left
  // here when the test unregisters it.
  DestroyWindow(pair->theirs);
  return 0;
}

TEST_F(WindowsTest, NestedCrossThreadSendsDoNotDeadlock) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = CrossProc;
  wc.lpszClassName = "LMSCross";
  ASSERT_NE(RegisterClassA(&wc), ATOM(0));
  Pair pair;
  gPair = &pair;
  pair.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Owned by the test's thread, which is itself blocked in SendMessageA when the nested send
  // arrives. That wait must therefore serve incoming sends, or neither side would finish.
  pair.mine = CreateWindowExA(0, "LMSCross", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, CrossMain, &pair, 0, &tid);
  WaitForSingleObject(pair.ready, INFINITE);
  // Our send to their window makes it send back to ours while we wait.
  EXPECT_EQ(SendMessageA(pair.theirs, WM_USER + 2, 8, 0), LRESULT(16));
  PostThreadMessageA(tid, WM_QUIT, 0, 0);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(pair.ready);
  DestroyWindow(pair.mine);
  UnregisterClassA("LMSCross", nullptr);
  gPair = nullptr;
}

}  // namespace

namespace {

TEST_F(WindowsTest, TimersTickOnlyWhilePumpingAfterPostedMessages) {
  HWND window = Hidden();
  ASSERT_EQ(SetTimer(window, 7, 10, nullptr), UINT_PTR(7));
  MSG msg;
  // GetMessageA waits for the timer.
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, UINT(WM_TIMER));
  EXPECT_EQ(msg.hwnd, window);
  EXPECT_EQ(msg.wParam, WPARAM(7));

  Sleep(30);  // long enough for several intervals: still one tick, after the posted message
  PostMessageA(window, WM_USER, 1, 0);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  // The posted message comes first although the timer fell due before it.
  EXPECT_EQ(msg.message, UINT(WM_USER));
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, UINT(WM_TIMER));
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

  ASSERT_TRUE(KillTimer(window, 7));
  EXPECT_FALSE(KillTimer(window, 7));
  // Twice the timer's interval, so a timer that was still alive would show up in the next check.
  Sleep(20);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

  // Destroying the window ends its timers.
  ASSERT_EQ(SetTimer(window, 8, 10, nullptr), UINT_PTR(8));
  DestroyWindow(window);
  Sleep(20);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  // A destroyed window cannot be given a timer, and 0 reports the failure.
  EXPECT_EQ(SetTimer(window, 9, 10, nullptr), UINT_PTR(0));
}

}  // namespace

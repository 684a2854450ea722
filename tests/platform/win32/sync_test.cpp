#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tests/platform/win32/win32_fixture.h"

extern char** environ;

namespace {

// Started again as a helper process by the cross-process test: waits for
// the named mutex and exits 0 (acquired), 1 (timed out) or 2 (failed).
const int kMutexHelper = [] {
  // Runs while the program's globals are initialised, so the helper copy leaves through _exit
  // before any test starts. Without the variable it yields 0 and the normal test run goes on.
  const char* wait = std::getenv("LMSWIN_MUTEX_WAIT");
  if (!wait) return 0;
  LMSWin_SetRoot(std::getenv("LMSWIN_MUTEX_ROOT"));
  HANDLE m = CreateMutexA(nullptr, FALSE, std::getenv("LMSWIN_MUTEX_NAME"));
  // INFINITE arrives as the text 4294967295 and converts back to the same DWORD. A mutex that
  // could not be made counts as a failed wait, which becomes exit code 2.
  DWORD r = m ? WaitForSingleObject(m, DWORD(std::strtoul(wait, nullptr, 10))) : WAIT_FAILED;
  _exit(r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 2);
}();

class SyncTest : public Win32Test {};

struct ThreadArgs {
  // May be null, in which case ThreadMain signals nothing.
  HANDLE event;
  std::atomic<DWORD> seenId{0};
  std::atomic<bool> ran{false};
};

DWORD ThreadMain(void* p) {
  auto* args = static_cast<ThreadArgs*>(p);
  // Both results are stored before the event is set, so a thread woken by the event already sees
  // them.
  args->seenId = GetCurrentThreadId();
  args->ran = true;
  if (args->event) SetEvent(args->event);
  return 42;
}

TEST_F(SyncTest, SuspendedThreadRunsAfterResume) {
  ThreadArgs args;
  args.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ThreadMain, &args, CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, DWORD(0));
  EXPECT_NE(id, GetCurrentThreadId());
  // A suspended thread must not finish or touch args, so the short wait times out and its exit
  // code still reads as active.
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(args.ran);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));

  // The result is the suspend count before the call: 1 for the suspended thread, and 0 when asked
  // again after it has ended.
  EXPECT_EQ(ResumeThread(thread), DWORD(1));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(args.seenId.load(), id);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, DWORD(42));
  EXPECT_EQ(ResumeThread(thread), DWORD(0));
  // A manual-reset event stays signalled.
  EXPECT_EQ(WaitForSingleObject(args.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(args.event, 0), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(args.event);
  EXPECT_EQ(WaitForSingleObject(args.event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SyncTest, AutoResetEventReleasesOneWait) {
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  // Created signalled, so the first wait succeeds and uses the signal up; the second finds nothing
  // and times out.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
  SetEvent(event);
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(SyncTest, MutexOwnershipAndRecursion) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  // Ownership is counted: 1 from creation and 1 from this wait. That is why two releases succeed
  // further down and the third fails with ERROR_NOT_OWNER.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // the owner again
  struct Probe {
    HANDLE mutex;
    DWORD waited = 0;
    BOOL released = TRUE;
  } probe{mutex};
  // Run twice on a second thread: first while the test owns the mutex, so both calls fail, then
  // after the final release, when the wait succeeds.
  auto tryOther = [](void* p) -> DWORD {
    auto* pr = static_cast<Probe*>(p);
    pr->released = ReleaseMutex(pr->mutex);  // not the owner
    pr->waited = WaitForSingleObject(pr->mutex, 10);
    if (pr->waited == WAIT_OBJECT_0) ReleaseMutex(pr->mutex);
    return 0;
  };
  HANDLE t = CreateThread(nullptr, 0, tryOther, &probe, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_FALSE(probe.released);
  EXPECT_EQ(probe.waited, WAIT_TIMEOUT);

  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  t = CreateThread(nullptr, 0, tryOther, &probe, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(probe.waited, WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST_F(SyncTest, NamedMutexIsSharedAcrossProcesses) {
  const char* name = "lmChannelGuideMutex1958";
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  ASSERT_NE(mutex, nullptr);
  // The last error is how a new mutex is told from an existing one, so it has to be read before
  // another call can change it.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  HANDLE same = CreateMutexA(nullptr, FALSE, name);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
  // The second handle names the same object (this thread owns it).
  EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
  // Undoes the second wait alone. One ownership from the first wait remains, which is what makes
  // the child time out below.
  ReleaseMutex(same);

  auto childWait = [&](DWORD ms) {
    // These strings must live until posix_spawn returns, because env holds bare pointers into
    // them. The parent's own environment stays unchanged.
    std::string wait = "LMSWIN_MUTEX_WAIT=" + std::to_string(ms), rootVar = "LMSWIN_MUTEX_ROOT=" + root_,
                nameVar = std::string("LMSWIN_MUTEX_NAME=") + name;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(wait.data());
    env.push_back(rootVar.data());
    env.push_back(nameVar.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self, nullptr, nullptr, argv, env.data()) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    // A failed spawn or a child ended by a signal gives -1, which cannot be confused with the
    // helper's 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childWait(30), 1);  // held here, so the other process times out
  ASSERT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(childWait(INFINITE), 0);
  CloseHandle(same);
  CloseHandle(mutex);

  // Names with odd characters stay inside the mutex folder.
  HANDLE odd = CreateMutexA(nullptr, FALSE, "Global\\..\\..\\x y");
  ASSERT_NE(odd, nullptr);
  // Backslash becomes %5C and space %20, so the name holds no path separator and its dots cannot
  // climb out of the folder.
  EXPECT_EQ(access((root_ + "/mutex/Global%5C..%5C..%5Cx%20y.lock").c_str(), F_OK), 0);
  // A name already used by an event is not a mutex.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "shared-name");
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "shared-name"), nullptr);
  CloseHandle(event);
  CloseHandle(odd);
}

TEST_F(SyncTest, SleepAndDebugOutput) {
  Sleep(0);
  // Zero means the interval ran out.
  EXPECT_EQ(SleepEx(1, TRUE), DWORD(0));
  OutputDebugStringA("trace");
  ASSERT_EQ(LMSWin_DebugOutputCount(), size_t(1));
}

}  // namespace

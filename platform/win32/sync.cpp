// Threads, events, mutexes and waits.
//
// Each waitable object keeps its state under its own lock and condition
// variable. A thread object is signalled when its routine returns. A mutex
// follows the Windows rules: the owning thread may wait again (counted),
// only the owner releases. A named mutex is one object per process (a
// second CreateMutexA of the name answers it, with ERROR_ALREADY_EXISTS);
// across processes it is guarded by an flock on a lock file under
// <root>/mutex/, named after the mutex ("%XX" for bytes other than letters,
// digits, "-", "_" and "."), taken while the process owns the mutex. Events
// may be named the same way within the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<DWORD> gNextThreadId{4};
thread_local DWORD tThreadId = 0;

DWORD NewThreadId() { return gNextThreadId.fetch_add(4); }

// The deadline of a wait, or none for INFINITE.
std::optional<Clock::time_point> Deadline(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

struct Waitable : KernelObject {
  std::mutex lock;
  std::condition_variable changed;
  // Called under lock: true when the calling thread may proceed (and takes
  // what the wait consumes).
  virtual bool TryAcquireLocked(DWORD threadId) = 0;
  // Called without lock after a successful acquisition.
  virtual bool AfterAcquire(std::optional<Clock::time_point>) { return true; }

  DWORD Wait(DWORD milliseconds) {
    DWORD self = CurrentThreadId();
    auto deadline = Deadline(milliseconds);
    {
      std::unique_lock guard(lock);
      while (!TryAcquireLocked(self)) {
        if (!deadline) {
          changed.wait(guard);
        } else if (changed.wait_until(guard, *deadline) == std::cv_status::timeout) {
          if (TryAcquireLocked(self)) break;
          return WAIT_TIMEOUT;
        }
      }
    }
    return AfterAcquire(deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
};

struct EventObject : Waitable {
  bool manualReset = false;
  bool signalled = false;
  bool TryAcquireLocked(DWORD) override {
    if (!signalled) return false;
    if (!manualReset) signalled = false;
    return true;
  }
};

// The cross-process part of a named mutex.
class LockFile {
 public:
  explicit LockFile(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~LockFile() {
    if (fd_ >= 0) close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Takes the lock, polling until the deadline when there is one.
  bool Lock(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
      while (flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) return false;
      return true;
    }
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (Clock::now() >= *deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void Unlock() { flock(fd_, LOCK_UN); }

 private:
  int fd_ = -1;
};

struct MutexObject : Waitable {
  DWORD owner = 0;
  DWORD count = 0;
  std::unique_ptr<LockFile> file;  // named mutexes only

  bool TryAcquireLocked(DWORD threadId) override {
    if (count == 0) {
      owner = threadId;
      count = 1;
      acquiredFirst = true;
      return true;
    }
    if (owner == threadId) {
      ++count;
      acquiredFirst = false;
      return true;
    }
    return false;
  }

  // The first acquisition in this process also takes the lock file; when
  // that times out the in-process ownership is given back.
  bool AfterAcquire(std::optional<Clock::time_point> deadline) override {
    bool first;
    {
      std::lock_guard guard(lock);
      first = acquiredFirst;
      acquiredFirst = false;
    }
    if (!first || !file) return true;
    if (file->Lock(deadline)) return true;
    std::lock_guard guard(lock);
    owner = 0;
    count = 0;
    changed.notify_all();
    return false;
  }

  bool Release(DWORD threadId) {
    std::lock_guard guard(lock);
    if (count == 0 || owner != threadId) return false;
    if (--count == 0) {
      owner = 0;
      if (file) file->Unlock();
      changed.notify_all();
    }
    return true;
  }

 private:
  bool acquiredFirst = false;
};

struct ThreadObject : Waitable {
  DWORD id = 0;
  DWORD suspendCount = 0;
  bool started = false;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
  bool TryAcquireLocked(DWORD) override { return finished; }
};

void RunThread(std::shared_ptr<ThreadObject> thread) {
  tThreadId = thread->id;
  DWORD code = thread->start(thread->parameter);
  EndThreadQueue();  // gone before anyone sees the thread finished
  std::lock_guard guard(thread->lock);
  thread->exitCode = code;
  thread->finished = true;
  thread->changed.notify_all();
}

// Starts the thread's routine; called with the object's lock held.
bool LaunchLocked(const std::shared_ptr<ThreadObject>& thread) {
  try {
    std::thread(RunThread, thread).detach();
  } catch (...) {
    return false;
  }
  thread->started = true;
  return true;
}

// Named objects of this process: name -> object, whatever its kind (kept
// while any handle or waiter holds it).
std::mutex gNamesMutex;
std::map<std::string, std::weak_ptr<Waitable>> gNamed;

bool KeptInFileName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::string LockFileName(const std::string& name) { return PercentEscape(name, KeptInFileName) + ".lock"; }

// Finds or makes the named object of the kind; a name held by an object
// of another kind answers null with ERROR_INVALID_HANDLE, as on Windows.
template <typename T, typename Make>
HANDLE OpenNamed(const char* name, Make make) {
  if (!name || !*name) {
    auto object = make();
    if (!object) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::move(object));
  }
  if (std::strlen(name) >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, HANDLE{nullptr});
  std::lock_guard guard(gNamesMutex);
  std::weak_ptr<Waitable>& slot = gNamed[name];
  if (auto existing = slot.lock()) {
    auto same = std::dynamic_pointer_cast<T>(existing);
    if (!same) return Fail(ERROR_INVALID_HANDLE, HANDLE{nullptr});
    HANDLE handle = AddHandle(same);
    SetLastError(ERROR_ALREADY_EXISTS);
    return handle;
  }
  std::shared_ptr<T> object = make();
  if (!object) {
    gNamed.erase(name);
    return nullptr;
  }
  slot = object;
  HANDLE handle = AddHandle(object);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace

DWORD CurrentThreadId() {
  if (tThreadId == 0) tThreadId = NewThreadId();
  return tThreadId;
}

}  // namespace lmswin

using namespace lmswin;

namespace {
const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

LMSWIN_API HANDLE CreateThread(const SECURITY_ATTRIBUTES*, size_t, LPTHREAD_START_ROUTINE start, void* parameter,
                               DWORD flags, DWORD* threadId) {
  if (!start) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  auto thread = std::make_shared<ThreadObject>();
  thread->id = NewThreadId();
  thread->start = start;
  thread->parameter = parameter;
  thread->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
  HANDLE handle = AddHandle(thread);
  if (thread->suspendCount == 0) {
    std::lock_guard guard(thread->lock);
    if (!LaunchLocked(thread)) {
      RemoveHandle(handle);
      return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    }
  }
  if (threadId) *threadId = thread->id;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

LMSWIN_API DWORD ResumeThread(HANDLE handle) {
  auto thread = FindHandleOf<ThreadObject>(handle);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, DWORD(-1));
  std::lock_guard guard(thread->lock);
  DWORD previous = thread->suspendCount;
  if (previous > 0 && --thread->suspendCount == 0 && !thread->started) {
    if (!LaunchLocked(thread)) {
      thread->suspendCount = previous;
      return Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD(-1));
    }
  }
  return previous;
}

LMSWIN_API BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  auto thread = FindHandleOf<ThreadObject>(handle);
  if (!thread || !exitCode) return Fail(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE, FALSE);
  std::lock_guard guard(thread->lock);
  *exitCode = thread->exitCode;
  return TRUE;
}

LMSWIN_API DWORD GetCurrentThreadId(void) { return CurrentThreadId(); }
LMSWIN_API HANDLE GetCurrentThread(void) { return kCurrentThreadPseudo; }
LMSWIN_API DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

LMSWIN_API HANDLE CreateEventA(const SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, const char* name) {
  return OpenNamed<EventObject>(name, [&] {
    auto event = std::make_shared<EventObject>();
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    return event;
  });
}

namespace {
BOOL SetSignalled(HANDLE handle, bool signalled) {
  auto event = FindHandleOf<EventObject>(handle);
  if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
  std::lock_guard guard(event->lock);
  event->signalled = signalled;
  if (signalled) event->changed.notify_all();
  return TRUE;
}
}  // namespace

LMSWIN_API BOOL SetEvent(HANDLE handle) { return SetSignalled(handle, true); }
LMSWIN_API BOOL ResetEvent(HANDLE handle) { return SetSignalled(handle, false); }

LMSWIN_API HANDLE CreateMutexA(const SECURITY_ATTRIBUTES*, BOOL initialOwner, const char* name) {
  bool fresh = false;
  HANDLE handle = OpenNamed<MutexObject>(name, [&]() -> std::shared_ptr<MutexObject> {
    auto mutex = std::make_shared<MutexObject>();
    if (name && *name) {
      std::string folder = Root() + "/mutex";
      MakeFolders(folder);
      mutex->file = std::make_unique<LockFile>(folder + "/" + LockFileName(name));
      if (!mutex->file->ok()) return Fail(ERROR_ACCESS_DENIED, std::shared_ptr<MutexObject>());
    }
    fresh = true;
    return mutex;
  });
  // As on Windows, the initial ownership is asked for only by the creator
  // of the object.
  if (handle && fresh && initialOwner) {
    DWORD saved = GetLastError();
    WaitForSingleObject(handle, INFINITE);
    SetLastError(saved);
  }
  return handle;
}

LMSWIN_API BOOL ReleaseMutex(HANDLE handle) {
  auto mutex = FindHandleOf<MutexObject>(handle);
  if (!mutex) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!mutex->Release(CurrentThreadId())) return Fail(ERROR_NOT_OWNER, FALSE);
  return TRUE;
}

LMSWIN_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = FindHandleOf<Waitable>(handle);
  if (!object) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  return object->Wait(milliseconds);
}

LMSWIN_API void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
  } else if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

LMSWIN_API DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);
  return 0;
}

// Window classes, windows and one message queue per thread.
//
// A thread's queue is made the first time the thread needs one (creating a
// window, posting to itself, pumping). A window belongs to the thread that
// created it: posted messages go to that thread's queue in FIFO order, and a
// message sent from another thread waits in the queue's "sent" list, runs
// before posted messages when the owner next pumps (PeekMessageA,
// GetMessageA), and blocks the sender until it has run. A sender keeps
// handling messages sent to its own thread while it waits, so two threads
// sending to each other do not deadlock. DestroyWindow called by another
// thread is carried out by the owner the same way. Destroying a window drops
// the messages still queued for it, and its timers. A window timer produces
// WM_TIMER only when its owner pumps and no posted message is waiting, at
// most one per timer and pumping pass, like Windows. Worker threads of other stand-ins (the
// sockets' completions) deliver to a window with PostMessageA.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

// SentItem refers to the sender's queue and Queue holds SentItems, so one of the two types must be
// declared ahead.
struct Queue;

// One cross-thread request, shared by the blocked sender and the owner that runs it. The
// shared_ptr keeps it valid for whichever side finishes last. result is written together with
// done, so the sender may read it once it has seen done set.
struct SentItem {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool destroy = false;  // carry out DestroyWindow on the owner's thread
  LRESULT result = 0;
  bool done = false;     // guarded by the sender's queue lock
  std::shared_ptr<Queue> sender;
};

// Identified by window and id together, so two windows can use the same id. due moves forward when
// a tick is taken with PM_REMOVE or when SetTimer arms the same pair again.
struct Timer {
  HWND window;
  UINT_PTR id;
  std::chrono::milliseconds interval;
  std::chrono::steady_clock::time_point due;
};

// Apart from threadId, which is set before the queue is published, the fields are read and changed
// under lock. Lookups hand out shared_ptrs, so a Queue can outlive its thread; alive tells late
// arrivals that nobody will pump it again.
struct Queue {
  DWORD threadId = 0;
  std::vector<Timer> timers;  // of this thread's windows
  std::mutex lock;
  std::condition_variable changed;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  // A waiter notes the value before it looks for work and sleeps only while it is unchanged, so an
  // arrival between the look and the sleep is not lost.
  uint64_t version = 0;  // grows with every arrival
  // A flag, not an entry in posted, which lets PeekMessageA hold the quit back until posted is
  // empty.
  bool quit = false;
  int quitCode = 0;
  bool alive = true;
};

struct Window {
  HWND handle;
  WNDPROC proc;
  HINSTANCE instance;
  DWORD owner;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  std::string className;
  // Set once under gWinMutex when destruction starts. From then on PostMessageA refuses the window
  // and a second destroy fails, although the handle can still be found while WM_DESTROY and
  // WM_NCDESTROY run.
  bool destroying = false;
};

// name keeps the spelling given at registration; the key in gClasses holds the lower-case form
// used for lookups.
struct WindowClass {
  std::string name;
  HINSTANCE instance;
  WNDPROC proc;
  ATOM atom;
};

// Neither mutex is recursive, and window procedures call back into this API, so no lock may be
// held while one runs. OwnQueue may take this mutex too, so call it before locking anything.
std::mutex gWinMutex;  // taken before any queue lock, never after
std::unordered_map<DWORD, std::shared_ptr<Queue>> gQueues;
std::unordered_map<uintptr_t, std::shared_ptr<Window>> gWindows;
std::map<std::pair<std::string, HINSTANCE>, WindowClass> gClasses;
uintptr_t gNextWindow = 0x20000;
ATOM gNextAtom = 0xC000;

const auto gStart = std::chrono::steady_clock::now();

DWORD Ticks() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gStart).count());
}

void CompleteLocked(SentItem& item, LRESULT result) {
  item.result = result;
  item.done = true;
}

// Wakes the sender on its own queue's condition variable, the one SendToOtherThread sleeps on. It
// takes the sender's lock, so the caller must have released other queue locks first.
void Complete(const std::shared_ptr<SentItem>& item, LRESULT result) {
  std::lock_guard guard(item->sender->lock);
  CompleteLocked(*item, result);
  item->sender->changed.notify_all();
}

// Ends a thread's queue when the thread exits: its windows go away and
// whoever still waits for a sent message is answered 0.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  void End() {
    if (!queue) return;
    std::deque<std::shared_ptr<SentItem>> pending;
    {
      // The queue and its windows vanish under one hold of gWinMutex, so no lookup finds a window
      // whose owner has already lost its queue. The windows are dropped without WM_DESTROY.
      std::lock_guard global(gWinMutex);
      gQueues.erase(queue->threadId);
      for (auto it = gWindows.begin(); it != gWindows.end();)
        it = it->second->owner == queue->threadId ? gWindows.erase(it) : std::next(it);
      std::lock_guard guard(queue->lock);
      // Clearing alive and taking the sent list under the same lock leaves no gap: a sender either
      // got its item in before the swap and is answered below, or sees alive false and does not
      // wait.
      queue->alive = false;
      pending.swap(queue->sent);
      queue->posted.clear();
    }
    // Done after both locks are released, because Complete locks each sender's queue.
    for (auto& item : pending) Complete(item, 0);
    queue.reset();
  }
  // Runs at thread exit. After an earlier EndThreadQueue the pointer is null and End returns at
  // once.
  ~QueueHolder() { End(); }
};

thread_local QueueHolder tQueue;

}  // namespace

// Ends the calling thread's queue now (a thread made by CreateThread does
// this before it is seen as finished).
void EndThreadQueue() { tQueue.End(); }

namespace {

// Creates and registers the calling thread's queue on first use. Later calls return the
// thread-local pointer without locking. It must not be called with gWinMutex held, since the first
// call locks it.
std::shared_ptr<Queue> OwnQueue() {
  if (!tQueue.queue) {
    auto queue = std::make_shared<Queue>();
    queue->threadId = CurrentThreadId();
    std::lock_guard global(gWinMutex);
    gQueues[queue->threadId] = queue;
    tQueue.queue = queue;
  }
  return tQueue.queue;
}

// The caller holds gWinMutex. The returned shared_ptr keeps the Window object valid after the lock
// is released, even if the handle is erased meanwhile.
std::shared_ptr<Window> FindWindowLocked(HWND handle) {
  auto it = gWindows.find(reinterpret_cast<uintptr_t>(handle));
  return it == gWindows.end() ? nullptr : it->second;
}

// The queue of the thread that owns the window (gWinMutex held).
std::shared_ptr<Queue> OwnerQueueLocked(HWND handle) {
  auto window = FindWindowLocked(handle);
  if (!window) return nullptr;
  auto it = gQueues.find(window->owner);
  return it == gQueues.end() ? nullptr : it->second;
}

std::shared_ptr<Window> FindWindow(HWND handle) {
  std::lock_guard global(gWinMutex);
  return FindWindowLocked(handle);
}

// Looks the window up again on each call, so a handle destroyed in the meantime yields 0 instead
// of a call. The lock is gone before proc runs, which leaves the procedure free to create, destroy
// or send.
LRESULT CallProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  auto window = FindWindow(handle);
  if (!window || !window->proc) return 0;
  return window->proc(handle, message, wParam, lParam);
}

BOOL DestroyOwnWindow(HWND handle);

// Runs the messages other threads sent to this thread.
void RunSent(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::shared_ptr<SentItem> item;
    {
      std::lock_guard guard(queue->lock);
      if (queue->sent.empty()) return;
      // Items are taken one at a time with the lock released while they run, because a procedure
      // may itself send and so re-enter RunSent on this queue. The nested call simply goes on with
      // the next item.
      item = queue->sent.front();
      queue->sent.pop_front();
    }
    LRESULT result = item->destroy ? DestroyOwnWindow(item->window)
                                   : CallProc(item->window, item->message, item->wParam, item->lParam);
    Complete(item, result);
  }
}

// Hands a message to the owner's queue and waits for its result.
LRESULT SendToOtherThread(const std::shared_ptr<Queue>& target, std::shared_ptr<SentItem> item) {
  auto self = OwnQueue();
  // Must be set before the item is pushed, since the owner may complete it immediately and
  // Complete goes through sender.
  item->sender = self;
  {
    std::lock_guard guard(target->lock);
    if (!target->alive) return 0;
    target->sent.push_back(item);
    ++target->version;
    target->changed.notify_all();
  }
  std::unique_lock guard(self->lock);
  while (!item->done) {
    // Serves requests to this thread while it waits. If A sends to B and B's procedure sends back
    // to A, A runs B's message here, B finishes, and A then gets its own result. The lock is
    // dropped because RunSent takes it.
    if (!self->sent.empty()) {
      guard.unlock();
      RunSent(self);
      guard.lock();
      continue;
    }
    // Posted messages also notify this condition variable, and wakeups may be spurious, so the
    // loop checks done and sent again after each one.
    self->changed.wait(guard);
  }
  return item->result;
}

// Carries out the destruction on the calling thread in three steps: mark the window, call its
// procedure without locks, then erase the handle with its posted messages and timers. Messages
// already in the sent list stay there; CallProc answers them with 0 once the handle is gone.
BOOL DestroyOwnWindow(HWND handle) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard global(gWinMutex);
    window = FindWindowLocked(handle);
    if (!window || window->destroying) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    window->destroying = true;
  }
  if (window->proc) {
    // The handle is still registered during both calls, so the procedure can read its user data
    // with GetWindowLongPtrA while cleaning up.
    window->proc(handle, WM_DESTROY, 0, 0);
    window->proc(handle, WM_NCDESTROY, 0, 0);
  }
  std::lock_guard global(gWinMutex);
  gWindows.erase(reinterpret_cast<uintptr_t>(handle));
  auto queue = gQueues.find(window->owner);
  if (queue != gQueues.end()) {
    // Taken inside gWinMutex, which is the permitted order.
    std::lock_guard guard(queue->second->lock);
    auto& posted = queue->second->posted;
    for (auto it = posted.begin(); it != posted.end();) it = it->hwnd == handle ? posted.erase(it) : std::next(it);
    auto& timers = queue->second->timers;
    for (auto it = timers.begin(); it != timers.end();) it = it->window == handle ? timers.erase(it) : std::next(it);
  }
  return TRUE;
}

// A null filter accepts window and thread messages alike. The range is inclusive, and 0 with 0
// means no range: low = high = WM_TIMER lets through only timer messages, while 0, 0 lets through
// everything.
bool Matches(const MSG& msg, HWND filter, UINT low, UINT high) {
  if (filter == HWND_MESSAGE_ONLY_THREAD) {
    if (msg.hwnd) return false;
  } else if (filter && msg.hwnd != filter) {
    return false;
  }
  return (low == 0 && high == 0) || (msg.message >= low && msg.message <= high);
}

BOOL PostToQueue(const std::shared_ptr<Queue>& queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard guard(queue->lock);
  // The caller found this queue earlier and has since released gWinMutex, so the owner may have
  // ended in between; a message added now would never be pumped.
  if (!queue->alive) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  queue->posted.push_back(MSG{window, message, wParam, lParam, Ticks(), {0, 0}});
  ++queue->version;
  queue->changed.notify_all();
  return TRUE;
}

// Values up to 0xFFFF are atoms carried in the pointer and must not be read as text. Names are
// lower-cased, so "Main" and "MAIN" give the same key.
std::string ClassKeyName(const char* className) {
  uintptr_t value = reinterpret_cast<uintptr_t>(className);
  if (value <= 0xFFFF) return "#" + std::to_string(value);
  return Lower(className);
}

// Finds a class by name (or atom) for the instance, else registered by
// any module.
const WindowClass* FindClassLocked(const char* className, HINSTANCE instance) {
  uintptr_t value = reinterpret_cast<uintptr_t>(className);
  // Pass 0 accepts only classes of the given instance, pass 1 those of any instance. If modules A
  // and B both registered "view", a lookup with B finds B's class, and one with an unrelated C
  // finds the first in map order. The pointer leads into gClasses, so use it only under gWinMutex.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [key, cls] : gClasses) {
      if (pass == 0 && cls.instance != instance) continue;
      if (value <= 0xFFFF ? cls.atom == value : key.first == ClassKeyName(className)) return &cls;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API ATOM RegisterClassA(const WNDCLASSA* wc) {
  // An atom is refused here because a new class needs a real name, and a null procedure because
  // its windows could not handle messages.
  if (!wc || !wc->lpszClassName || reinterpret_cast<uintptr_t>(wc->lpszClassName) <= 0xFFFF || !wc->lpfnWndProc)
    return Fail(ERROR_INVALID_PARAMETER, ATOM{0});
  std::lock_guard global(gWinMutex);
  // The instance is part of the key, so two modules can register the same name, while one module
  // cannot register it twice, even in different case.
  auto key = std::make_pair(Lower(wc->lpszClassName), wc->hInstance);
  if (gClasses.count(key)) return Fail(ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
  ATOM atom = gNextAtom++;
  // The 16-bit counter goes from 0xFFFF to 0. Restarting at 0xC000 keeps 0 free as the failure
  // result.
  if (gNextAtom == 0) gNextAtom = 0xC000;
  gClasses[key] = WindowClass{wc->lpszClassName, wc->hInstance, wc->lpfnWndProc, atom};
  return atom;
}

LMSWIN_API BOOL UnregisterClassA(const char* className, HINSTANCE instance) {
  if (!className) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard global(gWinMutex);
  const WindowClass* cls = FindClassLocked(className, instance);
  // FindClassLocked may fall back to another module's class, so the instance is compared again: a
  // module can remove only what it registered itself.
  if (!cls || cls->instance != instance) return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  for (auto& [value, window] : gWindows)
    if (EqualNoCase(window->className, cls->name)) return Fail(ERROR_CLASS_HAS_WINDOWS, FALSE);
  // The key is built from copies before the erase, since cls points into the entry being removed.
  gClasses.erase(std::make_pair(Lower(cls->name), cls->instance));
  return TRUE;
}

LMSWIN_API HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x,
                                int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                void* param) {
  if (!className) return Fail(ERROR_INVALID_PARAMETER, HWND{nullptr});
  // Comes before gWinMutex is locked, because OwnQueue may need that mutex. It also ensures the
  // new window's owner has a queue.
  auto queue = OwnQueue();
  HWND handle;
  std::string name;
  {
    std::lock_guard global(gWinMutex);
    const WindowClass* cls = FindClassLocked(className, instance);
    if (!cls) return Fail(ERROR_CLASS_DOES_NOT_EXIST, HWND{nullptr});
    handle = reinterpret_cast<HWND>(gNextWindow);
    gNextWindow += 4;
    auto window = std::make_shared<Window>();
    window->handle = handle;
    window->proc = cls->proc;
    window->instance = instance;
    window->owner = queue->threadId;
    // The registered name is stored even if the caller passed an atom, and UnregisterClassA
    // compares against it.
    window->className = cls->name;
    window->id = reinterpret_cast<LONG_PTR>(menu);
    name = cls->name;
    // The window is registered before its first message, so the procedure can already use the
    // handle in WM_NCCREATE, for instance to store a pointer with SetWindowLongPtrA.
    gWindows[reinterpret_cast<uintptr_t>(handle)] = window;
  }
  // Filled by position in the order of CREATESTRUCTA, where height comes before width and y before
  // x. It lives on this stack frame, so a procedure may use the pointer only during WM_NCCREATE
  // and WM_CREATE and must copy what it wants to keep.
  CREATESTRUCTA cs{param,  instance, menu, parent,           height, width, y, x, static_cast<LONG>(style),
                   windowName, name.c_str(), exStyle};
  LPARAM csParam = reinterpret_cast<LPARAM>(&cs);
  // A zero answer cancels the creation. The handle is erased directly, so the procedure gets no
  // WM_DESTROY, unlike after a failed WM_CREATE.
  if (!CallProc(handle, WM_NCCREATE, 0, csParam)) {
    std::lock_guard global(gWinMutex);
    gWindows.erase(reinterpret_cast<uintptr_t>(handle));
    return Fail(ERROR_INVALID_PARAMETER, HWND{nullptr});
  }
  // Only -1 means failure. The window was already accepted by WM_NCCREATE, so it goes through the
  // normal destruction and the procedure can release what it set up.
  if (CallProc(handle, WM_CREATE, 0, csParam) == -1) {
    DestroyOwnWindow(handle);
    return Fail(ERROR_INVALID_PARAMETER, HWND{nullptr});
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

LMSWIN_API BOOL DestroyWindow(HWND handle) {
  auto window = FindWindow(handle);
  if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if (window->owner == CurrentThreadId()) return DestroyOwnWindow(handle);
  std::shared_ptr<Queue> target;
  {
    std::lock_guard global(gWinMutex);
    auto it = gQueues.find(window->owner);
    if (it != gQueues.end()) target = it->second;
  }
  // The owner ended after the lookup above and took its windows with it, so this call finds no
  // handle and reports ERROR_INVALID_WINDOW_HANDLE.
  if (!target) return DestroyOwnWindow(handle);
  auto item = std::make_shared<SentItem>();
  item->window = handle;
  item->destroy = true;
  return static_cast<BOOL>(SendToOtherThread(target, item));
}

LMSWIN_API HWND GetDesktopWindow(void) { return reinterpret_cast<HWND>(uintptr_t{0x10010}); }

LMSWIN_API BOOL IsWindow(HWND handle) { return FindWindow(handle) ? TRUE : FALSE; }

LMSWIN_API LRESULT DefWindowProcA(HWND handle, UINT message, WPARAM, LPARAM) {
  switch (message) {
    // CreateWindowExA gives up on 0, so a procedure that passes WM_NCCREATE on to here lets the
    // creation continue.
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(handle); return 0;
    default: return 0;
  }
}

LMSWIN_API LONG_PTR GetWindowLongPtrA(HWND handle, int index) {
  std::lock_guard global(gWinMutex);
  auto window = FindWindowLocked(handle);
  if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  // A stored value may be 0, the same as the failure result. Clearing the last error lets the
  // caller tell the two apart.
  SetLastError(ERROR_SUCCESS);
  switch (index) {
    case GWLP_USERDATA: return window->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_ID: return window->id;
    default: return Fail(ERROR_INVALID_INDEX, LONG_PTR{0});
  }
}

LMSWIN_API LONG_PTR SetWindowLongPtrA(HWND handle, int index, LONG_PTR value) {
  std::lock_guard global(gWinMutex);
  auto window = FindWindowLocked(handle);
  if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  SetLastError(ERROR_SUCCESS);
  LONG_PTR previous;
  switch (index) {
    case GWLP_USERDATA:
      previous = window->userData;
      window->userData = value;
      return previous;
    case GWLP_WNDPROC:
      // Refusing null keeps proc callable after a window has been subclassed.
      if (!value) return Fail(ERROR_INVALID_PARAMETER, LONG_PTR{0});
      previous = reinterpret_cast<LONG_PTR>(window->proc);
      window->proc = reinterpret_cast<WNDPROC>(value);
      return previous;
    case GWLP_ID:
      previous = window->id;
      window->id = value;
      return previous;
    default: return Fail(ERROR_INVALID_INDEX, LONG_PTR{0});
  }
}

LMSWIN_API DWORD GetWindowThreadProcessId(HWND handle, DWORD* processId) {
  auto window = FindWindow(handle);
  if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, DWORD{0});
  if (processId) *processId = GetCurrentProcessId();
  return window->owner;
}

LMSWIN_API BOOL PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  // Without a window the message goes to the caller's own queue as a thread message, which
  // DispatchMessageA ignores; the message loop has to handle it itself.
  if (!handle) return PostToQueue(OwnQueue(), nullptr, message, wParam, lParam);
  std::shared_ptr<Queue> target;
  {
    std::lock_guard global(gWinMutex);
    auto window = FindWindowLocked(handle);
    if (!window || window->destroying) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    auto it = gQueues.find(window->owner);
    if (it == gQueues.end()) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    target = it->second;
  }
  return PostToQueue(target, handle, message, wParam, lParam);
}

LMSWIN_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> target;
  {
    std::lock_guard global(gWinMutex);
    auto it = gQueues.find(threadId);
    // A thread that has not needed a queue yet has no entry, so posting to a new thread fails
    // until it has pumped, posted to itself or created a window.
    if (it == gQueues.end()) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    target = it->second;
  }
  return PostToQueue(target, nullptr, message, wParam, lParam);
}

LMSWIN_API LRESULT SendMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> target;
  {
    std::lock_guard global(gWinMutex);
    auto window = FindWindowLocked(handle);
    if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
    if (window->owner != CurrentThreadId()) {
      auto it = gQueues.find(window->owner);
      if (it == gQueues.end()) return Fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
      target = it->second;
    }
  }
  // target stays null when the caller owns the window. The procedure then runs directly, ahead of
  // everything queued, and after gWinMutex has been released.
  if (!target) return CallProc(handle, message, wParam, lParam);
  auto item = std::make_shared<SentItem>();
  item->window = handle;
  item->message = message;
  item->wParam = wParam;
  item->lParam = lParam;
  return SendToOtherThread(target, item);
}

// Looks in a fixed order: sent messages, posted messages, due timers, then quit. Without PM_REMOVE
// the item found stays in place and the next call can return it again.
LMSWIN_API BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto queue = OwnQueue();
  // Runs before the queue is locked, since the procedures called may post to this same queue.
  RunSent(queue);
  std::lock_guard guard(queue->lock);
  for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
    if (!Matches(*it, window, filterMin, filterMax)) continue;
    *msg = *it;
    if (removeFlags & PM_REMOVE) queue->posted.erase(it);
    return TRUE;
  }
  // A due timer of a matching window, lowest priority.
  auto now = std::chrono::steady_clock::now();
  for (auto& timer : queue->timers) {
    MSG tick{timer.window, WM_TIMER, timer.id, 0, Ticks(), {0, 0}};
    if (timer.due > now || !Matches(tick, window, filterMin, filterMax)) continue;
    *msg = tick;
    // Counted from now, not from the old due time, so missed ticks are not made up. With a 100 ms
    // interval due at 1000 and pumped at 1350, one tick comes and the next is due at 1450.
    if (removeFlags & PM_REMOVE) timer.due = now + timer.interval;
    return TRUE;
  }
  // The quit request comes once every earlier posted message has been taken.
  MSG quit{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, Ticks(), {0, 0}};
  if (queue->quit && queue->posted.empty() && Matches(quit, window, filterMin, filterMax)) {
    *msg = quit;
    if (removeFlags & PM_REMOVE) queue->quit = false;
    return TRUE;
  }
  return FALSE;
}

LMSWIN_API BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER, BOOL{-1});
  auto queue = OwnQueue();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard guard(queue->lock);
      // Read before PeekMessageA looks. A message posted after the look but before the wait makes
      // version differ from seen, so the wait ends at once instead of sleeping over it.
      seen = queue->version;
    }
    if (PeekMessageA(msg, window, filterMin, filterMax, PM_REMOVE)) return msg->message == WM_QUIT ? FALSE : TRUE;
    std::unique_lock guard(queue->lock);
    auto arrived = [&] { return queue->version != seen || !queue->sent.empty(); };
    if (queue->timers.empty()) {
      queue->changed.wait(guard, arrived);
    } else {
      // Sleeps no longer than the earliest due time. A timeout is not a result in itself: the loop
      // goes round and PeekMessageA turns the due timer into WM_TIMER.
      auto next = queue->timers.front().due;
      for (auto& timer : queue->timers) next = std::min(next, timer.due);
      queue->changed.wait_until(guard, next, arrived);
    }
  }
}

// Waits at most timeoutMs for a message to arrive in the calling thread's
// queue (posted or sent) or for one of its timers to fall due; TRUE when
// something arrived or is due.
LMSWIN_API BOOL LMSWin_WaitForMessage(DWORD timeoutMs) {
  auto queue = OwnQueue();
  std::unique_lock guard(queue->lock);
  // Only arrivals after this point count, besides sent messages already waiting. Posted messages
  // left in the queue do not end the wait, so pump until PeekMessageA returns FALSE before
  // calling.
  const uint64_t seen = queue->version;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (auto& timer : queue->timers) deadline = std::min(deadline, timer.due);
  auto arrived = [&] { return queue->version != seen || !queue->sent.empty(); };
  return queue->changed.wait_until(guard, deadline, arrived) ? TRUE : FALSE;
}

LMSWIN_API UINT_PTR SetTimer(HWND handle, UINT_PTR id, UINT elapse, void* timerProc) {
  // Timer callbacks and timers without a window are refused; ticks are delivered as WM_TIMER to a
  // window.
  if (!handle || timerProc) return Fail(ERROR_INVALID_PARAMETER, UINT_PTR{0});
  std::lock_guard global(gWinMutex);
  auto queue = OwnerQueueLocked(handle);
  // Only the owner may arm a timer, whereas KillTimer does not check the calling thread.
  if (!queue || queue->threadId != CurrentThreadId()) return Fail(ERROR_INVALID_WINDOW_HANDLE, UINT_PTR{0});
  // Windows raises intervals below 10 ms to 10 ms.
  std::chrono::milliseconds interval(std::max<UINT>(elapse, 10));
  std::lock_guard guard(queue->lock);
  auto& timers = queue->timers;
  Timer timer{handle, id, interval, std::chrono::steady_clock::now() + interval};
  for (auto& existing : timers) {
    if (existing.window == handle && existing.id == id) {
      // The same window and id replace the interval and restart the period from now instead of
      // adding a second timer.
      existing = timer;  // re-armed
      return id ? id : 1;
    }
  }
  timers.push_back(timer);
  ++queue->version;
  queue->changed.notify_all();
  return id ? id : 1;
}

LMSWIN_API BOOL KillTimer(HWND handle, UINT_PTR id) {
  std::lock_guard global(gWinMutex);
  auto queue = OwnerQueueLocked(handle);
  if (!queue) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  std::lock_guard guard(queue->lock);
  auto& timers = queue->timers;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->window == handle && it->id == id) {
      timers.erase(it);
      return TRUE;
    }
  }
  return Fail(ERROR_INVALID_PARAMETER, FALSE);
}

LMSWIN_API BOOL TranslateMessage(const MSG*) { return FALSE; }

LMSWIN_API LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  auto window = FindWindow(msg->hwnd);
  if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
  // A procedure runs only on its owner's thread, so a MSG handed to another thread is refused
  // here.
  if (window->owner != CurrentThreadId()) return Fail(ERROR_ACCESS_DENIED, LRESULT{0});
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LMSWIN_API void PostQuitMessage(int exitCode) {
  auto queue = OwnQueue();
  std::lock_guard guard(queue->lock);
  // Nothing is added to posted, so messages already waiting are still delivered first. A second
  // call before the quit is taken only replaces the exit code.
  queue->quit = true;
  queue->quitCode = exitCode;
  ++queue->version;
  queue->changed.notify_all();
}

// Drawing objects and cursors are tokens: nothing is drawn.
LMSWIN_API HGDIOBJ GetStockObject(int object) {
  // Indexes 0 to 19 give distinct non-null tokens, 0x1000 to 0x1013. They are not pointers and
  // must not be dereferenced.
  if (object < 0 || object > 19) return nullptr;
  return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(0x1000 + object));
}

LMSWIN_API HCURSOR LoadCursorA(HINSTANCE, const char* cursorName) {
  uintptr_t id = reinterpret_cast<uintptr_t>(cursorName);
  // Only numeric ids from 1 to 0xFFFF are accepted; a larger value is a pointer to a resource
  // name. Id 1 gives the token 0x100001.
  if (id == 0 || id > 0xFFFF) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, HCURSOR{nullptr});
  return reinterpret_cast<HCURSOR>(0x100000 + id);
}

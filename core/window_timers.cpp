/*
 * Delivers periodic callbacks through a hidden window for each timer, created on the first start.
 * Windows posts WM_TIMER to that window, and its procedure finds the timer record in the window's
 * user data and calls the callback with the refcon. Callbacks therefore run on the thread that
 * first started the timer, and only while it pumps messages. The record is reference-counted, and
 * the last release detaches it from the window before freeing it.
 */
#include "core/window_timers.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "core/library.h"
#include "core/win_helpers.h"

namespace {

// The class is registered once per process; a failed registration is
// tried again by the next start.
std::mutex gClassMutex;
// Read and written only with gClassMutex held.
bool gClassRegistered = false;

LRESULT TimerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Default handling matters for WM_CLOSE: it destroys the window, which LMSReleaseTimer relies on
  // when called from another thread.
  if (message != WM_TIMER) return DefWindowProcA(window, message, wParam, lParam);
  // Null while the window is being created and after the last release, so a tick arriving then is
  // ignored.
  auto* timer = reinterpret_cast<LMSTimerRecord*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // Nothing of the record is touched after the callback: it may release
  // the timer.
  if (timer != nullptr && timer->callback != nullptr) {
    const LMSTimerProc callback = timer->callback;
    const uintptr_t refcon = timer->refcon;
    callback(0, 0, 0, refcon);
  }
  return 0;
}

int32_t RegisterTimerClass(HINSTANCE module) {
  std::lock_guard guard(gClassMutex);
  if (gClassRegistered) return 0;
  const int32_t err = LMSRegisterWindowClass(module, kLMSTimerWindowClass, TimerWindowProc);
  // A class that already exists under this name counts as registered.
  if (err != 0 && err != int32_t(ERROR_CLASS_ALREADY_EXISTS)) return err;
  gClassRegistered = true;
  return 0;
}

}  // namespace

LMSErr LMSNewTimer(LMSTimerProc callback, uintptr_t refcon, uint8_t flag, LMSTimerRecord** outTimer) {
  if (outTimer == nullptr) return kErrParam;
  *outTimer = nullptr;
  void* block = std::calloc(1, sizeof(LMSTimerRecord));
  if (block == nullptr) return kErrMemFull;
  // Built in calloc memory, so the last release must run the destructor and then free, not delete.
  // The caller owns the first reference; no window exists until LMSStartTimer.
  auto* timer = new (block) LMSTimerRecord{};
  timer->references.store(1);
  timer->callback = callback;
  timer->refcon = refcon;
  timer->flag = flag;
  timer->id = LMSNewUniqueID();
  timer->module = LMSGetModuleHandle();
  *outTimer = timer;
  return kErrNone;
}

int32_t LMSStartTimer(LMSTimerRecord* timer, uint32_t interval) {
  if (timer == nullptr) return kErrParam;
  // An interval of 0 keeps the stored one, so a timer can be started with the value set earlier by
  // LMSSetTimerInterval.
  if (interval != 0) timer->interval = interval;
  if (timer->window == nullptr) {
    if (int32_t err = RegisterTimerClass(timer->module); err != 0) return err;
    HWND window = nullptr;
    if (int32_t err = LMSCreateHiddenWindow(timer->module, kLMSTimerWindowClass, &window); err != 0) return err;
    // The record is attached before SetTimer runs, so the first tick already finds it.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(timer));
    timer->window = window;
  }
  if (!timer->running) {
    // If this fails, the window is kept and the next start uses it again.
    if (SetTimer(timer->window, timer->id, timer->interval, nullptr) == 0) return int32_t(GetLastError());
    timer->running = true;
  }
  return 0;
}

int32_t LMSSetTimerInterval(LMSTimerRecord* timer, uint32_t interval) {
  if (timer == nullptr) return kErrParam;
  timer->interval = interval;
  // SetTimer with the same window and id replaces the running timer, so the new period counts from
  // now. A stopped timer only stores the value for its next start.
  if (timer->running && SetTimer(timer->window, timer->id, timer->interval, nullptr) == 0)
    return int32_t(GetLastError());
  return 0;
}

void LMSRetainTimer(LMSTimerRecord* timer) {
  if (timer != nullptr) timer->references.fetch_add(1);
}

void LMSReleaseTimer(LMSTimerRecord* timer) {
  // fetch_sub returns the old count: from 2 the result is 1 and the record stays, from 1 it is 0
  // and teardown goes on.
  if (timer == nullptr || timer->references.fetch_sub(1) - 1 > 0) return;
  if (HWND window = timer->window) {
    // Cleared first because KillTimer does not remove WM_TIMER messages already queued; those now
    // find null instead of a freed record.
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    if (timer->running) KillTimer(window, timer->id);
    // DestroyWindow works only on the thread that created the window.
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
      DestroyWindow(window);
    } else {
      // Destroyed by its own thread when it next pumps; it no longer
      // refers to the record.
      PostMessageA(window, WM_CLOSE, 0, 0);
    }
  }
  timer->~LMSTimerRecord();
  std::free(timer);
}

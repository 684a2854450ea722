#include "core/network_thread.h"

#include <atomic>
#include <mutex>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/win_helpers.h"

namespace {

constexpr UINT kMakeWindowMessage = 0x8400;  // lParam: the window request
constexpr UINT kQuitMessage = 0x8401;
// A requester waits this long at most for the thread to say it is ready
// (it always does, also when its window fails).
constexpr DWORD kReadyWait = 30000;

// The one record of the process; never disposed.
struct LMSNetworkThread {
  std::atomic<uint32_t> users{0};
  HostRegion region = nullptr;     // serialises starting the thread
  HANDLE ready = nullptr;          // manual reset: the thread's window exists, or could not be made
  HANDLE thread = nullptr;         // 0 until started
  DWORD threadId = 0;
  std::atomic<HWND> window{nullptr};  // the thread's own window
  std::atomic<int32_t> windowError{0};
  std::atomic<bool> initialised{false};
  bool classRegistered = false;
};

LMSNetworkThread gNet;
std::mutex gSetupMutex;  // in-process guard around the named mutex

LRESULT NetworkThreadWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMakeWindowMessage) {
    auto* request = reinterpret_cast<LMSNetworkThreadWindowRequest*>(lParam);
    if (request == nullptr) return 0;
    HWND made = nullptr;
    request->error = LMSCreateHiddenWindow(LMSGetModuleHandle(), request->className, &made);
    request->window = made;
    return 0;
  }
  if (message == kQuitMessage) {
    gNet.window.store(nullptr);
    DestroyWindow(window);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

DWORD NetworkThreadProc(void*) {
  HostRegisterThread(GetCurrentThreadId(), GetCurrentThread());
  if (gNet.window.load() == nullptr) {
    HWND window = nullptr;
    const int32_t err = LMSCreateHiddenWindow(LMSGetModuleHandle(), kLMSNetworkThreadWindowClass, &window);
    if (err != 0) {
      // Whoever waits learns of the failure; this thread ends and the next
      // request starts another.
      gNet.windowError.store(err);
      SetEvent(gNet.ready);
      return 1;
    }
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&gNet));
    gNet.window.store(window);
  }
  SetEvent(gNet.ready);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

// Starts the thread unless it runs (inside the region): false when it
// cannot be made.
bool StartThreadLocked() {
  if (gNet.thread != nullptr) {
    DWORD code = 0;
    if (!GetExitCodeThread(gNet.thread, &code) || code == STILL_ACTIVE) return true;
    CloseHandle(gNet.thread);  // ended (its window failed): start afresh
    gNet.thread = nullptr;
  }
  gNet.windowError.store(0);
  ResetEvent(gNet.ready);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, NetworkThreadProc, nullptr, CREATE_SUSPENDED, &id);
  if (thread == nullptr) return false;
  gNet.thread = thread;
  gNet.threadId = id;
  if (ResumeThread(thread) == DWORD(-1)) {
    CloseHandle(thread);
    gNet.thread = nullptr;
    return false;
  }
  return true;
}

// The once-only set-up, under the process-wide named mutex.
void SetUpOnce() {
  if (gNet.initialised.load(std::memory_order_acquire)) return;
  std::lock_guard local(gSetupMutex);
  if (gNet.initialised.load(std::memory_order_relaxed)) return;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "__Norwell_Lumaro_LMSNetworkThread_Init_MUTEX__");
  if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);
  if (gNet.region == nullptr) gNet.region = HostNewCriticalRegion();
  if (gNet.ready == nullptr) gNet.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!gNet.classRegistered) {
    const int32_t err =
        LMSRegisterWindowClass(LMSGetModuleHandle(), kLMSNetworkThreadWindowClass, NetworkThreadWindowProc);
    gNet.classRegistered = err == 0 || err == int32_t(ERROR_CLASS_ALREADY_EXISTS);
  }
  if (gNet.classRegistered && gNet.region != nullptr && gNet.ready != nullptr) {
    HostRegionGuard guard(gNet.region);
    StartThreadLocked();
  }
  // Without its region, event or class (the host not bound yet) the
  // set-up runs again at the next call.
  if (gNet.classRegistered && gNet.region != nullptr && gNet.ready != nullptr)
    gNet.initialised.store(true, std::memory_order_release);
  if (mutex != nullptr) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
}

// Makes sure the thread runs and its window exists: 0, -123, or the error
// of the thread's window.
LMSErr EnsureThreadWindow() {
  SetUpOnce();
  if (!gNet.initialised.load(std::memory_order_acquire)) return kLMSNetworkThreadStartFailed;
  if (gNet.window.load() != nullptr) return kErrNone;
  {
    HostRegionGuard guard(gNet.region);
    if (!StartThreadLocked()) return kLMSNetworkThreadStartFailed;
  }
  if (WaitForSingleObject(gNet.ready, kReadyWait) != WAIT_OBJECT_0) return kLMSNetworkThreadStartFailed;
  if (gNet.window.load() != nullptr) return kErrNone;
  const int32_t err = gNet.windowError.load();
  return LMSErr(err != 0 ? err : kLMSNetworkThreadStartFailed);
}

}  // namespace

LMSErr LMSNetworkThreadAttach(uint32_t, uint32_t* outToken) {
  SetUpOnce();
  gNet.users.fetch_add(1);
  if (outToken != nullptr) *outToken = kLMSNetworkThreadToken;
  return kErrNone;
}

LMSErr LMSNetworkThreadDetach(uint32_t token) {
  if (token != kLMSNetworkThreadToken) return kErrParam;
  uint32_t users = gNet.users.load();
  while (users > 0 && !gNet.users.compare_exchange_weak(users, users - 1)) {
  }
  return kErrNone;
}

LMSErr LMSNetworkThreadGetInfo(uint32_t token, FourCC kind, FourCC selector, uint32_t, void* data,
                               uint32_t* outSize) {
  if (token != kLMSNetworkThreadToken) return kErrParam;
  if (kind != kLMSNetworkThreadKind ||
      (selector != kLMSNetworkThreadIdSelector && selector != kLMSNetworkThreadWindowSelector))
    return -2195;
  if (data == nullptr) return kErrParam;
  if (LMSErr err = EnsureThreadWindow(); err != kErrNone) return err;
  if (selector == kLMSNetworkThreadIdSelector) {
    *static_cast<uint32_t*>(data) = gNet.threadId;
    if (outSize != nullptr) *outSize = sizeof(uint32_t);
    return kErrNone;
  }
  HWND window = gNet.window.load();
  if (window == nullptr || !IsWindow(window)) return kLMSNetworkThreadStartFailed;
  SendMessageA(window, kMakeWindowMessage, 0, reinterpret_cast<LPARAM>(data));
  if (outSize != nullptr) *outSize = sizeof(LMSNetworkThreadWindowRequest);
  return kErrNone;
}

uint32_t LMSNetworkThreadUserCount() { return gNet.users.load(); }

void LMSNetworkThreadStop(uint32_t waitMilliseconds) {
  if (!gNet.initialised.load()) return;
  if (HWND window = gNet.window.load()) PostMessageA(window, kQuitMessage, 0, 0);
  if (gNet.thread != nullptr) WaitForSingleObject(gNet.thread, waitMilliseconds);
}

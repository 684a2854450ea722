// Window timers: each timer owns a hidden window of the class "LMSTimer"
// on the thread that first starts it, and its callback runs from that
// thread's message loop whenever the window receives a timer message.
// A timer therefore fires only on that thread and only while it pumps
// messages; start and interval changes belong to that thread.
//
// Releasing the last reference is safe from any thread and from inside
// the timer's own callback: the window forgets the record first (a timer
// message already on its way finds nothing to call), the system timer is
// killed, and the window is destroyed on its own thread (at once when
// that is the calling thread, otherwise when its thread next pumps).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

// Called as callback(0, 0, 0, refcon); the result is ignored.
using LMSTimerProc = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t refcon);

struct LMSTimerRecord {
  std::atomic<int32_t> references;  // destroyed when a release brings it to 0 or below
  uint32_t interval;                // milliseconds; 0 until set
  LMSTimerProc callback;
  uintptr_t refcon;
  uint32_t id;                      // a unique id, used as the system timer's id
  uint8_t flag;                     // given at creation and kept
  bool running;                     // the system timer is set
  HINSTANCE module;                 // the library's module (owner of the window class)
  HWND window;                      // 0 until first started
};

// A timer with one reference; -108 (and a null timer) when no record can
// be had.
LMSErr LMSNewTimer(LMSTimerProc callback, uintptr_t refcon, uint8_t flag, LMSTimerRecord** outTimer);
// A non-zero interval replaces the stored one. Makes the timer's window on
// the calling thread the first time, then sets the system timer unless it
// runs already (a running timer keeps its old period). 0 or the system
// error.
int32_t LMSStartTimer(LMSTimerRecord* timer, uint32_t interval);
// Stores the interval and re-arms a running timer; 0 or the system error.
int32_t LMSSetTimerInterval(LMSTimerRecord* timer, uint32_t interval);
// One reference more (null is ignored).
void LMSRetainTimer(LMSTimerRecord* timer);
// One reference less; at none left the timer stops, its window goes and
// the record is freed. Null is ignored.
void LMSReleaseTimer(LMSTimerRecord* timer);

// The window class of the timers' windows.
constexpr const char* kLMSTimerWindowClass = "LMSTimer";

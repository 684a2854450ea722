// The network thread: one thread of the library's own per process, with a
// hidden window and a message loop, that makes further hidden windows on
// itself for other code, so that window messages posted from other threads
// (the status callbacks of internet downloads) are handled on it. It is
// started once, counts its users and is not stopped while the library is
// loaded; when the library is unloaded it is asked to quit and waited for
// a short while.
//
// Nobody waits for it without end: the thread announces itself ready also
// when its own window cannot be made, and a thread that cannot be started
// answers -123 at once.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

// The one token attach hands out; detach and get-info refuse any other.
constexpr uint32_t kLMSNetworkThreadToken = 0x4E54484Bu;

constexpr FourCC kLMSNetworkThreadKind = FCC("netw");
constexpr FourCC kLMSNetworkThreadIdSelector = FCC("thid");      // data: u32 thread id
constexpr FourCC kLMSNetworkThreadWindowSelector = FCC("twin");  // data: LMSNetworkThreadWindowRequest

// The request of a window on the network thread. The class must already
// be registered in this module by the requester.
struct LMSNetworkThreadWindowRequest {
  const char* className;
  HWND window;    // out: the window, 0 when it could not be made
  int32_t error;  // out: 0, or the system error of its creation
};

constexpr LMSErr kLMSNetworkThreadStartFailed = -123;

// Starts the thread once per process and counts one user more; always 0
// with the token.
LMSErr LMSNetworkThreadAttach(uint32_t reserved, uint32_t* outToken);
// One user less (never below none); -50 for another token. The thread
// goes on running.
LMSErr LMSNetworkThreadDetach(uint32_t token);
// kind 'netw': 'thid' writes the thread id (size out 4); 'twin' makes a
// window of the request's class on the network thread and answers 0 with
// the window and its creation error in the request (size out its size).
// -2195 for another kind or selector, -50 for another token or no data,
// -123 when the thread cannot be started, or the system error when the
// thread's own window could not be made. The data size is not read.
LMSErr LMSNetworkThreadGetInfo(uint32_t token, FourCC kind, FourCC selector, uint32_t dataSize, void* data,
                               uint32_t* outSize);
// The number of attached users.
uint32_t LMSNetworkThreadUserCount();

// Asks the thread to leave its loop and waits for it at most
// waitMilliseconds (called when the library is unloaded).
void LMSNetworkThreadStop(uint32_t waitMilliseconds);

// The window class of the thread's own window.
constexpr const char* kLMSNetworkThreadWindowClass = "LMSNetworkThreadWind";

// The internet transport: fetches one URL with the asynchronous internet
// calls and hands what it receives to its owner (a shared download)
// through an event callback.
//
// The internet status callback only records a state and posts messages to
// the transport's hidden window, which lives on the library's network
// thread; reading, the reply head, every event to the owner, restarts and
// the final disposal all happen in that window's procedure. The host
// thread creates, starts, queries, sets and releases a transport.
//
// What it does differently on purpose:
// - a failure the internet layer reports (a refused connection, a name
//   that does not resolve, a TLS failure, a failed read, a synchronous
//   failure of the open) fails the transfer in whatever state it is;
// - a read that succeeds with no bytes is the end of the body: a known
//   length not reached fails the transfer (12030), an unknown one becomes
//   the total, so empty, cut and close-delimited bodies never spin;
// - a refused read pass arms a one-shot timer for the rest of the
//   interval, so a limited transfer wakes itself;
// - a reopen (credentials, restart) closes the old request first, and a
//   restart begins again at the first byte;
// - at most LMSInetLimits::credentialRetries credentials dialogs, and the
//   retry goes to the URL that asked (after a redirect: the new one);
// - each redirect hop is reported to the owner ('redr');
// - byte counts are 64-bit, and a block that cannot be allocated fails
//   the transfer instead of losing bytes;
// - a limited pass ends when the interval's allowance is used up (asked
//   once per pass, a pass of ten 32 KiB reads would carry the transfer
//   far past a low rate).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/data_rate_meter.h"
#include "core/logs.h"
#include "inet/choke_limiter.h"
#include "platform/host/host_types.h"
#include "platform/wininet/wininet.h"

// The owner's event callback: (error, event, data, refcon); its result is
// ignored.
using LMSInetDownloadEvent = int32_t (*)(int32_t error, FourCC event, void* data, void* refcon);

constexpr FourCC kLMSInetEventHeaders = FCC("dhdr");  // no data
constexpr FourCC kLMSInetEventData = FCC("data");     // data: MsgBlock** (ownership passes)
constexpr FourCC kLMSInetEventLength = FCC("clen");   // data: int64_t*
constexpr FourCC kLMSInetEventError = FCC("erro");    // no data; the error is the first argument
constexpr FourCC kLMSInetEventRedirect = FCC("redr");  // data: LMSInetRedirect*
constexpr FourCC kLMSInetEventCredentials = FCC("auth");
constexpr FourCC kLMSInetEventRestart = FCC("ceru");

// The record of a 'redr' event; the owner sets the two bytes.
struct LMSInetRedirect {
  const char* url;  // the new URL, NUL-terminated
  uint32_t unused;
  uint8_t stop;     // drop the transfer
  uint8_t refused;  // a security policy refused the new URL
};

enum LMSInetTransState : int32_t {
  kLMSTransReopening = 1,
  kLMSTransOpening = 3,
  kLMSTransRequestSent = 7,
  kLMSTransHeadersPending = 8,
  kLMSTransReading = 10,
  kLMSTransComplete = 11,
  kLMSTransClosing = 12,
  kLMSTransClosed = 13,
  kLMSTransFailed = 500,
};

// Window messages of the transport's window.
enum : UINT {
  kLMSTransMsgReadLoop = 0x8100,
  kLMSTransMsgReadDone = 0x8101,  // wParam: the completion's error
  kLMSTransMsgHeaders = 0x8102,   // wParam: the completion's error
  kLMSTransMsgRedirect = 0x8103,
  kLMSTransMsgRestart = 0x8104,
  kLMSTransMsgDispose = 0x8105,   // sent, lParam: the transport
};

constexpr const char* kLMSInetTransWindowClass = "LumaroInetTrans";
constexpr uint32_t kLMSInetTransBufferSize = 32768;

// Log flags.
constexpr uint32_t kLMSTransLogPackets = 0x1;
constexpr uint32_t kLMSTransLogDataRate = 0x2;
constexpr uint32_t kLMSTransLogChoke = kLMSChokeLogFlag;
constexpr uint32_t kLMSTransLogHeaders = 0x8;

struct LMSInetTrans {
  std::atomic<int32_t> refCount;
  char* url;                       // as set
  std::atomic<int32_t> state;
  std::atomic<int32_t> error;
  std::atomic<uint32_t> httpStatus;
  std::atomic<uint8_t> uial;
  std::atomic<bool> lengthKnown;
  std::atomic<int64_t> contentLength;
  std::atomic<bool> done;
  std::atomic<uint64_t> rangeStart;
  LMSChokeLimiter limiter;
  uint32_t readsPerPass;
  LMSInetDownloadEvent callback;
  void* refcon;
  uint32_t threadToken;
  bool attached;
  LMSLog log;
  uint32_t logFlags;
  std::atomic<uint64_t> firstMicros, lastMicros, bytesCounted;
  char* userAgent;
  HINTERNET internet;
  std::atomic<HINTERNET> request;
  bool callbackInstalled;
  INTERNET_BUFFERSA buffers;
  uint32_t capacity;
  uint8_t buffer[kLMSInetTransBufferSize];
  uint64_t total;                  // bytes received
  HWND window;
  bool readPending;
  uint32_t credentialAttempts;
  std::atomic<uint64_t> generation;  // of the open request; messages carry it
  std::atomic<uint32_t> passes;      // read passes run (a figure for tests)
  char* currentURL;                // the URL after the last redirect (network thread)
  // Text the host thread reads, and the meter it asks for a rate.
  std::mutex lock;
  char* mime;
  char* localAddress;
  char* remoteAddress;
  LMSDataRateMeter meter;
  std::deque<std::string> redirects;  // reported, not handled yet
};

// A new transport with its internet handle: -108, or the system's error
// when the handle cannot be opened.
int32_t LMSInetTrans_New(LMSInetTrans** outTransport);
// One reference less (counts outside 1..1000 are left alone); the last
// disposes the transport on the network thread and returns once it is
// gone: no event arrives after that.
void LMSInetTrans_Release(LMSInetTrans* transport);
void LMSInetTrans_SetCallback(LMSInetTrans* transport, LMSInetDownloadEvent callback, void* refcon);
// -5401 when a URL is already set.
int32_t LMSInetTrans_SetURL(LMSInetTrans* transport, const char* url, uint32_t length);
// -5401 without a URL; the window's or the open's error.
int32_t LMSInetTrans_Start(LMSInetTrans* transport);
// Opens the URL again from its first byte (on the network thread).
int32_t LMSInetTrans_Restart(LMSInetTrans* transport);

int32_t LMSInetTrans_GetPropertyInfo(LMSInetTrans* transport, FourCC propertyClass, FourCC id, FourCC* outType,
                                     uint32_t* outSize, uint32_t* outFlags);
int32_t LMSInetTrans_GetProperty(LMSInetTrans* transport, FourCC propertyClass, FourCC id, uint32_t size, void* value,
                                 uint32_t* outSize);
int32_t LMSInetTrans_SetProperty(LMSInetTrans* transport, FourCC propertyClass, FourCC id, uint32_t size,
                                 const void* value);

// Internal, exposed for the tests.
void LMSInetTrans_StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* information,
                                 DWORD informationLength);
LRESULT LMSInetTrans_WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

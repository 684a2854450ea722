// The shared download: one per HTTP or HTTPS URL per process, shared by
// every data handler that reads the URL. It owns the URL's cache file
// object and, while data is missing, one internet transport whose events
// (on the network thread) write the bytes into the cache file; the data
// handlers read the cache file on the host thread through it.
//
// What it does differently on purpose:
// - finding and creating happen in one hold of the list's region, so one
//   URL never gets two downloads;
// - a failed cache write fails the download (status 500 with the write's
//   error), so readers stop waiting for bytes that will not come;
// - a length the transport learns is passed to the cache also when it is
//   0, so an empty resource completes;
// - a failed transfer also stops its transport (dropped at the next
//   service step);
// - redirects reach the download ('redr'): the security policy is asked
//   about each new URL and the cache entry follows the final URL;
// - fields the network thread writes are atomic, and the cache file
//   object is swapped (at a redirect) under a lock readers take;
// - the transport is released first at disposal, and its release returns
//   only when no event can arrive any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/logs.h"
#include "core/url_text.h"
#include "inet/inet_file_cache.h"
#include "inet/inet_trans.h"
#include "platform/host/host_types.h"

constexpr uint32_t kLMSInetDownloadTemporary = 0x1;

enum LMSInetDownloadStatus : int32_t {
  kLMSDownloadNotStarted = 0,
  kLMSDownloadHeaders = 2,
  kLMSDownloadComplete = 100,  // the cache held everything (at start or at a redirect)
  kLMSDownloadFailed = 500,
};

// The 'inet' 'huth' record the host supplies: four pointer-size words,
// the second pointing to a signed 32-bit count.
struct LMSInetHuthRecord {
  uintptr_t first;
  int32_t* count;
  uintptr_t third;
  uintptr_t fourth;
};
constexpr uint32_t kLMSInetHuthRecordSize = sizeof(LMSInetHuthRecord);

struct LMSInetDownload {
  LMSInetDownload* next;  // on the process's list
  std::atomic<int32_t> refCount;
  char* url;
  uint32_t urlLength;
  URLList* redirects;  // under the list's region
  uint32_t flags;
  std::mutex cacheLock;  // guards the cache pointer (swapped at a redirect)
  LMSInetFileCache* cache;
  std::atomic<uint8_t> uial;
  std::atomic<uint8_t> midl;
  std::atomic<uint8_t> stop;
  std::atomic<uint32_t> chok;
  std::atomic<LMSInetTrans*> transport;  // set and cleared on the host thread
  std::atomic<uint64_t> writeOffset;
  std::atomic<int32_t> status;
  std::atomic<int32_t> error;
  std::atomic<uint8_t> credentialsPending;
  std::atomic<uint8_t> restartPending;
  std::atomic<uint8_t> savePending;
  LMSLog log;
  LMSInetHuthRecord huth;
  std::mutex policyLock;
  HostSecurityPolicy policy;
};

// The shared download of the URL, with one reference more; made when none
// matches (the flags of a found one are not compared).
int32_t LMSInetDownload_FindOrNew(LMSInetDownload** outDownload, const char* url, uint32_t length, uint32_t flags);
bool LMSInetDownload_Find(LMSInetDownload** outDownload, const char* url, uint32_t length);
int32_t LMSInetDownload_New(LMSInetDownload** outDownload, const char* url, uint32_t length, uint32_t flags);
void LMSInetDownload_Retain(LMSInetDownload* download);
void LMSInetDownload_Release(LMSInetDownload* download);
// Starts the transfer unless one runs, the download is finished, or the
// cache holds the whole resource (status 100, no connection).
int32_t LMSInetDownload_StartIfNeeded(LMSInetDownload* download);
// The host-thread step of what the network thread asked for.
void LMSInetDownload_Service(LMSInetDownload* download);
int32_t LMSInetDownload_GetPropertyInfo(LMSInetDownload* download, FourCC propertyClass, FourCC id, FourCC* outType,
                                        uint32_t* outSize, uint32_t* outFlags);
int32_t LMSInetDownload_GetProperty(LMSInetDownload* download, FourCC propertyClass, FourCC id, uint32_t size,
                                    void* value, uint32_t* outSize);
int32_t LMSInetDownload_SetProperty(LMSInetDownload* download, FourCC propertyClass, FourCC id, uint32_t size,
                                    const void* value);
// Content bytes from the cache file (-2195 without a cache file object).
int32_t LMSInetDownload_Read(LMSInetDownload* download, const uint64_t* offset, uint32_t size, void* buffer);
// The transport's event callback; always 0.
int32_t LMSInetDownload_HandleEvent(int32_t error, FourCC event, void* data, void* download);

// Downloads on the process's list (tests).
uint32_t LMSInetDownload_Count();

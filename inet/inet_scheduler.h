// The internet download scheduler: one shared download record per URL for
// the instances of the internet data handler (inet_dh.h). The record owns
// the get client of its scheme (FTP, or HTTP when asked for), a
// temporary-file cache ('dhlr'/'cach') that every received byte goes into,
// a read buffer and the queue of the instances' requests. It decides when
// a transfer starts and at which offset, when a running one is given up
// for another offset (a transfer that would reach the offset within four
// restart latencies goes on), how much one poll reads (at most the buffer,
// and under a throughput limit at most 5 x throughput bytes per 300
// ticks), and how the file size and MIME type become known.
//
// Everything runs on the host's thread.
//
// Kept on purpose, differing from a plain reading of what this scheduler
// is asked to do:
//  - every request belongs to the instance that queued it: an instance
//    that detaches takes its requests with it (their completions are never
//    called), and an instance's calls see only its own requests;
//  - the poll's lengths and limits are computed in 64 bits and clamped to
//    the buffer;
//  - a size of 2 GiB or more reported by a client is taken as unknown;
//  - a server "can resume" (for the restart rule) when its last reply was
//    a 206 or carried a byte range (HTTP), or REST was not refused (FTP);
//  - a password from the authentication component longer than 255 bytes
//    is refused (-50); every copy of a password (the answer, the buffer,
//    the URL with credentials) is wiped before it is freed;
//  - an error of the cache handler that is a system error (a positive
//    code) reaches the instances as -36.
#pragma once

#include <cstdint>

#include "inet/data_handler.h"
#include "inet/ftp_get.h"
#include "inet/http_get.h"

constexpr uint32_t kInetDHReadBufferSize = 323780;
constexpr uint32_t kInetDHThrottleWindowTicks = 300;
constexpr uint32_t kInetDHNoThrottle = 0x19999999;
constexpr uint32_t kInetDHOpenEnd = 0xFFFFFFFF;
constexpr uint32_t kInetDHUnlimited = 0x7FFFFFFF;
constexpr uint32_t kInetDHRecentErrorTicks = 3600;
constexpr uint32_t kInetDHDefaultLatencyTicks = 120;
constexpr int32_t kInetDHSizeSlack = 1024;   // a hinted maximum this close to the size reaches it
constexpr int32_t kInetDHStopSlack = 1000;   // a target cached this far from the end stops the transfer
constexpr int32_t kInetDHQueueStep = 10;
constexpr Fixed kInetDHDefaultPriority = 0x00640000;  // 100.0

constexpr int32_t kErrInetDHNotAccepted = -2000;
constexpr int32_t kErrInetDHNoCache = -2007;
constexpr int32_t kErrInetDHEndOfFile = -39;
constexpr int32_t kErrInetDHTooLate = -2149;
constexpr int32_t kErrInetDHIO = -36;

struct InetDHDownload;
struct InetDHComponentGlobals {
  InetDHDownload* downloads;  // newest first
};

struct InetDHInstance {
  ComponentInstance self;
  InetDHComponentGlobals* globals;
  Handle dataRef;
  InetDHDownload* download;
  InetDHInstance* next;  // the download's instance list
  uint8_t hintsPresent;
  uint32_t hintMinimum, hintMaximum;
  int32_t hintRate;  // bytes per second
  uint8_t choke;
  uint32_t chokeRate;
  HostIdleManager idleManager;
  uint8_t acceptHTTP, acceptFTP;
};

enum InetDHRequestKind : uint8_t { kInetDHRead = 0, kInetDHInfo = 1 };
enum InetDHInfoType : uint8_t { kInetDHInfoSize = 0, kInetDHInfoMIME = 1, kInetDHInfoRead = 2 };

struct InetDHRequest {
  InetDHInstance* owner;
  uint8_t kind;
  uint8_t type;
  uint32_t offset;
  uint32_t size;
  Ptr data;  // the destination (reads), or where the answer goes
  uint32_t expiry;  // info requests: queue tick + 3600
  Fixed priority;
  DataHCompletionProc completion;
  uintptr_t refcon;
  uint32_t delivered;
};

struct InetDHDownload {
  InetDHDownload* next;
  InetDHInstance* instances;
  InetDHComponentGlobals* globals;
  uint8_t isHTTP;
  uint8_t connectionHeld;
  uint8_t hasBody;
  uint8_t clientMade;
  FTPGetFileState ftp;
  HTTPGetFileState http;
  ComponentInstance cache;
  int32_t queueCount, queueCapacity;
  Handle queue;  // InetDHRequest entries
  struct {
    uint8_t pending;
    Ptr data;
    DataHCompletionProc completion;
    uintptr_t refcon;
  } body;
  Handle url;             // the URL text with its NUL
  Handle urlCredentials;  // an ftp URL with the password asked for, or null
  Handle serverMIME;      // NUL-terminated, or null
  Handle mimeOverride;    // NUL-terminated, or null
  Handle readBuffer;
  uint32_t readBufferSize;
  Handle requestBody;  // until the transfer that sends it starts
  int32_t fileSize;    // -1 unknown
  uint8_t allCached;
  uint32_t currentOffset;
  uint32_t highestOffset;
  uint8_t getting;
  int32_t useCount;
  struct {
    uint32_t start, firstByte, firstChunkBytes, end, bytes;
    uint32_t finishedTicks;
    uint64_t finishedBytes;
  } timing;
  uint32_t windowStart, windowBytes;
  struct {
    uint8_t valid;
    uint32_t minimum, maximum, throughput;
  } summary;
  int32_t lastError;
  uint32_t lastErrorTick;
  int32_t stickyCancel;
  uint32_t sync;
};

// Records.
// A private record (for a request body) is never shared.
int32_t DownloadAttach(InetDHInstance* instance, Handle dataRef, bool privateRecord = false);
void DownloadDetach(InetDHInstance* instance);
void UpdateDownloadHints(InetDHDownload* d);

// Transfers.
int32_t StartNetDownload(InetDHDownload* d, int64_t offset);
void StopNetDownload(InetDHDownload* d, bool stopClient);
int32_t DownloadSomeData(InetDHDownload* d, uint32_t* offset, uint32_t* length);
int32_t DownloadSomeOfThisData(InetDHDownload* d, uint32_t offset, uint32_t size, bool* allCached, bool* gotData);
bool GetMissingDataOffset(InetDHDownload* d, uint32_t* offset);
uint32_t EstTimeToOffset(const InetDHDownload* d, uint32_t target);
uint32_t EstLatency(const InetDHDownload* d, uint32_t n);
void InetDHPumpNetwork(InetDHDownload* d);
int32_t InetDHRecentError(const InetDHDownload* d);
// The client's idle routine; records whether it still holds a connection.
int32_t DownloadClientIdle(InetDHDownload* d);
// The client is disposed (a running transfer stopped), the cache closed,
// the read buffer freed and the highest received offset reset.
void DownloadReleaseTransfer(InetDHDownload* d);
const char* DownloadURL(const InetDHDownload* d);

// The request queue: reads by descending priority, equal priorities by
// ascending offset, a new read behind its equals; info requests after the
// reads in arrival order.
InetDHRequest* DownloadRequests(InetDHDownload* d);
int32_t DownloadQueueRequest(InetDHDownload* d, const InetDHRequest& request);
void DownloadRemoveRequest(InetDHDownload* d, int32_t index);
// The index of the first read of the owner (with the data pointer unless
// it is null), or -1.
int32_t DownloadFindRead(InetDHDownload* d, const InetDHInstance* owner, Ptr data);
// Completes every request (and a pending body) with the error.
void InetDHFailAllRequests(InetDHDownload* d, int32_t error);
// Reads the request's bytes from the cache into its destination.
int32_t DownloadReadCached(InetDHDownload* d, uint32_t offset, uint32_t size, Ptr destination);

// InetDH, the internet data handler ('dhlr'/'url '): the host reads movie
// files from ftp: URLs (and http: URLs when the debug key
// lms_use_http_dhlr is present with a value other than 1) while they
// download. Instances of one URL share one download (inet_download.h); a
// read whose bytes have not come yet waits in its queue, and the download
// is steered so that the queued reads and the instances' playback hints
// are served first. It also answers the file size, MIME type, file name
// and data rate, and the data reference with its extension atoms ('mime':
// a MIME type for HTTP downloads; 'chok': a throughput limit).
//
// Kept on purpose, differing from a plain reading of what this handler is
// asked to do (see also inet_download.h):
//  - FinishData and PollRead see only the calling instance's reads, and
//    closing an instance (or giving it another reference) drops its
//    requests without calling their completions;
//  - CloseForRead stops the running transfer before it disposes of the
//    client and the cache, and clears every field that named them;
//  - the blocking calls (GetData, FinishData, GetFileSize, GetMIMEType)
//    keep their timeouts (1200 and 3600 ticks) but sleep a millisecond
//    after a pass that brought nothing, rather than spinning;
//  - a data reference without a NUL in its bytes is refused; the file name
//    given to the host keeps escapes that would decode to '/', '\', NUL or
//    another control byte, and "." and ".." are no names;
//  - OpenForRead without a data reference answers -2012.
#pragma once

#include <cstdint>

#include "inet/data_handler.h"

constexpr int32_t kInetDHVersion = 0x1000A;
constexpr int32_t kInetDHScheduleAheadTime = 3000;
constexpr uint32_t kInetDHInfoFlags = 4;
constexpr uint32_t kInetDHReadWaitTicks = 1200;
constexpr uint32_t kInetDHInfoWaitTicks = 3600;
constexpr FourCC kInetDHSyncInfo = FCC("sync");
constexpr int32_t kErrInetDHNoDataRef = -2012;
constexpr int32_t kErrInetDHBadInfo = -2164;
constexpr int32_t kErrInetDHNoExtension = -8971;

extern "C" __attribute__((visibility("default"))) ComponentResult InetDHComponentDispatch(ComponentParameters* p,
                                                                                         void* storage);

// Test view of an instance (through its private selector).
struct InetDHDownload;
struct InetDHTestState {
  uint8_t choke;
  uint32_t chokeRate;
  uint8_t hintsPresent;
  uint32_t hintMinimum, hintMaximum;
  InetDHDownload* download;
};
constexpr int16_t kInetDHGetTestStateSelect = 0x7F00;

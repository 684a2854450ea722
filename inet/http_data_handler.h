// The HTTP data handler ('dhlr'): the host reads a movie file through it
// while the file downloads over HTTP or HTTPS. It accepts "http://",
// "https://", "http1://" and "https1://" references (the last two read as
// http and https), shares the process-wide download of the URL, and
// serves reads from the download's cache file: synchronous reads wait for
// their bytes (pumping the download), asynchronous ones are queued by end
// offset and completed from the handler's task. Everything runs on the
// host's calling thread.
//
// What it does differently on purpose:
// - the URL is bounded by the reference's size (a reference without a NUL
//   is refused) and every extension atom by its own size;
// - GetData checks the room of the handle it writes into;
// - queued reads complete with the download's error when it fails, and
//   at once (with the cache's short-read answer) when they end past the
//   end of a complete download;
// - a second SetDataRef with another URL opens that URL's download when
//   nothing is queued, and answers -5401 otherwise;
// - waits compare ticks serially, and 'netw' 'srto' is converted in 64 bits.
#pragma once

#include "platform/host/host_abi.h"

constexpr FourCC kHTTPDataHandlerSubType = FCC("url ");
constexpr int32_t kHTTPDataHandlerVersion = 0x10009;

extern "C" __attribute__((visibility("default"))) ComponentResult HTTPDataHandler_ComponentDispatch(
    ComponentParameters* params, void* storage);

// lmsplay --fetch FILE URL: reads a URL's file through the data handler
// that takes it, as the host reads movie data, and writes it to FILE.
//
// The data handler is the first 'dhlr' component registered for URL
// references that says it can use the URL (CanUseDataRef) and serves
// scheduled reads (ScheduleData, Task). It gets an idle manager, the data
// reference and OpenForRead; the file size is asked for asynchronously;
// reads of kFetchChunk bytes, a few at a time, are scheduled in order and
// completed by the handler's Task, which runs when the idle manager says
// the handler is due or while reads are pending; the thread's window
// messages are dispatched between passes. Any data handler registered
// for 'url ' references that answers those selectors is used the same
// way, so an HTTP data handler plugs in without changes here.
#pragma once

#include <string>

namespace lmsplay {

struct FetchOptions {
  std::string file;
  std::string url;
  bool verbose = false;  // status lines on stderr
};

// The library is loaded and started. Answers the exit status: 0 when the
// whole file was written, 3 when the fetch failed (the error code and its
// text on stderr).
int RunFetch(const FetchOptions& options);

constexpr unsigned kFetchChunk = 256 * 1024;
constexpr int kFetchOutstanding = 4;

}  // namespace lmsplay

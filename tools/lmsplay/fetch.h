// lmsplay --fetch: a URL read through a data handler into a file.
#pragma once

#include <string>

namespace lmsplay {

struct FetchOptions {
  std::string file;
  std::string url;
  bool verbose = false;
};

// The exit codes of lmsplay.
enum : int { kFetchOK = 0, kFetchFailed = 3 };

// Reads the URL (the library started) into the file; kFetchOK, or
// kFetchFailed with the error on stderr.
int RunFetch(const FetchOptions& options);

}  // namespace lmsplay

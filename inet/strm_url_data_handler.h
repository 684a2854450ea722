// The streaming URL data handler ('dhlr'/'url '): the host opens an rtsp:
// URL data reference as a movie through it. It never connects anywhere:
// the "file" it serves is the URL text itself (trimmed of blanks at both
// ends). It takes a reference only when the movie importer for 'rtsp'
// accepts the URL, and has that importer build the movie (one streaming
// track). Reads are bounded in 64-bit arithmetic (a negative offset or
// size, or one past the text, answers -39). URLs are never logged.
#pragma once

#include <cstdint>

#include "platform/host/host_abi.h"

constexpr int32_t kStrmURLDataHandlerVersion = 0x10009;

// The proxy settings of the current user's Internet Settings as both the
// internet requests of this stand-in and the streaming library read them:
// one parser of "ProxyServer" values and one match of host names against
// a bypass list, so that downloads and streaming connections never
// disagree about a proxy.
#pragma once

#include <cstddef>

#include "platform/win32/win32.h"

// The part of a "ProxyServer" value for one prefix ("http=", "https=",
// "rtsp=", "socks="), ignoring the prefix's case: parts are separated by
// ';' and spaces are not skipped; with bareAllowed a value without ';'
// and '=' counts for every prefix. The host (up to ':', at most 255
// characters, NUL-terminated in host[256]) and the port (0 when absent or
// outside 1..65535; an optional sign and digits, read like the library's
// decimal reader). FALSE when there is no such part or its host is empty.
LMSWIN_API BOOL LMSWin_ParseProxyServer(const char* value, const char* prefix, BOOL bareAllowed, char host[256],
                                        DWORD* port);

// Whether the host matches a bypass list of comma-separated patterns:
// "*suffix" matches hosts that end in the suffix, any other pattern the
// whole host, both ignoring ASCII case; spaces around a pattern and
// trailing commas are ignored and nothing else is a wildcard ("<local>"
// is compared as written). The list ends at a NUL or at its length.
LMSWIN_API BOOL LMSWin_HostMatchesProxyBypass(const char* host, size_t hostLength, const char* patterns,
                                              size_t patternsLength);

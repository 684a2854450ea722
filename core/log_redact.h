// Redaction of secrets from text that is about to be logged: protocol
// heads (request and reply heads of RTSP, HTTP and the tunnel) and URLs.
//
// Every logger that writes a protocol head or a URL passes the text
// through here first, so that credentials and session tokens never reach a
// log file or the debugger console:
//
// - header lines named Authorization, Proxy-Authorization, Cookie,
//   Set-Cookie or x-sessioncookie (names compared ignoring ASCII case)
//   keep their name; the value becomes "<redacted>", except that the
//   scheme word of Authorization and Proxy-Authorization ("Basic",
//   "Digest", ...) is kept. Continuation lines (starting with a blank or
//   a tab) of such a header are redacted too;
// - in every URL ("scheme://user:password@host..."), the password becomes
//   "***"; a user name without a password is left alone.
//
// Input is a (pointer, length) range: it need not end in a NUL, and NUL
// bytes inside it are ordinary bytes. Line ends may be CRLF or LF; the
// output keeps the input's line ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/host_types.h"

struct LMSLogRecord;

// The redacted copy of text.
std::string LMSRedactForLog(std::string_view text);

// The redacted copy of bytes [text, text + length) into out (at most
// outSize - 1 bytes, always NUL-terminated when outSize > 0). The result is
// the length of the whole redacted text, so a result >= outSize means the
// copy was cut.
size_t LMSRedactForLogInto(const char* text, size_t length, char* out, size_t outSize);

// Writes the redacted text as one entry of the log (as LMSLogBytes with
// these entry flags).
LMSErr LMSLogRedactedBytes(LMSLogRecord* log, const char* text, size_t length, uint32_t flags);

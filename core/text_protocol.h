// Text protocol messages and headers: the shared routines the RTSP and HTTP
// readers and writers use on line-based messages.
//
// Every parser works in place on a (pointer, length) range of 8-bit text
// and never reads outside it, whether or not a NUL follows the range. A NUL
// inside the range ends the text for the routines that say so (receive
// buffers are text buffers, terminated by a NUL after their bytes).
// Returned pointers always lie inside the range given.
//
// Header names compare ignoring ASCII case; a header line is the name,
// then exactly ": ", then the value. Numbers are read bounded and
// independently of the locale.
//
// Incomplete data is not an error: the framing routines answer "not yet
// complete" and are called again when more bytes arrived. A message whose
// head or body exceeds the limits below can never complete; the framing
// routines then also report kErrStreamBadData so that the reader can give
// up on the connection.
#pragma once

#include <cstdint>

#include "core/text_buf.h"
#include "platform/host/host_types.h"

// A message head (first line, header lines and blank line) longer than this
// is refused.
constexpr uint32_t kTextMessageHeadLimit = 64 * 1024;
// A Content-Length above this is refused by the framing routines.
constexpr uint64_t kTextMessageBodyLimit = 16 * 1024 * 1024;

// flags of NextTextLine
constexpr uint32_t kTextLineTrimSpaces = 0x1;
// flags of FindLineEnd (and ParseStatusLine / ParseResponseHead)
constexpr uint32_t kTextLineAcceptCROrNul = 0x1;

struct StatusLineInfo {
  const char* lineStart;
  uint32_t lineLength;    // including the line end
  uint32_t statusCode;
  const char* reasonStart;  // null when there is none
  uint32_t reasonLength;    // without the line end
};

struct HTTPResponseHead {
  const char* messageStart;
  uint32_t headLength;  // message start to the first byte after the blank line
  StatusLineInfo statusLine;
  const char* headerBlockStart;  // the byte after the status line
  uint32_t headerBlockLength;    // up to the body start
};

struct RTSPMessageHead {
  const char* messageStart;
  uint32_t availableLength;
  uint32_t statusCode;        // 0 for a request (or a malformed status)
  uint32_t cseq;              // 0 when absent or unreadable
  const char* thirdTokenStart;  // reason phrase or protocol version; null when none
  uint32_t thirdTokenLength;    // up to the line feed, a carriage return before it excluded
  const char* headerBlockStart;  // the byte after the first line feed; null while nothing follows
  const char* bodyStart;         // the first byte after the blank line; null while incomplete
};

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
// Appends "name: value\r\n" to a text buffer (value may be null). -50 for a
// missing buffer or name, an empty name, or a CR or LF in the name or
// value; otherwise the error of the append. A failed append leaves the
// buffer as it was.
// Whether length bytes of text hold a CR, LF or NUL.
bool TextHasLineBreakOrNul(const char* text, size_t length);
// Whether text is whole header lines: each non-empty and ending in CR LF,
// with no other CR, LF or NUL (an empty text is none). An empty line would
// end a head early and let the rest pass as a second request.
bool TextIsHeaderLines(const char* text, size_t length);

LMSErr WriteHeaderLine(TextBuf* buf, const char* name, const char* value);

// ---------------------------------------------------------------------------
// Lines and headers
// ---------------------------------------------------------------------------
// The next non-empty line in [start, end): CR and LF (and with flags bit 0
// spaces) are skipped first; a NUL ends the text. The line runs to the next
// NUL, CR or LF; with flags bit 0 trailing spaces are dropped. Returns the
// line start and stores its end, or null.
const char* NextTextLine(const char* start, const char* end, uint32_t flags, const char** lineEnd);
// The position after the first LF; with flags bit 0, failing that, after
// the first CR, and failing that the first NUL itself (a caller that loops
// from there must step over it). Null when none is found.
const char* FindLineEnd(const char* text, uint32_t length, uint32_t flags);
// The value of the first header line "name: ..." (null when none). The
// value length spans continuation lines (a line break followed by a space
// or tab) with their line breaks.
const char* FindHeader(const char* message, uint32_t length, const char* name, uint32_t* valueLength);
// The start of that header line's name; the length counted from there.
const char* FindHeaderLine(const char* message, uint32_t length, const char* name, uint32_t* lineLength);
// The value (with continuations) as a new NUL-terminated block (free it
// with LMSDisposePtr). 0; -50 when the header is missing or an argument is
// null (string null); -108.
LMSErr GetHeaderValueCopy(const char* message, uint32_t length, const char* name, char** outValue);
// The "Content-Length" value: true when the header exists. Leading spaces
// are skipped and digits read up to the first non-digit; a value that
// starts with anything else reads 0, and one beyond 64 bits reads
// UINT64_MAX (which every limit refuses).
bool GetContentLength(const char* headerBlock, uint32_t length, uint64_t* value);

// ---------------------------------------------------------------------------
// Status lines, heads and framing
// ---------------------------------------------------------------------------
// The status code is the token after the first space of the first line: it
// must be exactly three digits.
bool ParseStatusLine(const char* text, uint32_t length, uint32_t flags, StatusLineInfo* info);
// The first byte after the blank line that ends the head (a line that is
// empty or holds only CR); a text that begins with a blank line has an
// empty header block. The body is not touched: CR and LF bytes that begin
// it stay part of it. Null while the head is incomplete. flags are not
// consulted.
const char* FindBodyStart(const char* text, uint32_t length, uint32_t flags);
bool ParseResponseHead(const char* text, uint32_t length, uint32_t flags, HTTPResponseHead* head);
// True when a whole message (head and Content-Length body) is present;
// total is then its length. A head without Content-Length is the whole
// message. outError (may be null) receives 0, or kErrStreamBadData when the
// head exceeds kTextMessageHeadLimit or the Content-Length
// kTextMessageBodyLimit (the result is then false).
bool CompleteMessageLength(const char* buffer, uint32_t length, uint32_t* total, LMSErr* outError = nullptr);
// Fills the record from the start of an RTSP message (never fails).
void ParseMessageStart(const char* text, uint32_t available, RTSPMessageHead* head);
// True when the whole message of the record is present; total is its
// length whenever it is known. outError as for CompleteMessageLength.
bool MessageRecordTotalLength(const RTSPMessageHead* head, uint32_t* total, LMSErr* outError = nullptr);

// ---------------------------------------------------------------------------
// Status classes
// ---------------------------------------------------------------------------
// True for 100-199, 204 and 304, which never carry a body. Other replies,
// errors included, carry the body their Content-Length announces.
bool StatusHasNoBody(uint32_t code);
bool IsErrorStatus(uint32_t code);     // code / 100 is not 2
bool IsRedirectStatus(uint32_t code);  // code / 100 is 3
bool IsUnauthorizedStatus(uint32_t code);
bool IsProxyAuthRequiredStatus(uint32_t code);

// ---------------------------------------------------------------------------
// Parameters and tokens
// ---------------------------------------------------------------------------
// The "Session" header: the id (the value up to the first list delimiter)
// as a new NUL-terminated block (free it with LMSDisposePtr), and when
// wanted the "timeout" parameter in milliseconds (0 when absent, not a
// positive number, or unreadable; at most 32767 seconds). 0; -5402 when
// there is no Session header; -50; -108.
LMSErr ParseSessionHeader(const char* message, uint32_t length, char** outSessionID, uint32_t* outTimeoutMs);
// Finds "name=value" at the start of a token (name ignoring case, at most
// 63 characters); name null: the first token of the text.
bool FindParameter(const char* text, uint32_t length, const char* name, const char** valueStart,
                   uint32_t* valueLength);
// Skips list delimiters; the token runs to the next ',' or, when there is
// none, the next '!', or to the end of the text (the range end or a NUL).
// True when it is not empty.
bool NextListToken(const char* text, uint32_t length, const char** tokenStart, uint32_t* tokenLength);
// Finds "name=value" among tokens separated by white space, NUL and the
// separator; the name (at most 254 characters) compares ignoring case.
bool FindTokenValue(const char* text, uint32_t length, const char* name, char separator,
                    const char** valueStart, uint32_t* valueLength);
// The same over a NUL-terminated text; the value as a new NUL-terminated
// block (free it with LMSDisposePtr).
bool FindTokenValueCopy(const char* text, const char* name, char separator, char** outValue);

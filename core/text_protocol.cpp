/*
 * Finds lines, headers, status codes, body starts and name=value tokens in a byte range, and
 * appends header lines to a text buffer. Header lookups go through LocateHeader, which walks the
 * range with NextTextLine; the number and token readers then work on the value it returns. Both
 * framing routines end in FrameFromHead, fed from a raw buffer or from a record that
 * ParseMessageStart filled before. Nothing is kept between calls, so after more bytes arrive the
 * parse starts again at the message start. Results point into the caller's bytes, except from the
 * routines that make a copy.
 */
#include "core/text_protocol.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "core/string_utils.h"

namespace {

constexpr size_t kHeaderPatternMax = 255;  // name + ": "
constexpr size_t kParameterNameMax = 63;   // FindParameter names
constexpr size_t kTokenPatternMax = 255;   // name + "=" of FindTokenValue
constexpr size_t kTimeoutTextMax = 63;
constexpr double kTimeoutSecondsMax = 32767.0;  // the largest 16.16 whole number

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// NUL is in the set, so a loop that skips delimiters must test for NUL itself if the text is to
// end there. '=' is not, which keeps name=value in one token.
bool IsListDelimiter(char c) {
  switch (c) {
    case ' ': case '\f': case '\v': case '\t': case '\r': case '\n': case '\0':
    case ',': case ';': case '!':
      return true;
    default:
      return false;
  }
}

bool IsTokenDelimiter(char c, char separator) {
  switch (c) {
    case ' ': case '\f': case '\v': case '\t': case '\r': case '\n': case '\0':
      return true;
    default:
      return c == separator;
  }
}

// Callers pass space + 1, which may equal end; the test answers null then and keeps the size given
// to memchr from wrapping.
const char* Find(const char* p, const char* end, char c) {
  return p < end ? static_cast<const char*>(std::memchr(p, c, size_t(end - p))) : nullptr;
}

// Needs from <= to; a reversed pair would wrap to a huge length.
uint32_t Span(const char* from, const char* to) { return uint32_t(to - from); }

// Leading spaces, then decimal digits up to the first non-digit; 64-bit,
// saturating. No digit reads 0.
uint64_t ReadUnsigned64(const char* p, const char* end) {
  while (p < end && *p == ' ') ++p;
  uint64_t value = 0;
  for (; p < end && IsDigit(*p); ++p) {
    const uint64_t digit = uint64_t(*p - '0');
    // Tests before multiplying, so the product cannot wrap. With value 1844674407370955161, digit
    // 5 still fits and gives exactly UINT64_MAX, while digit 6 saturates.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The same for 32-bit values; a value beyond 32 bits cannot be read: 0.
uint32_t ReadUnsigned32(const char* p, const char* end) {
  const uint64_t v = ReadUnsigned64(p, end);
  // A saturated 64-bit result also lands here and reads 0.
  return v > UINT32_MAX ? 0 : uint32_t(v);
}

// A status code: exactly three digits in [p, end).
uint32_t ReadStatusCode(const char* p, const char* end) {
  // The length test comes first, so p[0] to p[2] are read only when they lie in the range. "000"
  // passes and gives 0, the same answer as a malformed code.
  if (end - p != 3 || !IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2])) return 0;
  return uint32_t((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
}

// The end of a line's text: the next CR, LF or NUL, or end.
const char* LineTextEnd(const char* p, const char* end) {
  while (p < end && *p != '\0' && *p != '\r' && *p != '\n') ++p;
  return p;
}

// The value of the first header "name: " in the range, and where its
// value (with continuation lines) ends.
const char* LocateHeader(const char* message, uint32_t length, const char* name, const char** valueEnd,
                         size_t* patternLength) {
  if (message == nullptr || name == nullptr) return nullptr;
  const size_t n = std::strlen(name);
  // The pattern is the name plus ": ", so names of up to 253 characters can be found.
  if (n + 2 > kHeaderPatternMax) return nullptr;
  const char* end = message + length;
  const char* p = message;
  const char* lineEnd = nullptr;
  // Flags 0 keeps leading spaces, so a continuation line still begins with its space and is not
  // taken for a header name. Blank lines are skipped like other line breaks: the end of the range,
  // not the blank line, bounds the search, which is why the framing code passes a range that ends
  // at the body.
  while (const char* line = NextTextLine(p, end, 0, &lineEnd)) {
    p = lineEnd;
    // The length test guards the reads of line[n] and line[n + 1]. For "CSeq" n is 4, so the line
    // needs at least 6 characters and the value starts at offset 6.
    if (size_t(lineEnd - line) < n + 2 || !EqualCharsCI(line, name, n) || line[n] != ':' ||
        line[n + 1] != ' ')
      continue;
    // A line break followed by a space or tab continues the value.
    const char* e = lineEnd;
    // Each round takes in one continuation line. For "a\r\n b\r\nX" the end moves from after "a"
    // to after " b" and stops at X, giving a length of 5 with the inner line break counted.
    for (;;) {
      size_t lineBreak = 0;
      if (e < end && *e == '\n')
        lineBreak = 1;
      else if (end - e >= 2 && e[0] == '\r' && e[1] == '\n')
        lineBreak = 2;
      const char* next = e + lineBreak;
      // A lone CR or a NUL leaves lineBreak at 0 and ends the value. Otherwise *next is a space or
      // tab, so LineTextEnd moves forward by at least one character and the loop ends.
      if (lineBreak == 0 || next >= end || (*next != ' ' && *next != '\t')) break;
      e = LineTextEnd(next, end);
    }
    *valueEnd = e;
    *patternLength = n + 2;
    // For an empty value at the very end of the range this pointer equals the range end, so
    // callers must check the length before reading.
    return line + n + 2;
  }
  return nullptr;
}

void SetError(LMSErr* out, LMSErr err) {
  if (out) *out = err;
}

// Framing from a known head: the whole length is the head plus the
// Content-Length found in the header block [headers, body).
bool FrameFromHead(const char* start, const char* headers, const char* body, uint32_t available,
                   uint32_t* total, LMSErr* outError) {
  const uint64_t headLength = uint64_t(body - start);
  // The head is checked before its length is used, which also bounds the sum below.
  if (headLength > kTextMessageHeadLimit) {
    SetError(outError, kErrStreamBadData);
    return false;
  }
  uint64_t bodyLength = 0;
  // Without the header bodyLength stays 0 and the head is the whole message. The limit must be
  // tested before the addition: a saturated UINT64_MAX would wrap the sum.
  if (GetContentLength(headers, Span(headers, body), &bodyLength) && bodyLength > kTextMessageBodyLimit) {
    SetError(outError, kErrStreamBadData);
    return false;
  }
  const uint64_t whole = headLength + bodyLength;
  // Both limits together give at most 16842752, so the cast loses nothing. The total is stored
  // even when bytes are still due: a 60-byte head with Content-Length 20 and 70 bytes at hand
  // stores 80 and returns false.
  if (total) *total = uint32_t(whole);
  return whole <= available;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
LMSErr WriteHeaderLine(TextBuf* buf, const char* name, const char* value) {
  if (buf == nullptr || name == nullptr || *name == '\0') return kErrParam;
  // A line break in either part would end this line early and turn the rest into a further header
  // line.
  if (std::strpbrk(name, "\r\n") != nullptr || (value && std::strpbrk(value, "\r\n") != nullptr)) return kErrParam;
  const size_t nameLength = std::strlen(name);
  const size_t valueLength = value ? std::strlen(value) : 0;
  // Keeps the lengths within 32 bits for the casts in the appends.
  if (nameLength > UINT32_MAX / 2 || valueLength > UINT32_MAX / 2) return kErrMemFull;

  // Taken before the first append, because the rollback needs to know whether there was text and
  // where the new line began.
  const bool hadText = buf->length > 0;
  const uint32_t textLength = TextBuf_TextLength(buf);
  LMSErr err = TextBuf_AppendText(buf, name, uint32_t(nameLength));
  if (err == kErrNone) err = TextBuf_AppendText(buf, ": ", 2);
  if (err == kErrNone) err = TextBuf_AppendText(buf, value, uint32_t(valueLength));
  if (err == kErrNone) err = TextBuf_AppendText(buf, "\r\n", 2);
  if (err != kErrNone) {
    // Never leave half a header line behind.
    if (hadText)
      TextBuf_DeleteText(buf, textLength, UINT32_MAX);
    else
      TextBuf_Clear(buf);
  }
  // The first append error, as the later appends are skipped and the rollback does not change err.
  return err;
}

// ---------------------------------------------------------------------------
// Lines and headers
// ---------------------------------------------------------------------------
const char* NextTextLine(const char* start, const char* end, uint32_t flags, const char** lineEnd) {
  if (start == nullptr || end == nullptr || start >= end) return nullptr;
  const bool spaces = flags & kTextLineTrimSpaces;
  const char* p = start;
  while (p < end && (*p == '\r' || *p == '\n' || (spaces && *p == ' '))) ++p;
  // Leading line breaks are skipped before this test, so a text of nothing but blank lines gives
  // null, as does one that reaches a NUL.
  if (p >= end || *p == '\0') return nullptr;
  const char* q = LineTextEnd(p, end);
  if (spaces)
    while (q > p && q[-1] == ' ') --q;
  if (q == p) return nullptr;
  if (lineEnd) *lineEnd = q;
  return p;
}

const char* FindLineEnd(const char* text, uint32_t length, uint32_t flags) {
  if (text == nullptr) return nullptr;
  const char* end = text + length;
  // LF is tried before CR so that a CR LF pair is passed as a whole; taking the CR first would
  // leave the next line starting at the LF.
  if (const char* lf = Find(text, end, '\n')) return lf + 1;
  if (!(flags & kTextLineAcceptCROrNul)) return nullptr;
  if (const char* cr = Find(text, end, '\r')) return cr + 1;
  return Find(text, end, '\0');
}

const char* FindHeader(const char* message, uint32_t length, const char* name, uint32_t* valueLength) {
  const char* valueEnd = nullptr;
  size_t patternLength = 0;
  const char* value = LocateHeader(message, length, name, &valueEnd, &patternLength);
  // Set to 0 when the header is missing. An empty value also has length 0, so the returned pointer
  // tells the two apart.
  if (valueLength) *valueLength = value ? Span(value, valueEnd) : 0;
  return value;
}

const char* FindHeaderLine(const char* message, uint32_t length, const char* name, uint32_t* lineLength) {
  const char* valueEnd = nullptr;
  size_t patternLength = 0;
  const char* value = LocateHeader(message, length, name, &valueEnd, &patternLength);
  // LocateHeader returns the value, so the line start is found by stepping back over the name and
  // ": ".
  const char* line = value ? value - patternLength : nullptr;
  if (lineLength) *lineLength = line ? Span(line, valueEnd) : 0;
  return line;
}

LMSErr GetHeaderValueCopy(const char* message, uint32_t length, const char* name, char** outValue) {
  if (outValue == nullptr) return kErrParam;
  *outValue = nullptr;
  uint32_t valueLength = 0;
  const char* value = FindHeader(message, length, name, &valueLength);
  if (value == nullptr) return kErrParam;
  return NewCStringFromBytes(value, valueLength, outValue);
}

bool GetContentLength(const char* headerBlock, uint32_t length, uint64_t* value) {
  uint64_t result = 0;
  uint32_t valueLength = 0;
  const char* v = FindHeader(headerBlock, length, "Content-Length", &valueLength);
  // A block that ends right after "Content-Length: " puts v at the range end; that counts as no
  // header, and the value stored is 0.
  const bool found = v != nullptr && v < headerBlock + length;
  if (found) result = ReadUnsigned64(v, v + valueLength);
  if (value) *value = result;
  return found;
}

// ---------------------------------------------------------------------------
// Status lines, heads and framing
// ---------------------------------------------------------------------------
bool ParseStatusLine(const char* text, uint32_t length, uint32_t flags, StatusLineInfo* info) {
  if (info == nullptr) return false;
  *info = StatusLineInfo{};
  // Without a line end the status line may still be cut short, so nothing is parsed and info stays
  // zeroed.
  const char* lineEnd = FindLineEnd(text, length, flags);
  if (lineEnd == nullptr) return false;
  // The line's text: up to its CR or LF, and never past a NUL.
  const char* textEnd = LineTextEnd(text, lineEnd);
  // For "HTTP/1.1 404 Not Found\r\n" the spaces at offsets 8 and 12 give code 404 and a reason of
  // 9 characters, while lineLength is 24 with the CR LF.
  const char* space = Find(text, textEnd, ' ');
  if (space == nullptr) return false;
  const char* codeEnd = Find(space + 1, textEnd, ' ');
  const uint32_t code = ReadStatusCode(space + 1, codeEnd ? codeEnd : textEnd);
  if (code == 0) return false;
  info->lineStart = text;
  info->lineLength = Span(text, lineEnd);
  info->statusCode = code;
  // "HTTP/1.1 200 " gives a non-null reasonStart with length 0; without the last space it stays
  // null.
  if (codeEnd) {
    info->reasonStart = codeEnd + 1;
    info->reasonLength = Span(codeEnd + 1, textEnd);
  }
  return true;
}

const char* FindBodyStart(const char* text, uint32_t length, uint32_t) {
  if (text == nullptr) return nullptr;
  const char* end = text + length;
  const char* p = text;
  // p stands at a line start on each round, the one place where an LF or CR LF means a blank line.
  // In "A: b\r\n\r\nxy" it goes from 0 to 6, finds CR LF there and returns offset 8. A CR as the
  // last byte finds no LF, so the answer is null until more arrives.
  while (p < end) {
    if (*p == '\n') return p + 1;
    if (*p == '\r' && p + 1 < end && p[1] == '\n') return p + 2;
    const char* lf = Find(p, end, '\n');
    if (lf == nullptr) return nullptr;
    p = lf + 1;
  }
  return nullptr;
}

bool ParseResponseHead(const char* text, uint32_t length, uint32_t flags, HTTPResponseHead* head) {
  if (head == nullptr) return false;
  *head = HTTPResponseHead{};
  StatusLineInfo status{};
  if (!ParseStatusLine(text, length, flags, &status)) return false;
  const char* body = FindBodyStart(text, length, flags);
  const char* headers = text + status.lineLength;
  // Span(headers, body) needs this order. The block it measures still includes the closing blank
  // line.
  if (body == nullptr || headers > body) return false;
  head->messageStart = text;
  head->headLength = Span(text, body);
  head->statusLine = status;
  head->headerBlockStart = headers;
  head->headerBlockLength = Span(headers, body);
  return true;
}

bool CompleteMessageLength(const char* buffer, uint32_t length, uint32_t* total, LMSErr* outError) {
  SetError(outError, kErrNone);
  if (total) *total = 0;
  const char* body = FindBodyStart(buffer, length, 0);
  if (body == nullptr) {
    // More bytes cannot shorten a head that is already over the limit, so waiting is pointless.
    if (length > kTextMessageHeadLimit) SetError(outError, kErrStreamBadData);
    return false;
  }
  // The header search starts at the first line here, so a text of bare header lines is framed too.
  return FrameFromHead(buffer, buffer, body, length, total, outError);
}

void ParseMessageStart(const char* text, uint32_t available, RTSPMessageHead* head) {
  if (head == nullptr) return;
  *head = RTSPMessageHead{};
  head->messageStart = text;
  head->availableLength = available;
  if (text == nullptr) return;
  const char* end = text + available;

  // The first line feed, not looking past a NUL.
  const char* lf = text;
  while (lf < end && *lf != '\0' && *lf != '\n') ++lf;
  // Without a complete first line the remaining fields stay zero, which MessageRecordTotalLength
  // reads as not yet complete.
  if (lf >= end || *lf != '\n') return;

  if (const char* space = Find(text, lf, ' ')) {
    const char* lineText = (lf > space + 1 && lf[-1] == '\r') ? lf - 1 : lf;
    const char* second = Find(space + 1, lineText, ' ');
    // In "RTSP/1.0 200 OK" the second token gives 200 and the third is "OK". In "DESCRIBE x
    // RTSP/1.0" the second is not three digits, so the code is 0 and the third token is the
    // version.
    head->statusCode = ReadStatusCode(space + 1, second ? second : lineText);
    if (second) {
      head->thirdTokenStart = second + 1;
      head->thirdTokenLength = Span(second + 1, lineText);
    }
  }

  const char* headers = lf + 1;
  if (headers >= end || *headers == '\0') return;
  head->headerBlockStart = headers;
  head->bodyStart = FindBodyStart(headers, Span(headers, end), 0);
  // CSeq is read only once the head is complete; earlier, "CSeq: 123" could be cut off after "12"
  // and read as 12.
  if (head->bodyStart) {
    uint32_t valueLength = 0;
    if (const char* v = FindHeader(headers, Span(headers, head->bodyStart), "CSeq", &valueLength))
      head->cseq = ReadUnsigned32(v, v + valueLength);
  }
}

bool MessageRecordTotalLength(const RTSPMessageHead* head, uint32_t* total, LMSErr* outError) {
  SetError(outError, kErrNone);
  if (total) *total = 0;
  if (head == nullptr || head->messageStart == nullptr) return false;
  // An unfinished head leaves total at 0, meaning the length is unknown, unlike a known total with
  // body bytes still due.
  if (head->bodyStart == nullptr || head->headerBlockStart == nullptr) {
    if (head->availableLength > kTextMessageHeadLimit) SetError(outError, kErrStreamBadData);
    return false;
  }
  return FrameFromHead(head->messageStart, head->headerBlockStart, head->bodyStart, head->availableLength, total,
                       outError);
}

// ---------------------------------------------------------------------------
// Status classes
// ---------------------------------------------------------------------------
bool StatusHasNoBody(uint32_t code) { return (code >= 100 && code <= 199) || code == 204 || code == 304; }
// Redirects, 1xx codes and 0 count as errors here, so code that handles redirects apart must test
// IsRedirectStatus first.
bool IsErrorStatus(uint32_t code) { return code / 100 != 2; }
bool IsRedirectStatus(uint32_t code) { return code / 100 == 3; }
bool IsUnauthorizedStatus(uint32_t code) { return code == 401; }
bool IsProxyAuthRequiredStatus(uint32_t code) { return code == 407; }

// ---------------------------------------------------------------------------
// Parameters and tokens
// ---------------------------------------------------------------------------
namespace {

// Seconds as text -> milliseconds through 16.16 fixed point; 0 for
// anything but a positive finite number.
uint32_t TimeoutMilliseconds(const char* p, uint32_t length) {
  if (length > kTimeoutTextMax) length = kTimeoutTextMax;
  double seconds = 0;
  const auto [ptr, ec] = std::from_chars(p, p + length, seconds, std::chars_format::general);
  // from_chars accepts "inf" and "nan" without an error, hence the isfinite test. A number too
  // large for a double sets ec and reads 0 instead of being capped.
  if (ec != std::errc() || ptr == p || !std::isfinite(seconds) || seconds <= 0) return 0;
  if (seconds > kTimeoutSecondsMax) seconds = kTimeoutSecondsMax;
  // Truncates to 1/65536 second: 60 gives 3932160 and then 60000 ms, while 0.1 gives 6553 and then
  // 99 ms. The product with 1000 needs 64 bits, but the capped result, 32767000, fits in 32.
  const int64_t fixed = int64_t(seconds * 65536.0);
  return uint32_t(fixed * 1000 / 65536);
}

}  // namespace

LMSErr ParseSessionHeader(const char* message, uint32_t length, char** outSessionID, uint32_t* outTimeoutMs) {
  if (outTimeoutMs) *outTimeoutMs = 0;
  if (outSessionID == nullptr) return kErrParam;
  *outSessionID = nullptr;
  uint32_t valueLength = 0;
  const char* value = FindHeader(message, length, "Session", &valueLength);
  if (value == nullptr) return kErrStreamBadData;
  const char* valueEnd = value + valueLength;
  const char* idEnd = value;
  while (idEnd < valueEnd && !IsListDelimiter(*idEnd)) ++idEnd;
  // "4F2A;timeout=60" gives the id "4F2A". A failed copy returns before the timeout is read,
  // leaving it 0.
  const LMSErr err = NewCStringFromBytes(value, Span(value, idEnd), outSessionID);
  if (err != kErrNone) return err;
  if (outTimeoutMs) {
    const char* t = nullptr;
    uint32_t tLength = 0;
    // CR and LF are list delimiters, so a timeout on a continuation line is found as well.
    if (FindParameter(value, valueLength, "timeout", &t, &tLength)) *outTimeoutMs = TimeoutMilliseconds(t, tLength);
  }
  return kErrNone;
}

bool FindParameter(const char* text, uint32_t length, const char* name, const char** valueStart,
                   uint32_t* valueLength) {
  if (valueStart) *valueStart = nullptr;
  if (valueLength) *valueLength = 0;
  if (text == nullptr || valueStart == nullptr || valueLength == nullptr) return false;
  const char* end = text + length;
  // Here leading delimiters are not skipped: a text that starts with one has no first token and
  // the result is false.
  if (name == nullptr) {
    const char* q = text;
    while (q < end && !IsListDelimiter(*q)) ++q;
    if (q == text) return false;
    *valueStart = text;
    *valueLength = Span(text, q);
    return true;
  }
  const size_t n = std::strlen(name);
  if (n > kParameterNameMax) return false;
  const char* p = text;
  for (;;) {
    while (p < end && *p != '\0' && IsListDelimiter(*p)) ++p;
    if (p >= end || *p == '\0') return false;
    const char* tokenEnd = p;
    while (tokenEnd < end && !IsListDelimiter(*tokenEnd)) ++tokenEnd;
    // Requiring more than n characters keeps p[n] inside the token. For "timeout=60" n is 7 and
    // the value is the 2 characters from offset 8. "timeout =60" does not match, as the space ends
    // the token; "timeout=" matches with an empty value.
    if (size_t(tokenEnd - p) > n && EqualCharsCI(p, name, n) && p[n] == '=') {
      *valueStart = p + n + 1;
      *valueLength = Span(p + n + 1, tokenEnd);
      return true;
    }
    p = tokenEnd;
  }
}

bool NextListToken(const char* text, uint32_t length, const char** tokenStart, uint32_t* tokenLength) {
  if (tokenStart) *tokenStart = nullptr;
  if (tokenLength) *tokenLength = 0;
  if (text == nullptr || tokenStart == nullptr || tokenLength == nullptr) return false;
  const char* end = text + length;
  const char* p = text;
  while (p < end && *p != '\0' && IsListDelimiter(*p)) ++p;
  if (p >= end || *p == '\0') return false;
  const char* limit = Find(p, end, '\0');
  if (limit == nullptr) limit = end;
  // A comma wins even over an earlier '!': "a!b,c" gives "a!b". Spaces and semicolons stay inside
  // the token. Going on from the token's end works because the next call skips the comma.
  const char* tokenEnd = Find(p, limit, ',');
  if (tokenEnd == nullptr) tokenEnd = Find(p, limit, '!');
  if (tokenEnd == nullptr) tokenEnd = limit;
  *tokenStart = p;
  *tokenLength = Span(p, tokenEnd);
  return *tokenLength != 0;
}

bool FindTokenValue(const char* text, uint32_t length, const char* name, char separator,
                    const char** valueStart, uint32_t* valueLength) {
  if (valueStart) *valueStart = nullptr;
  if (valueLength) *valueLength = 0;
  if (text == nullptr || name == nullptr || valueStart == nullptr || valueLength == nullptr) return false;
  const size_t n = std::strlen(name);
  if (n + 1 > kTokenPatternMax) return false;
  const char* end = text + length;
  const char* p = text;
  // NUL is a plain delimiter here, so the search runs on past it to the end of the range, unlike
  // in FindParameter.
  for (;;) {
    while (p < end && IsTokenDelimiter(*p, separator)) ++p;
    if (p >= end) return false;
    const char* tokenEnd = p;
    while (tokenEnd < end && !IsTokenDelimiter(*tokenEnd, separator)) ++tokenEnd;
    // The separator decides where the value ends: in "a=1;b=2" the name a gives "1" with ';' but
    // "1;b=2" with ','.
    if (size_t(tokenEnd - p) > n && EqualCharsCI(p, name, n) && p[n] == '=') {
      *valueStart = p + n + 1;
      *valueLength = Span(p + n + 1, tokenEnd);
      return true;
    }
    p = tokenEnd;
  }
}

bool FindTokenValueCopy(const char* text, const char* name, char separator, char** outValue) {
  if (outValue == nullptr) return false;
  *outValue = nullptr;
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  if (length > UINT32_MAX) return false;
  const char* value = nullptr;
  uint32_t valueLength = 0;
  if (!FindTokenValue(text, uint32_t(length), name, separator, &value, &valueLength)) return false;
  // False covers both a missing token and a failed copy; the caller cannot tell them apart.
  return NewCStringFromBytes(value, valueLength, outValue) == kErrNone;
}

bool TextHasLineBreakOrNul(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == 0) return true;
  return false;
}

bool TextIsHeaderLines(const char* text, size_t length) {
  size_t lineStart = 0;
  for (size_t i = 0; i < length; ++i) {
    const char ch = text[i];
    // An LF seen here has no CR before it, since the loop steps over the LF of each CR LF pair.
    if (ch == 0 || ch == '\n') return false;
    if (ch != '\r') continue;
    // i == lineStart means the line is empty, which would end the head.
    if (i + 1 >= length || text[i + 1] != '\n' || i == lineStart) return false;
    lineStart = i + 2;
    ++i;
  }
  // True only if the last line was closed: "A: b\r\n" leaves lineStart at 6, its length, while "A:
  // b" leaves it at 0. An empty text passes, as both are 0.
  return lineStart == length;
}

// HTTP text and URL utilities: the text routines the internet clients share
// (the get clients, the data handlers, authentication, cookies).
//
// Texts are 8-bit and NUL-terminated unless a routine takes a cursor and an
// end pointer; bytes are classified and compared as ASCII only. Nothing
// keeps state between calls. Routines that return a new block allocate it
// with LMSNewPtr; the caller frees it with LMSDisposePtr.
//
// Kept on purpose, differing from a plain reading of the rules these
// routines implement:
//  - every digit reader keeps consuming digits past its type's range but
//    saturates the value, so a range check after it refuses the number
//    (a wrapped value could turn "4294967496" into 200);
//  - the formatter has a bounded form (TextFormatBounded) that fails rather
//    than writing past its destination; the unbounded forms are kept for
//    callers that size their destination exactly;
//  - URLParse refuses a host that decodes to a NUL, a control byte, a space,
//    '/', '\' or '@';
//  - URLBuildFromParts percent-encodes user names and passwords completely
//    (every byte but letters, digits, '-', '.', '_' and '~'), so a decoded
//    password holding '/', '@' or '%' comes back unchanged from URLParse;
//  - HTTPDateParse reads two-digit years by the same rule in every form,
//    answers 0 for fields out of their range and clamps dates outside the
//    1904 epoch's 32 bits (0 before 1904, 0xFFFFFFFF after February 2040);
//  - HTTPDateFormat writes month names as RFC 1123 does ("Nov").
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

// ---------------------------------------------------------------------------
// Schemes
// ---------------------------------------------------------------------------
enum URLSchemeKind : int16_t {
  kURLKindOther = -1,
  kURLKindNone = 0,
  kURLKindFTP = 1,
  kURLKindHTTP = 2,
  kURLKindHTTPS = 3,
  kURLKindRTSP = 4,
};
// In URLParse's kind argument: any of the four.
constexpr uint16_t kURLAnyKind = 0xFFFF;

// 21, 80, 443, 554; 0 for another kind.
uint16_t URLDefaultPort(int16_t kind);
// "ftp", "http", "https", "rtsp"; null for another kind.
const char* URLSchemeText(int16_t kind);

// ---------------------------------------------------------------------------
// Character classes and casing (one byte each)
// ---------------------------------------------------------------------------
bool TextIsDigit(uint8_t c);
bool TextIsHexDigit(uint8_t c);
bool TextIsAlpha(uint8_t c);
bool TextIsAlnum(uint8_t c);
bool TextIsBlank(uint8_t c);      // space, tab
bool HTTPIsLWSChar(uint8_t c);    // tab, LF, CR, space
bool HTTPIsTokenChar(uint8_t c);  // 33-126 except the separators and '"'
bool HTTPIsTextChar(uint8_t c);   // LWS, or 32-255 except 127
bool HTTPIsDateChar(uint8_t c);   // letter, digit, '-', space, ',', ':'
bool URLIsSchemeChar(uint8_t c);  // letter, digit, '+', '-', '.'
uint8_t TextToUpper(uint8_t c);
uint8_t TextToLower(uint8_t c);
// 0-15 -> '0'-'9', 'a'-'f'.
char TextHexDigit(uint8_t value);
// '0'-'9', 'a'-'f', 'A'-'F' -> 0-15 (any other byte 0).
uint8_t TextHexDigitValue(uint8_t c);

// ---------------------------------------------------------------------------
// Lengths, comparison and search (null texts count as empty)
// ---------------------------------------------------------------------------
size_t TextStrnLen(size_t maximum, const char* text);
// 0 when equal, else the difference of the first differing bytes, letters
// compared in lower case.
int TextCompareNoCase(const char* a, const char* b);
// The same over at most n positions (0 when n < 1).
int TextCompareNoCaseN(const char* a, const char* b, int n);
bool TextHasPrefix(const char* prefix, const char* text, bool caseSensitive);
bool TextHasSuffix(const char* suffix, const char* text, bool caseSensitive);
// The index of the first match in text[start, end), or -1. A whole-word
// match may neither begin nor end next to a letter or digit.
int32_t TextSearch(const char* pattern, const char* text, int32_t start, int32_t end, bool caseSensitive,
                   bool wholeWord);
int32_t TextSearchCString(const char* pattern, const char* text, bool caseSensitive, bool wholeWord);
// The first case-insensitive occurrence, or null.
const char* TextFindNoCase(const char* text, const char* pattern);
size_t TextCountChar(const char* text, char byte);

// ---------------------------------------------------------------------------
// Numbers (decimal and hexadecimal readers skip non-digits first; values
// saturate at their type's maximum)
// ---------------------------------------------------------------------------
// Reads from cursor (before end); 0 when no digit; *after (may be null) is
// the first byte not read.
uint32_t TextParseDecimal(const char* cursor, const char* end, const char** after);
// Reads from text[*index] (index may be null: from 0, not reported); the
// index stops at 32767.
uint32_t TextParseDecimalAt(const char* text, int16_t* index);
uint32_t TextParseHexAt(const char* text, int16_t* index);
// Appends the decimal text of number to the text in a buffer of capacity
// bytes; false (nothing appended) when it does not fit.
bool TextAppendDecimal(char* text, int32_t number, uint32_t capacity);

// ---------------------------------------------------------------------------
// Formatting and encoding
// ---------------------------------------------------------------------------
// The formatter's own directives: %% %c %d %ld %u %lu %x %lx %s %.*s (no
// flags or widths; "%x" writes "0x" and lower-case digits). %d, %u, %x and
// %c take an int, the "%l" forms a long, %.*s an int and a pointer.
// Unbounded: the destination must hold the whole text.
void TextVFormat(char* destination, const char* format, va_list arguments);
void TextFormat(char* destination, const char* format, ...);
// Bounded: writes at most capacity bytes with the NUL; false (destination
// holding the part that fit) when the text was cut.
bool TextVFormatBounded(char* destination, size_t capacity, const char* format, va_list arguments);
bool TextFormatBounded(char* destination, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Base64 of length bytes and a NUL; destination holds
// 4 * ceil(length / 3) + 1 bytes.
void TextBase64Encode(const void* source, uint32_t length, char* destination);
// RFC 1123 text of seconds since 1904 (GMT); destination holds 30 bytes.
void HTTPDateFormat(uint32_t seconds, char* destination);
void TextGetGMTSeconds(uint32_t* outSeconds);

// Calendar of the 1904 epoch.
struct HostDateRecord {
  int16_t year, month, day, hour, minute, second, weekday;  // month 1-12, weekday 1-7 (1 Sunday)
};
// The seconds of a date in range (1904 to 2040), else false.
bool DateToSeconds1904(const HostDateRecord& date, uint32_t* outSeconds);
void SecondsToDate1904(uint32_t seconds, HostDateRecord* outDate);

// ---------------------------------------------------------------------------
// HTTP header lexing. Scanners skip LWS, never read at or past end, report
// what they delimited and do not move the caller's cursor.
// ---------------------------------------------------------------------------
void HTTPSkipLWS(const char** cursor, const char* end);
bool HTTPScanToken(const char* cursor, const char* end, const char** start, const char** tokenEnd,
                   bool slashAllowed);
// A quoted string (start at its opening quote, end after the closing one;
// two quotes in a row are one literal quote, a backslash is an ordinary
// byte) or else a token.
bool HTTPScanQuotedOrToken(const char* cursor, const char* end, const char** start, const char** tokenEnd,
                           bool slashAllowed);
bool HTTPScanDate(const char* cursor, const char* end, const char** start, const char** dateEnd);
// One name[=value] attribute of a cookie or challenge header. Without '='
// the result is the bare-name flag (the value end is then the name end).
bool CookieScanAttribute(const char* cursor, const char* end, const char** nameStart, const char** nameEnd,
                         const char** valueStart, const char** valueEnd, bool bareNameAllowed);
// The value of a word-named parameter (at most 99 bytes and a NUL) in a
// buffer of kHTTPParameterValueSize bytes; stop (may be null) lists the
// bytes that end a bare value besides blanks.
constexpr size_t kHTTPParameterValueSize = 100;
bool HTTPFindParameter(const char* text, const char* end, const char* name, const char* stop, char* value);
// A new block with one level of quoting removed (the text up to its NUL,
// or exactly length bytes with useLength). 0, -50 (null text) or -108,
// *outText 0 on failure.
LMSErr HTTPUnquoteCopy(const char* text, bool useLength, size_t length, char** outText);
size_t HTTPUnquotedLength(const char* text);
// HTTP date text (RFC 1123, RFC 850 or asctime) to seconds since 1904 GMT;
// 0 for fields out of range.
uint32_t HTTPDateParse(const char* text);
// The next run of letters and digits (at most 79) in a buffer of 80 bytes.
constexpr size_t kTextWordSize = 80;
void TextNextWord(const char** cursor, const char* end, char* word);
void TextCountEdgeBlanks(const char* text, size_t* leading, size_t* trailing);
// A new handle with the text of handle (a terminated string) without its
// blanks at both ends. 0, -2012 (missing or unterminated) or the allocation
// error, *outHandle 0 on failure.
constexpr LMSErr kErrTextNotTerminated = -2012;
LMSErr TextTrimHandle(Handle* outHandle, Handle handle);

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------
bool URLHasScheme(const char* text);
int16_t URLGetSchemeKind(const char* url);
// Splits an ftp, http, https or rtsp URL; every output may be null. kind in:
// kURLAnyKind, or the kind the URL must have; out: its kind.
bool URLParse(const char* url, uint16_t* kind, char* host, size_t hostSize, uint16_t* port, char* user,
              size_t userSize, char* password, size_t passwordSize, char* path, size_t pathSize, char* fileName,
              size_t fileNameSize, bool* noPassword);
bool URLBuildFromParts(const char* user, int16_t kind, const char* password, const char* host, uint16_t port,
                       const char* path, char** outURL);
bool URLResolve(const char* base, const char* reference, char** outURL);
bool URLSetFTPPassword(const char* url, const char* password, char** outURL);
void URLPercentDecode(char* text);

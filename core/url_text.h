// URL and address text: taking URLs and dotted IPv4 addresses apart and
// putting them together.
//
// URLs are 8-bit text passed as (pointer, length) ranges unless a routine
// says it takes a NUL-terminated text; no routine reads outside the range
// it was given. The shape understood is
//   scheme "://" [user-information "@"] host [":" port] path
// where "://" is searched anywhere in the text, the host part ends at the
// first '/' after it (or the text end) and the path runs from that '/'.
// Queries, fragments and IPv6 literals get no special treatment.
//
// Blocks returned through "new string" arguments come from LMSNewPtr and
// are freed with LMSDisposePtr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/host_types.h"

// ---------------------------------------------------------------------------
// Taking URLs apart
// ---------------------------------------------------------------------------
// The position just after the first "://" in the range, or null.
const char* SkipSchemeSeparator(const char* url, uint32_t length);

// The first '/' after "://"; the URL end when there is none; the URL start
// when the text has no "://".
const char* URLPathStart(const char* url, uint32_t length);

// Splits a URL into host and port; each output may be null. Answers true
// when the URL has "://" and a well-formed host part. User information (up
// to the last '@' of the host part) is skipped, never taken as the host.
// The first ':' after the host start ends the host; the port text after it
// must be decimal digits of a value of at most 65535 (empty text means no
// port), otherwise the URL is malformed and the answer false. Without a
// port the port is 0. The reserved word is always set to 0. On false every
// output is cleared.
bool SplitURL(const char* url, uint32_t length, const char** outHostStart, uint32_t* outHostLength,
              uint16_t* outPort, uint32_t* outReserved);

// Scheme codes of URLScheme.
constexpr FourCC kURLSchemeHTTP = 0x68747470;   // 'http'
constexpr FourCC kURLSchemeHTTPS = 0x68747073;  // 'htps'
constexpr FourCC kURLSchemeRTSP = 0x72747370;   // 'rtsp'

// 'http', 'htps' or 'rtsp' for a URL beginning with "http://", "https://"
// or "rtsp://" (letters in any case); 0 otherwise.
FourCC URLScheme(const char* url, uint32_t length);

// ---------------------------------------------------------------------------
// Putting URLs together
// ---------------------------------------------------------------------------
// scheme "://" [user ":" [password] "@"] host [":" port] "/" path, in a new
// NUL-terminated block sized exactly; null when it cannot be allocated.
// The user part is written when a user name is given (non-empty), the
// password only with it. A path that starts with '/' gives "//".
char* BuildURL(const char* scheme, uint32_t schemeLength, const char* user, uint32_t userLength,
               const char* password, uint32_t passwordLength, const char* host, uint32_t hostLength,
               uint16_t port, const char* path, uint32_t pathLength);

// The URL with the password of its user information left out, for text
// that others will read: "scheme://user:password@host/..." becomes
// "scheme://user@host/...", and "scheme://:password@host/..." becomes
// "scheme://host/...". The user information is what lies before the last
// '@' of the authority, which runs from the first "://" to the next '/'
// (as SplitURL reads it); its password follows the first ':'. Anything
// else is copied as it is, bytes after a NUL included.
std::string URLWithoutPassword(std::string_view url);

// flags of ResolveRelativeURL
constexpr uint32_t kResolveBaseIsDirectory = 0x1;

// Resolves a reference against a base (both NUL-terminated) into a new
// NUL-terminated block.
//  - A reference that begins with a scheme (a letter, then letters, digits,
//    '+', '-' or '.', then ':') is absolute and copied; so is any reference
//    against an empty base.
//  - A reference that starts with '/' replaces the base's whole path.
//  - With kResolveBaseIsDirectory the reference follows the base and a '/'.
//  - Otherwise the reference replaces what follows the base's last '/'. A
//    base URL without a path counts as having the path "/". A base without
//    "://" whose only '/' is its first character, or that has none, is -50.
// "." and ".." segments are not resolved. 0, -50 (a missing argument or the
// case above) or -108, with the output 0 on failure.
LMSErr ResolveRelativeURL(const char* base, const char* reference, uint32_t flags, char** outURL);

// ---------------------------------------------------------------------------
// Percent-encoding
// ---------------------------------------------------------------------------
// options of URLEncode
constexpr uint32_t kURLEncodePathOnly = 0x2;        // keep scheme and host as they are
constexpr uint32_t kURLEncodeKeepHash = 0x4;        // '#' stays
constexpr uint32_t kURLEncodeKeepEscapes = 0x10000;  // '%' and two hex digits stay

// True for the bytes percent-encoding keeps: letters, digits and
// $ & * + - . / : ; = ? @ _
bool IsURLSafeByte(uint8_t byte);

// Percent-encodes a range into a new NUL-terminated block: every byte
// outside the kept set becomes '%' and two upper-case hexadecimal digits.
// kURLEncodePathOnly: the text must have "//" right after its first '/'
// (else -5402); everything before the first '/' after that "//" is copied
// unchanged (with no such '/', the whole text is encoded). 0, -50 (no
// text or output), -5402 or -108 with the output 0.
LMSErr URLEncode(const char* text, uint32_t length, uint32_t options, char** outText);

// Decodes a NUL-terminated text in place: '%' and two hexadecimal digits
// become one byte; a '%' not followed by two hexadecimal digits is copied
// unchanged. Never reads past the terminating NUL.
void PercentDecode(char* text);

// The last path segment of a URL as a file name, percent-decoded.
//  - The buffer and the new-string pointer must not both be null (-50);
//    a buffer, when given, holds maxLength + 1 bytes and is set to the
//    empty text first; the name goes there (at most maxLength characters,
//    then a NUL), otherwise into a new block.
//  - A URL without a path, with an empty one or with just "/" gives its
//    host part (or, for text without "://", the whole text), undecoded.
//  - Otherwise a URL written as "<...>" loses its '>'; the name ends at the
//    first ';', '?', CR or LF of the path and starts after the last '/' or
//    '\' before that.
// The name is safe to use as a file name: escapes that would decode to
// '/', '\', NUL or another control byte stay escaped, and a name that is
// "." or "..", or a host part with '\' or a control byte, answers -50 with
// the empty name. A NUL inside the range ends the URL. 0, -50 or -108.
LMSErr URLFileName(const char* url, uint32_t length, uint32_t maxLength, char* buffer, char** outName);

// ---------------------------------------------------------------------------
// Dotted IPv4 addresses
// ---------------------------------------------------------------------------
// "255.255.255.255:65535" and its NUL.
constexpr size_t kIPv4TextSize = 22;

// Writes the address (most significant byte first) as four decimal numbers
// separated by '.', then ':' and the decimal port when the port is not 0.
void FormatIPv4(uint32_t address, uint16_t port, char (&buffer)[kIPv4TextSize]);

// True when the range is exactly four '.'-separated decimal numbers (digits
// only, each at most 255); the address, when asked for, is then the
// numbers shifted by 24, 16, 8 and 0 bits (0 otherwise).
bool ParseIPv4(const char* text, uint32_t length, uint32_t* outAddress);

// Network types a connection request names.
constexpr FourCC kNetTypeTCP = 0x74637020;  // 'tcp '
constexpr FourCC kNetTypeUDP = 0x75647020;  // 'udp '

// The multicast test of a connection request, on its fields: the network
// type must be 'tcp ' or 'udp ' and the family 4. A binary address that is
// not 0 is multicast when its top four bits are 1110. Otherwise the host
// name (a NUL inside the range ends it) up to its first '.' must be digits
// of a value from 224 to 239; a name without '.' is not multicast.
bool IsMulticastTarget(FourCC networkType, uint8_t family, uint32_t address, const char* name,
                       uint32_t nameLength);

struct NetInitInfo;
// The same test on a connection request's remote address. The name is read
// only within the request's total size; a request too short for its remote
// address is not multicast.
bool IsMulticastConnection(const NetInitInfo* request);

// ---------------------------------------------------------------------------
// URL lists
// ---------------------------------------------------------------------------
constexpr FourCC kURLListAtomType = 0x75726c20;  // 'url '

// A reference-counted list of URLs, each one 'url ' atom (the URL bytes
// without terminator) appended in order.
struct URLList {
  std::atomic<uint32_t> referenceCount;
  uint32_t urlCount;
  HostAtomContainer container;  // null until the first URL
};

// A new list with reference count 1 and no URLs, or null (-108).
URLList* URLList_New(LMSErr* outErr);
// Appends a URL. A missing list or URL, or length 0, does nothing (0);
// otherwise 0 or the error of creating the container or inserting the atom.
LMSErr URLList_Add(URLList* list, const char* url, uint32_t length);
// True when a URL of the same length that is equal ignoring ASCII case is
// in the list.
bool URLList_Contains(const URLList* list, const char* url, uint32_t length);
// Drops one reference; the last one disposes the container and the list.
void URLList_Release(URLList* list);

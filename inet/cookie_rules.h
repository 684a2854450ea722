// The cookie jar's rules as plain functions over plain records: the stored
// record's bytes, reading a Set-Cookie header for a URL, which cookies a
// request to a URL carries, and the Cookie header built from them. The
// cookie component (cookie.h) keeps the jars and calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One cookie as the jar keeps it. The record's bytes (CookieEncode): u32
// version, u32 expiry (seconds since 1904 GMT, 0 none), u16 flags, all
// big-endian, then the NAME=VALUE text, the domain, the path and the
// comment, each NUL-terminated; 14 to kCookieRecordMax bytes.
struct CookieRecord {
  uint32_t version = 0;
  uint32_t expiry = 0;
  uint16_t flags = 0;
  std::string pair;     // NAME=VALUE as received, quotes kept
  std::string domain;   // a host (host-only, with ":port" when the port counts) or ".domain"
  std::string path;
  std::string comment;
};
constexpr uint16_t kCookieSecure = 0x1;
constexpr size_t kCookieRecordHead = 10;
constexpr size_t kCookieRecordMin = 14;
constexpr size_t kCookieRecordMax = 5120;
constexpr size_t kCookieValueMax = 4096;

// false when the record would not fit kCookieRecordMax bytes.
bool CookieEncode(const CookieRecord& c, std::vector<uint8_t>* out);
// false when the bytes are no whole record (too short or long, or a text
// without its NUL inside them).
bool CookieDecode(const uint8_t* bytes, size_t size, CookieRecord* out);

// The parts of a request URL that cookies are matched against.
struct CookieRequest {
  bool valid = false;
  bool secure = false;  // https
  bool ipLiteral = false;
  std::string host;     // lower case
  uint16_t port = 0;    // 0: the scheme's default
  std::string path;     // without query
};
CookieRequest CookieRequestFromURL(const char* url);

// Whether the name is a public suffix ("com", "co.uk"); the component
// passes the system's list.
using CookiePublicSuffixTest = bool (*)(const char* domain);

// Whether the cookie applies to the request (domain, path and Secure).
bool CookieMatches(const CookieRecord& c, const CookieRequest& r, CookiePublicSuffixTest publicSuffix);

// The cookies of one Set-Cookie header (the whole line, "Set-Cookie:"
// included) for the request; now is seconds since 1904. Cookies the rules
// refuse are left out; a malformed header keeps those read before the
// fault. A cookie whose expiry has passed comes back with expired set: it
// only removes.
struct CookieParsed {
  CookieRecord record;
  bool expired = false;
};
std::vector<CookieParsed> CookieParseSetCookie(std::string_view header, const CookieRequest& r, uint32_t now,
                                               CookiePublicSuffixTest publicSuffix);

// The same cookie: names, domains (any case) and paths, all unquoted.
bool CookieSameIdentity(const CookieRecord& a, const CookieRecord& b);
std::string CookieName(const CookieRecord& c);

// The "Cookie: ..." line with its CR LF for the records, longest path
// first (earlier ones first among equals), at most maxBytes of cookies;
// empty for none.
std::string CookieBuildHeader(const std::vector<const CookieRecord*>& records, size_t maxBytes);

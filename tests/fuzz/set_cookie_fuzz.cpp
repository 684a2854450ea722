// libFuzzer target: the cookie jar's Set-Cookie reader and the records
// and header built from what it accepts. The first byte picks the request
// URL and the mode: a header to read, or bytes to decode as a stored
// record. Whatever the bytes, an accepted cookie fits its record and
// decodes back to itself, holds no control byte but a tab, and the Cookie
// header built from the cookies is one line ending in its only CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "inet/cookie_rules.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool PublicSuffix(const char* domain) {
  static const char* const kSuffixes[] = {"com", "org", "uk", "co.uk", "io", "github.io"};
  for (const char* s : kSuffixes)
    if (std::strcmp(s, domain) == 0) return true;
  return std::strchr(domain, '.') == nullptr;
}

bool Clean(const std::string& s) {
  for (const char c : s)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kURLs[] = {"http://www.example.com/a/b", "https://h.example.co.uk:8443/", "http://127.0.0.1/",
                                      "rtsp://m.example.org/stream"};
  const char* url = kURLs[data[0] & 3];
  if (data[0] & 0x80) {
    CookieRecord r;
    if (CookieDecode(data + 1, size - 1, &r)) {
      // Bytes after the last text are no part of the record.
      std::vector<uint8_t> bytes;
      Require(CookieEncode(r, &bytes) && bytes.size() <= size - 1);
      Require(std::memcmp(bytes.data(), data + 1, bytes.size()) == 0);
    }
    return 0;
  }
  const std::string header = "Set-Cookie:" + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const CookieRequest request = CookieRequestFromURL(url);
  const std::vector<CookieParsed> parsed = CookieParseSetCookie(header, request, 3000000000u, &PublicSuffix);
  std::vector<const CookieRecord*> sent;
  for (const CookieParsed& p : parsed) {
    const CookieRecord& c = p.record;
    std::vector<uint8_t> bytes;
    Require(CookieEncode(c, &bytes) && bytes.size() <= kCookieRecordMax);
    CookieRecord back;
    Require(CookieDecode(bytes.data(), bytes.size(), &back));
    Require(back.pair == c.pair && back.domain == c.domain && back.path == c.path && back.comment == c.comment);
    Require(Clean(c.pair) && Clean(c.domain) && Clean(c.path) && Clean(c.comment));
    Require(!(c.flags & kCookieSecure) || request.secure);
    if (CookieMatches(c, request, &PublicSuffix) || !p.expired) sent.push_back(&c);
  }
  const std::string line = CookieBuildHeader(sent, 8000);
  if (!line.empty()) {
    Require(line.rfind("Cookie: ", 0) == 0);
    Require(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    Require(line.find_first_of(std::string_view("\r\n\0", 3)) == line.size() - 2);
  }
  return 0;
}

/*
 * Extracts a proxy's host and port from a settings value and tests a host name against a bypass
 * list. Both exported functions cut their input at separators through string views that point into
 * the caller's memory, so nothing is allocated and no state passes between calls. The parser takes
 * the first part that fits and reads its port with the decimal helper; the matcher stops at the
 * first pattern that fits.
 */
#include "platform/wininet/proxy_settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/win32/internal.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and the digits that follow, wrapping modulo 2^32; 0 for
// an empty text or one of 256 characters or more.
int32_t DecimalPrefix(std::string_view text) {
  if (text.empty() || text.size() >= 256) return 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  uint32_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) value = value * 10u + uint32_t(text[i] - '0');
  if (negative) value = 0u - value;
  return int32_t(value);
}

bool HasSuffixNoCase(std::string_view text, std::string_view suffix) {
  // The size test also keeps the subtraction below from wrapping.
  if (text.empty() || suffix.empty() || suffix.size() > text.size()) return false;
  return lmswin::EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

LMSWIN_API BOOL LMSWin_ParseProxyServer(const char* value, const char* prefix, BOOL bareAllowed, char host[256],
                                        DWORD* port) {
  // Clearing comes before the argument checks, so a FALSE return leaves an empty host and port 0.
  // The zeros also terminate the copied name, which takes at most 255 bytes.
  if (host != nullptr) std::memset(host, 0, 256);
  if (port != nullptr) *port = 0;
  if (value == nullptr || prefix == nullptr || host == nullptr || port == nullptr) return FALSE;
  const std::string_view all(value);
  const std::string_view pre(prefix);
  std::string_view part;
  bool found = false;
  // The <= admits an empty last part; stepping past its end then stops the loop.
  for (size_t start = 0; start <= all.size() && !found;) {
    const size_t end = std::min(all.find(';', start), all.size());
    const std::string_view candidate = all.substr(start, end - start);
    if (candidate.size() >= pre.size() && lmswin::EqualNoCase(candidate.substr(0, pre.size()), pre)) {
      part = candidate.substr(pre.size());
      found = true;
    }
    start = end + 1;
  }
  if (!found && bareAllowed && !all.empty() && all.find_first_of(";=") == std::string_view::npos) {
    part = all;
    found = true;
  }
  if (!found) return FALSE;
  const size_t hostEnd = std::min(part.find(':'), part.size());
  if (hostEnd == 0) return FALSE;
  const size_t kept = std::min<size_t>(hostEnd, 255);
  std::memcpy(host, part.data(), kept);
  if (hostEnd < part.size()) {
    // The 255-character cut stays under DecimalPrefix's limit. "p:8080/x" gives 8080, while
    // "p:70000" gives port 0 and still TRUE.
    const int32_t n = DecimalPrefix(part.substr(hostEnd + 1, 255));
    *port = (n >= 1 && n <= 65535) ? DWORD(n) : 0;
  }
  return TRUE;
}

LMSWIN_API BOOL LMSWin_HostMatchesProxyBypass(const char* host, size_t hostLength, const char* patterns,
                                              size_t patternsLength) {
  if (host == nullptr || patterns == nullptr || hostLength == 0) return FALSE;
  const std::string_view name(host, hostLength);
  const std::string_view list(patterns, strnlen(patterns, patternsLength));
  for (size_t start = 0; start < list.size();) {
    const size_t end = std::min(list.find(',', start), list.size());
    std::string_view p = list.substr(start, end - start);
    // Advanced before the blank-pattern continue, which would otherwise loop forever.
    start = end + 1;
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == ',')) p.remove_suffix(1);
    if (p.empty()) continue;
    if (p.front() == '*') {
      // "*.a.com" matches "x.a.com" but not "a.com"; a lone "*" leaves an empty suffix and matches
      // nothing.
      if (HasSuffixNoCase(name, p.substr(1))) return TRUE;
    } else if (p.size() == name.size() && lmswin::EqualNoCase(name, p)) {
      return TRUE;
    }
  }
  return FALSE;
}

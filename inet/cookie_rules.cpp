/*
 * Turns a URL into the facts cookies are judged by, reads Set-Cookie lines against those facts,
 * decides whether a stored record goes with a request and writes the Cookie line.
 * CookieRequestFromURL comes first, because CookieParseSetCookie and CookieMatches both need its
 * result and do nothing useful with one that isn't valid. Both end up in DomainAllowed for dotted
 * domains, so the public suffix test runs when a cookie is set and again when it is matched. The
 * functions share no state: everything travels in CookieRecord and CookieRequest.
 */
#include "inet/cookie_rules.h"

#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "inet/http_text.h"

namespace {

using std::string;
using std::string_view;

// Tab passes, and so do bytes from 0x80 up. The parameter is unsigned because a signed char would
// turn those high bytes negative and below 0x20.
bool IsControl(uint8_t c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool HasControl(string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsControl(uint8_t(c)); });
}

string Lower(string_view s) {
  string out(s);
  for (char& c : out) c = char(TextToLower(uint8_t(c)));
  return out;
}

bool EqualNoCase(string_view a, string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

bool EndsWithNoCase(string_view text, string_view suffix) {
  return text.size() >= suffix.size() && EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Gives the text back unchanged when the library reports an error or hands out no block, so
// callers can compare the result without a failure case. The block belongs to the library's
// allocator and is released here once copied.
string Unquote(string_view s) {
  char* copy = nullptr;
  if (HTTPUnquoteCopy(s.data(), true, s.size(), &copy) != kErrNone || !copy) return string(s);
  string out(copy);
  LMSDisposePtr(copy);
  return out;
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

// The casts come before the shifts: a promoted int would overflow at << 24 when the top bit of
// p[0] is set.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool IsIPv4Literal(string_view host) {
  int parts = 0;
  size_t i = 0;
  while (i < host.size()) {
    size_t digits = 0;
    while (i < host.size() && TextIsDigit(uint8_t(host[i]))) ++i, ++digits;
    if (digits == 0 || digits > 3) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
    // A dot must be followed by another group, so "1.2.3.4." is refused although it has four.
    if (i == host.size()) return false;
  }
  return parts == 4;
}

// The folder of a request path (RFC 6265 default-path).
string DefaultPath(string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  // "/a/b" gives "/a" and "/a/" gives "/a". For "/a" the only slash is at 0, where the substring
  // would be empty, so "/" is returned instead.
  const size_t slash = path.rfind('/');
  return slash == 0 ? string("/") : string(path.substr(0, slash));
}

bool PathMatches(string_view cookiePath, string_view requestPath) {
  if (cookiePath.empty()) return true;
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  // A prefix counts only at a folder border: "/foo" covers "/foo" and "/foo/bar" but not
  // "/foobar". Equal sizes are tested first, which keeps the last index inside requestPath.
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// Port 0 stands for the scheme's default, so only another port shows up: "example.com" or
// "example.com:8080".
string HostKey(const CookieRequest& r) { return r.port ? r.host + ":" + std::to_string(r.port) : r.host; }

// A domain cookie's domain (".example.com") may name the request host or
// one of its parents, never a public suffix or a part of an IP address.
bool DomainAllowed(string_view domain, const CookieRequest& r, CookiePublicSuffixTest publicSuffix) {
  if (domain.size() < 2 || domain[0] != '.' || r.ipLiteral) return false;
  const string_view bare = domain.substr(1);
  // With no suffix test at hand, a single label such as ".com" is refused, since nothing here
  // could tell it from a suffix.
  if (bare.find('.') == string_view::npos && publicSuffix == nullptr) return false;
  if (bare.back() == '.' || bare.front() == '.') return false;
  const string lower = Lower(bare);
  if (publicSuffix && publicSuffix(lower.c_str())) return false;
  return EqualNoCase(r.host, bare) || EndsWithNoCase(r.host, domain);
}

// The leading dot picks the rule. A host-only domain must equal the whole HostKey, port included,
// while a dotted one ignores the port.
bool DomainMatches(const CookieRecord& c, const CookieRequest& r, CookiePublicSuffixTest publicSuffix) {
  const string domain = Unquote(c.domain);
  if (!domain.empty() && domain[0] == '.') return DomainAllowed(domain, r, publicSuffix);
  return EqualNoCase(domain, HostKey(r));
}

// NAME=VALUE: a token name and a value of any bytes but control bytes,
// blanks, '"' (outside a quoted value), ',', ';' and '\'.
bool ScanPair(const char* cursor, const char* end, const char** pairStart, const char** pairEnd) {
  const char* ns = nullptr;
  const char* ne = nullptr;
  if (!HTTPScanToken(cursor, end, &ns, &ne, false)) return false;
  // Blanks around '=' are accepted and stay inside the returned range, which is why CookieName
  // trims the name.
  const char* p = ne;
  HTTPSkipLWS(&p, end);
  if (p >= end || *p != '=') return false;
  ++p;
  HTTPSkipLWS(&p, end);
  const char* vs = p;
  // An unquoted value runs to the first byte it may not hold and can be empty: "a=;" gives the
  // pair "a=". A quoted one must start right at the quote, so the quotes stay in the pair.
  if (p < end && *p == '"') {
    const char* qs = nullptr;
    const char* qe = nullptr;
    if (!HTTPScanQuotedOrToken(p, end, &qs, &qe, false) || qs != p) return false;
    p = qe;
  } else {
    while (p < end && !IsControl(uint8_t(*p)) && *p != ' ' && *p != '"' && *p != ',' && *p != ';' && *p != '\\') ++p;
  }
  (void)vs;
  *pairStart = ns;
  *pairEnd = p;
  return true;
}

void SkipBlanks(const char** p, const char* end) {
  while (*p < end && (**p == ' ' || **p == '\t')) ++*p;
}

bool AttributeIs(const char* start, const char* end, const char* name) {
  const size_t n = std::strlen(name);
  return size_t(end - start) == n && EqualNoCase(string_view(start, n), name);
}

uint32_t ExpiryAfter(uint32_t now, int64_t seconds) {
  if (seconds <= 0) return 0;
  // A server's Max-Age may be any size: compare before adding.
  if (seconds >= int64_t(0xFFFFFFFFu) - int64_t(now)) return 0xFFFFFFFF;
  return uint32_t(int64_t(now) + seconds);
}

}  // namespace

bool CookieEncode(const CookieRecord& c, std::vector<uint8_t>* out) {
  out->clear();
  // The 4 is one NUL for each text. "a=b", "example.com", "/" and no comment take 10 + 3 + 11 + 1
  // + 0 + 4 = 29 bytes.
  const size_t size = kCookieRecordHead + c.pair.size() + c.domain.size() + c.path.size() + c.comment.size() + 4;
  if (size > kCookieRecordMax) return false;
  out->reserve(size);
  Put32(out, c.version);
  Put32(out, c.expiry);
  out->push_back(uint8_t(c.flags >> 8));
  out->push_back(uint8_t(c.flags));
  // No lengths are stored, so this order must stay the same as in CookieDecode, and a text with a
  // NUL of its own would be cut there. CookieParseSetCookie drops such records through HasControl.
  for (const string* text : {&c.pair, &c.domain, &c.path, &c.comment}) {
    out->insert(out->end(), text->begin(), text->end());
    out->push_back(0);
  }
  return true;
}

bool CookieDecode(const uint8_t* bytes, size_t size, CookieRecord* out) {
  if (bytes == nullptr || size < kCookieRecordMin || size > kCookieRecordMax) return false;
  // Filled locally and moved at the end, so *out keeps its old content when the bytes are refused.
  CookieRecord c;
  c.version = Get32(bytes);
  c.expiry = Get32(bytes + 4);
  c.flags = uint16_t(bytes[8] << 8 | bytes[9]);
  size_t at = kCookieRecordHead;
  for (string* text : {&c.pair, &c.domain, &c.path, &c.comment}) {
    // The search covers just the bytes left. If an earlier text used them all, the count is 0,
    // nothing is found and the record is refused.
    const void* nul = std::memchr(bytes + at, 0, size - at);
    if (nul == nullptr) return false;
    const size_t n = size_t(static_cast<const uint8_t*>(nul) - (bytes + at));
    text->assign(reinterpret_cast<const char*>(bytes + at), n);
    at += n + 1;
    if (at > size) return false;
  }
  *out = std::move(c);
  return true;
}

CookieRequest CookieRequestFromURL(const char* url) {
  CookieRequest r;
  if (url == nullptr) return r;
  uint16_t kind = kURLAnyKind;
  char host[256];
  uint16_t port = 0;
  const size_t size = std::strlen(url) + 2;
  string path(size, '\0');
  if (!URLParse(url, &kind, host, sizeof host, &port, nullptr, 0, nullptr, 0, path.data(), size, nullptr, 0,
                nullptr))
    return r;
  if (kind != kURLKindHTTP && kind != kURLKindHTTPS && kind != kURLKindRTSP) return r;
  // The string was as long as the buffer; this cuts it to the text written before the query and
  // fragment go.
  path.resize(std::strlen(path.c_str()));
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  if (path.empty()) path.push_back('/');
  r.valid = true;
  r.secure = kind == kURLKindHTTPS;
  r.host = Lower(host);
  // The port is parsed into its own variable, so a colon left in the host marks an IPv6 address.
  // DomainAllowed refuses dotted domains for either kind of address.
  r.ipLiteral = IsIPv4Literal(r.host) || r.host.find(':') != string::npos;
  r.port = port == URLDefaultPort(int16_t(kind)) ? 0 : port;
  r.path = path;
  return r;
}

bool CookieMatches(const CookieRecord& c, const CookieRequest& r, CookiePublicSuffixTest publicSuffix) {
  if (!r.valid) return false;
  if ((c.flags & kCookieSecure) && !r.secure) return false;
  // The pair, domain and path can end up in a Cookie line, where a CR or LF would start another
  // header line. Expiry is not looked at here, so the caller has to deal with it.
  if (HasControl(c.pair) || HasControl(c.domain) || HasControl(c.path)) return false;
  return DomainMatches(c, r, publicSuffix) && PathMatches(Unquote(c.path), r.path);
}

std::vector<CookieParsed> CookieParseSetCookie(string_view header, const CookieRequest& r, uint32_t now,
                                               CookiePublicSuffixTest publicSuffix) {
  std::vector<CookieParsed> out;
  constexpr string_view kPrefix = "Set-Cookie:";
  if (!r.valid || header.size() < kPrefix.size() || !EqualNoCase(header.substr(0, kPrefix.size()), kPrefix))
    return out;
  const char* p = header.data() + kPrefix.size();
  const char* end = header.data() + header.size();
  for (;;) {
    CookieParsed parsed;
    CookieRecord& c = parsed.record;
    // The defaults hold unless an accepted Domain or Path attribute replaces them: the cookie is
    // bound to this host and port and to the folder of the request path.
    c.domain = HostKey(r);
    c.path = DefaultPath(r.path);
    bool hasMaxAge = false;
    bool keep = true;
    int64_t maxAge = 0;
    const char* ps = nullptr;
    const char* pe = nullptr;
    // A comma here is an empty list element and is stepped over, so "a=1,,b=2" yields two cookies.
    // Anything else that is no pair ends the reading.
    if (!ScanPair(p, end, &ps, &pe)) {
      HTTPSkipLWS(&p, end);
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      return out;
    }
    if (size_t(pe - ps) > kCookieValueMax) return out;
    c.pair.assign(ps, pe);
    p = pe;
    SkipBlanks(&p, end);
    if (p < end && *p == ';') {
      ++p;
      // Attributes.
      for (;;) {
        const char* ns = nullptr;
        const char* ne = nullptr;
        const char* vs = nullptr;
        const char* ve = nullptr;
        SkipBlanks(&p, end);
        if (p < end && (*p == ';' || *p == ',')) {
          // An empty attribute.
        } else if (CookieScanAttribute(p, end, &ns, &ne, &vs, &ve, true)) {
          const bool bare = vs == nullptr;
          const string_view value = bare ? string_view() : string_view(vs, size_t(ve - vs));
          p = ve;
          if (value.size() <= kCookieValueMax) {
            const size_t sizeNow =
                kCookieRecordHead + c.pair.size() + c.domain.size() + c.path.size() + c.comment.size() + 4;
            auto fits = [&](const string& old) { return sizeNow - old.size() + value.size() <= kCookieRecordMax; };
            if (AttributeIs(ns, ne, "Comment") && !bare) {
              // A comment that would push the record past its limit is dropped, and the cookie is
              // kept without it.
              if (fits(c.comment)) c.comment.assign(value);
            } else if (AttributeIs(ns, ne, "Domain") && !bare) {
              string domain = Unquote(value);
              if (!domain.empty() && domain[0] != '.') domain.insert(domain.begin(), '.');
              while (domain.size() > 1 && domain.back() == '.') domain.pop_back();
              if (fits(domain)) {
                if (domain.size() > 1 && DomainAllowed(domain, r, publicSuffix)) {
                  c.domain = Lower(domain);
                } else if (!(domain.size() > 1 && r.ipLiteral && EqualNoCase(domain.substr(1), r.host))) {
                  keep = false;  // a domain the request may not set
                }
              }
            } else if (AttributeIs(ns, ne, "Path") && !bare) {
              const string path = Unquote(value);
              if (!path.empty() && path[0] == '/' && fits(path)) c.path = path;
            } else if (AttributeIs(ns, ne, "Max-Age") && !bare) {
              string_view v = value;
              bool negative = !v.empty() && v[0] == '-';
              if (negative) v.remove_prefix(1);
              // Text such as "12x" or a lone "-" is ignored, which leaves hasMaxAge unset and lets
              // Expires decide.
              if (!v.empty() && std::all_of(v.begin(), v.end(), [](char ch) { return TextIsDigit(uint8_t(ch)); })) {
                int64_t n = 0;
                // Saturates instead of overflowing: the limit is checked before multiplying, and
                // once n is INT64_MAX it stays there. "360" runs through 3, 36, 360.
                for (char ch : v) n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (ch - '0');
                hasMaxAge = true;
                maxAge = negative ? -1 : n;
              }
            } else if (AttributeIs(ns, ne, "Expires") && !bare && !hasMaxAge) {
              const string text(value);
              if (const uint32_t date = HTTPDateParse(text.c_str())) {
                c.expiry = date;
                if (date <= now) parsed.expired = true;
              }
            } else if (AttributeIs(ns, ne, "Version") && !bare) {
              const string text(value);
              c.version = TextParseDecimal(text.data(), text.data() + text.size(), nullptr);
            } else if (AttributeIs(ns, ne, "Secure")) {
              c.flags |= kCookieSecure;
            }
          }
        } else {
          // The current cookie has not been added to out yet, so it is lost along with the rest of
          // the line.
          return out;
        }
        SkipBlanks(&p, end);
        if (p >= end || *p == ',') break;
        if (*p != ';') return out;
        ++p;
      }
    } else if (p < end && *p != ',') {
      return out;
    }
    if (hasMaxAge) {
      parsed.expired = maxAge <= 0;
      c.expiry = parsed.expired ? 0 : ExpiryAfter(now, maxAge);
    }
    if ((c.flags & kCookieSecure) && !r.secure) keep = false;
    if (HasControl(c.pair) || HasControl(c.domain) || HasControl(c.path) || HasControl(c.comment)) keep = false;
    // Encoded only to learn whether the record fits; the bytes are thrown away. A refused cookie
    // does not stop the loop from reading the next.
    std::vector<uint8_t> bytes;
    if (keep && CookieEncode(c, &bytes)) out.push_back(std::move(parsed));
    SkipBlanks(&p, end);
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    return out;
  }
}

string CookieName(const CookieRecord& c) {
  const size_t eq = c.pair.find('=');
  // A pair without '=' is all name. "a =1" gives "a " here, and the loop below removes the blank.
  string name = c.pair.substr(0, eq == string::npos ? c.pair.size() : eq);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return Unquote(name);
}

bool CookieSameIdentity(const CookieRecord& a, const CookieRecord& b) {
  return EqualNoCase(Unquote(a.domain), Unquote(b.domain)) && Unquote(a.path) == Unquote(b.path) &&
         CookieName(a) == CookieName(b);
}

string CookieBuildHeader(const std::vector<const CookieRecord*>& records, size_t maxBytes) {
  std::vector<const CookieRecord*> order(records);
  // Quotes don't count towards the path length, and the stable sort keeps the caller's order among
  // equal lengths.
  std::stable_sort(order.begin(), order.end(), [](const CookieRecord* a, const CookieRecord* b) {
    return HTTPUnquotedLength(a->path.c_str()) > HTTPUnquotedLength(b->path.c_str());
  });
  uint32_t version = 1;
  // The lowest version speaks for the whole line, capped at 1. A single version 0 cookie therefore
  // drops $Version, $Path and $Domain for all of them.
  for (const CookieRecord* c : order) version = std::min(version, c->version);
  string body;
  size_t count = 0;
  for (const CookieRecord* c : order) {
    string part = c->pair;
    if (version >= 1) {
      if (!c->path.empty()) part += "; $Path=" + c->path;
      if (!c->domain.empty()) part += "; $Domain=" + c->domain;
    }
    const size_t added = (count ? 2 : 0) + part.size();
    // Stops at the first cookie that doesn't fit, even if a shorter one follows. "a=1" and "b=2"
    // need 3 + 2 + 3 = 8 bytes; the "Cookie: " and $Version prefix and the CR LF are not counted.
    if (body.size() + added > maxBytes) break;
    if (count++) body += "; ";
    body += part;
  }
  if (count == 0) return {};
  return string("Cookie: ") + (version >= 1 ? "$Version=" + std::to_string(version) + "; " : "") + body + "\r\n";
}

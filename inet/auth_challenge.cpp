/*
 * Turns the text of an authentication challenge into one AuthChallenge record, and such a record
 * plus credentials into the header line that answers it. AuthParseChallenge unfolds the text into
 * logical lines; ReadLine walks each line, collects one challenge at a time in a Candidate and
 * copies it to the shared best record when it is usable and stronger. The build functions check
 * their input, hash or encode it and write the line. No state is kept between calls, but the
 * Digest builder relies on the parser having refused values that cannot stand between quotes.
 */
#include "inet/auth_challenge.h"

#include <cstring>
#include <vector>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "inet/http_text.h"

namespace {

constexpr std::string_view kWWWHeader = "WWW-Authenticate:";
constexpr std::string_view kProxyHeader = "Proxy-Authenticate:";

bool StartsWithCI(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualCharsCI(text.data(), prefix.data(), prefix.size());
}

bool EqualsCI(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualCharsCI(a.data(), b.data(), a.size());
}

// The length 3 is given because the set contains a NUL, at which a plain literal would end.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The header's logical lines: a line that starts with a blank or tab
// continues the one before it.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find_first_of("\r\n", i);
    if (e == text.npos) e = text.size();
    const std::string_view line = text.substr(i, e - i);
    // Folding needs an earlier line to join, so a first line that starts with a blank stays a line
    // of its own. A Digest line ending in a comma and a next line " nonce=..." become one line
    // here.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back().push_back(' ');
      lines.back().append(line);
    } else if (!line.empty()) {
      lines.emplace_back(line);
    }
    i = e;
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  }
  return lines;
}

// One value without its quotes; false when it cannot be used.
bool Unquoted(const char* start, const char* end, std::string* out) {
  char* copy = nullptr;
  if (HTTPUnquoteCopy(start, true, size_t(end - start), &copy) != kErrNone) return false;
  out->assign(copy);
  // HTTPUnquoteCopy allocated the copy. It is released before the length test, so a refused value
  // does not leak.
  LMSDisposePtr(copy);
  return out->size() <= kAuthMaxValueLength;
}

// The qop list holds "auth" itself.
bool OffersAuth(std::string_view list) {
  while (!list.empty()) {
    // Without a comma the item is the whole rest of the list. With "auth-int, auth" the first item
    // is compared as a whole and differs; the second matches once its blank is trimmed.
    const size_t comma = std::min(list.find(','), list.size());
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && HTTPIsLWSChar(uint8_t(item.front()))) item.remove_prefix(1);
    while (!item.empty() && HTTPIsLWSChar(uint8_t(item.back()))) item.remove_suffix(1);
    if (EqualsCI(item, "auth")) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

// A challenge being read, and whether it is still usable.
struct Candidate {
  AuthChallenge c;
  bool known = false;  // Basic or Digest
  bool ok = true;
  // These flags tell an absent attribute from an empty one and let the first of several duplicates
  // win.
  bool haveRealm = false, haveNonce = false, haveQop = false;
  bool haveDomain = false, haveOpaque = false, haveAlgorithm = false;
};

// Stores one attribute in the candidate. The characters are checked before the name, so even an
// unknown attribute with a bad value makes the whole challenge unusable. Basic stops after the
// realm. Repeated Digest attributes are ignored, except stale, where the last one counts.
void TakeAttribute(Candidate* k, std::string_view name, std::string_view value) {
  AuthChallenge& c = k->c;
  const bool digest = c.scheme == kAuthSchemeDigest;
  if (HasLineBreakOrNul(value) || (digest && value.find_first_of("\"\\") != value.npos)) {
    k->ok = false;
    return;
  }
  if (EqualsCI(name, "realm")) {
    if (!k->haveRealm) c.realm.assign(value);
    k->haveRealm = true;
  }
  if (!digest) return;
  if (EqualsCI(name, "nonce") && !k->haveNonce) {
    c.nonce.assign(value);
    k->haveNonce = true;
  } else if (EqualsCI(name, "domain") && !k->haveDomain) {
    c.domain.assign(value);
    k->haveDomain = true;
  } else if (EqualsCI(name, "opaque") && !k->haveOpaque) {
    c.opaque.assign(value);
    k->haveOpaque = true;
  } else if (EqualsCI(name, "algorithm") && !k->haveAlgorithm) {
    k->haveAlgorithm = true;
    // Another algorithm, such as SHA-256, rules the challenge out, because the answer can only be
    // built with MD5. The server's own spelling is kept and written back.
    if (!EqualsCI(value, "md5") && !EqualsCI(value, "md5-sess")) k->ok = false;
    c.algorithm.assign(value);
  } else if (EqualsCI(name, "stale")) {
    c.stale = EqualsCI(value, "true");
  } else if (EqualsCI(name, "qop") && !k->haveQop) {
    k->haveQop = true;
    // The record gets plain "auth" instead of the server's list, since this text goes into both
    // the response hash and the qop field. A challenge without qop leaves it empty, which selects
    // the shorter response form.
    if (OffersAuth(value)) {
      c.qop = "auth";
    } else {
      k->ok = false;
    }
  }
}

// An empty realm passes as long as the attribute was present; a Digest nonce must also have text.
bool Usable(const Candidate& k) {
  if (!k.known || !k.ok || !k.haveRealm) return false;
  return k.c.scheme != kAuthSchemeDigest || (k.haveNonce && !k.c.nonce.empty());
}

// Reads the challenges of one logical line; the usable ones go to best.
void ReadLine(const std::string& line, AuthChallenge* best) {
  std::string_view rest(line);
  const bool proxy = StartsWithCI(rest, kProxyHeader);
  // Text without a header name is read as a bare challenge, with proxy false.
  if (proxy || StartsWithCI(rest, kWWWHeader)) rest.remove_prefix(rest.find(':') + 1);
  const char* p = rest.data();
  const char* end = rest.data() + rest.size();
  auto finish = [&](Candidate& k) {
    // Only a strictly stronger challenge replaces best, so of two equal ones the earlier stays,
    // across lines too.
    if (Usable(k) && (best->scheme == 0 || k.c.strength > best->strength)) *best = k.c;
  };
  Candidate k;
  bool open = false;
  // What follows a token decides its role: name=value belongs to the open challenge, a lone word
  // opens a new one. In Digest realm="a", nonce="n", Basic realm="b" the word Basic finishes the
  // Digest candidate (strength 256), which the Basic one (128) then cannot replace.
  while (p < end) {
    while (p < end && (HTTPIsLWSChar(uint8_t(*p)) || *p == ',')) ++p;
    const char* ts = nullptr;
    const char* te = nullptr;
    if (!HTTPScanToken(p, end, &ts, &te, false)) {
      // Not a token: skip to the next item.
      const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
      if (open) k.ok = false;
      p = comma != nullptr ? comma + 1 : end;
      continue;
    }
    const char* after = te;
    HTTPSkipLWS(&after, end);
    if (open && after < end && *after == '=') {
      const char *ns, *ne, *vs = nullptr, *ve = nullptr;
      if (CookieScanAttribute(p, end, &ns, &ne, &vs, &ve, false)) {
        std::string value;
        if (Unquoted(vs, ve, &value)) {
          TakeAttribute(&k, std::string_view(ns, size_t(ne - ns)), value);
        } else {
          k.ok = false;
        }
        p = ve;
      } else {
        // The attribute cannot be scanned, so this challenge is given up, but reading goes on
        // after the next comma so that a later challenge in the line can still be used.
        k.ok = false;
        const char* comma = static_cast<const char*>(std::memchr(after, ',', size_t(end - after)));
        p = comma != nullptr ? comma + 1 : end;
      }
      continue;
    }
    // A scheme word starts the next challenge.
    if (open) finish(k);
    // An unknown scheme opens a candidate as well, with known left false, so that its attributes
    // are not credited to the challenge before it.
    k = Candidate{};
    open = true;
    k.c.proxy = proxy;
    const std::string_view scheme(ts, size_t(te - ts));
    if (EqualsCI(scheme, "Digest")) {
      k.known = true;
      k.c.scheme = kAuthSchemeDigest;
      k.c.strength = kAuthStrengthDigest;
    } else if (EqualsCI(scheme, "Basic")) {
      k.known = true;
      k.c.scheme = kAuthSchemeBasic;
      k.c.strength = kAuthStrengthBasic;
    }
    p = te;
  }
  if (open) finish(k);
}

std::string Hex(const uint8_t* digest) {
  std::string s(2 * kHostDigestSize, '0');
  for (size_t i = 0; i < kHostDigestSize; ++i) {
    s[2 * i] = TextHexDigit(digest[i] >> 4);
    s[2 * i + 1] = TextHexDigit(digest[i] & 15);
  }
  return s;
}

// Writes the value without escaping, so it must not contain a quote.
void AppendQuoted(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append("=\"");
  out->append(value);
  out->push_back('"');
}

}  // namespace

bool AuthIsChallengeHeader(std::string_view text) {
  return StartsWithCI(text, kWWWHeader) || StartsWithCI(text, kProxyHeader);
}

// A non-null out is reset before the other checks, so after a failure it holds no challenge
// instead of an old one.
LMSErr AuthParseChallenge(std::string_view text, AuthChallenge* out) {
  if (out == nullptr) return kErrParam;
  *out = AuthChallenge{};
  if (text.empty() || text.size() > kAuthMaxChallengeLength) return kErrParam;
  AuthChallenge best;
  for (const std::string& line : LogicalLines(text)) ReadLine(line, &best);
  if (best.scheme == 0) return kErrParam;
  *out = std::move(best);
  return kErrNone;
}

bool AuthCredentialAcceptable(std::string_view text, FourCC scheme, bool isUser) {
  if (text.size() > kAuthMaxCredentialLength || HasLineBreakOrNul(text)) return false;
  // A Digest user name is written between quotes, so quote and backslash are refused in it; a
  // Digest password is only hashed and may contain them.
  if (scheme == kAuthSchemeDigest && isUser && text.find_first_of("\"\\") != text.npos) return false;
  return true;
}

std::string AuthMD5Hex(std::string_view text) {
  HostDigestContext context;
  HostDigestInit(&context);
  HostDigestUpdate(&context, text.data(), text.size());
  uint8_t digest[kHostDigestSize] = {};
  HostDigestFinal(&context, digest);
  return Hex(digest);
}

LMSErr AuthBuildDigestLine(const AuthChallenge& c, const AuthDigestInput& in, std::string* out) {
  if (out == nullptr) return kErrParam;
  out->clear();
  // Only the length of cnonce is checked; its digits are up to the caller. Since out is already
  // empty, a refusal leaves no partial line.
  if (c.scheme != kAuthSchemeDigest || !AuthCredentialAcceptable(in.user, kAuthSchemeDigest, true) ||
      !AuthCredentialAcceptable(in.password, kAuthSchemeDigest, false) || HasLineBreakOrNul(in.uri) ||
      in.uri.find('"') != in.uri.npos || HasLineBreakOrNul(in.method) || in.cnonce.size() != 8)
    return kErrParam;
  const bool withQop = !c.qop.empty();
  char nc[9];
  // The same eight digits are hashed and sent as nc, because the server repeats the hash from the
  // values in the header.
  TextFormatBounded(nc, sizeof nc, "%c%c%c%c%c%c%c%c", TextHexDigit(uint8_t(in.nonceCount >> 28)),
                    TextHexDigit(uint8_t(in.nonceCount >> 24)), TextHexDigit(uint8_t(in.nonceCount >> 20)),
                    TextHexDigit(uint8_t(in.nonceCount >> 16)), TextHexDigit(uint8_t(in.nonceCount >> 12)),
                    TextHexDigit(uint8_t(in.nonceCount >> 8)), TextHexDigit(uint8_t(in.nonceCount >> 4)),
                    TextHexDigit(uint8_t(in.nonceCount)));
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto it = parts.begin(); it != parts.end(); ++it) {
      if (it != parts.begin()) s.push_back(':');
      s.append(*it);
    }
    return s;
  };
  std::string secret = join({in.user, c.realm, in.password});
  std::string ha1 = AuthMD5Hex(secret);
  // The joined text holds the password in clear, so it is overwritten once hashed.
  ZeroMem(secret.data(), secret.size());
  if (EqualsCI(c.algorithm, "md5-sess")) ha1 = AuthMD5Hex(join({ha1, c.nonce, in.cnonce}));
  const std::string ha2 = AuthMD5Hex(join({in.method, in.uri}));
  // With qop the count and the client nonce enter the response hash. Without it this hash leaves
  // them out, and their fields are not written below.
  const std::string response = withQop ? AuthMD5Hex(join({ha1, c.nonce, nc, in.cnonce, c.qop, ha2}))
                                       : AuthMD5Hex(join({ha1, c.nonce, ha2}));
  ZeroMem(ha1.data(), ha1.size());

  std::string& s = *out;
  s = c.proxy ? "Proxy-Authorization: Digest " : "Authorization: Digest ";
  AppendQuoted(&s, "username", in.user);
  s += ", ";
  AppendQuoted(&s, "realm", c.realm);
  s += ", ";
  AppendQuoted(&s, "nonce", c.nonce);
  s += ", ";
  AppendQuoted(&s, "uri", in.uri);
  if (withQop) {
    s += ", qop=";
    s += c.qop;
    s += ", nc=";
    s += nc;
    s += ", ";
    AppendQuoted(&s, "cnonce", in.cnonce);
  }
  s += ", ";
  AppendQuoted(&s, "response", response);
  if (!c.algorithm.empty()) {
    s += ", algorithm=";
    s += c.algorithm;
  }
  if (!c.opaque.empty()) {
    s += ", ";
    AppendQuoted(&s, "opaque", c.opaque);
  }
  s += "\r\n";
  return kErrNone;
}

LMSErr AuthBuildBasicLine(bool proxy, std::string_view user, std::string_view password, std::string* out) {
  if (out == nullptr) return kErrParam;
  out->clear();
  if (!AuthCredentialAcceptable(user, kAuthSchemeBasic, true) ||
      !AuthCredentialAcceptable(password, kAuthSchemeBasic, false))
    return kErrParam;
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user);
  pair.push_back(':');
  pair.append(password);
  // Base64 makes 4 characters of each started group of 3 bytes, and one more is kept for a NUL:
  // "user:pass" has 9 bytes, so 12 + 1 = 13. The zero fill lets strlen find the end of the code.
  std::string code((pair.size() + 2) / 3 * 4 + 1, '\0');
  TextBase64Encode(pair.data(), uint32_t(pair.size()), code.data());
  ZeroMem(pair.data(), pair.size());
  code.resize(std::strlen(code.c_str()));
  *out = proxy ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
  *out += code;
  *out += "\r\n";
  // The code decodes straight back to the password, so this copy is wiped as well; out still
  // carries it.
  ZeroMem(code.data(), code.size());
  return kErrNone;
}

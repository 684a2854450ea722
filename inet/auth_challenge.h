// Authentication challenges and authorization lines: reading a
// "WWW-Authenticate:" or "Proxy-Authenticate:" text into the strongest
// challenge it offers, and writing the Basic and Digest (RFC 2617) lines
// that answer it. Plain functions over plain records; the authentication
// component keeps the state and the credentials.
//
// Kept on purpose, differing from the letter of the rules these follow:
//  - a text may hold several header lines and a line several challenges;
//    the strongest usable one wins (Digest over Basic), so a server that
//    offers Basic first still gets Digest;
//  - Basic takes its realm from any of its attributes, not only the first;
//  - a Digest qop list must hold "auth" itself ("auth-int" alone is
//    refused), and "stale" is kept so that the component can retry with the
//    new nonce without asking for the password again;
//  - values that would change the header written back are refused: CR, LF
//    or NUL anywhere, '"' or '\' in a Digest value or user name;
//  - MD5-sess hashes the hexadecimal HA1 with the nonces (as servers do),
//    and qop and algorithm are written unquoted (their RFC syntax).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/host_types.h"

constexpr FourCC kAuthSchemeNone = FCC("unkn");
constexpr FourCC kAuthSchemeBasic = FCC("basc");
constexpr FourCC kAuthSchemeDigest = FCC("dgst");
constexpr FourCC kAuthSchemeFTP = FCC("ftp ");
constexpr uint32_t kAuthStrengthBasic = 128;
constexpr uint32_t kAuthStrengthDigest = 256;

// A challenge text longer than this is refused (-50); so is a single value
// longer than kAuthMaxValueLength. Credentials hold at most
// kAuthMaxCredentialLength characters each.
constexpr size_t kAuthMaxChallengeLength = 8192;
constexpr size_t kAuthMaxValueLength = 1024;
constexpr size_t kAuthMaxCredentialLength = 255;

struct AuthChallenge {
  FourCC scheme = 0;  // 0 when none is held
  uint32_t strength = 0;
  bool proxy = false;  // from a "Proxy-Authenticate:" line
  bool stale = false;  // Digest "stale=true": only the nonce expired
  std::string realm, domain, nonce, opaque, algorithm, qop;
};

// The strongest challenge of the text: 0, or -50 when none is usable.
LMSErr AuthParseChallenge(std::string_view text, AuthChallenge* out);

// True when the text starts with a "WWW-Authenticate:" or
// "Proxy-Authenticate:" header name (any case).
bool AuthIsChallengeHeader(std::string_view text);

// True when a user name or password can be written into an authorization
// line of the scheme.
bool AuthCredentialAcceptable(std::string_view text, FourCC scheme, bool isUser);

struct AuthDigestInput {
  std::string_view user, password, method, uri;
  std::string_view cnonce;  // 8 hexadecimal digits
  uint32_t nonceCount = 1;
};

// "Authorization: Digest ..." (or "Proxy-Authorization: ...") and CR LF.
// -50 when a value cannot be written.
LMSErr AuthBuildDigestLine(const AuthChallenge& challenge, const AuthDigestInput& input, std::string* out);
// "Authorization: Basic <base64 of user:password>" and CR LF.
LMSErr AuthBuildBasicLine(bool proxy, std::string_view user, std::string_view password, std::string* out);

// 32 lower-case hexadecimal digits of the MD5 of the text.
std::string AuthMD5Hex(std::string_view text);

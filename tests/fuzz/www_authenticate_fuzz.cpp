// libFuzzer target: the challenge reader over arbitrary header text, and
// the authorization lines built from what it accepts. Whatever the text,
// a challenge it accepts is a Basic or Digest one with a realm (and a nonce
// for Digest) free of line breaks, and the lines built from it are single
// header lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inet/auth_challenge.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool OneHeaderLine(const std::string& line) {
  return line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 &&
         line.find_first_of(std::string_view("\r\n\0", 3)) == line.size() - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AuthChallenge c;
  if (AuthParseChallenge(text, &c) != kErrNone) {
    Require(c.scheme == 0);
    return 0;
  }
  Require(c.scheme == kAuthSchemeBasic || c.scheme == kAuthSchemeDigest);
  Require(c.realm.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  std::string line;
  if (c.scheme == kAuthSchemeBasic) {
    Require(AuthBuildBasicLine(c.proxy, "user", "password", &line) == kErrNone);
    Require(OneHeaderLine(line));
    return 0;
  }
  Require(!c.nonce.empty() && (c.qop.empty() || c.qop == "auth"));
  for (const std::string* v : {&c.realm, &c.nonce, &c.opaque, &c.algorithm})
    Require(v->find_first_of(std::string_view("\"\\\r\n\0", 5)) == std::string::npos);
  const AuthDigestInput in{"user", "password", "DESCRIBE", "rtsp://127.0.0.1/a", "0123abcd", 7};
  Require(AuthBuildDigestLine(c, in, &line) == kErrNone);
  Require(OneHeaderLine(line));
  return 0;
}

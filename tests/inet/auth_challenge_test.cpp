// Challenges and authorization lines: the challenge reader's rules, the
// RFC 2617 Digest example, and the host's MD5 against RFC 1321 and md5sum.
#include "inet/auth_challenge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

class AuthChallengeTest : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

TEST_F(AuthChallengeTest, MD5AgainstReferenceVectors) {
  struct {
    const char* text;
    const char* digest;
  } vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vectors) EXPECT_EQ(AuthMD5Hex(v.text), v.digest) << v.text;

  // A megabyte of random bytes, fed in uneven pieces, against md5sum.
  std::vector<char> data(1 << 20);
  std::mt19937 rng(5);
  for (char& c : data) c = char(rng());
  lmstest::TempDir dir;
  const std::string path = dir.path() + "/random.bin";
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  HostDigestContext context;
  HostDigestInit(&context);
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 5000, data.size() - at);
    HostDigestUpdate(&context, data.data() + at, n);
    at += n;
  }
  uint8_t digest[kHostDigestSize];
  HostDigestFinal(&context, digest);
  char hex[33] = {};
  for (size_t i = 0; i < kHostDigestSize; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  FILE* md5sum = popen(("md5sum '" + path + "'").c_str(), "r");
  ASSERT_NE(md5sum, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, md5sum), nullptr);
  pclose(md5sum);
  EXPECT_EQ(std::string(line, 32), hex);
}

TEST_F(AuthChallengeTest, ChallengeTable) {
  struct {
    const char* what;
    const char* text;
    FourCC scheme;
    const char* realm;
    const char* nonce;
    const char* qop;
    const char* algorithm;
    bool proxy, stale;
  } cases[] = {
      {"Basic", "WWW-Authenticate: Basic realm=\"Media\"", kAuthSchemeBasic, "Media", "", "", "", false, false},
      {"Basic with its realm second", "WWW-Authenticate: Basic charset=\"UTF-8\", realm=\"x y\"", kAuthSchemeBasic,
       "x y", "", "", "", false, false},
      {"RFC 2069 Digest", "WWW-Authenticate: Digest realm=\"GStreamer RTSP Server\", nonce=\"0123abcd\"",
       kAuthSchemeDigest, "GStreamer RTSP Server", "0123abcd", "", "", false, false},
      {"qop list", "WWW-Authenticate: Digest realm=\"r\", qop=\"auth-int,auth\", nonce=\"n\"", kAuthSchemeDigest,
       "r", "n", "auth", "", false, false},
      {"unquoted values and case", "www-authenticate: digest REALM=r, NONCE=n, algorithm=MD5-sess, stale=TRUE",
       kAuthSchemeDigest, "r", "n", "", "MD5-sess", false, true},
      {"proxy", "Proxy-Authenticate: Basic realm=\"proxy\"", kAuthSchemeBasic, "proxy", "", "", "", true, false},
      {"Digest wins on one line", "WWW-Authenticate: Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\"",
       kAuthSchemeDigest, "d", "n", "", "", false, false},
      {"Digest wins on another line",
       "WWW-Authenticate: Basic realm=\"b\"\r\nWWW-Authenticate: Digest realm=\"d\",\r\n nonce=\"n\"\r\n",
       kAuthSchemeDigest, "d", "n", "", "", false, false},
      {"unusable Digest leaves Basic",
       "WWW-Authenticate: Digest realm=\"d\", nonce=\"n\", algorithm=SHA-256\r\nWWW-Authenticate: Basic realm=\"b\"",
       kAuthSchemeBasic, "b", "", "", "", false, false},
      {"unknown scheme skipped", "WWW-Authenticate: Negotiate YIIabc==, Basic realm=\"b\"", kAuthSchemeBasic, "b",
       "", "", "", false, false},
      {"a doubled quote in Basic", "WWW-Authenticate: Basic realm=\"a\"\"b\"", kAuthSchemeBasic, "a\"b", "", "", "",
       false, false},
      {"first realm kept", "WWW-Authenticate: Basic realm=one, realm=two", kAuthSchemeBasic, "one", "", "", "", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuthChallenge ch;
    ASSERT_EQ(AuthParseChallenge(c.text, &ch), 0);
    EXPECT_EQ(ch.scheme, c.scheme);
    EXPECT_EQ(ch.strength, c.scheme == kAuthSchemeDigest ? kAuthStrengthDigest : kAuthStrengthBasic);
    EXPECT_EQ(ch.realm, c.realm);
    EXPECT_EQ(ch.nonce, c.nonce);
    EXPECT_EQ(ch.qop, c.qop);
    EXPECT_EQ(ch.algorithm, c.algorithm);
    EXPECT_EQ(ch.proxy, c.proxy);
    EXPECT_EQ(ch.stale, c.stale);
  }
  struct {
    const char* what;
    const char* text;
  } refused[] = {
      {"qop auth-int only", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""},
      {"SHA-256", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"},
      {"no nonce", "WWW-Authenticate: Digest realm=\"r\""},
      {"no realm", "WWW-Authenticate: Basic"},
      {"a quote in a Digest value", "WWW-Authenticate: Digest realm=\"a\"\"b\", nonce=\"n\""},
      {"a backslash in a Digest value", "WWW-Authenticate: Digest realm=\"a\\b\", nonce=\"n\""},
      {"an unclosed quote", "WWW-Authenticate: Basic realm=\"open"},
      {"another scheme only", "WWW-Authenticate: Bearer realm=\"x\""},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    AuthChallenge ch;
    EXPECT_EQ(AuthParseChallenge(c.text, &ch), kErrParam) << c.what;
    EXPECT_EQ(ch.scheme, 0u) << c.what;
  }
  // A NUL cannot come through, and huge texts and values are refused.
  AuthChallenge ch;
  EXPECT_EQ(AuthParseChallenge(std::string("WWW-Authenticate: Basic realm=\"a\0b\"", 35), &ch), kErrParam);
  EXPECT_EQ(AuthParseChallenge("WWW-Authenticate: Basic realm=\"" + std::string(9000, 'r') + "\"", &ch), kErrParam);
  EXPECT_EQ(AuthParseChallenge("WWW-Authenticate: Basic realm=\"" + std::string(2000, 'r') + "\"", &ch), kErrParam);
}

TEST_F(AuthChallengeTest, DigestLineOfTheRFCExample) {
  AuthChallenge ch;
  ASSERT_EQ(AuthParseChallenge("WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                               &ch),
            0);
  std::string line;
  AuthDigestInput in{"Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b", 1};
  ASSERT_EQ(AuthBuildDigestLine(ch, in, &line), 0);
  EXPECT_EQ(line,
            "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, nc=00000001, "
            "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");

  // Without qop (RFC 2069): response = MD5(HA1:nonce:HA2), no nc or cnonce.
  ch.qop.clear();
  ch.proxy = true;
  ASSERT_EQ(AuthBuildDigestLine(ch, in, &line), 0);
  const std::string ha1 = AuthMD5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  const std::string ha2 = AuthMD5Hex("GET:/dir/index.html");
  EXPECT_EQ(line, "Proxy-Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                  "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", response=\"" +
                      AuthMD5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2) +
                      "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");

  // MD5-sess hashes the hexadecimal HA1 with both nonces; the count is hex.
  ch.qop = "auth";
  ch.proxy = false;
  ch.algorithm = "MD5-sess";
  ch.opaque.clear();
  in.nonceCount = 0x1a;
  ASSERT_EQ(AuthBuildDigestLine(ch, in, &line), 0);
  const std::string sessHA1 = AuthMD5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:0a4f113b");
  EXPECT_NE(line.find("nc=0000001a"), std::string::npos) << line;
  EXPECT_NE(line.find("response=\"" +
                      AuthMD5Hex(sessHA1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:0000001a:0a4f113b:auth:" + ha2) +
                      "\", algorithm=MD5-sess\r\n"),
            std::string::npos)
      << line;

  // Values that would change the line are refused.
  for (const AuthDigestInput& bad : {AuthDigestInput{"a\"b", "p", "GET", "/", "0a4f113b", 1},
                                    AuthDigestInput{"a\\b", "p", "GET", "/", "0a4f113b", 1},
                                    AuthDigestInput{"a", "p\r\nX: y", "GET", "/", "0a4f113b", 1},
                                    AuthDigestInput{"a", "p", "GET", "/x\"", "0a4f113b", 1},
                                    AuthDigestInput{"a", "p", "GET\r\n", "/", "0a4f113b", 1}})
    EXPECT_EQ(AuthBuildDigestLine(ch, bad, &line), kErrParam);
}

TEST_F(AuthChallengeTest, BasicLine) {
  std::string line;
  ASSERT_EQ(AuthBuildBasicLine(false, "Aladdin", "open sesame", &line), 0);
  EXPECT_EQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  ASSERT_EQ(AuthBuildBasicLine(true, "", "", &line), 0);
  EXPECT_EQ(line, "Proxy-Authorization: Basic Og==\r\n");
  EXPECT_EQ(AuthBuildBasicLine(false, "u", std::string(256, 'p'), &line), kErrParam);
  EXPECT_EQ(AuthBuildBasicLine(false, "u\n", "p", &line), kErrParam);
}

}  // namespace

#include "core/log_redact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(LogRedact, HeadsAndUrls) {
  const Case cases[] = {
      {"basic", "Authorization: Basic dXNlcjpwYXNz\r\n", "Authorization: Basic <redacted>\r\n"},
      {"digest with folded line",
       "Authorization: Digest username=\"u\", realm=\"r\",\r\n\tresponse=\"abc\"\r\nCSeq: 2\r\n",
       "Authorization: Digest <redacted>\r\n\t<redacted>\r\nCSeq: 2\r\n"},
      {"proxy, odd case, LF only", "proxy-AUTHORIZATION:Basic Zm9vOmJhcg==\nAccept: */*\n",
       "proxy-AUTHORIZATION:Basic <redacted>\nAccept: */*\n"},
      {"bare token without scheme", "Authorization: c2VjcmV0\r\n", "Authorization: <redacted>\r\n"},
      {"cookie", "Cookie: session=abc; id=7\r\n", "Cookie: <redacted>\r\n"},
      {"set-cookie", "Set-Cookie: sid=xyz; Path=/\r\n", "Set-Cookie: <redacted>\r\n"},
      {"tunnel cookie", "x-sessioncookie: 8f2a9c\r\n", "x-sessioncookie: <redacted>\r\n"},
      {"blank before colon", "Cookie : a=b\r\n", "Cookie : <redacted>\r\n"},
      {"empty value kept", "Cookie:\r\n", "Cookie:\r\n"},
      {"similar names untouched", "Cookie2x: a\r\nX-Authorization-Hint: none\r\nWWW-Authenticate: Basic realm=\"r\"\r\n",
       "Cookie2x: a\r\nX-Authorization-Hint: none\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"},
      {"request line url", "DESCRIBE rtsp://user:pass@host:554/a.sdp RTSP/1.0\r\n",
       "DESCRIBE rtsp://user:***@host:554/a.sdp RTSP/1.0\r\n"},
      {"url in a header", "Location: http://a:b@h/x\r\n", "Location: http://a:***@h/x\r\n"},
      {"at sign in password", "rtsp://u:p@ss@host/", "rtsp://u:***@host/"},
      {"slash in password", "rtsp://u:pa/ss@host/x y", "rtsp://u:***@host/x y"},
      {"user without password", "rtsp://user@host/", "rtsp://user@host/"},
      {"port without user", "rtsp://host:554/path", "rtsp://host:554/path"},
      {"empty password", "rtsp://u:@host/", "rtsp://u:@host/"},
      {"two urls", "download url 'ftp://a:1@x/' from 'http://b:2@y/'",
       "download url 'ftp://a:***@x/' from 'http://b:***@y/'"},
      {"cut-off url", "rtsp://u:p", "rtsp://u:p"},
      {"marker only", "://", "://"},
      {"no trailing line end", "Cookie: a=b", "Cookie: <redacted>"},
      {"continuation after a plain header stays", "CSeq: 1\r\n\tcontinued\r\n", "CSeq: 1\r\n\tcontinued\r\n"},
      {"body after the head", "Cookie: a\r\n\r\nbody text\r\n", "Cookie: <redacted>\r\n\r\nbody text\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LMSRedactForLog(c.in), c.out) << c.name;
}

TEST(LogRedact, RangeIsBoundedByItsLength) {
  // The bytes sit in an exact-size block without a NUL after them, so a
  // read past the end shows up under AddressSanitizer.
  const std::string text = "Authorization: Basic abc\r\nrtsp://u:p@h";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::unique_ptr<char[]> exact(new char[cut == 0 ? 1 : cut]);
    std::memcpy(exact.get(), text.data(), cut);
    const std::string out = LMSRedactForLog(std::string_view(exact.get(), cut));
    EXPECT_EQ(out.find("abc"), std::string::npos) << cut;
    if (cut == text.size()) {
      EXPECT_EQ(out, "Authorization: Basic <redacted>\r\nrtsp://u:***@h");
    }
  }
  // A NUL inside the range is an ordinary byte.
  const std::string withNul("Cookie: a\0b\r\nX: y", 17);
  EXPECT_EQ(LMSRedactForLog(withNul), "Cookie: <redacted>\r\nX: y");
}

TEST(LogRedact, IntoABuffer) {
  const char* head = "Cookie: secret\r\n";
  char small[10];
  const size_t whole = LMSRedactForLogInto(head, std::strlen(head), small, sizeof small);
  EXPECT_EQ(whole, std::strlen("Cookie: <redacted>\r\n"));
  EXPECT_STREQ(small, "Cookie: <");
  char big[64];
  EXPECT_EQ(LMSRedactForLogInto(head, std::strlen(head), big, sizeof big), whole);
  EXPECT_STREQ(big, "Cookie: <redacted>\r\n");
  EXPECT_EQ(LMSRedactForLogInto(nullptr, 5, big, sizeof big), 0u);
  EXPECT_STREQ(big, "");
  EXPECT_EQ(LMSRedactForLogInto(head, std::strlen(head), nullptr, 0), whole);
}

}  // namespace

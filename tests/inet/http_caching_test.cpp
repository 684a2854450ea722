// NUL-terminated string helpers, the HTTP date parser and the caching
// headers of a reply.
#include "inet/http_caching.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "core/host_calls.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"
#include "tests/support/host_env.h"

namespace {

// The test framework builds a new fixture for each test, so the host environment is up before a
// body makes its first host string and goes away after it.
class HttpCaching : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

TEST_F(HttpCaching, StringHelpersCompareAndFindByTheirOwnRules) {
  // '@' and '`' lie just below 'A' and 'a', '[' and '{' just above 'Z' and 'z'. These pairs catch
  // a letter range that is one too wide at either end.
  struct Case {
    const char *a, *b;
    uint32_t flags;
    bool equal;
  } cases[] = {
      {"", "", 0, true},
      {"", "", kCStrExact, true},
      {"HTTP", "http", 0, true},
      {"HTTP", "http", kCStrExact, false},
      {"A1", "a1", 0, true},
      {"[", "{", 0, false},  // they differ by 32 like a letter and its lower case
      {"@", "`", 0, false},
      {"abc", "abcd", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CStr_BytesEqual(c.a, uint32_t(strlen(c.a)), c.b, uint32_t(strlen(c.b)), c.flags), c.equal)
        << c.a << " / " << c.b << " flags " << c.flags;
  // The exact comparison ends at a NUL both share.
  EXPECT_TRUE(CStr_BytesEqual("ab\0x", 4, "ab\0y", 4, kCStrExact));
  // Without the exact flag the length alone ends the comparison, so the x and y behind the NUL
  // make the two differ.
  EXPECT_FALSE(CStr_BytesEqual("ab\0x", 4, "ab\0y", 4, 0));
  // 0xC4 is a letter in Latin-1, but only ASCII letters count here, and lower-casing leaves the
  // byte alone.
  EXPECT_FALSE(ASCIIIsLetter(0xC4));
  EXPECT_EQ(ASCIIToLower(0xC4), 0xC4);

  const char* text = "no-cache, MAX-AGE=60";
  // The match is at offset 10 because "no-cache, " is ten characters long.
  EXPECT_EQ(CStr_FindNoCase(text, uint32_t(strlen(text)), "Max-Age", 7), text + 10);
  EXPECT_EQ(CStr_FindNoCase(text, 3, "no-cache", 8), nullptr) << "a needle longer than the haystack";
  // The hyphen in the text is not skipped, so only the case may differ.
  EXPECT_EQ(CStr_FindNoCase(text, uint32_t(strlen(text)), "maxage", 6), nullptr);

  char* s = nullptr;
  // Empty input still gives an allocated, terminated string that the caller frees.
  ASSERT_EQ(CStr_NewFromBytes("", 0, &s), 0);
  EXPECT_STREQ(s, "");
  CStr_Free(s);
  // At this length adding even one byte wraps a 32-bit size to 0. The call has to fail and leave a
  // null pointer, not a tiny block.
  EXPECT_EQ(CStr_Alloc(UINT32_MAX, &s), kErrMemFull);
  EXPECT_EQ(s, nullptr);
  PNRef ascii(HostPNStringCreateWithCString(nullptr, "text/plain", kPNStringEncodingASCII));
  ASSERT_EQ(CStr_NewFromPNString(ascii.get(), &s), 0);
  EXPECT_STREQ(s, "text/plain");
  CStr_Free(s);
  PNRef accented(HostPNStringCreateWithCString(nullptr, "caf\xC3\xA9", kPNStringEncodingUTF8));
  // The pointer starts as a bogus value, so finding null afterwards proves that the failing call
  // wrote it.
  s = reinterpret_cast<char*>(1);
  EXPECT_EQ(CStr_NewFromPNString(accented.get(), &s), -5410);
  EXPECT_EQ(s, nullptr);
}

// Seconds count from 2001-01-01 00:00:00 GMT, so earlier dates are negative. 6 Nov 1994 is 2248
// days before that, or -194227200 s; adding 08:49:37, which is 31777 s, gives -194195423.
TEST_F(HttpCaching, DatesInTheOneFixedLayout) {
  struct Case {
    const char* text;
    bool valid;
    double seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, -194195423},
      {"Mon, 01 Jan 2001 00:00:00 GMT", true, 0},
      {"Tue, 01 Jan 2001 00:00:00 GMT", false, 0},  // wrong weekday
      {"Thu, 29 Feb 2001 00:00:00 GMT", false, 0},
      {"Thu, 29 Feb 2024 00:00:00 GMT", true, 730857600},
      {"Tue, 29 Feb 2000 00:00:00 GMT", true, -26524800},
      {"Tue, 01 Jan 1901 00:00:00 GMT", true, -3155760000.0},  // the earliest
      {"Wed, 31 Dec 2098 23:59:59 GMT", true, 3092601599.0},   // the latest
      {"Thu, 01 Jan 2099 00:00:00 GMT", false, 0},
      {"Mon, 31 Dec 1900 23:59:59 GMT", false, 0},
      {"Thu, 31 Apr 2020 00:00:00 GMT", false, 0},
      {"Sun, 30 Feb 2020 00:00:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:60 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 gmt", false, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},    // 28 characters
      {"Sunday, 06-Nov-94 08:49:37 GMT", false, 0},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", false, 0},         // asctime
      {"Sun, 06 Nov 1994 08:49:37 GMTx", true, -194195423},  // a 30th character is not read
      {"Sun, 06 Nov 1994 08:49:37 GMTxy", false, 0},
      {"Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 19a4 08:49:37 GMT", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // The odd start value shows that a refused date leaves the output untouched.
    double seconds = 12345;
    EXPECT_EQ(HTTPParseDate(c.text, &seconds), c.valid ? 0 : -1) << c.text;
    EXPECT_EQ(seconds, c.valid ? c.seconds : 12345) << c.text;
  }
  // The length bounds the scan: no NUL needed within it.
  const char unterminated[29] = {'S', 'u', 'n', ',', ' ', '0', '6', ' ', 'N', 'o', 'v', ' ', '1', '9', '9',
                                 '4', ' ', '0', '8', ':', '4', '9', ':', '3', '7', ' ', 'G', 'M', 'T'};
  double seconds = 0;
  EXPECT_TRUE(HTTPDateToAbsoluteTime(unterminated, sizeof unterminated, &seconds));
  EXPECT_EQ(seconds, -194195423);
  // Twenty characters end right after "08:", so the rest of the time is out of bounds and the date
  // is refused even though the bytes are there.
  EXPECT_FALSE(HTTPDateToAbsoluteTime(unterminated, 20, &seconds));
}

TEST_F(HttpCaching, DatesAgreeWithTheCalendarOverManyInstants) {
  // strftime takes its day and month names from the locale, and the parser knows only the English
  // ones.
  std::setlocale(LC_TIME, "C");
  // The fixed seed gives the same instants on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240229);
  const time_t first = -2177452800;  // 1901-01-01
  const time_t last = 4070908799;    // 2098-12-31 23:59:59
  std::uniform_int_distribution<int64_t> instant(first, last);
  for (int i = 0; i < 20000; ++i) {
    const time_t t = time_t(instant(rng));
    struct tm parts;
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    char text[64];
    ASSERT_EQ(strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts), 29u);
    double seconds = 0;
    ASSERT_EQ(HTTPParseDate(text, &seconds), 0) << text;
    // 978307200 is the Unix time of 2001-01-01 and moves the expected value to the parser's epoch.
    ASSERT_EQ(seconds, double(timegm(&parts) - 978307200)) << text;
    // Any other weekday is refused.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // The shift is 1 to 6 days and so never comes back to the right one: Wednesday (3) with i % 6
    // = 5 gives (3 + 6) % 7 = 2, Tuesday. Three bytes are replaced without a NUL, which keeps the
    // rest of the text.
    std::memcpy(text, kDays[(parts.tm_wday + 1 + i % 6) % 7], 3);
    EXPECT_EQ(HTTPParseDate(text, &seconds), -1) << text;
  }
}

// Turns a value into text for the checks. The two markers keep an absent key and a value outside
// ASCII apart from the empty string, which is a legitimate answer here.
std::string Value(PNDictionaryRef dictionary, const char* key) {
  PNTypeRef value = HostPNDictionaryGetValue(dictionary, HostPNMakeConstantString(key));
  if (!PNIsString(value)) return "<missing>";
  char* text = nullptr;
  if (CStr_NewFromPNString(value, &text) != 0) return "<not ascii>";
  std::string out(text);
  CStr_Free(text);
  return out;
}

TEST_F(HttpCaching, CachingHeadersJoinEveryOccurrenceAndKeepSixKeys) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: video/mp4\r\nCache-Control: max-age=0\r\n"
      "Expires: Thu, 01 Dec 1994 16:00:00 GMT\r\nPragma: \xC4x\r\nPragma: no-cache\r\nAge: 30\r\n\r\n";
  HINTERNET request = LMSWin_NewReplyHeadRequest(head.data(), head.size());
  PNRef headers(HTTPCopyCachingHeaders(request));
  ASSERT_TRUE(headers);
  EXPECT_EQ(HostPNDictionaryGetCount(headers.get()), 6);
  EXPECT_EQ(Value(headers.get(), "Cache-Control"), "no-cache,max-age=0");
  EXPECT_EQ(Value(headers.get(), "Expires"), "Thu, 01 Dec 1994 16:00:00 GMT");
  EXPECT_EQ(Value(headers.get(), "Age"), "30");
  EXPECT_EQ(Value(headers.get(), "Pragma"), ",no-cache") << "the occurrence ASCII cannot carry is left out";
  // A header the reply does not have is still present in the dictionary, as an empty string.
  EXPECT_EQ(Value(headers.get(), "Last-Modified"), "");
  EXPECT_EQ(Value(headers.get(), "Date"), "");
  // A long value grows the buffer.
  const std::string big(1000, 'a');
  const std::string longHead = "HTTP/1.1 200 OK\r\nCache-Control: " + big + "\r\n\r\n";
  HINTERNET second = LMSWin_NewReplyHeadRequest(longHead.data(), longHead.size());
  PNRef text(HTTPQueryHeaderText(second, HTTP_QUERY_CACHE_CONTROL));
  EXPECT_EQ(HostPNStringGetLength(text.get()), 1000);
  InternetCloseHandle(second);

  // As the transport hands them on: property-list data that reads back.
  PNRef xml(HostPNPropertyListCreateXMLData(nullptr, headers.get()));
  ASSERT_TRUE(xml);
  PNRef back(HostPNPropertyListCreateFromData(nullptr, xml.get(), kPNPropertyListImmutable, nullptr));
  ASSERT_TRUE(back);
  EXPECT_EQ(Value(back.get(), "Cache-Control"), "no-cache,max-age=0");
  InternetCloseHandle(request);

  // A reply without any of them.
  const std::string bare = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  request = LMSWin_NewReplyHeadRequest(bare.data(), bare.size());
  PNRef empty(HTTPCopyCachingHeaders(request));
  ASSERT_TRUE(empty);
  EXPECT_EQ(HostPNDictionaryGetCount(empty.get()), 6);
  for (const char* key : {"Pragma", "Cache-Control", "Expires", "Last-Modified", "Date", "Age"})
    EXPECT_EQ(Value(empty.get(), key), "") << key;
  InternetCloseHandle(request);
}

}  // namespace

/*
 * Pins the exact results of the text, date, cookie and URL helpers, mostly with tables of input
 * and expected output. The tests call the helpers directly on literals and open no connection.
 * Text that a helper allocates goes through Taken, which copies and frees it, and most URL checks
 * go through Parse, which gathers the output buffers into one ParseResult. Dates are compared with
 * the C library and passwords make a round trip through a URL, both from fixed random seeds so
 * that a failure repeats.
 */
#include "inet/http_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "core/host_calls.h"
#include "core/memory.h"
#include "tests/support/host_env.h"

namespace {

class HttpText : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

// The call names no buffer size, so expected texts must stay under 256 bytes with their
// terminator. As with printf, each argument must have the type its directive reads: long for the l
// forms, int for the others.
std::string Formatted(const char* format, ...) {
  char out[256];
  va_list a;
  va_start(a, format);
  TextVFormat(out, format, a);
  va_end(a);
  return out;
}

// Copies the text before freeing the block. A null block becomes "<null>", so a helper that gave
// nothing shows up as a mismatch instead of a crash.
std::string Taken(char* block) {
  std::string s = block != nullptr ? block : "<null>";
  LMSDisposePtr(block);
  return s;
}

TEST_F(HttpText, FormatterDirectives) {
  EXPECT_EQ(Formatted("%x", 255), "0xff");
  // Zero keeps its 0x prefix, unlike %#x in C, which prints a bare 0.
  EXPECT_EQ(Formatted("%x", 0), "0x0");
  EXPECT_EQ(Formatted("%lx", 0x123456789aUL), "0x123456789a");
  EXPECT_EQ(Formatted("%d", -7), "-7");
  // INT32_MIN has no positive counterpart in 32 bits, so a formatter that simply negated an int
  // would overflow here.
  EXPECT_EQ(Formatted("%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(Formatted("%u|%lu", 4294967295u, 18446744073709551615UL), "4294967295|18446744073709551615");
  EXPECT_EQ(Formatted("%ld", -5000000000L), "-5000000000");
  EXPECT_EQ(Formatted("%.*s", 3, "abcdef"), "abc");
  // The character argument is 65 + 256 = 321; only its low byte, 65, is printed.
  EXPECT_EQ(Formatted("[%c%s%%]", 'A' + 256, "bc"), "[Abc%]");
  // An unknown letter right after the percent sign is dropped and the sign stays. With a length or
  // a precision in front, as in the next two lines, the whole directive is copied out as it
  // stands.
  EXPECT_EQ(Formatted("%q"), "%");
  EXPECT_EQ(Formatted("%.5s"), "%.5s");
  EXPECT_EQ(Formatted("%lq"), "%lq");
  // A format that ends inside a directive is copied out up to its terminator, which must not be
  // stepped over.
  EXPECT_EQ(Formatted("ab%"), "ab%");
  EXPECT_EQ(Formatted("ab%."), "ab%.");
  EXPECT_EQ(Formatted("ab%l"), "ab%l");
  EXPECT_EQ(Formatted(""), "");

  // The bounded form stops at its capacity and says so.
  char small[8];
  // Seven digits and the terminator fill the eight bytes exactly, which still counts as fitting.
  EXPECT_TRUE(TextFormatBounded(small, sizeof small, "%d", 1234567));
  EXPECT_STREQ(small, "1234567");
  // The full text, abcdef-99, has nine characters. The first seven are kept, terminated, and the
  // result is false.
  EXPECT_FALSE(TextFormatBounded(small, sizeof small, "%s-%d", "abcdef", 99));
  EXPECT_STREQ(small, "abcdef-");
  // One byte has room for the terminator alone. The 'x' put there first proves that it was
  // written.
  char one[1] = {'x'};
  EXPECT_FALSE(TextFormatBounded(one, 1, "%s", "a"));
  EXPECT_EQ(one[0], '\0');
}

TEST_F(HttpText, Base64AndDecimal) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"user:pa ss", "dXNlcjpwYSBzcw=="}};
  for (const auto& c : cases) {
    char out[64];
    // The fill leaves no zero byte in the buffer, so the comparison holds only if the encoder
    // writes its own terminator, for the empty input too.
    std::memset(out, 'x', sizeof out);
    TextBase64Encode(c.in, uint32_t(std::strlen(c.in)), out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char text[8] = "n=";
  EXPECT_TRUE(TextAppendDecimal(text, -42, sizeof text));
  EXPECT_STREQ(text, "n=-42");
  // The third argument is the size of the whole buffer, not the room left. Adding 123 would need
  // eight characters and a terminator, nine bytes in all, so the append is refused and the text
  // stays as it was.
  EXPECT_FALSE(TextAppendDecimal(text, 123, sizeof text));
  EXPECT_STREQ(text, "n=-42");
}

TEST_F(HttpText, DigitReadersSaturate) {
  const char* after = nullptr;
  // The number is 2^32 + 200. A reader that wrapped at 32 bits would take it for status 200; this
  // one must stop at UINT32_MAX.
  const std::string status = "HTTP/1.1 4294967496 OK";
  // Offset 8 is the space after HTTP/1.1, so the reader skips to the first digit. It still
  // consumes all the digits after saturating, which leaves the after pointer on the space before
  // OK.
  EXPECT_EQ(TextParseDecimal(status.data() + 8, status.data() + status.size(), &after), UINT32_MAX);
  EXPECT_EQ(*after, ' ');
  const std::string none = "abc";
  EXPECT_EQ(TextParseDecimal(none.data(), none.data() + 3, &after), 0u);
  // With no digit in the range, the search has run to its end and the value is 0. Only the text,
  // not the result, tells this from a real zero.
  EXPECT_EQ(after, none.data() + 3);
  // The end pointer bounds the read.
  EXPECT_EQ(TextParseDecimal(status.data() + 9, status.data() + 12, nullptr), 429u);

  int16_t i = 0;
  // The index is both input and output: 12 sits at 2 and 3, so it comes back as 4 and the next
  // call goes on to find 34. Once the numbers are used up, the result is 0.
  EXPECT_EQ(TextParseDecimalAt("x 12 y 34", &i), 12u);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(TextParseDecimalAt("x 12 y 34", &i), 34u);
  EXPECT_EQ(TextParseDecimalAt("x 12 y 34", &i), 0u);
  EXPECT_EQ(TextParseDecimalAt("99999999999", nullptr), UINT32_MAX);
  i = 0;
  EXPECT_EQ(TextParseHexAt("-- fF10 z", &i), 0xff10u);
  EXPECT_EQ(TextParseHexAt("ffffffffffff", nullptr), UINT32_MAX);
  // The 16-bit index stops at 32767 instead of turning negative.
  std::string longText(40000, ' ');
  // The digit sits at position 40000, which a 16-bit index cannot reach, so the reader gives 0
  // though a number follows.
  longText += "5";
  i = 0;
  EXPECT_EQ(TextParseDecimalAt(longText.c_str(), &i), 0u);
  EXPECT_EQ(i, 32767);
}

TEST_F(HttpText, ComparisonAndSearch) {
  EXPECT_EQ(TextCompareNoCase("Hello", "hELLO"), 0);
  EXPECT_LT(TextCompareNoCase("abc", "abd"), 0);
  EXPECT_GT(TextCompareNoCase("abcd", "abc"), 0);
  EXPECT_EQ(TextCompareNoCaseN("abcX", "ABCy", 3), 0);
  // Both strings end before the count of 10 is used up; the comparison must stop at the
  // terminators.
  EXPECT_EQ(TextCompareNoCaseN("ab", "AB", 10), 0);
  EXPECT_EQ(TextCompareNoCaseN("a", "b", 0), 0);
  // The prefix comes first and the text second; the last argument asks for a case-sensitive match.
  EXPECT_TRUE(TextHasPrefix("Digest", "digest realm", false));
  EXPECT_FALSE(TextHasPrefix("Digest", "digest realm", true));
  EXPECT_FALSE(TextHasPrefix("longer", "long", false));
  EXPECT_TRUE(TextHasSuffix(".SDP", "movie.sdp", false));
  EXPECT_FALSE(TextHasSuffix("movie.sdp!", "movie.sdp", false));
  // The limit comes before the text, the reverse of strnlen.
  EXPECT_EQ(TextStrnLen(3, "abcdef"), 3u);
  EXPECT_EQ(TextStrnLen(0, "abc"), 0u);
  EXPECT_EQ(TextCountChar("a,b,,c", ','), 3u);
  const char* text = "Content-Type: multipart";
  EXPECT_EQ(TextFindNoCase(text, "TYPE"), text + 8);
  EXPECT_EQ(TextFindNoCase(text, "zz"), nullptr);

  // Expected results are byte positions, with -1 for no match. In "concatenate cat" the plain
  // search finds 3, inside the first word, while the whole-word search must pass over it and find
  // 12. An empty pattern matches at once.
  struct {
    const char* pattern;
    const char* text;
    bool caseSensitive, wholeWord;
    int32_t found;
  } cases[] = {
      {"cat", "concatenate cat", false, false, 3},
      {"cat", "concatenate cat", false, true, 12},
      {"CAT", "concatenate cat", true, false, -1},
      {"aab", "aaab", true, false, 1},  // the restart after a partial match
      {"ab", "abc ab", false, true, 4},
      {"ab", "xab", false, true, -1},
      {"", "abc", false, false, 0},
      {"abc", "", false, false, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextSearchCString(c.pattern, c.text, c.caseSensitive, c.wholeWord), c.found) << c.pattern << " in " << c.text;
  // The search starts at 2, so the b at position 1 is passed over. The result 3 counts from the
  // start of the text, not from where the search began.
  EXPECT_EQ(TextSearch("b", "abcb", 2, 4, true, false), 3);
  // An empty pattern gives back the start it was handed, even one beyond the three characters of
  // the text.
  EXPECT_EQ(TextSearch("", "abc", 5, 2, true, false), 5);
}

TEST_F(HttpText, QuotedStringsAndAttributes) {
  auto unquote = [](const char* text) {
    char* out = nullptr;
    EXPECT_EQ(HTTPUnquoteCopy(text, false, 0, &out), kErrNone);
    return Taken(out);
  };
  // Inside quotes, two quotes in a row stand for one, and a single one ends the string, so what
  // follows it is ignored.
  EXPECT_EQ(unquote("\"a\"\"b\""), "a\"b");
  EXPECT_EQ(unquote("\"abc\" rest"), "abc");
  EXPECT_EQ(unquote("plain"), "plain");
  // The length is counted after unquoting: a, one quote and b make 3. It has to agree with what
  // HTTPUnquoteCopy yields for the same text.
  EXPECT_EQ(HTTPUnquotedLength("\"a\"\"b\" x"), 3u);
  EXPECT_EQ(HTTPUnquotedLength("plain"), 5u);
  char* out = nullptr;
  EXPECT_EQ(HTTPUnquoteCopy(nullptr, false, 0, &out), kErrParam);
  EXPECT_EQ(HTTPUnquoteCopy("\"xy\"zz", true, 3, &out), kErrNone);
  EXPECT_EQ(Taken(out), "xy");

  auto scan = [](const std::string& s) {
    const char* a = nullptr;
    const char* b = nullptr;
    if (!HTTPScanQuotedOrToken(s.data(), s.data() + s.size(), &a, &b, false)) return std::string("<none>");
    return std::string(a, b);
  };
  // Leading spaces are skipped, but the span keeps its outer quotes and the doubled pair inside.
  // Unquoting is a separate step.
  EXPECT_EQ(scan("  \"a\"\"b\", x"), "\"a\"\"b\"");
  EXPECT_EQ(scan("\"a\x01\""), "<none>") << "a control byte";
  EXPECT_EQ(scan("\"unclosed"), "<none>");
  EXPECT_EQ(scan("\"\""), "\"\"");
  // A slash is no token character, so the token ends before it.
  EXPECT_EQ(scan("tok/en"), "tok");
  EXPECT_EQ(scan("\"a\\\"b\""), "\"a\\\"") << "a backslash is an ordinary byte";

  // The path value may hold slashes while the same unquoted value under another name is refused,
  // and the expires value keeps its comma and spaces. An attribute without a value passes only
  // when bare is set.
  struct {
    const char* text;
    bool bare;
    bool ok;
    const char* name;
    const char* value;
  } cases[] = {
      {"expires=Wed, 09-Jun-2021 10:18:14 GMT; path=/", false, true, "expires", "Wed, 09-Jun-2021 10:18:14 GMT"},
      {"path=/a/b", false, true, "path", "/a/b"},
      {"other=/a/b", false, false, "other", ""},
      {"secure", false, false, "secure", ""},
      {"secure", true, true, "secure", nullptr},
      {" realm = \"Media\" ,", false, true, "realm", "\"Media\""},
  };
  for (const auto& c : cases) {
    const std::string s = c.text;
    const char *ns = nullptr, *ne = nullptr, *vs = nullptr, *ve = nullptr;
    ASSERT_EQ(CookieScanAttribute(s.data(), s.data() + s.size(), &ns, &ne, &vs, &ve, c.bare), c.ok) << c.text;
    // A refused row is checked for its result alone; its name and value columns are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(std::string(ns, ne), c.name);
    if (c.value != nullptr) {
      EXPECT_EQ(std::string(vs, ve), c.value) << c.text;
    } else {
      // A bare attribute has no value start, but its value end equals the end of the name, so a
      // caller can go on scanning from there.
      EXPECT_EQ(vs, nullptr);
      EXPECT_EQ(ve, ne);
    }
  }
}

TEST_F(HttpText, ParametersWordsAndTrimming) {
  char value[kHTTPParameterValueSize];
  const std::string multipart = "multipart/byteranges; boundary=\"abc def\"";
  ASSERT_TRUE(HTTPFindParameter(multipart.data(), multipart.data() + multipart.size(), "boundary", ";", value));
  EXPECT_STREQ(value, "abc def");
  const std::string plain = "a=1; boundary=xyz;q";
  ASSERT_TRUE(HTTPFindParameter(plain.data(), plain.data() + plain.size(), "BOUNDARY", ";", value));
  EXPECT_STREQ(value, "xyz");
  EXPECT_FALSE(HTTPFindParameter(plain.data(), plain.data() + plain.size(), "missing", ";", value));
  const std::string longValue = "b=" + std::string(300, 'v');
  // The value has 300 characters and comes back cut to 99, still reported as found. A null
  // separator list is accepted.
  ASSERT_TRUE(HTTPFindParameter(longValue.data(), longValue.data() + longValue.size(), "b", nullptr, value));
  EXPECT_EQ(std::strlen(value), 99u);
  const std::string bareName = "x; flag";
  ASSERT_TRUE(HTTPFindParameter(bareName.data(), bareName.data() + bareName.size(), "flag", ";", value));
  // A name without an equals sign counts as found, with an empty value.
  EXPECT_STREQ(value, "");

  const std::string words = "--ab1 " + std::string(100, 'w');
  const char* cursor = words.data();
  char word[kTextWordSize];
  TextNextWord(&cursor, words.data() + words.size(), word);
  // The leading dashes are skipped, not returned as a word.
  EXPECT_STREQ(word, "ab1");
  TextNextWord(&cursor, words.data() + words.size(), word);
  // A word too long for the buffer is split, not lost: 79 characters now and the other 21 from the
  // next call, together the 100 written above.
  EXPECT_EQ(std::strlen(word), 79u);
  TextNextWord(&cursor, words.data() + words.size(), word);
  EXPECT_EQ(std::strlen(word), 21u);
  TextNextWord(&cursor, words.data() + words.size(), word);
  // At the end the word is empty and the cursor stays at the end, which is how a loop over words
  // can tell that it is done.
  EXPECT_STREQ(word, "");
  EXPECT_EQ(cursor, words.data() + words.size());

  // The size column counts the bytes behind the terminator too. In the first row 12 bytes become
  // 8: three of text, the terminator, and the four of "tail". The explicit lengths are needed
  // because the literals hold a zero byte.
  struct {
    std::string bytes;  // the handle's bytes, terminator included
    std::string text;
    size_t size;
  } cases[] = {
      {std::string("  x y \t\0tail", 12), "x y", 8},
      {std::string(" \t \0", 4), "", 1},
      {std::string("none\0", 5), "none", 5},
  };
  for (const auto& c : cases) {
    Handle h = HostHandleFromBytes(c.bytes.data(), c.bytes.size());
    Handle trimmed = nullptr;
    ASSERT_EQ(TextTrimHandle(&trimmed, h), kErrNone);
    EXPECT_STREQ(*trimmed, c.text.c_str());
    EXPECT_EQ(HostHandleSize(trimmed), c.size);
    // The trimmed text comes in a handle of its own, so both are freed.
    HostFreeHandle(trimmed);
    HostFreeHandle(h);
  }
  // The bytes after the terminator follow it.
  Handle h = HostHandleFromBytes(" ab\0tail", 8);
  Handle trimmed = nullptr;
  ASSERT_EQ(TextTrimHandle(&trimmed, h), kErrNone);
  // Compares seven bytes by length, since a C string comparison would stop at the terminator and
  // miss "tail".
  EXPECT_EQ(std::string(*trimmed, 7), std::string("ab\0tail", 7));
  HostFreeHandle(trimmed);
  HostFreeHandle(h);
  Handle unterminated = HostHandleFromBytes("abc", 3);
  EXPECT_EQ(TextTrimHandle(&trimmed, unterminated), kErrTextNotTerminated);
  // The variable still held the handle freed above, so null here shows that a failing call clears
  // its output.
  EXPECT_EQ(trimmed, nullptr);
  HostFreeHandle(unterminated);
  EXPECT_EQ(TextTrimHandle(&trimmed, nullptr), kErrTextNotTerminated);
}

// Seconds since 1904 of a UTC time, from the C library (the oracle).
uint32_t Reference(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // 2082844800 is the number of seconds from 1904 to 1970: 66 years with 17 leap days are 24107
  // days of 86400 seconds.
  return uint32_t(int64_t(timegm(&t)) + 2082844800);
}

TEST_F(HttpText, DatesInThreeForms) {
  const uint32_t expected = Reference(1994, 11, 6, 8, 49, 37);
  // A zone is taken off to reach GMT: EST lies five hours behind, so five hours are added, and
  // +0100 subtracts one. Two-digit years turn at 40: 39 means 2039 and 40 means 1940. An unknown
  // month counts as January, and the weekday is not checked against the date. Unusable dates and
  // those before 1904 give 0, those too late UINT32_MAX.
  struct {
    const char* text;
    uint32_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", expected},
      {"Sunday, 06-Nov-94 08:49:37 GMT", expected},
      {"Sun Nov  6 08:49:37 1994", expected},
      {"Sun, 06 Nov 1994 08:49:37 EST", expected + 5 * 3600},
      {"Sun, 06 Nov 1994 08:49:37 -0530", expected + 5 * 3600 + 1800},
      {"Sun, 06 Nov 1994 08:49:37 +0100", expected - 3600},
      {"Sun, 06 Nov 1994 08:49:37", expected},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", Reference(1994, 1, 6, 8, 49, 37)},
      {"Thu, 01-Jan-39 00:00:00 GMT", Reference(2039, 1, 1, 0, 0, 0)},
      {"Sun, 01-Jan-40 00:00:00 GMT", Reference(1940, 1, 1, 0, 0, 0)},
      // Sound forms: two-digit years in the RFC 1123 form, fields out of
      // range, and dates outside the epoch's 32 bits.
      {"Sun, 06 Nov 94 08:49:37 GMT", expected},
      {"Sun, 99 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 77:49:37 GMT", 0},
      {"Fri, 30 Feb 2004 00:00:00 GMT", 0},
      {"Mon, 01 Jan 1900 00:00:00 GMT", 0},
      {"Mon, 01 Jan 2100 00:00:00 GMT", UINT32_MAX},
      {"garbage", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPDateParse(c.text), c.seconds) << c.text;

  // The fixed form has 29 characters; the thirtieth byte is for the terminator.
  char text[30];
  HTTPDateFormat(expected, text);
  EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
  HTTPDateFormat(0, text);
  EXPECT_STREQ(text, "Fri, 01 Jan 1904 00:00:00 GMT");

  // Formatting and parsing agree with the C library over the epoch.
  std::mt19937 rng(7);
  for (int k = 0; k < 2000; ++k) {
    const uint32_t s = uint32_t(rng());
    HTTPDateFormat(s, text);
    ASSERT_EQ(HTTPDateParse(text), s) << text;
    // The subtraction is done in 64 bits because times before 1970 come out negative: 0 becomes
    // -2082844800.
    const int64_t unix = int64_t(s) - 2082844800;
    const std::time_t t = std::time_t(unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char reference[64];
    std::strftime(reference, sizeof reference, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_STREQ(text, reference);
  }
  uint32_t now = 0;
  TextGetGMTSeconds(&now);
  // The two clocks are read one after the other, so a few seconds of difference are allowed.
  EXPECT_NEAR(double(now), double(int64_t(std::time(nullptr)) + 2082844800), 5.0);
}

// Holds copies, so a result outlives the buffers in Parse.
struct ParseResult {
  bool ok = false;
  uint16_t kind = kURLAnyKind;
  std::string host, user, password, path, file;
  uint16_t port = 0;
  bool noPassword = false;
};

ParseResult Parse(const char* url, bool withFile = true, uint16_t kind = kURLAnyKind) {
  ParseResult r;
  // The kind goes in as the one wanted and comes back as the one found; kURLAnyKind accepts
  // whichever the URL names.
  r.kind = kind;
  char host[64], user[64], password[64], path[128], file[64];
  r.ok = URLParse(url, &r.kind, host, sizeof host, &r.port, user, sizeof user, password, sizeof password, path,
                  sizeof path, withFile ? file : nullptr, sizeof file, &r.noPassword);
  // The buffers start uninitialised, so they are read only after a success.
  if (r.ok) {
    r.host = host;
    r.user = user;
    r.password = password;
    r.path = path;
    r.file = withFile ? file : "";
  }
  return r;
}

TEST_F(HttpText, URLParseTable) {
  // HTTP and RTSP paths keep their leading slash, query and escapes; an ftp path loses the slash
  // and gives up its file name, and the ;type=i part is dropped. User, password and file name come
  // back decoded. The last @ ends the user part, so a@b@host is user a@b. An empty password after
  // a colon counts as none.
  struct {
    const char* url;
    int16_t kind;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    const char* path;
    const char* file;
    bool noPassword;
  } cases[] = {
      {"http://user:pw@host:8080/a/b.html?x=1;y", kURLKindHTTP, "host", 8080, "user", "pw", "/a/b.html?x=1;y",
       "b.html", false},
      {"ftp://host/dir/f%20x;type=i", kURLKindFTP, "host", 21, "", "", "dir/", "f x", false},
      {"http://host", kURLKindHTTP, "host", 80, "", "", "/", "", false},
      {"ftp://bob@host:2121/x", kURLKindFTP, "host", 2121, "bob", "", "", "x", true},
      {"RTSP://a%40b:p%3Aw@h/p%20q", kURLKindRTSP, "h", 554, "a@b", "p:w", "/p%20q", "p q", false},
      {"https://u:@h/", kURLKindHTTPS, "h", 443, "u", "", "/", "", true},
      {"http://a@b@host/x", kURLKindHTTP, "host", 80, "a@b", "", "/x", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ParseResult r = Parse(c.url);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.kind, uint16_t(c.kind));
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.noPassword, c.noPassword);
  }
  // The port 4295032831 is 2^32 + 65535 and would pass for 65535 if it wrapped. 65536 is the first
  // value over the range, and 0 is refused as well.
  const char* refused[] = {
      "http://host:0/", "http://host:65536/", "http://host:4295032831/", "http://host:80x/", "http://:80/",
      "http:/host/", "gopher://host/", "nothing",
      // A host that decodes to a byte that changes what it names.
      "http://evil%00.good/", "http://h%0d%0aX:%20/", "http://a%2fb/", "http://a%40b/", "http://a b/",
  };
  for (const char* url : refused) EXPECT_FALSE(Parse(url).ok) << url;
  // Without a file-name buffer an ftp path keeps its file name.
  EXPECT_EQ(Parse("ftp://h/dir/f.txt", false).path, "dir/f.txt");
  // A kind asked for must match; buffers too small fail.
  EXPECT_FALSE(Parse("http://h/", true, kURLKindFTP).ok);
  EXPECT_TRUE(Parse("http://h/", true, kURLKindHTTP).ok);
  char tiny[4];
  // The host needs nine bytes with its terminator and gets four. The null outputs are parts the
  // caller does not ask for.
  EXPECT_FALSE(URLParse("http://hostname/", nullptr, tiny, sizeof tiny, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                        nullptr, 0, nullptr));
  EXPECT_TRUE(URLParse("http://:80/", nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                       nullptr))
      << "an empty host fails only when the host is asked for";
  // URLHasScheme is content with one slash after the colon, whereas URLParse refuses "http:/host/"
  // above.
  EXPECT_FALSE(URLHasScheme("http:"));
  EXPECT_TRUE(URLHasScheme("http:/"));
  EXPECT_EQ(URLGetSchemeKind("HTTPS://x"), kURLKindHTTPS);
  EXPECT_EQ(URLGetSchemeKind("mailto:x"), kURLKindOther);
  EXPECT_EQ(URLGetSchemeKind("no scheme"), kURLKindNone);
}

TEST_F(HttpText, URLBuildResolveAndPassword) {
  auto build = [](const char* user, int16_t kind, const char* password, const char* host, uint16_t port,
                  const char* path) {
    char* out = nullptr;
    if (!URLBuildFromParts(user, kind, password, host, port, path, &out)) return std::string("<fail>");
    return Taken(out);
  };
  // The user Anonymous is left out of an ftp URL together with the password, and a port equal to
  // the default of its scheme is left out as well.
  EXPECT_EQ(build("Anonymous", kURLKindFTP, "x", "h", 21, "/f"), "ftp://h/f");
  EXPECT_EQ(build("", kURLKindHTTP, "", "h", 80, "/a b"), "http://h/a%20b");
  EXPECT_EQ(build("a b", kURLKindHTTP, "p", "h", 8080, "/x#frag"), "http://a%20b:p@h:8080/x#frag");
  // The password's own percent sign is escaped too, so c%41 becomes c%2541 and does not decode to
  // cA. The # in the path is escaped for RTSP, while the HTTP line above keeps it as a fragment
  // mark.
  EXPECT_EQ(build("u", kURLKindRTSP, "a/b@c%41:d", "h", 554, "/x#y"), "rtsp://u:a%2Fb%40c%2541%3Ad@h/x%23y");
  EXPECT_EQ(build("u", 7, "", "h", 1, "/"), "<fail>");

  auto resolve = [](const char* base, const char* reference) {
    char* out = nullptr;
    if (!URLResolve(base, reference, &out)) return std::string("<fail>");
    return Taken(out);
  };
  // The last segment of the base goes first, leaving /a/b/, and then ../ removes b.
  EXPECT_EQ(resolve("http://h/a/b/c.html", "../d.html"), "http://h/a/d.html");
  EXPECT_EQ(resolve("http://h/a/b/c.html", "./e"), "http://h/a/b/e");
  EXPECT_EQ(resolve("http://h/a/b/c.html", "/x"), "http://h/x");
  EXPECT_EQ(resolve("http://h/a/b/c.html", "rtsp://o/p"), "rtsp://o/p");
  EXPECT_EQ(resolve("ftp://h/file", "other"), "ftp://h/other");
  EXPECT_EQ(resolve("http://h/a", "../../x"), "http://h/../../x") << "a ../ above the root stays";
  // A relative reference keeps the user, password and port of the base.
  EXPECT_EQ(resolve("http://u:p@h:81/a/b", "c"), "http://u:p@h:81/a/c");
  EXPECT_EQ(resolve("mailto:x", "c"), "<fail>");

  // Any password survives a round trip through the URL.
  std::mt19937 rng(11);
  for (int k = 0; k < 300; ++k) {
    std::string password;
    const size_t n = 1 + rng() % 20;
    // Gives the printable ASCII range, 32 to 126, which includes the characters that divide a URL:
    // colon, slash, @ and %.
    for (size_t i = 0; i < n; ++i) password.push_back(char(32 + rng() % 95));
    // A literal %41 would turn into A if the password were decoded twice or not escaped.
    if (k % 7 == 0) password += "%41";
    char* url = nullptr;
    ASSERT_TRUE(URLSetFTPPassword("ftp://bob@host:2121/dir/f.bin", password.c_str(), &url));
    const ParseResult r = Parse(url, false);
    // Parse has copied what it needs, so the URL is freed before an assertion can leave the test.
    LMSDisposePtr(url);
    ASSERT_TRUE(r.ok) << password;
    EXPECT_EQ(r.host, "host");
    EXPECT_EQ(r.port, 2121);
    EXPECT_EQ(r.user, "bob");
    EXPECT_EQ(r.password, password);
    EXPECT_EQ(r.path, "dir/f.bin");
  }
  char* url = nullptr;
  EXPECT_FALSE(URLSetFTPPassword("http://h/x", "p", &url));
  EXPECT_EQ(url, nullptr);

  // Decoding happens in place. An escape without two hex digits, such as %zz or the cut-off %4,
  // stays as it is.
  char text[] = "a%20b%zz%4";
  URLPercentDecode(text);
  EXPECT_STREQ(text, "a b%zz%4");
}

TEST_F(HttpText, ClassesAndCasing) {
  EXPECT_TRUE(HTTPIsTokenChar('a'));
  EXPECT_FALSE(HTTPIsTokenChar('/'));
  EXPECT_FALSE(HTTPIsTokenChar('"'));
  EXPECT_FALSE(HTTPIsTokenChar(127));
  // A byte above ASCII counts as text, but TextToUpper below leaves it alone: only ASCII letters
  // are expected to change case.
  EXPECT_TRUE(HTTPIsTextChar(0xE9));
  EXPECT_FALSE(HTTPIsTextChar(1));
  EXPECT_TRUE(HTTPIsDateChar(','));
  EXPECT_FALSE(HTTPIsDateChar(';'));
  EXPECT_EQ(TextToUpper(0xE9), 0xE9);
  EXPECT_EQ(TextToLower('Q'), 'q');
  EXPECT_EQ(TextHexDigit(11), 'b');
  EXPECT_EQ(TextHexDigitValue('F'), 15);
  // A character that is no hex digit gives 0, the same as '0', so a caller has to check the
  // character first.
  EXPECT_EQ(TextHexDigitValue('g'), 0);
  EXPECT_EQ(URLDefaultPort(kURLKindRTSP), 554);
  EXPECT_STREQ(URLSchemeText(kURLKindHTTPS), "https");
  EXPECT_EQ(URLSchemeText(0), nullptr);
}

}  // namespace

// The cookie jar through its component: the RFC 6265 rules as one table of
// set-then-send cases, the stored jar across processes, damaged jars,
// limits, and a round trip through nginx with the HTTP get client.
#include "inet/cookie.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/library.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "inet/cookie_rules.h"
#include "inet/http_get.h"
#include "tests/inet/inet_test_support.h"
#include "tests/peers/http_peer.h"

namespace {

using inettest::DispatchMessages;

// Works on two jars: the process jar, a container kept under a keyed value, and the stored jar, a
// preference. Set and Get each open and close their own component instance, so whatever one call
// leaves for the next has to be in a jar and not in the instance.
class CookieTest : public inettest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ResetJars();
  }
  void TearDown() override { ResetJars(); }
  // A new process: no session cookies, the stored jar as it is.
  static void ForgetProcessJar() {
    // The keyed value holds the container's pointer as an integer. It is set back to 0 after the
    // disposal, because the next cookie call would otherwise find a pointer to a container that is
    // gone.
    uintptr_t jar = 0;
    if (LMSGetKeyedValue(kCookieProcessJarKey, &jar) == kErrNone && jar) {
      HostDisposeAtomContainer(reinterpret_cast<HostAtomContainer>(jar));
      LMSSetKeyedValue(kCookieProcessJarKey, 0);
    }
  }
  static void ResetJars() {
    ForgetProcessJar();
    // This clears the accept preference along with the stored jar, so a test that refuses cookies
    // does not affect the next one.
    lmstest::Host().ClearPreferences();
  }
  // Returns the component's result, which is 0 for refused cookies too in the tests here. Only a
  // later Get shows whether a cookie was kept.
  static ComponentResult Set(const std::string& url, const std::string& header) {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kCookieComponentType, kCookieComponentSubType, &ci), 0);
    Handle h = HostHandleFromBytes(header.data(), header.size());
    const ComponentResult r = CookieHSetCookie(ci, url.c_str(), kCookieKindHTTP, h);
    LMSDisposeHandle(h);
    HostCloseComponent(ci);
    return r;
  }
  // Returns the whole header line as the component wrote it, with its name and CRLF, or an empty
  // string when no cookie matches. Having nothing to send is expected to give 0, not an error.
  static std::string Get(const std::string& url) {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kCookieComponentType, kCookieComponentSubType, &ci), 0);
    Handle h = LMSNewHandle(3, 0, nullptr);
    EXPECT_EQ(CookieHGetCookie(ci, url.c_str(), kCookieKindHTTP, h), 0);
    std::string out(*h, HostHandleSize(h));
    LMSDisposeHandle(h);
    HostCloseComponent(ci);
    return out;
  }
  std::string StoredJarPath() const { return root() + "/prefs/clst.pref"; }
};

// With no cookies there must be no header line at all, so the result is empty rather than a bare
// "Cookie: ".
std::string Line(const std::string& cookies) { return cookies.empty() ? "" : "Cookie: " + cookies + "\r\n"; }

// Some rows pin behaviour that RFC 6265 does not have: a cookie set on port 8080 is not sent to
// 9090 or 80, version 1 cookies go out with $Version, $Path and $Domain, and a comma starts
// another cookie in the same header. A change that follows the RFC to the letter would break them.
TEST_F(CookieTest, TheRulesOfWhatIsKeptAndWhereItIsSent) {
  // The pair is 4101 bytes long, 4 for "big=" and 4097 for the value. The cookie in the header
  // after it must still be kept.
  const std::string longPair = "big=" + std::string(4097, 'v');
  struct Row {
    const char* name;
    std::string from;
    // Headers are set in this order, each in a call of its own, so a later one can replace or
    // remove what an earlier one stored.
    std::vector<std::string> headers;
    // Each URL shows one side of a rule. A cookie from /dir/page gets the default path /dir, which
    // covers /dir and /dir/x but not /directory, as the match has to end at a slash or at the end
    // of the path.
    std::vector<std::pair<std::string, std::string>> sent;  // URL, Cookie pairs ("" none)
  } rows[] = {
      {"host only, default path",
       "http://www.example.com/dir/page",
       {"Set-Cookie: a=1"},
       {{"http://www.example.com/dir/x", "a=1"},
        {"http://www.example.com/dir", "a=1"},
        {"http://www.example.com/directory", ""},
        {"http://www.example.com/other", ""},
        {"http://a.www.example.com/dir/x", ""},
        {"http://WWW.EXAMPLE.COM/dir/x?q=1", "a=1"}}},
      {"a domain with or without its dot",
       "http://www.example.com/",
       {"Set-Cookie: a=1; Domain=.example.com; Path=/", "Set-Cookie: b=2; Domain=example.com; Path=/"},
       {{"http://a.example.com/", "a=1; b=2"}, {"http://example.com/", "a=1; b=2"}, {"http://example.org/", ""},
        {"http://badexample.com/", ""}}},
      {"public suffixes are no domains",
       "http://www.bank.co.uk/",
       {"Set-Cookie: a=1; Domain=.co.uk; Version=1", "Set-Cookie: b=2; Domain=.uk", "Set-Cookie: c=3; Domain=com"},
       {{"http://www.bank.co.uk/", ""}, {"http://other.co.uk/", ""}}},
      {"a shared hosting suffix",
       "http://mine.github.io/",
       {"Set-Cookie: a=1; Domain=github.io"},
       {{"http://mine.github.io/", ""}, {"http://yours.github.io/", ""}}},
      {"another host's domain",
       "http://www.example.com/",
       {"Set-Cookie: a=1; Domain=example.org"},
       {{"http://www.example.com/", ""}, {"http://example.org/", ""}}},
      {"a port that counts",
       "http://h.example.com:8080/",
       {"Set-Cookie: a=1"},
       {{"http://h.example.com:8080/x", "a=1"}, {"http://h.example.com:9090/x", ""}, {"http://h.example.com/x", ""}}},
      {"an IP address is a host only",
       "http://127.0.0.1/",
       {"Set-Cookie: a=1; Domain=.0.0.1", "Set-Cookie: b=2; Domain=127.0.0.1"},
       {{"http://127.0.0.1/", "b=2"}, {"http://10.0.0.1/", ""}}},
      {"a trailing dot and a host in mixed case",
       "http://WWW.Example.COM/",
       {"Set-Cookie: a=1; Domain=Example.COM.; Path=/"},
       {{"http://a.example.com/", "a=1"}}},
      {"longest path first",
       "http://h.example.com/a/b/c/d",
       {"Set-Cookie: short=1; Path=/a", "Set-Cookie: long=2; Path=/a/b/c"},
       {{"http://h.example.com/a/b/c/x", "long=2; short=1"}, {"http://h.example.com/ab", ""}}},
      {"version 1 alone",
       "http://h.example.com/",
       {"Set-Cookie: a=1; Version=1; Path=/"},
       {{"http://h.example.com/", "$Version=1; a=1; $Path=/; $Domain=h.example.com"}}},
      {"version 1 beside version 0",
       "http://h.example.com/",
       {"Set-Cookie: a=1; Version=1; Path=/", "Set-Cookie: b=2; Path=/"},
       {{"http://h.example.com/", "a=1; b=2"}}},
      {"secure only over https",
       "https://h.example.com/",
       {"Set-Cookie: s=1; Secure; Path=/"},
       {{"https://h.example.com/", "s=1"}, {"http://h.example.com/", ""}}},
      {"a plain page sets no secure cookie",
       "http://h.example.com/",
       {"Set-Cookie: s=1; Secure; Path=/"},
       {{"https://h.example.com/", ""}}},
      {"Max-Age 0 and a past date remove",
       "http://h.example.com/",
       {"Set-Cookie: a=1; Path=/", "Set-Cookie: b=2; Path=/; Max-Age=3600", "Set-Cookie: a=gone; Path=/; Max-Age=0",
        "Set-Cookie: b=x; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
       {{"http://h.example.com/", ""}}},
      {"a Max-Age past any date keeps the cookie",
       "http://h.example.com/",
       {"Set-Cookie: a=1; Path=/; Max-Age=513015666666666666666666", "Set-Cookie: b=2; Path=/; Max-Age=9223372036854775807"},
       {{"http://h.example.com/", "a=1; b=2"}}},
      {"a new value replaces the old one",
       "http://h.example.com/",
       {"Set-Cookie: a=old; Path=/", "Set-Cookie: a=new; Path=/; Max-Age=600"},
       {{"http://h.example.com/", "a=new"}}},
      {"control bytes are refused",
       "http://h.example.com/",
       {"Set-Cookie: a=\"x\ry\"; Path=/", "Set-Cookie: b=1; Path=/\x01", "Set-Cookie: c=1; Path=/"},
       {{"http://h.example.com/", "c=1"}}},
      {"an empty attribute",
       "http://h.example.com/",
       {"Set-Cookie: a=1; ; b=2"},
       {{"http://h.example.com/", "a=1"}}},
      {"values of any safe byte",
       "http://h.example.com/",
       {"Set-Cookie: t=dGVzdA==/x:y; Path=/"},
       {{"http://h.example.com/", "t=dGVzdA==/x:y"}}},
      {"two cookies in one header, then a malformed one",
       "http://h.example.com/",
       {"Set-Cookie: a=1; Path=/, b=2; Path=/, =broken, c=3"},
       {{"http://h.example.com/", "a=1; b=2"}}},
      {"too long a pair ends the header",
       "http://h.example.com/",
       {"Set-Cookie: " + longPair, "Set-Cookie: ok=1"},
       {{"http://h.example.com/", "ok=1"}}},
      {"no Set-Cookie header", "http://h.example.com/", {"Cookie: a=1"}, {{"http://h.example.com/", ""}}},
      {"another scheme", "ftp://h.example.com/", {"Set-Cookie: a=1"}, {{"ftp://h.example.com/", ""}}},
  };
  for (const Row& row : rows) {
    // Many rows use the same host and the same cookie names, so a jar left from the row before
    // would add cookies to this one's answer.
    ResetJars();
    // Refusals are silent: a foreign domain, a control byte or another scheme still gives 0, and
    // the cookie is simply missing from what is sent.
    for (const std::string& h : row.headers) EXPECT_EQ(Set(row.from, h), 0) << row.name;
    for (const auto& [url, cookies] : row.sent) EXPECT_EQ(Get(url), Line(cookies)) << row.name << ": " << url;
  }
}

// The expiry decides the jar. A cookie with a date goes to the stored jar and outlives the
// process, while one without goes to the process jar and is lost with it.
TEST_F(CookieTest, TheStoredJarKeepsCookiesWithAnExpiryAcrossProcesses) {
  ASSERT_EQ(Set("http://h.example.com/", "Set-Cookie: kept=1; Path=/; Expires=Fri, 31 Dec 9999 23:59:59 GMT"), 0);
  ASSERT_EQ(Set("http://h.example.com/", "Set-Cookie: session=1; Path=/"), 0);
  // The session jar's cookies come first among paths of one length.
  EXPECT_EQ(Get("http://h.example.com/"), Line("session=1; kept=1"));
  struct stat st {};
  ASSERT_EQ(stat(StoredJarPath().c_str(), &st), 0);
  // Cookies can carry logins, so the file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ForgetProcessJar();
  EXPECT_EQ(Get("http://h.example.com/"), Line("kept=1"));
  // Far-future dates are kept at the largest date, not wrapped.
  HostAtomContainer jar = nullptr;
  // The container that comes back is the test's to dispose of. Records lie two levels down: a
  // "clst" atom under the root, and below it one atom of the cookie kind for each cookie. Indexes
  // count from 1.
  ASSERT_EQ(HostGetPreference(kCookieStoredJarPref, &jar), 0);
  HostAtom list = HostAtomFindChildByIndex(jar, kHostAtomRoot, FCC("clst"), 1, nullptr);
  HostAtom atom = HostAtomFindChildByIndex(jar, list, kCookieKindHTTP, 1, nullptr);
  int32_t size = 0;
  Ptr data = nullptr;
  ASSERT_EQ(HostAtomGetDataPointer(jar, atom, &size, &data), 0);
  CookieRecord record;
  ASSERT_TRUE(CookieDecode(reinterpret_cast<const uint8_t*>(data), size_t(size), &record));
  // The year 9999 does not fit in the 32 bits of the expiry. A wrapped value could land in the
  // past and drop the cookie at once.
  EXPECT_EQ(record.expiry, 0xFFFFFFFFu);
  HostDisposeAtomContainer(jar);

  // Refusing cookies empties both jars at the next call.
  uint8_t refuse = 0;
  ASSERT_EQ(WritePreferenceRecord(kCookieAcceptPref, &refuse, 1), 0);
  ASSERT_EQ(Set("http://h.example.com/", "Set-Cookie: more=1"), 0);
  EXPECT_EQ(Get("http://h.example.com/"), "");
  uint8_t accept = 1;
  ASSERT_EQ(WritePreferenceRecord(kCookieAcceptPref, &accept, 1), 0);
  // Accepting again brings nothing back, which proves that the cookies were deleted and not just
  // held back while the preference was 0. The cookie set during the refusal was not kept either.
  EXPECT_EQ(Get("http://h.example.com/"), "");
}

// Builds the stored jar by hand, since Set would not write an expired or a damaged record. The
// good record comes last, so a reader that stops at the first bad one loses it and the test fails.
TEST_F(CookieTest, ExpiredAndDamagedRecordsOfTheStoredJarAreDropped) {
  HostAtomContainer jar = nullptr;
  ASSERT_EQ(HostNewAtomContainer(&jar), 0);
  HostAtom list = 0;
  ASSERT_EQ(HostAtomInsertChild(jar, kHostAtomRoot, FCC("clst"), 1, 0, 0, nullptr, &list), 0);
  std::vector<uint8_t> bytes;
  // An expiry of 1 is long past, and 0xFFFFFFF0 lies just below the largest date, so the outcome
  // does not depend on when the test runs.
  CookieRecord expired{0, 1, 0, "old=1", "h.example.com", "/", ""};
  CookieRecord alive{0, 0xFFFFFFF0u, 0, "alive=1", "h.example.com", "/", ""};
  ASSERT_TRUE(CookieEncode(expired, &bytes));
  HostAtomInsertChild(jar, list, kCookieKindHTTP, 0, 0, int32_t(bytes.size()), bytes.data(), nullptr);
  // The length is given because the text starts with NULs, at which a plain C string would end: 10
  // zero bytes and the 9 of "damaged=1" make 19. That also leaves out the literal's own
  // terminator.
  const std::string damaged = std::string("\0\0\0\0\0\0\0\0\0\0damaged=1", 19);  // no NULs after the pair
  HostAtomInsertChild(jar, list, kCookieKindHTTP, 0, 0, int32_t(damaged.size()), damaged.data(), nullptr);
  ASSERT_TRUE(CookieEncode(alive, &bytes));
  HostAtomInsertChild(jar, list, kCookieKindHTTP, 0, 0, int32_t(bytes.size()), bytes.data(), nullptr);
  ASSERT_EQ(HostSetPreference(kCookieStoredJarPref, jar), 0);
  HostDisposeAtomContainer(jar);
  EXPECT_EQ(Get("http://h.example.com/"), Line("alive=1"));
  // Reading the preference again shows that the Get wrote the cleaned jar back: one of the three
  // records is left.
  ASSERT_EQ(HostGetPreference(kCookieStoredJarPref, &jar), 0);
  list = HostAtomFindChildByIndex(jar, kHostAtomRoot, FCC("clst"), 1, nullptr);
  EXPECT_EQ(HostAtomCountChildrenOfType(jar, list, kCookieKindHTTP), 1);
  HostDisposeAtomContainer(jar);

  // A jar whose first child is no list is repaired.
  ASSERT_EQ(HostNewAtomContainer(&jar), 0);
  HostAtomInsertChild(jar, kHostAtomRoot, FCC("junk"), 1, 0, 4, "junk", nullptr);
  ASSERT_EQ(HostSetPreference(kCookieStoredJarPref, jar), 0);
  HostDisposeAtomContainer(jar);
  EXPECT_EQ(Get("http://h.example.com/"), "");
  ASSERT_EQ(HostGetPreference(kCookieStoredJarPref, &jar), 0);
  FourCC type = 0;
  HostAtom first = 0;
  // Starting from atom 0 gives the first child of the root, whatever its type. After the Get this
  // must be the list, where "junk" stood before.
  ASSERT_EQ(HostAtomNextChildAnyType(jar, kHostAtomRoot, 0, &first), 0);
  HostAtomGetTypeAndID(jar, first, &type, nullptr);
  EXPECT_EQ(type, FCC("clst"));
  HostDisposeAtomContainer(jar);
}

// Sixty cookies of about 104 bytes go into one domain that holds fifty, so c0 to c9 have to make
// room.
TEST_F(CookieTest, AJarHoldsAtMostFiftyCookiesADomainAndTheHeaderStaysBounded) {
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(Set("http://h.example.com/", "Set-Cookie: c" + std::to_string(i) + "=" + std::string(100, 'v')), 0);
  const std::string header = Get("http://h.example.com/");
  int count = 0;
  // Each pair has exactly one equals sign, as the values are all "v", so counting the signs counts
  // the cookies. The step past each hit keeps the search from finding it again.
  for (size_t at = 0; (at = header.find('=', at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, int(kCookieMaxPerDomain));
  // Later names such as "c10=" do not contain "c0=", so this finds the first cookie and no other.
  EXPECT_EQ(header.find("c0="), std::string::npos);  // the oldest went first
  EXPECT_NE(header.find("c59="), std::string::npos);
  // The limit is for the pairs. "Cookie: " and the CRLF add 10 bytes, which the 12 covers.
  EXPECT_LE(header.size(), kCookieMaxHeaderBytes + 12);
  // The first CR has to be the one that ends the line. One further forward would split the header
  // in two.
  EXPECT_EQ(header.find('\r'), header.size() - 2);
}

// The test never touches the jar itself: the HTTP client has to store the cookies of one answer
// and send them with the next requests.
TEST_F(CookieTest, CookiesSetByNginxGoBackOnTheNextRequests) {
  if (!peers::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  lmstest::TempDir dir;
  peers::Nginx nginx(dir.path());
  ASSERT_TRUE(nginx.up());
  HTTPGetFileState s;
  ASSERT_EQ(HTTPGetFileInit(nullptr, &s, "", 0, "", ""), 0);
  // Runs one request to its end on the shared state and returns the body. A poll result of 1 means
  // that the transfer goes on, 0 that it is complete; at the deadline r is still 1 and the check
  // below fails.
  auto fetch = [&](const std::string& path) {
    std::string body;
    EXPECT_EQ(HTTPGetFile(&s, nginx.URL(path).c_str(), 0, true, nullptr, nullptr), 0);
    int32_t r = 1;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r == 1 && std::chrono::steady_clock::now() < end) {
      DispatchMessages();
      // The length is the room in the buffer going in and the number of bytes coming out, so it
      // has to be set again before each poll.
      uint32_t length = sizeof buffer;
      int64_t at = 0, size = -1;
      r = HTTPGetFilePoll(&s, buffer, &length, &at, &size, nullptr, nullptr);
      body.append(buffer, length);
    }
    EXPECT_EQ(r, 0) << path;
    return body;
  };
  EXPECT_EQ(fetch("/setcookie"), "set\n");
  // Two cookies on one line: nginx takes it (a folded line gets a 400).
  EXPECT_EQ(fetch("/echo/deep/page"), "deep=2; a=1");
  // The cookie "deep" belongs to a longer path, so it comes first under /echo/deep and is not sent
  // here.
  EXPECT_EQ(fetch("/echo/page"), "a=1");
  HTTPGetFileDispose(&s);
  for (const std::string& line : nginx.AccessLog()) EXPECT_NE(line.find(" 200 "), std::string::npos) << line;
}

}  // namespace

#include "core/url_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/memory.h"
#include "net/net_records.h"
#include "tests/support/exact_range.h"
#include "tests/support/host_env.h"

namespace {

using lmstest::ExactRange;

// Takes ownership of a library block and returns its text (nullopt for null).
std::optional<std::string> Take(char* block) {
  if (block == nullptr) return std::nullopt;
  std::string s(block);
  LMSDisposePtr(block);
  return s;
}

class URLTextTest : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

TEST(URLText, SplitURL) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"rtsp://media.example.com:554/live/a.sdp", true, "media.example.com", 554},
      {"rtsp://media.example.com/live", true, "media.example.com", 0},
      {"http://host", true, "host", 0},
      {"HTTP://Host:8080", true, "Host", 8080},
      {"http://host:/x", true, "host", 0},
      {"http://host:65535/", true, "host", 65535},
      {"rtsp://user:secret@camera:8554/s", true, "camera", 8554},
      {"rtsp://user@camera/s", true, "camera", 0},
      {"rtsp://a@b:c@camera:99/s", true, "camera", 99},
      {"rtsp://user:secret@camera/p@th", true, "camera", 0},
      {"http://host:65536/", false, "", 0},
      {"http://host:65590/", false, "", 0},
      {"http://host:4294967350/", false, "", 0},
      {"http://host:12a/", false, "", 0},
      {"http://host:-1/", false, "", 0},
      {"http://host: 80/", false, "", 0},
      {"rtsp://[::1]:554/", false, "", 0},
      {"host:554/path", false, "", 0},
      {"", false, "", 0},
      {"see rtsp://inner:7/x", true, "inner", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ExactRange r{c.url};
    const char* host = reinterpret_cast<const char*>(1);
    uint32_t hostLength = 99;
    uint16_t port = 99;
    uint32_t reserved = 99;
    EXPECT_EQ(SplitURL(r.data(), r.size(), &host, &hostLength, &port, &reserved), c.ok);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(port, c.port);
    if (c.ok) {
      ASSERT_NE(host, nullptr);
      EXPECT_GE(host, r.data());
      EXPECT_LE(host + hostLength, r.data() + r.size());
      EXPECT_EQ(std::string(host, hostLength), c.host);
    } else {
      EXPECT_EQ(host, nullptr);
      EXPECT_EQ(hostLength, 0u);
    }
  }
  // Every output is optional.
  const std::string u = "rtsp://h:1/";
  EXPECT_TRUE(SplitURL(u.data(), uint32_t(u.size()), nullptr, nullptr, nullptr, nullptr));
}

TEST(URLText, PathStartAndScheme) {
  struct Case {
    const char* url;
    int pathOffset;  // -1: the URL end
    FourCC scheme;
  };
  const Case cases[] = {
      {"rtsp://h:554/a/b", 12, kURLSchemeRTSP},
      {"Http://h", -1, kURLSchemeHTTP},
      {"https://h/", 9, kURLSchemeHTTPS},
      {"HTTPS://h/", 9, kURLSchemeHTTPS},
      {"ftp://h/x", 7, 0},
      {"no separator/here", 0, 0},
      {"rtsp:/", 0, 0},
      {"http:/", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ExactRange r{c.url};
    const char* expected = c.pathOffset < 0 ? r.data() + r.size() : r.data() + c.pathOffset;
    EXPECT_EQ(URLPathStart(r.data(), r.size()), expected);
    EXPECT_EQ(URLScheme(r.data(), r.size()), c.scheme);
  }
  const ExactRange r{"ab://"};
  EXPECT_EQ(SkipSchemeSeparator(r.data(), r.size()), r.data() + r.size());
  EXPECT_EQ(SkipSchemeSeparator(r.data(), 4), nullptr);
}

TEST_F(URLTextTest, BuildURLWritesEveryPartAndSizesExactly) {
  struct Case {
    const char* user;
    const char* password;
    uint16_t port;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, "a/b", "http://host/a/b"},
      {nullptr, nullptr, 8080, "", "http://host:8080/"},
      {nullptr, nullptr, 65535, "/x", "http://host:65535//x"},
      {"me", nullptr, 0, "f", "http://me:@host/f"},
      {"me", "pw", 21, "f", "http://me:pw@host:21/f"},
      {nullptr, "pw", 0, "f", "http://host/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto len = [](const char* s) { return s ? uint32_t(std::strlen(s)) : 0u; };
    char* url = BuildURL("http", 4, c.user, len(c.user), c.password, len(c.password), "host", 4, c.port, c.path,
                         len(c.path));
    ASSERT_NE(url, nullptr);
    const size_t expectedSize = 4 + 4 + len(c.path) + 5 + (c.user ? len(c.user) + 2 + len(c.password) : 0) +
                                (c.port ? 1 + std::to_string(c.port).size() : 0);
    EXPECT_EQ(HostPointerSize(url), expectedSize);
    EXPECT_EQ(Take(url), c.expected);
  }
}

TEST_F(URLTextTest, ResolveRelativeURL) {
  struct Case {
    const char* base;
    const char* reference;
    uint32_t flags;
    LMSErr err;
    const char* expected;
  };
  const Case cases[] = {
      {"rtsp://host/path/", "trackID=1", 0, 0, "rtsp://host/path/trackID=1"},
      {"rtsp://host/path/movie.sdp", "trackID=1", 0, 0, "rtsp://host/path/trackID=1"},
      {"rtsp://host/path/movie.sdp", "trackID=1", kResolveBaseIsDirectory, 0,
       "rtsp://host/path/movie.sdp/trackID=1"},
      {"rtsp://host/path/", "trackID=1", kResolveBaseIsDirectory, 0, "rtsp://host/path/trackID=1"},
      {"rtsp://host:554/a/b", "/c/d", 0, 0, "rtsp://host:554/c/d"},
      {"rtsp://host", "/c", 0, 0, "rtsp://host/c"},
      {"rtsp://host", "trackID=1", 0, 0, "rtsp://host/trackID=1"},
      {"rtsp://host:554", "trackID=1", kResolveBaseIsDirectory, 0, "rtsp://host:554/trackID=1"},
      {"rtsp://host/a/b", "rtsp://other/x", 0, 0, "rtsp://other/x"},
      {"rtsp://host/a/b", "track1?t=10:00", 0, 0, "rtsp://host/a/track1?t=10:00"},
      {"rtsp://host/a/b", "a=b:c", 0, 0, "rtsp://host/a/a=b:c"},
      {"rtsp://host/a/b", "", 0, 0, "rtsp://host/a/"},
      {"", "anything", 0, 0, "anything"},
      {"dir/file.sdp", "t1", 0, 0, "dir/t1"},
      {"/file.sdp", "t1", 0, kErrParam, nullptr},
      {"file.sdp", "t1", 0, kErrParam, nullptr},
      {"rtsp://host/a/../b/", "../c", 0, 0, "rtsp://host/a/../b/../c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(ResolveRelativeURL(c.base, c.reference, c.flags, &out), c.err);
    if (c.expected) {
      EXPECT_EQ(Take(out), c.expected);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(ResolveRelativeURL(nullptr, "x", 0, &out), kErrParam);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ResolveRelativeURL("rtsp://h/", nullptr, 0, &out), kErrParam);
}

TEST_F(URLTextTest, URLEncode) {
  struct Case {
    std::string text;
    uint32_t options;
    LMSErr err;
    const char* expected;
  };
  const Case cases[] = {
      {"a b", 0, 0, "a%20b"},
      {"100%25", 0, 0, "100%2525"},
      {"100%25", kURLEncodeKeepEscapes, 0, "100%25"},
      {"100%2", kURLEncodeKeepEscapes, 0, "100%252"},
      {"%zz", kURLEncodeKeepEscapes, 0, "%25zz"},
      {"x#frag", 0, 0, "x%23frag"},
      {"x#frag", kURLEncodeKeepHash, 0, "x#frag"},
      {"$&*+-./:;=?@_azAZ09", 0, 0, "$&*+-./:;=?@_azAZ09"},
      {"!\"'(),<>[\\]^`{|}~", 0, 0, "%21%22%27%28%29%2C%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {std::string("\x00\x7f\x80\xff", 4), 0, 0, "%00%7F%80%FF"},
      {"http://h o st/a b", kURLEncodePathOnly, 0, "http://h o st/a%20b"},
      {"http://h o st", kURLEncodePathOnly, 0, "http://h%20o%20st"},
      {"http:/x/a b", kURLEncodePathOnly, kErrStreamBadData, nullptr},
      {"no slash", kURLEncodePathOnly, kErrStreamBadData, nullptr},
      {"x/", kURLEncodePathOnly, kErrStreamBadData, nullptr},
      {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ExactRange r{c.text};
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(URLEncode(r.data(), r.size(), c.options, &out), c.err);
    if (c.expected) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(HostPointerSize(out), std::strlen(out) + 1);
      EXPECT_EQ(Take(out), c.expected);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  char* out = nullptr;
  EXPECT_EQ(URLEncode(nullptr, 3, 0, &out), kErrParam);
}

TEST(URLText, PercentDecode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"%41%4a%4A", "AJJ"},   {"a%20b", "a b"}, {"%zz", "%zz"}, {"%", "%"},       {"ab%", "ab%"},
      {"%4", "%4"},           {"%4g", "%4g"},   {"%%41", "%A"}, {"100%", "100%"}, {"%00tail", ""},
      {"%2F..%2F", "/../"},   {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Exact-size block: the NUL is its last byte.
    std::unique_ptr<char[]> text(new char[c.in.size() + 1]);
    std::memcpy(text.get(), c.in.c_str(), c.in.size() + 1);
    PercentDecode(text.get());
    EXPECT_EQ(std::string(text.get()), c.out);
  }
  PercentDecode(nullptr);
}

TEST_F(URLTextTest, URLFileName) {
  struct Case {
    std::string url;
    LMSErr err;
    const char* name;
  };
  const Case cases[] = {
      {"http://host/dir/movie.mov", 0, "movie.mov"},
      {"http://host/dir/my%20movie.mov?x=1/2", 0, "my movie.mov"},
      {"rtsp://host/a/b.sdp;jsessionid=3", 0, "b.sdp"},
      {"http://host/a/b.mov\r\nHost: x", 0, "b.mov"},
      {"<http://host/a/b.mov>", 0, "b.mov"},
      {"http://host/dir/", 0, ""},
      {"http://user:pw@host:80", 0, "host"},
      {"http://my%20host/", 0, "my%20host"},
      {"plain/file%41", 0, "fileA"},
      {"http://host/a/%2E%2E", kErrParam, ""},
      {"http://host/a/..", kErrParam, ""},
      {"http://host/a/.", kErrParam, ""},
      {"http://host/x/..%2F..%2Fetc%2Fpasswd", 0, "..%2F..%2Fetc%2Fpasswd"},
      {"http://host/x/..%5C..%5Cwin.ini", 0, "..%5C..%5Cwin.ini"},
      {"http://host/x/a..\\..\\win.ini", 0, "win.ini"},
      {"http://host/x/a%00b", 0, "a%00b"},
      {"http://host/x/a%0Ab%7F", 0, "a%0Ab%7F"},
      {std::string("http://host/x/..\0abc", 20), kErrParam, ""},
      {"http://..", kErrParam, ""},
      {"http://a\\b/", kErrParam, ""},
      {"http://host:99999/", kErrParam, ""},
      {"/", kErrParam, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ExactRange r{c.url};
    char buffer[64];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(URLFileName(r.data(), r.size(), 63, buffer, nullptr), c.err);
    EXPECT_STREQ(buffer, c.name);
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(URLFileName(r.data(), r.size(), 0, nullptr, &out), c.err);
    if (c.err == 0) {
      EXPECT_EQ(Take(out), c.name);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(URLTextTest, URLFileNameBounds) {
  const ExactRange r{"http://host/d/abcdef%41"};
  char buffer[8];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(URLFileName(r.data(), r.size(), 4, buffer, nullptr), 0);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(buffer[5], 'z');
  // Cut inside an escape: the escape stays undecoded.
  EXPECT_EQ(URLFileName(r.data(), r.size(), 7, buffer, nullptr), 0);
  EXPECT_STREQ(buffer, "abcdef%");
  // Cut to "..".
  const ExactRange dots{"http://host/d/..x"};
  EXPECT_EQ(URLFileName(dots.data(), dots.size(), 2, buffer, nullptr), kErrParam);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(URLFileName(r.data(), r.size(), 4, nullptr, nullptr), kErrParam);
}

TEST(URLText, FormatIPv4) {
  char text[kIPv4TextSize];
  FormatIPv4(0xFFFFFFFF, 65535, text);
  EXPECT_STREQ(text, "255.255.255.255:65535");
  FormatIPv4(0x7F000001, 0, text);
  EXPECT_STREQ(text, "127.0.0.1");
  FormatIPv4(0, 554, text);
  EXPECT_STREQ(text, "0.0.0.0:554");
}

TEST(URLText, ParseIPv4) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
  };
  const Case cases[] = {
      {"1.2.3.4", true, 0x01020304},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"010.1.1.1", true, 0x0A010101},
      {"256.1.1.1", false, 0},
      {"1.2.3.256", false, 0},
      {"1..3.4", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.4 ", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3", false, 0},
      {"+1.2.3.4", false, 0},
      {"4294967296.1.1.1", false, 0},
      {"1.2.3.0004", true, 0x01020304},
      {"1.2.3.2550", false, 0},
      {"1.2.3.4a", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ExactRange r{c.text};
    uint32_t address = 99;
    EXPECT_EQ(ParseIPv4(r.data(), r.size(), &address), c.ok);
    EXPECT_EQ(address, c.address);
  }
}

TEST(URLText, IsMulticastTarget) {
  struct Case {
    FourCC type;
    uint8_t family;
    uint32_t address;
    const char* name;
    bool multicast;
  };
  const Case cases[] = {
      {kNetTypeUDP, 4, 0xEF010203, nullptr, true},
      {kNetTypeTCP, 4, 0xE0000001, nullptr, true},
      {kNetTypeUDP, 4, 0xF0000001, nullptr, false},
      {kNetTypeUDP, 4, 0xDFFFFFFF, "239.1.1.1", false},  // the binary address decides
      {kNetTypeUDP, 4, 0, "239.1.2.3", true},
      {kNetTypeUDP, 4, 0, "224.x", true},
      {kNetTypeUDP, 4, 0, "223.1.2.3", false},
      {kNetTypeUDP, 4, 0, "240.1.2.3", false},
      {kNetTypeUDP, 4, 0, "4294967520.1.2.3", false},
      {kNetTypeUDP, 4, 0, "0239.1.2.3", true},
      {kNetTypeUDP, 4, 0, "2390.1.2.3", false},
      {kNetTypeUDP, 4, 0, "foo", false},
      {kNetTypeUDP, 4, 0, "239", false},
      {kNetTypeUDP, 4, 0, ".1", false},
      {kNetTypeUDP, 6, 0xEF010203, nullptr, false},
      {0x68747470, 4, 0xEF010203, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "binary");
    const std::string name = c.name ? c.name : "";
    const ExactRange r{name};
    EXPECT_EQ(IsMulticastTarget(c.type, c.family, c.address, c.name ? r.data() : nullptr, r.size()), c.multicast);
  }
}

TEST_F(URLTextTest, URLListKeepsURLsAndComparesIgnoringCase) {
  LMSErr err = -1;
  URLList* list = URLList_New(&err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(list->referenceCount.load(), 1u);
  EXPECT_FALSE(URLList_Contains(list, "http://a/", 9));

  EXPECT_EQ(URLList_Add(list, "http://a/x", 0), 0);
  EXPECT_EQ(URLList_Add(nullptr, "http://a/x", 10), 0);
  EXPECT_EQ(list->container, nullptr);

  ASSERT_EQ(URLList_Add(list, "http://A/One", 12), 0);
  ASSERT_EQ(URLList_Add(list, "http://b/two", 12), 0);
  EXPECT_EQ(list->urlCount, 2u);
  EXPECT_TRUE(URLList_Contains(list, "HTTP://a/one", 12));
  EXPECT_TRUE(URLList_Contains(list, "http://B/TWO", 12));
  EXPECT_FALSE(URLList_Contains(list, "http://a/on", 11));
  EXPECT_FALSE(URLList_Contains(list, "http://a/onex", 13));
  EXPECT_FALSE(URLList_Contains(list, "http://c/two", 12));

  ++list->referenceCount;
  URLList_Release(list);
  EXPECT_TRUE(URLList_Contains(list, "http://b/two", 12));
  URLList_Release(list);  // the last reference: ASan reports a leak if the container stays
}

}  // namespace

namespace {

// A connection request with a remote address given by number or by name.
std::vector<uint8_t> Request(FourCC type, uint8_t family, uint32_t ipv4, const std::string& name) {
  std::vector<uint8_t> bytes(kNetInitInfoRemoteNameOffset + name.size() + 1, 0);
  NetInitInfoHead head{type, 1, 0, 0, uint32_t(bytes.size())};
  std::memcpy(bytes.data(), &head, sizeof head);
  NetAddress remote{};
  remote.type = type;
  remote.family = family;
  std::memcpy(remote.address, &ipv4, 4);
  remote.nameLength = uint16_t(name.size());
  std::memcpy(bytes.data() + kNetInitInfoRemoteOffset, &remote, kNetAddressHeadSize);
  std::memcpy(bytes.data() + kNetInitInfoRemoteNameOffset, name.data(), name.size());
  return bytes;
}

TEST(IsMulticastConnection, ByAddressOrByTheFirstNumberOfTheName) {
  struct Case {
    FourCC type;
    uint8_t family;
    uint32_t ipv4;
    const char* name;
    bool multicast;
  } cases[] = {
      {kNetTypeUDP, 4, 0xE0000001u, "", true},            // 224.0.0.1
      {kNetTypeUDP, 4, 0x7F000001u, "239.1.1.1", false},  // the binary address wins
      {kNetTypeUDP, 4, 0, "239.255.0.1", true},
      {kNetTypeTCP, 4, 0, "224.1.2.3", true},
      {kNetTypeUDP, 4, 0, "240.0.0.1", false},
      {kNetTypeUDP, 4, 0, "239", false},  // no '.'
      {kNetTypeUDP, 4, 0, "2x9.1.1.1", false},
      {kNetTypeUDP, 6, 0, "239.1.1.1", false},
      {FCC("http"), 4, 0xE0000001u, "", false},
  };
  for (const Case& c : cases) {
    auto bytes = Request(c.type, c.family, c.ipv4, c.name);
    EXPECT_EQ(IsMulticastConnection(reinterpret_cast<const NetInitInfo*>(bytes.data())), c.multicast) << c.name;
  }
  // A name that runs past the request's total size is read only up to it.
  auto cut = Request(kNetTypeUDP, 4, 0, "239.1.1.1");
  NetInitInfoHead head;
  std::memcpy(&head, cut.data(), sizeof head);
  head.totalSize = uint32_t(kNetInitInfoRemoteNameOffset + 3);  // "239" only
  std::memcpy(cut.data(), &head, sizeof head);
  EXPECT_FALSE(IsMulticastConnection(reinterpret_cast<const NetInitInfo*>(cut.data())));
  EXPECT_FALSE(IsMulticastConnection(nullptr));
}

}  // namespace

// The SOCKS5 parsers on crafted bytes: every reply and relay header cut
// short at each byte waits for more, whole ones report their length and
// fields, and malformed ones are refused.
#include "net/socks_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The pointer is good only as long as the string. A temporary passed to it lives until the end of
// the full expression, which covers the parser call around it.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(SocksParse, GreetingReply) {
  // Nothing received yet is a normal state, so a null pointer with length 0 waits for more instead
  // of failing.
  EXPECT_EQ(SocksParseGreetingReply(nullptr, 0), SocksParse::kNeedMore);
  EXPECT_EQ(SocksParseGreetingReply(Bytes("\x05"), 1), SocksParse::kNeedMore);
  EXPECT_EQ(SocksParseGreetingReply(Bytes(std::string("\x05\x00", 2)), 2), SocksParse::kDone);
  EXPECT_EQ(SocksParseGreetingReply(Bytes("\x05\xff"), 2), SocksParse::kBad) << "no acceptable method";
  EXPECT_EQ(SocksParseGreetingReply(Bytes("\x05\x02"), 2), SocksParse::kBad) << "a method never offered";
  // The method is acceptable here; the version byte 4 alone makes the reply bad.
  EXPECT_EQ(SocksParseGreetingReply(Bytes(std::string("\x04\x00", 2)), 2), SocksParse::kBad);
}

TEST(SocksParse, RepliesWaitUntilWholeAndReportTheirFields) {
  struct Case {
    const char* name;
    std::string bytes;
    // The result for all the bytes at once. The fields below it are compared only when this is
    // kDone.
    SocksParse whole;
    uint8_t code, type;
    uint32_t ipv4;
    uint16_t port;
    // The bytes the reply takes up: 4 fixed, the address, 2 of port. The name case is 4 + 1 + 4 +
    // 2 = 11 and IPv6 is 4 + 16 + 2 = 22. A refusal with address type 0 is complete after the
    // first 4, while a success with an unknown type is bad.
    uint32_t length;
  } cases[] = {
      {"IPv4", std::string("\x05\x00\x00\x01\x0a\x00\x00\x05\x30\x39", 10), SocksParse::kDone, 0, 1, 0x0A000005,
       12345, 10},
      {"name", std::string("\x05\x00\x00\x03\x04host\x01\xbb", 11), SocksParse::kDone, 0, 3, 0, 443, 11},
      {"IPv6", std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + std::string("\x00\x50", 2), SocksParse::kDone, 0, 4, 0,
       80, 22},
      {"refused with an address", std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), SocksParse::kDone, 5,
       1, 0, 0, 10},
      {"refused without a usable address", std::string("\x05\x02\x00\x00", 4), SocksParse::kDone, 2, 0, 0, 0, 4},
      {"success of an unknown type", std::string("\x05\x00\x00\x09", 4), SocksParse::kBad, 0, 0, 0, 0, 0},
      {"another version", std::string("\x04\x5a\x00\x00\x00\x00\x00\x00", 8), SocksParse::kBad, 0, 0, 0, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SocksReply r{};
    EXPECT_EQ(SocksParseReply(Bytes(k.bytes), k.bytes.size(), &r), k.whole);
    if (k.whole == SocksParse::kDone) {
      EXPECT_EQ(r.code, k.code);
      EXPECT_EQ(r.addressType, k.type);
      EXPECT_EQ(r.ipv4, k.ipv4);
      EXPECT_EQ(r.port, k.port);
      EXPECT_EQ(r.length, k.length);
      // Followed by other bytes: the same reply, the rest left alone.
      const std::string more = k.bytes + "data";
      // A proxy may send data right behind its reply, so the reported length must not grow with
      // the buffer.
      EXPECT_EQ(SocksParseReply(Bytes(more), more.size(), &r), SocksParse::kDone);
      EXPECT_EQ(r.length, k.length);
      // Each shorter prefix, from no bytes to one less than the length, must ask for more and
      // never be called bad.
      for (size_t n = 0; n < k.length; ++n)
        EXPECT_EQ(SocksParseReply(Bytes(k.bytes), n, &r), SocksParse::kNeedMore) << n;
    }
  }
}

TEST(SocksParse, RelayHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    // The offset at which the data starts, or 0 for a datagram to be dropped. A bare header still
    // gives 10, so an empty payload differs from a refusal.
    uint32_t header;
  } cases[] = {
      {"IPv4 and data", std::string("\x00\x00\x00\x01\x7f\x00\x00\x01\x13\x8c", 10) + "payload", 10},
      {"IPv4 without data", std::string("\x00\x00\x00\x01\x7f\x00\x00\x01\x13\x8c", 10), 10},
      {"name", std::string("\x00\x00\x00\x03\x04host\x00\x35", 11) + "x", 11},
      {"IPv6", std::string("\x00\x00\x00\x04", 4) + std::string(18, '\x00'), 22},
      {"fragment", std::string("\x00\x00\x01\x01\x7f\x00\x00\x01\x13\x8c", 10) + "x", 0},
      {"unknown type", std::string("\x00\x00\x00\x07", 4) + std::string(20, 'x'), 0},
      {"short", std::string("\x00\x00\x00\x01\x7f", 5), 0},
      {"name longer than the datagram", std::string("\x00\x00\x00\x03\xff", 5) + "abc", 0},
      {"empty", "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A datagram comes whole or not at all, so a short one gives 0 here and there is no waiting
    // for more. The name case that claims 255 characters but holds 3 must be refused the same way.
    EXPECT_EQ(SocksRelayHeaderLength(Bytes(k.bytes), k.bytes.size()), k.header);
  }
}

}  // namespace

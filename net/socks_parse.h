// SOCKS version 5 wire parsing (RFC 1928) for the SOCKS network component:
// pure functions over bytes, no host call and no state. Each answers
// whether the bytes hold a whole message yet, are not one at all, or hold
// one (and how long it is), so the component can collect replies across
// reads and hand on what follows them.
#pragma once

#include <cstddef>
#include <cstdint>

enum class SocksParse : uint8_t {
  kNeedMore,  // a prefix of a message: wait for more bytes
  kBad,       // not a message this client accepts
  kDone,      // a whole message
};

// Address types of requests, replies and relay headers.
constexpr uint8_t kSocksAddressIPv4 = 1;
constexpr uint8_t kSocksAddressName = 3;
constexpr uint8_t kSocksAddressIPv6 = 4;

// The longest reply: version, code, reserved, type 03, length, 255 name
// bytes, port.
constexpr uint32_t kSocksMaxReply = 7 + 255;
// Names in requests and relay headers carry a one-byte length.
constexpr uint32_t kSocksMaxName = 255;

// The method-selection reply (2 bytes). Done only for 05 00 (version 5,
// no authentication, the only method offered); another method or version
// is bad.
SocksParse SocksParseGreetingReply(const uint8_t* bytes, size_t length);

// A reply to CONNECT or UDP ASSOCIATE.
struct SocksReply {
  uint8_t code;         // 0 success; otherwise the proxy's refusal code
  uint8_t addressType;  // of the bound address: 1, 3 or 4 (0 for a refusal without one)
  uint32_t ipv4;        // the bound address of type 1, host order
  uint16_t port;        // the bound port
  uint32_t length;      // bytes of the reply
};
// Done with the reply once it is whole: a success needs a bound address of
// a known type; a refusal counts as soon as its code is there when its
// address type is unknown (its code is all that matters). A version other
// than 5, or a success with an unknown address type, is bad.
SocksParse SocksParseReply(const uint8_t* bytes, size_t length, SocksReply* out);

// The length of the header in front of a datagram from the relay (10, 22
// or 7 plus the name length by the address type), or 0 when the datagram
// is not one to take: shorter than its header, a fragment (fragment byte
// not 0), or of an unknown address type.
uint32_t SocksRelayHeaderLength(const uint8_t* bytes, size_t length);

#include "net/socks_parse.h"

namespace {

constexpr uint8_t kVersion = 5;

// Bytes of an address part (type byte, address, port) by its type, given
// the byte after the type (the name length of type 3); 0 for an unknown
// type.
uint32_t AddressPartLength(uint8_t type, uint8_t nameLength) {
  switch (type) {
    case kSocksAddressIPv4: return 1 + 4 + 2;
    case kSocksAddressIPv6: return 1 + 16 + 2;
    case kSocksAddressName: return 1 + 1 + uint32_t(nameLength) + 2;
    default: return 0;
  }
}

}  // namespace

SocksParse SocksParseGreetingReply(const uint8_t* bytes, size_t length) {
  if (length < 2) return SocksParse::kNeedMore;
  return bytes[0] == kVersion && bytes[1] == 0 ? SocksParse::kDone : SocksParse::kBad;
}

SocksParse SocksParseReply(const uint8_t* bytes, size_t length, SocksReply* out) {
  *out = SocksReply{};
  if (length < 1) return SocksParse::kNeedMore;
  if (bytes[0] != kVersion) return SocksParse::kBad;
  if (length < 4) return SocksParse::kNeedMore;
  out->code = bytes[1];
  const uint8_t type = bytes[3];
  if (type == kSocksAddressName && length < 5) return SocksParse::kNeedMore;
  const uint32_t part = AddressPartLength(type, type == kSocksAddressName ? bytes[4] : 0);
  if (part == 0) {
    // A refusal may carry no usable address: its code still counts.
    if (out->code == 0) return SocksParse::kBad;
    out->length = 4;
    return SocksParse::kDone;
  }
  const uint32_t whole = 3 + part;
  if (length < whole) return SocksParse::kNeedMore;
  out->addressType = type;
  if (type == kSocksAddressIPv4)
    out->ipv4 = uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
  out->port = uint16_t(bytes[whole - 2] << 8 | bytes[whole - 1]);
  out->length = whole;
  return SocksParse::kDone;
}

uint32_t SocksRelayHeaderLength(const uint8_t* bytes, size_t length) {
  // reserved (2), fragment, then an address part
  if (length < 4 || bytes[2] != 0) return 0;
  if (bytes[3] == kSocksAddressName && length < 5) return 0;
  const uint32_t part = AddressPartLength(bytes[3], bytes[3] == kSocksAddressName ? bytes[4] : 0);
  if (part == 0 || length < 3 + part) return 0;
  return 3 + part;
}

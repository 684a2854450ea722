// libFuzzer target: the SOCKS5 reply and relay-header parsers over
// arbitrary bytes. The first byte picks the parser; the rest is the input.
// A parse must stay inside the input and whatever it reports as whole must
// fit in it; feeding a whole message a byte short never makes it whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/socks_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  if (mode == 0) {
    const SocksParse p = SocksParseGreetingReply(bytes, length);
    Check(p != SocksParse::kNeedMore || length < 2);
  } else if (mode == 1) {
    SocksReply reply{};
    const SocksParse p = SocksParseReply(bytes, length, &reply);
    if (p == SocksParse::kDone) {
      Check(reply.length >= 4 && reply.length <= length && reply.length <= kSocksMaxReply);
      SocksReply shorter{};
      Check(SocksParseReply(bytes, reply.length - 1, &shorter) != SocksParse::kDone);
    }
  } else {
    const uint32_t header = SocksRelayHeaderLength(bytes, length);
    Check(header == 0 || (header >= 7 && header <= length));
  }
  return 0;
}

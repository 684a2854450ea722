// libFuzzer target: frames of RFC 2190 packets through the H.263
// reassembler's header read and bitstream join. Input: packets as {u16
// length, payload}. A packet is kept when its header fits (as the
// reassembler's AdjustPacketParams keeps it); the joined frame must fit in
// the sum of the kept payloads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/h263_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Kept {
    const uint8_t* bits;
    size_t n;
    uint8_t sbit;
  };
  std::vector<Kept> kept;
  size_t total = 0;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t length = size_t(data[at] << 8 | data[at + 1]) % 2048;
    at += 2;
    const size_t n = length < size - at ? length : size - at;
    H263Rfc2190Header h{};
    if (H263Rfc2190_ReadHeader(data + at, uint32_t(n), &h) == kErrNone) {
      Check(h.length <= n && (h.length == 4 || h.length == 8 || h.length == 12) && h.sbit < 8);
      kept.push_back({data + at + h.length, n - h.length, h.sbit});
      total += n - h.length;
    }
    at += n;
  }
  std::vector<uint8_t> frame(total + 1, 0x5A);
  size_t count = 0;
  for (const Kept& k : kept) Check(H263Rfc2190_Append(frame.data(), total, &count, k.bits, k.n, k.sbit));
  Check(count <= total && frame[total] == 0x5A);
  return 0;
}

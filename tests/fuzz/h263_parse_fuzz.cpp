// libFuzzer target: runs of packets through the H.263 bitstream parser and
// the rebuild's writers. The first input byte picks the source format (1-3)
// and the picture type; then packets follow as {u8 flags (bit 0 P, bit 1 a
// lost packet before it), u16 length, bytes}. Every parse must end, keep
// every packet within its bytes (a cut only shortens), and every write of
// the copy and the fills must stay in a frame sized as the reassembler
// sizes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/h263_rebuild.h"
#include "rtp/reassemblers/h263plus_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  H263RebuildState s{};
  s.format = uint8_t(1 + data[0] % 3);
  s.inter = (data[0] & 0x10) != 0;
  s.quant = kH263DefaultQuant;
  s.temporalRef = data[0];
  Check(H263ResetMasks(&s) == 0);
  std::vector<H263PlusPacket> packets;
  std::vector<uint32_t> lengths;
  uint16_t seq = 0;
  uint64_t total = 0;
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t flags = data[at];
    const size_t length = size_t(data[at + 1] << 8 | data[at + 2]) % 2048;
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    if (n == 0) continue;
    H263PlusPacket p{};
    p.bits = data + at;
    p.bitsLength = uint32_t(n);
    p.p = flags & 1;
    seq = uint16_t(seq + ((flags & 2) ? 2 : 1));
    p.seq = seq;
    p.payloadLength = uint32_t(n + 2);
    packets.push_back(p);
    lengths.push_back(uint32_t(n));
    total += n + 2;
    at += n;
  }
  std::vector<uint8_t> frame(size_t(H263FillAllowance(s.format, s.inter)) + kH263PlusFrameSlack + total);
  H263Writer w(frame.data(), frame.size());
  size_t cursor = 0;
  while (cursor < packets.size()) {
    size_t end = cursor + 1;
    while (end < packets.size() && packets[end].seq == uint16_t(packets[end - 1].seq + 1)) ++end;
    H263ResetRunMask(&s);
    bool closed = false;
    const int r = H263ParseRun(&s, packets.data(), cursor, end, &closed);
    Check(r == 0 || r == kH263BadBitstream || r == kH263BadVector || r == kH263CutOutside ||
          r == kH263UnsupportedCoding || r == kH263ExtendedType);
    for (size_t i = cursor; i < end; ++i) Check(packets[i].bitsLength <= lengths[i]);
    Check(s.stopMb <= s.mbPerGob && s.stopBit < 8);
    if (r == 0 && !closed) {
      for (size_t i = cursor; i < end; ++i) H263CopyPacket(packets[i], &w);
      for (unsigned g = 0; g < kH263MaskWords; ++g) s.missingMbs[g] &= s.runMbs[g];
      if (s.partialPending) H263CompleteCutGOB(&s, &w);
      const unsigned next = end < packets.size() ? (packets[end].bits[0] >> 2) & 31 : 0;
      H263FillGOBs(&s, next, &w);
    }
    Check(w.count() <= frame.size());
    cursor = end;
  }
  H263FillGOBs(&s, 0, &w);
  Check(w.count() <= frame.size());
  return 0;
}

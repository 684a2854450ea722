// libFuzzer target: the QDM2 payload module. First byte bit 0 set: the
// rest is a header packet's payload, whose atoms must lie inside it;
// clear: the rest is data packets {u8 length, bytes} taken into the slots
// (never past a slot's room), then written as superblocks of a frame size
// from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/qdm2_payload.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    std::vector<uint8_t> payload(data + 1, data + size);
    if (!payload.empty()) payload[0] = kQdm2HeaderMark;
    Qdm2Header h{};
    if (Qdm2_ReadHeader(payload.data(), payload.size(), &h) != kErrNone) return 0;
    const uint8_t* end = payload.data() + payload.size();
    if (h.description) Check(h.description > payload.data() && h.description + h.descriptionSize <= end);
    if (h.rest) Check(h.rest >= payload.data() && h.rest + h.restSize == end);
    if (h.haveParams) {
      uint8_t d[kQdm2ParamsDescriptionBytes];
      Qdm2_DescribeParams(h.params, d);
    }
    return 0;
  }
  static Qdm2Slots slots;
  Qdm2_ClearSlots(&slots);
  const uint32_t frameSize = kQdm2MinFrameSize + (data[0] >> 1) * 37u;
  size_t at = 1;
  while (at < size) {
    const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
    const std::vector<uint8_t> packet(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    Qdm2_TakeSubPackets(&slots, packet.data(), packet.size());
  }
  std::vector<uint8_t> out(frameSize);
  const uint32_t used = Qdm2_SlotsInUse(slots);
  Check(used <= kQdm2Slots);
  for (uint32_t k = 0; k < used; ++k) {
    Check(slots.length[k] <= kQdm2SlotBytes);
    Qdm2_WriteSuperblock(uint16_t(2 + k % 3), slots.data[k], slots.length[k], out.data(), frameSize);
  }
  return 0;
}

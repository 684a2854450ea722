// libFuzzer target: the SVQ3 payload module. The input is a run of packets
// {u8 sequence step, u8 length, bytes}, probed and assembled as one list;
// the display data is read. Buffers never pass the cap and the probe's
// size is never a zero side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/sv3_payload.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sv3Assembler assembler;
  static Sv3Lists lists;
  assembler = Sv3Assembler{};
  Sv3_AssembleBegin(&assembler, &lists);
  Sv3Probe probe{0, 0, 24, false};
  uint16_t sequence = 0;
  size_t at = 0;
  while (size - at >= 2) {
    sequence = uint16_t(sequence + int8_t(data[at]));
    const size_t n = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    const std::vector<uint8_t> packet(data + at + 2, data + at + 2 + n);  // exact size
    at += 2 + n;
    Sv3_ProbePacket(packet.data(), packet.size(), &probe);
    Sv3_AssemblePacket(&assembler, &lists, packet.data(), packet.size(), sequence);
  }
  Sv3_AssembleEnd(&assembler, &lists);
  Check(probe.width == 0 || probe.height > 0);
  Check(lists.frame.length <= kSv3MaxBufferBytes && lists.header.length <= kSv3MaxBufferBytes);
  Sv3Display display{};
  Sv3_ReadDisplay(lists.display.data, lists.display.length, &display);
  return 0;
}

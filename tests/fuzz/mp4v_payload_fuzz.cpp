// libFuzzer target: MPEG-4 video configurations and packets. The input is
// read as a configuration (its layer header, its 'esds') and as a packet's
// payload (what its leading headers leave): every read stays in the bytes,
// the 'esds' is written to exactly the size it was measured at, and the
// trim never passes the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/mp4v_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t config = Mp4v_ConfigLength(data, size);
  Check(config <= size);
  Mp4vLayer layer{};
  const LMSErr err = Mp4v_ReadLayer(data, config, &layer);
  Check(err == kErrNone || err == kErrStreamBadData || err == kErrStreamNotImplemented);
  if (err == kErrNone) Check(layer.width > 0 && layer.height > 0 && layer.timeResolution > 0);
  const size_t esds = Mp4v_WriteEsds(data, config, nullptr, 0);
  if (esds) {
    std::vector<uint8_t> out(esds + 1, 0x77);
    Check(Mp4v_WriteEsds(data, config, out.data(), esds) == esds && out[esds] == 0x77);
  }
  const Mp4vPacketStart start = Mp4v_PacketStart(data, size);
  Check(start.trimBytes < size || start.trimBytes == 0);
  return 0;
}

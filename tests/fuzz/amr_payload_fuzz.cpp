// libFuzzer target: the AMR payload module. First byte bit 0 set: the rest
// is an fmtp text (bits 1-2: the channel count); clear: the rest is one
// packet's payload, measured, then repacked into exactly that room, which
// must give the same bytes count, F and padding bits clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/amr_payload.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    const LMSErr err =
        Amr_CheckFormatParameters(reinterpret_cast<const char*>(data + 1), uint32_t(size - 1), (data[0] >> 1) & 3);
    Check(err == kErrNone || err == kErrStreamNotImplemented);
    return 0;
  }
  const std::vector<uint8_t> payload(data + 1, data + size);  // exact size
  ByteWriter measure;
  AmrPacket packet{};
  const LMSErr err = Amr_Repack(payload.data(), payload.size(), &measure, &packet);
  if (err != kErrNone) return 0;
  Check(packet.entries >= 1 && measure.size() <= payload.size());
  std::vector<uint8_t> out(measure.size());
  ByteWriter w(out.data(), out.size());
  AmrPacket again{};
  Check(Amr_Repack(payload.data(), payload.size(), &w, &again) == kErrNone);
  Check(w.size() == out.size() && again.entries == packet.entries);
  size_t at = 0;
  for (uint32_t i = 0; i < packet.entries; ++i) {
    Check(at < out.size() && (out[at] & 0x83) == 0);
    at += 1 + Amr_SpeechBytes((out[at] >> 3) & 15);
  }
  Check(at == out.size());
  return 0;
}

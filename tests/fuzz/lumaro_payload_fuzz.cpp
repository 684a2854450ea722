// libFuzzer target: the generic payload format's parse module. The first
// input byte picks the media type a carried description is checked for
// (vide, soun, text, another); the rest is one packet's payload. The
// header's sections must lie inside the payload, every TLV inside its
// section, every sample entry inside the media, and the entry walk must
// always move on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/lumaro_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void WalkTLVs(const uint8_t* data, size_t size, FourCC media, LumaroProperties* props) {
  LumaroTLVReader reader(data, size);
  LumaroTLV t{};
  int found;
  int guard = 0;
  while ((found = reader.Next(&t)) == 1) {
    Check(t.data >= data && t.data + t.size <= data + size);
    if (t.type == LumaroType("sd")) {
      uint32_t own = 0;
      if (Lumaro_CheckSampleDescription(media, t.data, t.size, &own) == kErrNone) Check(own >= 16 && own <= t.size);
    } else {
      LumaroProperties_Apply(props, t);
    }
    Check(++guard <= 1 + int(size) / 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const FourCC kMedia[] = {FCC("vide"), FCC("soun"), FCC("text"), FCC("tmcd")};
  const FourCC media = kMedia[data[0] & 3];
  const std::vector<uint8_t> payload(data + 1, data + size);  // exact size
  LumaroHeader h{};
  if (Lumaro_ParseHeader(payload.data(), payload.size(), &h) != kErrNone) return 0;
  const uint8_t* end = payload.data() + payload.size();
  Check(h.length <= payload.size());
  LumaroProperties props{};
  LumaroProperties_Init(&props);
  LumaroProperties_Reset(&props);
  if (h.hasDescription) {
    Check(h.description + h.descriptionSize <= end);
    if (h.descriptionSize > 8) WalkTLVs(h.description + 8, h.descriptionSize - 8, media, &props);
  }
  if (h.hasSampleSection) {
    Check(h.sampleTLVs + h.sampleTLVSize <= end);
    LumaroSampleInfo info{};
    Lumaro_ReadSampleTLVs(h.sampleTLVs, h.sampleTLVSize, &info);
  }
  const uint8_t* media_ = payload.data() + h.length;
  const size_t mediaSize = payload.size() - h.length;
  size_t at = 0;
  LumaroEntry e{};
  while (at < mediaSize && Lumaro_ReadEntry(media_, mediaSize, at, &e) == kErrNone) {
    Check(e.dataOffset + e.size <= mediaSize);
    Check(e.next > at);
    at = e.next;
  }
  return 0;
}

// libFuzzer target: the MPEG-4 audio payload module. The first input
// byte picks the mode: bit 0 set, the rest is an fmtp text (bit 1: for
// MP4A-LATM); clear, bits 1-2 pick a configuration (AAC-hbr, AAC-lbr,
// CELP-vbr, LATM) and the rest is a run of packets {u16 length, u8
// sequence step, bytes}. Every unit must lie inside its packet, a part of
// a unit only at its end, and units put together across packets never
// pass the unit's size or the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtp/reassemblers/mp4a_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Visit {
  const uint8_t* begin;
  const uint8_t* end;
  size_t units;
  bool sawPart;
  Mp4aFragment* fragment;
  int64_t time;
  uint16_t sequence;
};

void OnUnit(void* context, const Mp4aUnit& u) {
  auto* v = static_cast<Visit*>(context);
  Check(!v->sawPart);  // a part is the last thing in a packet
  Check(u.size == 0 || (u.data >= v->begin && u.data + u.size <= v->end));
  Check(u.size <= u.total);
  if (u.size < u.total) {
    v->sawPart = true;
    Mp4aFragment_Start(v->fragment, u, v->time, v->sequence);
  }
  ++v->units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Mp4aConfig config{};
  if (data[0] & 1) {
    const LMSErr err = Mp4a_ReadFormatParameters(reinterpret_cast<const char*>(data + 1), uint32_t(size - 1),
                                                 (data[0] & 2) != 0, &config);
    Check(config.configSize <= kMp4aMaxConfigBytes);
    if (err == kErrNone && config.auHeaders) Check(config.headerBytes == 1 || config.headerBytes == 2);
    return 0;
  }
  static const char* kConfigs[] = {
      "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1210",
      "mode=AAC-lbr;sizelength=6;indexlength=2;indexdeltalength=2;config=1210",
      "mode=CELP-vbr;sizelength=6;indexlength=2;indexdeltalength=2",
      "cpresent=0;config=40002420",
  };
  const unsigned pick = (data[0] >> 1) & 3;
  const std::string fmtp = kConfigs[pick];
  Check(Mp4a_ReadFormatParameters(fmtp.data(), uint32_t(fmtp.size()), pick == 3, &config) == kErrNone);
  static Mp4aFragment fragment;
  fragment.active = false;
  size_t at = 1;
  uint16_t sequence = 0;
  int packets = 0;
  while (size - at >= 3 && packets++ < 256) {
    const size_t n = size_t(data[at] << 8 | data[at + 1]) % 2000;
    sequence = uint16_t(sequence + (data[at + 2] & 1 ? 2 : 1));
    at += 3;
    const size_t take = n < size - at ? n : size - at;
    const std::vector<uint8_t> packet(data + at, data + at + take);  // exact size
    at += take;
    if (Mp4aFragment_Continues(&fragment, 0, sequence)) {
      const uint32_t before = fragment.have;
      const uint32_t taken = Mp4aFragment_Add(&fragment, packet.data(), uint32_t(packet.size()), sequence);
      Check(taken <= packet.size() && fragment.have == before + taken && fragment.have <= fragment.total);
      Check(fragment.total <= kMp4aMaxUnitBytes);
      if (Mp4aFragment_Complete(&fragment)) fragment.active = false;
      continue;
    }
    fragment.active = false;
    Visit v{packet.data(), packet.data() + packet.size(), 0, false, &fragment, 0, sequence};
    Mp4a_SplitPacket(config, packet.data(), packet.size(), &OnUnit, &v);
  }
  Check(Mp4a_UnitOffset(uint64_t(data[0]) << 40, 1024, 0xFFFFFFFF, 1) >= 0);
  return 0;
}

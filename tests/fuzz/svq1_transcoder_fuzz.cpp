// libFuzzer target: the SVQ1 transcoder. Input: a size choice and a loss
// flag, then packets {u16 little-endian length, bytes} fed as one frame,
// and a second frame of the same packets with the other loss flag. Every
// frame ends (no hang), nothing is written past the frame size limit, and
// the size probe never gives a zero side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/svq1_transcoder.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
constexpr uint32_t kSizes[4][2] = {{176, 144}, {128, 96}, {200, 152}, {16, 16}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Svq1Transcoder* t = Svq1Transcoder_New();
  const uint32_t w = kSizes[data[0] & 3][0], h = kSizes[data[0] & 3][1];
  Check(Svq1Transcoder_SetSize(t, w, h) == Svq1Result::kOk);
  const uint32_t limit = (data[0] & 4) ? 64 : Svq1_FrameSizeLimit(w, h);
  std::vector<uint8_t> frame(limit + 3, 0);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 2; size - at >= 2;) {
    size_t n = size_t(data[at]) | (size_t(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) n = size - at;
    packets.emplace_back(data + at, data + at + n);  // exact size
    at += n;
  }
  for (int pass = 0; pass < 2; ++pass) {
    Svq1Transcoder_BeginFrame(t, frame.data(), limit, ((data[1] & 1) != 0) != (pass == 1));
    Svq1Result r = Svq1Result::kOk;
    for (const std::vector<uint8_t>& p : packets) {
      uint32_t pw = 0, ph = 0;
      Svq1_ProbeSize(p.data(), p.size(), &pw, &ph);
      Check((pw == 0) == (ph == 0));
      if (r == Svq1Result::kOk) r = Svq1Transcoder_FeedPacket(t, p.data(), p.size());
    }
    Svq1FrameOut out;
    if (r == Svq1Result::kOk && Svq1Transcoder_FinishFrame(t, &out) == Svq1Result::kOk) Check(out.length <= limit);
  }
  return 0;
}

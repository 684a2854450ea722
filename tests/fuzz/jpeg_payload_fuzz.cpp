// libFuzzer target: frames of RFC 2435 packets through the JPEG
// reassembler's sample build, each sample the cache of the next. The
// first input byte picks the fields (bit 0: two), losses (bit 1) and the
// start tables; then packets follow as {u8 flags (bit 0 marker: the frame
// ends, bit 1 a lost packet before it), u16 length, payload}. A packet is
// kept when its headers fit. Every measured sample must be written to
// exactly its size, and stay within its scan bytes plus the blank fill of
// its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/jpeg_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool twoFields = data[0] & 1;
  const bool lossy = data[0] & 2;
  JpegTables tables{};
  if (data[0] & 4) {
    tables.q = 200;
    tables.length = 130;
  }
  std::vector<uint8_t> cached;
  JpegCache cache{};
  std::vector<JpegPacket> frame;
  uint64_t scan = 0;
  uint16_t seq = 0;
  auto build = [&] {
    if (frame.empty()) return;
    JpegSampleInput in{};
    in.fields[0] = JpegField{frame.data(), frame.size(), lossy};
    in.fields[1] = in.fields[0];
    in.count = twoFields ? 2 : 1;
    JpegSampleLayout layout{};
    if (Jpeg_MeasureSample(in, tables, cache, &layout) == kErrNone) {
      // Headers, the scan bytes, and for each field at most one field's
      // blank blocks (2040 x 2040 luma at most: 32640 MCUs of at most 32
      // bits, doubled by stuffing, with a marker per interval) or the
      // cached sample's intervals.
      Check(layout.total <= uint64_t(in.count) * (700 + scan + 32640ull * 10 + cached.size()));
      std::vector<uint8_t> out(size_t(layout.total) + 4, 0x3C);
      Check(Jpeg_WriteSample(in, &tables, cache, layout, out.data(), layout.total) == kErrNone);
      for (size_t i = layout.total; i < out.size(); ++i) Check(out[i] == 0x3C);
      cached.assign(out.begin(), out.begin() + long(layout.total));
      cache = JpegCache{cached.data(), uint32_t(cached.size()), in.count == 2 ? layout.fieldLength[0] + layout.pad : 0,
                        layout.width, layout.fieldHeight, layout.sampling, layout.restartInterval};
    }
    frame.clear();
    scan = 0;
  };
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t flags = data[at];
    const size_t length = size_t(data[at + 1] << 8 | data[at + 2]) % 4096;
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    JpegHeader h{};
    if (Jpeg_ReadHeader(data + at, uint32_t(n), &h) == kErrNone) {
      Check(h.headerLength <= n);
      seq = uint16_t(seq + ((flags & 2) ? 2 : 1));
      frame.push_back(JpegPacket{data + at, uint32_t(n), seq, (flags & 1) != 0});
      scan += n - h.headerLength;
    }
    at += n;
    if (flags & 1) build();
  }
  build();
  return 0;
}

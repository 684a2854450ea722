// libFuzzer target: the H.264 payload module. The first input byte picks
// the mode: bit 0 set, the rest is an fmtp text read into a configuration
// (then its record is written in both passes); clear, the rest is a frame
// of packets {u16 length, u8 sequence step, u8 timestamp change, bytes}.
// Every frame rewrite must agree between counting and writing, write a
// well-formed list of length-prefixed units no larger than its bound, and
// keep every unit inside what was given; parameter sets taken from the
// output stay within their caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rtp/reassemblers/h264_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzFormatParameters(const uint8_t* data, size_t size) {
  auto sets = std::make_unique<H264ParameterSets>();
  H264Config config{};
  const LMSErr err = H264_ReadFormatParameters(reinterpret_cast<const char*>(data), uint32_t(size), &config, sets.get());
  Check(sets->spsCount <= kH264MaxSequenceSets && sets->ppsCount <= kH264MaxPictureSets);
  Check(sets->used <= kH264ParameterSetBytes);
  if (err != kErrNone) return;
  uint8_t profile[3];
  H264_ProfileBytes(config, *sets, profile);
  ByteWriter count;
  H264_WriteAvcC(*sets, profile, &count);
  std::vector<uint8_t> avcC(count.size());
  ByteWriter w(avcC.data(), avcC.size());
  Check(H264_WriteAvcC(*sets, profile, &w) && w.size() == count.size());
}

void FuzzFrame(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> bytes;  // exact-size copies: reads past them are caught
  std::vector<uint16_t> sequences;
  std::vector<int64_t> times;
  uint16_t sequence = 100;
  int64_t time = 0;
  size_t at = 0;
  uint64_t bound = 0;
  while (size - at >= 4 && bytes.size() < 512) {
    const size_t n = size_t(data[at] << 8 | data[at + 1]) % 1600;
    sequence = uint16_t(sequence + (data[at + 2] & 3));
    if (data[at + 3] & 1) time += 3000;
    at += 4;
    const size_t take = n < size - at ? n : size - at;
    bytes.emplace_back(data + at, data + at + take);
    sequences.push_back(sequence);
    times.push_back(time);
    at += take;
    bound += 2 * take + 4;
  }
  std::vector<H264Packet> packets;
  for (size_t i = 0; i < bytes.size(); ++i)
    packets.push_back(H264Packet{bytes[i].data(), uint32_t(bytes[i].size()), sequences[i], times[i]});
  ByteWriter count;
  H264RewriteStats stats{};
  if (H264_RewriteFrame(packets.data(), packets.size(), &count, &stats) != kErrNone) return;
  Check(count.size() <= bound);
  std::vector<uint8_t> out(count.size());
  ByteWriter w(out.data(), out.size());
  Check(H264_RewriteFrame(packets.data(), packets.size(), &w, nullptr) == kErrNone && w.size() == count.size());
  uint32_t units = 0;
  auto sets = std::make_unique<H264ParameterSets>();
  H264ParameterSets_Clear(sets.get());
  Check(H264_ForEachUnit(out.data(), out.size(), [&](const uint8_t* nal, size_t n) {
    ++units;
    if (n && !H264ParameterSets_Contains(sets.get(), nal, n)) H264ParameterSets_Add(sets.get(), nal, n);
  }));
  Check(units == stats.units);
  Check(sets->used <= kH264ParameterSetBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzFormatParameters(data + 1, size - 1);
  } else {
    FuzzFrame(data + 1, size - 1);
  }
  return 0;
}

// libFuzzer target: hostile RTP packets through the base reassembler's
// packet fill and frame grouping, and the generic audio reassembler's
// descriptions, with the caps small so they are reached. The first input
// byte picks the mode: bit 0 per-packet, bits 1-2 the payload header
// length (0, 2, 4 or 12), bits 3-4 the audio format (ulaw, DVI4, LPC,
// L16); then packets follow as {u16 length, u8 timestamp step, bytes}.
// Every frame must stay within the caps, hold one timestamp, and copy
// into a chunk of exactly its size; every description must describe a
// packet it was made for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/time_arith.h"
#include "rtp/reassemblers/generic_audio_payload.h"
#include "rtp/reassemblers/rssm_frames.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The packet's bytes ride in its block field (the frame code never looks
// at it).
std::vector<uint8_t>* BytesOf(RTPRssmPacket* p) { return reinterpret_cast<std::vector<uint8_t>*>(p->block); }

void Release(RTPRssmPacket* p) {
  delete BytesOf(p);
  delete p;
}

constexpr RssmCaps kCaps{8, 2048, 2048};

void CheckFrame(const RssmFrame& f) {
  uint64_t bytes = 0;
  uint32_t count = 0;
  for (RTPRssmPacket* p = f.head; p; p = p->next) {
    Check(p->time == f.head->time);
    Check(uint64_t(p->headerLength) + p->payloadHeaderLength + p->payloadLength == BytesOf(p)->size());
    bytes += p->payloadLength;
    ++count;
  }
  Check(count <= kCaps.framePackets && bytes <= kCaps.frameBytes);
  // The copy the default CopyData makes, into a chunk of exactly that size.
  std::vector<uint8_t> chunk(bytes);
  size_t at = 0;
  for (RTPRssmPacket* p = f.head; p; p = p->next) {
    if (p->payloadLength)
      std::memcpy(chunk.data() + at, BytesOf(p)->data() + p->headerLength + p->payloadHeaderLength, p->payloadLength);
    at += p->payloadLength;
  }
  RssmReleaseList(f.head, &Release);
}

void Describe(FourCC format, uint32_t payload) {
  AudioTableEntry entry{format, 0x1F400000, 1, 16, 0, nullptr, 0};
  AudioDescription d{};
  if (Audio_Describe(entry, AudioStreamParams{payload, payload & 3, (payload & 4) != 0}, &d) == kErrNone)
    Check(d.timeScale > 0 && d.timeScale <= 65535 && d.channels >= 1 && d.channels <= 2);
  if (Audio_Describe(entry, AudioStreamParams{0, 0, false}, &d) != kErrNone) return;
  AudioPacketLayout layout{};
  if (!Audio_PacketLayout(format, payload, &layout)) return;
  Check(layout.samplesPerPacket > 0 && layout.bytesPerPacket == payload);
  std::vector<uint8_t> out(kSoundDescriptionV1Bytes);
  Audio_WritePacketDescription(d, layout, out.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool perPacket = mode & 1;
  static const uint32_t kHeaders[4] = {0, 2, 4, 12};
  const uint32_t payloadHeader = kHeaders[(mode >> 1) & 3];
  static const FourCC kFormats[4] = {FCC("ulaw"), FCC("dvi "), FCC("lpc "), FCC("twos")};
  const FourCC format = kFormats[(mode >> 3) & 3];

  // The tables' entries, read from the same bytes.
  AudioTableEntry entry{};
  if (AudioEntry_ParseDynamic(data, size, &entry)) Check(entry.name + entry.nameLength < reinterpret_cast<const char*>(data + size));
  AudioEntry_ParseStatic(data, size, &entry);

  RTPRssmFrameList list;
  RssmFrameList_Init(&list);
  WrapTracker tracker;
  WrapTracker_Init(&tracker, 8000);
  uint32_t timestamp = 0;
  size_t at = 1;
  while (at + 3 <= size) {
    const size_t length = size_t(data[at] << 8 | data[at + 1]) % 1600;
    timestamp += data[at + 2] * 37u;
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    auto* bytes = new std::vector<uint8_t>(data + at, data + at + n);
    at += n;
    auto* p = new RTPRssmPacket{};
    p->block = reinterpret_cast<MsgBlock*>(bytes);
    const int32_t wrap = WrapTracker_Update(&tracker, timestamp);
    if (RssmFillPacket(p, bytes->data(), bytes->size(), payloadHeader, timestamp, wrap) != kErrNone) {
      Release(p);
      continue;
    }
    Check(p->payloadLength <= bytes->size());
    if (perPacket) {
      Describe(format, p->payloadLength);
      Release(p);
      continue;
    }
    const RssmAddResult r = RssmFrameList_Add(&list, p, kCaps, &Release);
    Check(r.count <= 2);
    for (uint32_t i = 0; i < r.count; ++i) CheckFrame(r.frames[i]);
    Check(list.count <= kCaps.framePackets && list.bytes <= kCaps.frameBytes);
  }
  RssmFrameList_Clear(&list, &Release, true);
  return 0;
}

/*
 * Parses audio table entries and turns them into binary sound descriptions. An entry read from
 * big-endian bytes goes with the stream's parameters into Audio_Describe, whose result
 * Audio_WriteDescription lays out in host byte order. For DVI4 and LPC, Audio_PacketLayout derives
 * sample and byte counts from one packet's size, and Audio_WritePacketDescription adds them to the
 * same record. The functions keep no state between calls.
 */
#include "rtp/reassemblers/generic_audio_payload.h"

#include <cstring>

#include "net/net_records.h"

namespace {

constexpr size_t kDynamicHeaderBytes = 12;
constexpr uint32_t kMaxClockRate = 65535;
constexpr uint32_t kDVI4HeaderBytes = 4;
constexpr uint32_t kLPCFrameBytes = 14;
constexpr uint32_t kLPCSamplesPerFrame = 160;

uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

template <class T>
void Put(uint8_t* out, size_t at, T v) {
  // Copying bytes allows any alignment of out + at; the type of v sets the width written, hence
  // the casts at some calls.
  std::memcpy(out + at, &v, sizeof v);
}

void ParseCommon(const uint8_t* data, AudioTableEntry* out) {
  out->format = BE32(data);
  out->rate = Fixed(BE32(data + 4));
  out->channels = BE16(data + 8);
  out->sampleSize = BE16(data + 10);
}

}  // namespace

bool AudioEntry_ParseStatic(const uint8_t* data, size_t size, AudioTableEntry* out) {
  if (data == nullptr || out == nullptr || size < kStaticAudioEntryBytes) return false;
  *out = AudioTableEntry{};
  ParseCommon(data, out);
  out->payloadNumber = BE16(data + 12);
  return true;
}

bool AudioEntry_ParseDynamic(const uint8_t* data, size_t size, AudioTableEntry* out) {
  if (data == nullptr || out == nullptr || size <= kDynamicHeaderBytes) return false;
  const void* nul = std::memchr(data + kDynamicHeaderBytes, 0, size - kDynamicHeaderBytes);
  if (nul == nullptr) return false;
  *out = AudioTableEntry{};
  ParseCommon(data, out);
  // The name is not copied: it points into data, so the entry must not outlive those bytes.
  out->name = reinterpret_cast<const char*>(data + kDynamicHeaderBytes);
  out->nameLength = size_t(static_cast<const uint8_t*>(nul) - (data + kDynamicHeaderBytes));
  return true;
}

LMSErr Audio_Describe(const AudioTableEntry& entry, const AudioStreamParams& stream, AudioDescription* out) {
  AudioDescription d{entry.format, entry.channels, entry.sampleSize, entry.rate, 0};
  bool useClock = false;
  if (stream.dynamic) {
    if (stream.channels) {
      if (stream.channels > 2) return kErrStreamNotImplemented;
      d.channels = uint16_t(stream.channels);
    }
    if (stream.clockRate) {
      // The limit keeps the 16.16 shift below within 32 bits: 65535 << 16 is 0xFFFF0000.
      if (stream.clockRate > kMaxClockRate) return kErrStreamNotImplemented;
      d.rate = Fixed(stream.clockRate << 16);
      useClock = true;
    }
  }
  // Rounds 16.16 to the nearest integer, so 0x2B118000 (11025.5) gives 11026; the 64-bit sum keeps
  // the carry for rates near the top.
  d.timeScale = useClock ? stream.clockRate : uint32_t((uint64_t(uint32_t(d.rate)) + 0x8000) >> 16);
  if (d.channels == 0 || d.channels > 2 || d.timeScale == 0) return kErrStreamNotImplemented;
  *out = d;
  return kErrNone;
}

void Audio_WriteDescription(const AudioDescription& d, uint8_t* out) {
  std::memset(out, 0, kSoundDescriptionBytes);
  Put(out, 0, uint32_t(kSoundDescriptionBytes));
  Put(out, 4, d.format);
  Put(out, 24, d.channels);
  Put(out, 26, d.sampleSize);
  Put(out, 28, int16_t(-1));
  Put(out, 32, d.rate);
}

bool Audio_IsPerPacketFormat(FourCC format) { return format == kAudioFormatDVI4 || format == kAudioFormatLPC; }

bool Audio_PacketLayout(FourCC format, uint32_t size, AudioPacketLayout* out) {
  if (format == kAudioFormatDVI4) {
    // A 164-byte packet gives 2 * 160 = 320 samples, two for each byte after the header.
    if (size <= kDVI4HeaderBytes) return false;
    *out = AudioPacketLayout{2 * (size - kDVI4HeaderBytes), size, size, 2};
    return true;
  }
  if (format == kAudioFormatLPC) {
    // Only whole frames count as samples: 30 bytes hold two frames and give 320, while
    // bytesPerPacket stays 30.
    if (size < kLPCFrameBytes) return false;
    *out = AudioPacketLayout{size / kLPCFrameBytes * kLPCSamplesPerFrame, size, size, 2};
    return true;
  }
  return false;
}

void Audio_WritePacketDescription(const AudioDescription& d, const AudioPacketLayout& layout, uint8_t* out) {
  // Must run first: it clears and fills the first 36 bytes, and the size and version are then
  // overwritten.
  Audio_WriteDescription(d, out);
  Put(out, 0, uint32_t(kSoundDescriptionV1Bytes));
  Put(out, 16, int16_t(1));
  Put(out, 36, layout.samplesPerPacket);
  Put(out, 40, layout.bytesPerPacket);
  Put(out, 44, layout.bytesPerFrame);
  Put(out, 48, layout.bytesPerSample);
  LMSMakeWaveAtom(out + 52, d.format, layout.bytesPerPacket);
}

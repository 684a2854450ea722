// The generic audio payload formats (plain sample data in each packet, RFC
// 3551): the table entries that describe them, the host sound descriptions
// made from an entry and a stream's clock rate and channel count, and the
// per-packet descriptions of DVI4 and LPC, whose layout depends on the
// packet size. Pure functions over plain records.
//
// Table entries (big-endian, from the component's resources):
//   static  {format, rate 16.16, channels u16, sample size u16, payload number u16}
//   dynamic {format, rate 16.16, channels u16, sample size u16, encoding name + NUL}
//
// A sound description (host order): 36 bytes {size, format, 6 reserved,
// data-reference index, version, revision, vendor, channels, sample size,
// compression id -1, packet size 0, rate 16.16}; version 1 adds samples per
// packet, bytes per packet, bytes per frame and bytes per sample, then at
// byte 52 a 40-byte 'wave' atom with the format and the packet size: 92
// bytes.
//
// Kept on purpose: DVI4 packets shorter than 5 bytes and LPC packets
// shorter than 14 describe nothing (their sample counts would be 0 or
// wrap); the per-packet form follows the format ('dvi ', 'lpc '), so a
// dynamic DVI4 stream is described per packet as a static one is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kAudioFormatDVI4 = FCC("dvi ");
constexpr FourCC kAudioFormatLPC = FCC("lpc ");
constexpr size_t kSoundDescriptionBytes = 36;
constexpr size_t kSoundDescriptionV1Bytes = 92;
constexpr size_t kStaticAudioEntryBytes = 14;

struct AudioTableEntry {
  FourCC format;
  Fixed rate;
  uint16_t channels;
  uint16_t sampleSize;
  uint16_t payloadNumber;  // static entries
  const char* name;        // dynamic entries: inside the entry's bytes
  size_t nameLength;
};

bool AudioEntry_ParseStatic(const uint8_t* data, size_t size, AudioTableEntry* out);
// False unless the name ends inside the entry.
bool AudioEntry_ParseDynamic(const uint8_t* data, size_t size, AudioTableEntry* out);

// What the stream's payload-map entry adds (0: not given).
struct AudioStreamParams {
  uint32_t clockRate;
  uint32_t channels;
  bool dynamic;  // payload number 96 and above: the stream's values count
};

struct AudioDescription {
  FourCC format;
  uint16_t channels;
  uint16_t sampleSize;
  Fixed rate;
  uint32_t timeScale;
};

// The description's values and time scale; -5405 for a clock rate above
// 65535 or a channel count of 0 or above 2, or a time scale of 0.
LMSErr Audio_Describe(const AudioTableEntry& entry, const AudioStreamParams& stream, AudioDescription* out);
// Writes the 36-byte description into out (room for 36 bytes).
void Audio_WriteDescription(const AudioDescription& d, uint8_t* out);

bool Audio_IsPerPacketFormat(FourCC format);
struct AudioPacketLayout {
  uint32_t samplesPerPacket;
  uint32_t bytesPerPacket;
  uint32_t bytesPerFrame;
  uint32_t bytesPerSample;
};
// The layout of one packet of payload size bytes; false when the packet is
// too short to describe anything.
bool Audio_PacketLayout(FourCC format, uint32_t size, AudioPacketLayout* out);
// Writes the 92-byte version-1 description into out.
void Audio_WritePacketDescription(const AudioDescription& d, const AudioPacketLayout& layout, uint8_t* out);

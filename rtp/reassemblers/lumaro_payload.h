// The framework's own generic RTP payload format, as pure functions over
// plain records: the payload header with its sample-description and
// sample-specific sections, the TLVs inside them, the track properties a
// description carries, the checks on a carried sample description, and
// the sample entries of packets that hold several samples.
//
// Payload header (big-endian), after the RTP header:
//   byte 0: bit 0 a description section follows; bit 1 the samples are key
//           samples; bits 2-3 packing (1 one sample a packet, 2 several,
//           3 one sample over several packets ending at the marker)
//   byte 1: bit 7 a sample-specific section follows
//   bytes 2-3: the sample-description ID (15 bits)
//   description section: flags (0x20 first packet, 0x10 last), a byte,
//           length u16 (its 4-byte header included), data, padding to 4
//   sample-specific section: two bytes, length u16, TLVs, padding to 4
//   then the media.
// TLV: data length u16 (the 4-byte header not counted), two characters,
// the data.
//
// Every length is checked against what holds it: a section below 4 bytes
// or past the packet (its padding included), a TLV past its section, a
// sample entry past the packet, a carried description smaller than its
// media type's fixed part or larger than its TLV all answer -5402.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

enum : uint8_t {
  kLumaroPackingInvalid = 0,
  kLumaroPackingOne = 1,
  kLumaroPackingMany = 2,
  kLumaroPackingSpread = 3,
};
constexpr uint8_t kLumaroSectionFirst = 0x20;
constexpr uint8_t kLumaroSectionLast = 0x10;

struct LumaroHeader {
  uint8_t packing;
  bool key;
  uint16_t descriptionID;
  bool hasDescription;
  uint8_t descriptionFlags;
  const uint8_t* description;  // the section's data
  uint32_t descriptionSize;
  bool hasSampleSection;
  const uint8_t* sampleTLVs;
  uint32_t sampleTLVSize;
  uint32_t length;  // the whole payload header: the media starts here
};

LMSErr Lumaro_ParseHeader(const uint8_t* payload, size_t size, LumaroHeader* out);

struct LumaroTLV {
  uint16_t type;  // the two characters, first in the high byte
  const uint8_t* data;
  uint16_t size;
};
constexpr uint16_t LumaroType(const char (&t)[3]) { return uint16_t(uint8_t(t[0]) << 8 | uint8_t(t[1])); }

class LumaroTLVReader {
 public:
  LumaroTLVReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  // 1 with the next TLV, 0 at the end, -5402 for a TLV past the end.
  int Next(LumaroTLV* out);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Duration and display offset of the sample-specific TLVs ("du", "po").
struct LumaroSampleInfo {
  bool haveDuration;
  uint32_t duration;
  bool haveOffset;
  uint32_t displayOffset;
};
LMSErr Lumaro_ReadSampleTLVs(const uint8_t* data, size_t size, LumaroSampleInfo* out);

// Track properties and the flags that say which were given.
enum : uint32_t {
  kLumaroPropVolume = 0x2,
  kLumaroPropBalance = 0x4,
  kLumaroPropMatrix = 0x8,
  kLumaroPropLayer = 0x10,
  kLumaroPropTrackID = 0x20,
  kLumaroPropTrackFlags = 0x40,
  kLumaroPropLanguage = 0x80,
  kLumaroPropRate = 0x100,
  kLumaroPropHeight = 0x200,
  kLumaroPropWidth = 0x400,
  kLumaroPropGraphicsMode = 0x800,
  kLumaroPropOpColor = 0x1000,
};
struct LumaroProperties {
  uint32_t flags;
  Fixed width;
  Fixed height;
  uint16_t volume;
  int16_t balance;
  uint32_t matrix[9];
  uint16_t layer;
  uint32_t trackID;
  uint16_t language;
  uint32_t trackFlags;
  uint16_t graphicsMode;
  uint16_t opColor[3];
  Fixed rate;
};
// The state at Open: an identity matrix, nothing given.
void LumaroProperties_Init(LumaroProperties* p);
// A new description: nothing given, volume 256, graphics mode 64, operation
// colour 32768 each (the matrix stays).
void LumaroProperties_Reset(LumaroProperties* p);
// Applies a track-property TLV. 0 (applied, or a type that is not a
// property: skipped), -5402 for a listed type of another length.
LMSErr LumaroProperties_Apply(LumaroProperties* p, const LumaroTLV& tlv);
// The rate samples carry: the "rt" value when given, else 1.0.
inline Fixed LumaroRate(const LumaroProperties& p) { return (p.flags & kLumaroPropRate) ? p.rate : kFixed1; }

// A carried sample description ("sd") for the media type: 0 with its own
// size; -5402 when it is below 16 bytes, claims more than the TLV holds,
// or is smaller than its kind's fixed part (image 86, sound 36 or 52 by
// version, which must be 0 or 1, text 60); -5405 for a text description
// whose format is not 'text'.
LMSErr Lumaro_CheckSampleDescription(FourCC mediaType, const uint8_t* data, size_t size, uint32_t* outSize);

// A sample entry of a several-samples packet: flags (bit 7 key), a byte,
// data length u16, time offset u32, the data, padding to 4.
struct LumaroEntry {
  bool key;
  uint32_t timeOffset;
  uint32_t dataOffset;  // from the media's start
  uint32_t size;
  uint32_t next;  // where the next entry would start
};
// The entry at `at` of the media (size bytes). -5402 when its header or
// its data does not lie inside.
LMSErr Lumaro_ReadEntry(const uint8_t* media, size_t size, size_t at, LumaroEntry* out);

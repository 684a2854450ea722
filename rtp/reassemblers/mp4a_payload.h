// The MPEG-4 audio RTP payload formats, as pure functions over plain
// records: MP4A-LATM (RFC 3016, configuration out of band) and
// mpeg4-generic (RFC 3640) in the modes CELP-cbr, CELP-vbr, AAC-lbr and
// AAC-hbr. The format parameters of the SDP, the split of a packet into
// access units, the reassembly of an access unit that spans packets, and
// the times of the units of a packet.
//
// Kept on purpose, and different from a literal reading:
//  - The index of an interleaved unit is cumulative: unit n of a packet is
//    one more than unit n-1 plus its AU-Index-delta, as RFC 3640 numbers
//    them (the same times for regular interleaving, right ones otherwise).
//  - An access unit that spans packets is put together again: for
//    mpeg4-generic a packet whose single AU header names more bytes than it
//    holds, for LATM a length that runs past the packet; the following
//    packets must have the next sequence numbers and the same timestamp.
//    At most kMp4aMaxUnitBytes per unit.
//  - cpresent=1 (configuration in band) is refused; the "config" value is
//    hexadecimal or refused; an empty access unit is not handed on.
//  - For LATM the AudioSpecificConfig is the 16 bits after the stream mux
//    config's first 15 bits: right for the common AAC configurations (a
//    4-bit sampling index, no escaped object type, no SBR signalled in the
//    config); other configurations are described wrongly (a known limit).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

enum : uint16_t {
  kMp4aModeNone = 0,
  kMp4aModeCelpCbr = 1,
  kMp4aModeCelpVbr = 2,
  kMp4aModeAacLbr = 3,
  kMp4aModeAacHbr = 4,
  kMp4aModeLatm = 128,
};

constexpr uint32_t kMp4aMaxConfigBytes = 256;
constexpr uint32_t kMp4aMaxUnitBytes = 8192;

struct Mp4aConfig {
  uint16_t mode;
  uint16_t constantSize;
  uint16_t sizeLength;
  uint16_t indexLength;
  uint16_t indexDeltaLength;
  uint16_t headerBytes;  // of one AU header (0: none)
  bool auHeaders;
  uint16_t defaultSamplesPerUnit;
  uint32_t configSize;  // the AudioSpecificConfig, 0 when none was given
  uint8_t config[kMp4aMaxConfigBytes];
};

// Reads the fmtp text. latm: the encoding is MP4A-LATM. 0; -5402 for a
// malformed "config" or an unknown "mode"; -50 for a LATM config that is
// not version 0 with one time framing or shorter than 4 bytes, and for a
// mode whose header sizes are not the mode's; -5405 for cpresent=1.
LMSErr Mp4a_ReadFormatParameters(const char* text, uint32_t length, bool latm, Mp4aConfig* out);

// One access unit of a packet, or the part of one that the packet holds.
struct Mp4aUnit {
  const uint8_t* data;
  uint32_t size;     // bytes here
  uint32_t total;    // bytes of the whole unit (above size for a fragment)
  uint32_t index;    // AU-Index (first unit) or AU-Index-delta (others); 0 for LATM
};

// Called for each unit in packet order; a fragment can only be the last.
using Mp4aUnitVisitor = void (*)(void* context, const Mp4aUnit& unit);

// Splits the payload (after the RTP header) into units. 0, -5401 without
// AU headers (mpeg4-generic in CELP-cbr or with no mode), -5402 for a
// header or unit past the packet (the units before it were visited).
LMSErr Mp4a_SplitPacket(const Mp4aConfig& config, const uint8_t* payload, size_t size, Mp4aUnitVisitor visit,
                        void* context);

// A unit being put together from packets.
struct Mp4aFragment {
  bool active;
  int64_t time;
  uint16_t nextSequence;
  uint32_t index;
  uint32_t have;
  uint32_t total;
  uint8_t data[kMp4aMaxUnitBytes];
};

void Mp4aFragment_Start(Mp4aFragment* f, const Mp4aUnit& unit, int64_t time, uint16_t sequence);
// True when a packet of that time and sequence number continues the unit.
bool Mp4aFragment_Continues(const Mp4aFragment* f, int64_t time, uint16_t sequence);
// Adds bytes; answers the bytes taken (the unit's remainder at most).
uint32_t Mp4aFragment_Add(Mp4aFragment* f, const uint8_t* data, uint32_t size, uint16_t sequence);
inline bool Mp4aFragment_Complete(const Mp4aFragment* f) { return f->active && f->have == f->total; }

// The time of a unit `offset` access units after the packet's time:
// offset x samples per unit, from the sample rate into the time scale,
// rounded (64-bit, saturating).
int64_t Mp4a_UnitOffset(uint64_t offset, uint32_t samplesPerUnit, uint32_t timeScale, uint32_t sampleRate);
// Frames of one unit in the time scale: samples per unit x time scale /
// sample rate, rounded.
uint32_t Mp4a_FrameCount(uint32_t samplesPerUnit, uint32_t timeScale, uint32_t sampleRate);

// The AudioSpecificConfig inside a LATM stream mux config: the 16 bits at
// bit 15. False when the mux config is too short.
bool Mp4a_LatmAudioConfig(const uint8_t* muxConfig, uint32_t size, uint8_t out[2]);

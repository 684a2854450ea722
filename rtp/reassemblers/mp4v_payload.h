// MPEG-4 Visual elementary streams in the RTP payload format of RFC 3016
// (MP4V-ES): start codes, the picture size from the video object layer
// header, the 'esds' extension around a decoder configuration, and what a
// packet's leading configuration headers leave of it. Host-free.
//
// Kept on purpose, and different from a literal reading:
//  - Descriptor sizes in the 'esds' use the expandable form of ISO/IEC
//    14496-1 (one byte per 7 bits, as many as needed), which is the
//    single-byte form for configurations below 105 bytes; configurations
//    are capped (kMp4vMaxConfigBytes).
//  - The layer header is read within the configuration's bytes; a
//    vop_time_increment_resolution, width or height of 0 is refused.
//  - A layer whose object type is not Simple (1), or whose shape is not
//    rectangular, is well formed but not supported: -5405, apart from
//    malformed data (-5402).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr uint8_t kMp4vVisualObjectSequence = 0xB0;
constexpr uint8_t kMp4vPicture = 0xB6;  // a VOP
constexpr uint8_t kMp4vLayerFirst = 0x20, kMp4vLayerLast = 0x2F;
constexpr uint8_t kMp4vSimpleObject = 1;
// The largest decoder configuration taken.
constexpr size_t kMp4vMaxConfigBytes = 4096;

// The offset of the first start code (00 00 01 code) with a code in
// [low, high], looked for from the start to 4 bytes before the end; -5402
// when there is none.
LMSErr Mp4v_FindStartCode(const uint8_t* d, size_t n, uint8_t low, uint8_t high, size_t* offset);

// The configuration as it goes into the description: its bytes up to the
// first picture start code, or all of them.
size_t Mp4v_ConfigLength(const uint8_t* config, size_t n);

struct Mp4vLayer {
  uint8_t objectType;
  uint16_t timeResolution;
  uint16_t width;
  uint16_t height;
};
// The video object layer header of a configuration (found by its start
// code): 0, -5402 (none, cut short, or a value of 0) or -5405 (not a
// simple, rectangular layer).
LMSErr Mp4v_ReadLayer(const uint8_t* config, size_t n, Mp4vLayer* out);

// The contents of an 'esds' extension for the configuration: version and
// flags, the ES descriptor (ES ID 0xFACE) with its decoder configuration
// (MPEG-4 Visual, visual stream, buffer size and bit rates 4096), the
// configuration as decoder-specific information, and the predefined SL
// configuration 2. Writes into out when it is not null and capacity
// allows; answers the size (0 for a configuration above the cap).
size_t Mp4v_WriteEsds(const uint8_t* config, size_t n, uint8_t* out, size_t capacity);

// A packet's payload (the bytes after the RTP header) as the sample
// sees it.
struct Mp4vPacketStart {
  bool startCode;      // begins with a start code
  uint8_t code;        // that code
  uint32_t trimBytes;  // bytes before the first picture start code to leave out (0: none)
};
Mp4vPacketStart Mp4v_PacketStart(const uint8_t* payload, size_t n);

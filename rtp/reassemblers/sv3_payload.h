// The SVQ3 video payload, as plain records and functions with no host
// call: units that span packets put together per kind (frame data, the
// codec's sequence header, display parameters), the probes of a packet
// (picture size and depth from a sequence-header start, key from the first
// slice of frame data) and the display-parameter reader.
//
// First payload byte: 0x80 display data (the rest of the payload);
// otherwise 0x40 sequence header, clear frame data, with byte 1 the
// sequence-header number and the unit's bytes from byte 2; 0x20 the packet
// starts a unit, 0x10 it ends one. A unit survives only when all its
// packets came in sequence.
//
// Kept on purpose, and different from a literal reading:
//  - Every buffer is capped (kSv3MaxBufferBytes); a list that would pass
//    it fails (-108) and delivers nothing.
//  - Frame data is dropped until a sequence header has been seen.
//  - Display values read past the end of the data are not applied.
//  - A picture side of 0 from a sequence header is not taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr uint32_t kSv3MaxBufferBytes = 8u << 20;
constexpr uint8_t kSv3Display = 0x80;
constexpr uint8_t kSv3SequenceHeader = 0x40;
constexpr uint8_t kSv3Start = 0x20;
constexpr uint8_t kSv3End = 0x10;
constexpr uint8_t kSv3NoKind = 0xFF;

struct Sv3Buffer {
  uint8_t* data;  // std::malloc'ed
  uint32_t length;
  uint32_t capacity;
};
// False when the bytes would pass the cap or memory ran out (nothing added).
bool Sv3Buffer_Append(Sv3Buffer* b, const uint8_t* bytes, size_t n);
void Sv3Buffer_Free(Sv3Buffer* b);

struct Sv3Lists {
  Sv3Buffer display;
  Sv3Buffer header;
  Sv3Buffer frame;
};

struct Sv3Assembler {
  bool haveHeaderNumber;  // a sequence-header start was ever seen
  uint8_t headerNumber;
  bool headerInList;  // a sequence-header start came in this list
  uint8_t kind;
  Sv3Buffer* current;
  uint32_t unitStart;
  uint16_t lastSequence;
  bool unitOpen;
  bool failed;  // a buffer could not grow
};

void Sv3_AssembleBegin(Sv3Assembler* a, Sv3Lists* lists);
void Sv3_AssemblePacket(Sv3Assembler* a, Sv3Lists* lists, const uint8_t* payload, size_t size, uint16_t sequence);
// Discards a unit still open. -108 when a buffer could not grow.
LMSErr Sv3_AssembleEnd(Sv3Assembler* a, Sv3Lists* lists);

struct Sv3Probe {
  uint32_t width;
  uint32_t height;
  int16_t depth;
  bool key;
};
// Later packets overwrite what earlier ones gave.
void Sv3_ProbePacket(const uint8_t* payload, size_t size, Sv3Probe* io);

struct Sv3Display {
  bool haveMatrix;
  uint32_t matrix[9];
  bool haveDuration;
  uint32_t duration;
  bool haveLayer;
  int16_t layer;
  bool haveMode;
  uint16_t mode[4];  // graphics mode, red, green, blue
};
// False when the reader ran past the data (then nothing is to be applied).
bool Sv3_ReadDisplay(const uint8_t* data, size_t size, Sv3Display* out);
void Sv3_IdentityMatrix(uint32_t matrix[9]);

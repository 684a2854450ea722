// The QDM2 music payload, as plain records and functions with no host
// call: the atom list of a group's header packet, the sub-packets of data
// packets gathered by superblock number into fixed slots, the rebuilt
// superblock (header, checksum, slot bytes) and the sound description made
// from the codec parameters.
//
// Kept on purpose, and different from a literal reading:
//  - Every atom length is at least 2 and at most the bytes left, in both
//    readers of the atom list; an atom 1 description is at least the size
//    of its version and at most its atom; an atom 4 has its 28 bytes.
//  - A frame size (bytes per superblock) outside [4, 65535] is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr uint32_t kQdm2Slots = 128;
constexpr uint32_t kQdm2SlotBytes = 2048;
constexpr uint32_t kQdm2SlotTypes = 16;  // piece types kept per slot to spot duplicates
constexpr uint32_t kQdm2MinFrameSize = 4;
constexpr uint32_t kQdm2MaxFrameSize = 65535;
constexpr uint8_t kQdm2HeaderMark = 0xFF;
constexpr size_t kQdm2ParamsDescriptionBytes = 52 + 8 + 56;  // the 'wave' atom: header and children

enum : uint8_t {
  kQdm2AtomEnd = 0,
  kQdm2AtomDescription = 1,
  kQdm2AtomGroupLength = 2,
  kQdm2AtomSuperblockType = 3,
  kQdm2AtomParams = 4,
};

// What a header packet says; pointers into its payload.
struct Qdm2Header {
  const uint8_t* description;  // atom 1's data (a big-endian sound description), or null
  uint32_t descriptionSize;    // from its first word, checked against the atom
  bool haveGroupLength;
  uint8_t groupLength;
  bool haveType;
  uint16_t superblockType;
  bool haveParams;
  uint32_t params[7];   // version, channels, rate, bit rate, block size, frame size, packet size
  const uint8_t* rest;  // bytes after the end atom (sub-packets), or null
  size_t restSize;
};

// Reads the atom list of a header packet (payload[0] is 0xFF). -5402 for
// an atom shorter than 2 bytes or past the payload, an atom 1 whose size
// is below its version's or above its atom, an atom 4 under 30 bytes.
LMSErr Qdm2_ReadHeader(const uint8_t* payload, size_t size, Qdm2Header* out);

struct Qdm2Slots {
  uint8_t data[kQdm2Slots][kQdm2SlotBytes];
  uint32_t length[kQdm2Slots];
  uint32_t pieces[kQdm2Slots];
  uint32_t types[kQdm2Slots][kQdm2SlotTypes];
  uint32_t duplicates;
  uint32_t overflows;  // sub-packets that did not fit their slot
};

void Qdm2_ClearSlots(Qdm2Slots* s);
void Qdm2_ClearSlot(Qdm2Slots* s, uint32_t slot);
// Takes the sub-packets of a data packet into their slots. -5402 for a
// reserved sub-packet type or one that passes the end; what came before
// stays.
LMSErr Qdm2_TakeSubPackets(Qdm2Slots* s, const uint8_t* data, size_t size);
// 1 + the highest slot that holds data; 0 when none does.
uint32_t Qdm2_SlotsInUse(const Qdm2Slots& s);

// Writes a superblock of frameSize bytes (kQdm2MinFrameSize or more):
// zeros, its header, for types 2 and 4 the checksum, then as much of the
// slot's bytes as fits.
void Qdm2_WriteSuperblock(uint16_t type, const uint8_t* slot, uint32_t slotLength, uint8_t* out, uint32_t frameSize);

// The 'QDM2' sound description (host order, version 1) with its 'wave'
// extension, from the seven codec parameters.
void Qdm2_DescribeParams(const uint32_t params[7], uint8_t out[kQdm2ParamsDescriptionBytes]);

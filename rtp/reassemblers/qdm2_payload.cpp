/*
 * Parses QDM2 payload bytes and rebuilds superblocks from them, keeping no state beyond the
 * records the caller passes in. A header packet is read into pointers and values, and the bytes
 * after its end atom can go through the same sub-packet reader as a data packet. That reader
 * appends pieces to numbered slots, whose bytes are later written out behind a fresh header. Slots
 * must be cleared before a new group is gathered, since pieces add to what is there. Input lengths
 * are checked before the bytes they cover are read.
 */
#include "rtp/reassemblers/qdm2_payload.h"

#include <cstring>

#include "core/lms_errors.h"
#include "rtp/reassemblers/payload_support.h"

namespace {

constexpr uint32_t kSoundDescriptionV0 = 36;
constexpr uint32_t kSoundDescriptionV1 = 52;

// Only the low seven bits count. Extended types end in 127, which lies outside both ranges, so
// they pass.
bool Reserved(uint32_t type) {
  const uint32_t low = type & 0x7F;
  return (low >= 48 && low <= 63) || (low >= 67 && low <= 126);
}

}  // namespace

// The result is zeroed first, and after an error it still holds the atoms read before the bad one.
// A list that runs out without an end atom is accepted, with rest left null. If an atom is
// repeated, the later one wins.
LMSErr Qdm2_ReadHeader(const uint8_t* payload, size_t size, Qdm2Header* out) {
  *out = Qdm2Header{};
  if (payload == nullptr || size == 0 || payload[0] != kQdm2HeaderMark) return kErrStreamBadData;
  size_t at = 1;
  while (at < size) {
    const size_t left = size - at;
    const uint8_t length = payload[at];
    // The length counts its own two leading bytes, so at least 2 keeps dataSize from wrapping.
    // With one byte left no length passes, which makes the type byte below readable.
    if (length < 2 || length > left) return kErrStreamBadData;
    const uint8_t type = payload[at + 1];
    const uint8_t* data = payload + at + 2;
    const uint32_t dataSize = length - 2u;
    at += length;
    if (type == kQdm2AtomEnd) {
      out->rest = payload + at;
      out->restSize = size - at;
      break;
    }
    switch (type) {
      case kQdm2AtomDescription: {
        // These 36 bytes also cover the size word and the version at offset 16 read next.
        if (dataSize < kSoundDescriptionV0) return kErrStreamBadData;
        const uint32_t declared = PayloadBE32(data);
        const uint16_t version = PayloadBE16(data + 16);
        const uint32_t least = version >= 1 ? kSoundDescriptionV1 : kSoundDescriptionV0;
        if (declared < least || declared > dataSize) return kErrStreamBadData;
        out->description = data;
        out->descriptionSize = declared;
        break;
      }
      case kQdm2AtomGroupLength:
        if (dataSize < 1) return kErrStreamBadData;
        out->haveGroupLength = true;
        out->groupLength = data[0];
        break;
      case kQdm2AtomSuperblockType:
        if (dataSize < 2) return kErrStreamBadData;
        out->haveType = true;
        out->superblockType = PayloadBE16(data);
        break;
      case kQdm2AtomParams:
        if (dataSize < 28) return kErrStreamBadData;
        out->haveParams = true;
        for (int i = 0; i < 7; ++i) out->params[i] = PayloadBE32(data + 4 * i);
        break;
      default:
        break;  // unknown atoms are skipped
    }
  }
  return kErrNone;
}

// The data and types stay behind; with length and pieces at 0 they are no longer looked at.
void Qdm2_ClearSlot(Qdm2Slots* s, uint32_t slot) {
  s->length[slot] = 0;
  s->pieces[slot] = 0;
}

void Qdm2_ClearSlots(Qdm2Slots* s) {
  std::memset(s->length, 0, sizeof s->length);
  std::memset(s->pieces, 0, sizeof s->pieces);
}

// Each sub-packet is a slot number, a type byte, one or two length bytes, an optional type
// extension byte and the data.
LMSErr Qdm2_TakeSubPackets(Qdm2Slots* s, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const uint8_t slot = data[at++];
    if (size - at < 2) return kErrStreamBadData;
    const uint8_t t = data[at];
    uint32_t length = data[at + 1];
    size_t header = 2;
    if (t & 0x80) {
      if (size - at < 3) return kErrStreamBadData;
      // The top bit of the type byte selects a 16-bit length: 82 01 10 (hex) is type 2 with 272
      // bytes.
      length = length << 8 | data[at + 2];
      header = 3;
    }
    uint32_t type = t & 0x7F;
    if (type == 127) {
      if (size - at < header + 1) return kErrStreamBadData;
      // Type 127 is an escape: an extension byte of 5 gives 5 * 256 + 127 = 1407.
      type = uint32_t(data[at + header]) << 8 | 127;
      ++header;
    }
    if (Reserved(type) || length > size - at - header) return kErrStreamBadData;
    // The piece keeps its type and length bytes; just the slot number is left out.
    const uint8_t* piece = data + at;
    const uint32_t pieceSize = uint32_t(header + length);
    at += header + length;
    // Skipped only after the position has moved on, so the sub-packets behind it are still read.
    if (slot >= kQdm2Slots) continue;
    bool duplicate = false;
    const uint32_t recorded = s->pieces[slot] < kQdm2SlotTypes ? s->pieces[slot] : kQdm2SlotTypes;
    for (uint32_t i = 0; i < recorded && !duplicate; ++i) duplicate = s->types[slot][i] == type;
    if (duplicate) {
      ++s->duplicates;
      continue;
    }
    // A piece is stored whole or not at all: with 2000 bytes used, 48 are free and a piece of 60
    // is dropped.
    if (pieceSize > kQdm2SlotBytes - s->length[slot]) {
      ++s->overflows;
      continue;
    }
    std::memcpy(s->data[slot] + s->length[slot], piece, pieceSize);
    s->length[slot] += pieceSize;
    if (s->pieces[slot] < kQdm2SlotTypes) s->types[slot][s->pieces[slot]] = type;
    ++s->pieces[slot];
  }
  return kErrNone;
}

// Empty slots below the highest filled one count too: data in slots 0 and 5 gives 6.
uint32_t Qdm2_SlotsInUse(const Qdm2Slots& s) {
  for (uint32_t k = kQdm2Slots; k > 0; --k)
    if (s.length[k - 1] > 0) return k;
  return 0;
}

void Qdm2_WriteSuperblock(uint16_t type, const uint8_t* slot, uint32_t slotLength, uint8_t* out, uint32_t frameSize) {
  std::memset(out, 0, frameSize);
  uint32_t at = 0;
  // From 258 bytes up the size takes two bytes, flagged by the type's top bit: 300 is written as
  // 01 2C (hex).
  if (frameSize - 2 >= 256) {
    out[at++] = uint8_t(type | 0x80);
    out[at++] = uint8_t(frameSize >> 8);
    out[at++] = uint8_t(frameSize);
  } else {
    out[at++] = uint8_t(type);
    out[at++] = uint8_t(frameSize);
  }
  const bool checksum = type == 2 || type == 4;
  const uint32_t checksumAt = at;
  if (checksum) at += 2;
  // Excess slot bytes are cut off, and a short slot leaves zeros at the end.
  const uint32_t n = slotLength < frameSize - at ? slotLength : frameSize - at;
  if (n) std::memcpy(out + at, slot, n);
  if (checksum) {
    uint32_t sum = 0;
    // The checksum's own two bytes are still zero here, so they add nothing; the low 16 bits of
    // the sum are stored, high byte first.
    for (uint32_t i = 0; i < frameSize; ++i) sum += out[i];
    out[checksumAt] = uint8_t(sum >> 8);
    out[checksumAt + 1] = uint8_t(sum);
  }
}

void Qdm2_DescribeParams(const uint32_t params[7], uint8_t out[kQdm2ParamsDescriptionBytes]) {
  HostSoundDescriptionV1 d{};
  const uint32_t channels = params[1];
  d.desc.descSize = int32_t(kQdm2ParamsDescriptionBytes);
  d.desc.dataFormat = FCC("QDM2");
  d.desc.dataRefIndex = 1;
  d.desc.version = 1;
  d.desc.numChannels = int16_t(channels);
  d.desc.sampleSize = 16;
  d.desc.sampleRate = params[2] << 16;
  d.samplesPerPacket = params[4];
  // The bytes per packet are for one channel: 800 bytes in two channels give 400. No channels
  // gives 0 instead of a division by zero.
  d.bytesPerPacket = channels ? params[6] / channels : 0;
  d.bytesPerFrame = params[6];
  d.bytesPerSample = 2;
  std::memcpy(out, &d, sizeof d);
  ByteWriter w(out + sizeof d, kQdm2ParamsDescriptionBytes - sizeof d);
  // 64 is the 8-byte 'wave' header plus children of 12, 36 and 8 bytes; the 36 are a header of 8
  // and seven words.
  w.PutBE32(64);
  w.PutBE32(FCC("wave"));
  w.PutBE32(12);
  w.PutBE32(FCC("frma"));
  w.PutBE32(FCC("QDM2"));
  w.PutBE32(36);
  w.PutBE32(FCC("QDCA"));
  for (int i = 0; i < 7; ++i) w.PutBE32(params[i]);
  w.PutBE32(8);
  w.PutBE32(0);
}

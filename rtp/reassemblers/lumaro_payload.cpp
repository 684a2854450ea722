/*
 * Decodes big-endian payload bytes held by the caller, checking each length against the bytes left
 * before reading what it covers. Header parsing finds up to two optional padded sections and the
 * offset just past them; the sample section's bytes can then be walked as type-length-value items
 * by the reader, and media bytes are split entry by entry. Results point into or give offsets
 * within the input rather than copying it, so the input must outlive them. Apart from the reader's
 * position there is no state between calls, and property values gather in a struct the caller
 * owns.
 */
#include "rtp/reassemblers/lumaro_payload.h"

#include <cstring>

#include "rtp/reassemblers/payload_support.h"

namespace {

constexpr size_t kFixedHeader = 4;
constexpr size_t kSectionHeader = 4;
constexpr size_t kTLVHeader = 4;
constexpr size_t kEntryHeader = 8;
constexpr size_t kDescriptionHeader = 16;
constexpr size_t kImageFixed = 86;
constexpr size_t kSoundV0 = 36;
constexpr size_t kSoundV1 = 52;
constexpr size_t kTextFixed = 60;
constexpr uint8_t kHasDescription = 0x01;
constexpr uint8_t kKeySamples = 0x02;
constexpr uint8_t kHasSampleSection = 0x80;
constexpr uint8_t kEntryKey = 0x80;
constexpr uint32_t kIdentity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

size_t Padded(size_t n) { return (n + 3) & ~size_t(3); }

// A section at p[at]: its data and the offset after it and its padding.
LMSErr Section(const uint8_t* p, size_t size, size_t* at, const uint8_t** data, uint32_t* dataSize, uint8_t* flags) {
  // Needs *at <= size, or the subtraction wraps. The padded length is checked below before *at
  // moves, so this still holds for a following section.
  if (size - *at < kSectionHeader) return kErrStreamBadData;
  const size_t length = PayloadBE16(p + *at + 2);
  // The length counts its own four header bytes but not the padding: a length of 10 gives 6 data
  // bytes and moves the offset by 12, and all 12 must be present.
  if (length < kSectionHeader || Padded(length) > size - *at) return kErrStreamBadData;
  if (flags) *flags = p[*at];
  *data = p + *at + kSectionHeader;
  *dataSize = uint32_t(length - kSectionHeader);
  *at += Padded(length);
  return kErrNone;
}

// Neither reader checks bounds, so callers must have verified t.size first.
uint16_t U16(const LumaroTLV& t, size_t at = 0) { return PayloadBE16(t.data + at); }
uint32_t U32(const LumaroTLV& t, size_t at = 0) { return PayloadBE32(t.data + at); }

}  // namespace

LMSErr Lumaro_ParseHeader(const uint8_t* p, size_t size, LumaroHeader* out) {
  if (p == nullptr || size < kFixedHeader) return kErrStreamBadData;
  LumaroHeader h{};
  h.packing = uint8_t((p[0] >> 2) & 3);
  h.key = (p[0] & kKeySamples) != 0;
  h.descriptionID = PayloadBE16(p + 2) & 0x7FFF;
  size_t at = kFixedHeader;
  // The description section precedes the sample section when both are present, so the order of
  // these two blocks fixes where each is read.
  if (p[0] & kHasDescription) {
    h.hasDescription = true;
    if (LMSErr err = Section(p, size, &at, &h.description, &h.descriptionSize, &h.descriptionFlags)) return err;
  }
  if (p[1] & kHasSampleSection) {
    h.hasSampleSection = true;
    if (LMSErr err = Section(p, size, &at, &h.sampleTLVs, &h.sampleTLVSize, nullptr)) return err;
  }
  h.length = uint32_t(at);
  *out = h;
  return kErrNone;
}

// Returns 1 with an item, 0 at the end, or an error that leaves the position where it was. Items
// are packed without padding, and the value length comes before the type.
int LumaroTLVReader::Next(LumaroTLV* out) {
  if (p_ >= end_) return 0;
  if (size_t(end_ - p_) < kTLVHeader) return kErrStreamBadData;
  const uint16_t n = PayloadBE16(p_);
  if (n > size_t(end_ - p_) - kTLVHeader) return kErrStreamBadData;
  *out = LumaroTLV{PayloadBE16(p_ + 2), p_ + kTLVHeader, n};
  p_ += kTLVHeader + n;
  return 1;
}

// Unknown types are skipped and a repeated type overwrites the earlier value. On an error, out may
// already hold items read before the bad one.
LMSErr Lumaro_ReadSampleTLVs(const uint8_t* data, size_t size, LumaroSampleInfo* out) {
  *out = LumaroSampleInfo{};
  LumaroTLVReader reader(data, size);
  LumaroTLV t{};
  int r;
  while ((r = reader.Next(&t)) == 1) {
    if (t.type == LumaroType("du")) {
      if (t.size != 4) return kErrStreamBadData;
      out->haveDuration = true;
      out->duration = U32(t);
    } else if (t.type == LumaroType("po")) {
      if (t.size != 4) return kErrStreamBadData;
      out->haveOffset = true;
      out->displayOffset = U32(t);
    }
  }
  return r < 0 ? LMSErr(r) : kErrNone;
}

void LumaroProperties_Init(LumaroProperties* p) {
  *p = LumaroProperties{};
  std::memcpy(p->matrix, kIdentity, sizeof kIdentity);
}

// Unlike Init, this leaves the matrix, dimensions and other values in place; clearing the flags is
// what marks them as not received.
void LumaroProperties_Reset(LumaroProperties* p) {
  p->flags = 0;
  p->volume = 256;
  p->graphicsMode = 64;
  p->opColor[0] = p->opColor[1] = p->opColor[2] = 32768;
}

// A type missing from the table succeeds without changing anything, and a wrong size is refused
// before any field is written. The size check is what makes the unchecked reads in the switch
// valid.
LMSErr LumaroProperties_Apply(LumaroProperties* p, const LumaroTLV& t) {
  struct Row {
    uint16_t type;
    uint16_t size;
    uint32_t flag;
  };
  static constexpr Row kRows[] = {
      {LumaroType("tw"), 4, kLumaroPropWidth},      {LumaroType("th"), 4, kLumaroPropHeight},
      {LumaroType("mx"), 36, kLumaroPropMatrix},    {LumaroType("tr"), 4, kLumaroPropMatrix},
      {LumaroType("vo"), 2, kLumaroPropVolume},     {LumaroType("sb"), 2, kLumaroPropBalance},
      {LumaroType("ly"), 2, kLumaroPropLayer},      {LumaroType("ti"), 4, kLumaroPropTrackID},
      {LumaroType("tf"), 4, kLumaroPropTrackFlags}, {LumaroType("la"), 2, kLumaroPropLanguage},
      {LumaroType("rt"), 4, kLumaroPropRate},       {LumaroType("gm"), 4, kLumaroPropGraphicsMode},
      {LumaroType("oc"), 6, kLumaroPropOpColor},
  };
  const Row* row = nullptr;
  for (const Row& r : kRows)
    if (r.type == t.type) row = &r;
  if (row == nullptr) return kErrNone;
  if (t.size != row->size) return kErrStreamBadData;
  switch (t.type) {
    case LumaroType("tw"): p->width = Fixed(U32(t)); break;
    case LumaroType("th"): p->height = Fixed(U32(t)); break;
    case LumaroType("mx"):
      for (size_t i = 0; i < 9; ++i) p->matrix[i] = U32(t, 4 * i);
      break;
    // A translation replaces the whole matrix, so it shares the flag of "mx" and the later of the
    // two wins. Bytes 00 0A FF FE mean vertical 10 and horizontal -2, stored as 0x000A0000 in
    // matrix[7] and 0xFFFE0000 in matrix[6].
    case LumaroType("tr"): {
      const int16_t vertical = int16_t(U16(t)), horizontal = int16_t(U16(t, 2));
      std::memcpy(p->matrix, kIdentity, sizeof kIdentity);
      p->matrix[6] = uint32_t(int32_t(horizontal) * 65536);
      p->matrix[7] = uint32_t(int32_t(vertical) * 65536);
      break;
    }
    case LumaroType("vo"): p->volume = U16(t); break;
    case LumaroType("sb"): p->balance = int16_t(U16(t)); break;
    case LumaroType("ly"): p->layer = U16(t); break;
    case LumaroType("ti"): p->trackID = U32(t); break;
    case LumaroType("tf"): p->trackFlags = U32(t); break;
    case LumaroType("la"): p->language = U16(t); break;
    case LumaroType("rt"): p->rate = Fixed(U32(t)); break;
    // The item carries four bytes, of which the low 16 bits are kept.
    case LumaroType("gm"): p->graphicsMode = uint16_t(U32(t)); break;
    case LumaroType("oc"):
      for (size_t i = 0; i < 3; ++i) p->opColor[i] = U16(t, 2 * i);
      break;
  }
  p->flags |= row->flag;
  return kErrNone;
}

LMSErr Lumaro_CheckSampleDescription(FourCC mediaType, const uint8_t* d, size_t size, uint32_t* outSize) {
  if (d == nullptr || size < kDescriptionHeader) return kErrStreamBadData;
  const uint32_t own = PayloadBE32(d);
  if (own < kDescriptionHeader || own > size) return kErrStreamBadData;
  size_t fixed = kDescriptionHeader;
  if (mediaType == FCC("vide")) {
    fixed = kImageFixed;
  } else if (mediaType == FCC("soun")) {
    // The version field lies beyond the common 16-byte header, so the size must be checked before
    // it is read.
    if (own < kSoundV0) return kErrStreamBadData;
    const uint16_t version = PayloadBE16(d + 16);
    if (version > 1) return kErrStreamBadData;
    fixed = version == 1 ? kSoundV1 : kSoundV0;
  } else if (mediaType == FCC("text")) {
    if (PayloadBE32(d + 4) != FCC("text")) return kErrStreamNotImplemented;
    fixed = kTextFixed;
  }
  if (own < fixed) return kErrStreamBadData;
  *outSize = own;
  return kErrNone;
}

LMSErr Lumaro_ReadEntry(const uint8_t* media, size_t size, size_t at, LumaroEntry* out) {
  // Testing at > size first keeps size - at from wrapping.
  if (at > size || size - at < kEntryHeader) return kErrStreamBadData;
  const uint8_t* e = media + at;
  const uint32_t n = PayloadBE16(e + 2);
  // Only the unpadded data must fit. With at 0 and n 5, data starts at 8 and the last value is 16,
  // even if size is 13; passing that offset back in is then refused.
  if (n > size - at - kEntryHeader) return kErrStreamBadData;
  *out = LumaroEntry{(e[0] & kEntryKey) != 0, PayloadBE32(e + 4), uint32_t(at + kEntryHeader), n,
                     uint32_t(at + kEntryHeader + Padded(n))};
  return kErrNone;
}

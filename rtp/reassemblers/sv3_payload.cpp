/*
 * Rebuilds the video units of one packet list from RTP payloads and reads the picture facts they
 * carry. Between Sv3_AssembleBegin and Sv3_AssembleEnd, packets go in list order through
 * Sv3_AssemblePacket, which appends to one of three growing buffers and cuts a unit back off when
 * its run of packets breaks. The sequence-header number stays in the assembler from list to list,
 * so frame data can follow a header that came earlier. Sv3_ProbePacket and Sv3_ReadDisplay are
 * independent of that state and work on raw bytes.
 */
#include "rtp/reassemblers/sv3_payload.h"

#include <cstdlib>
#include <cstring>

#include "core/lms_errors.h"
#include "rtp/reassemblers/payload_support.h"

namespace {

constexpr uint32_t kFixedOne = 0x10000;
constexpr uint32_t kFractOne = 0x40000000;

struct Size {
  uint16_t width, height;
};
// Indexed by the 3-bit size code: 2 gives 176x144. Code 7 has no entry and means that two 12-bit
// sides follow in the stream.
constexpr Size kSizes[7] = {{160, 120}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1152, 1408}, {320, 240}};

// Cuts the buffer back to where the open unit began, so whole units before it in the same buffer
// stay.
void DiscardOpenUnit(Sv3Assembler* a) {
  if (a->unitOpen && a->current) a->current->length = a->unitStart;
  a->unitOpen = false;
}

Sv3Buffer* BufferOf(Sv3Lists* lists, uint8_t kind) {
  return kind == kSv3SequenceHeader ? &lists->header : &lists->frame;
}

void Append(Sv3Assembler* a, Sv3Buffer* b, const uint8_t* bytes, size_t n) {
  if (!Sv3Buffer_Append(b, bytes, n)) a->failed = true;
}

}  // namespace

bool Sv3Buffer_Append(Sv3Buffer* b, const uint8_t* bytes, size_t n) {
  if (n == 0) return true;
  // Since length never passes the cap, the subtraction cannot wrap, while length + n could.
  if (n > kSv3MaxBufferBytes - b->length) return false;
  const uint32_t need = b->length + uint32_t(n);
  if (need > b->capacity) {
    // Capacity starts at 4096 and doubles: 5000 bytes ask for 8192. Near the cap it is set to the
    // cap itself, so doubling cannot overflow.
    uint32_t capacity = b->capacity ? b->capacity : 4096;
    while (capacity < need) capacity = capacity > kSv3MaxBufferBytes / 2 ? kSv3MaxBufferBytes : capacity * 2;
    auto* grown = static_cast<uint8_t*>(std::realloc(b->data, capacity));
    if (grown == nullptr) return false;
    b->data = grown;
    b->capacity = capacity;
  }
  std::memcpy(b->data + b->length, bytes, n);
  b->length = need;
  return true;
}

void Sv3Buffer_Free(Sv3Buffer* b) {
  std::free(b->data);
  *b = Sv3Buffer{};
}

void Sv3_AssembleBegin(Sv3Assembler* a, Sv3Lists* lists) {
  lists->display.length = lists->header.length = lists->frame.length = 0;
  a->unitOpen = false;
  a->current = nullptr;
  // No packet kind equals this value, so the first unit packet of a list has to pick a buffer
  // before current is used.
  a->kind = kSv3NoKind;
  a->headerInList = false;
  a->failed = false;
}

void Sv3_AssemblePacket(Sv3Assembler* a, Sv3Lists* lists, const uint8_t* payload, size_t size, uint16_t sequence) {
  if (size == 0) return;
  const uint8_t first = payload[0];
  if (first & kSv3Display) {
    Append(a, &lists->display, payload + 1, size - 1);
    return;
  }
  const uint8_t kind = first & 0xC0;
  if (kind != a->kind) {
    // Must run before current changes, because it shortens the buffer current points to.
    DiscardOpenUnit(a);
    a->current = BufferOf(lists, kind);
    a->kind = kind;
  }
  Sv3Buffer* b = a->current;
  if (first & kSv3Start) {
    DiscardOpenUnit(a);
    a->unitOpen = true;
    a->unitStart = b->length;
  } else if (!a->unitOpen || sequence != uint16_t(a->lastSequence + 1)) {
    // A gap or a missing start drops the unit, and its later packets end here too until a new
    // start. The 16-bit cast lets 0 follow 65535.
    DiscardOpenUnit(a);
    return;
  }
  a->lastSequence = sequence;
  if (size < 2) {  // no sequence-header number: the unit cannot be whole
    DiscardOpenUnit(a);
    return;
  }
  const uint8_t number = payload[1];
  const bool ends = (first & kSv3End) != 0;
  if (kind == kSv3SequenceHeader) {
    if (first & kSv3Start) {
      if (a->headerInList && number == a->headerNumber) {
        // With the unit closed, the repeated header's further packets fail the check above and the
        // first copy stays whole.
        a->unitOpen = false;  // a second start of the same header: its unit is ignored
        return;
      }
      // A header with a new number replaces the one held; headers are not strung together as frame
      // units are.
      b->length = 0;
      a->unitStart = 0;
      Append(a, b, payload + 2, size - 2);
      a->headerNumber = number;
      a->haveHeaderNumber = true;
      a->headerInList = true;
    } else if (b->length > 0) {
      Append(a, b, payload + 2, size - 2);
    }
  } else if (a->haveHeaderNumber && number == a->headerNumber) {
    // Frame bytes are taken when their number matches the latest header start seen, in this list
    // or an earlier one.
    Append(a, b, payload + 2, size - 2);
  }
  if (ends) a->unitOpen = false;
}

LMSErr Sv3_AssembleEnd(Sv3Assembler* a, Sv3Lists*) {
  DiscardOpenUnit(a);
  return a->failed ? kErrMemFull : kErrNone;
}

void Sv3_ProbePacket(const uint8_t* payload, size_t size, Sv3Probe* io) {
  if (size < 3 || (payload[0] & kSv3Display)) return;
  const uint8_t kind = payload[0] & 0xE0;
  if (kind == (kSv3SequenceHeader | kSv3Start)) {
    BitReader r(payload + 2, size - 2);
    const uint32_t code = r.Read(3);
    uint32_t width = 0, height = 0;
    if (code == 7) {
      width = r.Read(12);
      height = r.Read(12);
    } else {
      width = kSizes[code].width;
      height = kSizes[code].height;
    }
    r.Skip(3);
    const int16_t depth = r.Read(1) ? 32 : 24;
    // A header cut short or with a zero side leaves the probe as it was.
    if (r.exhausted() || width == 0 || height == 0) return;
    io->width = width;
    io->height = height;
    io->depth = depth;
    return;
  }
  if (kind != kSv3Start) return;
  bool key = false;
  size_t at = 2;
  while (at < size) {
    const uint8_t h = payload[at++];
    const uint32_t fieldBytes = (h >> 5) & 3;
    if (fieldBytes > size - at) break;
    uint32_t length = 0;
    for (uint32_t i = 0; i < fieldBytes; ++i) length = length << 8 | payload[at + i];
    at += fieldBytes;
    // Bits 5 and 6 hold the size of the length field, so they are masked out of the type: 0x41 is
    // type 1 with two length bytes.
    const uint32_t type = h & 0x9F;
    if (type != 1 && type != 2) {
      if (length > size - at) break;
      at += length;
      continue;
    }
    if (length > size - at) break;
    // The codec moves the slice's first (field size - 1) bytes behind it.
    const size_t moved = fieldBytes <= 1 ? 0 : fieldBytes - 1;
    if (moved > length) break;
    // With a two-byte length of 10, one byte was moved, so the slice's first bits are at offset 9
    // of its data.
    const size_t bits = at + (length - moved);
    if (fieldBytes <= 1 ? at >= size : bits >= at + length) break;
    key = (payload[fieldBytes <= 1 ? at : bits] >> 6) == 1;
    break;
  }
  // Written even when no slice was found, so the last frame-data start in a list decides the key
  // flag.
  io->key = key;
}

void Sv3_IdentityMatrix(uint32_t m[9]) {
  const uint32_t identity[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, kFractOne};
  std::memcpy(m, identity, sizeof identity);
}

bool Sv3_ReadDisplay(const uint8_t* data, size_t size, Sv3Display* out) {
  *out = Sv3Display{};
  BitReader r(data, size);
  if (r.Read(1)) {
    out->haveMatrix = true;
    Sv3_IdentityMatrix(out->matrix);
    if (r.Read(1)) {
      out->matrix[0] = out->matrix[4] = 2 * kFixedOne;
    } else {
      // The flag order is not the read order: bit 4 comes first, then 1, then 2. Entries without a
      // flag keep their identity value.
      const uint32_t flags = r.Read(3);
      if (flags & 4) {
        out->matrix[1] = r.Read(32);
        out->matrix[3] = r.Read(32);
      }
      if (flags & 1) {
        out->matrix[0] = r.Read(32);
        out->matrix[4] = r.Read(32);
      }
      if (flags & 2) {
        out->matrix[6] = r.Read(32);
        out->matrix[7] = r.Read(32);
      }
    }
  }
  if (r.Read(1)) {
    out->haveDuration = true;
    out->duration = r.Read(32);
  }
  if (r.Read(1)) {
    out->haveLayer = true;
    out->layer = int16_t(r.Read(16));
  }
  if (r.Read(1)) {
    out->haveMode = true;
    for (uint16_t& v : out->mode) v = uint16_t(r.Read(16));
  }
  return !r.exhausted();
}

/*
 * Finds atoms in a run of big-endian bytes and reads two kinds of contents, 'esds' and 'avcC'.
 * FindAtom and FindAtomInWave step an AtomWalker; ReadEsds opens a nested Cursor over a
 * descriptor's body, so a read in the child can't pass its parent's end. Nothing is copied: the
 * views and the specificInfo pointer aim into the caller's bytes, which must outlive them.
 */
#include "platform/codec/atom_reader.h"

namespace lmscodec {

namespace {

constexpr size_t kAtomHeader = 8;
constexpr FourCC kWave = 0x77617665;  // 'wave'

// Descriptor tags of the elementary stream descriptor.
constexpr uint8_t kTagEsDescriptor = 0x03;
constexpr uint8_t kTagDecoderConfig = 0x04;
constexpr uint8_t kTagDecoderSpecificInfo = 0x05;
constexpr size_t kDecoderConfigFixed = 13;  // object type .. average bit rate

// A byte cursor that refuses to read past its end.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  size_t left() const { return size_t(end_ - p_); }
  const uint8_t* pos() const { return p_; }
  bool Byte(uint8_t* v) {
    if (p_ == end_) return false;
    *v = *p_++;
    return true;
  }
  bool Skip(size_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }
  // A descriptor header: tag, then a length of up to four 7-bit groups.
  bool Descriptor(uint8_t* tag, size_t* length) {
    if (!Byte(tag)) return false;
    size_t len = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b;
      if (!Byte(&b)) return false;
      len = (len << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) {
        // Callers build a child Cursor from this length or skip it without another check, so it
        // must fit here. The groups come highest first: 0x82 0x2C is 2 * 128 + 44 = 300.
        if (len > left()) return false;
        *length = len;
        return true;
      }
    }
    return false;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

uint32_t ReadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool AtomWalker::Next(AtomView* out) {
  if (p_ == nullptr || size_t(end_ - p_) < kAtomHeader) return false;
  const uint32_t size = ReadBE32(p_);
  if (size < kAtomHeader || size > size_t(end_ - p_)) {
    // Jumping to the end makes later calls answer false too, as no next atom can be located after
    // a bad size.
    p_ = end_;
    return false;
  }
  out->type = ReadBE32(p_ + 4);
  out->data = p_ + kAtomHeader;
  out->size = size - kAtomHeader;
  p_ += size;
  return true;
}

std::optional<AtomView> FindAtom(const uint8_t* data, size_t size, FourCC type) {
  AtomWalker w(data, size);
  AtomView a;
  while (w.Next(&a))
    if (a.type == type) return a;
  return std::nullopt;
}

std::optional<AtomView> FindAtomInWave(const uint8_t* data, size_t size, FourCC type) {
  // A match at the top level wins even when a 'wave' atom stands before it.
  if (auto direct = FindAtom(data, size, type)) return direct;
  AtomWalker w(data, size);
  AtomView a;
  while (w.Next(&a))
    if (a.type == kWave)
      if (auto inner = FindAtom(a.data, a.size, type)) return inner;
  return std::nullopt;
}

bool ReadEsds(const uint8_t* data, size_t size, DecoderConfig* out) {
  Cursor c(data, size);
  if (!c.Skip(4)) return false;  // version and flags
  uint8_t tag;
  size_t length;
  if (!c.Descriptor(&tag, &length) || tag != kTagEsDescriptor) return false;
  Cursor es(c.pos(), length);
  uint8_t flags;
  if (!es.Skip(2) || !es.Byte(&flags)) return false;  // ES id, flags
  if ((flags & 0x80) != 0 && !es.Skip(2)) return false;  // depends on ES id
  if ((flags & 0x40) != 0) {                             // URL
    uint8_t urlLength;
    if (!es.Byte(&urlLength) || !es.Skip(urlLength)) return false;
  }
  if ((flags & 0x20) != 0 && !es.Skip(2)) return false;  // OCR ES id
  // The decoder configuration, skipping other descriptors before it.
  while (es.left() > 0) {
    if (!es.Descriptor(&tag, &length)) return false;
    if (tag != kTagDecoderConfig) {
      es.Skip(length);
      continue;
    }
    Cursor dc(es.pos(), length);
    // Once the 13 fixed bytes are known to be present, the reads below can leave their results
    // unchecked; *out is untouched until this test passes.
    if (dc.left() < kDecoderConfigFixed) return false;
    *out = DecoderConfig{};
    dc.Byte(&out->objectType);
    uint8_t stream = 0;
    dc.Byte(&stream);
    out->streamType = uint8_t(stream >> 2);
    dc.Skip(kDecoderConfigFixed - 2);
    // A missing or broken specific info still answers true, with specificInfo null and its size 0,
    // so the caller has to test the size.
    while (dc.left() > 0) {
      if (!dc.Descriptor(&tag, &length)) break;
      if (tag == kTagDecoderSpecificInfo) {
        out->specificInfo = dc.pos();
        out->specificInfoSize = length;
        break;
      }
      dc.Skip(length);
    }
    return true;
  }
  return false;
}

bool IsWellFormedAvcC(const uint8_t* p, size_t n) {
  // version, profile, compatibility, level, length size, SPS count
  if (n < 7 || p[0] != 1) return false;
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= n) return false;
    // The sequence set count is the low five bits of its byte, the picture set count a whole byte;
    // the latter may be 0.
    const unsigned count = list == 0 ? (p[at] & 0x1F) : p[at];
    ++at;
    if (list == 0 && count == 0) return false;
    for (unsigned i = 0; i < count; ++i) {
      // at stays within n, so the subtraction can't wrap.
      if (n - at < 2) return false;
      const size_t len = size_t(p[at]) << 8 | p[at + 1];
      at += 2;
      if (len == 0 || len > n - at) return false;
      at += len;
    }
  }
  return true;
}

}  // namespace lmscodec

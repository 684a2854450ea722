// The extensions of a URL data reference: after the URL's NUL, a sequence
// of atoms {size (4), type (4), payload} with big-endian integers. They
// come with a movie (outside input): every read is bounded by the atom
// and by the bytes given, and a size below 8 or beyond the bytes left ends
// the walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kDataRefExtCache = FCC("cach");  // u32 flags; bit 0: not persistent
constexpr FourCC kDataRefExtChoke = FCC("chok");  // u32 flags, then (bit 1, atom >= 16 bytes) u32 rate
constexpr FourCC kDataRefExtMIME = FCC("mime");   // length-prefixed text
constexpr uint32_t kDataRefChokeUseHint = 0x1;
constexpr uint32_t kDataRefChokeUseRate = 0x2;

struct DataRefExtensions {
  bool notPersistent;        // a 'cach' atom with bit 0
  bool chokeSet;             // a 'chok' atom set the flags (and rate)
  uint32_t chokeFlags;
  uint32_t chokeRate;
  bool mimeSet;
  unsigned char mime[256];   // length-prefixed
};

// Walks the atoms (only those of onlyType unless it is 0) into *out,
// which starts cleared.
void ParseDataRefExtensions(const uint8_t* bytes, size_t length, FourCC onlyType, DataRefExtensions* out);

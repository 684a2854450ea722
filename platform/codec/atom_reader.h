// Reading the big-endian atoms that follow a sample description (and sit
// inside a 'wave' atom), and the MPEG-4 elementary stream descriptor of an
// 'esds' atom. Every read is checked against the bytes given: an atom
// needs its 8-byte header and a size that fits what is left; a descriptor
// length that passes its parent ends the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lmscodec {

using FourCC = uint32_t;

struct AtomView {
  FourCC type = 0;
  const uint8_t* data = nullptr;  // the contents, after the header
  size_t size = 0;                // bytes of contents
};

uint32_t ReadBE32(const uint8_t* p);

// Walks atoms laid end to end over [begin, end). Stops (Next answers
// false) at the end, at a size below 8 or at an atom that runs past the
// end, so a hostile size never moves the walk outside the bytes.
class AtomWalker {
 public:
  AtomWalker(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Next(AtomView* out);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The first atom of that type among the atoms laid over the bytes.
std::optional<AtomView> FindAtom(const uint8_t* data, size_t size, FourCC type);
// The first atom of that type, also looking one level into 'wave' atoms.
std::optional<AtomView> FindAtomInWave(const uint8_t* data, size_t size, FourCC type);

// What an 'esds' atom's contents (version and flags, then the elementary
// stream descriptor) say about the decoder.
struct DecoderConfig {
  uint8_t objectType = 0;
  uint8_t streamType = 0;
  const uint8_t* specificInfo = nullptr;  // inside the esds bytes
  size_t specificInfoSize = 0;
};
// False when the bytes are not a well-formed descriptor chain.
bool ReadEsds(const uint8_t* data, size_t size, DecoderConfig* out);

// True when the bytes are a structurally sound 'avcC' record (version 1,
// at least one sequence parameter set, every parameter set inside the
// bytes).
bool IsWellFormedAvcC(const uint8_t* data, size_t size);

}  // namespace lmscodec

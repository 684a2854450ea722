// Text samples and the links they carry. A text sample is a 16-bit
// big-endian text length, the text, then atoms, each a 32-bit big-endian
// size (its 8-byte header included), a four-char type and its data. A
// track named "HREFTrack" in its user data carries URLs as its samples;
// ordinary samples may carry URLs in 'aurl' atoms. A URL that begins with
// 'A' is to be loaded as soon as it is shown.
//
// These routines read samples from outside and never reach past them:
//  - the text is min(its length field, the bytes there); a sample shorter
//    than the length field has no text;
//  - the atoms start after the text as its length field gives it (a length
//    past the data leaves no atoms); an atom needs its 8-byte header, a
//    size of at least 8 and no more than what remains, else the walk ends;
//  - the URL of an HREF sample is its text, so atoms that follow it are not
//    part of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kTextURLAtom = FCC("aurl");
constexpr FourCC kUserDataAtom = FCC("udta");
constexpr FourCC kUserDataNameAtom = FCC("name");
constexpr char kHREFTrackName[] = "HREFTrack";
// A user-data atom larger than this is not read.
constexpr uint32_t kTextMaxUserDataBytes = 1u << 20;

struct TextRange {
  const uint8_t* bytes;
  size_t length;
};

// The sample's text (null bytes and 0 when it has none).
TextRange TextSample_Text(const uint8_t* data, size_t size);

// Calls f(url) for every 'aurl' atom of the sample, in order.
template <class F>
void TextSample_EachURL(const uint8_t* data, size_t size, F&& f);

// Whether a user-data atom (its own size field first, read with bounds
// within kTextMaxUserDataBytes) of type 'udta' has a 'name' child that is
// "HREFTrack" (its first nine bytes compared by equal(a, b, 9)).
template <class Equal>
bool TextSample_NamesHREFTrack(const uint8_t* atom, Equal&& equal);

// ---------------------------------------------------------------------------
namespace textsample {
inline uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// f(type, data, data size) for each atom of [from, size), until one does
// not fit.
template <class F>
void WalkAtoms(const uint8_t* data, size_t size, size_t from, F&& f) {
  size_t at = from;
  while (at <= size && size - at >= 8) {
    const uint32_t n = BE32(data + at);
    if (n < 8 || n > size - at) return;
    f(FourCC(BE32(data + at + 4)), data + at + 8, size_t(n - 8));
    at += n;
  }
}
}  // namespace textsample

inline TextRange TextSample_Text(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 2) return {nullptr, 0};
  const size_t length = size_t(data[0]) << 8 | data[1];
  return {data + 2, length < size - 2 ? length : size - 2};
}

template <class F>
void TextSample_EachURL(const uint8_t* data, size_t size, F&& f) {
  if (data == nullptr || size < 2) return;
  const size_t length = size_t(data[0]) << 8 | data[1];
  if (length > size - 2) return;
  textsample::WalkAtoms(data, size, 2 + length, [&](FourCC type, const uint8_t* bytes, size_t n) {
    if (type == kTextURLAtom) f(TextRange{bytes, n});
  });
}

template <class Equal>
bool TextSample_NamesHREFTrack(const uint8_t* atom, Equal&& equal) {
  if (atom == nullptr) return false;
  const uint32_t size = textsample::BE32(atom);
  if (size < 8 || size > kTextMaxUserDataBytes || FourCC(textsample::BE32(atom + 4)) != kUserDataAtom) return false;
  bool named = false;
  textsample::WalkAtoms(atom, size, 8, [&](FourCC type, const uint8_t* bytes, size_t n) {
    if (type == kUserDataNameAtom && n >= sizeof kHREFTrackName - 1 &&
        equal(reinterpret_cast<const char*>(bytes), kHREFTrackName, int32_t(sizeof kHREFTrackName - 1)))
      named = true;
  });
  return named;
}

/*
 * Reads tween entries out of a sample's atom container and computes interpolated values from their
 * data bytes. A caller counts the tweens, fills a TweenEntry for each index, turns the current
 * time into a 16.16 fraction with TweenFraction and passes that with the data bytes to
 * TweenInterpolate. Input is big-endian, while results are written in host byte order. No state is
 * held between calls: everything lives in the container and in the caller's entry.
 */
#include "rtp/handlers/tween_values.h"

#include <algorithm>
#include <cstring>

#include "core/host_calls.h"

namespace {

constexpr Fixed kFractionOne = 0x10000;

uint32_t ReadBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t ReadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The 32-bit big-endian value of the first child of that type: true when
// there is one holding at least four bytes.
bool ReadChildU32(Handle container, HostAtom parent, FourCC type, uint32_t* out) {
  const HostAtom atom = HostAtomFindChildByIndex(container, parent, type, 1, nullptr);
  if (atom == 0) return false;
  uint8_t bytes[4];
  int32_t actual = 0;
  // A longer atom is accepted and its first four bytes count; on failure *out keeps the caller's
  // value.
  if (HostAtomCopyData(container, atom, sizeof bytes, bytes, &actual) != kErrNone || actual < 4) return false;
  *out = ReadBE32(bytes);
  return true;
}

// start + (end - start) x fraction, rounded as a fixed-point product is,
// in 64 bits.
int64_t Between(int64_t start, int64_t end, Fixed fraction) {
  const int64_t product = (end - start) * int64_t(fraction);
  // The division truncates toward zero, so half takes the sign of the product and ties round away
  // from zero: from 0 to 3 at 0x8000 the product is 0x18000 and the result 2, from 0 to -3 it is
  // -2.
  const int64_t half = product >= 0 ? 0x8000 : -0x8000;
  return start + (product + half) / 0x10000;
}

void PutHost16(uint8_t* out, int64_t v) {
  const uint16_t w = uint16_t(uint64_t(v));
  std::memcpy(out, &w, 2);
}
void PutHost32(uint8_t* out, int64_t v) {
  const uint32_t w = uint32_t(uint64_t(v));
  std::memcpy(out, &w, 4);
}

}  // namespace

uint32_t TweenValueSize(uint32_t type) {
  switch (type) {
    case kTweenTypeShort: return 2;
    case kTweenTypeLong:
    case kTweenTypeFixed:
    case kTweenTypePoint: return 4;
    case kTweenTypeRect: return 8;
    case kTweenTypeMatrix:
    case kTweenTypeMatrixAlt: return 36;
    case kTweenTypeRGBColor: return 6;
    default: return 0;
  }
}

int32_t TweenSample_Count(Handle container) {
  if (container == nullptr) return 0;
  const int32_t count = HostAtomCountChildrenOfType(container, kHostAtomRoot, kTweenAtom);
  if (count < 0) return 0;
  // The error comes back through the same int32_t, so a caller must test for a negative result
  // before looping.
  return uint32_t(count) > kTweenMaxPerSample ? int32_t(kErrStreamBadData) : count;
}

void TweenSample_ReadEntry(Handle container, uint16_t index, int64_t mediaTime, TweenValueRoutine routine,
                           ComponentInstance handler, TweenEntry* out) {
  *out = TweenEntry{};
  uint32_t id = 0;
  const HostAtom tween = HostAtomFindChildByIndex(container, kHostAtomRoot, kTweenAtom, index, &id);
  out->atomID = id;
  out->record = TweenRecord{0, container, tween, 0, 0, routine, handler};
  if (tween == 0) return;
  uint32_t type = 0;
  if (!ReadChildU32(container, tween, kTweenTypeAtom, &type)) return;
  out->type = type;
  out->record.dataAtom = HostAtomFindChildByIndex(container, tween, kTweenDataAtom, 1, nullptr);
  uint32_t offset = 0;
  out->start = mediaTime;
  if (ReadChildU32(container, tween, kTweenStartAtom, &offset)) out->start = mediaTime + int64_t(offset);
  uint32_t duration = 0;
  if (ReadChildU32(container, tween, kTweenDurationAtom, &duration)) {
    out->duration = int64_t(duration);
    out->end = out->start + out->duration;
  }
}

Fixed TweenFraction(int64_t now, int64_t start, int64_t duration) {
  if (duration <= 0) return kFractionOne;
  if (now <= start) return 0;
  // The unsigned subtraction stays correct when now and start lie too far apart for int64_t. With
  // start 100, duration 200 and now 150, elapsed is 50 and the result 50 x 65536 / 200 = 0x4000.
  const uint64_t elapsed = uint64_t(now) - uint64_t(start);
  if (elapsed >= uint64_t(duration)) return kFractionOne;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(elapsed) << 16;
  return Fixed(std::min<unsigned __int128>(scaled / uint64_t(duration), kFractionOne));
}

uint32_t TweenInterpolate(uint32_t type, const uint8_t* data, size_t size, Fixed fraction, uint8_t* out) {
  const uint32_t valueSize = TweenValueSize(type);
  // The start and end values lie back to back, so a rect needs 16 bytes and a matrix 72; out is
  // untouched when this test fails.
  if (valueSize == 0 || data == nullptr || size < 2 * size_t(valueSize)) return 0;
  const uint8_t* from = data;
  const uint8_t* to = data + valueSize;
  switch (type) {
    case kTweenTypeShort:
    case kTweenTypePoint:
    case kTweenTypeRect:
      // Signed 16-bit components.
      for (uint32_t i = 0; i < valueSize; i += 2)
        PutHost16(out + i, Between(int16_t(ReadBE16(from + i)), int16_t(ReadBE16(to + i)), fraction));
      return valueSize;
    case kTweenTypeRGBColor:
      for (uint32_t i = 0; i < valueSize; i += 2) PutHost16(out + i, Between(ReadBE16(from + i), ReadBE16(to + i), fraction));
      return valueSize;
    default:
      // 32-bit signed components: integers, fixed-point numbers, the nine
      // elements of a matrix.
      for (uint32_t i = 0; i < valueSize; i += 4)
        PutHost32(out + i, Between(int32_t(ReadBE32(from + i)), int32_t(ReadBE32(to + i)), fraction));
      return valueSize;
  }
}

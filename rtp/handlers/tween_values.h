// Tween samples: an atom container whose root children of type 'twen' each
// describe one interpolation over time (a tween): its value type ('twnt'),
// start and end values ('data', big-endian), a start offset ('twst') and a
// duration ('twdu'), both unsigned 32-bit in the stream's time scale and
// big-endian. These routines read such a container and compute the value of
// a tween at a fraction of its duration; the tween stream handler drives
// them.
//
// The container is always a real handle the caller made from the sample's
// bytes, so the atom routines bound every walk by its size. Kept on purpose,
// and different from a literal reading:
//  - A sample holds at most kTweenMaxPerSample tweens; one that claims more
//    is refused (-5402).
//  - The fraction is computed in 64 bits and clamped to 0 .. 1.0; a tween
//    of duration 0 is at its end value.
//  - The interpolation computes the difference and the product in 64 bits
//    and then truncates the sum to the component's width.
//  - A 'data' atom shorter than two values of its type gives no value, like
//    a type that has none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kTweenAtom = FCC("twen");
constexpr FourCC kTweenTypeAtom = FCC("twnt");
constexpr FourCC kTweenDataAtom = FCC("data");
constexpr FourCC kTweenStartAtom = FCC("twst");
constexpr FourCC kTweenDurationAtom = FCC("twdu");

constexpr uint32_t kTweenMaxPerSample = 256;

// Value types and the size of one value of each (0: no value).
enum : uint32_t {
  kTweenTypeShort = 1,
  kTweenTypeLong = 2,
  kTweenTypeFixed = 3,
  kTweenTypePoint = 4,
  kTweenTypeRect = 5,
  kTweenTypeMatrix = 6,
  kTweenTypeMatrixAlt = 7,
  kTweenTypeRGBColor = 8,
};
uint32_t TweenValueSize(uint32_t type);

struct TweenRecord;
// What computes a value calls with it: the record, the value (host byte
// order), its size, and five further words.
using TweenValueRoutine = LMSErr (*)(TweenRecord* record, const void* value, uint32_t size, uintptr_t w1,
                                     uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5);

// The record a tween component works on.
struct TweenRecord {
  uint32_t reserved;     // 0
  Handle container;      // the sample's container
  HostAtom tweenAtom;    // its 'twen' atom
  HostAtom dataAtom;     // the 'data' child, 0 when none
  Fixed fraction;        // of the duration that has passed
  TweenValueRoutine valueRoutine;
  ComponentInstance handler;
};

// One tween of a sample; times in the stream's scale.
struct TweenEntry {
  uint32_t type;                // 0: ignored
  ComponentInstance component;  // the host's tween component, 0 until opened
  int64_t start;
  int64_t duration;
  int64_t end;                  // 0 until known
  TweenRecord record;
  uint32_t atomID;              // of the 'twen' atom
};

// The 'twen' children of the root: their count, or -5402 beyond
// kTweenMaxPerSample (0 for a container that is not one).
int32_t TweenSample_Count(Handle container);

// Fills the entry of the index-th 'twen' atom (from 1) of a sample at
// mediaTime: a tween without a type is left with type 0; without a
// duration its duration and end stay 0. The record gets the container,
// the atoms, the routine and the handler.
void TweenSample_ReadEntry(Handle container, uint16_t index, int64_t mediaTime, TweenValueRoutine routine,
                           ComponentInstance handler, TweenEntry* out);

// The fraction (now - start) / duration, 0 .. 1.0; 1.0 for a duration of 0.
Fixed TweenFraction(int64_t now, int64_t start, int64_t duration);

// The value of a tween of that type at the fraction, from the bytes of
// its 'data' atom, into out (room for kTweenMaxValueBytes): the value's
// size, or 0 when the type has no value or the data are short.
constexpr size_t kTweenMaxValueBytes = 36;
uint32_t TweenInterpolate(uint32_t type, const uint8_t* data, size_t size, Fixed fraction, uint8_t* out);

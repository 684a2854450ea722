// The sound handler's reading of a sound description from the network:
// the fixed part checked, the extension atoms walked within it, and the
// arithmetic the description's numbers reach (durations, frame counts,
// trimming, the exact end of what was scheduled).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtp/handlers/sound_schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SHSoundFormat f{};
  if (SHSound_ReadDescription(data, size, &f) == kErrNone) {
    if (f.channels < 1 || f.channels > kSHSoundMaxChannels) __builtin_trap();
    if (f.sampleSize != 8 && f.sampleSize != 16) __builtin_trap();
    if (f.rateHz < 1 || f.fixedSize > size) __builtin_trap();
    if (f.packetFields && (f.samplesPerPacket == 0 || f.bytesPerFrame == 0)) __builtin_trap();
    SHSound_WalkExtensions(data, size, f.fixedSize, [&](FourCC, const uint8_t* contents, size_t n) {
      if (contents < data + f.fixedSize || contents + n > data + size) __builtin_trap();
    });
    // The description's rate with numbers from its own bytes.
    uint32_t words[4] = {};
    std::memcpy(words, data, size < sizeof words ? size : sizeof words);
    const uint32_t frames = words[0] & 0xFFFFFF;
    const uint32_t scale = words[1] == 0 ? 1 : words[1];
    const Fixed factor = Fixed(words[2]);
    const int64_t duration = SHSound_Duration(frames, scale, f.rateHz, factor);
    if (duration < 0) __builtin_trap();
    const int64_t start = int64_t(words[3]) - 0x80000000LL;
    // A range inside the buffer, from the same words (saturated sums).
    auto sum = [](int64_t a, int64_t b) {
      const __int128 v = __int128(a) + b;
      return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : int64_t(v);
    };
    const SHSoundTrim cut = SHSound_Trim(start, duration, frames, sum(start, int64_t(words[0] >> 24)),
                                         sum(sum(start, duration), -1), scale, f.rateHz, factor);
    if (cut.frontFrames + cut.backFrames > frames) __builtin_trap();
    if (cut.frontUnits < 0 || cut.backUnits < 0 || cut.frontUnits + cut.backUnits > duration) __builtin_trap();
    SHSoundTime end = SHSound_TimeAt(start);
    for (int i = 0; i < 4; ++i) SHSound_AddFrames(&end, frames, scale, f.rateHz, factor);
    if (end.denominator != 0 && end.remainder >= end.denominator) __builtin_trap();
  }
  return 0;
}

// The sound stream handler's decisions and arithmetic as pure functions:
// its thresholds, reading and checking a sound description from outside,
// walking its extension atoms, buffer durations and the exact end of what
// was scheduled, trimming to a timing entry, and what the channel's
// completion does next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

struct SHSoundThresholds {
  int64_t contiguity;        // s / 100, at least 1 (10 ms)
  int64_t resync;            // s / 10, at least 1 (100 ms)
  int64_t lateness;          // minus the resync tolerance
  int64_t startLead;         // s x 60 (60 s)
  int64_t largestGap;        // s (1 s)
  int64_t highWater;         // s x 5 / 2 (2.5 s)
  int64_t lowWater;          // s x 3 / 2 (1.5 s)
  int64_t smallestDuration;  // s / 50 (20 ms; 0 below 50)
};
SHSoundThresholds SHSound_Thresholds(uint32_t streamScale);

// What a sound description says, checked.
struct SHSoundFormat {
  FourCC format;
  int16_t version;
  int16_t compressionID;
  int channels;
  int sampleSize;     // bits: 8 or 16
  uint32_t rate;      // unsigned 16.16
  int rateHz;         // rounded
  bool packetFields;  // a version-1 description with its packet fields
  uint32_t samplesPerPacket, bytesPerPacket, bytesPerFrame, bytesPerSample;
  size_t fixedSize;   // 36 or 52: where the extension atoms begin
};

// Bounds on a description from outside.
constexpr int kSHSoundMaxChannels = 8;
constexpr int kSHSoundMaxRate = 384000;
// -2009: a version newer than 1.
constexpr int32_t kSHErrSoundVersion = -2009;

// The description's fixed part in host order: 0, -2009 for a version
// above 1, or -50 (too short, no channels or too many, a sample size other
// than 8 or 16, a rate below 1 Hz or above the bound, or version-1 packet
// fields with no samples or no bytes per frame).
LMSErr SHSound_ReadDescription(const uint8_t* bytes, size_t size, SHSoundFormat* out);

// Whether the description's samples play as they are (8-bit 'raw ',
// 16-bit 'twos' or 'sowt'), and the form a converter decodes them to.
bool SHSound_IsDirect(FourCC format, int sampleSize);
FourCC SHSound_OutputFormat(FourCC format, int sampleSize);

// The extension atoms after the fixed part, each {32-bit big-endian size,
// type, contents}: f(type, contents, contents size) for each one, until
// the data ends or an atom has a size below its own header or runs past
// the end.
template <class F>
void SHSound_WalkExtensions(const uint8_t* bytes, size_t size, size_t from, F&& f) {
  size_t at = from;
  while (at + 8 <= size) {
    const uint32_t n = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
                       bytes[at + 3];
    if (n < 8 || n > size - at) return;
    const FourCC type = FourCC(uint32_t(bytes[at + 4]) << 24 | uint32_t(bytes[at + 5]) << 16 |
                               uint32_t(bytes[at + 6]) << 8 | bytes[at + 7]);
    f(type, bytes + at + 8, size_t(n - 8));
    at += n;
  }
}

// frames x scale / rate / factor (factor 16.16, above 0), rounded down and
// saturated.
int64_t SHSound_Duration(uint32_t frames, uint32_t scale, int rateHz, Fixed factor);
// The frames of d units at the rate and factor, rounded down, at most max.
uint32_t SHSound_Frames(int64_t units, uint32_t scale, int rateHz, Fixed factor, uint32_t max);

// A time with the part of a unit that whole units leave over: the end of
// what was scheduled, exact however many buffers were added to it.
struct SHSoundTime {
  int64_t value;
  uint64_t remainder;    // in 1 / denominator units
  uint64_t denominator;  // rate x factor of the last addition (0: none)
};
SHSoundTime SHSound_TimeAt(int64_t value);
// Adds frames played at the rate and factor; a remainder at another rate
// is dropped (less than one unit).
void SHSound_AddFrames(SHSoundTime* t, uint32_t frames, uint32_t scale, int rateHz, Fixed factor);

// The cuts of a buffer [start, start + duration) of frames to the range
// [rangeStart, rangeEnd) (rangeEnd 0: no end), in units and frames, each
// within the buffer.
struct SHSoundTrim {
  int64_t frontUnits;
  uint32_t frontFrames;
  int64_t backUnits;
  uint32_t backFrames;
};
SHSoundTrim SHSound_Trim(int64_t start, int64_t duration, uint32_t frames, int64_t rangeStart, int64_t rangeEnd,
                         uint32_t scale, int rateHz, Fixed factor);

// What a completion of the channel does next.
enum class SHSoundStep {
  kUnderrun,  // nothing decoded: count it, and stop
  kStop,      // scheduling off until the next idle
  kResync,    // the head is too late: start again at its time
  kContinue,  // the head follows at once
  kSilence,   // a gap to fill with silence first
};
// playable: started, a playback description set and the head of it.
SHSoundStep SHSound_NextStep(bool haveHead, bool playable, int64_t headStart, int64_t now, const SHSoundTime& end,
                             const SHSoundThresholds& t);

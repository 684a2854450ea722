/*
 * Converts between frame counts and stream time units, reads a sound description into a checked
 * form, and picks what a sound channel does when a buffer completes. The functions keep no state
 * of their own: the running end of the schedule is an SHSoundTime held by the caller, advanced by
 * SHSound_AddFrames and compared with the next buffer's start in SHSound_NextStep, under limits
 * from SHSound_Thresholds. Time products are formed in 128 bits and results saturated or capped,
 * so extreme times clamp instead of wrapping.
 */
#include "rtp/handlers/sound_schedule.h"

#include <cstring>

#include "platform/host/host_types.h"

namespace {

int64_t AtLeastOne(int64_t v) { return v > 0 ? v : 1; }

// A factor of zero or less counts as 1.0, which keeps it usable as a divisor.
Fixed Factor(Fixed f) { return f > 0 ? f : kFixed1; }

int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return int64_t(v);
}

int64_t Add(int64_t a, int64_t b) { return Saturate(__int128(a) + b); }
int64_t Subtract(int64_t a, int64_t b) { return Saturate(__int128(a) - b); }

}  // namespace

SHSoundThresholds SHSound_Thresholds(uint32_t streamScale) {
  const int64_t s = streamScale;
  SHSoundThresholds t{};
  t.contiguity = AtLeastOne(s / 100);
  t.resync = AtLeastOne(s / 10);
  t.lateness = -t.resync;
  t.startLead = s * 60;
  t.largestGap = s;
  t.highWater = s * 5 / 2;
  t.lowWater = s * 3 / 2;
  t.smallestDuration = s / 50;
  return t;
}

LMSErr SHSound_ReadDescription(const uint8_t* bytes, size_t size, SHSoundFormat* out) {
  *out = SHSoundFormat{};
  if (bytes == nullptr || size < sizeof(HostSoundDescription)) return kErrParam;
  HostSoundDescription d;
  std::memcpy(&d, bytes, sizeof d);
  if (d.version > 1) return kSHErrSoundVersion;
  if (d.version < 0) return kErrParam;
  out->format = d.dataFormat;
  out->version = d.version;
  out->compressionID = d.compressionID;
  out->channels = d.numChannels;
  out->sampleSize = d.sampleSize;
  out->rate = d.sampleRate;
  // Rounds to the nearest hertz: 0x56EE8BA3 (22254.55) gives 22255. The sum is 64-bit so that a
  // rate near the top of 32 bits cannot wrap to 0.
  out->rateHz = int((uint64_t(d.sampleRate) + 0x8000) >> 16);
  out->fixedSize = sizeof(HostSoundDescription);
  if (out->channels < 1 || out->channels > kSHSoundMaxChannels) return kErrParam;
  if (out->sampleSize != 8 && out->sampleSize != 16) return kErrParam;
  if (out->rateHz < 1 || out->rateHz > kSHSoundMaxRate) return kErrParam;
  if (d.version == 1) {
    if (size < sizeof(HostSoundDescriptionV1)) return kErrParam;
    HostSoundDescriptionV1 v1;
    std::memcpy(&v1, bytes, sizeof v1);
    out->fixedSize = sizeof(HostSoundDescriptionV1);
    // With zero bytes per packet the version-1 fields are ignored, though fixedSize still covers
    // them.
    if (v1.bytesPerPacket != 0) {
      out->packetFields = true;
      out->samplesPerPacket = v1.samplesPerPacket & 0xFFFF;
      out->bytesPerPacket = v1.bytesPerPacket & 0xFFFF;
      out->bytesPerFrame = v1.bytesPerFrame & 0xFFFF;
      out->bytesPerSample = v1.bytesPerSample & 0xFFFF;
      if (out->samplesPerPacket == 0 || out->bytesPerFrame == 0) return kErrParam;
    }
  }
  return kErrNone;
}

bool SHSound_IsDirect(FourCC format, int sampleSize) {
  return (format == FCC("raw ") && sampleSize == 8) ||
         ((format == FCC("twos") || format == FCC("sowt")) && sampleSize == 16);
}

FourCC SHSound_OutputFormat(FourCC format, int sampleSize) {
  if (SHSound_IsDirect(format, sampleSize)) return format;
  return sampleSize == 8 ? FCC("raw ") : FCC("sowt");
}

int64_t SHSound_Duration(uint32_t frames, uint32_t scale, int rateHz, Fixed factor) {
  if (rateHz <= 0) return 0;
  const __int128 n = __int128(frames) * scale * kFixed1;
  // 1024 frames at 44100 Hz in scale 600 are 13.93 units, so 13; at factor 2.0 they are 6.
  return Saturate(n / (__int128(rateHz) * Factor(factor)));
}

uint32_t SHSound_Frames(int64_t units, uint32_t scale, int rateHz, Fixed factor, uint32_t max) {
  if (units <= 0 || scale == 0 || rateHz <= 0) return 0;
  const __int128 n = __int128(units) * rateHz * Factor(factor) / (__int128(scale) * kFixed1);
  return n > max ? max : uint32_t(n);
}

SHSoundTime SHSound_TimeAt(int64_t value) { return SHSoundTime{value, 0, 0}; }

void SHSound_AddFrames(SHSoundTime* t, uint32_t frames, uint32_t scale, int rateHz, Fixed factor) {
  if (rateHz <= 0) return;
  const uint64_t den = uint64_t(rateHz) * uint64_t(Factor(factor));
  __int128 n = __int128(frames) * scale * kFixed1;
  // The remainder carries over while the product of rate and factor stays the same. Three buffers
  // of 1024 frames at 44100 Hz in scale 600 advance the value by 41 units; rounding each one down
  // would give 39.
  if (t->denominator == den) n += t->remainder;
  t->value = Saturate(__int128(t->value) + n / den);
  t->remainder = uint64_t(n % den);
  t->denominator = den;
}

SHSoundTrim SHSound_Trim(int64_t start, int64_t duration, uint32_t frames, int64_t rangeStart, int64_t rangeEnd,
                         uint32_t scale, int rateHz, Fixed factor) {
  SHSoundTrim cut{};
  const int64_t end = Add(start, duration);
  if (rangeStart > start && rangeStart < end) {
    cut.frontUnits = rangeStart - start;
    cut.frontFrames = SHSound_Frames(cut.frontUnits, scale, rateHz, factor, frames);
  }
  if (rangeEnd != 0 && rangeEnd < end && rangeEnd > start) {
    cut.backUnits = end - rangeEnd;
    // The back cut may take no more than the front cut left, which matters when rangeEnd lies
    // before rangeStart.
    if (cut.backUnits > duration - cut.frontUnits) cut.backUnits = duration - cut.frontUnits;
    cut.backFrames = SHSound_Frames(cut.backUnits, scale, rateHz, factor, frames - cut.frontFrames);
  }
  return cut;
}

// At scale 1000 a head more than 100 units behind now resyncs. Otherwise a gap below 100, overlaps
// included, continues, 100 to 999 is filled with silence, and 1000 or more stops.
SHSoundStep SHSound_NextStep(bool haveHead, bool playable, int64_t headStart, int64_t now, const SHSoundTime& end,
                             const SHSoundThresholds& t) {
  if (!haveHead) return SHSoundStep::kUnderrun;
  if (!playable) return SHSoundStep::kStop;
  if (Subtract(headStart, now) < t.lateness) return SHSoundStep::kResync;
  const int64_t gap = Subtract(headStart, end.value);
  if (gap < t.resync) return SHSoundStep::kContinue;
  if (gap < t.largestGap) return SHSoundStep::kSilence;
  return SHSoundStep::kStop;
}

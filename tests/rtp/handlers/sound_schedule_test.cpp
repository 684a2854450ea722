// The sound handler's thresholds, description checks, extension walk,
// exact scheduled end, trimming and completion steps as tables (no host).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host_types.h"
#include "rtp/handlers/sound_schedule.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Read as fractions of a second: contiguity is 1/100, resync 1/10, the smallest duration 1/50, and
// the water marks 1.5 and 2.5 seconds. Contiguity and resync never fall below 1 unit, as at scale
// 8, where 8 / 100 would be 0; the smallest duration may be 0.
TEST(SoundSchedule, ThresholdsFollowTheStreamScale) {
  struct Case {
    uint32_t scale;
    int64_t contiguity, resync, smallest, low, high;
  };
  for (const Case& c : std::vector<Case>{{44100, 441, 4410, 882, 66150, 110250},
                                         {600, 6, 60, 12, 900, 1500},
                                         {40, 1, 4, 0, 60, 100},
                                         {8, 1, 1, 0, 12, 20}}) {
    SCOPED_TRACE(c.scale);
    const SHSoundThresholds t = SHSound_Thresholds(c.scale);
    EXPECT_EQ(t.contiguity, c.contiguity);
    EXPECT_EQ(t.resync, c.resync);
    EXPECT_EQ(t.lateness, -c.resync);
    EXPECT_EQ(t.smallestDuration, c.smallest);
    EXPECT_EQ(t.lowWater, c.low);
    EXPECT_EQ(t.highWater, c.high);
    EXPECT_EQ(t.largestGap, int64_t(c.scale));
    EXPECT_EQ(t.startLead, int64_t(c.scale) * 60);
  }
}

// Builds the description as plain bytes, so that a test can shorten or damage it. The packet
// fields reach the result only in version 1; in other versions they are dropped with the rest of
// the longer struct.
Bytes Description(FourCC format, int16_t channels, int16_t bits, uint32_t rate, int16_t version = 0,
                  uint32_t samplesPerPacket = 0, uint32_t bytesPerPacket = 0, uint32_t bytesPerFrame = 0) {
  HostSoundDescriptionV1 d{};
  d.desc.dataFormat = format;
  d.desc.version = version;
  d.desc.numChannels = channels;
  d.desc.sampleSize = bits;
  d.desc.sampleRate = rate << 16;
  d.samplesPerPacket = samplesPerPacket;
  d.bytesPerPacket = bytesPerPacket;
  d.bytesPerFrame = bytesPerFrame;
  const size_t n = version == 1 ? sizeof d : sizeof d.desc;
  d.desc.descSize = int32_t(n);
  Bytes out(n);
  std::memcpy(out.data(), &d, n);
  return out;
}

// A rate field of just under half a hertz (16.16).
Bytes SubHertz(Bytes b) {
  const uint32_t rate = 0x7FFF;
  std::memcpy(b.data() + offsetof(HostSoundDescription, sampleRate), &rate, 4);
  return b;
}

// descSize still states the full length, so the buffer is shorter than the description claims.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

TEST(SoundSchedule, DescriptionsFromOutsideAreChecked) {
  struct Case {
    const char* name;
    Bytes bytes;
    LMSErr expect;
  };
  // The third entry is read again by its index after the loop, so new cases must not be put before
  // it. Version 1 may leave all packet fields 0, but not just some of them, as the two cases with
  // one field missing show.
  const std::vector<Case> cases = {
      {"16-bit stereo", Description(FCC("twos"), 2, 16, 44100), 0},
      {"8-bit mono", Description(FCC("raw "), 1, 8, 8000), 0},
      {"version 1 with packet fields", Description(FCC("ima4"), 1, 16, 22050, 1, 64, 34, 34), 0},
      {"version 1 without them", Description(FCC("mp4a"), 2, 16, 48000, 1), 0},
      {"version 2", Description(FCC("twos"), 1, 16, 8000, 2), kSHErrSoundVersion},
      {"no channels", Description(FCC("twos"), 0, 16, 8000), kErrParam},
      {"channels from a negative count", Description(FCC("twos"), -1, 16, 8000), kErrParam},
      {"nine channels", Description(FCC("twos"), 9, 16, 8000), kErrParam},
      {"sample size 0", Description(FCC("twos"), 1, 0, 8000), kErrParam},
      {"sample size 12", Description(FCC("twos"), 1, 12, 8000), kErrParam},
      {"rate 0", Description(FCC("twos"), 1, 16, 0), kErrParam},
      {"a rate below 1 Hz", SubHertz(Description(FCC("twos"), 1, 16, 0)), kErrParam},
      {"no samples per packet", Description(FCC("ima4"), 1, 16, 22050, 1, 0, 34, 34), kErrParam},
      {"no bytes per frame", Description(FCC("ima4"), 1, 16, 22050, 1, 64, 34, 0), kErrParam},
      {"version 1 cut short", Cut(Description(FCC("ima4"), 1, 16, 22050, 1, 64, 34, 34), 40), kErrParam},
      {"shorter than a description", Bytes(20, 0), kErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SHSoundFormat f{};
    EXPECT_EQ(SHSound_ReadDescription(c.bytes.data(), c.bytes.size(), &f), c.expect);
  }
  SHSoundFormat f{};
  ASSERT_EQ(SHSound_ReadDescription(cases[2].bytes.data(), cases[2].bytes.size(), &f), 0);
  EXPECT_TRUE(f.packetFields);
  EXPECT_EQ(f.fixedSize, 52u);
  EXPECT_EQ(f.rateHz, 22050);
  EXPECT_TRUE(SHSound_IsDirect(FCC("twos"), 16));
  EXPECT_TRUE(SHSound_IsDirect(FCC("raw "), 8));
  EXPECT_FALSE(SHSound_IsDirect(FCC("twos"), 8));
  EXPECT_EQ(SHSound_OutputFormat(FCC("ulaw"), 8), FCC("raw "));
  EXPECT_EQ(SHSound_OutputFormat(FCC("mp4a"), 16), FCC("sowt"));
}

// The stated size is written as given, whatever the real length is, so an atom can claim more or
// less than it holds. Size and type are big-endian: 12 becomes 0, 0, 0, 12.
Bytes Atom(uint32_t size, const char* type, size_t contents) {
  Bytes b(8 + contents, 0xAB);
  for (int i = 0; i < 4; ++i) {
    b[size_t(i)] = uint8_t(size >> (24 - 8 * i));
    b[size_t(4 + i)] = uint8_t(type[i]);
  }
  return b;
}

TEST(SoundSchedule, TheExtensionWalkStaysInsideTheDescription) {
  struct Case {
    const char* name;
    Bytes tail;
    std::string seen;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The expected text gives each atom's type and the size of its contents without the 8-byte
  // header, so a stated size of 12 shows as 4. The atom that claims 13 has only 12 bytes and must
  // not be reported.
  std::vector<Case> cases = {
      {"two atoms", cat(Atom(12, "wave", 4), Atom(8, "flap", 0)), "wave4 flap0 "},
      {"a size of 0 ends it", cat(Atom(0, "wave", 4), Atom(8, "flap", 0)), ""},
      {"past the end", Atom(13, "wave", 4), ""},
      {"a header cut short", Bytes{0, 0, 0, 12, 'w'}, ""},
  };
  // A sound atom follows each bad one and must not be seen either: the walk stops at a size it
  // cannot use and does not look for the next header.
  for (uint32_t n = 1; n < 8; ++n) cases.push_back({"smaller than its header", cat(Atom(n, "wave", 8), Atom(8, "flap", 0)), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten bytes stand in front for the fixed part. The walk is told to begin after them, and the
    // callback checks that no atom reaches outside the rest.
    Bytes all(10, 0);
    all.insert(all.end(), c.tail.begin(), c.tail.end());
    std::string seen;
    SHSound_WalkExtensions(all.data(), all.size(), 10, [&](FourCC type, const uint8_t* data, size_t size) {
      EXPECT_GE(data, all.data() + 10);
      EXPECT_LE(data + size, all.data() + all.size());
      for (int s = 24; s >= 0; s -= 8) seen += char(type >> s);
      seen += std::to_string(size) + " ";
    });
    EXPECT_EQ(seen, c.seen);
  }
}

// SHSound_AddFrames has to carry the fraction of a unit from buffer to buffer. Dropping about
// 0.796 units for each of the 155039 buffers would lose some 123000 units, more than a second at
// this scale.
TEST(SoundSchedule, TheScheduledEndStaysExactOverAnHour) {
  // 1024-frame buffers of 44.1 kHz in a 90 kHz scale: each lasts
  // 2089.795... units.
  SHSoundTime end = SHSound_TimeAt(0);
  int64_t truncated = 0;
  const uint32_t buffers = 3600 * 44100 / 1024;
  for (uint32_t i = 0; i < buffers; ++i) {
    SHSound_AddFrames(&end, 1024, 90000, 44100, kFixed1);
    truncated += SHSound_Duration(1024, 90000, 44100, kFixed1);
  }
  const int64_t exact = int64_t(uint64_t(buffers) * 1024 * 90000 / 44100);
  EXPECT_EQ(end.value, exact);
  // 9000 units are the resync tolerance at a 90 kHz scale, a tenth of a second.
  EXPECT_GT(exact - truncated, 9000) << "adding whole units would lose more than the resync tolerance";
  // At half the rate factor each buffer lasts twice as long.
  SHSoundTime slow = SHSound_TimeAt(100);
  SHSound_AddFrames(&slow, 44100, 44100, 44100, kFixed1 / 2);
  EXPECT_EQ(slow.value, 100 + 88200);
  EXPECT_EQ(SHSound_Duration(44100, 44100, 44100, 0), 44100) << "a factor of 0 counts as 1";
  EXPECT_EQ(SHSound_Frames(4410, 44100, 44100, kFixed1, 1000), 1000u) << "at most the given frames";
  // A negative length gives no frames instead of wrapping to a huge unsigned count.
  EXPECT_EQ(SHSound_Frames(-5, 44100, 44100, kFixed1, 1000), 0u);
}

// Trims are given in stream units and in frames, as the two differ once the scale or the rate
// factor does.
TEST(SoundSchedule, TrimmingCutsWithinTheBuffer) {
  struct Case {
    const char* name;
    int64_t start, duration;
    uint32_t frames;
    int64_t rangeStart, rangeEnd;
    Fixed factor;
    SHSoundTrim expect;
  };
  // The buffer covers 1000 to 1882, so a range of 1100 to 1800 cuts 100 units in front and 82
  // behind. At double rate 882 frames fill only 441 units, and 100 units are 200 frames. A range
  // that misses the buffer altogether cuts nothing.
  const std::vector<Case> cases = {
      {"inside the range", 1000, 882, 882, 0, 0, kFixed1, {0, 0, 0, 0}},
      {"across the range start", 1000, 882, 882, 1100, 0, kFixed1, {100, 100, 0, 0}},
      {"across the range end", 1000, 882, 882, 0, 1800, kFixed1, {0, 0, 82, 82}},
      {"both", 1000, 882, 882, 1100, 1800, kFixed1, {100, 100, 82, 82}},
      {"at double rate the frames are twice the units", 1000, 441, 882, 1100, 0, 2 * kFixed1, {100, 200, 0, 0}},
      {"an end of 0 is none", 1000, 882, 882, 0, 0, kFixed1, {0, 0, 0, 0}},
      {"a range past the buffer", 1000, 882, 882, 5000, 0, kFixed1, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SHSoundTrim t = SHSound_Trim(c.start, c.duration, c.frames, c.rangeStart, c.rangeEnd, 44100, 44100, c.factor);
    EXPECT_EQ(t.frontUnits, c.expect.frontUnits);
    EXPECT_EQ(t.frontFrames, c.expect.frontFrames);
    EXPECT_EQ(t.backUnits, c.expect.backUnits);
    EXPECT_EQ(t.backFrames, c.expect.backFrames);
  }
}

TEST(SoundSchedule, ACompletionFollowsPlaysSilenceResyncsOrStops) {
  const uint32_t s = 44100;
  const SHSoundThresholds t = SHSound_Thresholds(s);
  const int64_t now = 100000;
  struct Case {
    const char* name;
    bool head, playable;
    int64_t headStart, end;
    SHSoundStep expect;
  };
  // The tolerance here is 4410 units. A head 6615 units late is a resync, while one 2205 late
  // plays on, even though it starts 882 units after the scheduled end. Silence is used up to one
  // unit short of a second; at a full second the step is to stop.
  const std::vector<Case> cases = {
      {"nothing decoded", false, true, 0, 0, SHSoundStep::kUnderrun},
      {"not started or another description", true, false, now, now, SHSoundStep::kStop},
      {"150 ms late", true, true, now - s * 150 / 1000, now, SHSoundStep::kResync},
      {"50 ms late, 20 ms after the scheduled end", true, true, now - s / 20, now - s / 20 - s / 50,
       SHSoundStep::kContinue},
      {"half a second after the end", true, true, now + s / 2, now, SHSoundStep::kSilence},
      {"just under a second", true, true, now + s - 1, now, SHSoundStep::kSilence},
      {"a second exactly", true, true, now + s, now, SHSoundStep::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SHSound_NextStep(c.head, c.playable, c.headStart, now, SHSound_TimeAt(c.end), t), c.expect);
  }
  // Half a second of gap: silence of at most 2048 frames per completion
  // until less than the resync tolerance is left.
  SHSoundTime end = SHSound_TimeAt(0);
  const int64_t head = s / 2;
  uint32_t chunks = 0, zeros = 0;
  // Plays the part of successive completions. Each round moves the end by up to 2048 frames: after
  // eight, 22050 - 16384 = 5666 units are left, still over the tolerance; after the ninth 3618 are
  // left, and the loop ends.
  while (SHSound_NextStep(true, true, head, 0, end, t) == SHSoundStep::kSilence) {
    const uint32_t frames = SHSound_Frames(head - end.value, s, 44100, kFixed1, 2048);
    SHSound_AddFrames(&end, frames, s, 44100, kFixed1);
    ++chunks;
    zeros += frames;
  }
  EXPECT_EQ(chunks, 9u);
  EXPECT_EQ(zeros, 9u * 2048);
  EXPECT_LT(head - end.value, t.resync);
}

}  // namespace

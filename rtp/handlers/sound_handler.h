// The sound stream handler 'shlr'/'soun'. It opens the base stream handler
// as its delegate with the base's scheduling off, so the base only queues
// samples. At each idle it takes samples from the base, decodes them
// through a host sound converter (or plays 8-bit 'raw ' and 16-bit 'twos'
// and 'sowt' as they are) into buffers of at least 20 ms and twice the
// channel's hardware frames, keeps 1.5 to 2.5 s of them in a queue ordered
// by start time, and plays them on a host sound channel: the first one at
// its start time on the channel's clock, the next ones back to back from
// the channel's completion procedure, gaps below a second filled with
// silence, later heads resynchronised. It carries the stream's volumes,
// bass and treble, equalizer bands and level meter, hands out the
// channel's clock, and writes its scheduling events into the packet log.
//
// Kept on purpose, and different from a literal reading:
//  - The completion procedure runs on the channel's worker thread: it and
//    every path of the calling thread that touches the schedule (the
//    decoded and in-flight queues, the scheduled end, the scheduling flag,
//    the command, the events) take one lock of the handler. Flush, quiet
//    and dispose of the channel are never issued while that lock is held
//    (they wait for a running completion), and a handler that is stopping
//    its channel lets a completion only mark its buffer done.
//  - Commands are queued without waiting: the handler keeps at most one
//    sound queued, and waiting under the lock could hold up the very
//    completion that empties the queue. A refused command turns scheduling
//    off and the next idle resyncs.
//  - The scheduled end is kept exactly (whole units and the part of a unit
//    the buffers leave over), so buffers whose durations are not whole
//    units in the stream's scale do not drift from their start times.
//  - A timing entry whose media end is 0 has no end (as in the base).
//  - Descriptions are checked before they are used: 1 to 8 channels,
//    samples of 8 or 16 bits, 1 Hz to 384 kHz, version-1 packet fields
//    with samples and bytes per frame; extension atoms are walked within
//    the description. Buffer sizes are 64-bit and capped (16 MiB), and the
//    chain of conversions for output the converter still holds is bounded.
//  - A direct description is set up when a sample arrives only while none
//    is; later ones are set up as their first sample is decoded, so
//    samples still waiting keep the geometry of their own description.
//  - Trimming to a timing entry cuts frames at the buffer's own rate (the
//    rate factor counted) and never more than the buffer holds. A timing
//    entry with a rate of 0 or below plays at rate 1.
//  - Silence fills at least one frame per completion.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/stream_handler_interface.h"

constexpr FourCC kSHSoundSubtype = FCC("soun");
constexpr ComponentResult kSHSoundVersion = 0x10009;
constexpr int16_t kSHSoundStringList = -18312;

// Further selectors of the sound handler.
enum : int16_t {
  kSHSetPlaybackRateSelect = 0x1e,  // Op1e: the rate factor of later buffers
  kSHSetOutputDeviceSelect = 0x200,  // Op200
  kSHSetOutputDevice2Select = 0x201,  // Op201
};

inline ComponentResult StreamHandlerSetVolumes(ComponentInstance h, int16_t left, int16_t right) {
  return CallComponentSelector(h, kSHSetVolumesSelect, left, right);
}
inline ComponentResult StreamHandlerGetVolumes(ComponentInstance h, int16_t* left, int16_t* right) {
  return CallComponentSelector(h, kSHGetVolumesSelect, left, right);
}
inline ComponentResult StreamHandlerGetClock(ComponentInstance h, HostClock* out) {
  return CallComponentSelector(h, kSHGetClockSelect, out);
}

// Info keys of the sound handler.
constexpr uint32_t kSHInfoAttachClock = FCC("atcl");
constexpr uint32_t kSHInfoBassTreble = FCC("batr");
constexpr uint32_t kSHInfoEqualizerBands = FCC("eqbd");
constexpr uint32_t kSHInfoEqualizerLevels = FCC("eqbl");
constexpr uint32_t kSHInfoMetering = FCC("mtrn");
constexpr uint32_t kSHInfoOverallVolume = FCC("ovol");
constexpr uint32_t kSHInfoLevelMeter = FCC("levm");
constexpr uint32_t kSHInfoUnderruns = FCC("rdry");

struct SHVolumePair {
  int16_t left;
  int16_t right;
};
struct SHBassTreble {
  int16_t bass;
  int16_t treble;
};
// 'eqbd': on GetInfo, count is first the capacity of bands.
struct SHEqualizerBands {
  int16_t count;
  uint32_t* bands;
};

// GetCurrentTime (0x13): the time base's time plus what is decoded.
struct SHCurrentTime {
  int64_t time;    // presentation scale
  uint32_t flags;  // 0x80000000 when the time is valid
};

// Private info key (tests and diagnostics): GetInfo fills SHSoundCounters.
constexpr uint32_t kSHInfoSoundCounters = FCC("ssct");
struct SHSoundCounters {
  uint32_t decoded, inFlight;  // buffers on each queue
  int64_t decodedDuration;     // stream scale
  int64_t scheduledEnd;        // whole units
  uint64_t scheduledRemainder, scheduledDenominator;
  uint16_t underruns;
  uint8_t scheduling, started, paused, direct;
  uint32_t smallestFrames;
  uint32_t decodeOutputSize;
  uint32_t eventsPending;
};

extern "C" __attribute__((visibility("default"))) ComponentResult SHSound_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage);

// The RTP receive conductor 'conr'/'rtp ': the conductor of presentations
// whose streams are RTP streams described by a presentation description.
// It delegates to the base receive conductor in stream-handler mode and
// adds: asking the client for one stream per 'mstr' atom and keeping an
// RTP receive stream for each; the presentation's buffer time by
// priority; the time map of the edit list; preroll, start and stop over
// the streams; the start-up wait ('pack' and 'sack' once enough media has
// arrived under the presentation's wait-time policy); status and
// statistics.
//
// Kept on purpose:
//  - The base gets the Initialize flags with bit 24 set by OR and bit 25
//    cleared, so it is always in stream-handler mode.
//  - Buffer times are clamped to 0..600 s; microseconds and the waits are
//    computed in 64 bits on the host's 64-bit microsecond clock.
//  - Statistics find a stream's 'strm' atom before inserting one, so a
//    second update of the same container writes into the same atoms.
//  - A stream-addressed 'rssm' reaches only that stream (its start kind).
#pragma once

#include <cstdint>

#include "control/conductor.h"
#include "control/rtp_rcv_stream.h"
#include "core/component_frame.h"
#include "core/wait_policy.h"

constexpr FourCC kRTPRcvConductorSubtype = FCC("rtp ");

// The default buffer time resource: tenths of seconds, big-endian.
constexpr FourCC kBufferTimeResourceType = FCC("BTIM");
constexpr int16_t kBufferTimeResourceID = -18331;
constexpr Fixed kDefaultBufferTime = 0x30000;  // 3.0 s

// Information types of the RTP receive conductor.
constexpr FourCC kRcvCondInfoForcedBuffer = FCC("abdr");   // Fixed*, not written into the wait record
constexpr FourCC kRcvCondInfoTrafficWait = FCC("csur");    // set: measure; get: i32 ms
constexpr FourCC kRcvCondInfoMeta = FCC("meta");           // set: ConductorAtomData*; get: container out
constexpr FourCC kRcvCondInfoPrebuffer = FCC("pbfr");
constexpr FourCC kRcvCondInfoWaitRecord = FCC("smod");     // WaitTimeRecord*
constexpr FourCC kRcvCondInfoNotifies = FCC("noti");       // u8 1
constexpr FourCC kRcvCondInfoBufferRemaining = FCC("btms");  // u32 microseconds
constexpr FourCC kRcvCondInfoRoundTrip = FCC("drtt");
constexpr FourCC kRcvCondInfoLoss = FCC("lpct");

struct RTPRcvConductorGlobals {
  ComponentRecordHeader h;  // self, target, the base conductor
  RTPRcvStreamSet set;
  uint8_t startKindOverride;
  uint8_t hasDescription;
  uint8_t hasPrerollTime;
  int64_t prerollTime;
  ConductorDurationNote duration;
  HostAtomContainer meta;
  Fixed bufferTime;
  uint64_t bufferMicros;
  int32_t bufferPriority;
  int32_t waitPriority;
  uint32_t nextStatusTick;
  uint8_t initializing;
  uint8_t durationPending;
  WaitTimeRecord* waitTime;
  uint64_t prerollStart;  // host microseconds
  uint64_t readyTime;
  int32_t actualWait;   // ms
  int32_t trafficWait;  // ms
  HostAtomContainer description;
  HostAtom parent;
};

extern "C" __attribute__((visibility("default"))) ComponentResult RTPRcvConductor_ComponentDispatch(
    ComponentParameters* p, void* storage);

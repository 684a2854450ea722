// The per-stream receive object of the RTP receive conductor: one for each
// 'mstr' stream of a presentation description. It copies the stream's
// connection descriptor from the 'rtpS' atom, opens and fills the payload
// map, opens an RTP component and drives it with control messages over a
// pair of endpoints (set-up, buffering, start, stop), reacts to the events
// the component sends back, keeps the stream's buffer time with its
// priority, and reports with the conductor's notification bracket.
//
// Two state words: the current state moves towards the desired one
// (0 none, 4 stopped, 7 playing) through the state driver, which runs after
// every change of either. The driver sends 517 and 514 synchronously, also
// from inside an event the RTP component sends while it handles a packet,
// so the first packets are held or played rather than dropped.
//
// Kept on purpose:
//  - The 'rtpS' descriptor is checked against its atom and by type
//    ('udp '/'tcp ' as a whole descriptor with a bounded host name, 'comp'
//    exactly 40 bytes) before it is copied.
//  - A set-up reply (593) with an error still counts as set up, but the
//    local port is then refused ('rglp' answers -5401 with the error
//    logged), so a SETUP is never composed for port 0.
//  - Buffer times are clamped to 0..600 s and converted in 64 bits.
//  - A stream whose creation fails after 'stnw' reports 'stgn' again.
//  - A per-stream 'rssm' sets that stream's start kind alone.
#pragma once

#include <cstdint>

#include "control/conductor.h"
#include "core/dyn_array.h"
#include "core/log_ref.h"
#include "core/net_holder.h"
#include "core/time_map.h"
#include "platform/host/host_types.h"

struct RTPCNameContext;

// The RTP component's control messages and events, as the receive stream
// uses them (the RTP component's own header names the ones it handles).
enum : uint32_t {
  kRcvMsgSegmentEnd = 48,
  kRcvMsgCreateSession = 512,
  kRcvMsgBindAgain = 513,
  kRcvMsgPlay = 514,
  kRcvMsgStop = 515,
  kRcvMsgForgetSource = 516,
  kRcvMsgPrepare = 517,
  kRcvMsgServerAddress = 518,
  kRcvMsgClearStopped = 519,
  kRcvMsgSetInfo = 526,
  kRcvMsgGetInfo = 527,
  kRcvEventSetUp = 593,
  kRcvEventUnbound = 594,
  kRcvEventSourceAnnounced = 595,
  kRcvEventSourceFinished = 596,
  kRcvEventSourceLost = 597,
  kRcvEventHandlerGone = 598,
  kRcvEventHandlerChanged = 599,
  kRcvEventConnected = 600,
  kRcvEventFirstPacket = 603,
};

// 513: bind a source again.
struct RTPBindAgainRecord {
  uint32_t rtpStreamId;
  HostTimeBase timeBase;
  uint32_t timeScale;
  ComponentInstance payloadMap;
};
// 595
struct RTPSourceAnnouncement {
  int32_t error;
  uint32_t rtpStreamId;
  ComponentInstance handler;  // or 0
};
static_assert(sizeof(RTPSourceAnnouncement) == 12);

// Information types the streams handle themselves.
constexpr FourCC kRcvInfoBuffer = FCC("bufr");        // Fixed seconds
constexpr FourCC kRcvInfoDuration = FCC("dura");      // ConductorDurationNote*
constexpr FourCC kRcvInfoEditSegment = FCC("eent");   // TimeMapSegment*
constexpr FourCC kRcvInfoFirstSequence = FCC("rfsn");  // the value itself
constexpr FourCC kRcvInfoRTPInfoTime = FCC("rsmo");   // the value itself
constexpr FourCC kRcvInfoServerAddress = FCC("rsri");  // NetInitInfo*
constexpr FourCC kRcvInfoStartKind = FCC("rssm");     // the value itself
constexpr FourCC kRcvInfoLocalPort = FCC("rglp");     // u16 out
constexpr FourCC kRcvInfoFirstPacketTime = FCC("csut");  // u64 out
constexpr FourCC kRcvInfoClip = FCC("oclp");
constexpr FourCC kRcvInfoStatistics = FCC("stat");
constexpr FourCC kRcvInfoBufferedAmount = FCC("bamt");

// Start kinds: 3 starts without an RTP-Info timestamp, any other waits.
constexpr uint8_t kRcvStartNoWait = 3;
constexpr uint8_t kRcvStartWaitForTime = 1;

// States.
enum : int32_t {
  kRcvStateNone = 0,
  kRcvStateSetUpSent = 1,
  kRcvStateSetUp = 2,
  kRcvStateBinding = 3,
  kRcvStateReady = 4,
  kRcvStateBuffering = 5,
  kRcvStateStarted = 6,
  kRcvStateFinished = 7,
  kRcvStateDisposed = 9,
};

// Buffer-time priorities.
constexpr int32_t kRcvBufferPriorityDefault = 0;
constexpr int32_t kRcvBufferPriorityAtom = 1;
constexpr int32_t kRcvBufferPriorityForced = 1000;
// Longest buffer time taken (seconds).
constexpr int32_t kRcvMaxBufferSeconds = 600;

struct RTPRcvStream;

// What every stream of a conductor shares (the conductor's own record
// embeds it).
struct RTPRcvStreamSet {
  ComponentInstance outermost;  // notifications of streams go through it
  ConductorTimeBase timeBase;
  uint32_t timeScale;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  uint32_t initWord6;
  uint32_t conductorFlags;  // bit 0: streams take any announced source
  Handle timeMap;
  int32_t segmentIndex;
  uint8_t firstStatusSent;
  uint8_t allSetUp;
  NetHolder holder;
  DynArray streams;  // RTPRcvStream*, in creation order
  RTPCNameContext* sharedTransport;
  int32_t playState;
  uint8_t hasPacketLog;
  LogRef packetLog;
};

struct RTPRcvStream {
  RTPRcvStreamSet* owner;
  uint32_t streamId;
  ComponentInstance rtp;
  ComponentInstance handler;
  uint32_t flags;
  uint32_t endpoint;
  uint32_t rtpStreamId;
  uint8_t startKind;
  uint8_t payloadType;
  uint8_t ownsPayloadMap;
  ComponentInstance payloadMap;
  uint16_t localPort;
  uint8_t hasFirstSequence;
  uint16_t firstSequence;
  int32_t current;
  int32_t desired;
  uint8_t hasPlayTime;
  int64_t playTime;
  Fixed playRate;
  uint8_t* transport;  // owned copy of the descriptor
  uint32_t transportSize;
  ConductorDurationNote duration;
  Fixed bufferTime;
  int32_t bufferPriority;
  uint8_t hasClip;
  HostRect clip;
  uint8_t received;
  uint64_t firstPacketTime;  // host microseconds
  uint8_t started;
  uint8_t hasTimestamp;
  uint32_t rtpInfoTimestamp;
  uint8_t hasEdit;
  TimeMapSegment edit;
  int32_t editIndex;
  int32_t setUpError;  // the error of the set-up reply, 0 when it succeeded
};

struct RTPRcvStreamCreate {
  RTPRcvStreamSet* owner;
  FourCC dataType;
  void* data;
  uint32_t dataSize;
  uint32_t flags;
  uint8_t startKindOverride;  // 0: none
  Fixed bufferTime;
  uint32_t streamId;
};

// The {container, 'mstr' atom} pair of an 'lmat' stream, and the size
// passed with it.
constexpr uint32_t kRcvAtomDataSize = sizeof(ConductorAtomData);

// Set lifetime.
LMSErr RTPRcvStreamSet_Init(RTPRcvStreamSet* set);
void RTPRcvStreamSet_Dispose(RTPRcvStreamSet* set);  // after every stream is disposed
uint32_t RTPRcvStreamSet_Count(const RTPRcvStreamSet* set);
RTPRcvStream* RTPRcvStreamSet_At(const RTPRcvStreamSet* set, uint32_t index);  // from 1
RTPRcvStream* RTPRcvStreamSet_Find(const RTPRcvStreamSet* set, uint32_t streamId);
// The set's notification bracket.
void RTPRcvStreamSet_Notify(RTPRcvStreamSet* set, int32_t error, FourCC code, void* param);

LMSErr RTPRcvStream_Create(const RTPRcvStreamCreate& params, RTPRcvStream** out);
void RTPRcvStream_Dispose(RTPRcvStream* s);

LMSErr RTPRcvStream_Preroll(RTPRcvStream* s, const int64_t* time, Fixed rate, uint32_t flags);
LMSErr RTPRcvStream_Start(RTPRcvStream* s, uint32_t flags);
LMSErr RTPRcvStream_Stop(RTPRcvStream* s);
LMSErr RTPRcvStream_SetInfo(RTPRcvStream* s, FourCC type, void* info);
LMSErr RTPRcvStream_GetInfo(RTPRcvStream* s, FourCC type, void* info);
// Replaces (time, priority) when the priority is higher, or equal with a
// longer time, or forced; *changed tells.
void RTPRcvStream_SetBufferTime(RTPRcvStream* s, Fixed time, int32_t priority, bool* changed);
void RTPRcvStream_GetBufferTime(const RTPRcvStream* s, Fixed* time, int32_t* priority);
void RTPRcvStream_SetDuration(RTPRcvStream* s, const ConductorDurationNote* duration);
LMSErr RTPRcvStream_SetEdit(RTPRcvStream* s, const TimeMapSegment* segment);
void RTPRcvStream_SetStartKind(RTPRcvStream* s, uint8_t kind);

// An event of an RTP component that arrived on the holder's endpoint:
// *handled tells whether it was one of the stream events.
int32_t RTPRcvStream_HandleEvent(RTPRcvStreamSet* set, uint32_t endpoint, uint32_t code, uintptr_t data,
                                 uint32_t size, bool* handled);

// A Fixed buffer time, clamped to 0..600 s, in units of scale.
uint32_t RTPRcvBufferInScale(Fixed seconds, uint32_t scale);
// The same in microseconds.
uint64_t RTPRcvBufferInMicroseconds(Fixed seconds);

// RTPStreamClock: maps a receive stream's RTP timestamps onto its media
// time. It keeps an anchor (the RTP timestamp of media time 0) and writes
// each delivered packet's timestamp relative to it into the block's time
// word (32-bit arithmetic, so 2^32 wraps of the sender's clock pass
// unnoticed). The anchor comes from the play record or the first packet, and
// sender reports bring the streams of one participant into step: one is the
// master, the others are slaved to it.
//
// Behaviour kept on purpose: a participant group is synchronised once;
// reset keeps the sync status (streams anchored at their first packet are
// not synchronised again after stop and play); a participant with a single
// stream never picks a master; sync kinds other than 1 and 3 use no anchor.
#pragma once

#include <cstdint>

#include "core/data_rate_meter.h"
#include "core/msgblock.h"
#include "platform/host/host_types.h"
#include "rtp/rtp_clock_source.h"

struct RTPCNameContext;
struct RTPRemoteSource;

constexpr uint8_t kRtpSyncAnnounced = 1;   // anchored to the announced RTP timestamp
constexpr uint8_t kRtpSyncFirstPacket = 3; // anchored at the first packet, synchronised with the group

// What the clock reads of the play record.
struct RtpClockPlay {
  uint8_t syncKind;
  uint32_t announcedRtp;  // RTP-Info rtptime
  uint32_t startTime;     // stream units
  uint32_t bufferTime;    // stream units
};

// What a sender report gives the clock.
struct RtpSenderReportRecord {
  uint32_t arrival;  // unused by the clock: it stamps the arrival itself
  uint32_t lsr;      // middle 32 bits of the SR's NTP time
  uint32_t rtp;      // the SR's RTP timestamp
};

constexpr int kRtpDelayMeterSlots = 5;

struct RTPStreamClock {
  RTPCNameContext* context;
  RTPRemoteSource* source;
  RtpClockSource* clock;
  uint32_t streamScale;
  uint32_t rtpScale;
  void* streamHandler;
  uint8_t syncKind;
  bool playPending;
  uint32_t playStart;
  uint32_t playStartRtp;
  uint32_t announcedRtp;
  bool srSeen;
  uint64_t srArrivalMicros;  // steady clock, for the delay since the SR
  uint32_t lsr;
  uint32_t srRtp;
  bool firstPacket;
  uint32_t firstTimestamp;
  uint32_t initialAnchor;
  uint32_t latestRelative;
  uint32_t anchor;
  bool haveLast;
  uint32_t lastTimestamp;
  uint32_t lastRelative;
  uint32_t lastArrivalPresentation;
  bool pendingValid;
  uint32_t pendingAnchor;
  bool synchronised;
  FourCC syncStatus;
  int32_t correction;
  bool followGroup;
  // Delay meter: packet counts in the meter, delay sums beside it in 64 bits.
  LMSDataRateMeter delayMeter;
  int64_t delaySums[kDataRateMeterSlots];
  uint32_t bufferTime;
  uint32_t bufferRtp;
};

void RTPStreamClock_Create(RTPStreamClock* c, RTPCNameContext* context, RtpClockSource* clock, uint32_t streamScale);
void RTPStreamClock_SetRtpTimeScale(RTPStreamClock* c, uint32_t scale);
void RTPStreamClock_Play(RTPStreamClock* c, const RtpClockPlay& play);
void RTPStreamClock_Reset(RTPStreamClock* c);
void RTPStreamClock_SetSource(RTPStreamClock* c, RTPRemoteSource* source);
void RTPStreamClock_ForgetSync(RTPStreamClock* c);
void RTPStreamClock_SetStreamHandler(RTPStreamClock* c, void* handler);
// Called just before the packet goes to the reassembler: writes its
// relative timestamp into the block's time word.
void RTPStreamClock_TakePacket(RTPStreamClock* c, MsgBlock* block, uint32_t timestamp);
// The reorder stamp of a packet waiting in the reorder queue.
void RTPStreamClock_StampQueuedPacket(RTPStreamClock* c, MsgBlock* block, uint32_t timestamp);
// Takes a sender report; true when the clock follows its group and is not
// synchronised yet (the caller then synchronises the participant's group).
bool RTPStreamClock_SenderReport(RTPStreamClock* c, const RtpSenderReportRecord& sr);
uint32_t RTPStreamClock_PresentationTimeInRtp(RTPStreamClock* c);
void RTPStreamClock_IdleStep(RTPStreamClock* c);
// Average of (relative timestamp - buffer time - presentation time) over the
// meter, in RTP units; 0 when no packet was counted.
int32_t RTPStreamClock_AverageDelay(RTPStreamClock* c);
// LSR and DLSR for the receiver report, both from this clock's SR record
// (0 and 0 before any SR since the last reset).
void RTPStreamClock_ReportTimes(RTPStreamClock* c, uint32_t* lsr, uint32_t* dlsr);
// One statistic: 'rpad', 'rdss', 'rrss' (a four-char code), 'rrsa'; -5400
// for other keys.
LMSErr RTPStreamClock_Statistic(const RTPStreamClock* c, FourCC key, int32_t* value);
void RTPStreamClock_Dispose(RTPStreamClock* c);

// Group synchronisation (rtp/rtp_sources) reads and marks clocks through
// these: whether the clock's report lies near its packets, and the clock
// made the master or slaved to it with a new anchor and its correction.
bool RTPStreamClock_SrUsableForSync(const RTPStreamClock* c);
void RTPStreamClock_BecomeMaster(RTPStreamClock* c);
void RTPStreamClock_FollowMaster(RTPStreamClock* c, uint32_t anchor, int32_t correction);
// Offset of clock c against a master clock: false when not available.
bool RTPStreamClock_OffsetFrom(const RTPStreamClock* c, const RTPStreamClock* master, uint32_t* anchorOut,
                               int32_t* correctionOut);

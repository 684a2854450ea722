/*
 * Turns a stream's RTP timestamps into relative media time, in RTP units, by subtracting an anchor
 * modulo 2^32. An announced play sets the anchor directly; the first packet or a group master
 * leaves a pending one, which RTPStreamClock_TakePacket applies. Sender reports supply the times
 * from which RTPStreamClock_OffsetFrom derives an anchor that lines one clock up with another.
 * RTPStreamClock_Create must run first because it sets the clock source, and packets get no time
 * until the RTP scale and a time base exist.
 */
#include "rtp/rtp_stream_clock.h"

#include <cstring>

#include "core/time_arith.h"
#include "rtp/rtcp.h"

namespace {

constexpr FourCC kStatusUnknown = FCC("unkn");
constexpr FourCC kStatusMaster = FCC("mast");
constexpr FourCC kStatusSlave = FCC("slav");
constexpr uint32_t kSrPlausibleSeconds = 10;

// Needs c->clock already set. The sums are cleared with the meter because
// RTPStreamClock_AverageDelay divides one by the other.
void InitDelayMeter(RTPStreamClock* c) {
  LMSDataRateMeter_Init(&c->delayMeter, 60, kRtpDelayMeterSlots, 0);
  LMSDataRateMeter_ResetAt(&c->delayMeter, c->clock->Ticks());
  std::memset(c->delaySums, 0, sizeof c->delaySums);
}

bool TimeBaseReady(const RTPStreamClock* c) { return c->rtpScale != 0 && c->clock->HasTimeBase(); }

// Places the announced timestamp at the play start. With start 2000 at scale 1000, RTP scale 90000
// and announced 90000, playStartRtp is 180000 and the anchor wraps to -90000, so a packet stamped
// 90000 gets relative time 180000.
void ConvertPlay(RTPStreamClock* c) {
  c->playStartRtp = ConvertTimeValue(c->playStart, c->streamScale, c->rtpScale);
  if (c->syncKind == kRtpSyncAnnounced) {
    c->anchor = c->announcedRtp - c->playStartRtp;
    // A pending anchor left standing would replace this one at the next packet.
    c->pendingValid = false;
  }
}

}  // namespace

bool RTPStreamClock_SrUsableForSync(const RTPStreamClock* c) {
  if (!c->srSeen || c->rtpScale == 0 || !c->firstPacket) return false;
  // The unsigned difference read as signed survives timestamp wrap: 0x10 against 0xFFFFFFF0 gives
  // 32.
  const int64_t distance = int32_t(c->srRtp - c->lastTimestamp);
  const int64_t limit = int64_t(c->rtpScale) * kSrPlausibleSeconds;
  return distance <= limit && distance >= -limit;
}

void RTPStreamClock_BecomeMaster(RTPStreamClock* c) {
  c->syncStatus = kStatusMaster;
  c->synchronised = true;
}

// The anchor only becomes pending here, so packets keep the old one until a new timestamp arrives.
void RTPStreamClock_FollowMaster(RTPStreamClock* c, uint32_t anchor, int32_t correction) {
  c->pendingAnchor = anchor;
  c->pendingValid = true;
  c->correction = correction;
  c->syncStatus = kStatusSlave;
  c->synchronised = true;
}

void RTPStreamClock_Create(RTPStreamClock* c, RTPCNameContext* context, RtpClockSource* clock, uint32_t streamScale) {
  *c = RTPStreamClock{};
  c->context = context;
  c->clock = clock ? clock : RtpHostClockSource();
  c->streamScale = streamScale;
  c->syncStatus = kStatusUnknown;
  InitDelayMeter(c);
}

void RTPStreamClock_SetRtpTimeScale(RTPStreamClock* c, uint32_t scale) {
  c->rtpScale = scale;
  // A play that came before the scale was known is converted here; playPending stays set, so a
  // later scale change converts it again.
  if (c->playPending) ConvertPlay(c);
  c->bufferRtp = ConvertTimeValue(c->bufferTime, c->streamScale, c->rtpScale);
}

void RTPStreamClock_Play(RTPStreamClock* c, const RtpClockPlay& play) {
  c->syncKind = play.syncKind;
  if (play.syncKind == kRtpSyncFirstPacket) c->followGroup = true;
  c->announcedRtp = play.announcedRtp;
  c->playStart = play.startTime;
  c->bufferTime = play.bufferTime;
  c->playPending = true;
  if (c->rtpScale) {
    ConvertPlay(c);
    c->bufferRtp = ConvertTimeValue(c->bufferTime, c->streamScale, c->rtpScale);
  }
}

// Keeps the scales, buffer, sync kind and source. The synchronised state also stays, until
// RTPStreamClock_ForgetSync clears it.
void RTPStreamClock_Reset(RTPStreamClock* c) {
  c->followGroup = false;
  c->firstPacket = false;
  c->firstTimestamp = 0;
  c->initialAnchor = 0;
  c->playPending = false;
  c->anchor = 0;
  c->haveLast = false;
  c->lastTimestamp = 0;
  c->lastRelative = 0;
  c->pendingValid = false;
  c->pendingAnchor = 0;
  c->latestRelative = 0;
  c->srSeen = false;
  InitDelayMeter(c);
}

void RTPStreamClock_SetSource(RTPStreamClock* c, RTPRemoteSource* source) {
  c->source = source;
  if (c->syncKind == kRtpSyncFirstPacket) c->followGroup = true;
}

void RTPStreamClock_ForgetSync(RTPStreamClock* c) {
  c->synchronised = false;
  c->syncStatus = kStatusUnknown;
}

void RTPStreamClock_SetStreamHandler(RTPStreamClock* c, void* handler) { c->streamHandler = handler; }

uint32_t RTPStreamClock_PresentationTimeInRtp(RTPStreamClock* c) {
  if (c->rtpScale == 0) return 0;
  return c->clock->TimeBaseTimeInScale(c->rtpScale);
}

void RTPStreamClock_TakePacket(RTPStreamClock* c, MsgBlock* block, uint32_t ts) {
  if (!TimeBaseReady(c)) return;
  const bool running = c->clock->TimeBaseRunning();
  const uint32_t presentation = RTPStreamClock_PresentationTimeInRtp(c);
  if (!c->firstPacket) {
    c->firstPacket = true;
    c->firstTimestamp = ts;
    if (c->syncKind == kRtpSyncFirstPacket) {
      uint32_t anchor = c->playPending ? ts - c->playStartRtp : ts - presentation;
      // Leaves the packet exactly one buffer ahead. With ts 50000, presentation 9000 and buffer
      // 18000 the anchor is 23000, the relative time 27000 and the delay below 0.
      if (!c->playPending && running) anchor -= c->bufferRtp;
      c->pendingAnchor = anchor;
      c->pendingValid = true;
      c->initialAnchor = anchor;
    }
  }
  // Packets of one frame share a timestamp and keep one anchor.
  if (c->pendingValid && !(c->haveLast && c->lastTimestamp == ts)) {
    c->anchor = c->pendingAnchor;
    c->pendingValid = false;
    c->haveLast = false;
  }
  const uint32_t rel = ts - c->anchor;
  MsgBlock_SetRtpTime(block, rel);
  c->lastTimestamp = ts;
  c->haveLast = true;
  c->lastRelative = rel;
  c->latestRelative = rel;
  c->lastArrivalPresentation = MsgBlock_RtpArrivalPresentation(block);
  if (running) {
    // How early the packet is: its media time less the buffer and the
    // presentation time (positive: early).
    const int32_t delay = int32_t(rel - c->bufferRtp - presentation);
    LMSDataRateMeter_AddCounts(&c->delayMeter, 1, 0);
    c->delaySums[c->delayMeter.currentSlot] += delay;
  }
}

// Uses the current anchor even when another is pending, and leaves the last-packet state alone.
void RTPStreamClock_StampQueuedPacket(RTPStreamClock* c, MsgBlock* block, uint32_t ts) {
  if (!TimeBaseReady(c)) {
    MsgBlock_SetRtpReorderStamp(block, 0);
    return;
  }
  uint32_t stamp = ts - c->anchor;
  if (stamp == 0) stamp = 1;  // 0 means "no stamp"
  MsgBlock_SetRtpReorderStamp(block, stamp);
  c->latestRelative = stamp;
}

// Returns true while the stream follows its group but is not yet synchronised.
bool RTPStreamClock_SenderReport(RTPStreamClock* c, const RtpSenderReportRecord& sr) {
  c->srSeen = true;
  c->srArrivalMicros = c->clock->Microseconds();
  c->lsr = sr.lsr;
  c->srRtp = sr.rtp;
  return c->followGroup && !c->synchronised;
}

void RTPStreamClock_IdleStep(RTPStreamClock* c) {
  const uint32_t now = c->clock->Ticks();
  if (LMSDataRateMeter_IntervalElapsedAt(&c->delayMeter, now)) {
    LMSDataRateMeter_NextSlotAt(&c->delayMeter, now);
    // Slots are reused in a ring, so the sum left from the previous round must go.
    c->delaySums[c->delayMeter.currentSlot] = 0;
  }
}

// Weights by packets, not by slots: sums of 600 over 3 packets and 40 over 1 give 640 / 4 = 160.
// Without packets the result is 0.
int32_t RTPStreamClock_AverageDelay(RTPStreamClock* c) {
  const LMSDataRateMeter& m = c->delayMeter;
  int64_t sum = 0;
  uint64_t packets = 0;
  for (int k = 0; k < m.slotsInUse; ++k) {
    int index = m.currentSlot - k;
    if (index < 0) index += kDataRateMeterSlots;
    sum += c->delaySums[index];
    packets += m.slots[index].wordA;
  }
  if (packets == 0) return 0;
  const int64_t average = sum / int64_t(packets);
  return int32_t(average < INT32_MIN ? INT32_MIN : average > INT32_MAX ? INT32_MAX : average);
}

void RTPStreamClock_ReportTimes(RTPStreamClock* c, uint32_t* lsr, uint32_t* dlsr) {
  if (!c->srSeen) {
    *lsr = 0;
    *dlsr = 0;
    return;
  }
  *lsr = c->lsr;
  *dlsr = RtcpDelayUnits(c->srArrivalMicros, c->clock->Microseconds());
}

LMSErr RTPStreamClock_Statistic(const RTPStreamClock* c, FourCC key, int32_t* value) {
  switch (key) {
    case FCC("rpad"): *value = int32_t(c->lastRelative - c->lastArrivalPresentation); return kErrNone;
    case FCC("rdss"): *value = c->followGroup ? 1 : 0; return kErrNone;
    case FCC("rrss"): *value = int32_t(c->syncStatus); return kErrNone;
    case FCC("rrsa"): *value = c->correction; return kErrNone;
    default: return kErrStreamUnsupported;
  }
}

void RTPStreamClock_Dispose(RTPStreamClock*) {}

// Finds the anchor that puts c's report at m's report time plus the time between the two. If c's
// report is 1 s later at scale 48000, a is 48000; if m's stood at 180000 of scale 90000, b is
// 96000. With srRtp 200000 the anchor is 56000, so c's report falls at 144000, or 3 s.
bool RTPStreamClock_OffsetFrom(const RTPStreamClock* c, const RTPStreamClock* m, uint32_t* anchorOut,
                               int32_t* correctionOut) {
  if (!c->srSeen || c->rtpScale == 0 || m->rtpScale == 0) return false;
  // lsr counts 1/65536 s; the signed difference allows either report to be the older.
  const int32_t a = ConvertSignedTimeValue(int32_t(c->lsr - m->lsr), 65536, c->rtpScale);
  const int32_t b = ConvertSignedTimeValue(int32_t(m->srRtp - m->anchor), m->rtpScale, c->rtpScale);
  const uint32_t anchor = c->srRtp - uint32_t(b) - uint32_t(a);
  if (anchorOut) *anchorOut = anchor;
  if (correctionOut) *correctionOut = int32_t(anchor - c->initialAnchor);
  return true;
}

// RTPSequencer: per receive stream, decides for every RTP packet whether it
// is new, a duplicate, invalid or late; holds packets that arrive ahead of a
// gap in a bounded reorder queue until the gap fills or waiting longer would
// make them late; keeps the sequence state behind the loss figures of the
// receiver report, the statistics and the loss meter.
//
// The validation follows RFC 3550 Appendix A.1 (MAX_DROPOUT 3000,
// MAX_MISORDER 100, cycles counted on every wrap) with these deliberate
// differences, kept on purpose:
//  - no two-packet probation: the first packet of a stream is valid at once
//    and starts the count (base = its number);
//  - a packet 256..3000 numbers behind the highest seen counts as a
//    duplicate (the bitmap covers 256 numbers); one more than 3000 behind
//    goes to validation, so a sender that restarts its numbering is picked
//    up after two sequential packets (the bitmap, the ordering state and the
//    queue are then reset);
//  - the duplicate bitmap is marked only by packets that pass validation, so
//    a stray packet far ahead cannot push the window past the real stream;
//  - cumulative loss is clamped at 0, never negative;
//  - a two-packet restart counts from the packet before the restart point,
//    as the start after an announced number counts from that number.
// Extended sequence numbers are kept in 64 bits, so starting at 65535 or at
// an announced 0 or 65535 counts losses right.
#pragma once

#include <cstdint>

#include "core/data_rate_meter.h"
#include "core/msgblock.h"
#include "rtp/rtp_clock_source.h"
#include "rtp/rtp_packet_queue.h"

constexpr uint32_t kRtpSeqDuplicate = 0x1;
constexpr uint32_t kRtpSeqInvalid = 0x4;  // invalid, late or out of order
constexpr uint32_t kRtpSeqHeadReady = 0x20000;

constexpr uint32_t kRtpMaxDropout = 3000;
constexpr uint32_t kRtpMaxMisorder = 100;
constexpr uint32_t kRtpReorderMarginMs = 100;
// Bounds of the reorder queue: beyond either, the head is released and the
// gap before it given up.
constexpr uint32_t kRtpReorderMaxPackets = 512;
constexpr uint32_t kRtpReorderMaxSpan = kRtpMaxDropout;  // always far below 32768
// A head never waits longer than this many ticks (or the buffer time, when
// longer), whatever its stamp says.
constexpr uint32_t kRtpReorderMaxAgeTicks = 120;

using RtpArrivalCallback = void (*)(void* refcon, MsgBlock* block);

struct RtpLossBaseline {
  uint32_t expected;
  uint32_t received;
};

struct RtpLossFigures {
  uint32_t expected;
  uint32_t received;
  uint32_t lost;          // cumulative, clamped at 0
  uint8_t fraction;       // interval form, 0..255
  uint16_t maxSeq;
  uint32_t extendedMax;   // cycles + max_seq, as the receiver report carries it
};

enum class RtpLossBaselineKind { Report = 0, Statistics = 1 };

struct RTPSequencer {
  bool started;
  RtpClockSource* clock;
  uint32_t streamScale;
  uint32_t rtpScale;
  uint32_t bufferTime;     // stream units
  uint32_t bufferRtp;      // RTP units
  bool announced;
  uint16_t announcedSeq;
  // Sequence state (extended numbers in 64 bits).
  uint16_t maxSeq;
  int64_t cycles;
  int64_t base;
  uint32_t badSeq;
  uint32_t probation;
  uint32_t received;
  RtpLossBaseline baselines[2];
  // Duplicate bitmap: 256 numbers ending at dupBase (the highest seen).
  uint32_t dupBits[8];
  uint16_t dupBase;
  bool ordering;
  bool useQueue;
  bool timedRelease;
  RTPPacketQueue queue;
  bool lastValid;
  uint16_t last;
  uint32_t marginTicks;
  uint32_t marginRtp;
  uint32_t waitTicks;
  uint32_t waitRtp;
  uint32_t bufferTicks;
  RtpArrivalCallback arrival;
  void* arrivalRefcon;
  LMSDataRateMeter lossMeter;
  uint32_t meterLost;
  uint32_t meterReceived;
  // Counters of what the sequencer dropped or skipped.
  uint32_t duplicates;
  uint32_t invalid;
  uint32_t late;
  uint32_t givenUp;     // sequence numbers skipped when a head was released over a gap
  uint32_t restarts;
};

// Interval fraction lost as a receiver report carries it: lost x 256 /
// expected over the interval, 0 when nothing was lost, at most 255.
uint8_t RtpLossFraction(int64_t lostDelta, uint32_t expectedDelta);

void RTPSequencer_Init(RTPSequencer* s, RtpClockSource* clock, uint32_t streamScale, RtpArrivalCallback arrival,
                       void* refcon);
void RTPSequencer_SetBufferTime(RTPSequencer* s, uint32_t bufferTime);
void RTPSequencer_SetRtpTimeScale(RTPSequencer* s, uint32_t scale);
void RTPSequencer_SetOrdering(RTPSequencer* s, bool ordering);
void RTPSequencer_SetReorderQueue(RTPSequencer* s, bool on);
void RTPSequencer_SetTimedRelease(RTPSequencer* s, bool on);
void RTPSequencer_Reset(RTPSequencer* s, bool announced, uint16_t firstSeq);
// Takes ownership of the block (already parsed, padding trimmed). Returns
// true when the packet is accepted for delivery now (the caller keeps it);
// false when it was released (flags 1 or 4, or dropped by the start check)
// or queued.
bool RTPSequencer_Classify(RTPSequencer* s, MsgBlock* block, uint32_t* outFlags);
bool RTPSequencer_HeadReady(RTPSequencer* s);
MsgBlock* RTPSequencer_PopHead(RTPSequencer* s);
void RTPSequencer_IdleStep(RTPSequencer* s, uint32_t* outFlags);
bool RTPSequencer_LossFigures(RTPSequencer* s, RtpLossBaselineKind baseline, RtpLossFigures* out);
uint32_t RTPSequencer_LossPercentage(RTPSequencer* s);  // 16.16
uint16_t RTPSequencer_MaxSeq(const RTPSequencer* s);
uint32_t RTPSequencer_ReorderWaitMs(const RTPSequencer* s);
void RTPSequencer_Dispose(RTPSequencer* s);

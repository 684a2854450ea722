/*
 * Sorts the RTP packets of one receive stream into deliver, hold or drop, and derives loss figures
 * from their sequence numbers. RTPSequencer_Classify tests a block against the duplicate bitmap,
 * validates its number, marks it as seen and then applies the ordering rule, in which `last` is
 * the number most recently delivered. Held blocks wait in the queue until RTPSequencer_HeadReady
 * says yes; RTPSequencer_PopHead takes one without asking that again. RTPSequencer_IdleStep
 * repeats the question when no packet arrives and feeds the loss meter.
 */
#include "rtp/rtp_sequencer.h"

#include <algorithm>
#include <cstring>

#include "core/time_arith.h"
#include "rtp/rtp_header.h"

namespace {

constexpr uint32_t kSeqMod = 0x10000;
constexpr uint32_t kNoBadSeq = kSeqMod + 1;
constexpr uint32_t kTicksPerSecond = 60;

// --- duplicate bitmap ------------------------------------------------------

uint32_t BitWord(uint16_t n) { return (n & 255u) >> 5; }
// Slots repeat after 256 numbers and fill from the top bit down: 44 and 300 both use word 1 with
// mask 0x00080000.
uint32_t BitMask(uint16_t n) { return 0x80000000u >> (n & 31u); }
bool TestBit(const RTPSequencer* s, uint16_t n) { return (s->dupBits[BitWord(n)] & BitMask(n)) != 0; }
void SetBit(RTPSequencer* s, uint16_t n) { s->dupBits[BitWord(n)] |= BitMask(n); }
void ClearBit(RTPSequencer* s, uint16_t n) { s->dupBits[BitWord(n)] &= ~BitMask(n); }

void ResetBitmap(RTPSequencer* s, uint16_t base) {
  std::memset(s->dupBits, 0, sizeof s->dupBits);
  s->dupBase = base;
}

// The bitmap is only tested before validation and marked after it: a packet
// that validation rejects (a stray far jump) must not move the window.
bool IsDuplicate(const RTPSequencer* s, uint16_t n) {
  // The shorter of the two 16-bit distances gives the direction, also across the wrap: with
  // dupBase 65530 and n 4, forward is 10 and backward 65526, so n is ahead and new.
  const uint16_t forward = uint16_t(n - s->dupBase);
  const uint16_t backward = uint16_t(s->dupBase - n);
  if (forward < backward) return false;
  if (backward > kRtpMaxDropout) return false;  // validation judges a restart
  if (backward >= 256) return true;
  return TestBit(s, n);
}

void MarkSeen(RTPSequencer* s, uint16_t n) {
  const uint16_t forward = uint16_t(n - s->dupBase);
  const uint16_t backward = uint16_t(s->dupBase - n);
  if (forward < backward) {
    if (forward >= 256) {
      std::memset(s->dupBits, 0, sizeof s->dupBits);
    } else {
      // The slots passed over still hold bits of numbers 256 lower. Moving from 100 to 103 clears
      // 101 and 102, so both can arrive later without looking like duplicates.
      for (uint16_t k = 1; k < forward; ++k) ClearBit(s, uint16_t(s->dupBase + k));
    }
    s->dupBase = n;
    SetBit(s, n);
  } else if (backward < 256) {
    SetBit(s, n);
  }
}

// --- sequence state ---------------------------------------------------------

int64_t ExtendedMax(const RTPSequencer* s) { return s->cycles + s->maxSeq; }

void ClearCounts(RTPSequencer* s) {
  s->badSeq = kNoBadSeq;
  s->received = 0;
  s->baselines[0] = s->baselines[1] = RtpLossBaseline{};
}

// The first counted packet n: counting starts at n itself.
void StartCountAt(RTPSequencer* s, uint16_t n) {
  ClearCounts(s);
  s->base = n;
  s->maxSeq = n;
  s->cycles = 0;
  s->probation = 0;
}

// An announced first number a: counting starts at a, with nothing seen yet
// (the extended maximum sits one below a, across the wrap when a is 0).
void AnnounceFirst(RTPSequencer* s, uint16_t a) {
  ClearCounts(s);
  s->base = a;
  s->maxSeq = uint16_t(a - 1);
  // For a = 0 the maximum becomes 65535 - 65536 = -1, so -1 - 0 + 1 = 0 packets are expected until
  // packet 0 wraps cycles back to 0.
  s->cycles = a == 0 ? -int64_t(kSeqMod) : 0;
  s->probation = 0;
}

void ReleaseQueue(RTPSequencer* s) { RTPPacketQueue_Reset(&s->queue, 0); }

// Two sequential packets after a large jump: the sender restarted its
// numbering. Count from the packet before n (the first of the pair).
void RestartAt(RTPSequencer* s, uint16_t n) {
  ClearCounts(s);
  // The packet before n was rejected when it set badSeq, so it stays in the count as one loss:
  // expected 2, received 1 once Validate has added n. For n = 0 the base is -1, which the signed
  // field allows.
  s->base = int64_t(n) - 1;
  s->maxSeq = n;
  s->cycles = 0;
  ResetBitmap(s, n);
  SetBit(s, n);
  ReleaseQueue(s);
  s->lastValid = true;
  s->last = uint16_t(n - 1);
  ++s->restarts;
}

// RFC 3550 A.1 update_seq with the differences listed in the header.
bool Validate(RTPSequencer* s, uint16_t n) {
  if (s->probation) {
    StartCountAt(s, n);
    ++s->received;
    return true;
  }
  const uint16_t udelta = uint16_t(n - s->maxSeq);
  if (udelta == 0) {
    ++s->received;
    return true;
  }
  if (udelta < kRtpMaxDropout) {
    // A step forward onto a smaller number is a wrap: from 65534 to 1 udelta is 3, and cycles
    // grows by 65536.
    if (n < s->maxSeq) s->cycles += kSeqMod;
    s->maxSeq = n;
    ++s->received;
    return true;
  }
  // Up to 99 behind the maximum is reordering. Counting the packet takes back the loss its gap had
  // caused; the maximum stays.
  if (udelta > kSeqMod - kRtpMaxMisorder) {
    ++s->received;
    return true;
  }
  if (n == s->badSeq) {
    RestartAt(s, n);
    ++s->received;
    return true;
  }
  // Remembers which number would prove a restart: after 20000 is rejected, 20001 is accepted.
  // Packets in range in between leave this value alone; another stray replaces it.
  s->badSeq = (uint32_t(n) + 1) & 0xFFFF;
  return false;
}

void Release(MsgBlock* block) { MsgBlock_FreeChain(block); }

// Has to run after a change of bufferTime or rtpScale. A buffer time of 2000 at stream scale 1000
// gives bufferTicks 120, marginTicks 6 and waitTicks 114; at RTP scale 90000 marginRtp is 9000 and
// waitRtp 171000.
void RecomputeWaits(RTPSequencer* s) {
  s->bufferTicks = ConvertTimeValue(s->bufferTime, s->streamScale, kTicksPerSecond);
  s->marginTicks = kRtpReorderMarginMs * kTicksPerSecond / 1000;
  // A buffer no longer than the margin is waited out in full; subtracting would leave no wait or
  // wrap the unsigned value.
  s->waitTicks = s->bufferTicks > s->marginTicks ? s->bufferTicks - s->marginTicks : s->bufferTicks;
  if (s->rtpScale) {
    s->bufferRtp = ConvertTimeValue(s->bufferTime, s->streamScale, s->rtpScale);
    s->marginRtp = ConvertTimeValue(kRtpReorderMarginMs, 1000, s->rtpScale);
    s->waitRtp = ConvertTimeValue(s->waitTicks, kTicksPerSecond, s->rtpScale);
  }
}

bool QueueOverBound(const RTPSequencer* s) {
  if (s->queue.count > kRtpReorderMaxPackets) return true;
  if (s->queue.count < 2) return false;
  const uint16_t span = uint16_t(RTPPacketQueue_TailSequence(&s->queue) - RTPPacketQueue_HeadSequence(&s->queue));
  return span >= kRtpReorderMaxSpan;
}

// The age cap in ticks comes first, so a time base that stands still cannot hold a head for good.
// After it the first usable measure decides: the reorder stamp, due once presentation time is
// within marginRtp of it, then presentation time at arrival plus waitRtp, then arrival tick plus
// waitTicks. A stamp or arrival presentation of 0 counts as not set.
bool TimedOut(RTPSequencer* s, const MsgBlock* head) {
  const uint32_t now = s->clock->Ticks();
  const uint32_t arrivalTick = MsgBlock_RtpTick(head);
  const uint32_t maxAge = std::max(s->bufferTicks, kRtpReorderMaxAgeTicks);
  if (SeqCompare32(arrivalTick + maxAge, now) <= 0) return true;

  const uint32_t stamp = MsgBlock_RtpReorderStamp(head);
  if (s->timedRelease && s->rtpScale && stamp != 0 && s->clock->TimeBaseRunning()) {
    const uint32_t presentation = s->clock->TimeBaseTimeInScale(s->rtpScale);
    return SeqCompare32(presentation + s->marginRtp, stamp) >= 0;
  }
  const uint32_t arrivalPresentation = MsgBlock_RtpArrivalPresentation(head);
  if (arrivalPresentation != 0 && s->rtpScale) {
    const uint32_t presentation = s->clock->TimeBaseTimeInScale(s->rtpScale);
    return SeqCompare32(arrivalPresentation + s->waitRtp, presentation) <= 0;
  }
  return SeqCompare32(arrivalTick + s->waitTicks, now) <= 0;
}

void LossMeterStep(RTPSequencer* s) {
  const uint32_t now = s->clock->Ticks();
  if (!LMSDataRateMeter_IntervalElapsedAt(&s->lossMeter, now)) return;
  RtpLossFigures f;
  if (!RTPSequencer_LossFigures(s, RtpLossBaselineKind::Statistics, &f)) return;
  // Both figures are cumulative, but a restart or a filled gap can take one backwards. The
  // unsigned differences would then wrap, so the meter starts over instead.
  if (f.lost >= s->meterLost && f.received >= s->meterReceived) {
    LMSDataRateMeter_NextSlotAt(&s->lossMeter, now);
    LMSDataRateMeter_AddCounts(&s->lossMeter, f.received - s->meterReceived, f.lost - s->meterLost);
    s->meterLost = f.lost;
    s->meterReceived = f.received;
  } else {
    LMSDataRateMeter_ResetAt(&s->lossMeter, now);
    s->meterLost = 0;
    s->meterReceived = 0;
  }
}

}  // namespace

uint8_t RtpLossFraction(int64_t lostDelta, uint32_t expectedDelta) {
  if (expectedDelta == 0 || lostDelta <= 0) return 0;
  // 25 lost of 100 gives 64; 100 of 100 would give 256, which does not fit the byte.
  return uint8_t(std::min<int64_t>(255, lostDelta * 256 / int64_t(expectedDelta)));
}

void RTPSequencer_Init(RTPSequencer* s, RtpClockSource* clock, uint32_t streamScale, RtpArrivalCallback arrival,
                       void* refcon) {
  *s = RTPSequencer{};
  // Kept by pointer, so a clock passed in must outlive the sequencer.
  s->clock = clock ? clock : RtpHostClockSource();
  s->streamScale = streamScale;
  s->arrival = arrival;
  s->arrivalRefcon = refcon;
  RTPPacketQueue_Init(&s->queue);
  LMSDataRateMeter_Init(&s->lossMeter, 60, 3, 0);
  s->ordering = s->useQueue = s->timedRelease = true;
  RecomputeWaits(s);
  RTPSequencer_Reset(s, false, 0);
}

void RTPSequencer_SetBufferTime(RTPSequencer* s, uint32_t bufferTime) {
  s->bufferTime = bufferTime;
  RecomputeWaits(s);
}

void RTPSequencer_SetRtpTimeScale(RTPSequencer* s, uint32_t scale) {
  s->rtpScale = scale;
  RecomputeWaits(s);
  if (s->arrival) {
    for (MsgBlock* b = s->queue.head; b; b = b->next) s->arrival(s->arrivalRefcon, b);
  }
}

void RTPSequencer_SetOrdering(RTPSequencer* s, bool ordering) { s->ordering = ordering; }
void RTPSequencer_SetReorderQueue(RTPSequencer* s, bool on) { s->useQueue = on; }
void RTPSequencer_SetTimedRelease(RTPSequencer* s, bool on) { s->timedRelease = on; }

// Leaves the drop counters as they are. The bitmap is cleared later, by Classify, once a first
// packet gives it a number to sit on.
void RTPSequencer_Reset(RTPSequencer* s, bool announced, uint16_t firstSeq) {
  s->started = false;
  s->meterLost = s->meterReceived = 0;
  LMSDataRateMeter_ResetAt(&s->lossMeter, s->clock->Ticks());
  s->lastValid = false;
  ReleaseQueue(s);
  s->announced = announced;
  s->announcedSeq = firstSeq;
  if (announced) {
    AnnounceFirst(s, firstSeq);
    // Ordering starts before the announced number, so a packet that
    // overtakes it waits for it instead of making it late.
    s->lastValid = true;
    s->last = uint16_t(firstSeq - 1);
  } else {
    ClearCounts(s);
    s->base = 0;
    s->maxSeq = 0;
    s->cycles = 0;
    s->probation = 1;
  }
}

bool RTPSequencer_Classify(RTPSequencer* s, MsgBlock* block, uint32_t* outFlags) {
  uint32_t flags = 0;
  const uint16_t n = RTPBlockSequence(block);
  if (outFlags) *outFlags = 0;

  if (!s->started) {
    if (s->announced && SeqCompare16(n, s->announcedSeq) < 0) {
      ResetBitmap(s, n);
      Release(block);
      return false;
    }
    s->announced = false;
    ResetBitmap(s, n);
    s->started = true;
  }

  if (IsDuplicate(s, n)) {
    ++s->duplicates;
    if (outFlags) *outFlags = kRtpSeqDuplicate;
    Release(block);
    return false;
  }
  if (!Validate(s, n)) {
    ++s->invalid;
    if (outFlags) *outFlags = kRtpSeqInvalid;
    Release(block);
    return false;
  }
  MarkSeen(s, n);

  if (!s->ordering || !s->lastValid) {
    s->lastValid = true;
    s->last = n;
    return true;
  }
  const uint16_t next = uint16_t(s->last + 1);
  if (!s->useQueue) {
    if (SeqCompare16(s->last, n) >= 0) {
      ++s->late;
      if (outFlags) *outFlags = kRtpSeqInvalid;
      Release(block);
      return false;
    }
    s->last = n;
    return true;
  }
  // With last = 10, packet 12 is held. When 11 comes the queue is not empty, so 11 is queued too,
  // becomes the head and raises kRtpSeqHeadReady; popping then yields 11 and 12 in order.
  if (n == next && s->queue.count == 0) {
    s->last = n;
    return true;
  }
  // Validate has already counted a late packet as received, so it does not show up as loss. The
  // limit of 2048 blocks covers a caller that does not pop: QueueOverBound makes the head ready
  // but removes nothing.
  if (SeqCompare16(n, next) < 0 || s->queue.count >= 4 * kRtpReorderMaxPackets) {
    ++s->late;
    if (outFlags) *outFlags = kRtpSeqInvalid;
    Release(block);
    return false;
  }
  // The reorder wait counts from the arrival tick: a block that comes
  // without one is stamped as it enters the queue, or it would count as
  // waiting since tick 0 and every gap would be given up at once.
  if (MsgBlock_RtpTick(block) == 0) MsgBlock_SetRtpTick(block, s->clock->Ticks());
  if (s->arrival) s->arrival(s->arrivalRefcon, block);
  RTPPacketQueue_Insert(&s->queue, block);
  if (RTPSequencer_HeadReady(s)) flags |= kRtpSeqHeadReady;
  if (outFlags) *outFlags = flags;
  return false;
}

bool RTPSequencer_HeadReady(RTPSequencer* s) {
  const MsgBlock* head = s->queue.head;
  if (head == nullptr) return false;
  if (!s->lastValid || RTPBlockSequence(head) == uint16_t(s->last + 1)) return true;
  if (QueueOverBound(s)) return true;
  return TimedOut(s, head);
}

MsgBlock* RTPSequencer_PopHead(RTPSequencer* s) {
  MsgBlock* block = RTPPacketQueue_PopHead(&s->queue);
  if (block == nullptr) return nullptr;
  const uint16_t n = RTPBlockSequence(block);
  // Going from 10 to 14 gives up 11, 12 and 13. The comparison keeps a head at or behind last from
  // adding a wrapped difference.
  if (s->lastValid && SeqCompare16(n, s->last) > 0) s->givenUp += uint16_t(n - s->last - 1);
  s->lastValid = true;
  s->last = n;
  return block;
}

void RTPSequencer_IdleStep(RTPSequencer* s, uint32_t* outFlags) {
  const bool ready = RTPSequencer_HeadReady(s);
  if (outFlags) *outFlags = ready ? kRtpSeqHeadReady : 0;
  LossMeterStep(s);
}

bool RTPSequencer_LossFigures(RTPSequencer* s, RtpLossBaselineKind kind, RtpLossFigures* out) {
  if (s->probation || s->received < 2) return false;
  // Base 65534 and maximum 1 after one wrap give 65537 - 65534 + 1 = 4: the numbers 65534, 65535,
  // 0 and 1.
  const int64_t expected64 = ExtendedMax(s) - s->base + 1;
  const uint32_t expected = uint32_t(std::clamp<int64_t>(expected64, 0, UINT32_MAX));
  RtpLossBaseline& bl = s->baselines[int(kind)];
  const uint32_t expectedDelta = expected - bl.expected;
  const uint32_t receivedDelta = s->received - bl.received;
  const int64_t lostDelta = int64_t(expectedDelta) - int64_t(receivedDelta);
  const uint8_t fraction = RtpLossFraction(lostDelta, expectedDelta);
  // A successful call starts a new interval for its kind, even with a null out, so two readers
  // sharing a kind would shorten each other's fraction.
  bl = RtpLossBaseline{expected, s->received};
  if (out) {
    out->expected = expected;
    out->received = s->received;
    out->lost = expected > s->received ? expected - s->received : 0;
    out->fraction = fraction;
    out->maxSeq = s->maxSeq;
    out->extendedMax = uint32_t(ExtendedMax(s));
  }
  return true;
}

uint32_t RTPSequencer_LossPercentage(RTPSequencer* s) {
  uint32_t received = 0, lost = 0;
  LMSDataRateMeter_GetTotalsAt(&s->lossMeter, s->clock->Ticks(), &received, &lost, nullptr);
  const uint64_t total = uint64_t(received) + lost;
  if (total == 0) return 0;
  // 1 lost and 3 received give 25 x 65536 = 1638400, which is 25.0 in 16.16.
  return uint32_t(std::min<uint64_t>((uint64_t(lost) * 100 << 16) / total, UINT32_MAX));
}

uint16_t RTPSequencer_MaxSeq(const RTPSequencer* s) { return s->maxSeq; }

uint32_t RTPSequencer_ReorderWaitMs(const RTPSequencer* s) {
  return ConvertTimeValue(s->waitTicks, kTicksPerSecond, 1000);
}

void RTPSequencer_Dispose(RTPSequencer* s) { ReleaseQueue(s); }

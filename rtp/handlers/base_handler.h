// The base stream handler 'shlr'/'gnrc': it receives the media samples of
// one stream, keeps them in time-ordered queues (one per timing entry) and
// presents each when the presentation's time base reaches it. Media
// handlers (video, sound, text, tween) open it as their base, make
// themselves its target and answer only what they override; the base
// calls its hooks (0x500-0x508) on the target and offers services
// (0x600-0x607) to it. The StreamHandler selectors are those of
// core/stream_handler_interface.h.
//
// Presenting at the clock: with the stream's tolerances (late = scale x 4
// / 100 + 1, early = -late), a head sample earlier than the early
// tolerance is held, one inside the window is presented, and late ones are
// skipped up to the last that is not too early (with key dependence the
// key samples are kept and caught up on by decoding without showing).
//
// Kept on purpose, and different from a literal reading:
//  - The queue is capped (kSHMaxQueuedSamples, kSHMaxQueuedBytes): a sample
//    beyond the cap is dropped (data released, counted as skipped), so far
//    future timestamps cannot fill memory.
//  - QueueSample follows the QueueSample contract of
//    core/stream_handler_interface.h: it releases the data of samples it
//    takes or drops and answers 0; on any error it releases nothing and
//    the caller disposes of the sample. So a refused sample is freed once.
//  - Description copies are counted by the queued samples that use them
//    and freed when none does (the last queued and last notified ones are
//    kept), so a description per sample cannot grow memory.
//  - Times are compared as plain signed values and converted with
//    saturation; tolerances, durations and rates use 64-bit arithmetic.
//  - Without a target, hooks are not called; a target answering
//    0x80008002 to SampleArrived or HandlerIdle counts as success, and one
//    answering it to DrawSample gets the sample recycled by the base.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"

constexpr FourCC kStreamHandlerType = FCC("shlr");
constexpr FourCC kStreamHandlerBaseSubtype = FCC("gnrc");
constexpr ComponentResult kSHBaseVersion = 0x10009;
// The handler's string list: 1 name, 2 its number, 3-10 statistic names.
constexpr int16_t kSHStringList = -18313;

constexpr uint32_t kSHMaxQueuedSamples = 65536;
constexpr uint64_t kSHMaxQueuedBytes = 64ull << 20;

// Hooks the base calls on its target.
enum : int16_t {
  kSHDrawSampleSelect = 0x500,
  kSHSampleArrivedSelect = 0x501,
  kSHMatrixChangedSelect = 0x502,
  kSHPortChangedSelect = 0x503,
  kSHDimensionsChangedSelect = 0x504,
  kSHHandlerIdleSelect = 0x505,
  kSHDrawTargetChangedSelect = 0x506,
  kSHDoFinishPendingDrawSelect = 0x508,
};
// Draw flags of DrawSample.
constexpr uint32_t kSHDrawShow = 0;
constexpr uint32_t kSHDrawDecodeOnly = 0x10000;
constexpr uint32_t kSHDrawRedrawLast = 0x20000;

// Services of the base.
enum : int16_t {
  kSHNextSampleSelect = 0x600,
  kSHRecycleSampleSelect = 0x601,
  kSHGetLagSelect = 0x602,
  kSHSetOptionsSelect = 0x603,
  kSHNewBufferSelect = 0x604,
  kSHDisposeBufferSelect = 0x607,
};
// Option bits (SetOptions).
constexpr uint32_t kSHOptionScheduling = 0x1;
constexpr uint32_t kSHOptionKeyDependent = 0x2;
constexpr uint32_t kSHOptionApplyOffset = 0x4;
constexpr uint32_t kSHOptionOffscreenAllowed = 0x8;
constexpr uint32_t kSHOptionPassEmpty = 0x10;

// SampleArrived's answer for a sample after its timing entry's end.
constexpr int32_t kSHSampleAfterEnd = 4001;
// GetLag and NextSample: nothing to measure or hand out.
constexpr int32_t kSHErrNoTime = -9402;
// GetInfo 'sdsc' with nothing queued.
constexpr int32_t kSHErrNothingQueued = -5407;

// Private info key (tests and diagnostics): GetInfo fills an SHBaseCounters.
constexpr uint32_t kSHInfoCounters = FCC("shct");
struct SHBaseCounters {
  uint32_t queued;
  uint64_t queuedBytes;
  uint32_t received, presented, skipped;
  uint32_t descriptionCopies;
  uint32_t streamRecords;
};

// A sample reference, as hooks and callers get it: the record's fields,
// copied when the sample was queued. The description view holds the
// handler's own copy of the description; the timing view the stream
// record's copy; the duration view the sample's own copy (or null).
struct SHSample {
  uint32_t flags;
  uint32_t size;
  const uint8_t* data;
  int64_t mediaTime;
  SampleDescriptionView* description;
  SampleTiming* timing;
  SampleExtra* duration;
  SampleReleaseProc release;
  void* releaseRefcon;
  SampleAudioInfo audio;  // valid with kSampleAudioInfo
};

inline ComponentResult SHBaseNextSample(ComponentInstance base, SHSample** outSample, void** outBuffer,
                                        uint8_t deferRecycle, uint32_t* outWord) {
  return CallComponentSelector(base, kSHNextSampleSelect, outSample, outBuffer, deferRecycle, outWord);
}
inline ComponentResult SHBaseRecycleSample(ComponentInstance base, SHSample* sample, void* buffer, uint8_t deferred) {
  return CallComponentSelector(base, kSHRecycleSampleSelect, sample, buffer, deferred);
}
inline ComponentResult SHBaseGetLag(ComponentInstance base, int64_t* outLag, uint32_t scale) {
  return CallComponentSelector(base, kSHGetLagSelect, outLag, scale);
}
inline ComponentResult SHBaseSetOptions(ComponentInstance base, uint32_t value, uint32_t mask) {
  return CallComponentSelector(base, kSHSetOptionsSelect, value, mask);
}
inline ComponentResult SHBaseNewBuffer(ComponentInstance base, uint32_t size, void** outBuffer) {
  return CallComponentSelector(base, kSHNewBufferSelect, size, outBuffer);
}
inline ComponentResult SHBaseDisposeBuffer(ComponentInstance base, void* buffer) {
  return CallComponentSelector(base, kSHDisposeBufferSelect, buffer);
}

extern "C" __attribute__((visibility("default"))) ComponentResult SHBase_ComponentDispatch(ComponentParameters* p,
                                                                                           void* storage);

// The StreamHandler interface: the selectors every stream handler ('shlr')
// answers, the records they take, and the calling routines that
// reassemblers, sample feeds and conductors use to reach a handler.
//
// Every call passes the handler instance first; the records are natural
// 64-bit structs shared by both sides. A handler that does not implement a
// selector answers 0x80008002; callers fanning a call out over several
// handlers treat that as success.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "platform/host/host_types.h"

struct SampleRecord;

enum : int16_t {
  kSHInitializeSelect = 0x0,
  kSHSetEnableSelect = 0x1,
  kSHGetEnableSelect = 0x2,
  kSHSetPresentingSelect = 0x3,
  kSHGetPresentingSelect = 0x4,
  kSHHasCharacteristicSelect = 0x5,
  kSHSetInfoSelect = 0x6,
  kSHGetInfoSelect = 0x7,
  kSHSetNotificationProcSelect = 0x8,
  kSHGetNotificationProcSelect = 0x9,
  kSHHasMediaCharacteristicSelect = 0xb,
  kSHSetTimeInfoSelect = 0xc,
  kSHGetTimeInfoSelect = 0xd,
  kSHGetClockSelect = 0xe,
  kSHSetRateSelect = 0xf,
  kSHSetPlayModeSelect = 0x10,
  kSHFlushSelect = 0x11,
  kSHQueueSampleSelect = 0x12,
  kSHGetCurrentTimeSelect = 0x13,
  kSHIdleSelect = 0x14,
  kSHSetTimeRangeSelect = 0x15,
  kSHSetSampleHandOffProcSelect = 0x17,
  kSHGetSampleHandOffProcSelect = 0x18,
  kSHDescriptionToNativeSelect = 0x19,
  kSHDescriptionToBigEndianSelect = 0x1a,
  kSHSetOptionFlagsSelect = 0x1b,
  kSHGetOptionFlagsSelect = 0x1c,
  kSHGetNameSelect = 0x1d,
  // Graphics.
  kSHSetPortSelect = 0x100,
  kSHGetPortSelect = 0x101,
  kSHSetDimensionsSelect = 0x102,
  kSHGetDimensionsSelect = 0x103,
  kSHSetMatrixSelect = 0x104,
  kSHGetMatrixSelect = 0x105,
  kSHSetClipSelect = 0x106,
  kSHGetClipSelect = 0x107,
  kSHSetGraphicsModeSelect = 0x108,
  kSHGetGraphicsModeSelect = 0x109,
  kSHInvalidateSelect = 0x10a,
  kSHGetPictureSelect = 0x10b,
  kSHSetDrawTargetSelect = 0x10c,
  kSHGetDrawTargetSelect = 0x10d,
  kSHFinishPendingDrawSelect = 0x10e,
  // Sound.
  kSHSetVolumesSelect = 0x202,
  kSHGetVolumesSelect = 0x203,
};

// QueueSample's answer when the handler cannot take the record now: it
// holds no reference and the caller offers the record again later.
constexpr int32_t kErrStreamHandlerBusy = -111;

// The contract of QueueSample (selector 0x12, record, &32-bit out):
//  - 0: the handler took the record's data. It holds one reference of the
//    record's data holder (the caller takes that extra reference just
//    before the call) and gives it back through the record's release
//    procedure when the data is no longer needed. It keeps no pointer to
//    the record itself: the caller releases the record at once. Samples
//    the handler drops answer 0 too, their data released at once.
//  - -111: the handler took nothing; the caller keeps the record and the
//    extra reference is dropped again.
//  - any other answer: the handler took nothing either (it never releases
//    the data of a sample it refuses); the caller disposes of the record.
// So after a refusal exactly one side, the caller, frees the sample.

// Idle flags and result flags.
constexpr uint32_t kSHIdleRedraw = 0x8;
constexpr uint32_t kSHIdleQueryOnly = 0x20;
constexpr uint32_t kSHIdleOffscreenTime = 0x40;
constexpr uint32_t kSHIdleQuiet = 0x400;
constexpr uint32_t kSHIdleNoBlanking = 0x800;
constexpr uint32_t kSHIdleResultDrew = 0x1;
constexpr uint32_t kSHIdleResultOverdue = 0x4;

// Play modes (SetPlayMode).
enum : uint32_t { kSHPlayStopped = 0, kSHPlayPreroll = 1, kSHPlayPlaying = 2 };

// Flush flags.
constexpr uint32_t kSHFlushDropQueued = 0x2;

// The notification procedure and the codes handlers send through it.
using SHNotifyProc = LMSErr (*)(uint32_t code, uintptr_t param, uintptr_t refcon);
struct SHNotificationRecord {
  SHNotifyProc proc;
  uintptr_t refcon;
};
constexpr uint32_t kSHNotifyStreamChanged = FCC("stch");
constexpr uint32_t kSHNotifyDescriptionChanged = FCC("sdec");
constexpr uint32_t kSHNotifyClockChanged = FCC("dclk");
constexpr uint32_t kSHNotifyVideoChange = FCC("shvc");
constexpr uint32_t kSHNotifyURL = FCC("url ");

// SetTimeInfo / GetTimeInfo: {time base, presentation scale, stream scale}.
// Callers read it, change one word and write it back.
struct SHTimeInfo {
  HostTimeBase timeBase;
  uint32_t presentationScale;
  uint32_t streamScale;
};

// SetPlayMode's record (mode 1 needs it).
struct SHPlayModeRecord {
  int64_t time;  // presentation scale
  Fixed rate;
};

// SetSampleHandOffProc / GetSampleHandOffProc: {ignored word, procedure,
// refcon}; a record of zeros removes the procedure.
struct SHHandOffRecord;
using SHHandOffProc = void (*)(const SHHandOffRecord* record, uintptr_t refcon);
struct SHHandOffProcRecord {
  uint32_t reserved;
  SHHandOffProc proc;
  uintptr_t refcon;
};

// What the receiver of a hand-off calls, once, to give the sample back
// (code 0, or an error), with the sample reference of the recycle record.
using SHRecycleProc = void (*)(int32_t code, uintptr_t reserved, void* sample);
struct SHRecycleRecord {
  SHRecycleProc recycle;
  void* sample;
};

// The record handed to a hand-off procedure; valid during the call only.
struct SHHandOffRecord {
  uint32_t reserved0;
  FourCC mediaType;
  uint32_t descriptionID;
  Handle description;
  const uint8_t* data;
  uint32_t size;
  SHRecycleRecord* recycle;
  uint32_t reserved1;
  uintptr_t refcon;
};

// The filter ('ddsp') and present ('dapl') procedures of SetInfo 'filp':
// (data, size, &media time, description id, description handle, sample
// flags, refcon) -> true to go on with the sample.
using SHSampleFilterProc = bool (*)(const uint8_t* data, uint32_t size, int64_t* mediaTime, uint32_t descriptionID,
                                    Handle description, uint32_t flags, uintptr_t refcon);
struct SHFilterRecord {
  FourCC kind;  // 'ddsp' filter, 'dapl' present
  uint32_t reserved;
  SHSampleFilterProc proc;
  uintptr_t refcon;
};

// GetInfo 'chsd': does the handler serve this media type?
struct SHChsdRecord {
  FourCC type;
  uint8_t ask;
  uint8_t answer;
};

// SetInfo 'dura': the stream's duration.
struct SHDurationInfo {
  uint32_t reserved;
  uint32_t timeScale;
  uint64_t duration;
};

// GetInfo 'name': answered by GetName on the target.
struct SHNameRecord {
  uint32_t reserved;
  uint32_t argument;
  int32_t number;
  unsigned char* name;  // a 256-byte length-prefixed buffer
};

// GetInfo 'sttn': the name of one statistic.
struct SHStatNameRecord {
  FourCC selector;
  unsigned char* name;  // a 256-byte length-prefixed buffer
};

// Info keys of the handlers.
constexpr uint32_t kSHInfoMediaType = FCC("mtyp");
constexpr uint32_t kSHInfoQueueSize = FCC("qusz");
constexpr uint32_t kSHInfoQueueDuration = FCC("qdur");
constexpr uint32_t kSHInfoFrameRate = FCC("fps ");
constexpr uint32_t kSHInfoExpectedFrameRate = FCC("efps");
constexpr uint32_t kSHInfoSampleDescription = FCC("sdsc");
constexpr uint32_t kSHInfoName = FCC("name");
constexpr uint32_t kSHInfoChsd = FCC("chsd");
constexpr uint32_t kSHInfoStatistics = FCC("stat");
constexpr uint32_t kSHInfoStatName = FCC("sttn");
constexpr uint32_t kSHInfoFilter = FCC("filp");
constexpr uint32_t kSHInfoTimeOffset = FCC("offs");
constexpr uint32_t kSHInfoTrackFlags = FCC("otfl");
constexpr uint32_t kSHInfoClip = FCC("oclp");
constexpr uint32_t kSHInfoDuration = FCC("dura");
constexpr uint32_t kSHFilterKindFilter = FCC("ddsp");
constexpr uint32_t kSHFilterKindPresent = FCC("dapl");

// ---------------------------------------------------------------------------
// Calling routines
// ---------------------------------------------------------------------------
inline ComponentResult StreamHandlerInitialize(ComponentInstance h, const SHNotificationRecord* note) {
  return CallComponentSelector(h, kSHInitializeSelect, note, uintptr_t(0));
}
inline ComponentResult StreamHandlerSetEnable(ComponentInstance h, uint8_t enable) {
  return CallComponentSelector(h, kSHSetEnableSelect, enable);
}
inline ComponentResult StreamHandlerSetInfo(ComponentInstance h, uint32_t key, const void* value) {
  return CallComponentSelector(h, kSHSetInfoSelect, key, value);
}
inline ComponentResult StreamHandlerGetInfo(ComponentInstance h, uint32_t key, void* value) {
  return CallComponentSelector(h, kSHGetInfoSelect, key, value);
}
inline ComponentResult StreamHandlerSetTimeInfo(ComponentInstance h, const SHTimeInfo* info) {
  return CallComponentSelector(h, kSHSetTimeInfoSelect, info);
}
inline ComponentResult StreamHandlerGetTimeInfo(ComponentInstance h, SHTimeInfo* info) {
  return CallComponentSelector(h, kSHGetTimeInfoSelect, info);
}
inline ComponentResult StreamHandlerSetRate(ComponentInstance h, Fixed rate) {
  return CallComponentSelector(h, kSHSetRateSelect, rate);
}
inline ComponentResult StreamHandlerSetPlayMode(ComponentInstance h, uint32_t mode, const SHPlayModeRecord* r) {
  return CallComponentSelector(h, kSHSetPlayModeSelect, mode, r);
}
inline ComponentResult StreamHandlerFlush(ComponentInstance h, uint32_t flags) {
  return CallComponentSelector(h, kSHFlushSelect, flags);
}
inline ComponentResult StreamHandlerQueueSample(ComponentInstance h, SampleRecord* record, uint32_t* out) {
  return CallComponentSelector(h, kSHQueueSampleSelect, record, out);
}
inline ComponentResult StreamHandlerIdle(ComponentInstance h, const int64_t* time, uint32_t flags,
                                         uint32_t* outFlags) {
  return CallComponentSelector(h, kSHIdleSelect, time, flags, outFlags);
}
inline ComponentResult StreamHandlerSetSampleHandOffProc(ComponentInstance h, const SHHandOffProcRecord* r) {
  return CallComponentSelector(h, kSHSetSampleHandOffProcSelect, r);
}
inline ComponentResult StreamHandlerSetOptionFlags(ComponentInstance h, uint32_t value, uint32_t mask) {
  return CallComponentSelector(h, kSHSetOptionFlagsSelect, value, mask);
}

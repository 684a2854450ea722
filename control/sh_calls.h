// The StreamHandler calls the receive conductors make on the stream
// handlers they drive: play mode, time, display, sound, information and
// properties. Selectors and records are those of the StreamHandler
// interface; these are only the calling routines.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#if __has_include("core/stream_handler_interface.h")
#include "core/stream_handler_interface.h"
#else
// Until the stream handler interface header is in the tree: the selectors
// and records used here, under the interface's names.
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
  kSHSetTimeInfoSelect = 0xc,
  kSHGetTimeInfoSelect = 0xd,
  kSHGetClockSelect = 0xe,
  kSHSetRateSelect = 0xf,
  kSHSetPlayModeSelect = 0x10,
  kSHFlushSelect = 0x11,
  kSHQueueSampleSelect = 0x12,
  kSHIdleSelect = 0x14,
  kSHSetTimeRangeSelect = 0x15,
  kSHSetSampleHandOffProcSelect = 0x17,
  kSHSetOptionFlagsSelect = 0x1b,
  kSHGetOptionFlagsSelect = 0x1c,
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
  kSHSetVolumesSelect = 0x202,
  kSHGetVolumesSelect = 0x203,
};
constexpr uint32_t kSHIdleRedraw = 0x8;
constexpr uint32_t kSHIdleQueryOnly = 0x20;
constexpr uint32_t kSHIdleQuiet = 0x400;
constexpr uint32_t kSHIdleResultDrew = 0x1;
constexpr uint32_t kSHIdleResultOverdue = 0x4;
enum : uint32_t { kSHPlayStopped = 0, kSHPlayPreroll = 1, kSHPlayPlaying = 2 };
constexpr uint32_t kSHFlushDropQueued = 0x2;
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
struct SHTimeInfo {
  HostTimeBase timeBase;
  uint32_t presentationScale;
  uint32_t streamScale;
};
struct SHPlayModeRecord {
  int64_t time;
  Fixed rate;
};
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
inline ComponentResult StreamHandlerIdle(ComponentInstance h, const int64_t* time, uint32_t flags,
                                         uint32_t* outFlags) {
  return CallComponentSelector(h, kSHIdleSelect, time, flags, outFlags);
}
inline ComponentResult StreamHandlerSetOptionFlags(ComponentInstance h, uint32_t value, uint32_t mask) {
  return CallComponentSelector(h, kSHSetOptionFlagsSelect, value, mask);
}
#endif
#include "platform/host/host_types.h"

namespace shcall {

// Characteristics a handler may have (HasCharacteristic).
constexpr FourCC kDraws = FCC("eyes");
constexpr FourCC kPlaysSound = FCC("ears");
constexpr FourCC kHasClock = FCC("clok");

// Information types the conductors send or ask.
constexpr FourCC kInfoPacketLog = FCC("logi");
constexpr FourCC kInfoTrackFlags = FCC("otfl");
constexpr FourCC kInfoGraphicsMode = FCC("ogrm");
constexpr FourCC kInfoVolume = FCC("ovol");
constexpr FourCC kInfoBassTreble = FCC("batr");
constexpr FourCC kInfoMeter = FCC("mtrn");
constexpr FourCC kInfoBands = FCC("eqbd");
constexpr FourCC kInfoGiveUpClock = FCC("atcl");
constexpr FourCC kInfoDuration = FCC("dura");
constexpr FourCC kInfoStatistics = FCC("stat");

// 'ogrm': {graphics mode, operation colour}.
struct GraphicsModeInfo {
  uint16_t mode;
  HostRGBColor color;
};
static_assert(sizeof(GraphicsModeInfo) == 8);
// 'batr'
struct BassTrebleInfo {
  int16_t bass;
  int16_t treble;
};
// 'eqbd'
struct BandsInfo {
  uint16_t count;
  const int32_t* levels;
};

inline ComponentResult GetEnable(ComponentInstance h, uint8_t* out) {
  return CallComponentSelector(h, kSHGetEnableSelect, out);
}
inline ComponentResult SetPresenting(ComponentInstance h, uint8_t presenting) {
  return CallComponentSelector(h, kSHSetPresentingSelect, presenting);
}
inline ComponentResult GetPresenting(ComponentInstance h, uint8_t* out) {
  return CallComponentSelector(h, kSHGetPresentingSelect, out);
}
// The answer byte is cleared before the call.
inline bool Has(ComponentInstance h, FourCC characteristic) {
  uint8_t answer = 0;
  const ComponentResult r = CallComponentSelector(h, kSHHasCharacteristicSelect, characteristic, &answer);
  return r == 0 && answer != 0;
}
inline ComponentResult HasCharacteristic(ComponentInstance h, FourCC characteristic, uint8_t* out) {
  return CallComponentSelector(h, kSHHasCharacteristicSelect, characteristic, out);
}
inline ComponentResult SetNotificationProc(ComponentInstance h, const SHNotificationRecord* record) {
  return CallComponentSelector(h, kSHSetNotificationProcSelect, record);
}
inline ComponentResult GetClock(ComponentInstance h, uintptr_t* out) {
  return CallComponentSelector(h, kSHGetClockSelect, out);
}
inline ComponentResult SetTimeRange(ComponentInstance h, const int64_t* first, const int64_t* second) {
  return CallComponentSelector(h, kSHSetTimeRangeSelect, first, second);
}
inline ComponentResult GetOptionFlags(ComponentInstance h, uint32_t* out) {
  return CallComponentSelector(h, kSHGetOptionFlagsSelect, out);
}
inline ComponentResult SetPort(ComponentInstance h, HostPort port, HostDevice device) {
  return CallComponentSelector(h, kSHSetPortSelect, port, device);
}
inline ComponentResult GetPort(ComponentInstance h, HostPort* port, HostDevice* device) {
  return CallComponentSelector(h, kSHGetPortSelect, port, device);
}
inline ComponentResult SetDimensions(ComponentInstance h, Fixed width, Fixed height) {
  return CallComponentSelector(h, kSHSetDimensionsSelect, width, height);
}
inline ComponentResult GetDimensions(ComponentInstance h, Fixed* width, Fixed* height) {
  return CallComponentSelector(h, kSHGetDimensionsSelect, width, height);
}
inline ComponentResult SetMatrix(ComponentInstance h, const HostMatrix* m) {
  return CallComponentSelector(h, kSHSetMatrixSelect, m);
}
inline ComponentResult GetMatrix(ComponentInstance h, HostMatrix* m) {
  return CallComponentSelector(h, kSHGetMatrixSelect, m);
}
inline ComponentResult SetClip(ComponentInstance h, HostRgnHandle clip) {
  return CallComponentSelector(h, kSHSetClipSelect, clip);
}
inline ComponentResult GetClip(ComponentInstance h, HostRgnHandle* out) {
  return CallComponentSelector(h, kSHGetClipSelect, out);
}
inline ComponentResult SetGraphicsMode(ComponentInstance h, uint16_t mode, const HostRGBColor* color) {
  return CallComponentSelector(h, kSHSetGraphicsModeSelect, mode, color);
}
inline ComponentResult GetGraphicsMode(ComponentInstance h, uint16_t* mode, HostRGBColor* color) {
  return CallComponentSelector(h, kSHGetGraphicsModeSelect, mode, color);
}
inline ComponentResult Invalidate(ComponentInstance h, HostRgnHandle region) {
  return CallComponentSelector(h, kSHInvalidateSelect, region);
}
inline ComponentResult GetPicture(ComponentInstance h, HostPicHandle* out) {
  return CallComponentSelector(h, kSHGetPictureSelect, out);
}
inline ComponentResult SetDrawTarget(ComponentInstance h, void* target) {
  return CallComponentSelector(h, kSHSetDrawTargetSelect, target);
}
inline ComponentResult GetDrawTarget(ComponentInstance h, void** out) {
  return CallComponentSelector(h, kSHGetDrawTargetSelect, out);
}
inline ComponentResult FinishPendingDraw(ComponentInstance h) {
  return CallComponentSelector(h, kSHFinishPendingDrawSelect);
}
inline ComponentResult SetVolumes(ComponentInstance h, uint16_t left, uint16_t right) {
  return CallComponentSelector(h, kSHSetVolumesSelect, left, right);
}
inline ComponentResult GetVolumes(ComponentInstance h, uint16_t* left, uint16_t* right) {
  return CallComponentSelector(h, kSHGetVolumesSelect, left, right);
}

// The standard property selectors of a handler component.
inline ComponentResult GetPropertyInfo(ComponentInstance h, FourCC propClass, FourCC id, FourCC* type,
                                       uint32_t* size, uint32_t* flags) {
  return CallComponentSelector(h, kComponentGetPropertyInfoSelect, propClass, id, type, size, flags);
}
inline ComponentResult GetProperty(ComponentInstance h, FourCC propClass, FourCC id, uint32_t size, void* value,
                                   uint32_t* outSize) {
  return CallComponentSelector(h, kComponentGetPropertySelect, propClass, id, size, value, outSize);
}
inline ComponentResult SetProperty(ComponentInstance h, FourCC propClass, FourCC id, uint32_t size,
                                   const void* value) {
  return CallComponentSelector(h, kComponentSetPropertySelect, propClass, id, size, value);
}

}  // namespace shcall

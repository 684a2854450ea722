// The StreamHandler calls the receive conductors make on the stream
// handlers they drive: play mode, time, display, sound, information and
// properties. Selectors and records are those of the StreamHandler
// interface; these are only the calling routines.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/stream_handler_interface.h"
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
  // With the two bytes of the mode ahead of it, the colour has to fill the other six of the eight
  // bytes asserted below. A field that is added or widened changes the total and stops the build,
  // instead of shifting what the other side of the call reads.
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
  // The record holds only the address, so copying a BandsInfo doesn't copy the levels, and the
  // array must stay valid for as long as anyone reads through this pointer.
  const int32_t* levels;
};

// Like the other plain wrappers here, this passes the component result back untouched and doesn't
// look at the output. The caller must check the result before it uses the value, or give the
// variable a starting value.
inline ComponentResult GetEnable(ComponentInstance h, uint8_t* out) {
  return CallComponentSelector(h, kSHGetEnableSelect, out);
}
// The parameter type converts the argument to one byte before it is passed on, so callers should
// hand over 0 or 1: a wider value such as 0x100 would arrive as 0.
inline ComponentResult SetPresenting(ComponentInstance h, uint8_t presenting) {
  return CallComponentSelector(h, kSHSetPresentingSelect, presenting);
}
inline ComponentResult GetPresenting(ComponentInstance h, uint8_t* out) {
  return CallComponentSelector(h, kSHGetPresentingSelect, out);
}
// The answer byte is cleared before the call.
inline bool Has(ComponentInstance h, FourCC characteristic) {
  // A handler that reports success without writing the byte then counts as a "no", rather than as
  // whatever the stack held.
  uint8_t answer = 0;
  const ComponentResult r = CallComponentSelector(h, kSHHasCharacteristicSelect, characteristic, &answer);
  // A failed call and a plain "no" both give false. Code that must tell them apart uses
  // HasCharacteristic, which hands back the result and the byte separately.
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
// Both times go by address and are not read here, so what a null pointer means is up to the
// handler that receives it.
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
// Fixed is 16.16, so whole pixels must be shifted before the call: a width of 320 is passed as 320
// x 65536 = 0x01400000. A bare 320 would mean a small fraction of one pixel.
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
// Nothing is copied or released on the way through; whether the caller owns the returned region is
// decided by the handler's routine alone.
inline ComponentResult GetClip(ComponentInstance h, HostRgnHandle* out) {
  return CallComponentSelector(h, kSHGetClipSelect, out);
}
// Mode and colour travel as two arguments here, whereas GraphicsModeInfo packs the same pair into
// one record.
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
// Each level is an unsigned 16-bit value, and a wider integer is cut to its low half before the
// call: 0x10000 arrives as 0, so callers clamp first.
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
// The buffer's size comes before its address, the same order as in SetProperty. A one-byte
// property is read with size 1 and the address of a uint8_t; the length the component reports
// comes back through outSize.
inline ComponentResult GetProperty(ComponentInstance h, FourCC propClass, FourCC id, uint32_t size, void* value,
                                   uint32_t* outSize) {
  return CallComponentSelector(h, kComponentGetPropertySelect, propClass, id, size, value, outSize);
}
inline ComponentResult SetProperty(ComponentInstance h, FourCC propClass, FourCC id, uint32_t size,
                                   const void* value) {
  return CallComponentSelector(h, kComponentSetPropertySelect, propClass, id, size, value);
}

}  // namespace shcall

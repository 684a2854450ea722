// The Conductor interface: the selectors every conductor answers, the
// Initialize block, the notification procedure with its codes and
// records, the calling routines (one per selector), and the shared rules
// for passing a call on to several receivers and for reporting an event.
//
// Every per-stream selector takes a 32-bit stream id first; stream 0 is the
// whole presentation. Media times passed by pointer are 64-bit signed
// values in the conductor's time scale; rates are 16.16 fixed point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/component_frame.h"
#include "platform/host/host_types.h"

struct MediaParams;
struct WaitTimeRecord;

// The host's time base and a stream handler's clock travel as
// pointer-size words.
using ConductorTimeBase = uintptr_t;
using ConductorClock = uintptr_t;

// ---------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------
constexpr FourCC kReceiveConductorType = FCC("conr");
constexpr FourCC kSendConductorType = FCC("cons");
constexpr FourCC kMediaConductorType = FCC("conm");
constexpr FourCC kConductorBaseSubtype = FCC("gnrc");
constexpr ComponentResult kConductorVersion = 0x10009;

// ---------------------------------------------------------------------------
// Selectors
// ---------------------------------------------------------------------------
enum : int16_t {
  kConductorChildNotificationSelect = 0x100,
  kConductorAddChildSelect = 0x101,
  kConductorRemoveChildSelect = 0x102,
  kConductorGetIndChildSelect = 0x103,

  kConductorInitializeSelect = 0x500,
  kConductorSetNotificationProcSelect = 0x501,
  kConductorGetNotificationProcSelect = 0x502,
  kConductorPreviewSelect = 0x503,
  kConductorPrerollSelect = 0x504,
  kConductorStartSelect = 0x505,
  kConductorStopSelect = 0x506,
  kConductorIdleSelect = 0x507,
  kConductorSetRateSelect = 0x508,
  kConductorSetPreferredRateSelect = 0x509,
  kConductorGetPreferredRateSelect = 0x50a,
  kConductorSetTimeBaseSelect = 0x50b,
  kConductorGetTimeBaseSelect = 0x50c,
  kConductorSetTimeScaleSelect = 0x50d,
  kConductorGetTimeScaleSelect = 0x50e,
  kConductorNewStreamSelect = 0x50f,
  kConductorDisposeStreamSelect = 0x510,
  kConductorSetFlagsSelect = 0x511,
  kConductorGetFlagsSelect = 0x512,
  kConductorSetInfoSelect = 0x513,
  kConductorGetInfoSelect = 0x514,
  kConductorHasCharacteristicSelect = 0x515,
  kConductorFlagsChangedSelect = 0x516,
  kConductorTeardownSelect = 0x517,
  kConductorInvalidateSelect = 0x518,
  kConductorGetPictureSelect = 0x519,
  kConductorSetEnableSelect = 0x51a,
  kConductorGetEnableSelect = 0x51b,
  kConductorSetPresentingSelect = 0x51c,
  kConductorGetPresentingSelect = 0x51d,
  kConductorGetStreamCountSelect = 0x51e,
  kConductorGetIndStreamSelect = 0x51f,
  kConductorGetStreamHandlerSelect = 0x520,
  kConductorSetStreamFlagsSelect = 0x521,
  kConductorGetStreamFlagsSelect = 0x522,
  kConductorSetTimeRangeSelect = 0x523,
  kConductorGetTimeRangeSelect = 0x524,
  kConductorGetPropertyInfoSelect = 0x525,
  kConductorGetPropertySelect = 0x526,
  kConductorSetPropertySelect = 0x527,

  kConductorSetPortSelect = 0x700,
  kConductorGetPortSelect = 0x701,
  kConductorSetClipSelect = 0x702,
  kConductorGetClipSelect = 0x703,
  kConductorSetMatrixSelect = 0x704,
  kConductorGetMatrixSelect = 0x705,
  kConductorSetDimensionsSelect = 0x706,
  kConductorGetDimensionsSelect = 0x707,
  kConductorSetGraphicsModeSelect = 0x708,
  kConductorGetGraphicsModeSelect = 0x709,
  kConductorSetDrawTargetSelect = 0x70a,
  kConductorGetDrawTargetSelect = 0x70b,

  kConductorSetVolumesSelect = 0x800,
  kConductorGetVolumesSelect = 0x801,

  kConductorOp900Select = 0x900,
  kConductorOp901Select = 0x901,
  kConductorOp902Select = 0x902,
  kConductorOp903Select = 0x903,
  kConductorOp904Select = 0x904,
  kConductorOp905Select = 0x905,
  kConductorGetDescriptionSelect = 0x906,
};

// ChildNotification flags: bit 0 set on the call after the client saw the
// event.
constexpr uint32_t kConductorNotifyAfterDelivery = 1;

// ---------------------------------------------------------------------------
// The Initialize block
// ---------------------------------------------------------------------------
// Data types of word 0 besides a presentation's own ('rtsp', 'icy ').
constexpr FourCC kConductorDataAtoms = FCC("lmat");  // data: ConductorAtomData*
constexpr FourCC kConductorDataNone = FCC("NULL");

// Presentation flags (word 5).
constexpr uint32_t kConductorFlagChildMode = 0x2000000;       // the base steers child conductors
constexpr uint32_t kConductorFlagFromRTPReceive = 0x1000000;  // set by the RTP receive conductor on its copy
constexpr uint32_t kConductorFlagReceive = 0x20000;
constexpr uint32_t kConductorFlagSend = 0x10000;

// The data of an 'lmat' Initialize: a presentation description.
struct ConductorAtomData {
  HostAtomContainer container;
  HostAtom parent;
};

using ConductorNotificationProc = int32_t (*)(int32_t error, FourCC code, void* param, uintptr_t refcon);

struct ConductorInitParams {
  FourCC dataType;                 // 0
  void* data;                      // 1
  uint32_t dataSize;               // 2: first word of the data information
  uintptr_t dataInfo2;             // 3: passed through
  Handle editList;                 // 4: or null
  uint32_t flags;                  // 5
  uintptr_t reserved6;             // 6: passed through
  ConductorTimeBase timeBase;      // 7
  uint32_t timeScale;              // 8
  MediaParams* mediaParams;        // 9: or null (the base copies it)
  WaitTimeRecord* waitTime;        // 10: or null
  ConductorNotificationProc proc;  // 11
  uintptr_t refcon;                // 12
};

// ---------------------------------------------------------------------------
// Notification codes and their records
// ---------------------------------------------------------------------------
enum : FourCC {
  kConductorNotePrerolled = FCC("pack"),
  kConductorNoteStarted = FCC("sack"),
  kConductorNoteStopped = FCC("xack"),
  kConductorNotePreviewed = FCC("pvak"),
  kConductorNoteStreamNew = FCC("stnw"),
  kConductorNoteStreamGone = FCC("stgn"),
  kConductorNoteStreamHandler = FCC("stch"),
  kConductorNoteStatus = FCC("stat"),
  kConductorNoteError = FCC("err "),
  kConductorNoteClock = FCC("clok"),
  kConductorNoteURL = FCC("url "),
  kConductorNoteNewStreamRequest = FCC("mnst"),
  kConductorNoteDuration = FCC("dura"),
  kConductorNoteBufferRaised = FCC("nbrm"),
  kConductorNoteStreamReady = FCC("iack"),
  kConductorNoteStreamCreating = FCC("stcb"),
  kConductorNoteStreamAnnounced = FCC("stcd"),
  kConductorNoteMeta = FCC("meta"),
  kConductorNoteSessionDescription = FCC("smdc"),
  kConductorNoteStatusText = FCC("stax"),
};

// 'xack', 'iack', 'stcb', 'stcd' (and 'pack'/'sack' of a refused stream)
// carry the stream id itself in the parameter word, not a pointer.
inline void* ConductorStreamIdParam(uint32_t streamId) { return reinterpret_cast<void*>(uintptr_t(streamId)); }
inline uint32_t ConductorParamStreamId(const void* param) { return uint32_t(reinterpret_cast<uintptr_t>(param)); }

// 'stnw', 'stgn'
struct ConductorStreamNote {
  uint32_t streamId;
};
// 'stch'
struct ConductorHandlerNote {
  uint32_t streamId;
  ComponentInstance handler;  // 0 = none
};
// 'stat': the texts are arguments for the view, never formats.
struct ConductorStatusNote {
  int32_t kind;
  const char* text;
  int32_t value;
  const char* text2;
};
// 'err ' from the RTSP session (the receive conductors pass 0).
struct ConductorErrorNote {
  const char* reason;  // or null
  uint32_t fatal;
};
// 'clok'
struct ConductorClockNote {
  uint32_t streamId;
  ConductorClock clock;  // 0 = withdrawn
  uint32_t zero;
};
// 'url ': a copy of the two words the stream handler gave.
struct ConductorURLNote {
  uintptr_t word0;
  uintptr_t word1;
};
// 'mnst': the client creates the stream and writes its id into streamId
// (left 0 when it refuses).
struct ConductorNewStreamRequest {
  FourCC dataType;
  void* data;
  uint32_t dataSize;
  ComponentInstance conductor;  // 0 = the presentation's conductor
  uint32_t flags;
  uint32_t streamId;  // out
};
// 'dura': the same bytes as the presentation description's 'dura' record.
struct ConductorDurationNote {
  uint32_t zero;
  uint32_t timeScale;
  int64_t duration;
};
static_assert(sizeof(ConductorDurationNote) == 16);
static_assert(offsetof(ConductorDurationNote, duration) == 8);
constexpr int64_t kConductorDurationIndefinite = INT64_MAX;  // a live presentation
inline bool ConductorDurationIsIndefinite(const ConductorDurationNote& d) {
  return d.duration == kConductorDurationIndefinite;
}

// ---------------------------------------------------------------------------
// Rates
// ---------------------------------------------------------------------------
constexpr Fixed kConductorRateOne = kFixed1;
// The preferred-rate rule: 0 for 1.0, -5405 for any other rate (which
// leaves the rate as it was).
constexpr ComponentResult ConductorCheckPreferredRate(Fixed rate) {
  return rate == kConductorRateOne ? ComponentResult(0) : ComponentResult(kErrStreamNotImplemented);
}

// ---------------------------------------------------------------------------
// Passing a call to several receivers
// ---------------------------------------------------------------------------
// A receiver that does not support an operation answers one of these; they
// count as success when a setter is passed to several receivers.
constexpr ComponentResult kResultUnsupported32767 = -32767;
constexpr ComponentResult kResultUnsupported2053 = -2053;

constexpr bool ConductorIsUnsupportedResult(ComponentResult r) {
  return r == kComponentSelectorNotImplemented || r == kResultUnsupported32767 || r == kErrStreamUnsupported ||
         r == kResultUnsupported2053;
}
constexpr ComponentResult ConductorMapFanOutResult(ComponentResult r) {
  return ConductorIsUnsupportedResult(r) ? ComponentResult(0) : r;
}

// Calls call(receiver) for every receiver, in order, over a copy of the
// list (a receiver may change the caller's list from inside the call), and
// answers the mapped result of the last one (an earlier receiver's error is
// replaced by a later receiver's answer); 0 without receivers.
template <class Call>
ComponentResult ConductorFanOutSet(std::span<const ComponentInstance> receivers, Call&& call) {
  const std::vector<ComponentInstance> snapshot(receivers.begin(), receivers.end());
  ComponentResult result = 0;
  for (ComponentInstance r : snapshot) result = ConductorMapFanOutResult(call(r));
  return result;
}

// Asks the receivers in order (over a copy of the list) and stops at the
// first that answers 0; otherwise answers the last result; `whenEmpty`
// without receivers.
template <class Call>
ComponentResult ConductorFanOutGet(std::span<const ComponentInstance> receivers, ComponentResult whenEmpty,
                                   Call&& call) {
  const std::vector<ComponentInstance> snapshot(receivers.begin(), receivers.end());
  ComponentResult result = whenEmpty;
  for (ComponentInstance r : snapshot) {
    result = call(r);
    if (result == 0) break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Reporting an event
// ---------------------------------------------------------------------------
// The notification bracket: ChildNotification (flags 0) on `bracket` (the
// conductor's base, or the outermost conductor when a stream object
// reports), then the client's procedure when one is set, then
// ChildNotification with flags 1. A bracket of 0 skips both
// ChildNotification calls. The procedure's result is ignored. The bracket
// is addressed by instance id, so a client that closes the conductor from
// inside its procedure leaves a call that the host refuses, not a dangling
// one.
void ConductorNotify(ComponentInstance bracket, ConductorNotificationProc proc, uintptr_t refcon, int32_t error,
                     FourCC code, void* param);

// ---------------------------------------------------------------------------
// Calling routines
// ---------------------------------------------------------------------------
inline ComponentResult ConductorChildNotification(ComponentInstance ci, int32_t error, FourCC code, void* param,
                                                  uint32_t flags) {
  return CallComponentSelector(ci, kConductorChildNotificationSelect, error, code, param, flags);
}
inline ComponentResult ConductorAddChild(ComponentInstance ci, ComponentInstance child) {
  return CallComponentSelector(ci, kConductorAddChildSelect, child);
}
inline ComponentResult ConductorRemoveChild(ComponentInstance ci, ComponentInstance child) {
  return CallComponentSelector(ci, kConductorRemoveChildSelect, child);
}
inline ComponentResult ConductorGetIndChild(ComponentInstance ci, uint32_t index, ComponentInstance* outChild) {
  return CallComponentSelector(ci, kConductorGetIndChildSelect, index, outChild);
}

inline ComponentResult ConductorInitialize(ComponentInstance ci, ConductorInitParams* params) {
  return CallComponentSelector(ci, kConductorInitializeSelect, params);
}
inline ComponentResult ConductorSetNotificationProc(ComponentInstance ci, ConductorNotificationProc proc,
                                                    uintptr_t refcon) {
  return CallComponentSelector(ci, kConductorSetNotificationProcSelect, proc, refcon);
}
inline ComponentResult ConductorGetNotificationProc(ComponentInstance ci, ConductorNotificationProc* outProc,
                                                    uintptr_t* outRefcon) {
  return CallComponentSelector(ci, kConductorGetNotificationProcSelect, outProc, outRefcon);
}
inline ComponentResult ConductorPreview(ComponentInstance ci, uint32_t stream, const int64_t* time, Fixed rate,
                                        uint32_t flags) {
  return CallComponentSelector(ci, kConductorPreviewSelect, stream, time, rate, flags);
}
inline ComponentResult ConductorPreroll(ComponentInstance ci, uint32_t stream, const int64_t* time, Fixed rate,
                                        uint32_t flags) {
  return CallComponentSelector(ci, kConductorPrerollSelect, stream, time, rate, flags);
}
inline ComponentResult ConductorStart(ComponentInstance ci, uint32_t stream, uint32_t flags) {
  return CallComponentSelector(ci, kConductorStartSelect, stream, flags);
}
inline ComponentResult ConductorStop(ComponentInstance ci, uint32_t stream, uint32_t flags) {
  return CallComponentSelector(ci, kConductorStopSelect, stream, flags);
}
inline ComponentResult ConductorIdle(ComponentInstance ci, uint32_t stream, const int64_t* time, uint32_t idleFlags,
                                     uint32_t* outFlags) {
  return CallComponentSelector(ci, kConductorIdleSelect, stream, time, idleFlags, outFlags);
}
inline ComponentResult ConductorSetRate(ComponentInstance ci, Fixed rate) {
  return CallComponentSelector(ci, kConductorSetRateSelect, rate);
}
inline ComponentResult ConductorSetPreferredRate(ComponentInstance ci, Fixed rate, uint32_t flags) {
  return CallComponentSelector(ci, kConductorSetPreferredRateSelect, rate, flags);
}
inline ComponentResult ConductorGetPreferredRate(ComponentInstance ci, Fixed* outRate) {
  return CallComponentSelector(ci, kConductorGetPreferredRateSelect, outRate);
}
inline ComponentResult ConductorSetTimeBase(ComponentInstance ci, ConductorTimeBase timeBase) {
  return CallComponentSelector(ci, kConductorSetTimeBaseSelect, timeBase);
}
inline ComponentResult ConductorGetTimeBase(ComponentInstance ci, ConductorTimeBase* outTimeBase) {
  return CallComponentSelector(ci, kConductorGetTimeBaseSelect, outTimeBase);
}
inline ComponentResult ConductorSetTimeScale(ComponentInstance ci, uint32_t scale) {
  return CallComponentSelector(ci, kConductorSetTimeScaleSelect, scale);
}
inline ComponentResult ConductorGetTimeScale(ComponentInstance ci, uint32_t* outScale) {
  return CallComponentSelector(ci, kConductorGetTimeScaleSelect, outScale);
}
inline ComponentResult ConductorNewStream(ComponentInstance ci, uint32_t streamId, FourCC dataType, void* data,
                                          uint32_t dataSize, uint32_t flags) {
  return CallComponentSelector(ci, kConductorNewStreamSelect, streamId, dataType, data, dataSize, flags);
}
inline ComponentResult ConductorDisposeStream(ComponentInstance ci, uint32_t streamId, uint32_t flags) {
  return CallComponentSelector(ci, kConductorDisposeStreamSelect, streamId, flags);
}
inline ComponentResult ConductorSetFlags(ComponentInstance ci, uint32_t value, uint32_t mask) {
  return CallComponentSelector(ci, kConductorSetFlagsSelect, value, mask);
}
inline ComponentResult ConductorGetFlags(ComponentInstance ci, uint32_t* outFlags) {
  return CallComponentSelector(ci, kConductorGetFlagsSelect, outFlags);
}
inline ComponentResult ConductorSetInfo(ComponentInstance ci, uint32_t stream, FourCC infoType, void* info) {
  return CallComponentSelector(ci, kConductorSetInfoSelect, stream, infoType, info);
}
inline ComponentResult ConductorGetInfo(ComponentInstance ci, uint32_t stream, FourCC infoType, void* info) {
  return CallComponentSelector(ci, kConductorGetInfoSelect, stream, infoType, info);
}
inline ComponentResult ConductorHasCharacteristic(ComponentInstance ci, uint32_t stream, FourCC characteristic,
                                                  uint8_t* outHas) {
  return CallComponentSelector(ci, kConductorHasCharacteristicSelect, stream, characteristic, outHas);
}
inline ComponentResult ConductorFlagsChanged(ComponentInstance ci, uint32_t zero) {
  return CallComponentSelector(ci, kConductorFlagsChangedSelect, zero);
}
inline ComponentResult ConductorTeardown(ComponentInstance ci, uint32_t flags) {
  return CallComponentSelector(ci, kConductorTeardownSelect, flags);
}
inline ComponentResult ConductorInvalidate(ComponentInstance ci, HostRgnHandle region) {
  return CallComponentSelector(ci, kConductorInvalidateSelect, region);
}
inline ComponentResult ConductorGetPicture(ComponentInstance ci, uint32_t stream, Handle* outPicture) {
  return CallComponentSelector(ci, kConductorGetPictureSelect, stream, outPicture);
}
inline ComponentResult ConductorSetEnable(ComponentInstance ci, uint32_t stream, uint8_t enable) {
  return CallComponentSelector(ci, kConductorSetEnableSelect, stream, enable);
}
inline ComponentResult ConductorGetEnable(ComponentInstance ci, uint32_t stream, uint8_t* outEnable) {
  return CallComponentSelector(ci, kConductorGetEnableSelect, stream, outEnable);
}
inline ComponentResult ConductorSetPresenting(ComponentInstance ci, uint32_t stream, uint8_t presenting) {
  return CallComponentSelector(ci, kConductorSetPresentingSelect, stream, presenting);
}
inline ComponentResult ConductorGetPresenting(ComponentInstance ci, uint32_t stream, uint8_t* outPresenting) {
  return CallComponentSelector(ci, kConductorGetPresentingSelect, stream, outPresenting);
}
inline ComponentResult ConductorGetStreamCount(ComponentInstance ci, uint32_t* outCount) {
  return CallComponentSelector(ci, kConductorGetStreamCountSelect, outCount);
}
inline ComponentResult ConductorGetIndStream(ComponentInstance ci, uint32_t index, uint32_t* outStreamId) {
  return CallComponentSelector(ci, kConductorGetIndStreamSelect, index, outStreamId);
}
inline ComponentResult ConductorGetStreamHandler(ComponentInstance ci, uint32_t stream,
                                                 ComponentInstance* outHandler) {
  return CallComponentSelector(ci, kConductorGetStreamHandlerSelect, stream, outHandler);
}
inline ComponentResult ConductorSetStreamFlags(ComponentInstance ci, uint32_t stream, uint32_t value,
                                               uint32_t mask) {
  return CallComponentSelector(ci, kConductorSetStreamFlagsSelect, stream, value, mask);
}
inline ComponentResult ConductorGetStreamFlags(ComponentInstance ci, uint32_t stream, uint32_t* outFlags) {
  return CallComponentSelector(ci, kConductorGetStreamFlagsSelect, stream, outFlags);
}
inline ComponentResult ConductorSetTimeRange(ComponentInstance ci, uint32_t stream, const int64_t* first,
                                             const int64_t* second) {
  return CallComponentSelector(ci, kConductorSetTimeRangeSelect, stream, first, second);
}
inline ComponentResult ConductorGetTimeRange(ComponentInstance ci, uint32_t stream, int64_t* outFirst,
                                             int64_t* outSecond) {
  return CallComponentSelector(ci, kConductorGetTimeRangeSelect, stream, outFirst, outSecond);
}
inline ComponentResult ConductorGetPropertyInfo(ComponentInstance ci, uint32_t stream, FourCC propClass,
                                                FourCC propId, FourCC* outType, uint32_t* outSize,
                                                uint32_t* outFlags) {
  return CallComponentSelector(ci, kConductorGetPropertyInfoSelect, stream, propClass, propId, outType, outSize,
                               outFlags);
}
inline ComponentResult ConductorGetProperty(ComponentInstance ci, uint32_t stream, FourCC propClass, FourCC propId,
                                            uint32_t size, void* outValue, uint32_t* outSize) {
  return CallComponentSelector(ci, kConductorGetPropertySelect, stream, propClass, propId, size, outValue, outSize);
}
inline ComponentResult ConductorSetProperty(ComponentInstance ci, uint32_t stream, FourCC propClass, FourCC propId,
                                            uint32_t size, const void* value) {
  return CallComponentSelector(ci, kConductorSetPropertySelect, stream, propClass, propId, size, value);
}

inline ComponentResult ConductorSetPort(ComponentInstance ci, uint32_t stream, HostPort port, HostDevice device) {
  return CallComponentSelector(ci, kConductorSetPortSelect, stream, port, device);
}
inline ComponentResult ConductorGetPort(ComponentInstance ci, uint32_t stream, HostPort* outPort,
                                        HostDevice* outDevice) {
  return CallComponentSelector(ci, kConductorGetPortSelect, stream, outPort, outDevice);
}
// The conductor keeps a copy of the region.
inline ComponentResult ConductorSetClip(ComponentInstance ci, uint32_t stream, HostRgnHandle region) {
  return CallComponentSelector(ci, kConductorSetClipSelect, stream, region);
}
// The region returned is a copy the caller disposes of.
inline ComponentResult ConductorGetClip(ComponentInstance ci, uint32_t stream, HostRgnHandle* outRegion) {
  return CallComponentSelector(ci, kConductorGetClipSelect, stream, outRegion);
}
inline ComponentResult ConductorSetMatrix(ComponentInstance ci, uint32_t stream, const HostMatrix* matrix) {
  return CallComponentSelector(ci, kConductorSetMatrixSelect, stream, matrix);
}
inline ComponentResult ConductorGetMatrix(ComponentInstance ci, uint32_t stream, HostMatrix* outMatrix) {
  return CallComponentSelector(ci, kConductorGetMatrixSelect, stream, outMatrix);
}
inline ComponentResult ConductorSetDimensions(ComponentInstance ci, uint32_t stream, Fixed width, Fixed height) {
  return CallComponentSelector(ci, kConductorSetDimensionsSelect, stream, width, height);
}
inline ComponentResult ConductorGetDimensions(ComponentInstance ci, uint32_t stream, Fixed* outWidth,
                                              Fixed* outHeight) {
  return CallComponentSelector(ci, kConductorGetDimensionsSelect, stream, outWidth, outHeight);
}
inline ComponentResult ConductorSetGraphicsMode(ComponentInstance ci, uint32_t stream, uint16_t mode,
                                                const HostRGBColor* opColor) {
  return CallComponentSelector(ci, kConductorSetGraphicsModeSelect, stream, mode, opColor);
}
inline ComponentResult ConductorGetGraphicsMode(ComponentInstance ci, uint32_t stream, uint16_t* outMode,
                                                HostRGBColor* outOpColor) {
  return CallComponentSelector(ci, kConductorGetGraphicsModeSelect, stream, outMode, outOpColor);
}
// The conductor retains the draw target.
inline ComponentResult ConductorSetDrawTarget(ComponentInstance ci, uint32_t stream, void* target) {
  return CallComponentSelector(ci, kConductorSetDrawTargetSelect, stream, target);
}
inline ComponentResult ConductorGetDrawTarget(ComponentInstance ci, uint32_t stream, void** outTarget) {
  return CallComponentSelector(ci, kConductorGetDrawTargetSelect, stream, outTarget);
}
inline ComponentResult ConductorSetVolumes(ComponentInstance ci, uint32_t stream, uint16_t left, uint16_t right) {
  return CallComponentSelector(ci, kConductorSetVolumesSelect, stream, left, right);
}
inline ComponentResult ConductorGetVolumes(ComponentInstance ci, uint32_t stream, uint16_t* outLeft,
                                           uint16_t* outRight) {
  return CallComponentSelector(ci, kConductorGetVolumesSelect, stream, outLeft, outRight);
}

// 0x900 .. 0x906: no conductor implements them; the presentation API only
// forwards them.
inline ComponentResult ConductorOp900(ComponentInstance ci, uint32_t stream, uintptr_t a, uintptr_t b) {
  return CallComponentSelector(ci, kConductorOp900Select, stream, a, b);
}
inline ComponentResult ConductorOp901(ComponentInstance ci, uint32_t stream, uintptr_t a, uintptr_t b) {
  return CallComponentSelector(ci, kConductorOp901Select, stream, a, b);
}
inline ComponentResult ConductorOp902(ComponentInstance ci, uint32_t stream) {
  return CallComponentSelector(ci, kConductorOp902Select, stream);
}
inline ComponentResult ConductorOp903(ComponentInstance ci, uint32_t stream, uintptr_t a, uintptr_t b) {
  return CallComponentSelector(ci, kConductorOp903Select, stream, a, b);
}
inline ComponentResult ConductorOp904(ComponentInstance ci, uint32_t stream, uintptr_t a, uintptr_t b, uintptr_t c,
                                      uintptr_t d, uintptr_t e) {
  return CallComponentSelector(ci, kConductorOp904Select, stream, a, b, c, d, e);
}
inline ComponentResult ConductorOp905(ComponentInstance ci, uint32_t stream, uintptr_t a, uintptr_t b) {
  return CallComponentSelector(ci, kConductorOp905Select, stream, a, b);
}
inline ComponentResult ConductorGetDescription(ComponentInstance ci, uint32_t stream, Handle* outDescription,
                                               uint32_t flags) {
  return CallComponentSelector(ci, kConductorGetDescriptionSelect, stream, outDescription, flags);
}

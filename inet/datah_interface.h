// The data-handler interface ('dhlr'): the selectors a host calls to read
// a movie's bytes through a data handler, their argument forms, and the
// calling side.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/host_calls.h"

// The handler type, the reference types, CanUseDataRef's flag and the
// selectors the host itself calls come with the host's declarations.
#include "platform/host/host_data_handler.h"

// These numbers are the contract between caller and handler, so a value must not be changed or
// reused. Some requests have a second number for a 64-bit form, such as 0x26 and 0x4e for the
// available size; the two differ in argument types and cannot stand in for each other.
enum : int16_t {
  kDataHFlushCacheSelect = 0x10,
  kDataHResolveDataRefSelect = 0x11,
  kDataHGetScheduleAheadTimeSelect = 0x1e,
  kDataHGetAvailableFileSizeSelect = 0x26,
  kDataHGetVelOSFileTypeSelect = 0x27,
  kDataHGetMIMETypeSelect = 0x28,
  kDataHSetTimeBaseSelect = 0x2c,
  kDataHScheduleData64Select = 0x2e,
  kDataHGetFileSize64Select = 0x30,
  kDataHReadAsyncSelect = 0x35,
  kDataHGetFileSizeAsyncSelect = 0x3a,
  kDataHSetDataRefExtensionSelect = 0x3c,
  kDataHGetDataRefExtensionSelect = 0x3d,
  kDataHBandwidthTestSelect = 0x3f,
  kDataHGetFileTypeOrderingSelect = 0x40,
  kDataHGetMIMETypeAsyncSelect = 0x42,
  kDataHGetInfoSelect = 0x43,
  kDataHGetAvailableFileSize64Select = 0x4e,
  kDataHPlaybackHintsSelect = 0x103,
  kDataHPlaybackHints64Select = 0x10e,
  kDataHGetDataRateSelect = 0x110,
  kDataHPlaybackTimeHintsSelect = 0x111,
};

// A completion of an asynchronous call: (buffer, refcon, result).
using DataHCompletionProc = void (*)(Ptr buffer, uintptr_t refcon, int32_t result);


// Results of the interface.
constexpr int32_t kErrDataRefNotAccepted = -2000;
constexpr int32_t kErrNoDataRef = -2012;
constexpr int32_t kErrDataNotInTime = -2149;
constexpr int32_t kErrDataHUnknownSelector = -2164;
constexpr int32_t kErrDataHNotSupported = -123;

// ---- calling side ------------------------------------------------------------------
inline ComponentResult DataHSetDataRef(ComponentInstance ci, Handle dataRef) {
  // The wrappers from here on follow one pattern: a selector, then the arguments in the order that
  // selector expects, with the component's result returned as it is. They check nothing
  // themselves, so null pointers and bad sizes go straight through.
  return CallComponentSelector(ci, kDataHSetDataRefSelect, dataRef);
}
inline ComponentResult DataHSetDataRefWithAnchor(ComponentInstance ci, Handle anchor, FourCC type, Handle dataRef) {
  // The anchor goes ahead of the type and the reference it belongs with. Both handles have the
  // same C++ type, so swapping them would still compile.
  return CallComponentSelector(ci, kDataHSetDataRefWithAnchorSelect, anchor, type, dataRef);
}
inline ComponentResult DataHGetDataRef(ComponentInstance ci, Handle* outDataRef) {
  return CallComponentSelector(ci, kDataHGetDataRefSelect, outDataRef);
}
inline ComponentResult DataHCanUseDataRef(ComponentInstance ci, Handle dataRef, uint32_t* outFlags) {
  // The answer comes in two parts: the result code of the call, and the flags written through
  // outFlags.
  return CallComponentSelector(ci, kDataHCanUseDataRefSelect, dataRef, outFlags);
}
inline ComponentResult DataHResolveDataRef(ComponentInstance ci, Handle dataRef, uint8_t* outChanged) {
  // The selector takes one more argument than this wrapper offers. It is sent as a 32-bit zero,
  // with the cast fixing its width.
  return CallComponentSelector(ci, kDataHResolveDataRefSelect, dataRef, outChanged, uint32_t(0));
}
inline ComponentResult DataHOpenForRead(ComponentInstance ci) {
  return CallComponentSelector(ci, kDataHOpenForReadSelect);
}
inline ComponentResult DataHTask(ComponentInstance ci) { return CallComponentSelector(ci, kDataHTaskSelect); }
inline ComponentResult DataHGetData(ComponentInstance ci, Handle h, int32_t handleOffset, int32_t fileOffset,
                                    int32_t size) {
  // The two offsets are separate positions, one in the handle and one in the file. With 16, 4096
  // and 512, file bytes 4096 to 4607 land at bytes 16 to 527 of the handle.
  return CallComponentSelector(ci, kDataHGetDataSelect, h, handleOffset, fileOffset, size);
}
inline ComponentResult DataHScheduleData64(ComponentInstance ci, Ptr buffer, const uint64_t* offset, int32_t size,
                                           uintptr_t refcon, const void* schedule, DataHCompletionProc completion) {
  // The 64-bit offset travels by address, unlike the size, which is a plain 32-bit value. The
  // buffer must outlive the call, since the read may finish later and the completion is handed the
  // buffer again.
  return CallComponentSelector(ci, kDataHScheduleData64Select, buffer, offset, size, refcon, schedule, completion);
}
inline ComponentResult DataHReadAsync(ComponentInstance ci, Ptr buffer, int32_t size, const uint64_t* offset,
                                      DataHCompletionProc completion, uintptr_t refcon) {
  // Size comes before offset and completion before refcon, the reverse of DataHScheduleData64 in
  // both cases. The buffer must stay in place until the completion has run.
  return CallComponentSelector(ci, kDataHReadAsyncSelect, buffer, size, offset, completion, refcon);
}
inline ComponentResult DataHFinishData(ComponentInstance ci, Ptr buffer, bool cancel) {
  // The flag is sent as one byte holding 1 or 0, so its width doesn't depend on how bool is
  // passed.
  return CallComponentSelector(ci, kDataHFinishDataSelect, buffer, uint8_t(cancel ? 1 : 0));
}
inline ComponentResult DataHGetFileSize(ComponentInstance ci, int32_t* outSize) {
  // A signed 32-bit size reaches only 2147483647 bytes; DataHGetFileSize64 is the form for larger
  // files.
  return CallComponentSelector(ci, kDataHGetFileSizeSelect, outSize);
}
inline ComponentResult DataHGetFileSize64(ComponentInstance ci, uint64_t* outSize) {
  return CallComponentSelector(ci, kDataHGetFileSize64Select, outSize);
}
inline ComponentResult DataHGetFileSizeAsync(ComponentInstance ci, uint64_t* outSize, DataHCompletionProc completion,
                                             uintptr_t refcon) {
  // The size may be written after this call has returned, so outSize must not point to a local
  // variable that is gone by the time the completion runs.
  return CallComponentSelector(ci, kDataHGetFileSizeAsyncSelect, outSize, completion, refcon);
}
inline ComponentResult DataHGetAvailableFileSize64(ComponentInstance ci, uint64_t* outSize) {
  return CallComponentSelector(ci, kDataHGetAvailableFileSize64Select, outSize);
}
inline ComponentResult DataHGetMIMEType(ComponentInstance ci, unsigned char* outType) {
  // No buffer size is passed, so the caller has to provide room for the longest text the handler
  // may write. The same goes for DataHGetFileName.
  return CallComponentSelector(ci, kDataHGetMIMETypeSelect, outType);
}
inline ComponentResult DataHGetFileName(ComponentInstance ci, unsigned char* outName) {
  return CallComponentSelector(ci, kDataHGetFileNameSelect, outName);
}
inline ComponentResult DataHSetIdleManager(ComponentInstance ci, HostIdleManager manager) {
  return CallComponentSelector(ci, kDataHSetIdleManagerSelect, manager);
}
inline ComponentResult DataHPlaybackHints64(ComponentInstance ci, uint32_t flags, const uint64_t* minimum,
                                            const uint64_t* maximum, int32_t bytesPerSecond) {
  // Both bounds go by address as 64-bit values, while the rate stays a 32-bit number.
  return CallComponentSelector(ci, kDataHPlaybackHints64Select, flags, minimum, maximum, bytesPerSecond);
}
inline ComponentResult DataHGetDataRate(ComponentInstance ci, uint32_t flags, int32_t* outBytesPerSecond) {
  return CallComponentSelector(ci, kDataHGetDataRateSelect, flags, outBytesPerSecond);
}
inline ComponentResult DataHSetDataRefExtension(ComponentInstance ci, Handle extension, FourCC type) {
  return CallComponentSelector(ci, kDataHSetDataRefExtensionSelect, extension, type);
}
inline ComponentResult DataHBandwidthTest(ComponentInstance ci, FourCC selector, const void* schedule) {
  // The argument called selector is data for the handler. The component selector of this call is
  // kDataHBandwidthTestSelect.
  return CallComponentSelector(ci, kDataHBandwidthTestSelect, selector, schedule);
}
inline ComponentResult DataHGetPropertyInfo(ComponentInstance ci, FourCC cls, FourCC id, FourCC* outType,
                                            uint32_t* outSize, uint32_t* outFlags) {
  // The property calls use the general component selectors instead of data handler numbers. A
  // property is named by class and id together, and asking for its size here first lets the caller
  // provide enough room for DataHGetProperty.
  return CallComponentSelector(ci, kComponentGetPropertyInfoSelect, cls, id, outType, outSize, outFlags);
}
inline ComponentResult DataHGetProperty(ComponentInstance ci, FourCC cls, FourCC id, uint32_t size, void* value,
                                        uint32_t* outSize) {
  // size is the room at value, and outSize is a separate result, so the two need not be equal.
  return CallComponentSelector(ci, kComponentGetPropertySelect, cls, id, size, value, outSize);
}
inline ComponentResult DataHSetProperty(ComponentInstance ci, FourCC cls, FourCC id, uint32_t size,
                                        const void* value) {
  // The value is read through a const pointer, and size tells the handler how many bytes it has.
  return CallComponentSelector(ci, kComponentSetPropertySelect, cls, id, size, value);
}

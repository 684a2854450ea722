// The data-handler interface ('dhlr' components): the selectors the host
// and the library's own data handlers use, the host's schedule record and
// completion routine, and the calling side of the selectors the library
// calls itself.
//
// A data handler is found for a data reference by its type ('url ' for a
// URL: the text, a NUL, then optional extension atoms) and asked whether it
// can use the reference (CanUseDataRef, flag kDHCanRead); it then serves
// reads of the referenced file by offset.
#pragma once

#include <cstdint>

#include "platform/host/host_abi.h"

constexpr FourCC kDataHandlerComponent = FCC("dhlr");
constexpr FourCC kDataHandlerURLSubType = FCC("url ");
constexpr FourCC kDataRefURL = FCC("url ");
constexpr FourCC kDataRefAlias = FCC("alis");

enum : int16_t {
  kDHGetDataSelect = 0x02,
  kDHPutDataSelect = 0x03,
  kDHOpenForWriteSelect = 0x05,
  kDHCloseForWriteSelect = 0x06,
  kDHOpenForReadSelect = 0x08,
  kDHCloseForReadSelect = 0x09,
  kDHSetDataRefSelect = 0x0A,
  kDHGetDataRefSelect = 0x0B,
  kDHCompareDataRefSelect = 0x0C,
  kDHTaskSelect = 0x0D,
  kDHScheduleDataSelect = 0x0E,
  kDHFinishDataSelect = 0x0F,
  kDHFlushCacheSelect = 0x10,
  kDHResolveDataRefSelect = 0x11,
  kDHGetFileSizeSelect = 0x12,
  kDHCanUseDataRefSelect = 0x13,
  kDHWriteSelect = 0x15,
  kDHGetScheduleAheadTimeSelect = 0x1E,
  kDHGetFileNameSelect = 0x25,
  kDHGetAvailableFileSizeSelect = 0x26,
  kDHGetVelOSFileTypeSelect = 0x27,
  kDHGetMIMETypeSelect = 0x28,
  kDHSetDataRefWithAnchorSelect = 0x29,
  kDHSetTimeBaseSelect = 0x2C,
  kDHGetInfoFlagsSelect = 0x2D,
  kDHWrite64Select = 0x2F,
  kDHReadAsyncSelect = 0x35,
  kDHPollReadSelect = 0x36,
  kDHGetDataAvailabilitySelect = 0x37,
  kDHGetFileSizeAsyncSelect = 0x3A,
  kDHGetDataRefAsTypeSelect = 0x3B,
  kDHSetDataRefExtensionSelect = 0x3C,
  kDHGetDataRefExtensionSelect = 0x3D,
  kDHGetFileTypeOrderingSelect = 0x40,
  kDHGetMIMETypeAsyncSelect = 0x42,
  kDHGetInfoSelect = 0x43,
  kDHSetIdleManagerSelect = 0x44,
  kDHPlaybackHintsSelect = 0x103,
  kDHGetDataRateSelect = 0x110,
  kDHPlaybackTimeHintsSelect = 0x111,
};

// CanUseDataRef flags.
constexpr uint32_t kDHCanRead = 0x1;

// Called on the host's thread when a scheduled read or write is done:
// (the data pointer of the request, its refcon, the result).
using DataHCompletionProc = void (*)(Ptr request, uintptr_t refcon, LMSErr err);

// The host's schedule record of a read: when it is needed, and with the
// extension code 'xtnd' a 16.16 priority.
struct DataHScheduleRecord {
  HostTimeRecord timeNeededBy;
  FourCC extendedID;
  int32_t extendedVersion;
  Fixed priority;
};
constexpr FourCC kDHScheduleExtended = FCC("xtnd");

// Calling side.
ComponentResult DataHSetDataRef(ComponentInstance dh, Handle dataRef);
ComponentResult DataHWrite(ComponentInstance dh, Ptr data, int32_t offset, int32_t size, DataHCompletionProc proc,
                           uintptr_t refcon);
ComponentResult DataHScheduleData(ComponentInstance dh, Ptr data, int32_t offset, int32_t size, uintptr_t refcon,
                                  DataHScheduleRecord* schedule, DataHCompletionProc proc);
ComponentResult DataHGetDataAvailability(ComponentInstance dh, int32_t offset, int32_t length, int32_t* missingOffset,
                                         int32_t* missingLength);
ComponentResult DataHFlushCache(ComponentInstance dh);
ComponentResult DataHGetFileSize(ComponentInstance dh, int32_t* size);

// The host's data handler components ('dhlr'), as their clients call
// them: one handler per kind of data reference, found for a reference by
// HostFindDataHandlerForDataRef (the first data handler registered for
// the reference's type; a module's own comes before the host's).
//
// The host's handlers take 'url ' references (the URL text, up to a NUL
// or the handle's end) and 'alis' references (a host file alias). They
// keep the reference they are given and compare other references with
// it: URLs byte for byte, aliases by the path of the file they name.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kDataHandlerType = FCC("dhlr");
constexpr FourCC kDataRefTypeURL = FCC("url ");
constexpr FourCC kDataRefTypeAlias = FCC("alis");

enum : int16_t {
  // (data reference handle): the handler's reference from now on; -50
  // when the handle is not a reference of the handler's type.
  kDataHSetDataRefSelect = 0x0a,
  // (data reference handle, uint8_t* equal out): 1 when the reference
  // names what the handler's own names (0 without a reference of its own).
  kDataHCompareDataRefSelect = 0x0c,
  // (data reference handle, uint32_t* flags out): kDataHCanRead when the
  // handler takes the reference, else 0.
  kDataHCanUseDataRefSelect = 0x13,
};

constexpr uint32_t kDataHCanRead = 1;

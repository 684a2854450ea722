// The base stream component 'strm'/'gnrc': the generic Stream component.
//
// A network component opens it as its delegate and passes it the Stream
// selectors it does not implement; a network holder opens it for a client
// that is not a component, and every Stream call that arrives becomes a
// call of the client's callback. When there is no callback, or the
// callback leaves its not-handled flag set, data and control messages go
// on to the opposite side of the endpoint group.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/stream_interface.h"

constexpr FourCC kStreamComponentType = FCC("strm");
constexpr FourCC kGenericSubType = FCC("gnrc");
constexpr ComponentResult kBaseStreamVersion = 0x10009;

enum : int16_t {
  kBaseStreamSetCallbackSelect = 0x1000,
  kBaseStreamGetCallbackSelect = 0x1001,
  kBaseStreamSendDataSelect = 0x1002,
};

// Built on the caller's stack for one callback call.
struct StreamCallbackParams {
  int16_t selector;  // the Stream selector being served, or -2 for Close
  uint16_t zero;
  uintptr_t endpoint;  // 0x1501-0x1503: LMSEndpointInfo*; 0x1500: a {first, second, result} block; else 0
  uintptr_t reserved;  // 0
  ComponentInstance target;
  uintptr_t param1;  // RcvData: the chain; RcvControl: the code; SetInfo/GetInfo: the key
  uintptr_t param2;  // RcvControl: the data; SetInfo/GetInfo: the value
  uintptr_t param3;  // RcvControl: the data size
};

// The AttachEndpoint block the endpoint word points at.
struct StreamAttachBlock {
  uintptr_t first;
  uintptr_t second;
  uintptr_t result;
};

// A callback that serves the call clears *notHandled (1 before the call).
using StreamCallbackProc = ComponentResult (*)(StreamCallbackParams* params, uint8_t* notHandled, uintptr_t refcon);

inline ComponentResult BaseStreamSetCallback(ComponentInstance ci, StreamCallbackProc proc, uintptr_t refcon) {
  return CallComponentSelector(ci, kBaseStreamSetCallbackSelect, proc, refcon);
}

extern "C" __attribute__((visibility("default"))) ComponentResult BaseStream_ComponentDispatch(ComponentParameters* p,
                                                                                               void* storage);

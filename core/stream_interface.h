// The Stream interface: the selectors every endpoint owner implements, and
// the calling routines the router and the components use to reach them.
//
// In every call that names an endpoint, the triple is the receiving owner's
// own endpoint. RcvData hands the chain over: the receiver owns it from then
// on, whatever it answers. The data word of RcvControl is a value or a
// pointer (pointer-sized); it stays the caller's.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/msgblock.h"

enum : int16_t {
  kStreamAttachEndpointSelect = 0x1500,
  kStreamDetachEndpointSelect = 0x1501,
  kStreamRcvDataSelect = 0x1502,
  kStreamRcvControlSelect = 0x1503,
  kStreamSetInfoSelect = 0x1504,
  kStreamGetInfoSelect = 0x1505,
  kStreamIdleSelect = 0x1506,
  kStreamHasCharacteristicSelect = 0x1507,
};

// The endpoint information triple handed to owners: id, kind and the refcon
// the owner returned when the endpoint was attached to it.
struct LMSEndpointInfo {
  uint32_t id;
  uint32_t kind;
  uintptr_t refcon;
};

// Endpoint kinds: bit 31 tells the direction; a link always joins one of
// each.
constexpr uint32_t kLMSEndpointUpstream = 0x00000001;    // faces the previous owner of a chain
constexpr uint32_t kLMSEndpointDownstream = 0x80000001;  // faces the next owner

inline ComponentResult StreamAttachEndpoint(ComponentInstance ci, uint32_t id, uint32_t kind, uintptr_t* refcon) {
  return CallComponentSelector(ci, kStreamAttachEndpointSelect, id, kind, refcon);
}
inline ComponentResult StreamDetachEndpoint(ComponentInstance ci, LMSEndpointInfo* info) {
  return CallComponentSelector(ci, kStreamDetachEndpointSelect, info);
}
inline ComponentResult StreamRcvData(ComponentInstance ci, LMSEndpointInfo* info, MsgBlock* chain) {
  return CallComponentSelector(ci, kStreamRcvDataSelect, info, chain);
}
inline ComponentResult StreamRcvControl(ComponentInstance ci, LMSEndpointInfo* info, uint32_t code, uintptr_t data,
                                        uint32_t size) {
  return CallComponentSelector(ci, kStreamRcvControlSelect, info, code, data, size);
}
// SetInfo and GetInfo take a key and a value (a value or a pointer to one,
// as the key defines).
inline ComponentResult StreamSetInfo(ComponentInstance ci, uint32_t key, uintptr_t value) {
  return CallComponentSelector(ci, kStreamSetInfoSelect, key, value);
}
inline ComponentResult StreamGetInfo(ComponentInstance ci, uint32_t key, uintptr_t value) {
  return CallComponentSelector(ci, kStreamGetInfoSelect, key, value);
}
inline ComponentResult StreamIdle(ComponentInstance ci) { return CallComponentSelector(ci, kStreamIdleSelect); }
// The answer goes where `answer` points (its size is the characteristic's).
inline ComponentResult StreamHasCharacteristic(ComponentInstance ci, uint32_t characteristic, void* answer) {
  return CallComponentSelector(ci, kStreamHasCharacteristicSelect, characteristic, answer);
}

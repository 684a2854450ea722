// The network status component ('nets'/'nets'): whether the machine is
// online, and whether through a modem, from the system's connected state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_abi.h"

constexpr FourCC kNetStatusType = FCC("nets");
constexpr FourCC kNetStatusSubType = FCC("nets");
constexpr int32_t kNetStatusVersion = 0x10007;

enum : int16_t {
  kNetStatusIsConnectedSelect = 0x1,
  kNetStatusGetConnectedStateSelect = 0x2,
};

// Flags word of NetStatusInfo.
enum : uint32_t {
  kNetStatusNotConnected = 1u << 0,  // also "state unknown" before the answer
  kNetStatusModem = 1u << 1,
};

// The caller's optional information record. The caller sets reserved to 0,
// may name its server (not consulted) and sets flags to kNetStatusNotConnected;
// the component clears reserved and answers in flags.
struct NetStatusInfo {
  uint32_t header;
  uint32_t reserved;  // cleared by the component
  const char* server;
  uint32_t spare;
  uint32_t flags;
};
static_assert(offsetof(NetStatusInfo, flags) == 20, "the flags word is the sixth 32-bit word");

extern "C" __attribute__((visibility("default"))) ComponentResult NetStatus_ComponentDispatch(
    ComponentParameters* params, void* storage);

// Calling side.
// *outConnected: 1 online, 0 offline. info may be null. -50 for a null out.
ComponentResult NetStatusGetConnectedState(ComponentInstance ci, int32_t* outConnected, NetStatusInfo* info);
ComponentResult NetStatusIsConnected(ComponentInstance ci, int32_t* outConnected);

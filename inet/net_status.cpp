/*
 * Answers component calls that ask whether the machine is online by putting the question to
 * WinINet each time. The host enters through the dispatch function, which picks a routine from the
 * selector table, and the two functions at the end send the same requests to an instance. No
 * answer is kept in the record, so a call doesn't depend on an earlier one.
 */
#include "inet/net_status.h"

#include "core/component_frame.h"
#include "platform/wininet/wininet.h"

namespace {

struct NetStatusRecord {
  ComponentRecordHeader h;
};

ComponentResult NetStatus_Open(NetStatusRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(NetStatusRecord), &rec);
}

ComponentResult NetStatus_Close(NetStatusRecord* r) { return CloseRecord(r ? &r->h : nullptr); }

ComponentResult NetStatus_Version(NetStatusRecord*) { return kNetStatusVersion; }

ComponentResult NetStatus_GetConnectedState(NetStatusRecord*, int32_t* outConnected, NetStatusInfo* info) {
  if (outConnected == nullptr) return kErrParam;
  *outConnected = -1;
  // The record says "not connected" until the system has answered. Only the online branch takes
  // that bit away, so the offline branch has no flags to write.
  if (info != nullptr) {
    info->reserved = 0;
    info->flags = kNetStatusNotConnected;
  }
  DWORD wininetFlags = 0;
  if (InternetGetConnectedState(&wininetFlags, 0)) {
    *outConnected = 1;
    if (info != nullptr) {
      info->flags &= ~kNetStatusNotConnected;
      // The modem bit is reported only together with a connection: flags are 2 for a modem
      // connection, 0 for another kind and 1 when offline.
      if (wininetFlags & INTERNET_CONNECTION_MODEM) info->flags |= kNetStatusModem;
    }
  } else {
    *outConnected = 0;
  }
  return 0;
}

ComponentResult NetStatus_IsConnected(NetStatusRecord* r, int32_t* outConnected) {
  return NetStatus_GetConnectedState(r, outConnected, nullptr);
}

constexpr auto kNetStatusRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(NetStatus_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(NetStatus_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(NetStatus_Version, 0xF0)},
      SelectorRow{kNetStatusIsConnectedSelect, LMS_ROUTINE(NetStatus_IsConnected, 0x3F0)},
      SelectorRow{kNetStatusGetConnectedStateSelect, LMS_ROUTINE(NetStatus_GetConnectedState, 0xFF0)},
  };
};
constexpr auto kNetStatusTable = MakeSelectorTable<4>(kNetStatusRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult NetStatus_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kNetStatusTable.view(), ComponentKind::Base, params, storage);
}

ComponentResult NetStatusGetConnectedState(ComponentInstance ci, int32_t* outConnected, NetStatusInfo* info) {
  return CallComponentSelector(ci, kNetStatusGetConnectedStateSelect, outConnected, info);
}

ComponentResult NetStatusIsConnected(ComponentInstance ci, int32_t* outConnected) {
  return CallComponentSelector(ci, kNetStatusIsConnectedSelect, outConnected);
}

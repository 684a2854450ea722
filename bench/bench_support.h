// Benchmark support: the streaming library started in a stand-in root that
// names the staged host's folder, and (for the network benchmarks) the
// library loaded into the host with a client component that takes what
// the component under test delivers.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/msgblock.h"
#include "platform/host/host_control.h"
#include "platform/win32/win32.h"

namespace lmsbench {

// A fresh temporary stand-in root whose registry names the staged host's
// folder, then one LMSLibInit (which also makes the pool).
inline bool InitLibraryInStandInRoot() {
  char pattern[] = "/tmp/lmsbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  LMSWin_SetRoot(pattern);
  char windowsStage[4096] = {};
  if (!LMSWin_UnmapPath(LMS_STAGE_DIR, windowsStage, sizeof windowsStage)) return false;
  const std::string value = std::string(windowsStage) + "\\";
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Norwell Computer, Inc.\\Lumaro", 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  RegSetValueExA(key, "LMSysDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(key);
  return LMSLibInit() == 0;
}

// The client component ('bnch', 'sink', 'bnch'): opens, closes and accepts
// an endpoint itself; data and control messages go to the benchmark's
// RcvData and RcvControl.
struct SinkRecord {
  ComponentRecordHeader h;
};
using SinkRcvData = ComponentResult (*)(SinkRecord*, LMSEndpointInfo*, MsgBlock*);
using SinkRcvControl = ComponentResult (*)(SinkRecord*, LMSEndpointInfo*, uint32_t, uintptr_t, uint32_t);

inline ComponentResult Sink_Open(SinkRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(SinkRecord), &rec);
}
inline ComponentResult Sink_Close(SinkRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
inline ComponentResult Sink_Attach(SinkRecord*, uint32_t, uint32_t, uintptr_t* refcon) {
  if (refcon) *refcon = 0;
  return 0;
}

template <SinkRcvData RcvData, SinkRcvControl RcvControl>
ComponentResult SinkDispatch(ComponentParameters* p, void* s) {
  static_assert(RoutineLayout<RcvData>() == 0xFF0 && RoutineLayout<RcvControl>() == 0xFFF0);
  static constexpr auto kTable = MakeSelectorTable<6>([] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Sink_Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Sink_Close, 0xF0)},
        SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(Sink_Attach, 0x3FF0)},
        SelectorRow{kStreamRcvDataSelect, RoutineEntry<RcvData>(0xFF0)},
        SelectorRow{kStreamRcvControlSelect, RoutineEntry<RcvControl>(0xFFF0)},
    };
  });
  return ComponentDispatch(kTable.view(), ComponentKind::Base, p, s);
}

// The library started (InitLibraryInStandInRoot), the host bound, the
// staged streaming library loaded into it with its components, and the
// sink registered with the benchmark's handlers.
template <SinkRcvData RcvData, SinkRcvControl RcvControl>
bool StartLibraryWithSink() {
  if (!InitLibraryInStandInRoot()) return false;
  int32_t version = 0;
  HostGetSystemValue(FCC("lmim"), &version);  // binds the host
  void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!host) return false;
  auto load = reinterpret_cast<decltype(&LumaroHost_LoadExtension)>(dlsym(host, "LumaroHost_LoadExtension"));
  auto reg = reinterpret_cast<decltype(&LumaroHost_RegisterComponent)>(dlsym(host, "LumaroHost_RegisterComponent"));
  if (!load || !reg) return false;
  int16_t result = -1;
  if (load((std::string(LMS_STAGE_DIR) + "/LMStreaming.so").c_str(), &result) != 0 || result != 0) return false;
  ComponentDescription d{FCC("bnch"), FCC("sink"), FCC("bnch"), 0, 0};
  return reg(&d, &SinkDispatch<RcvData, RcvControl>, "sink", 1) != 0;
}

}  // namespace lmsbench

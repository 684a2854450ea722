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
#include "tests/support/host_folder.h"

namespace lmsbench {

// Once per process: a fresh temporary stand-in root whose registry names
// the staged host's folder, then one LMSLibInit (which also makes the
// pool). Later calls answer the first one's result.
inline bool InitLibraryInStandInRoot() {
  static const bool started = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lmsbench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    LMSWin_SetRoot(pattern.c_str());
    if (!lmstest::PointRegistryAtHostFolder(LMS_STAGE_DIR)) return false;
    return LMSLibInit() == 0;
  }();
  return started;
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
  if (load(LMS_LIBRARY_PATH, &result) != 0 || result != 0) return false;
  ComponentDescription d{FCC("bnch"), FCC("sink"), FCC("bnch"), 0, 0};
  return reg(&d, &SinkDispatch<RcvData, RcvControl>, "sink", 1) != 0;
}

// The sink linked to a component under test by a pair of endpoints; the
// benchmark talks to the component through sinkEndpoint. The link owns
// both components (disposing the endpoint closes the component).
struct SinkLink {
  ComponentInstance sink = 0, component = 0;
  uint32_t sinkEndpoint = 0;

  SinkLink() = default;
  SinkLink(const SinkLink&) = delete;
  SinkLink& operator=(const SinkLink&) = delete;
  // Takes the opened component, opens the sink and links the two.
  bool Link(ComponentInstance opened) {
    component = opened;
    if (HostOpenDefaultComponent(FCC("bnch"), FCC("sink"), &sink) != 0) return false;
    LMSEndpointSpec specs[2] = {{kLMSEndpointOwnerInstance, 0, 0, nullptr, sink, 0, 0},
                                {kLMSEndpointOwnerInstance, 0, 0, nullptr, component, 0, 0}};
    if (LMSNewEndpoints(specs, 2) != 0) return false;
    sinkEndpoint = specs[0].downstreamId;
    return true;
  }
  ~SinkLink() {
    if (sinkEndpoint) LMSDisposeEndpoint(sinkEndpoint, 0);
    else if (component) HostCloseComponent(component);
    if (sink) HostCloseComponent(sink);
  }
};

}  // namespace lmsbench

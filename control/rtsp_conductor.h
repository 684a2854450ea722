// The RTSP conductor 'conr'/'rtsp': the conductor a receive presentation
// opens for an rtsp:// URL. It makes one RTSP session (control/
// rtsp_session.h) per non-empty edit of the presentation, fans the
// Conductor selectors out over the sessions and their media conductors,
// combines their preroll and start acknowledgements into one, and passes
// everything else to the base receive conductor ('conr'/'gnrc'), which it
// runs in child-conductor mode with the sessions' media conductors as its
// children.
//
// When a call goes to several sessions and one of them fails, the others
// are still called (nothing is left half-started) and the first failure
// is the answer.
#pragma once

#include <cstdint>

#include "control/conductor.h"
#include "control/rtsp_session.h"
#include "core/component_frame.h"

constexpr FourCC kRTSPConductorSubtype = FCC("rtsp");

// Conductor states.
enum : uint32_t {
  kRTSPConductorIdle = 1,
  kRTSPConductorPrerolling = 2,
  kRTSPConductorAwaitingPrerolls = 4,
  kRTSPConductorPrerolled = 5,
  kRTSPConductorStarting = 7,
  kRTSPConductorStarted = 8,
};

// Info keys of the conductor itself.
constexpr FourCC kRTSPConductorAllPrerolled = FCC("csap");  // u8
constexpr FourCC kRTSPConductorAllStarted = FCC("csas");    // u8
constexpr FourCC kRTSPConductorEditList = FCC("elst");      // Handle (an edit list)
constexpr FourCC kRTSPConductorURLHasPort = FCC("sab ");    // to the base, no value

struct RTSPConductorGlobals {
  ComponentRecordHeader h;  // self, target (the outermost component), base conductor
  RTSPSession* sessions;    // the last edit's session first
  Handle editList;          // a copy of the presentation's, or null
  uint32_t state;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  ConductorTimeBase timeBase;
  uint32_t timeScale;
  uint8_t prerollTimeStored;
  int64_t prerollTime;
};

extern "C" __attribute__((visibility("default"))) ComponentResult RTSPConductor_ComponentDispatch(
    ComponentParameters* params, void* storage);

// The procedure the sessions report through (refcon: the record).
int32_t RTSPConductor_SessionNotification(int32_t error, FourCC code, void* param, uintptr_t refcon);

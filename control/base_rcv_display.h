// The display, sound and clocks of the base receive conductor in
// stream-handler mode: where and how each visual handler draws, the
// layout of the visual streams in the presentation's box, the choice
// between drawing straight to the port and compositing in an offscreen,
// the erase of the part of the box no stream covers, the drawing at idle
// time, the sound settings of sound handlers and the handlers' clocks.
//
// Also here: the helpers both halves of the base use to pass a call to
// the selected handlers or to the children.
//
// Rectangles made from Fixed sizes are clamped to 0..32767 before
// rounding, so a hostile size cannot wrap a 16-bit edge. The composite
// picture ('poff') is always a new offscreen the caller owns; the live
// one is never handed out.
#pragma once

#include <cstdint>
#include <vector>

#include "control/base_rcv_conductor.h"

// ---------------------------------------------------------------------------
// Passing calls on
// ---------------------------------------------------------------------------
struct BaseRcvHandlerRef {
  uint32_t streamId;
  ComponentInstance handler;
};

// The handlers a per-stream setter reaches: every record with a handler
// for stream 0, the named record's handler otherwise. False, with the
// answer in *result, when a named stream has no record (-50) or no handler
// yet (-9402).
bool BaseRcv_SelectHandlers(BaseRcvConductorGlobals* g, uint32_t stream, std::vector<BaseRcvHandlerRef>* out,
                            ComponentResult* result);
std::vector<ComponentInstance> BaseRcv_Children(const BaseRcvConductorGlobals* g);

// A setter over the selected handlers, results mapped by the fan-out rule
// (the last one answers; 0 when none was called).
template <class Call>
ComponentResult BaseRcv_SetHandlers(BaseRcvConductorGlobals* g, uint32_t stream, Call&& call) {
  std::vector<BaseRcvHandlerRef> refs;
  ComponentResult result = 0;
  if (!BaseRcv_SelectHandlers(g, stream, &refs, &result)) return result;
  for (const BaseRcvHandlerRef& r : refs) result = ConductorMapFanOutResult(call(r.handler));
  return result;
}

// A setter over the children (fan-out rule).
template <class Call>
ComponentResult BaseRcv_SetChildren(const BaseRcvConductorGlobals* g, Call&& call) {
  const std::vector<ComponentInstance> children = BaseRcv_Children(g);
  return ConductorFanOutSet(children, call);
}

// A getter over the children: the first 0 answer, else the last error;
// `whenEmpty` without children.
template <class Call>
ComponentResult BaseRcv_GetChildren(const BaseRcvConductorGlobals* g, ComponentResult whenEmpty, Call&& call) {
  const std::vector<ComponentInstance> children = BaseRcv_Children(g);
  return ConductorFanOutGet(children, whenEmpty, call);
}

// The getter pattern of stream-handler mode: stream 0 or a record without
// a handler answers the presentation-wide value (useStored), a handled
// record asks its handler (ask); -50 for a named stream without a record.
template <class Stored, class Ask>
ComponentResult BaseRcv_GetPattern(BaseRcvConductorGlobals* g, uint32_t stream, Stored&& useStored, Ask&& ask) {
  if (stream == 0) {
    useStored();
    return 0;
  }
  BaseRcvStreamRecord* r = BaseRcv_FindRecord(g, stream);
  if (r == nullptr) return kErrParam;
  if (r->handler == 0) {
    useStored();
    return 0;
  }
  return ask(r->handler);
}

// ---------------------------------------------------------------------------
// Layout, configuration, drawing
// ---------------------------------------------------------------------------
// Configures a newly attached handler's display and sound (the 'eyes',
// 'ears' and 'clok' steps, enable and presenting); the SetEnable result.
ComponentResult BaseRcvDisplay_Configure(BaseRcvConductorGlobals* g, BaseRcvStreamRecord* r);
// Bounds, display matrices (given to the handlers) and, when not
// compositing, the uncovered region.
LMSErr BaseRcvDisplay_Layout(BaseRcvConductorGlobals* g);
// The layout and the compositing choice, after a visual stream arrived,
// changed or went.
LMSErr BaseRcvDisplay_Relayout(BaseRcvConductorGlobals* g);
// The drawing idle of stream 0 (with or without compositing).
ComponentResult BaseRcvDisplay_Idle(BaseRcvConductorGlobals* g, const int64_t* time, uint32_t idleFlags,
                                    uint32_t* outFlags);
// Reports a clock change of a record's handler with 'clok'.
void BaseRcvDisplay_ReportClock(BaseRcvConductorGlobals* g, BaseRcvStreamRecord* r, uintptr_t clock);
// GetInfo 'poff': a new offscreen holding the composite picture.
ComponentResult BaseRcvDisplay_CompositePicture(BaseRcvConductorGlobals* g, OffscreenState** out);
// Frees the offscreen, the layer list's entries and the uncovered region.
void BaseRcvDisplay_Dispose(BaseRcvConductorGlobals* g);

// A Fixed size as a 16-bit extent: clamped to 0..32767, then rounded.
int16_t BaseRcvDisplay_Extent(Fixed value);

// ---------------------------------------------------------------------------
// Display and sound selectors
// ---------------------------------------------------------------------------
ComponentResult BaseRcv_SetPort(BaseRcvConductorGlobals* g, uint32_t stream, HostPort port, HostDevice device);
ComponentResult BaseRcv_GetPort(BaseRcvConductorGlobals* g, uint32_t stream, HostPort* port, HostDevice* device);
ComponentResult BaseRcv_SetClip(BaseRcvConductorGlobals* g, uint32_t stream, HostRgnHandle clip);
ComponentResult BaseRcv_GetClip(BaseRcvConductorGlobals* g, uint32_t stream, HostRgnHandle* out);
ComponentResult BaseRcv_SetMatrix(BaseRcvConductorGlobals* g, uint32_t stream, const HostMatrix* m);
ComponentResult BaseRcv_GetMatrix(BaseRcvConductorGlobals* g, uint32_t stream, HostMatrix* out);
ComponentResult BaseRcv_SetDimensions(BaseRcvConductorGlobals* g, uint32_t stream, Fixed width, Fixed height);
ComponentResult BaseRcv_GetDimensions(BaseRcvConductorGlobals* g, uint32_t stream, Fixed* width, Fixed* height);
ComponentResult BaseRcv_SetGraphicsMode(BaseRcvConductorGlobals* g, uint32_t stream, uint16_t mode,
                                        const HostRGBColor* color);
ComponentResult BaseRcv_GetGraphicsMode(BaseRcvConductorGlobals* g, uint32_t stream, uint16_t* mode,
                                        HostRGBColor* color);
ComponentResult BaseRcv_SetDrawTarget(BaseRcvConductorGlobals* g, uint32_t stream, void* target);
ComponentResult BaseRcv_GetDrawTarget(BaseRcvConductorGlobals* g, uint32_t stream, void** out);
ComponentResult BaseRcv_SetVolumes(BaseRcvConductorGlobals* g, uint32_t stream, uint16_t left, uint16_t right);
ComponentResult BaseRcv_GetVolumes(BaseRcvConductorGlobals* g, uint32_t stream, uint16_t* left, uint16_t* right);
ComponentResult BaseRcv_Invalidate(BaseRcvConductorGlobals* g, HostRgnHandle region);
ComponentResult BaseRcv_GetPicture(BaseRcvConductorGlobals* g, uint32_t stream, HostPicHandle* out);

// The base receive conductor 'conr'/'gnrc': the whole Conductor interface,
// to which every receive conductor delegates what it does not answer
// itself.
//
// Initialize fixes its mode. In child-conductor mode (flags bit 25) it
// passes every call on to its child conductors. In stream-handler mode it
// keeps one record per stream and drives that stream's handler: play
// mode, time base and scale, rate, enable, flags, information and
// properties, and (base_rcv_display) the display box, compositing, sound
// settings and clocks. It learns of streams and their handlers only from
// the notifications passing through ChildNotification on their way to the
// client ('stnw', 'stgn', 'stch'); it never opens or closes a handler.
//
// The procedure it installs on a handler gets {this conductor's instance,
// the stream id} as its refcon, never a record address, and is removed
// again when the stream goes, when its handler changes and at Close: a
// handler that calls late reaches nothing.
#pragma once

#include <cstdint>

#include "control/conductor.h"
#include "core/component_frame.h"
#include "core/dyn_array.h"
#include "core/log_ref.h"
#include "core/media_params.h"
#include "core/offscreen_state.h"

constexpr ComponentResult kBaseRcvErrNoHandler = -9402;  // a named stream without its handler yet
constexpr ComponentResult kBaseRcvErrNoPicture = -5407;
constexpr ComponentResult kBaseRcvErrNoPropertyInfo = -2195;

// Local information types of stream 0.
constexpr FourCC kBaseRcvInfoBounds = FCC("orct");     // HostRect
constexpr FourCC kBaseRcvInfoComposite = FCC("poff");  // OffscreenState** (the caller owns it)
constexpr FourCC kBaseRcvInfoMedia = FCC("mdia");      // MediaParams*
constexpr FourCC kBaseRcvInfoPacketLog = FCC("logi");  // LogRef*

// Stream display properties asked of the target (GetInfo with the stream).
constexpr FourCC kBaseRcvInfoNaturalSize = FCC("odim");  // two Fixed
constexpr FourCC kBaseRcvInfoMatrix = FCC("omat");       // HostMatrix
constexpr FourCC kBaseRcvInfoTrackFlags = FCC("otfl");   // u32; bit 0 clear: no part in the layout
constexpr FourCC kBaseRcvInfoLayer = FCC("olyr");        // i16
constexpr FourCC kBaseRcvInfoGraphics = FCC("ogrm");     // shcall::GraphicsModeInfo
constexpr FourCC kBaseRcvInfoVolume = FCC("ovol");       // the volume record, passed on as is

// Play states (stream-handler mode).
enum : int32_t {
  kBaseRcvStopped = 0,
  kBaseRcvPrerollAsked = 1,
  kBaseRcvPrerolled = 2,
  kBaseRcvStartAsked = 3,
  kBaseRcvPlaying = 4,
};

struct BaseRcvConductorGlobals;

struct BaseRcvStreamRecord {
  BaseRcvStreamRecord* next;
  BaseRcvConductorGlobals* owner;
  uint32_t streamId;
  ComponentInstance handler;  // 0 until announced
  uint32_t playMode;          // last mode given to the handler
  uint8_t hasNaturalSize;
  uint8_t hasMatrix;
  Fixed naturalWidth, naturalHeight;
  HostMatrix matrix;          // the stream's own
  Fixed width, height;
  HostMatrix displayMatrix;   // what the handler draws with
  int16_t layer;
  uint8_t hasTrackFlags;
  uint32_t trackFlags;
  uint8_t opaque;
  uint8_t visual;             // the handler has 'eyes'
  uintptr_t clock;            // last reported with 'clok'
  uint8_t procInstalled;      // our notification procedure is on the handler
};

// An element of the layer list.
struct LayerEntry {
  uint32_t streamId;
  ComponentInstance handler;
  int16_t layer;
};

struct BaseRcvConductorGlobals {
  ComponentRecordHeader h;  // self, target (the outermost component), no delegate
  DynArray children;        // ComponentInstance, in the order added
  uint8_t handlerMode;
  BaseRcvStreamRecord* streams;  // newest first
  uint32_t streamCount;
  MediaParams media;
  void* drawTarget;
  uint8_t hasDrawTarget;
  ConductorTimeBase timeBase;
  uint32_t timeScale;
  Fixed rate;
  uint8_t boundsValid;
  HostRect bounds;
  uint8_t compositing;
  DynArray layers;  // LayerEntry, highest layer first
  OffscreenState* offscreen;
  uint8_t enable;
  uint8_t presenting;
  int64_t rangeFirst;
  int64_t rangeSecond;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  uint32_t flags;
  int32_t playState;
  int64_t prerollTime;
  Fixed prerollRate;
  uint32_t streamFlags;
  HostRgnHandle uncovered;
  HostRect presRect;
  uint32_t backgroundValid;
  uint8_t hasPacketLog;
  LogRef packetLog;
};

// Looks a record up by stream id (the first with that id); null when none.
BaseRcvStreamRecord* BaseRcv_FindRecord(BaseRcvConductorGlobals* g, uint32_t streamId);

extern "C" __attribute__((visibility("default"))) ComponentResult BaseRcvConductor_ComponentDispatch(
    ComponentParameters* p, void* storage);

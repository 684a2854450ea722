// The base stream handler's instance record, shared by its two source
// files: base_handler.cpp (the queue, the scheduler, the StreamHandler
// interface) and visual_state.cpp (graphics state, offscreen compositing,
// statistics and properties). Not for other components.
#pragma once

#include <cstdint>

#include "core/data_rate_meter.h"
#include "core/offscreen_state.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/handler_schedule.h"

struct SHBase;
struct SHQueuedSample;

// One handler-owned copy of a description, shared by the queued samples
// of that description id.
struct SHDescriptionCopy {
  SHDescriptionCopy* next;
  uint32_t id;
  Handle handle;
  uint32_t uses;  // queued samples pointing at it
};

// One timing entry (edit segment) of the stream and its queue.
struct SHStreamRecord {
  SHStreamRecord* next;
  SampleTiming timing;  // of the first sample queued under its id
  int64_t start;        // presentation start and end in the stream scale
  int64_t end;
  SHQueuedSample* head;
  SHQueuedSample* tail;
  uint32_t count;
  bool waitingForKey;
  bool prerollDone;
};

struct SHQueuedSample {
  SHQueuedSample* next;
  SHSample sample;                   // what hooks and callers see
  SampleDescriptionView description;  // with the handler's description copy
  SampleExtra duration;
  int64_t dueTime;                   // time-base time (stream scale) it is due at
  void* buffer;                      // from SampleArrived, or null
  SHBase* owner;
  SHDescriptionCopy* descriptionCopy;
  SHRecycleRecord recycle;           // handed with a hand-off
};

struct SHBase {
  ComponentRecordHeader h;  // target 0 until Target
  uint32_t playMode;
  FourCC mediaType;
  uint32_t streamScale;
  uint32_t presentationScale;
  HostTimeBase timeBase;
  Fixed rate;
  SHTolerances tolerances;
  int64_t prerollTime;  // stream scale
  int64_t timeOffset;
  uint32_t queued;  // samples on the stream records' queues
  uint64_t queuedBytes;
  uint32_t received, presented, skipped;
  SHHandOffProc handOff;
  uintptr_t handOffRefcon;
  SHSampleFilterProc filter;
  uintptr_t filterRefcon;
  SHSampleFilterProc present;
  uintptr_t presentRefcon;
  SHNotifyProc notify;
  uintptr_t notifyRefcon;
  uint32_t lastQueuedDescription;
  uint32_t lastNotifiedDescription;
  bool haveLastQueued;
  bool haveLastNotified;
  // Graphics state.
  OffscreenState* offscreen;
  HostMatrix matrix;  // all zero until set
  HostPort port;
  HostDevice device;
  Fixed width, height;
  int16_t graphicsMode;
  HostRGBColor opColor;
  HostRgnHandle clip;  // own copy
  bool effectiveClip;  // the clip cuts into the picture
  bool offscreenActive;
  bool offscreenReady;
  bool needsRedraw;
  // Queues.
  SHStreamRecord* streams;
  SHStreamRecord* streamsTail;
  SHQueuedSample* recycledSamples;
  void* recycledBuffers;  // linked through their headers
  SHDescriptionCopy* descriptions;
  // Flags.
  uint32_t options;      // kSHOption* bits
  uint32_t optionFlags;  // SetOptionFlags
  bool visual;
  bool started;
  bool enabled;
  bool recyclePending;
  bool reportDrawing;
  LMSDataRateMeter meter;
  // Object model and properties.
  uintptr_t token;
  uintptr_t tokenData;
  uintptr_t owningMovie;
  PNDataRef propertyList;
  PNDictionaryRef infoDictionary;
};

// The target, or 0 when none was set: hooks go to it only.
inline ComponentInstance SHTarget(const SHBase* b) { return b->h.target; }

// visual_state.cpp: the graphics selectors, compositing, statistics and
// properties of the same instance.
ComponentResult SHVisual_SetPort(SHBase* b, HostPort port, HostDevice device);
ComponentResult SHVisual_GetPort(SHBase* b, HostPort* port, HostDevice* device);
ComponentResult SHVisual_SetDimensions(SHBase* b, Fixed width, Fixed height);
ComponentResult SHVisual_GetDimensions(SHBase* b, Fixed* width, Fixed* height);
ComponentResult SHVisual_SetMatrix(SHBase* b, const HostMatrix* m);
ComponentResult SHVisual_GetMatrix(SHBase* b, HostMatrix* m);
ComponentResult SHVisual_SetClip(SHBase* b, HostRgnHandle clip);
ComponentResult SHVisual_GetClip(SHBase* b, HostRgnHandle* out);
ComponentResult SHVisual_SetGraphicsMode(SHBase* b, int16_t mode, const HostRGBColor* color);
ComponentResult SHVisual_GetGraphicsMode(SHBase* b, int16_t* mode, HostRGBColor* color);
ComponentResult SHVisual_Invalidate(SHBase* b);
ComponentResult SHVisual_SetDrawTarget(SHBase* b, uintptr_t target);
ComponentResult SHVisual_GetDrawTarget(SHBase* b, uintptr_t* out);
ComponentResult SHVisual_FinishPendingDraw(SHBase* b);
// Step 6 of Idle: builds the offscreen when not ready, draws it when ready.
LMSErr SHVisual_Composite(SHBase* b);
// Bit 22 of the option flags into the offscreen state.
void SHVisual_OptionFlagsChanged(SHBase* b);
// GetInfo 'stat' and 'sttn'.
ComponentResult SHVisual_Statistics(SHBase* b, const void* request);
ComponentResult SHVisual_StatisticName(SHBase* b, SHStatNameRecord* request);
ComponentResult SHVisual_GetPropertyInfo(SHBase* b, FourCC propClass, FourCC id, uint32_t* type, uint32_t* size,
                                         uint32_t* flags);
ComponentResult SHVisual_GetProperty(SHBase* b, FourCC propClass, FourCC id, uint32_t bufferSize, void* buffer,
                                     uint32_t* actualSize);
ComponentResult SHVisual_SetProperty(SHBase* b, FourCC propClass, FourCC id, uint32_t size, const void* value);
// Close: the offscreen, the clip, cached objects and the token.
void SHVisual_Dispose(SHBase* b);

// base_handler.cpp, for the statistics: the queued duration in
// milliseconds and the presentation rates.
uint32_t SHBase_QueuedMilliseconds(const SHBase* b);
Fixed SHBase_PresentedRate(const SHBase* b);
// The handler's description copy with that id, or null.
Handle SHBase_DescriptionCopy(const SHBase* b, uint32_t id);

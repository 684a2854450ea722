// The video stream handler's instance record and frame record, shared by
// its two source files: video_handler.cpp (the component, its
// decompressor, drawing and graphics) and video_idle.cpp (the choice of
// frames at each idle, blanking, statistics and properties). Not for other
// components.
#pragma once

#include <cstdint>

#include "core/data_rate_meter.h"
#include "core/log_ref.h"
#include "core/offscreen_state.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/video_handler.h"
#include "rtp/handlers/video_schedule.h"

struct SHVideo;

// One frame: the decode buffer of its sample, from the base's NewBuffer.
// It goes back to the base with its sample (RecycleSample).
struct SHVideoFrame {
  SHVideoFrame* next;
  SHSample* sample;
  int64_t dueTime;      // time-base time, stream scale
  int64_t displayTime;  // the latest due time handed out so far
  HostDecompCompletion completion;  // {FrameCompleted, this frame}
  SHVideo* handler;
  HostFrameTime frameTime;
  bool done;
  bool show;  // decoded to be shown (not a decode-only batch or quiet)
};

struct SHVideoQueue {
  SHVideoFrame* head;
  SHVideoFrame* tail;
  uint32_t count;
};

struct SHVideo {
  ComponentRecordHeader h;  // delegate: the base stream handler
  HostTimeBase timeBase;
  Fixed rate;
  uint32_t streamScale;
  uint32_t presentationScale;
  int64_t oneSecond, twoSeconds;
  SHVideoKeyWait keyWait;
  int64_t lastDrawIdleTime;  // presentation scale
  int64_t displayedEnd;      // 0: unknown
  HostImageDescriptionHandle description;  // own copy
  int64_t lastDescriptionId;               // -1 before any
  HostDecompSequence sequence;
  int32_t frameCounter;
  HostVisualContext drawTarget;  // retained
  HostDecompSession session;
  bool sessionDecodingBegun;
  HostPort port;
  HostDevice device;
  HostMatrix displayMatrix;
  HostRgnHandle clip;  // own copy
  HostRect sourceRect;
  HostRect sourceClip;  // 'oclp'
  HostMatrix callerMatrix;
  HostRect displayRect;
  SHVideoQueue decoding, ready, batch;
  uint32_t catchUpWindow;
  uint32_t playMode;
  int64_t prerollTime;  // presentation scale
  SHHandOffProc handOff;
  uintptr_t handOffRefcon;
  HostGWorld ownWorld;  // with a hand-off procedure
  SHNotifyProc notify;
  uintptr_t notifyRefcon;
  int16_t effectiveMode;
  HostRGBColor effectiveColor;
  int16_t storedMode;
  HostRGBColor storedColor;
  HostPicHandle snapshot;
  OffscreenState* snapshotState;
  bool enabled;
  bool asynchronousRefused;
  bool synchronousMode;
  bool decodeOnlyBatch;
  bool started;
  bool needsRedisplay;
  bool needsRedraw;
  bool optionBit12;
  bool keepFrameData;
  bool modeOverride;  // 'ogrm'
  bool noKeyWait;     // 'nsnc'
  bool quiet;
  bool gap;
  bool erased;
  bool frameDecoded;
  bool descriptionRefused;  // by the decompressor, for refusedDescriptionId
  bool flushing;
  uint32_t refusedDescriptionId;
  uint32_t optionFlags;
  SampleTiming lastTiming;  // of the last frame completed
  bool lastTimingSeen;
  LMSDataRateMeter meter;  // first counter: displayed; second: decoded or skipped
  uint32_t framesDisplayed;
  uint32_t framesSkipped;
  Handle keptData;
  LogRef log;
  uint32_t lastLogTick;
  SHDrawCompleteRecord drawComplete;
  int64_t latestDue;
  bool haveLatestDue;
  int64_t latenessThreshold;
  bool synchronousDrawing;
  bool timedSessionRefused;
  int32_t maxPictureSide;
};

// ---- video_handler.cpp: queues, decompressor, drawing -------------------
void SHVideoQ_PushBack(SHVideoQueue* q, SHVideoFrame* f);
void SHVideoQ_PushFront(SHVideoQueue* q, SHVideoFrame* f);
SHVideoFrame* SHVideoQ_PopFront(SHVideoQueue* q);
bool SHVideoQ_Remove(SHVideoQueue* q, SHVideoFrame* f);

inline bool SHVideo_HasData(const SHVideoFrame* f) { return f->sample->size != 0 && f->sample->data != nullptr; }
inline bool SHVideo_IsKey(const SHVideoFrame* f) { return (f->sample->flags & kSampleKey) != 0; }
inline bool SHVideo_IsLost(const SHVideoFrame* f) { return (f->sample->flags & kSampleLostChunk) != 0; }
inline uint32_t SHVideo_DescriptionId(const SHVideoFrame* f) { return f->sample->description->id; }
inline bool SHVideo_SessionPath(const SHVideo* v) { return v->drawTarget != nullptr || v->session != nullptr; }

// Takes one more sample from the base onto the ready queue: 0, or the
// base's answer (-1 when it has nothing to hand out).
LMSErr SHVideo_PullReady(SHVideo* v);
// The first ready frame (with data, when asked), taking frames from the
// base as needed; null with the base's answer in *err.
SHVideoFrame* SHVideo_FirstReady(SHVideo* v, bool withData, LMSErr* err);
// Gives a frame back to the base (not deferred).
void SHVideo_Recycle(SHVideo* v, SHVideoFrame* f);
// Gives back a frame dropped without decoding: counted as skipped.
void SHVideo_Drop(SHVideo* v, SHVideoFrame* f);
// The done frames of the decoding queue back to the base.
void SHVideo_RecycleDone(SHVideo* v);
// Frames the decompressor has not finished go back to the front of the
// ready queue.
void SHVideo_FlushDecompressor(SHVideo* v);
// Sets the decompressor up for the frame's description.
LMSErr SHVideo_SetUpDecompressor(SHVideo* v, SHVideoFrame* f);
// Decodes the frame now (synchronous path); *out gets flag 1 when shown.
LMSErr SHVideo_DecodeNow(SHVideo* v, SHVideoFrame* f, bool quietIdle, uint32_t* out);
// Hands the frame to the decompressor with its frame time.
LMSErr SHVideo_DecodeAhead(SHVideo* v, SHVideoFrame* f);
// Draws the last frame again; *out gets flag 1.
LMSErr SHVideo_RedrawLast(SHVideo* v, uint32_t* out);
// The frame's area in the port (the source rectangle through the display
// matrix).
HostRect SHVideo_FrameRect(const SHVideo* v);
bool SHVideo_SnapshotExists(const SHVideo* v);

// ---- video_idle.cpp: frame choice, idle, statistics, properties ---------
ComponentResult SHVideo_HandlerIdle(SHVideo* v, const int64_t* time, uint32_t flags, uint32_t* out);
ComponentResult SHVideo_GetInfo(SHVideo* v, uint32_t key, void* value);
ComponentResult SHVideo_GetPropertyInfo(SHVideo* v, FourCC propClass, FourCC id, uint32_t* type, uint32_t* size,
                                        uint32_t* flags);
ComponentResult SHVideo_GetProperty(SHVideo* v, FourCC propClass, FourCC id, uint32_t bufferSize, void* buffer,
                                    uint32_t* actualSize);
ComponentResult SHVideo_SetProperty(SHVideo* v, FourCC propClass, FourCC id, uint32_t size, const void* value);
// The frame choice: a frame taken off the ready queue (the frames before
// it dropped), or null.
SHVideoFrame* SHVideo_Choose(SHVideo* v);

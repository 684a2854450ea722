// The sound stream handler's instance record, its sound buffers and
// events, shared by its two source files: sound_handler.cpp (the
// component and the decoding side) and sound_playback.cpp (the channel,
// its clock and controls, scheduling buffers on it, the event log). Not
// for other components.
#pragma once

#include <cstdint>

#include "core/log_ref.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/sound_handler.h"
#include "rtp/handlers/sound_schedule.h"

// One decoded stretch of sound, from the base's NewBuffer; its data
// follows it in the same block, except for a direct buffer, whose data is
// its sample's.
struct SHSoundBuffer {
  SHSoundBuffer* next;
  uint8_t* data;
  int64_t start;     // stream scale: when its first frame is due
  int64_t duration;  // stream scale
  uint32_t frames;
  uint32_t bytes;
  uint32_t capacity;  // bytes of data room (own data)
  Fixed rate;         // the playback rate factor
  int rateHz;         // the rate its frames were decoded at
  SHSample* sample;   // the sample it was decoded from (kept until done)
  uint32_t descriptionId;
  bool done;          // the channel has finished with it
  bool direct;
};

struct SHSoundQueue {
  SHSoundBuffer* head;
  SHSoundBuffer* tail;
  uint32_t count;
};

struct SHSoundEvent {
  SHSoundEvent* next;
  FourCC code;  // 'gpsl' silence or nothing to play, 'gstp' scheduling stopped
  uint32_t a, b;
};
constexpr uint32_t kSHSoundEventCount = 100;

struct SHSound {
  ComponentRecordHeader h;  // delegate: the base stream handler
  uint32_t soundVersion;
  HostTimeBase timeBase;
  uint32_t streamScale;
  uint32_t presentationScale;
  Fixed rate;
  SHSoundThresholds th;
  HostClock clock;
  uint32_t smallestFrames;
  SHSoundBuffer* pending;  // being filled
  int64_t trimStart, trimEnd;
  SampleTiming trimTiming;
  // Decoding.
  Handle inputDescription;
  SHSoundFormat input;
  FourCC outputFormat;
  int outputSampleSize;
  uint32_t decodeOutputSize;  // 0 until the first converted sample
  SHSample* current;          // handed to the converter
  HostExtendedSoundComponentData source;
  int32_t frameSize;
  HostSoundConverter converter;
  bool direct;
  Fixed rateFactor;
  // Playback.
  Handle playbackDescription;
  uint32_t playbackDescriptionId;
  bool playbackSet;
  SHSoundFormat playback;
  SHSoundBuffer* silence;  // LMSNewPtr, cleared
  uint32_t silenceCapacity;
  SHSample silenceMarker;  // a sample without data
  HostSndChannel channel;
  HostSndCommand command;
  HostScheduledSoundHeader header;
  Fixed savedRate;
  int32_t outputDevice;
  SHNotifyProc notify;
  uintptr_t notifyRefcon;
  // The schedule: under lock, shared with the channel's completion.
  HostRegion lock;
  SHSoundQueue decoded;   // by start time
  SHSoundQueue inFlight;  // given to the channel
  SHSoundTime scheduledEnd;
  uint16_t underruns;
  bool scheduling;
  bool started;
  bool halting;  // the channel is being stopped: completions only mark done
  SHSoundEvent* events;  // kSHSoundEventCount records, or null
  SHSoundEvent* freeEvents;
  SHSoundEvent* pendingHead;
  SHSoundEvent* pendingTail;
  LogRef log;
  // Controls.
  int16_t volLeft, volRight, overallLeft, overallRight;
  int16_t bass, treble;
  uint32_t* bands;
  int16_t bandCount;
  bool enabled;
  bool playing;
  bool paused;
  bool clockHandedOut;
  bool metering;
};

// The lock around the schedule.
struct SHSoundLock {
  explicit SHSoundLock(SHSound* s) : s_(s) { HostEnterCriticalRegion(s_->lock); }
  ~SHSoundLock() { HostExitCriticalRegion(s_->lock); }
  SHSoundLock(const SHSoundLock&) = delete;
  SHSoundLock& operator=(const SHSoundLock&) = delete;

 private:
  SHSound* s_;
};

void SHSoundQ_PushBack(SHSoundQueue* q, SHSoundBuffer* b);
SHSoundBuffer* SHSoundQ_PopFront(SHSoundQueue* q);
SHSoundBuffer* SHSoundQ_PopBack(SHSoundQueue* q);

// ---- sound_handler.cpp --------------------------------------------------
// The time base's time in the stream scale.
int64_t SHSound_Now(const SHSound* s);
// Gives a buffer and its sample back to the base.
void SHSound_GiveBack(SHSound* s, SHSoundBuffer* b);

// ---- sound_playback.cpp ------------------------------------------------
// Makes the channel anew (after flushing and disposing an old one).
LMSErr SHSound_MakeChannel(SHSound* s);
// Stops the channel (flush, then quiet) with no completion left running;
// every buffer given to it is then done.
void SHSound_FlushAndQuiet(SHSound* s);
LMSErr SHSound_DisposeChannel(SHSound* s);
void SHSound_Pause(SHSound* s);
void SHSound_Resume(SHSound* s);
void SHSound_ApplyVolume(SHSound* s);
void SHSound_ApplyBassTreble(SHSound* s);
void SHSound_ApplyEqualizer(SHSound* s);
void SHSound_ApplyMetering(SHSound* s);
// At an idle with scheduling off: the playback set-up when the head
// buffer's description is not the playback one, then a resync.
void SHSound_IdleSchedule(SHSound* s);
// Records an event (logging on, a free record left); under the lock.
void SHSound_Event(SHSound* s, FourCC code, uint32_t a, uint32_t b);
// Writes the pending events into the packet log.
void SHSound_WriteEvents(SHSound* s);
void SHSound_MakeEvents(SHSound* s);
void SHSound_FreeEvents(SHSound* s);

// The sound stream handler's channel: making it with its clock, the
// playback description and the silence buffer, starting the first buffer
// at its time on the channel's clock and chaining the next ones from the
// channel's completion procedure (with silence for short gaps and a resync
// for late heads), the controls (pause, volume, bass and treble,
// equalizer, metering) and the event log.
//
// The completion procedure runs on the channel's worker thread. It and
// the calling thread's paths through the schedule hold the handler's lock;
// the channel's flush, quiet and dispose wait for a running completion, so
// they are never called with the lock held.
#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/handlers/sound_handler_record.h"

namespace {

constexpr int16_t kDefaultSynthesizer = 5;
constexpr int16_t kDeviceSynthesizer = -1;
constexpr int32_t kDefaultHardwareFrames = 1024;
// The first sound of a run carries the scheduled flag, so header.startTime counts for it. The
// follow-on form leaves that flag out, and such a sound simply comes after the one before. Both
// ask for the callback, without which the chain would end after one buffer.
constexpr uint32_t kScheduledStart = kScheduledSoundDoScheduled | kScheduledSoundDoCallBack;
constexpr uint32_t kScheduledFollow = kScheduledSoundDoCallBack;
constexpr FourCC kEventSilence = FCC("gpsl");
constexpr FourCC kEventStopped = FCC("gstp");

LMSErr Now(HostSndChannel channel, uint16_t cmd, int16_t param1, uintptr_t param2) {
  const HostSndCommand c{cmd, param1, param2};
  return HostSoundCommandNow(channel, &c);
}

// Multiplies by a 16.16 factor through 64 bits, with both operands taken as unsigned. 44100 in
// 16.16 is 0xAC440000, which a signed 32-bit value would read as negative; times 0x8000 (one half)
// it gives 0x56220000, that is 22050.
Fixed FixedMulU(uint32_t a, Fixed b) { return Fixed((uint64_t(a) * uint32_t(b)) >> 16); }

bool HasData(const SHSample* s) { return s && s->size != 0 && s->data != nullptr; }

// Under the lock from here on.
void Queue(SHSound* s, SHSoundBuffer* b, uint32_t frames, Fixed rate, bool start, int64_t now) {
  HostScheduledSoundHeader& h = s->header;
  h.samplePtr = reinterpret_cast<Ptr>(b->data);
  h.numFrames = int32_t(frames);
  h.sampleRate = uint32_t(FixedMulU(s->playback.rate, rate));
  h.flags = start ? kScheduledStart : kScheduledFollow;
  // The buffer's address comes back as param2 of the completion's command, which is how Completion
  // knows what was played.
  h.callbackParam = reinterpret_cast<uintptr_t>(b);
  if (start) {
    HostTimeRecord t{};
    HostClockGetTime(s->clock, &t);
    // The distance from now to the buffer's start, in stream units, moves the channel clock's
    // present reading to the start time. It is negative for a head that is already partly late:
    // start 980 at now 1000 gives -20.
    const HostTimeRecord ahead{SHUtil_SubtractTimes(b->start, now), HostTimeScale(s->streamScale), nullptr};
    HostCall_2010c(&t, &ahead);
    h.startTime = t;
  }
  // Set before the command goes out, so that a refusal below can clear it again. The lock keeps a
  // completion from seeing the state in between.
  s->scheduling = true;
  // The silence buffer belongs to the handler and is used again and again, so it must not enter a
  // queue whose buffers go back to the base.
  if (b != s->silence && HasData(b->sample)) SHSoundQ_PushBack(&s->inFlight, b);
  // The handler keeps at most one sound queued: nothing to wait for.
  if (HostQueueSoundCommand(s->channel, &s->command, true) != kErrNone) {
    // A refused buffer gets no completion, so it has to be marked done here or it would stay in
    // flight.
    b->done = true;
    s->scheduling = false;
  }
}

void StartPlayback(SHSound* s, SHSoundBuffer* b, int64_t now) { Queue(s, b, b->frames, b->rate, true, now); }
// The now argument is used only for a scheduled start, so 0 will do here.
void ContinuePlayback(SHSound* s, SHSoundBuffer* b) { Queue(s, b, b->frames, b->rate, false, 0); }

// Buffers that ended before now are done; the next one due within the
// start lead starts at its own time. True when one was started.
bool Resync(SHSound* s, int64_t now) {
  if (!s->started) return false;
  while (SHSoundBuffer* head = s->decoded.head) {
    // The end is set afresh from the head's own start, not extended, because the chain is broken
    // here. If the head is not started after all, the next resync sets it again.
    s->scheduledEnd = SHSound_TimeAt(head->start);
    SHSound_AddFrames(&s->scheduledEnd, head->frames, s->streamScale, head->rateHz, head->rate);
    if (SHUtil_AddTimes(head->start, head->duration) >= now) break;
    SHSoundQ_PopFront(&s->decoded);
    head->done = true;
    // Dropped buffers are not freed here, possibly on the worker thread; they join the in-flight
    // queue already done, like played ones.
    SHSoundQ_PushBack(&s->inFlight, head);
  }
  SHSoundBuffer* head = s->decoded.head;
  if (head == nullptr || head->start >= SHUtil_AddTimes(now, s->th.startLead)) return false;
  SHSoundQ_PopFront(&s->decoded);
  StartPlayback(s, head, now);
  return true;
}

// Leaves the channel alone and only clears the flag, so that an idle on the calling thread takes
// over. The event keeps the low 32 bits of both times.
void Stop(SHSound* s, int64_t now, int64_t headStart) {
  s->scheduling = false;
  SHSound_Event(s, kEventStopped, uint32_t(now), uint32_t(headStart));
}

// The channel finished a sound (on the channel's worker thread).
void Completion(HostSndChannel channel, HostSndCommand* command) {
  auto* s = reinterpret_cast<SHSound*>(HostGetSoundChannelUserInfo(channel));
  if (s == nullptr || command == nullptr) return;
  SHSoundLock lock(s);
  auto* played = reinterpret_cast<SHSoundBuffer*>(command->param2);
  if (played && played != s->silence) played->done = true;
  // While the channel is being stopped nothing new may be queued, or a sound could slip in behind
  // the flush.
  if (s->halting) {
    s->scheduling = false;
    return;
  }
  const int64_t now = SHSound_Now(s);
  SHSoundBuffer* head = s->decoded.head;
  // A head with another description can't be chained, since the header and the silence buffer have
  // the form of the current one. The set-up allocates memory and calls the client, so it is left
  // to SHSound_IdleSchedule.
  const bool playable = s->started && s->playbackSet && head && head->descriptionId == s->playbackDescriptionId;
  switch (SHSound_NextStep(head != nullptr, playable, head ? head->start : 0, now, s->scheduledEnd, s->th)) {
    case SHSoundStep::kUnderrun:
      ++s->underruns;
      SHSound_Event(s, kEventSilence, uint32_t(now), 0);
      Stop(s, now, 0);
      return;
    case SHSoundStep::kStop:
      Stop(s, now, head ? head->start : 0);
      return;
    case SHSoundStep::kResync:
      // Resync may have taken head off the decoded queue, but it only moves buffers to the
      // in-flight queue, so head->start can still be read.
      if (!Resync(s, now)) Stop(s, now, head->start);
      return;
    case SHSoundStep::kContinue:
      SHSoundQ_PopFront(&s->decoded);
      // The end grows by the frames really queued instead of jumping to the head's start, so small
      // differences stay visible to the next step's choice.
      SHSound_AddFrames(&s->scheduledEnd, head->frames, s->streamScale, head->rateHz, head->rate);
      ContinuePlayback(s, head);
      return;
    case SHSoundStep::kSilence: {
      const int64_t gap = SHUtil_SubtractTimes(head->start, s->scheduledEnd.value);
      uint32_t frames = SHSound_Frames(gap, s->streamScale, s->playback.rateHz, kFixed1, s->silenceCapacity);
      // A gap can be shorter than one frame: 5 units at a scale of 90000 are 0.44 frame at 8000
      // Hz. An empty sound would not move the scheduled end forward.
      frames = std::max<uint32_t>(frames, 1);
      SHSound_Event(s, kEventSilence, uint32_t(now), frames);
      SHSound_AddFrames(&s->scheduledEnd, frames, s->streamScale, s->playback.rateHz, kFixed1);
      Queue(s, s->silence, frames, kFixed1, false, 0);
      return;
    }
  }
}

// The playback description from the head buffer's sample, and a silence
// buffer of its form.
LMSErr PlaybackSetUp(SHSound* s, const SHSoundBuffer* head) {
  const SHSample* sample = head->sample;
  if (sample == nullptr || sample->description == nullptr) return kErrParam;
  if (LMSErr err = SHUtil_CopySampleDescription(sample->description, &s->playbackDescription)) return err;
  SHSoundFormat f{};
  if (LMSErr err = SHSound_ReadDescription(reinterpret_cast<const uint8_t*>(*s->playbackDescription),
                                           HostHandleSize(s->playbackDescription), &f))
    return err;
  const FourCC out = SHSound_OutputFormat(f.format, f.sampleSize);
  HostCompressionInfo info{};
  if (LMSErr err = HostGetSoundCompressionInfo(-1, out, int16_t(f.channels), int16_t(f.sampleSize), &info)) return err;
  s->playback = f;
  HostScheduledSoundHeader& h = s->header;
  h = HostScheduledSoundHeader{};
  h.numChannels = f.channels;
  h.format = info.format;
  h.compressionID = info.compressionID;
  h.sampleSize = int16_t(f.sampleSize);
  h.sampleRate = f.rate;
  h.encode = kSoundEncodeCompressedHeader;
  h.flags = kScheduledStart;
  h.startTime = HostTimeRecord{0, HostTimeScale(s->streamScale), nullptr};
  // The silence buffer: twice the hardware frames of this form.
  const uint32_t frames = s->smallestFrames;
  // For example, 2 channels of 16 bits and 2048 frames take 2 * 2 * 2048 = 8192 bytes, placed
  // right behind the record in one block.
  const uint32_t bytes = uint32_t(f.channels) * uint32_t(f.sampleSize / 8) * frames;
  if (s->silence) LMSDisposePtr(reinterpret_cast<Ptr>(s->silence));
  LMSErr err = 0;
  s->silence = reinterpret_cast<SHSoundBuffer*>(LMSNewPtr(uint32_t(sizeof(SHSoundBuffer) + bytes), kLMSAllocClear, &err));
  if (s->silence == nullptr) {
    s->silenceCapacity = 0;
    return kErrMemFull;
  }
  s->silence->data = reinterpret_cast<uint8_t*>(s->silence + 1);
  // 8-bit samples are unsigned with their midpoint at 0x80, so zeros would be a full negative
  // swing; 16-bit samples are signed and rest at 0.
  std::memset(s->silence->data, f.sampleSize == 8 ? 0x80 : 0, bytes);
  s->silence->frames = frames;
  s->silence->bytes = bytes;
  s->silence->rate = kFixed1;
  s->silence->rateHz = f.rateHz;
  s->silence->sample = &s->silenceMarker;
  s->silenceCapacity = frames;
  if (s->notify) s->notify(kSHNotifyDescriptionChanged, reinterpret_cast<uintptr_t>(s->playbackDescription), s->notifyRefcon);
  s->playbackDescriptionId = head->descriptionId;
  s->playbackSet = true;
  return kErrNone;
}

bool LoggingOn(const SHSound* s) { return LogRef_IsActive(&s->log) && s->events != nullptr; }

}  // namespace

// Takes no lock itself although Resync changes both queues, so the caller has to hold it. The
// equalizer is sent again at each call, which brings band levels changed since the last one to the
// channel.
void SHSound_IdleSchedule(SHSound* s) {
  SHSoundBuffer* head = s->decoded.head;
  if (head && (!s->playbackSet || head->descriptionId != s->playbackDescriptionId)) {
    if (PlaybackSetUp(s, head) != kErrNone) return;  // the next idle tries again
  }
  if (s->channel && s->playbackSet) Resync(s, SHSound_Now(s));
  if (s->channel) SHSound_ApplyEqualizer(s);
}

LMSErr SHSound_MakeChannel(SHSound* s) {
  if (s->channel) {
    SHSound_FlushAndQuiet(s);
    s->paused = false;
    SHSound_DisposeChannel(s);
  }
  HostSndChannel channel = nullptr;
  LMSErr err = s->outputDevice ? HostNewSoundChannel(&channel, kDeviceSynthesizer, s->outputDevice, &Completion)
                               : HostNewSoundChannel(&channel, kDefaultSynthesizer, 0, &Completion);
  HostClock clock = nullptr;
  if (err == kErrNone) {
    // Completion finds the handler through this value and returns at once when it is null, so it
    // must be set before any sound is queued.
    HostSetSoundChannelUserInfo(channel, reinterpret_cast<uintptr_t>(s));
    err = Now(channel, kSndClockComponentCmd, 1, 0);
    if (err == kErrNone) err = Now(channel, kSndGetClockComponentCmd, 0, reinterpret_cast<uintptr_t>(&clock));
    if (err != kErrNone) clock = nullptr;
  }
  {
    SHSoundLock lock(s);
    // Channel and clock change together under the lock. A channel without its clock is not kept,
    // as start times are worked out on that clock.
    s->channel = err == kErrNone ? channel : nullptr;
    s->clock = clock;
    s->scheduling = false;
  }
  if (err != kErrNone && channel) HostDisposeSoundChannel(channel, true);
  // Whoever holds the old clock is told even when making the channel failed; the new clock is then
  // null.
  if (s->clockHandedOut && s->notify) s->notify(kSHNotifyClockChanged, reinterpret_cast<uintptr_t>(clock), s->notifyRefcon);
  if (err != kErrNone) return err;
  int32_t hw = 0;
  if (HostGetSoundChannelInfo(channel, FCC("hwfm"), &hw) != kErrNone || hw <= 0) hw = kDefaultHardwareFrames;
  // Twice the hardware frames, so 2048 with the default of 1024. PlaybackSetUp sizes the silence
  // buffer by it.
  s->smallestFrames = uint32_t(2 * hw);
  s->rateFactor = kFixed1;
  // A new channel knows none of the settings, so those stored in the record are applied again.
  // This is also why the setters may do nothing while there is no channel.
  SHSound_ApplyVolume(s);
  SHSound_ApplyBassTreble(s);
  SHSound_ApplyMetering(s);
  SHSound_ApplyEqualizer(s);
  return kErrNone;
}

void SHSound_FlushAndQuiet(SHSound* s) {
  if (s->channel == nullptr) return;
  {
    SHSoundLock lock(s);
    // From here on a completion only marks its buffer, so none can queue a sound between the flush
    // and the quiet. The lock is released before both commands because they wait for a completion
    // that needs it.
    s->halting = true;
    s->scheduling = false;
  }
  Now(s->channel, kSndFlushCmd, 0, 0);
  Now(s->channel, kSndQuietCmd, 0, 0);
  SHSoundLock lock(s);
  s->halting = false;
  // Flushed sounds may never reach Completion, so their buffers are marked done here. The decoded
  // queue stays as it is.
  for (SHSoundBuffer* b = s->inFlight.head; b; b = b->next) b->done = true;
}

LMSErr SHSound_DisposeChannel(SHSound* s) {
  if (s->channel == nullptr) return kErrNone;
  {
    SHSoundLock lock(s);
    s->halting = true;
    s->scheduling = false;
  }
  const LMSErr err = HostDisposeSoundChannel(s->channel, true);
  SHSoundLock lock(s);
  // The pointers are cleared only after the dispose has returned, since a completion may still run
  // until then. They are cleared on an error too.
  s->channel = nullptr;
  s->clock = nullptr;
  s->halting = false;
  s->paused = false;
  for (SHSoundBuffer* b = s->inFlight.head; b; b = b->next) b->done = true;
  return err;
}

void SHSound_Pause(SHSound* s) {
  // A second pause must do nothing: it would read the rate 0 set by the first one and save it, and
  // resuming would then leave the channel standing still.
  if (s->channel == nullptr || s->paused) return;
  Fixed rate = kFixed1;
  if (Now(s->channel, kSndGetRateMultiplierCmd, 0, reinterpret_cast<uintptr_t>(&rate)) == kErrNone) s->savedRate = rate;
  Now(s->channel, kSndRateMultiplierCmd, 0, 0);
  s->paused = true;
}

void SHSound_Resume(SHSound* s) {
  if (s->channel == nullptr || !s->paused) return;
  // Going through uint32_t keeps the upper half of a 64-bit parameter zero.
  Now(s->channel, kSndRateMultiplierCmd, 0, uintptr_t(uint32_t(s->savedRate)));
  s->paused = false;
}

void SHSound_ApplyVolume(SHSound* s) {
  if (s->channel == nullptr) return;
  // Volumes are 8.8 fixed point with 256 as full: 256 with an overall 128 gives 128. A negative
  // product, as from a muted volume kept as -256, becomes 0.
  auto side = [](int16_t v, int16_t overall) {
    const int32_t product = int32_t(v) * int32_t(overall) / 256;
    const int16_t r = int16_t(product);
    return r < 0 ? int16_t(0) : r;
  };
  const uint16_t left = uint16_t(side(s->volLeft, s->overallLeft));
  const uint16_t right = uint16_t(side(s->volRight, s->overallRight));
  // Right goes in the high half and left in the low half: left 0x0100 and right 0x0080 make
  // 0x00800100.
  Now(s->channel, kSndVolumeCmd, 0, uintptr_t(uint32_t(right) << 16 | left));
}

void SHSound_ApplyBassTreble(SHSound* s) {
  if (s->channel == nullptr) return;
  if (s->bass == 0 && s->treble == 0) {
    const uint8_t off = 0;
    HostSetSoundChannelInfo(s->channel, FCC("elmc"), &off);
    return;
  }
  const uint8_t on = 1;
  HostSetSoundChannelInfo(s->channel, FCC("elmc"), &on);
  // The casts to uint16_t stop a negative bass from spreading its sign into the treble half. Bass
  // 2 and treble -1 give 0xFFFF0002.
  const uint32_t value = uint32_t(uint16_t(s->bass)) | uint32_t(uint16_t(s->treble)) << 16;
  HostSetSoundChannelInfo(s->channel, FCC("elmg"), &value);
}

void SHSound_ApplyEqualizer(SHSound* s) {
  if (s->channel == nullptr) return;
  if (s->bands && s->bandCount > 0) {
    const uint8_t on = 1;
    HostSetSoundChannelInfo(s->channel, FCC("eqlo"), &on);
    const HostSoundEqualizerBands bands{s->bandCount, s->bands};
    HostSetSoundChannelInfo(s->channel, FCC("eqsb"), &bands);
  } else {
    const uint8_t off = 0;
    HostSetSoundChannelInfo(s->channel, FCC("eqlo"), &off);
  }
}

void SHSound_ApplyMetering(SHSound* s) {
  if (s->channel == nullptr) return;
  const uint8_t on = s->metering ? 1 : 0;
  HostSetSoundChannelInfo(s->channel, FCC("lmet"), &on);
}

// Takes a ready-made record from the free list, so the completion procedure never allocates memory
// for logging. Records join at the tail, which keeps the log in order of occurrence.
void SHSound_Event(SHSound* s, FourCC code, uint32_t a, uint32_t b) {
  if (!LoggingOn(s)) return;
  SHSoundEvent* e = s->freeEvents;
  if (e == nullptr) return;  // none free: the event is lost
  s->freeEvents = e->next;
  e->next = nullptr;
  e->code = code;
  e->a = a;
  e->b = b;
  if (s->pendingTail) {
    s->pendingTail->next = e;
  } else {
    s->pendingHead = e;
  }
  s->pendingTail = e;
}

// Detaches the whole pending list under the lock and prints it with the lock released, so slow
// output can't hold up a completion. Events recorded meanwhile start a new list.
void SHSound_WriteEvents(SHSound* s) {
  SHSoundEvent* list = nullptr;
  LogRef log{};
  {
    SHSoundLock lock(s);
    list = s->pendingHead;
    s->pendingHead = s->pendingTail = nullptr;
    log = s->log;
  }
  if (list == nullptr) return;
  // This is the time of writing, shared by the whole batch; the moment of each event is in its a
  // field, in stream units.
  const uint32_t micros = uint32_t(HostMicrosecondClock() - log.startTime);
  for (SHSoundEvent* e = list; e; e = e->next) {
    if (e->code == kEventSilence) {
      LogRef_Printf(&log, "\t%u\t%u\t%u\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t%u", log.streamId, micros, e->a, e->b);
    } else {
      LogRef_Printf(&log, "\t%u\t%u\t%u\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t%u", log.streamId, micros, e->a, e->b);
    }
  }
  SHSoundLock lock(s);
  // The list is not empty here, so there is a last record to hook the free list onto.
  SHSoundEvent* last = list;
  while (last->next) last = last->next;
  last->next = s->freeEvents;
  s->freeEvents = list;
}

void SHSound_MakeEvents(SHSound* s) {
  SHSoundLock lock(s);
  if (s->events) return;
  LMSErr err = 0;
  s->events = reinterpret_cast<SHSoundEvent*>(
      LMSNewPtr(uint32_t(sizeof(SHSoundEvent) * kSHSoundEventCount), kLMSAllocClear, &err));
  // Without memory events stays null, and LoggingOn then keeps events from being recorded.
  if (s->events == nullptr) return;
  for (uint32_t i = 0; i < kSHSoundEventCount; ++i) {
    s->events[i].next = s->freeEvents;
    s->freeEvents = &s->events[i];
  }
}

// All records lie in one block, so each list that points into it must be emptied as well. It must
// not run while SHSound_WriteEvents is printing a detached list, which would be put back as free
// records afterwards.
void SHSound_FreeEvents(SHSound* s) {
  SHSoundLock lock(s);
  if (s->events) LMSDisposePtr(reinterpret_cast<Ptr>(s->events));
  s->events = nullptr;
  s->freeEvents = s->pendingHead = s->pendingTail = nullptr;
}

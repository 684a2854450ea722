// The video stream handler at each idle call: which frames to decode,
// which to show and which to drop (synchronously as a catch-up batch, or
// ahead of time with their frame times), the start of a later segment,
// blanking when the last frame's duration ended with nothing due, the
// packet-log line, and the statistics, information keys and properties.
#include <cstring>
#include <iterator>

#include "core/atom_helpers.h"
#include "core/statistics.h"
#include "core/string_utils.h"
#include "rtp/handlers/handler_schedule.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/handlers/video_handler_record.h"

namespace {

constexpr uint32_t kLogIntervalTicks = 60;
constexpr uint32_t kDecodeAheadTicks = 30;
// A bound on the steps of one decode-ahead loop, whatever the clock does.
constexpr uint32_t kMaxDecodeAheadSteps = 1024;
constexpr uint32_t kPropertyReadable = 8;
constexpr uint32_t kPropertySettable = 2;
constexpr LMSErr kErrPropertyNotSettable = -2191;
constexpr LMSErr kErrPropertyBufferTooSmall = -210;

ComponentInstance Base(const SHVideo* v) { return v->h.delegate; }

bool Refusal(LMSErr err) { return err == kErrCodecNone || err == kErrCodecSize; }

// ---------------------------------------------------------------------------
// Batches
// ---------------------------------------------------------------------------
void DropBatchBefore(SHVideo* v, int64_t index) {
  // The index counts frames from the front of the batch: 5 drops frames 0 to 4 and leaves frame 5
  // first. Zero drops nothing, and a batch shorter than the index is simply emptied.
  for (int64_t i = 0; i < index && v->batch.head; ++i) SHVideo_Drop(v, SHVideoQ_PopFront(&v->batch));
}

// The batch, in order, back at the front of the ready queue.
void BatchToReady(SHVideo* v) {
  if (v->batch.head == nullptr) return;
  // The batch's tail is linked to the old ready head before that head is replaced, or the ready
  // frames would be lost. Batch A B before ready C gives A B C with a count of 3; with nothing
  // ready, the batch's tail becomes the ready tail.
  v->batch.tail->next = v->ready.head;
  if (v->ready.tail == nullptr) v->ready.tail = v->batch.tail;
  v->ready.head = v->batch.head;
  v->ready.count += v->batch.count;
  v->batch = SHVideoQueue{};
}

void AppendToBatch(SHVideo* v, SHVideoFrame* f, SHVideoWindow* w) {
  const uint32_t index = v->batch.count;
  SHVideoQ_PushBack(&v->batch, f);
  SHVideo_WindowAdd(w, index, SHVideo_IsKey(f), v->catchUpWindow);
}

// Before a later segment's start: the frames up to its media start are
// chosen and cut at the last key frame among them (or at the window's
// start), and go back to the ready queue.
LMSErr PrepareSegment(SHVideo* v) {
  SHVideoWindow w = kSHVideoNoWindow;
  int64_t lastKey = -1;
  while (SHVideoFrame* f = SHVideo_Choose(v)) {
    if (SHVideo_IsKey(f)) lastKey = v->batch.count;
    AppendToBatch(v, f, &w);
    const SampleTiming* timing = f->sample->timing;
    // Tested after the append, so the frame that reaches the media start is in the batch too. A
    // frame without timing ends the batch as well.
    if (timing == nullptr || f->sample->mediaTime >= timing->mediaStart) break;
  }
  // With key frames at 0 and 5 and the last frame at 7, frames 0 to 4 are dropped and 5 to 7 go
  // back. A window start of -1, left by an empty batch, becomes 0.
  DropBatchBefore(v, lastKey >= 0 ? lastKey : (w.start > 0 ? w.start : 0));
  BatchToReady(v);
  return kErrNone;
}

// Decodes a catch-up batch, or redraws the last frame when there is nothing to decode. Frames
// ahead of the window are dropped undecoded; of the rest, the last is the one meant to be shown.
LMSErr SynchronousDraw(SHVideo* v, int64_t now, uint32_t flags, uint32_t* out) {
  if (SHVideo_SessionPath(v)) return kSHErrSessionPath;
  SHVideo_FlushDecompressor(v);
  SHVideoFrame* first = SHVideo_FirstReady(v, true, nullptr);
  if (first && first->dueTime <= now) {
    SHVideoWindow w = kSHVideoNoWindow;
    while (SHVideoFrame* f = SHVideo_Choose(v)) {
      AppendToBatch(v, f, &w);
      SHVideoFrame* next = SHVideo_FirstReady(v, false, nullptr);
      // The batch ends when the next frame is not to be shown before now. With display times 100,
      // 110 and 120 and now at 115, 100 and 110 are taken and 120 stays ready.
      if (next == nullptr || next->displayTime >= now) break;
    }
    DropBatchBefore(v, w.start > 0 ? w.start : 0);
  }
  LMSErr result = kErrNone;
  const bool decoded = v->batch.head != nullptr;
  while (SHVideoFrame* f = SHVideoQ_PopFront(&v->batch)) {
    // The frame is already popped, so a remaining head means more follow: the flag is set for each
    // frame but the last.
    v->decodeOnlyBatch = v->batch.head != nullptr;
    const LMSErr err = SHVideo_DecodeNow(v, f, v->quiet, out);
    // A failing frame doesn't stop the batch, and the first error is the one returned.
    if (err && !result) result = err;
  }
  // SHVideo_HandlerIdle takes a set flag as a reason to draw synchronously while playing, so it is
  // left false here.
  v->decodeOnlyBatch = false;
  if (!decoded && ((flags & kSHIdleRedraw) || v->needsRedisplay) && (v->frameDecoded || SHVideo_SnapshotExists(v))) {
    const LMSErr err = SHVideo_RedrawLast(v, out);
    if (err && !result) result = err;
  }
  return result;
}

// One step of decoding ahead.
LMSErr DecodeAheadStep(SHVideo* v, SHVideoFrame* first) {
  if (v->decoding.count >= kSHVideoMaxDecoding) return kErrCodecCantQueue;
  if (int64_t(SHVideo_DescriptionId(first)) != v->lastDescriptionId) {
    SHVideo_RecycleDone(v);
    // The frames of the old description are finished first.
    if (v->decoding.count > 0) return kErrCodecCantQueue;
    const LMSErr err = SHVideo_SetUpDecompressor(v, first);
    // Frames the decompressor refuses are dropped, one per step, so a
    // refused description cannot hold up the stream.
    if (Refusal(err))
      if (SHVideoFrame* f = SHVideo_Choose(v)) SHVideo_Drop(v, f);
    // A step that sets up the decompressor decodes nothing, even on success; the next step looks
    // at the ready queue afresh.
    return err;
  }
  // The chosen frame can lie behind the one peeked at, because the choice passes over frames while
  // it waits for a key frame.
  SHVideoFrame* f = SHVideo_Choose(v);
  if (f == nullptr) return -1;
  return SHVideo_DecodeAhead(v, f);
}

// Queues frames for decoding before they are due, less than one second ahead. The loop ends when
// the decompressor is full, the next frame is too far off, the tick budget or the step bound is
// used up, or no frame is ready; step errors other than kErrCodecCantQueue let it go on.
LMSErr DecodeAhead(SHVideo* v, int64_t now) {
  LMSErr err = kErrNone;
  SHVideoFrame* first = SHVideo_FirstReady(v, true, &err);
  if (first == nullptr) return err;
  // If a second is 600 units, a frame due at now + 599 is taken and one due at now + 600 waits for
  // a later idle call.
  if (SHUtil_SubtractTimes(first->dueTime, now) >= v->oneSecond) return kErrNone;
  const uint32_t began = HostTicks();
  LMSErr result = kErrNone;
  for (uint32_t step = 0; step < kMaxDecodeAheadSteps; ++step) {
    result = DecodeAheadStep(v, first);
    first = SHVideo_FirstReady(v, true, &err);
    // With no frame left, the reason given by the lookup is returned in place of the step's
    // result; SHVideo_HandlerIdle turns kSHErrNoTime into no error.
    if (first == nullptr) return err;
    if (v->decoding.count >= kSHVideoMaxDecoding || SHUtil_SubtractTimes(first->dueTime, now) >= v->oneSecond ||
        HostTicks() - began >= kDecodeAheadTicks)
      break;
    // Nothing can finish while this loop holds the thread.
    if (result == kErrCodecCantQueue) break;
  }
  return result;
}

// Two unfinished frames in the decompressor decide by the second one's display time; with fewer,
// the first ready frame's due time decides, and with none ready the handler is not late. At a
// threshold of 60 and now 1000, a ready frame due at 940 is on time and one due at 939 is late.
bool Late(SHVideo* v, int64_t now) {
  const SHVideoFrame* pending[2] = {nullptr, nullptr};
  int n = 0;
  for (const SHVideoFrame* f = v->decoding.head; f && n < 2; f = f->next)
    if (!f->done) pending[n++] = f;
  if (n == 2) return SHVideo_IsLate(now, v->latenessThreshold, &pending[1]->displayTime, nullptr);
  const SHVideoFrame* first = SHVideo_FirstReady(v, true, nullptr);
  return first && SHVideo_IsLate(now, v->latenessThreshold, nullptr, &first->dueTime);
}

// Decides whether the last picture has run out with nothing to follow. SHVideo_HandlerIdle calls
// it before drawing, because it neither draws frames nor decodes ahead while the gap is set.
void UpdateGap(SHVideo* v, int64_t now) {
  SHVideoFrame* first = SHVideo_FirstReady(v, false, nullptr);
  if (v->gap) {
    // An open gap closes once a ready frame falls due, in time for the same idle call to show it.
    if (first && first->dueTime <= now) v->gap = false;
    return;
  }
  if (v->displayedEnd == 0 || v->rate == 0 || v->displayedEnd >= now) return;
  const SHVideoFrame* next = nullptr;
  for (const SHVideoFrame* f = v->decoding.head; f && next == nullptr; f = f->next)
    if (!f->done) next = f;
  if (next == nullptr) next = first;
  // With the last frame ended at 500 and the next due at 530, an idle call at 520 opens the gap
  // and one at 530 closes it.
  if (next == nullptr || next->dueTime > now) v->gap = true;
}

// Paints the frame area, cut by the clip, with the port's background.
void Blank(SHVideo* v) {
  HostRgnHandle area = HostNewRegion();
  if (area == nullptr) return;
  const HostRect frame = SHVideo_FrameRect(v);
  HostRectRegion(area, &frame);
  if (v->clip) HostIntersectRegion(area, v->clip, area);
  HostPort savedPort = nullptr;
  HostDevice savedDevice = nullptr;
  HostGetGWorld(&savedPort, &savedDevice);
  HostSetGWorld(v->port, v->device);
  HostEraseRegion(area);
  HostSetGWorld(savedPort, savedDevice);
  if (v->sequence) HostInvalidateSequence(v->sequence, area);
  HostFreeRegion(area);
}

uint32_t BaseQueued(SHVideo* v) {
  uint32_t n = 0;
  StreamHandlerGetInfo(Base(v), kSHInfoQueueSize, &n);
  return n;
}

// Counts frames at three stages: queued in the base, in the decompressor and ready. Those held in
// the batch are left out.
uint32_t Waiting(SHVideo* v) { return BaseQueued(v) + v->decoding.count + v->ready.count; }

Fixed Rate(const SHVideo* v, bool all) {
  uint32_t displayed = 0, any = 0, ticks = 0;
  LMSDataRateMeter_GetTotals(&v->meter, &displayed, &any, &ticks);
  return SHSchedule_PerSecond(all ? any : displayed, ticks);
}

void WriteLogLine(SHVideo* v) {
  if (!LogRef_IsActive(&v->log)) return;
  const uint32_t now = HostTicks();
  // Unsigned subtraction keeps the interval right when the tick count wraps.
  if (now - v->lastLogTick <= kLogIntervalTicks) return;
  v->lastLogTick = now;
  // Cut to 32 bits, so the logged time starts again from 0 after about 71.6 minutes.
  const uint32_t micros = uint32_t(HostMicrosecondClock() - v->log.startTime);
  LogRef_Printf(&v->log, "\t%u\t%u\t\t\t\t\t\t\t\t\t\t\t\t\t%f\t%f\t%u", v->log.streamId, micros,
                Rate(v, false) / 65536.0, Rate(v, true) / 65536.0, Waiting(v));
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------
struct VideoStat {
  FourCC selector;
  FourCC format;
  FourCC units;
};
constexpr VideoStat kVideoStats[] = {
    {FCC("afrt"), FCC("fixd"), 0}, {FCC("cpld"), FCC("ui32"), 0}, {FCC("cskp"), FCC("ui32"), 0},
    {FCC("pskp"), FCC("fixd"), FCC("pcnt")}, {FCC("frmt"), FCC("ostp"), 0}, {FCC("qusz"), FCC("ui32"), 0},
};

LMSErr WriteStat(SHVideo* v, const LMSStatRequest* q, FourCC selector) {
  const VideoStat* row = nullptr;
  for (const VideoStat& s : kVideoStats)
    if (s.selector == selector) row = &s;
  if (row == nullptr) {
    // The request is copied because its own key may name a list, such as all, while the base has
    // to see the single selector.
    LMSStatRequest forward = *q;
    forward.key = selector;
    return LMSErr(StreamHandlerGetInfo(Base(v), kSHInfoStatistics, &forward));
  }
  // Each statistic is written as 4 bytes; fixed-point values keep their bits, and the row's format
  // tells the reader how to take them.
  uint32_t value = 0;
  switch (selector) {
    case FCC("afrt"): value = uint32_t(Rate(v, false)); break;
    case FCC("cpld"): value = v->framesDisplayed; break;
    case FCC("cskp"): value = v->framesSkipped; break;
    case FCC("pskp"): value = uint32_t(SHSchedule_PercentSkipped(v->framesSkipped, v->framesDisplayed)); break;
    case FCC("frmt"): value = v->description ? (**v->description).cType : kSHVideoSubtype; break;
    case FCC("qusz"): value = Waiting(v); break;
  }
  unsigned char name[256] = {0};
  SHStatNameRecord nameRequest{selector, name};
  StreamHandlerGetInfo(Base(v), kSHInfoStatName, &nameRequest);
  LMSStatEntrySpec spec{};
  spec.container = q->container;
  spec.parent = q->parent;
  spec.tag = selector;
  spec.value = &value;
  spec.valueSize = 4;
  spec.format = row->format;
  spec.units = row->units;
  spec.flags = q->flags;
  spec.name = reinterpret_cast<const char*>(name + 1);
  spec.nameLength = name[0];
  spec.component = v->h.self;
  spec.stringListID = kSHVideoStringList;
  spec.stringIndex = 0;
  return LMSStatWriteEntry(&spec);
}

LMSErr Statistics(SHVideo* v, const LMSStatRequest* q) {
  if (q == nullptr) return kErrParam;
  static constexpr FourCC kAll[] = {FCC("frmt"), FCC("crcd"), FCC("qusz"), FCC("cpld"),
                                    FCC("cskp"), FCC("pskp"), FCC("afrt"), FCC("qudr")};
  static constexpr FourCC kShort[] = {FCC("frmt"), FCC("pskp"), FCC("afrt")};
  auto run = [&](const FourCC* list, size_t n) -> LMSErr {
    // The first failure ends the list, and entries written before it stay in the container.
    for (size_t i = 0; i < n; ++i)
      if (LMSErr err = WriteStat(v, q, list[i])) return err;
    return kErrNone;
  };
  if (q->key == FCC("all ")) return run(kAll, std::size(kAll));
  if (q->key == FCC("shrt")) return run(kShort, std::size(kShort));
  return WriteStat(v, q, q->key);
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
struct PropertyRow {
  FourCC propClass;
  FourCC id;
  FourCC type;
  uint32_t size;
  uint32_t flags;
};
// Keep to one settable row, or extend SHVideo_SetProperty: it copies any settable value into the
// draw-complete record without looking at the id.
constexpr PropertyRow kVideoProperties[] = {
    {FCC("imag"), FCC("deep"), FCC("ui32"), 4, kPropertyReadable},
    {FCC("strm"), FCC("ddcb"), FCC("opaq"), sizeof(SHDrawCompleteRecord), kPropertyReadable | kPropertySettable},
};

const PropertyRow* FindProperty(FourCC propClass, FourCC id) {
  for (const PropertyRow& r : kVideoProperties)
    if (r.propClass == propClass && r.id == id) return &r;
  return nullptr;
}

// The name of the current image description (its length taken at most
// 31), else the codec's name, else the four characters of the format, as
// a foundation string in the system's text encoding.
LMSErr FormatString(SHVideo* v, PNStringRef* out) {
  *out = nullptr;
  if (v->description == nullptr) return kSHErrNoTime;
  const HostImageDescription& d = **v->description;
  unsigned char text[32] = {0};
  size_t length = d.name[0] > 31 ? 31 : d.name[0];
  std::memcpy(text, d.name + 1, length);
  if (length == 0) {
    HostCodecInfo info{};
    if (HostGetCodecInfo(&info, d.cType, 0) == kErrNone) {
      length = info.typeName[0] > 31 ? 31 : info.typeName[0];
      std::memcpy(text, info.typeName + 1, length);
    }
  }
  if (length == 0) {
    for (int s = 24; s >= 0; s -= 8) text[length++] = uint8_t(d.cType >> s);
  }
  *out = HostPNStringCreateWithBytes(nullptr, text, PNIndex(length), HostSystemTextEncoding(), false);
  return *out ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
}

}  // namespace

// Takes the next frame to decode out of the ready queue and drops the ones before it, pulling more
// from the base when the choice has to look further. The caller owns the result and must decode,
// batch or drop it. With no choice, null is returned and the ready frames stay queued.
SHVideoFrame* SHVideo_Choose(SHVideo* v) {
  SHVideoFrame* cursor = nullptr;
  uint32_t index = 0;
  auto at = [&](uint32_t i, SHVideoFrameView* view) {
    // Index 0 starts over, because after a flush the choice looks at frame 0 twice.
    if (i == 0) {
      cursor = v->ready.head;
      index = 0;
    } else if (cursor && i == index + 1) {
      cursor = cursor->next;
      index = i;
    } else {
      cursor = v->ready.head;
      for (index = 0; cursor && index < i; ++index) cursor = cursor->next;
    }
    if (cursor == nullptr) {
      if (SHVideo_PullReady(v) != kErrNone) return false;
      // A successful pull is taken to have put one frame at the tail, which is then the i-th.
      cursor = v->ready.tail;
      index = i;
    }
    *view = SHVideoFrameView{cursor->dueTime, SHVideo_HasData(cursor), SHVideo_IsLost(cursor), SHVideo_IsKey(cursor)};
    return true;
  };
  const SHVideoChoice c = SHVideo_ChooseFrame(v->noKeyWait, v->twoSeconds, &v->keyWait, at);
  if (!c.chosen) return nullptr;
  // An index of 2 drops frames 0 and 1, and the third is returned below.
  for (uint32_t i = 0; i < c.index; ++i) SHVideo_Drop(v, SHVideoQ_PopFront(&v->ready));
  return SHVideoQ_PopFront(&v->ready);
}

ComponentResult SHVideo_HandlerIdle(SHVideo* v, const int64_t* time, uint32_t flags, uint32_t* out) {
  if (time == nullptr || out == nullptr) return kErrParam;
  *out = 0;
  // The stored request is turned into a flag for this call and cleared, so it counts once.
  if (v->needsRedraw) {
    flags |= kSHIdleRedraw;
    v->needsRedraw = false;
  }
  LMSDataRateMeter_Tick(&v->meter);
  WriteLogLine(v);
  if (!v->started) return 0;
  v->quiet = (flags & kSHIdleQuiet) != 0;

  // The start is compared with the unconverted time. A later segment ends the call here, before
  // any gap, drawing or blanking is considered.
  if (SHVideoFrame* first = SHVideo_FirstReady(v, false, nullptr))
    if (first->sample->timing && first->sample->timing->start > *time) return PrepareSegment(v);

  const int64_t now =
      SHUtil_Convert(v->playMode == kSHPlayPreroll ? v->prerollTime : *time, v->presentationScale, v->streamScale);
  UpdateGap(v, now);

  const bool applies = v->synchronousDrawing && !SHVideo_SessionPath(v);
  if (applies) {
    const bool wanted = (flags & kSHIdleOffscreenTime) || v->optionBit12 || v->quiet || v->handOff;
    if (wanted != v->synchronousMode) {
      v->synchronousMode = wanted;
      // Flushed only on entering synchronous mode, so that no frames queued ahead are left over
      // from the other way of decoding.
      if (wanted) SHVideo_FlushDecompressor(v);
    }
  }

  const bool query = (flags & kSHIdleQueryOnly) != 0;
  LMSErr err = kErrNone;
  // A query reports whether a frame is due and leaves drawing and decoding to a later call.
  if (query) {
    if (!v->gap) {
      const SHVideoFrame* f = SHVideo_FirstReady(v, true, nullptr);
      *out = (f && f->dueTime <= now) ? kSHIdleResultOverdue : 0;
    }
  } else {
    bool drawNow = v->synchronousMode || v->playMode == kSHPlayPreroll ||
                   ((v->decodeOnlyBatch || v->asynchronousRefused) && v->rate != 0);
    if (!applies) drawNow = false;
    const bool late = Late(v, now);
    if (v->keepFrameData && *time != v->lastDrawIdleTime) v->needsRedisplay = true;
    // Lateness, a pending redisplay or a redraw request turns decoding ahead into one synchronous
    // draw; the first two count only while the rate is not 0.
    if (applies && !drawNow && ((((v->needsRedisplay || late) && v->rate != 0)) || (flags & kSHIdleRedraw))) {
      SHVideo_FlushDecompressor(v);
      drawNow = true;
    }
    if (!v->gap) {
      if (drawNow) {
        err = SynchronousDraw(v, now, flags, out);
      } else if (v->rate != 0) {
        err = DecodeAhead(v, now);
      }
    }
  }
  SHVideo_RecycleDone(v);

  bool blank = true;
  // During a gap not yet blanked, a query reports work due and leaves the blanking itself to a
  // later call.
  if (query) {
    if (!v->gap) {
      blank = false;
    } else if (!v->erased) {
      *out |= kSHIdleResultOverdue;
      blank = false;
    }
  }
  if (blank && v->gap && (!v->erased || (flags & kSHIdleRedraw))) {
    // With blanking ruled out, the call still reports a draw and marks the area erased, though
    // nothing is painted, so the gap is not reported again at each idle.
    if (flags & kSHIdleNoBlanking) {
      *out |= kSHIdleResultDrew;
      v->erased = true;
    } else if (!SHVideo_SessionPath(v) && v->port) {
      Blank(v);
      *out |= kSHIdleResultDrew;
      v->erased = true;
    }
  }
  // Both codes mean there is nothing more to do at present, which is a normal end for an idle
  // call.
  if (err == kSHErrNoTime || err == kErrCodecCantQueue) err = kErrNone;
  if (*out & kSHIdleResultDrew) v->lastDrawIdleTime = *time;
  return err;
}

ComponentResult SHVideo_GetInfo(SHVideo* v, uint32_t key, void* value) {
  switch (key) {
    case kSHInfoNoKeyWait:
      if (value == nullptr) return kErrParam;
      *static_cast<uint8_t*>(value) = v->noKeyWait ? 1 : 0;
      return 0;
    case kSHInfoFrameRate:
    case kSHInfoExpectedFrameRate: {
      if (value == nullptr) return kErrParam;
      const Fixed rate = Rate(v, key == kSHInfoExpectedFrameRate);
      std::memcpy(value, &rate, sizeof rate);
      return 0;
    }
    case kSHInfoImageDimensions: {
      if (value == nullptr) return kErrParam;
      // The size comes from the image description, so before one exists the decompressor is set up
      // from the first ready frame; a failure shows as a description still missing.
      if (v->description == nullptr)
        if (SHVideoFrame* f = SHVideo_FirstReady(v, true, nullptr)) SHVideo_SetUpDecompressor(v, f);
      if (v->description == nullptr) return kSHErrNothingQueued;
      // The 16 bits are taken as unsigned before the shift, so a width of 640 becomes 0x02800000
      // and the top bit is not spread as a sign.
      const Fixed dims[2] = {Fixed(uint32_t(uint16_t((**v->description).width)) << 16),
                             Fixed(uint32_t(uint16_t((**v->description).height)) << 16)};
      std::memcpy(value, dims, sizeof dims);
      return 0;
    }
    case kSHInfoSampleDescription: {
      if (value == nullptr) return kErrParam;
      if (v->description == nullptr) return kSHErrNothingQueued;
      // The caller receives its own clone and has to dispose of it; the handler's description
      // stays with the handler.
      Handle copy = nullptr;
      if (LMSErr err = CloneHandle(reinterpret_cast<Handle>(v->description), &copy)) return err;
      *static_cast<Handle*>(value) = copy;
      return 0;
    }
    case kSHInfoStatistics:
      return Statistics(v, static_cast<const LMSStatRequest*>(value));
    case kSHInfoVideoCounters: {
      if (value == nullptr) return kErrParam;
      SHVideoCounters c{};
      c.framesDisplayed = v->framesDisplayed;
      c.framesSkipped = v->framesSkipped;
      c.decoding = v->decoding.count;
      c.ready = v->ready.count;
      c.batch = v->batch.count;
      c.gap = v->gap;
      c.erased = v->erased;
      c.synchronous = v->synchronousMode;
      c.asynchronousRefused = v->asynchronousRefused;
      c.waitingForKey = v->keyWait.waiting;
      c.sessionPath = SHVideo_SessionPath(v);
      c.displayedEnd = v->displayedEnd;
      c.latenessThreshold = v->latenessThreshold;
      c.effectiveMode = v->effectiveMode;
      std::memcpy(value, &c, sizeof c);
      return 0;
    }
    default:
      return StreamHandlerGetInfo(Base(v), key, value);
  }
}

ComponentResult SHVideo_GetPropertyInfo(SHVideo* v, FourCC propClass, FourCC id, uint32_t* type, uint32_t* size,
                                        uint32_t* flags) {
  const PropertyRow* row = FindProperty(propClass, id);
  if (row == nullptr)
    return CallComponentSelector(Base(v), kComponentGetPropertyInfoSelect, propClass, id, type, size, flags);
  if (type) *type = row->type;
  if (size) *size = row->size;
  if (flags) *flags = row->flags;
  return 0;
}

ComponentResult SHVideo_GetProperty(SHVideo* v, FourCC propClass, FourCC id, uint32_t bufferSize, void* buffer,
                                    uint32_t* actualSize) {
  uint32_t size = 0, flags = 0;
  // Size and flags of unlisted properties come from the base, so the checks below cover those too.
  if (ComponentResult err = SHVideo_GetPropertyInfo(v, propClass, id, nullptr, &size, &flags)) return err;
  if (bufferSize < size) return kErrPropertyBufferTooSmall;
  if (!(flags & kPropertyReadable) || buffer == nullptr) return kErrParam;
  LMSErr err = kErrNone;
  if (propClass == FCC("imag") && id == FCC("deep")) {
    if (v->description == nullptr) return kSHErrNoTime;
    const int32_t depth = (**v->description).depth;
    std::memcpy(buffer, &depth, sizeof depth);
  } else if (propClass == FCC("strm") && id == FCC("ddcb")) {
    std::memcpy(buffer, &v->drawComplete, sizeof v->drawComplete);
  } else if (id == FCC("frmt")) {
    PNStringRef s = nullptr;
    err = FormatString(v, &s);
    if (!err) std::memcpy(buffer, &s, sizeof s);
  } else if (propClass == FCC("pnfo") && id == FCC("list")) {
    PropertyInfoEntry entries[std::size(kVideoProperties)];
    for (size_t i = 0; i < std::size(kVideoProperties); ++i)
      entries[i] = {kVideoProperties[i].propClass, kVideoProperties[i].id, kVideoProperties[i].type,
                    kVideoProperties[i].size, kVideoProperties[i].flags};
    PNDataRef list = nullptr;
    err = MergePropertyInfoList(Base(v), entries, uint32_t(std::size(entries)), &list);
    if (!err) std::memcpy(buffer, &list, sizeof list);
  } else {
    return CallComponentSelector(Base(v), kComponentGetPropertySelect, propClass, id, bufferSize, buffer, actualSize);
  }
  if (!err && actualSize) *actualSize = size;
  return err;
}

ComponentResult SHVideo_SetProperty(SHVideo* v, FourCC propClass, FourCC id, uint32_t size, const void* value) {
  if (value == nullptr) return kErrParam;
  const PropertyRow* row = FindProperty(propClass, id);
  if (row == nullptr) return CallComponentSelector(Base(v), kComponentSetPropertySelect, propClass, id, size, value);
  if (size < row->size) return kErrPropertyBufferTooSmall;
  if (!(row->flags & kPropertySettable)) return kErrPropertyNotSettable;
  std::memcpy(&v->drawComplete, value, sizeof v->drawComplete);
  return 0;
}

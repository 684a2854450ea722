/*
 * Keeps incoming media samples in one queue for each edit segment and gives them to a target
 * component when they fall due. SH_QueueSample checks a sample and wraps it in a queued record.
 * SH_Idle then prunes, prerolls or presents from the queues, while SH_NextSample lets a caller
 * pull samples instead. Every route ends in DisposeQueued, which releases the data and drops the
 * use of a shared description copy. The SHBase record holds all the state, and calls reach the
 * routines through the selector table at the end. Time info must be set before samples are queued,
 * because due times are computed on arrival.
 */
#include "rtp/handlers/base_handler.h"

#include <cstddef>
#include <cstring>

#include "core/memory.h"
#include "core/string_utils.h"
#include "rtp/handlers/base_handler_record.h"
#include "rtp/handlers/handler_util.h"

namespace {

// Stream records a handler keeps: one per edit segment in practice.
constexpr uint32_t kMaxStreamRecords = 256;
// NewBuffer's header in front of the caller's bytes: a link while the
// buffer waits on the recycled queue, and the alignment of any record.
constexpr size_t kBufferHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

// ---------------------------------------------------------------------------
// Hooks (on the target only)
// ---------------------------------------------------------------------------
ComponentResult DrawSample(SHBase* b, SHSample* s, void* buffer, uint32_t flags);
void RecycleNow(SHQueuedSample* q, int32_t code);

// An error from the target still counts as an answer. What does not count is a target that lacks
// the hook, and then the base handler has to do the work itself.
bool HookAnswered(ComponentResult r) { return r != kComponentSelectorNotImplemented; }

// ---------------------------------------------------------------------------
// Description copies
// ---------------------------------------------------------------------------
SHDescriptionCopy* FindCopy(const SHBase* b, uint32_t id) {
  // The list holds at most one copy per id, because UseCopy searches here before it adds one. The
  // first match is therefore the only match.
  for (SHDescriptionCopy* c = b->descriptions; c; c = c->next)
    if (c->id == id) return c;
  return nullptr;
}

LMSErr UseCopy(SHBase* b, const SampleDescriptionView* view, SHDescriptionCopy** out) {
  *out = nullptr;
  // Copies are shared by id alone. A view with a known id gets the stored copy even if its
  // description differs, so a changed description needs a new id.
  if (SHDescriptionCopy* c = FindCopy(b, view->id)) {
    ++c->uses;
    *out = c;
    return kErrNone;
  }
  LMSErr err = 0;
  // The cleared allocation leaves the handle null. A view without a description therefore yields a
  // valid copy with a null handle, which FreeCopy checks for.
  auto* c = reinterpret_cast<SHDescriptionCopy*>(LMSNewPtr(sizeof(SHDescriptionCopy), kLMSAllocClear, &err));
  if (c == nullptr) return kErrMemFull;
  if (view->description) {
    err = CloneHandle(view->description, &c->handle);
    if (err != kErrNone) {
      // The copy is not linked into the list yet, so freeing its memory is enough to undo the
      // work.
      LMSDisposePtr(reinterpret_cast<Ptr>(c));
      return err;
    }
  }
  c->id = view->id;
  c->uses = 1;
  c->next = b->descriptions;
  b->descriptions = c;
  *out = c;
  return kErrNone;
}

// Unlinks and frees without looking at the use count. Callers must make sure that no sample still
// refers to the copy, since queued samples hold its handle.
void FreeCopy(SHBase* b, SHDescriptionCopy* c) {
  // Walking the address of each link lets the first entry be removed in the same way as a later
  // one.
  for (SHDescriptionCopy** p = &b->descriptions; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  if (c->handle) HostFreeHandle(c->handle);
  LMSDisposePtr(reinterpret_cast<Ptr>(c));
}

// One use less; a copy no sample uses goes unless it is the last queued or
// the last notified one (their ids are still asked for).
void DropCopy(SHBase* b, SHDescriptionCopy* c) {
  // The pointer is null for a sample that was handed off, because Offer drops the use early and
  // clears it.
  if (c == nullptr) return;
  if (c->uses > 0) --c->uses;
  if (c->uses > 0) return;
  // A copy kept here with zero uses is freed later, when SH_QueueSample or NoteDescriptionChange
  // moves on to another id, or at close.
  if (b->haveLastQueued && c->id == b->lastQueuedDescription) return;
  if (b->haveLastNotified && c->id == b->lastNotifiedDescription) return;
  FreeCopy(b, c);
}

// ---------------------------------------------------------------------------
// Queued samples
// ---------------------------------------------------------------------------
SHQueuedSample* FromSample(SHSample* s) {
  // The SHSample is embedded in its queued record, so subtracting the member offset gives the
  // record back. This holds just for samples that live inside an SHQueuedSample; any other pointer
  // would give a wrong address.
  return reinterpret_cast<SHQueuedSample*>(reinterpret_cast<char*>(s) - offsetof(SHQueuedSample, sample));
}

bool HasData(const SHSample& s) { return s.size != 0 && s.data != nullptr; }

// Clearing the routine after the call makes a second release of the same sample do nothing.
// SH_QueueSample also clears it by hand when the data has to stay with the caller.
void ReleaseData(SHSample& s, int32_t code) {
  if (s.release) s.release(s.releaseRefcon, code);
  s.release = nullptr;
}

// Callers hold a pointer just past the header, so the pool block starts kBufferHeader bytes
// earlier. Passing the caller's pointer straight to the pool would free the wrong address.
void FreeBufferBlock(void* buffer) {
  if (buffer) LMSMemPoolFree(static_cast<char*>(buffer) - kBufferHeader, 0);
}

// Gives a sample back: its buffer, its data (with the code), its record.
void DisposeQueued(SHBase* b, SHQueuedSample* q, int32_t code) {
  FreeBufferBlock(q->buffer);
  q->buffer = nullptr;
  ReleaseData(q->sample, code);
  // The owner is null once a sample was handed off. Its description use has already been dropped,
  // and the receiver may return it after the handler has closed.
  if (b) DropCopy(b, q->descriptionCopy);
  LMSMemPoolFree(q, 0);
}

// Needs no handler argument, because the record remembers its owner. That lets the hand-off
// routine and DrawSample return a sample from the sample pointer alone.
void RecycleNow(SHQueuedSample* q, int32_t code) { DisposeQueued(q->owner, q, code); }

// The routine a hand-off receiver calls to give the sample back.
void RecycleHandedOff(int32_t code, uintptr_t, void* sample) {
  if (sample) RecycleNow(FromSample(static_cast<SHSample*>(sample)), code);
}

// Updates the stream count and the handler's totals together. Code that removes a sample must undo
// all three, or the limits in SH_QueueSample will drift.
void Append(SHBase* b, SHStreamRecord* s, SHQueuedSample* q) {
  q->next = nullptr;
  if (s->tail) {
    s->tail->next = q;
  } else {
    s->head = q;
  }
  s->tail = q;
  ++s->count;
  ++b->queued;
  b->queuedBytes += q->sample.size;
}

// Unlinks the oldest sample and passes ownership to the caller, who must present, dispose or
// recycle it. Returns null on an empty stream.
SHQueuedSample* TakeHead(SHBase* b, SHStreamRecord* s) {
  SHQueuedSample* q = s->head;
  if (q == nullptr) return nullptr;
  s->head = q->next;
  if (s->head == nullptr) s->tail = nullptr;
  // The same link field later chains the record on the recycled list, so it must not keep pointing
  // into the stream.
  q->next = nullptr;
  --s->count;
  if (b->queued > 0) --b->queued;
  b->queuedBytes -= q->sample.size;
  return q;
}

// Counts the sample as skipped and releases its data with code 0. On an empty stream it does
// nothing.
void SkipHead(SHBase* b, SHStreamRecord* s) {
  if (SHQueuedSample* q = TakeHead(b, s)) {
    ++b->skipped;
    DisposeQueued(b, q, 0);
  }
}

void DisposeStream(SHBase* b, SHStreamRecord* s) {
  while (s->head) SkipHead(b, s);
  LMSDisposePtr(reinterpret_cast<Ptr>(s));
}

void DisposeAllStreams(SHBase* b) {
  while (SHStreamRecord* s = b->streams) {
    // The list moves on before the record is freed, since the next link cannot be read afterwards.
    b->streams = s->next;
    DisposeStream(b, s);
  }
  b->streamsTail = nullptr;
  b->queued = 0;
  b->queuedBytes = 0;
}

// Two lists wait here: whole samples, chained through their next field, and loose buffers, chained
// through their headers. Both are emptied before the pending flag is cleared.
void DisposeRecycled(SHBase* b) {
  while (SHQueuedSample* q = b->recycledSamples) {
    b->recycledSamples = q->next;
    DisposeQueued(b, q, 0);
  }
  while (void* buffer = b->recycledBuffers) {
    void* next = nullptr;
    // The link sits in the header in front of the caller's bytes, where SH_RecycleSample stored
    // it. It has to be read before the block is freed.
    std::memcpy(&next, static_cast<char*>(buffer) - kBufferHeader, sizeof next);
    b->recycledBuffers = next;
    FreeBufferBlock(buffer);
  }
  b->recyclePending = false;
}

// Finds the record by timing id, or adds one at the end. The first timing seen for an id stays in
// force, as a later one with the same id is not copied. Null means either that the record limit is
// reached or that memory ran out, and the caller drops the sample in both cases.
SHStreamRecord* FindOrMakeStream(SHBase* b, const SampleTiming* timing) {
  uint32_t n = 0;
  for (SHStreamRecord* s = b->streams; s; s = s->next, ++n)
    if (s->timing.id == timing->id) return s;
  if (n >= kMaxStreamRecords) return nullptr;
  LMSErr err = 0;
  auto* s = reinterpret_cast<SHStreamRecord*>(LMSNewPtr(sizeof(SHStreamRecord), kLMSAllocClear, &err));
  if (s == nullptr) return nullptr;
  s->timing = *timing;
  // Start and end are converted once, from presentation to stream scale, so Schedule can compare
  // them directly with its converted time.
  s->start = SHUtil_Convert(timing->start, b->presentationScale, b->streamScale);
  s->end = SHUtil_Convert(timing->end, b->presentationScale, b->streamScale);
  if (b->streamsTail) {
    b->streamsTail->next = s;
  } else {
    b->streams = s;
  }
  b->streamsTail = s;
  return s;
}

void RemoveStream(SHBase* b, SHStreamRecord* s) {
  SHStreamRecord* prev = nullptr;
  for (SHStreamRecord* p = b->streams; p; prev = p, p = p->next) {
    if (p != s) continue;
    (prev ? prev->next : b->streams) = s->next;
    // When the last record goes, the tail must step back to its predecessor, or to null for an
    // emptied list. Otherwise the next new stream would be linked to freed memory.
    if (b->streamsTail == s) b->streamsTail = prev;
    break;
  }
  DisposeStream(b, s);
}

// ---------------------------------------------------------------------------
// Presenting
// ---------------------------------------------------------------------------
bool Scheduling(const SHBase* b) { return (b->options & kSHOptionScheduling) != 0; }
bool KeyDependent(const SHBase* b) { return (b->options & kSHOptionKeyDependent) != 0; }
bool PassEmpty(const SHBase* b) { return (b->options & kSHOptionPassEmpty) != 0; }

// Marks the first shown sample of a new description and tells the client about it. The flag is set
// in every mode, but the client is called just when scheduling is on. It must run before the
// sample is drawn, because drawing may give the record back.
void NoteDescriptionChange(SHBase* b, SHQueuedSample* q) {
  const uint32_t id = q->description.id;
  if (b->haveLastNotified && id == b->lastNotifiedDescription) return;
  const uint32_t previous = b->lastNotifiedDescription;
  const bool hadPrevious = b->haveLastNotified;
  // The new id is stored before the client is called, and before the previous copy is tested for
  // removal. While the old id was still the last notified one, DropCopy would have kept that copy.
  b->lastNotifiedDescription = id;
  b->haveLastNotified = true;
  q->sample.flags |= kSampleDescriptionChanged;
  if (b->notify && Scheduling(b)) b->notify(kSHNotifyDescriptionChanged, uintptr_t(q->description.description),
                                            b->notifyRefcon);
  // The copy notified before may have no other user left.
  if (hadPrevious && previous != id)
    if (SHDescriptionCopy* c = FindCopy(b, previous);
        c && c->uses == 0 && !(b->haveLastQueued && c->id == b->lastQueuedDescription))
      FreeCopy(b, c);
}

// The present and hand-off procedures. false: do not draw; *handedOff when
// the hand-off receiver took the sample (it gives it back itself).
bool Offer(SHBase* b, SHQueuedSample* q, bool* handedOff) {
  *handedOff = false;
  // Without a present procedure the answer stays true and the sample is drawn. With a hand-off
  // procedure the answer becomes false whatever the present procedure said, since both are called
  // when both are set.
  bool answer = true;
  SHSample& s = q->sample;
  if (b->present)
    answer = b->present(s.data, s.size, &s.mediaTime, q->description.id, q->description.description, s.flags,
                        b->presentRefcon);
  if (b->handOff) {
    // The receiver gets a routine together with the sample pointer as its context. Calling it
    // leads through RecycleHandedOff to DisposeQueued.
    q->recycle = SHRecycleRecord{&RecycleHandedOff, &q->sample};
    const SHHandOffRecord record{0,      b->mediaType, q->description.id, q->description.description, s.data,
                                 s.size, &q->recycle,  0,                 b->handOffRefcon};
    // From here the sample belongs to the receiver, and so it does not
    // depend on this handler any more.
    DropCopy(b, q->descriptionCopy);
    q->descriptionCopy = nullptr;
    q->owner = nullptr;
    // The receiver may give the sample back during this call, which frees the record. The owner
    // and copy fields are therefore cleared first, and q must not be touched afterwards.
    b->handOff(&record, b->handOffRefcon);
    answer = false;
    *handedOff = true;
  }
  return answer;
}

// Presents (or decodes without showing) a sample taken off its queue.
void Present(SHBase* b, SHQueuedSample* q, bool show) {
  // Ownership leaves here by one of three ways: the target takes the sample through DrawSample,
  // the hand-off receiver has it already, or it is disposed of. Nothing after those points may
  // read the record.
  bool handedOff = false;
  const bool answer = Offer(b, q, &handedOff);
  if (answer && HasData(q->sample)) {
    if (show) {
      NoteDescriptionChange(b, q);
      ++b->presented;
      LMSDataRateMeter_AddCounts(&b->meter, 1, 1);
    } else {
      // A sample that is decoded but not shown counts as skipped, so the presented count and the
      // rate meter cover shown samples alone.
      ++b->skipped;
    }
    DrawSample(b, &q->sample, q->buffer, show ? kSHDrawShow : kSHDrawDecodeOnly);
    return;
  }
  if (!handedOff) DisposeQueued(b, q, 0);
  ++b->skipped;
}

ComponentResult DrawSample(SHBase* b, SHSample* s, void* buffer, uint32_t flags) {
  const ComponentInstance target = SHTarget(b);
  ComponentResult r = kComponentSelectorNotImplemented;
  // A target that implements the hook takes over the sample even if it returns an error. It then
  // has to give the sample back itself, normally through SH_RecycleSample.
  if (target) r = CallComponentSelector(target, kSHDrawSampleSelect, s, buffer, flags);
  // Nobody took the sample: give it back here.
  if (!HookAnswered(r) && s) RecycleNow(FromSample(s), 0);
  return r;
}

// Removes every sample before the last one earlier than the limit (the
// last such key sample when key-dependent, else the head).
void Prune(SHBase* b, SHStreamRecord* s, int64_t limit) {
  uint32_t keep = 0;
  uint32_t index = 0;
  bool found = false;
  // For media times 0, 10, 20 and 30 with a limit of 25, the loop stops at 30 with keep at 2, so 0
  // and 10 go and 20 becomes the head. If the handler is key-dependent and just 0 and 10 are keys,
  // keep is 1 and only 0 goes, since 20 needs the key at 10 to decode.
  for (SHQueuedSample* q = s->head; q && q->sample.mediaTime < limit; q = q->next, ++index) {
    if (!KeyDependent(b) || (q->sample.flags & kSampleKey)) {
      keep = index;
      found = true;
    }
  }
  // Without a sample to start from before the limit, the queue is left as it is.
  if (!found) return;
  for (uint32_t i = 0; i < keep; ++i) SkipHead(b, s);
}

// Moves the preroll on by at most one sample per idle call. Decoding without showing builds up the
// decoder state that later samples depend on.
void PrerollStep(SHBase* b, SHStreamRecord* s) {
  int64_t limit = 0;
  SHUtil_TimeBaseToMediaTime(&b->prerollTime, &s->timing, b->presentationScale, b->streamScale, &limit);
  Prune(b, s, limit);
  // Two samples are needed, because the due time of the second one tells whether the first is
  // still current at the preroll time.
  if (s->prerollDone || s->count < 2) return;
  // Take a key-dependent stream with its only key at 0, due times 0, 10 and 20, and a preroll time
  // of 15. The first call decodes 0, as 10 is not past 15. The second finds 20 past 15, leaves 10
  // queued for playback and marks the preroll done.
  if (s->head->next->dueTime > b->prerollTime) {
    s->prerollDone = true;
    return;
  }
  Present(b, TakeHead(b, s), false);
}

uint32_t PresentStep(SHBase* b, SHStreamRecord* s, int64_t t, uint32_t f) {
  // A quiet call suppresses redrawing, and further down it also turns showing into decoding only.
  const bool needsRedraw = (f & kSHIdleRedraw) && !(f & kSHIdleQuiet);
  bool drew = false;
  if (!Scheduling(b)) return 0;
  if (b->started && s->head) {
    int64_t now = 0;
    // With the offscreen flag the caller's time is used, otherwise the time base is read now. Both
    // are mapped to media time through this stream's own timing.
    if (f & kSHIdleOffscreenTime) {
      SHUtil_TimeBaseToMediaTime(&t, &s->timing, b->presentationScale, b->streamScale, &now);
    } else {
      SHUtil_GetCurrentMediaTime(b->timeBase, b->streamScale, b->presentationScale, &s->timing, &now);
    }
    if (b->options & kSHOptionApplyOffset) now = SHUtil_AddTimes(now, b->timeOffset);
    // The planner pulls items through this cursor, which only reads the queue. Samples are removed
    // afterwards, according to the finished plan.
    SHQueuedSample* cursor = s->head;
    const SHPresentPlan plan = SHSchedule_PlanPresent(b->tolerances, KeyDependent(b), [&](SHScheduleItem* item) {
      // The first value is the lateness: a current time of 120 against a sample time of 100 gives
      // 20, and a sample still to come gives a negative value.
      if (cursor == nullptr) return false;
      *item = SHScheduleItem{SHUtil_SubtractTimes(now, cursor->sample.mediaTime),
                             (cursor->sample.flags & kSampleKey) != 0};
      cursor = cursor->next;
      return true;
    });
    if (!plan.hold) {
      // The order matters: skipped samples lie at the front, then those to decode, then the one to
      // show. The plan must not cover more samples than the queue supplied, because Present reads
      // the sample without a null check.
      for (uint32_t i = 0; i < plan.skip; ++i) SkipHead(b, s);
      for (uint32_t i = 0; i < plan.decodeOnly; ++i) Present(b, TakeHead(b, s), false);
      Present(b, TakeHead(b, s), (f & kSHIdleQuiet) == 0);
      drew = true;
    }
  }
  // Nothing new was drawn but a redraw is wanted, so the target is asked to repeat its last image.
  // The null sample means there is nothing to give back, which is why this call does not go
  // through DrawSample.
  if (needsRedraw && !drew && b->started && SHTarget(b))
    CallComponentSelector(SHTarget(b), kSHDrawSampleSelect, static_cast<SHSample*>(nullptr),
                          static_cast<void*>(nullptr), kSHDrawRedrawLast);
  return ((needsRedraw || drew) && b->reportDrawing) ? kSHIdleResultDrew : 0;
}

// Answers whether a sample is overdue without changing any queue. If several segments contain the
// time, the last one in the list decides.
uint32_t Query(SHBase* b, int64_t t) {
  if (!b->reportDrawing) return 0;
  SHStreamRecord* found = nullptr;
  for (SHStreamRecord* s = b->streams; s; s = s->next)
    if (s->start < t && t < s->end) found = s;
  return (found && found->head && found->head->dueTime < t) ? kSHIdleResultOverdue : 0;
}

ComponentResult Schedule(SHBase* b, int64_t t, uint32_t f, uint32_t* out) {
  *out = 0;
  SHStreamRecord* next = nullptr;
  for (SHStreamRecord* s = b->streams; s; s = next) {
    // The next record is read first, because RemoveStream frees the current one.
    next = s->next;
    // With a start of 100 and an end of 200, a time of 100 just prunes, 101 to 200 present or
    // preroll, and 201 removes the stream with whatever is still queued in it.
    if (t > s->end) {
      RemoveStream(b, s);
    } else if (t > s->start) {
      // Samples before the segment's media start are removed except for the one needed to begin
      // there, which Prune keeps.
      Prune(b, s, s->timing.mediaStart);
      if (b->playMode == kSHPlayPreroll) {
        PrerollStep(b, s);
      } else {
        *out |= PresentStep(b, s, t, f);
      }
    } else {
      Prune(b, s, s->timing.mediaStart);
    }
  }
  return 0;
}

// The stream record whose head is due first (the first on ties).
SHStreamRecord* EarliestHead(const SHBase* b) {
  SHStreamRecord* best = nullptr;
  for (SHStreamRecord* s = b->streams; s; s = s->next)
    if (s->head && (best == nullptr || s->head->dueTime < best->head->dueTime)) best = s;
  return best;
}

// ---------------------------------------------------------------------------
// QueueSample
// ---------------------------------------------------------------------------
// A sample dropped on arrival: its data goes back at once.
ComponentResult Drop(SampleRecord* r, int32_t code) {
  // Returning success tells the caller that the sample was dealt with. The release call is the
  // sign that its data is free again.
  if (r->release) r->release(r->releaseRefcon, code);
  return 0;
}

// While waiting for a key, a key sample ends the wait after removing the
// first lost chunk (after the head) within the key-loss window before it,
// and everything after that.
void EndKeyWait(SHBase* b, SHStreamRecord* s, int64_t keyTime) {
  s->waitingForKey = false;
  if (s->head == nullptr) return;
  // With a head at 0, a lost chunk at 10, a sample at 20, a key at 30 and a window of 25, the
  // limit is 5. The chunk at 10 lies after it, so 10 and 20 go and 0 stays. With a window of 15
  // the limit is 15, and nothing is removed.
  const int64_t from = SHUtil_SubtractTimes(keyTime, b->tolerances.keyLossWindow);
  SHQueuedSample* before = s->head;
  for (SHQueuedSample* q = s->head->next; q; before = q, q = q->next) {
    if (!(q->sample.flags & kSampleLostChunk) || q->sample.mediaTime <= from) continue;
    // The queue is cut before the lost chunk, and the rest is then freed one by one. TakeHead
    // works from the front, so the counts have to be kept right by hand here.
    before->next = nullptr;
    s->tail = before;
    while (q) {
      SHQueuedSample* n = q->next;
      --s->count;
      if (b->queued > 0) --b->queued;
      b->queuedBytes -= q->sample.size;
      ++b->skipped;
      DisposeQueued(b, q, 0);
      q = n;
    }
    return;
  }
}

ComponentResult SH_QueueSample(SHBase* b, SampleRecord* r, uint32_t* out) {
  if (out) *out = 0;
  if (r == nullptr) return kErrParam;
  const bool hasData = r->size != 0 && r->data != nullptr;
  // Data without a release routine is refused, because the handler would have no way to return it.
  if (hasData && r->release == nullptr) return kErrParam;
  if (r->description == nullptr || r->timing == nullptr) return kErrParam;
  // A media end of 0 means that no end is set. A sample exactly at the end is still accepted.
  if (r->timing->mediaEnd != 0 && r->time > r->timing->mediaEnd) return Drop(r, 0);
  SHStreamRecord* s = FindOrMakeStream(b, r->timing);
  if (s == nullptr) {
    ++b->skipped;
    return Drop(r, 0);
  }
  if (!PassEmpty(b)) {
    const bool key = (r->flags & kSampleKey) != 0;
    if (!KeyDependent(b)) {
      if (!hasData) return Drop(r, 0);
    } else {
      bool drop = false;
      // In a key-dependent stream with key 1, delta 2, an empty delta 3, delta 4 and key 5, the
      // empty one starts the wait and is queued as a marker. Delta 4 is then dropped, and key 5
      // ends the wait and may clear the lost part.
      if (s->waitingForKey) {
        if (key) {
          EndKeyWait(b, s, r->time);
        } else {
          drop = true;
        }
      }
      // An empty key sample does not start a wait. The drop decision was made above, so the sample
      // that begins the wait is itself still queued.
      if (!hasData && !key) s->waitingForKey = true;
      if (drop) return Drop(r, 0);
    }
  }
  if (b->filter && !b->filter(r->data, r->size, &r->time, r->description->id, r->description->description, r->flags,
                              b->filterRefcon))
    return 0;  // the filter owns the sample now
  // The byte test includes the new sample and the count test does not, so the queue can reach
  // exactly kSHMaxQueuedSamples.
  if (b->queued >= kSHMaxQueuedSamples || b->queuedBytes + r->size > kSHMaxQueuedBytes) {
    ++b->skipped;
    return Drop(r, 0);
  }
  auto* q = static_cast<SHQueuedSample*>(LMSMemPoolAlloc(sizeof(SHQueuedSample), kLMSPoolClear));
  if (q == nullptr) return kErrMemFull;
  // If this fails, the record holds neither a buffer nor the data yet, so just the record is
  // freed.
  if (LMSErr err = UseCopy(b, r->description, &q->descriptionCopy)) {
    LMSMemPoolFree(q, 0);
    return err;
  }
  q->owner = b;
  q->description = *r->description;
  // The sample refers to the handler's own copy, so it does not depend on the caller's description
  // after this call.
  q->description.description = q->descriptionCopy->handle;
  // The description pointer leads into this record and the timing pointer into the stream record,
  // so the stream must outlive its queued samples. DisposeStream keeps to that by emptying the
  // queue first.
  q->sample = SHSample{r->flags, r->size, r->data, r->time, &q->description, &s->timing, nullptr,
                       r->release, r->releaseRefcon, r->audioInfo};
  // The duration is copied into the record when bit 0 of the extra flags is set. Otherwise the
  // cleared allocation leaves the pointer null, meaning that no duration is known.
  if ((r->extraFlags & 1) && r->extra) {
    q->duration = *r->extra;
    q->sample.duration = &q->duration;
  }
  SHUtil_MediaToTimeBaseTime(&r->time, b->streamScale, &s->timing, b->presentationScale, &q->dueTime);
  // An empty sample is kept as a marker in the queue. The target is not told about it, and it
  // counts neither as received nor as the last queued description.
  if (!hasData && !PassEmpty(b)) {
    Append(b, s, q);
    return 0;
  }
  // Set before the arrival hook runs, so that the target can already see the change of
  // description.
  if (!b->haveLastQueued || q->description.id != b->lastQueuedDescription) q->sample.flags |= kSampleDescriptionChanged;
  ComponentResult arrived = 0;
  if (SHTarget(b)) arrived = CallComponentSelector(SHTarget(b), kSHSampleArrivedSelect, &q->sample, &q->buffer, 0);
  // On any other error the release routine is cleared, so disposal frees the record and the
  // target's buffer but leaves the data with the caller. For a sample after its end the data is
  // released and the caller sees success.
  if (arrived != 0 && HookAnswered(arrived)) {
    // The caller keeps the data unless the sample lies after its end.
    if (arrived != kSHSampleAfterEnd) q->sample.release = nullptr;
    DisposeQueued(b, q, kSHSampleAfterEnd);
    return arrived == kSHSampleAfterEnd ? 0 : arrived;
  }
  ++b->received;
  Append(b, s, q);
  // DropCopy spares the last queued description even with no uses. Once another id takes that
  // place, the spared copy has to be freed here, unless it is still the last notified one.
  const uint32_t previous = b->lastQueuedDescription;
  const bool hadPrevious = b->haveLastQueued;
  b->lastQueuedDescription = q->description.id;
  b->haveLastQueued = true;
  if (hadPrevious && previous != q->description.id)
    if (SHDescriptionCopy* c = FindCopy(b, previous);
        c && c->uses == 0 && !(b->haveLastNotified && c->id == b->lastNotifiedDescription))
      FreeCopy(b, c);
  return 0;
}

// ---------------------------------------------------------------------------
// Idle
// ---------------------------------------------------------------------------
ComponentResult SH_Idle(SHBase* b, const int64_t* time, uint32_t flags, uint32_t* outFlags) {
  if (outFlags == nullptr || time == nullptr) return kErrParam;
  *outFlags = 0;
  // Playback counts as started at the first idle call with a time base and a nonzero rate. A later
  // rate of 0 does not reset this here, so a paused handler can go on drawing.
  if (b->playMode == kSHPlayPlaying && b->timeBase && b->rate != 0) b->started = true;
  uint32_t f = flags;
  if (b->needsRedraw) f |= kSHIdleRedraw;
  if (b->offscreenActive) f |= kSHIdleOffscreenTime;
  ComponentResult result = 0;
  if (Scheduling(b)) {
    const int64_t t = SHUtil_Convert(*time, b->presentationScale, b->streamScale);
    if (f & kSHIdleQueryOnly) {
      *outFlags = Query(b, t);
    } else {
      result = Schedule(b, t, f, outFlags);
    }
  }
  LMSDataRateMeter_Tick(&b->meter);
  // The target gets its idle call whether or not scheduling is on. On success its flags are added
  // to the result, an error replaces the result, and a missing hook changes nothing.
  if (SHTarget(b)) {
    uint32_t word = 0;
    const ComponentResult r = CallComponentSelector(SHTarget(b), kSHHandlerIdleSelect, time, f, &word);
    if (r == 0) {
      *outFlags |= word;
    } else if (HookAnswered(r)) {
      result = r;
    }
  }
  if ((*outFlags & kSHIdleResultDrew) && !(flags & kSHIdleQuiet)) {
    // The redraw request is met only by a visible drawing. A quiet pass leaves it set for the next
    // call.
    b->needsRedraw = false;
    if (b->offscreenActive) result = SHVisual_Composite(b);
  }
  // Runs last, so samples that the target recycled with deferral during this idle call are freed
  // after it has returned.
  if (b->recyclePending) DisposeRecycled(b);
  return result;
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------
ComponentResult SH_NextSample(SHBase* b, SHSample** outSample, void** outBuffer, uint8_t defer, uint32_t* outWord) {
  // Hands the earliest due sample straight to the caller, without the planning done in the idle
  // path. On success the caller owns it and must return it through SH_RecycleSample.
  if (outSample == nullptr || outBuffer == nullptr) return kErrParam;
  *outBuffer = nullptr;
  *outSample = nullptr;
  for (;;) {
    SHStreamRecord* s = EarliestHead(b);
    if (s == nullptr) return -1;
    // Empty markers are useless to a caller, so they are skipped until a sample with data turns up
    // or the queues run dry.
    if (!PassEmpty(b) && !HasData(s->head->sample)) {
      SkipHead(b, s);
      continue;
    }
    SHQueuedSample* q = TakeHead(b, s);
    bool handedOff = false;
    if (!Offer(b, q, &handedOff)) {
      if (!handedOff) {
        // With deferral, a refused sample waits on the recycled list until the next idle call,
        // flush or close, and its release routine is not called from here.
        if (defer) {
          q->next = b->recycledSamples;
          b->recycledSamples = q;
          b->recyclePending = true;
        } else {
          DisposeQueued(b, q, 0);
        }
      }
      ++b->skipped;
      return kSHErrNoTime;
    }
    *outSample = &q->sample;
    *outBuffer = q->buffer;
    if (outWord) *outWord = 0;
    NoteDescriptionChange(b, q);
    ++b->presented;
    LMSDataRateMeter_AddCounts(&b->meter, 1, 1);
    return 0;
  }
}

ComponentResult SH_RecycleSample(SHBase* b, SHSample* sample, void* buffer, uint8_t deferred) {
  SHQueuedSample* q = sample ? FromSample(sample) : nullptr;
  // Clearing the pointer stops the sample's buffer from being freed twice, once with the record
  // and once on its own.
  if (q && q->buffer == buffer) buffer = nullptr;  // the sample's own buffer goes with it
  if (deferred) {
    if (q) {
      q->next = b->recycledSamples;
      b->recycledSamples = q;
    }
    if (buffer) {
      // The link goes into the header, so the buffer's contents stay untouched while it waits.
      std::memcpy(static_cast<char*>(buffer) - kBufferHeader, &b->recycledBuffers, sizeof(void*));
      b->recycledBuffers = buffer;
    }
    b->recyclePending = true;
    return 0;
  }
  if (q) DisposeQueued(b, q, 0);
  FreeBufferBlock(buffer);
  return 0;
}

// Tells how far the earliest queued sample lies ahead of the time base, in the caller's scale. A
// result of 300 means due in 300 units, and a negative one means late.
ComponentResult SH_GetLag(SHBase* b, int64_t* out, uint32_t scale) {
  if (out == nullptr) return kErrParam;
  if (b->timeBase == nullptr) return kSHErrNoTime;
  if (b->rate == 0) {
    *out = 0;
    return kSHErrNoTime;
  }
  SHStreamRecord* s = EarliestHead(b);
  if (s == nullptr) {
    *out = 0;
    return -1;
  }
  int64_t now = 0;
  SHUtil_GetTimeBaseTime(b->timeBase, scale, &now);
  *out = SHUtil_SubtractTimes(SHUtil_Convert(s->head->dueTime, b->streamScale, scale), now);
  return 0;
}

ComponentResult SH_SetOptions(SHBase* b, uint32_t value, uint32_t mask) {
  uint8_t eyes = 0;
  // The target is asked again at every call, so the visual flag follows the target that is set at
  // that moment.
  b->visual = SHTarget(b) &&
              CallComponentSelector(SHTarget(b), kSHHasMediaCharacteristicSelect, FCC("eyes"), &eyes) == 0 && eyes;
  // Only bits in the mask change. Options 0101 with mask 0011 and value 0010 keep 0100, take 0010
  // and give 0110.
  b->options = (b->options & ~mask) | (value & mask);
  return 0;
}

ComponentResult SH_NewBuffer(SHBase*, uint32_t size, void** out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  // The sum is formed in 64 bits. With a header of 16, a size of 0xFFFFFFF8 gives 0x100000008 and
  // is refused, where a 32-bit sum would wrap to 8 and allocate far too little.
  if (uint64_t(size) + kBufferHeader > UINT32_MAX) return kErrMemFull;
  auto* block = static_cast<char*>(LMSMemPoolAlloc(uint32_t(size + kBufferHeader), kLMSPoolClear));
  if (block == nullptr) return kErrMemFull;
  *out = block + kBufferHeader;
  return 0;
}

ComponentResult SH_DisposeBuffer(SHBase*, void* buffer) {
  if (buffer == nullptr) return kErrParam;
  FreeBufferBlock(buffer);
  return 0;
}

// ---------------------------------------------------------------------------
// The StreamHandler interface
// ---------------------------------------------------------------------------
ComponentResult SH_Open(SHBase*, ComponentInstance self) {
  void* storage = nullptr;
  if (ComponentResult err = OpenBaseRecord(self, sizeof(SHBase), &storage)) return err;
  auto* b = static_cast<SHBase*>(storage);
  b->h.target = 0;  // hooks go nowhere until a target is set
  b->mediaType = kStreamHandlerBaseSubtype;
  b->graphicsMode = kModeDitherCopy;
  b->opColor = HostRGBColor{0x8000, 0x8000, 0x8000};
  b->reportDrawing = true;
  return LMSDataRateMeter_Init(&b->meter, 0, 0, 0);
}

ComponentResult SH_Close(SHBase* b) {
  if (b == nullptr) return 0;
  // Samples go first, because disposing of them still reaches their description copies. What then
  // remains in the copy list are those kept as last queued or last notified.
  DisposeAllStreams(b);
  DisposeRecycled(b);
  while (b->descriptions) FreeCopy(b, b->descriptions);
  SHVisual_Dispose(b);
  LMSDataRateMeter_Dispose(&b->meter);
  // Must come last, since the steps before it still use the record.
  return CloseRecord(&b->h);
}

ComponentResult SH_Version(SHBase*) { return kSHBaseVersion; }

ComponentResult SH_Target(SHBase* b, ComponentInstance target) {
  b->h.target = target;
  ComponentDescription d{};
  // The media type follows the target's component subtype. Without a target, or if the lookup
  // fails, it returns to the base subtype.
  b->mediaType = (target && HostGetComponentDescription(target, &d) == kErrNone) ? d.componentSubType
                                                                                   : kStreamHandlerBaseSubtype;
  return 0;
}

// A null record removes the notification procedure.
ComponentResult SH_Initialize(SHBase* b, const SHNotificationRecord* note, uintptr_t) {
  b->notify = note ? note->proc : nullptr;
  b->notifyRefcon = note ? note->refcon : 0;
  return 0;
}
ComponentResult SH_SetNotificationProc(SHBase* b, const SHNotificationRecord* note) {
  return SH_Initialize(b, note, 0);
}
ComponentResult SH_GetNotificationProc(SHBase* b, SHNotificationRecord* note) {
  if (note == nullptr) return kErrParam;
  *note = SHNotificationRecord{b->notify, b->notifyRefcon};
  return 0;
}
ComponentResult SH_SetEnable(SHBase* b, uint8_t enable) {
  b->enabled = enable != 0;
  return 0;
}
ComponentResult SH_GetEnable(SHBase* b, uint8_t* enable) {
  if (enable == nullptr) return kErrParam;
  *enable = b->enabled ? 1 : 0;
  return 0;
}
// The answer is cleared although the call fails, so a caller that ignores the result code reads 0.
ComponentResult SH_HasCharacteristic(SHBase*, uint32_t, uint8_t* answer) {
  if (answer) *answer = 0;
  return kErrStreamUnsupported;
}
ComponentResult SH_HasMediaCharacteristic(SHBase*, uint32_t, uint8_t* answer) {
  if (answer) *answer = 0;
  return kErrStreamUnsupported;
}

// The meaning of the value depends on the key: it is a pointer for the filter and track flag keys,
// and a plain number for the time offset.
ComponentResult SH_SetInfo(SHBase* b, uint32_t key, uintptr_t value) {
  switch (key) {
    case kSHInfoFilter: {
      const auto* r = reinterpret_cast<const SHFilterRecord*>(value);
      if (r == nullptr) return kErrParam;
      if (r->kind == kSHFilterKindFilter) {
        b->filter = r->proc;
        b->filterRefcon = r->refcon;
      } else if (r->kind == kSHFilterKindPresent) {
        b->present = r->proc;
        b->presentRefcon = r->refcon;
      } else {
        return kErrStreamUnsupported;
      }
      return 0;
    }
    case kSHInfoTimeOffset:
      // The offset is taken as an unsigned 32-bit number, so 0xFFFFFFFF becomes 4294967295.
      // PresentStep adds it if the apply-offset option is set.
      b->timeOffset = int64_t(uint32_t(value));
      return 0;
    case kSHInfoTrackFlags:
      if (value == 0) return kErrParam;
      // Bit 0 of the byte pointed to decides whether idle calls report drawing and overdue
      // samples.
      b->reportDrawing = (*reinterpret_cast<const uint8_t*>(value) & 1) != 0;
      return 0;
    default:
      return kErrStreamUnsupported;
  }
}

ComponentResult SH_GetName(SHBase* b, unsigned char* name, uint32_t, int32_t* number) {
  const Component comp = HostComponentOfInstance(b->h.self);
  if (name) HostGetComponentString(comp, kSHStringList, 1, name);
  if (number) {
    // The second string holds a number as text, with its length in the first byte and the
    // characters after it. The zeroed array reads as an empty text if nothing is written to it.
    unsigned char text[256] = {0};
    HostGetComponentString(comp, kSHStringList, 2, text);
    bool valid = false;
    *number = ParseDecimal(reinterpret_cast<const char*>(text + 1), text[0], 0, &valid);
  }
  return 0;
}

ComponentResult SH_GetInfo(SHBase* b, uint32_t key, void* value) {
  if (value == nullptr) return kErrParam;
  switch (key) {
    case kSHInfoMediaType:
      // Copying bytes avoids any demand on the alignment of the caller's untyped pointer. The
      // caller must provide room for the size that belongs to the key.
      std::memcpy(value, &b->mediaType, 4);
      return 0;
    case kSHInfoQueueSize:
      std::memcpy(value, &b->queued, 4);
      return 0;
    case kSHInfoQueueDuration: {
      const uint32_t ms = SHBase_QueuedMilliseconds(b);
      std::memcpy(value, &ms, 4);
      return 0;
    }
    case kSHInfoFrameRate:
    case kSHInfoExpectedFrameRate: {
      const Fixed rate = SHBase_PresentedRate(b);
      std::memcpy(value, &rate, 4);
      return 0;
    }
    case kSHInfoSampleDescription: {
      SHStreamRecord* s = EarliestHead(b);
      if (s == nullptr) return kSHErrNothingQueued;
      // The description reported is that of the sample due next, not of the one queued or shown
      // last.
      return SHUtil_CopySampleDescription(&s->head->description, static_cast<Handle*>(value));
    }
    case kSHInfoName: {
      auto* r = static_cast<SHNameRecord*>(value);
      // The target is asked first, so a component that has its own name can answer. The base name
      // serves when there is no target.
      if (SHTarget(b))
        return CallComponentSelector(SHTarget(b), kSHGetNameSelect, r->name, r->argument, &r->number);
      return SH_GetName(b, r->name, r->argument, &r->number);
    }
    case kSHInfoChsd: {
      auto* r = static_cast<SHChsdRecord*>(value);
      if (r->ask) r->answer = r->type == b->mediaType ? 1 : 0;
      return 0;
    }
    case kSHInfoStatistics:
      return SHVisual_Statistics(b, value);
    case kSHInfoStatName:
      return SHVisual_StatisticName(b, static_cast<SHStatNameRecord*>(value));
    case kSHInfoCounters: {
      SHBaseCounters c{b->queued, b->queuedBytes, b->received, b->presented, b->skipped, 0, 0};
      // The two list lengths are counted on request, while the other figures are running totals.
      for (const SHDescriptionCopy* d = b->descriptions; d; d = d->next) ++c.descriptionCopies;
      for (const SHStreamRecord* s = b->streams; s; s = s->next) ++c.streamRecords;
      std::memcpy(value, &c, sizeof c);
      return 0;
    }
    default:
      return kErrStreamUnsupported;
  }
}

// The tolerances depend on the stream scale and are worked out again here. Streams and samples
// already queued keep times converted with the old scales, so a change of scale should come with
// empty queues.
ComponentResult SH_SetTimeInfo(SHBase* b, const SHTimeInfo* info) {
  if (info == nullptr) return kErrParam;
  b->timeBase = info->timeBase;
  b->presentationScale = info->presentationScale;
  b->streamScale = info->streamScale;
  b->tolerances = SHSchedule_Tolerances(info->streamScale);
  return 0;
}
ComponentResult SH_GetTimeInfo(SHBase* b, SHTimeInfo* info) {
  if (info == nullptr) return kErrParam;
  *info = SHTimeInfo{b->timeBase, b->presentationScale, b->streamScale};
  return 0;
}
ComponentResult SH_SetRate(SHBase* b, Fixed rate) {
  b->rate = rate;
  return 0;
}
ComponentResult SH_SetPlayMode(SHBase* b, uint32_t mode, const SHPlayModeRecord* record) {
  if (mode == kSHPlayPreroll) {
    if (record == nullptr) return kErrParam;
    // Converted with the scales in force now, so the time info has to be set before the preroll
    // mode.
    b->prerollTime = SHUtil_Convert(record->time, b->presentationScale, b->streamScale);
  }
  b->playMode = mode;
  return 0;
}
// Key waits and finished prerolls are stored in the stream records, so they start afresh too. The
// last queued and last notified descriptions survive, along with their copies.
ComponentResult SH_Flush(SHBase* b, uint32_t) {
  DisposeAllStreams(b);
  DisposeRecycled(b);
  LMSDataRateMeter_Reset(&b->meter);
  return 0;
}
ComponentResult SH_SetSampleHandOffProc(SHBase* b, const SHHandOffProcRecord* r) {
  if (r == nullptr) {
    // A null record removes the procedure and still returns kErrParam, so a caller that clears it
    // must expect that code.
    b->handOff = nullptr;
    b->handOffRefcon = 0;
    return kErrParam;
  }
  b->handOff = r->proc;
  b->handOffRefcon = r->refcon;
  return 0;
}
ComponentResult SH_GetSampleHandOffProc(SHBase* b, SHHandOffProcRecord* r) {
  if (r == nullptr) return kErrParam;
  r->proc = b->handOff;
  r->refcon = b->handOffRefcon;
  return 0;
}
// The media type selects the conversion, so the target should be set before descriptions are
// converted.
ComponentResult SH_DescriptionToNative(SHBase* b, Handle h) { return SHUtil_DescriptionToNative(b->mediaType, h); }
ComponentResult SH_DescriptionToBigEndian(SHBase* b, Handle h) {
  return SHUtil_DescriptionToBigEndian(b->mediaType, h);
}
ComponentResult SH_SetOptionFlags(SHBase* b, uint32_t value, uint32_t mask) {
  // These flags are separate from the options word in SH_SetOptions. The new value is stored
  // first, so the visual code reads the updated flags.
  b->optionFlags = (b->optionFlags & ~mask) | (value & mask);
  SHVisual_OptionFlagsChanged(b);
  return 0;
}
ComponentResult SH_GetOptionFlags(SHBase* b, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = b->optionFlags;
  return 0;
}

// Maps each selector to its routine; a new routine cannot be called through the dispatcher until
// it has a row here. The rows come from a lambda so that the table builder can call it in a
// constant expression, which an ordinary array parameter would not allow.
constexpr auto kSHRows = [] {
  return std::array{
      SelectorRow{kComponentSetPropertySelect, LMS_ROUTINE(SHVisual_SetProperty, 0xFFF0)},
      SelectorRow{kComponentGetPropertySelect, LMS_ROUTINE(SHVisual_GetProperty, 0x3FFF0)},
      SelectorRow{kComponentGetPropertyInfoSelect, LMS_ROUTINE(SHVisual_GetPropertyInfo, 0x3FFF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(SH_Target, 0x3F0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(SH_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(SH_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(SH_Open, 0x3F0)},
      SelectorRow{kSHInitializeSelect, LMS_ROUTINE(SH_Initialize, 0xFF0)},
      SelectorRow{kSHSetEnableSelect, LMS_ROUTINE(SH_SetEnable, 0x1F0)},
      SelectorRow{kSHGetEnableSelect, LMS_ROUTINE(SH_GetEnable, 0x3F0)},
      SelectorRow{kSHHasCharacteristicSelect, LMS_ROUTINE(SH_HasCharacteristic, 0xFF0)},
      SelectorRow{kSHSetInfoSelect, LMS_ROUTINE(SH_SetInfo, 0xFF0)},
      SelectorRow{kSHGetInfoSelect, LMS_ROUTINE(SH_GetInfo, 0xFF0)},
      SelectorRow{kSHSetNotificationProcSelect, LMS_ROUTINE(SH_SetNotificationProc, 0x3F0)},
      SelectorRow{kSHGetNotificationProcSelect, LMS_ROUTINE(SH_GetNotificationProc, 0x3F0)},
      SelectorRow{kSHHasMediaCharacteristicSelect, LMS_ROUTINE(SH_HasMediaCharacteristic, 0xFF0)},
      SelectorRow{kSHSetTimeInfoSelect, LMS_ROUTINE(SH_SetTimeInfo, 0x3F0)},
      SelectorRow{kSHGetTimeInfoSelect, LMS_ROUTINE(SH_GetTimeInfo, 0x3F0)},
      SelectorRow{kSHSetRateSelect, LMS_ROUTINE(SH_SetRate, 0x3F0)},
      SelectorRow{kSHSetPlayModeSelect, LMS_ROUTINE(SH_SetPlayMode, 0xFF0)},
      SelectorRow{kSHFlushSelect, LMS_ROUTINE(SH_Flush, 0x3F0)},
      SelectorRow{kSHQueueSampleSelect, LMS_ROUTINE(SH_QueueSample, 0xFF0)},
      SelectorRow{kSHGetCurrentTimeSelect, AcceptedEntry()},
      SelectorRow{kSHIdleSelect, LMS_ROUTINE(SH_Idle, 0x3FF0)},
      SelectorRow{kSHSetTimeRangeSelect, AcceptedEntry()},
      SelectorRow{kSHSetSampleHandOffProcSelect, LMS_ROUTINE(SH_SetSampleHandOffProc, 0x3F0)},
      SelectorRow{kSHGetSampleHandOffProcSelect, LMS_ROUTINE(SH_GetSampleHandOffProc, 0x3F0)},
      SelectorRow{kSHDescriptionToNativeSelect, LMS_ROUTINE(SH_DescriptionToNative, 0x3F0)},
      SelectorRow{kSHDescriptionToBigEndianSelect, LMS_ROUTINE(SH_DescriptionToBigEndian, 0x3F0)},
      SelectorRow{kSHSetOptionFlagsSelect, LMS_ROUTINE(SH_SetOptionFlags, 0xFF0)},
      SelectorRow{kSHGetOptionFlagsSelect, LMS_ROUTINE(SH_GetOptionFlags, 0x3F0)},
      SelectorRow{kSHGetNameSelect, LMS_ROUTINE(SH_GetName, 0x3FF0)},
      SelectorRow{kSHSetPortSelect, LMS_ROUTINE(SHVisual_SetPort, 0xFF0)},
      SelectorRow{kSHGetPortSelect, LMS_ROUTINE(SHVisual_GetPort, 0xFF0)},
      SelectorRow{kSHSetDimensionsSelect, LMS_ROUTINE(SHVisual_SetDimensions, 0xFF0)},
      SelectorRow{kSHGetDimensionsSelect, LMS_ROUTINE(SHVisual_GetDimensions, 0xFF0)},
      SelectorRow{kSHSetMatrixSelect, LMS_ROUTINE(SHVisual_SetMatrix, 0x3F0)},
      SelectorRow{kSHGetMatrixSelect, LMS_ROUTINE(SHVisual_GetMatrix, 0x3F0)},
      SelectorRow{kSHSetClipSelect, LMS_ROUTINE(SHVisual_SetClip, 0x3F0)},
      SelectorRow{kSHGetClipSelect, LMS_ROUTINE(SHVisual_GetClip, 0x3F0)},
      SelectorRow{kSHSetGraphicsModeSelect, LMS_ROUTINE(SHVisual_SetGraphicsMode, 0xEF0)},
      SelectorRow{kSHGetGraphicsModeSelect, LMS_ROUTINE(SHVisual_GetGraphicsMode, 0xFF0)},
      SelectorRow{kSHInvalidateSelect, LMS_ROUTINE(SHVisual_Invalidate, 0xF0)},
      SelectorRow{kSHGetPictureSelect, NotImplementedEntry()},
      SelectorRow{kSHSetDrawTargetSelect, LMS_ROUTINE(SHVisual_SetDrawTarget, 0x3F0)},
      SelectorRow{kSHGetDrawTargetSelect, LMS_ROUTINE(SHVisual_GetDrawTarget, 0x3F0)},
      SelectorRow{kSHFinishPendingDrawSelect, LMS_ROUTINE(SHVisual_FinishPendingDraw, 0xF0)},
      SelectorRow{kSHNextSampleSelect, LMS_ROUTINE(SH_NextSample, 0xDFF0)},
      SelectorRow{kSHRecycleSampleSelect, LMS_ROUTINE(SH_RecycleSample, 0x1FF0)},
      SelectorRow{kSHGetLagSelect, LMS_ROUTINE(SH_GetLag, 0xFF0)},
      SelectorRow{kSHSetOptionsSelect, LMS_ROUTINE(SH_SetOptions, 0xFF0)},
      SelectorRow{kSHNewBufferSelect, LMS_ROUTINE(SH_NewBuffer, 0xFF0)},
      SelectorRow{kSHDisposeBufferSelect, LMS_ROUTINE(SH_DisposeBuffer, 0x3F0)},
  };
};
constexpr auto kSHTable = MakeSelectorTable<13>(kSHRows);

}  // namespace

// Measures from the earliest head to the latest tail over all streams. Streams due 100 to 200 and
// 150 to 300 give 100 and 300, to which the last sample's duration is passed along. It relies on
// each stream's tail being its latest sample.
uint32_t SHBase_QueuedMilliseconds(const SHBase* b) {
  const SHQueuedSample* head = nullptr;
  const SHQueuedSample* tail = nullptr;
  for (const SHStreamRecord* s = b->streams; s; s = s->next) {
    if (s->head == nullptr) continue;
    if (head == nullptr || s->head->dueTime < head->dueTime) head = s->head;
    if (tail == nullptr || s->tail->dueTime > tail->dueTime) tail = s->tail;
  }
  // Head and tail are first set in the same pass, so a non-null head guarantees a tail as well.
  if (head == nullptr) return 0;
  int64_t duration = 0;
  SHUtil_GetSampleDuration(tail->sample.duration, &duration);
  return SHSchedule_QueuedMilliseconds(head->dueTime, tail->dueTime, duration, b->streamScale);
}

// The first total grows by one for each sample shown or handed out by SH_NextSample, so dividing
// by the ticks gives the achieved rate, not the nominal one.
Fixed SHBase_PresentedRate(const SHBase* b) {
  uint32_t a = 0, c = 0, ticks = 0;
  LMSDataRateMeter_GetTotals(&b->meter, &a, &c, &ticks);
  return SHSchedule_PerSecond(a, ticks);
}

// The handle still belongs to the handler and may go when its last sample does, so callers must
// neither dispose of it nor keep it. Null means an unknown id or a copy without a description.
Handle SHBase_DescriptionCopy(const SHBase* b, uint32_t id) {
  const SHDescriptionCopy* c = FindCopy(b, id);
  return c ? c->handle : nullptr;
}

// Exported with C linkage so that it can be found by its plain name. It is the way in for the
// selector calls, and the table it passes on is constant and shared by all instances.
extern "C" __attribute__((visibility("default"))) ComponentResult SHBase_ComponentDispatch(ComponentParameters* p,
                                                                                           void* storage) {
  return ComponentDispatch(kSHTable.view(), ComponentKind::Base, p, storage);
}

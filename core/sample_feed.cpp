/*
 * Hands samples from a producer to one stream handler in order, and keeps them while the handler
 * is busy. SampleFeed_Submit stamps a record with the current description and timing entries and
 * offers it through Deliver; a record refused as busy waits in a linked queue that later
 * submissions and SampleFeed_Drain empty from the head. Records and data holders are counted
 * separately, so sample bytes can outlive their record. Entries count the pending records that
 * point into them and must stay while that count is above zero or they are current.
 */
#include "core/sample_feed.h"

#include <cstddef>
#include <cstring>

#include "core/memory.h"
#include "core/msgblock.h"
#include "core/stream_handler_interface.h"
#include "core/string_utils.h"

namespace {

// The sample bytes start 16 bytes into the holder's own pool block. A larger holder would overlap
// them, so the assertion below stops the build.
constexpr size_t kHolderHeader = 16;
static_assert(sizeof(SampleDataHolder) <= kHolderHeader);

uint8_t* HolderBytes(SampleDataHolder* h) { return reinterpret_cast<uint8_t*>(h) + kHolderHeader; }

// Drops one holder reference; true when the holder went.
bool DropHolder(SampleDataHolder* h) {
  if (h == nullptr || h->refCount <= 0) return false;
  if (--h->refCount > 0) return false;
  MsgBlock_FreeChain(h->chain);
  h->chain = nullptr;
  LMSMemPoolFree(h, 0);
  return true;
}

// Lets a handler give back the holder reference it kept, with releaseRefcon as the argument, after
// the record itself is gone.
void ReleaseHolderProc(void* refcon, int32_t /*code*/) { DropHolder(static_cast<SampleDataHolder*>(refcon)); }

// Records point at the view inside an entry, so the entry is found by stepping back over the
// fields before it. The view must therefore lie inside a SampleDescriptionEntry.
SampleDescriptionEntry* DescriptionEntryOf(SampleDescriptionView* view) {
  if (view == nullptr) return nullptr;
  return reinterpret_cast<SampleDescriptionEntry*>(reinterpret_cast<char*>(view) -
                                                   offsetof(SampleDescriptionEntry, view));
}

SampleTimingEntry* TimingEntryOf(SampleTiming* timing) {
  if (timing == nullptr) return nullptr;
  return reinterpret_cast<SampleTimingEntry*>(reinterpret_cast<char*>(timing) - offsetof(SampleTimingEntry, timing));
}

void FreeDescriptionEntry(SampleDescriptionEntry* e) {
  if (e == nullptr) return;
  if (e->view.description) HostFreeHandle(e->view.description);
  LMSDisposePtr(reinterpret_cast<Ptr>(e));
}

void FreeTimingEntry(SampleTimingEntry* e) { LMSDisposePtr(reinterpret_cast<Ptr>(e)); }

template <class Entry>
void Unlink(Entry** head, Entry* e) {
  // Walks the links instead of the entries, so removing the head needs no special case.
  for (Entry** p = head; *p; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      e->next = nullptr;
      return;
    }
  }
}

// One use less of an entry; an entry that is not current goes at 0.
template <class Entry>
void DropUse(Entry** head, Entry* current, Entry* e, void (*free)(Entry*)) {
  if (e == nullptr) return;
  if (e->uses > 0) --e->uses;
  // The current entry stays even at 0 uses, because the next record will point at it.
  if (e == current || e->uses > 0) return;
  Unlink(head, e);
  free(e);
}

void DropUses(SampleFeed* f, SampleRecord* r) {
  DropUse(&f->descriptions, f->currentDescription, DescriptionEntryOf(r->description), FreeDescriptionEntry);
  DropUse(&f->timings, f->currentTiming, TimingEntryOf(r->timing), FreeTimingEntry);
}

// Called once per record, when it first enters the queue; a record that PushHead puts back still
// has its uses counted.
void AddUses(SampleRecord* r) {
  if (SampleDescriptionEntry* d = DescriptionEntryOf(r->description)) ++d->uses;
  if (SampleTimingEntry* t = TimingEntryOf(r->timing)) ++t->uses;
}

void PushTail(SampleFeed* f, SampleRecord* r) {
  r->pendingNext = nullptr;
  if (f->pendingTail) {
    f->pendingTail->pendingNext = r;
  } else {
    f->pendingHead = r;
  }
  f->pendingTail = r;
  ++f->pendingCount;
}

void PushHead(SampleFeed* f, SampleRecord* r) {
  r->pendingNext = f->pendingHead;
  f->pendingHead = r;
  // PopHead cleared the tail if this was the sole record. Without restoring it, the next PushTail
  // would overwrite the head and lose the record.
  if (f->pendingTail == nullptr) f->pendingTail = r;
  ++f->pendingCount;
}

SampleRecord* PopHead(SampleFeed* f) {
  SampleRecord* r = f->pendingHead;
  if (r == nullptr) return nullptr;
  f->pendingHead = r->pendingNext;
  if (f->pendingHead == nullptr) f->pendingTail = nullptr;
  r->pendingNext = nullptr;
  --f->pendingCount;
  return r;
}

// One delivery: the handler gets an extra holder reference, which it
// keeps only when it answers 0 (the feed then lets go of the record).
int32_t Deliver(SampleFeed* f, SampleRecord* r) {
  SampleDataHolder* holder = r->holder;
  if (holder) ++holder->refCount;
  uint32_t out = 0;
  const int32_t result = StreamHandlerQueueSample(f->handler, r, &out);
  if (result == 0) {
    // For a fresh record the holder went from 1 to 2 before the call and returns to 1 here, which
    // is the handler's reference, while the record goes from 1 to 0 and back to the pool.
    SampleRecord_Release(r);
    return 0;
  }
  if (holder && DropHolder(holder)) r->holder = nullptr;
  return result;
}

template <class Entry>
void FreeAllBut(Entry** head, Entry* keep, void (*free)(Entry*)) {
  Entry* e = *head;
  while (e) {
    Entry* next = e->next;
    if (e != keep) free(e);
    e = next;
  }
  *head = keep;
  if (keep) keep->next = nullptr;
}

void ReleasePending(SampleFeed* f) {
  while (SampleRecord* r = PopHead(f)) SampleRecord_Release(r);
}

}  // namespace

SampleRecord* SampleRecord_New(SampleFeed* /*feed*/, uint32_t size, MsgBlock* chain) {
  // The limit keeps the block size at 67108880 bytes or less, which fits the pool's 32-bit
  // argument.
  if (size > kSampleMaxDataBytes) return nullptr;
  const uint64_t holderBytes = uint64_t(kHolderHeader) + size;
  auto* holder = static_cast<SampleDataHolder*>(LMSMemPoolAlloc(uint32_t(holderBytes), 0));
  if (holder == nullptr) return nullptr;
  auto* record = static_cast<SampleRecord*>(LMSMemPoolAlloc(sizeof(SampleRecord), kLMSPoolClear));
  if (record == nullptr) {
    LMSMemPoolFree(holder, 0);
    return nullptr;
  }
  // The holder block was not requested cleared, so its fields are all set here; the record was, so
  // its other fields start at zero.
  holder->reserved = 0;
  holder->refCount = 1;
  holder->chain = chain;
  record->refCount = 1;
  record->size = size;
  record->data = HolderBytes(holder);
  record->release = &ReleaseHolderProc;
  record->releaseRefcon = holder;
  record->holder = holder;
  return record;
}

void SampleRecord_Retain(SampleRecord* record) {
  if (record == nullptr) return;
  ++record->refCount;
  if (record->holder) ++record->holder->refCount;
}

void SampleRecord_Release(SampleRecord* record) {
  if (record == nullptr || record->refCount <= 0) return;
  --record->refCount;
  // The holder is dropped while the record can still be read. A cleared pointer keeps later
  // releases away from a freed holder.
  if (record->holder && DropHolder(record->holder)) record->holder = nullptr;
  if (record->refCount == 0) LMSMemPoolFree(record, 0);
}

// Overwrites the feed without freeing what it held and clears the handler too, so the handler must
// be set afterwards.
LMSErr SampleFeed_Init(SampleFeed* feed) {
  if (feed == nullptr) return kErrParam;
  *feed = SampleFeed{};
  const SampleTiming defaults{kSampleTimingKind, 0, 0, kSampleTimeForever, 0, kSampleTimeForever, kFixed1};
  return SampleFeed_SetTiming(feed, &defaults);
}

LMSErr SampleFeed_SetDescription(SampleFeed* feed, Handle description) {
  if (feed == nullptr || description == nullptr) return kErrParam;
  SampleDescriptionEntry* e = feed->currentDescription;
  // No pending record uses the current entry, so its memory is reused. Otherwise it stays listed
  // for those records and DropUse frees it with the last one.
  if (e && e->uses == 0) {
    Unlink(&feed->descriptions, e);
    if (e->view.description) HostFreeHandle(e->view.description);
    std::memset(e, 0, sizeof *e);
  } else {
    LMSErr err = 0;
    e = reinterpret_cast<SampleDescriptionEntry*>(LMSNewPtr(sizeof(SampleDescriptionEntry), kLMSAllocClear, &err));
    if (e == nullptr) return kErrMemFull;
  }
  // A reused entry is unlinked by now and is freed if the clone fails, so it must not stay
  // current. SampleFeed_Submit then answers kErrStreamBadData until a description is set.
  feed->currentDescription = nullptr;
  Handle copy = nullptr;
  const LMSErr err = CloneHandle(description, &copy);
  if (err != kErrNone) {
    FreeDescriptionEntry(e);
    return err;
  }
  e->view = SampleDescriptionView{kSampleTimingKind, ++feed->descriptionCounter, copy, 0, kSampleTimeForever, 0};
  e->next = feed->descriptions;
  feed->descriptions = e;
  feed->currentDescription = e;
  feed->descriptionChanged = 1;
  return kErrNone;
}

LMSErr SampleFeed_SetTiming(SampleFeed* feed, const SampleTiming* timing) {
  if (feed == nullptr || timing == nullptr) return kErrParam;
  SampleTimingEntry* e = feed->currentTiming;
  if (e && e->uses == 0) {
    Unlink(&feed->timings, e);
    std::memset(e, 0, sizeof *e);
  } else {
    LMSErr err = 0;
    e = reinterpret_cast<SampleTimingEntry*>(LMSNewPtr(sizeof(SampleTimingEntry), kLMSAllocClear, &err));
    if (e == nullptr) {
      feed->currentTiming = nullptr;
      return kErrMemFull;
    }
  }
  e->timing = *timing;
  e->timing.id = ++feed->timingCounter;
  e->next = feed->timings;
  feed->timings = e;
  feed->currentTiming = e;
  feed->timingChanged = 1;
  return kErrNone;
}

int32_t SampleFeed_Submit(SampleFeed* feed, SampleRecord* record, const SampleExtra* extra) {
  if (feed == nullptr || record == nullptr) return kErrParam;
  if (feed->currentDescription == nullptr || feed->currentTiming == nullptr) return kErrStreamBadData;
  // Refusing before the record is stamped and the change marks are cleared lets the caller submit
  // the same record again later.
  if (feed->pendingCount >= kSampleFeedMaxPending) {
    SampleFeed_Drain(feed);
    if (feed->pendingCount >= kSampleFeedMaxPending) return kErrMemFull;
  }
  record->description = &feed->currentDescription->view;
  record->timing = &feed->currentTiming->timing;
  // After SampleFeed_Init and a first description both marks are set, so the first record gets 0x1
  // | 0x2 = 0x3 and the next gets 0 if nothing was set in between.
  const uint32_t changed = (feed->descriptionChanged ? kSampleDescriptionChanged : 0) |
                           (feed->timingChanged ? kSampleTimingChanged : 0);
  record->flags |= changed;
  feed->descriptionChanged = 0;
  feed->timingChanged = 0;
  if (extra) {
    record->extraBlock = *extra;
    record->extraFlags |= 1;
    record->extra = &record->extraBlock;
  }
  // Older records go first. Uses are added before the drain because the drain takes them off
  // again. It may also deliver or release this very record, so the caller must not touch it after
  // the 0.
  if (feed->pendingHead) {
    PushTail(feed, record);
    AddUses(record);
    SampleFeed_Drain(feed);
    return 0;
  }
  const int32_t result = Deliver(feed, record);
  // The queued record keeps its change flags, so the feed's marks stay cleared.
  if (result == kErrStreamHandlerBusy) {
    PushTail(feed, record);
    AddUses(record);
  } else if (result != 0) {
    // The change was not delivered: the next record carries it.
    if (changed & kSampleDescriptionChanged) feed->descriptionChanged = 1;
    if (changed & kSampleTimingChanged) feed->timingChanged = 1;
  }
  return result;
}

int32_t SampleFeed_Drain(SampleFeed* feed) {
  if (feed == nullptr || feed->handler == 0) return 0;
  int32_t last = 0;
  while (feed->pendingHead) {
    SampleRecord* r = PopHead(feed);
    const int32_t result = Deliver(feed, r);
    if (result == kErrStreamHandlerBusy) {
      PushHead(feed, r);
      return 0;
    }
    // Delivered records no longer use their entries (the handler copies
    // what it keeps); a refused one is released here.
    SampleDescriptionView* view = r->description;
    SampleTiming* timing = r->timing;
    if (result != 0) {
      ++feed->droppedByHandler;
      // Deliver leaves a refused record with its reference, and no caller owns a pending one, so
      // the feed releases it.
      SampleRecord_Release(r);
      last = result;
    }
    SampleRecord shadow{};
    shadow.description = view;
    shadow.timing = timing;
    DropUses(feed, &shadow);
    if (result != 0) break;
  }
  return last;
}

void SampleFeed_Flush(SampleFeed* feed) {
  if (feed == nullptr) return;
  ReleasePending(feed);
  FreeAllBut(&feed->descriptions, feed->currentDescription, FreeDescriptionEntry);
  FreeAllBut(&feed->timings, feed->currentTiming, FreeTimingEntry);
  // ReleasePending does not lower the uses of entries, so the surviving ones are reset here;
  // otherwise they would count records that are gone.
  if (feed->currentDescription) feed->currentDescription->uses = 0;
  if (feed->currentTiming) feed->currentTiming->uses = 0;
}

void SampleFeed_FlushAll(SampleFeed* feed) {
  if (feed == nullptr) return;
  ReleasePending(feed);
  FreeAllBut<SampleDescriptionEntry>(&feed->descriptions, nullptr, FreeDescriptionEntry);
  FreeAllBut<SampleTimingEntry>(&feed->timings, nullptr, FreeTimingEntry);
  // These entries were just freed. The id counters run on, so entries set later continue the
  // numbering.
  feed->currentDescription = nullptr;
  feed->currentTiming = nullptr;
}

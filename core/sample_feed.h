// Sample records and the sample feed.
//
// Media reaches a stream handler as SampleRecords: pooled, reference-
// counted records of one sample each, whose bytes live in a reference-
// counted data holder. A producer (the base reassembler, the SHOUTcast
// conductor) owns one SampleFeed per stream: the feed stamps every record
// with the stream's current sample description and timing entries, marks
// the record when either changed since the previous record, and hands it
// to the handler's QueueSample. A handler that answers -111 gets the
// record again, before any newer one, at the next submission or drain.
//
// Ownership, at every moment exactly one owner per reference:
//  - SampleRecord_New gives the caller the record (count 1), which holds
//    one reference of its holder; the holder owns the message-block chain
//    it was given and frees it with itself.
//  - Submit takes the caller's reference: whatever it answers except an
//    error, the record is then the feed's (pending) or gone (delivered).
//    On an error other than -111 the caller still owns the record and
//    releases it.
//  - Delivery follows the QueueSample contract of
//    core/stream_handler_interface.h: the feed takes one extra holder
//    reference for the handler; on 0 the handler keeps it and the feed
//    releases the record at once (a handler never keeps the record
//    pointer and never retains it); on -111 or an error the extra
//    reference is dropped again.
//  - Description and timing entries live while the current entry or a
//    pending record uses them.
//
// Kept on purpose, and different from a literal reading:
//  - A record refused again during a drain goes back to the head of the
//    pending queue, so samples stay in order.
//  - The pending queue has a tail pointer and a cap (kSampleFeedMaxPending):
//    a handler that refuses for ever cannot make it grow without bound; a
//    record submitted at the cap is refused with -108 and stays the
//    caller's.
//  - SampleRecord_New computes the block size in 64 bits and refuses data
//    sizes above kSampleMaxDataBytes.
//  - FlushAll also drops the default timing entry (Submit then answers
//    -5402 until a timing is set again): it is meant for Close.
//
// Everything here runs on the host's calling thread only.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct MsgBlock;

// Record flags (bits of SampleRecord::flags). Bits other than these belong
// to the producer and the handler.
constexpr uint32_t kSampleDescriptionChanged = 0x1;
constexpr uint32_t kSampleTimingChanged = 0x2;
constexpr uint32_t kSampleKey = 0x4;
constexpr uint32_t kSampleLostChunk = 0x10;  // no data: media is missing here
constexpr uint32_t kSampleAudioInfo = 0x20;  // the extended audio information is valid

// The largest data size of one record.
constexpr uint32_t kSampleMaxDataBytes = 64u << 20;
// Records a feed keeps pending for a busy handler.
constexpr uint32_t kSampleFeedMaxPending = 1024;

// Time-map segment kind of a timing entry.
constexpr uint32_t kSampleTimingKind = 1;
constexpr int64_t kSampleTimeForever = INT64_MAX;

#pragma pack(push, 4)
// A timing entry as records see it: eleven 32-bit words.
struct SampleTiming {
  uint32_t kind;        // 1
  uint32_t id;          // written by the feed
  int64_t start;        // presentation scale
  int64_t end;
  int64_t mediaStart;   // stream scale
  int64_t mediaEnd;
  Fixed rate;
};
#pragma pack(pop)
static_assert(sizeof(SampleTiming) == 44);

// The per-sample extra record {word, rate, first time, second time}: the
// sample lasts second - first.
struct SampleExtra {
  uint32_t word;
  Fixed rate;
  int64_t firstTime;
  int64_t secondTime;
};
static_assert(sizeof(SampleExtra) == 24);

// A description entry as records see it: the id and the feed's own copy of
// the description handle.
struct SampleDescriptionView {
  uint32_t kind;  // 1
  uint32_t id;
  Handle description;
  int64_t start;  // 0
  int64_t end;    // largest value
  uint32_t reserved;
};

// Extended audio information (flag 0x20).
constexpr uint32_t kSampleAudioFrameCountValid = 0x1;
constexpr uint32_t kSampleAudioFrameSizeValid = 0x2;
struct SampleAudioInfo {
  uint32_t flags;
  uint32_t frameCount;
  uint32_t frameSize;
};

struct SampleDataHolder;

// Drops one reference of the data holder given as refcon; the code is the
// reason (0, or an error) and is not otherwise used.
using SampleReleaseProc = void (*)(void* refcon, int32_t code);

struct SampleRecord {
  uint32_t version;           // 1 when the audio information is filled
  uint32_t producerWord;
  uint32_t flags;
  uint32_t size;              // bytes of data
  uint8_t* data;              // first data byte (in the holder, or in the holder's chain)
  uint32_t handlerWords[2];
  int64_t time;               // stream time scale
  SampleDescriptionView* description;
  SampleTiming* timing;
  SampleExtra* extra;         // &extraBlock when one was given, else null
  SampleReleaseProc release;  // drops one holder reference
  void* releaseRefcon;        // the holder
  SampleAudioInfo audioInfo;
  uint32_t producerWords[8];
  SampleRecord* pendingNext;  // the feed's pending queue
  int32_t refCount;
  uint32_t extraFlags;        // bit 0: extraBlock holds the extra record
  SampleExtra extraBlock;
  SampleDataHolder* holder;   // null once the holder was freed
};

struct SampleDataHolder {
  uint32_t reserved;
  int32_t refCount;
  MsgBlock* chain;  // owned, freed with the holder; may be null
  // the sample bytes follow (aligned), as many as the record's size
};

// The feed's entries: the number of pending records using one, then the
// data part that records point at.
struct SampleDescriptionEntry {
  SampleDescriptionEntry* next;
  uint32_t uses;
  SampleDescriptionView view;
};
struct SampleTimingEntry {
  SampleTimingEntry* next;
  uint32_t uses;
  SampleTiming timing;
};

struct SampleFeed {
  ComponentInstance handler;  // receives the records; 0 = none
  uint32_t ownerWord;
  uint8_t descriptionChanged;
  uint8_t timingChanged;
  SampleRecord* pendingHead;
  SampleRecord* pendingTail;
  uint32_t pendingCount;
  uint32_t descriptionCounter;
  SampleDescriptionEntry* descriptions;  // newest first
  SampleDescriptionEntry* currentDescription;
  uint32_t timingCounter;
  SampleTimingEntry* timings;  // newest first
  SampleTimingEntry* currentTiming;
  uint32_t droppedByHandler;   // pending records a handler refused with an error
};

// A record with a holder of size data bytes that keeps chain (may be 0):
// data points at the holder's bytes, which are not cleared. Null when the
// pools are exhausted or size is above kSampleMaxDataBytes (the chain is
// then left to the caller). The feed argument is not used.
SampleRecord* SampleRecord_New(SampleFeed* feed, uint32_t size, MsgBlock* chain);
// One more reference of the record and of its holder.
void SampleRecord_Retain(SampleRecord* record);
// One reference less of each; at 0 the record goes back to the pool, and
// the holder with its chain at its own 0.
void SampleRecord_Release(SampleRecord* record);

// Clears the feed and sets the default timing entry {1, id, 0, forever,
// 0, forever, 1.0}. Call once before any other routine.
LMSErr SampleFeed_Init(SampleFeed* feed);
// The feed's own copy of the description becomes current; the next record
// carries flag 1. 0, -50 for a null handle, or -108.
LMSErr SampleFeed_SetDescription(SampleFeed* feed, Handle description);
// A copy of the timing becomes current (its id written by the feed); the
// next record carries flag 2. 0, -50, or -108.
LMSErr SampleFeed_SetTiming(SampleFeed* feed, const SampleTiming* timing);
// Stamps the record and delivers it (or queues it behind pending ones).
// extra: 24 bytes copied into the record, or null. Answers 0 (delivered,
// or queued behind older records: the feed owns it), -111 (refused, kept
// pending: the feed owns it), -5402 without a current description or
// timing, -108 when the pending queue is full, or the handler's error; in
// those last three cases the record stays the caller's.
int32_t SampleFeed_Submit(SampleFeed* feed, SampleRecord* record, const SampleExtra* extra);
// Offers the pending records, oldest first, until one is refused. 0, or
// the last error of a handler (the record it refused was released).
int32_t SampleFeed_Drain(SampleFeed* feed);
// Drops the pending records and every entry but the current ones.
void SampleFeed_Flush(SampleFeed* feed);
// Drops the pending records and every entry.
void SampleFeed_FlushAll(SampleFeed* feed);

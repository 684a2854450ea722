// The base reassembler 'rtpr'/'gnrc': the framework every RTP payload
// reassembler is built on. The RTP receive stream links it by a pair of
// endpoints, initialises it with message 768 and hands it every RTP packet
// (data selector 0x1502); the base gathers packets into frames (or takes
// each packet as one), lets its target turn a frame into one chunk of
// media, and hands the chunk as a sample record through its sample feed to
// the stream handler it opened.
//
// Sample times are 64-bit: the 32-bit timestamp (relative to the stream
// clock's anchor) extended by the wrap tracker's count as the high word.
// Lost media is marked with lost chunks (flag 16, no data) when the
// capabilities ask for it.
//
// Kept on purpose, and different from a literal reading (see also
// rtp/reassemblers/rssm_frames.h):
//  - caps on the frame (packets, bytes) and on a chunk's size; a frame or
//    chunk past them is dropped as lost (a lost chunk is sent whatever the
//    capabilities), and the caps are settings (integer debug keys);
//  - a buffer range is checked against its block; a per-packet chunk size
//    against the packet's payload;
//  - NewStreamHandler refuses a time scale of 0, and when it closed the
//    previous handler and then fails it announces "no handler" (45 with 0);
//  - edit-segment media times are converted with saturation, so an open
//    end stays open.
#include <cstring>

#include "core/endpoints.h"
#include "core/memory.h"
#include "core/net_holder.h"
#include "core/prefs.h"
#include "core/stream_handler_interface.h"
#include "core/string_utils.h"
#include "core/time_arith.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/reassembler_hooks.h"

namespace {

// Rssm_Open sets the first state; Initialise passes through the second and ends in Ready or
// Failed. The handler functions hold back their announcements until Ready. The value is also
// copied out with the counters, so renumbering changes what readers see.
enum : uint32_t { kStateOpened = 1, kStateInitialising = 2, kStateReady = 3, kStateFailed = 4 };

// State of one base instance, shared by the packet path, the chunk path and the control messages.
// r->handler and feed.handler name the same stream handler and have to change together, because
// SendChunk tests the first and submits through the feed.
struct Rssm {
  ComponentRecordHeader h;  // target: self until Target
  uint32_t state;
  RTPRssmFrameList frames;
  bool haveLastChunkTime;
  // Extended time of the last chunk passed to SendChunk, lost chunks included. It is meaningful
  // only while haveLastChunkTime is set.
  int64_t lastChunkTime;
  uint32_t streamID;
  uint8_t payloadType;
  HostTimeBase timeBase;
  uint32_t presentationScale;
  // Units per second of the media times. The wrap tracker gets the same value as its base whenever
  // this field is set.
  uint32_t mediaScale;
  ComponentInstance handler;
  FourCC handlerType;
  uint32_t payloadHeaderLength;
  ComponentInstance payloadMap;
  SampleFeed feed;
  uint32_t capabilities;
  bool begun;
  WrapTracker tracker;
  bool haveSegment;
  // Set by TakeSegment when the segment asks for an end report, and cleared by the first packet
  // past the end, so the report goes out once.
  bool segmentReportPending;
  RTPRssmSegment segment;
  bool haveClip;
  int16_t clip[4];  // top, left, bottom, right
  bool haveDimensions;
  Fixed dimensions[2];
  bool havePacketSequence;
  // Last sequence number seen in per-packet mode, used to notice gaps there. Frame mode keeps its
  // own in frames.lastSequence.
  uint16_t packetSequence;
  bool trace;
  RssmCaps caps;
  RTPRssmCounters counters;
};

// Frees the message block along with the pool record, so a packet given to this function must own
// its block and come from the pool. HandlePerPacket keeps its packet on the stack and therefore
// frees the block directly.
void ReleasePacket(RTPRssmPacket* p) {
  MsgBlock_FreeChain(p->block);
  LMSMemPoolFree(p, 0);
}

// Hooks are called through this instance, so a derived reassembler's overrides are reached even
// from code in the base. Without a target the calls come back to this component's own defaults.
ComponentInstance Target(const Rssm* r) { return r->h.target ? r->h.target : r->h.self; }

int32_t SendToStream(Rssm* r, uint32_t code, uintptr_t data, uint32_t size) {
  return LMSSendControlToGroup(Target(r), kLMSEndpointDownstream, code, data, size);
}

// The handler instance itself travels as the message data, so calling this after CloseHandler
// sends 0, which says there is no handler.
void Announce(Rssm* r) { SendToStream(r, kRssmMsgStreamHandler, r->handler, 4); }

// A missing, zero or negative setting gives the fallback, and a larger one than allowed is cut to
// the limit. With a limit of 1000, a setting of 5000 gives 1000 and a setting of -1 gives the
// fallback.
uint32_t CapSetting(const char* key, uint64_t fallback, uint64_t most) {
  int32_t v = 0;
  if (!GetIntegerPref(key, &v) || v <= 0) return uint32_t(fallback);
  return uint32_t(uint64_t(v) > most ? most : uint64_t(v));
}

// Runs once, from Rssm_Open, so a changed setting reaches instances opened later and not this one.
// Tracing needs both preferences to be on.
void ReadSettings(Rssm* r) {
  r->caps.framePackets = CapSetting(kRssmMaxFramePacketsKey, kRssmDefaultCaps.framePackets, kRssmHardCaps.framePackets);
  r->caps.frameBytes = CapSetting(kRssmMaxFrameBytesKey, kRssmDefaultCaps.frameBytes, kRssmHardCaps.frameBytes);
  r->caps.chunkBytes = CapSetting(kRssmMaxChunkBytesKey, kRssmDefaultCaps.chunkBytes, kRssmHardCaps.chunkBytes);
  r->trace = GetBooleanPrefOrFalse("LMTrace") && GetBooleanPrefOrFalse("LMTrace_RTP");
}

// A lost chunk is placed one tick after the last chunk. SendChunk records that time too, so two
// losses in a row after time 1000 get 1001 and 1002. Before the first chunk, and after a flush,
// the answer is 0.
int64_t LostChunkTime(const Rssm* r) { return r->haveLastChunkTime ? r->lastChunkTime + 1 : 0; }

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------
ComponentResult SendChunk(Rssm* r, SampleRecord* record, const SampleExtra* extra) {
  if (record == nullptr) return kErrParam;
  // The time is noted before the handler is looked at, so lost-chunk times keep advancing even
  // while no handler is open.
  r->lastChunkTime = record->time;
  r->haveLastChunkTime = true;
  if (record->flags & kSampleLostChunk) {
    ++r->counters.lostChunks;
  } else {
    ++r->counters.chunks;
  }
  // Without a handler the chunk is counted and dropped, and the caller sees success. Packets that
  // arrive before a handler exists therefore do not turn into errors.
  if (r->handler == 0) {
    SampleRecord_Release(record);
    return 0;
  }
  const int32_t result = SampleFeed_Submit(&r->feed, record, extra);
  // The record belongs to this function from the moment it is passed in, and callers here never
  // release it afterwards, whatever comes back. A busy result is the one error on which it is not
  // released at this point.
  if (result != 0 && result != kErrStreamHandlerBusy) SampleRecord_Release(record);
  return result;
}

// Builds an empty record whose flag alone marks the gap. It then takes the normal path through
// SendChunk, which counts it as lost and moves lastChunkTime on.
ComponentResult SendLostChunk(Rssm* r, const int64_t* time) {
  if (time == nullptr) return kErrParam;
  SampleRecord* record = SampleRecord_New(&r->feed, 0, nullptr);
  if (record == nullptr) return kErrMemFull;
  record->data = nullptr;
  record->size = 0;
  record->time = *time;
  record->flags = kSampleLostChunk;
  return SendChunk(r, record, nullptr);
}

ComponentResult SendLostNow(Rssm* r) {
  const int64_t t = LostChunkTime(r);
  return SendLostChunk(r, &t);
}

// The caller owns the returned record until it passes it to SendChunk or releases it. On failure
// *out stays null. The size is compared with the cap before allocation, so an oversized request
// costs no memory.
ComponentResult GetChunk(Rssm* r, uint32_t size, const int64_t* time, SampleRecord** out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  if (size > r->caps.chunkBytes) return kErrStreamBadData;
  SampleRecord* record = SampleRecord_New(&r->feed, size, nullptr);
  if (record == nullptr) return kErrMemFull;
  if (time) record->time = *time;
  *out = record;
  return 0;
}

// The additional argument is ignored here; the call behaves exactly like GetChunk.
ComponentResult GetChunkExtended(Rssm* r, uint32_t size, const int64_t* time, uint32_t, SampleRecord** out) {
  return GetChunk(r, size, time, out);
}

// Sends part of an existing block as a chunk without copying the bytes. With kRssmRangeHandOver
// the block is consumed on success and on failure, once the null checks have passed. Without it
// the chain is duplicated and the caller keeps its own reference.
ComponentResult SendStreamBufferRange(Rssm* r, const RTPRssmBufferRange* range) {
  if (range == nullptr || range->block == nullptr) return kErrParam;
  const bool handedOver = (range->options & kRssmRangeHandOver) != 0;
  const uint64_t available = MsgBlock_Length(range->block);
  // The sum is formed in 64 bits. In 32 bits an offset of 0xFFFFFFFF with a size of 2 would wrap
  // to 1 and pass the check.
  if (uint64_t(range->offset) + range->size > available) {
    if (handedOver) MsgBlock_FreeChain(range->block);
    return kErrStreamBadData;
  }
  MsgBlock* chain = handedOver ? range->block : MsgBlock_DupChain(range->block);
  // Can be true only after a failed duplication, since a handed-over block was checked for null
  // above. There is nothing to free.
  if (chain == nullptr) return kErrMemFull;
  // The record now carries the chain, which keeps the bytes that record->data points at alive.
  // That is why the chain is freed by hand only if this allocation fails.
  SampleRecord* record = SampleRecord_New(&r->feed, 0, chain);
  if (record == nullptr) {
    MsgBlock_FreeChain(chain);
    return kErrMemFull;
  }
  record->data = chain->rptr + range->offset;
  record->size = range->size;
  record->time = range->time;
  record->flags = range->sampleFlags;
  return SendChunk(r, record, range->extra);
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------
ComponentResult FillPacket(Rssm* r, RTPRssmPacket* p, MsgBlock* block, int32_t wrap) {
  // The block is attached before the first step that can fail, so HandleInFrames can clean up with
  // ReleasePacket alone and the block goes with the packet.
  p->block = block;
  if (LMSErr err = RssmFillPacket(p, block->rptr, MsgBlock_Length(block), r->payloadHeaderLength,
                                  MsgBlock_RtpTime(block), wrap)) {
    ++r->counters.rejectedPackets;
    return err;
  }
  // Gives the target a chance to change the parsed fields, for example the sample flags, before
  // they are used. A target without this hook counts as having changed nothing. A real error
  // rejects the packet but does not raise rejectedPackets, which counts parse failures.
  const ComponentResult adjust = CallComponentSelector(Target(r), kRssmAdjustPacketParamsSelect, p, uintptr_t(0));
  if (adjust != 0 && adjust != kComponentSelectorNotImplemented) return adjust;
  if (r->trace) HostTracePoint(180, 0x2000003C, r->h.self, p->sequence, uint32_t(p->time), 0);
  return 0;
}

// Parses a ready-made list again, using one wrap count for all its packets. It stops at the first
// failure; packets before that one are already marked filled, and the list stays with the caller.
ComponentResult FillPacketListParams(Rssm* r, RTPRssmPacket* list, int32_t wrap) {
  for (RTPRssmPacket* p = list; p; p = p->next) {
    if (p->block == nullptr) return kErrStreamBadData;
    if (ComponentResult err = FillPacket(r, p, p->block, wrap)) return err;
    p->filled = 1;
  }
  return 0;
}

ComponentResult ReleasePacketList(Rssm*, RTPRssmPacket* list) {
  RssmReleaseList(list, &ReleasePacket);
  return 0;
}

ComponentResult ClearCachedPackets(Rssm* r) {
  RssmFrameList_Clear(&r->frames, &ReleasePacket, false);
  return 0;
}

// The target decides the size, so a derived reassembler can ask for more or less than the plain
// payload sum. The result is usable only when *err is 0.
uint32_t ComputeSize(Rssm* r, RTPRssmPacket* list, ComponentResult* err) {
  uint32_t size = 0;
  *err = CallComponentSelector(Target(r), kRssmComputeChunkSizeSelect, list, uintptr_t(0), &size);
  return size;
}

// Per-packet mode: the packet is the chunk, read where it lies.
ComponentResult HandlePerPacket(Rssm* r, MsgBlock* block, int32_t wrap) {
  // The packet can live on the stack because nothing keeps it after this call. Its extra data is
  // passed to SendChunk by address and is valid only until this function returns.
  RTPRssmPacket p{};
  if (ComponentResult err = FillPacket(r, &p, block, wrap)) {
    MsgBlock_FreeChain(block);
    return err;
  }
  if (r->capabilities & kRssmReportLoss) {
    // The cast makes 0 follow 65535; without it the comparison would be with 65536 and each wrap
    // would look like a loss. The width of the gap is not measured: going from 10 to 13 sends one
    // lost chunk, and so does a repeated 10.
    if (r->havePacketSequence && p.sequence != uint16_t(r->packetSequence + 1)) SendLostNow(r);
  }
  r->packetSequence = p.sequence;
  r->havePacketSequence = true;
  ComponentResult err = 0;
  const uint32_t size = ComputeSize(r, &p, &err);
  // The size comes from the target, so it is held against the bytes behind both headers. A block
  // of 100 bytes with headers of 12 and 4 allows at most 84. Past that, the record would expose
  // memory beyond the block.
  if (err == 0 && size > MsgBlock_Length(block) - p.headerLength - p.payloadHeaderLength) err = kErrStreamBadData;
  if (err != 0) {
    MsgBlock_FreeChain(block);
    return err;
  }
  // From here the record holds the block and data points into it. The payload is not copied, so
  // the copy hook is not called in this mode.
  SampleRecord* record = SampleRecord_New(&r->feed, 0, block);
  if (record == nullptr) {
    MsgBlock_FreeChain(block);
    return kErrMemFull;
  }
  record->data = block->rptr + p.headerLength + p.payloadHeaderLength;
  record->size = size;
  record->time = p.time;
  record->flags = p.sampleFlags;
  return SendChunk(r, record, (p.packetFlags & kRssmPacketExtraValid) ? &p.extra : nullptr);
}

ComponentResult HandleInFrames(Rssm* r, MsgBlock* block, int32_t wrap) {
  // Comes from the pool, since the packet may wait in the frame list for later packets of its
  // frame, long after this call has returned.
  auto* p = static_cast<RTPRssmPacket*>(LMSMemPoolAlloc(sizeof(RTPRssmPacket), kLMSPoolClear));
  if (p == nullptr) {
    MsgBlock_FreeChain(block);
    return kErrMemFull;
  }
  if (ComponentResult err = FillPacket(r, p, block, wrap)) {
    ReleasePacket(p);
    return err;
  }
  // The list takes over the packet here, together with the function to release it. Do not touch p
  // afterwards: it may already be gone, or be part of a returned frame.
  const RssmAddResult added = RssmFrameList_Add(&r->frames, p, r->caps, &ReleasePacket);
  ComponentResult result = 0;
  // The drop is reported before any finished frames are sent, so the lost chunk gets its time from
  // the last chunk before them.
  if (added.dropped) {
    ++r->counters.droppedFrames;
    result = SendLostNow(r);
  }
  // One packet can complete several frames. Each send hands over the frame's list, so the loop
  // goes on after an error; stopping would leave the remaining frames without an owner. The first
  // error is the one returned.
  for (uint32_t i = 0; i < added.count; ++i) {
    const ComponentResult e = CallComponentSelector(Target(r), kRssmSendPacketListSelect, added.frames[i].head,
                                                    &r->lastChunkTime, added.frames[i].flags);
    if (result == 0) result = e;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Hook defaults
// ---------------------------------------------------------------------------
ComponentResult Default_HandleNewPacket(Rssm* r, MsgBlock* block, int32_t wrap) {
  if (block == nullptr) return kErrParam;
  // Both paths take ownership of the block and free it when they fail, so the caller must not use
  // it again.
  return (r->capabilities & kRssmPerPacket) ? HandlePerPacket(r, block, wrap) : HandleInFrames(r, block, wrap);
}

// Adds up the payload lengths in 64 bits, so a long list cannot wrap below the cap. The bad-data
// result matters: Default_SendPacketList answers that code, and no other from this hook, with a
// lost chunk.
ComponentResult Default_ComputeChunkSize(Rssm* r, RTPRssmPacket* list, uintptr_t, uint32_t* size) {
  if (size == nullptr) return kErrParam;
  uint64_t total = 0;
  for (RTPRssmPacket* p = list; p; p = p->next) total += p->payloadLength;
  if (total > r->caps.chunkBytes) return kErrStreamBadData;
  *size = uint32_t(total);
  return 0;
}

// Gives FillPacket a successful answer when no derived reassembler overrides the hook.
ComponentResult Default_AdjustPacketParams(Rssm*, RTPRssmPacket*, uintptr_t) { return 0; }

// Joins the payloads in list order. With size 300 and payloads of 100, 150 and 80, the third is
// refused because 250 + 80 exceeds 300, though the first two are already written. A sum below size
// is accepted and leaves the tail as it was.
ComponentResult Default_CopyData(Rssm*, RTPRssmPacket* list, uint32_t size, SampleRecord* record, uintptr_t) {
  if (record == nullptr || (size > 0 && record->data == nullptr)) return kErrParam;
  uint64_t at = 0;
  for (RTPRssmPacket* p = list; p; p = p->next) {
    if (at + p->payloadLength > size) return kErrStreamBadData;
    // An empty chunk may have null data, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (p->payloadLength)
      std::memcpy(record->data + at, p->block->rptr + p->headerLength + p->payloadHeaderLength, p->payloadLength);
    at += p->payloadLength;
  }
  return 0;
}

// Turns one gathered frame into one chunk in steps the target can replace: size, then record, then
// copy. The frame is consumed on each path after the null check, so callers must not release it.
ComponentResult Default_SendPacketList(Rssm* r, RTPRssmPacket* frame, int64_t*, uint32_t flags) {
  if (frame == nullptr) return kErrParam;
  // Releases the packets when the function returns, after SendChunk has run. An early return added
  // below is covered as well.
  struct ReleaseOnExit {
    RTPRssmPacket* f;
    ~ReleaseOnExit() { RssmReleaseList(f, &ReleasePacket); }
  } release{frame};
  // When loss is not reported, an incomplete frame continues and is built from the packets that
  // did arrive.
  if ((flags & kRssmFrameIncomplete) && (r->capabilities & kRssmReportLoss)) return SendLostNow(r);
  ComponentResult err = 0;
  const uint32_t size = ComputeSize(r, frame, &err);
  // Bad data here means the frame is over the cap or malformed, so its place is marked as lost.
  // Other errors, such as a hook's own, are returned without a lost chunk.
  if (err == kErrStreamBadData) {
    ++r->counters.droppedFrames;
    SendLostNow(r);
  }
  if (err != 0) return err;
  SampleRecord* record = nullptr;
  // The chunk takes the time of the frame's first packet. Any failure here, the size cap or
  // memory, loses the whole frame and is marked as a loss.
  if (ComponentResult e = GetChunk(r, size, &frame->time, &record)) {
    ++r->counters.droppedFrames;
    SendLostNow(r);
    return e;
  }
  err = CallComponentSelector(Target(r), kRssmCopyDataSelect, frame, size, record, uintptr_t(0));
  // The record has not been sent yet, so it is still owned here and must be released. No lost
  // chunk is sent on this path.
  if (err != 0) {
    SampleRecord_Release(record);
    return err;
  }
  const SampleExtra* extra = nullptr;
  // The chunk gets the flags of all its packets combined, but the extra data of just one: the last
  // packet that has any.
  for (RTPRssmPacket* p = frame; p; p = p->next) {
    record->flags |= p->sampleFlags;
    if (p->packetFlags & kRssmPacketExtraValid) extra = &p->extra;
  }
  SampleExtra extraCopy{};
  if (extra) extraCopy = *extra;  // the packets go before the feed copies it
  return SendChunk(r, record, extra ? &extraCopy : nullptr);
}

void FlushHandler(Rssm* r) {
  if (r->handler) StreamHandlerFlush(r->handler, 0);
}

// Drops cached packets, queued samples and the handler's data, then forgets the reference points.
// The next lost chunk would start again from time 0, and the next packet in per-packet mode is not
// compared with the one before the flush.
void ForgetAfterFlush(Rssm* r) {
  RssmFrameList_Clear(&r->frames, &ReleasePacket, true);
  SampleFeed_Flush(&r->feed);
  FlushHandler(r);
  r->haveLastChunkTime = false;
  r->havePacketSequence = false;
}

// Forgets the clip and the wrap count besides the data. Dimensions, segment, capabilities and the
// open handler survive a reset.
ComponentResult Default_Reset(Rssm* r, uintptr_t) {
  r->haveClip = false;
  ClearCachedPackets(r);
  WrapTracker_Reset(&r->tracker);
  ForgetAfterFlush(r);
  return 0;
}

ComponentResult Default_SetInfo(Rssm* r, uint32_t key, const void* data) {
  switch (key) {
    case kRssmInfoClip:
      if (data == nullptr) return kErrParam;
      // No size comes with the data, so the caller must supply all four 16-bit values. The copy is
      // kept because NewStreamHandler passes it to a handler opened later.
      std::memcpy(r->clip, data, sizeof r->clip);
      r->haveClip = true;
      if (r->handler) StreamHandlerSetInfo(r->handler, kRssmInfoClip, r->clip);
      return 0;
    case kRssmInfoDimensions:
      if (data == nullptr) return kErrParam;
      std::memcpy(r->dimensions, data, sizeof r->dimensions);
      r->haveDimensions = true;
      return 0;
    case kRssmInfoSequence: {
      if (data == nullptr) return kErrParam;
      uint16_t s;
      std::memcpy(&s, data, 2);
      // The stored number only moves forward in 16-bit sequence order, so an old or equal value
      // changes nothing. Once 5 is stored after a wrap, a late 65530 is ignored.
      if (!r->frames.haveLastSequence || SeqCompare16(s, r->frames.lastSequence) > 0) {
        r->frames.lastSequence = s;
        r->frames.haveLastSequence = true;
      }
      return 0;
    }
    default:
      return kErrStreamUnsupported;
  }
}

ComponentResult Default_GetInfo(Rssm* r, uint32_t key, void* data) {
  switch (key) {
    case kRssmInfoDimensions: {
      if (data == nullptr) return kErrParam;
      Fixed d[2];
      // The clip takes precedence over the stored dimensions. Results are 16.16 fixed point, width
      // first: a clip of top 10, left 20, bottom 250, right 340 gives 320 and 240, each times
      // 65536.
      if (r->haveClip) {
        d[0] = Fixed((int32_t(r->clip[3]) - r->clip[1]) * 65536);
        d[1] = Fixed((int32_t(r->clip[2]) - r->clip[0]) * 65536);
      } else if (r->haveDimensions) {
        d[0] = r->dimensions[0];
        d[1] = r->dimensions[1];
      } else {
        return kErrStreamUnsupported;
      }
      std::memcpy(data, d, sizeof d);
      return 0;
    }
    case kRssmInfoPayloadType: {
      auto* q = static_cast<RTPRssmPayloadTypeInfo*>(data);
      if (q == nullptr) return kErrParam;
      *q = RTPRssmPayloadTypeInfo{0, r->payloadType, nullptr};
      // RTP payload types below 96 are outside the dynamic range, so the number is enough. From 96
      // up the name has to come from the payload map; if there is no map or no answer, flags stay
      // 0 and the name stays null.
      if (r->payloadType < 96) {
        q->flags |= kRssmRptpStatic;
      } else if (r->payloadMap) {
        RTPPayloadMapInfoRequest ask{};
        ask.payloadNumber = r->payloadType;
        if (PayloadMapGetInfo(r->payloadMap, kPayloadMapInfoEncodingName, &ask) == 0 &&
            (ask.flags & kPayloadMapInfoAnswered)) {
          q->flags |= kRssmRptpNamed;
          q->encodingName = ask.encodingName;
        }
      }
      return 0;
    }
    case kRssmInfoCounters: {
      if (data == nullptr) return kErrParam;
      // Works on a copy, because state, capabilities, time scale and queued packets are filled in
      // from their live fields at the moment of asking.
      RTPRssmCounters c = r->counters;
      c.state = r->state;
      c.capabilities = r->capabilities;
      c.mediaTimeScale = r->mediaScale;
      c.framePackets = r->frames.count;
      std::memcpy(data, &c, sizeof c);
      return 0;
    }
    default:
      return kErrStreamUnsupported;
  }
}

ComponentResult Default_HasCharacteristic(Rssm* r, uint32_t key, uint8_t* answer) {
  if (key != kRssmCharOrdering) return kErrStreamUnsupported;
  // A null answer is allowed: the caller then learns just that the key is known.
  if (answer) *answer = (r->capabilities & kRssmNoOrdering) ? 0 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Public selectors
// ---------------------------------------------------------------------------
ComponentResult SetCapabilities(Rssm* r, uint32_t value, uint32_t mask) {
  // Only bits inside the mask change. With capabilities 5, value 2 and mask 3, bit 4 is kept and
  // the result is 6. A mask of all ones replaces the whole set.
  r->capabilities = (r->capabilities & ~mask) | (value & mask);
  return 0;
}
ComponentResult GetCapabilities(Rssm* r, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = r->capabilities;
  return 0;
}
ComponentResult SetPayloadHeaderLength(Rssm* r, uint32_t length) {
  // Applies to packets parsed from now on, because FillPacket passes it to the parser.
  r->payloadHeaderLength = length;
  return 0;
}
ComponentResult GetPayloadHeaderLength(Rssm* r, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = r->payloadHeaderLength;
  return 0;
}
// Sends the new scale in any state, whereas NewStreamHandler sends it only once the instance is
// ready.
ComponentResult SetTimeScale(Rssm* r, uint32_t scale) {
  r->mediaScale = scale;
  WrapTracker_SetBase(&r->tracker, scale);
  SendToStream(r, kRssmMsgTimeScale, scale, 4);
  return 0;
}
ComponentResult GetTimeScale(Rssm* r, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = r->mediaScale;
  return 0;
}

// Clears the feed's handler as well, so nothing can be submitted to a closed component. It
// announces nothing; callers tell the stream themselves, and must note beforehand whether a
// handler was open.
void CloseHandler(Rssm* r) {
  if (r->handler == 0) return;
  HostCloseComponent(r->handler);
  r->handler = 0;
  r->handlerType = 0;
  r->feed.handler = 0;
}

// Replaces the stream handler. The old one is closed before the new one is opened, so a failure
// leaves none at all. The description is optional and stays the caller's to dispose; both callers
// in the AMR reassembler rely on that pattern.
ComponentResult NewStreamHandler(Rssm* r, FourCC mediaType, Handle description, uint32_t scale,
                                 ComponentInstance* out) {
  if (out) *out = 0;
  if (scale == 0) return kErrParam;
  const bool closedOld = r->handler != 0;
  CloseHandler(r);
  r->mediaScale = scale;
  WrapTracker_SetBase(&r->tracker, scale);
  ComponentInstance h = 0;
  LMSErr err = HostOpenDefaultComponent(FCC("shlr"), mediaType, &h);
  if (!err) {
    const SHNotificationRecord none{};
    StreamHandlerInitialize(h, &none);
    StreamHandlerSetEnable(h, 1);
    // The feed needs the handler before it is given a description. r->handler waits until every
    // step has worked, so a failure has just the feed and the new component to undo.
    r->feed.handler = h;
    if (description) err = SampleFeed_SetDescription(&r->feed, description);
  }
  if (!err) {
    const SHTimeInfo info{r->timeBase, r->presentationScale, scale};
    err = LMSErr(StreamHandlerSetTimeInfo(h, &info));
  }
  if (!err && r->haveClip) StreamHandlerSetInfo(h, kRssmInfoClip, r->clip);
  if (err) {
    if (h) HostCloseComponent(h);
    r->feed.handler = 0;
    // r->handler is 0 by now, so this tells the stream that the handler it knew is gone.
    if (closedOld && r->state == kStateReady) Announce(r);
    return err;
  }
  r->handler = h;
  r->handlerType = mediaType;
  // Before Ready nothing is sent: the ready message at the end of Initialise carries both the
  // handler and the time scale.
  if (r->state == kStateReady) {
    Announce(r);
    SendToStream(r, kRssmMsgTimeScale, scale, 4);
  }
  if (out) *out = h;
  return 0;
}

// The instance takes charge of the handler given here: CloseHandler later closes it just like one
// opened by NewStreamHandler.
ComponentResult SetStreamHandler(Rssm* r, ComponentInstance h) {
  r->handler = h;
  r->feed.handler = h;
  if (r->state == kStateReady) Announce(r);
  return 0;
}
ComponentResult GetStreamHandler(Rssm* r, ComponentInstance* out) {
  if (out == nullptr) return kErrParam;
  *out = r->handler;
  return 0;
}
ComponentResult AnnounceStreamHandler(Rssm* r) {
  Announce(r);
  return 0;
}
// A successful change is followed by a new announcement even though the handler is the same. If
// the feed refuses the description, the stream hears nothing.
ComponentResult SetSampleDescription(Rssm* r, Handle description) {
  if (LMSErr err = SampleFeed_SetDescription(&r->feed, description)) return err;
  Announce(r);
  return 0;
}
ComponentResult RetainChunk(Rssm*, SampleRecord* record) {
  SampleRecord_Retain(record);
  return 0;
}
ComponentResult ReleaseChunk(Rssm*, SampleRecord* record) {
  SampleRecord_Release(record);
  return 0;
}

// ---------------------------------------------------------------------------
// Control messages and the endpoint interface
// ---------------------------------------------------------------------------
void TakeSegment(Rssm* r, const RTPRssmSegment* s) {
  r->segment = *s;
  r->haveSegment = true;
  // Converts from presentation to media units: with scales 600 and 8000, a start of 1200 becomes
  // 16000. The media scale of this moment is used and is not applied again later, so it has to be
  // known before the segment arrives.
  r->segment.mediaStart = SHUtil_Convert(s->mediaStart, r->presentationScale, r->mediaScale);
  r->segment.mediaEnd = SHUtil_Convert(s->mediaEnd, r->presentationScale, r->mediaScale);
  r->segmentReportPending = (s->flags & kRssmSegmentReportEnd) != 0;
  // The start and end stay in presentation units here, next to the converted media times.
  const SampleTiming timing{kSampleTimingKind, 0, s->start, s->end, r->segment.mediaStart, r->segment.mediaEnd,
                            s->rate};
  SampleFeed_SetTiming(&r->feed, &timing);
}

// Stores the stream's facts, empties whatever an earlier run left, then lets the target
// initialise. The return value is 0 even if the target fails; the outcome travels in the ready
// message and in the state.
ComponentResult Initialise(Rssm* r, const RTPRssmStreamInfo* info) {
  if (info == nullptr) return kErrParam;
  r->state = kStateInitialising;
  r->streamID = info->streamID;
  r->payloadType = info->payloadType;
  r->timeBase = info->timeBase;
  r->presentationScale = info->presentationScale;
  r->payloadMap = info->payloadMap;
  RssmFrameList_Clear(&r->frames, &ReleasePacket, true);
  // The feed is set up afresh below, so its handler is carried across to stay in step with
  // r->handler, which is not touched.
  const ComponentInstance handler = r->feed.handler;
  SampleFeed_FlushAll(&r->feed);
  SampleFeed_Init(&r->feed);
  r->feed.handler = handler;
  r->begun = true;
  ComponentResult result = 0;
  // A base running alone has no initialise hook to call, as its own table has no row for that
  // selector.
  if (Target(r) != r->h.self) {
    HostAtomContainer entry = nullptr;
    if (r->payloadMap) PayloadMapCopyEntry(r->payloadMap, r->payloadType, &entry);
    const RTPRssmInitRecord init{r->streamID, r->payloadType, 1, 0, r->timeBase, r->presentationScale, 2, entry};
    result = CallComponentSelector(Target(r), kRssmInitializeSelect, &init);
    // The hook is optional: a target that does not implement it counts as initialised.
    if (result == kComponentSelectorNotImplemented) result = 0;
    // The entry is a copy owned here and goes away now, so a target must take what it needs from
    // it during the call.
    if (entry) HostDisposeAtomContainer(entry);
  }
  RTPRssmReadyMessage ready{result, r->handler, r->mediaScale};
  // The state changes before the message is sent, so a call that comes back from the stream during
  // it already sees the result. The message lives on the stack and is valid only for that call.
  r->state = result == 0 ? kStateReady : kStateFailed;
  SendToStream(r, kRssmMsgReady, reinterpret_cast<uintptr_t>(&ready), sizeof ready);
  return 0;
}

ComponentResult Endpoint_SetInfo(Rssm* r, uint32_t key, uintptr_t value) {
  // Segments are handled by the base and never reach the target's SetInfo hook; other keys go
  // there.
  if (key == kRssmInfoSegment) {
    if (value == 0) return kErrParam;
    TakeSegment(r, reinterpret_cast<const RTPRssmSegment*>(value));
    return 0;
  }
  return CallComponentSelector(Target(r), kRssmSetInfoSelect, key, value);
}

ComponentResult Endpoint_GetInfo(Rssm* r, uint32_t key, uintptr_t value) {
  return CallComponentSelector(Target(r), kRssmGetInfoSelect, key, value);
}

ComponentResult Endpoint_HasCharacteristic(Rssm* r, uint32_t key, void* answer) {
  return CallComponentSelector(Target(r), kRssmHasCharacteristicSelect, key, answer);
}

ComponentResult RcvControl(Rssm* r, LMSEndpointInfo* info, uint32_t code, uintptr_t data, uint32_t size) {
  switch (code) {
    case kRssmMsgInitialize:
      return Initialise(r, reinterpret_cast<const RTPRssmStreamInfo*>(data));
    case kRssmMsgReset:
      // The target resets first. The flush that follows makes sure packets, feed and handler are
      // emptied even if the target's reset does not reach Default_Reset; if it does, the flush
      // simply runs twice.
      CallComponentSelector(Target(r), kRssmResetSelect, uintptr_t(0));
      ForgetAfterFlush(r);
      return 0;
    case kRssmMsgFirstSequence:
      // Stores the number before the first one, so the announced packet is the next expected. A
      // first sequence of 0 stores 65535. Both fields are set because frame mode and per-packet
      // mode each track their own.
      r->frames.lastSequence = uint16_t(data - 1);
      r->frames.haveLastSequence = true;
      r->packetSequence = uint16_t(data - 1);
      r->havePacketSequence = true;
      return 0;
    case kRssmMsgMediaTimeScale: {
      auto* q = reinterpret_cast<RTPRssmTimeScaleRequest*>(data);
      if (q == nullptr) return kErrParam;
      const ComponentResult result =
          CallComponentSelector(Target(r), kRssmGetMediaTimeScaleSelect, q->block, &q->timeScale);
      // An answer from the target changes the tracker's base but leaves r->mediaScale alone.
      if (result == 0) WrapTracker_SetBase(&r->tracker, q->timeScale);
      return result;
    }
    case kRssmMsgOp772: {
      auto* q = reinterpret_cast<RTPRssmOp772Request*>(data);
      if (q == nullptr) return kErrParam;
      // The default answer is 1 and is set before the call, so it stands when the target does not
      // implement the hook. The call's own result is ignored.
      q->answer = 1;
      CallComponentSelector(Target(r), kRssmOp507Select, q->value, &q->answer);
      return 0;
    }
    case kEndpointGetInfoRequest: {
      auto* q = reinterpret_cast<EndpointInfoRequest*>(data);
      if (q == nullptr) return kErrParam;
      return Endpoint_GetInfo(r, q->key, q->value);
    }
    case kEndpointSetInfoRequest: {
      auto* q = reinterpret_cast<EndpointInfoRequest*>(data);
      if (q == nullptr) return kErrParam;
      return Endpoint_SetInfo(r, q->key, q->value);
    }
    default:
      // Codes not known here go on through the target. Without endpoint information the downstream
      // direction is assumed.
      return EndpointInfoOrForward(Target(r), info ? info->kind : kLMSEndpointDownstream, code,
                                   reinterpret_cast<EndpointInfoRequest*>(data), size);
  }
}

ComponentResult RcvData(Rssm* r, LMSEndpointInfo*, MsgBlock* block) {
  if (block == nullptr) return kErrParam;
  const uint32_t timestamp = MsgBlock_RtpTime(block);
  // Must run once per packet, in arrival order, before the packet is passed on. The count forms
  // the high word of the time: wrap 1 with timestamp 16 gives 4294967312.
  const int32_t wrap = WrapTracker_Update(&r->tracker, timestamp);
  // The end is reported when a packet lies past it; one exactly at mediaEnd does not count. The
  // flag is cleared before sending, so packets arriving during the message cannot repeat it. The
  // report goes out ahead of the packet itself.
  if (r->segmentReportPending && RssmExtendedTime(timestamp, wrap) > r->segment.mediaEnd) {
    r->segmentReportPending = false;
    SendToStream(r, kRssmMsgSegmentEnd, reinterpret_cast<uintptr_t>(&r->segment), sizeof r->segment);
  }
  // The block now belongs to the target's hook, which has to free it or put it into a chunk.
  return CallComponentSelector(Target(r), kRssmHandleNewPacketSelect, block, wrap);
}

ComponentResult DetachEndpoint(Rssm* r, LMSEndpointInfo* info) {
  // Tells the downstream side to forget the handler before the link goes. The handler itself stays
  // open until it is replaced or the instance closes.
  if (info && info->kind == kLMSEndpointDownstream && r->handler) SendToStream(r, kRssmMsgStreamHandler, 0, 4);
  return 0;
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult Rssm_Open(Rssm*, ComponentInstance self) {
  void* storage = nullptr;
  // The record does not exist until this call has made it, which is why the first parameter is
  // unnamed and unused.
  if (ComponentResult err = OpenBaseRecord(self, sizeof(Rssm), &storage)) return err;
  auto* r = static_cast<Rssm*>(storage);
  r->state = kStateOpened;
  WrapTracker_Init(&r->tracker, 0);
  SampleFeed_Init(&r->feed);
  ReadSettings(r);
  return 0;
}

ComponentResult Rssm_Close(Rssm* r) {
  if (r == nullptr) return 0;
  // The feed is flushed while its handler is still open, and the cached packets are freed before
  // the record that lists them. CloseRecord comes last because r must not be used after it.
  SampleFeed_FlushAll(&r->feed);
  // Noted first because CloseHandler clears the field. The stream is told only if it had a handler
  // to lose.
  const bool hadHandler = r->handler != 0;
  CloseHandler(r);
  if (hadHandler) SendToStream(r, kRssmMsgStreamHandler, 0, 4);
  RssmFrameList_Clear(&r->frames, &ReleasePacket, true);
  return CloseRecord(&r->h);
}

ComponentResult Rssm_Version(Rssm*) { return kRssmVersion; }
// After this, Target returns the stored component and the hooks reach its overrides first.
ComponentResult Rssm_Target(Rssm* r, ComponentInstance target) { return Target_StoreOnly(&r->h, target); }

// Maps selectors to the functions above. The Default_ rows are what a derived reassembler gets
// when it passes a hook on. The rows marked not implemented are optional hooks without a default,
// and their callers cope with that result.
constexpr auto kRssmRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rssm_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rssm_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Rssm_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rssm_Target, 0x3F0)},
      SelectorRow{kRssmSetCapabilitiesSelect, LMS_ROUTINE(SetCapabilities, 0xFF0)},
      SelectorRow{kRssmGetCapabilitiesSelect, LMS_ROUTINE(GetCapabilities, 0x3F0)},
      SelectorRow{kRssmSetPayloadHeaderLengthSelect, LMS_ROUTINE(SetPayloadHeaderLength, 0x3F0)},
      SelectorRow{kRssmGetPayloadHeaderLengthSelect, LMS_ROUTINE(GetPayloadHeaderLength, 0x3F0)},
      SelectorRow{kRssmSetTimeScaleSelect, LMS_ROUTINE(SetTimeScale, 0x3F0)},
      SelectorRow{kRssmGetTimeScaleSelect, LMS_ROUTINE(GetTimeScale, 0x3F0)},
      SelectorRow{kRssmNewStreamHandlerSelect, LMS_ROUTINE(NewStreamHandler, 0xFFF0)},
      SelectorRow{kRssmSetStreamHandlerSelect, LMS_ROUTINE(SetStreamHandler, 0x3F0)},
      SelectorRow{kRssmGetStreamHandlerSelect, LMS_ROUTINE(GetStreamHandler, 0x3F0)},
      SelectorRow{kRssmAnnounceStreamHandlerSelect, LMS_ROUTINE(AnnounceStreamHandler, 0xF0)},
      SelectorRow{kRssmSetSampleDescriptionSelect, LMS_ROUTINE(SetSampleDescription, 0x3F0)},
      SelectorRow{kRssmGetChunkSelect, LMS_ROUTINE(GetChunk, 0x3FF0)},
      SelectorRow{kRssmSendChunkSelect, LMS_ROUTINE(SendChunk, 0xFF0)},
      SelectorRow{kRssmSendLostChunkSelect, LMS_ROUTINE(SendLostChunk, 0x3F0)},
      SelectorRow{kRssmSendStreamBufferRangeSelect, LMS_ROUTINE(SendStreamBufferRange, 0x3F0)},
      SelectorRow{kRssmClearCachedPacketsSelect, LMS_ROUTINE(ClearCachedPackets, 0xF0)},
      SelectorRow{kRssmFillPacketListParamsSelect, LMS_ROUTINE(FillPacketListParams, 0xFF0)},
      SelectorRow{kRssmReleasePacketListSelect, LMS_ROUTINE(ReleasePacketList, 0x3F0)},
      SelectorRow{kRssmRetainChunkSelect, LMS_ROUTINE(RetainChunk, 0x3F0)},
      SelectorRow{kRssmReleaseChunkSelect, LMS_ROUTINE(ReleaseChunk, 0x3F0)},
      SelectorRow{kRssmGetChunkExtendedSelect, LMS_ROUTINE(GetChunkExtended, 0xFFF0)},
      SelectorRow{kRssmHandleNewPacketSelect, LMS_ROUTINE(Default_HandleNewPacket, 0xFF0)},
      SelectorRow{kRssmComputeChunkSizeSelect, LMS_ROUTINE(Default_ComputeChunkSize, 0x3FF0)},
      SelectorRow{kRssmAdjustPacketParamsSelect, LMS_ROUTINE(Default_AdjustPacketParams, 0xFF0)},
      SelectorRow{kRssmCopyDataSelect, LMS_ROUTINE(Default_CopyData, 0xFFF0)},
      SelectorRow{kRssmSendPacketListSelect, LMS_ROUTINE(Default_SendPacketList, 0x3FF0)},
      SelectorRow{kRssmGetMediaTimeScaleSelect, NotImplementedEntry()},
      SelectorRow{kRssmOp507Select, NotImplementedEntry()},
      SelectorRow{kRssmSetInfoSelect, LMS_ROUTINE(Default_SetInfo, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Default_GetInfo, 0xFF0)},
      SelectorRow{kRssmHasCharacteristicSelect, LMS_ROUTINE(Default_HasCharacteristic, 0xFF0)},
      SelectorRow{kRssmResetSelect, LMS_ROUTINE(Default_Reset, 0x3F0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(DetachEndpoint, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(RcvControl, 0xFFF0)},
      SelectorRow{kStreamSetInfoSelect, LMS_ROUTINE(Endpoint_SetInfo, 0xFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(Endpoint_GetInfo, 0xFF0)},
      SelectorRow{kStreamHasCharacteristicSelect, LMS_ROUTINE(Endpoint_HasCharacteristic, 0xFF0)},
  };
};
constexpr auto kRssmTable = MakeSelectorTable<6>(kRssmRows);

}  // namespace

// Entry point of the component: each call is looked up in the table by its selector.
extern "C" __attribute__((visibility("default"))) ComponentResult RTPBaseRssm_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kRssmTable.view(), ComponentKind::Base, p, storage);
}

/*
 * Runs one received RTP stream from packet arrival to its payload reassembler. While the stream is
 * holding, packets wait in a bounded list; Play switches to playing and feeds them back through
 * the normal packet path. There a sequencer decides whether a packet goes on now, and delivery
 * opens a reassembler when no link exists. The reassembler may report back inside the very message
 * that started it, so delivery looks at the link again after such messages. Idle closes failed
 * links and drives the clock, the sequencer and delayed acknowledgements, while statistics and
 * RTCP reports draw on the same counters.
 */
#include "rtp/rtp_recv_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/net_holder.h"
#include "core/prefs.h"
#include "core/process_random.h"
#include "core/time_arith.h"
#include "net/net_records.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_network_pair.h"

namespace {

constexpr FourCC kLogKindStream = FCC("strt");
constexpr FourCC kLogTypeAbsolute = FCC("stfl");
constexpr uint32_t kUdpOverheadBytes = 28;
// Each packet-log entry is one line.

// The stream handler's selectors this stream asks ('eyes'/'ears' and the
// rates of the 'LMSS' report).
constexpr int16_t kHandlerHasCharacteristicSelect = 0x5;
constexpr int16_t kHandlerGetInfoSelect = 0x7;

// Cut to 32 bits, so it wraps after about 71.6 minutes. The users here subtract in 32 bits, which
// stays right across the wrap.
uint32_t NowMicros32() { return uint32_t(HostMicrosecondClock()); }

// Zero is drawn again, so a stream id is never 0. The id is also the sender number in this
// stream's acknowledgements and RTCP reports.
uint32_t NewStreamId() {
  for (;;) {
    const uint32_t id = LMSProcessRandom32();
    if (id != 0) return id;
  }
}

// ---------------------------------------------------------------------------
// Hold queue
// ---------------------------------------------------------------------------
void HoldAppend(RTPRecvStream* s, MsgBlock* block) {
  // A stale `next` would be followed by HoldRelease and by the replay in RTPRecvStream_Play, which
  // walk until they meet null.
  block->next = nullptr;
  if (s->holdTail) s->holdTail->next = block;
  else s->holdHead = block;
  s->holdTail = block;
  ++s->holdCount;
  // Past the limit the oldest packet gives way to the newest.
  while (s->holdCount > kRTPHoldQueueMaxPackets) {
    MsgBlock* oldest = s->holdHead;
    s->holdHead = oldest->next;
    if (s->holdHead == nullptr) s->holdTail = nullptr;
    oldest->next = nullptr;
    MsgBlock_FreeChain(oldest);
    --s->holdCount;
    ++s->counters.holdOverflow;
  }
}

// Detaches the list before handing it over, so a packet held while the caller walks it starts a
// new list and does not extend the one being walked.
MsgBlock* HoldTakeAll(RTPRecvStream* s) {
  MsgBlock* all = s->holdHead;
  s->holdHead = s->holdTail = nullptr;
  s->holdCount = 0;
  return all;
}

void HoldRelease(RTPRecvStream* s) {
  for (MsgBlock* b = HoldTakeAll(s); b;) {
    MsgBlock* next = b->next;
    b->next = nullptr;
    MsgBlock_FreeChain(b);
    b = next;
  }
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------
int32_t ToClient(RTPRecvStream* s, uint32_t code, uintptr_t data, uint32_t size) {
  // A stream may have no client endpoint; the callers here ignore this error.
  if (s->clientEndpoint == 0) return kErrStreamState;
  return LMSSendControlToPeer(s->clientEndpoint, code, data, size);
}

// Without a linked reassembler the answer is kErrStreamUnsupported, which RTPRecvStream_GetInfo
// and RTPRecvStream_SetInfo pass on for keys they do not know. The reassembler may call back into
// the stream before this returns, so s->link can have changed afterwards.
int32_t ToReassembler(RTPRecvStream* s, uint32_t code, uintptr_t data, uint32_t size) {
  if (s->link == nullptr || s->link->endpoint == 0) return kErrStreamUnsupported;
  return LMSSendControlToPeer(s->link->endpoint, code, data, size);
}

// HasCharacteristic through the link: the answering side writes one byte
// at the address of the record's second word, so that byte is read
// (whatever the byte order); an answer written as a whole word is read
// by its low byte.
bool AskReassembler(RTPRecvStream* s, FourCC characteristic, bool* answer) {
  // *answer is left alone when the request fails, so a caller can preset its default.
  EndpointInfoRequest request{characteristic, 0};
  if (ToReassembler(s, kEndpointHasCharRequest, reinterpret_cast<uintptr_t>(&request), sizeof request) != 0)
    return false;
  uint8_t first = 0;
  std::memcpy(&first, &request.value, 1);
  *answer = first != 0 || (request.value & 0xFF) != 0;
  return true;
}

// A missing handler and a failed call both count as "no".
bool HandlerHas(ComponentInstance handler, FourCC characteristic) {
  uint8_t answer = 0;
  if (handler == 0) return false;
  if (CallComponentSelector(handler, kHandlerHasCharacteristicSelect, characteristic, &answer) != 0) return false;
  return answer != 0;
}

uint32_t HandlerInfo32(ComponentInstance handler, FourCC key) {
  uint32_t value = 0;
  if (CallComponentSelector(handler, kHandlerGetInfoSelect, key, &value) != 0) return 0;
  return value;
}

// ---------------------------------------------------------------------------
// Acknowledgements
// ---------------------------------------------------------------------------
uint32_t AckMediaSsrc(const RTPRecvStream* s) { return s->source ? s->source->ssrc : s->firstSsrc; }

// With words 0 and a null bitmap the message acknowledges `base` alone. RTPNetworkPair_Send takes
// the block over, so it is freed here only when there is no pair.
void SendAck(RTPRecvStream* s, uint16_t base, const uint8_t* bitmap, uint32_t words) {
  uint8_t bytes[20 + kRTPAckBitmapBytes];
  const size_t n = RtcpBuildAck(bytes, sizeof bytes, s->id, AckMediaSsrc(s), base, bitmap, words);
  MsgBlock* block = nullptr;
  if (n == 0 || RtcpBytesToBlock(bytes, n, &block) != kErrNone) return;
  if (s->pair) RTPNetworkPair_Send(s->pair, kRTPPacketRtcp, block);
  else MsgBlock_FreeChain(block);
}

// Bit i of the bitmap stands for base + 1 + i, and the word count covers everything up to
// ackHighest: 32 gives 1 word, 33 gives (33 + 31) / 32 = 2, and 0 sends no bitmap. Clearing the
// bitmap afterwards keeps old bits out of the next batch, and lastAckMicros restarts the interval
// AckTimer measures.
void SendPendingAck(RTPRecvStream* s) {
  if (!s->ackPending) return;
  const uint32_t words = (uint32_t(s->ackHighest) + 31) / 32;
  SendAck(s, s->ackBase, words ? s->ackBitmap : nullptr, words);
  s->ackPending = false;
  s->ackHighest = 0;
  std::memset(s->ackBitmap, 0, sizeof s->ackBitmap);
  s->lastAckMicros = HostMicrosecondClock();
}

void NoteForAck(RTPRecvStream* s, uint16_t seq) {
  // A timeout of 0 turns batching off: the packet is acknowledged at once.
  if (s->ackTimeoutMs == 0) {
    SendAck(s, seq, nullptr, 0);
    return;
  }
  if (!s->ackPending) {
    s->ackBase = seq;
    s->ackPending = true;
    return;
  }
  // A number before the base (in serial order, so the wrap at 65535 is
  // not mistaken for "before") is acknowledged on its own.
  if (SeqCompare16(seq, s->ackBase) < 0) {
    SendAck(s, seq, nullptr, 0);
    return;
  }
  // The distance wraps in 16 bits: base 65530 and number 4 give 10, recorded as bit 9. Distance 0
  // is the base itself arriving again and needs no bit. A distance above ackMaxPackets does not go
  // into this batch, so the batch is sent and the packet becomes the base of the next one.
  const uint16_t d = uint16_t(seq - s->ackBase);
  if (d > s->ackMaxPackets) {
    SendPendingAck(s);
    s->ackBase = seq;
    s->ackPending = true;
    return;
  }
  if (d != 0) {
    HostSetBit(s->ackBitmap, int32_t(d) - 1);
    s->ackHighest = std::max(s->ackHighest, d);
  }
}

// Time runs from the last batch sent, not from the arrival of the current base, so a base that
// follows a long pause can go out at the next idle. The comparison is strict: with a timeout of 50
// the batch leaves once 51 whole milliseconds have passed.
void AckTimer(RTPRecvStream* s) {
  if (!s->ackPending) return;
  const uint64_t elapsedMs = (HostMicrosecondClock() - s->lastAckMicros) / 1000;
  if (elapsedMs > s->ackTimeoutMs) SendPendingAck(s);
}

// ---------------------------------------------------------------------------
// Packet log
// ---------------------------------------------------------------------------
uint32_t PresentationForLog(RTPRecvStream* s) {
  // All ones marks a presentation time that cannot be worked out because the RTP time scale is
  // still unknown.
  return s->rtpScale == 0 ? 0xFFFFFFFFu : RTPStreamClock_PresentationTimeInRtp(&s->clock);
}

void LogPacket(RTPRecvStream* s, const MsgBlock* b) {
  if (!s->logSet || s->log.log == nullptr) return;
  const uint32_t now = NowMicros32();
  const uint32_t t = PresentationForLog(s);
  const uint16_t seq = RTPBlockSequence(b);
  const uint32_t ts = RTPBlockTimestamp(b);
  const uint32_t length = MsgBlock_Length(b);
  if (s->logFlags & kRTPLogAbsolute) {
    LMSLogPrintf(s->log.log, kLMSLogLineEnd, "\t%u\t%u\t%u\t%u\t%u\t%u", s->log.streamNumber,
                 uint32_t(now - uint32_t(s->log.baseMicros)), t, unsigned(seq), ts, length);
  } else if (s->logFlags & kRTPLogDelta) {
    // Delta entries hold differences from the previous entry. Narrowing them to signed types makes
    // wraps and reordering readable: number 1 after 65535 logs 2, and 65535 after 1 logs -2.
    LMSLogPrintf(s->log.log, kLMSLogLineEnd, "\t%u\t%u\t%ld\t%ld\t%ld\t%ld", s->log.streamNumber, uint32_t(now - s->prevMicros),
                 long(int32_t(t - s->prevPresentation)), long(int16_t(seq - s->prevSequence)),
                 long(int32_t(ts - s->prevTimestamp)), long(length));
    s->prevMicros = now;
    s->prevPresentation = t;
    s->prevSequence = seq;
    s->prevTimestamp = ts;
  }
}

// The dropped number goes into a seventh column after three empty ones, so it cannot be mistaken
// for the fourth column, where LogPacket's absolute entries put the sequence number.
void LogDrop(RTPRecvStream* s, uint16_t seq) {
  if (!s->logSet || s->log.log == nullptr) return;
  LMSLogPrintf(s->log.log, kLMSLogLineEnd, "\t%u\t%u\t%u\t\t\t\t%u", s->log.streamNumber,
               uint32_t(NowMicros32() - uint32_t(s->log.baseMicros)), PresentationForLog(s), unsigned(seq));
}

// ---------------------------------------------------------------------------
// Reassembler link
// ---------------------------------------------------------------------------
void DisposeLink(RTPRssmLink* link) {
  // Accepts null. Disposing our end of the pair is the whole release; no separate call closes the
  // reassembler.
  if (link == nullptr) return;
  const uint32_t endpoint = link->endpoint;
  link->endpoint = 0;
  // Closing the reassembler may send 45 back: the link is already
  // detached from the stream when this runs.
  if (endpoint != 0) LMSDisposeEndpoint(endpoint, 0);
  delete link;
}

// s->link is cleared before the disposal, so RTPRecvStream_OwnsEndpoint already answers false for
// messages that come back during it.
void DropLink(RTPRecvStream* s) {
  RTPRssmLink* link = s->link;
  s->link = nullptr;
  DisposeLink(link);
}

// A map passed in at creation is used as it is and stays with its owner. One opened here on first
// need is marked as owned, which makes RTPRecvStream_Dispose close it.
LMSErr EnsurePayloadMap(RTPRecvStream* s) {
  if (s->payloadMap != 0) return kErrNone;
  ComponentInstance map = 0;
  if (LMSErr err = HostOpenDefaultComponent(kRTPPayloadMapType, kRTPGenericSubtype, &map)) return err;
  if (map == 0) return kErrCantOpenComponent;
  CallComponentSelector(map, kRTPPayloadMapInitializeSelect, uintptr_t(0));
  s->payloadMap = map;
  s->ownPayloadMap = true;
  return kErrNone;
}

// The payload map's encoding name of pt into name (empty when none).
void EncodingName(ComponentInstance map, uint8_t pt, char* name, size_t capacity) {
  name[0] = '\0';
  if (map == 0) return;
  RTPPayloadMapInfoRequest request{};
  request.payloadNumber = pt;
  if (CallComponentSelector(map, kRTPPayloadMapGetInfoSelect, kRTPPayloadMapEncodingName, &request) != 0) return;
  // The returned text has to be freed here even when the answered flag is missing and nothing is
  // copied. A name that does not fit is cut to capacity - 1 characters.
  char* text = request.encodingName;
  if ((request.flags & kPayloadMapInfoAnswered) && text != nullptr) {
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != '\0'; ++i) name[i] = text[i];
    name[i] = '\0';
  }
  if (text != nullptr) LMSDisposePtr(text);
}

// RTP payload numbers from 96 up are dynamic, so the number alone does not tell the format and the
// map's encoding name is reported in its place. Lower numbers are reported as decimal text. When
// the map has no name, null is passed.
void ReportMissing(RTPRecvStream* s, uint8_t pt) {
  char name[256];
  if (pt < 96) {
    std::snprintf(name, sizeof name, "%u", unsigned(pt));
  } else {
    EncodingName(s->payloadMap, pt, name, sizeof name);
  }
  HostReportMissingComponent(kRTPReassemblerType, name[0] ? name : nullptr, 0x200);
}

// The mask keeps the index within 0 to 127. While the bit is set and no link exists, Deliver
// refuses the type without trying to open a reassembler again; RTPRecvStream_Stop and
// DetachSourceReset clear it.
void MarkFailed(RTPRecvStream* s, uint8_t pt, int32_t error) {
  s->failedTypes.set(pt & 127);
  s->failedError = error;
}

LMSErr CreateLink(RTPRecvStream* s, uint8_t pt) {
  // Builds the link in dependent steps: payload map, component, instance, endpoint pair. An error
  // return leaves s->link as it was. Success does not promise a link either, because the
  // reassembler can fail while it is being initialised.
  if (LMSErr err = EnsurePayloadMap(s)) return err;
  Component component = 0;
  const ComponentResult found =
      CallComponentSelector(s->payloadMap, kRTPPayloadMapFindComponentSelect, uint32_t(0), pt, &component);
  if (found != 0 || component == 0) {
    ReportMissing(s, pt);
    return found != 0 ? LMSErr(found) : LMSErr(kErrStreamBadData);
  }
  ComponentInstance reassembler = 0;
  if (LMSErr err = HostOpenComponent(component, &reassembler)) return err;
  if (reassembler == 0) return kErrCantOpenComponent;
  uint32_t theirs = 0, mine = 0;
  // Until the pair exists the instance has to be closed directly. After that, letting go of it
  // means disposing our endpoint, as the allocation failure below does.
  if (LMSErr err = NewEndpointPairForComponents(reassembler, s->target, &theirs, &mine)) {
    HostCloseComponent(reassembler);
    return err;
  }
  auto* link = new (std::nothrow) RTPRssmLink{};
  if (link == nullptr) {
    LMSDisposeEndpoint(mine, 0);
    return kErrMemFull;
  }
  link->reassembler = reassembler;
  link->payloadMap = s->payloadMap;
  link->payloadType = pt;
  link->endpoint = mine;
  link->timeBase = s->timeBase;
  link->presentationScale = s->timeScale;
  link->streamId = s->id;
  // The link is attached and its state set before the initialise message, because the reassembler
  // may report inside that message and RTPRecvStream_ReassemblerReady ignores a report when there
  // is no link. Setting the state afterwards would overwrite kRTPLinkReady.
  s->link = link;
  link->state = kRTPLinkInitialised;
  RTPRssmStreamInfo info{};
  info.streamID = s->id;
  info.payloadType = pt;
  info.timeBase = s->timeBase;
  info.presentationScale = s->timeScale;
  info.payloadMap = s->payloadMap;
  ToReassembler(s, kRTPMsgRssmInitialize, reinterpret_cast<uintptr_t>(&info), sizeof info);
  if (s->link != link) return kErrNone;  // the reassembler failed during 768
  // Ordering is switched off only when the reassembler answers no; a failed question falls back to
  // true.
  bool ordering = true;
  if (!AskReassembler(s, FCC("rrop"), &ordering)) ordering = true;
  RTPSequencer_SetOrdering(&s->sequencer, ordering);
  return kErrNone;
}

// Hands a packet to the reassembler; true when the chain was consumed.
bool Deliver(RTPRecvStream* s, MsgBlock* chain) {
  // On false the caller still owns the chain and has to free it, as DeliverOrRelease does. Chains
  // shorter than the fixed header are refused before the payload type is read from the second
  // byte.
  if (MsgBlock_Length(chain) < kRtpFixedHeaderSize) return false;
  const uint8_t pt = chain->rptr[1] & 127;
  if (s->link == nullptr) {
    if (s->failedTypes.test(pt)) {
      ++s->counters.withoutReassembler;
      return false;
    }
    if (LMSErr err = CreateLink(s, pt); err != kErrNone) {
      MarkFailed(s, pt, err);
      ++s->counters.withoutReassembler;
      return false;
    }
    // CreateLink can succeed and still leave no link when the reassembler reported a failure
    // during its initialisation. That report has already marked the payload type as failed.
    if (s->link == nullptr) {
      ++s->counters.withoutReassembler;
      return false;
    }
  }
  RTPRssmLink* link = s->link;
  // One link serves one payload type. Packets of another type are refused while it exists, and so
  // are packets that come before the reassembler has reported ready.
  if (link->payloadType != pt || link->state != kRTPLinkReady) return false;
  if (link->rtpScale == 0) {
    // A reassembler that reported ready without a time scale is asked for one that suits this
    // packet. The chain is only lent for the question, so a refusal still leaves it with the
    // caller. The link is compared again because it may have been dropped while the answer was
    // made.
    RTPRssmTimeScaleQuery query{chain, 0};
    const int32_t e = ToReassembler(s, kRTPMsgRssmTimeScaleFor, reinterpret_cast<uintptr_t>(&query), sizeof query);
    if (s->link != link) return false;
    if (e != 0 || query.timeScale == 0) {
      ++s->counters.droppedUnknownScale;
      return false;
    }
    RTPRecvStream_SetRtpTimeScale(s, query.timeScale);
  }
  ++s->counters.handed;
  // The clock has to read the packet before the send, which gives the chain away.
  RTPStreamClock_TakePacket(&s->clock, chain, RTPBlockTimestamp(chain));
  LMSSendToPeer(link->endpoint, chain);
  return true;
}

void DeliverOrRelease(RTPRecvStream* s, MsgBlock* chain) {
  if (!Deliver(s, chain)) MsgBlock_FreeChain(chain);
}

// Readiness is asked anew after each delivery, since a delivery can set the time scale the
// sequencer works with. A head that is refused gets freed, so it does not block those behind it.
void PopReadyHeads(RTPRecvStream* s) {
  while (RTPSequencer_HeadReady(&s->sequencer)) {
    MsgBlock* head = RTPSequencer_PopHead(&s->sequencer);
    if (head == nullptr) break;
    DeliverOrRelease(s, head);
  }
}

// ---------------------------------------------------------------------------
// Start figures
// ---------------------------------------------------------------------------
void ComputeStartFigures(RTPRecvStream* s) {
  // For example, 50000 bytes over 400 ms give 50000 * 1000 / 400 = 125000 bytes per second, times
  // 8 is 1000000 bits per second. The callers read a startRate of 0 as "not computed yet", so a
  // zero result is stored as 1 to keep the computation from running again.
  const int32_t ms = int32_t(NowMicros32() - s->firstPacketMicros) / 1000;
  s->startTimeMs = ms;
  if (ms > 0) {
    s->startRate = uint32_t(std::min<uint64_t>(s->bytesBeforePlay * 1000 / uint64_t(ms) * 8, UINT32_MAX));
    s->startRateUdp = uint32_t(std::min<uint64_t>(s->paddedBytesBeforePlay * 1000 / uint64_t(ms) * 8, UINT32_MAX));
  }
  if (s->startRate == 0) s->startRate = 1;
}

void StartFigures(RTPRecvStream* s, const MsgBlock* chain) {
  if (s->startRate != 0) return;
  // Bytes are gathered until the time base runs. The packet that finds it running triggers the
  // computation and is not counted itself.
  if (s->clockSource.TimeBaseRunning()) {
    ComputeStartFigures(s);
    return;
  }
  const uint32_t n = MsgBlock_ChainLength(chain);
  s->bytesBeforePlay += n;
  s->paddedBytesBeforePlay += uint64_t(n) + kUdpOverheadBytes;
}

void Stamp(RTPRecvStream* s, MsgBlock* chain) {
  MsgBlock_SetRtpTick(chain, HostTicks());
  // A presentation time needs both a known RTP scale and a running time base; otherwise 0 is
  // stored.
  const bool known = s->rtpScale != 0 && s->clockSource.TimeBaseRunning();
  MsgBlock_SetRtpArrivalPresentation(chain, known ? RTPStreamClock_PresentationTimeInRtp(&s->clock) : 0);
}

void UpdateJitter(RTPRecvStream* s, const MsgBlock* chain) {
  if (s->rtpScale == 0) return;
  // The receive time recorded with the packet is preferred, so that a delay before this call does
  // not show up as jitter; 0 means none was recorded. Arrival is expressed in RTP units and cut to
  // 32 bits like the timestamp it is compared with: 2 seconds at scale 90000 become 180000.
  const uint64_t micros = MsgBlock_RecvTime(chain) ? MsgBlock_RecvTime(chain) : HostMicrosecondClock();
  const uint32_t arrival = uint32_t(ConvertTimeValue64(micros, 1000000, s->rtpScale));
  RtpJitter_Update(&s->jitter, arrival, RTPBlockTimestamp(chain));
}

// Zeroing startRate is what lets the start figures be computed again.
void ClearStartFigures(RTPRecvStream* s) {
  s->firstPacketMicros = 0;
  s->startTimeMs = 0;
  s->bytesBeforePlay = s->paddedBytesBeforePlay = 0;
  s->startRate = s->startRateUdp = 0;
}

// Registered with the sequencer in RTPRecvStream_Create, with the stream itself as refcon.
void ArrivalStamp(void* refcon, MsgBlock* block) {
  auto* s = static_cast<RTPRecvStream*>(refcon);
  RTPStreamClock_StampQueuedPacket(&s->clock, block, RTPBlockTimestamp(block));
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------
LMSErr WriteStat(RTPRecvStream* s, const LMSStatRequest* q, FourCC tag, const void* value, int32_t size,
                 FourCC format, int16_t index, const char* name = nullptr) {
  LMSStatEntrySpec e{};
  e.container = q->container;
  e.parent = q->parent;
  e.tag = tag;
  e.value = value;
  e.valueSize = size;
  e.format = format;
  e.flags = q->flags;
  // A literal name takes precedence and `index` is then ignored. Otherwise the entry is named by
  // its position in this component's string list.
  if (name) {
    e.name = name;
    e.nameLength = int32_t(std::strlen(name));
  } else {
    e.component = s->self;
    e.stringListID = kRTPStatNameList;
    e.stringIndex = index;
  }
  return LMSStatWriteEntry(&e);
}

LMSErr WriteU32(RTPRecvStream* s, const LMSStatRequest* q, FourCC tag, uint32_t v, int16_t index,
                const char* name = nullptr) {
  return WriteStat(s, q, tag, &v, 4, kStatFormatUInt32, index, name);
}

// Gives a 16.16 percentage: 5 dropped of 200 received is 2.5, returned as 163840. The clamp keeps
// the result within the positive range of a signed 32-bit value, and the test for zero avoids a
// division by zero.
uint32_t DroppedPercentFixed(const RTPRecvStream* s) {
  if (s->counters.received == 0) return 0;
  const float ratio = float(RTPRecvStream_DropSum(s)) * 100.0f / float(s->counters.received);
  const double fixed = double(ratio) * 65536.0;
  return fixed >= double(INT32_MAX) ? uint32_t(INT32_MAX) : uint32_t(fixed);
}

LMSErr ClockStatistic(RTPRecvStream* s, const LMSStatRequest* q, FourCC key) {
  static constexpr struct {
    FourCC key;
    int16_t index;
    FourCC format;
  } kRows[] = {{FCC("rpad"), 29, kStatFormatSInt32},
               {FCC("rdss"), 38, kStatFormatSInt32},
               {FCC("rrss"), 39, kStatFormatOSType},
               {FCC("rrsa"), 40, kStatFormatSInt32}};
  // The full set is written by calling this function once per row. The two group rows are left out
  // unless the clock follows a group; asked for singly, they still go to the clock.
  if (key == FCC("all ")) {
    for (const auto& row : kRows) {
      const bool groupOnly = row.key == FCC("rrss") || row.key == FCC("rrsa");
      if (groupOnly && !s->clock.followGroup) continue;
      if (LMSErr err = ClockStatistic(s, q, row.key)) return err;
    }
    return kErrNone;
  }
  for (const auto& row : kRows) {
    if (row.key != key) continue;
    int32_t value = 0;
    if (LMSErr err = RTPStreamClock_Statistic(&s->clock, key, &value)) return err;
    return WriteStat(s, q, key, &value, 4, row.format, row.index);
  }
  return kErrStreamUnsupported;
}

LMSErr OneStatistic(RTPRecvStream* s, const LMSStatRequest* q, FourCC key);

// Stops at the first error, leaving the later keys unwritten.
LMSErr Sequence(RTPRecvStream* s, const LMSStatRequest* q, std::initializer_list<FourCC> keys) {
  for (FourCC k : keys)
    if (LMSErr err = OneStatistic(s, q, k)) return err;
  return kErrNone;
}

LMSErr OneStatistic(RTPRecvStream* s, const LMSStatRequest* q, FourCC key) {
  const RTPRecvStreamCounters& c = s->counters;
  switch (key) {
    case FCC("trcp"): return WriteU32(s, q, key, c.received, 5);
    case FCC("tlsp"): {
      RtpLossFigures f{};
      // Missing loss figures are not an error: nothing is written and a surrounding set goes on
      // with its next key. The payload entries below do the same when there is no link.
      if (!RTPSequencer_LossFigures(&s->sequencer, RtpLossBaselineKind::Statistics, &f)) return kErrNone;
      return WriteU32(s, q, key, f.lost, 6);
    }
    case FCC("tprp"): return WriteU32(s, q, key, c.handed, 7);
    case FCC("tdrp"): return WriteU32(s, q, key, RTPRecvStream_DropSum(s), 8);
    case FCC("npdp"): return WriteU32(s, q, key, c.receivedInCreated, 12);
    case FCC("bsdp"): return WriteU32(s, q, key, c.reserved, 13);
    case FCC("bpdp"): return WriteU32(s, q, key, c.withoutReassembler, 16);
    case FCC("ntdp"): return WriteU32(s, q, key, c.droppedUnknownScale, 17);
    case FCC("dsdp"): return WriteU32(s, q, key, c.duplicates, 18);
    case FCC("rooo"): return WriteU32(s, q, key, c.invalid, 19);
    case FCC("lspp"): {
      const uint32_t v = RTPSequencer_LossPercentage(&s->sequencer);
      return WriteStat(s, q, key, &v, 4, kStatFormatFixed, 20);
    }
    case FCC("dppp"): {
      const uint32_t v = DroppedPercentFixed(s);
      return WriteStat(s, q, key, &v, 4, kStatFormatFixed, 21);
    }
    case FCC("rpid"):
      if (s->link == nullptr) return kErrNone;
      return WriteU32(s, q, key, s->link->payloadType, 30);
    case FCC("rpnm"): {
      if (s->link == nullptr) return kErrNone;
      char name[256];
      EncodingName(s->payloadMap, s->link->payloadType, name, sizeof name);
      if (name[0] == '\0') return kErrNone;
      return WriteStat(s, q, key, name, int32_t(std::strlen(name)), kStatFormatString, 31);
    }
    case FCC("rnpq"): return WriteU32(s, q, key, s->sequencer.queue.count, 33);
    case FCC("rtpq"): return WriteU32(s, q, key, s->sequencer.queue.received, 34);
    case FCC("rtoo"): return WriteU32(s, q, key, s->sequencer.queue.outOfOrder, 35);
    case FCC("rrtx"): return WriteU32(s, q, key, s->options & 1, 36);
    case FCC("rakt"): return WriteU32(s, q, key, s->ackTimeoutMs, 37);
    case FCC("rtsl"): return WriteU32(s, q, key, s->rtpScale, 41);
    case FCC("robs"): return WriteU32(s, q, key, s->overBuffer, 42);
    case FCC("rmpd"): return WriteU32(s, q, key, RTPSequencer_ReorderWaitMs(&s->sequencer), 43);
    case FCC("iort"): return WriteU32(s, q, key, uint32_t(s->startTimeMs), 0, "rtp start time");
    case FCC("iorr"): return WriteU32(s, q, key, s->startRate, 0, "rtp start rate");
    case FCC("ioru"): return WriteU32(s, q, key, s->startRateUdp, 0, "rtp start rate UDP");
    case FCC("shrt"):
      // The short set: what a status line shows.
      return Sequence(s, q, {FCC("lspp"), FCC("dppp"), FCC("trcp"), FCC("tlsp"), FCC("tprp"), FCC("tdrp")});
    case FCC("all "): {
      if (LMSErr err = Sequence(s, q,
                                {FCC("lspp"), FCC("dppp"), FCC("trcp"), FCC("tlsp"), FCC("tprp"), FCC("tdrp"),
                                 FCC("npdp"), FCC("ntdp"), FCC("dsdp"), FCC("rooo"), FCC("bsdp"), FCC("bpdp"),
                                 FCC("rtsl")}))
        return err;
      if (LMSErr err = ClockStatistic(s, q, FCC("all "))) return err;
      if (s->link) {
        if (LMSErr err = Sequence(s, q, {FCC("rpid"), FCC("rpnm")})) return err;
        // The reassembler gets the same statistics request so that it can add entries of its own.
        // Answers that mean it does not support the question are accepted; other errors end the
        // set.
        EndpointInfoRequest stat{kStatInfoSelector, reinterpret_cast<uintptr_t>(q)};
        const int32_t e = ToReassembler(s, kEndpointGetInfoRequest, reinterpret_cast<uintptr_t>(&stat), sizeof stat);
        if (e != 0 && e != kErrStreamUnsupported && e != kComponentSelectorNotImplemented) return LMSErr(e);
      }
      if (LMSErr err = Sequence(s, q, {FCC("rnpq"), FCC("rtpq"), FCC("rtoo"), FCC("rrtx")})) return err;
      if (s->options & 1)
        if (LMSErr err = Sequence(s, q, {FCC("rakt"), FCC("robs")})) return err;
      return Sequence(s, q, {FCC("rmpd"), FCC("iort"), FCC("iorr"), FCC("ioru")});
    }
    default:
      // Keys not listed above are looked up among the clock's rows, which answer
      // kErrStreamUnsupported when they have no match either.
      return ClockStatistic(s, q, key);
  }
}

// ---------------------------------------------------------------------------
// 'LMSS'
// ---------------------------------------------------------------------------
uint32_t TenthsOfSecond(uint32_t value, uint32_t scale) { return scale == 0 ? 0 : ConvertTimeValue(value, scale, 10); }

void AddLmssItems(RTPRecvStream* s, RtcpLmssWriter* w) {
  // Starts at 0 because the pair adds the rates of both connections to whatever is there.
  uint32_t rate = 0;
  if (s->pair) RTPNetworkPair_GetInfo(s->pair, kNetInfoRateTotal, reinterpret_cast<uintptr_t>(&rate));
  w->AddU32(ItemName('r', 'r'), rate);
  // The percentage is 16.16 and the shift leaves 8.8, so 2.5 percent (0x28000) is sent as 0x280.
  // Loss below 1/256 percent sends nothing at all. From 15 percent up one flag is added, at 2
  // percent or less the other, and in between neither.
  const uint32_t percent = RTPSequencer_LossPercentage(&s->sequencer);
  if ((percent >> 8) != 0) {
    w->AddU16(ItemName('l', 's'), uint16_t(std::min<uint32_t>(percent >> 8, 0xFFFF)));
    if (percent >= (15u << 16)) w->AddFlag(ItemName(':', '('));
    else if (percent <= (2u << 16)) w->AddFlag(ItemName(':', ')'));
  }
  // Only a negative average is reported, with its sign turned. Widening to 32 bits before the
  // negation keeps -32768 representable. An average of -9000 at scale 90000 is sent as 1 tenth of
  // a second.
  const int16_t delay = int16_t(RTPStreamClock_AverageDelay(&s->clock));
  if (delay < 0)
    w->AddU16(ItemName('l', 't'), uint16_t(TenthsOfSecond(uint32_t(-int32_t(delay)), s->rtpScale)));
  w->AddU16(ItemName('d', 'l'), uint16_t(std::min<uint32_t>(TenthsOfSecond(s->bufferTime, s->timeScale), 0xFFFF)));
  w->AddU32(ItemName('p', 'r'), s->counters.received);
  w->AddU16(ItemName('p', 'd'), uint16_t(RTPRecvStream_DropSum(s)));
  // The handler stays 0 until the reassembler has reported one, and HandlerHas then answers no, so
  // the picture and sound items below are left out.
  const ComponentInstance handler = s->link ? s->link->handler : 0;
  if (HandlerHas(handler, FCC("eyes"))) {
    // Dropping the low 8 bits leaves the whole part of the rate; a rate that becomes 0 is not
    // sent.
    if (uint32_t fps = HandlerInfo32(handler, FCC("fps ")) >> 8) w->AddU16(ItemName('f', 'r'), uint16_t(fps));
    if (uint32_t efps = HandlerInfo32(handler, FCC("efps")) >> 8) w->AddU16(ItemName('x', 'r'), uint16_t(efps));
  }
  if (HandlerHas(handler, FCC("ears"))) {
    if (uint16_t dry = uint16_t(HandlerInfo32(handler, FCC("rdry")))) w->AddU16(ItemName('d', '#'), dry);
  }
  if (s->options & 1) {
    // In automatic mode the figure is refreshed for each report and falls back to 0 when the pool
    // gives no answer. The stored value is also what the 'robs' key and statistic return.
    if (s->overBufferAutomatic) {
      uint32_t record[2] = {};
      s->overBuffer = LMSMemPoolInfo(FCC("mafm"), record) == kErrNone ? record[1] / 10 : 0;
    }
    w->AddU32(ItemName('o', 'b'), s->overBuffer);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// RtpSourceStream
// ---------------------------------------------------------------------------
void RTPRecvStream::SetAckTimeout(int32_t ms) {
  // Without effect once the fixed-timeout preference has cleared ackAdaptive; negative values are
  // ignored as well.
  if (ackAdaptive && ms >= 0) ackTimeoutMs = uint32_t(ms);
}

void RTPRecvStream::DetachSourceReset() {
  // Forgets what was learned from the old source, so that the link, the time scale and the failed
  // payload types are worked out afresh from later packets. The stream's state, options and
  // counters stay as they are.
  source = nullptr;
  DropLink(this);
  RTPSequencer_Reset(&sequencer, false, 0);
  RTPStreamClock_Reset(&clock);
  RTPStreamClock_SetSource(&clock, nullptr);
  HoldRelease(this);
  rtpScale = 0;
  failedTypes.reset();
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------
LMSErr RTPRecvStream_Create(RTPRecvStream** out, const RTPRecvStreamCreate& p) {
  *out = nullptr;
  // The clock and the sequencer are given the address of s->clockSource, and the sequencer's
  // callback gets s itself, so a stream must stay at the address where it was created.
  auto* s = new (std::nothrow) RTPRecvStream{};
  if (s == nullptr) return kErrMemFull;
  s->context = p.context;
  s->pair = p.pair;
  s->id = NewStreamId();
  s->target = p.target;
  s->self = p.self;
  s->clientEndpoint = p.clientEndpoint;
  s->timeBase = p.timeBase;
  s->timeScale = p.timeScale;
  s->payloadMap = p.payloadMap;
  s->clockSource.SetTimeBase(p.timeBase);
  RTPStreamClock_Create(&s->clock, p.context, &s->clockSource, p.timeScale);
  RTPSequencer_Init(&s->sequencer, &s->clockSource, p.timeScale, &ArrivalStamp, s);
  s->bufferTime = p.bufferTime;
  RTPSequencer_SetBufferTime(&s->sequencer, p.bufferTime);
  s->state = kRTPStreamReady;
  // ackAdaptive blocks later changes through SetAckTimeout and the 'rakt' key, not the timeout
  // preference read next, which applies either way. Numbers outside the accepted ranges leave the
  // defaults in place.
  if (HasBooleanPref("lms_fixed_ack_timeout")) s->ackAdaptive = false;
  int32_t value = 0;
  if (GetIntegerPref("lms_ack_timeout", &value) && value >= 0) s->ackTimeoutMs = uint32_t(value);
  if (GetIntegerPref("lms_max_ack_pkts", &value) && value >= 1 && value <= 319) s->ackMaxPackets = uint32_t(value);
  // The receive hook: no network component of this system takes it, so
  // only the offer is made; the answer's accepted byte stays 0.
  if (s->pair) {
    struct {
      uint8_t enable;
      uint8_t accepted;
      uintptr_t callback;
      uintptr_t stream;
    } hook{1, 0, 0, reinterpret_cast<uintptr_t>(s)};
    RTPNetworkPair_SetInfo(s->pair, FCC("pthd"), reinterpret_cast<uintptr_t>(&hook));
  }
  *out = s;
  return kErrNone;
}

// Accepts null. The network pair, the context and a payload map supplied by the creator are
// borrowed and not released here.
void RTPRecvStream_Dispose(RTPRecvStream* s) {
  if (s == nullptr) return;
  HoldRelease(s);
  RTPSequencer_Dispose(&s->sequencer);
  RTPStreamClock_Dispose(&s->clock);
  // The link first: its reassembler still refers to the payload map.
  DropLink(s);
  DisposeLink(s->failedLink);
  s->failedLink = nullptr;
  if (s->ownPayloadMap && s->payloadMap != 0) HostCloseComponent(s->payloadMap);
  s->payloadMap = 0;
  delete s;
}

// Takes the chain over in every state: it is freed, held, delivered or left with the sequencer,
// and the caller must not use it again.
void RTPRecvStream_HandlePacket(RTPRecvStream* s, MsgBlock* chain) {
  ++s->counters.received;
  Stamp(s, chain);
  if (s->state == kRTPStreamCreated) {
    ++s->counters.receivedInCreated;
    MsgBlock_FreeChain(chain);
    return;
  }
  // Before a prepare or play, packets still count as received but go no further.
  if (s->state == kRTPStreamReady) {
    MsgBlock_FreeChain(chain);
    return;
  }
  const uint16_t seq = RTPBlockSequence(chain);
  // The SSRC lies in bytes 8 to 11, high byte first, so a chain shorter than the fixed header is
  // passed over and a later packet supplies it. Acknowledgements use this number while no source
  // is attached.
  if (!s->firstSsrcKnown && MsgBlock_Length(chain) >= kRtpFixedHeaderSize) {
    s->firstSsrc = uint32_t(chain->rptr[8]) << 24 | uint32_t(chain->rptr[9]) << 16 | uint32_t(chain->rptr[10]) << 8 |
                   chain->rptr[11];
    s->firstSsrcKnown = true;
  }
  if (s->options & 1) NoteForAck(s, seq);
  if (s->state == kRTPStreamHolding) {
    // RTPRecvStream_Play sends held packets through this function again, so the count is taken
    // back here to keep them from counting twice.
    --s->counters.received;
    HoldAppend(s, chain);
    return;
  }
  if (!s->firstPacketSeen) {
    // Set before the client is told, so a packet handled from within those messages would not be
    // announced a second time.
    s->firstPacketSeen = true;
    if (s->clientEndpoint != 0) {
      RTPFirstPacketRecord first{s->id, seq, uint8_t(chain->rptr[1] & 127), 0, RTPBlockTimestamp(chain)};
      ToClient(s, kRTPMsgFirstPacketInfo, reinterpret_cast<uintptr_t>(&first), sizeof first);
      s->firstPacketMicros = NowMicros32();
      ToClient(s, kRTPMsgFirstPacket, s->id, 4);
    }
  }
  StartFigures(s, chain);
  UpdateJitter(s, chain);
  LogPacket(s, chain);
  uint32_t flags = 0;
  const bool accepted = RTPSequencer_Classify(&s->sequencer, chain, &flags);
  // Queued packets that have become ready go out ahead of the current one; the other way round the
  // reassembler would get them after a later packet.
  if (flags & kRtpSeqHeadReady) PopReadyHeads(s);
  if (accepted) {
    DeliverOrRelease(s, chain);
    return;
  }
  // A chain that was not accepted is no longer touched here, which is why the log uses the
  // sequence number read earlier.
  if (flags & kRtpSeqDuplicate) ++s->counters.duplicates;
  if (flags & kRtpSeqInvalid) {
    ++s->counters.invalid;
    LogDrop(s, seq);
  }
}

LMSErr RTPRecvStream_Prepare(RTPRecvStream* s, uint32_t bufferTime) {
  // Holding can start only from the ready state, so a second prepare without a stop in between
  // fails. Clearing firstPacketSeen makes the first packet handled after Play announce itself to
  // the client.
  if (s->state != kRTPStreamReady) return kErrStreamState;
  s->firstPacketSeen = false;
  s->bufferTime = bufferTime;
  RTPSequencer_SetBufferTime(&s->sequencer, bufferTime);
  s->state = kRTPStreamHolding;
  RTPSequencer_Reset(&s->sequencer, false, 0);
  return kErrNone;
}

LMSErr RTPRecvStream_Play(RTPRecvStream* s, const RTPPlayRecord& play) {
  if (s->state != kRTPStreamReady && s->state != kRTPStreamHolding) return kErrStreamState;
  s->playGiven = true;
  s->syncKind = play.syncKind;
  s->bufferTime = play.bufferTime;
  const bool known = play.firstKnown != 0;
  if (known) {
    // An existing link is told the first sequence number at once. Without one the number waits
    // until the reassembler reports ready, and a stop in between discards it.
    if (s->link) {
      ToReassembler(s, kRTPMsgRssmFirstSequence, play.firstSequence, 4);
    } else {
      s->pendingFirstValid = true;
      s->pendingFirst = play.firstSequence;
    }
  }
  RTPStreamClock_Play(&s->clock, RtpClockPlay{play.syncKind, play.syncValue, play.startTime, play.bufferTime});
  RTPSequencer_SetBufferTime(&s->sequencer, play.bufferTime);
  // The sequencer has to know the first number before the replay below, because the held packets
  // pass through it.
  RTPSequencer_Reset(&s->sequencer, known, play.firstSequence);
  // Has to come before the replay: while holding, RTPRecvStream_HandlePacket would put each packet
  // back on the hold list, and in the ready state it would free them.
  s->state = kRTPStreamPlaying;
  for (MsgBlock* b = HoldTakeAll(s); b;) {
    MsgBlock* next = b->next;
    b->next = nullptr;
    RTPRecvStream_HandlePacket(s, b);
    b = next;
  }
  return kErrNone;
}

void RTPRecvStream_Stop(RTPRecvStream* s) {
  // Works from any state, since none is checked. The link stays open and is only told to reset, so
  // a later play can go on using it; with no link the message fails and the error is ignored.
  s->playGiven = false;
  s->pendingFirstValid = false;
  HoldRelease(s);
  ToReassembler(s, kRTPMsgRssmReset, 0, 0);
  RTPStreamClock_Reset(&s->clock);
  ClearStartFigures(s);
  // A stopped stream may try the payload types that failed again.
  s->failedTypes.reset();
  s->state = kRTPStreamReady;
}

void RTPRecvStream_ForgetFirstPacket(RTPRecvStream* s) { s->firstPacketSeen = false; }

void RTPRecvStream_ReassemblerReady(RTPRecvStream* s, const RTPRssmReadyRecord& ready) {
  // A report that comes when the stream is not playing, or after the link was dropped, changes
  // nothing.
  if (s->state != kRTPStreamPlaying || s->link == nullptr) return;
  RTPRssmLink* link = s->link;
  if (ready.result != 0) {
    MarkFailed(s, link->payloadType, ready.result);
    // The report may come from inside the reassembler's own initialise message, so the link is
    // parked here and closed at the next idle. One that was parked earlier is closed now to make
    // room.
    s->link = nullptr;
    DisposeLink(s->failedLink);
    s->failedLink = link;
    return;
  }
  link->rtpScale = ready.mediaTimeScale;
  link->handler = ready.handler;
  link->state = kRTPLinkReady;
  // A scale of 0 is ignored by this call, and Deliver then asks the reassembler for one when a
  // packet comes.
  RTPRecvStream_SetRtpTimeScale(s, ready.mediaTimeScale);
  if (s->pendingFirstValid) {
    s->pendingFirstValid = false;
    ToReassembler(s, kRTPMsgRssmFirstSequence, s->pendingFirst, 4);
  }
  // The message just sent may have led to the link being dropped, so nothing more is announced for
  // it in that case.
  if (s->link != link) return;
  if (ready.handler != 0) {
    RTPStreamClock_SetStreamHandler(&s->clock, reinterpret_cast<void*>(uintptr_t(ready.handler)));
    RTPStreamHandlerRecord rec{s->id, ready.handler};
    ToClient(s, kRTPMsgStreamHandler, reinterpret_cast<uintptr_t>(&rec), sizeof rec);
  }
  bool immediate = false;
  if (s->link == link) AskReassembler(s, FCC("imst"), &immediate);
}

void RTPRecvStream_HandlerChanged(RTPRecvStream* s, ComponentInstance handler) {
  // From the ready state on, a handler of 0 is passed on to the clock and the client like any
  // other value.
  if (s->state < kRTPStreamReady) return;
  if (s->link) s->link->handler = handler;
  RTPStreamClock_SetStreamHandler(&s->clock, reinterpret_cast<void*>(uintptr_t(handler)));
  RTPStreamHandlerRecord rec{s->id, handler};
  ToClient(s, kRTPMsgStreamHandler, reinterpret_cast<uintptr_t>(&rec), sizeof rec);
}

void RTPRecvStream_SetRtpTimeScale(RTPRecvStream* s, uint32_t scale) {
  // 0 stands for "unknown" throughout the stream, so it is ignored and an earlier scale is kept. A
  // new scale should be set through this function and not in the field, so that clock, link and
  // sequencer agree.
  if (scale == 0) return;
  s->rtpScale = scale;
  RTPStreamClock_SetRtpTimeScale(&s->clock, scale);
  if (s->link) s->link->rtpScale = scale;
  RTPSequencer_SetRtpTimeScale(&s->sequencer, scale);
  if (s->logSet && s->log.log != nullptr) {
    if ((s->logFlags & (kRTPLogAbsolute | kRTPLogDelta)) == 0)
      LMSLogPrintf(s->log.log, kLMSLogLineEnd, "rtptimescale %ld", long(scale));
    else
      LMSLogPrintf(s->log.log, kLMSLogLineEnd, "rtptimescale=%ld\t%u", long(scale), s->log.streamNumber);
  }
}

int32_t RTPRecvStream_SendToReassembler(RTPRecvStream* s, uint32_t code, uintptr_t data, uint32_t size) {
  return ToReassembler(s, code, data, size);
}

void RTPRecvStream_Idle(RTPRecvStream* s) {
  if (s->failedLink) {
    RTPRssmLink* failed = s->failedLink;
    // Cleared before the disposal, so a message coming back while the reassembler closes does not
    // meet a parked link that is being deleted.
    s->failedLink = nullptr;
    DisposeLink(failed);
  }
  RTPStreamClock_IdleStep(&s->clock);
  uint32_t flags = 0;
  RTPSequencer_IdleStep(&s->sequencer, &flags);
  if (flags & kRtpSeqHeadReady) PopReadyHeads(s);
  if (s->options & 1) AckTimer(s);
  // Covers a time base that starts when no further packet follows; StartFigures alone would wait
  // for the next arrival.
  if (s->startRate == 0 && s->firstPacketSeen && s->clockSource.TimeBaseRunning()) ComputeStartFigures(s);
}

LMSErr RTPRecvStream_SetInfo(RTPRecvStream* s, uint32_t key, uintptr_t value) {
  // The keys taken here answer -5400 so that the request goes on to the
  // other streams and connections (callers count -5400 as taken).
  switch (key) {
    case FCC("robs"):
      if (value == 0) return kErrParam;
      // An explicit figure turns the automatic mode off, as the next report would otherwise write
      // over it.
      s->overBufferAutomatic = false;
      s->overBuffer = *reinterpret_cast<const uint32_t*>(value);
      return kErrStreamUnsupported;
    case FCC("rrxt"): {
      if (value == 0) return kErrParam;
      // v[0] holds the new bits and v[1] selects the bits that change: options 5 with value 2 and
      // mask 3 become (5 & ~3) | (2 & 3) = 6. Bit 0 switches acknowledgements on.
      const auto* v = reinterpret_cast<const uint32_t*>(value);
      s->options = (s->options & ~v[1]) | (v[0] & v[1]);
      return kErrStreamUnsupported;
    }
    case FCC("bufr"): {
      if (value == 0) return kErrParam;
      // The value is in 16.16 seconds: 2.5 seconds (163840) at time scale 600 give 163840 * 600 >>
      // 16 = 1500. The product is formed in 64 bits and then clamped, so a long time cannot wrap
      // to a short one.
      const uint32_t seconds = *reinterpret_cast<const uint32_t*>(value);
      s->bufferTime = uint32_t(std::min<uint64_t>(uint64_t(seconds) * s->timeScale >> 16, UINT32_MAX));
      RTPSequencer_SetBufferTime(&s->sequencer, s->bufferTime);
      return kErrStreamUnsupported;
    }
    case FCC("logi"): {
      if (value == 0) return kErrParam;
      const auto* info = reinterpret_cast<const PacketLogInfo*>(value);
      // The record is copied but the log it points to is not, so that log has to stay valid while
      // the stream writes to it. Records of another kind are ignored with the same answer.
      if (info->kind == kLogKindStream && info->log != nullptr) {
        s->log = *info;
        s->logSet = true;
        s->logFlags &= ~0x80000000u;
        s->logFlags = info->logType == kLogTypeAbsolute ? kRTPLogAbsolute : kRTPLogDelta;
      }
      return kErrStreamUnsupported;
    }
    case FCC("rakt"):
      if (value == 0) return kErrParam;
      // Under the fixed-timeout preference the value is ignored, with no difference in the answer.
      if (s->ackAdaptive) s->ackTimeoutMs = *reinterpret_cast<const uint32_t*>(value);
      return kErrStreamUnsupported;
    case FCC("rmpd"):
      return kErrStreamUnsupported;
    default: {
      // Other keys belong to the reassembler, and its answer is returned unchanged.
      EndpointInfoRequest r{key, value};
      const int32_t e = ToReassembler(s, kEndpointSetInfoRequest, reinterpret_cast<uintptr_t>(&r), sizeof r);
      return LMSErr(e);
    }
  }
}

LMSErr RTPRecvStream_GetInfo(RTPRecvStream* s, uint32_t key, uintptr_t value) {
  switch (key) {
    case FCC("rakt"):
      if (value == 0) return kErrParam;
      *reinterpret_cast<uint32_t*>(value) = s->ackTimeoutMs;
      return kErrNone;
    // Converts from RTP units to the stream's own time scale; 0 while the RTP scale is unknown.
    case FCC("bamt"): {
      if (value == 0) return kErrParam;
      *reinterpret_cast<uint32_t*>(value) =
          s->rtpScale == 0 ? 0 : ConvertTimeValue(s->clock.latestRelative, s->rtpScale, s->timeScale);
      return kErrNone;
    }
    case FCC("lpct"): {
      if (value == 0) return kErrParam;
      auto* v = reinterpret_cast<uint32_t*>(value);
      // The first two words are added to, so one record can gather several streams and the caller
      // has to clear it first. v[2] is the lost share of the running totals as a 16.16 percentage:
      // 30 received and 10 lost give 25 percent, 1638400. It keeps its old value while nothing has
      // been received.
      uint32_t received = 0, lost = 0;
      LMSDataRateMeter_GetTotalsAt(&s->sequencer.lossMeter, HostTicks(), &received, &lost, nullptr);
      v[0] += received;
      v[1] += lost;
      const uint64_t total = uint64_t(v[0]) + v[1];
      if (v[0] != 0 && total != 0) v[2] = uint32_t(std::min<uint64_t>((uint64_t(v[1]) * 100 << 16) / total, UINT32_MAX));
      return kErrNone;
    }
    case FCC("rmpd"):
      if (value == 0) return kErrParam;
      *reinterpret_cast<uint32_t*>(value) = RTPSequencer_ReorderWaitMs(&s->sequencer);
      return kErrNone;
    case FCC("robs"):
      if (value == 0) return kErrParam;
      *reinterpret_cast<uint32_t*>(value) = s->overBuffer;
      return kErrNone;
    default: {
      EndpointInfoRequest r{key, value};
      return LMSErr(ToReassembler(s, kEndpointGetInfoRequest, reinterpret_cast<uintptr_t>(&r), sizeof r));
    }
  }
}

LMSErr RTPRecvStream_Statistic(RTPRecvStream* s, const LMSStatRequest* request) {
  if (request == nullptr) return kErrParam;
  return OneStatistic(s, request, request->key);
}

MsgBlock* RTPRecvStream_Report(RTPRecvStream* s) {
  uint8_t bytes[8 + kRtcpReportBlockSize + kRtcpSdesBlockSize + kRtcpLmssMaxSize];
  size_t used = 0;
  RtcpReportBlock block{};
  const RtcpReportBlock* with = nullptr;
  RtpLossFigures f{};
  // Without an attached source or loss figures the report goes out with no report block. The loss
  // is asked for with the Report baseline, separate from the Statistics baseline used for 'tlsp'.
  if (s->source && RTPSequencer_LossFigures(&s->sequencer, RtpLossBaselineKind::Report, &f)) {
    block.ssrc = s->source->ssrc;
    block.fraction = f.fraction;
    block.cumulativeLost = f.lost;
    block.extendedMax = f.extendedMax;
    block.jitter = RtpJitter_Value(&s->jitter);
    RTPStreamClock_ReportTimes(&s->clock, &block.lsr, &block.dlsr);
    with = &block;
  }
  // A compound RTCP packet begins with a report, and the SDES part follows it. If either cannot be
  // built there is no packet and null is returned. With no local participant the SDES texts are
  // empty.
  used = RtcpBuildReceiverReport(bytes, sizeof bytes, s->id, with);
  if (used == 0) return nullptr;
  const RTPParticipant* local = s->context ? s->context->localParticipant : nullptr;
  const size_t sdes = RtcpBuildSdes(bytes + used, sizeof bytes - used, s->id, local ? local->cname : "",
                                    local ? local->name : "", local ? local->tool : "");
  if (sdes == 0) return nullptr;
  used += sdes;
  if (s->source) {
    RtcpLmssWriter writer(s->id, s->source->ssrc);
    AddLmssItems(s, &writer);
    size_t n = 0;
    const uint8_t* lmss = writer.Finish(&n);
    // This part is optional: when it is empty or does not fit in the space left, the packet goes
    // out without it.
    if (n > 0 && n <= sizeof bytes - used) {
      std::memcpy(bytes + used, lmss, n);
      used += n;
    }
  }
  MsgBlock* out = nullptr;
  if (RtcpBytesToBlock(bytes, used, &out) != kErrNone) return nullptr;
  return out;
}

// Sends a waiting batch without regard to the timeout; with nothing pending it does nothing.
void RTPRecvStream_FlushAck(RTPRecvStream* s) { SendPendingAck(s); }

uint32_t RTPRecvStream_DropSum(const RTPRecvStream* s) {
  const RTPRecvStreamCounters& c = s->counters;
  // Packets pushed out of the hold list are counted in holdOverflow and are not part of this sum.
  return c.receivedInCreated + c.droppedUnknownScale + c.duplicates + c.reserved + c.withoutReassembler + c.invalid;
}

bool RTPRecvStream_OwnsEndpoint(const RTPRecvStream* s, uint32_t endpoint) {
  // The test for 0 keeps a cleared endpoint from matching. A failed link waiting to be closed does
  // not count as owned.
  return endpoint != 0 && s->link != nullptr && s->link->endpoint == endpoint;
}

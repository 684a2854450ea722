/*
 * Runs the sending half of an RTP session: it opens a packetizer component, finishes the packets
 * handed to it, passes them to the network pair and builds the sender report. A stream is created,
 * has its packetizer initialised, becomes ready when the packetizer answers without error, and can
 * then be started and stopped. Control messages go down through the packetizer endpoint and
 * results go up through the client endpoint. Streams of one context share an NTP reference and a
 * count of active senders, which relate each stream's media time to wall-clock time in its
 * reports.
 */
#include "rtp/rtp_send_stream.h"

#include <cstring>
#include <new>

#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/net_holder.h"
#include "core/prefs.h"
#include "core/process_random.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_network_pair.h"
#include "rtp/rtp_sources.h"

namespace {

// Eight bits short of NTP's 32-bit fraction, so a left shift by 8 turns a count of these units
// into a 32.32 value.
constexpr uint32_t kNtpUnitScale = 1u << 24;  // units of 1/2^24 s

// A zero endpoint means no packetizer is attached, which is the case before creation completes and
// once disposal has begun. PacketizerStat relies on this particular error code to treat that case
// as having nothing to add.
int32_t ToPacketizer(RTPSendStream* s, uint32_t code, uintptr_t data, uint32_t size) {
  if (s->packetizerEndpoint == 0) return kErrStreamUnsupported;
  return LMSSendControlToPeer(s->packetizerEndpoint, code, data, size);
}

int32_t ToClient(RTPSendStream* s, uint32_t code, uintptr_t data, uint32_t size) {
  if (s->clientEndpoint == 0) return kErrStreamState;
  return LMSSendControlToPeer(s->clientEndpoint, code, data, size);
}

// The record lives on this stack frame, so its address is good only until the send returns.
void Report601(RTPSendStream* s, int32_t error, uint32_t ssrc, uint32_t value) {
  RTPSendStreamResult r{error, ssrc, value};
  ToClient(s, kRTPMsgSendStream, reinterpret_cast<uintptr_t>(&r), sizeof r);
}

// The context's NTP reference: recorded when no sender is active.
void TakeReference(RTPSendStream* s) {
  // The flag makes a repeated call harmless: one stream counts at most once among the active
  // senders.
  if (s->srReferenceTaken || s->context == nullptr) return;
  // Stream A starting at count 0 writes the reference; stream B starting at count 1 shares it. If
  // A then stops, B's count of 1 keeps the reference in place, and it is rewritten only by a start
  // that finds the count back at 0.
  if (s->context->activeSenders == 0) {
    const NtpTime now = NtpNow(&s->clockSource);
    s->context->ntpSeconds = now.seconds;
    s->context->ntpFraction = now.fraction;
  }
  ++s->context->activeSenders;
  s->srReferenceTaken = true;
}

// Only the stream that took the reference releases it.
void ReleaseReference(RTPSendStream* s) {
  if (!s->srReferenceTaken || s->context == nullptr) return;
  if (s->context->activeSenders > 0) --s->context->activeSenders;
  s->srReferenceTaken = false;
}

// Stores the value most significant byte first, the network order RTP header fields require.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// NTP time (32.32) of a time in 1/2^24 s units plus the reference.
void NtpOf(const RTPSendStream* s, uint64_t units, uint32_t* seconds, uint32_t* fraction) {
  // For 1.5 s, units is 25165824; shifted by 8 it is 0x180000000, whose high word is 1 second and
  // whose low word 0x80000000 is half a second.
  const uint64_t t = units << 8;
  // Without a context the reference stays zero and the result is the plain elapsed time.
  uint32_t refSeconds = 0, refFraction = 0;
  if (s->context) {
    refSeconds = s->context->ntpSeconds;
    refFraction = s->context->ntpFraction;
  }
  RtcpAdd64(uint32_t(t), uint32_t(t >> 32), refFraction, refSeconds, fraction, seconds);
}

// An entry is named in one of two ways: by the literal name if given, in which case index is
// ignored, or by index into the string list of this component.
LMSErr WriteStat(RTPSendStream* s, const LMSStatRequest* q, FourCC tag, const void* value, int32_t size,
                 FourCC format, int16_t index, const char* name = nullptr) {
  LMSStatEntrySpec e{};
  e.container = q->container;
  e.parent = q->parent;
  e.tag = tag;
  e.value = value;
  e.valueSize = size;
  e.format = format;
  e.flags = q->flags;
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

LMSErr WriteU32(RTPSendStream* s, const LMSStatRequest* q, FourCC tag, uint32_t v, int16_t index,
                const char* name = nullptr) {
  return WriteStat(s, q, tag, &v, 4, kStatFormatUInt32, index, name);
}

// Forwards the caller's whole statistics request as the value of an info request, so the
// packetizer can write its entries into the same container. A packetizer that is absent or does
// not implement the call counts as success, which lets the grouped keys carry on.
LMSErr PacketizerStat(RTPSendStream* s, const LMSStatRequest* q) {
  EndpointInfoRequest r{kStatInfoSelector, reinterpret_cast<uintptr_t>(q)};
  const int32_t e = ToPacketizer(s, kEndpointGetInfoRequest, reinterpret_cast<uintptr_t>(&r), sizeof r);
  return e == kErrStreamUnsupported || e == kComponentSelectorNotImplemented ? LMSErr(kErrNone) : LMSErr(e);
}

LMSErr OneStatistic(RTPSendStream* s, const LMSStatRequest* q, FourCC key) {
  switch (key) {
    case FCC("tprp"): return WriteU32(s, q, key, s->packetsReported, 7);
    case FCC("rpid"): return WriteU32(s, q, key, s->payloadType, 30);
    case FCC("rpnm"): {
      if (s->payloadMap == 0) return kErrNone;
      RTPPayloadMapInfoRequest request{};
      request.payloadNumber = s->payloadType;
      // A failed lookup of the payload type leaves the entry out and is not an error for the
      // caller.
      if (CallComponentSelector(s->payloadMap, kRTPPayloadMapGetInfoSelect, kRTPPayloadMapEncodingName, &request))
        return kErrNone;
      char* text = request.encodingName;
      LMSErr err = kErrNone;
      // The text is used only if the flag bit is set as well, and its length is capped at 255
      // bytes.
      if ((request.flags & 1) && text)
        err = WriteStat(s, q, key, text, int32_t(strnlen(text, 255)), kStatFormatString, 31);
      // The returned name belongs to this function and is released even when the flag bit was
      // clear or writing the entry failed.
      if (text) LMSDisposePtr(text);
      return err;
    }
    case FCC("ssrc"): return WriteU32(s, q, key, s->ssrc, 0, "ssrc");
    case FCC("tsof"): return WriteU32(s, q, key, s->timestampOffset, 0, "timestamp offset");
    case FCC("snof"): return WriteU32(s, q, key, s->sequenceOffset, 0, "seqnum offset");
    // Grouped keys call back into this function for each single key and stop at the first error,
    // so entries written before it remain. The packetizer's own entries land between the two
    // groups.
    case FCC("all "):
      for (FourCC k : {FCC("tprp"), FCC("rpid"), FCC("rpnm")})
        if (LMSErr err = OneStatistic(s, q, k)) return err;
      if (LMSErr err = PacketizerStat(s, q)) return err;
      for (FourCC k : {FCC("ssrc"), FCC("tsof"), FCC("snof")})
        if (LMSErr err = OneStatistic(s, q, k)) return err;
      return kErrNone;
    case FCC("shrt"):
      if (LMSErr err = OneStatistic(s, q, FCC("tprp"))) return err;
      return PacketizerStat(s, q);
    default:
      return kErrStreamUnsupported;
  }
}

}  // namespace

// Builds the stream in steps and sets the output pointer only at the very end, so a caller sees
// null on every failure. Failures are also reported to the client with an ssrc of 0.
LMSErr RTPSendStream_Create(RTPSendStream** out, const RTPSendStreamCreate& p) {
  *out = nullptr;
  auto* s = new (std::nothrow) RTPSendStream{};
  if (s == nullptr) {
    RTPSendStreamResult r{kErrMemFull, 0, 0};
    // There is no stream to send through yet, so the report goes straight to the endpoint from the
    // parameters.
    if (p.clientEndpoint) LMSSendControlToPeer(p.clientEndpoint, kRTPMsgSendStream, reinterpret_cast<uintptr_t>(&r), sizeof r);
    return kErrMemFull;
  }
  const RTPNewSendStreamRecord record = p.record ? *p.record : RTPNewSendStreamRecord{};
  s->pair = p.pair;
  s->self = p.self;
  s->target = p.target;
  s->clientEndpoint = p.clientEndpoint;
  s->context = p.context;
  s->sessionFlags = p.sessionFlags;
  s->payloadType = record.payloadType;
  s->timeBase = record.timeBase;
  s->clockSource.SetTimeBase(record.timeBase);
  s->ssrc = LMSProcessRandom32();
  WrapTracker_Init(&s->wrap, 0);
  LMSErr err = kErrNone;
  if (record.payloadMap != 0) {
    // A payload map supplied by the caller is borrowed; only one opened here is marked as owned
    // and closed on disposal.
    s->payloadMap = record.payloadMap;
  } else if ((err = HostOpenDefaultComponent(kRTPPayloadMapType, kRTPGenericSubtype, &s->payloadMap)) == kErrNone) {
    s->ownPayloadMap = true;
    CallComponentSelector(s->payloadMap, kRTPPayloadMapInitializeSelect, uintptr_t(0));
  }
  uint32_t mine = 0, theirs = 0;
  if (err == kErrNone)
    err = NewEndpointPairFromNewComponent(kRTPPacketizerType, kRTPPacketizerSubtype, s->target, &theirs, &mine);
  if (err != kErrNone) {
    Report601(s, err, 0, 0);
    // Disposal works on the half-built stream: the counted flag is still false, so the context's
    // stream count is not lowered for a stream that was never added.
    RTPSendStream_Dispose(s);
    return err;
  }
  s->packetizerEndpoint = mine;
  s->state = kRTPSendCreated;
  if (s->context) ++s->context->sendStreamCount;
  s->counted = true;
  int32_t value = 0;
  // A preference, when present, replaces the random starting offset, giving repeatable timestamps.
  s->timestampOffset = GetIntegerPref("rtp_ts_offset", &value) ? uint32_t(value) : LMSProcessRandom32();
  // Only the low 16 bits are kept, so a preference of 70000 gives an offset of 4464.
  s->sequenceOffset = uint16_t(GetIntegerPref("rtpseq_offset", &value) ? uint32_t(value) : LMSProcessRandom32());
  *out = s;
  return kErrNone;
}

void RTPSendStream_InitPacketizer(RTPSendStream* s) {
  // Set before the send, because a ready answer arriving inside that call is acted on only in this
  // state.
  s->state = kRTPSendInitialising;
  RTPPacketizerInitRecord init{s->payloadType, 0, s->timeBase, s->payloadMap, s->sessionFlags};
  ToPacketizer(s, kRTPMsgPktzInitialize, reinterpret_cast<uintptr_t>(&init), 0);
}

void RTPSendStream_Dispose(RTPSendStream* s) {
  if (s == nullptr) return;
  ReleaseReference(s);
  if (s->counted && s->context && s->context->sendStreamCount > 0) --s->context->sendStreamCount;
  s->counted = false;
  // The field is cleared before the endpoint is disposed, so a call that re-enters the stream
  // meanwhile finds no packetizer to send to.
  const uint32_t endpoint = s->packetizerEndpoint;
  s->packetizerEndpoint = 0;
  if (endpoint) LMSDisposeEndpoint(endpoint, 0);
  if (s->ownPayloadMap && s->payloadMap) HostCloseComponent(s->payloadMap);
  delete s;
}

void RTPSendStream_PacketizerReady(RTPSendStream* s, const RTPPacketizerReadyRecord& ready) {
  // An answer in another state changes neither state nor time scale but is still passed on to the
  // client. An error during initialising returns the stream to created, from where initialising
  // can be tried again.
  if (s->state == kRTPSendInitialising) {
    if (ready.error != 0) {
      s->state = kRTPSendCreated;
    } else {
      RTPSendStream_SetTimeScale(s, ready.timeScale);
      s->state = kRTPSendReady;
    }
  }
  Report601(s, ready.error, s->ssrc, ready.value);
}

void RTPSendStream_SetTimeScale(RTPSendStream* s, uint32_t scale) {
  s->rtpScale = scale;
  // The wrap tracker is given the same scale, so the two must change together; setting the field
  // alone would leave the tracker on the old one.
  WrapTracker_SetBase(&s->wrap, scale);
}

// The client is told the outcome in either case: on success with the ssrc, offsets and NTP
// reference, on failure with the error and zeros elsewhere.
LMSErr RTPSendStream_Start(RTPSendStream* s) {
  RTPSendStartRecord r{};
  LMSErr err = kErrNone;
  if (s->state != kRTPSendReady) {
    err = kErrStreamState;
  } else {
    s->state = kRTPSendStarting;
    ToPacketizer(s, kRTPMsgPktzToggle, 0, 0);
    // Must come before the record is filled below, since the first active sender writes the NTP
    // reference here.
    TakeReference(s);
    s->state = kRTPSendSending;
  }
  r.error = err;
  if (err == kErrNone) {
    r.ssrc = s->ssrc;
    r.timestampOffset = s->timestampOffset;
    r.ntpFraction = s->context ? s->context->ntpFraction : 0;
    r.ntpSeconds = s->context ? s->context->ntpSeconds : 0;
    r.sequenceOffset = s->sequenceOffset;
  }
  ToClient(s, kRTPMsgSendStarted, reinterpret_cast<uintptr_t>(&r), sizeof r);
  return err;
}

// Start and stop send the packetizer the same toggle message. Releasing the reference does nothing
// if this stream holds none.
void RTPSendStream_Stop(RTPSendStream* s) {
  ToPacketizer(s, kRTPMsgPktzToggle, 0, 0);
  ReleaseReference(s);
  s->state = kRTPSendReady;
}

// Translates client control codes into packetizer codes. The three paired codes need a record,
// whose two values are repacked, while the fourth passes its data through unchanged, null
// included.
int32_t RTPSendStream_Relay(RTPSendStream* s, uint32_t code, uintptr_t data, uint32_t size) {
  switch (code) {
    case kRTPMsgPacketizer850:
    case kRTPMsgPacketizer851:
    case kRTPMsgPacketizer852: {
      if (data == 0) return kErrParam;
      const auto* rec = reinterpret_cast<const RTPSendControlRecord*>(data);
      RTPPacketizerPair pairRecord{rec->a, rec->b};
      const uint32_t out = code == kRTPMsgPacketizer850 ? kRTPMsgPktz850
                           : code == kRTPMsgPacketizer851 ? kRTPMsgPktz851
                                                          : kRTPMsgPktz852;
      return ToPacketizer(s, out, reinterpret_cast<uintptr_t>(&pairRecord),
                          code == kRTPMsgPacketizer850 ? 0 : uint32_t(sizeof pairRecord));
    }
    case kRTPMsgPacketizer525:
      return ToPacketizer(s, kRTPMsgPacketizer525, data, 0);
    default:
      (void)size;
      return kErrParam;
  }
}

void RTPSendStream_SetPayloadType(RTPSendStream* s, uint8_t pt) { s->payloadType = pt; }

LMSErr RTPSendStream_SendPacket(RTPSendStream* s, MsgBlock* block) {
  // Takes ownership at once, so each early return below frees the block; ownership leaves only
  // through the release in the final send.
  MsgChain owned(block);
  // A packet arriving outside the sending state is dropped and reported as success.
  if (s->state != kRTPSendSending) return kErrNone;
  if (block == nullptr || MsgBlock_Length(block) < kRtpFixedHeaderSize) return kErrStreamBadData;
  uint8_t* h = block->rptr;
  const bool marker = MsgBlock_RtpTick(block) != 0;
  const uint32_t timestampWord = MsgBlock_RtpTime(block);
  // Sequence numbers wrap at 16 bits: offset 65530 plus a packet word of 10 gives 4.
  const uint16_t sequence = uint16_t(s->sequenceOffset + MsgBlock_RtpSequenceWord(block));
  // Version 2 with no padding, extension or contributing sources.
  h[0] = 0x80;
  h[1] = uint8_t((s->payloadType & 0x7F) | (marker ? 0x80 : 0));
  h[2] = uint8_t(sequence >> 8);
  h[3] = uint8_t(sequence);
  s->lastSequence = sequence;
  s->sent = true;
  Put32(h + 4, s->timestampOffset + timestampWord);
  // Keeps the timestamp without its random offset, because the report converts it to elapsed time
  // and adds the offset separately.
  if (s->usePacketizerTimestamps) {
    s->haveGivenTimestamp = true;
    s->lastGivenTimestamp = timestampWord;
  }
  Put32(h + 8, s->ssrc);
  ++s->packetsSent;
  ++s->packetsReported;
  // Sender report octets exclude the fixed header, so a 172-byte block adds 160.
  s->octetsSent += MsgBlock_Length(block) - kRtpFixedHeaderSize;
  if (s->pair == nullptr) return kErrStreamState;
  return RTPNetworkPair_Send(s->pair, kRTPPacketRtp, owned.release());
}

LMSErr RTPSendStream_SetInfo(RTPSendStream* s, uint32_t key, uintptr_t value) {
  if (key == FCC("rtpt")) {
    if (value == 0) return kErrParam;
    s->usePacketizerTimestamps = *reinterpret_cast<const uint8_t*>(value) != 0;
    return kErrNone;
  }
  EndpointInfoRequest r{key, value};
  return LMSErr(ToPacketizer(s, kEndpointSetInfoRequest, reinterpret_cast<uintptr_t>(&r), sizeof r));
}

LMSErr RTPSendStream_GetInfo(RTPSendStream* s, uint32_t key, uintptr_t value) {
  switch (key) {
    // Gives the number after the last one sent, wrapping from 65535 to 0; before the first packet
    // it is the offset plus one.
    case FCC("rnsn"):
      if (value == 0) return kErrParam;
      *reinterpret_cast<uint16_t*>(value) = uint16_t((s->sent ? s->lastSequence : s->sequenceOffset) + 1);
      return kErrNone;
    case FCC("rptp"): {
      if (value == 0) return kErrParam;
      auto* v = reinterpret_cast<uint32_t*>(value);
      v[0] = 0;
      v[1] = s->payloadType;
      v[2] = 0;
      return kErrNone;
    }
    default: {
      EndpointInfoRequest r{key, value};
      return LMSErr(ToPacketizer(s, kEndpointGetInfoRequest, reinterpret_cast<uintptr_t>(&r), sizeof r));
    }
  }
}

LMSErr RTPSendStream_Statistic(RTPSendStream* s, const LMSStatRequest* request) {
  if (request == nullptr) return kErrParam;
  return OneStatistic(s, request, request->key);
}

// Builds the sender report followed by the SDES in one block, or returns null if a part cannot be
// built. The NTP and RTP times must describe the same instant, so both are derived from one
// source: the time base, or the last timestamp the packetizer gave.
MsgBlock* RTPSendStream_Report(RTPSendStream* s) {
  if (s->payloadType == 0xFF) return nullptr;
  RtcpSenderInfo info{};
  info.ssrc = s->ssrc;
  info.packets = s->packetsSent;
  info.octets = s->octetsSent;
  if (!s->usePacketizerTimestamps) {
    const int64_t t = s->clockSource.TimeBaseTime64(kNtpUnitScale);
    // A time base before zero is reported as zero, which avoids a huge unsigned value.
    const uint64_t units = t > 0 ? uint64_t(t) : 0;
    // With a scale of 90000, two seconds are 33554432 units and become 180000 ticks, to which the
    // stream's offset is added.
    info.rtpTimestamp = s->timestampOffset + uint32_t(ConvertTimeValue64(units, kNtpUnitScale, s->rtpScale));
    NtpOf(s, units, &info.ntpSeconds, &info.ntpFraction);
  } else if (s->haveGivenTimestamp) {
    const int32_t w = WrapTracker_Update(&s->wrap, s->lastGivenTimestamp);
    // The wrap count forms the high word, so time keeps rising when the 32-bit timestamp restarts:
    // a count of 1 with timestamp 0 is 4294967296 ticks.
    const uint64_t value = (uint64_t(uint32_t(w)) << 32) | s->lastGivenTimestamp;
    // A scale of zero, as before the packetizer has answered, would make the conversion
    // meaningless, so elapsed time is taken as zero.
    const uint64_t units = s->rtpScale ? ConvertTimeValue64(value, s->rtpScale, kNtpUnitScale) : 0;
    NtpOf(s, units, &info.ntpSeconds, &info.ntpFraction);
    info.rtpTimestamp = s->timestampOffset + s->lastGivenTimestamp;
  }
  uint8_t bytes[kRtcpSrSize + kRtcpSdesBlockSize];
  const size_t sr = RtcpBuildSenderReport(bytes, sizeof bytes, info);
  if (sr == 0) return nullptr;
  const RTPParticipant* local = s->context ? s->context->localParticipant : nullptr;
  const size_t sdes = RtcpBuildSdes(bytes + sr, sizeof bytes - sr, s->ssrc, local ? local->cname : "",
                                    local ? local->name : "", local ? local->tool : "");
  if (sdes == 0) return nullptr;
  MsgBlock* out = nullptr;
  if (RtcpBytesToBlock(bytes, sr + sdes, &out) != kErrNone) return nullptr;
  return out;
}

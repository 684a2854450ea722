// The generic payload format reassembler 'rtpr'/'lmgp': the framework's
// own RTP payload format, which can carry any media. Each packet names a
// sample description by a 15-bit ID; the description itself (media type,
// time scale, a sample description in file byte order and the track's
// properties) travels in band, over one or more packets. Samples come one
// a packet (handed on where they lie), several a packet (each one where it
// lies, the block shared), or one over several packets (the base's frames).
// The stream handler is opened by the first carried sample description;
// the track properties are answered to it through GetInfo.
//
// The payload header and its TLVs are read by rtp/reassemblers/
// lumaro_payload.h, every length checked against what holds it.
//
// Kept on purpose, and different from a literal reading:
//  - At most kLumaroMaxDescriptionPackets description packets are kept
//    while a description is collected; past that the collection starts
//    over.
//  - A description with a time scale of 0, or of another media type than
//    the stream handler's, is refused (-5402) and its packets freed.
//  - A carried sample description must hold its media type's fixed part
//    before any byte of it is turned into host order.
//  - Times of several-samples packets are 64-bit (the packet's extended
//    time plus the entry's offset), and the duration of the last sample is
//    never below 0.
//  - "lm" user data reaches the stream handler only when its atom's own
//    size fits the TLV.
#include "rtp/reassemblers/lumaro_reassembler.h"

#include <cstring>
#include <vector>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/stream_handler_interface.h"
#include "core/string_utils.h"
#include "core/time_map.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/reassemblers/lumaro_payload.h"
#include "rtp/reassemblers/payload_entry.h"
#include "rtp/reassemblers/payload_support.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_packet_queue.h"

namespace {

constexpr uint32_t kCapabilities = kRssmCarried | kRssmReportLoss;
constexpr uint32_t kCharDisplayOffsets = FCC("tsmi");
constexpr uint32_t kInfoUserData = FCC("katm");
constexpr size_t kMinDescription = 8;  // media type, time scale

struct LumaroRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  FourCC mediaType;
  ComponentInstance handler;
  FourCC handlerMediaType;
  uint32_t timeScale;
  bool haveDescription;
  uint16_t descriptionID;
  bool displayOffsets;
  RTPPacketQueue queue;  // description packets; each block's userWord holds its wrap word
  LumaroProperties props;
  LumaroRssmCounters counters;
};

ComponentInstance Target(const LumaroRssm* r) { return r->h.target ? r->h.target : r->h.self; }

// A packet's payload and its payload header.
struct Parsed {
  const uint8_t* payload;
  uint32_t payloadSize;
  uint32_t rtpHeaderLength;
  uint16_t sequence;
  LumaroHeader header;
};
LMSErr Parse(const MsgBlock* block, Parsed* out) {
  RtpHeader rtp{};
  if (LMSErr err = RtpParseBlockHeader(block, &rtp)) return err;
  out->payload = block->rptr + rtp.headerLength;
  out->payloadSize = rtp.payloadLength;
  out->rtpHeaderLength = rtp.headerLength;
  out->sequence = rtp.sequence;
  return Lumaro_ParseHeader(out->payload, out->payloadSize, &out->header);
}

ComponentResult ClearCached(LumaroRssm* r) {
  return CallComponentSelector(Target(r), kRssmClearCachedPacketsSelect);
}

void FreeQueue(LumaroRssm* r) { RTPPacketQueue_Reset(&r->queue, 0); }

// ---------------------------------------------------------------------------
// Installing a description
// ---------------------------------------------------------------------------
LMSErr TakeSampleDescription(LumaroRssm* r, const LumaroTLV& t) {
  uint32_t size = 0;
  if (LMSErr err = Lumaro_CheckSampleDescription(r->mediaType, t.data, t.size, &size)) return err;
  Handle description = HostHandleFromBytes(t.data, size);
  if (description == nullptr) return kErrMemFull;
  LMSErr err = SHUtil_DescriptionToNative(r->mediaType, description);
  if (!err && r->handler == 0) {
    ComponentInstance h = 0;
    err = LMSErr(RssmNewStreamHandler(Target(r), r->mediaType, description, r->timeScale, &h));
    if (!err) {
      r->handler = h;
      r->handlerMediaType = r->mediaType;
    }
  }
  if (!err) err = LMSErr(RssmSetSampleDescription(Target(r), description));
  HostFreeHandle(description);
  return err;
}

void TakeUserData(LumaroRssm* r, const LumaroTLV& t) {
  // The stream handler reads the atom by its own size: hand it on only
  // when that size fits the bytes that came.
  if (r->handler == 0 || t.size < 8 || PayloadBE32(t.data) < 8 || PayloadBE32(t.data) > t.size) return;
  StreamHandlerSetInfo(r->handler, kInfoUserData, t.data);  // -5400 and not-implemented count as 0
}

LMSErr Install(LumaroRssm* r, const uint8_t* data, size_t size, uint16_t id) {
  if (size < kMinDescription) return kErrStreamBadData;
  const FourCC mediaType = PayloadBE32(data);
  const uint32_t timeScale = PayloadBE32(data + 4);
  if (timeScale == 0 || (r->handler != 0 && mediaType != r->handlerMediaType)) {
    ++r->counters.refusedDescriptions;
    return kErrStreamBadData;
  }
  r->mediaType = mediaType;
  r->descriptionID = id;
  r->haveDescription = true;
  r->timeScale = timeScale;
  LMSErr err = kErrNone;
  if (size > kMinDescription) {
    LumaroProperties_Reset(&r->props);
    LumaroTLVReader reader(data + kMinDescription, size - kMinDescription);
    LumaroTLV t{};
    int more;
    while (err == kErrNone && (more = reader.Next(&t)) != 0) {
      if (more < 0) {
        err = LMSErr(more);
      } else if (t.type == LumaroType("sd")) {
        err = TakeSampleDescription(r, t);
      } else if (t.type == LumaroType("lm")) {
        TakeUserData(r, t);
      } else {
        err = LumaroProperties_Apply(&r->props, t);
      }
    }
  }
  ++r->counters.descriptions;
  CallComponentSelector(Target(r), kRssmAnnounceStreamHandlerSelect);
  return err;
}

// ---------------------------------------------------------------------------
// Samples
// ---------------------------------------------------------------------------
SampleExtra Extra(const LumaroRssm* r, int64_t start, int64_t end) {
  return SampleExtra{1, LumaroRate(r->props), start, end};
}

ComponentResult SendRange(LumaroRssm* r, MsgBlock* block, int64_t time, uint32_t offset, uint32_t size,
                          uint32_t flags, bool handOver, const SampleExtra* extra) {
  const RTPRssmBufferRange range{block, time, offset, size, flags, handOver ? kRssmRangeHandOver : 0u, extra};
  ++r->counters.samples;
  return CallComponentSelector(Target(r), kRssmSendStreamBufferRangeSelect, &range);
}

ComponentResult SendOne(LumaroRssm* r, MsgBlock* block, int32_t wrap, const Parsed& p) {
  LumaroSampleInfo info{};
  if (LMSErr err = Lumaro_ReadSampleTLVs(p.header.sampleTLVs, p.header.sampleTLVSize, &info)) {
    MsgBlock_FreeChain(block);
    return err;
  }
  const int64_t time = RssmExtendedTime(MsgBlock_RtpTime(block), wrap);
  const uint32_t offset = p.rtpHeaderLength + p.header.length;
  const uint32_t size = p.payloadSize - p.header.length;
  const bool withExtra = info.haveDuration || info.haveOffset || (r->props.flags & kLumaroPropRate);
  const SampleExtra extra = Extra(r, info.displayOffset, int64_t(info.displayOffset) + info.duration);
  return SendRange(r, block, time, offset, size, p.header.key ? kSampleKey : 0, true, withExtra ? &extra : nullptr);
}

ComponentResult SendMany(LumaroRssm* r, MsgBlock* block, int32_t wrap, const Parsed& p) {
  ClearCached(r);
  LumaroSampleInfo info{};
  if (LMSErr err = Lumaro_ReadSampleTLVs(p.header.sampleTLVs, p.header.sampleTLVSize, &info)) {
    MsgBlock_FreeChain(block);
    return err;
  }
  const uint8_t* media = p.payload + p.header.length;
  const size_t mediaSize = p.payloadSize - p.header.length;
  const uint32_t mediaOffset = p.rtpHeaderLength + p.header.length;
  const int64_t packetTime = RssmExtendedTime(MsgBlock_RtpTime(block), wrap);
  LumaroEntry entry{};
  if (LMSErr err = Lumaro_ReadEntry(media, mediaSize, 0, &entry)) {
    MsgBlock_FreeChain(block);
    return err;
  }
  const int64_t firstTime = packetTime + entry.timeOffset;
  ComponentResult result = 0;
  for (;;) {
    const int64_t time = packetTime + entry.timeOffset;
    bool last = entry.next >= mediaSize;
    LumaroEntry next{};
    // An entry that does not lie inside the packet ends it: the one before
    // it goes out as the last.
    LMSErr broken = kErrNone;
    if (!last && (broken = Lumaro_ReadEntry(media, mediaSize, entry.next, &next)) != kErrNone) last = true;
    SampleExtra extra{};
    if (info.haveDuration) {
      const int64_t duration =
          last ? int64_t(info.duration) - (time - firstTime) : (packetTime + next.timeOffset) - time;
      extra = Extra(r, 0, duration > 0 ? duration : 0);
    }
    const uint16_t sequence = p.sequence;
    CallComponentSelector(Target(r), kRssmSetInfoSelect, kRssmInfoSequence, &sequence);
    const ComponentResult e = SendRange(r, block, time, mediaOffset + entry.dataOffset, entry.size,
                                        entry.key ? kSampleKey : 0, last, info.haveDuration ? &extra : nullptr);
    if (result == 0) result = e;
    if (last) return broken ? broken : result;
    entry = next;
  }
}

ComponentResult Process(LumaroRssm* r, MsgBlock* block, int32_t wrap) {
  Parsed p{};
  if (Parse(block, &p) != kErrNone) {
    ++r->counters.badPackets;
    MsgBlock_FreeChain(block);
    return kErrStreamBadData;
  }
  switch (p.header.packing) {
    case kLumaroPackingOne:
      return SendOne(r, block, wrap, p);
    case kLumaroPackingMany:
      return SendMany(r, block, wrap, p);
    case kLumaroPackingSpread:
      return CallComponentSelector(r->h.delegate, kRssmHandleNewPacketSelect, block, wrap);
    default:
      ++r->counters.badPackets;
      MsgBlock_FreeChain(block);
      return kErrStreamBadData;
  }
}

// ---------------------------------------------------------------------------
// Description packets
// ---------------------------------------------------------------------------
bool SectionFlags(const MsgBlock* block, uint8_t flag) {
  Parsed p{};
  return Parse(block, &p) == kErrNone && p.header.hasDescription && (p.header.descriptionFlags & flag);
}

// The sections from the head up to the first with the last-packet flag.
LMSErr Concatenate(const RTPPacketQueue& q, std::vector<uint8_t>* out) {
  for (const MsgBlock* b = q.head; b; b = b->next) {
    Parsed p{};
    if (Parse(b, &p) != kErrNone || !p.header.hasDescription) return kErrStreamBadData;
    out->insert(out->end(), p.header.description, p.header.description + p.header.descriptionSize);
    if (p.header.descriptionFlags & kLumaroSectionLast) return kErrNone;
  }
  return kErrStreamBadData;
}

ComponentResult Collect(LumaroRssm* r, MsgBlock* block, int32_t wrap, uint16_t id) {
  block->userWord = uint32_t(wrap);
  RTPPacketQueue_Insert(&r->queue, block);
  if (r->queue.count > kLumaroMaxDescriptionPackets) {
    ++r->counters.queueOverflows;
    FreeQueue(r);
    return kErrStreamBadData;
  }
  if (!RTPPacketQueue_IsContiguous(&r->queue) || !SectionFlags(r->queue.head, kLumaroSectionFirst) ||
      !SectionFlags(r->queue.tail, kLumaroSectionLast))
    return 0;
  std::vector<uint8_t> description;
  LMSErr err = Concatenate(r->queue, &description);
  if (!err) err = Install(r, description.data(), description.size(), id);
  if (!r->haveDescription || r->descriptionID != id) {
    FreeQueue(r);  // refused: its packets go with it
    return err ? err : kErrStreamBadData;
  }
  MsgBlock* list = RTPPacketQueue_Reset(&r->queue, kRtpQueueKeepBlocks);
  ComponentResult result = err;
  while (list) {
    MsgBlock* next = list->next;
    list->next = list->link2 = nullptr;
    const ComponentResult e = Process(r, list, int32_t(list->userWord));
    if (result == 0) result = e;
    list = next;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
ComponentResult Lumaro_HandleNewPacket(LumaroRssm* r, MsgBlock* block, int32_t wrap) {
  if (block == nullptr) return kErrParam;
  Parsed p{};
  if (Parse(block, &p) != kErrNone) {
    ++r->counters.badPackets;
    MsgBlock_FreeChain(block);
    return kErrStreamBadData;
  }
  if (r->haveDescription && p.header.descriptionID == r->descriptionID) return Process(r, block, wrap);
  if (!p.header.hasDescription) {
    ++r->counters.droppedPackets;
    FreeQueue(r);
    const ComponentResult result = ClearCached(r);
    MsgBlock_FreeChain(block);
    return result;
  }
  return Collect(r, block, wrap, p.header.descriptionID);
}

// The packets of a frame of one sample over several packets: each packet's
// whole payload header is its own, and its sample-specific TLVs give the
// frame's extra record.
ComponentResult Lumaro_ComputeChunkSize(LumaroRssm* r, RTPRssmPacket* list, uintptr_t, uint32_t* size) {
  if (size == nullptr) return kErrParam;
  uint64_t total = 0;
  for (RTPRssmPacket* p = list; p; p = p->next) {
    const uint32_t payload = p->payloadHeaderLength + p->payloadLength;
    LumaroHeader h{};
    if (Lumaro_ParseHeader(p->block->rptr + p->headerLength, payload, &h) != kErrNone) return kErrStreamBadData;
    LumaroSampleInfo info{};
    if (LMSErr err = Lumaro_ReadSampleTLVs(h.sampleTLVs, h.sampleTLVSize, &info)) return err;
    p->payloadHeaderLength = h.length;
    p->payloadLength = payload - h.length;
    if (info.haveDuration || info.haveOffset) {
      p->extra = Extra(r, info.displayOffset, int64_t(info.displayOffset) + info.duration);
      p->packetFlags |= kRssmPacketExtraValid;
    }
    if (h.key) p->sampleFlags |= kSampleKey;
    total += p->payloadLength;
  }
  if (total > UINT32_MAX) return kErrStreamBadData;
  *size = uint32_t(total);
  return 0;
}

ComponentResult Lumaro_GetMediaTimeScale(LumaroRssm* r, MsgBlock* block, uint32_t* out) {
  if (block == nullptr || out == nullptr) return kErrParam;
  Parsed p{};
  if (Parse(block, &p) != kErrNone || !p.header.hasDescription ||
      !(p.header.descriptionFlags & kLumaroSectionFirst) || p.header.descriptionSize < kMinDescription)
    return kErrStreamBadData;
  const uint32_t scale = PayloadBE32(p.header.description + 4);
  if (scale == 0) return kErrStreamBadData;
  r->timeScale = scale;
  *out = scale;
  return 0;
}

ComponentResult Lumaro_GetInfo(LumaroRssm* r, uint32_t key, void* data) {
  const LumaroProperties& p = r->props;
  auto answer = [&](uint32_t needs, bool all, const void* value, size_t size) -> ComponentResult {
    const bool given = all ? (p.flags & needs) == needs : (p.flags & needs) != 0;
    if (!given) return kErrLumaroPropertyAbsent;
    if (data == nullptr) return kErrParam;
    std::memcpy(data, value, size);
    return 0;
  };
  switch (key) {
    case FCC("odim"): {
      const Fixed d[2] = {p.width, p.height};
      return answer(kLumaroPropWidth | kLumaroPropHeight, true, d, sizeof d);
    }
    case FCC("omat"):
      return answer(kLumaroPropMatrix, true, p.matrix, sizeof p.matrix);
    case FCC("ovol"): {
      int16_t lr[2] = {0, 0};
      VolumeBalanceToLeftRight(int16_t(p.volume), p.balance, &lr[0], &lr[1]);
      return answer(kLumaroPropVolume | kLumaroPropBalance, false, lr, sizeof lr);
    }
    case FCC("olyr"):
      return answer(kLumaroPropLayer, true, &p.layer, sizeof p.layer);
    case FCC("otid"):
      return answer(kLumaroPropTrackID, true, &p.trackID, sizeof p.trackID);
    case FCC("otfl"):
      return answer(kLumaroPropTrackFlags, true, &p.trackFlags, sizeof p.trackFlags);
    case FCC("ogrm"): {
      const uint16_t g[4] = {p.graphicsMode, p.opColor[0], p.opColor[1], p.opColor[2]};
      return answer(kLumaroPropGraphicsMode | kLumaroPropOpColor, false, g, sizeof g);
    }
    case kLumaroRssmInfoCounters:
      if (data == nullptr) return kErrParam;
      std::memcpy(data, &r->counters, sizeof r->counters);
      return 0;
    default:
      return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
  }
}

ComponentResult Lumaro_HasCharacteristic(LumaroRssm* r, uint32_t key, uint8_t* answer) {
  if (key != kCharDisplayOffsets) return kErrStreamUnsupported;
  if (answer) *answer = r->displayOffsets ? 1 : 0;
  return 0;
}

ComponentResult Lumaro_Initialize(LumaroRssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  if (init->version == 1 && init->payloadEntry) {
    PayloadEntryView entry{};
    if (!ReadPayloadEntry(init->payloadEntry, init->payloadType, &entry)) return kErrStreamState;
    FmtpReader reader(entry.fmtp, entry.fmtpLength);
    FmtpParameter p{};
    int32_t n = 0;
    while (reader.Next(&p))
      if (FmtpNameIs(p, "displayoffsets") && FmtpDecimal(p, &n)) r->displayOffsets = n != 0;
  }
  return RssmSetCapabilities(r->h.delegate, kCapabilities, 0xFFFFFFFF);
}

ComponentResult Lumaro_Reset(LumaroRssm* r, uintptr_t) {
  FreeQueue(r);
  return CallComponentSelector(r->h.delegate, kRssmResetSelect, uintptr_t(0));
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult Lumaro_Open(LumaroRssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(LumaroRssm), &storage);
  if (storage) {
    auto* r = static_cast<LumaroRssm*>(storage);
    RTPPacketQueue_Init(&r->queue);
    LumaroProperties_Init(&r->props);
  }
  return err;
}

ComponentResult Lumaro_Close(LumaroRssm* r) {
  if (r == nullptr) return 0;
  FreeQueue(r);
  return CloseRecord(&r->h);
}

ComponentResult Lumaro_Version(LumaroRssm*) { return kLumaroRssmVersion; }
ComponentResult Lumaro_Target(LumaroRssm* r, ComponentInstance target) {
  return Target_StoreAndForward(&r->h, target);
}

constexpr auto kLumaroRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Lumaro_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Lumaro_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Lumaro_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Lumaro_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Lumaro_Initialize, 0x3F0)},
      SelectorRow{kRssmHandleNewPacketSelect, LMS_ROUTINE(Lumaro_HandleNewPacket, 0xFF0)},
      SelectorRow{kRssmComputeChunkSizeSelect, LMS_ROUTINE(Lumaro_ComputeChunkSize, 0x3FF0)},
      SelectorRow{kRssmGetMediaTimeScaleSelect, LMS_ROUTINE(Lumaro_GetMediaTimeScale, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Lumaro_GetInfo, 0xFF0)},
      SelectorRow{kRssmHasCharacteristicSelect, LMS_ROUTINE(Lumaro_HasCharacteristic, 0xFF0)},
      SelectorRow{kRssmResetSelect, LMS_ROUTINE(Lumaro_Reset, 0x3F0)},
  };
};
constexpr auto kLumaroTable = MakeSelectorTable<6>(kLumaroRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPLumaroRssm_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kLumaroTable.view(), ComponentKind::Derived, p, storage);
}

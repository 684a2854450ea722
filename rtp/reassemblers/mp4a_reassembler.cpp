// The MPEG-4 audio reassembler 'rtpr'/'mp4a': MP4A-LATM (RFC 3016) and
// mpeg4-generic (RFC 3640: AAC-hbr, AAC-lbr, CELP-vbr, CELP-cbr). It asks
// the host's MPEG-4 audio decoder ('sdec'/'mp4a') for a sound description
// made from the stream's AudioSpecificConfig, opens a 'soun' stream
// handler with it, splits every packet into access units and hands each
// unit on as one sample with its frame count and size, putting
// interleaved units back in time order.
//
// Packets are not collected into frames: each is split as it arrives
// (rtp/reassemblers/mp4a_payload.h). The payload starts after the RTP
// header as the checked parse measures it (CSRCs, extension and padding
// accounted for).
//
// Kept on purpose, and different from a literal reading (see also
// mp4a_payload.h):
//  - A sample rate of 0 is refused at Initialize (-50).
//  - At most kMp4aMaxStoredUnits interleaved units are kept; when the table
//    is full the earliest one is handed on to make room.
//  - Units that span packets are put together (mp4a_payload.h).
#include "rtp/reassemblers/mp4a_reassembler.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "core/string_utils.h"
#include "platform/host/host_codec_components.h"
#include "rtp/reassemblers/mp4a_payload.h"
#include "rtp/reassemblers/payload_entry.h"
#include "rtp/reassemblers/payload_support.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/rtp_header.h"

namespace {

constexpr size_t kSoundDescriptionV1Bytes = 52;

struct StoredUnit {
  int64_t time;
  uint8_t* data;  // own copy
  uint32_t size;
};

struct Mp4aRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  Handle description;       // host order, or null
  uint32_t timeScale;
  uint32_t sampleRate;
  uint16_t samplesPerUnit;
  uint32_t frameCount;
  Mp4aConfig config;
  StoredUnit* table;  // kMp4aMaxStoredUnits, in time order
  uint32_t stored;
  Mp4aFragment* fragment;  // own block
  Mp4aRssmCounters counters;
};

// ---------------------------------------------------------------------------
// Sending and the interleave table
// ---------------------------------------------------------------------------
ComponentResult SendUnit(Mp4aRssm* r, const uint8_t* data, uint32_t size, int64_t time) {
  if (size == 0) {
    ++r->counters.emptyUnits;
    return 0;
  }
  SampleRecord* record = nullptr;
  if (ComponentResult err =
          CallComponentSelector(r->h.delegate, kRssmGetChunkExtendedSelect, size, &time, uint32_t(0), &record))
    return err;
  std::memcpy(record->data, data, size);
  record->version = 1;
  record->flags = kSampleAudioInfo;
  record->audioInfo = SampleAudioInfo{kSampleAudioFrameCountValid | kSampleAudioFrameSizeValid, r->frameCount, size};
  ++r->counters.units;
  return CallComponentSelector(r->h.delegate, kRssmSendChunkSelect, record, static_cast<const SampleExtra*>(nullptr));
}

ComponentResult SendStoredHead(Mp4aRssm* r) {
  StoredUnit head = r->table[0];
  std::memmove(r->table, r->table + 1, (r->stored - 1) * sizeof(StoredUnit));
  --r->stored;
  const ComponentResult err = SendUnit(r, head.data, head.size, head.time);
  LMSDisposePtr(reinterpret_cast<Ptr>(head.data));
  return err;
}

void Store(Mp4aRssm* r, const uint8_t* data, uint32_t size, int64_t time) {
  if (r->table == nullptr) return;
  if (r->stored == kMp4aMaxStoredUnits) {
    ++r->counters.storedOverflow;
    SendStoredHead(r);
  }
  LMSErr err = kErrNone;
  auto* copy = reinterpret_cast<uint8_t*>(LMSNewPtr(size ? size : 1, 0, &err));
  if (copy == nullptr) return;
  if (size) std::memcpy(copy, data, size);
  uint32_t at = r->stored;
  while (at > 0 && r->table[at - 1].time > time) --at;  // after units of equal time
  std::memmove(r->table + at + 1, r->table + at, (r->stored - at) * sizeof(StoredUnit));
  r->table[at] = StoredUnit{time, copy, size};
  ++r->stored;
  ++r->counters.stored;
}

int64_t UnitTime(const Mp4aRssm* r, int64_t packetTime, uint64_t offset) {
  return packetTime + Mp4a_UnitOffset(offset, r->samplesPerUnit, r->timeScale, r->sampleRate);
}

// Unit k of a packet, `offset` units after the packet's time (the
// cumulative index; equal to k unless the packet is interleaved).
ComponentResult Place(Mp4aRssm* r, const uint8_t* data, uint32_t size, int64_t packetTime, uint32_t k,
                      uint64_t offset) {
  if (k == 0) {
    ComponentResult result = 0;
    while (r->stored > 0 && r->table[0].time < packetTime) result = SendStoredHead(r);
    if (ComponentResult e = SendUnit(r, data, size, packetTime)) result = e;
    for (uint64_t next = 1; r->stored > 0 && r->table[0].time <= UnitTime(r, packetTime, next); ++next)
      result = SendStoredHead(r);
    return result;
  }
  if (offset == k) return SendUnit(r, data, size, UnitTime(r, packetTime, k));
  Store(r, data, size, UnitTime(r, packetTime, offset));
  return 0;
}

void DropFragment(Mp4aRssm* r) {
  if (r->fragment && r->fragment->active) {
    r->fragment->active = false;
    ++r->counters.fragmentsDropped;
  }
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------
struct PacketVisit {
  Mp4aRssm* r;
  int64_t time;
  uint16_t sequence;
  bool marker;
  uint32_t k;
  uint64_t offset;
  ComponentResult result;
};

void VisitUnit(void* context, const Mp4aUnit& u) {
  auto* v = static_cast<PacketVisit*>(context);
  if (u.size < u.total) {  // the first part of a unit that goes on in the next packets
    if (!v->marker && v->r->fragment) Mp4aFragment_Start(v->r->fragment, u, v->time, v->sequence);
    if (!v->r->fragment || !v->r->fragment->active) ++v->r->counters.fragmentsDropped;
    return;
  }
  v->offset = v->k == 0 ? 0 : v->offset + u.index + 1;
  const ComponentResult e = Place(v->r, u.data, u.size, v->time, v->k, v->offset);
  if (v->result == 0) v->result = e;
  ++v->k;
}

// A unit that spans packets, its next packet here. Answers true when the
// packet was taken (rest: bytes after the unit that follow in the packet).
bool Continue(Mp4aRssm* r, PacketVisit* v, const uint8_t* payload, size_t size, const uint8_t** rest,
              size_t* restSize) {
  Mp4aFragment* f = r->fragment;
  *rest = nullptr;
  *restSize = 0;
  if (r->config.mode == kMp4aModeLatm) {
    const uint32_t taken = Mp4aFragment_Add(f, payload, uint32_t(size), v->sequence);
    *rest = payload + taken;
    *restSize = size - taken;
  } else {
    // Each part repeats the unit's AU header with the whole unit's size.
    struct One {
      Mp4aUnit unit;
      int count;
    } one{{}, 0};
    const LMSErr err = Mp4a_SplitPacket(
        r->config, payload, size,
        [](void* c, const Mp4aUnit& u) {
          auto* o = static_cast<One*>(c);
          o->unit = u;
          ++o->count;
        },
        &one);
    if (err || one.count != 1 || one.unit.total != f->total) return false;
    if (one.unit.size > f->total - f->have) return false;
    Mp4aFragment_Add(f, one.unit.data, one.unit.size, v->sequence);
  }
  if (Mp4aFragment_Complete(f)) {
    f->active = false;
    ++r->counters.fragmentsJoined;
    v->result = Place(r, f->data, f->total, f->time, 0, 0);
    v->k = 1;
  } else if (v->marker) {
    DropFragment(r);  // the last part came and the unit is still short
  }
  return true;
}

ComponentResult Mp4a_HandleNewPacket(Mp4aRssm* r, MsgBlock* block, int32_t wrap) {
  if (block == nullptr) return kErrParam;
  RtpHeader header{};
  if (RtpParseBlockHeader(block, &header) != kErrNone) {
    ++r->counters.badPackets;
    MsgBlock_FreeChain(block);
    return kErrStreamBadData;
  }
  const uint8_t* payload = block->rptr + header.headerLength;
  size_t size = header.payloadLength;
  PacketVisit v{r, RssmExtendedTime(MsgBlock_RtpTime(block), wrap), header.sequence, header.marker != 0, 0, 0, 0};
  if (r->config.mode != kMp4aModeLatm && !r->config.auHeaders) {
    MsgBlock_FreeChain(block);
    return kErrStreamState;
  }
  if (r->fragment && r->fragment->active) {
    const uint8_t* rest = nullptr;
    size_t restSize = 0;
    if (Mp4aFragment_Continues(r->fragment, v.time, v.sequence) && Continue(r, &v, payload, size, &rest, &restSize)) {
      payload = rest;
      size = restSize;
    } else {
      DropFragment(r);
    }
  }
  LMSErr err = kErrNone;
  if (payload && size > 0) err = Mp4a_SplitPacket(r->config, payload, size, &VisitUnit, &v);
  MsgBlock_FreeChain(block);
  if (err) {
    ++r->counters.badPackets;
    return err;
  }
  return v.result;
}

// ---------------------------------------------------------------------------
// Initialize
// ---------------------------------------------------------------------------
uint32_t BE32(const uint8_t* p) { return PayloadBE32(p); }

// The sound description of the configuration, from the host's decoder,
// turned into host order by a 'soun' stream handler.
LMSErr Describe(Mp4aRssm* r) {
  ComponentInstance decoder = 0;
  if (LMSErr err = HostOpenDefaultComponent(kSoundDecoderType, kMPEG4AudioDecoderSubType, &decoder)) return err;
  LMSErr err = kErrNone;
  Handle config = HostHandleFromBytes(r->config.config, r->config.configSize);
  Handle description = LMSNewHandle(kSoundDescriptionV1Bytes, kLMSAllocClear, &err);
  if (config == nullptr || description == nullptr) err = kErrMemFull;
  if (!err) {
    SoundDecoderConvertRecord request{0, kSoundDecoderConfigKind, config, kSoundDecoderDescriptionKind, description};
    err = LMSErr(
        CallComponentSelector(decoder, kSoundDecoderGetInfoSelect, uint32_t(0), kSoundDecoderConvert, &request));
  }
  HostCloseComponent(decoder);
  if (config) HostFreeHandle(config);
  if (!err && HostHandleSize(description) < kSoundDescriptionV1Bytes) err = kErrParam;
  if (!err) {
    const auto* d = reinterpret_cast<const uint8_t*>(*description);
    r->sampleRate = (BE32(d + 32) + 0x8000) >> 16;
    const uint32_t samples = BE32(d + 36) & 0xFFFF;
    if (samples) r->samplesPerUnit = uint16_t(samples);
    ComponentInstance handler = 0;
    err = HostOpenDefaultComponent(FCC("shlr"), FCC("soun"), &handler);
    if (!err) {
      err = LMSErr(CallComponentSelector(handler, kSHDescriptionToNativeSelect, description));
      HostCloseComponent(handler);
    }
  }
  if (err) {
    if (description) LMSDisposeHandle(description);
    return err;
  }
  r->description = description;
  return kErrNone;
}

ComponentResult Mp4a_Initialize(Mp4aRssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  const ComponentInstance target = r->h.target ? r->h.target : r->h.self;
  RssmSetCapabilities(target, 0, 0xFFFFFFFF);
  PayloadEntryView entry{};
  if (init->version != 1 || !ReadPayloadEntry(init->payloadEntry, init->payloadType, &entry)) return kErrStreamState;
  if (entry.clockRate) r->timeScale = entry.clockRate;
  const bool latm = entry.name && EqualBuffers(entry.name, "MP4A-LATM", entry.nameLength, 9);
  if (entry.fmtp == nullptr) return kErrStreamState;
  if (LMSErr err = Mp4a_ReadFormatParameters(entry.fmtp, entry.fmtpLength, latm, &r->config)) return err;
  r->samplesPerUnit = r->config.defaultSamplesPerUnit;
  if (r->config.configSize > 0) {
    if (LMSErr err = Describe(r)) return err;
  }
  if (r->sampleRate == 0) return kErrParam;
  if (r->timeScale == 0) r->timeScale = r->sampleRate;
  r->frameCount = Mp4a_FrameCount(r->samplesPerUnit, r->timeScale, r->sampleRate);
  LMSErr err = kErrNone;
  if (r->table == nullptr)
    r->table = reinterpret_cast<StoredUnit*>(LMSNewPtr(kMp4aMaxStoredUnits * sizeof(StoredUnit), 0, &err));
  if (r->fragment == nullptr)
    r->fragment = reinterpret_cast<Mp4aFragment*>(LMSNewPtr(sizeof(Mp4aFragment), kLMSAllocClear, &err));
  if (r->table == nullptr || r->fragment == nullptr) return kErrMemFull;
  r->counters.timeScale = r->timeScale;
  r->counters.sampleRate = r->sampleRate;
  r->counters.samplesPerUnit = r->samplesPerUnit;
  r->counters.mode = r->config.mode;
  return RssmNewStreamHandler(r->h.delegate, FCC("soun"), r->description, r->timeScale, nullptr);
}

ComponentResult Mp4a_SetInfo(Mp4aRssm*, uint32_t, const void*) { return kErrStreamUnsupported; }

ComponentResult Mp4a_GetInfo(Mp4aRssm* r, uint32_t key, void* data) {
  if (key == kMp4aRssmInfoCounters) {
    if (data == nullptr) return kErrParam;
    std::memcpy(data, &r->counters, sizeof r->counters);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult Mp4a_Open(Mp4aRssm*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(Mp4aRssm), &storage);
}

ComponentResult Mp4a_Close(Mp4aRssm* r) {
  if (r == nullptr) return 0;
  if (r->description) LMSDisposeHandle(r->description);
  for (uint32_t i = 0; i < r->stored; ++i) LMSDisposePtr(reinterpret_cast<Ptr>(r->table[i].data));
  LMSDisposePtr(reinterpret_cast<Ptr>(r->table));
  LMSDisposePtr(reinterpret_cast<Ptr>(r->fragment));
  r->description = nullptr;
  r->table = nullptr;
  r->fragment = nullptr;
  r->stored = 0;
  return CloseRecord(&r->h);
}

ComponentResult Mp4a_Version(Mp4aRssm*) { return kMp4aRssmVersion; }
ComponentResult Mp4a_Target(Mp4aRssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kMp4aRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Mp4a_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Mp4a_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Mp4a_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Mp4a_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Mp4a_Initialize, 0x3F0)},
      SelectorRow{kRssmHandleNewPacketSelect, LMS_ROUTINE(Mp4a_HandleNewPacket, 0xFF0)},
      SelectorRow{kRssmSetInfoSelect, LMS_ROUTINE(Mp4a_SetInfo, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Mp4a_GetInfo, 0xFF0)},
  };
};
constexpr auto kMp4aTable = MakeSelectorTable<6>(kMp4aRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPRssmMPEG4Audio_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kMp4aTable.view(), ComponentKind::Derived, p, storage);
}

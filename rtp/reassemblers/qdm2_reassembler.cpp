// The QDM2 music reassembler 'rtpr'/'QDM2' (manufacturer 'QDes'). A group
// of packets starts with a header packet of configuration atoms; its data
// packets carry sub-packets of up to 128 superblocks, tagged with their
// number. When the group's last packet (or one of the next group) comes,
// every superblock is sent as one chunk of the frame size with a rebuilt
// header and checksum (rtp/reassemblers/qdm2_payload.h), times advancing
// by a superblock's samples; a superblock whose pieces were lost comes out
// short or empty. The base collects no frames for it.
//
// Kept on purpose, and different from a literal reading:
//  - Every header packet but a repeat of the last one is read again (the
//    group start, which emission moves on to the next header's number,
//    would make every header in its place look like a repeat), and the
//    description is set again only when its bytes change.
//  - A group whose header packet was lost takes its time from its first
//    packet that arrives, not from the group before it.
//  - A frame size outside [4, 65535], or a sample rate whose whole part is
//    0 or does not fit 16 bits, leaves the stream unconfigured (-5402).
#include "rtp/reassemblers/qdm2_reassembler.h"

#include <algorithm>
#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/reassemblers/qdm2_payload.h"
#include "rtp/reassemblers/reassembler_hooks.h"

namespace {

constexpr uint16_t kNoGroupEnd = 0xFFFF;
constexpr uint16_t kHeaderSuperblockType = 4;
constexpr size_t kMaxDescription = 256;  // an atom is at most 255 bytes

struct Qdm2Rssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  ComponentInstance handler;
  bool configured;
  uint32_t frameSize;
  uint32_t samplesPerFrame;
  uint8_t groupLength;
  uint16_t superblockType;
  uint16_t groupStart;
  uint16_t groupEnd;
  bool haveHeader;
  uint16_t headerSequence;  // of the last header packet
  int64_t nextTime;
  bool timeFromNextPacket;  // the next group's first packet gives its time
  uint16_t volume[2];
  uint8_t lastDescription[kMaxDescription];
  uint32_t lastDescriptionSize;
  Qdm2RssmCounters counters;
  Qdm2Slots slots;
};

ComponentInstance Target(Qdm2Rssm* r) { return r->h.target ? r->h.target : r->h.self; }

ComponentResult SendSuperblock(Qdm2Rssm* r, uint32_t k) {
  SampleRecord* record = nullptr;
  const int64_t time = r->nextTime;
  ComponentResult err = CallComponentSelector(r->h.delegate, kRssmGetChunkSelect, r->frameSize, &time, &record);
  if (err == 0 && record == nullptr) err = kErrStreamBadData;
  if (err) return err;  // the slot keeps its data
  Qdm2_WriteSuperblock(r->superblockType, r->slots.data[k], r->slots.length[k], record->data, r->frameSize);
  record->size = r->frameSize;
  record->time = time;
  err = CallComponentSelector(Target(r), kRssmSendChunkSelect, record, static_cast<const SampleExtra*>(nullptr));
  r->nextTime += r->samplesPerFrame;
  Qdm2_ClearSlot(&r->slots, k);
  ++r->counters.superblocks;
  return err;
}

ComponentResult EmitGroup(Qdm2Rssm* r, int64_t time) {
  ComponentResult result = 0;
  const uint32_t n = Qdm2_SlotsInUse(r->slots);
  for (uint32_t k = 0; k < n; ++k) result = SendSuperblock(r, k);
  r->groupStart = uint16_t(r->groupStart + r->groupLength);
  r->groupEnd = uint16_t(r->groupStart + r->groupLength);
  r->nextTime = time;
  r->timeFromNextPacket = true;
  ++r->counters.groups;
  return result;
}

// Reads the rate, frame size and samples of a native description.
struct DescriptionFacts {
  uint32_t rate;  // whole hertz
  uint32_t frameSize;
  uint32_t samples;
};
bool Facts(Handle d, DescriptionFacts* out) {
  *out = DescriptionFacts{};
  if (HostHandleSize(d) < sizeof(HostSoundDescription)) return false;
  HostSoundDescriptionV1 v{};
  std::memcpy(&v, *d, std::min(sizeof v, HostHandleSize(d)));
  out->rate = v.desc.sampleRate >> 16;
  if (v.desc.version >= 1 && HostHandleSize(d) >= sizeof v) {
    out->frameSize = v.bytesPerFrame;
    out->samples = v.samplesPerPacket;
  }
  return true;
}

// A native description from atom 1 (big-endian) or atom 4; null on failure.
Handle DescriptionOf(const Qdm2Header& hd, LMSErr* err) {
  *err = kErrNone;
  if (hd.description) {
    Handle h = HostHandleFromBytes(hd.description, hd.descriptionSize);
    if (h == nullptr) {
      *err = kErrMemFull;
      return nullptr;
    }
    if ((*err = SHUtil_DescriptionToNative(FCC("soun"), h)) != kErrNone) {
      HostFreeHandle(h);
      return nullptr;
    }
    return h;
  }
  uint8_t bytes[kQdm2ParamsDescriptionBytes];
  Qdm2_DescribeParams(hd.params, bytes);
  Handle h = HostHandleFromBytes(bytes, sizeof bytes);
  if (h == nullptr) *err = kErrMemFull;
  return h;
}

ComponentResult Configure(Qdm2Rssm* r, const Qdm2Header& hd) {
  if (hd.description == nullptr && !hd.haveParams) return 0;
  LMSErr err = kErrNone;
  Handle d = DescriptionOf(hd, &err);
  if (d == nullptr) return err ? err : kErrParam;
  DescriptionFacts facts{};
  ComponentResult result = 0;
  if (!Facts(d, &facts) || facts.frameSize < kQdm2MinFrameSize || facts.frameSize > kQdm2MaxFrameSize ||
      facts.rate == 0 || facts.rate > 0xFFFF) {
    result = kErrStreamBadData;
  }
  const uint32_t size = uint32_t(HostHandleSize(d));
  const bool changed =
      size > kMaxDescription || size != r->lastDescriptionSize || std::memcmp(*d, r->lastDescription, size) != 0;
  if (result == 0 && changed) {
    result = RssmSetSampleDescription(r->h.delegate, d);
    if (result == 0) {
      ++r->counters.descriptions;
      r->lastDescriptionSize = size <= kMaxDescription ? size : 0;
      if (size <= kMaxDescription) std::memcpy(r->lastDescription, *d, size);
    }
  }
  if (result == 0 && r->handler == 0)
    result = RssmNewStreamHandler(r->h.delegate, FCC("soun"), nullptr, facts.rate, &r->handler);
  if (result == 0) {
    r->frameSize = facts.frameSize;
    r->samplesPerFrame = facts.samples;
    r->configured = true;
    r->counters.frameSize = facts.frameSize;
    r->counters.samplesPerFrame = facts.samples;
  }
  HostFreeHandle(d);
  return result;
}

ComponentResult Qdm2_HandleNewPacket(Qdm2Rssm* r, MsgBlock* block, int32_t wrap) {
  if (block == nullptr) return kErrParam;
  RTPRssmPacket packet{};
  packet.block = block;
  if (ComponentResult err = CallComponentSelector(r->h.delegate, kRssmFillPacketListParamsSelect, &packet, wrap)) {
    ++r->counters.badPackets;
    MsgBlock_FreeChain(block);
    return err;
  }
  const uint8_t* payload = block->rptr + packet.headerLength;
  const size_t size = packet.payloadLength;
  const uint16_t s = packet.sequence;
  ComponentResult result = 0;
  if (r->configured && uint16_t(s - r->groupEnd) < r->groupLength) result = EmitGroup(r, packet.time);
  const uint8_t* subPackets = payload;
  size_t subSize = size;
  if (size > 0 && payload[0] == kQdm2HeaderMark) {
    if (!r->haveHeader || s != r->headerSequence) {  // not a repeat of the last header
      Qdm2_ClearSlots(&r->slots);
      r->configured = false;
    }
    r->haveHeader = true;
    r->headerSequence = s;
    r->superblockType = kHeaderSuperblockType;
    Qdm2Header hd{};
    result = Qdm2_ReadHeader(payload, size, &hd);
    if (result == 0) {
      if (hd.haveGroupLength) r->groupLength = hd.groupLength;
      if (hd.haveType) r->superblockType = hd.superblockType;
      if (!r->configured) result = Configure(r, hd);
    }
    if (result) ++r->counters.badPackets;
    r->groupStart = s;
    r->groupEnd = uint16_t(s + r->groupLength);
    r->nextTime = packet.time;
    r->timeFromNextPacket = false;
    subPackets = hd.rest;
    subSize = hd.rest ? hd.restSize : 0;
  }
  const uint16_t span = uint16_t(r->groupEnd - r->groupStart);
  const uint16_t position = uint16_t(s - r->groupStart);
  if (!r->configured || position >= span) {
    ++r->counters.dropped;
    MsgBlock_FreeChain(block);
    return result;
  }
  if (r->timeFromNextPacket) {
    r->nextTime = packet.time;
    r->timeFromNextPacket = false;
  }
  if (subSize > 0) {
    const uint32_t before = r->slots.duplicates;
    if (LMSErr err = Qdm2_TakeSubPackets(&r->slots, subPackets, subSize)) {
      ++r->counters.badPackets;
      result = err;
    }
    r->counters.duplicates += r->slots.duplicates - before;
  }
  MsgBlock_FreeChain(block);
  if (position == uint16_t(span - 1)) {
    const ComponentResult e = EmitGroup(r, packet.time);
    if (result == 0) result = e;
  }
  return result;
}

ComponentResult Qdm2_GetMediaTimeScale(Qdm2Rssm* r, MsgBlock* block, uint32_t* timeScale) {
  if (block == nullptr || timeScale == nullptr) return kErrParam;
  RTPRssmPacket packet{};
  packet.block = block;
  if (ComponentResult err = CallComponentSelector(r->h.delegate, kRssmFillPacketListParamsSelect, &packet, 0))
    return err;
  Qdm2Header hd{};
  if (packet.payloadLength == 0 || block->rptr[packet.headerLength] != kQdm2HeaderMark ||
      Qdm2_ReadHeader(block->rptr + packet.headerLength, packet.payloadLength, &hd) != kErrNone)
    return kQdm2ErrNoRate;
  uint32_t rate = 0;
  if (hd.description) {
    LMSErr err = kErrNone;
    Handle d = DescriptionOf(hd, &err);
    DescriptionFacts facts{};
    if (d && Facts(d, &facts)) rate = facts.rate;
    if (d) HostFreeHandle(d);
  } else if (hd.haveParams) {
    rate = hd.params[2];
  }
  if (rate == 0) return kQdm2ErrNoRate;
  *timeScale = rate;
  return 0;
}

void ClearGroups(Qdm2Rssm* r) {
  r->groupEnd = kNoGroupEnd;
  r->groupLength = 0;
  r->haveHeader = false;
  Qdm2_ClearSlots(&r->slots);
}

ComponentResult Qdm2_Initialize(Qdm2Rssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  ClearGroups(r);
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, 0, 0xFFFFFFFF)) return err;
  r->volume[0] = r->volume[1] = kQdm2Volume;
  r->handler = 0;
  r->configured = false;
  r->lastDescriptionSize = 0;
  return 0;
}

ComponentResult Qdm2_Reset(Qdm2Rssm* r, uintptr_t value) {
  CallComponentSelector(r->h.delegate, kRssmResetSelect, value);
  ClearGroups(r);
  return RssmSetCapabilities(r->h.delegate, 0, 0xFFFFFFFF);
}

ComponentResult Qdm2_GetInfo(Qdm2Rssm* r, uint32_t key, void* data) {
  if (key == FCC("ovol")) {
    if (data == nullptr) return kErrParam;
    r->volume[0] = r->volume[1] = kQdm2Volume;
    std::memcpy(data, r->volume, sizeof r->volume);
    return 0;
  }
  if (key == kQdm2RssmInfoCounters) {
    if (data == nullptr) return kErrParam;
    std::memcpy(data, &r->counters, sizeof r->counters);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
}

ComponentResult Qdm2_HasCharacteristic(Qdm2Rssm* r, uint32_t key, uint8_t* answer) {
  if (key == FCC("nsdr") || key == FCC("rely") || key == kRssmCharOrdering || key == FCC("sdlg")) {
    if (answer) *answer = 0;
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmHasCharacteristicSelect, key, answer);
}

ComponentResult Qdm2_Open(Qdm2Rssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(Qdm2Rssm), &storage);
  if (err == 0 && storage) {
    auto* r = static_cast<Qdm2Rssm*>(storage);
    r->groupEnd = kNoGroupEnd;
    r->volume[0] = r->volume[1] = kQdm2Volume;
  }
  return err;
}

ComponentResult Qdm2_Close(Qdm2Rssm* r) { return r ? CloseRecord(&r->h) : 0; }
ComponentResult Qdm2_Version(Qdm2Rssm*) { return kQdm2RssmVersion; }
ComponentResult Qdm2_Target(Qdm2Rssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kQdm2Rows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Qdm2_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Qdm2_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Qdm2_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Qdm2_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Qdm2_Initialize, 0x3F0)},
      SelectorRow{kRssmHandleNewPacketSelect, LMS_ROUTINE(Qdm2_HandleNewPacket, 0xFF0)},
      SelectorRow{kRssmGetMediaTimeScaleSelect, LMS_ROUTINE(Qdm2_GetMediaTimeScale, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Qdm2_GetInfo, 0xFF0)},
      SelectorRow{kRssmHasCharacteristicSelect, LMS_ROUTINE(Qdm2_HasCharacteristic, 0xFF0)},
      SelectorRow{kRssmResetSelect, LMS_ROUTINE(Qdm2_Reset, 0x3F0)},
  };
};
constexpr auto kQdm2Table = MakeSelectorTable<6>(kQdm2Rows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPRssmQDesign_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kQdm2Table.view(), ComponentKind::Derived, p, storage);
}

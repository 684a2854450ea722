// The AMR narrowband reassembler 'rtpr'/'amr ': octet-aligned RFC 3267
// packets, one channel. Every packet becomes one sample in the AMR storage
// layout (rtp/reassemblers/amr_payload.h) at the packet's time, with a
// frame count of 160 per frame; the time scale is 8000. Packets are not
// collected into frames (per-packet reception).
//
// The description ('samr' with a 'wave' extension) is set from the first
// packet's first frame type, at the first good packet and again after a
// Reset.
//
// Kept on purpose, and different from a literal reading:
//  - The payload starts after the RTP header as the checked parse measures
//    it (CSRCs, extension and padding accounted for).
//  - Initialize refuses (-5405) an entry that names another encoding or
//    clock rate, and every mode but octet-aligned single channel with no
//    CRC, robust sorting or interleaving.
//  - Packets with a frame type of 9 to 14 are discarded.
#include "rtp/reassemblers/amr_reassembler.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "core/string_utils.h"
#include "rtp/reassemblers/amr_payload.h"
#include "rtp/reassemblers/payload_entry.h"
#include "rtp/reassemblers/payload_support.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/rtp_header.h"

namespace {

struct AmrRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  bool descriptionNeeded;
  AmrRssmCounters counters;
};

// The 'wave' extension's children, big-endian atoms.
constexpr uint8_t kWaveChildren[] = {
    0, 0, 0, 12, 'f', 'r', 'm', 'a', 's', 'a', 'm', 'r',                       // format
    0, 0, 0, 10, 'e', 'n', 'd', 'a', 0,   0,                                   // endianness
    0, 0, 0, 17, 's', 'a', 'm', 'r', 'n', 'r', 'w', 'l', 1, 0x00, 0x80, 0, 1,  // decoder setup
    0, 0, 0, 8,  0,   0,   0,   0,                                             // terminator
};
static_assert(sizeof kWaveChildren == 47);
constexpr size_t kWaveSize = 8 + sizeof kWaveChildren;

ComponentResult Amr_HandleNewPacket(AmrRssm* r, MsgBlock* block, int32_t wrap) {
  if (block == nullptr) return kErrParam;
  RtpHeader header{};
  AmrPacket packet{};
  ByteWriter measure;
  if (RtpParseBlockHeader(block, &header) != kErrNone ||
      Amr_Repack(block->rptr + header.headerLength, header.payloadLength, &measure, &packet) != kErrNone) {
    ++r->counters.badPackets;
    MsgBlock_FreeChain(block);
    return kErrStreamBadData;
  }
  if (r->descriptionNeeded) {
    Handle d = AmrRssm_NewDescription(packet.firstType);
    const ComponentResult err = d ? RssmSetSampleDescription(r->h.delegate, d) : kErrMemFull;
    if (d) LMSDisposeHandle(d);
    if (err) {
      MsgBlock_FreeChain(block);
      return err;
    }
    r->descriptionNeeded = false;
    ++r->counters.descriptions;
  }
  const int64_t time = RssmExtendedTime(MsgBlock_RtpTime(block), wrap);
  SampleRecord* record = nullptr;
  if (ComponentResult err = CallComponentSelector(r->h.delegate, kRssmGetChunkExtendedSelect, uint32_t(measure.size()),
                                                  &time, uint32_t(0), &record)) {
    MsgBlock_FreeChain(block);
    return err;
  }
  ByteWriter out(record->data, measure.size());
  Amr_Repack(block->rptr + header.headerLength, header.payloadLength, &out, &packet);
  MsgBlock_FreeChain(block);
  record->version = 1;
  record->flags = kSampleAudioInfo;
  record->size = uint32_t(out.size());
  record->time = time;
  record->audioInfo = SampleAudioInfo{kSampleAudioFrameCountValid, packet.entries * kAmrSamplesPerFrame, 0};
  ++r->counters.samples;
  r->counters.frames += packet.entries;
  return CallComponentSelector(r->h.delegate, kRssmSendChunkSelect, record, static_cast<const SampleExtra*>(nullptr));
}

ComponentResult Amr_Initialize(AmrRssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  RssmSetCapabilities(r->h.delegate, kRssmPerPacket, 0xFFFFFFFF);
  PayloadEntryView entry{};
  if (init->version != 1 || !ReadPayloadEntry(init->payloadEntry, init->payloadType, &entry))
    return kErrStreamNotImplemented;  // no fmtp: bandwidth-efficient, which is not read
  if (entry.name && !EqualBuffers(entry.name, "AMR", entry.nameLength, 3)) return kErrStreamNotImplemented;
  if (entry.clockRate && entry.clockRate != kAmrTimeScale) return kErrStreamNotImplemented;
  if (LMSErr err = Amr_CheckFormatParameters(entry.fmtp, entry.fmtpLength, entry.channels)) return err;
  Handle d = AmrRssm_NewDescription(7);
  if (d == nullptr) return kErrMemFull;
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, FCC("soun"), d, kAmrTimeScale, nullptr);
  LMSDisposeHandle(d);
  r->descriptionNeeded = true;
  return err;
}

ComponentResult Amr_HasCharacteristic(AmrRssm* r, uint32_t key, uint8_t* answer) {
  if (key == kRssmCharOrdering) {
    if (answer) *answer = 1;
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmHasCharacteristicSelect, key, answer);
}

ComponentResult Amr_Reset(AmrRssm* r, uintptr_t value) {
  r->descriptionNeeded = true;
  return CallComponentSelector(r->h.delegate, kRssmResetSelect, value);
}

ComponentResult Amr_GetInfo(AmrRssm* r, uint32_t key, void* data) {
  if (key == kAmrRssmInfoCounters) {
    if (data == nullptr) return kErrParam;
    std::memcpy(data, &r->counters, sizeof r->counters);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
}

ComponentResult Amr_Open(AmrRssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(AmrRssm), &storage);
  if (err == 0 && storage) static_cast<AmrRssm*>(storage)->descriptionNeeded = true;
  return err;
}

ComponentResult Amr_Close(AmrRssm* r) {
  if (r == nullptr) return 0;
  const ComponentResult cleared = CallComponentSelector(r->h.delegate, kRssmClearCachedPacketsSelect);
  const ComponentResult closed = CloseRecord(&r->h);
  return cleared ? cleared : closed;
}

ComponentResult Amr_Version(AmrRssm*) { return kAmrRssmVersion; }
ComponentResult Amr_Target(AmrRssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kAmrRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Amr_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Amr_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Amr_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Amr_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Amr_Initialize, 0x3F0)},
      SelectorRow{kRssmHandleNewPacketSelect, LMS_ROUTINE(Amr_HandleNewPacket, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Amr_GetInfo, 0xFF0)},
      SelectorRow{kRssmHasCharacteristicSelect, LMS_ROUTINE(Amr_HasCharacteristic, 0xFF0)},
      SelectorRow{kRssmResetSelect, LMS_ROUTINE(Amr_Reset, 0x3F0)},
  };
};
constexpr auto kAmrTable = MakeSelectorTable<6>(kAmrRows);

}  // namespace

Handle AmrRssm_NewDescription(uint8_t firstFrameType) {
  LMSErr err = kErrNone;
  const size_t total = sizeof(HostSoundDescriptionV1) + kWaveSize;
  Handle h = LMSNewHandle(int32_t(total), kLMSAllocClear, &err);
  if (h == nullptr) return nullptr;
  HostSoundDescriptionV1 d{};
  d.desc.descSize = int32_t(total);
  d.desc.dataFormat = FCC("samr");
  d.desc.version = 1;
  d.desc.numChannels = 1;
  d.desc.sampleSize = 16;
  d.desc.compressionID = kSoundVariableCompression;
  d.desc.sampleRate = kAmrTimeScale << 16;
  d.samplesPerPacket = kAmrSamplesPerFrame;
  d.bytesPerPacket = d.bytesPerFrame = Amr_StoredFrameSize(firstFrameType);
  d.bytesPerSample = 2;
  auto* p = reinterpret_cast<uint8_t*>(*h);
  std::memcpy(p, &d, sizeof d);
  ByteWriter wave(p + sizeof d, kWaveSize);
  wave.PutBE32(uint32_t(kWaveSize));
  wave.PutBE32(FCC("wave"));
  wave.Put(kWaveChildren, sizeof kWaveChildren);
  return h;
}

extern "C" __attribute__((visibility("default"))) ComponentResult AMRRssm_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kAmrTable.view(), ComponentKind::Derived, p, storage);
}

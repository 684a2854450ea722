// The JPEG reassembler 'rtpr'/'jpeg': JPEG video in the RTP payload format
// of RFC 2435, over the base reassembler in frame mode. Every frame
// becomes one Motion JPEG A sample of an 'mjpa' description with a 'fiel'
// extension: the JPEG the payload format leaves out is rebuilt around the
// scan data (rtp/reassemblers/jpeg_payload.h), the two fields of
// interlaced video are joined into one sample, and a frame with lost
// packets is repaired when its restart markers allow it; otherwise the
// base sends a lost chunk. Every sample is a key sample.
//
// Kept on purpose, and different from a literal reading (see also
// jpeg_payload.h):
//  - A payload shorter than the headers it announces is refused (-5402).
//  - A frame whose first packet is not the frame's first (a fragment
//    offset other than 0) and cannot be repaired becomes a lost chunk even
//    when no sequence number is missing.
#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "rtp/reassemblers/jpeg_payload.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/reassemblers/video_description.h"

namespace {

constexpr uint32_t kCapabilities = kRssmCarried | kRssmReportLoss;
constexpr uint32_t kTimeScale = 90000;
constexpr int16_t kStringList = -18304;

struct JpegRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  SampleRecord* cached;     // the last sample built (retained): the source for repairs
  JpegCache cache;          // its bytes and shape
  uint16_t width;
  uint16_t height;
  uint16_t fieldCount;
  RTPRssmPacket* pending;  // a first field waiting for its second
  bool pendingLossy;
  JpegTables tables;
  JpegPacket* views[2];  // the packets of the fields being built
  uint32_t viewCapacity[2];
};

ComponentInstance Target(const JpegRssm* r) { return r->h.target ? r->h.target : r->h.self; }

const uint8_t* Payload(const RTPRssmPacket* p) { return p->block->rptr + p->headerLength; }
uint32_t PayloadLength(const RTPRssmPacket* p) { return p->payloadHeaderLength + p->payloadLength; }

// The 'mjpa' description of the record's geometry with its 'fiel'
// extension.
Handle NewDescription(JpegRssm* r) {
  unsigned char name[256] = {0};
  HostGetComponentString(HostComponentOfInstance(r->h.self), kStringList, 1, name);
  uint8_t bytes[kImageDescriptionFixedSize];
  WriteVideoDescription({FCC("mjpa"), r->width, r->height, 32, name}, bytes);
  Handle d = HostHandleFromBytes(bytes, sizeof bytes);
  if (d == nullptr) return nullptr;
  const uint8_t fiel[2] = {uint8_t(r->fieldCount), uint8_t(r->fieldCount == 2 ? 6 : 0)};
  Handle extension = HostHandleFromBytes(fiel, sizeof fiel);
  LMSErr err = extension ? HostAddImageDescriptionExtension(reinterpret_cast<HostImageDescriptionHandle>(d),
                                                            extension, FCC("fiel"))
                         : kErrMemFull;
  if (extension) HostFreeHandle(extension);
  if (err) {
    HostFreeHandle(d);
    return nullptr;
  }
  return d;
}

void SetDimensions(JpegRssm* r) {
  const Fixed dims[2] = {Fixed(uint32_t(r->width) << 16), Fixed(uint32_t(r->height) << 16)};
  CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, kRssmInfoDimensions, dims);
}

LMSErr Redescribe(JpegRssm* r) {
  Handle d = NewDescription(r);
  if (d == nullptr) return kErrMemFull;
  SetDimensions(r);
  const LMSErr err = LMSErr(RssmSetSampleDescription(Target(r), d));
  HostFreeHandle(d);
  return err;
}

void ForgetCache(JpegRssm* r) {
  if (r->cached) CallComponentSelector(r->h.delegate, kRssmReleaseChunkSelect, r->cached);
  r->cached = nullptr;
  r->cache = JpegCache{};
}

void ReleaseList(JpegRssm* r, RTPRssmPacket* list) {
  if (list) CallComponentSelector(Target(r), kRssmReleasePacketListSelect, list);
}

// The list's packets as views in slot i; false when no room could be had.
bool Views(JpegRssm* r, int slot, RTPRssmPacket* list, JpegField* field, bool lossy) {
  size_t n = 0;
  for (RTPRssmPacket* p = list; p; p = p->next) ++n;
  if (n > r->viewCapacity[slot]) {
    LMSErr err = kErrNone;
    auto* grown = reinterpret_cast<JpegPacket*>(LMSNewPtr(uint32_t(n * sizeof(JpegPacket)), 0, &err));
    if (grown == nullptr) return false;
    LMSDisposePtr(reinterpret_cast<Ptr>(r->views[slot]));
    r->views[slot] = grown;
    r->viewCapacity[slot] = uint32_t(n);
  }
  size_t i = 0;
  for (RTPRssmPacket* p = list; p; p = p->next)
    r->views[slot][i++] = JpegPacket{Payload(p), PayloadLength(p), p->sequence, (p->packetFlags & kRssmPacketMarker) != 0};
  *field = JpegField{r->views[slot], n, lossy};
  return true;
}

// Builds one sample of the fields and sends it at the time; on failure a
// lost chunk at that time.
ComponentResult SendSample(JpegRssm* r, const JpegSampleInput& in, int64_t time) {
  JpegSampleLayout layout{};
  LMSErr err = Jpeg_MeasureSample(in, r->tables, r->cache, &layout);
  if (!err && (layout.width != r->width || layout.height != r->height || layout.fieldCount != r->fieldCount)) {
    r->width = layout.width;
    r->height = layout.height;
    r->fieldCount = layout.fieldCount;
    err = Redescribe(r);
  }
  SampleRecord* record = nullptr;
  if (!err) err = LMSErr(CallComponentSelector(Target(r), kRssmGetChunkSelect, layout.total, &time, &record));
  if (!err && record == nullptr) err = kErrMemFull;
  if (!err) err = Jpeg_WriteSample(in, &r->tables, r->cache, layout, record->data, layout.total);
  if (err) {
    if (record) CallComponentSelector(r->h.delegate, kRssmReleaseChunkSelect, record);
    CallComponentSelector(Target(r), kRssmSendLostChunkSelect, &time);
    return err;
  }
  record->flags |= kSampleKey;
  // The new sample serves the next repairs.
  CallComponentSelector(r->h.delegate, kRssmRetainChunkSelect, record);
  ForgetCache(r);
  r->cached = record;
  r->cache = JpegCache{record->data, record->size, in.count == 2 ? layout.fieldLength[0] + layout.pad : 0,
                       layout.width, layout.fieldHeight, layout.sampling, layout.restartInterval};
  return CallComponentSelector(Target(r), kRssmSendChunkSelect, record, static_cast<SampleExtra*>(nullptr));
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
ComponentResult Jpeg_Initialize(JpegRssm* r, const RTPRssmInitRecord*) {
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, kCapabilities, 0xFFFFFFFF)) return err;
  Handle d = NewDescription(r);
  if (d == nullptr) return kErrMemFull;
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, FCC("vide"), d, kTimeScale, nullptr);
  HostFreeHandle(d);
  if (err == 0) SetDimensions(r);
  return err;
}

ComponentResult Jpeg_AdjustPacketParams(JpegRssm*, RTPRssmPacket* p, uintptr_t) {
  if (p == nullptr) return kErrParam;
  JpegHeader h{};
  if (Jpeg_ReadHeader(Payload(p), p->payloadLength, &h) != kErrNone) return kErrStreamBadData;
  p->payloadHeaderLength = h.headerLength;
  p->payloadLength -= h.headerLength;
  p->sampleFlags |= kSampleKey;
  return 0;
}

ComponentResult Jpeg_SendPacketList(JpegRssm* r, RTPRssmPacket* f, int64_t* lastChunkTime, uint32_t flags) {
  if (f == nullptr) return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, f, lastChunkTime, flags);
  JpegHeader h{};
  if (Jpeg_ReadHeader(Payload(f), PayloadLength(f), &h) != kErrNone) {
    return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, f, lastChunkTime,
                                 flags | kRssmFrameIncomplete);
  }
  const bool lossy = (flags & kRssmFrameIncomplete) || h.fragmentOffset != 0;
  if (lossy && !Jpeg_Repairable(h, r->tables))
    return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, f, lastChunkTime,
                                 flags | kRssmFrameIncomplete);
  if (h.typeSpecific == 1) {
    ReleaseList(r, r->pending);
    r->pending = f;
    r->pendingLossy = lossy;
    return 0;
  }
  ComponentResult result = 0;
  if (h.typeSpecific <= 3) {
    JpegSampleInput in{};
    bool ok = Views(r, 1, f, &in.fields[0], lossy);
    if (h.typeSpecific == 0) {
      in.count = 1;
    } else if (h.typeSpecific == 2 && r->pending) {
      in.count = 2;
      in.fields[1] = in.fields[0];
      ok = ok && Views(r, 0, r->pending, &in.fields[0], r->pendingLossy);
    } else {
      in.count = 2;  // one field stands for both
      in.fields[1] = in.fields[0];
    }
    result = ok ? SendSample(r, in, f->time) : ComponentResult(kErrMemFull);
  }
  ReleaseList(r, r->pending);
  r->pending = nullptr;
  ReleaseList(r, f);
  return result;
}

ComponentResult Jpeg_Reset(JpegRssm* r, uintptr_t) {
  ForgetCache(r);
  return CallComponentSelector(r->h.delegate, kRssmResetSelect, uintptr_t(0));
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult Jpeg_Open(JpegRssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(JpegRssm), &storage);
  if (storage) {
    auto* r = static_cast<JpegRssm*>(storage);
    r->width = 160;
    r->height = 120;
    r->fieldCount = 1;
  }
  return err;
}

ComponentResult Jpeg_Close(JpegRssm* r) {
  if (r == nullptr) return 0;
  ReleaseList(r, r->pending);
  r->pending = nullptr;
  ForgetCache(r);
  for (JpegPacket* v : r->views) LMSDisposePtr(reinterpret_cast<Ptr>(v));
  return CloseRecord(&r->h);
}

ComponentResult Jpeg_Version(JpegRssm*) { return kRssmVersion; }
ComponentResult Jpeg_Target(JpegRssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kJpegRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Jpeg_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Jpeg_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Jpeg_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Jpeg_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Jpeg_Initialize, 0x3F0)},
      SelectorRow{kRssmAdjustPacketParamsSelect, LMS_ROUTINE(Jpeg_AdjustPacketParams, 0xFF0)},
      SelectorRow{kRssmSendPacketListSelect, LMS_ROUTINE(Jpeg_SendPacketList, 0x3FF0)},
      SelectorRow{kRssmResetSelect, LMS_ROUTINE(Jpeg_Reset, 0x3F0)},
  };
};
constexpr auto kJpegTable = MakeSelectorTable<6>(kJpegRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPJPEGRssm_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kJpegTable.view(), ComponentKind::Derived, p, storage);
}

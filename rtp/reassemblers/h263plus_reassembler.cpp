// The H.263+ reassembler 'rtpr'/'h263p': H.263 video in the RTP payload
// format of RFC 4629 (and RFC 2429, which has the same header), over the
// base reassembler in frame mode. It strips the payload header, puts back
// the two zero bytes of a start code that the P bit stands for, and hands
// whole pictures to a 'vide' stream handler with an 'h263' description.
//
// The first picture, and from then on every picture with lost packets,
// is rebuilt (rtp/reassemblers/h263plus_payload.h over h263_rebuild.h):
// a picture header is supplied when the stream's was lost, every run of
// consecutive packets is kept up to its last complete macroblock, and the
// missing macroblocks are filled. Other pictures go through the base,
// which copies them with this component's CopyData.
//
// Kept on purpose, and different from a literal reading (see also
// h263plus_payload.h and h263_rebuild.h):
//  - The payload header length is 2, or 3 with the VRC byte; a payload
//    whose headers leave no bitstream byte is refused (-5402).
//  - The decoding tables are constant data built at compile time, shared
//    by every instance; the masks live in the instance record.
//  - Intra pictures are key samples (flag 4), as with the RFC 2190
//    reassembler, so a stream handler waiting for a key picture starts at
//    the first one.
//  - A private info key ('r263') answers the rebuild's counters.
#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "rtp/reassemblers/h263plus_payload.h"
#include "rtp/reassemblers/h263plus_reassembler.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/reassemblers/video_description.h"

namespace {

constexpr uint32_t kCapabilities = kRssmCarried | kRssmReportLoss;
constexpr uint32_t kTimeScale = 90000;
constexpr int16_t kStringList = -18305;

struct H263PlusRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  uint16_t width;
  uint16_t height;
  bool clipSet;
  int16_t clip[4];  // top, left, bottom, right
  H263PlusState state;
  H263PlusPacket* views;  // the packets of the picture being rebuilt
  uint32_t viewCapacity;
  H263PlusCounters counters;
};

ComponentInstance Target(const H263PlusRssm* r) { return r->h.target ? r->h.target : r->h.self; }

const uint8_t* Payload(const RTPRssmPacket* p) { return p->block->rptr + p->headerLength; }

// The description of the record's size (or its clip), and the size before
// it was brought to at most 352 x 288.
Handle NewDescription(H263PlusRssm* r, H263DescribedSize* size) {
  *size = H263Plus_DescribedSize(r->width, r->height, r->clipSet, r->clip);
  unsigned char name[256] = {0};
  HostGetComponentString(HostComponentOfInstance(r->h.self), kStringList, 1, name);
  uint8_t bytes[kImageDescriptionFixedSize];
  WriteVideoDescription({FCC("h263"), size->width, size->height, 32, name}, bytes);
  return HostHandleFromBytes(bytes, sizeof bytes);
}

LMSErr Redescribe(H263PlusRssm* r) {
  H263DescribedSize size{};
  Handle d = NewDescription(r, &size);
  if (d == nullptr) return kErrMemFull;
  CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, kRssmInfoDimensions, size.unscaled);
  r->width = size.width;
  r->height = size.height;
  const LMSErr err = LMSErr(RssmSetSampleDescription(Target(r), d));
  HostFreeHandle(d);
  return err;
}

// Where the rebuild's chunks go: chunks from the target, the base's
// release.
class ChunkOutput final : public H263PlusOutput {
 public:
  explicit ChunkOutput(H263PlusRssm* r) : r_(r) {}
  ~ChunkOutput() override { ReleaseChunk(); }
  LMSErr GetChunk(uint32_t size, int64_t time, uint8_t** data) override {
    ReleaseChunk();
    const ComponentResult err = CallComponentSelector(Target(r_), kRssmGetChunkSelect, size, &time, &record_);
    if (err != 0) return LMSErr(err);
    if (record_ == nullptr) return LMSErr(kH263NoFrame);
    *data = record_->data;
    return kErrNone;
  }
  LMSErr SendChunk(uint32_t length) override {
    SampleRecord* record = record_;
    record_ = nullptr;
    if (record == nullptr) return kErrParam;
    record->size = length;
    if (!r_->state.rebuild.inter) record->flags |= kSampleKey;
    ++r_->counters.rebuilt;
    return LMSErr(CallComponentSelector(Target(r_), kRssmSendChunkSelect, record, static_cast<SampleExtra*>(nullptr)));
  }
  void ReleaseChunk() override {
    if (record_ == nullptr) return;
    CallComponentSelector(r_->h.delegate, kRssmReleaseChunkSelect, record_);
    record_ = nullptr;
  }
  LMSErr SendLost(int64_t time) override {
    ++r_->counters.lost;
    return LMSErr(CallComponentSelector(Target(r_), kRssmSendLostChunkSelect, &time));
  }
  void FormatChanged(uint8_t format) override {
    uint16_t w = 0, h = 0;
    H263StandardSize(format, &w, &h);
    if (w == 0) return;
    r_->width = w;
    r_->height = h;
    Redescribe(r_);
  }

 private:
  H263PlusRssm* r_;
  SampleRecord* record_ = nullptr;
};

// The list's packets as views; false when no room could be had.
bool Views(H263PlusRssm* r, RTPRssmPacket* list, size_t* count) {
  size_t n = 0;
  for (RTPRssmPacket* p = list; p; p = p->next) ++n;
  if (n > r->viewCapacity) {
    LMSErr err = kErrNone;
    auto* grown = reinterpret_cast<H263PlusPacket*>(LMSNewPtr(uint32_t(n * sizeof(H263PlusPacket)), 0, &err));
    if (grown == nullptr) return false;
    LMSDisposePtr(reinterpret_cast<Ptr>(r->views));
    r->views = grown;
    r->viewCapacity = uint32_t(n);
  }
  size_t i = 0;
  for (RTPRssmPacket* p = list; p; p = p->next) {
    H263PlusPacket& v = r->views[i];
    if (H263Plus_ReadPacket(Payload(p), p->payloadLength, &v, nullptr) != kErrNone) continue;  // refused at arrival
    v.seq = p->sequence;
    v.time = p->time;
    ++i;
  }
  *count = i;
  return true;
}

ComponentResult ToBase(H263PlusRssm* r, RTPRssmPacket* list, int64_t* lastChunkTime, uint32_t flags) {
  ++r->counters.toBase;
  return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, list, lastChunkTime, flags);
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
ComponentResult Plus_Initialize(H263PlusRssm* r, const RTPRssmInitRecord*) {
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, kCapabilities, 0xFFFFFFFF)) return err;
  H263DescribedSize size{};
  Handle d = NewDescription(r, &size);
  if (d == nullptr) return kErrMemFull;
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, FCC("vide"), d, kTimeScale, nullptr);
  if (err == 0) {
    const Fixed dims[2] = {Fixed(uint32_t(size.width) << 16), Fixed(uint32_t(size.height) << 16)};
    CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, kRssmInfoDimensions, dims);
  }
  HostFreeHandle(d);
  return err;
}

ComponentResult Plus_AdjustPacketParams(H263PlusRssm*, RTPRssmPacket* p, uintptr_t) {
  if (p == nullptr) return kErrParam;
  H263PlusPacket view{};
  uint32_t header = 0;
  if (H263Plus_ReadPacket(Payload(p), p->payloadLength, &view, &header) != kErrNone) return kErrStreamBadData;
  // The payload length stays the whole payload: CopyData writes at most
  // two zero bytes and the bitstream per packet, so their sum leaves room.
  p->payloadHeaderLength = header;
  H263PictureHeader picture{};
  if (view.p && (view.bits[0] & 0xFC) == 0x80 && H263Plus_ReadPictureHeader(view.bits, view.bitsLength, &picture) &&
      !picture.inter)
    p->sampleFlags |= kSampleKey;
  return 0;
}

ComponentResult Plus_CopyData(H263PlusRssm*, RTPRssmPacket* list, uint32_t size, SampleRecord* record, uintptr_t) {
  if (record == nullptr || (size > 0 && record->data == nullptr)) return kErrParam;
  H263Writer w(record->data, size);
  for (RTPRssmPacket* p = list; p; p = p->next) {
    H263PlusPacket view{};
    if (H263Plus_ReadPacket(Payload(p), p->payloadLength, &view, nullptr) != kErrNone) return kH263BitstreamOutside;
    if (!H263CopyPacket(view, &w)) return kErrStreamBadData;
  }
  record->size = uint32_t(w.count());
  return 0;
}

ComponentResult Plus_SendPacketList(H263PlusRssm* r, RTPRssmPacket* list, int64_t* lastChunkTime, uint32_t flags) {
  if (list == nullptr) return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, list, lastChunkTime, flags);
  if (r->state.primed && (flags & kRssmFrameIncomplete) == 0) return ToBase(r, list, lastChunkTime, flags);
  size_t n = 0;
  if (!Views(r, list, &n)) return ToBase(r, list, lastChunkTime, flags);
  H263PlusOutcome outcome{};
  {
    ChunkOutput out(r);
    outcome = H263Plus_Rebuild(&r->state, r->views, n, lastChunkTime ? *lastChunkTime : 0, &out);
  }
  if (outcome.toBase) return ToBase(r, list, lastChunkTime, flags);
  CallComponentSelector(Target(r), kRssmReleasePacketListSelect, list);
  if (outcome.result != 0) ++r->counters.failed;
  return outcome.result;
}

ComponentResult Plus_SetInfo(H263PlusRssm* r, uint32_t key, const void* data) {
  if (key != kRssmInfoClip) return CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, key, data);
  if (data == nullptr) return kErrParam;
  std::memcpy(r->clip, data, sizeof r->clip);
  r->clipSet = true;
  Redescribe(r);
  if (r->clip[0] == 0 && r->clip[1] == 0) return 0;
  return CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, key, data);
}

ComponentResult Plus_GetInfo(H263PlusRssm* r, uint32_t key, void* data) {
  if (key != kH263PlusInfoCounters) return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
  if (data == nullptr) return kErrParam;
  std::memcpy(data, &r->counters, sizeof r->counters);
  return 0;
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult Plus_Open(H263PlusRssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(H263PlusRssm), &storage);
  if (storage) {
    auto* r = static_cast<H263PlusRssm*>(storage);
    r->width = 352;
    r->height = 288;
    H263Plus_Init(&r->state);
  }
  return err;
}

ComponentResult Plus_Close(H263PlusRssm* r) {
  if (r == nullptr) return 0;
  LMSDisposePtr(reinterpret_cast<Ptr>(r->views));
  return CloseRecord(&r->h);
}

ComponentResult Plus_Version(H263PlusRssm*) { return kRssmVersion; }
ComponentResult Plus_Target(H263PlusRssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kPlusRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Plus_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Plus_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Plus_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Plus_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Plus_Initialize, 0x3F0)},
      SelectorRow{kRssmAdjustPacketParamsSelect, LMS_ROUTINE(Plus_AdjustPacketParams, 0xFF0)},
      SelectorRow{kRssmCopyDataSelect, LMS_ROUTINE(Plus_CopyData, 0xFFF0)},
      SelectorRow{kRssmSendPacketListSelect, LMS_ROUTINE(Plus_SendPacketList, 0x3FF0)},
      SelectorRow{kRssmSetInfoSelect, LMS_ROUTINE(Plus_SetInfo, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Plus_GetInfo, 0xFF0)},
  };
};
constexpr auto kPlusTable = MakeSelectorTable<6>(kPlusRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPH263PlusRssm_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kPlusTable.view(), ComponentKind::Derived, p, storage);
}

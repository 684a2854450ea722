// The H.263 reassembler 'rtpr'/'h263': H.263 video in the RTP payload
// format of RFC 2190 (modes A, B and C), over the base reassembler in
// frame mode. It strips the payload header, joins a frame's bitstream
// (merging the byte two packets share when a packet does not start on a
// byte boundary), marks intra pictures as key samples and describes the
// stream as 'h263' from the picture size the header's source format
// gives. It is registered for the encoding name "H263" and the static
// payload number 34.
//
// Kept on purpose, and different from a literal reading:
//  - A mode B or C header longer than its packet is refused (-5402).
//  - Source formats 0, 6 and 7 (none, reserved, extended) keep the
//    current description.
//  - A frame whose first packet does not start on a byte boundary begins
//    with that packet's first byte, its high SBIT bits cleared.
#include <cstring>

#include "core/component_frame.h"
#include "core/payload_lookup.h"
#include "rtp/reassemblers/h263_payload.h"
#include "rtp/reassemblers/h263plus_payload.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/reassemblers/video_description.h"

namespace {

constexpr uint32_t kCapabilities = kRssmCarried | kRssmReportLoss;
constexpr uint32_t kTimeScale = 90000;
constexpr int16_t kStringList = -18300;

struct H263Rssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  uint16_t width;
  uint16_t height;
  uint8_t sourceFormat;
  bool clipSet;
  int16_t clip[4];  // top, left, bottom, right
};

ComponentInstance Target(const H263Rssm* r) { return r->h.target ? r->h.target : r->h.self; }

const uint8_t* Payload(const RTPRssmPacket* p) {
  return p->block->rptr + p->headerLength;
}

LMSErr Redescribe(H263Rssm* r) {
  uint16_t w = r->width, h = r->height;
  if (r->clipSet) {
    w = uint16_t(r->clip[3]);
    h = uint16_t(r->clip[2]);
  }
  unsigned char name[256] = {0};
  HostGetComponentString(HostComponentOfInstance(r->h.self), kStringList, 1, name);
  uint8_t bytes[kImageDescriptionFixedSize];
  WriteVideoDescription({FCC("h263"), w, h, 32, name}, bytes);
  Handle d = HostHandleFromBytes(bytes, sizeof bytes);
  if (d == nullptr) return kErrMemFull;
  const Fixed dims[2] = {Fixed(uint32_t(w) << 16), Fixed(uint32_t(h) << 16)};
  CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, kRssmInfoDimensions, dims);
  const LMSErr err = LMSErr(RssmSetSampleDescription(Target(r), d));
  HostFreeHandle(d);
  return err;
}

LMSErr SetSourceFormat(H263Rssm* r, uint8_t format) {
  if (format == r->sourceFormat) return kErrNone;
  uint16_t w = 0, h = 0;
  H263StandardSize(format, &w, &h);
  if (w == 0) return kErrNone;  // 0, 6, 7: no picture size here
  r->sourceFormat = format;
  r->width = w;
  r->height = h;
  return Redescribe(r);
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
ComponentResult H263_Initialize(H263Rssm* r, const RTPRssmInitRecord*) {
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, kCapabilities, 0xFFFFFFFF)) return err;
  return RssmNewStreamHandler(r->h.delegate, FCC("vide"), nullptr, kTimeScale, nullptr);
}

ComponentResult H263_AdjustPacketParams(H263Rssm* r, RTPRssmPacket* p, uintptr_t) {
  if (p == nullptr) return kErrParam;
  H263Rfc2190Header header{};
  if (H263Rfc2190_ReadHeader(Payload(p), p->payloadLength, &header) != kErrNone) return kErrStreamBadData;
  p->payloadHeaderLength = header.length;
  p->payloadLength -= header.length;
  if (header.intra) p->sampleFlags |= kSampleKey;
  return SetSourceFormat(r, header.sourceFormat);
}

ComponentResult H263_CopyData(H263Rssm*, RTPRssmPacket* list, uint32_t size, SampleRecord* record, uintptr_t) {
  if (record == nullptr || (size > 0 && record->data == nullptr)) return kErrParam;
  size_t count = 0;
  for (RTPRssmPacket* p = list; p; p = p->next) {
    const uint8_t sbit = uint8_t((Payload(p)[0] >> 3) & 7);
    const uint8_t* bits = p->block->rptr + p->headerLength + p->payloadHeaderLength;
    if (!H263Rfc2190_Append(record->data, size, &count, bits, p->payloadLength, sbit)) return kErrStreamBadData;
  }
  record->size = uint32_t(count);
  return 0;
}

ComponentResult H263_SetInfo(H263Rssm* r, uint32_t key, const void* data) {
  if (key != kRssmInfoClip) return CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, key, data);
  if (data == nullptr) return kErrParam;
  std::memcpy(r->clip, data, sizeof r->clip);
  r->clipSet = true;
  Redescribe(r);
  if (r->clip[0] == 0 && r->clip[1] == 0) return 0;
  return CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, key, data);
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult H263_Open(H263Rssm*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(H263Rssm), &storage);
}

ComponentResult H263_Close(H263Rssm* r) { return r ? CloseRecord(&r->h) : 0; }
ComponentResult H263_Version(H263Rssm*) { return kRssmVersion; }
ComponentResult H263_Target(H263Rssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kH263Rows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(H263_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(H263_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(H263_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(H263_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(H263_Initialize, 0x3F0)},
      SelectorRow{kRssmAdjustPacketParamsSelect, LMS_ROUTINE(H263_AdjustPacketParams, 0xFF0)},
      SelectorRow{kRssmCopyDataSelect, LMS_ROUTINE(H263_CopyData, 0xFFF0)},
      SelectorRow{kRssmSetInfoSelect, LMS_ROUTINE(H263_SetInfo, 0xFF0)},
  };
};
constexpr auto kH263Table = MakeSelectorTable<6>(kH263Rows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPH263Rssm_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kH263Table.view(), ComponentKind::Derived, p, storage);
}

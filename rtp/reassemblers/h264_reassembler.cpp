// The H.264 reassembler 'rtpr'/'h264': H.264 video in the RTP payload
// format of RFC 3984 (single NAL unit packets, STAP-A and FU-A,
// non-interleaved), over the base reassembler in frame mode. It builds an
// 'avc1' image description with an 'avcC' extension from the SDP format
// parameters, opens a 'vide' stream handler with it, and turns every frame
// (the packets of one timestamp) into one sample of NAL units, each
// preceded by a 4-byte big-endian length: the form the decompressor takes
// with the description's 'avcC' as its configuration.
//
// The frame rewrite is one routine (rtp/reassemblers/h264_payload.h) run
// first to count and then to write into a chunk of exactly that size.
//
// Kept on purpose, and different from a literal reading (see also
// h264_payload.h):
//  - A stream without format parameters is taken as one with none given
//    (single NAL unit mode, everything in band), not refused.
//  - When the format parameters carry no sequence parameter set (servers
//    that send none in the SDP are common), the stream handler is opened
//    without a description, and the description is built from the first
//    frame that carries a sequence and a picture parameter set in band;
//    that frame is the first one handed on. Until then frames are dropped.
//  - The picture size comes from the host's H.264 decompressor: the one
//    registered with the maker 'nrwl', else the host's own ('imdc'/'avc1'
//    opened by default, if its maker is 'nrwl'). A decompressor that
//    cannot read the parameter set, or a size of 0 or above 32767, answers
//    -5405 and no description is made.
//  - A frame that rewrites to nothing (every unit ignored or incomplete)
//    hands on no sample.
#include "rtp/reassemblers/h264_reassembler.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "platform/host/host_codec_components.h"
#include "rtp/reassemblers/h264_payload.h"
#include "rtp/reassemblers/payload_entry.h"
#include "rtp/reassemblers/reassembler_hooks.h"

namespace {

constexpr uint32_t kCapabilities = kRssmCarried | kRssmReportLoss;
constexpr uint32_t kDefaultTimeScale = 90000;
constexpr uint32_t kCharTimeStampsMayInterleave = FCC("tsmi");
constexpr int32_t kMaxPictureSide = 32767;

struct H264Rssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  uint32_t timeScale;
  ComponentInstance handler;
  Handle description;  // the image description, or null
  uint16_t width;
  uint16_t height;
  H264Config config;
  H264ParameterSets* sets;  // own block
  bool inBand;              // the description comes from in-band parameter sets
  H264Packet* views;        // the packets of the frame being rewritten
  uint32_t viewCapacity;
  H264RssmCounters counters;
};

ComponentInstance Target(const H264Rssm* r) { return r->h.target ? r->h.target : r->h.self; }

// The decompressor that sizes pictures, opened; 0 when there is none.
ComponentInstance OpenDecompressor() {
  const ComponentDescription looking{kImageDecompressorType, kH264DecompressorSubType, kH264DecompressorMaker, 0, 0};
  ComponentInstance ci = 0;
  if (const Component c = HostFindNextComponent(0, &looking)) {
    if (HostOpenComponent(c, &ci) == kErrNone) return ci;
    return 0;
  }
  if (HostOpenDefaultComponent(kImageDecompressorType, kH264DecompressorSubType, &ci) != kErrNone) return 0;
  ComponentDescription d{};
  if (HostGetComponentDescription(ci, &d) != kErrNone || d.componentManufacturer != kH264DecompressorMaker) {
    HostCloseComponent(ci);
    return 0;
  }
  return ci;
}

LMSErr PictureSize(const uint8_t* avcC, uint32_t size, uint16_t* width, uint16_t* height) {
  const ComponentInstance d = OpenDecompressor();
  if (d == 0) return kErrStreamNotImplemented;
  uint32_t w = 0, h = 0;
  const ComponentResult a = CallComponentSelector(d, kComponentGetPropertySelect, kH264PropertyClass,
                                                  kH264PropertyWidth, size, avcC, &w);
  const ComponentResult b = CallComponentSelector(d, kComponentGetPropertySelect, kH264PropertyClass,
                                                  kH264PropertyHeight, size, avcC, &h);
  HostCloseComponent(d);
  if (a != 0 || b != 0 || w == 0 || h == 0 || w > kMaxPictureSide || h > kMaxPictureSide)
    return kErrStreamNotImplemented;
  *width = uint16_t(w);
  *height = uint16_t(h);
  return kErrNone;
}

// Builds the description from the parameter sets and gives it to the base.
LMSErr BuildDescription(H264Rssm* r) {
  uint8_t profile[3];
  H264_ProfileBytes(r->config, *r->sets, profile);
  ByteWriter count;
  H264_WriteAvcC(*r->sets, profile, &count);
  LMSErr err = kErrNone;
  Handle avcC = LMSNewHandle(uint32_t(count.size()), 0, &err);
  if (avcC == nullptr) return kErrMemFull;
  ByteWriter w(reinterpret_cast<uint8_t*>(*avcC), count.size());
  H264_WriteAvcC(*r->sets, profile, &w);
  uint16_t width = 0, height = 0;
  err = PictureSize(reinterpret_cast<const uint8_t*>(*avcC), uint32_t(w.size()), &width, &height);
  Handle description = nullptr;
  if (!err) {
    unsigned char name[256] = {0};
    HostGetComponentString(HostComponentOfInstance(r->h.self), kH264RssmStringList, 1, name);
    uint8_t fixed[kImageDescriptionFixedSize];
    H264_WriteImageDescription(width, height, name, fixed);
    description = HostHandleFromBytes(fixed, sizeof fixed);
    if (description == nullptr) err = kErrMemFull;
  }
  if (!err)
    err = HostAddImageDescriptionExtension(reinterpret_cast<HostImageDescriptionHandle>(description), avcC,
                                           FCC("avcC"));
  LMSDisposeHandle(avcC);
  if (!err) err = LMSErr(RssmSetSampleDescription(r->h.delegate, description));
  if (err) {
    if (description) HostFreeHandle(description);
    return err;
  }
  if (r->description) HostFreeHandle(r->description);
  r->description = description;
  r->width = width;
  r->height = height;
  return kErrNone;
}

// The frame's packets as views; false when no room could be made.
bool Views(H264Rssm* r, RTPRssmPacket* frame, size_t* count) {
  size_t n = 0;
  for (RTPRssmPacket* p = frame; p; p = p->next) ++n;
  if (n > r->viewCapacity) {
    LMSErr err = kErrNone;
    auto* grown = reinterpret_cast<H264Packet*>(LMSNewPtr(uint32_t(n * sizeof(H264Packet)), 0, &err));
    if (grown == nullptr) return false;
    LMSDisposePtr(reinterpret_cast<Ptr>(r->views));
    r->views = grown;
    r->viewCapacity = uint32_t(n);
  }
  size_t i = 0;
  for (RTPRssmPacket* p = frame; p; p = p->next)
    r->views[i++] = H264Packet{p->block->rptr + p->headerLength + p->payloadHeaderLength, p->payloadLength,
                               p->sequence, p->time};
  *count = n;
  return true;
}

// Takes the in-band parameter sets of a rewritten sample; true when the
// description could be made from them.
bool DescribeFromSample(H264Rssm* r, const uint8_t* sample, size_t size) {
  H264_ForEachUnit(sample, size, [&](const uint8_t* nal, size_t n) {
    const uint8_t type = H264NalType(nal[0]);
    if ((type == kH264NalSPS || type == kH264NalPPS) && !H264ParameterSets_Contains(r->sets, nal, n))
      H264ParameterSets_Add(r->sets, nal, n);  // a full list keeps what it has
  });
  if (r->sets->spsCount == 0 || r->sets->ppsCount == 0) return false;
  if (BuildDescription(r) != kErrNone) return false;
  ++r->counters.inBandDescriptions;
  return true;
}

ComponentResult ReleaseFrame(H264Rssm* r, RTPRssmPacket* frame) {
  return CallComponentSelector(r->h.delegate, kRssmReleasePacketListSelect, frame);
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
ComponentResult H264_Initialize(H264Rssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, kCapabilities, 0xFFFFFFFF)) return err;
  PayloadEntryView entry{};
  if (init->version != 1 || !ReadPayloadEntry(init->payloadEntry, init->payloadType, &entry)) return kErrStreamState;
  if (entry.clockRate) r->timeScale = entry.clockRate;
  if (r->sets == nullptr) {
    LMSErr err = kErrNone;
    r->sets = reinterpret_cast<H264ParameterSets*>(LMSNewPtr(sizeof(H264ParameterSets), 0, &err));
    if (r->sets == nullptr) return kErrMemFull;
  }
  if (LMSErr err = H264_ReadFormatParameters(entry.fmtp, entry.fmtpLength, &r->config, r->sets)) return err;
  r->inBand = !r->config.haveSprop;
  if (!r->inBand) {
    if (LMSErr err = BuildDescription(r)) return err;
  }
  if (r->handler) return 0;
  return RssmNewStreamHandler(r->h.delegate, FCC("vide"), r->description, r->timeScale, &r->handler);
}

ComponentResult H264_ComputeChunkSize(H264Rssm* r, RTPRssmPacket* list, uintptr_t, uint32_t* size) {
  if (size == nullptr) return kErrParam;
  size_t n = 0;
  if (!Views(r, list, &n)) return kErrMemFull;
  ByteWriter count;
  if (LMSErr err = H264_RewriteFrame(r->views, n, &count, nullptr)) return err;
  if (count.size() > UINT32_MAX) return kErrStreamBadData;
  *size = uint32_t(count.size());
  return 0;
}

ComponentResult H264_SendPacketList(H264Rssm* r, RTPRssmPacket* frame, int64_t*, uint32_t) {
  if (frame == nullptr) return kErrParam;
  if (r->description == nullptr && !r->inBand) {
    ++r->counters.framesWithoutDescription;
    ReleaseFrame(r, frame);
    return 0;
  }
  size_t n = 0;
  if (!Views(r, frame, &n)) {
    ReleaseFrame(r, frame);
    return kErrMemFull;
  }
  ByteWriter count;
  H264RewriteStats stats{};
  LMSErr err = H264_RewriteFrame(r->views, n, &count, &stats);
  r->counters.droppedFragments += stats.droppedFragments;
  r->counters.ignoredPackets += stats.ignoredPackets;
  if (err == kErrNone && count.size() > UINT32_MAX) err = kErrStreamBadData;
  if (err) {
    ++r->counters.badFrames;
    ReleaseFrame(r, frame);
    return err;
  }
  if (count.size() == 0) {
    ReleaseFrame(r, frame);
    return 0;
  }
  SampleRecord* record = nullptr;
  const int64_t time = frame->time;
  ComponentResult result =
      CallComponentSelector(Target(r), kRssmGetChunkSelect, uint32_t(count.size()), &time, &record);
  if (result == 0) {
    ByteWriter w(record->data, count.size());
    if (H264_RewriteFrame(r->views, n, &w, nullptr) != kErrNone || w.size() != count.size()) result = kErrStreamBadData;
  }
  ReleaseFrame(r, frame);
  if (result != 0) {
    if (record) SampleRecord_Release(record);
    return result;
  }
  if (r->description == nullptr && !DescribeFromSample(r, record->data, record->size)) {
    ++r->counters.framesWithoutDescription;
    SampleRecord_Release(record);
    return 0;
  }
  ++r->counters.frames;
  r->counters.units += stats.units;
  return CallComponentSelector(r->h.delegate, kRssmSendChunkSelect, record, static_cast<const SampleExtra*>(nullptr));
}

ComponentResult H264_GetInfo(H264Rssm* r, uint32_t key, void* data) {
  if (key == kRssmInfoDimensions) {
    if (data == nullptr) return kErrParam;
    if (r->description == nullptr) return kErrStreamUnsupported;
    const Fixed d[2] = {Fixed(uint32_t(r->width) << 16), Fixed(uint32_t(r->height) << 16)};
    std::memcpy(data, d, sizeof d);
    return 0;
  }
  if (key == kH264RssmInfoCounters) {
    if (data == nullptr) return kErrParam;
    std::memcpy(data, &r->counters, sizeof r->counters);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
}

ComponentResult H264_HasCharacteristic(H264Rssm* r, uint32_t key, uint8_t* answer) {
  if (key == kCharTimeStampsMayInterleave) {
    if (answer) *answer = 1;
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmHasCharacteristicSelect, key, answer);
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult H264_Open(H264Rssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(H264Rssm), &storage);
  if (storage) static_cast<H264Rssm*>(storage)->timeScale = kDefaultTimeScale;
  return err;
}

ComponentResult H264_Close(H264Rssm* r) {
  if (r == nullptr) return 0;
  if (r->description) HostFreeHandle(r->description);
  LMSDisposePtr(reinterpret_cast<Ptr>(r->sets));
  LMSDisposePtr(reinterpret_cast<Ptr>(r->views));
  r->description = nullptr;
  r->sets = nullptr;
  r->views = nullptr;
  return CloseRecord(&r->h);
}

ComponentResult H264_Version(H264Rssm*) { return kH264RssmVersion; }
ComponentResult H264_Target(H264Rssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kH264Rows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(H264_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(H264_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(H264_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(H264_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(H264_Initialize, 0x3F0)},
      SelectorRow{kRssmComputeChunkSizeSelect, LMS_ROUTINE(H264_ComputeChunkSize, 0x3FF0)},
      SelectorRow{kRssmSendPacketListSelect, LMS_ROUTINE(H264_SendPacketList, 0x3FF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(H264_GetInfo, 0xFF0)},
      SelectorRow{kRssmHasCharacteristicSelect, LMS_ROUTINE(H264_HasCharacteristic, 0xFF0)},
  };
};
constexpr auto kH264Table = MakeSelectorTable<6>(kH264Rows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPRssmH264_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kH264Table.view(), ComponentKind::Derived, p, storage);
}

// The MPEG-4 video reassembler 'rtpr'/'mp4v': MPEG-4 Visual elementary
// streams in the RTP payload format of RFC 3016 (MP4V-ES), over the base
// reassembler in frame mode. It describes the stream as 'mp4v' with an
// 'esds' extension around the decoder configuration (the "config" format
// parameter, or else the first visual object sequence that arrives in
// band), reads the picture size from the video object layer header, and
// leaves out of each sample the configuration headers that precede its
// first picture. The base joins a frame's packets into one sample.
//
// Kept on purpose, and different from a literal reading (see also
// mp4v_payload.h):
//  - A payload-map entry without format parameters is taken as one with
//    no "config": the description then comes in band.
//  - A picture whose coding type is intra is a key sample.
//  - GetInfo forwards the base's private counters key; other keys but
//    'odim' answer -5400.
#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "rtp/reassemblers/mp4v_payload.h"
#include "rtp/reassemblers/payload_entry.h"
#include "rtp/reassemblers/payload_support.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/reassemblers/video_description.h"

namespace {

constexpr uint32_t kCapabilities = kRssmCarried | kRssmReportLoss;
constexpr ComponentResult kMp4vRssmVersion = 0x10006;
constexpr uint32_t kDefaultTimeScale = 90000;
constexpr int16_t kStringList = -18258;
constexpr int16_t kDepth = 24;

struct Mp4vRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  uint32_t timeScale;
  ComponentInstance handler;
  Handle description;  // the image description, or null
  bool sizeKnown;
  uint16_t width;
  uint16_t height;
};

ComponentInstance Target(const Mp4vRssm* r) { return r->h.target ? r->h.target : r->h.self; }

// The description for a decoder configuration, given to the base.
LMSErr BuildDescription(Mp4vRssm* r, const uint8_t* config, size_t n) {
  n = Mp4v_ConfigLength(config, n);
  if (n == 0 || n > kMp4vMaxConfigBytes) return kErrStreamBadData;
  if (!r->sizeKnown) {
    Mp4vLayer layer{};
    if (LMSErr err = Mp4v_ReadLayer(config, n, &layer)) return err;
    r->width = layer.width;
    r->height = layer.height;
    r->sizeKnown = true;
  }
  unsigned char name[256] = {0};
  HostGetComponentString(HostComponentOfInstance(r->h.self), kStringList, 1, name);
  uint8_t fixed[kImageDescriptionFixedSize];
  WriteVideoDescription({FCC("mp4v"), r->width, r->height, kDepth, name}, fixed);
  Handle description = HostHandleFromBytes(fixed, sizeof fixed);
  if (description == nullptr) return kErrMemFull;
  const size_t esdsSize = Mp4v_WriteEsds(config, n, nullptr, 0);
  LMSErr err = kErrNone;
  Handle esds = LMSNewHandle(uint32_t(esdsSize), 0, &err);
  if (esds == nullptr) {
    HostFreeHandle(description);
    return kErrMemFull;
  }
  Mp4v_WriteEsds(config, n, reinterpret_cast<uint8_t*>(*esds), esdsSize);
  err = HostAddImageDescriptionExtension(reinterpret_cast<HostImageDescriptionHandle>(description), esds,
                                         FCC("esds"));
  LMSDisposeHandle(esds);
  if (!err) err = LMSErr(RssmSetSampleDescription(r->h.delegate, description));
  if (err) {
    HostFreeHandle(description);
    return err;
  }
  if (r->description) HostFreeHandle(r->description);
  r->description = description;
  return kErrNone;
}

// The first "config" parameter of the format parameters, decoded; false
// when there is none.
bool ConfigParameter(const char* fmtp, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* count,
                     LMSErr* err) {
  FmtpReader reader(fmtp, length);
  FmtpParameter p{};
  while (reader.Next(&p)) {
    if (!FmtpNameIs(p, "config")) continue;
    *err = DecodeHexPairs(p.value, p.valueLength, out, capacity, count);
    return true;
  }
  return false;
}

// Leaves out of the packet the bytes before its first picture, building
// the description from an in-band visual object sequence when there is
// none yet.
void Trim(Mp4vRssm* r, RTPRssmPacket* p) {
  const uint8_t* data = p->block->rptr + p->headerLength + p->payloadHeaderLength;
  const Mp4vPacketStart s = Mp4v_PacketStart(data, p->payloadLength);
  if (!s.startCode) return;
  if (r->description == nullptr && s.code == kMp4vVisualObjectSequence) BuildDescription(r, data, p->payloadLength);
  if (s.trimBytes > 0 && s.trimBytes <= p->payloadLength) {
    p->payloadHeaderLength += s.trimBytes;
    p->payloadLength -= s.trimBytes;
    data += s.trimBytes;
  } else if (s.code != kMp4vPicture) {
    return;
  }
  // A picture whose vop_coding_type (the two bits after its start code)
  // is intra.
  if (p->payloadLength > 4 && (data[4] & 0xC0) == 0) p->sampleFlags |= kSampleKey;
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
ComponentResult Mp4v_Initialize(Mp4vRssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, kCapabilities, 0xFFFFFFFF)) return err;
  PayloadEntryView entry{};
  if (init->version != 1 || !ReadPayloadEntry(init->payloadEntry, init->payloadType, &entry)) return kErrStreamState;
  if (entry.clockRate) r->timeScale = entry.clockRate;
  LMSErr err = kErrNone;
  Ptr config = LMSNewPtr(uint32_t(kMp4vMaxConfigBytes), 0, &err);
  if (config == nullptr) return kErrMemFull;
  uint32_t count = 0;
  if (ConfigParameter(entry.fmtp, entry.fmtpLength, reinterpret_cast<uint8_t*>(config), uint32_t(kMp4vMaxConfigBytes),
                      &count, &err) &&
      err == kErrNone)
    err = BuildDescription(r, reinterpret_cast<const uint8_t*>(config), count);
  LMSDisposePtr(config);
  if (err) return err;
  if (r->handler) return 0;
  return RssmNewStreamHandler(r->h.delegate, FCC("vide"), r->description, r->timeScale, &r->handler);
}

ComponentResult Mp4v_SendPacketList(Mp4vRssm* r, RTPRssmPacket* frame, int64_t* lastChunkTime, uint32_t flags) {
  if (frame == nullptr) return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, frame, lastChunkTime, flags);
  for (RTPRssmPacket* p = frame; p; p = p->next) Trim(r, p);
  if (r->description == nullptr) {
    CallComponentSelector(Target(r), kRssmReleasePacketListSelect, frame);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, frame, lastChunkTime, flags);
}

ComponentResult Mp4v_SetInfo(Mp4vRssm*, uint32_t, const void*) { return kErrStreamUnsupported; }

ComponentResult Mp4v_GetInfo(Mp4vRssm* r, uint32_t key, void* data) {
  if (key == kRssmInfoCounters) return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
  if (key != kRssmInfoDimensions || r->description == nullptr) return kErrStreamUnsupported;
  if (data == nullptr) return kErrParam;
  const Fixed d[2] = {Fixed(uint32_t(r->width) << 16), Fixed(uint32_t(r->height) << 16)};
  std::memcpy(data, d, sizeof d);
  return 0;
}

// ---------------------------------------------------------------------------
// Standard selectors
// ---------------------------------------------------------------------------
ComponentResult Mp4v_Open(Mp4vRssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(Mp4vRssm), &storage);
  if (storage) static_cast<Mp4vRssm*>(storage)->timeScale = kDefaultTimeScale;
  return err;
}

ComponentResult Mp4v_Close(Mp4vRssm* r) {
  if (r == nullptr) return 0;
  if (r->description) HostFreeHandle(r->description);
  r->description = nullptr;
  return CloseRecord(&r->h);
}

ComponentResult Mp4v_Version(Mp4vRssm*) { return kMp4vRssmVersion; }
ComponentResult Mp4v_Target(Mp4vRssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kMp4vRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Mp4v_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Mp4v_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Mp4v_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Mp4v_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Mp4v_Initialize, 0x3F0)},
      SelectorRow{kRssmSendPacketListSelect, LMS_ROUTINE(Mp4v_SendPacketList, 0x3FF0)},
      SelectorRow{kRssmSetInfoSelect, LMS_ROUTINE(Mp4v_SetInfo, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Mp4v_GetInfo, 0xFF0)},
  };
};
constexpr auto kMp4vTable = MakeSelectorTable<6>(kMp4vRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPRssmMPEG4Video_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kMp4vTable.view(), ComponentKind::Derived, p, storage);
}

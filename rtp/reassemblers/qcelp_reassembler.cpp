// The QCELP reassembler 'rtpr'/'Qclp': RFC 2658 speech on the static
// payload number 12 or a dynamic one. It restores the frame order of each
// interleave group (rtp/reassemblers/qcelp_payload.h) and hands the frames
// on as samples of 35-byte slots, one slot per 20 ms frame, frames of
// missing packets erased. The last group of a stream waits for a later
// packet or Close.
//
// Kept on purpose: a dynamic payload without a clock rate uses 8000.
#include "rtp/reassemblers/qcelp_reassembler.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "rtp/reassemblers/payload_entry.h"
#include "rtp/reassemblers/payload_support.h"
#include "rtp/reassemblers/reassembler_hooks.h"

namespace {

constexpr uint8_t kStaticPayload = 12;
constexpr size_t kDescriptionBytes = 100;

// The timeScale field is the media clock in hertz, settled once by Initialize. BeginSample sets
// pending and EndSample clears it again.
struct QcelpRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  uint32_t timeScale;
  QcelpStream stream;
  SampleRecord* pending;  // the sample being filled
};

// The 'wave' extension, big-endian atoms.
constexpr uint8_t kWave[] = {
    0, 0, 0, 48, 'w', 'a', 'v', 'e',                                                      //
    0, 0, 0, 12, 'f', 'r', 'm', 'a', 'Q', 'c', 'l', 'p',                                  // format
    0, 0, 0, 20, 'Q', 'c', 'l', 'p', 0,   0,   0,   12,  'F', 'c', 'l', 'p', 0, 0, 0, 0,  // decoder setup
    0, 0, 0, 8,  0,   0,   0,   0,                                                        // terminator
};
// The four atoms take 12 + 20 + 8 bytes plus the 8-byte 'wave' header, 48 in all, which with the
// 52-byte record in front makes 100. The first word of kWave must change with its contents.
static_assert(sizeof(HostSoundDescriptionV1) + sizeof kWave == kDescriptionBytes);

// Builds the description as a host-order record followed by the big-endian extension bytes. The
// rate is 16.16 fixed point, already shifted by the caller. The caller owns the returned handle;
// null means the allocation failed.
Handle NewDescription(uint32_t sampleRate) {
  LMSErr err = kErrNone;
  Handle h = LMSNewHandle(int32_t(kDescriptionBytes), kLMSAllocClear, &err);
  if (h == nullptr) return nullptr;
  HostSoundDescriptionV1 d{};
  d.desc.descSize = int32_t(kDescriptionBytes);
  d.desc.dataFormat = FCC("Qclp");
  d.desc.version = 1;
  d.desc.numChannels = 1;
  d.desc.sampleSize = 16;
  d.desc.sampleRate = sampleRate;
  d.samplesPerPacket = kQcelpSamplesPerFrame;
  // The sound is mono and each packet is one slot, so packet and frame have the same size.
  d.bytesPerPacket = d.bytesPerFrame = kQcelpSlotBytes;
  d.bytesPerSample = 2;
  std::memcpy(*h, &d, sizeof d);
  std::memcpy(*h + sizeof d, kWave, sizeof kWave);
  return h;
}

// Sink callback that opens a sample: it takes a chunk of the wanted size from the base and keeps
// it in pending for EndSample. Null tells the stream that no chunk was to be had.
uint8_t* BeginSample(void* context, uint32_t size, int64_t time) {
  auto* r = static_cast<QcelpRssm*>(context);
  SampleRecord* record = nullptr;
  if (CallComponentSelector(r->h.delegate, kRssmGetChunkSelect, size, &time, &record) != 0 || record == nullptr)
    return nullptr;
  // Cleared first, so bytes the stream does not fill go out as zeros.
  std::memset(record->data, 0, size);
  record->size = size;
  record->time = time;
  r->pending = record;
  return record->data;
}

// Sink callback that closes the sample BeginSample opened. The pending pointer is dropped before
// the send, so even a failed send cannot hand the same record on twice; a call without an open
// sample gets kErrParam.
LMSErr EndSample(void* context) {
  auto* r = static_cast<QcelpRssm*>(context);
  SampleRecord* record = r->pending;
  r->pending = nullptr;
  if (record == nullptr) return kErrParam;
  return LMSErr(
      CallComponentSelector(r->h.delegate, kRssmSendChunkSelect, record, static_cast<const SampleExtra*>(nullptr)));
}

// The stream knows a packet's block only as an opaque owner pointer; this turns it back into a
// message chain and frees the whole chain.
void ReleaseBlock(void* owner) { MsgBlock_FreeChain(static_cast<MsgBlock*>(owner)); }

// The sink is built anew for each stream call, with the record as the context that BeginSample and
// EndSample cast back.
QcelpSink SinkOf(QcelpRssm* r) { return QcelpSink{r, &BeginSample, &EndSample, &ReleaseBlock}; }

ComponentResult Qcelp_Initialize(QcelpRssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, 0, 0xFFFFFFFF)) return err;
  r->timeScale = kQcelpDefaultTimeScale;
  PayloadEntryView entry{};
  // An entry with a clock rate of 0 counts as having none, so the default stays.
  if (init->version == 1 && ReadPayloadEntry(init->payloadEntry, init->payloadType, &entry) && entry.clockRate)
    r->timeScale = entry.clockRate;
  // The static payload number has a fixed clock, so this comes last and overrides a rate read from
  // an entry.
  if (init->payloadType == kStaticPayload) r->timeScale = kQcelpDefaultTimeScale;
  // For example, 8000 << 16 is 0x1F400000, while 65536 << 16 would wrap to 0 in 32 bits.
  if (r->timeScale > 0xFFFF) return kErrParam;  // the description's rate is 16.16
  Handle d = NewDescription(r->timeScale << 16);
  if (d == nullptr) return kErrMemFull;
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, FCC("soun"), d, r->timeScale, nullptr);
  // Disposed of whether or not the handler was made, as the handle still belongs to this function.
  LMSDisposeHandle(d);
  if (err == 0) {
    QcelpStream_Clear(&r->stream, SinkOf(r));
    QcelpStream_Init(&r->stream);
  }
  return err;
}

// Takes over the block. When the base cannot fill in the packet, the chain is freed here;
// otherwise it goes to the stream as the owner of the payload bytes, and must not be touched here
// after that call.
ComponentResult Qcelp_HandleNewPacket(QcelpRssm* r, MsgBlock* block, int32_t wrap) {
  if (block == nullptr) return kErrParam;
  RTPRssmPacket packet{};
  packet.block = block;
  if (ComponentResult err = CallComponentSelector(r->h.delegate, kRssmFillPacketListParamsSelect, &packet, wrap)) {
    ++r->stream.counters.badPackets;
    MsgBlock_FreeChain(block);
    return err;
  }
  const uint8_t* payload = block->rptr + packet.headerLength;
  return QcelpStream_Add(&r->stream, SinkOf(r), block, payload, packet.payloadLength, packet.sequence, packet.time);
}

// Answers the counters key itself, copying a whole QcelpStreamCounters record into the caller's
// buffer, and passes other keys to the base.
ComponentResult Qcelp_GetInfo(QcelpRssm* r, uint32_t key, void* data) {
  if (key == kQcelpRssmInfoCounters) {
    if (data == nullptr) return kErrParam;
    std::memcpy(data, &r->stream.counters, sizeof r->stream.counters);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
}

ComponentResult Qcelp_Open(QcelpRssm*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(QcelpRssm), &storage);
}

// The sink's callbacks use the record and its delegate, so the stream has to be cleared before
// CloseRecord. A null record, with nothing to close, counts as success.
ComponentResult Qcelp_Close(QcelpRssm* r) {
  if (r == nullptr) return 0;
  QcelpStream_Clear(&r->stream, SinkOf(r));
  return CloseRecord(&r->h);
}

ComponentResult Qcelp_Version(QcelpRssm*) { return kQcelpRssmVersion; }
ComponentResult Qcelp_Target(QcelpRssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

// Hooks without a row here, such as Reset, are answered by the base through delegation.
constexpr auto kQcelpRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Qcelp_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Qcelp_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Qcelp_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Qcelp_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Qcelp_Initialize, 0x3F0)},
      SelectorRow{kRssmHandleNewPacketSelect, LMS_ROUTINE(Qcelp_HandleNewPacket, 0xFF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Qcelp_GetInfo, 0xFF0)},
  };
};
constexpr auto kQcelpTable = MakeSelectorTable<6>(kQcelpRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPPureVoiceRssm_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kQcelpTable.view(), ComponentKind::Derived, p, storage);
}

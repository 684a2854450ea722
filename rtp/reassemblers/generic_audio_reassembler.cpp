// The generic audio reassembler 'rtpr'/'gaud': the simple audio payloads
// whose packets are plain sample data (PCMU, PCMA, L16, L8, DVI4, LPC),
// from static payload numbers described by its 'MASA' table and from
// dynamic ones whose encoding name its 'MADA' table knows (resources
// -18307 of its own file: atom containers whose 'MASA' or 'MADA' children
// are the entries, see rtp/reassemblers/generic_audio_payload.h).
//
// It asks the base for per-packet mode (each packet is one sample, read
// where it lies) with 'rrop' answered false, builds the sound description
// for a 'soun' stream handler, and, for DVI4 and LPC, a new description
// whenever the packet size changes. Dynamic payloads take the stream's
// clock rate and channel count; static ones keep the table's.
//
// Kept on purpose: a DVI4 or LPC packet too short to describe is refused
// (-5402: the base drops and counts it) and the description stays.
#include <cstring>
#include <string>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/string_utils.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/generic_audio_payload.h"
#include "rtp/reassemblers/reassembler_hooks.h"

namespace {

constexpr int16_t kAudioTablesID = -18307;
constexpr FourCC kStaticTable = FCC("MASA");
constexpr FourCC kDynamicTable = FCC("MADA");
constexpr uint32_t kCapabilities = kRssmPerPacket | kRssmNoOrdering;
constexpr uint32_t kFirstDynamic = 96;

struct AudioRssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  uint32_t payloadType;
  uint32_t clockRate;
  uint32_t channels;
  char* name;  // own copy, or null
  bool perPacket;
  uint32_t lastPacketSize;
  uint32_t lastDescribedSize;
  AudioDescription description;
};

uint32_t U32Child(HostAtomContainer c, HostAtom parent, FourCC type) {
  const HostAtom a = HostAtomFindChildByIndex(c, parent, type, 1, nullptr);
  int32_t size = 0;
  Ptr data = nullptr;
  if (a == 0 || HostAtomGetDataPointer(c, a, &size, &data) != kErrNone || size < 4) return 0;
  uint32_t v;
  std::memcpy(&v, data, 4);
  return v;
}

// What the stream's 'dynp' entry says.
void ReadMapEntry(AudioRssm* r, HostAtomContainer entry) {
  HostAtom d = HostAtomFindChildByID(entry, 0, kDynamicPayloadAtom, r->payloadType, nullptr);
  if (d == 0) d = HostAtomFindChildByIndex(entry, 0, kDynamicPayloadAtom, 1, nullptr);
  if (d == 0) return;
  r->clockRate = U32Child(entry, d, kPayloadClockRateAtom);
  r->channels = U32Child(entry, d, kPayloadChannelsAtom);
  const HostAtom n = HostAtomFindChildByIndex(entry, d, kPayloadNameAtom, 1, nullptr);
  int32_t size = 0;
  Ptr data = nullptr;
  if (n && HostAtomGetDataPointer(entry, n, &size, &data) == kErrNone && size > 0) {
    LMSDisposePtr(r->name);
    r->name = nullptr;
    NewCStringFromBytes(data, uint32_t(size), &r->name);
  }
}

// The table entry for the stream: by number below 96, by name from 96.
LMSErr FindEntry(AudioRssm* r, std::string* bytes, AudioTableEntry* out) {
  const bool dynamic = r->payloadType >= kFirstDynamic;
  if (dynamic && (r->name == nullptr || r->name[0] == 0)) return kErrStreamState;
  Handle table = nullptr;
  const FourCC type = dynamic ? kDynamicTable : kStaticTable;
  LMSErr err = HostGetComponentResource(HostComponentOfInstance(r->h.self), type, kAudioTablesID, &table);
  if (err) return err;
  const int32_t n = HostAtomCountChildrenOfType(table, 0, type);
  err = kErrStreamNotImplemented;
  for (int32_t i = 1; i <= n; ++i) {
    const HostAtom a = HostAtomFindChildByIndex(table, 0, type, uint16_t(i), nullptr);
    int32_t size = 0;
    Ptr data = nullptr;
    if (a == 0 || HostAtomGetDataPointer(table, a, &size, &data) != kErrNone || size <= 0) continue;
    bytes->assign(data, size_t(size));
    const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
    AudioTableEntry e{};
    const bool match = dynamic ? AudioEntry_ParseDynamic(p, bytes->size(), &e) &&
                                     EqualBuffers(e.name, r->name, uint32_t(e.nameLength), uint32_t(std::strlen(r->name)))
                               : AudioEntry_ParseStatic(p, bytes->size(), &e) && e.payloadNumber == r->payloadType;
    if (match) {
      *out = e;
      err = kErrNone;
      break;
    }
  }
  HostFreeHandle(table);
  return err;
}

ComponentResult Audio_Initialize(AudioRssm* r, const RTPRssmInitRecord* init) {
  if (init == nullptr) return kErrParam;
  r->payloadType = init->payloadType;
  if (ComponentResult err = RssmSetCapabilities(r->h.delegate, kCapabilities, 0xFFFFFFFF)) return err;
  if (init->version == 1 && init->payloadEntry) ReadMapEntry(r, init->payloadEntry);
  std::string bytes;
  AudioTableEntry entry{};
  if (LMSErr err = FindEntry(r, &bytes, &entry)) return err;
  const AudioStreamParams stream{r->clockRate, r->channels, r->payloadType >= kFirstDynamic};
  if (LMSErr err = Audio_Describe(entry, stream, &r->description)) return err;
  r->perPacket = Audio_IsPerPacketFormat(entry.format);
  Handle description = nullptr;
  if (!r->perPacket) {
    uint8_t bytes36[kSoundDescriptionBytes];
    Audio_WriteDescription(r->description, bytes36);
    description = HostHandleFromBytes(bytes36, sizeof bytes36);
    if (description == nullptr) return kErrMemFull;
  }
  const ComponentResult err =
      RssmNewStreamHandler(r->h.delegate, FCC("soun"), description, r->description.timeScale, nullptr);
  if (description) HostFreeHandle(description);
  return err;
}

ComponentResult Audio_ComputeChunkSize(AudioRssm* r, RTPRssmPacket* list, uintptr_t, uint32_t* size) {
  if (list == nullptr || size == nullptr) return kErrParam;
  const uint32_t payload = list->payloadLength;
  if (r->perPacket && payload != r->lastPacketSize) {
    AudioPacketLayout layout{};
    if (!Audio_PacketLayout(r->description.format, payload, &layout)) return kErrStreamBadData;
    if (payload != r->lastDescribedSize) {
      uint8_t bytes[kSoundDescriptionV1Bytes];
      Audio_WritePacketDescription(r->description, layout, bytes);
      Handle h = HostHandleFromBytes(bytes, sizeof bytes);
      const ComponentInstance target = r->h.target ? r->h.target : r->h.self;
      if (h && RssmSetSampleDescription(target, h) == 0) r->lastPacketSize = r->lastDescribedSize = payload;
      if (h) HostFreeHandle(h);
    } else {
      r->lastPacketSize = payload;
    }
  }
  return RssmComputeChunkSize(r->h.delegate, list, size);
}

ComponentResult Audio_Open(AudioRssm*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(AudioRssm), &storage);
}

ComponentResult Audio_Close(AudioRssm* r) {
  if (r == nullptr) return 0;
  LMSDisposePtr(r->name);
  return CloseRecord(&r->h);
}

ComponentResult Audio_Version(AudioRssm*) { return kRssmVersion; }
ComponentResult Audio_Target(AudioRssm* r, ComponentInstance target) { return Target_StoreAndForward(&r->h, target); }

constexpr auto kAudioRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Audio_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Audio_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Audio_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Audio_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Audio_Initialize, 0x3F0)},
      SelectorRow{kRssmComputeChunkSizeSelect, LMS_ROUTINE(Audio_ComputeChunkSize, 0x3FF0)},
  };
};
constexpr auto kAudioTable = MakeSelectorTable<6>(kAudioRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RTPAudioRssm_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kAudioTable.view(), ComponentKind::Derived, p, storage);
}

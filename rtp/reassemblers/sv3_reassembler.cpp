// The SVQ3 video reassembler 'rtpr'/'SVQ3': frames collected by the base
// (frame mode) are split into their units (rtp/reassemblers/sv3_payload.h):
// complete frame-data units become one chunk, the codec's sequence header
// goes into the 'SVQ3' image description as an 'SMI ' extension holding
// {'SEQH', length, bytes} (replaced only when its bytes change), and
// display parameters become 'omat', 'olyr' and 'ogrm' for the stream
// handler. The picture size comes from sequence-header start packets, the
// key flag from the first slice of the frame data.
#include "rtp/reassemblers/sv3_reassembler.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "rtp/reassemblers/payload_support.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/reassemblers/sv3_payload.h"
#include "rtp/reassemblers/video_description.h"

namespace {

constexpr FourCC kExtensionType = FCC("SMI ");
constexpr FourCC kSequenceHeaderTag = FCC("SEQH");
constexpr uint16_t kDefaultGraphicsMode = 0x40;
constexpr uint16_t kDefaultColour = 0x8000;
// A Pascal string: the first byte, 16, is the length of the text. The hex escape ends there
// because S is not a hex digit.
constexpr unsigned char kName[] = "\x10Sorenson Video 3";

struct Sv3Rssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  // Owned by this record: made in Describe and freed in Sv3_Close.
  Handle description;       // host handle, or null until a size is known
  uint32_t width, height;
  int16_t depth;
  uint32_t matrix[9];
  int16_t layer;
  uint16_t mode[4];
  Sv3Lists lists;
  // The header bytes last accepted for the description, kept so that a repeated header causes no
  // change.
  Sv3Buffer previousHeader;
  Sv3Assembler assembler;
  Sv3RssmCounters counters;
};

const uint8_t* Payload(const RTPRssmPacket* p) { return p->block->rptr + p->headerLength + p->payloadHeaderLength; }

// Tells the base the new size and then makes or updates the image description. Sides go to the
// base as 16.16 values, so 320 becomes 0x01400000.
void Describe(Sv3Rssm* r, const Sv3Probe& probe) {
  uint32_t dims[2] = {probe.width << 16, probe.height << 16};
  CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, kRssmInfoDimensions, dims);
  uint8_t bytes[kImageDescriptionFixedSize];
  WriteVideoDescription({FCC("SVQ3"), uint16_t(probe.width), uint16_t(probe.height), probe.depth, kName}, bytes);
  HostImageDescription d{};
  std::memcpy(&d, bytes, kImageDescriptionFixedSize);
  d.revisionLevel = 0;
  d.vendor = FCC("SMI ");
  if (r->description == nullptr) {
    r->description = HostHandleFromBytes(bytes, sizeof bytes);
    // Width and height are not stored yet, so the next list that gives a size tries again.
    if (r->description == nullptr) return;
  } else {
    const auto* old = reinterpret_cast<const HostImageDescription*>(*r->description);
    // Only the fixed part is overwritten below. The old idSize must stay because it counts the
    // extensions behind that part, and temporalQuality because UpdateSequenceHeader counts in it.
    d.idSize = old->idSize;  // the extensions stay
    d.temporalQuality = old->temporalQuality;
  }
  std::memcpy(*r->description, &d, kImageDescriptionFixedSize);
  r->width = probe.width;
  r->height = probe.height;
  r->depth = probe.depth;
  RssmSetSampleDescription(r->h.delegate, r->description);
}

// The index (from 1) of the first 'SMI ' extension holding a sequence
// header, 0 when none does.
int32_t SequenceHeaderExtension(Handle description) {
  auto* d = reinterpret_cast<HostImageDescriptionHandle>(description);
  int32_t count = 0;
  if (HostCountImageDescriptionExtensions(d, kExtensionType, &count) != kErrNone) return 0;
  for (int32_t i = 1; i <= count; ++i) {
    Handle e = nullptr;
    // Extension indexes run from 1 to count; one that cannot be fetched is passed over.
    if (HostGetImageDescriptionExtension(d, &e, kExtensionType, i) != kErrNone || e == nullptr) continue;
    const bool match =
        HostHandleSize(e) >= 4 && PayloadBE32(reinterpret_cast<const uint8_t*>(*e)) == kSequenceHeaderTag;
    // The handle fetched for the look at its tag is freed before either outcome, so the loop leaks
    // nothing on an early return.
    HostFreeHandle(e);
    if (match) return i;
  }
  return 0;
}

// Swaps the sequence header in the description when its bytes differ from the last ones. Without a
// description it returns before previousHeader is touched, so the same header still counts as new
// once a size is known.
void UpdateSequenceHeader(Sv3Rssm* r) {
  const Sv3Buffer& now = r->lists.header;
  if (r->description == nullptr) return;
  if (now.length == r->previousHeader.length && std::memcmp(now.data, r->previousHeader.data, now.length) == 0) return;
  auto* d = reinterpret_cast<HostImageDescriptionHandle>(r->description);
  // Index 0 means that no sequence header is there yet, and nothing is removed. Other extensions
  // of the same type stay.
  if (const int32_t at = SequenceHeaderExtension(r->description))
    HostRemoveImageDescriptionExtension(d, kExtensionType, at);
  // Emptied before the append: if that fails, the remembered header has length 0 and the next one
  // compares as different.
  r->previousHeader.length = 0;
  if (!Sv3Buffer_Append(&r->previousHeader, now.data, now.length)) return;
  if (now.length > 0) {
    LMSErr err = kErrNone;
    Handle e = LMSNewHandle(now.length + 8, 0, &err);
    if (e == nullptr) return;
    // The tag and the length take 8 bytes before the header: 20 header bytes make a 28-byte
    // extension.
    ByteWriter w(reinterpret_cast<uint8_t*>(*e), now.length + 8);
    w.PutBE32(kSequenceHeaderTag);
    w.PutBE32(now.length);
    w.Put(now.data, now.length);
    HostAddImageDescriptionExtension(d, e, kExtensionType);
    LMSDisposeHandle(e);
  }
  // Counts header changes inside the description itself, so its fixed part differs after a change.
  // Describe carries the count over when the size changes.
  ++(*d)->temporalQuality;
  ++r->counters.headerChanges;
  RssmSetSampleDescription(r->h.delegate, r->description);
}

// Applies the display data; answers whether it gave a duration.
bool ApplyDisplay(Sv3Rssm* r, uint32_t* duration) {
  // Values are compared with those kept in the record, and only changed ones go to the base. Data
  // that ends too early changes nothing, since the reader's result is checked before the first
  // value is used.
  Sv3Display display{};
  if (!Sv3_ReadDisplay(r->lists.display.data, r->lists.display.length, &display)) return false;
  bool changed = false;
  if (display.haveMatrix && std::memcmp(display.matrix, r->matrix, sizeof r->matrix) != 0) {
    std::memcpy(r->matrix, display.matrix, sizeof r->matrix);
    CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, FCC("omat"), r->matrix);
    changed = true;
  }
  if (display.haveLayer && display.layer != r->layer) {
    r->layer = display.layer;
    CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, FCC("olyr"), &r->layer);
    changed = true;
  }
  if (display.haveMode && std::memcmp(display.mode, r->mode, sizeof r->mode) != 0) {
    std::memcpy(r->mode, display.mode, sizeof r->mode);
    CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, FCC("ogrm"), r->mode);
    changed = true;
  }
  // One announcement covers the matrix, layer and mode together, after the new values have been
  // passed on.
  if (changed) {
    CallComponentSelector(r->h.delegate, kRssmAnnounceStreamHandlerSelect);
    ++r->counters.displayChanges;
  }
  *duration = display.duration;
  return display.haveDuration;
}

// Asks the base for a chunk of exactly the frame's size, copies the collected units into it and
// sends it. The base may change the time through its pointer.
void Deliver(Sv3Rssm* r, int64_t time, bool key, bool haveDuration, uint32_t duration) {
  const Sv3Buffer& frame = r->lists.frame;
  SampleRecord* record = nullptr;
  if (CallComponentSelector(r->h.delegate, kRssmGetChunkSelect, frame.length, &time, &record) != 0 ||
      record == nullptr) {
    // A record that came along with an error is given back here, as it will not be sent.
    if (record) CallComponentSelector(r->h.delegate, kRssmReleaseChunkSelect, record);
    return;
  }
  std::memcpy(record->data, frame.data, frame.length);
  record->size = frame.length;
  if (key) {
    record->flags |= kSampleKey;
    ++r->counters.keyFrames;
  }
  ++r->counters.frames;
  const SampleExtra extra{0, 0x10000, 0, int64_t(duration)};
  // The extra record serves to carry the duration, so without one a null pointer goes instead.
  CallComponentSelector(r->h.delegate, kRssmSendChunkSelect, record, haveDuration ? &extra : nullptr);
}

// Handles one packet list in two passes: the first probes size and key flag, the second assembles
// the units. A null list goes straight to the base. Any other list is released at the end, whether
// or not its units could be used, and the answer is 0.
ComponentResult Sv3_SendPacketList(Sv3Rssm* r, RTPRssmPacket* list, int64_t* lastChunkTime, uint32_t flags) {
  if (list == nullptr)
    return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, list, lastChunkTime, flags);
  Sv3Probe probe{0, 0, 24, false};
  for (RTPRssmPacket* p = list; p; p = p->next) Sv3_ProbePacket(Payload(p), p->payloadLength, &probe);
  // Runs before assembly so that a description exists when UpdateSequenceHeader wants to add to
  // it. A list without a size leaves the probe at 0 and changes nothing.
  if (probe.width > 0 && probe.height > 0 && (probe.width != r->width || probe.height != r->height)) Describe(r, probe);
  Sv3_AssembleBegin(&r->assembler, &r->lists);
  for (RTPRssmPacket* p = list; p; p = p->next)
    Sv3_AssemblePacket(&r->assembler, &r->lists, Payload(p), p->payloadLength, p->sequence);
  // Read now, because the list is given back to the base before the function ends.
  const int64_t time = list->time;
  if (Sv3_AssembleEnd(&r->assembler, &r->lists) != kErrNone) {
    // A failed append drops the whole list: header, display data and frame are left alone.
    ++r->counters.failedLists;
  } else {
    // The order matters: description and display changes reach the base before the chunk they
    // apply to.
    if (r->lists.header.length > 0) UpdateSequenceHeader(r);
    uint32_t duration = 0;
    const bool haveDuration = r->lists.display.length > 0 && ApplyDisplay(r, &duration);
    if (r->lists.frame.length > 0) Deliver(r, time, probe.key, haveDuration, duration);
  }
  CallComponentSelector(r->h.delegate, kRssmReleasePacketListSelect, list);
  return 0;
}

// These are the values that ApplyDisplay compares against, so display data equal to them causes no
// announcement.
void Defaults(Sv3Rssm* r) {
  Sv3_IdentityMatrix(r->matrix);
  r->layer = 0;
  r->mode[0] = kDefaultGraphicsMode;
  r->mode[1] = r->mode[2] = r->mode[3] = kDefaultColour;
}

ComponentResult Sv3_Initialize(Sv3Rssm* r, const RTPRssmInitRecord*) {
  RssmSetCapabilities(r->h.delegate, 0x10002, 0xFFFFFFFF);
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, FCC("vide"), nullptr, kSv3TimeScale, nullptr);
  // Kept display values start over with the new stream handler, so whatever differs from the
  // defaults is passed on again. This happens even when making the handler failed; that error is
  // returned.
  Defaults(r);
  r->lists.display.length = r->lists.header.length = r->lists.frame.length = 0;
  return err;
}

// Answers the display values and counters from this record and leaves other keys to the base. The
// caller's memory must hold the whole value: 36 bytes for the matrix, 2 for the layer, 8 for the
// mode.
ComponentResult Sv3_GetInfo(Sv3Rssm* r, uint32_t key, void* data) {
  if (key == FCC("omat") || key == FCC("olyr") || key == FCC("ogrm") || key == kSv3RssmInfoCounters) {
    if (data == nullptr) return kErrParam;
    if (key == FCC("omat")) std::memcpy(data, r->matrix, sizeof r->matrix);
    if (key == FCC("olyr")) std::memcpy(data, &r->layer, sizeof r->layer);
    if (key == FCC("ogrm")) std::memcpy(data, r->mode, sizeof r->mode);
    if (key == kSv3RssmInfoCounters) std::memcpy(data, &r->counters, sizeof r->counters);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
}

ComponentResult Sv3_Open(Sv3Rssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(Sv3Rssm), &storage);
  // Opening can fail without storage, so the defaults are set only when there is a record.
  if (storage) {
    auto* r = static_cast<Sv3Rssm*>(storage);
    Defaults(r);
    r->depth = 24;
  }
  return err;
}

// Accepts a null record, as after an open that gave no storage. The description and buffers go
// first, because the pointers to them live in the record that CloseRecord ends.
ComponentResult Sv3_Close(Sv3Rssm* r) {
  if (r == nullptr) return 0;
  if (r->description) HostFreeHandle(r->description);
  Sv3Buffer_Free(&r->lists.display);
  Sv3Buffer_Free(&r->lists.header);
  Sv3Buffer_Free(&r->lists.frame);
  Sv3Buffer_Free(&r->previousHeader);
  return CloseRecord(&r->h);
}

ComponentResult Sv3_Version(Sv3Rssm*) { return kSv3RssmVersion; }

// Maps selectors to the functions above. Chunk size and data copying are marked not implemented,
// since Deliver sizes and fills the chunk itself.
constexpr auto kSv3Rows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Sv3_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Sv3_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Sv3_Version, 0xF0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Sv3_Initialize, 0x3F0)},
      SelectorRow{kRssmComputeChunkSizeSelect, NotImplementedEntry()},
      SelectorRow{kRssmCopyDataSelect, NotImplementedEntry()},
      SelectorRow{kRssmSendPacketListSelect, LMS_ROUTINE(Sv3_SendPacketList, 0x3FF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Sv3_GetInfo, 0xFF0)},
  };
};
constexpr auto kSv3Table = MakeSelectorTable<6>(kSv3Rows);

}  // namespace

// The entry point, exported under its plain C name; it passes the call and the record to the
// shared dispatcher with the table above.
extern "C" __attribute__((visibility("default"))) ComponentResult SV3Rssm_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kSv3Table.view(), ComponentKind::Derived, p, storage);
}

// The Sorenson Video 2 reassembler 'rtpr'/'SVQ1': frames collected by the
// base (frame mode) go through the SVQ1 transcoder
// (rtp/reassemblers/svq1_transcoder.h), which rebuilds one standard SVQ1
// frame from the slices into a frame buffer sized once per picture size.
// Complete description extensions become 'SVQ1' extensions of the image
// description (one with the same first word is replaced), and the display
// parameters become 'omat', 'olyr' and 'ogrm' for the stream handler,
// announced only when they change.
//
// Kept on purpose: a whole frame larger than the frame buffer is refused
// (-8972) rather than cut; the picture size is bounded by the transcoder's
// caps (a side of 0 is never taken).
#include "rtp/reassemblers/sv2_reassembler.h"

#include <cstdlib>
#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "rtp/reassemblers/payload_support.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/reassemblers/svq1_transcoder.h"
#include "rtp/reassemblers/video_description.h"

namespace {

constexpr FourCC kExtensionType = FCC("SVQ1");
// A Pascal string: the length byte 14, then the 14 characters.
constexpr unsigned char kName[] = "\x0eSorenson Video";

// The record owns the transcoder, the description and the frame buffer, and Sv2_Close releases all
// three. width, height and limit stay 0 until TakeSize accepts a first size, and display holds the
// values last passed to the base.
struct Sv2Rssm {
  ComponentRecordHeader h;  // delegate: the base reassembler
  Svq1Transcoder* transcoder;
  Handle description;  // host handle, or null until a size is known
  uint8_t* frame;      // std::calloc'ed, limit + 3 bytes
  uint32_t width, height, limit;
  Svq1Display display;
  Sv2RssmCounters counters;
};

// The block's read pointer is at the RTP header, so both header lengths are skipped; payloadLength
// bytes follow from here.
const uint8_t* Payload(const RTPRssmPacket* p) { return p->block->rptr + p->headerLength + p->payloadHeaderLength; }

LMSErr ErrorOf(Svq1Result r) {
  switch (r) {
    case Svq1Result::kOk:
      return kErrNone;
    case Svq1Result::kOutOfMemory:
      return kErrMemFull;
    case Svq1Result::kInvalidCode:
      return kSv2ErrBadData;
    case Svq1Result::kMisplacedString:
      return kSv2ErrMisplacedString;
    case Svq1Result::kBadParameter:
      return kErrParam;
    // Every result without a case of its own is answered as a frame error.
    default:
      return kSv2ErrFrame;
  }
}

// Builds the description for the current width and height and hands it to the base. The fixed part
// is written as bytes first, then passed through a HostImageDescription copy to set the two fields
// by name.
LMSErr Describe(Sv2Rssm* r) {
  uint8_t bytes[kImageDescriptionFixedSize];
  WriteVideoDescription({kSv2RssmSubType, uint16_t(r->width), uint16_t(r->height), 24, kName}, bytes);
  HostImageDescription d{};
  std::memcpy(&d, bytes, kImageDescriptionFixedSize);
  d.revisionLevel = 0;
  d.vendor = kSv2RssmManufacturer;
  std::memcpy(bytes, &d, kImageDescriptionFixedSize);
  // A new size starts a new description, without the old extensions.
  if (r->description) HostFreeHandle(r->description);
  r->description = HostHandleFromBytes(bytes, sizeof bytes);
  if (r->description == nullptr) return kErrMemFull;
  RssmSetSampleDescription(r->h.delegate, r->description);
  return kErrNone;
}

// Sets up a new picture size from the first packet that names one.
LMSErr TakeSize(Sv2Rssm* r, RTPRssmPacket* list) {
  uint32_t w = 0, h = 0;
  for (RTPRssmPacket* p = list; p && w == 0; p = p->next)
    Svq1Transcoder_ProbeSize(r->transcoder, Payload(p), p->payloadLength, &w, &h);
  if (w == 0 || (w == r->width && h == r->height)) return kErrNone;
  if (LMSErr e = ErrorOf(Svq1Transcoder_SetSize(r->transcoder, w, h))) return e;
  const uint32_t limit = Svq1_FrameSizeLimit(w, h);
  // The new buffer is obtained before the old one is freed, so a failed allocation leaves frame
  // and limit matching each other. width and height are then unchanged too, so the next list
  // naming this size tries again. The transcoder is told only limit, not the three extra bytes.
  auto* frame = static_cast<uint8_t*>(std::calloc(limit + 3, 1));
  if (frame == nullptr) return kErrMemFull;
  std::free(r->frame);
  r->frame = frame;
  r->limit = limit;
  r->width = w;
  r->height = h;
  ++r->counters.sizeChanges;
  // The base takes the dimensions as 16.16 fixed point: a width of 320 is passed as 0x01400000.
  uint32_t dims[2] = {w << 16, h << 16};
  CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, kRssmInfoDimensions, dims);
  return Describe(r);
}

// Answers with the largest frame the current size allows, after taking any new size from the list.
// The size is written even when TakeSize fails, and is 0 while no picture size is known.
ComponentResult Sv2_ComputeChunkSize(Sv2Rssm* r, RTPRssmPacket* list, uintptr_t, uint32_t* size) {
  if (size == nullptr) return kErrParam;
  const LMSErr e = TakeSize(r, list);
  *size = r->limit;
  return e;
}

// Compares each display parameter with the last one passed on, and stores and forwards only those
// that differ. However many changed, the stream handler is announced once, after all of them are
// set; with no change the base is not called.
ComponentResult AnnounceDisplay(Sv2Rssm* r, const Svq1Display& d) {
  bool changed = false;
  if (std::memcmp(d.matrix, r->display.matrix, sizeof d.matrix) != 0) {
    std::memcpy(r->display.matrix, d.matrix, sizeof d.matrix);
    CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, FCC("omat"), r->display.matrix);
    changed = true;
  }
  if (d.layer != r->display.layer) {
    r->display.layer = d.layer;
    CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, FCC("olyr"), &r->display.layer);
    changed = true;
  }
  if (std::memcmp(d.mode, r->display.mode, sizeof d.mode) != 0) {
    std::memcpy(r->display.mode, d.mode, sizeof d.mode);
    CallComponentSelector(r->h.delegate, kRssmSetInfoSelect, FCC("ogrm"), r->display.mode);
    changed = true;
  }
  if (!changed) return 0;
  ++r->counters.displayChanges;
  return CallComponentSelector(r->h.delegate, kRssmAnnounceStreamHandlerSelect);
}

// Removes the first 'SVQ1' extension whose first word is `first`.
void RemoveMatching(HostImageDescriptionHandle d, uint32_t first) {
  int32_t count = 0;
  if (HostCountImageDescriptionExtensions(d, kExtensionType, &count) != kErrNone) return;
  // Extension indices start at 1. The search stops at the first removal, so an index that the
  // removal may have shifted is not used again.
  for (int32_t i = 1; i <= count; ++i) {
    Handle e = nullptr;
    if (HostGetImageDescriptionExtension(d, &e, kExtensionType, i) != kErrNone || e == nullptr) continue;
    // The size test comes first so that a handle under four bytes is not read past its end.
    const bool match = HostHandleSize(e) >= 4 && PayloadBE32(reinterpret_cast<const uint8_t*>(*e)) == first;
    HostFreeHandle(e);
    if (match) {
      HostRemoveImageDescriptionExtension(d, kExtensionType, i);
      return;
    }
  }
}

// Moves completed extensions from the transcoder's slots into the image description. A slot still
// missing pieces is left alone, so a later frame whose range covers it can finish it.
void ApplyExtensions(Sv2Rssm* r, const Svq1FrameOut& out) {
  if (r->description == nullptr) return;
  auto* d = reinterpret_cast<HostImageDescriptionHandle>(r->description);
  bool applied = false;
  // Both ends are included, and the slot count bounds the loop even if highestExtension is larger.
  for (uint32_t n = out.lowestExtension; n <= out.highestExtension && n < uint32_t(kSvq1ExtensionSlots); ++n) {
    Svq1ExtensionSlot* s = Svq1Transcoder_Slot(r->transcoder, int(n));
    if (s->applied || s->pieces.empty() || s->missing != 0) continue;
    if (s->totalSize < 4) {  // too short to compare by its first word: dropped
      Svq1Transcoder_ReleaseSlot(r->transcoder, int(n));
      continue;
    }
    LMSErr err = kErrNone;
    Handle e = LMSNewHandle(s->totalSize, 0, &err);
    if (e == nullptr) continue;
    uint32_t at = 0;
    // The pieces are joined in slot order; the handle holds totalSize bytes, so the piece sizes
    // must not add up to more.
    for (const std::vector<uint8_t>& piece : s->pieces) {
      std::memcpy(reinterpret_cast<uint8_t*>(*e) + at, piece.data(), piece.size());
      at += uint32_t(piece.size());
    }
    // The old extension has to go before the new one is added, since both share a first word and
    // the search would otherwise be able to find the new one.
    RemoveMatching(d, PayloadBE32(reinterpret_cast<const uint8_t*>(*e)));
    if (HostAddImageDescriptionExtension(d, e, kExtensionType) == kErrNone) {
      Svq1Transcoder_ReleaseSlot(r->transcoder, int(n));
      ++r->counters.extensionsApplied;
      applied = true;
    }
    // The handle is disposed whether or not the add worked; after a failed add the slot keeps its
    // pieces.
    LMSDisposeHandle(e);
  }
  // Done once after the loop, so two extensions completed by the same frame raise temporalQuality
  // by one and set the description once.
  if (applied) {
    ++(*d)->temporalQuality;
    RssmSetSampleDescription(r->h.delegate, r->description);
  }
}

// Copies the rebuilt frame into a chunk obtained from the base and sends it. The chunk is
// requested with out.length, so the copy fits exactly.
ComponentResult Deliver(Sv2Rssm* r, int64_t time, const Svq1FrameOut& out) {
  SampleRecord* record = nullptr;
  ComponentResult err = CallComponentSelector(r->h.delegate, kRssmGetChunkSelect, out.length, &time, &record);
  if (err != 0 || record == nullptr) {
    // A record can come back along with an error; it is released here because it will not be sent.
    if (record) CallComponentSelector(r->h.delegate, kRssmReleaseChunkSelect, record);
    return err != 0 ? err : kErrMemFull;
  }
  std::memcpy(record->data, r->frame, out.length);
  record->size = out.length;
  if (out.key) {
    record->flags |= kSampleKey;
    ++r->counters.keyFrames;
  }
  ++r->counters.frames;
  const SampleExtra extra{0, 0x10000, 0, int64_t(out.display.duration)};
  // Without a duration from the bitstream the extra is null, so that no zero duration is sent as
  // if it were real.
  return CallComponentSelector(r->h.delegate, kRssmSendChunkSelect, record,
                               out.display.haveDuration ? &extra : nullptr);
}

// Runs one frame's packets through the transcoder, then passes on display changes, extensions and
// the picture, in that order, so the base has the new description before the chunk that goes with
// it. A null list goes straight to the base.
ComponentResult Sv2_SendPacketList(Sv2Rssm* r, RTPRssmPacket* list, int64_t* lastChunkTime, uint32_t flags) {
  if (list == nullptr)
    return CallComponentSelector(r->h.delegate, kRssmSendPacketListSelect, list, lastChunkTime, flags);
  ComponentResult result = TakeSize(r, list);
  if (result == 0) {
    Svq1Transcoder_BeginFrame(r->transcoder, r->frame, r->limit, (flags & kRssmFrameIncomplete) != 0);
    Svq1Result tr = Svq1Result::kOk;
    // Feeding stops at the first failure, and FinishFrame is then skipped, so no partly fed frame
    // is delivered.
    for (RTPRssmPacket* p = list; p && tr == Svq1Result::kOk; p = p->next)
      tr = Svq1Transcoder_FeedPacket(r->transcoder, Payload(p), p->payloadLength);
    Svq1FrameOut out{};
    if (tr == Svq1Result::kOk) tr = Svq1Transcoder_FinishFrame(r->transcoder, &out);
    // Copied, not added, and before the result is examined, so a failed list updates them too.
    r->counters.slicesSkipped = Svq1Transcoder_SlicesSkipped(r->transcoder);
    r->counters.piecesRefused = Svq1Transcoder_PiecesRefused(r->transcoder);
    result = ErrorOf(tr);
    if (result == 0) {
      // Packets of extension pieces only carry no display fields.
      if (out.length > 0) result = AnnounceDisplay(r, out.display);
      ApplyExtensions(r, out);
      if (out.length > 0) {
        // The frame is still delivered when the announcement failed, but the earlier error is the
        // one returned.
        const ComponentResult e = Deliver(r, list->time, out);
        if (result == 0) result = e;
      }
    }
  }
  if (result != 0) ++r->counters.failedLists;
  // The list is released after success and failure alike, and only here, because list->time and
  // the payloads are needed until now.
  CallComponentSelector(r->h.delegate, kRssmReleasePacketListSelect, list);
  return result;
}

// Must run before packets arrive, since it creates the transcoder they use. A second call keeps
// the existing transcoder but resets display, so the next frame is compared with the defaults
// again.
ComponentResult Sv2_Initialize(Sv2Rssm* r, const RTPRssmInitRecord*) {
  if (r->transcoder == nullptr) r->transcoder = Svq1Transcoder_New();
  if (r->transcoder == nullptr) return kErrMemFull;
  RssmSetCapabilities(r->h.delegate, 0x10002, 0xFFFFFFFF);
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, FCC("vide"), nullptr, kSv2TimeScale, nullptr);
  Svq1_DefaultDisplay(&r->display);
  return err;
}

// Answers the display keys and the counters from this record, and passes any other key to the
// base. The caller's buffer must hold the whole field, as no size is passed to check against.
ComponentResult Sv2_GetInfo(Sv2Rssm* r, uint32_t key, void* data) {
  if (key == FCC("omat") || key == FCC("olyr") || key == FCC("ogrm") || key == kSv2RssmInfoCounters) {
    if (data == nullptr) return kErrParam;
    if (key == FCC("omat")) std::memcpy(data, r->display.matrix, sizeof r->display.matrix);
    if (key == FCC("olyr")) std::memcpy(data, &r->display.layer, sizeof r->display.layer);
    if (key == FCC("ogrm")) std::memcpy(data, r->display.mode, sizeof r->display.mode);
    if (key == kSv2RssmInfoCounters) std::memcpy(data, &r->counters, sizeof r->counters);
    return 0;
  }
  return CallComponentSelector(r->h.delegate, kRssmGetInfoSelect, key, data);
}

ComponentResult Sv2_Open(Sv2Rssm*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kReassemblerType, sizeof(Sv2Rssm), &storage);
  // Gives AnnounceDisplay a baseline from the start; a first frame with default parameters
  // therefore announces nothing.
  if (storage) Svq1_DefaultDisplay(&static_cast<Sv2Rssm*>(storage)->display);
  return err;
}

ComponentResult Sv2_Close(Sv2Rssm* r) {
  // A null record means there is nothing to release.
  if (r == nullptr) return 0;
  if (r->transcoder) Svq1Transcoder_Dispose(r->transcoder);
  if (r->description) HostFreeHandle(r->description);
  std::free(r->frame);
  // Comes last because the fields released above are read from the record it closes.
  return CloseRecord(&r->h);
}

ComponentResult Sv2_Version(Sv2Rssm*) { return kSv2RssmVersion; }

constexpr auto kSv2Rows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Sv2_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Sv2_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Sv2_Version, 0xF0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Sv2_Initialize, 0x3F0)},
      SelectorRow{kRssmComputeChunkSizeSelect, LMS_ROUTINE(Sv2_ComputeChunkSize, 0x3FF0)},
      SelectorRow{kRssmCopyDataSelect, NotImplementedEntry()},
      SelectorRow{kRssmSendPacketListSelect, LMS_ROUTINE(Sv2_SendPacketList, 0x3FF0)},
      SelectorRow{kRssmGetInfoSelect, LMS_ROUTINE(Sv2_GetInfo, 0xFF0)},
  };
};
constexpr auto kSv2Table = MakeSelectorTable<6>(kSv2Rows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult SV2Rssm_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kSv2Table.view(), ComponentKind::Derived, p, storage);
}

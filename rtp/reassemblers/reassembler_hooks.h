// The reassembler interface: the public selectors payload reassemblers
// call on their base (0x100-0x117), the hooks the base calls on its target
// (0x500-0x50c), the control messages between the RTP receive stream and a
// reassembler, their records, and typed calling routines.
//
// A payload reassembler ('rtpr' with a codec subtype) opens the base
// ('rtpr'/'gnrc') as its delegate, makes itself the base's target and
// answers only the hooks it overrides; a hook it does not answer reaches
// the base's default through delegation. The base always calls hooks on
// its target, never its own default directly, so an override is never
// skipped.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/msgblock.h"
#include "core/sample_feed.h"
#include "rtp/reassemblers/rssm_frames.h"

constexpr FourCC kReassemblerBaseSubtype = FCC("gnrc");
constexpr ComponentResult kRssmVersion = 0x10009;

// Capabilities (SetCapabilities / GetCapabilities).
constexpr uint32_t kRssmPerPacket = 0x1;        // every packet is one chunk
constexpr uint32_t kRssmCarried = 0x2;          // carried and reported only
constexpr uint32_t kRssmReportLoss = 0x10000;   // losses become lost chunks
constexpr uint32_t kRssmNoOrdering = 0x20000;   // 'rrop' is answered false

// SendPacketList flags: the frame is incomplete.
constexpr uint32_t kRssmFrameIncomplete = 0x1;

enum : int16_t {
  kRssmSetCapabilitiesSelect = 0x100,
  kRssmGetCapabilitiesSelect = 0x101,
  kRssmSetPayloadHeaderLengthSelect = 0x102,
  kRssmGetPayloadHeaderLengthSelect = 0x103,
  kRssmSetTimeScaleSelect = 0x104,
  kRssmGetTimeScaleSelect = 0x105,
  kRssmNewStreamHandlerSelect = 0x106,
  kRssmSetStreamHandlerSelect = 0x107,
  kRssmGetStreamHandlerSelect = 0x108,
  kRssmAnnounceStreamHandlerSelect = 0x109,
  kRssmSetSampleDescriptionSelect = 0x10a,
  kRssmGetChunkSelect = 0x10d,
  kRssmSendChunkSelect = 0x10e,
  kRssmSendLostChunkSelect = 0x10f,
  kRssmSendStreamBufferRangeSelect = 0x110,
  kRssmClearCachedPacketsSelect = 0x111,
  kRssmFillPacketListParamsSelect = 0x113,
  kRssmReleasePacketListSelect = 0x114,
  kRssmRetainChunkSelect = 0x115,
  kRssmReleaseChunkSelect = 0x116,
  kRssmGetChunkExtendedSelect = 0x117,
  // Hooks.
  kRssmInitializeSelect = 0x500,
  kRssmHandleNewPacketSelect = 0x501,
  kRssmComputeChunkSizeSelect = 0x502,
  kRssmAdjustPacketParamsSelect = 0x503,
  kRssmCopyDataSelect = 0x504,
  kRssmSendPacketListSelect = 0x505,
  kRssmGetMediaTimeScaleSelect = 0x506,
  kRssmOp507Select = 0x507,
  kRssmSetInfoSelect = 0x509,
  kRssmGetInfoSelect = 0x50a,
  kRssmHasCharacteristicSelect = 0x50b,
  kRssmResetSelect = 0x50c,
};

// Control messages from the receive stream, and to it.
enum : uint32_t {
  kRssmMsgInitialize = 768,
  kRssmMsgReset = 769,
  kRssmMsgFirstSequence = 770,
  kRssmMsgMediaTimeScale = 771,
  kRssmMsgOp772 = 772,
  kRssmMsgReady = 43,
  kRssmMsgStreamHandler = 45,
  kRssmMsgTimeScale = 47,
  kRssmMsgSegmentEnd = 48,
};

// Message 768. The time scale it carries is the presentation's (the
// stream handler reads it as such, and edit segments come in it); payload
// formats take their RTP clock rate from the payload map entry.
struct RTPRssmStreamInfo {
  uint32_t streamID;
  uint8_t payloadType;
  uint8_t zero;
  HostTimeBase timeBase;
  uint32_t presentationScale;
  ComponentInstance payloadMap;
};

// The argument of the Initialize hook. The entry (the stream's 'dynp'
// entry from the payload map, or 0) is disposed of after the hook returns.
struct RTPRssmInitRecord {
  uint32_t streamID;
  uint8_t payloadType;
  uint8_t version;  // 1
  uint16_t zero;
  HostTimeBase timeBase;
  uint32_t presentationScale;
  uint32_t kind;  // 2
  HostAtomContainer payloadEntry;
};

// Message 43: {result, stream handler, media time scale}.
struct RTPRssmReadyMessage {
  int32_t result;
  ComponentInstance handler;
  uint32_t mediaTimeScale;
};
static_assert(sizeof(RTPRssmReadyMessage) == 12);

// Message 771: {block, time scale out}.
struct RTPRssmTimeScaleRequest {
  MsgBlock* block;
  uint32_t timeScale;
};

// Message 772: {value, answer out}.
struct RTPRssmOp772Request {
  uint32_t value;
  uint32_t answer;
};

// A time-map segment ('eent', message 48): presentation start and end,
// media start and end, rate, flags (bit 0 empty, bit 28 report the end).
struct RTPRssmSegment {
  int64_t start;
  int64_t end;
  int64_t mediaStart;
  int64_t mediaEnd;
  Fixed rate;
  uint32_t flags;
};
static_assert(sizeof(RTPRssmSegment) == 40);
constexpr uint32_t kRssmSegmentReportEnd = 1u << 28;

// SendStreamBufferRange.
constexpr uint32_t kRssmRangeHandOver = 0x1;  // the chain is given to the base
struct RTPRssmBufferRange {
  MsgBlock* block;
  int64_t time;
  uint32_t offset;  // from the block's read pointer
  uint32_t size;
  uint32_t sampleFlags;
  uint32_t options;
  const SampleExtra* extra;
};

// GetInfo 'rptp'.
constexpr uint32_t kRssmRptpStatic = 0x1;
constexpr uint32_t kRssmRptpNamed = 0x2;
struct RTPRssmPayloadTypeInfo {
  uint32_t flags;
  uint32_t payloadType;
  char* encodingName;  // a new copy the asker frees (LMSDisposePtr), or null
};

// Info keys.
constexpr uint32_t kRssmInfoSegment = FCC("eent");
constexpr uint32_t kRssmInfoClip = FCC("oclp");
constexpr uint32_t kRssmInfoDimensions = FCC("odim");
constexpr uint32_t kRssmInfoSequence = FCC("rrsn");
constexpr uint32_t kRssmInfoPayloadType = FCC("rptp");
constexpr uint32_t kRssmCharOrdering = FCC("rrop");
// Private key (tests and diagnostics): an RTPRssmCounters record.
constexpr uint32_t kRssmInfoCounters = FCC("rsct");
struct RTPRssmCounters {
  uint32_t state;
  uint32_t capabilities;
  uint32_t mediaTimeScale;
  uint32_t framePackets;     // packets held in the frame being collected
  uint32_t rejectedPackets;  // refused at fill: header lengths past the packet
  uint32_t droppedFrames;    // frames over a cap
  uint32_t lostChunks;
  uint32_t chunks;
};

// Settings of the caps (integer debug keys; 0 or absent: the default).
constexpr const char* kRssmMaxFramePacketsKey = "rtp_rssm_frame_packets";
constexpr const char* kRssmMaxFrameBytesKey = "rtp_rssm_frame_bytes";
constexpr const char* kRssmMaxChunkBytesKey = "rtp_rssm_chunk_bytes";

// ---------------------------------------------------------------------------
// Calls a payload reassembler makes on its base
// ---------------------------------------------------------------------------
inline ComponentResult RssmSetCapabilities(ComponentInstance base, uint32_t value, uint32_t mask) {
  return CallComponentSelector(base, kRssmSetCapabilitiesSelect, value, mask);
}
inline ComponentResult RssmSetPayloadHeaderLength(ComponentInstance base, uint32_t length) {
  return CallComponentSelector(base, kRssmSetPayloadHeaderLengthSelect, length);
}
inline ComponentResult RssmSetTimeScale(ComponentInstance base, uint32_t scale) {
  return CallComponentSelector(base, kRssmSetTimeScaleSelect, scale);
}
inline ComponentResult RssmNewStreamHandler(ComponentInstance base, FourCC mediaType, Handle description,
                                            uint32_t timeScale, ComponentInstance* outHandler) {
  return CallComponentSelector(base, kRssmNewStreamHandlerSelect, mediaType, description, timeScale, outHandler);
}
inline ComponentResult RssmSetSampleDescription(ComponentInstance c, Handle description) {
  return CallComponentSelector(c, kRssmSetSampleDescriptionSelect, description);
}
inline ComponentResult RssmComputeChunkSize(ComponentInstance c, RTPRssmPacket* list, uint32_t* size) {
  return CallComponentSelector(c, kRssmComputeChunkSizeSelect, list, uintptr_t(0), size);
}

extern "C" __attribute__((visibility("default"))) ComponentResult RTPBaseRssm_ComponentDispatch(
    ComponentParameters* p, void* storage);

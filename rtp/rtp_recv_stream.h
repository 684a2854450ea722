// RTPRecvStream: the receiving half of an RTP session. It takes the RTP
// packets of its source, holds them while the presentation prepares,
// orders them through its sequencer, acknowledges them with "ack " APP
// packets, keeps loss and arrival statistics, writes an optional packet
// log, and hands every accepted packet, as the same message block, to the
// reassembler of its payload type over an endpoint link. It composes the
// stream's RTCP report (RR, SDES, 'LMSS') and feeds the stream clock.
//
// Replies of the reassembler (43 during 768) and of the conductor (517 and
// 514 during 595) arrive inside the calls that cause them: every step
// re-reads the stream's state after a send.
#pragma once

#include <bitset>
#include <cstdint>

#include "core/msgblock.h"
#include "core/statistics.h"
#include "platform/host/host_types.h"
#include "rtp/rtp_clock_source.h"
#include "rtp/rtp_messages.h"
#include "rtp/rtp_sequencer.h"
#include "rtp/rtp_sources.h"
#include "rtp/rtp_stream_clock.h"

struct RTPNetworkPair;

enum : uint32_t {
  kRTPStreamCreated = 1,
  kRTPStreamReady = 2,
  kRTPStreamHolding = 3,
  kRTPStreamPlaying = 4,
};

enum : uint32_t { kRTPLinkCreated = 1, kRTPLinkInitialised = 2, kRTPLinkReady = 3 };

// Packets held while the presentation prepares are bounded: beyond the cap
// the oldest is released (a server that sends long before play cannot
// fill memory).
constexpr uint32_t kRTPHoldQueueMaxPackets = 4096;
constexpr uint32_t kRTPAckBitmapBytes = 40;
constexpr uint32_t kRTPAckDefaultTimeoutMs = 50;
constexpr uint32_t kRTPAckDefaultMaxPackets = 20;

struct RTPRssmLink {
  ComponentInstance reassembler = 0;
  ComponentInstance payloadMap = 0;
  uint8_t payloadType = 0;
  uint32_t endpoint = 0;  // this component's side
  HostTimeBase timeBase = nullptr;
  uint32_t presentationScale = 0;
  uint32_t streamId = 0;
  uint32_t rtpScale = 0;
  ComponentInstance handler = 0;
  uint32_t state = kRTPLinkCreated;
};

struct RTPRecvStreamCounters {
  uint32_t received = 0;
  uint32_t handed = 0;
  uint32_t receivedInCreated = 0;
  uint32_t droppedUnknownScale = 0;
  uint32_t duplicates = 0;
  uint32_t reserved = 0;
  uint32_t withoutReassembler = 0;
  uint32_t invalid = 0;
  uint32_t holdOverflow = 0;
};

struct RTPRecvStreamCreate {
  RTPCNameContext* context = nullptr;
  HostTimeBase timeBase = nullptr;
  uint32_t timeScale = 0;
  uint32_t clientEndpoint = 0;
  ComponentInstance payloadMap = 0;
  ComponentInstance target = 0;
  ComponentInstance self = 0;
  RTPNetworkPair* pair = nullptr;
  uint32_t bufferTime = 0;
};

class RTPRecvStream final : public RtpSourceStream {
 public:
  // RtpSourceStream
  RTPStreamClock* Clock() override { return &clock; }
  RTPRemoteSource* Source() override { return source; }
  void SetSource(RTPRemoteSource* s) override { source = s; }
  void SetAckTimeout(int32_t ms) override;
  void DetachSourceReset() override;
  uint8_t SyncKind() override { return syncKind; }

  RTPRecvStream* next = nullptr;
  RTPCNameContext* context = nullptr;
  RTPNetworkPair* pair = nullptr;
  uint32_t id = 0;
  ComponentInstance target = 0;
  ComponentInstance self = 0;
  uint32_t clientEndpoint = 0;
  RTPRemoteSource* source = nullptr;
  RTPRssmLink* link = nullptr;
  RTPRssmLink* failedLink = nullptr;
  uint32_t state = kRTPStreamCreated;
  RTPSequencer sequencer{};
  RTPStreamClock clock{};
  RtpTimeBaseClockSource clockSource;
  bool firstPacketSeen = false;
  uint32_t bufferTime = 0;
  // Hold queue (arrival order, linked through `next`).
  MsgBlock* holdHead = nullptr;
  MsgBlock* holdTail = nullptr;
  uint32_t holdCount = 0;
  bool playGiven = false;
  uint8_t syncKind = 0;
  bool pendingFirstValid = false;
  uint16_t pendingFirst = 0;
  // Payload types whose reassembler could not be found or failed: each is
  // reported once and its packets only counted.
  std::bitset<128> failedTypes;
  int32_t failedError = 0;
  uint32_t options = 0;  // bit 0: acknowledgements
  bool overBufferAutomatic = true;
  uint32_t overBuffer = 0;
  // Acknowledgements.
  bool ackAdaptive = true;
  uint32_t ackTimeoutMs = kRTPAckDefaultTimeoutMs;
  uint64_t lastAckMicros = 0;
  uint32_t ackMaxPackets = kRTPAckDefaultMaxPackets;
  bool ackPending = false;
  uint16_t ackBase = 0;
  uint16_t ackHighest = 0;
  uint8_t ackBitmap[kRTPAckBitmapBytes] = {};
  bool firstSsrcKnown = false;
  uint32_t firstSsrc = 0;
  HostTimeBase timeBase = nullptr;
  uint32_t timeScale = 0;
  uint32_t rtpScale = 0;
  bool ownPayloadMap = false;
  ComponentInstance payloadMap = 0;
  RTPRecvStreamCounters counters;
  RtpJitter jitter{};
  // Start figures.
  uint32_t firstPacketMicros = 0;
  int32_t startTimeMs = 0;
  uint64_t bytesBeforePlay = 0;
  uint64_t paddedBytesBeforePlay = 0;
  uint32_t startRate = 0;
  uint32_t startRateUdp = 0;
  // Packet log.
  PacketLogInfo log{};
  bool logSet = false;
  uint32_t logFlags = 0;
  uint16_t prevSequence = 0;
  uint32_t prevTimestamp = 0;
  uint32_t prevMicros = 0;
  uint32_t prevPresentation = 0;
};

constexpr uint32_t kRTPLogAbsolute = 0x10000000;
constexpr uint32_t kRTPLogDelta = 0x20000000;

LMSErr RTPRecvStream_Create(RTPRecvStream** out, const RTPRecvStreamCreate& params);
void RTPRecvStream_Dispose(RTPRecvStream* s);
// Takes the chain (one parsed RTP packet).
void RTPRecvStream_HandlePacket(RTPRecvStream* s, MsgBlock* chain);
LMSErr RTPRecvStream_Prepare(RTPRecvStream* s, uint32_t bufferTime);
LMSErr RTPRecvStream_Play(RTPRecvStream* s, const RTPPlayRecord& play);
void RTPRecvStream_Stop(RTPRecvStream* s);
void RTPRecvStream_ForgetFirstPacket(RTPRecvStream* s);
void RTPRecvStream_ReassemblerReady(RTPRecvStream* s, const RTPRssmReadyRecord& ready);
void RTPRecvStream_HandlerChanged(RTPRecvStream* s, ComponentInstance handler);
void RTPRecvStream_SetRtpTimeScale(RTPRecvStream* s, uint32_t scale);
// Passes a message on to the reassembler (48 relayed from the session).
int32_t RTPRecvStream_SendToReassembler(RTPRecvStream* s, uint32_t code, uintptr_t data, uint32_t size);
void RTPRecvStream_Idle(RTPRecvStream* s);
LMSErr RTPRecvStream_SetInfo(RTPRecvStream* s, uint32_t key, uintptr_t value);
LMSErr RTPRecvStream_GetInfo(RTPRecvStream* s, uint32_t key, uintptr_t value);
LMSErr RTPRecvStream_Statistic(RTPRecvStream* s, const LMSStatRequest* request);
// The RR, SDES and 'LMSS' compound in one block (null when the receiver
// report cannot be built).
MsgBlock* RTPRecvStream_Report(RTPRecvStream* s);
// Sends the pending acknowledgement now (tests and the idle timer).
void RTPRecvStream_FlushAck(RTPRecvStream* s);
// The sum of the drop counters.
uint32_t RTPRecvStream_DropSum(const RTPRecvStream* s);
// True when the endpoint is the stream's reassembler link.
bool RTPRecvStream_OwnsEndpoint(const RTPRecvStream* s, uint32_t endpoint);

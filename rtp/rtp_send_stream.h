// RTPSendStream: the sending half of a session in the sender role. It
// links the RTP component to a packetizer ('rtpl'/'rtpm', outside this
// library) that cuts media into RTP payloads; each packet the packetizer
// hands back gets the RTP fixed header (the stream's SSRC and its random
// sequence and timestamp offsets) and goes out on the RTP connection. It
// also produces the stream's sender report and SDES, with NTP times taken
// from one reference shared by all send streams of the presentation.
#pragma once

#include <cstdint>

#include "core/msgblock.h"
#include "core/statistics.h"
#include "core/time_arith.h"
#include "platform/host/host_types.h"
#include "rtp/rtp_clock_source.h"
#include "rtp/rtp_messages.h"

struct RTPNetworkPair;
struct RTPCNameContext;

enum : uint32_t {
  kRTPSendCreated = 1,
  kRTPSendInitialising = 2,
  kRTPSendReady = 3,
  kRTPSendStarting = 4,
  kRTPSendSending = 5,
};

struct RTPSendStream {
  RTPSendStream* next = nullptr;
  ComponentInstance self = 0;
  ComponentInstance target = 0;
  uint32_t packetizerEndpoint = 0;
  RTPCNameContext* context = nullptr;
  uint32_t sessionFlags = 0;
  uint32_t clientEndpoint = 0;
  RTPNetworkPair* pair = nullptr;
  uint8_t payloadType = 0xFF;
  bool srReferenceTaken = false;
  bool counted = false;  // in the context's send-stream count
  bool ownPayloadMap = false;
  ComponentInstance payloadMap = 0;
  HostTimeBase timeBase = nullptr;
  uint32_t rtpScale = 0;
  uint32_t ssrc = 0;
  uint32_t timestampOffset = 0;
  uint16_t sequenceOffset = 0;
  bool sent = false;
  uint16_t lastSequence = 0;
  bool usePacketizerTimestamps = false;
  bool haveGivenTimestamp = false;
  uint32_t lastGivenTimestamp = 0;
  WrapTracker wrap{};
  uint32_t state = kRTPSendCreated;
  uint32_t packetsSent = 0;
  uint32_t octetsSent = 0;  // payload octets (header excluded), as sender reports count them
  uint32_t packetsReported = 0;
  RtpTimeBaseClockSource clockSource;
};

struct RTPSendStreamCreate {
  RTPNetworkPair* pair = nullptr;
  ComponentInstance self = 0;
  ComponentInstance target = 0;
  uint32_t clientEndpoint = 0;
  RTPCNameContext* context = nullptr;
  uint32_t sessionFlags = 0;
  const RTPNewSendStreamRecord* record = nullptr;
};

// Creates the stream and initialises its packetizer (848). On failure the
// stream is disposed and 601 {error, 0, 0} goes to the client.
LMSErr RTPSendStream_Create(RTPSendStream** out, const RTPSendStreamCreate& params);
// 848 to the packetizer (state 2); its 143 may arrive inside.
void RTPSendStream_InitPacketizer(RTPSendStream* s);
void RTPSendStream_Dispose(RTPSendStream* s);
void RTPSendStream_PacketizerReady(RTPSendStream* s, const RTPPacketizerReadyRecord& ready);
void RTPSendStream_SetTimeScale(RTPSendStream* s, uint32_t scale);
LMSErr RTPSendStream_Start(RTPSendStream* s);
void RTPSendStream_Stop(RTPSendStream* s);
int32_t RTPSendStream_Relay(RTPSendStream* s, uint32_t code, uintptr_t data, uint32_t size);
void RTPSendStream_SetPayloadType(RTPSendStream* s, uint8_t pt);
// Takes the block from the packetizer; -5402 for a block shorter than the
// header.
LMSErr RTPSendStream_SendPacket(RTPSendStream* s, MsgBlock* block);
LMSErr RTPSendStream_SetInfo(RTPSendStream* s, uint32_t key, uintptr_t value);
LMSErr RTPSendStream_GetInfo(RTPSendStream* s, uint32_t key, uintptr_t value);
LMSErr RTPSendStream_Statistic(RTPSendStream* s, const LMSStatRequest* request);
// SR and SDES in one block (null with payload type 0xFF).
MsgBlock* RTPSendStream_Report(RTPSendStream* s);

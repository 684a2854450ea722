// RTPSession: one per RTP component instance. It owns the RTP/RTCP network
// pair, the receive stream or the send streams, the tables of remote
// sources and members and a place in the shared CNAME context, and runs
// the RTCP report timer. Every datagram from the network reaches it, is
// classified as RTP or RTCP and goes, as RTP, to the receive stream bound
// to its source, or, as RTCP, through a walk of the compound packet to
// sources, members and stream clocks.
//
// Once the server's address is known (from the connect step), datagrams
// from any other address are dropped and counted before anything reads
// them.
#pragma once

#include <cstdint>

#include "core/msgblock.h"
#include "core/statistics.h"
#include "platform/host/host_types.h"
#include "rtp/rtp_messages.h"
#include "rtp/rtp_network_pair.h"
#include "rtp/rtp_recv_stream.h"
#include "rtp/rtp_send_stream.h"
#include "rtp/rtp_sources.h"

enum : uint32_t {
  kRTPSessionCreated = 1,
  kRTPSessionFailed = 2,
  kRTPSessionOpening = 3,
  kRTPSessionReady = 4,
};

constexpr uint64_t kRTPInitialReportMicros = 2500000;

struct RTPSessionCounters {
  uint32_t noStream = 0;
  uint32_t badHeader = 0;
  uint32_t ownSsrc = 0;
  uint32_t neither = 0;  // datagrams that were neither RTP nor RTCP
  uint32_t dataBytes = 0;
  uint32_t compounds = 0;
  uint32_t badCompounds = 0;
  uint32_t receiverReports = 0;
  uint32_t senderReports = 0;
  uint32_t reportsSent = 0;
};

struct RTPSession {
  RTPCNameContext* context = nullptr;
  ComponentInstance target = 0;
  ComponentInstance self = 0;
  uint32_t clientEndpoint = 0;
  uint32_t flags = 0;
  HostTimeBase timeBase = nullptr;
  uint32_t timeScale = 0;
  RTPSessionSources sources{};
  bool sourcesReady = false;
  RTPNetworkPair pair;
  uint32_t state = kRTPSessionCreated;
  bool opened = false;  // event 1 succeeded
  uint64_t intervalMicros = kRTPInitialReportMicros;
  uint32_t nextRtcp = 0;
  int32_t averageSize = 0;
  RTPSessionCounters counters;
  bool firstSourceReported = false;
  RTPSendStream* sendStreams = nullptr;
  RTPRecvStream* recvStreams = nullptr;
  bool sendInitialDatagram = false;
  bool initialDatagramDue = false;
  uint8_t sendPayloadType = 0;
  uint32_t bufferTime = 0;
};

LMSErr RTPSession_New(RTPSession** out, ComponentInstance target, const RTPCreateSessionRecord& record,
                      uint32_t clientEndpoint, RTPCNameContext* context, ComponentInstance self);
LMSErr RTPSession_Start(RTPSession* s);
void RTPSession_Dispose(RTPSession* s);
void RTPSession_Idle(RTPSession* s);
// Takes the chain.
void RTPSession_ReceiveDatagram(RTPSession* s, uint32_t endpoint, MsgBlock* chain);
void RTPSession_ReceiveRTP(RTPSession* s, MsgBlock* chain);
void RTPSession_ReceiveRTCP(RTPSession* s, MsgBlock* chain);
void RTPSession_ReportTimer(RTPSession* s);
// 518: session state 3 and the pair connects.
LMSErr RTPSession_Connect(RTPSession* s, const void* remote);
LMSErr RTPSession_SetInfo(RTPSession* s, uint32_t streamId, uint32_t key, uintptr_t value);
LMSErr RTPSession_GetInfo(RTPSession* s, uint32_t streamId, uint32_t key, uintptr_t value);
LMSErr RTPSession_GetStatistic(RTPSession* s, uint32_t streamId, const LMSStatRequest* request);
void RTPSession_SendInitialDatagram(RTPSession* s);

// Streams by id, by the endpoint of their link, or first.
RTPRecvStream* RTPSession_FindRecvStream(RTPSession* s, uint32_t id);
RTPRecvStream* RTPSession_RecvStreamOfEndpoint(RTPSession* s, uint32_t endpoint);
RTPSendStream* RTPSession_FindSendStream(RTPSession* s, uint32_t ssrc);
RTPSendStream* RTPSession_SendStreamOfEndpoint(RTPSession* s, uint32_t endpoint);
// Creates a send stream from a 520 record, adds it and initialises its
// packetizer.
LMSErr RTPSession_NewSendStream(RTPSession* s, const RTPNewSendStreamRecord& record);
// Unlinks and disposes; false when the stream is not the session's.
bool RTPSession_DisposeRecvStream(RTPSession* s, RTPRecvStream* stream);
bool RTPSession_DisposeSendStream(RTPSession* s, RTPSendStream* stream);

// RTPNetworkPair: the two connections of an RTP session, one for RTP and one
// for RTCP, each a network component linked to the RTP component by an
// endpoint pair (the RTP component owns the first end, kind 0x80000001).
//
// Client ports are counted up from 6970 in even pairs, RTP even and RTCP
// the next odd port. RTCP is opened first; RTP only once RTCP reported its
// connection. A port pair whose bind reports the address in use (or whose
// bound record differs from the request) is given up and the next pair is
// tried at the next idle, up to the end of the port range, where the
// opening fails with the address-in-use error (the counter never wraps).
//
// Alternatively a 'comp' record names one existing connection that carries
// both RTP and RTCP; its packets are told apart by their second byte.
//
// Events reach the session through the callback at the pair's idle:
// event 1 (connections opened, or failed), event 2 (connected to the
// server's ports, or failed).
//
// Everything runs on the host's calling thread. Replies of the network
// components may arrive inside the requests that cause them, so the state
// is set before every request.
#pragma once

#include <cstdint>
#include <vector>

#include "core/msgblock.h"
#include "platform/host/host_types.h"

constexpr uint16_t kRTPFirstClientPort = 6970;
constexpr uint16_t kRTPLastClientPort = 65534;  // the last even RTP port (RTCP 65535)
constexpr int32_t kRTPErrAddressInUse = -5421;

enum : uint32_t {
  kRTPPairIdle = 0,
  kRTPPairOpeningRtcp = 1,
  kRTPPairRetry = 2,
  kRTPPairOpeningRtp = 3,
  kRTPPairOpened = 4,
  kRTPPairConnectingRtcp = 5,
  kRTPPairConnectingRtp = 6,
  kRTPPairConnected = 7,
  kRTPPairReported = 8,
};

enum : uint32_t { kRTPPairEventOpened = 1, kRTPPairEventConnected = 2 };
enum : uint32_t { kRTPPacketRtp = 1, kRTPPacketRtcp = 2, kRTPPacketNeither = 3 };

using RTPNetworkEventProc = void (*)(int32_t error, uint32_t event, const void* rtpInit, void* refcon);

struct RTPNetworkHalf {
  std::vector<uint8_t> init;    // private copy of the connection's descriptor (or the 'comp' record)
  std::vector<uint8_t> remote;  // private copy of the remote descriptor; empty: none
  uint32_t endpoint = 0;        // this component's side of the link
  bool ownEndpoint = false;     // made here (disposed with the pair)
};

struct RTPNetworkPair {
  RTPNetworkEventProc callback = nullptr;
  void* refcon = nullptr;
  RTPNetworkHalf rtp;
  RTPNetworkHalf rtcp;
  bool ownConnections = false;
  bool shared = false;
  uint16_t nextPort = kRTPFirstClientPort;
  uint32_t state = kRTPPairIdle;
  int32_t error = 0;
  ComponentInstance self = 0;
  uint32_t networkFlags = 0;  // flags of the network-component look-up
  uint32_t portPairsTried = 0;
};

// The transport record is a 'udp '/'tcp ' descriptor, a 'comp' record, or
// null (no connection: the pair only reports). -50 for another type,
// -5405 for 'comp' mode 1, -5402 for a malformed record.
LMSErr RTPNetworkPair_Init(RTPNetworkPair* pair, uint32_t networkFlags, ComponentInstance self, const void* transport,
                           RTPNetworkEventProc callback, void* refcon);
LMSErr RTPNetworkPair_Start(RTPNetworkPair* pair);
// The server's RTP address (a 'udp '/'tcp ' descriptor).
LMSErr RTPNetworkPair_Connect(RTPNetworkPair* pair, const void* remote);
void RTPNetworkPair_Idle(RTPNetworkPair* pair);
// 41 and 43 from the network side: handled (0); other codes are not.
LMSErr RTPNetworkPair_HandleMessage(RTPNetworkPair* pair, uint32_t endpoint, uint32_t code, uintptr_t data,
                                    bool* handled);
uint32_t RTPNetworkPair_Classify(const RTPNetworkPair* pair, uint32_t endpoint, const MsgBlock* block);
// Takes the chain. -50 for another selector, -5401 without an endpoint.
LMSErr RTPNetworkPair_Send(RTPNetworkPair* pair, uint32_t which, MsgBlock* chain);
// The rate keys are asked of both connections and summed into *value
// (which the caller clears); other keys go to the RTP connection.
LMSErr RTPNetworkPair_GetInfo(RTPNetworkPair* pair, uint32_t key, uintptr_t value);
LMSErr RTPNetworkPair_SetInfo(RTPNetworkPair* pair, uint32_t key, uintptr_t value);
// Frees the records and disposes the links it made (the network
// components close with them).
void RTPNetworkPair_Dispose(RTPNetworkPair* pair);

// The RTP connection's descriptor as bound (null before there is one).
const void* RTPNetworkPair_RtpInit(const RTPNetworkPair* pair);
// The server address the RTP connection was pointed at (0: not known).
uint32_t RTPNetworkPair_ServerAddress(const RTPNetworkPair* pair);

// The UDP network component 'netw'/'udp ': datagrams on one socket,
// unicast or multicast, for a client at the other end of an endpoint pair
// (the RTP component's network pair, the SOCKS relay).
//
// Binding (request 48, or the first half of 42) and setting the remote
// address (request 50, or the second half of 42) are separate steps that
// report through messages 41 and 43. Datagrams are read only at idle calls,
// at most kUDPMaxDatagramsPerIdle each, every datagram into a block sized
// by the bytes waiting, and each goes to the client as one chain
// (message 57) carrying its sender address and port. A chain the client
// sends goes out as one datagram.
//
// Senders: while a part of the remote address (address or port) is not
// known, it is learnt from the first datagram whose sender matches the
// parts that are known. Once the address is known only datagrams from it
// are accepted, from any of its ports (servers behind a NAT, or sending
// from another port, exist; the RTP layer checks its sources on the
// address too); the remote port learnt or set stays where datagrams go.
// Sockets bound to a multicast group accept every sender (the group's
// sources are not the remote address the client names).
#pragma once

#include <cstdint>

#include "core/component_frame.h"

constexpr ComponentResult kUDPNetworkVersion = 0x1000A;
constexpr int16_t kUDPStringList = 6969;
constexpr int kUDPMaxDatagramsPerIdle = 200;
constexpr uint32_t kUDPFallbackBlockSize = 4096;
constexpr uint32_t kUDPHeaderBytes = 28;  // counted per datagram by both meters

// The error a bind to a local address already in use reports in message 41.
constexpr int32_t kErrUDPAddressInUse = -5421;

// Component states.
enum : int32_t {
  kUDPStateClosed = 1,
  kUDPStateBinding = 2,
  kUDPStateBound = 3,
  kUDPStateRemoteSet = 4,       // message 43 goes out at the next idle
  kUDPStateRemoteReported = 5,
};

// Private info key (tests and diagnostics): a pointer to a UDPNetworkCounters
// record that receives the component's counters.
constexpr uint32_t kUDPInfoCounters = FCC("udpc");
struct UDPNetworkCounters {
  int32_t state;
  uint32_t droppedSends;     // chains released because no remote address was known
  uint32_t droppedForeign;   // datagrams from a sender other than the remote address
  uint32_t droppedEmpty;     // empty datagrams skipped
};

extern "C" __attribute__((visibility("default"))) ComponentResult UDPNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                               void* storage);

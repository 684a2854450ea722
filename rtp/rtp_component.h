// The RTP component 'rtp ' (any subtype): the RTP and RTCP traffic of one
// media stream. The receive conductor opens one per stream, links it by an
// endpoint pair and asks it with message 512 to create its session, which
// owns the network pair, the receive stream (or send streams) and the RTCP
// timer. Datagrams from the network components arrive through the data
// selector and go to the session; control messages from the conductor,
// the reassemblers and the packetizers arrive through the control selector
// and are told apart by the kind of the endpoint they came on (kind
// 0x80000001 on the links to network components, 1 on the others).
#pragma once

#include "core/component_frame.h"
#include "rtp/rtp_messages.h"

struct RTPSession;

struct RTPComponentGlobals {
  ComponentRecordHeader h;  // self, target, no delegate
  uint32_t clientEndpoint;
  RTPSession* session;
  bool relayingSegmentEnd;  // a 48 being relayed is not relayed again
};

// The session of an instance (tests and diagnostics); null without one.
RTPSession* RTPComponent_Session(ComponentInstance instance);

extern "C" __attribute__((visibility("default"))) ComponentResult RTPComponent_ComponentDispatch(ComponentParameters* p,
                                                                                                 void* storage);

// The TCP network component 'netw'/'tcp ': a byte stream over one TCP
// connection for the client at the other end of an endpoint pair.
//
// Request 42 binds the socket at once and reports message 41; the name
// look-up, the connect and its completion advance through WinSock window
// messages and idle calls, and message 43 reports the outcome at a later
// idle call. While connected each idle call reads at most 200 blocks of
// 1600 bytes, each stamped with its receive time and delivered as message
// 57; what the socket would not take of a send is queued and sent first at
// the next send or idle call. A peer that closes, or a read error, is
// reported as message 47 at the next idle call. Closing a connection
// lets the queued bytes out first (a request sent just before, such as a
// teardown, still reaches the peer), bounded by kTCPCloseDeadlineMs.
#pragma once

#include "core/component_frame.h"

constexpr FourCC kTCPNetworkSubType = FCC("tcp ");
constexpr ComponentResult kTCPNetworkVersion = 0x10009;
constexpr int16_t kTCPStatNamesList = 23210;
constexpr uint32_t kTCPReadBlockSize = 1600;
constexpr uint32_t kTCPReadBlocksPerIdle = 200;
constexpr uint32_t kTCPCloseDeadlineMs = 500;

extern "C" __attribute__((visibility("default"))) ComponentResult TCPNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                               void* storage);

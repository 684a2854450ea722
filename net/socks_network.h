// The SOCKS5 network component 'netw' (registered for 'tcp ' and 'udp '
// descriptors): it offers itself when an enabled SOCKS proxy applies to
// the destination and speaks SOCKS version 5 without authentication.
//
// For a TCP client it opens a plain TCP component to the proxy, greets it,
// asks it to CONNECT to the destination and then relays the byte stream
// both ways. For a UDP client it also opens a plain UDP component, asks for
// UDP ASSOCIATE over the TCP control connection, points the UDP component
// at the relay and adds or strips the SOCKS UDP request header on every
// datagram. To its client it looks like TCP or UDP: request 42 opens, and
// messages 41 and 43 report readiness.
//
// Replies are collected across reads; bytes that follow a reply in the
// same read are handed to the client once it is connected. Datagrams are
// accepted only from the relay, and short or fragmented ones are dropped.
// A relay address of 0.0.0.0 stands for the proxy's own address.
#pragma once

#include "core/component_frame.h"

constexpr FourCC kSocksNetworkMaker = FCC("sock");
constexpr ComponentResult kSocksNetworkVersion = 0x10009;
constexpr uint16_t kSocksDefaultPort = 1080;
// The makers of the plain transports the component opens for itself.
constexpr FourCC kPlainTransportMaker = FCC("nrwl");

extern "C" __attribute__((visibility("default"))) ComponentResult SocksNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                                 void* storage);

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
// Replies are collected across reads (parsed by net/socks_parse); bytes
// that follow a reply in the same read are handed to the client once it is
// connected. Datagrams are accepted only from the relay's own address and
// port, and short or fragmented ones are dropped. A relay address of
// 0.0.0.0 stands for the proxy's own address.
//
// The set-up has a deadline: a proxy that stops answering (silent after
// the greeting, or a reply cut short) ends it with 41 or 43 {10060} after
// 30 s (the debug key lms_socks_setup_timeout, in seconds, sets another
// time), and the connections to the proxy close. The component idles only
// to watch that time. A stop closes the transports in any state. The proxy
// port of the setting is used when the whole value lies in 1-65535 (else
// 1080), and destination names have at most 255 characters, as the
// protocol's length byte allows.
#pragma once

#include "core/component_frame.h"

constexpr FourCC kSocksNetworkMaker = FCC("sock");
constexpr ComponentResult kSocksNetworkVersion = 0x10009;
constexpr uint16_t kSocksDefaultPort = 1080;
// The makers of the plain transports the component opens for itself.
constexpr FourCC kPlainTransportMaker = FCC("nrwl");

extern "C" __attribute__((visibility("default"))) ComponentResult SocksNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                                 void* storage);

// The RTSP-over-HTTP tunnel: the network component 'netw' that serves
// 'http' descriptors. It carries the byte stream of an RTSP session
// through two HTTP/1.0 connections to one server: the body of a GET is the
// stream from the server, the bodies of POSTs (base64) the stream to it.
// Both requests carry the same session cookie, so the server can pair
// them. To its client (the RTSP engine) it looks like TCP: request 42
// opens, messages 41 and 43 report readiness, data flows as message
// blocks, -100 reports an error or an HTTP status with its reason.
//
// The POST side starts as one long POST. Through an HTTP proxy the tunnel
// watches for the first server data after posting; a proxy that holds the
// long POST back (waiting for its announced 32767 bytes) is detected after
// 300 ticks, and the tunnel starts again with a new cookie in the mode of
// one POST per batch, posting again what it had sent. A long POST never
// carries more than the 32767 bytes it announces: the tunnel opens a new
// one with the same cookie before that.
//
// Response heads (redirects, 401 and 407, errors, the server address that
// pins both connections to one server) are answered as follows:
// - 3xx: at most 11 redirects are followed (the 12th is -100 {-5401}); a
//   Location with control bytes or spaces, or to https, is -100 {-5402};
//   a relative Location is resolved against the current URL; credentials
//   and the kept challenge are dropped when the scheme, host or port
//   changes; 305 (use a proxy named by the server) is an error status;
// - 401 and 407: the authentication component ('auth'/'http') fills in the
//   header lines every later request carries; at most 3 such restarts per
//   start, then -100 {401}; a missing component is -100 {401} as well;
// - other non-2xx: -100 {status, reason} (the reason bounded and without
//   control bytes), and the tunnel stops;
// - 2xx: "x-server-ip-address" pins the URL host when it is a literal
//   IPv4 address; without a proxy the address the GET reached pins it.
//
// The session cookie is 16 bytes from the system's random source, as 22
// base64 characters. Logs never show credentials or the cookie.
//
// Everything runs on the host's calling thread.
#pragma once

#include "core/component_frame.h"
#include "net/http_connection.h"

constexpr ComponentResult kHTTPNetworkVersion = 0x1000A;
constexpr uint16_t kHTTPTunnelDefaultPort = 80;
constexpr uint32_t kHTTPTunnelLongPostLength = 32767;
constexpr uint32_t kHTTPTunnelMaxRedirects = 11;
constexpr uint32_t kHTTPTunnelMaxAuthRestarts = 3;
constexpr uint32_t kHTTPTunnelCookieLength = 22;

// Ticks: per-batch POST idle, long POST idle, POST check.
constexpr uint32_t kHTTPTunnelBatchIdleTicks = 60;
constexpr uint32_t kHTTPTunnelLongIdleTicks = 3900;
constexpr uint32_t kHTTPTunnelPostCheckTicks = 300;

// Progress bits.
constexpr uint32_t kTunnelSent41 = 0x1;
constexpr uint32_t kTunnelSent43 = 0x2;
constexpr uint32_t kTunnelPostReady = 0x10000;
constexpr uint32_t kTunnelGetReady = 0x100000;

enum : uint32_t {
  kTunnelStateNew = 0,
  kTunnelStateReady = 1,
  kTunnelStateGetConnecting = 2,
  kTunnelStateGetSent = 3,
  kTunnelStateGetAnswered = 4,
  kTunnelStatePostConnecting = 5,
  kTunnelStateEstablished = 6,
};

extern "C" __attribute__((visibility("default"))) ComponentResult HTTPNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                                void* storage);

// RTSPEngine: RTSP/1.0 over one network connection, for one RTSP session.
//
// The engine opens the connection through a network component (TCP, a
// proxy transport or the HTTP tunnel, chosen from the URL, the settings or
// a forced transport configuration), formats requests with a running CSeq,
// remembers each request until its reply arrives, and cuts the incoming
// byte stream into replies, interleaved '$' frames and requests from the
// server. Replies are matched by CSeq, never by order; server requests are
// answered 501 with their CSeq echoed. Everything reaches the owner
// through one event procedure (and the reply handler of each request).
//
// Received bytes are hostile input. The engine holds them to fixed limits:
// a message head of kRTSPHeadLimit bytes, a whole message of
// kRTSPMessageLimit bytes and kRTSPPendingLimit outstanding requests (the
// oldest is forgotten beyond that). Past a limit it reports 'err ' -5402,
// disconnects, and reads nothing more until the next connect. Bytes that are none of the three kinds of unit (a
// stray CR LF, an HTTP status line, garbage) are dropped line by line,
// with one 'err ' -111 per run of such lines, so later input never stays
// blocked behind them. A unit split across deliveries at any byte gives
// the same events as the same bytes delivered whole.
//
// Owners may call back into the engine from its events: sending requests
// is fine, and a dispose asked for inside a call is carried out when the
// outermost engine call returns (no event follows it). Bytes that arrive
// while the engine is inside its own receive loop are queued behind it.
//
// Everything runs on the host's calling thread.
#pragma once

#include <cstdint>

#include "control/rtsp_headers.h"
#include "core/dyn_array.h"
#include "core/msgblock.h"
#include "core/net_holder.h"
#include "core/text_buf.h"
#include "net/base_stream.h"

// Events (the procedure gets error, event, parameter, refcon).
constexpr FourCC kRTSPEventConnectDone = FCC("cdon");  // parameter: the network error as a value (0: connected)
constexpr FourCC kRTSPEventTerminated = FCC("ctrm");   // the peer closed the connection
constexpr FourCC kRTSPEventError = FCC("err ");        // error; parameter: a NetErrorReason pointer or 0
constexpr FourCC kRTSPEventInterleaved = FCC("idat");  // parameter: RTSPInterleavedInfo*
constexpr FourCC kRTSPEventResponse = FCC("rsps");     // parameter: RTSPResponseInfo*

// The limits on what a server may send.
constexpr uint32_t kRTSPHeadLimit = 64 * 1024;
constexpr uint32_t kRTSPMessageLimit = 4 * 1024 * 1024;
constexpr uint32_t kRTSPPendingLimit = 64;

// 'err ' for bytes that are not an RTSP unit (once per run of such lines).
constexpr int32_t kRTSPErrNotRTSP = -111;

// The largest payload of one interleaved frame.
constexpr uint32_t kRTSPInterleavedMax = 65535;

// Returns a result the engine ignores.
using RTSPEventProc = int32_t (*)(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon);

struct RTSPPendingRequest {
  uint32_t cseq;
  FourCC method;
  RTSPEventProc handler;  // null: the event procedure gets the reply
  uintptr_t refcon;
};

struct RTSPRequestInfo {
  const char* url;          // NUL-terminated; user information is never sent
  const char* headers;      // whole header lines, each ending in CR LF (or null)
  uint32_t headersLength;
  const void* body;         // no body when null or bodyLength is 0
  uint32_t bodyLength;
  RTSPEventProc handler;    // the reply goes here (null: the event procedure)
  uintptr_t handlerRefcon;
  uint32_t cseq;            // out: the request's CSeq
};

// Handed with 'rsps'. The pointers point into a copy of the message that
// lives only during the call.
struct RTSPResponseInfo {
  uint32_t status;
  FourCC method;  // of the matched request
  uint32_t cseq;
  const char* message;
  uint32_t messageLength;
  const char* reason;  // without the CR
  uint32_t reasonLength;
  const char* headers;  // the line after the status line, up to the end of the blank line
  uint32_t headersLength;
  const char* body;  // null when there is none
  uint32_t bodyLength;
  uint32_t transferTime;  // milliseconds from the first to the last block of the reply
};

// Handed with 'idat'; the data lies in the receive buffer and is valid
// only during the call.
struct RTSPInterleavedInfo {
  uint16_t channel;
  const uint8_t* data;
  uint32_t length;
};

struct RTSPEngine {
  RTSPEventProc proc;
  uintptr_t refcon;
  uint8_t opened;
  uint8_t connected;
  uint32_t direct;  // the chosen component's data word: 1 direct, 0 proxy
  DynArray pending;  // RTSPPendingRequest, in the order sent
  uint32_t cseq;
  TextBuf receive;  // text mode
  FourCC networkType;  // of the current connection: 'tcp ', 'udp ' or 'http'
  uint32_t kindFlags;  // kConnectionKindProxy / kConnectionKindTunnel of the current connection
  NetHolder holder;
  uint8_t forced;
  RTSPTransportConfig forcedConfig;
  uint64_t firstArrival;  // milliseconds; 0: none recorded
  uint64_t lastArrival;
  LogRef* log;  // handed to the network component; may be null

  // Re-entrancy.
  uint32_t depth;          // engine calls on the stack
  uint8_t dead;            // disposed while calls were on the stack
  uint8_t receiving;       // inside the receive loop
  uint8_t dropReceive;     // a new connection was made during the loop
  uint8_t connecting;      // inside RTSPEngine_Connect
  uint8_t connectReported; // 'cdon' went out during that call
  MsgBlock* deferred;      // chains that arrived during the receive loop (linked by next)
  NetHolder retired;       // a connection of another kind, closed once no call is on the stack
  // Input that is not RTSP.
  uint8_t resyncing;       // inside a run of dropped lines
  uint8_t gaveUp;          // a limit was passed: nothing more is read until the next connect
};

LMSErr RTSPEngine_New(RTSPEngine** outEngine);
// Null is accepted. Inside an engine call the engine stops at once and is
// freed when that call returns.
void RTSPEngine_Dispose(RTSPEngine* engine);
LMSErr RTSPEngine_SetEventProc(RTSPEngine* engine, RTSPEventProc proc, uintptr_t refcon);
LMSErr RTSPEngine_SetTransportConfig(RTSPEngine* engine, const RTSPTransportConfig* config);
// The log reference handed to the network component when connecting
// (owned by the caller, kept by pointer).
LMSErr RTSPEngine_SetLogRef(RTSPEngine* engine, LogRef* log);

// flags: kConnectionMayUseProxy, kConnectionMayUseTunnel (the session
// passes both). Returns once request 42 is sent; the outcome arrives as
// 'cdon'. A request refused at once is answered here (no 'cdon' follows);
// -2003 when no network component serves the descriptor.
LMSErr RTSPEngine_Connect(RTSPEngine* engine, const char* url, uint32_t flags);
LMSErr RTSPEngine_Disconnect(RTSPEngine* engine);

// -5403 for a method outside the table; -5402 for a URL with control
// bytes or spaces, or extra header text that is not whole header lines.
LMSErr RTSPEngine_SendRequest(RTSPEngine* engine, FourCC method, RTSPRequestInfo* request);
// '$', channel, 16-bit length, then the chain. The chain is taken in every
// case; without a connection it is released and 0 answered; -5402 for a
// payload above 65535 bytes.
LMSErr RTSPEngine_SendInterleaved(RTSPEngine* engine, uint8_t channel, MsgBlock* chain);

// One idle to every component of the connection (they read only then).
LMSErr NetConnection_Idle(RTSPEngine* engine);

LMSErr RTSPEngine_GetNetInfo(RTSPEngine* engine, uint32_t key, uintptr_t value);
LMSErr RTSPEngine_SetNetInfo(RTSPEngine* engine, uint32_t key, uintptr_t value);
LMSErr RTSPEngine_GetNetDiagnostics(RTSPEngine* engine, void* value);

// The base-stream callback of the engine's connection.
ComponentResult RTSPEngine_NetworkProc(StreamCallbackParams* params, uint8_t* notHandled, uintptr_t refcon);
// The received byte stream, one delivered chain at a time (taken).
LMSErr RTSPEngine_ReceiveData(RTSPEngine* engine, MsgBlock* chain);
// A network message {error word, second word}: 41, 43, 47, -100; -5400 for others.
LMSErr RTSPEngine_NetworkMessage(RTSPEngine* engine, int32_t code, const void* data);

// The 20-byte property request of RTSPEngine_GetNetDiagnostics.
struct RTSPPropertyRequest {
  FourCC propertyClass;  // 'netw'
  FourCC propertyID;     // 'ntdg'
  uint32_t size;         // 4
  void* value;
  uint32_t zero;
};
constexpr uint32_t kRTSPPropertyRequest = FCC("prpg");

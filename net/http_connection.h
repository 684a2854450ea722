// HTTPConnection: an HTTP/1.0 client over one TCP connection for an owner
// (a stream reader, the RTSP-over-HTTP tunnel).
//
// The connection reaches the network component that serves a 'tcp '
// descriptor (plain TCP, or SOCKS when a SOCKS proxy applies) through a
// network holder, directly to the server or to the configured HTTP proxy.
// It sends one request at a time with a fixed head layout, collects and
// parses the response head, and hands the owner everything through one
// event procedure: 'cdon' connection done, 'ctrm' connection ended,
// 'phdr' raw head (option bit 1), 'hedr' parsed head, 'data' body bytes.
//
// Outside input is held to the wire format: a request target, User-Agent
// or extra head text with a CR, LF or NUL is refused (-5402) and nothing
// is sent; other bytes outside the URL-safe set are percent-encoded in the
// target. The response head is capped at 64 KiB and a body collected under
// request option bit 0 at kHTTPCollectLimit; a response past either cap,
// or one to a collecting request whose Content-Length is not a number,
// ends the connection with 'ctrm' and error -5402. A collected body is
// delivered once: at its announced length (at once when that is 0), or,
// when no length was announced, whole at the connection close before
// 'ctrm'; bytes past the announced length are dropped. Through a proxy
// the absolute request target leaves out the URL's user information.
// Logged heads leave out credentials and cookies.
//
// Everything runs on the host's calling thread.
#pragma once

#include <cstdint>

#include "core/logs.h"
#include "core/msgblock.h"
#include "core/net_holder.h"
#include "core/text_buf.h"
#include "core/text_protocol.h"
#include "core/transport_settings.h"  // LMSProxyEntry
#include "net/net_records.h"

// Events to the owner.
constexpr FourCC kHTTPEventConnectDone = FCC("cdon");
constexpr FourCC kHTTPEventTerminated = FCC("ctrm");
constexpr FourCC kHTTPEventRawHead = FCC("phdr");
constexpr FourCC kHTTPEventHead = FCC("hedr");
constexpr FourCC kHTTPEventData = FCC("data");

// Methods.
constexpr FourCC kHTTPMethodGET = FCC("get ");
constexpr FourCC kHTTPMethodHEAD = FCC("head");
constexpr FourCC kHTTPMethodPOST = FCC("post");
constexpr FourCC kHTTPMethodNone = FCC("none");

// Options of New/Init.
constexpr uint32_t kHTTPOptionLenientStatusLine = 0x1;  // status line may end at a lone CR or the text end
constexpr uint32_t kHTTPOptionRawHead = 0x2;            // 'phdr' instead of parsing

// Request option bit 0: collect the body up to Content-Length, one 'data'.
constexpr uint32_t kHTTPRequestCollectBody = 0x1;

// Flags of ConnectUsingURL: bit 0 looks up the configured HTTP proxy.
constexpr uint32_t kHTTPConnectUseProxySettings = 0x1;

// Log flags.
constexpr uint32_t kHTTPLogCalls = 0x01000000;
constexpr uint32_t kHTTPLogSentBuffers = 0x1;
constexpr uint32_t kHTTPLogSentData = 0x4;

// The error of 'ctrm' when the peer closed.
constexpr int32_t kHTTPErrConnectionClosed = -3285;

// The most body bytes a collecting request accepts.
constexpr uint32_t kHTTPCollectLimit = 4 * 1024 * 1024;

enum : uint32_t {
  kHTTPStateIdle = 0,
  kHTTPStateConnecting = 1,
  kHTTPStateConnected = 2,
  kHTTPStateRequestSent = 3,
  kHTTPStateRequestSent2 = 4,  // treated like 3
  kHTTPStateHeadReceived = 5,
};

// The procedure gets (error, event, event data, refcon).
using HTTPEventProc = int32_t (*)(int32_t error, FourCC event, void* data, uintptr_t refcon);

// 'phdr' data: the owner sets headComplete to 1 (and fills head) once the
// buffered text holds the whole head.
struct HTTPRawHeadEvent {
  uint32_t zero;
  uint32_t length;
  const char* text;
  uint8_t headComplete;
  HTTPResponseHead head;
};

// 'data' data.
struct HTTPDataEvent {
  uint32_t whole;  // 1: the body delivered at once at its announced length
  uint32_t length;
  const char* bytes;
};

struct HTTPRequestSpec {
  FourCC method;          // 'get ', 'head' or 'post'
  const char* url;        // absolute "http://" URL or a path
  const char* extraHead;  // complete header lines, each ending in CR LF
  uint32_t extraHeadLength;
  const void* body;
  uint32_t bodyLength;  // 0: no body and no Content-Length line
  uint32_t options;     // kHTTPRequestCollectBody
};

struct HTTPConnection {
  uintptr_t owner[3];  // the owner's words; never touched after initialisation
  uint8_t allocated;   // made by HTTPConnection_New
  uint32_t options;
  char* userAgent;  // owned; null: no User-Agent line
  uint16_t defaultPort;
  uint8_t useProxy;
  NetInitInfo* proxy;  // owned copy (LMSDisposePtr)
  HTTPEventProc proc;
  uintptr_t refcon;
  uint32_t state;
  FourCC method;
  uint8_t opened;
  uint8_t connected;
  uint32_t direct;  // the 'knca' data word of the chosen component
  TextBuf buffer;
  NetHolder holder;
  uint32_t endpoint;
  uint32_t requestOptions;
  uint8_t contentLengthFound;
  uint32_t contentLength;  // 0xFFFFFFFF: unknown
  uint8_t collectDone;     // the collected body was delivered; later bytes are dropped
  LMSLog log;
  uint32_t logFlags;
};

LMSErr HTTPConnection_New(const uint32_t* options, HTTPConnection** outConnection);
LMSErr HTTPConnection_Init(HTTPConnection* connection, const uint32_t* options);
void HTTPConnection_Dispose(HTTPConnection* connection);
void HTTPConnection_SetNotifyProc(HTTPConnection* connection, HTTPEventProc proc, uintptr_t refcon);
// -50 for a value with a CR, LF or NUL; -108.
LMSErr HTTPConnection_SetUserAgent(HTTPConnection* connection, const char* text, uint32_t length);
LMSErr HTTPConnection_SetProxy(HTTPConnection* connection, const NetInitInfo* descriptor);
void HTTPConnection_SetLog(HTTPConnection* connection, LMSLog log, uint32_t logFlags);

LMSErr HTTPConnection_ConnectUsingURL(HTTPConnection* connection, const char* url, uint32_t flags);
LMSErr HTTPConnection_Connect(HTTPConnection* connection, const NetInitInfo* descriptor);
LMSErr HTTPConnection_Disconnect(HTTPConnection* connection);

LMSErr HTTPConnection_SendRequest(HTTPConnection* connection, const HTTPRequestSpec* request);
LMSErr HTTPConnection_SendGET(HTTPConnection* connection, const HTTPRequestSpec* request);
LMSErr HTTPConnection_SendHEAD(HTTPConnection* connection, const HTTPRequestSpec* request);
LMSErr HTTPConnection_SendPOST(HTTPConnection* connection, const HTTPRequestSpec* request);
// Further POST body data; the chain is taken in every case.
LMSErr HTTPConnection_SendMoreDataSB(HTTPConnection* connection, MsgBlock* chain);

void HTTPConnection_SetReadPaused(HTTPConnection* connection, uint8_t paused);
LMSErr HTTPConnection_GetStreamInfo(HTTPConnection* connection, uint32_t key, uintptr_t value);

// The descriptor of the configured HTTP proxy for the URL, in a new block
// (LMSDisposePtr); -5401 (null) when no proxy applies.
LMSErr HTTP_GetProxyNetworkInitInfo(const char* url, uint16_t defaultPort, NetInitInfo** outDescriptor, LMSLog log,
                                    uint32_t logFlags);

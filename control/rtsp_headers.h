// The small RTSP vocabulary that the message engine, the session, the
// conductor and the media conductor share: the method table, builders of
// request header lines, parsers of the Transport, RTP-Info and
// x-dynamic-rate reply headers, the rules for the "RTSP://", "RTSPU://"
// and "RTSPHTTP://" schemes, and the choice and construction of the
// connection descriptor through which an RTSP connection is opened (HTTP
// tunnel, RTSP proxy or direct).
//
// Numbers in header values are written and read independently of the
// locale (a decimal point, always). Every number that comes from a server
// is read bounded: ports 1 to 65535, interleaved channels 0 to 255 with a
// count of 1 or 2; a "source" is taken only as a literal IPv4 address, so
// a reply cannot point the client's reports at a host by name.
//
// User information in an RTSP URL ("rtsp://user:password@host/...") is
// never sent in a request line and never logged: RTSPStripUserInfo takes
// it out and hands it to the caller, who keeps it only to answer a 401.
//
// Blocks returned through "new" arguments come from LMSNewPtr and are
// freed with LMSDisposePtr.
#pragma once

#include <cstdint>

#include "core/log_ref.h"
#include "core/logs.h"
#include "core/text_buf.h"
#include "net/net_records.h"
#include "platform/host/host_types.h"

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
// Log references come from core/log_ref.h; these names are the ones the
// RTSP code uses for its tag, connection-log kind and pass-on flag.
constexpr FourCC kLogRefInUse = kLogRefTag;
constexpr FourCC kLogRefKindConnection = kLogKindConnection;
constexpr uint32_t kLogRefPassOn = kLogRefOn;

// The log of a reference that may be written to, or null.
LMSLog LogRef_Log(const LogRef* ref);

// One transport configuration of a session: a 10-byte slot, the rest zero.
struct __attribute__((packed, aligned(2))) RTSPTransportConfig {
  FourCC protocol;  // 'udp ': RTSP over TCP, media over UDP; 'http': everything through the tunnel
  uint16_t port;
  uint16_t reserved[2];
};
static_assert(sizeof(RTSPTransportConfig) == 10);

constexpr uint32_t kTransportHasClientPort = 0x1;
constexpr uint32_t kTransportHasServerPort = 0x2;
constexpr uint32_t kTransportHasSource = 0x4;
constexpr uint32_t kTransportHasInterleaved = 0x8;

struct RTSPTransportInfo {
  uint32_t flags;
  FourCC lowerTransport;  // 'udp ', or 'tcp ' for RTP/AVP/TCP
  uint16_t clientPort;    // first number of the range
  uint16_t serverPort;
  char* source;           // new NUL-terminated dotted IPv4 text (the caller frees it), or null
  uint32_t firstChannel;  // 0..255
  uint32_t channelCount;  // 1 or 2
};

struct RTPInfoEntry {
  const char* url;  // into the header value
  uint32_t urlLength;
  uint8_t hasRTPTime;
  uint8_t hasSeq;
  uint8_t hasSSRC;
  uint8_t hasInterleaved;
  uint32_t seq;
  uint32_t rtpTime;
  uint32_t ssrc;
  uint32_t firstChannel;
  uint32_t channelCount;
};

constexpr uint32_t kDynamicRateHasRate = 0x1;
constexpr uint32_t kDynamicRateHasRTT = 0x2;

struct RTSPDynamicRateInfo {
  uint32_t flags;
  uint32_t rate;
  uint32_t roundTripTime;
};

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
constexpr FourCC kRTSPMethodAnnounce = FCC("annc");
constexpr FourCC kRTSPMethodDescribe = FCC("desc");
constexpr FourCC kRTSPMethodGetParameter = FCC("gprm");
constexpr FourCC kRTSPMethodOptions = FCC("optn");
constexpr FourCC kRTSPMethodPause = FCC("paus");
constexpr FourCC kRTSPMethodPlay = FCC("play");
constexpr FourCC kRTSPMethodRecord = FCC("rcrd");
constexpr FourCC kRTSPMethodSetParameter = FCC("sprm");
constexpr FourCC kRTSPMethodSetup = FCC("stup");
constexpr FourCC kRTSPMethodTeardown = FCC("trdn");

// The method's text ("DESCRIBE", ...), or null for a code outside the table.
const char* RTSPMethodText(FourCC method);
// A new copy of the method's text; -50 for a code outside the table.
LMSErr RTSPMethodName(FourCC method, char** outName);

// ---------------------------------------------------------------------------
// Numbers in header values
// ---------------------------------------------------------------------------
// Room for any value RTSPFormatSeconds writes, and its NUL.
constexpr uint32_t kRTSPSecondsTextSize = 48;
// Seconds with six decimals ("1.000000"), whatever the locale. A value
// that is not finite is written as 0, one beyond +-10^15 as +-10^15.
void RTSPFormatSeconds(double seconds, char (&out)[kRTSPSecondsTextSize]);
// A decimal number of seconds from the start of the range ("2.5",
// "10"), whatever the locale: true with the value when it is finite and
// within [0, maxSeconds]; false for anything else (NaN, infinities,
// negative or larger values, no digits).
bool RTSPParseSeconds(const char* text, uint32_t length, double maxSeconds, double* outSeconds);

// ---------------------------------------------------------------------------
// Header builders: each appends one line ("Name: value\r\n") to the buffer
// and answers the error of the append.
// ---------------------------------------------------------------------------
// "Transport: <transport>;client_port=<first>-<second>".
LMSErr AddTransportHeader(TextBuf* buf, const char* transport, int32_t firstPort, int32_t secondPort);
// "Range: npt=<start>-" for an open end (0x7fffffff or
// 0x7fffffffffffffff), else "Range: npt=<start>-<end>", in seconds of the
// time scale with six decimals. -50 for time scale 0.
LMSErr AddRangeHeader(TextBuf* buf, uint32_t timeScale, int64_t start, int64_t end);
LMSErr AddBandwidthHeader(TextBuf* buf, uint32_t bitsPerSecond);
// "Accept-Language" with the language list of the library's language
// table for the selector; its error is returned and nothing written.
LMSErr AddAcceptLanguageHeader(TextBuf* buf, int16_t languageSelector);

// ---------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------
// The "Transport" header of a header block. The record is cleared first;
// -50 when there is no Transport header; -108.
LMSErr ParseTransportHeader(const char* headers, uint32_t length, RTSPTransportInfo* outInfo);
// Frees the source copy and clears the record.
void RTSPTransportInfo_Dispose(RTSPTransportInfo* info);
// The next comma-separated entry of an "RTP-Info" value: *cursor is null
// before the first call and moves past each entry. False when no entry
// is left.
bool NextRTPInfoEntry(const char* value, uint32_t length, const char** cursor, RTPInfoEntry* outEntry);
// "x-dynamic-rate: <rate>;rtt=<ms>": the rate before a ';' and the rtt
// parameter after it. Without a ';' nothing is set. 0, -50.
LMSErr ParseDynamicRateHeader(const char* value, uint32_t length, RTSPDynamicRateInfo* outInfo);

// ---------------------------------------------------------------------------
// URL schemes
// ---------------------------------------------------------------------------
// 0 when the URL begins with "RTSP://" or "RTSPHTTP://" (any case), else -5402.
LMSErr CheckRTSPScheme(const char* url, uint32_t length);
// "RTSP://..." and "RTSPU://..." are copied unchanged; any other
// "<scheme>://rest" becomes "RTSP://rest". -5402 without "://"; -108.
LMSErr NormalizeRTSPURL(const char* url, uint32_t length, char** outURL);
// The URL without its user information ("user:password@" before the
// host), in a new block; when the URL has some, *outUserInfo (may be
// null) receives a new copy of it ("user:password", or "user"), else null.
// A URL without user information is copied unchanged. 0, -50, -108.
LMSErr RTSPStripUserInfo(const char* url, uint32_t length, char** outURL, char** outUserInfo);

// ---------------------------------------------------------------------------
// Connection descriptors
// ---------------------------------------------------------------------------
// flags of MakeConnectionInfo
constexpr uint32_t kConnectionMayUseProxy = 0x1;
constexpr uint32_t kConnectionMayUseTunnel = 0x10000;
// kind flags it reports
constexpr uint32_t kConnectionKindProxy = 0x1;
constexpr uint32_t kConnectionKindTunnel = 0x10000;

constexpr uint16_t kRTSPDefaultPort = 554;

// True when the connection goes through the HTTP tunnel: the debug key
// "lms_force_http", a saved 'http' transport (its port becomes the
// default port) or the "RTSPHTTP://" scheme; the default port is 0 in the
// other two cases.
bool ShouldUseHTTPTunnel(const char* url, uint32_t length, uint16_t* outDefaultPort);

// Every descriptor is a new cleared block; on failure *outDescriptor is
// null. User information in the URL is never copied into a descriptor.
//
// HTTP tunnel first (flags bit 16 and ShouldUseHTTPTunnel), then an RTSP
// proxy (flags bit 0 and one applies), then direct with the saved
// transport's port as the default port (554 when none is saved).
LMSErr MakeConnectionInfo(const char* url, uint32_t flags, NetInitInfoHead** outDescriptor, uint32_t* ioKindFlags,
                          const LogRef* log);
// For a configuration of the dynamic transport choice: 'http' gives the
// tunnel at the configuration's port; 'udp ' the RTSP proxy when flags
// bit 0 is set and one applies, else direct with the configuration's port
// as the default port; any other protocol -50.
LMSErr MakeConnectionInfoForConfig(const char* url, uint32_t flags, NetInitInfoHead** outDescriptor,
                                   uint32_t* ioKindFlags, const LogRef* log, const RTSPTransportConfig* config);
// A 'tcp ' descriptor to the configured RTSP proxy (port 554 when it names
// none); -5402 when none is configured or the URL's host is excluded.
LMSErr MakeRTSPProxyConnectionInfo(const char* url, const LogRef* log, NetInitInfoHead** outDescriptor,
                                   uint32_t* ioKindFlags);
// A 'tcp ' descriptor ('udp ' for "RTSPU://") to the URL's host; the port
// is the URL's, else the default port, else 554. -5402 when the URL does
// not split or names no host.
LMSErr MakeDirectConnectionInfo(uint16_t defaultPort, const char* url, const LogRef* log,
                                NetInitInfoHead** outDescriptor);
// The 'http' descriptor for the tunnel (default port 0: the tunnel
// chooses).
LMSErr MakeHTTPConnectionInfo(uint16_t defaultPort, const LogRef* log, NetInitInfoHead** outDescriptor,
                              uint32_t* ioKindFlags, const char* url);
// The current saved transport configuration.
LMSErr GetSavedTransport(uint16_t* outPort, FourCC* outProtocol);

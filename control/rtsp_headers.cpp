/*
 * Translates between the engine's values and RTSP text, and turns a URL plus settings into the
 * descriptor from which a network component opens a connection. The builders append one header
 * line to a TextBuf, while the parsers read bounded text and record what they found in flag bits
 * or has-fields, so an absent or malformed parameter leaves its flag clear. For a connection,
 * MakeConnectionInfo tries the tunnel, then the proxy, then a direct address, and
 * MakeConnectionInfoForConfig does the same from a forced configuration. No mutable state is kept
 * here. Strings and descriptors returned through out parameters belong to the caller.
 */
#include "control/rtsp_headers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_encoding.h"
#include "core/text_protocol.h"
#include "core/transport_settings.h"
#include "core/url_text.h"
#include "net/http_connection.h"

namespace {

struct MethodRow {
  FourCC code;
  const char* text;
};
// Searched from the top by RTSPMethodText; a code without a row here has no text, so a new method
// needs a row before its name can be produced.
constexpr MethodRow kMethods[] = {
    {kRTSPMethodAnnounce, "ANNOUNCE"},   {kRTSPMethodDescribe, "DESCRIBE"},
    {kRTSPMethodGetParameter, "GET_PARAMETER"}, {kRTSPMethodOptions, "OPTIONS"},
    {kRTSPMethodPause, "PAUSE"},         {kRTSPMethodPlay, "PLAY"},
    {kRTSPMethodRecord, "RECORD"},       {kRTSPMethodSetParameter, "SET_PARAMETER"},
    {kRTSPMethodSetup, "SETUP"},         {kRTSPMethodTeardown, "TEARDOWN"},
};

// Either value as the end of a range means "no end" to AddRangeHeader, so callers holding 32-bit
// or 64-bit times can both ask for an open range.
constexpr int64_t kOpenEnd32 = 0x7fffffff;
constexpr int64_t kOpenEnd64 = 0x7fffffffffffffff;
// Bounds the text RTSPFormatSeconds can produce: 1e15 takes 16 digits, a point and six decimals,
// so 24 characters with a minus sign.
constexpr double kLargestSeconds = 1e15;
constexpr uint32_t kMaxChannel = 255;
// Descriptor sizes: a 'tcp '/'udp ' descriptor holds its name (and NUL)
// from byte 86, an 'http' descriptor its URL (and NUL) from byte 26.
constexpr uint32_t kDirectDescriptorExtra = 88;
constexpr uint32_t kHTTPDescriptorExtra = uint32_t(kNetInitInfoHTTPUrlOffset) + 1;
// The longest URL that still fits a descriptor of kNetInitInfoMaxSize bytes together with the
// fixed part and the NUL.
constexpr uint32_t kMaxDescriptorURL = kNetInitInfoMaxSize - kHTTPDescriptorExtra;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at the start of [p, end), at most `limit`: true with the
// value when there was at least one digit and the value stays within it.
bool LeadingNumber(const char* p, const char* end, uint64_t limit, uint64_t* out) {
  // Text after the digits is ignored, so "5000-5001" gives 5000. On failure the output is left
  // untouched.
  uint64_t v = 0;
  const char* q = p;
  for (; q < end && IsDigit(*q); ++q) {
    // Testing the limit after each digit stops the loop long before 64 bits could overflow, since
    // the callers pass limits no larger than UINT32_MAX. With limit 65535, "70000" fails at its
    // fifth digit instead of being cut short.
    v = v * 10 + uint64_t(*q - '0');
    if (v > limit) return false;
  }
  if (q == p) return false;
  *out = v;
  return true;
}

// Takes the first port of a pair such as "5000-5001". Port 0 and anything above 65535 are refused,
// so the caller's flag stays clear for them.
bool ReadPort(const char* p, uint32_t length, uint16_t* out) {
  uint64_t v = 0;
  if (!LeadingNumber(p, p + length, 65535, &v) || v == 0) return false;
  *out = uint16_t(v);
  return true;
}

// "first[-last]": the first channel 0..255, the count 1, or 2 when a
// larger last number follows (a wider range is clamped: the '$' framing
// carries one channel per byte and a stream uses two).
bool ReadInterleaved(const char* p, uint32_t length, uint32_t* first, uint32_t* count) {
  const char* end = p + length;
  uint64_t v = 0;
  if (!LeadingNumber(p, end, kMaxChannel, &v)) return false;
  *first = uint32_t(v);
  *count = 1;
  // Examples: "0-1" gives first 0 and count 2, "4" and "4-4" give count 1, and "0-7" is clamped to
  // count 2.
  const char* dash = static_cast<const char*>(std::memchr(p, '-', length));
  uint64_t last = 0;
  if (dash && dash + 1 < end) {
    // Digits after the dash, however many: only "larger" matters.
    const char* q = dash + 1;
    const char* digitsEnd = q;
    while (digitsEnd < end && IsDigit(*digitsEnd)) ++digitsEnd;
    if (digitsEnd > q) {
      // There is at least one digit here, so a failure can only mean a number above UINT32_MAX,
      // which is larger than any channel.
      const bool huge = !LeadingNumber(q, digitsEnd, UINT32_MAX, &last);
      if (huge || last > v) *count = 2;
    }
  }
  return true;
}

// Null counts as empty, and the scan stops at the descriptor limit, so the length work on a huge
// URL stays bounded.
uint32_t BoundedLength(const char* text) { return text ? uint32_t(strnlen(text, kNetInitInfoMaxSize)) : 0; }

// Shared by the direct and the proxy path. On success the caller owns the descriptor through its
// head pointer; a name or parameter the constructor refuses is reported as kErrStreamBadData, the
// same answer as for an unusable URL.
LMSErr DirectDescriptor(FourCC type, const char* host, uint32_t hostLength, uint16_t port,
                        NetInitInfoHead** out) {
  NetInitInfo* d = nullptr;
  if (hostLength > kNetMaxNameUDP) return kErrStreamBadData;
  if (LMSErr e = NetInitInfo_NewTCP(host, hostLength, port, kDirectDescriptorExtra, &d))
    return e == kErrParam ? LMSErr(kErrStreamBadData) : e;
  // NetInitInfo_NewTCP serves both kinds, so the type is written again in the head and the remote
  // address; otherwise a 'udp ' request would not be marked as one.
  d->head.type = d->remote.type = type;
  // The local address: the same type, size 32, family 4, port 0, no
  // address and no name.
  std::memset(&d->local, 0, sizeof d->local);
  d->local.type = type;
  d->local.size = 32;
  d->local.family = kNetFamilyIPv4;
  *out = &d->head;
  return kErrNone;
}

}  // namespace

LMSLog LogRef_Log(const LogRef* ref) {
  // A reference whose tag is not kLogRefInUse counts as no log, so callers need to test only the
  // returned value.
  return (ref != nullptr && ref->tag == kLogRefInUse) ? ref->log : nullptr;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
const char* RTSPMethodText(FourCC method) {
  for (const auto& row : kMethods)
    if (row.code == method) return row.text;
  return nullptr;
}

// Hands out an allocated copy that the caller must release, unlike RTSPMethodText, which returns
// the table's own string.
LMSErr RTSPMethodName(FourCC method, char** outName) {
  if (outName == nullptr) return kErrParam;
  *outName = nullptr;
  const char* text = RTSPMethodText(method);
  if (text == nullptr) return kErrParam;
  return StrDup(text, outName);
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
void RTSPFormatSeconds(double seconds, char (&out)[kRTSPSecondsTextSize]) {
  // This has to come before the clamp: a NaN compares false with both bounds and would pass
  // through it unchanged.
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLargestSeconds, kLargestSeconds);
  // to_chars ignores the locale, so the decimal separator is a point as the protocol needs. It
  // writes no NUL, hence the one byte held back for it. 12.5 becomes "12.500000".
  const auto [end, ec] = std::to_chars(out, out + sizeof out - 1, seconds, std::chars_format::fixed, 6);
  *(ec == std::errc() ? end : out) = '\0';
}

// Reads the number at the start of the text and ignores what follows, so "12.5-30" gives 12.5. A
// value above maxSeconds is refused, not clamped, and the output is written only on success.
bool RTSPParseSeconds(const char* text, uint32_t length, double maxSeconds, double* outSeconds) {
  if (text == nullptr || outSeconds == nullptr) return false;
  constexpr uint32_t kLongest = 63;
  // Only the first 63 characters are looked at, leading blanks included, which bounds the
  // conversion for long input.
  if (length > kLongest) length = kLongest;
  const char* p = text;
  const char* end = text + length;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // Plain decimal forms only: no sign, no "inf" or "nan", no hexadecimal.
  if (p == end || !(IsDigit(*p) || *p == '.')) return false;
  double value = 0;
  // The fixed format does not accept an exponent, so "1e5" is read as 1. A lone "." passes the
  // check above but fails here.
  const auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr == p || !std::isfinite(value) || value < 0 || value > maxSeconds) return false;
  *outSeconds = value;
  return true;
}

// ---------------------------------------------------------------------------
// Header builders
// ---------------------------------------------------------------------------
LMSErr AddTransportHeader(TextBuf* buf, const char* transport, int32_t firstPort, int32_t secondPort) {
  if (transport == nullptr) return kErrParam;
  // "RTP/AVP" with ports 5000 and 5001 gives "RTP/AVP;client_port=5000-5001".
  const std::string value = std::string(transport) + ";client_port=" + std::to_string(firstPort) + "-" +
                            std::to_string(secondPort);
  return WriteHeaderLine(buf, "Transport", value.c_str());
}

LMSErr AddRangeHeader(TextBuf* buf, uint32_t timeScale, int64_t start, int64_t end) {
  // Start and end count units of 1/timeScale second, so a zero scale would divide by zero. With
  // scale 600, start 1500 and end 6000 the value is "npt=2.500000-10.000000".
  if (timeScale == 0) return kErrParam;
  char startText[kRTSPSecondsTextSize];
  RTSPFormatSeconds(double(start) / double(timeScale), startText);
  std::string value = std::string("npt=") + startText + "-";
  // An open end leaves nothing after the dash, as in "npt=2.500000-".
  if (end != kOpenEnd32 && end != kOpenEnd64) {
    char endText[kRTSPSecondsTextSize];
    RTSPFormatSeconds(double(end) / double(timeScale), endText);
    value += endText;
  }
  return WriteHeaderLine(buf, "Range", value.c_str());
}

LMSErr AddBandwidthHeader(TextBuf* buf, uint32_t bitsPerSecond) {
  return WriteHeaderLine(buf, "Bandwidth", std::to_string(bitsPerSecond).c_str());
}

LMSErr AddAcceptLanguageHeader(TextBuf* buf, int16_t languageSelector) {
  Handle list = nullptr;
  if (LMSErr e = LMSGetLanguageTable(languageSelector, &list)) return e;
  const uint32_t size = uint32_t(HostHandleSize(list));
  // The text may fill the handle without a NUL, so the search for one is bounded by the handle's
  // size. The copy must be made before the handle is disposed.
  std::string value(*list, strnlen(*list, size));
  LMSDisposeHandle(list);
  return WriteHeaderLine(buf, "Accept-Language", value.c_str());
}

// ---------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------
LMSErr ParseTransportHeader(const char* headers, uint32_t length, RTSPTransportInfo* outInfo) {
  // "RTP/AVP/TCP;interleaved=0-1" yields kNetTypeTCP, first channel 0, channel count 2 and the
  // interleaved flag. If the header can't be fetched, that error is returned with the defaults in
  // place.
  if (outInfo == nullptr) return kErrParam;
  *outInfo = RTSPTransportInfo{};
  // UDP is the default for RTP/AVP when no lower transport is named.
  outInfo->lowerTransport = kNetTypeUDP;
  char* value = nullptr;
  if (LMSErr e = GetHeaderValueCopy(headers, length, "Transport", &value)) return e;
  const uint32_t n = uint32_t(std::strlen(value));
  // "RTP/AVP" "/" "TCP" at the start gives TCP.
  if (n >= 11 && HasPrefixCI(value, n, "RTP/AVP/TCP", 11)) outInfo->lowerTransport = kNetTypeTCP;

  const char* v = nullptr;
  uint32_t vLength = 0;
  // A bad port is not an error: the flag stays clear and parsing goes on with the other
  // parameters.
  if (FindParameter(value, n, "client_port", &v, &vLength) && ReadPort(v, vLength, &outInfo->clientPort))
    outInfo->flags |= kTransportHasClientPort;
  if (FindParameter(value, n, "server_port", &v, &vLength) && ReadPort(v, vLength, &outInfo->serverPort))
    outInfo->flags |= kTransportHasServerPort;
  LMSErr err = kErrNone;
  // Only a literal IPv4 address: a name would make the client look it up
  // and send its reports wherever the server says.
  if (FindParameter(value, n, "source", &v, &vLength) && ParseIPv4(v, vLength, nullptr)) {
    // This copy belongs to outInfo until RTSPTransportInfo_Dispose. Failing to make it is the one
    // parameter error that ends parsing and is returned.
    err = NewCStringFromBytes(v, vLength, &outInfo->source);
    if (err == kErrNone) outInfo->flags |= kTransportHasSource;
  }
  if (err == kErrNone && FindParameter(value, n, "interleaved", &v, &vLength) &&
      ReadInterleaved(v, vLength, &outInfo->firstChannel, &outInfo->channelCount))
    outInfo->flags |= kTransportHasInterleaved;
  // The parameter pointers above lie inside this copy, so it can be released only after the last
  // of them has been read.
  LMSDisposePtr(value);
  return err;
}

void RTSPTransportInfo_Dispose(RTSPTransportInfo* info) {
  if (info == nullptr) return;
  // The source is the only allocation the info holds; the reset that follows drops the freed
  // pointer along with the flags.
  LMSDisposePtr(info->source);
  *info = RTSPTransportInfo{};
}

// An iterator: start with a null cursor and pass the same value and length on each call until it
// answers false. An entry's URL is a pointer and length into value, without a NUL of its own, and
// is usable only as long as value is.
bool NextRTPInfoEntry(const char* value, uint32_t length, const char** cursor, RTPInfoEntry* outEntry) {
  if (value == nullptr || cursor == nullptr || outEntry == nullptr) return false;
  const char* end = value + length;
  const char* from = *cursor ? *cursor : value;
  // A cursor at the end answers false again, so calling once too often is harmless; a cursor
  // outside the value is refused before it is read.
  if (from < value || from >= end) return false;
  const char* entry = nullptr;
  uint32_t entryLength = 0;
  // With no token left the cursor is parked at the end, so the next call stops at the range check.
  if (!NextListToken(from, uint32_t(end - from), &entry, &entryLength)) {
    *cursor = end;
    return false;
  }
  *outEntry = RTPInfoEntry{};
  const char* v = nullptr;
  uint32_t vLength = 0;
  if (FindParameter(entry, entryLength, "url", &v, &vLength)) {
    outEntry->url = v;
    outEntry->urlLength = vLength;
  }
  int32_t number = 0;
  // The has-fields tell a parameter that is present with value 0 from one that is absent, which
  // the number alone cannot do.
  if (FindParameter(entry, entryLength, "seq", &v, &vLength)) {
    TextToLong(v, vLength, &number);
    outEntry->seq = uint32_t(number);
    outEntry->hasSeq = 1;
  }
  if (FindParameter(entry, entryLength, "rtptime", &v, &vLength)) {
    TextToLong(v, vLength, &number);
    outEntry->rtpTime = uint32_t(number);
    outEntry->hasRTPTime = 1;
  }
  if (FindParameter(entry, entryLength, "ssrc", &v, &vLength)) {
    TextToLong(v, vLength, &number);
    outEntry->ssrc = uint32_t(number);
    outEntry->hasSSRC = 1;
  }
  if (FindParameter(entry, entryLength, "interleaved", &v, &vLength) &&
      ReadInterleaved(v, vLength, &outEntry->firstChannel, &outEntry->channelCount))
    outEntry->hasInterleaved = 1;
  *cursor = entry + entryLength;
  return true;
}

// "1500000;rtt=250" gives rate 1500000 and round trip time 250 with both flags set; ";rtt=80" sets
// only the round trip flag.
LMSErr ParseDynamicRateHeader(const char* value, uint32_t length, RTSPDynamicRateInfo* outInfo) {
  if (value == nullptr || outInfo == nullptr) return kErrParam;
  *outInfo = RTSPDynamicRateInfo{};
  const char* semicolon = static_cast<const char*>(std::memchr(value, ';', length));
  // A value without a semicolon is accepted but leaves both flags clear, so callers must test the
  // flags and not just the result.
  if (semicolon == nullptr) return kErrNone;
  const char* p = value;
  while (p < semicolon && *p == ' ') ++p;
  uint64_t rate = 0;
  // The digits are read no further than the semicolon, and a number above UINT32_MAX counts as
  // missing.
  if (LeadingNumber(p, semicolon, UINT32_MAX, &rate)) {
    outInfo->rate = uint32_t(rate);
    outInfo->flags |= kDynamicRateHasRate;
  }
  const char* v = nullptr;
  uint32_t vLength = 0;
  uint64_t rtt = 0;
  if (FindParameter(semicolon + 1, uint32_t(value + length - semicolon - 1), "rtt", &v, &vLength) &&
      LeadingNumber(v, v + vLength, UINT32_MAX, &rtt)) {
    outInfo->roundTripTime = uint32_t(rtt);
    outInfo->flags |= kDynamicRateHasRTT;
  }
  return kErrNone;
}

// ---------------------------------------------------------------------------
// URL schemes
// ---------------------------------------------------------------------------
LMSErr CheckRTSPScheme(const char* url, uint32_t length) {
  // Narrower than NormalizeRTSPURL: an RTSPU URL is refused here but kept as it is there.
  if (HasPrefixCI(url, length, "RTSP://", 7) || HasPrefixCI(url, length, "RTSPHTTP://", 11)) return kErrNone;
  return kErrStreamBadData;
}

LMSErr NormalizeRTSPURL(const char* url, uint32_t length, char** outURL) {
  if (outURL == nullptr) return kErrParam;
  *outURL = nullptr;
  if (url == nullptr) return kErrStreamBadData;
  // These two schemes are copied unchanged. RTSPU has to survive because MakeDirectConnectionInfo
  // picks UDP by it.
  if (HasPrefixCI(url, length, "RTSP://", 7) || HasPrefixCI(url, length, "RTSPU://", 8))
    return NewCStringFromBytes(url, length, outURL);
  const char* rest = SkipSchemeSeparator(url, length);
  if (rest == nullptr) return kErrStreamBadData;
  const std::string normal = "RTSP://" + std::string(rest, size_t(url + length - rest));
  return NewCStringFromBytes(normal.data(), uint32_t(normal.size()), outURL);
}

LMSErr RTSPStripUserInfo(const char* url, uint32_t length, char** outURL, char** outUserInfo) {
  if (outUserInfo) *outUserInfo = nullptr;
  if (outURL == nullptr) return kErrParam;
  *outURL = nullptr;
  if (url == nullptr) return kErrParam;
  const char* hostPart = SkipSchemeSeparator(url, length);
  if (hostPart == nullptr) return NewCStringFromBytes(url, length, outURL);
  const char* end = url + length;
  // The search for '@' is limited to the part before the first slash, so an '@' in the path is
  // left alone.
  const char* hostEnd = static_cast<const char*>(std::memchr(hostPart, '/', size_t(end - hostPart)));
  if (hostEnd == nullptr) hostEnd = end;
  // The user information ends at the last '@' of the host part.
  const char* at = nullptr;
  // Taking the last '@' removes a password that itself contains one: for "u:p@q@host" the host is
  // "host", and no piece of the password stays in the URL.
  for (const char* p = hostPart; p < hostEnd; ++p)
    if (*p == '@') at = p;
  if (at == nullptr) return NewCStringFromBytes(url, length, outURL);
  std::string stripped(url, size_t(hostPart - url));
  stripped.append(at + 1, size_t(end - at - 1));
  if (LMSErr e = NewCStringFromBytes(stripped.data(), uint32_t(stripped.size()), outURL)) return e;
  if (outUserInfo) {
    if (LMSErr e = NewCStringFromBytes(hostPart, uint32_t(at - hostPart), outUserInfo)) {
      // Both strings or neither: the URL is taken back when the user information cannot be copied,
      // so a caller has nothing to release after an error.
      LMSDisposePtr(*outURL);
      *outURL = nullptr;
      return e;
    }
  }
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Connection descriptors
// ---------------------------------------------------------------------------
LMSErr GetSavedTransport(uint16_t* outPort, FourCC* outProtocol) {
  // Either output may be null. Both are zeroed first, so a failed lookup reads as port 0 and
  // protocol 0.
  if (outPort) *outPort = 0;
  if (outProtocol) *outProtocol = 0;
  LMSTransportEntry entry{};
  if (LMSErr e = LMSGetTransport(0, &entry)) return e;
  if (outPort) *outPort = uint16_t(entry.port & 0xFFFF);
  if (outProtocol) *outProtocol = entry.protocol;
  return kErrNone;
}

bool ShouldUseHTTPTunnel(const char* url, uint32_t length, uint16_t* outDefaultPort) {
  if (outDefaultPort) *outDefaultPort = 0;
  // The order matters for the port: the preference and the URL scheme leave the default port at 0,
  // and only the saved HTTP transport supplies one. With the preference set, the saved port is
  // therefore not consulted.
  if (HasBooleanPref("lms_force_http")) return true;
  uint16_t port = 0;
  FourCC protocol = 0;
  if (GetSavedTransport(&port, &protocol) == kErrNone && protocol == kNetTypeHTTP) {
    if (outDefaultPort) *outDefaultPort = port;
    return true;
  }
  return HasPrefixCI(url, length, "RTSPHTTP://", 11);
}

LMSErr MakeHTTPConnectionInfo(uint16_t defaultPort, const LogRef* log, NetInitInfoHead** outDescriptor,
                              uint32_t* ioKindFlags, const char* url) {
  if (outDescriptor == nullptr) return kErrParam;
  *outDescriptor = nullptr;
  if (url == nullptr) return kErrParam;
  char* stripped = nullptr;
  // The descriptor carries the whole URL, so the user information is removed before it is copied
  // there.
  if (LMSErr e = RTSPStripUserInfo(url, BoundedLength(url), &stripped, nullptr)) return e;
  const uint32_t urlLength = uint32_t(std::strlen(stripped));
  if (urlLength > kMaxDescriptorURL) {
    LMSDisposePtr(stripped);
    return kErrStreamBadData;
  }
  const uint32_t total = urlLength + kHTTPDescriptorExtra;
  LMSErr err = kErrNone;
  // A short URL can make the total smaller than the structure, so at least the structure's size is
  // allocated. The head still records the total, which counts the fixed part, the URL and its NUL.
  auto* d = reinterpret_cast<NetInitInfoHTTP*>(LMSNewPtr(std::max<uint32_t>(total, sizeof(NetInitInfoHTTP)),
                                                          kLMSAllocClear, &err));
  if (d == nullptr) {
    LMSDisposePtr(stripped);
    return err ? err : LMSErr(kErrMemFull);
  }
  d->head = {kNetTypeHTTP, kNetInitInfoVersion, 0, 0, total};
  d->defaultPort = defaultPort;
  std::memcpy(reinterpret_cast<char*>(d) + kNetInitInfoHTTPUrlOffset, stripped, urlLength + 1);
  LMSDisposePtr(stripped);
  // Set once nothing more can fail, so a failed attempt leaves the caller's flags as they were.
  if (ioKindFlags) *ioKindFlags |= kConnectionKindTunnel;
  if (LMSLog l = LogRef_Log(log))
    LMSLogPrintf(l, kLMSLogLineEnd, "setting connection to http, default port=%ld", static_cast<long>(defaultPort));
  *outDescriptor = &d->head;
  return kErrNone;
}

LMSErr MakeDirectConnectionInfo(uint16_t defaultPort, const char* url, const LogRef* log,
                                NetInitInfoHead** outDescriptor) {
  if (outDescriptor == nullptr) return kErrParam;
  *outDescriptor = nullptr;
  const uint32_t length = BoundedLength(url);
  const char* host = nullptr;
  uint32_t hostLength = 0;
  uint16_t port = 0;
  if (!SplitURL(url, length, &host, &hostLength, &port, nullptr) || hostLength == 0) return kErrStreamBadData;
  // The port in the URL wins, then the caller's default, then kRTSPDefaultPort.
  if (port == 0) port = defaultPort ? defaultPort : kRTSPDefaultPort;
  const FourCC type = HasPrefixCI(url, length, "RTSPU://", 8) ? kNetTypeUDP : kNetTypeTCP;
  if (LMSErr e = DirectDescriptor(type, host, hostLength, port, outDescriptor)) return e;
  if (LMSLog l = LogRef_Log(log)) {
    // The host is a slice of the URL without a NUL, so it is copied before being printed with %s.
    const std::string hostText(host, hostLength);
    // The type code is unpacked from its high byte down, which is the order in which its
    // characters read.
    const char typeText[5] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type), 0};
    LMSLogPrintf(l, kLMSLogLineEnd, "setting connection - server '%s', networktype '%.4s', port %ld",
                 hostText.c_str(), typeText, static_cast<long>(port));
  }
  return kErrNone;
}

LMSErr MakeRTSPProxyConnectionInfo(const char* url, const LogRef* log, NetInitInfoHead** outDescriptor,
                                   uint32_t* ioKindFlags) {
  if (outDescriptor == nullptr) return kErrParam;
  *outDescriptor = nullptr;
  if (url == nullptr) return kErrParam;
  // An error from this function means "no proxy for this URL"; its callers then go on to a direct
  // connection.
  if (LMSIsHostExcludedFromProxy(url, 0)) return kErrStreamBadData;
  LMSProxyEntry entry{};
  // The proxy's host is a counted string: byte 0 holds the length and the text starts at byte 1,
  // so a zero first byte means no host is set.
  if (NetFirstEnabledProxy(FCC("rtsp"), &entry) != kErrNone || entry.host[0] == 0) return kErrStreamBadData;
  uint16_t port = uint16_t(entry.port & 0xFFFF);
  if (port == 0) port = kRTSPDefaultPort;
  const char* host = reinterpret_cast<const char*>(entry.host + 1);
  // The descriptor names the proxy, not the host of the URL, and its type is TCP even for an RTSPU
  // URL.
  if (LMSErr e = DirectDescriptor(kNetTypeTCP, host, entry.host[0], port, outDescriptor)) return e;
  if (ioKindFlags) *ioKindFlags |= kConnectionKindProxy;
  if (LMSLog l = LogRef_Log(log)) {
    const std::string hostText(host, entry.host[0]);
    LMSLogPrintf(l, kLMSLogLineEnd, "using rtsp proxy '%s' port %ld", hostText.c_str(), static_cast<long>(port));
  }
  return kErrNone;
}

LMSErr MakeConnectionInfo(const char* url, uint32_t flags, NetInitInfoHead** outDescriptor, uint32_t* ioKindFlags,
                          const LogRef* log) {
  if (outDescriptor == nullptr) return kErrParam;
  *outDescriptor = nullptr;
  if (url == nullptr) return kErrParam;
  const uint32_t length = BoundedLength(url);
  uint16_t defaultPort = 0;
  // Once the tunnel is chosen its result is final: an error is returned without trying the proxy
  // or a direct connection.
  if ((flags & kConnectionMayUseTunnel) && ShouldUseHTTPTunnel(url, length, &defaultPort))
    return MakeHTTPConnectionInfo(defaultPort, log, outDescriptor, ioKindFlags, url);
  // Any proxy failure, running out of memory included, falls through to the direct connection
  // below.
  if ((flags & kConnectionMayUseProxy) &&
      MakeRTSPProxyConnectionInfo(url, log, outDescriptor, ioKindFlags) == kErrNone)
    return kErrNone;
  uint16_t savedPort = 0;
  if (GetSavedTransport(&savedPort, nullptr) != kErrNone) savedPort = 0;
  // The saved port is only a default; a port written in the URL still takes precedence inside the
  // call.
  return MakeDirectConnectionInfo(savedPort ? savedPort : kRTSPDefaultPort, url, log, outDescriptor);
}

// The forced configuration replaces the preference, the saved transport and the scheme test for
// the tunnel. HTTP is used even when flags lacks kConnectionMayUseTunnel, while the proxy still
// needs its flag.
LMSErr MakeConnectionInfoForConfig(const char* url, uint32_t flags, NetInitInfoHead** outDescriptor,
                                   uint32_t* ioKindFlags, const LogRef* log, const RTSPTransportConfig* config) {
  if (outDescriptor == nullptr) return kErrParam;
  *outDescriptor = nullptr;
  if (url == nullptr || config == nullptr) return kErrParam;
  if (config->protocol == kNetTypeHTTP)
    return MakeHTTPConnectionInfo(config->port, log, outDescriptor, ioKindFlags, url);
  // Only HTTP and UDP are valid here; a configuration naming TCP is refused with kErrParam.
  if (config->protocol != kNetTypeUDP) return kErrParam;
  if ((flags & kConnectionMayUseProxy) &&
      MakeRTSPProxyConnectionInfo(url, log, outDescriptor, ioKindFlags) == kErrNone)
    return kErrNone;
  return MakeDirectConnectionInfo(config->port, url, log, outDescriptor);
}

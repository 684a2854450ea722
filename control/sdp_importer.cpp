/*
 * Turns the text of a session description into presentation atoms, with a stream atom for each
 * RTP/AVP section. The component's import calls go through Import to SDPImporter_ParseText, which
 * cuts the text into lines; Line then picks a handler by the first letter. The handlers share one
 * ParseState, whose current atom decides whether a line describes the whole presentation or the
 * latest stream, so the order of lines matters. A stream is completed when the next m= line or the
 * end of the text arrives, and Finish adds what depends on the whole text.
 */
#include "control/sdp_importer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "control/pres_description.h"
#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/text_encoding.h"
#include "core/text_protocol.h"
#include "core/url_text.h"

namespace {

using std::string_view;

// Marks a stream whose first format is not a number from 0 to 127; it lies outside that range, so
// it cannot be mistaken for a real payload type.
constexpr uint16_t kNoPayloadType = 0xFF;
constexpr uint8_t kMaxPayloadType = 127;
// Bounded reads into an int32_t and refuses negative values, so the largest rate that passes is in
// practice 0x7fffffff.
constexpr uint32_t kMaxClockRate = 0x80000000u;
constexpr uint32_t kMaxChannels = 255;
// Times at or beyond this many seconds leave the 16.16 conversion.
constexpr double kFixedSecondsLimit = 32768.0;

// Holds nothing but the common header. What an import needs to remember lives in a ParseState on
// the stack, so one import leaves nothing behind for the next.
struct ImporterRecord {
  ComponentRecordHeader h;
};

// What a c= line says.
struct Connection {
  uint32_t address = 0;  // the first dotted number in the most significant byte
  std::string hostName;  // when the text is not a dotted quad
  uint8_t ttl = 0;
  bool multicast = false;
};

// Lives for one call of SDPImporter_ParseText. Before the first m= line, stream is 0 and current
// is the presentation; in an RTP section both are the stream atom; in a skipped section both are
// 0.
struct ParseState {
  uint32_t flags = 0;
  HostAtomContainer c = nullptr;
  HostAtom pres = 0;
  HostAtom stream = 0;      // the current 'mstr'; 0 before the first m= line
  bool skipping = false;    // inside an m= section that is not RTP/AVP
  bool transportWritten = false;
  bool streamHasControl = false;
  int streams = 0;
  // The c= line from before the first m= line, used for streams that bring none of their own.
  Connection session;
  // The longest range given by a stream. Finish uses it as the presentation's duration when the
  // session part gave none.
  int64_t longestDuration = 0;  // 1/600 s
  int64_t sessionDuration = 0;
  HostAtom current = 0;  // where line atoms go
  uint16_t mediaPort = 0;
  uint8_t payloadType = 0;
  std::string mediaType;
  // Set by sdplang and used by the text attributes that follow it. An m= line does not reset the
  // language, so one given at session level carries on into the streams.
  uint16_t languageCode = 0;
  std::string languageText;
};

bool EqualCI(string_view a, string_view b) {
  return a.size() == b.size() && EqualBuffers(a.data(), b.data(), uint32_t(a.size()), uint32_t(b.size()));
}

bool StartsCI(string_view text, string_view prefix) {
  return HasPrefixCI(text.data(), uint32_t(text.size()), prefix.data(), uint32_t(prefix.size()));
}

int32_t Number(string_view s, uint32_t options, bool* valid) {
  return ParseDecimal(s.data(), uint32_t(s.size()), options, valid);
}

// An unsigned number of at most max; false when invalid or larger.
bool Bounded(string_view s, uint32_t options, uint32_t max, uint32_t* out) {
  // With a maximum of 127, "96" is stored and "128" gives false. On false *out is left alone, so
  // callers can set a default beforehand.
  bool valid = false;
  const int32_t v = Number(s, options | kParseNoSign, &valid);
  if (!valid || v < 0 || uint32_t(v) > max) return false;
  *out = uint32_t(v);
  return true;
}

// The field up to the next space and what follows it (empty when none).
string_view Field(string_view text, string_view* rest) {
  // A single space separates fields, so two in a row yield an empty field. The text is taken by
  // value, which allows Field(rest, &rest).
  const size_t space = text.find(' ');
  *rest = space == text.npos ? string_view() : text.substr(space + 1);
  return text.substr(0, space);
}

// Seconds to 1/600 s: below 32768 s through 16.16 fixed point (the integer
// part times 600 plus the fraction times 600, rounded), beyond it exactly.
int64_t SecondsToUnits(double seconds) {
  // 10.5 s is 688128 in 16.16: whole part 10, fraction 32768, so 6000 + 300 = 6300 units. The
  // floor also suits negative times: -0.5 s gives whole part -1 and fraction 32768, so -600 + 300
  // = -300.
  if (std::fabs(seconds) >= kFixedSecondsLimit) return std::llround(seconds * 600.0);
  const int64_t fixed = std::llround(seconds * 65536.0);
  const int64_t whole = fixed >> 16;  // floor
  const int64_t fraction = fixed & 0xFFFF;
  return whole * 600 + (fraction * 600 + 0x8000) / 65536;
}

// A floating-point number after blanks; false when none or not finite.
bool ReadSeconds(string_view* text, double* out) {
  while (!text->empty() && (text->front() == ' ' || text->front() == '\t')) text->remove_prefix(1);
  const char* end = text->data() + text->size();
  // Parsing stops at the first character that cannot belong to the number, so "0-10.5" yields 0
  // and leaves "-10.5" for the caller. The words "inf" and "nan" parse as well, which is why the
  // result is tested for being finite.
  const auto [p, ec] = std::from_chars(text->data(), end, *out, std::chars_format::general);
  if (ec != std::errc() || p == text->data() || !std::isfinite(*out) || std::fabs(*out) > kSDPMaxRangeSeconds)
    return false;
  text->remove_prefix(size_t(p - text->data()));
  return true;
}

// ---------------------------------------------------------------------------
// Atoms
// ---------------------------------------------------------------------------
LMSErr AddText(ParseState& s, HostAtom parent, FourCC type, string_view text) {
  return PresDesc_AddText(s.c, parent, type, text.data(), text.size(), false);
}

// The child of a type at index 1 under parent, made when missing.
LMSErr FindOrAdd(ParseState& s, HostAtom parent, FourCC type, HostAtom* out) {
  *out = HostAtomFindChildByIndex(s.c, parent, type, 1, nullptr);
  // Reusing the first atom gathers repeated attributes under one parent instead of adding a new
  // parent for each.
  if (*out != 0) return kErrNone;
  return PresDesc_AddAtom(s.c, parent, type, 0, nullptr, 0, out);
}

LMSErr DynamicPayload(ParseState& s, uint8_t payload, HostAtom* out) {
  LMSErr err = PresDesc_DynamicPayload(s.c, s.current, payload, out);
  // A zero atom is turned into an error here, so the callers can use *out without a test of their
  // own.
  if (err == kErrNone && *out == 0) err = kErrMemFull;
  return err;
}

// The payload number that starts an rtpmap, fmtp or channel layout value
// (a whole field of digits before the first space); false to ignore it.
bool PayloadField(string_view value, uint8_t* payload, string_view* rest) {
  // "96 H264/90000" gives payload 96 and the rest "H264/90000". A value without a space, or with a
  // number above 127, is refused, and the callers then skip the attribute without failing the
  // import.
  const size_t space = value.find(' ');
  if (space == value.npos) return false;
  uint32_t n = 0;
  if (!Bounded(value.substr(0, space), kParseNoLeadingSpace | kParseWholeField, kMaxPayloadType, &n)) return false;
  *payload = uint8_t(n);
  *rest = value.substr(space + 1);
  return true;
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------
LMSErr FinishStream(ParseState& s, const Connection& connection) {
  // The transport is written once per stream. The first c= line inside the section therefore wins,
  // and CloseStream's later call with the session's connection does nothing.
  if (s.stream == 0 || s.transportWritten) return kErrNone;
  RTPTransportSpec spec;
  spec.payloadType = s.payloadType;
  // A multicast group uses the same address and port at both ends. A description from RTSP
  // supplies the remote address but leaves the ports at their defaults. For sending, the m= port
  // is the remote one; otherwise it is the local port to receive on.
  if (connection.multicast) {
    spec.localPort = spec.remotePort = s.mediaPort;
    spec.localAddress = spec.remoteAddress = connection.address;
    spec.multicastTTL = connection.ttl;
  } else if ((s.flags & kSDPImportFromRTSP) && !(s.flags & kSDPImportForSending)) {
    spec.remoteAddress = connection.address;
    spec.remoteName = connection.hostName;
  } else if (s.flags & kSDPImportForSending) {
    spec.remotePort = s.mediaPort;
    spec.remoteAddress = connection.address;
    spec.remoteName = connection.hostName;
  } else {
    spec.localPort = s.mediaPort;
  }
  LMSErr err = PresDesc_AddStreamHeader(s.c, s.stream);
  if (err == kErrNone) err = PresDesc_AddRtpTransport(s.c, s.stream, spec, PresImportStyle::SDP);
  if (err == kErrNone) s.transportWritten = true;
  return err;
}

// Ends the current stream: its transport, and the base URL as its control
// when it named none of its own.
LMSErr CloseStream(ParseState& s) {
  if (s.stream == 0) return kErrNone;
  // A stream that had no c= line gets its transport here, from the session's connection. This has
  // to come before stream is cleared, because FinishStream does nothing without one.
  LMSErr err = FinishStream(s, s.session);
  if (err == kErrNone && !s.streamHasControl) err = AddText(s, s.stream, kPresControlAtom, kSDPBaseURLControl);
  s.stream = 0;
  return err;
}

// m=<media> <port>[/<count>] <protocol> <format> ...
LMSErr MediaLine(ParseState& s, string_view value) {
  // The previous stream is closed first, while mediaPort and payloadType still hold its values;
  // the lines below overwrite them. A malformed m= line fails the whole import, unlike most
  // malformed attributes, which are skipped.
  if (LMSErr err = CloseStream(s); err != kErrNone) return err;
  s.skipping = false;
  string_view rest;
  const string_view media = Field(value, &rest);
  if (media.empty() || rest.empty()) return kErrStreamBadData;
  const string_view port = Field(rest, &rest);
  if (rest.empty()) return kErrStreamBadData;
  uint32_t portValue = 0;
  if (!Bounded(port, 0, 65535, &portValue)) return kErrStreamBadData;
  const string_view protocol = Field(rest, &rest);
  // The comparison is by prefix, so profiles such as RTP/AVPF are accepted too.
  if (!StartsCI(protocol, "RTP/AVP")) {
    s.skipping = true;  // a section of another protocol: none of its lines
    s.current = 0;
    return kErrNone;
  }
  // Counted after the protocol test, so skipped sections do not use up the limit.
  if (++s.streams > kSDPMaxStreams) return kErrStreamBadData;
  uint8_t payload = 0;
  if (!rest.empty()) {
    string_view more;
    uint32_t n = 0;
    // Only the first format is read: for "96 97" the stream's payload type is 96. An m= line that
    // lists no format at all keeps 0.
    payload = Bounded(Field(rest, &more), 0, kMaxPayloadType, &n) ? uint8_t(n) : kNoPayloadType;
  }
  HostAtom stream = 0;
  if (LMSErr err = PresDesc_NewStream(s.c, s.pres, media.data(), media.size(), false, &stream); err != kErrNone)
    return err;
  s.stream = s.current = stream;
  s.transportWritten = false;
  s.streamHasControl = false;
  s.mediaType.assign(media);
  s.mediaPort = uint16_t(portValue);
  s.payloadType = payload;
  return kErrNone;
}

// c=IN IP4 <address>[/<ttl>][/<count>]
LMSErr ConnectionLine(ParseState& s, string_view value) {
  // Connections of other network or address types are ignored without an error; the stream then
  // falls back on the session's connection.
  if (!StartsCI(value, "IN IP4 ")) return kErrNone;
  string_view text = value.substr(7);
  const size_t slash = text.find('/');
  const string_view address = text.substr(0, slash);
  if (address.empty() || address.size() > kSDPMaxHostNameLength) return kErrNone;
  Connection c;
  // Text that is not a dotted quad is kept as a host name with address 0, so the test below cannot
  // take it for a multicast address.
  if (!ParseIPv4(address.data(), uint32_t(address.size()), &c.address)) {
    c.address = 0;
    c.hostName.assign(address);
  }
  c.multicast = (c.address >> 28) == 0xE;
  if (c.multicast) {
    c.ttl = 1;
    if (slash != text.npos) {
      const string_view ttl = text.substr(slash + 1);
      bool valid = false;
      const int32_t v = Number(ttl, kParseNoSign, &valid);
      if (valid) c.ttl = uint8_t(std::min<int32_t>(v, 255));
    }
  }
  // Before the first m= line the connection is just remembered. Inside a stream it is written at
  // once, which is possible because the m= line has already supplied the port and the payload
  // type.
  if (s.stream == 0) {
    s.session = std::move(c);
    return kErrNone;
  }
  return FinishStream(s, c);
}

// b=<modifier>:<number>
LMSErr BandwidthLine(ParseState& s, string_view value) {
  const bool tias = StartsCI(value, "TIAS:");
  const size_t skip = tias ? 5 : (StartsCI(value, "CT:") || StartsCI(value, "AS:")) ? 3 : 0;
  if (skip == 0) return kErrNone;
  bool valid = false;
  const int32_t n = Number(value.substr(skip), kParseWholeField | kParseNoSign, &valid);
  if (!valid || n <= 0) return kErrNone;
  // TIAS counts bits per second, CT and AS thousands of them, taken here as 1024: "AS:64" gives
  // 65536. The product is formed in 64 bits and held at UINT32_MAX, since 4194304 * 1024 would
  // already overflow 32 bits.
  const uint64_t bits = tias ? uint64_t(n) : std::min<uint64_t>(uint64_t(n) * 1024, UINT32_MAX);
  const PresBandwidth record{0, uint32_t(bits)};
  // One record is kept per presentation or stream. TIAS replaces whatever is there, while CT and
  // AS fill an empty place, so TIAS wins whichever order the lines come in.
  const HostAtom existing = HostAtomFindChildByIndex(s.c, s.current, kPresBandwidthAtom, 1, nullptr);
  if (existing == 0) return PresDesc_AddAtom(s.c, s.current, kPresBandwidthAtom, 0, &record, sizeof record);
  return tias ? HostAtomSetData(s.c, existing, sizeof record, &record) : LMSErr(kErrNone);
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------
LMSErr RangeAttribute(ParseState& s, string_view value) {
  // At session level the first usable range counts and later ones are ignored.
  if (s.stream == 0 && s.sessionDuration != 0) return kErrNone;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.substr(0, 4) != "npt=") return kErrNone;
  value.remove_prefix(4);
  double start = 0, end = 0;
  if (!ReadSeconds(&value, &start) || value.empty() || value.front() != '-') return kErrNone;
  value.remove_prefix(1);
  if (!ReadSeconds(&value, &end) || !(end > start)) return kErrNone;
  // Both ends are converted before the subtraction, so a very short range can vanish: in
  // "npt=0-0.0005" the end rounds to 0 units and no duration is written. An open range such as
  // "npt=10-" has already been skipped above, for lack of an end.
  const int64_t duration = SecondsToUnits(end) - SecondsToUnits(start);
  if (duration <= 0) return kErrNone;
  if (LMSErr err = PresDesc_AddDuration(s.c, s.current, kPresTimeScale, duration); err != kErrNone) return err;
  if (s.stream != 0) {
    s.longestDuration = std::max(s.longestDuration, duration);
  } else {
    s.sessionDuration = duration;
  }
  return kErrNone;
}

LMSErr ControlAttribute(ParseState& s, string_view value) {
  if (value == "*" || value == "/") return kErrNone;  // a stream without it gets "*" when it ends
  // Remembered so that CloseStream does not add the default control as well.
  if (s.stream != 0) s.streamHasControl = true;
  return AddText(s, s.current, kPresControlAtom, value);
}

LMSErr RtpMapAttribute(ParseState& s, string_view value) {
  uint8_t payload = 0;
  string_view rest;
  if (!PayloadField(value, &payload, &rest)) return kErrNone;
  HostAtom dynp = 0;
  if (LMSErr err = DynamicPayload(s, payload, &dynp); err != kErrNone) return err;
  // For "97 L16/44100/2" the name is "L16", the clock rate 44100 and the channel count 2. A rate
  // or count that is zero or out of range is left out, and the name is kept regardless.
  const size_t slash = rest.find('/');
  if (LMSErr err = AddText(s, dynp, kPresNameAtom, rest.substr(0, slash)); err != kErrNone) return err;
  if (slash == rest.npos) return kErrNone;
  const string_view clockAndChannels = rest.substr(slash + 1);
  const size_t second = clockAndChannels.find('/');
  uint32_t clock = 0, channels = 0;
  if (Bounded(clockAndChannels.substr(0, second), 0, kMaxClockRate, &clock) && clock != 0)
    PresDesc_AddUInt32(s.c, dynp, kPresClockRateAtom, kPresOneID, clock);
  if (second != clockAndChannels.npos && Bounded(clockAndChannels.substr(second + 1), 0, kMaxChannels, &channels) &&
      channels != 0)
    PresDesc_AddUInt32(s.c, dynp, kPresChannelsAtom, kPresOneID, channels);
  return kErrNone;
}

LMSErr FmtpAttribute(ParseState& s, string_view value) {
  uint8_t payload = 0;
  string_view rest;
  if (!PayloadField(value, &payload, &rest)) return kErrNone;
  HostAtom dynp = 0;
  if (LMSErr err = DynamicPayload(s, payload, &dynp); err != kErrNone) return err;
  return AddText(s, dynp, kPresFormatParamsAtom, rest);
}

LMSErr AlternateAttribute(ParseState& s, string_view value) {
  HostAtom rmda = 0;
  if (LMSErr err = FindOrAdd(s, s.current, kPresRemoteDataAtom, &rmda); err != kErrNone) return err;
  const size_t equals = value.find('=');
  if (equals == value.npos) return kErrNone;
  const string_view key = value.substr(0, equals), number = value.substr(equals + 1);
  uint32_t n = 0;
  // The keys are matched exactly, unlike attribute names, which ignore case. Other keys and
  // numbers out of range add nothing beyond the parent atom made above.
  if (key == "group" && Bounded(number, 0, 65535, &n)) {
    const uint16_t group = uint16_t(n);
    return PresDesc_AddAtom(s.c, rmda, kPresAlternateGroupAtom, 0, &group, sizeof group);
  }
  if (key == "datarate" && Bounded(number, 0, INT32_MAX, &n))
    return PresDesc_AddAtom(s.c, rmda, kPresDataRateAtom, 0, &n, sizeof n);
  return kErrNone;
}

LMSErr BufferDelayAttribute(ParseState& s, string_view value) {
  bool ok = false;
  const Fixed delay = ParseFixedText(value.data(), uint32_t(value.size()), 0, &ok);
  if (!ok || delay < 0) return kErrNone;
  return PresDesc_AddBuffer(s.c, s.current, delay);
}

LMSErr ClipAttribute(ParseState& s, string_view value) {
  int16_t v[4] = {};
  for (int i = 0; i < 4; ++i) {
    const size_t comma = value.find(',');
    // The first three numbers must be followed by a comma and the fourth must not, so "0,0,240"
    // and a list of five are both ignored.
    if ((i < 3) == (comma == value.npos)) return kErrNone;
    bool valid = false;
    const int32_t n = Number(value.substr(0, comma), 0, &valid);
    if (!valid) return kErrNone;
    // Clamped rather than cut to 16 bits: 70000 becomes 32767 instead of wrapping round to 4464.
    v[i] = int16_t(std::clamp<int32_t>(n, INT16_MIN, INT16_MAX));
    value = comma == value.npos ? string_view() : value.substr(comma + 1);
  }
  return PresDesc_AddClip(s.c, s.current, v[0], v[1], v[2], v[3]);
}

LMSErr ChannelLayoutAttribute(ParseState& s, string_view value) {
  uint8_t payload = 0;
  string_view rest;
  if (!PayloadField(value, &payload, &rest)) return kErrNone;
  HostAtom dynp = 0;
  if (LMSErr err = DynamicPayload(s, payload, &dynp); err != kErrNone) return err;
  Handle decoded = nullptr;
  // A payload field that cannot be read is skipped, but a decoding error is returned and ends the
  // import. The handle is disposed of on both outcomes, after the atom has been written from it.
  LMSErr err = LMSBase64DecodeToHandle(rest.data(), uint32_t(rest.size()), &decoded);
  if (err == kErrNone && decoded != nullptr)
    err = PresDesc_AddAtom(s.c, dynp, kPresChannelLayoutAtom, 0, *decoded, HostHandleSize(decoded));
  LMSDisposeHandle(decoded);
  return err;
}

LMSErr LanguageAttribute(ParseState& s, string_view value) {
  const std::string tag(value.substr(0, 63));
  int16_t entry = 0;
  // An unknown language keeps the previous code, while languageText below is replaced in any case.
  // MetaTextAttribute uses the code and MetaItemAttribute the text.
  if (LMSFindBestLanguage(tag.c_str(), &entry, 0) == kErrNone && entry != 0) s.languageCode = uint16_t(entry);
  string_view text = value;
  if (StartsCI(text, "i-") || StartsCI(text, "x-")) text.remove_prefix(2);
  s.languageText.assign(text);
  return kErrNone;
}

LMSErr MetaTextAttribute(ParseState& s, string_view key, string_view value) {
  HostAtom meta = 0;
  if (LMSErr err = FindOrAdd(s, s.current, kPresMetaAtom, &meta); err != kErrNone) return err;
  return PresDesc_AddMetaText(s.c, meta, key, s.languageCode, value);
}

LMSErr MetaItemAttribute(ParseState& s, string_view key, string_view value) {
  HostAtom meta = 0;
  if (LMSErr err = FindOrAdd(s, s.current, kPresMetaAtom, &meta); err != kErrNone) return err;
  return PresDesc_AddMetaItem(s.c, meta, key, value, s.languageText);
}

// transport=<udp|tcp|http|any>[;port=<n>]...
LMSErr BroadcastAttribute(ParseState& s, string_view value) {
  const size_t equals = value.find('=');
  if (equals == value.npos || value.substr(0, equals) != "transport") return kErrNone;
  string_view rest = value.substr(equals + 1);
  const size_t semicolon = rest.find(';');
  const string_view kind = rest.substr(0, semicolon);
  FourCC transport = 0;
  if (kind == "udp") transport = FCC("udp ");
  if (kind == "tcp") transport = FCC("tcp ");
  if (kind == "http") transport = FCC("http");
  if (kind == "any") transport = FCC("any ");
  if (transport == 0) return kErrNone;
  uint32_t port = 0;
  // Goes through the items after the kind: in "tcp;port=8080;x=1" it sees "port=8080" and then
  // "x=1". Unknown items are passed over, the last valid port wins, and 0 stands when there is
  // none.
  for (size_t at = semicolon; at != rest.npos; at = rest.find(';')) {
    rest = rest.substr(at + 1);
    const string_view item = rest.substr(0, rest.find(';'));
    uint32_t n = 0;
    if (item.substr(0, 5) == "port=" && Bounded(item.substr(5), kParseWholeField, 65535, &n)) port = n;
  }
  return PresDesc_AddTransportKind(s.c, s.current, transport, port);
}

// a=<name>:<value>
LMSErr AttributeLine(ParseState& s, string_view line) {
  const size_t colon = line.find(':');
  if (colon == line.npos) return kErrNone;
  const string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  // The attribute is stored as it came before it is interpreted, so names unknown to the tests
  // below, and values their handlers ignore, still reach the description. An attribute without a
  // colon is dropped above.
  if (LMSErr err = PresDesc_AddAttribute(s.c, s.current, name, value); err != kErrNone) return err;
  if (EqualCI(name, "range")) return RangeAttribute(s, value);
  if (EqualCI(name, "control")) return ControlAttribute(s, value);
  if (EqualCI(name, "rtpmap")) return RtpMapAttribute(s, value);
  if (EqualCI(name, "fmtp")) return FmtpAttribute(s, value);
  if (EqualCI(name, "x-alternate")) return AlternateAttribute(s, value);
  if (EqualCI(name, "x-bufferdelay")) return BufferDelayAttribute(s, value);
  if (EqualCI(name, "cliprect")) return ClipAttribute(s, value);
  if (EqualCI(name, "x-lm-channellayout")) return ChannelLayoutAttribute(s, value);
  if (EqualCI(name, "sdplang")) return LanguageAttribute(s, value);
  // The two prefixes part at the sixth character, "x-lm-t" against "x-lm-m", so neither hides the
  // other and their order is free.
  static constexpr string_view kTextPrefix = "x-lm-text-", kMetaPrefix = "x-lm-meta-text-";
  if (StartsCI(name, kTextPrefix)) return MetaTextAttribute(s, name.substr(kTextPrefix.size()), value);
  if (StartsCI(name, kMetaPrefix)) return MetaItemAttribute(s, name.substr(kMetaPrefix.size()), value);
  if (EqualCI(name, "x-lmbroadcast")) return BroadcastAttribute(s, value);
  if (EqualCI(name, "x-sourcer") && value.size() >= 4)
    return PresDesc_AddSource(s.c, s.current, value.substr(0, 4), s.mediaType);
  return kErrNone;
}

LMSErr Line(ParseState& s, string_view line) {
  if (line.size() < 2 || line[1] != '=') return kErrNone;
  const string_view value = line.substr(2);
  // An m= line has to be looked at before the skipping test, because it is what ends a skipped
  // section. Without that test, a c= line of a skipped section would overwrite the session's
  // connection, as stream is 0 there.
  if (line[0] == 'm') return MediaLine(s, value);
  if (s.skipping) return kErrNone;
  switch (line[0]) {
    case 'c':
      return ConnectionLine(s, value);
    case 'b':
      return BandwidthLine(s, value);
    case 'a':
      return AttributeLine(s, value);
    default:
      return PresDesc_AddSdpLine(s.c, s.current, line[0], value);
  }
}

LMSErr Finish(ParseState& s) {
  // The last stream has no m= line after it, so it is closed here.
  if (LMSErr err = CloseStream(s); err != kErrNone) return err;
  std::string control;
  LMSErr err = kErrNone;
  // A control URL at session level marks the presentation as RTSP; its text is written again as
  // the RTSP URL, which ImportDescription in the session code reads. Without one, or with "*" or
  // "/", which ControlAttribute drops, the header says RTP.
  if (PresDesc_ReadText(s.c, s.pres, kPresControlAtom, 1, SIZE_MAX, &control) == kErrNone) {
    err = AddText(s, s.pres, kPresRtspURLAtom, control);
    if (err == kErrNone) err = PresDesc_AddHeader(s.c, s.pres, PresHeader{0, kPresDataTypeRtsp, kPresDataIsContainer});
  } else {
    err = PresDesc_AddHeader(s.c, s.pres, PresHeader{0, kPresDataTypeRtp, kPresDataIsContainer});
  }
  if (err == kErrNone && s.sessionDuration == 0 && s.longestDuration != 0)
    err = PresDesc_AddDuration(s.c, s.pres, kPresTimeScale, s.longestDuration);
  return err;
}

// ---------------------------------------------------------------------------
// The component
// ---------------------------------------------------------------------------
ComponentResult Importer_Open(ImporterRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(ImporterRecord), &rec);
}

ComponentResult Importer_Close(ImporterRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
ComponentResult Importer_Version(ImporterRecord*) { return kSDPImporterVersion; }
ComponentResult Importer_Target(ImporterRecord* r, ComponentInstance target) { return Target_StoreOnly(&r->h, target); }

// A new container with the description of the text; 0 on failure.
LMSErr Import(const char* text, size_t length, uint32_t flags, HostAtomContainer* outContainer) {
  HostAtomContainer c = nullptr;
  LMSErr err = HostNewAtomContainer(&c);
  if (err == kErrNone) err = SDPImporter_ParseText(text, length, flags, c, kHostAtomRoot);
  // After an error the container may be half filled. It is disposed of here, so the caller
  // receives either a complete description or null.
  if (err != kErrNone && c != nullptr) {
    HostDisposeAtomContainer(c);
    c = nullptr;
  }
  *outContainer = c;
  return err;
}

ComponentResult Importer_ImportData(ImporterRecord*, FourCC dataType, const char* data, uint32_t size, uint32_t flags,
                                    HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  // Any other data type is refused before the data are looked at. Null data of size 0 pass, and
  // give a description without streams.
  if (dataType != kSDPDataType) return kErrStreamNoComponent;
  if (data == nullptr && size != 0) return kErrParam;
  return Import(data, size, flags, outContainer);
}

ComponentResult Importer_ImportFile(ImporterRecord*, const HostFileSpec* file, uint32_t flags,
                                    HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  Ptr text = nullptr;
  uint32_t size = 0;
  if (LMSErr err = ReadFileToPtr(file, &text, &size); err != kErrNone) return err;
  // The text is freed straight after the import, so nothing in the finished container may point
  // into it.
  const LMSErr err = Import(text, size, flags, outContainer);
  LMSDisposePtr(text);
  return err;
}

ComponentResult Importer_Unsupported(ImporterRecord*, uintptr_t, uintptr_t, uintptr_t, uintptr_t* result) {
  // The caller's result is cleared as well as the error returned, so it does not read a leftover
  // value.
  if (result != nullptr) *result = 0;
  return kErrStreamUnsupported;
}

// Left as a callable instead of an array, so that MakeSelectorTable can work out the table at
// compile time. A new component function needs a row here to be reachable through the dispatcher.
constexpr auto kImporterRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Importer_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Importer_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Importer_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Importer_Target, 0x3F0)},
      SelectorRow{kSDPImportDataSelect, LMS_ROUTINE(Importer_ImportData, 0x3FFF0)},
      SelectorRow{kSDPImportFileSelect, LMS_ROUTINE(Importer_ImportFile, 0x3FF0)},
      SelectorRow{kSDPImportReserved1Select, LMS_ROUTINE(Importer_Unsupported, 0xFFF0)},
      SelectorRow{kSDPImportReserved2Select, LMS_ROUTINE(Importer_Unsupported, 0xFFF0)},
  };
};
constexpr auto kImporterTable = MakeSelectorTable<6>(kImporterRows);

}  // namespace

// Adds a new presentation under parent. The container stays the caller's and is not disposed of on
// an error, so it may then hold part of a description; Import, for one, throws its own away.
LMSErr SDPImporter_ParseText(const char* text, size_t length, uint32_t flags, HostAtomContainer container,
                             HostAtom parent) {
  if (container == nullptr || (text == nullptr && length != 0)) return kErrParam;
  if (length > kSDPMaxTextLength) return kErrStreamBadData;
  ParseState s;
  s.flags = flags;
  s.c = container;
  if (LMSErr err = PresDesc_NewPres(container, parent, &s.pres); err != kErrNone) return err;
  s.current = s.pres;
  const char* p = text;
  const char* end = text + length;
  uint32_t lines = 0;
  // Null text is allowed with length 0: the loop is skipped and Finish still writes a header, so
  // the result is an empty presentation.
  while (p != nullptr && p < end) {
    const char* lineEnd = nullptr;
    const char* line = NextTextLine(p, end, kTextLineTrimSpaces, &lineEnd);
    if (line == nullptr) {
      // What is left is blank up to a NUL: the line after the NUL goes on.
      const void* nul = std::memchr(p, 0, size_t(end - p));
      p = nul != nullptr ? static_cast<const char*>(nul) + 1 : end;
      continue;
    }
    // Counts the lines found, including those of skipped sections. Going over the limit fails the
    // import instead of cutting the text short.
    if (++lines > kSDPMaxLines) return kErrStreamBadData;
    if (LMSErr err = Line(s, string_view(line, size_t(lineEnd - line))); err != kErrNone) return err;
    p = lineEnd < end ? lineEnd + 1 : end;
  }
  return Finish(s);
}

// Entry point of the component: it finds the row for the requested selector in the table and calls
// its routine with the instance's storage.
extern "C" __attribute__((visibility("default"))) ComponentResult SDPImporter_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kImporterTable.view(), ComponentKind::Base, params, storage);
}

// Calls through the component instance, not directly, so the arguments after the selector have to
// stay in the order of Importer_ImportData's parameters. On success the caller owns the container.
ComponentResult SDPImporterImportData(ComponentInstance ci, FourCC dataType, const void* data, uint32_t size,
                                      uint32_t flags, HostAtomContainer* outContainer) {
  return CallComponentSelector(ci, kSDPImportDataSelect, dataType, data, size, flags, outContainer);
}

ComponentResult SDPImporterImportFile(ComponentInstance ci, const HostFileSpec* file, uint32_t flags,
                                      HostAtomContainer* outContainer) {
  return CallComponentSelector(ci, kSDPImportFileSelect, file, flags, outContainer);
}

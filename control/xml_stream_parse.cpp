/*
 * Builds presentation description atoms while an XML parser walks a document. The parse function
 * sets up one import state on its stack, registers the start and end callbacks with that state as
 * refcon, and runs the parser. Start handlers add atoms under the current atom or, for rtpinfo and
 * connection, only note values. End handlers finish what needs its children first: the transport,
 * the stream header and the presentation header. Insertions are charged against the limits on
 * atoms and bytes before they are made, and handler errors go back to the parser.
 */
#include "control/xml_stream_parse.h"

#include <cstring>
#include <new>
#include <string_view>

#include "core/component_frame.h"
#include "core/string_utils.h"
#include "core/url_text.h"
#include "platform/host/host_xml.h"

namespace {

constexpr uint32_t kXMLParseFlags = kXMLParseEventsOnly;
// Means that no payload number is set. A written payloadnum of 255 has the same value and so
// counts as none.
constexpr uint8_t kNoPayload = 0xFF;

// An attribute list: name and value alternating, ended by a null name.
struct Attribute {
  const char* name;
  std::string_view value;
};

// Calls f for each name and value pair, with a null value read as empty text. The views copy
// nothing and last no longer than the list's own strings.
template <class F>
void ForEachAttribute(const char** attributes, F&& f) {
  if (attributes == nullptr) return;
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    const char* value = a[1] != nullptr ? a[1] : "";
    f(Attribute{a[0], std::string_view(value, std::strlen(value))});
  }
}

bool Is(const char* name, const char* expected) { return EqualCStrings(name, expected); }

// A number without sign; false when it does not parse.
bool Number(std::string_view v, uint32_t* out) {
  bool valid = false;
  // The n < 0 test keeps a negative result from becoming a huge unsigned number. The output is
  // written only on success, which lets callers keep their defaults.
  const int32_t n = ParseDecimal(v.data(), uint32_t(v.size()), kParseNoSign, &valid);
  if (!valid || n < 0) return false;
  *out = uint32_t(n);
  return true;
}

bool NumberAtMost(std::string_view v, uint32_t max, uint32_t* out) {
  uint32_t n = 0;
  if (!Number(v, &n) || n > max) return false;
  *out = n;
  return true;
}

// A quality: a number up to 1024 or one of the quality words.
bool Quality(std::string_view v, uint32_t* out) {
  // A number is tried first: 768 gives 0x300, the same as the word high. 2000 is over the bound,
  // matches no word either, and gives false with the output untouched.
  if (NumberAtMost(v, 1024, out)) return true;
  static constexpr struct {
    const char* word;
    uint32_t value;
  } kWords[] = {{"lossless", 0x400}, {"max", 0x3FF}, {"high", 0x300},
                {"normal", 0x200},   {"low", 0x100}, {"min", 0}};
  for (const auto& w : kWords) {
    if (EqualBuffers(v.data(), w.word, uint32_t(v.size()), uint32_t(std::strlen(w.word)))) {
      *out = w.value;
      return true;
    }
  }
  return false;
}

// Counts what an insertion adds against the import's bounds.
LMSErr Spend(XMLImportState& s, uint32_t atoms, size_t bytes) {
  // Each request is compared with what is left, not added to the total first, so a huge size can't
  // wrap around and pass. This relies on the totals staying within their limits. With one atom
  // left, a request for 3 is refused and neither total moves.
  if (bytes > kXMLMaxAtomBytes - s.atomBytes || atoms > kXMLMaxAtoms - s.atoms) return kErrStreamBadData;
  s.atoms += atoms;
  s.atomBytes += bytes;
  return kErrNone;
}

LMSErr AddText(XMLImportState& s, HostAtom parent, FourCC type, std::string_view text, bool withNul,
               HostAtom* outAtom = nullptr) {
  if (LMSErr err = Spend(s, 1, text.size() + 1); err != kErrNone) return err;
  return PresDesc_AddText(s.container, parent, type, text.data(), text.size(), withNul, outAtom);
}

template <class T>
LMSErr AddRecord(XMLImportState& s, HostAtom parent, FourCC type, const T& record) {
  // The record is stored as its raw bytes, so a change to the struct's layout changes the atom's
  // format.
  if (LMSErr err = Spend(s, 1, sizeof record); err != kErrNone) return err;
  return PresDesc_AddAtom(s.container, parent, type, 0, &record, sizeof record);
}

// 'name' and 'dscr' from a presentation's or stream's attributes; their
// insertion failures are not reported, only the import's bounds.
LMSErr AddNameAndDescription(XMLImportState& s, HostAtom atom, const char** attributes) {
  LMSErr bound = kErrNone;
  ForEachAttribute(attributes, [&](const Attribute& a) {
    const FourCC type = Is(a.name, "name") ? kPresNameAtom : Is(a.name, "description") ? kPresDescriptionAtom : 0;
    if (type == 0 || bound != kErrNone) return;
    bound = Spend(s, 1, a.value.size() + 1);
    if (bound == kErrNone) (void)PresDesc_AddText(s.container, atom, type, a.value.data(), a.value.size(), true);
  });
  return bound;
}

// ---- element starts -------------------------------------------------------------

LMSErr StartPresentation(XMLImportState& s, const char** attributes) {
  if (s.presOpen) return kErrStreamBadData;
  if (LMSErr err = Spend(s, 1, 0); err != kErrNone) return err;
  HostAtom pres = 0;
  LMSErr err = PresDesc_NewPres(s.container, s.current, &pres);
  if (err != kErrNone) return err;
  s.pres = s.current = pres;
  s.presOpen = true;
  return AddNameAndDescription(s, pres, attributes);
}

LMSErr StartStream(XMLImportState& s, const char** attributes) {
  // presOpen needs its own test because pres and current are also equal outside a presentation,
  // where both are the parent. A stream must sit directly in the presentation, with no other
  // stream open.
  if (!s.presOpen || s.current != s.pres || s.stream != 0) return kErrStreamBadData;
  if (++s.streams > kXMLMaxStreams) return kErrStreamBadData;
  if (LMSErr err = Spend(s, 1, 0); err != kErrNone) return err;
  HostAtom stream = 0;
  LMSErr err = PresDesc_AddAtom(s.container, s.pres, kPresStreamAtom, 0, nullptr, 0, &stream);
  if (err != kErrNone) return err;
  s.stream = s.current = stream;
  // The media type is the stream's first atom, wherever the attribute is.
  ForEachAttribute(attributes, [&](const Attribute& a) {
    if (err == kErrNone && Is(a.name, "mediatype")) err = AddText(s, stream, kPresMediaTypeAtom, a.value, true);
  });
  if (err != kErrNone) return err;
  return AddNameAndDescription(s, stream, attributes);
}

void StartRtpInfo(XMLImportState& s, const char** attributes) {
  // Cleared first so that the number of an earlier rtpinfo can't carry over; a value such as 300
  // leaves it unset. The number waits in the state until the element ends.
  s.payloadType = kNoPayload;
  ForEachAttribute(attributes, [&](const Attribute& a) {
    uint32_t n = 0;
    if (Is(a.name, "payloadnum") && NumberAtMost(a.value, 255, &n)) s.payloadType = uint8_t(n);
  });
}

LMSErr StartRtpMap(XMLImportState& s, const char** attributes) {
  uint32_t payload = kNoPayload;
  const char* name = nullptr;
  std::string_view encoding;
  ForEachAttribute(attributes, [&](const Attribute& a) {
    if (Is(a.name, "payloadnum")) {
      if (!NumberAtMost(a.value, 255, &payload)) payload = kNoPayload;
    } else if (Is(a.name, "name")) {
      name = a.name;
      encoding = a.value;
    }
  });
  // An incomplete map is skipped without an error. The name pointer only records that the
  // attribute was there, so an empty encoding is still accepted.
  if (payload >= kNoPayload || name == nullptr) return kErrNone;
  if (LMSErr err = Spend(s, 1, encoding.size() + 19); err != kErrNone) return err;
  return PresDesc_AddRtpMap(s.container, s.current, uint8_t(payload), encoding);
}

// The pending transport, filled as the connection address and the import
// flags say.
void StartConnection(XMLImportState& s, const char** attributes) {
  uint32_t address = 0;
  std::string_view hostName;
  uint32_t port = 0;
  uint32_t ttl = 1;
  ForEachAttribute(attributes, [&](const Attribute& a) {
    uint32_t n = 0;
    if (Is(a.name, "ipaddress")) {
      // Text that is not an IPv4 address is taken as a host name, or ignored when too long.
      // Address and name replace each other, so the last usable ipaddress decides.
      if (ParseIPv4(a.value.data(), uint32_t(a.value.size()), &n)) {
        address = n;
        hostName = {};
      } else if (a.value.size() <= kNetMaxNameUDP) {
        address = 0;
        hostName = a.value;
      }
    } else if (Is(a.name, "port")) {
      if (NumberAtMost(a.value, 65535, &n)) port = n;
    } else if (Is(a.name, "ttl")) {
      if (NumberAtMost(a.value, 255, &n)) ttl = n;
    }
  });
  RTPTransportSpec t;
  const uint16_t mediaPort = uint16_t(port);
  if (hostName.empty() && (address >> 28) == 0xE) {
    t.localPort = t.remotePort = mediaPort;
    t.localAddress = t.remoteAddress = address;
    t.multicastTTL = ttl;
  } else if ((s.flags & kXMLImportFromRTSP) != 0 && (s.flags & kXMLImportSend) == 0) {
    // The port is dropped here, since RTSP agrees on ports during its own setup.
    t.remoteAddress = address;
    t.remoteName.assign(hostName);
  } else if ((s.flags & kXMLImportSend) != 0) {
    t.remotePort = mediaPort;
    t.remoteAddress = address;
    t.remoteName.assign(hostName);
  } else {
    // Plain receiving needs only the port to listen on, so the address is dropped.
    t.localPort = mediaPort;
  }
  // Held until the enclosing rtpinfo ends; a later connection replaces it as a whole.
  s.pending = std::move(t);
  s.hasPending = true;
}

LMSErr StartInputDevice(XMLImportState& s, const char** attributes) {
  const char* device = nullptr;
  std::string_view name;
  // Stays -1 when no valid input is given. Number never yields a negative value, so the two cases
  // can't be confused.
  int32_t input = -1;
  ForEachAttribute(attributes, [&](const Attribute& a) {
    uint32_t n = 0;
    if (Is(a.name, "device")) {
      device = a.name;
      name = a.value;
    } else if (Is(a.name, "input") && Number(a.value, &n)) {
      input = int32_t(n);
    }
  });
  if (device == nullptr) return kErrNone;
  if (LMSErr err = Spend(s, 3, name.size() + sizeof input); err != kErrNone) return err;
  return PresDesc_AddInputDevice(s.container, s.current, name, input);
}

void CopyCode(std::string_view v, uint8_t (&out)[4], bool* have) {
  // A code of any other length is ignored, leaving the bytes and the flag as they were.
  if (v.size() != 4) return;
  std::memcpy(out, v.data(), 4);
  *have = true;
}

// Collects all the attributes first, then writes only the groups that got a valid value, in a
// fixed order whatever the document's order. Values that fail their check are skipped without an
// error, and fields not given keep their starting values. The enclosing compression atom is added
// even when no group follows.
LMSErr StartCompression(XMLImportState& s, const char** attributes) {
  PresSoundParams sound{};
  PresCompressor compressor{};
  PresTemporal temporal{-1, 0, 0};
  uint32_t spatial = 0;
  bool haveSound = false, haveCompressor = false, haveSpatial = false, haveTemporal = false;
  ForEachAttribute(attributes, [&](const Attribute& a) {
    uint32_t n = 0;
    // The rate goes into the upper 16 bits: 44100 is 0xAC44 and becomes 0xAC440000. The upper
    // bound keeps the shift within 32 bits.
    if (Is(a.name, "rate") && Number(a.value, &n) && n >= 9 && n <= 65534) {
      sound.sampleRate = n << 16;
      haveSound = true;
    } else if (Is(a.name, "size") && Number(a.value, &n) && (n == 8 || n == 16)) {
      sound.sampleSize = uint16_t(n);
      haveSound = true;
    } else if (Is(a.name, "channelCount") && NumberAtMost(a.value, 2, &n)) {
      sound.channels = uint16_t(n);
      haveSound = true;
    } else if (Is(a.name, "mono") || Is(a.name, "stereo")) {
      // Presence is enough here, as the attribute's value is not read. If several attributes set
      // the channels, the last one wins.
      sound.channels = Is(a.name, "mono") ? 1 : 2;
      haveSound = true;
    } else if (Is(a.name, "spatialQuality") && Quality(a.value, &n)) {
      spatial = n;
      haveSpatial = true;
    } else if (Is(a.name, "type")) {
      CopyCode(a.value, compressor.type, &haveCompressor);
    } else if (Is(a.name, "id")) {
      CopyCode(a.value, compressor.subType, &haveCompressor);
    } else if (Is(a.name, "manufacturer")) {
      CopyCode(a.value, compressor.manufacturer, &haveCompressor);
    } else if (Is(a.name, "temporalQuality") && Quality(a.value, &n)) {
      temporal.temporalQuality = int32_t(n);
      haveTemporal = true;
    } else if (Is(a.name, "frameRate") && Number(a.value, &n)) {
      temporal.frameRate = n;
      haveTemporal = true;
    } else if (Is(a.name, "keyFrameRate") && Number(a.value, &n)) {
      temporal.keyFrameRate = n;
      haveTemporal = true;
    }
  });
  if (LMSErr err = Spend(s, 1, 0); err != kErrNone) return err;
  HostAtom cmpr = 0;
  LMSErr err = PresDesc_AddAtom(s.container, s.current, kPresCompressionAtom, 0, nullptr, 0, &cmpr);
  if (err == kErrNone && haveSound) err = AddRecord(s, cmpr, kPresSoundParamsAtom, sound);
  if (err == kErrNone && haveCompressor) err = AddRecord(s, cmpr, kPresCompressorAtom, compressor);
  if (err == kErrNone && haveSpatial) err = AddRecord(s, cmpr, kPresSpatialQualityAtom, spatial);
  if (err == kErrNone && haveTemporal) err = AddRecord(s, cmpr, kPresTemporalAtom, temporal);
  return err;
}

LMSErr StartBufferDelay(XMLImportState& s, const char** attributes) {
  LMSErr err = kErrNone;
  ForEachAttribute(attributes, [&](const Attribute& a) {
    if (err != kErrNone || !Is(a.name, "time")) return;
    bool ok = false;
    const Fixed seconds = ParseFixedText(a.value.data(), uint32_t(a.value.size()), 0, &ok);
    if (ok && seconds >= 0) err = AddRecord(s, s.current, kPresBufferAtom, PresBuffer{0, seconds});
  });
  return err;
}

LMSErr StartElement(XMLImportState& s, const char* name, const char** attributes) {
  if (Is(name, "presentation")) return StartPresentation(s, attributes);
  if (Is(name, "stream")) return StartStream(s, attributes);
  if (Is(name, "rtpinfo")) {
    StartRtpInfo(s, attributes);
    return kErrNone;
  }
  if (Is(name, "rtpmap")) return StartRtpMap(s, attributes);
  if (Is(name, "connection")) {
    StartConnection(s, attributes);
    return kErrNone;
  }
  if (Is(name, "inputdevice")) return StartInputDevice(s, attributes);
  if (Is(name, "compression")) return StartCompression(s, attributes);
  if (Is(name, "bufferdelay")) return StartBufferDelay(s, attributes);
  // Current stays as it is, so elements nested in an unhandled one are treated as if they stood
  // directly in the element around it.
  return kErrNone;  // control and every other element
}

// ---- element ends ------------------------------------------------------------------

LMSErr EndRtpInfo(XMLImportState& s) {
  if (!s.hasPending) return kErrStreamBadData;
  // With payloadnum 96 on rtpinfo and a connection inside, 96 was noted at the start tag and the
  // transport at the connection; the two are joined here.
  RTPTransportSpec t = s.pending;
  t.payloadType = s.payloadType;
  std::vector<uint8_t> bytes;
  // Built before the charge, because the size of the bytes is known only afterwards.
  LMSErr err = PresDesc_BuildRtpTransport(t, PresImportStyle::XML, &bytes);
  if (err == kErrNone) err = Spend(s, 1, bytes.size());
  if (err == kErrNone)
    err = PresDesc_AddAtom(s.container, s.current, kPresRtpTransportAtom, 0, bytes.data(), bytes.size());
  if (err != kErrNone) return err;
  s.transportType = kPresRtpTransportAtom;
  s.payloadType = kNoPayload;
  return kErrNone;
}

LMSErr EndStream(XMLImportState& s) {
  // When no transport has been noted, no header is written and a following stream start is refused
  // with kErrStreamBadData.
  if (s.stream == 0 || s.transportType == 0) return kErrNone;  // the stream stays open
  if (LMSErr err = Spend(s, 1, sizeof(PresStreamHeader)); err != kErrNone) return err;
  if (LMSErr err = PresDesc_AddStreamHeader(s.container, s.stream); err != kErrNone) return err;
  // StartStream checks both stream and current, so both must be put back before another stream can
  // begin.
  s.stream = 0;
  s.current = s.pres;
  return kErrNone;
}

// The header: 'rtsp' (a copy of the session-level 'stid') and 'phdr'
// naming the RTSP conductor when there is a 'stid', else the RTP one.
LMSErr EndPresentation(XMLImportState& s) {
  if (!s.presOpen) return kErrNone;
  std::string control;
  FourCC dataType = kPresDataTypeRtp;
  // A failed read, whatever its cause, counts as having no control text and does not fail the
  // import.
  if (PresDesc_ReadText(s.container, s.pres, kPresControlAtom, 1, kXMLMaxAtomBytes, &control) == kErrNone) {
    if (LMSErr err = AddText(s, s.pres, kPresRtspURLAtom, control, false); err != kErrNone) return err;
    dataType = kPresDataTypeRtsp;
  }
  if (LMSErr err = Spend(s, 1, sizeof(PresHeader)); err != kErrNone) return err;
  if (LMSErr err = PresDesc_AddHeader(s.container, s.pres, PresHeader{0, dataType, kPresDataIsContainer});
      err != kErrNone)
    return err;
  // Back to the parent, so that another presentation would become a sibling of this one.
  s.pres = s.current = s.parent;
  s.presOpen = false;
  return kErrNone;
}

LMSErr EndElement(XMLImportState& s, const char* name) {
  if (Is(name, "rtpinfo")) return EndRtpInfo(s);
  if (Is(name, "stream")) return EndStream(s);
  if (Is(name, "presentation")) return EndPresentation(s);
  return kErrNone;
}

// Handler results go back through the parser, which stops at an error.
template <class F>
int32_t Guarded(uintptr_t refcon, F&& f) {
  auto* s = reinterpret_cast<XMLImportState*>(refcon);
  if (s == nullptr) return kErrParam;
  // The handlers use strings and vectors, which can throw when memory runs out. Turning that into
  // an error code keeps the exception from passing through the parser that called back.
  try {
    return f(*s);
  } catch (const std::bad_alloc&) {
    return kErrMemFull;
  }
}

}  // namespace

int32_t XMLStreamImport_StartElement(const char* name, const char** attributes, uintptr_t refcon) {
  if (name == nullptr) return kErrNone;
  return Guarded(refcon, [&](XMLImportState& s) { return StartElement(s, name, attributes); });
}

int32_t XMLStreamImport_EndElement(const char* name, uintptr_t refcon) {
  if (name == nullptr) return kErrNone;
  return Guarded(refcon, [&](XMLImportState& s) { return EndElement(s, name); });
}

LMSErr XMLStreamImport_Parse(Handle dataRef, FourCC dataRefType, uint32_t flags, HostAtomContainer container,
                             HostAtom parent) {
  // The parser gets this object's address as refcon, so it must outlive the parser's calls; the
  // parser is closed before the function returns.
  XMLImportState state;
  state.flags = flags;
  state.container = container;
  state.parent = state.pres = state.current = parent;
  ComponentInstance parser = 0;
  LMSErr err = HostOpenDefaultComponent(kXMLParserType, kXMLParserSubType, &parser);
  if (err != kErrNone) return err;
  const XMLStartElementProc start = &XMLStreamImport_StartElement;
  const XMLEndElementProc end = &XMLStreamImport_EndElement;
  // The refcon and both handlers must be set before the parse call, which delivers the events. The
  // first nonzero result skips the remaining calls, but the parser is closed either way. Atoms
  // added before a failure stay in the container, so the caller has to discard it.
  ComponentResult r = CallComponentSelector(parser, kXMLParserSetCallbackRefconSelect, reinterpret_cast<uintptr_t>(&state));
  if (r == 0) r = CallComponentSelector(parser, kXMLParserSetStartElementHandlerSelect, start);
  if (r == 0) r = CallComponentSelector(parser, kXMLParserSetEndElementHandlerSelect, end);
  if (r == 0) r = CallComponentSelector(parser, kXMLParserParseSelect, dataRef, dataRefType, kXMLParseFlags, uint32_t(0));
  HostCloseComponent(parser);
  return LMSErr(r);
}

// The presentation description: a host atom container that says what one
// streaming presentation is made of. One 'pres' atom holds the session-level
// atoms, one 'mstr' per stream (its 'mdes' first, then the stream's atoms and
// its transport pair 'mshd'/'rtpS'), optionally 'rtsp', then 'phdr'.
//
// Atom data are this machine's in-memory values (native byte order); texts
// carry no terminator unless said. Writers append every atom with id 0 (the
// container then gives it an id unique among its same-type siblings) except
// where an explicit id is named. Readers check every size before they read
// and take texts as (pointer, length), never as C strings; data pointers
// handed out are valid only while the container stays locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/net_records.h"
#include "platform/host/host_types.h"

// Atom types.
constexpr FourCC kPresAtom = FCC("pres");
constexpr FourCC kPresHeaderAtom = FCC("phdr");
constexpr FourCC kPresRtspURLAtom = FCC("rtsp");
constexpr FourCC kPresStreamAtom = FCC("mstr");
constexpr FourCC kPresMediaTypeAtom = FCC("mdes");
constexpr FourCC kPresStreamHeaderAtom = FCC("mshd");
constexpr FourCC kPresRtpTransportAtom = FCC("rtpS");
constexpr FourCC kPresControlAtom = FCC("stid");
constexpr FourCC kPresDurationAtom = FCC("dura");
constexpr FourCC kPresBandwidthAtom = FCC("bwdt");
constexpr FourCC kPresBufferAtom = FCC("bufr");
constexpr FourCC kPresClipAtom = FCC("clip");
constexpr FourCC kPresDynamicPayloadAtom = FCC("dynp");
constexpr FourCC kPresNameAtom = FCC("name");
constexpr FourCC kPresClockRateAtom = FCC("tmsc");
constexpr FourCC kPresChannelsAtom = FCC("nchn");
constexpr FourCC kPresFormatParamsAtom = FCC("fmtp");
constexpr FourCC kPresChannelLayoutAtom = FCC("chly");
constexpr FourCC kPresRemoteDataAtom = FCC("rmda");
constexpr FourCC kPresAlternateGroupAtom = FCC("rmag");
constexpr FourCC kPresDataRateAtom = FCC("rmdr");
constexpr FourCC kPresAttributeAtom = FCC("attr");
constexpr FourCC kPresAttributeNameAtom = FCC("atrn");
constexpr FourCC kPresAttributeValueAtom = FCC("atrv");
constexpr FourCC kPresMetaAtom = FCC("meta");
constexpr FourCC kPresMetaItemAtom = FCC("mdit");
constexpr FourCC kPresMetaKeyAtom = FCC("mdta");
constexpr FourCC kPresMetaValueAtom = 1;
constexpr FourCC kPresMetaLanguageAtom = FCC("loc ");
constexpr FourCC kPresSourceAtom = FCC("srcr");
constexpr FourCC kPresSourceRecordAtom = FCC("srct");
constexpr FourCC kPresTransportKindAtom = FCC("tran");
constexpr FourCC kPresDescriptionAtom = FCC("dscr");
constexpr FourCC kPresRtpMapAtom = FCC("rmap");
constexpr FourCC kPresInputDeviceAtom = FCC("idev");
constexpr FourCC kPresInputNumberAtom = FCC("iput");
constexpr FourCC kPresCompressionAtom = FCC("cmpr");
constexpr FourCC kPresSoundParamsAtom = FCC("sprm");
constexpr FourCC kPresCompressorAtom = FCC("cspc");
constexpr FourCC kPresSpatialQualityAtom = FCC("spql");
constexpr FourCC kPresTemporalAtom = FCC("tprl");

// Ids named explicitly.
constexpr uint32_t kPresOneID = 1;               // 'tmsc', 'nchn'
constexpr uint32_t kPresAttributeTextID = FCC("char");  // 'atrn', 'atrv'

// 'phdr' words.
constexpr uint32_t kPresHeaderDataInChild = 0x100;  // the data is the child atom named by dataAtomType
constexpr uint32_t kPresHeaderDataAsHandle = 0x200;  // ... handed on as a handle copy
constexpr FourCC kPresDataIsContainer = FCC("lmat");
constexpr FourCC kPresDataTypeRtsp = FCC("rtsp");
constexpr FourCC kPresDataTypeRtp = FCC("rtp ");

constexpr int32_t kPresTimeScale = 600;
constexpr int64_t kPresIndefiniteDuration = INT64_MAX;

// How deep atoms may nest below a 'pres' atom ('pres' is level 1): the
// deepest the tree goes is 'pres' > 'mstr' > 'meta' > 'mdit' > item.
constexpr int kPresMaxDepth = 5;

struct PresHeader {  // 'phdr'
  uint32_t flags;
  FourCC dataType;
  FourCC dataAtomType;
};
static_assert(sizeof(PresHeader) == 12);

struct PresStreamHeader {  // 'mshd'
  uint32_t flags;
  FourCC streamType;     // 'rtp '
  FourCC transportAtom;  // 'rtpS'
};
static_assert(sizeof(PresStreamHeader) == 12);

struct PresDuration {  // 'dura' (also the conductors' 'dura' notification)
  uint32_t zero;
  int32_t timeScale;
  uint32_t durationLow;  // s64 duration in that scale, low word first
  uint32_t durationHigh;
};
static_assert(sizeof(PresDuration) == 16);

struct PresBandwidth {  // 'bwdt'
  uint32_t zero;
  uint32_t bitsPerSecond;
};
static_assert(sizeof(PresBandwidth) == 8);

struct PresBuffer {  // 'bufr'
  uint32_t zero;
  int32_t delay;  // seconds, signed 16.16
};
static_assert(sizeof(PresBuffer) == 8);

struct PresClip {  // 'clip'
  uint32_t zero;
  int16_t top, left, bottom, right;
};
static_assert(sizeof(PresClip) == 12);

struct PresTransportKind {  // 'tran'
  uint32_t zero;
  FourCC transport;  // 'udp ', 'tcp ', 'http' or 'any '
  uint32_t port;     // 0 when none
  uint8_t reserved[12];
};
static_assert(sizeof(PresTransportKind) == 24);

struct PresSourceRecord {  // 'srct'
  uint32_t zero;
  uint8_t tag[4];  // the bytes "srcr"
  FourCC value;    // the attribute value's first four characters as a code
  uint32_t zero2;
  FourCC mediaKind;
};
static_assert(sizeof(PresSourceRecord) == 20);

struct PresSoundParams {  // 'sprm'
  uint32_t zero;
  uint32_t sampleRate;  // 16.16
  uint16_t sampleSize;
  uint16_t channels;
};
static_assert(sizeof(PresSoundParams) == 12);

struct PresCompressor {  // 'cspc': codes in text order
  uint32_t zero;
  uint8_t type[4], subType[4], manufacturer[4];
  uint32_t zero2;
};
static_assert(sizeof(PresCompressor) == 20);

struct PresTemporal {  // 'tprl'
  int32_t temporalQuality;  // -1 when not given
  uint32_t frameRate;
  uint32_t keyFrameRate;
};
static_assert(sizeof(PresTemporal) == 12);

// 'rtpS': this head, then a 'udp ' NetInitInfo.
struct RTPStreamTransportHead {
  uint32_t zero;
  uint8_t payloadType;  // 0xFF when none
  uint8_t three;        // 3
  uint16_t zero2;
};
static_assert(sizeof(RTPStreamTransportHead) == 8);

// What a 'rtpS' carries. Addresses are IPv4, most significant byte first.
struct RTPTransportSpec {
  uint8_t payloadType = 0xFF;
  uint32_t multicastTTL = 0;
  uint16_t localPort = 0;
  uint32_t localAddress = 0;
  uint16_t remotePort = 0;
  uint32_t remoteAddress = 0;
  std::string remoteName;  // empty: none
};
enum class PresImportStyle : uint8_t { SDP, XML };

// ---------------------------------------------------------------------------
// Writers. Each appends under parent and answers the host's error (-50 for
// arguments that cannot be written); *outAtom (may be null) names the atom.
// ---------------------------------------------------------------------------
LMSErr PresDesc_AddAtom(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, const void* data,
                        size_t size, HostAtom* outAtom = nullptr);
// A text atom; withNul appends one NUL byte.
LMSErr PresDesc_AddText(HostAtomContainer c, HostAtom parent, FourCC type, const char* text, size_t length,
                        bool withNul, HostAtom* outAtom = nullptr);

LMSErr PresDesc_NewPres(HostAtomContainer c, HostAtom parent, HostAtom* outPres);
// 'mstr' with its 'mdes' (SDP without NUL, XML with).
LMSErr PresDesc_NewStream(HostAtomContainer c, HostAtom pres, const char* mediaType, size_t length, bool withNul,
                          HostAtom* outStream);
LMSErr PresDesc_AddHeader(HostAtomContainer c, HostAtom pres, const PresHeader& header);
LMSErr PresDesc_AddStreamHeader(HostAtomContainer c, HostAtom stream);
LMSErr PresDesc_AddDuration(HostAtomContainer c, HostAtom parent, int32_t timeScale, int64_t duration);
// bandwidth from an SDP b= value in kilobits: times 1024, saturated.
LMSErr PresDesc_AddBandwidth(HostAtomContainer c, HostAtom parent, uint32_t sdpKilobits);
LMSErr PresDesc_AddBuffer(HostAtomContainer c, HostAtom parent, int32_t delayFixed);
LMSErr PresDesc_AddClip(HostAtomContainer c, HostAtom parent, int16_t top, int16_t left, int16_t bottom,
                        int16_t right);
LMSErr PresDesc_AddTransportKind(HostAtomContainer c, HostAtom parent, FourCC transport, uint32_t port);
// The 'dynp' of that payload number under parent (made when missing).
LMSErr PresDesc_DynamicPayload(HostAtomContainer c, HostAtom parent, uint8_t payloadType, HostAtom* outDynp);
LMSErr PresDesc_AddUInt32(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, uint32_t value);
// 'rmda' with 'rmag' and 'rmdr' (either may be left out).
LMSErr PresDesc_AddRemoteData(HostAtomContainer c, HostAtom parent, const uint16_t* alternateGroup,
                              const uint32_t* dataRate);
LMSErr PresDesc_AddAttribute(HostAtomContainer c, HostAtom parent, std::string_view name, std::string_view value);
// 'sdp' + letter holding the text after "x=".
LMSErr PresDesc_AddSdpLine(HostAtomContainer c, HostAtom parent, char letter, std::string_view text);
// The type of a metadata text item for a key.
FourCC PresDesc_MetaTextType(std::string_view key);
// A text item: u16 language, the UTF-8 value as host text, NUL.
LMSErr PresDesc_AddMetaText(HostAtomContainer c, HostAtom meta, std::string_view key, uint16_t language,
                            std::string_view utf8Value);
LMSErr PresDesc_AddMetaItem(HostAtomContainer c, HostAtom meta, std::string_view key, std::string_view utf8Value,
                            std::string_view languageTag);
// 'srcr' holding one 'srct' for an attribute value and the stream's media type.
LMSErr PresDesc_AddSource(HostAtomContainer c, HostAtom parent, std::string_view value, std::string_view mediaType);
LMSErr PresDesc_AddRtpMap(HostAtomContainer c, HostAtom parent, uint8_t payloadType, std::string_view encoding);
LMSErr PresDesc_AddInputDevice(HostAtomContainer c, HostAtom parent, std::string_view name, int32_t input);
// The 'rtpS' bytes for a stream, in the size the importer of that style
// writes; -50 for a name longer than a UDP address holds.
LMSErr PresDesc_BuildRtpTransport(const RTPTransportSpec& spec, PresImportStyle style, std::vector<uint8_t>* out);
LMSErr PresDesc_AddRtpTransport(HostAtomContainer c, HostAtom stream, const RTPTransportSpec& spec,
                                PresImportStyle style);

// ---------------------------------------------------------------------------
// Readers. -5402 when an atom is missing or malformed.
// ---------------------------------------------------------------------------
// 'pres' at index 1 under the root.
LMSErr PresDesc_FindPres(HostAtomContainer c, HostAtom* outPres);
LMSErr PresDesc_ReadHeader(HostAtomContainer c, HostAtom pres, PresHeader* out);
LMSErr PresDesc_ReadStreamHeader(HostAtomContainer c, HostAtom stream, PresStreamHeader* out);
// The duration in its own scale; the indefinite marker is kept.
LMSErr PresDesc_ReadDuration(HostAtomContainer c, HostAtom parent, int32_t* outTimeScale, int64_t* outDuration);
// Only an 8-byte 'bufr' is accepted.
LMSErr PresDesc_ReadBuffer(HostAtomContainer c, HostAtom parent, int32_t* outDelayFixed);
LMSErr PresDesc_ReadClip(HostAtomContainer c, HostAtom parent, PresClip* out);
// A text atom's characters (a trailing NUL dropped), at most maxLength.
LMSErr PresDesc_ReadText(HostAtomContainer c, HostAtom parent, FourCC type, uint16_t index, size_t maxLength,
                         std::string* out);
LMSErr PresDesc_FindDynamicPayload(HostAtomContainer c, HostAtom parent, uint8_t payloadType, HostAtom* outDynp);
LMSErr PresDesc_ReadUInt32(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, uint32_t* out);
// The stream's payload type and a copy of exactly the descriptor's total
// size, after the descriptor was checked to lie within the atom.
LMSErr PresDesc_ReadRtpTransport(HostAtomContainer c, HostAtom stream, uint8_t* outPayloadType,
                                 std::vector<uint8_t>* outNetInitInfo);

// Checks the whole 'pres' tree: nesting within kPresMaxDepth and the size of
// every atom whose layout is fixed here (the 'rtpS' descriptor included).
LMSErr PresDesc_Check(HostAtomContainer c, HostAtom pres);

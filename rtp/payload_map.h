// The payload map 'rtpc'/'gnrc': for one RTP stream, the mapping between
// RTP payload numbers and encodings that the presentation description
// gives (its 'dynp' entries), the stream's media description text and
// media type, and which reassembler or packetizer component serves a
// payload number.
//
// The entries container holds one 'dynp' atom per payload number (atom id
// = the number) with the children 'name' (the encoding name, no
// terminating zero), 'tmsc' (u32 clock rate, when not 0), 'nchn' (u32
// channels, when not 0) and 'fmtp' (format parameters, no terminating
// zero, when not empty); numbers in native order, as the presentation
// description carries them.
//
// Atom ids are never 0, so payload number 0 has no entry (it is served by
// its number). A payload number with an entry is served by its encoding name first
// (compared ignoring case); its number counts only when no component
// claims the name.
//
// Texts from the description are server data: every text is read by its
// atom's size, never past it; a media type made from a text shorter than
// four characters is padded with spaces; 'rnid' matches names of equal
// length only.
#pragma once

#include <cstdint>

#include "core/component_frame.h"

constexpr FourCC kPayloadMapType = FCC("rtpc");
constexpr FourCC kPayloadMapSubtype = FCC("gnrc");
constexpr ComponentResult kPayloadMapVersion = 0x10009;

enum : int16_t {
  kPayloadMapInitializeSelect = 0x500,
  kPayloadMapFindComponentSelect = 0x501,
  kPayloadMapAddMappingSelect = 0x503,
  kPayloadMapMergeSelect = 0x504,
  kPayloadMapOp506Select = 0x506,
  kPayloadMapGetInfoSelect = 0x507,
  kPayloadMapCopyEntrySelect = 0x508,
};

// FindComponent flags: bit 0 asks for the packetizer.
constexpr uint32_t kPayloadMapFindPacketizer = 0x1;
// CopyEntry of this number copies every entry.
constexpr uint32_t kPayloadMapAllEntries = 255;

// No entry for the payload number, or no entries at all.
constexpr LMSErr kErrPayloadMapNoEntry = -5407;

constexpr FourCC kDynamicPayloadAtom = FCC("dynp");
constexpr FourCC kPayloadNameAtom = FCC("name");
constexpr FourCC kPayloadClockRateAtom = FCC("tmsc");
constexpr FourCC kPayloadChannelsAtom = FCC("nchn");
constexpr FourCC kPayloadFormatParamsAtom = FCC("fmtp");
constexpr FourCC kMediaDescriptionAtom = FCC("mdes");

// GetInfo keys.
constexpr uint32_t kPayloadMapInfoEncodingName = FCC("ridn");  // number -> name
constexpr uint32_t kPayloadMapInfoPayloadNumber = FCC("rnid");  // name -> number
constexpr uint32_t kPayloadMapInfoMediaType = FCC("mtyp");
constexpr uint32_t kPayloadMapInfoFreeDynamic = FCC("ndyn");

// The record of GetInfo 'ridn' and 'rnid'.
constexpr uint32_t kPayloadMapInfoAnswered = 0x1;
struct RTPPayloadMapInfoRequest {
  uint32_t reserved;
  uint32_t flags;          // out: bit 0 answered
  uint32_t payloadNumber;  // 'ridn' in (low byte)
  char* encodingName;      // 'ridn' out: a new NUL-terminated copy the asker frees (LMSDisposePtr)
  uint16_t foundNumber;    // 'rnid' out
  const char* name;        // 'rnid' in
};

inline ComponentResult PayloadMapInitialize(ComponentInstance map, uint32_t value) {
  return CallComponentSelector(map, kPayloadMapInitializeSelect, value);
}
inline ComponentResult PayloadMapFindComponent(ComponentInstance map, uint32_t flags, uint8_t payloadNumber,
                                               Component* outComponent) {
  return CallComponentSelector(map, kPayloadMapFindComponentSelect, flags, payloadNumber, outComponent);
}
inline ComponentResult PayloadMapAddMapping(ComponentInstance map, uint32_t payloadNumber, const char* name,
                                            uint32_t clockRate, uint32_t channels, const char* formatParameters) {
  return CallComponentSelector(map, kPayloadMapAddMappingSelect, payloadNumber, name, clockRate, channels,
                               formatParameters);
}
inline ComponentResult PayloadMapMerge(ComponentInstance map, HostAtomContainer container, HostAtom parent) {
  return CallComponentSelector(map, kPayloadMapMergeSelect, container, parent);
}
inline ComponentResult PayloadMapGetInfo(ComponentInstance map, uint32_t key, void* data) {
  return CallComponentSelector(map, kPayloadMapGetInfoSelect, key, data);
}
inline ComponentResult PayloadMapCopyEntry(ComponentInstance map, uint32_t payloadNumber,
                                           HostAtomContainer* outContainer) {
  return CallComponentSelector(map, kPayloadMapCopyEntrySelect, payloadNumber, outContainer);
}

extern "C" __attribute__((visibility("default"))) ComponentResult RTPPayloadMap_ComponentDispatch(
    ComponentParameters* p, void* storage);

// The movie importers ('eat '): an SDP file, a streaming-URL file and a
// SHOUTcast play list each become a movie with one streaming track whose
// one sample holds the description text (the SDP, the URL, or a derived
// "shoutcast://" URL) in a handle data reference, tagged in its sample
// description with the data format that picks the presentation's
// conductor.
//
// What they read is small text from files and servers: at most
// kMovieImportMaxBytes (-5402 beyond), option values clamped (sizes to
// 0..32767, offset plus duration saturated), a "next=" URL kept only when
// it begins with a prefix of the URL-prefix table, and a play list's
// host and path read to the end of the data when nothing ends them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/host_abi.h"

constexpr FourCC kSDPMovieImportSubType = FCC("sdp ");
constexpr FourCC kStrmURLMovieImportSubType = FCC("rtsp");
constexpr FourCC kShoutCastMovieImportSubType = FCC("pls ");

constexpr int32_t kSDPMovieImportVersion = 0x10009;
constexpr int32_t kStrmURLMovieImportVersion = 0x10009;
constexpr int32_t kShoutCastMovieImportVersion = 0x10007;

constexpr uint32_t kMovieImportMaxBytes = 1u << 20;

// The 28-byte sample description of a streaming track (native order).
struct StreamSampleDescription {
  uint32_t size;    // 28
  FourCC format;    // 'sdp ', 'icy ', or from the URL-prefix table
  uint8_t reserved[6];
  uint16_t dataRefIndex;  // 1
  uint32_t one;           // 1
  uint32_t flags;         // bit 0: the description's data is a whole description container
  uint32_t reserved2;
};
static_assert(sizeof(StreamSampleDescription) == 28);

constexpr int16_t kURLPrefixTableID = -18277;  // 'sumi'
constexpr int16_t kSDPMimeListID = -18275;
constexpr int16_t kStrmURLMimeListID = -18277;
constexpr int16_t kShoutCastMimeListID = -18319;

// The data format the URL-prefix table ('sumi' resource bytes) gives the
// text, or 0 when no prefix begins it. The table is read with its bounds.
FourCC MovieImport_FormatForURL(const uint8_t* table, size_t tableSize, const char* text, size_t length);

// A 'hndl' data reference holding text: a null handle, an empty name and
// a 'data' extension atom with the text. Null without memory.
Handle MovieImport_NewTextDataRef(const char* text, size_t length);

// Movie importer calls.
ComponentResult MovieImporterImportHandle(ComponentInstance ci, Handle data, HostMovie movie, HostTrack targetTrack,
                                          HostTrack* outTrack, HostTimeValue atTime, HostTimeValue* outDuration,
                                          uint32_t inFlags, uint32_t* outFlags);
ComponentResult MovieImporterImportDataRef(ComponentInstance ci, Handle dataRef, FourCC dataRefType, HostMovie movie,
                                           HostTrack targetTrack, HostTrack* outTrack, HostTimeValue atTime,
                                           HostTimeValue* outDuration, uint32_t inFlags, uint32_t* outFlags);

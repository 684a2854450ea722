// The SDP importer ('simp'/'sdp '): turns an SDP description into a new
// presentation description (control/pres_description.h) in one pass over
// its lines. It interprets m=, c=, b= and a chosen set of a= attributes;
// every other line, and every attribute that has a value, is kept verbatim
// so that readers outside this library find what was not interpreted.
//
// Import flags (the caller's):
//  - kSDPImportFromRTSP: the text is a DESCRIBE body; the server assigns the
//    ports at SETUP, so a stream's transport names the server only;
//  - kSDPImportForSending: the presentation sends; the transport names the
//    remote address and port.
//
// The text comes from servers and files and is never trusted. Kept on
// purpose, differing from a literal reading of the rules it follows:
//  - every number is bounded: a port above 65535 or with a sign fails the
//    import (as any invalid port does); a payload type beyond 127 becomes
//    0xFF ("none"); a time-to-live above 255 becomes 255; a clock rate must
//    lie in 1..2^31 and a channel count in 1..255, else nothing is written;
//    clip values are clamped to 16 bits; group numbers and data rates take
//    no sign;
//  - ranges and buffer delays that are not finite, negative buffer delays,
//    ranges that end before they start and times beyond kSDPMaxRangeSeconds
//    are ignored; ranges of 32768 seconds or more are converted exactly
//    (round(seconds x 600)); blanks before "npt=" are allowed;
//  - a c= address longer than kSDPMaxHostNameLength is ignored;
//  - an m= section whose protocol is not RTP/AVP is skipped with all its
//    lines (the rest of the description still imports);
//  - at most kSDPMaxStreams streams, kSDPMaxLines lines and
//    kSDPMaxTextLength bytes (-5402 beyond);
//  - a stream whose own control is "*" or "/", or that has none, gets the
//    control "*": its URL is the presentation's base URL, as RTSP has it;
//  - key lines (k=) are kept as 'sdpk' like any other line, and nothing
//    here is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_abi.h"

constexpr FourCC kSDPImporterType = FCC("simp");
constexpr FourCC kSDPImporterSubType = FCC("sdp ");
constexpr FourCC kSDPDataType = FCC("sdp ");
constexpr int32_t kSDPImporterVersion = 0x10009;

enum : int16_t {
  kSDPImportDataSelect = 0x500,
  kSDPImportFileSelect = 0x501,
  kSDPImportReserved1Select = 0x502,
  kSDPImportReserved2Select = 0x503,
};

enum : uint32_t {
  kSDPImportFromRTSP = 0x1,
  kSDPImportForSending = 0x10000,
  kSDPImportForReceiving = 0x20000,  // not consulted
};

// Limits on a description.
constexpr int kSDPMaxStreams = 64;
constexpr uint32_t kSDPMaxLines = 1024;
constexpr size_t kSDPMaxTextLength = 64 * 1024;
constexpr size_t kSDPMaxHostNameLength = 255;
constexpr double kSDPMaxRangeSeconds = 1e9;

// The control a stream gets when its URL is the base URL.
constexpr const char* kSDPBaseURLControl = "*";

extern "C" __attribute__((visibility("default"))) ComponentResult SDPImporter_ComponentDispatch(
    ComponentParameters* params, void* storage);

// Parses SDP text into container under parent ('pres' goes there). 0, or
// the first error (the container then holds what was written so far).
LMSErr SDPImporter_ParseText(const char* text, size_t length, uint32_t flags, HostAtomContainer container,
                             HostAtom parent);

// Calling side: a new container (owned by the caller) or 0 with the error.
ComponentResult SDPImporterImportData(ComponentInstance ci, FourCC dataType, const void* data, uint32_t size,
                                      uint32_t flags, HostAtomContainer* outContainer);
ComponentResult SDPImporterImportFile(ComponentInstance ci, const HostFileSpec* file, uint32_t flags,
                                      HostAtomContainer* outContainer);

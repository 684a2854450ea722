// Exporting a presentation's description through a presentation exporter
// component ('sept'), by default into an SDP file the user picks in the
// host's save-file prompt.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kPresExporterType = FCC("sept");
constexpr FourCC kPresExporterSDP = FCC("sdp ");
constexpr int16_t kPresExporterExportSelect = 0x702;  // (&description container, &request)
constexpr uint32_t kPresExportAskUser = 0x1;
constexpr FourCC kPresExportToFile = FCC("fspc");

// The request, given by the caller or made as the default {version 1,
// flags: ask the user}. Words the library does not read are passed on.
struct LMSPresExportRequest {
  uint32_t version;          // must not be 0
  FourCC exporterSubType;    // 0: 'sdp ' when the user is asked
  uintptr_t word2;
  FourCC destinationType;    // 0 or 'fspc'
  HostFileSpec* destination;
  uintptr_t word5;
  uint32_t flags;            // kPresExportAskUser
  uintptr_t exporterUse;     // cleared before the export, for the exporter
  uintptr_t word8;
  uintptr_t word9;
  Component exporter;        // a component to use instead of the default one, or 0
};

// lmsd 190. Asks the conductor for the description of the stream (0: the
// whole presentation) and hands it to the exporter. -50 for a presentation
// that is not listed, a request of version 0, a destination of another
// type or an exporter that is not a 'sept' of the requested subtype;
// -5401 without a conductor; the component manager's, the conductor's and
// the exporter's results as they come (a conductor that cannot give its
// description ends the export with its result); 0 when the user cancels.
ComponentResult LMSPresExport(uint32_t presentation, uint32_t stream, LMSPresExportRequest* request);

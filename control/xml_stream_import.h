// XMLStreamImport: the presentation importer for XML stream descriptions
// ('simp'/'xml '). It turns an XML document, given as data or as a file,
// into a new presentation description (control/xml_stream_parse.h says
// which elements become which atoms). On success the caller owns the
// container; on failure none is returned.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kXMLStreamImportType = FCC("simp");
constexpr FourCC kXMLStreamImportSubType = FCC("xml ");
constexpr FourCC kXMLStreamDataType = FCC("xml ");
constexpr uint32_t kXMLStreamImportVersion = 0x10007;

enum : int16_t {
  // (data type, data, size in bytes, import flags, &container)
  kXMLStreamImportImportDataSelect = 0x500,
  // (file record, import flags, &container)
  kXMLStreamImportImportFileSelect = 0x501,
  // not supported: -5400, and a non-null fourth parameter's target is set to 0
  kXMLStreamImportOp502Select = 0x502,
  kXMLStreamImportOp503Select = 0x503,
};

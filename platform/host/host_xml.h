// The host's XML parser component ('pars'/'xml '), as its clients call it.
//
// The parser works in event mode: a client sets a refcon and element
// handlers, then asks it to parse a document named by a data reference.
// Every element start and end is handed to the client in document order;
// character data, comments and processing instructions are not reported.
// A handler that answers an error stops the parse, and Parse answers that
// error.
//
// The document is outside input. The parser never reads an external
// entity or an external DTD subset: a document that declares an external
// entity is refused. Internal entities expand within the parser's
// amplification limits; documents beyond the size or nesting limits below
// are refused as well.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kXMLParserType = FCC("pars");
constexpr FourCC kXMLParserSubType = FCC("xml ");

enum : int16_t {
  // (data reference, its type, parse flags, 0)
  kXMLParserParseSelect = 0x01,
  // (refcon): handed to every handler call
  kXMLParserSetCallbackRefconSelect = 0x0d,
  // (XMLStartElementProc or null)
  kXMLParserSetStartElementHandlerSelect = 0x10,
  // (XMLEndElementProc or null)
  kXMLParserSetEndElementHandlerSelect = 0x11,
};

// Parse flags: deliver events to the handlers (the only mode there is).
constexpr uint32_t kXMLParseEventsOnly = 4;

// Data references the parser reads:
//  'hndl': a handle holding one Handle, whose bytes are the document;
//  'alis': a file alias (HostNewFileAlias); the file is read whole.
constexpr FourCC kXMLDataRefHandle = FCC("hndl");
constexpr FourCC kXMLDataRefAlias = FCC("alis");

// An element start: its name, its attributes as NUL-terminated texts,
// name and value alternating and ended by a null name, and the refcon.
using XMLStartElementProc = int32_t (*)(const char* name, const char** attributes, uintptr_t refcon);
using XMLEndElementProc = int32_t (*)(const char* name, uintptr_t refcon);

// Limits of the parser.
constexpr size_t kXMLMaxDocumentBytes = 16u << 20;
constexpr int kXMLMaxDepth = 256;

enum : int16_t {
  kErrXMLSyntax = -2186,   // the document is not well-formed XML
  kErrXMLRefused = -2187,  // an external entity, or beyond the size, nesting or expansion limits
};

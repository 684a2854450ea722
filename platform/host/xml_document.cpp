// Event parsing of an XML document with expat.
//
// Expat reads no external entity and no external DTD subset unless a
// handler asks it to, and none is set here; parameter entities are not
// parsed. A declaration of an external entity stops the parse with
// kErrXMLRefused, so a document never silently loses text it refers to.
// Internal entities expand under expat's own amplification protection,
// left at its defaults; a breach is refused too. Nesting is limited here,
// and the size by the callers.
#include <expat.h>

#include <memory>

#include "platform/host/builtin_components.h"

namespace {

struct Run {
  XML_Parser parser;
  XMLStartElementProc start;
  XMLEndElementProc end;
  uintptr_t refcon;
  int depth = 0;
  LMSErr err = kErrNone;

  void Stop(LMSErr e) {
    if (err == kErrNone) err = e;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  Run* r = static_cast<Run*>(data);
  if (r->err != kErrNone) return;
  if (++r->depth > kXMLMaxDepth) return r->Stop(kErrXMLRefused);
  if (r->start == nullptr) return;
  const int32_t e = r->start(name, attributes, r->refcon);
  if (e != 0) r->Stop(LMSErr(e));
}

void XMLCALL OnEnd(void* data, const XML_Char* name) {
  Run* r = static_cast<Run*>(data);
  if (r->err != kErrNone) return;
  --r->depth;
  if (r->end == nullptr) return;
  const int32_t e = r->end(name, r->refcon);
  if (e != 0) r->Stop(LMSErr(e));
}

// Internal entities have a value; external ones a system id (and
// unparsed ones a notation as well).
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char* value, int, const XML_Char*,
                          const XML_Char* systemId, const XML_Char* publicId, const XML_Char*) {
  if (value == nullptr || systemId != nullptr || publicId != nullptr)
    static_cast<Run*>(data)->Stop(kErrXMLRefused);
}

}  // namespace

namespace lumaro {

LMSErr ParseXMLDocument(const uint8_t* bytes, size_t size, XMLStartElementProc start, XMLEndElementProc end,
                        uintptr_t refcon) {
  if (size > kXMLMaxDocumentBytes) return kErrXMLRefused;
  if (bytes == nullptr && size > 0) return kErrParam;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                        &XML_ParserFree);
  if (!parser) return kErrMemFull;
  Run r{parser.get(), start, end, refcon};
  XML_SetUserData(parser.get(), &r);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status st = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes), int(size), XML_TRUE);
  if (r.err != kErrNone) return r.err;
  if (st == XML_STATUS_OK) return kErrNone;
  switch (XML_GetErrorCode(parser.get())) {
    case XML_ERROR_NO_MEMORY:
      return kErrMemFull;
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
    case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
      return kErrXMLRefused;
    default:
      return kErrXMLSyntax;
  }
}

}  // namespace lumaro

// The host's own components and the pieces they are built from. Internal
// to the host library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/host/host_abi.h"
#include "platform/host/host_xml.h"

#pragma GCC visibility push(hidden)

namespace lumaro {

// A component the host provides itself. The component manager offers
// these after every component a module registered, so a module's
// component of the same type and subtype is the default one.
struct BuiltinComponent {
  ComponentDescription desc;
  ComponentDispatchProc entry;
  const char* name;
  uint32_t version;
};
std::span<const BuiltinComponent> BuiltinComponents();

// The XML parser component ('pars'/'xml ').
ComponentResult XMLParser_ComponentDispatch(ComponentParameters* params, void* storage);

// The codec components (codec_components.cpp) and the media handlers by
// media type (media_handlers.cpp).
ComponentResult H264Decompressor_ComponentDispatch(ComponentParameters* params, void* storage);
ComponentResult MPEG4AudioDecoder_ComponentDispatch(ComponentParameters* params, void* storage);
ComponentResult VideoMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage);
ComponentResult SoundMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage);
ComponentResult TextMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage);
// The data handlers for 'url ' and 'alis' references ('dhlr', see
// host_data_handler.h).
ComponentResult URLDataHandler_ComponentDispatch(ComponentParameters* params, void* storage);
ComponentResult AliasDataHandler_ComponentDispatch(ComponentParameters* params, void* storage);
// Reads 'hndl' references (host_movie_model.h) and 'alis' references.
ComponentResult HandleDataHandler_ComponentDispatch(ComponentParameters* params, void* storage);
// The generic media handler ('mhlr'/'gnrc'), the delegate of media
// handlers: it keeps handler flags and answers defaults (movie_model.cpp).
ComponentResult GenericMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage);

// Parses a whole document held in memory, handing every element start
// and end to the handlers (either may be null) in document order. Answers
// 0, the first error a handler answered (the parse stops there),
// kErrXMLSyntax or kErrXMLRefused (see host_xml.h).
LMSErr ParseXMLDocument(const uint8_t* bytes, size_t size, XMLStartElementProc start, XMLEndElementProc end,
                        uintptr_t refcon);

}  // namespace lumaro

#pragma GCC visibility pop

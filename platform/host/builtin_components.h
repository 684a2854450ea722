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
// The text media handler's description conversion (its component is in
// text_media.cpp).
LMSErr TextMediaHandler_ConvertDescription(Handle description, bool toNative);
// The data handlers for 'url ' and 'alis' references ('dhlr', see
// host_data_handler.h).
ComponentResult URLDataHandler_ComponentDispatch(ComponentParameters* params, void* storage);
ComponentResult AliasDataHandler_ComponentDispatch(ComponentParameters* params, void* storage);
// Reads 'hndl' references (host_movie_model.h) and 'alis' references.
ComponentResult HandleDataHandler_ComponentDispatch(ComponentParameters* params, void* storage);
// The generic media handler ('mhlr'/'gnrc'), the delegate of media
// handlers: it keeps handler flags and answers defaults (movie_model.cpp).
ComponentResult GenericMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage);

// The MP3 movie importer ('eat '/'Mp3 ', mp3_import.cpp) and its frame
// reading: a header at p (4 bytes readable), the length of an ID3v2 tag
// that begins the bytes (0 without one), and the first frame whose next
// frame confirms it.
ComponentResult MP3MovieImport_ComponentDispatch(ComponentParameters* params, void* storage);
struct MP3FrameHeader {
  int version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int layer;
  int sampleRate;
  int channels;
  int samplesPerFrame;
  int frameBytes;  // without the padding
  int length;      // with it
};
bool MP3_ParseHeader(const uint8_t* p, MP3FrameHeader* out);
size_t MP3_SkipID3(const uint8_t* p, size_t size);
bool MP3_FindFirstFrame(const uint8_t* p, size_t size, size_t* outOffset, MP3FrameHeader* outHeader);

// The text media handler ('mhlr'/'text', host_text_media.h).
ComponentResult TextMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage);

// Parses a whole document held in memory, handing every element start
// and end to the handlers (either may be null) in document order. Answers
// 0, the first error a handler answered (the parse stops there),
// kErrXMLSyntax or kErrXMLRefused (see host_xml.h).
LMSErr ParseXMLDocument(const uint8_t* bytes, size_t size, XMLStartElementProc start, XMLEndElementProc end,
                        uintptr_t refcon);

}  // namespace lumaro

#pragma GCC visibility pop

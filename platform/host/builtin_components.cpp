// The components the host provides itself.
#include "platform/host/builtin_components.h"

#include <array>

#include "platform/host/host_codec_components.h"
#include "platform/host/host_data_handler.h"

namespace lumaro {

// Hands out a fixed table that ties each component's identifying codes to the dispatch function
// that serves it, along with a display name and a number. Callers walk the returned span in table
// order and reach a component through its function pointer. Nothing is registered or allocated
// here, so repeated calls view the same entries.
std::span<const BuiltinComponent> BuiltinComponents() {
  // Being constexpr, the table is built at compile time, so calls need no locking or start-up
  // order. The array's length is deduced from its entries, which is why each one spells out
  // BuiltinComponent: bare braces would give deduction no type.
  static constexpr std::array kBuiltins = {
      BuiltinComponent{{kXMLParserType, kXMLParserSubType, FCC("lmro"), 0, 0}, &XMLParser_ComponentDispatch,
                       "XML parser", 0x00010001},
      BuiltinComponent{{kImageDecompressorType, kH264DecompressorSubType, kH264DecompressorMaker, 0, 0},
                       &H264Decompressor_ComponentDispatch, "H.264 decompressor", 0x00010001},
      BuiltinComponent{{kSoundDecoderType, kMPEG4AudioDecoderSubType, FCC("lmro"), 0, 0},
                       &MPEG4AudioDecoder_ComponentDispatch, "MPEG-4 audio decoder", 0x00010001},
      BuiltinComponent{{FCC("mhlr"), FCC("vide"), FCC("lmro"), 0, 0}, &VideoMediaHandler_ComponentDispatch,
                       "Video media handler", 0x00010001},
      BuiltinComponent{{FCC("mhlr"), FCC("soun"), FCC("lmro"), 0, 0}, &SoundMediaHandler_ComponentDispatch,
                       "Sound media handler", 0x00010001},
      BuiltinComponent{{FCC("mhlr"), FCC("text"), FCC("lmro"), 0, 0}, &TextMediaHandler_ComponentDispatch,
                       "Text media handler", 0x00010001},
      BuiltinComponent{{kDataHandlerType, kDataRefTypeURL, FCC("lmro"), 0, 0}, &URLDataHandler_ComponentDispatch,
                       "URL data handler", 0x00010001},
      BuiltinComponent{{kDataHandlerType, kDataRefTypeAlias, FCC("lmro"), 0, 0}, &AliasDataHandler_ComponentDispatch,
                       "Alias data handler", 0x00010001},
      BuiltinComponent{{kDataHandlerType, kDataRefTypeHandle, FCC("lmro"), 0, 0}, &HandleDataHandler_ComponentDispatch,
                       "Handle data handler", 0x00010001},
      BuiltinComponent{{kMediaHandlerType, kGenericMediaHandlerSubType, FCC("lmro"), 0, 0},
                       &GenericMediaHandler_ComponentDispatch, "Generic media handler", 0x00010001},
  };
  // The span only borrows the array; static storage keeps it valid after return.
  return kBuiltins;
}

}  // namespace lumaro

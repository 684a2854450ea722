// The components the host provides itself.
#include "platform/host/builtin_components.h"

#include <array>

namespace lumaro {

std::span<const BuiltinComponent> BuiltinComponents() {
  static constexpr std::array kBuiltins = {
      BuiltinComponent{{kXMLParserType, kXMLParserSubType, FCC("lmro"), 0, 0}, &XMLParser_ComponentDispatch,
                       "XML parser", 0x00010001},
  };
  return kBuiltins;
}

}  // namespace lumaro

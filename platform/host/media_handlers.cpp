// The host's media handlers by media type ('mhlr' with 'vide', 'soun' or
// 'text'), as far as the streaming library uses them: turning a sample
// description between big-endian (file and wire order) and host order.
// The caller has already turned the common header (size, format and
// data-reference index) into the wanted order; the handler turns the
// fields of its own kind. Extension atoms after the fixed part stay
// big-endian, as the host keeps them.
//
// A description smaller than its kind's fixed part, or whose size field
// does not fit its handle, is refused (-50) before any byte is touched.
#include <cstring>
#include <utility>

#include "platform/host/builtin_components.h"
#include "platform/host/host_internal.h"

namespace lumaro {

namespace {

constexpr uint32_t kMediaHandlerVersion = 0x00010001;
constexpr size_t kImageFixed = 86;
constexpr size_t kSoundV0 = 36;
constexpr size_t kSoundV1 = 52;
constexpr size_t kTextFixed = 60;  // up to and including the font name's length byte

void Swap16(uint8_t* p) { std::swap(p[0], p[1]); }
void Swap32(uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

// A field list: offsets of 16-bit and 32-bit fields.
struct Field {
  uint16_t offset;
  uint8_t width;
};

constexpr Field kImageFields[] = {{16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4}, {32, 2}, {34, 2},
                                  {36, 4}, {40, 4}, {44, 4}, {48, 2}, {82, 2}, {84, 2}};
constexpr Field kSoundFields[] = {{16, 2}, {18, 2}, {20, 4}, {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 4}};
constexpr Field kSoundV1Fields[] = {{36, 4}, {40, 4}, {44, 4}, {48, 4}};
constexpr Field kTextFields[] = {{16, 4}, {20, 4}, {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 2}, {34, 2},
                                 {36, 2}, {38, 4}, {42, 4}, {46, 2}, {48, 2}, {51, 2}, {53, 2}, {55, 2}, {57, 2}};

template <size_t N>
void SwapFields(uint8_t* d, const Field (&fields)[N]) {
  for (const Field& f : fields) (f.width == 2 ? Swap16 : Swap32)(d + f.offset);
}

// The description's size field, in the order the caller has already put
// the common header into.
uint32_t SizeField(const uint8_t* d, bool toNative) {
  uint32_t size;
  std::memcpy(&size, d, 4);
  return toNative ? size : __builtin_bswap32(size);
}

bool Bounds(Handle h, bool toNative, size_t fixed, uint8_t** bytes) {
  if (!IsHostHandle(h) || *h == nullptr) return false;
  const size_t available = HostHandleSize(h);
  if (available < fixed) return false;
  const uint32_t size = SizeField(reinterpret_cast<const uint8_t*>(*h), toNative);
  if (size < fixed || size > available) return false;
  *bytes = reinterpret_cast<uint8_t*>(*h);
  return true;
}

LMSErr ConvertImage(Handle h, bool toNative) {
  uint8_t* d = nullptr;
  if (!Bounds(h, toNative, kImageFixed, &d)) return kErrParam;
  SwapFields(d, kImageFields);
  return kErrNone;
}

LMSErr ConvertSound(Handle h, bool toNative) {
  uint8_t* d = nullptr;
  if (!Bounds(h, toNative, kSoundV0, &d)) return kErrParam;
  // The version decides the layout: read it in the order it is in now.
  uint16_t version;
  std::memcpy(&version, d + 16, 2);
  if (toNative) version = __builtin_bswap16(version);
  if (version > 1) return kErrParam;
  if (version == 1) {
    if (SizeField(d, toNative) < kSoundV1) return kErrParam;
    SwapFields(d, kSoundV1Fields);
  }
  SwapFields(d, kSoundFields);
  return kErrNone;
}

LMSErr ConvertText(Handle h, bool toNative) {
  uint8_t* d = nullptr;
  if (!Bounds(h, toNative, kTextFixed, &d)) return kErrParam;
  SwapFields(d, kTextFields);
  return kErrNone;
}

template <LMSErr (*Convert)(Handle, bool)>
ComponentResult MediaHandlerDispatch(ComponentParameters* params) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* slots = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  switch (params->what) {
    case kComponentOpenSelect:
      if (count < 1) return kErrParam;
      HostSetInstanceStorage(ComponentInstance(slots[0]), nullptr);
      return 0;
    case kComponentCloseSelect:
      return 0;
    case kComponentCanDoSelect: {
      if (count < 1) return kErrParam;
      const int16_t s = int16_t(slots[0]);
      return (s == kMediaHandlerDescriptionToNativeSelect || s == kMediaHandlerDescriptionToBigEndianSelect ||
              (s >= kComponentVersionSelect && s <= kComponentOpenSelect))
                 ? 1
                 : 0;
    }
    case kComponentVersionSelect:
      return ComponentResult(kMediaHandlerVersion);
    case kMediaHandlerDescriptionToNativeSelect:
    case kMediaHandlerDescriptionToBigEndianSelect:
      if (count < 1) return kErrParam;
      return Convert(reinterpret_cast<Handle>(slots[0]), params->what == kMediaHandlerDescriptionToNativeSelect);
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace

ComponentResult VideoMediaHandler_ComponentDispatch(ComponentParameters* params, void*) {
  return MediaHandlerDispatch<&ConvertImage>(params);
}
ComponentResult SoundMediaHandler_ComponentDispatch(ComponentParameters* params, void*) {
  return MediaHandlerDispatch<&ConvertSound>(params);
}
ComponentResult TextMediaHandler_ComponentDispatch(ComponentParameters* params, void*) {
  return MediaHandlerDispatch<&ConvertText>(params);
}

}  // namespace lumaro

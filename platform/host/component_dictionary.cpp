// The component interface dictionary: what the host tells a client about
// an open component, as a foundation-library dictionary
//
//   "Messages"   array of numbers: the standard selectors the instance (or
//                the delegate given with it) says it can do
//   "Properties" array: the property descriptions the host keeps for the
//                component (this host keeps none, so it is empty)
//
// The caller owns the dictionary it receives.
#include "platform/host/host_internal.h"

namespace {

// The standard selectors asked about, in the order they are listed.
constexpr int16_t kStandardSelectors[] = {
    kComponentOpenSelect,  kComponentCloseSelect, kComponentCanDoSelect,           kComponentVersionSelect,
    kComponentTargetSelect, kComponentGetPropertyInfoSelect, kComponentGetPropertySelect,
    kComponentSetPropertySelect,
};

bool IsLiveInstance(uint32_t ci) { return ci != 0 && lumaro::HostComponentOfInstance(ci) != 0; }

bool CanDo(ComponentInstance ci, int16_t selector) {
  ComponentParamBlock<1> block{};
  block.head.paramSize = kComponentSlotBytes;
  block.head.what = kComponentCanDoSelect;
  block.slots[0] = uintptr_t(intptr_t(selector));
  return lumaro::HostCallComponent(ci, &block.head) > 0;
}

const PNContainerCallBacks* CallBacks(const char* name) {
  return static_cast<const PNContainerCallBacks*>(lumaro::HostPNGetConstantAddress(name));
}

PNMutableArrayRef Messages(ComponentInstance ci, uint32_t delegate) {
  PNMutableArrayRef messages = lumaro::HostPNArrayCreateMutable(nullptr, 0, CallBacks("kPNTypeArrayCallBacks"));
  if (messages == nullptr) return nullptr;
  for (int16_t selector : kStandardSelectors) {
    if (!CanDo(ci, selector) && !(IsLiveInstance(delegate) && CanDo(delegate, selector))) continue;
    const int32_t value = selector;
    PNNumberRef number = lumaro::HostPNNumberCreate(nullptr, kPNNumberSInt32, &value);
    if (number == nullptr) {
      lumaro::HostPNRelease(messages);
      return nullptr;
    }
    lumaro::HostPNArrayAppendValue(messages, number);
    lumaro::HostPNRelease(number);
  }
  return messages;
}

}  // namespace

namespace lumaro {

PNDictionaryRef HostGetComponentInterfaceDictionary(ComponentInstance ci, uint32_t delegateOrComponent, uint32_t) {
  if (!IsLiveInstance(ci)) return nullptr;
  PNMutableArrayRef messages = Messages(ci, delegateOrComponent);
  PNMutableArrayRef properties = HostPNArrayCreateMutable(nullptr, 0, CallBacks("kPNTypeArrayCallBacks"));
  PNDictionaryRef dictionary = nullptr;
  if (messages != nullptr && properties != nullptr) {
    const void* keys[] = {HostPNMakeConstantString("Messages"), HostPNMakeConstantString("Properties")};
    const void* values[] = {messages, properties};
    dictionary = HostPNDictionaryCreate(nullptr, keys, values, 2, CallBacks("kPNTypeDictionaryKeyCallBacks"),
                                        CallBacks("kPNTypeDictionaryValueCallBacks"));
  }
  if (messages != nullptr) HostPNRelease(messages);
  if (properties != nullptr) HostPNRelease(properties);
  return dictionary;
}

}  // namespace lumaro

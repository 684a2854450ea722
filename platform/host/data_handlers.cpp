// The host's data handlers for 'url ' and 'alis' references (see
// host_data_handler.h): they keep a reference and compare others with it.
#include <cstring>
#include <new>
#include <string>

#include "platform/host/builtin_components.h"
#include "platform/host/host_data_handler.h"
#include "platform/host/host_internal.h"

namespace {

constexpr uint32_t kDataHandlerVersion = 0x00010001;

struct DataHandlerInstance {
  FourCC kind = 0;  // the reference type this handler takes
  bool hasReference = false;
  std::string reference;  // the URL, or the alias's target path
};

// The bytes of a host handle (empty for any other handle).
std::string HandleBytes(Handle h) {
  if (!lumaro::IsHostHandle(h)) return {};
  const LMSErr saved = lumaro::HostLastMemoryError();
  const size_t size = lumaro::HostHandleSize(h);
  lumaro::HostSetMemoryError(saved);
  return std::string(*h, size);
}

// What a reference of the kind names: the URL text up to its NUL, or the
// alias's target path. False when the handle is no such reference.
bool ReferenceKey(FourCC kind, Handle ref, std::string* key) {
  if (!lumaro::IsHostHandle(ref)) return false;
  if (kind == kDataRefTypeAlias) return lumaro::AliasTargetPath(ref, key) == kErrNone;
  std::string text = HandleBytes(ref);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.empty()) return false;
  *key = std::move(text);
  return true;
}

ComponentResult Dispatch(FourCC kind, ComponentParameters* params, void* storage) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* slots = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  auto* self = static_cast<DataHandlerInstance*>(storage);
  const auto need = [&](unsigned n) { return count >= n && (params->what < 0 || self != nullptr); };
  switch (params->what) {
    case kComponentOpenSelect: {
      if (!need(1)) return kErrParam;
      auto* p = new (std::nothrow) DataHandlerInstance;
      if (p == nullptr) return kErrMemFull;
      p->kind = kind;
      lumaro::HostSetInstanceStorage(ComponentInstance(slots[0]), p);
      return 0;
    }
    case kComponentCloseSelect:
      delete self;
      return 0;
    case kComponentCanDoSelect: {
      if (!need(1)) return 0;
      const int16_t s = int16_t(slots[0]);
      return s == kComponentOpenSelect || s == kComponentCloseSelect || s == kComponentCanDoSelect ||
             s == kComponentVersionSelect || s == kDataHSetDataRefSelect || s == kDataHCompareDataRefSelect ||
             s == kDataHCanUseDataRefSelect;
    }
    case kComponentVersionSelect:
      return ComponentResult(kDataHandlerVersion);
    case kDataHSetDataRefSelect: {
      if (!need(1)) return kErrParam;
      std::string key;
      if (!ReferenceKey(self->kind, reinterpret_cast<Handle>(slots[0]), &key)) return kErrParam;
      self->reference = std::move(key);
      self->hasReference = true;
      return 0;
    }
    case kDataHCompareDataRefSelect: {
      if (!need(2) || slots[1] == 0) return kErrParam;
      auto* equal = reinterpret_cast<uint8_t*>(slots[1]);
      std::string key;
      *equal = self->hasReference && ReferenceKey(self->kind, reinterpret_cast<Handle>(slots[0]), &key) &&
               key == self->reference;
      return 0;
    }
    case kDataHCanUseDataRefSelect: {
      if (!need(2) || slots[1] == 0) return kErrParam;
      std::string key;
      *reinterpret_cast<uint32_t*>(slots[1]) =
          ReferenceKey(self->kind, reinterpret_cast<Handle>(slots[0]), &key) ? kDataHCanRead : 0;
      return 0;
    }
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace

namespace lumaro {

ComponentResult URLDataHandler_ComponentDispatch(ComponentParameters* params, void* storage) {
  return Dispatch(kDataRefTypeURL, params, storage);
}

ComponentResult AliasDataHandler_ComponentDispatch(ComponentParameters* params, void* storage) {
  return Dispatch(kDataRefTypeAlias, params, storage);
}

}  // namespace lumaro

// Small helpers over foundation objects for the internet data access code:
// one owned reference that is released when it goes, and new mutable
// dictionaries and arrays with the standard callbacks.
#pragma once

#include <utility>

#include "core/host_calls.h"

class PNRef {
 public:
  PNRef() = default;
  explicit PNRef(PNTypeRef object) : object_(object) {}
  ~PNRef() { reset(); }
  PNRef(PNRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PNRef& operator=(PNRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PNRef(const PNRef&) = delete;
  PNRef& operator=(const PNRef&) = delete;

  PNTypeRef get() const { return object_; }
  // For the mutable calls: the object as its creator made it.
  void* mut() const { return const_cast<void*>(object_); }
  explicit operator bool() const { return object_ != nullptr; }
  PNTypeRef release() { return std::exchange(object_, nullptr); }
  void reset(PNTypeRef object = nullptr) {
    if (object_ != nullptr) HostPNRelease(object_);
    object_ = object;
  }

 private:
  PNTypeRef object_ = nullptr;
};

inline const PNContainerCallBacks* PNStandardCallBacks(const char* name) {
  return static_cast<const PNContainerCallBacks*>(HostPNGetConstantAddress(name));
}

inline PNMutableDictionaryRef PNNewMutableDictionary() {
  return HostPNDictionaryCreateMutable(nullptr, 0, PNStandardCallBacks("kPNTypeDictionaryKeyCallBacks"),
                                       PNStandardCallBacks("kPNTypeDictionaryValueCallBacks"));
}

inline PNMutableArrayRef PNNewMutableArray() {
  return HostPNArrayCreateMutable(nullptr, 0, PNStandardCallBacks("kPNTypeArrayCallBacks"));
}

// True when the object is a foundation string.
inline bool PNIsString(PNTypeRef object) {
  return object != nullptr && HostPNGetTypeID(object) == HostPNStringGetTypeID();
}

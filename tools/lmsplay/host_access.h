// The command-line host's own calls into the host library: host routines
// through the dispatcher (typed frames, as the streaming library makes
// them) and component calls through the host's call entry.
#pragma once

#include <cstdint>

#include "platform/host/host_abi.h"
#include "platform/host/host_control.h"

namespace lmsplay {

template <class Fn, class... A>
typename lmshost::FnTraits<Fn>::Result CallHost(uint32_t selector, A... args) {
  using Result = typename lmshost::FnTraits<Fn>::Result;
  lmshost::FrameOf<Fn> frame{};
  frame.args = typename lmshost::FnTraits<Fn>::Args{args...};
  const bool reached = theLumaroDispatcher(selector, &frame) == 0;
  if constexpr (std::is_void_v<Result>) {
    (void)reached;
  } else {
    return reached ? frame.result : lmshost::ErrorResult<Result>(-2096);
  }
}

#define LMSPLAY_HOST(name, ...) ::lmsplay::CallHost<HostFn_##name>(kHostSel_##name __VA_OPT__(, ) __VA_ARGS__)

template <class T>
uintptr_t Slot(T value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

// A component call: (instance, selector, arguments in call order).
template <class... A>
ComponentResult CallComponent(ComponentInstance ci, int16_t selector, A... args) {
  ComponentParamBlock<sizeof...(A)> block{};
  block.head.paramSize = uint8_t(kComponentSlotBytes * sizeof...(A));
  block.head.what = selector;
  size_t i = 0;
  ((block.slots[i++] = Slot(args)), ...);
  (void)i;
  return _CallComponent(ci, &block.head);
}

}  // namespace lmsplay

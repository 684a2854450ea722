// How the command-line host reaches the host library's routines and the
// components it hosts: through the same dispatcher and component calls the
// streaming library uses (theLumaroDispatcher with typed frames, and
// parameter blocks of pointer-size slots).
#pragma once

#include <cstring>
#include <tuple>
#include <type_traits>

#include "platform/host/host_abi.h"
#include "platform/host/host_control.h"

namespace lmsplay {

// One host routine through the dispatcher: HOST(HostTicks) or
// HOST(HostOpenComponent, comp, &ci).
template <class F, class... A>
auto CallHost(uint32_t selector, A... args) {
  using R = typename lmshost::FnTraits<F>::Result;
  lmshost::FrameOf<F> frame{};
  frame.args = typename lmshost::FnTraits<F>::Args{args...};
  const int32_t reached = theLumaroDispatcher(selector, &frame);
  if constexpr (!std::is_void_v<R>) return reached == 0 ? frame.result : lmshost::ErrorResult<R>(reached);
}
#define HOST(name, ...) ::lmsplay::CallHost<HostFn_##name>(kHostSel_##name __VA_OPT__(, ) __VA_ARGS__)

template <class T>
uintptr_t Slot(T v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(v);
  } else {
    return static_cast<uintptr_t>(v);  // signed values sign-extend
  }
}

// One selector of a component instance.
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

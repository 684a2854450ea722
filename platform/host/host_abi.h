// The calling convention between the streaming library and the host
// library. Every host routine is one entry of host_routines.def with a
// 32-bit selector (routine group in the high 16 bits). The caller fills a
// typed frame {result, arguments} and passes (selector, frame) to the
// dispatcher; the host looks the selector up, unpacks the frame into the
// routine's declared parameter types and writes the result back. Nothing
// is variadic, so pointers, 64-bit values and doubles pass unchanged.
#pragma once

#include <tuple>
#include <type_traits>

#include "platform/host/host_types.h"

// theLumaroDispatcher (selector, frame) -> 0 when the routine ran,
// kErrHostNoSuchRoutine when the host does not know the selector.
using HostDispatcherProc = int32_t (*)(uint32_t selector, void* frame);
using HostCallComponentProc = ComponentResult (*)(ComponentInstance ci, ComponentParameters* params);
using HostCallWithStorageProc = ComponentResult (*)(void* storage, ComponentParameters* params,
                                                    ComponentFunction routine);

namespace lmshost {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

// The frame of one call: the result slot first, then the arguments.
template <class R, class Args>
struct Frame {
  R result;
  Args args;
};
template <class Args>
struct Frame<void, Args> {
  Args args;
};

template <class F>
using FrameOf = Frame<typename FnTraits<F>::Result, typename FnTraits<F>::Args>;

// What a routine answers when it cannot be reached: integers carry the
// error code, pointers are null, booleans false.
template <class R>
constexpr R ErrorResult(int32_t err) {
  if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_integral_v<R>) {
    return static_cast<R>(err);
  } else {
    return R{};
  }
}

}  // namespace lmshost

// Selector numbers, one constant per routine: kHostSel_HostGetSystemValue.
#define LMS_HOST_ROUTINE(sel, name, R, params, args) constexpr uint32_t kHostSel_##name = sel;
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE

// The function type of each routine: HostFn_HostGetSystemValue.
#define LMS_HOST_ROUTINE(sel, name, R, params, args) using HostFn_##name = R params;
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE

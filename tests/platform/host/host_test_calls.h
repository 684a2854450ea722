// The host routines as the streaming library reaches them: each call
// builds the routine's typed frame and passes it to theLumaroDispatcher.
// Tests call via::HostX(...) exactly as library code calls HostX(...).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <type_traits>

#include "platform/host/host_control.h"

namespace hosttest {

template <class F>
typename lmshost::FnTraits<F>::Result Run(uint32_t selector, typename lmshost::FnTraits<F>::Args args) {
  using R = typename lmshost::FnTraits<F>::Result;
  lmshost::FrameOf<F> frame{};
  frame.args = args;
  const int32_t rc = theLumaroDispatcher(selector, &frame);
  EXPECT_EQ(rc, 0) << "selector 0x" << std::hex << selector;
  if constexpr (!std::is_void_v<R>) return frame.result;
}

// A length-prefixed copy of s (at most 255 characters).
inline std::vector<unsigned char> PascalName(const std::string& s) {
  std::vector<unsigned char> out(256, 0);
  const size_t n = s.size() < 255 ? s.size() : 255;
  out[0] = static_cast<unsigned char>(n);
  for (size_t i = 0; i < n; ++i) out[i + 1] = static_cast<unsigned char>(s[i]);
  return out;
}

}  // namespace hosttest

namespace via {
#define LMS_HOST_ROUTINE(sel, name, R, params, args) \
  inline R name params { return hosttest::Run<HostFn_##name>(sel, lmshost::FnTraits<HostFn_##name>::Args args); }
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE
}  // namespace via

// Shared pieces of the WinSock stand-in.
#pragma once

#include <cerrno>

#include "platform/winsock/winsock.h"

namespace lms::ws::detail {

// Sets the thread's WinSock error; returns `result` for "return Fail(...)".
template <typename T>
T Fail(int error, T result) {
  WSASetLastError(error);
  return result;
}

bool Started();
// Consumes one injected failure of that call: its error, else 0.
int TakeFailure(testing::Call call);

// The IPv4 interface addresses (network order) that are up and not
// loopback, or the test override.
std::vector<std::uint32_t> LocalAddresses();

}  // namespace lms::ws::detail

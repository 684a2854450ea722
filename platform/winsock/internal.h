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

// A socket without a descriptor that answers getsockname and getpeername
// with the addresses given (host order), for a connection another
// stand-in owns; dropped with DropAddressSocket (never by closesocket's
// callers: it holds nothing to close).
SOCKET AddAddressSocket(std::uint32_t localAddress, std::uint16_t localPort, std::uint32_t peerAddress,
                        std::uint16_t peerPort);
void DropAddressSocket(SOCKET s);

}  // namespace lms::ws::detail

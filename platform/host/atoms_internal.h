// What the host's atom-container code offers its other source files (the
// preference store keeps containers as their flat bytes on disk).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/host_abi.h"

#pragma GCC visibility push(hidden)

namespace lumaro {

// True when bytes[0, size) is exactly one well-formed container.
bool IsWellFormedContainer(const uint8_t* bytes, size_t size);
// A new container (counted as live until disposed) holding a copy of the
// given well-formed bytes; null with -108 or -2106 in *outErr.
HostAtomContainer NewContainerFromBytes(const uint8_t* bytes, size_t size, LMSErr* outErr);
// Copies the flat bytes of a well-formed container; false when it is not.
bool ContainerBytes(HostAtomContainer container, std::vector<uint8_t>* out);
// Puts new flat bytes into an existing container handle (resizing it).
LMSErr SetContainerBytes(HostAtomContainer container, const std::vector<uint8_t>& bytes);
// Containers made by this host and not yet disposed.
int32_t LiveAtomContainerCount();

}  // namespace lumaro

#pragma GCC visibility pop

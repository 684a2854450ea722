// The alias conversion makes handles and blocks through the host; in the
// fuzz build those go straight to the host's own memory code (with the
// stubs of host_memory_stubs.cpp).
#include <cstring>

#include "core/host_calls.h"
#include "platform/host/host_internal.h"

Handle HostHandleFromBytes(const void* bytes, size_t size) { return lumaro::HostHandleFromBytes(bytes, size); }

// The URL and string files reach these on paths the target never takes;
// they only need to link.
LMSErr HostNewAtomContainer(HostAtomContainer* outContainer) {
  if (outContainer) *outContainer = nullptr;
  return kErrMemFull;
}
LMSErr HostDisposeAtomContainer(HostAtomContainer) { return kErrNone; }
LMSErr HostAtomInsertChild(HostAtomContainer, HostAtom, FourCC, uint32_t, uint16_t, int32_t, const void*,
                           HostAtom* outAtom) {
  if (outAtom) *outAtom = 0;
  return kErrMemFull;
}
LMSErr HostDuplicateHandle(Handle h, Handle* outCopy) { return lumaro::HostDuplicateHandle(h, outCopy); }
HostRgnHandle HostNewRegion() { return nullptr; }
void HostFreeRegion(HostRgnHandle) {}
void HostCopyRegion(HostRgnHandle, HostRgnHandle) {}
LMSErr HostGetFileSpecInfo(const HostFileSpec*, HostFileSpecInfo*) { return kErrParam; }
void HostGetKeyMap(uint8_t* outKeys) {
  if (outKeys) std::memset(outKeys, 0, 16);
}

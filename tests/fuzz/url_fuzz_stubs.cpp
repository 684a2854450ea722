// The URL routines under fuzzing allocate their results through the
// library's allocation wrappers; here those sit on malloc, without the
// host. The URL list is not fuzzed: its atom calls only need to link.
#include <cstdlib>

#include "core/host_calls.h"
#include "core/memory.h"

Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Ptr p = static_cast<Ptr>((flags & kLMSAllocClear) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1));
  if (outErr) *outErr = p ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return p;
}
void LMSDisposePtr(Ptr p) { std::free(p); }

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
HostAtom HostAtomFindChildByIndex(HostAtomContainer, HostAtom, FourCC, uint16_t, uint32_t* outID) {
  if (outID) *outID = 0;
  return 0;
}
int32_t HostAtomCountChildrenOfType(HostAtomContainer, HostAtom, FourCC) { return 0; }
LMSErr HostAtomGetDataPointer(HostAtomContainer, HostAtom, int32_t* outSize, Ptr* outData) {
  if (outSize) *outSize = 0;
  if (outData) *outData = nullptr;
  return kErrAtomNotFound;
}

// The text routines under fuzzing allocate blocks and handles through the
// host. Here those calls go straight to the host's own memory code (linked
// into the target), so handles keep their real checks without the
// dispatcher. The script and atom calls of the encoding file only need to
// link: the targets never reach them.
#include <cstring>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "platform/host/host_internal.h"

Ptr HostAllocatePointer(size_t size) { return lumaro::HostAllocatePointer(size); }
Ptr HostAllocateClearedPointer(size_t size) { return lumaro::HostAllocateClearedPointer(size); }
void HostFreePointer(Ptr p) { lumaro::HostFreePointer(p); }
Handle HostAllocateHandle(size_t size) { return lumaro::HostAllocateHandle(size); }
Handle HostAllocateClearedHandle(size_t size) { return lumaro::HostAllocateClearedHandle(size); }
void HostFreeHandle(Handle h) { lumaro::HostFreeHandle(h); }
size_t HostHandleSize(Handle h) { return lumaro::HostHandleSize(h); }
LMSErr HostResizeHandle(Handle h, size_t size) { return lumaro::HostResizeHandle(h, size); }
void HostLockHandle(Handle h) { lumaro::HostLockHandle(h); }
void HostUnlockHandle(Handle h) { lumaro::HostUnlockHandle(h); }
LMSErr HostLastMemoryError() { return lumaro::HostLastMemoryError(); }

Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Ptr p = (flags & kLMSAllocClear) ? HostAllocateClearedPointer(size) : HostAllocatePointer(size);
  if (outErr) *outErr = p ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return p;
}
void LMSDisposePtr(Ptr p) {
  if (p) HostFreePointer(p);
}
Handle LMSNewHandle(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Handle h = (flags & kLMSAllocClear) ? HostAllocateClearedHandle(size) : HostAllocateHandle(size);
  if (outErr) *outErr = h ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return h;
}
void LMSDisposeHandle(Handle h) {
  if (h) HostFreeHandle(h);
}

int16_t HostCharacterByteType(const char*, int16_t) { return 0; }
int32_t HostQueryScriptSetting(int16_t) { return 0; }
Handle LMSGetLanguageResource() { return nullptr; }
Handle LMSGetErrorTextResource() { return nullptr; }
LMSErr HostAtomLockContainer(HostAtomContainer) { return kErrNilHandle; }
LMSErr HostAtomUnlockContainer(HostAtomContainer) { return kErrNilHandle; }
int32_t HostAtomCountChildrenOfType(HostAtomContainer, HostAtom, FourCC) { return 0; }
HostAtom HostAtomFindChildByIndex(HostAtomContainer, HostAtom, FourCC, uint16_t, uint32_t* outID) {
  if (outID) *outID = 0;
  return 0;
}
HostAtom HostAtomFindChildByID(HostAtomContainer, HostAtom, FourCC, uint32_t, uint16_t* outIndex) {
  if (outIndex) *outIndex = 0;
  return 0;
}
LMSErr HostAtomGetDataPointer(HostAtomContainer, HostAtom, int32_t* outSize, Ptr* outData) {
  if (outSize) *outSize = 0;
  if (outData) *outData = nullptr;
  return kErrAtomNotFound;
}
LMSErr HostAtomCopyData(HostAtomContainer, HostAtom, int32_t, void*, int32_t* outActual) {
  if (outActual) *outActual = 0;
  return kErrAtomNotFound;
}

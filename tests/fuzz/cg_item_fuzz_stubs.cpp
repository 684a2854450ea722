// The item readers run here on the host's own atom containers, memory and
// file aliases, linked in directly: the library-side routine names forward
// to the host's implementations. The preference container, data handlers
// and the component manager are not fuzzed: they answer errors and only
// need to link.
#include "core/host_calls.h"
#include "core/memory.h"
#include "platform/host/host_internal.h"

#define LMS_FORWARD(name, R, params, args) \
  R name params { return lumaro::name args; }

LMS_FORWARD(HostNewAtomContainer, LMSErr, (HostAtomContainer* c), (c))
LMS_FORWARD(HostDisposeAtomContainer, LMSErr, (HostAtomContainer c), (c))
LMS_FORWARD(HostAtomInsertChild, LMSErr,
            (HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, uint16_t index, int32_t size,
             const void* data, HostAtom* outAtom),
            (c, parent, type, id, index, size, data, outAtom))
LMS_FORWARD(HostAtomFindChildByIndex, HostAtom,
            (HostAtomContainer c, HostAtom p, FourCC t, uint16_t index, uint32_t* id), (c, p, t, index, id))
LMS_FORWARD(HostAtomCountChildrenOfType, int32_t, (HostAtomContainer c, HostAtom p, FourCC t), (c, p, t))
LMS_FORWARD(HostAtomGetDataPointer, LMSErr, (HostAtomContainer c, HostAtom a, int32_t* s, Ptr* d), (c, a, s, d))
LMS_FORWARD(HostAtomSetData, LMSErr, (HostAtomContainer c, HostAtom a, int32_t s, const void* d), (c, a, s, d))
LMS_FORWARD(HostAtomGetTypeAndID, LMSErr, (HostAtomContainer c, HostAtom a, FourCC* t, uint32_t* id), (c, a, t, id))
LMS_FORWARD(HostHandleFromBytes, Handle, (const void* bytes, size_t size), (bytes, size))
LMS_FORWARD(HostHandleSize, size_t, (Handle h), (h))
LMS_FORWARD(HostFreeHandle, void, (Handle h), (h))
LMS_FORWARD(HostAllocateHandle, Handle, (size_t size), (size))
LMS_FORWARD(HostAllocateClearedHandle, Handle, (size_t size), (size))
LMS_FORWARD(HostLastMemoryError, LMSErr, (), ())
LMS_FORWARD(HostResolveFileAlias, LMSErr, (Handle alias, HostFileSpec* spec), (alias, spec))

Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Ptr p = (flags & kLMSAllocClear) ? lumaro::HostAllocateClearedPointer(size) : lumaro::HostAllocatePointer(size);
  if (outErr) *outErr = p ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return p;
}
void LMSDisposePtr(Ptr p) { lumaro::HostFreePointer(p); }
Handle LMSNewHandle(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Handle h = (flags & kLMSAllocClear) ? lumaro::HostAllocateClearedHandle(size) : lumaro::HostAllocateHandle(size);
  if (outErr) *outErr = h ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return h;
}
void LMSDisposeHandle(Handle h) {
  if (h) lumaro::HostFreeHandle(h);
}

LMSErr HostPrefsOpenContainer(HostAtomContainer* out) {
  *out = nullptr;
  return kErrFileNotFound;
}
LMSErr HostPrefsCloseContainer(HostAtomContainer, uint8_t) { return kErrParam; }
Component HostFindDataHandlerForDataRef(Handle, FourCC, uint32_t) { return 0; }
LMSErr HostOpenComponent(Component, ComponentInstance* out) {
  *out = 0;
  return -2004;
}

// The description readers run here on the host's own atom containers and
// memory, linked in directly: the library-side routine names forward to
// the host's implementations. The writers' text conversion and the network
// records' peer messages are not fuzzed: they only need to link.
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/endpoints.h"
#include "core/msgblock.h"
#include "core/text_encoding.h"
#include "net/net_records.h"
#include "platform/host/host_internal.h"

// params and args arrive with their own parentheses, so their inner commas do not split the
// macro's arguments: HostHandleSize becomes size_t HostHandleSize(Handle h) { return
// lumaro::HostHandleSize(h); }. The lumaro:: qualifier makes the call reach the host's routine
// rather than the wrapper itself. Returning a void expression is legal C++, so the same macro
// serves HostFreeHandle.
#define LMS_FORWARD(name, R, params, args) \
  R name params { return lumaro::name args; }

// Arguments and results pass through unchanged, so a null output pointer reaches the host routine
// as null.
LMS_FORWARD(HostAtomInsertChild, LMSErr,
            (HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, uint16_t index, int32_t size,
             const void* data, HostAtom* outAtom),
            (c, parent, type, id, index, size, data, outAtom))
LMS_FORWARD(HostAtomFindChildByID, HostAtom, (HostAtomContainer c, HostAtom p, FourCC t, uint32_t id, uint16_t* i),
            (c, p, t, id, i))
LMS_FORWARD(HostAtomFindChildByIndex, HostAtom,
            (HostAtomContainer c, HostAtom p, FourCC t, uint16_t index, uint32_t* id), (c, p, t, index, id))
LMS_FORWARD(HostAtomCountChildrenOfType, int32_t, (HostAtomContainer c, HostAtom p, FourCC t), (c, p, t))
LMS_FORWARD(HostAtomCountChildren, int32_t, (HostAtomContainer c, HostAtom p), (c, p))
LMS_FORWARD(HostAtomGetDataPointer, LMSErr, (HostAtomContainer c, HostAtom a, int32_t* s, Ptr* d), (c, a, s, d))
LMS_FORWARD(HostAtomGetTypeAndID, LMSErr, (HostAtomContainer c, HostAtom a, FourCC* t, uint32_t* id), (c, a, t, id))
LMS_FORWARD(HostAtomNextChildAnyType, LMSErr, (HostAtomContainer c, HostAtom p, HostAtom cur, HostAtom* next),
            (c, p, cur, next))
LMS_FORWARD(HostAtomLockContainer, LMSErr, (HostAtomContainer c), (c))
LMS_FORWARD(HostAtomUnlockContainer, LMSErr, (HostAtomContainer c), (c))
LMS_FORWARD(HostHandleFromBytes, Handle, (const void* bytes, size_t size), (bytes, size))
LMS_FORWARD(HostHandleSize, size_t, (Handle h), (h))
LMS_FORWARD(HostFreeHandle, void, (Handle h), (h))

void LMSDisposeHandle(Handle h) { lumaro::HostFreeHandle(h); }
// Reports failure and clears the output, so a caller is never left holding a stale handle.
LMSErr LMSUTF8ToHostText(const char*, uint32_t, Handle* outHandle) {
  if (outHandle) *outHandle = nullptr;
  return kErrMemFull;
}
// Frees nothing, which suits this target only as long as no run hands it a real chain.
void MsgBlock_FreeChain(MsgBlock*) {}
int32_t LMSSendControlToPeer(uint32_t, uint32_t, uintptr_t, uint32_t) { return 0; }
// Answers 0 but neither delivers nor frees the block.
int32_t LMSSendToPeer(uint32_t, MsgBlock*) { return 0; }
// Every allocation fails, and the null result and the optional error code agree on it.
Ptr LMSNewPtr(uint32_t, uint32_t, LMSErr* outErr) {
  if (outErr) *outErr = kErrMemFull;
  return nullptr;
}

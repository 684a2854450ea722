// The importer runs here on the host's own atom containers, memory and XML
// parser, linked in directly: the library-side routine names forward to
// the host's implementations, and a one-instance stand-in of the component
// manager opens the parser. Files and the other host services are not
// fuzzed: they answer errors and only need to link.
#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/text_encoding.h"
#include "net/net_records.h"
#include "platform/host/builtin_components.h"
#include "platform/host/host_internal.h"

#define LMS_FORWARD(name, R, params, args) \
  R name params { return lumaro::name args; }

LMS_FORWARD(HostNewAtomContainer, LMSErr, (HostAtomContainer* c), (c))
LMS_FORWARD(HostDisposeAtomContainer, LMSErr, (HostAtomContainer c), (c))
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

// ---- the component manager, for the parser alone ------------------------------
namespace {
constexpr ComponentInstance kParserInstance = 0x80000001u;
void* gParserStorage = nullptr;
bool gParserOpen = false;

struct OneSlot {
  ComponentParameters head;
  uintptr_t slot;
};
ComponentResult CallParser(int16_t what, uintptr_t slot) {
  OneSlot b{};
  b.head.paramSize = kComponentSlotBytes;
  b.head.what = what;
  b.slot = slot;
  return lumaro::XMLParser_ComponentDispatch(&b.head, gParserStorage);
}
}  // namespace

namespace lumaro {
void HostSetInstanceStorage(ComponentInstance, void* storage) { gParserStorage = storage; }
LMSErr HostResolveFileAlias(Handle, HostFileSpec*) { return kErrFileNotFound; }
bool FileRecordPath(const HostFileSpec*, std::string*) { return false; }
bool MapWindowsPath(const char*, std::string*) { return false; }
}  // namespace lumaro

LMSErr HostOpenDefaultComponent(FourCC type, FourCC subType, ComponentInstance* out) {
  *out = 0;
  if (type != kXMLParserType || subType != kXMLParserSubType || gParserOpen) return -2004;
  if (CallParser(kComponentOpenSelect, kParserInstance) != 0) return kErrMemFull;
  gParserOpen = true;
  *out = kParserInstance;
  return kErrNone;
}
ComponentResult HostCallComponent(ComponentInstance ci, ComponentParameters* params) {
  if (ci != kParserInstance || !gParserOpen) return -2002;
  return lumaro::XMLParser_ComponentDispatch(params, gParserStorage);
}
LMSErr HostCloseComponent(ComponentInstance ci) {
  if (ci != kParserInstance || !gParserOpen) return -2002;
  CallParser(kComponentCloseSelect, kParserInstance);
  gParserOpen = false;
  gParserStorage = nullptr;
  return kErrNone;
}

// ---- what the description writers and network records link against ------------
void LMSDisposeHandle(Handle h) { lumaro::HostFreeHandle(h); }
LMSErr LMSUTF8ToHostText(const char*, uint32_t, Handle* outHandle) {
  if (outHandle) *outHandle = nullptr;
  return kErrMemFull;
}
void MsgBlock_FreeChain(MsgBlock*) {}
int32_t LMSSendControlToPeer(uint32_t, uint32_t, uintptr_t, uint32_t) { return 0; }
int32_t LMSSendToPeer(uint32_t, MsgBlock*) { return 0; }

// ---- what the string and URL utilities link against ------------------------------
Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Ptr p = (flags & kLMSAllocClear) ? lumaro::HostAllocateClearedPointer(size) : lumaro::HostAllocatePointer(size);
  if (outErr) *outErr = p ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return p;
}
void LMSDisposePtr(Ptr p) { lumaro::HostFreePointer(p); }
LMS_FORWARD(HostDuplicateHandle, LMSErr, (Handle h, Handle* out), (h, out))
HostRgnHandle HostNewRegion() { return nullptr; }
void HostFreeRegion(HostRgnHandle) {}
void HostCopyRegion(HostRgnHandle, HostRgnHandle) {}
LMSErr HostGetFileSpecInfo(const HostFileSpec*, HostFileSpecInfo*) { return kErrFileNotFound; }
void HostGetKeyMap(uint8_t* keys) {
  for (int i = 0; i < 16; ++i) keys[i] = 0;
}

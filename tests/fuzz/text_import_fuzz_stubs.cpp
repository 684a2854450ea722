// The importers' and the challenge reader's text routines under fuzzing
// run on the host's own atom containers and memory, linked in directly:
// the library-side routine names forward to the host's implementations.
// What the fuzzed paths never reach (components, files, regions, the
// language table) only needs to link.
#include "core/host_calls.h"
#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

// Defines a function that calls the one of the same name in lumaro; the qualified name keeps it
// from calling itself. The params and args arguments bring their own parentheses, which protect
// their commas from the preprocessor. For example, HostFreePointer with (Ptr p) and (p) becomes
// void HostFreePointer(Ptr p) { return lumaro::HostFreePointer(p); }, and C++ allows returning a
// void call from a void function.
#define LMS_FORWARD(name, R, params, args) \
  R name params { return lumaro::name args; }

LMS_FORWARD(HostNewAtomContainer, LMSErr, (HostAtomContainer * c), (c))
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
LMS_FORWARD(HostAtomCopyData, LMSErr, (HostAtomContainer c, HostAtom a, int32_t m, void* b, int32_t* n),
            (c, a, m, b, n))
LMS_FORWARD(HostAtomSetData, LMSErr, (HostAtomContainer c, HostAtom a, int32_t s, const void* d), (c, a, s, d))
LMS_FORWARD(HostAtomGetTypeAndID, LMSErr, (HostAtomContainer c, HostAtom a, FourCC* t, uint32_t* id), (c, a, t, id))
LMS_FORWARD(HostAtomNextChildAnyType, LMSErr, (HostAtomContainer c, HostAtom p, HostAtom cur, HostAtom* next),
            (c, p, cur, next))
LMS_FORWARD(HostAtomLockContainer, LMSErr, (HostAtomContainer c), (c))
LMS_FORWARD(HostAtomUnlockContainer, LMSErr, (HostAtomContainer c), (c))
LMS_FORWARD(HostAllocatePointer, Ptr, (size_t size), (size))
LMS_FORWARD(HostAllocateClearedPointer, Ptr, (size_t size), (size))
LMS_FORWARD(HostFreePointer, void, (Ptr p), (p))
LMS_FORWARD(HostAllocateHandle, Handle, (size_t size), (size))
LMS_FORWARD(HostAllocateClearedHandle, Handle, (size_t size), (size))
LMS_FORWARD(HostFreeHandle, void, (Handle h), (h))
LMS_FORWARD(HostHandleSize, size_t, (Handle h), (h))
LMS_FORWARD(HostResizeHandle, LMSErr, (Handle h, size_t size), (h, size))
LMS_FORWARD(HostHandleFromBytes, Handle, (const void* bytes, size_t size), (bytes, size))
LMS_FORWARD(HostDuplicateHandle, LMSErr, (Handle h, Handle* copy), (h, copy))
LMS_FORWARD(HostLockHandle, void, (Handle h), (h))
LMS_FORWARD(HostUnlockHandle, void, (Handle h), (h))
LMS_FORWARD(HostLastMemoryError, LMSErr, (), ())
LMS_FORWARD(HostSetMemoryError, void, (LMSErr e), (e))

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/msgblock.h"

Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr) {
  // Only the clear bit of flags is looked at. The error goes out on success too, so a caller's old
  // value never survives, and outErr may be null.
  Ptr p = (flags & kLMSAllocClear) ? HostAllocateClearedPointer(size) : HostAllocatePointer(size);
  if (outErr) *outErr = p ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return p;
}
// Null is ignored here, before the host's routine is called. Memory from LMSNewPtr goes back
// through the same family of host routines that allocated it.
void LMSDisposePtr(Ptr p) {
  if (p) HostFreePointer(p);
}
// Follows LMSNewPtr's rules for flags and outErr, but a handle must be released with
// LMSDisposeHandle, not LMSDisposePtr.
Handle LMSNewHandle(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Handle h = (flags & kLMSAllocClear) ? HostAllocateClearedHandle(size) : HostAllocateHandle(size);
  if (outErr) *outErr = h ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return h;
}
void LMSDisposeHandle(Handle h) {
  if (h) HostFreeHandle(h);
}

// A stand-in digest: a fold of the bytes (the fuzzed code only frames it).
LMSErr HostDigestInit(HostDigestContext* context) {
  *context = HostDigestContext{};
  // The context has to be reset before the first update, because HostDigestUpdate XORs into
  // whatever state is already there.
  return 0;
}
// Byte i is XORed into slot i modulo kHostDigestSize, so bytes 0 and kHostDigestSize of one call
// share slot 0. The position starts again at 0 on each call, so the result depends on how the
// bytes are split between calls. A zero length changes nothing.
LMSErr HostDigestUpdate(HostDigestContext* context, const void* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) context->state[i % kHostDigestSize] ^= static_cast<const uint8_t*>(bytes)[i];
  return 0;
}
// The out buffer must have room for kHostDigestSize bytes. The context is only read, so it keeps
// its state.
LMSErr HostDigestFinal(HostDigestContext* context, uint8_t* out) {
  for (size_t i = 0; i < kHostDigestSize; ++i) out[i] = context->state[i];
  return 0;
}

// Never reached by the fuzzed paths.
int16_t HostCharacterByteType(const char*, int16_t) { return 0; }
int32_t HostQueryScriptSetting(int16_t) { return 0; }
Handle LMSGetLanguageResource() { return nullptr; }
Handle LMSGetErrorTextResource() { return nullptr; }
HostRgnHandle HostNewRegion() { return nullptr; }
void HostFreeRegion(HostRgnHandle) {}
void HostCopyRegion(HostRgnHandle, HostRgnHandle) {}
// Writes 16 bytes, so the caller's array must be at least that long.
void HostGetKeyMap(uint8_t* keys) {
  for (int i = 0; i < 16; ++i) keys[i] = 0;
}
// Fails without writing to the info record, so a caller must test the result before reading it.
LMSErr HostGetFileSpecInfo(const HostFileSpec*, HostFileSpecInfo*) { return kErrFileNotFound; }
ComponentResult HostCallComponent(ComponentInstance, ComponentParameters*) { return kErrBadComponentInstance; }
// The out pointer is cleared before the failure is returned, so a caller that looks at it finds
// null and not an uninitialised value.
ComponentResult OpenBaseRecord(ComponentInstance, size_t, void** outRecord) {
  if (outRecord) *outRecord = nullptr;
  return kErrMemFull;
}
ComponentResult CloseRecord(ComponentRecordHeader*) { return 0; }
ComponentResult Target_StoreOnly(ComponentRecordHeader*, ComponentInstance) { return 0; }
// Every selector gets the same answer; neither the table nor the parameters are read.
ComponentResult ComponentDispatch(const SelectorTable&, ComponentKind, ComponentParameters*, void*) {
  return kComponentSelectorNotImplemented;
}
void MsgBlock_FreeChain(MsgBlock*) {}
int32_t LMSSendControlToPeer(uint32_t, uint32_t, uintptr_t, uint32_t) { return 0; }
// Reports 0 without reading, sending or freeing the block.
int32_t LMSSendToPeer(uint32_t, MsgBlock*) { return 0; }
// Win32 signals a failed open with INVALID_HANDLE_VALUE and not null, so callers that test for it
// take their failure path.
LMSWIN_API HANDLE CreateFileA(const char*, DWORD, DWORD, const SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  return INVALID_HANDLE_VALUE;
}
// All ones is the Win32 failure value for this call; the high half of the size is not written.
LMSWIN_API DWORD GetFileSize(HANDLE, DWORD*) { return 0xFFFFFFFFu; }
// Neither the buffer nor the byte count is written.
LMSWIN_API BOOL ReadFile(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*) { return FALSE; }
LMSWIN_API BOOL CloseHandle(HANDLE) { return TRUE; }
// Win32 error 2 is file not found, which agrees with the failing CreateFileA above.
LMSWIN_API DWORD GetLastError(void) { return 2; }

// The disk cache's readers run here on the host's own atom containers,
// memory and foundation objects, linked in directly: the library-side
// routine names forward to the host's implementations. What the readers
// never reach under fuzzing (logs, preferences, folders, regions) only
// needs to link.
#include <cstdlib>
#include <cstring>

#include "core/host_calls.h"
#include "core/logs.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/win_helpers.h"
#include "platform/host/host_internal.h"

// Gives the cache readers the global routine names they link against, without the rest of the
// library. Calls for atom containers, memory and foundation objects go straight to the function of
// the same name in lumaro, with arguments and result unchanged. The LMS allocation helpers further
// down add flag and error handling on top of those forwarders. The remaining definitions give
// fixed answers, mostly an error, null or false. This code keeps no variables of its own, so
// nothing stored here carries over from one fuzz input to the next. In the macro, params and args
// bring their own parentheses, which lets a list with commas pass as one argument.
#define LMS_FORWARD(name, R, params, args) \
  R name params { return lumaro::name args; }

// Atom containers.
LMS_FORWARD(HostNewAtomContainer, LMSErr, (HostAtomContainer* c), (c))
LMS_FORWARD(HostDisposeAtomContainer, LMSErr, (HostAtomContainer c), (c))
LMS_FORWARD(HostAtomInsertChild, LMSErr,
            (HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, uint16_t index, int32_t size,
             const void* data, HostAtom* outAtom),
            (c, parent, type, id, index, size, data, outAtom))
LMS_FORWARD(HostAtomFindChildByIndex, HostAtom,
            (HostAtomContainer c, HostAtom p, FourCC t, uint16_t index, uint32_t* id), (c, p, t, index, id))
LMS_FORWARD(HostAtomGetDataPointer, LMSErr, (HostAtomContainer c, HostAtom a, int32_t* s, Ptr* d), (c, a, s, d))
LMS_FORWARD(HostAtomSetData, LMSErr, (HostAtomContainer c, HostAtom a, int32_t s, const void* d), (c, a, s, d))
LMS_FORWARD(HostAtomNextChildAnyType, LMSErr, (HostAtomContainer c, HostAtom p, HostAtom cur, HostAtom* next),
            (c, p, cur, next))
LMS_FORWARD(HostAtomLockContainer, LMSErr, (HostAtomContainer c), (c))
LMS_FORWARD(HostAtomUnlockContainer, LMSErr, (HostAtomContainer c), (c))

// Memory.
LMS_FORWARD(HostAllocatePointer, Ptr, (size_t size), (size))
LMS_FORWARD(HostAllocateClearedPointer, Ptr, (size_t size), (size))
LMS_FORWARD(HostFreePointer, void, (Ptr p), (p))
LMS_FORWARD(HostHandleFromBytes, Handle, (const void* bytes, size_t size), (bytes, size))
LMS_FORWARD(HostHandleSize, size_t, (Handle h), (h))
LMS_FORWARD(HostFreeHandle, void, (Handle h), (h))

LMS_FORWARD(HostDuplicateHandle, LMSErr, (Handle h, Handle* copy), (h, copy))
LMS_FORWARD(HostLastMemoryError, LMSErr, (), ())
LMS_FORWARD(HostAllocateHandle, Handle, (size_t size), (size))
LMS_FORWARD(HostAllocateClearedHandle, Handle, (size_t size), (size))
LMS_FORWARD(HostResizeHandle, LMSErr, (Handle h, size_t size), (h, size))
LMS_FORWARD(HostLockHandle, void, (Handle h), (h))
LMS_FORWARD(HostUnlockHandle, void, (Handle h), (h))

// Foundation objects.
LMS_FORWARD(HostPNRetain, PNTypeRef, (PNTypeRef o), (o))
LMS_FORWARD(HostPNRelease, void, (PNTypeRef o), (o))
LMS_FORWARD(HostPNGetTypeID, PNTypeID, (PNTypeRef o), (o))
LMS_FORWARD(HostPNGetConstantAddress, const void*, (const char* name), (name))
LMS_FORWARD(HostPNStringGetTypeID, PNTypeID, (), ())
LMS_FORWARD(HostPNMakeConstantString, PNStringRef, (const char* text), (text))
LMS_FORWARD(HostPNStringCreateWithBytes, PNStringRef,
            (PNAllocatorRef a, const uint8_t* b, PNIndex n, PNStringEncoding e, bool x), (a, b, n, e, x))
LMS_FORWARD(HostPNStringCreateWithCString, PNStringRef, (PNAllocatorRef a, const char* t, PNStringEncoding e),
            (a, t, e))
LMS_FORWARD(HostPNStringCreateMutable, PNMutableStringRef, (PNAllocatorRef a, PNIndex n), (a, n))
LMS_FORWARD(HostPNStringAppendCString, void, (PNMutableStringRef s, const char* t, PNStringEncoding e), (s, t, e))
LMS_FORWARD(HostPNStringGetLength, PNIndex, (PNStringRef s), (s))
LMS_FORWARD(HostPNStringGetCString, bool, (PNStringRef s, char* b, PNIndex n, PNStringEncoding e), (s, b, n, e))
LMS_FORWARD(HostPNDataCreate, PNDataRef, (PNAllocatorRef a, const uint8_t* b, PNIndex n), (a, b, n))
LMS_FORWARD(HostPNDataGetLength, PNIndex, (PNDataRef d), (d))
LMS_FORWARD(HostPNDataGetBytePtr, const uint8_t*, (PNDataRef d), (d))
LMS_FORWARD(HostPNAbsoluteTimeGetCurrent, PNAbsoluteTime, (), ())
LMS_FORWARD(HostPNArrayCreateMutable, PNMutableArrayRef, (PNAllocatorRef a, PNIndex n, const PNContainerCallBacks* c),
            (a, n, c))
LMS_FORWARD(HostPNArrayGetCount, PNIndex, (PNArrayRef a), (a))
LMS_FORWARD(HostPNArrayGetValueAtIndex, const void*, (PNArrayRef a, PNIndex i), (a, i))
LMS_FORWARD(HostPNArrayAppendValue, void, (PNMutableArrayRef a, const void* v), (a, v))
LMS_FORWARD(HostPNDictionaryGetTypeID, PNTypeID, (), ())
LMS_FORWARD(HostPNDictionaryCreateMutable, PNMutableDictionaryRef,
            (PNAllocatorRef a, PNIndex n, const PNContainerCallBacks* k, const PNContainerCallBacks* v), (a, n, k, v))
LMS_FORWARD(HostPNDictionaryGetCount, PNIndex, (PNDictionaryRef d), (d))
LMS_FORWARD(HostPNDictionaryGetValue, const void*, (PNDictionaryRef d, const void* k), (d, k))
LMS_FORWARD(HostPNDictionarySetValue, void, (PNMutableDictionaryRef d, const void* k, const void* v), (d, k, v))
LMS_FORWARD(HostPNDictionaryAddValue, void, (PNMutableDictionaryRef d, const void* k, const void* v), (d, k, v))
LMS_FORWARD(HostPNDictionaryRemoveValue, void, (PNMutableDictionaryRef d, const void* k), (d, k))
LMS_FORWARD(HostPNDictionaryGetKeysAndValues, void, (PNDictionaryRef d, const void** k, const void** v), (d, k, v))
LMS_FORWARD(HostPNPropertyListCreateXMLData, PNDataRef, (PNAllocatorRef a, PNPropertyListRef l), (a, l))
LMS_FORWARD(HostPNPropertyListCreateFromData, PNPropertyListRef,
            (PNAllocatorRef a, PNDataRef d, uintptr_t o, PNStringRef* e), (a, d, o, e))
LMS_FORWARD(HostPNURLCreateWithBytes, PNURLRef,
            (PNAllocatorRef a, const uint8_t* b, PNIndex n, PNStringEncoding e, PNURLRef base), (a, b, n, e, base))
LMS_FORWARD(HostPNURLCopyHostName, PNStringRef, (PNURLRef u), (u))

// Not reached by the readers.
HostRegion HostNewCriticalRegion() { return nullptr; }
// Nothing to release, since the matching create call hands out null.
void HostDisposeCriticalRegion(HostRegion) {}
// Enter and exit report success so that callers carry on, but nothing is locked: two threads could
// both be inside a region at once.
LMSErr HostEnterCriticalRegion(HostRegion) { return kErrNone; }
LMSErr HostExitCriticalRegion(HostRegion) { return kErrNone; }
// The path buffer is emptied when given, so it holds a terminated string despite the error. The
// two integer outputs stay unwritten.
LMSErr HostFindSpecialFolder(int16_t, FourCC, uint8_t, int16_t*, int32_t*, char* out) {
  if (out) out[0] = '\0';
  return kErrFileNotFound;
}
// The spec is left unwritten, so only the error code tells the caller anything.
LMSErr HostFileRefToSpec(const HostFileRef*, HostFileSpec*) { return kErrParam; }
// The digest calls fail from the first step on, and the final one leaves the result buffer as it
// was. A caller has to check the error before using those bytes.
LMSErr HostDigestInit(HostDigestContext*) { return kErrParam; }
LMSErr HostDigestUpdate(HostDigestContext*, const void*, size_t) { return kErrParam; }
LMSErr HostDigestFinal(HostDigestContext*, uint8_t*) { return kErrParam; }
// Time stands still here: a measured interval comes out as 0, and a loop waiting for the clock to
// advance would not end.
uint64_t HostMicrosecondClock() { return 0; }
HostRgnHandle HostNewRegion() { return nullptr; }
void HostFreeRegion(HostRgnHandle) {}
void HostCopyRegion(HostRgnHandle, HostRgnHandle) {}
// Reports a missing file and leaves the info record unwritten.
LMSErr HostGetFileSpecInfo(const HostFileSpec*, HostFileSpecInfo*) { return kErrFileNotFound; }
// A non-null buffer must have room for 16 bytes, all of which are cleared.
void HostGetKeyMap(uint8_t* keys) {
  if (keys) std::memset(keys, 0, 16);
}

// Stores the region without entering it. The cast to void counts as a use of the field, which
// keeps compilers from warning that it is unused.
HostRegionGuard::HostRegionGuard(HostRegion region) : region_(region) { (void)region_; }
// Does not exit the region, matching a constructor that never entered it.
HostRegionGuard::~HostRegionGuard() = default;

// Only the kLMSAllocClear bit is looked at; other flag bits have no effect. The error is derived
// from the result alone: null gives kErrMemFull, anything else kErrNone. outErr may be null.
Handle LMSNewHandle(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Handle h = (flags & kLMSAllocClear) ? HostAllocateClearedHandle(size) : HostAllocateHandle(size);
  if (outErr) *outErr = h ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return h;
}
// Pointer counterpart of LMSNewHandle, with the same treatment of flags and outErr. The block is
// given back through LMSDisposePtr.
Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr) {
  Ptr p = (flags & kLMSAllocClear) ? HostAllocateClearedPointer(size) : HostAllocatePointer(size);
  if (outErr) *outErr = p ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return p;
}
// Null is accepted and never reaches the host's routine.
void LMSDisposePtr(Ptr p) {
  if (p) HostFreePointer(p);
}
void LMSDisposeHandle(Handle h) {
  if (h) HostFreeHandle(h);
}

// Every boolean preference reads as off, whatever its name.
bool HasBooleanPref(const char*) { return false; }
// Neither the buffer nor the size output is touched, so a caller sees whatever it put there
// beforehand.
bool ReadPreferenceRecord(FourCC, void*, int32_t, int32_t*) { return false; }
LMSErr WritePreferenceRecord(FourCC, const void*, int32_t) { return kErrParam; }
// Clears the output as well as failing, so a caller that ignores the error holds a null log and
// not an uninitialised one.
LMSErr LMSFindOrNewLogByID(FourCC, bool, LMSLog* outLog) {
  if (outLog) *outLog = nullptr;
  return kErrParam;
}
// The format and its arguments are never read.
LMSErr LMSLogPrintf(LMSLog, uint32_t, const char*, ...) { return kErrParam; }
// Returning null lets a caller that assigns the result back clear its own variable in the same
// step.
LMSLog LMSLogRelease(LMSLog) { return nullptr; }
LMSErr LMSLogBytes(LMSLog, const void*, uint32_t, uint32_t) { return kErrParam; }
// A constant makes repeated runs of one input draw the same number. Code that draws again until it
// gets a different value would loop forever.
uint32_t LMSProcessRandom32() { return 4; }

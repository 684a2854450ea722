// The tween scans run here on the host's own atom containers and memory,
// linked in directly: the library-side routine names forward to the
// host's implementations.
#include "core/host_calls.h"
#include "platform/host/host_internal.h"

#define LMS_FORWARD(name, R, params, args) \
  R name params { return lumaro::name args; }

LMS_FORWARD(HostAtomFindChildByIndex, HostAtom,
            (HostAtomContainer c, HostAtom p, FourCC t, uint16_t index, uint32_t* id), (c, p, t, index, id))
LMS_FORWARD(HostAtomCountChildrenOfType, int32_t, (HostAtomContainer c, HostAtom p, FourCC t), (c, p, t))
LMS_FORWARD(HostAtomCopyData, LMSErr, (HostAtomContainer c, HostAtom a, int32_t max, void* buffer, int32_t* actual),
            (c, a, max, buffer, actual))
LMS_FORWARD(HostHandleFromBytes, Handle, (const void* bytes, size_t size), (bytes, size))
LMS_FORWARD(HostHandleSize, size_t, (Handle h), (h))
LMS_FORWARD(HostFreeHandle, void, (Handle h), (h))

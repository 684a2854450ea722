// Types shared by the host library "Lumaro.lms", the streaming library and
// their tests. Everything here is plain data: the same header compiled on
// both sides of the host boundary gives the same layouts.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------
using LMSErr = int16_t;            // 16-bit error, 0 = success
using ComponentResult = int32_t;   // 32-bit component result
using FourCC = uint32_t;           // four characters, most significant first
using Component = uint32_t;        // registration id issued by the host
using ComponentInstance = uint32_t;  // instance id issued by the host
using Ptr = char*;
using Handle = char**;             // relocatable block: pointer to master pointer
using HostResRef = int16_t;        // resource file reference, -1 = none
using HostRegion = void*;          // critical region
using HostProcPtr = void (*)();    // untyped code pointer

// A four-char code from text, most significant byte first: FCC("lmsd").
constexpr FourCC FCC(const char (&s)[5]) {
  return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) |
         (FourCC(uint8_t(s[2])) << 8) | FourCC(uint8_t(s[3]));
}

// Length-prefixed string: a length byte, then up to 255 characters.
using Str255 = unsigned char[256];
using Str63 = unsigned char[64];
using Str31 = unsigned char[32];

// ---------------------------------------------------------------------------
// Error codes used across the boundary
// ---------------------------------------------------------------------------
enum : int16_t {
  kErrNone = 0,
  kErrParam = -50,
  kErrFileNotFound = -43,
  kErrDuplicateFile = -48,
  kErrMemFull = -108,
  kErrNilHandle = -109,
  kErrMemLocked = -117,
  kErrResNotFound = -192,
  kErrResFileNotFound = -193,
  kErrUserCanceled = -128,
  kErrHostEntryMissing = -2094,   // an entry point of the host library is missing
  kErrHostNotBound = -2095,       // the host library could not be loaded yet
  kErrHostNoSuchRoutine = -2096,  // the host does not provide this routine selector
  kErrHostCallTooDeep = -2097,    // component calls nested beyond the host's limit
  kErrBadComponentInstance = -2002,
  kErrBadComponentSelector = -2003,
  kErrCantOpenComponent = -2004,  // no registered component of that type/subtype
  kErrStreamUnsupported = -5400,
  kErrStreamState = -5401,
  kErrStreamBadData = -5402,
  kErrStreamNoComponent = -5403,
  kErrStreamNotImplemented = -5405,
};

constexpr ComponentResult kComponentSelectorNotImplemented = int32_t(0x80008002u);

// ---------------------------------------------------------------------------
// Component manager records
// ---------------------------------------------------------------------------
struct ComponentDescription {
  FourCC componentType;
  FourCC componentSubType;
  FourCC componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

// Parameter block of a component call: {u8 flags, u8 parameter bytes,
// i16 selector}, then one pointer-size slot per argument in call order.
// The parameter-bytes field counts 8 per argument. The slots follow the
// header directly; ComponentParamSlots() reaches them.
struct ComponentParameters {
  uint8_t flags;
  uint8_t paramSize;
  int16_t what;
  uint32_t reserved;
};
static_assert(sizeof(ComponentParameters) == 8);
constexpr unsigned kComponentSlotBytes = 8;

inline uintptr_t* ComponentParamSlots(ComponentParameters* p) {
  return reinterpret_cast<uintptr_t*>(reinterpret_cast<char*>(p) + sizeof(ComponentParameters));
}
inline const uintptr_t* ComponentParamSlots(const ComponentParameters* p) {
  return reinterpret_cast<const uintptr_t*>(reinterpret_cast<const char*>(p) +
                                            sizeof(ComponentParameters));
}
inline unsigned ComponentParamCount(const ComponentParameters* p) {
  return p->paramSize / kComponentSlotBytes;
}

// A parameter block with room for N argument slots.
template <unsigned N>
struct ComponentParamBlock {
  ComponentParameters head;
  uintptr_t slots[N > 0 ? N : 1];
};

// The exported dispatch entry of a component: (block, instance storage).
using ComponentDispatchProc = ComponentResult (*)(ComponentParameters* params, void* storage);
// A routine run with instance storage by _CallComponentFunctionWithStorage.
// Routines in the library's selector tables are typed adapters of this shape.
using ComponentFunction = ComponentResult (*)(void* storage, ComponentParameters* params);

// Standard selectors.
enum : int16_t {
  kComponentOpenSelect = -1,
  kComponentCloseSelect = -2,
  kComponentCanDoSelect = -3,
  kComponentVersionSelect = -4,
  kComponentRegisterSelect = -5,
  kComponentTargetSelect = -6,
  kComponentUnregisterSelect = -7,
  kComponentGetPropertyInfoSelect = -11,
  kComponentGetPropertySelect = -12,
  kComponentSetPropertySelect = -13,
};

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
// Host file specification. With volume and directory 0 the name holds a
// whole Windows path.
struct HostFileSpec {
  int16_t vRefNum;
  int32_t parID;
  Str255 name;
};

// ---------------------------------------------------------------------------
// Routine-table installation
// ---------------------------------------------------------------------------
// One entry of an installed routine table: {routine, reserved, argument
// bytes}. Argument bytes keep the 4-per-word figure of the table's own
// definition.
struct LMSRoutineEntry {
  HostProcPtr routine;
  uint32_t reserved;
  uint32_t argBytes;
};

struct LMSTrapInstallRecord {
  FourCC tag;
  uint32_t flags;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t count;
  const LMSRoutineEntry* entries;
  const char* modulePath;
};

// ---------------------------------------------------------------------------
// Queues (intrusive; elements begin with a link word)
// ---------------------------------------------------------------------------
struct HostQElem {
  HostQElem* qLink;
};
struct HostQHdr {
  int16_t qFlags;
  HostQElem* qHead;
  HostQElem* qTail;
};

// Types shared by the host library "Lumaro.lms", the streaming library and
// their tests. Everything here is plain data: the same header compiled on
// both sides of the host boundary gives the same layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lms_errors.h"  // LMSErr and the streaming library's own codes

// ---------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------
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
constexpr LMSErr kErrNone = 0;
constexpr LMSErr kErrParam = -50;
constexpr LMSErr kErrFileNotFound = -43;
constexpr LMSErr kErrDuplicateFile = -48;
constexpr LMSErr kErrMemFull = -108;
constexpr LMSErr kErrNilHandle = -109;
constexpr LMSErr kErrMemLocked = -117;
constexpr LMSErr kErrResNotFound = -192;
constexpr LMSErr kErrResFileNotFound = -193;
constexpr LMSErr kErrUserCanceled = -128;
constexpr LMSErr kErrHostNoSuchRoutine = -2096;  // the host does not provide this routine selector
constexpr LMSErr kErrHostCallTooDeep = -2097;    // component calls nested beyond the host's limit
constexpr LMSErr kErrBadComponentInstance = -2002;
constexpr LMSErr kErrBadComponentSelector = -2003;
constexpr LMSErr kErrCantOpenComponent = -2004;  // no registered component of that type/subtype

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
// Host file record. With volume and directory 0 the name holds a
// whole Windows path.
struct HostFileSpec {
  int16_t vRefNum;
  int32_t parID;
  Str255 name;
};

// Permission of HostOpenResourceFileSpec: whatever the file allows (here
// reading and writing), read only, or read and write.
enum : int8_t {
  kHostPermCurrent = 0,
  kHostPermRead = 1,
  kHostPermWrite = 2,
  kHostPermReadWrite = 3,
};

// What the save-file prompt answers when the user chose a file.
struct HostSaveFileReply {
  uint8_t good;  // 1: a file was chosen
  HostFileSpec file;
};

// A host file reference. In this host it carries the file record of an
// item that existed when the reference was made.
struct HostFileRef {
  HostFileSpec spec;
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

// ---------------------------------------------------------------------------
// Graphics: fixed point, rectangles, matrices, colours, regions, pixel maps
// ---------------------------------------------------------------------------
using Fixed = int32_t;  // 16.16
using Fract = int32_t;  // 2.30
constexpr Fixed kFixed1 = 0x00010000;
constexpr Fract kFract1 = 0x40000000;

struct HostRect {
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
};

// 3x3 transform applied to row vectors [x y 1]: x' = x*m[0][0] + y*m[1][0]
// + m[2][0], y' = x*m[0][1] + y*m[1][1] + m[2][1], w = x*m[0][2] +
// y*m[1][2] + m[2][2]. The first two columns are 16.16, the last 2.30.
struct HostMatrix {
  Fixed matrix[3][3];
};

// Matrix classes in order of generality (HostMatrixType).
enum : int16_t {
  kMatrixIdentity = 0,
  kMatrixTranslate = 1,
  kMatrixScale = 2,
  kMatrixScaleTranslate = 3,
  kMatrixLinear = 4,
  kMatrixLinearTranslate = 5,
  kMatrixPerspective = 6,
};

struct HostRGBColor {
  uint16_t red;
  uint16_t green;
  uint16_t blue;
};

// A colour table (in a handle): a seed that changes whenever the table's
// contents change, flags, the highest index, then the entries.
struct HostColorSpec {
  int16_t value;
  HostRGBColor rgb;
};
struct HostColorTable {
  int32_t ctSeed;
  int16_t ctFlags;
  int16_t ctSize;  // number of entries - 1
  HostColorSpec ctTable[1];
};
using HostCTabHandle = HostColorTable**;

// A pixel map. Pixels of 32 bits are stored as the bytes A, R, G, B; of 16
// bits as a native 16-bit value x RRRRR GGGGG BBBBB; of 8 bits or fewer as
// colour-table indices. Rows are rowBytes apart (a multiple of 4).
struct HostPixMap {
  Ptr baseAddr;
  int32_t rowBytes;
  HostRect bounds;
  int16_t pixelSize;
  int16_t cmpCount;
  int16_t cmpSize;
  HostCTabHandle pmTable;
};
using HostPixMapHandle = HostPixMap**;

// An image description (in a handle): the form of the pixels of one frame.
// For a pixel map of its own kind 'raw ' it holds the map's size and depth,
// and dataSize is rowBytes times the height.
struct HostImageDescription {
  int32_t idSize;  // bytes of this record
  FourCC cType;
  int32_t reserved1;
  int16_t reserved2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revisionLevel;
  FourCC vendor;
  uint32_t temporalQuality;
  uint32_t spatialQuality;
  int16_t width;
  int16_t height;
  Fixed hRes;
  Fixed vRes;
  int32_t dataSize;
  int16_t frameCount;
  Str31 name;
  int16_t depth;
  int16_t clutID;
};
using HostImageDescriptionHandle = HostImageDescription**;

// Host graphics objects; the host owns their memory.
struct HostRegionRec;
using HostRgnHandle = HostRegionRec*;
struct HostPortRec;
using HostPort = HostPortRec*;      // a drawing port
using HostGWorld = HostPortRec*;    // an offscreen world is a port with its own pixels
struct HostDeviceRec;
using HostDevice = HostDeviceRec*;  // a graphics device (the stand-in has none: 0)

// Graphics modes of HostDrawPixMapTransformed. The dither bit may be added
// to any mode. Copy and srcOr copy the source; blend mixes source and
// destination per component, weighted by the port's operation colour
// (0xFFFF = all source); transparent copies the source pixels that differ
// from the port's fore colour. Other modes draw as copy.
enum : int16_t {
  kModeSrcCopy = 0,
  kModeSrcOr = 4,
  kModeBlend = 32,
  kModeTransparent = 36,
  kModeDitherCopy = 64,
};
constexpr int16_t kModeDitherBit = 0x40;

// Offscreen creation flags and errors.
constexpr uint32_t kOffscreenUseTempMemory = 0x1000;
constexpr int16_t kOffscreenMaxSide = 8192;
enum : int16_t {
  kErrNoPort = -8976,
  kErrEmptyRect = -9402,
};

// ---------------------------------------------------------------------------
// Atom containers and preferences
// ---------------------------------------------------------------------------
// An atom container is a handle holding the container's flat bytes (the
// form is described in platform/host/atoms.cpp). An atom is named by the
// byte offset of its header inside those bytes; 0 names the container's
// root, which is also the parent of the top-level atoms.
using HostAtom = int32_t;
using HostAtomContainer = Handle;
constexpr HostAtom kHostAtomRoot = 0;

enum : int16_t {
  kErrAtomNotFound = -2101,      // not an atom of this container
  kErrAtomHasData = -2102,       // children cannot be added to an atom holding data
  kErrAtomHasChildren = -2103,   // an atom with children holds no data
  kErrAtomBadIndex = -2104,      // insertion index out of range, or too many children
  kErrAtomDuplicateID = -2105,   // the parent already has an atom of this type and id
  kErrAtomBadContainer = -2106,  // the bytes are not a well-formed container
};

// The word every debug-key read passes as its last argument; the host
// answers "absent" to a read with any other value.
constexpr uint16_t kDebugKeyGuard = 0x4C4B;

// Special folders of HostFindSpecialFolder.
constexpr int16_t kHostSystemVolume = -32768;
constexpr size_t kHostFolderPathSize = 256;  // the path buffer's size

// What HostGetFileSpecInfo reports (16 bytes). This system keeps no file
// types or creators: those words are 0.
struct HostFileSpecInfo {
  FourCC fileType;
  FourCC creator;
  uint16_t flags;      // 1 = the item is a folder
  uint16_t reserved;
  uint32_t reserved2;
};
static_assert(sizeof(HostFileSpecInfo) == 16);

// ---------------------------------------------------------------------------
// Foundation library (Plinth) objects
// ---------------------------------------------------------------------------
// Every object is reference counted (HostPNRetain / HostPNRelease); a
// "Create" or "Copy" routine hands its caller one reference. Objects are
// opaque pointers.
using PNTypeRef = const void*;
using PNStringRef = const void*;
using PNMutableStringRef = void*;
using PNNumberRef = const void*;
using PNBooleanRef = const void*;
using PNDateRef = const void*;
using PNDataRef = const void*;
using PNArrayRef = const void*;
using PNMutableArrayRef = void*;
using PNDictionaryRef = const void*;
using PNMutableDictionaryRef = void*;
using PNURLRef = const void*;
using PNAllocatorRef = const void*;   // only the default allocator (null) exists
using PNPropertyListRef = const void*;
using PNIndex = intptr_t;
using PNTypeID = uintptr_t;
using PNAbsoluteTime = double;        // seconds since 2001-01-01 00:00:00 UTC
using PNTimeInterval = double;        // seconds
using PNStringEncoding = uint32_t;
using PNNumberType = intptr_t;
using PNComparisonResult = intptr_t;  // -1 less, 0 equal, 1 greater

enum : PNStringEncoding {
  kPNStringEncodingMacRoman = 0,      // read as Latin-1 by this host
  kPNStringEncodingASCII = 0x0600,
  kPNStringEncodingLatin1 = 0x0201,
  kPNStringEncodingUTF8 = 0x08000100,
};

enum : PNNumberType {
  kPNNumberSInt8 = 1, kPNNumberSInt16 = 2, kPNNumberSInt32 = 3, kPNNumberSInt64 = 4,
  kPNNumberFloat32 = 5, kPNNumberFloat64 = 6,
};

// Options of HostPNPropertyListCreateFromData.
enum : uintptr_t {
  kPNPropertyListImmutable = 0,
  kPNPropertyListMutableContainers = 1,
  kPNPropertyListMutableContainersAndLeaves = 2,
};

// Container callbacks. A container made with the callbacks constants
// ("kPNTypeDictionaryKeyCallBacks", "kPNTypeDictionaryValueCallBacks",
// "kPNTypeArrayCallBacks") retains what it holds and compares keys by
// value; one made with null callbacks holds plain pointers, compared by
// address. Other callbacks are not supported.
struct PNContainerCallBacks {
  PNIndex version;
  const void* (*retain)(PNAllocatorRef allocator, const void* value);
  void (*release)(PNAllocatorRef allocator, const void* value);
  PNStringRef (*copyDescription)(const void* value);
  bool (*equal)(const void* a, const void* b);
  uintptr_t (*hash)(const void* value);
};

// ---------------------------------------------------------------------------
// Time bases and movies
// ---------------------------------------------------------------------------
// Host-owned objects, opaque to their users.
struct HostTimeBaseRec;
using HostTimeBase = HostTimeBaseRec*;
struct HostMovieRec;
using HostMovie = HostMovieRec*;

// Objects a host hands a data handler: an idle manager (asks for idle time
// on its client's behalf), a work context and a security policy (whether
// a data reference may be read). Opaque and pointer-size.
struct HostIdleManagerRec;
using HostIdleManager = HostIdleManagerRec*;
struct HostWorkContextRec;
using HostWorkContext = HostWorkContextRec*;
struct HostSecurityPolicyRec;
using HostSecurityPolicy = HostSecurityPolicyRec*;
// A scripting message addressed to a component (its class, id, keyed
// parameters, the reply's parameters and the result).
struct HostMessageRec;
using HostMessage = HostMessageRec*;
// A reference to the metadata of a track: items in storages ('mdta',
// 'udta'), each with a key format, a key, a value, a data type and
// properties. Counted; released by HostMetaDataRelease.
struct HostMetaDataRec;
using HostMetaData = HostMetaDataRec*;

using HostTimeScale = int32_t;  // units per second
using HostTimeValue = int32_t;

// A time-base callback (host-owned) and the procedure it calls when it
// fires.
struct HostTimeCallbackRec;
using HostTimeCallback = HostTimeCallbackRec*;
using HostTimeCallbackProc = void (*)(HostTimeCallback cb, uintptr_t refcon);

// A time: value in units of scale, on base (or none).
struct HostTimeRecord {
  int64_t value;
  HostTimeScale scale;
  HostTimeBase base;
};

// Time-base flags: with kTimeBaseLoop the time wraps from the stop time
// back to the start time (and from start to stop when running backwards);
// without it the time stops at either end.
constexpr uint32_t kTimeBaseLoop = 0x1;

// Kinds of time-base callbacks: at a time (fired by HostTimeBaseTask when
// the time base running forward reaches it), and "time jumped" (fired when
// the time of the time base or of a master of it is set).
constexpr uint32_t kTimeCallbackAtTime = 1;
constexpr uint32_t kTimeCallbackJumped = 3;

// One property of a movie made by HostMovieCreateFromProperties.
struct HostMovieProperty {
  FourCC propClass;
  FourCC propID;
  uint32_t size;      // bytes at value
  const void* value;
  int32_t status;     // written by the host: 0, or why the property was refused
};

// 'dloc' 'dref': where the movie's data lies. Type 'hndl': dataRef is a
// handle holding a Handle of the movie bytes.
struct HostMovieDataLocation {
  Handle dataRef;
  FourCC dataRefType;
};
// 'ctxt' 'gwld': the graphics world the movie draws into.
struct HostMovieGWorld {
  HostPort port;
  HostDevice device;
};
// 'ctxt' 'visu': a visual context (a retained host object, pointer-size).
using HostVisualContext = const void*;

// Called after the movie drew (from HostMovieTask or HostMovieUpdate).
using HostMovieDrawCompleteProc = LMSErr (*)(HostMovie movie, uintptr_t refCon);

// A picture is a handle holding this header and then the picture's pixels,
// rows of (right - left) 32-bit A, R, G, B byte quadruples, top row first.
struct HostPictureHeader {
  FourCC tag;  // 'lpic'
  HostRect frame;
  uint32_t reserved;
};
using HostPicHandle = Handle;

enum : int16_t {
  kErrInvalidMovie = -2010,      // not a live movie
  kErrInvalidTimeBase = -2011,   // not a live time base
  kErrBadMovieData = -2048,      // the movie's bytes are not a well-formed movie
  kErrBadDataReference = -2049,  // data reference missing, foreign, or of another type
};

// ---------------------------------------------------------------------------
// 128-bit digests
// ---------------------------------------------------------------------------
// The state of one digest in progress (MD5), owned by the caller and opaque
// to it. HostDigestFinal writes kHostDigestSize bytes and leaves the state
// cleared.
constexpr size_t kHostDigestSize = 16;
struct HostDigestContext {
  alignas(8) uint8_t state[128];
};

// ---------------------------------------------------------------------------
// Host media handlers ('mhlr', media type)
// ---------------------------------------------------------------------------
// Sample descriptions travel big-endian and are kept in host order; the
// media handler of their media type converts the part after the 16-byte
// common header {size, data format, 6 reserved bytes, data-reference
// index} (description handle).
enum : int16_t {
  kMediaHandlerDescriptionToNativeSelect = 0x0109,
  kMediaHandlerDescriptionToBigEndianSelect = 0x010A,
};
constexpr size_t kSampleDescriptionHeaderBytes = 16;

// Image decompression, sound conversion and sound channel records.
#include "platform/host/host_media_types.h"
#include "platform/host/host_movie_model.h"

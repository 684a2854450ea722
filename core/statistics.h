// Statistics: the writers that conductors and stream handlers use to fill
// a statistics atom container, and the helper through which a client
// reads a presentation's statistics one by one as texts.
//
// A statistics container holds presentation-wide statistics as children
// of its root and per-stream statistics as children of a 'strm' atom whose
// id is the stream id. A statistic is an atom whose type is its tag, with
// the children 'name' (display name, no terminator), 'frmt' (value type,
// a native four-char word), 'data' (the value in native byte order),
// 'unit' (units code: 'bps ', 'fps ', 'pcnt') or 'unin' (a units name used
// instead of the code).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// Atom types of the container.
constexpr FourCC kStatStreamAtom = FCC("strm");
constexpr FourCC kStatNameAtom = FCC("name");
constexpr FourCC kStatFormatAtom = FCC("frmt");
constexpr FourCC kStatDataAtom = FCC("data");
constexpr FourCC kStatUnitsAtom = FCC("unit");
constexpr FourCC kStatUnitsNameAtom = FCC("unin");

// Value types.
constexpr FourCC kStatFormatSInt16 = FCC("si16");
constexpr FourCC kStatFormatUInt16 = FCC("ui16");
constexpr FourCC kStatFormatSInt32 = FCC("si32");
constexpr FourCC kStatFormatUInt32 = FCC("ui32");
constexpr FourCC kStatFormatFixed = FCC("fixd");
constexpr FourCC kStatFormatUFixed = FCC("ufix");
constexpr FourCC kStatFormatPoint = FCC("pont");
constexpr FourCC kStatFormatRect = FCC("rect");
constexpr FourCC kStatFormatOSType = FCC("ostp");
constexpr FourCC kStatFormatString = FCC("strg");

// Units codes.
constexpr FourCC kStatUnitsBitsPerSecond = FCC("bps ");
constexpr FourCC kStatUnitsFramesPerSecond = FCC("fps ");
constexpr FourCC kStatUnitsPercent = FCC("pcnt");

// The library's string list of units texts: 1 percent, 2 frames per
// second, 3 bits, 4 kilobits and 5 megabits per second.
constexpr int16_t kStatUnitsStringList = -18226;

// Flags of LMSStatSetValue (and of a statistics request).
constexpr uint32_t kStatWriteName = 0x1;         // LMSStatWriteEntry: write the name
constexpr uint32_t kStatNoValue = 0x2;           // do not write the value
constexpr uint32_t kStatOnlyExisting = 0x4;      // only statistics that exist already
constexpr uint32_t kStatWriteUnits = 0x8;        // LMSStatWriteEntry: write the units
constexpr uint32_t kStatOverride = 0x10000;      // overrides 0x2 and 0x4; writes name and units

// The value of GetInfo 'stat': which statistic ('all ', 'shrt' or one
// tag) goes where, and how (the flags above). A statistics helper passes
// its creation flags as the key and its request value as the flags.
struct LMSStatRequest {
  FourCC key;
  HostAtomContainer container;
  HostAtom parent;
  uint32_t flags;
};
constexpr FourCC kStatInfoSelector = FCC("stat");
// Request values of a helper: before and after its first successful update.
constexpr uint32_t kStatFirstRequest = 9;
constexpr uint32_t kStatLaterRequest = 0x10000;

// One statistic to write (LMSStatWriteEntry).
struct LMSStatEntrySpec {
  HostAtomContainer container;
  HostAtom parent;
  FourCC tag;
  const void* value;
  int32_t valueSize;
  FourCC format;
  FourCC units;               // 0: none
  uint32_t flags;             // as LMSStatSetValue; bit 0 name, bit 3 units, bit 16 both
  const char* name;           // with nameLength: the name text
  int32_t nameLength;
  ComponentInstance component;  // else: the name from this component's string list
  int16_t stringListID;
  int16_t stringIndex;
};

// What LMSStatHelperNextItem fills. A buffer that is null or of size 0 is
// skipped; every text is cut to its buffer.
constexpr uint32_t kStatItemPascalStrings = 0x1;  // length-prefixed texts, else NUL-terminated
struct LMSStatItem {
  uint32_t flags;
  FourCC tag;       // written
  uint32_t stream;  // written: 0 for presentation-wide statistics
  uint32_t nameSize;
  char* name;
  uint32_t valueSize;
  char* value;
  uint32_t unitsSize;
  char* units;
};

struct LMSStatHelperRecord;
using LMSStatHelperRef = LMSStatHelperRecord*;

// ---------------------------------------------------------------------------
// Writers ('lmsd' 58, 59, 60, 89)
// ---------------------------------------------------------------------------
// The root's 'strm' child with that id, inserted (without data) when
// missing. -50 without container or result.
LMSErr LMSStatFindOrAddStreamAtom(HostAtomContainer container, uint32_t stream, HostAtom* outAtom);
// Finds (with kStatOnlyExisting and without kStatOverride) or finds or
// inserts the statistic under parent; unless kStatNoValue (without
// kStatOverride) writes its 'frmt' (when new) and its 'data'. 0 when the
// statistic is missing and only existing ones are written.
LMSErr LMSStatSetValue(HostAtomContainer container, HostAtom parent, FourCC tag, const void* data, int32_t size,
                       FourCC format, uint32_t flags);
// Finds or inserts the statistic and its 'name'; the name is written only
// when the 'name' child is new.
LMSErr LMSStatSetName(HostAtomContainer container, HostAtom parent, FourCC tag, const char* name, int32_t length);
// Finds or inserts the statistic; with a units name its 'unin' (written
// when new); then its 'unit' with the code (written when new).
LMSErr LMSStatSetUnits(HostAtomContainer container, HostAtom parent, FourCC tag, FourCC units,
                       const char* unitsName, int32_t nameLength);
// The value, then (as the flags ask) the name and the units. 0 or the
// first error; -50 for a null entry record.
LMSErr LMSStatWriteEntry(const LMSStatEntrySpec* entry);

// ---------------------------------------------------------------------------
// The statistics helper ('lmsd' 52-57)
// ---------------------------------------------------------------------------
// A helper for a presentation (stream 0) or one of its streams, with its
// own container. On failure the helper is 0 and the error returned.
LMSErr LMSStatHelper(uint32_t presentation, uint32_t stream, uint32_t flags, uint32_t unused,
                     LMSStatHelperRef* outHelper);
// Disposes the container and frees the helper; null is ignored. 0.
LMSErr LMSDisposeStatHelper(LMSStatHelperRef helper);
// Asks the presentation for 'stat' (LMSPresGetInfo). A presentation
// without statistics (-32766, -5400) leaves the container as it was and
// counts as success. -50 for a null helper.
LMSErr LMSStatHelperUpdate(LMSStatHelperRef helper);
// The next item will be the first. -50 for a null helper.
LMSErr LMSStatHelperReset(LMSStatHelperRef helper);
// Fills the item with the next statistic: presentation-wide ones first,
// then those of each 'strm' atom in index order. False at the end or on
// an error (the item's texts are then as far as they were written).
bool LMSStatHelperNextItem(LMSStatHelperRef helper, LMSStatItem* item);
// Number of statistics: the root's and every 'strm' atom's children that
// are not 'strm' atoms. 0 for a null helper.
uint32_t LMSStatGetItemCount(LMSStatHelperRef helper);

// The update with the presentation's get-info routine given (the library
// passes LMSPresGetInfo).
using LMSStatGetInfoProc = LMSErr (*)(uint32_t presentation, uint32_t stream, FourCC selector, void* value);
LMSErr LMSStatHelperUpdateWith(LMSStatHelperRef helper, LMSStatGetInfoProc getInfo);
// The helper's container (for inspection).
HostAtomContainer LMSStatHelperContainer(LMSStatHelperRef helper);

// ---------------------------------------------------------------------------
// Formatting (used by the helper)
// ---------------------------------------------------------------------------
// The value text of a 'data' child by its type into text (capacity bytes
// with the NUL). -5402 (text empty) for an unknown type or data shorter
// than the type.
LMSErr LMSStatFormatValue(FourCC format, const void* data, int32_t size, char* text, uint32_t capacity);
// A bit rate as its number text and its units-list entry (3, 4 or 5).
int16_t LMSStatFormatBitRate(uint32_t bitsPerSecond, char* text, uint32_t capacity);

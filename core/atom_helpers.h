// Small tools over the host's atom containers: child data, find-or-insert,
// the first stream's header type and an iterator over the children of one
// type. Data pointers handed out are valid only while the container stays
// locked.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// The data of the index-th (from 1) child of that type, or null (size 0)
// when there is none. The caller holds the container locked.
Ptr FindChildData(HostAtomContainer container, HostAtom parent, FourCC type, uint16_t index, int32_t* outSize);
// The first child of that type, or a new empty one (id chosen by the host,
// appended); *outCreated (may be null) tells which. The insertion's error.
LMSErr FindOrInsertChildAtom(HostAtomContainer container, HostAtom parent, FourCC type, HostAtom* outAtom,
                             bool* outCreated);
// Zeroes bytes 10 and 11 of the handle's data; -50 for a handle of fewer
// than 12 bytes (nothing is written), -109 for a nil one.
LMSErr ClearHandleField10(Handle h);
// The second 32-bit word (native order) of the 'mshd' data of the first
// 'mstr' child of parent (0 = the root); -5402 when either atom is missing
// or the header holds fewer than 8 bytes.
LMSErr GetFirstStreamHeaderType(HostAtomContainer description, HostAtom parent, FourCC* outType);

struct AtomIter {
  HostAtomContainer container;
  HostAtom parent;
  FourCC type;
  int32_t index;  // 0 before the first child
};
// A new iterator (null when memory is short); the container stays locked
// until the iterator is disposed.
AtomIter* AtomIter_New(HostAtomContainer container, HostAtom parent, FourCC type);
// Steps to the next child of the type: true and *outAtom (may be null)
// when there is one. Indices end at 65535, the host's last index.
bool AtomIter_Next(AtomIter* it, HostAtom* outAtom);
void AtomIter_Reset(AtomIter* it);
// Unlocks the container and frees the iterator (null is ignored).
void AtomIter_Dispose(AtomIter* it);

// ---------------------------------------------------------------------------
// Component information dictionaries
// ---------------------------------------------------------------------------
// No such entry in a component information dictionary (or an unknown
// selector).
constexpr LMSErr kErrComponentInfoMissing = -2195;

// Converts every child of parent that is a property-description atom into
// an entry of dictionary: key the text of its 'name' child (or its own
// type as four characters), value {"Value": v} or {"Value": v, "Units":
// the 'unit' code as four characters}. Atoms without 'frmt' and 'data',
// with an unknown format or with data too short for the format are
// skipped. The container is locked while it is read. Stops at the first
// error: -108 when an object cannot be made.
LMSErr PropertyAtomsToDictionary(HostAtomContainer container, HostAtom parent, PNMutableDictionaryRef dictionary);

// One entry of a property-info list (lists keep these back to back).
struct PropertyInfoEntry {
  FourCC propClass;
  FourCC propID;
  uint32_t type;
  uint32_t size;
  uint32_t flags;
};
static_assert(sizeof(PropertyInfoEntry) == 20);

// A new data object holding the component's ('pnfo', 'list') property
// list (none without a component) merged with the given entries: an entry
// with the class and id of a listed one replaces it in place, any other is
// appended. A trailing partial entry of the component's list is dropped.
// 0; -50 without entries or result; -108; or the component's error.
// *outData is 0 on failure.
LMSErr MergePropertyInfoList(ComponentInstance ci, const PropertyInfoEntry* entries, uint32_t count,
                             PNDataRef* outData);

// Serves the component information dictionary of (ci, component): asked
// of the host once and kept in *ioCache (the caller owns that reference
// and releases it). selector 'iall' answers the whole dictionary, 'imsg'
// "Messages", 'inti' "Notifications", 'iprp' "Properties"; the answer is
// retained for the caller. 0; -50 without instance, cache or result;
// -2195 for another selector or a missing entry.
LMSErr GetComponentInfoDictionary(ComponentInstance ci, uint32_t component, PNDictionaryRef* ioCache,
                                  FourCC selector, PNTypeRef* outResult);

/*
 * Implements a component whose per-instance record keeps a container of payload entries plus the
 * stream's media description and type. Calls enter at the exported dispatch function, which picks
 * a routine from the selector table and hands it the record. AddMapping and Merge fill the
 * container; FindComponent, GetInfo and CopyEntry read it. The container is created on demand, and
 * FindComponent refuses to work until Initialize, AddMapping or Merge has created it.
 */
#include "rtp/payload_map.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/atom_helpers.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/string_utils.h"

namespace {

// Both bounds are inclusive, so the search for a free number in GetInfo has 31 candidates, 96 to
// 126.
constexpr uint32_t kFirstDynamic = 96;
constexpr uint32_t kLastDynamic = 126;

// One record per open instance. Map_Open gives the frame only a size, so the common header has to
// stay the first member. Map_Close releases the container and the description.
struct MapRecord {
  ComponentRecordHeader h;
  FourCC mediaType;
  char* mediaDescription;  // owned, NUL-terminated, or null
  HostAtomContainer entries;
  uint32_t initValue;
};

// Does nothing when the container exists, so every writing path can call it first without losing
// earlier entries.
LMSErr EnsureEntries(MapRecord* r) {
  if (r->entries) return kErrNone;
  return HostNewAtomContainer(&r->entries);
}

// Returns 0 both for a missing container and for a missing entry, so callers need no null check of
// their own. The result is good only until the next insertion into the container.
HostAtom EntryOf(HostAtomContainer c, uint32_t payload) {
  return c ? HostAtomFindChildByID(c, 0, kDynamicPayloadAtom, payload, nullptr) : 0;
}

// The data of the first child of that type, as text bounded by its size
// (and cut at a NUL inside it).
bool ChildText(HostAtomContainer c, HostAtom parent, FourCC type, std::string* out) {
  // Child indexes count from 1. An atom that exists with size 0 still succeeds and yields an empty
  // text, which is different from a missing atom.
  const HostAtom atom = HostAtomFindChildByIndex(c, parent, type, 1, nullptr);
  if (atom == 0) return false;
  int32_t size = 0;
  Ptr data = nullptr;
  if (HostAtomGetDataPointer(c, atom, &size, &data) != kErrNone || size < 0) return false;
  const void* nul = size > 0 ? std::memchr(data, 0, size_t(size)) : nullptr;
  const size_t n = nul ? size_t(static_cast<const char*>(nul) - data) : size_t(size);
  out->assign(data, n);
  return true;
}

bool EncodingNameOf(const MapRecord* r, uint32_t payload, std::string* out) {
  const HostAtom entry = EntryOf(r->entries, payload);
  return entry != 0 && ChildText(r->entries, entry, kPayloadNameAtom, out);
}

// The component is carried as the id of the list's first atom of this type, not in its data. When
// nothing is found, out is left untouched, so the 0 stored by FindComponent survives.
bool FirstComponentIn(HostAtomContainer list, FourCC type, Component* out) {
  if (list == nullptr) return false;
  uint32_t id = 0;
  if (HostAtomFindChildByIndex(list, 0, type, 1, &id) == 0) return false;
  *out = id;
  return true;
}

// By encoding name first, then by number.
ComponentResult FindComponent(MapRecord* r, uint32_t flags, uint8_t payload, Component* out) {
  if (out == nullptr) return kErrParam;
  *out = 0;
  if (r->entries == nullptr) return kErrPayloadMapNoEntry;
  const bool packetizer = (flags & kPayloadMapFindPacketizer) != 0;
  const FourCC type = packetizer ? kPacketizerType : kReassemblerType;
  // Both lookups rank by this single criterion, and FirstComponentIn takes the head of the list,
  // so the list order decides which component is returned.
  const LMSPayloadCriteria ranking{1, {{kPayloadRankLoss, -1}}};
  std::string name;
  // An entry with an empty name is treated like no name and goes straight to the lookup by number.
  if (EncodingNameOf(r, payload, &name) && !name.empty()) {
    HostAtomContainer list = nullptr;
    const LMSErr err = packetizer ? LMSFindPacketizerForEncodingName(name.c_str(), &ranking, &list)
                                  : LMSFindReassemblerForEncodingName(name.c_str(), &ranking, &list);
    const bool found = err == kErrNone && FirstComponentIn(list, type, out);
    HostDisposeAtomContainer(list);
    if (found) return 0;
  }
  HostAtomContainer list = nullptr;
  LMSErr err = packetizer ? LMSFindPacketizerForPayloadNumber(payload, &ranking, &list)
                          : LMSFindReassemblerForPayloadNumber(payload, &ranking, &list);
  // A lookup that succeeds but lists no component of the wanted type becomes an error, so success
  // always comes with a component filled in.
  if (err == kErrNone && !FirstComponentIn(list, type, out)) err = kErrStreamBadData;
  HostDisposeAtomContainer(list);
  return err;
}

// Every child gets id 1. Empty data is passed as null with size 0, which still creates the atom.
LMSErr InsertChild(HostAtomContainer c, HostAtom parent, FourCC type, const void* data, size_t size) {
  return HostAtomInsertChild(c, parent, type, 1, 0, int32_t(size), size ? data : nullptr, nullptr);
}

ComponentResult AddMapping(MapRecord* r, uint32_t payload, const char* name, uint32_t clockRate, uint32_t channels,
                           const char* formatParameters) {
  // RTP payload types have seven bits, which makes 127 the highest number accepted.
  if (name == nullptr || payload == 0 || payload > 127) return kErrParam;
  if (LMSErr err = EnsureEntries(r)) return err;
  // A second mapping for the same number replaces the first. The old entry goes before the new one
  // is built, so if a later insertion fails the number ends up with no entry at all.
  if (HostAtom old = EntryOf(r->entries, payload)) {
    if (LMSErr err = HostAtomRemove(r->entries, old)) return err;
  }
  HostAtom entry = 0;
  LMSErr err = HostAtomInsertChild(r->entries, 0, kDynamicPayloadAtom, payload, 0, 0, nullptr, &entry);
  if (err) return err;
  err = InsertChild(r->entries, entry, kPayloadNameAtom, name, std::strlen(name));
  // The entry moved with every insertion: find it again each time.
  if (!err && clockRate)
    err = InsertChild(r->entries, EntryOf(r->entries, payload), kPayloadClockRateAtom, &clockRate, 4);
  // Zero channels, like a zero clock rate, leaves the atom out, so a reader sees a missing child
  // rather than a stored 0.
  if (!err && channels)
    err = InsertChild(r->entries, EntryOf(r->entries, payload), kPayloadChannelsAtom, &channels, 4);
  if (!err && formatParameters && *formatParameters)
    err = InsertChild(r->entries, EntryOf(r->entries, payload), kPayloadFormatParamsAtom, formatParameters,
                      std::strlen(formatParameters));
  // Takes back the partly built entry, so a failed call leaves no mapping with a name but without
  // its other values.
  if (err) HostAtomRemove(r->entries, EntryOf(r->entries, payload));
  return err;
}

// A missing text or a failed copy leaves the previous description and media type in place. The new
// copy is made before the old one is freed, and both fields then change together.
void TakeMediaDescription(MapRecord* r, HostAtomContainer c, HostAtom parent) {
  std::string text;
  if (!ChildText(c, parent, kMediaDescriptionAtom, &text)) return;
  char* copy = nullptr;
  if (NewCStringFromBytes(text.data(), uint32_t(text.size()), &copy) != kErrNone) return;
  LMSDisposePtr(r->mediaDescription);
  r->mediaDescription = copy;
  if (CompareCStringsAsPascal(copy, "video") == 0) {
    r->mediaType = FCC("vide");
  } else if (CompareCStringsAsPascal(copy, "audio") == 0) {
    r->mediaType = FCC("soun");
  } else {
    // Other descriptions give their first four characters: "application" becomes 'appl'. The min
    // keeps a shorter text from being read past its end.
    r->mediaType = MakeFourCharCode(copy, uint32_t(std::min<size_t>(text.size(), 4)), 0, nullptr);
  }
}

ComponentResult Merge(MapRecord* r, HostAtomContainer c, HostAtom parent) {
  if (c == nullptr) return kErrParam;
  if (LMSErr err = EnsureEntries(r)) return err;
  const int32_t n = HostAtomCountChildrenOfType(c, parent, kDynamicPayloadAtom);
  for (int32_t i = 1; i <= n; ++i) {
    uint32_t id = 0;
    const HostAtom source = HostAtomFindChildByIndex(c, parent, kDynamicPayloadAtom, uint16_t(i), &id);
    if (source == 0) continue;
    HostAtom copy = 0;
    // The entry is first inserted empty under the source's id, then filled from the source atom.
    // If filling fails, the empty entry is removed, but entries merged in earlier rounds stay.
    LMSErr err = HostAtomInsertChild(r->entries, 0, kDynamicPayloadAtom, id, 0, 0, nullptr, &copy);
    if (err) return err;
    err = HostAtomReplace(r->entries, copy, c, source);
    if (err) {
      HostAtomRemove(r->entries, EntryOf(r->entries, id));
      return err;
    }
  }
  TakeMediaDescription(r, c, parent);
  return 0;
}

// The type of data depends on the key: a request record for the two name and number queries, four
// writable bytes for the other two.
ComponentResult GetInfo(MapRecord* r, uint32_t key, void* data) {
  switch (key) {
    case kPayloadMapInfoEncodingName: {
      auto* q = static_cast<RTPPayloadMapInfoRequest*>(data);
      if (q == nullptr) return kErrParam;
      q->flags = 0;
      q->encodingName = nullptr;
      std::string name;
      // A number without a name is not an error here: the call returns 0 with the answered bit
      // clear, so the caller must test flags. Only the low byte counts, so 0x160 asks for 96.
      if (!EncodingNameOf(r, q->payloadNumber & 0xFF, &name)) return 0;
      if (LMSErr err = NewCStringFromBytes(name.data(), uint32_t(name.size()), &q->encodingName)) return err;
      q->flags |= kPayloadMapInfoAnswered;
      return 0;
    }
    case kPayloadMapInfoPayloadNumber: {
      auto* q = static_cast<RTPPayloadMapInfoRequest*>(data);
      if (q == nullptr) return kErrParam;
      q->flags = 0;
      if (q->name == nullptr || r->entries == nullptr) return kErrPayloadMapNoEntry;
      const uint32_t length = uint32_t(std::strlen(q->name));
      const int32_t n = HostAtomCountChildrenOfType(r->entries, 0, kDynamicPayloadAtom);
      for (int32_t i = 1; i <= n; ++i) {
        uint32_t id = 0;
        const HostAtom entry = HostAtomFindChildByIndex(r->entries, 0, kDynamicPayloadAtom, uint16_t(i), &id);
        std::string name;
        if (entry == 0 || !ChildText(r->entries, entry, kPayloadNameAtom, &name)) continue;
        // Entries are tried in container order and the first match wins, should several numbers
        // carry the same name.
        if (EqualBuffers(name.data(), q->name, uint32_t(name.size()), length)) {
          q->foundNumber = uint16_t(id);
          q->flags |= kPayloadMapInfoAnswered;
          return 0;
        }
      }
      return kErrPayloadMapNoEntry;
    }
    case kPayloadMapInfoMediaType:
      if (data == nullptr) return kErrParam;
      std::memcpy(data, &r->mediaType, 4);
      return 0;
    case kPayloadMapInfoFreeDynamic: {
      if (data == nullptr) return kErrParam;
      // Finds the lowest unused number: with 96 and 97 mapped the answer is 98, and with no
      // container it is 96. Nothing is reserved, so asking again before AddMapping gives the same
      // number.
      for (uint32_t pt = kFirstDynamic; pt <= kLastDynamic; ++pt) {
        if (EntryOf(r->entries, pt) == 0) {
          std::memcpy(data, &pt, 4);
          return 0;
        }
      }
      return kErrStreamState;
    }
    default:
      return kErrStreamUnsupported;
  }
}

// On success the caller owns the new container; on any failure out stays null.
ComponentResult CopyEntry(MapRecord* r, uint32_t payload, HostAtomContainer* out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  HostAtomContainer copy = nullptr;
  LMSErr err;
  if (payload == kPayloadMapAllEntries) {
    err = HostAtomCopyToNewContainer(r->entries, 0, &copy);
  } else {
    const HostAtom entry = EntryOf(r->entries, payload);
    if (entry == 0) return kErrPayloadMapNoEntry;
    err = HostAtomCopyToNewContainer(r->entries, entry, &copy);
  }
  if (err) return err;
  if (r->mediaDescription) {
    // The terminating zero is stored too, unlike for names. ChildText cuts at it, so merging this
    // copy into another map gives back the same text.
    err = InsertChild(copy, 0, kMediaDescriptionAtom, r->mediaDescription, std::strlen(r->mediaDescription) + 1);
    if (err) {
      HostDisposeAtomContainer(copy);
      return err;
    }
  }
  *out = copy;
  return 0;
}

// The record pointer is ignored because the record is only allocated here.
ComponentResult Map_Open(MapRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(MapRecord), &r);
}
// Closing without a record succeeds. The owned members are released before CloseRecord, since they
// are reached through the record it closes.
ComponentResult Map_Close(MapRecord* r) {
  if (r == nullptr) return 0;
  HostDisposeAtomContainer(r->entries);
  LMSDisposePtr(r->mediaDescription);
  return CloseRecord(&r->h);
}
ComponentResult Map_Version(MapRecord*) { return kPayloadMapVersion; }
ComponentResult Map_Target(MapRecord* r, ComponentInstance target) { return Target_StoreOnly(&r->h, target); }
// Creating the container now lets FindComponent serve payload numbers that have no entry, even
// before any mapping is added.
ComponentResult Map_Initialize(MapRecord* r, uint32_t value) {
  r->initValue = value;
  return EnsureEntries(r);
}
ComponentResult Map_Op506(MapRecord*) { return kErrStreamUnsupported; }

// Binds each selector to its routine at compile time. The array length is deduced, but a new
// operation needs its own row here as well as a selector value in the header.
constexpr auto kMapRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Map_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Map_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Map_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Map_Target, 0x3F0)},
      SelectorRow{kPayloadMapInitializeSelect, LMS_ROUTINE(Map_Initialize, 0x3F0)},
      SelectorRow{kPayloadMapFindComponentSelect, LMS_ROUTINE(FindComponent, 0x37F0)},
      SelectorRow{kPayloadMapAddMappingSelect, LMS_ROUTINE(AddMapping, 0x3FFF0)},
      SelectorRow{kPayloadMapMergeSelect, LMS_ROUTINE(Merge, 0xFF0)},
      SelectorRow{kPayloadMapOp506Select, LMS_ROUTINE(Map_Op506, 0xF0)},
      SelectorRow{kPayloadMapGetInfoSelect, LMS_ROUTINE(GetInfo, 0xFF0)},
      SelectorRow{kPayloadMapCopyEntrySelect, LMS_ROUTINE(CopyEntry, 0xFF0)},
  };
};
constexpr auto kMapTable = MakeSelectorTable<6>(kMapRows);

}  // namespace

// Exported under its unmangled C name so that it can be found by symbol. The storage argument is
// the instance's record, which the routines receive as their first parameter.
extern "C" __attribute__((visibility("default"))) ComponentResult RTPPayloadMap_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kMapTable.view(), ComponentKind::Base, p, storage);
}

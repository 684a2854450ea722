// The streaming media handler's information, characteristics, properties
// and metadata.
#include "control/stream_media_info.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/atom_helpers.h"
#include "core/component_frame.h"
#include "core/host_binding.h"
#include "core/pres_api.h"
#include "core/prefs.h"
#include "core/statistics.h"
#include "core/text_encoding.h"

// Answers the handler's information selectors, characteristics and properties, and copies stream
// metadata to the track. The object keeps what must outlive a call: the client callback, the
// bandwidth record and two dictionaries or lists built on first use; the presentation, delegate
// and play state arrive as facts with each call. A property is described by the own table, then
// the presentation, then the delegate, and a read or write checks that description before it moves
// data. The object is made by StreamMediaInfo_New and must be given back through
// StreamMediaInfo_Dispose, which releases everything it holds.
struct StreamMediaInfo {
  StreamMediaClientNotify client{};
  uint8_t* bandwidth = nullptr;  // the kept 'bwti' record
  // Bytes of the whole record, header and entries together; set with the pointer and used to
  // duplicate the record.
  size_t bandwidthSize = 0;
  PNDataRef propertyList = nullptr;         // made once: the delegate's list and ours
  PNDictionaryRef interfaceInfo = nullptr;  // made once by the host
};

namespace {

constexpr int16_t kStringList = -18315;
constexpr FourCC kLossInfo = FCC("lpct");      // {received, lost, percent lost}
constexpr FourCC kRoundTripInfo = FCC("drtt");
constexpr uint32_t kPointerSize = uint32_t(sizeof(void*));

// Feeds both the property lookup and the merged property list. Each row also needs a branch in
// OwnAnswer and IsOwnAnswer. The reverse does not hold: 'iall', 'iprp' and 'pnfo' 'list' are
// answered here but have no row, so their type and size come from the presentation or the
// delegate.
constexpr PropertyInfoEntry kOwnProperties[] = {
    {FCC("strm"), FCC("stat"), FCC("pndr"), kPointerSize, kSMPropertyObject},
    {FCC("strm"), FCC("snum"), FCC("ui32"), 4, kSMPropertyReadable},
    {FCC("strm"), FCC("loss"), FCC("ui32"), 4, kSMPropertyReadable},
    {FCC("strm"), FCC("rcvt"), FCC("ui32"), 4, kSMPropertyReadable},
    {FCC("strm"), FCC("pcnt"), FCC("fixd"), 4, kSMPropertyReadable},
    {FCC("time"), FCC("drat"), FCC("ui32"), 4, kSMPropertyReadable},
    {FCC("intf"), FCC("imsg"), FCC("pndr"), kPointerSize, kSMPropertyObject},
};
constexpr uint32_t kOwnPropertyCount = uint32_t(std::size(kOwnProperties));

const PropertyInfoEntry* OwnProperty(FourCC propClass, FourCC id) {
  for (const PropertyInfoEntry& r : kOwnProperties)
    if (r.propClass == propClass && r.propID == id) return &r;
  return nullptr;
}

// Copies bytes, so the destination needs no alignment. The type of v fixes how many are written,
// which is why callers pass uint32_t(0) or 0u rather than a bare value of another width.
template <class T>
void Put(void* to, T v) {
  std::memcpy(to, &v, sizeof v);
}

// Zeroes the three words first, so a missing presentation reads as no traffic and no loss instead
// of an error.
LMSErr LossWords(uint32_t presentation, uint32_t out[3]) {
  out[0] = out[1] = out[2] = 0;
  if (presentation == 0) return kErrNone;
  return LMSPresGetInfo(presentation, 0, kLossInfo, out);
}

// The stream at a 1-based index, 0 when there is none.
uint32_t IndexedStream(const StreamMediaFacts& f, uint32_t index) {
  return f.presentation != 0 ? LMSPresGetIndexedStream(f.presentation, index) : 0;
}

// The key and value callback tables are looked up by name at run time; the caller owns the new
// dictionary.
PNMutableDictionaryRef NewDictionary() {
  return HostPNDictionaryCreateMutable(
      nullptr, 0, static_cast<const PNContainerCallBacks*>(GetPlinthConstantAddress("kPNTypeDictionaryKeyCallBacks")),
      static_cast<const PNContainerCallBacks*>(GetPlinthConstantAddress("kPNTypeDictionaryValueCallBacks")));
}

// The statistics of each stream ('strm' atoms of the root) as an entry
// "Stream N" (N from 1 in the container's order) holding a dictionary of
// its own: a presentation keeps nearly all its figures per stream.
LMSErr AddStreamStatistics(HostAtomContainer c, PNMutableDictionaryRef d) {
  const int32_t n = HostAtomCountChildrenOfType(c, kHostAtomRoot, kStatStreamAtom);
  for (int32_t i = 1; i <= n; ++i) {
    const HostAtom stream = HostAtomFindChildByIndex(c, kHostAtomRoot, kStatStreamAtom, int16_t(i), nullptr);
    // A skipped atom still uses up its number, so the third stream stays "Stream 3" even when the
    // second could not be found.
    if (stream == 0) continue;
    PNMutableDictionaryRef own = NewDictionary();
    if (own == nullptr) return kErrMemFull;
    LMSErr err = PropertyAtomsToDictionary(c, stream, own);
    const std::string name = "Stream " + std::to_string(i);
    // The key is made only after the atoms were converted, so a null key with no error set can
    // only mean that its creation failed.
    PNStringRef key = err == kErrNone ? HostPNStringCreateWithCString(nullptr, name.c_str(), kPNStringEncodingASCII)
                                      : nullptr;
    if (err == kErrNone && key == nullptr) err = kErrMemFull;
    if (err == kErrNone) HostPNDictionarySetValue(d, key, own);
    // The parent dictionary keeps its own references to what was set, so the local ones are
    // dropped here on success and failure alike.
    if (key != nullptr) HostPNRelease(key);
    HostPNRelease(own);
    // Streams added before the failure stay in d; Statistics releases that dictionary as a whole.
    if (err != kErrNone) return err;
  }
  return kErrNone;
}

LMSErr Statistics(StreamMediaInfo* info, const StreamMediaFacts& f, PNMutableDictionaryRef* out) {
  *out = nullptr;
  HostAtomContainer c = nullptr;
  if (LMSErr err = HostNewAtomContainer(&c)) return err;
  // The request hands over the empty container c to be filled, and goes through
  // StreamMediaInfo_Get like a request from outside.
  LMSStatRequest request{FCC("all "), c, 0, 0x10001};
  LMSErr err = LMSErr(StreamMediaInfo_Get(info, f, kStatInfoSelector, &request));
  PNMutableDictionaryRef d = nullptr;
  if (err == kErrNone) {
    d = NewDictionary();
    // The root's atoms go in first and the "Stream N" entries are added to the same dictionary
    // afterwards.
    err = d != nullptr ? PropertyAtomsToDictionary(c, kHostAtomRoot, d) : kErrMemFull;
    if (err == kErrNone) err = AddStreamStatistics(c, d);
  }
  // The atoms are already converted at this point, so the container can go before the error check
  // and one call covers both outcomes.
  HostDisposeAtomContainer(c);
  if (err != kErrNone) {
    if (d != nullptr) HostPNRelease(d);
    return err;
  }
  *out = d;
  return kErrNone;
}

LMSErr InterfaceEntry(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC id, void* value) {
  if (id != FCC("iall") && id != FCC("imsg") && id != FCC("iprp")) return kErrNoSuchPropertyInfo;
  PNTypeRef answer = nullptr;
  // The helper gets the address of the kept dictionary, so what it builds there can serve later
  // calls and is released only in StreamMediaInfo_Dispose.
  if (LMSErr err = GetComponentInfoDictionary(f.self, uint32_t(f.delegate), &info->interfaceInfo, id, &answer))
    return err;
  Put(value, answer);
  return kErrNone;
}

LMSErr PropertyList(StreamMediaInfo* info, const StreamMediaFacts& f, void* value) {
  // Written before anything can fail, so the caller finds null and not leftover bytes after an
  // error.
  Put(value, PNDataRef(nullptr));
  if (info->propertyList == nullptr) {
    if (LMSErr err = MergePropertyInfoList(f.delegate, kOwnProperties, kOwnPropertyCount, &info->propertyList))
      return err;
  }
  // The object keeps its own reference for the next call; this extra one belongs to the caller,
  // who has to release it.
  HostPNRetain(info->propertyList);
  Put(value, info->propertyList);
  return kErrNone;
}

// The handler's own answer of a property, or kErrStreamUnsupported when
// it has none of its own.
LMSErr OwnAnswer(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC propClass, FourCC id, void* value) {
  if (propClass == FCC("strm")) {
    if (id == FCC("rcvt") || id == FCC("loss") || id == FCC("pcnt")) {
      // Stored ahead of the query so that a failing presentation leaves 0 in the caller's value
      // along with the error.
      Put(value, uint32_t(0));
      uint32_t words[3];
      if (LMSErr err = LossWords(f.presentation, words)) return err;
      // The id selects the word: for words {950, 50, p}, 'rcvt' gives 950, 'loss' gives 50 and
      // 'pcnt' gives p.
      Put(value, words[id == FCC("rcvt") ? 0 : id == FCC("loss") ? 1 : 2]);
      return kErrNone;
    }
    if (id == FCC("snum")) {
      Put(value, f.presentation != 0 ? LMSPresGetStreamCount(f.presentation) : 0u);
      return kErrNone;
    }
    if (id == FCC("stat")) {
      PNMutableDictionaryRef d = nullptr;
      if (LMSErr err = Statistics(info, f, &d)) return err;
      // The dictionary's only reference passes to the caller through value; nothing is kept here.
      Put(value, d);
      return kErrNone;
    }
  }
  if (propClass == FCC("intf") && (id == FCC("iall") || id == FCC("imsg") || id == FCC("iprp")))
    return InterfaceEntry(info, f, id, value);
  if (propClass == FCC("pnfo") && id == FCC("list")) return PropertyList(info, f, value);
  if (propClass == FCC("time") && id == FCC("drat")) {
    uint32_t rate = 0;
    // Without a presentation the rate is 0 and the call succeeds; if the query fails, value is
    // left unwritten.
    if (f.presentation != 0)
      if (LMSErr err = LMSPresGetInfo(f.presentation, 0, kRoundTripInfo, &rate)) return err;
    Put(value, rate);
    return kErrNone;
  }
  return kErrStreamUnsupported;
}

// Has to name the same pairs as OwnAnswer. A pair listed only here would be answered with
// kErrStreamUnsupported, and one handled only there would go to the presentation or delegate
// instead.
bool IsOwnAnswer(FourCC propClass, FourCC id) {
  switch (propClass) {
    case FCC("strm"):
      return id == FCC("rcvt") || id == FCC("loss") || id == FCC("pcnt") || id == FCC("snum") || id == FCC("stat");
    case FCC("intf"):
      return id == FCC("iall") || id == FCC("imsg") || id == FCC("iprp");
    case FCC("pnfo"):
      return id == FCC("list");
    case FCC("time"):
      return id == FCC("drat");
    default:
      return false;
  }
}

// ---- metadata ---------------------------------------------------------------
constexpr FourCC kMetaAtom = FCC("meta");
// An item of this type holds its key, value and location as child atoms, in that order. An item of
// any other type is treated as user data, with the atom type itself as the key.
constexpr FourCC kKeyedItem = FCC("mdit");
constexpr FourCC kKeyedStorage = FCC("mdta");
constexpr FourCC kUserDataStorage = FCC("udta");
constexpr uint32_t kUserDataValueType = 3;

// Borrows its bytes from the atom container, so a value is usable only while
// StreamMediaInfo_CopyMetaData holds the container locked.
struct AtomBytes {
  FourCC type = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// The atom's type and, for a leaf atom, its data (none for an atom that
// holds children).
bool ReadAtom(HostAtomContainer c, HostAtom a, AtomBytes* out) {
  uint32_t id = 0;
  int32_t size = 0;
  Ptr data = nullptr;
  if (HostAtomGetTypeAndID(c, a, &out->type, &id) != kErrNone) return false;
  // Failing to get data is not an error, since an atom with children has none. The size is forced
  // to 0 so that later code can rely on size alone.
  if (HostAtomGetDataPointer(c, a, &size, &data) != kErrNone || size < 0 || data == nullptr) size = 0;
  out->data = size > 0 ? reinterpret_cast<const uint8_t*>(data) : nullptr;
  out->size = uint32_t(size);
  return true;
}

// The first n children of an item, in order; false when it has fewer.
bool Children(HostAtomContainer c, HostAtom item, AtomBytes* out, int n) {
  HostAtom child = 0;
  for (int i = 0; i < n; ++i) {
    // Starting from child 0 yields the first child, and each result is the starting point for the
    // next. Children beyond n are ignored; on false, out may be partly filled.
    if (HostAtomNextChildAnyType(c, item, child, &child) != kErrNone || child == 0) return false;
    if (!ReadAtom(c, child, &out[i])) return false;
  }
  return true;
}

// Writes the code high byte first whatever the machine's byte order: 0x6d657461 becomes 6d 65 74
// 61.
void FourChars(FourCC t, uint8_t out[4]) {
  out[0] = uint8_t(t >> 24);
  out[1] = uint8_t(t >> 16);
  out[2] = uint8_t(t >> 8);
  out[3] = uint8_t(t);
}

// Both callers ignore the result, so an item whose location cannot be set still counts as added.
LMSErr SetItemLocation(HostMetaData meta, uint32_t item, const void* text, uint32_t size) {
  return HostMetaDataSetItemProperty(meta, item, kKeyedItem, FCC("loc "), size, text);
}

// Answers true when the host call succeeds, which CopyItems counts as a change to the track's
// metadata.
bool RemoveItem(HostMetaData meta, HostAtomContainer c, HostAtom item, FourCC type) {
  if (type == kKeyedItem) {
    AtomBytes key;
    // Only the first child, the key, matters for removal, so an item lacking its value or location
    // still removes older items with that key.
    if (!Children(c, item, &key, 1)) return false;
    return HostMetaDataRemoveItemsWithKey(meta, kKeyedStorage, key.type, key.data, key.size) == kErrNone;
  }
  uint8_t key[4];
  FourChars(type, key);
  return HostMetaDataRemoveItemsWithKey(meta, kUserDataStorage, kUserDataStorage, key, 4) == kErrNone;
}

LMSErr AddItem(HostMetaData meta, HostAtomContainer c, HostAtom item, const AtomBytes& self) {
  uint32_t number = 0;
  if (self.type == kKeyedItem) {
    AtomBytes parts[3];
    // Child 0 is the key, child 1 the value and child 2 the location; the atom types of the first
    // two tell the host their formats. With fewer than three children nothing is added.
    if (!Children(c, item, parts, 3)) return kErrStreamBadData;
    LMSErr err = HostMetaDataAddItem(meta, kKeyedStorage, parts[0].type, parts[0].data, parts[0].size, parts[1].data,
                                     parts[1].size, parts[1].type, &number);
    if (err == kErrNone) SetItemLocation(meta, number, parts[2].data, parts[2].size);
    return err;
  }
  // User data starts with a two-byte language code, and the text is what follows. An atom of 12
  // bytes gives 10 bytes of text, one of exactly 2 an empty text, and a shorter one is refused.
  if (self.size < 2) return kErrStreamBadData;
  int16_t language;
  std::memcpy(&language, self.data, 2);
  uint8_t key[4];
  FourChars(self.type, key);
  LMSErr err = HostMetaDataAddItem(meta, kUserDataStorage, kUserDataStorage, key, 4, self.data + 2, self.size - 2,
                                   kUserDataValueType, &number);
  Handle locale = nullptr;
  // The language is looked up only once the item exists. A language without a table entry leaves
  // the item in place, just without a location.
  if (err == kErrNone && LMSGetLanguageTable(language, &locale) == kErrNone && locale != nullptr) {
    // Counts up to the first zero byte but not past the end of the handle, so an unterminated
    // locale is still measured correctly: 'e', 'n', 0, 0 gives 2.
    size_t n = 0;
    const size_t size = HostHandleSize(locale);
    while (n < size && (*locale)[n] != 0) ++n;
    SetItemLocation(meta, number, *locale, uint32_t(n));
  }
  if (locale != nullptr) HostFreeHandle(locale);
  return err;
}

// Both passes over the items of the 'meta' atom.
bool CopyItems(HostMetaData meta, HostAtomContainer c, HostAtom root) {
  bool changed = false;
  // All removals come before the first addition. If each item were removed and added in turn, a
  // second item with the same key, such as the same title in another language, would delete the
  // first one just added.
  for (int pass = 0; pass < 2; ++pass) {
    HostAtom item = 0;
    while (HostAtomNextChildAnyType(c, root, item, &item) == kErrNone && item != 0) {
      AtomBytes self;
      // An unreadable item is passed over in both passes, and the walk goes on from it.
      if (!ReadAtom(c, item, &self)) continue;
      if (pass == 0) {
        // The call stands before the || so that it still runs once changed is true; the other way
        // round, only the items up to the first success would be handled.
        changed = RemoveItem(meta, c, item, self.type) || changed;
      } else {
        changed = AddItem(meta, c, item, self) == kErrNone || changed;
      }
    }
  }
  return changed;
}

}  // namespace

LMSErr StreamMediaInfo_New(StreamMediaInfo** out) {
  if (out == nullptr) return kErrParam;
  *out = new (std::nothrow) StreamMediaInfo;
  return *out != nullptr ? kErrNone : kErrMemFull;
}

// Accepts null and a fresh object whose members are still null. The bandwidth record is a host
// pointer and is freed, while the other two are reference counted and only released.
void StreamMediaInfo_Dispose(StreamMediaInfo* info) {
  if (info == nullptr) return;
  if (info->bandwidth != nullptr) HostFreePointer(reinterpret_cast<Ptr>(info->bandwidth));
  if (info->propertyList != nullptr) HostPNRelease(info->propertyList);
  if (info->interfaceInfo != nullptr) HostPNRelease(info->interfaceInfo);
  delete info;
}

// ---- information ---------------------------------------------------------------
namespace {

// Replaces the kept record with a copy. The old one goes first, so a null value simply clears it,
// and a refused or failed replacement leaves no record at all.
LMSErr KeepBandwidthRecord(StreamMediaInfo* info, const void* value) {
  if (info->bandwidth != nullptr) HostFreePointer(reinterpret_cast<Ptr>(info->bandwidth));
  info->bandwidth = nullptr;
  info->bandwidthSize = 0;
  if (value == nullptr) return kErrNone;
  StreamMediaBandwidthHeader h;
  std::memcpy(&h, value, sizeof h);
  // The count comes from the caller and decides how much is allocated and read, so it is limited
  // before the size is computed. The caller must supply the header and as many entries as it
  // announces.
  if (h.count > kStreamMediaMaxBandwidthEntries) return kErrParam;
  const size_t size = sizeof h + kStreamMediaBandwidthEntryBytes * size_t(h.count);
  auto* copy = reinterpret_cast<uint8_t*>(HostAllocatePointer(size));
  if (copy == nullptr) return kErrMemFull;
  std::memcpy(copy, value, size);
  info->bandwidth = copy;
  info->bandwidthSize = size;
  return kErrNone;
}

}  // namespace

ComponentResult StreamMediaInfo_Set(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC selector,
                                    void* value) {
  // Handled ahead of the presentation check, as is 'noti': both are kept in the object and may be
  // set before a presentation exists.
  if (selector == FCC("bwti")) return KeepBandwidthRecord(info, value);
  if (selector == FCC("noti")) {
    if (value == nullptr) return kErrParam;
    // Copied by value, so the caller's structure need not outlive the call.
    std::memcpy(&info->client, value, sizeof info->client);
    return 0;
  }
  if (f.presentation == 0) return kErrStreamUnsupported;
  return LMSPresSetInfo(f.presentation, 0, selector, value);
}

ComponentResult StreamMediaInfo_Get(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC selector,
                                    void* value) {
  if (value == nullptr) return kErrParam;
  switch (selector) {
    case FCC("noti"):
      std::memcpy(value, &info->client, sizeof info->client);
      return 0;
    case FCC("pres"):
      Put(value, f.presentation);
      return 0;
    case FCC("nstr"):
      Put(value, f.presentation != 0 ? LMSPresGetStreamCount(f.presentation) : 0u);
      return 0;
    case FCC("dtrt"): {
      uint32_t rate = 0;
      if (f.presentation != 0)
        if (LMSErr err = LMSPresGetInfo(f.presentation, 0, kRoundTripInfo, &rate)) return err;
      Put(value, rate);
      return 0;
    }
    case FCC("lspc"): {
      uint32_t words[3];
      const LMSErr err = LossWords(f.presentation, words);
      // On failure this selector writes 0 and returns the error, unlike 'dtrt', which leaves the
      // value alone.
      Put(value, err == kErrNone ? words[2] : 0u);
      return err;
    }
    case FCC("isdc"): {
      // The record works both ways: the caller fills in the 1-based index and gets the media type
      // and description back. If the second query fails, the media type has already been written.
      auto* r = static_cast<StreamMediaStreamDescription*>(value);
      const uint32_t s = IndexedStream(f, r->index);
      if (s == 0) return kErrParam;
      if (LMSErr err = LMSPresGetInfo(f.presentation, s, FCC("mtyp"), &r->mediaType)) return err;
      return LMSPresGetInfo(f.presentation, s, FCC("sdsc"), &r->description);
    }
    default:
      if (f.presentation == 0) return kErrStreamUnsupported;
      return LMSPresGetInfo(f.presentation, 0, selector, value);
  }
}

ComponentResult StreamMediaInfo_SetStream(const StreamMediaFacts& f, uint32_t index, FourCC selector, void* value) {
  // A missing presentation and an index without a stream both give 0 here, and so the same
  // kErrParam.
  const uint32_t s = IndexedStream(f, index);
  return s != 0 ? LMSPresSetInfo(f.presentation, s, selector, value) : kErrParam;
}

ComponentResult StreamMediaInfo_GetStream(const StreamMediaFacts& f, uint32_t index, FourCC selector, void* value) {
  const uint32_t s = IndexedStream(f, index);
  return s != 0 ? LMSPresGetInfo(f.presentation, s, selector, value) : kErrParam;
}

// Reports the highest rate among the visual streams: 0x000F0000 and 0x00180000 give 0x00180000.
// Streams that are not visual or fail a query are passed over, and 0 is returned if none is left.
Fixed StreamMediaInfo_FrameRate(const StreamMediaFacts& f) {
  if (f.presentation == 0) return 0;
  Fixed best = 0;
  const uint32_t n = LMSPresGetStreamCount(f.presentation);
  for (uint32_t i = 1; i <= n; ++i) {
    const uint32_t s = LMSPresGetIndexedStream(f.presentation, i);
    uint8_t visual = 0;
    if (s == 0 || LMSPresHasCharacteristic(f.presentation, s, FCC("eyes"), &visual) != kErrNone || !visual) continue;
    Fixed rate = 0;
    if (LMSPresGetInfo(f.presentation, s, FCC("fps "), &rate) == kErrNone) best = std::max(best, rate);
  }
  return best;
}

ComponentResult StreamMediaInfo_Name(const StreamMediaFacts& f, unsigned char* name, int32_t* number) {
  if (name == nullptr) return kErrParam;
  const Component c = HostComponentOfInstance(f.self);
  if (number != nullptr) {
    // The name buffer doubles as scratch space for string 2, the number's text, so the number has
    // to be converted before string 1 overwrites it.
    if (HostGetComponentString(c, kStringList, 2, name) != kErrNone) return 0;
    HostStringToNumber(name, number);
  }
  HostGetComponentString(c, kStringList, 1, name);
  return 0;
}

ComponentResult StreamMediaAnyStreamHas(uint32_t presentation, FourCC c, bool* out) {
  *out = false;
  if (presentation == 0) return kComponentSelectorNotImplemented;
  const uint32_t n = LMSPresGetStreamCount(presentation);
  // The starting value is what a presentation without streams answers, as the loop then never
  // runs.
  LMSErr last = kErrStreamState;
  bool anyOk = false;
  for (uint32_t i = 1; i <= n; ++i) {
    uint8_t has = 0;
    last = LMSPresHasCharacteristic(presentation, LMSPresGetIndexedStream(presentation, i), c, &has);
    // One stream that could answer makes the whole call succeed. An error, a no and another error
    // give kErrNone with false; only when every stream fails is the last error returned.
    if (last == kErrNone) anyOk = true;
    if (last == kErrNone && has) {
      *out = true;
      break;
    }
  }
  return anyOk ? kErrNone : last;
}

ComponentResult StreamMediaInfo_HasCharacteristic(const StreamMediaFacts& f, FourCC c, uint8_t* out) {
  if (out == nullptr) return kErrParam;
  *out = 0;
  bool has = false;
  ComponentResult err = 0;
  switch (c) {
    case FCC("prlp"):
    case FCC("sndi"):
    case FCC("trch"):
    case FCC("vfrr"):
    case FCC("vsnd"):
      has = true;
      break;
    case FCC("actn"):
      has = f.actionsFlag;
      break;
    case FCC("durp"):
      has = !f.durationFlag && !f.finite;
      break;
    case FCC("noti"):
      // Once durationFlag is set, only a duration of INT64_MAX answers yes; before that the answer
      // rests on finite alone.
      has = f.durationFlag ? f.presDuration == INT64_MAX : !f.finite;
      break;
    case FCC("eyes"):
    case FCC("ears"):
      // Up to play state 2, and while streamsFlag is unset, the answer comes from the facts; after
      // that the presentation's streams are asked.
      if (!f.streamsFlag && f.playState <= 2) {
        has = c == FCC("eyes") ? f.visual : f.audible;
      } else {
        err = StreamMediaAnyStreamHas(f.presentation, c, &has);
      }
      break;
    case FCC("vcok"):
      has = !IsBooleanPrefFalse("lms_allow_vc");
      break;
    default:
      err = StreamMediaAnyStreamHas(f.presentation, c, &has);
      break;
  }
  *out = has ? 1 : 0;
  // An error always comes with *out at 0, because a stream that has the characteristic makes the
  // search succeed.
  return err;
}

// ---- properties -------------------------------------------------------------------
ComponentResult StreamMediaInfo_GetPropertyInfo(const StreamMediaFacts& f, FourCC propClass, FourCC id,
                                                FourCC* outType, uint32_t* outSize, uint32_t* outFlags) {
  // The own table comes first, so a presentation or delegate that knows the same pair cannot
  // change its type or size.
  if (const PropertyInfoEntry* r = OwnProperty(propClass, id)) {
    if (outType != nullptr) *outType = r->type;
    if (outSize != nullptr) *outSize = r->size;
    if (outFlags != nullptr) *outFlags = r->flags;
    return 0;
  }
  if (f.presentation != 0) {
    FourCC type = 0;
    uint32_t size = 0, flags = 0;
    // Queried into locals so that a failed attempt leaves the caller's outputs untouched before
    // the delegate is asked.
    if (LMSPresGetPropertyInfo(f.presentation, 0, propClass, id, &type, &size, &flags) == kErrNone) {
      if (outType != nullptr) *outType = type;
      if (outSize != nullptr) *outSize = size;
      if (outFlags != nullptr) *outFlags = flags;
      return 0;
    }
  }
  return CallComponentSelector(f.delegate, kComponentGetPropertyInfoSelect, propClass, id, outType, outSize, outFlags);
}

ComponentResult StreamMediaInfo_GetProperty(StreamMediaInfo* info, const StreamMediaFacts& f, FourCC propClass,
                                            FourCC id, uint32_t size, void* value, uint32_t* outSize) {
  FourCC type = 0;
  uint32_t need = 0, flags = 0;
  if (ComponentResult r = StreamMediaInfo_GetPropertyInfo(f, propClass, id, &type, &need, &flags)) return r;
  // OwnAnswer writes without looking at the buffer size, so this check has to come first: a
  // pointer property of 8 bytes read into a 4-byte buffer stops here.
  if (size < need) return kErrPropertyValueTooSmall;
  if ((flags & kSMPropertyReadable) == 0 || value == nullptr) return kErrParam;
  if (IsOwnAnswer(propClass, id)) {
    const LMSErr err = OwnAnswer(info, f, propClass, id, value);
    if (err == kErrNone && outSize != nullptr) *outSize = need;
    return err;
  }
  // Any failure of the presentation, not just an unknown property, falls through to the delegate,
  // whose answer is then the final one.
  if (f.presentation != 0 && LMSPresGetProperty(f.presentation, 0, propClass, id, size, value, outSize) == kErrNone)
    return 0;
  return CallComponentSelector(f.delegate, kComponentGetPropertySelect, propClass, id, size, value, outSize);
}

ComponentResult StreamMediaInfo_SetProperty(const StreamMediaFacts& f, FourCC propClass, FourCC id, uint32_t size,
                                            const void* value) {
  if (value == nullptr) return kErrParam;
  FourCC type = 0;
  uint32_t need = 0, flags = 0;
  if (ComponentResult r = StreamMediaInfo_GetPropertyInfo(f, propClass, id, &type, &need, &flags)) return r;
  // The size is a minimum; a larger one is accepted and passed on as given.
  if (size < need) return kErrPropertyValueTooSmall;
  if ((flags & kSMPropertySettable) == 0) return kErrPropertyReadOnly;
  if (f.presentation != 0 && LMSPresSetProperty(f.presentation, 0, propClass, id, size, value) == kErrNone) return 0;
  return CallComponentSelector(f.delegate, kComponentSetPropertySelect, propClass, id, size, value);
}

// ---- notifications and metadata ------------------------------------------------------
void StreamMediaInfo_NotifyClient(const StreamMediaInfo* info, int32_t error, FourCC code, void* param) {
  // A proc that is still null means no client has registered, and the notification is dropped.
  if (info != nullptr && info->client.proc != nullptr) info->client.proc(error, code, param, info->client.refcon);
}

void StreamMediaInfo_BandwidthResult(const StreamMediaInfo* info, void* param) {
  if (info == nullptr || info->bandwidth == nullptr) return;
  StreamMediaBandwidthHeader h;
  std::memcpy(&h, info->bandwidth, sizeof h);
  // The callback and its refcon are read from the kept record, since the copy sent to the
  // presentation has both cleared.
  if (h.proc != nullptr) h.proc(0, kStreamMediaBandwidthNote, param, h.refcon);
}

// Sends a duplicate of the kept record to the presentation, with its callback removed. The result
// is then reported only through StreamMediaInfo_BandwidthResult, and the original stays usable for
// the next presentation. It is best effort: failures are not reported.
void StreamMediaInfo_SendBandwidthRecord(const StreamMediaInfo* info, uint32_t presentation) {
  if (info == nullptr || info->bandwidth == nullptr || presentation == 0) return;
  auto* copy = reinterpret_cast<uint8_t*>(HostAllocatePointer(info->bandwidthSize));
  if (copy == nullptr) return;
  std::memcpy(copy, info->bandwidth, info->bandwidthSize);
  StreamMediaBandwidthHeader h;
  std::memcpy(&h, copy, sizeof h);
  h.proc = nullptr;
  h.refcon = 0;
  std::memcpy(copy, &h, sizeof h);
  LMSPresSetInfo(presentation, 0, FCC("bwti"), copy);
  HostFreePointer(reinterpret_cast<Ptr>(copy));
}

bool StreamMediaInfo_CopyMetaData(const StreamMediaFacts& f) {
  if (f.presentation == 0) return false;
  HostAtomContainer c = nullptr;
  if (LMSPresGetInfo(f.presentation, 0, kMetaAtom, &c) != kErrNone || c == nullptr) return false;
  bool changed = false;
  // The lock keeps the atoms' data pointers valid while CopyItems reads through them, so without
  // it the root is not even looked up.
  const bool locked = HostAtomLockContainer(c) == kErrNone;
  const HostAtom root = locked ? HostAtomFindChildByIndex(c, kHostAtomRoot, kMetaAtom, 1, nullptr) : 0;
  HostMetaData meta = nullptr;
  if (root != 0 && HostTrackCopyMetaData(f.track, &meta) == kErrNone && meta != nullptr) {
    // The opening and closing calls must stay paired around the edits, so nothing between them may
    // return early.
    HostMovieBracketChanges(FCC("dbcs"), f.movie, 1);
    changed = CopyItems(meta, c, root);
    HostMetaDataRelease(meta);
    HostMovieBracketChanges(FCC("dbcs"), f.movie, 0);
  }
  // Reached on every path once the container was obtained, since it belongs to this function; it
  // is unlocked only if the lock succeeded.
  if (locked) HostAtomUnlockContainer(c);
  HostDisposeAtomContainer(c);
  return changed;
}

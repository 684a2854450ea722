// The metadata of tracks: items in named storages ('mdta' for keyed
// items, 'udta' for user-data items), each with a key format, a key, a
// value, a data type and properties such as its locale ('mdit' 'loc ').
// A track's items live as long as the track; a reference handed out
// (HostTrackCopyMetaData) keeps them readable after the track went and
// is counted until HostMetaDataRelease.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

// Keeps one reference-counted metadata record per track, made when the track's metadata is first
// copied. Callers use the reference they got to add items, set properties on them and remove them
// by key, then release it. A record stays allocated while its track is attached or a reference is
// out, and whichever goes last frees it. One mutex guards the store and its records, and the
// exported functions at the end read them by track without taking a reference.
constexpr uint32_t kMaxItemBytes = 1u << 20;
constexpr size_t kMaxItems = 4096;

struct Item {
  // Names the item within its record and stays the same when others are removed, unlike the
  // position LumaroHost_TrackMetaData takes.
  uint32_t number;
  FourCC storage, keyFormat, dataType;
  std::vector<uint8_t> key, value;
  std::map<std::pair<FourCC, FourCC>, std::vector<uint8_t>> properties;
};

}  // namespace

struct HostMetaDataRec {
  // Null once the track is gone; until then the track keeps the record alive even with no
  // references.
  HostTrack track = nullptr;
  int32_t references = 0;
  // Numbering starts at 1, which leaves 0 to mean no item in HostMetaDataAddItem.
  uint32_t next = 1;
  std::vector<Item> items;
};

namespace {

struct Store {
  std::mutex mutex;
  std::map<HostTrack, HostMetaDataRec*> byTrack;
  // Also holds records whose track has gone but which are still referenced; byTrack no longer
  // lists those.
  std::set<HostMetaDataRec*> live;
};

Store& S() {
  static auto* s = new Store;  // lives until exit
  return *s;
}

using Lock = std::lock_guard<std::mutex>;

// Call with the mutex held. Membership is tested first, so an unknown pointer is refused without
// being read. A record kept only by its track is refused too, since all references to it were
// released.
HostMetaDataRec* Live(HostMetaData m) { return S().live.count(m) != 0 && m->references > 0 ? m : nullptr; }

// A null pointer with size 0 gives an empty vector; callers rule out null with any other size.
std::vector<uint8_t> Bytes(const void* data, uint32_t size) {
  const auto* b = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(b, b + size);
}

// Call with the mutex held, and do not use m afterwards, as it may have been deleted.
void DropIfUnused(HostMetaDataRec* m) {
  if (m->references > 0 || m->track != nullptr) return;
  S().live.erase(m);
  delete m;
}

}  // namespace

namespace lumaro {

void ForgetTrackMetaData(HostTrack track) {
  Lock lock(S().mutex);
  auto it = S().byTrack.find(track);
  if (it == S().byTrack.end()) return;
  HostMetaDataRec* m = it->second;
  S().byTrack.erase(it);
  // Detaching comes before the check, because DropIfUnused keeps any record that still has a
  // track.
  m->track = nullptr;
  DropIfUnused(m);
}

LMSErr HostTrackCopyMetaData(HostTrack track, HostMetaData* outMetaData) {
  if (outMetaData == nullptr) return kErrParam;
  *outMetaData = nullptr;
  // Checked before the lock is taken, so the track lookup runs without the store's mutex held.
  if (HostTrackGetMovie(track) == nullptr) return kErrInvalidTrack;
  Lock lock(S().mutex);
  // Indexing inserts a null entry for a new track. If the allocation fails the entry must be
  // erased again, since other functions dereference what they find in byTrack.
  HostMetaDataRec*& m = S().byTrack[track];
  if (m == nullptr) {
    m = new (std::nothrow) HostMetaDataRec;
    if (m == nullptr) {
      S().byTrack.erase(track);
      return kErrMemFull;
    }
    m->track = track;
    S().live.insert(m);
  }
  // Copies for the same track share one record, so changes made through one reference show through
  // the others, and each copy needs its own release.
  ++m->references;
  *outMetaData = m;
  return kErrNone;
}

LMSErr HostMetaDataRemoveItemsWithKey(HostMetaData metaData, FourCC storage, FourCC keyFormat, const void* key,
                                      uint32_t keySize) {
  Lock lock(S().mutex);
  HostMetaDataRec* m = Live(metaData);
  if (m == nullptr || (key == nullptr && keySize != 0) || keySize > kMaxItemBytes) return kErrParam;
  const std::vector<uint8_t> k = Bytes(key, keySize);
  const size_t before = m->items.size();
  // Removes every item that matches in storage, key format and key, whatever its value. Finding
  // none is reported as kErrNoSuchItem.
  m->items.erase(std::remove_if(m->items.begin(), m->items.end(),
                                [&](const Item& i) {
                                  return i.storage == storage && i.keyFormat == keyFormat && i.key == k;
                                }),
                 m->items.end());
  return m->items.size() != before ? kErrNone : kErrNoSuchItem;
}

LMSErr HostMetaDataAddItem(HostMetaData metaData, FourCC storage, FourCC keyFormat, const void* key, uint32_t keySize,
                           const void* value, uint32_t valueSize, uint32_t dataType, uint32_t* outItem) {
  if (outItem != nullptr) *outItem = 0;
  Lock lock(S().mutex);
  HostMetaDataRec* m = Live(metaData);
  if (m == nullptr || (key == nullptr && keySize != 0) || (value == nullptr && valueSize != 0) ||
      keySize > kMaxItemBytes || valueSize > kMaxItemBytes)
    return kErrParam;
  if (m->items.size() >= kMaxItems) return kErrMemFull;
  // The number is taken only after the checks, so a refused add uses none up. An existing item
  // with the same key is kept, and the new one is added beside it.
  Item item{m->next++, storage, keyFormat, dataType, Bytes(key, keySize), Bytes(value, valueSize), {}};
  if (outItem != nullptr) *outItem = item.number;
  m->items.push_back(std::move(item));
  return kErrNone;
}

LMSErr HostMetaDataSetItemProperty(HostMetaData metaData, uint32_t number, FourCC propClass, FourCC propID,
                                   uint32_t size, const void* value) {
  Lock lock(S().mutex);
  HostMetaDataRec* m = Live(metaData);
  if (m == nullptr || (value == nullptr && size != 0) || size > kMaxItemBytes) return kErrParam;
  for (Item& i : m->items)
    if (i.number == number) {
      // Replaces any earlier value under the same class and id.
      i.properties[{propClass, propID}] = Bytes(value, size);
      return kErrNone;
    }
  return kErrNoSuchItem;
}

void HostMetaDataRelease(HostMetaData metaData) {
  Lock lock(S().mutex);
  HostMetaDataRec* m = Live(metaData);
  if (m == nullptr) return;
  // Live has made sure the count is at least 1, so it cannot fall below 0.
  --m->references;
  DropIfUnused(m);
}

}  // namespace lumaro

// ---- the programs' side --------------------------------------------------------
LUMARO_EXPORT int32_t LumaroHost_TrackMetaData(HostTrack track, int32_t index, LumaroMetaDataItem* out) {
  Lock lock(S().mutex);
  auto it = S().byTrack.find(track);
  if (it == S().byTrack.end()) return 0;
  const auto& items = it->second->items;
  // The index counts from 1. With a null out or an index outside the list nothing is written, but
  // the item count is still returned, so a caller can ask for the count first.
  if (out != nullptr && index >= 1 && size_t(index) <= items.size()) {
    const Item& i = items[size_t(index) - 1];
    *out = LumaroMetaDataItem{};
    out->storage = i.storage;
    out->keyFormat = i.keyFormat;
    out->dataType = i.dataType;
    // Key, value and location are cut to the fixed fields of out, and the sizes give the bytes
    // copied, not the full length.
    out->keySize = int32_t(std::min<size_t>(i.key.size(), sizeof out->key));
    std::memcpy(out->key, i.key.data(), size_t(out->keySize));
    out->valueSize = int32_t(std::min<size_t>(i.value.size(), sizeof out->value));
    std::memcpy(out->value, i.value.data(), size_t(out->valueSize));
    auto loc = i.properties.find({FCC("mdit"), FCC("loc ")});
    if (loc != i.properties.end()) {
      out->locationSize = int32_t(std::min<size_t>(loc->second.size(), sizeof out->location));
      std::memcpy(out->location, loc->second.data(), size_t(out->locationSize));
    }
  }
  return int32_t(items.size());
}

LUMARO_EXPORT int32_t LumaroHost_MetaDataReferences(HostTrack track) {
  Lock lock(S().mutex);
  auto it = S().byTrack.find(track);
  // 0 means either that the track has no record or that all its references were released.
  return it == S().byTrack.end() ? 0 : it->second->references;
}

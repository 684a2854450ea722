/*
 * Searches the public resources of installed components for those that can handle an RTP payload
 * or a track, and returns them in ranked order. The public find functions each fill a Query and
 * pass it to Search, which walks the records of each component with PayloadRecord_Next, tests them
 * and gives the first that qualifies to Result. Result keeps a list of ranks in step with the
 * children of the atom container it builds. The records are parsed from big-endian bytes with
 * bounds checks, and the code that reads or converts a record later relies on those checks.
 */
#include "core/payload_lookup.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/string_utils.h"

namespace {

constexpr size_t kMaxNameLength = 255;

uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// What a search asks for.
struct Query {
  bool packetizer;
  bool byNumber;
  uint32_t payloadNumber;
  const char* name;  // by name when set
  const LMSPacketizerTrackInfo* info;  // packetizers without number or name
  Handle description;                  // packetizers: CanPacketize
  FourCC rankKey;                      // 0: list order
  bool ascending;
  bool selectConf;
  int32_t confValue;
};

// Both names are held to 255 characters because the comparison treats them as Pascal strings,
// whose length is one byte. An empty record name matches nothing.
bool NamesMatch(const PayloadRecordView& r, const char* name) {
  if (name == nullptr || r.nameLength == 0 || r.nameLength > kMaxNameLength) return false;
  if (std::strlen(name) > kMaxNameLength) return false;
  std::string recordName(r.name, r.nameLength);
  return CompareCStringsAsPascal(recordName.c_str(), name) == 0;
}

// A name takes precedence over a number, and a number over the track information. A reassembler
// query with neither matches nothing.
bool RecordMatches(const Query& q, const PayloadRecordView& r) {
  if (q.name != nullptr) return (r.matchFlags & kPayloadMatchName) && NamesMatch(r, q.name);
  // Only the low byte of the wanted number counts, as the record holds one byte: 0x160 finds a
  // record for 0x60.
  if (q.byNumber) return (r.matchFlags & kPayloadMatchNumber) && r.payloadNumber == (q.payloadNumber & 0xFF);
  if (!q.packetizer || q.info == nullptr) return false;
  for (int i = 0; i < 2; ++i)
    if (r.ident[i] != 0 && r.ident[i] != q.info->ident[i]) return false;
  // The record must support each flag the track needs: support 0x5 covers a need of 0x4 but not of
  // 0x6, where only 0x4 is left.
  if ((r.trackFlags & q.info->trackFlags) != q.info->trackFlags) return false;
  return r.matrixLimit >= q.info->matrixType;
}

// The record with its 32-bit fields in native order.
std::vector<uint8_t> NativeRecord(const uint8_t* data, const PayloadRecordView& r, bool packetizer) {
  std::vector<uint8_t> out(data + r.offset, data + r.offset + r.size);
  // Has no bounds check of its own: the offsets below hold because PayloadRecord_Next has already
  // checked this record's layout. For a packetizer with one property they are 0, 4, 8, 12, then 20
  // for the count, 24 and 28 for the pair and 32 for the match flags.
  auto swapAt = [&](size_t at) {
    const uint32_t v = ReadBE32(out.data() + at);
    std::memcpy(out.data() + at, &v, 4);
  };
  size_t at = 0;
  if (packetizer) {
    for (int i = 0; i < 4; ++i, at += 4) swapAt(at);
    at += 4;  // matrix limit and its padding
  }
  swapAt(at);
  at += 4;
  for (uint32_t i = 0; i < r.propertyCount; ++i, at += 8) {
    swapAt(at);
    swapAt(at + 4);
  }
  swapAt(at);  // match flags
  return out;
}

// Asks the component itself, opening an instance just for the question. No description means no
// test and acceptance; one too short to hold a format, or a component that cannot be opened,
// counts as a refusal.
bool CanPacketize(Component comp, Handle description) {
  if (description == nullptr) return true;
  if (HostHandleSize(description) < 8) return false;
  uint32_t format = 0;
  std::memcpy(&format, *description + 4, 4);
  ComponentInstance ci = 0;
  if (HostOpenComponent(comp, &ci) != kErrNone) return false;
  const ComponentResult r = CallComponentSelector(ci, kPacketizerCanPacketizeSelect, format, description);
  HostCloseComponent(ci);
  return r == 0;
}

// The ranked insertion of a record into the result.
class Result {
 public:
  // The query is kept by reference, so it must outlive this object.
  explicit Result(const Query& q) : q_(q) {}
  ~Result() {
    if (container_) HostDisposeAtomContainer(container_);
  }
  LMSErr Make() { return HostNewAtomContainer(&container_); }
  // Hands ownership to the caller; a container not released is disposed of by the destructor, so a
  // failed search leaves nothing behind.
  HostAtomContainer Release() {
    HostAtomContainer c = container_;
    container_ = nullptr;
    return c;
  }

  LMSErr Insert(Component comp, const PayloadRecordView& r, const std::vector<uint8_t>& native) {
    Rank rank{false, 0};
    if (q_.rankKey != 0) rank.has = PayloadRecord_FindProperty(r, q_.rankKey, &rank.value);
    size_t position = ranks_.size();  // append
    if (rank.has) {
      for (size_t i = 0; i < ranks_.size(); ++i) {
        // Stops at the first child that must come after the new one. With ascending ranks 1, 3 and
        // one without a rank, a value of 2 goes to position 1, and a value of 3 to position 2,
        // behind its equal.
        if (!ranks_[i].has || RanksAfter(ranks_[i].value, rank.value)) {
          position = i;
          break;
        }
      }
    }
    // Atom indexes count from 1 and 0 means the end, so position 1 among three children becomes
    // index 2.
    const uint16_t index = position == ranks_.size() ? 0 : uint16_t(position + 1);
    const FourCC type = q_.packetizer ? kPacketizerType : kReassemblerType;
    const LMSErr err = HostAtomInsertChild(container_, 0, type, comp, index, int32_t(native.size()),
                                           native.data(), nullptr);
    // A component already in the result is skipped without failing the search. The rank list is
    // left alone here, so that ranks_[i] still describes child i + 1.
    if (err == kErrAtomDuplicateID) return kErrNone;
    if (err != kErrNone) return err;
    ranks_.insert(ranks_.begin() + std::ptrdiff_t(position), rank);
    return kErrNone;
  }

 private:
  struct Rank {
    bool has;
    int32_t value;
  };
  bool RanksAfter(int32_t existing, int32_t value) const {
    // Both comparisons are strict, which keeps records of equal rank in the order they were found.
    return q_.ascending ? existing > value : existing < value;
  }
  const Query& q_;
  HostAtomContainer container_ = nullptr;
  std::vector<Rank> ranks_;
};

LMSErr Search(const Query& q, HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  // The zero fields are wildcards, so only the component type limits the list.
  const ComponentDescription looking{q.packetizer ? kPacketizerType : kReassemblerType, 0, 0, 0, 0};
  HostAtomContainer list = nullptr;
  const FourCC resource = q.packetizer ? kPacketizerInfoResource : kReassemblerInfoResource;
  if (LMSErr err = HostGetComponentPublicResourceList(resource, kPayloadInfoResourceID, &looking, &list)) return err;
  Result result(q);
  LMSErr err = result.Make();
  const int32_t entries = err == kErrNone ? HostAtomCountChildrenOfType(list, 0, FCC("comp")) : 0;
  for (int32_t i = 1; err == kErrNone && i <= entries; ++i) {
    uint32_t comp = 0;
    const HostAtom atom = HostAtomFindChildByIndex(list, 0, FCC("comp"), uint16_t(i), &comp);
    int32_t size = 0;
    Ptr bytes = nullptr;
    // An entry that cannot be read or is empty is passed over; the search goes on with the other
    // components.
    if (atom == 0 || HostAtomGetDataPointer(list, atom, &size, &bytes) != kErrNone || size <= 0) continue;
    const std::vector<uint8_t> data(bytes, bytes + size);  // stable while the walk calls out
    size_t offset = 0;
    PayloadRecordView r{};
    while (PayloadRecord_Next(data.data(), data.size(), q.packetizer, &offset, &r)) {
      if (!RecordMatches(q, r)) continue;
      if (q.selectConf && !PayloadRecord_HasProperty(r, kPayloadSelectConf, q.confValue)) continue;
      // Tested last because it opens the component. A refusal moves on to the component's next
      // record.
      if (q.packetizer && !CanPacketize(comp, q.description)) continue;
      err = result.Insert(comp, r, NativeRecord(data.data(), r, q.packetizer));
      break;  // one record per component
    }
  }
  // Reached on success and on failure alike, including when the result container could not be made
  // and the loop did not run.
  HostDisposeAtomContainer(list);
  if (err != kErrNone) return err;
  *outContainer = result.Release();
  return kErrNone;
}

void SetRanking(Query* q, const LMSPayloadCriteria* criteria) {
  if (criteria == nullptr || criteria->count == 0) return;
  size_t rankPair = 0;
  // The packetizer flag must be set in the query before this call, or 'conf' is taken as a ranking
  // key. The pairs {conf, 2}, {loss, 1} select records with conf 2 and rank them by rising loss.
  if (q->packetizer && criteria->pairs[0].key == kPayloadSelectConf) {
    q->selectConf = true;
    q->confValue = criteria->pairs[0].value;
    if (criteria->count < 2) return;
    rankPair = 1;
  }
  q->rankKey = criteria->pairs[rankPair].key;
  q->ascending = criteria->pairs[rankPair].value > 0;
}

}  // namespace

// On failure neither *offset nor *out is changed. Each success moves the offset forward, so a loop
// over the records comes to an end.
bool PayloadRecord_Next(const uint8_t* data, size_t size, bool packetizer, size_t* offset, PayloadRecordView* out) {
  if (data == nullptr || offset == nullptr || out == nullptr) return false;
  size_t at = *offset;
  // Testing at against size first keeps the subtraction from wrapping below zero.
  auto need = [&](size_t n) { return at <= size && size - at >= n; };
  PayloadRecordView r{};
  r.offset = at;
  if (packetizer) {
    if (!need(20)) return false;
    r.ident[0] = ReadBE32(data + at);
    r.ident[1] = ReadBE32(data + at + 4);
    r.trackFlags = ReadBE32(data + at + 12);
    r.matrixLimit = data[at + 16];
    at += 20;
  }
  if (!need(4)) return false;
  r.propertyCount = ReadBE32(data + at);
  at += 4;
  // Dividing the bytes left avoids multiplying an unchecked count: 0x20000001 times 8 would wrap
  // to 8 in 32 bits and pass.
  if (r.propertyCount > (size - at) / 8) return false;
  r.properties = data + at;
  at += size_t(r.propertyCount) * 8;
  if (!need(8)) return false;
  r.matchFlags = ReadBE32(data + at);
  r.payloadNumber = data[at + 4];
  at += 8;
  // The name must end inside the resource; without a NUL the record is rejected, so the name can
  // be read as a C string.
  const void* nul = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
  if (nul == nullptr) return false;
  r.name = reinterpret_cast<const char*>(data + at);
  r.nameLength = size_t(static_cast<const uint8_t*>(nul) - (data + at));
  at += r.nameLength + 1;
  // Rounds up to the next multiple of 4, so 37 becomes 40 while 40 stays.
  at = (at + 3) & ~size_t(3);
  if (at > size) at = size;  // padding cut off by the end of the resource
  r.size = at - r.offset;
  *out = r;
  *offset = at;
  return true;
}

bool PayloadRecord_FindProperty(const PayloadRecordView& record, FourCC key, int32_t* value) {
  for (uint32_t i = 0; i < record.propertyCount; ++i) {
    const uint8_t* p = record.properties + size_t(i) * 8;
    if (ReadBE32(p) == key) {
      // The value is optional and is left untouched when the key is absent, so callers must look
      // at the result first.
      if (value) *value = int32_t(ReadBE32(p + 4));
      return true;
    }
  }
  return false;
}

bool PayloadRecord_HasProperty(const PayloadRecordView& record, FourCC key, int32_t value) {
  for (uint32_t i = 0; i < record.propertyCount; ++i) {
    const uint8_t* p = record.properties + size_t(i) * 8;
    // Looks at all pairs and does not stop at the first with the key, so a record listing conf 1
    // and conf 2 satisfies a search for either.
    if (ReadBE32(p) == key && int32_t(ReadBE32(p + 4)) == value) return true;
  }
  return false;
}

uint32_t PacketizerTrackFlags(const PacketizerTrackFacts& f) {
  constexpr int32_t kRateTolerance = 0x20;
  uint32_t flags = 0;
  for (uint32_t i = 0; i < f.editCount && f.editRates != nullptr; ++i) {
    // The difference is taken in 64 bits so that extreme rates cannot overflow. A rate 0x20 away
    // from 1.0 still counts as 1.0; one 0x21 away sets the flag.
    const int64_t away = int64_t(f.editRates[i]) - kFixed1;
    if (away > kRateTolerance || away < -kRateTolerance) flags |= kTrackFlagRate;
  }
  if (f.emptyEditAfterStart) flags |= kTrackFlagEmptyEdit;
  // Graphics mode and overlap are read only for visual tracks, volume and balance only for audible
  // ones; a track that is both can collect flags from each group.
  if (f.visual) {
    if (f.graphicsMode != 0 && f.graphicsMode != 0x40) flags |= kTrackFlagGraphicsMode;
    if (f.overlapsOtherLayer) flags |= kTrackFlagOverlap;
  }
  if (f.audible) {
    if (f.volume != 0x100 && f.volume != 0xFF) flags |= kTrackFlagVolume;
    if (f.balance != 0) flags |= kTrackFlagBalance;
  }
  return flags;
}

LMSErr LMSFindReassemblerForPayloadNumber(uint32_t payloadNumber, const LMSPayloadCriteria* criteria,
                                          HostAtomContainer* outContainer) {
  Query q{};
  q.byNumber = true;
  q.payloadNumber = payloadNumber;
  SetRanking(&q, criteria);
  return Search(q, outContainer);
}

LMSErr LMSFindReassemblerForEncodingName(const char* encodingName, const LMSPayloadCriteria* criteria,
                                         HostAtomContainer* outContainer) {
  // Refused here because a query with neither name nor number would match no reassembler and look
  // like an empty success.
  if (encodingName == nullptr) {
    if (outContainer) *outContainer = nullptr;
    return kErrParam;
  }
  Query q{};
  q.name = encodingName;
  SetRanking(&q, criteria);
  return Search(q, outContainer);
}

LMSErr LMSFindPacketizersEx(const LMSPacketizerTrackInfo* info, Handle description, uintptr_t /*track*/,
                            uint32_t payloadNumberMode, uint32_t payloadNumber, const char* encodingName,
                            const LMSPayloadCriteria* criteria, HostAtomContainer* outContainer) {
  if (outContainer) *outContainer = nullptr;
  // At least one of name, number mode and track information is needed. The output is cleared
  // before this test, so the refusal also leaves it null.
  if (encodingName == nullptr && payloadNumberMode == 0 && info == nullptr) return kErrParam;
  Query q{};
  q.packetizer = true;
  q.name = encodingName;
  // Number mode is ignored when a name is given.
  q.byNumber = encodingName == nullptr && payloadNumberMode != 0;
  q.payloadNumber = payloadNumber;
  q.info = info;
  q.description = description;
  SetRanking(&q, criteria);
  return Search(q, outContainer);
}

LMSErr LMSFindPacketizers(const LMSPacketizerTrackInfo* info, Handle description, const LMSPayloadCriteria* criteria,
                          HostAtomContainer* outContainer) {
  return LMSFindPacketizersEx(info, description, 0, 0, 0, nullptr, criteria, outContainer);
}

LMSErr LMSFindPacketizerForPayloadNumber(uint32_t payloadNumber, const LMSPayloadCriteria* criteria,
                                         HostAtomContainer* outContainer) {
  // The mode of 1 turns on matching by number, so no track information is needed; the null
  // description skips the CanPacketize test.
  return LMSFindPacketizersEx(nullptr, nullptr, 0, 1, payloadNumber, nullptr, criteria, outContainer);
}

LMSErr LMSFindPacketizerForEncodingName(const char* encodingName, const LMSPayloadCriteria* criteria,
                                        HostAtomContainer* outContainer) {
  if (encodingName == nullptr) {
    if (outContainer) *outContainer = nullptr;
    return kErrParam;
  }
  return LMSFindPacketizersEx(nullptr, nullptr, 0, 0, 0, encodingName, criteria, outContainer);
}

LMSErr LMSFindPacketizersForTrack(uintptr_t /*track*/, int32_t /*descriptionIndex*/,
                                  const LMSPayloadCriteria* /*criteria*/, HostAtomContainer* outContainer) {
  if (outContainer) *outContainer = nullptr;
  return kErrParam;
}

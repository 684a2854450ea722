/*
 * Reads and edits atoms in host containers, and turns atom trees and component property lists into
 * foundation-library objects. Atom lookups go by parent, type and an index from 1, and the data
 * pointers they give point into the container, so the functions that read through them hold a lock
 * from the lookup to the last read. PropertyAtomsToDictionary takes that lock once and hands each
 * child to AddPropertyEntry, which relies on it. An iterator instead keeps its container locked
 * from AtomIter_New to AtomIter_Dispose, so the two must be paired. Created objects sit in Owned
 * holders, which lets early returns release them.
 */
#include "core/atom_helpers.h"

#include <cstring>
#include <vector>

#include "core/component_frame.h"
#include "core/host_binding.h"
#include "core/host_calls.h"
#include "core/memory.h"

namespace {

// Lookups take a 16-bit index, so this is the largest one that survives the cast in AtomIter_Next.
constexpr int32_t kLastAtomIndex = 0xffff;
// One past the last byte cleared, 11, and so the smallest size the handle may have.
constexpr size_t kField10End = 12;

}  // namespace

Ptr FindChildData(HostAtomContainer container, HostAtom parent, FourCC type, uint16_t index, int32_t* outSize) {
  if (outSize != nullptr) *outSize = 0;
  const HostAtom atom = HostAtomFindChildByIndex(container, parent, type, index, nullptr);
  if (atom == 0) return nullptr;
  int32_t size = 0;
  Ptr data = nullptr;
  // The size goes out only after this check, so a null result always comes with size 0.
  if (HostAtomGetDataPointer(container, atom, &size, &data) != kErrNone || data == nullptr) return nullptr;
  if (outSize != nullptr) *outSize = size;
  return data;
}

LMSErr FindOrInsertChildAtom(HostAtomContainer container, HostAtom parent, FourCC type, HostAtom* outAtom,
                             bool* outCreated) {
  if (outCreated != nullptr) *outCreated = false;
  // With several children of the type, the first one is used and the others are left alone.
  HostAtom atom = HostAtomFindChildByIndex(container, parent, type, 1, nullptr);
  LMSErr err = kErrNone;
  if (atom == 0) {
    err = HostAtomInsertChild(container, parent, type, 0, 0, 0, nullptr, &atom);
    if (err == kErrNone && outCreated != nullptr) *outCreated = true;
  }
  if (outAtom != nullptr) *outAtom = err == kErrNone ? atom : 0;
  return err;
}

LMSErr ClearHandleField10(Handle h) {
  if (h == nullptr || *h == nullptr) return kErrNilHandle;
  // The size call reports failure through the host's memory error. The earlier value is saved and
  // put back, so the caller's own error state is not disturbed, while the size error is returned
  // directly.
  const LMSErr saved = HostLastMemoryError();
  const size_t size = HostHandleSize(h);
  const LMSErr sizeErr = HostLastMemoryError();
  HostSetMemoryError(saved);
  if (sizeErr != kErrNone) return sizeErr;
  if (size < kField10End) return kErrParam;
  (*h)[10] = 0;
  (*h)[11] = 0;
  return kErrNone;
}

LMSErr GetFirstStreamHeaderType(HostAtomContainer description, HostAtom parent, FourCC* outType) {
  if (outType == nullptr) return kErrParam;
  const HostAtom mstr = HostAtomFindChildByIndex(description, parent, FCC("mstr"), 1, nullptr);
  if (mstr == 0) return kErrStreamBadData;
  // header points into the container, so the lock has to last until the copy is done. From here on
  // there is one exit, through the unlock.
  HostAtomLockContainer(description);
  int32_t size = 0;
  const Ptr header = FindChildData(description, mstr, FCC("mshd"), 1, &size);
  LMSErr err = kErrStreamBadData;
  // The word wanted occupies bytes 4 to 7, hence at least 8 bytes.
  if (header != nullptr && size >= 8) {
    std::memcpy(outType, header + 4, sizeof *outType);
    err = kErrNone;
  }
  HostAtomUnlockContainer(description);
  return err;
}

AtomIter* AtomIter_New(HostAtomContainer container, HostAtom parent, FourCC type) {
  // Allocation comes before locking, so a failure returns with no lock left behind.
  auto* it = reinterpret_cast<AtomIter*>(LMSNewPtr(sizeof(AtomIter), kLMSAllocClear, nullptr));
  if (it == nullptr) return nullptr;
  *it = AtomIter{container, parent, type, 0};
  HostAtomLockContainer(container);
  return it;
}

bool AtomIter_Next(AtomIter* it, HostAtom* outAtom) {
  if (outAtom != nullptr) *outAtom = 0;
  // Stopping here keeps the cast below from wrapping: index 65536 would become 0.
  if (it == nullptr || it->index >= kLastAtomIndex) return false;
  ++it->index;
  const HostAtom atom = HostAtomFindChildByIndex(it->container, it->parent, it->type, uint16_t(it->index), nullptr);
  if (outAtom != nullptr) *outAtom = atom;
  return atom != 0;
}

void AtomIter_Reset(AtomIter* it) {
  if (it != nullptr) it->index = 0;
}

void AtomIter_Dispose(AtomIter* it) {
  if (it == nullptr) return;
  // The container is read from the iterator, so the unlock must come before the memory is freed.
  HostAtomUnlockContainer(it->container);
  LMSDisposePtr(reinterpret_cast<Ptr>(it));
}

// ---------------------------------------------------------------------------
// Component information dictionaries
// ---------------------------------------------------------------------------
namespace {

// Releases a foundation-library object when it goes out of scope.
class Owned {
 public:
  // Takes over the caller's reference without retaining it; null is allowed and releases nothing.
  explicit Owned(PNTypeRef ref = nullptr) : ref_(ref) {}
  ~Owned() {
    if (ref_ != nullptr) HostPNRelease(ref_);
  }
  // A copy would release the same reference a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PNTypeRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  PNTypeRef ref_;
};

// The two keys of a property entry, made once for the life of the library.
PNStringRef ValueKey() {
  static const PNStringRef key = HostPNMakeConstantString("Value");
  return key;
}
PNStringRef UnitsKey() {
  static const PNStringRef key = HostPNMakeConstantString("Units");
  return key;
}

PNStringRef FourCharString(FourCC code) {
  // The highest byte comes first: 0x6E616D65 gives the text "name".
  const uint8_t chars[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  return HostPNStringCreateWithBytes(nullptr, chars, 4, kPNStringEncodingMacRoman, false);
}

uint32_t Word(const char* p) {
  uint32_t v;
  // Copied bytewise because atom data need not be aligned for a 32-bit read; the byte order is the
  // native one.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The data of the first child of a type (the container is locked).
struct ChildData {
  const char* data = nullptr;
  int32_t size = 0;
  bool found = false;
};
ChildData Child(HostAtomContainer c, HostAtom atom, FourCC type) {
  ChildData d;
  d.data = FindChildData(c, atom, type, 1, &d.size);
  // Looked up separately because null data alone does not tell a missing child from one whose data
  // could not be had.
  d.found = HostAtomFindChildByIndex(c, atom, type, 1, nullptr) != 0;
  return d;
}

// The value of the data in a format; null (with *skip) when the format is
// unknown or the data too short for it. 16-bit formats read the first
// 32-bit word like the others when there is one, else the 16-bit value.
PNTypeRef FormatValue(FourCC format, const ChildData& data, bool* skip) {
  *skip = false;
  const int32_t n = data.size;
  switch (format) {
    case FCC("strg"):
      return HostPNStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(data.data), n,
                                         kPNStringEncodingMacRoman, false);
    case FCC("fixd"): {
      if (n < 4) break;
      // 16.16 fixed point, signed: 0x00018000 is 98304 / 65536 = 1.5, and 0xFFFF8000 gives -0.5.
      const float value = float(int32_t(Word(data.data))) / 65536.0f;
      return HostPNNumberCreate(nullptr, kPNNumberFloat32, &value);
    }
    case FCC("si16"):
    case FCC("ui16"):
    case FCC("si32"):
    case FCC("ui32"): {
      int32_t value;
      if (n >= 4) {
        value = int32_t(Word(data.data));
      } else if (n >= 2 && (format == FCC("si16") || format == FCC("ui16"))) {
        uint16_t half;
        std::memcpy(&half, data.data, sizeof half);
        // The signed format extends the sign: 0xFFFE becomes -2 as 'si16' but 65534 as 'ui16'.
        value = format == FCC("si16") ? int32_t(int16_t(half)) : int32_t(half);
      } else {
        break;
      }
      return HostPNNumberCreate(nullptr, kPNNumberSInt32, &value);
    }
    case FCC("ostp"):
      if (n < 4) break;
      return FourCharString(Word(data.data));
    default:
      break;
  }
  *skip = true;
  return nullptr;
}

// One property-description atom into the dictionary (the container is
// locked).
LMSErr AddPropertyEntry(HostAtomContainer c, HostAtom atom, PNMutableDictionaryRef dictionary) {
  FourCC atomType = 0;
  // Atoms that cannot be used answer no error here and below, so the caller's loop goes on to the
  // next; only failed object creation stops it.
  if (HostAtomGetTypeAndID(c, atom, &atomType, nullptr) != kErrNone) return kErrNone;
  const ChildData name = Child(c, atom, FCC("name"));
  Owned key(name.found ? HostPNStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(name.data),
                                                     name.size, kPNStringEncodingMacRoman, false)
                       : FourCharString(atomType));
  if (!key) return kErrMemFull;

  const ChildData format = Child(c, atom, FCC("frmt"));
  const ChildData data = Child(c, atom, FCC("data"));
  if (!format.found || !data.found || format.size < 4) return kErrNone;
  const ChildData unit = Child(c, atom, FCC("unit"));
  // A missing unit is fine, but one too short to hold a code drops the whole entry.
  if (unit.found && unit.size < 4) return kErrNone;

  bool skip = false;
  Owned value(FormatValue(Word(format.data), data, &skip));
  // Tested before the null check, since a skipped format also gives a null value and must not be
  // reported as a memory error.
  if (skip) return kErrNone;
  if (!value) return kErrMemFull;
  Owned units(unit.found ? FourCharString(Word(unit.data)) : nullptr);
  if (unit.found && !units) return kErrMemFull;

  const void* keys[] = {ValueKey(), UnitsKey()};
  // Without a unit the second slot is null; the count of 1 below keeps it out of the entry.
  const void* values[] = {value.get(), units.get()};
  Owned entry(HostPNDictionaryCreate(
      nullptr, keys, values, unit.found ? 2 : 1,
      static_cast<const PNContainerCallBacks*>(GetPlinthConstantAddress("kPNTypeDictionaryKeyCallBacks")),
      static_cast<const PNContainerCallBacks*>(GetPlinthConstantAddress("kPNTypeDictionaryValueCallBacks"))));
  if (!entry) return kErrMemFull;
  HostPNDictionarySetValue(dictionary, key.get(), entry.get());
  return kErrNone;
}

}  // namespace

LMSErr PropertyAtomsToDictionary(HostAtomContainer container, HostAtom parent, PNMutableDictionaryRef dictionary) {
  if (container == nullptr || dictionary == nullptr) return kErrParam;
  HostAtomLockContainer(container);
  LMSErr err = kErrNone;
  HostAtom atom = 0;
  while (err == kErrNone) {
    HostAtom next = 0;
    // atom is the cursor, 0 before the first child. A failed step ends the walk like the end of
    // the children, without an error.
    if (HostAtomNextChildAnyType(container, parent, atom, &next) != kErrNone || next == 0) break;
    atom = next;
    err = AddPropertyEntry(container, atom, dictionary);
  }
  // Reached after an error too; entries added before it stay in the dictionary.
  HostAtomUnlockContainer(container);
  return err;
}

LMSErr MergePropertyInfoList(ComponentInstance ci, const PropertyInfoEntry* entries, uint32_t count,
                             PNDataRef* outData) {
  if (outData != nullptr) *outData = nullptr;
  if (entries == nullptr || outData == nullptr) return kErrParam;
  std::vector<PropertyInfoEntry> merged;
  if (ci != 0) {
    PNDataRef listed = nullptr;
    const ComponentResult r = CallComponentSelector(ci, kComponentGetPropertySelect, FCC("pnfo"), FCC("list"),
                                                    uint32_t(sizeof listed), &listed, static_cast<uint32_t*>(nullptr));
    // Owned before the result is checked, so a list handed back along with an error is released as
    // well.
    Owned own(listed);
    if (r != 0) return LMSErr(r);
    if (listed != nullptr) {
      const PNIndex length = HostPNDataGetLength(listed);
      const uint8_t* bytes = HostPNDataGetBytePtr(listed);
      // Integer division drops the partial entry: 50 bytes hold 2 entries of 20, and the last 10
      // are ignored.
      const size_t whole = length > 0 && bytes != nullptr ? size_t(length) / sizeof(PropertyInfoEntry) : 0;
      merged.resize(whole);
      if (whole > 0) std::memcpy(merged.data(), bytes, whole * sizeof(PropertyInfoEntry));
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const PropertyInfoEntry& e = entries[i];
    bool replaced = false;
    // The search covers entries appended in earlier rounds, so when the given array repeats a
    // class and id, the later one wins.
    for (PropertyInfoEntry& m : merged) {
      if (m.propClass == e.propClass && m.propID == e.propID) {
        m = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(e);
  }
  const PNIndex size = PNIndex(merged.size() * sizeof(PropertyInfoEntry));
  *outData = HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>(merged.data()), size);
  return *outData != nullptr ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
}

LMSErr GetComponentInfoDictionary(ComponentInstance ci, uint32_t component, PNDictionaryRef* ioCache,
                                  FourCC selector, PNTypeRef* outResult) {
  if (outResult != nullptr) *outResult = nullptr;
  if (ci == 0 || ioCache == nullptr || outResult == nullptr) return kErrParam;
  // Filled before the selector is examined, so the cache may be set even when the call then fails.
  if (*ioCache == nullptr) *ioCache = HostGetComponentInterfaceDictionary(ci, component, 0);
  if (*ioCache == nullptr) return kErrComponentInfoMissing;
  const char* key = nullptr;
  switch (selector) {
    // Leaves key null, which selects the whole dictionary below.
    case FCC("iall"): break;
    case FCC("imsg"): key = "Messages"; break;
    case FCC("inti"): key = "Notifications"; break;
    case FCC("iprp"): key = "Properties"; break;
    default: return kErrComponentInfoMissing;
  }
  // Either way the result is reached through the cache; the retain below gives the caller a
  // separate reference to release.
  const PNTypeRef result = key == nullptr ? *ioCache : HostPNDictionaryGetValue(*ioCache, HostPNMakeConstantString(key));
  if (result == nullptr) return kErrComponentInfoMissing;
  *outResult = HostPNRetain(result);
  return kErrNone;
}

// Statistics containers: the writers, the value formatting and the helper
// that walks a container for a client.

#include "core/statistics.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/atom_helpers.h"
#include "core/host_calls.h"
#include "core/library.h"
#include "core/pres_api.h"

struct LMSStatHelperRecord {
  uint32_t presentation = 0;
  uint32_t stream = 0;  // 0: the whole presentation
  HostAtomContainer container = nullptr;
  HostAtom streamAtom = 0;  // the 'strm' atom of the stream, 0 without one
  uint32_t flags = 0;       // passed as the key of every request
  uint32_t requestValue = kStatFirstRequest;  // kStatLaterRequest after the first successful update
  // The last 'stat' request made: kept with the helper, so the record a
  // receiver was given stays readable for as long as the helper lives.
  LMSStatRequest request{};

  // Iteration. The position is kept as indices, so a container rewritten
  // by an update is never walked through atom names it no longer has.
  uint32_t streamIndex = 0;    // 0 at the root, then the 'strm' atoms by index from 1
  uint32_t childPosition = 0;  // children of the current parent already passed
  uint32_t currentStreamID = 0;

  // The atom at childPosition under cachedParent, valid while generation
  // is unchanged (every update bumps it).
  uint32_t generation = 0;
  uint32_t cachedGeneration = 0;
  HostAtom cachedParent = -1;
  uint32_t cachedPosition = 0;
  HostAtom cachedAtom = 0;
};

namespace {

constexpr LMSErr kErrUnimplementedSelector = -32766;  // low word of 0x80008002

// ---------------------------------------------------------------------------
// Reading atoms
// ---------------------------------------------------------------------------

// A copy of the data of the first child of that type. False when there is
// no such child; *err is set when the child exists but holds no data.
bool ChildBytes(HostAtomContainer c, HostAtom parent, FourCC type, std::vector<uint8_t>* out, LMSErr* err) {
  out->clear();
  const HostAtom child = HostAtomFindChildByIndex(c, parent, type, 1, nullptr);
  if (child == 0) return false;
  int32_t size = 0;
  Ptr data = nullptr;
  if (LMSErr e = HostAtomGetDataPointer(c, child, &size, &data)) {
    if (*err == 0) *err = e;
    return false;
  }
  if (size > 0 && data != nullptr) out->assign(data, data + size);
  return true;
}

// The first four bytes as a native word, when there are four.
bool NativeWord(const std::vector<uint8_t>& bytes, uint32_t* out) {
  if (bytes.size() < 4) return false;
  std::memcpy(out, bytes.data(), 4);
  return true;
}

// Writes a child of the statistic once: only when the child is new.
LMSErr WriteChildOnce(HostAtomContainer c, HostAtom statistic, FourCC type, const void* data, int32_t size) {
  HostAtom child = 0;
  bool created = false;
  if (LMSErr e = FindOrInsertChildAtom(c, statistic, type, &child, &created)) return e;
  if (!created || size == 0) return kErrNone;
  return HostAtomSetData(c, child, size, data);
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

void AppendNumber(std::string* out, int64_t v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out->append(digits, r.ptr);
}

void AppendFixedPoint(std::string* out, double v, int decimals) {
  char digits[64];
  const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, decimals);
  if (r.ec == std::errc()) out->append(digits, r.ptr);
}

int16_t Get16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

char CodeChar(uint8_t byte) { return byte == 0 ? '.' : char(byte); }

// The value text of data of a type. The data must hold at least the
// type's size; 'ostp' accepts fewer bytes and 'strg' any number.
LMSErr FormatValueText(FourCC format, const uint8_t* data, size_t size, std::string* out) {
  out->clear();
  auto need = [&](size_t n) { return size >= n; };
  switch (format) {
    case kStatFormatSInt16:
      if (!need(2)) break;
      AppendNumber(out, Get16(data));
      return kErrNone;
    case kStatFormatUInt16:
      if (!need(2)) break;
      AppendNumber(out, uint16_t(Get16(data)));
      return kErrNone;
    case kStatFormatSInt32:
      if (!need(4)) break;
      AppendNumber(out, int32_t(Get32(data)));
      return kErrNone;
    case kStatFormatUInt32:
      if (!need(4)) break;
      AppendNumber(out, Get32(data));
      return kErrNone;
    case kStatFormatFixed:
      if (!need(4)) break;
      AppendFixedPoint(out, int32_t(Get32(data)) / 65536.0, 2);
      return kErrNone;
    case kStatFormatUFixed: {
      if (!need(4)) break;
      const uint32_t u = Get32(data);
      const uint32_t whole = u >> 16;
      // Up to 0x7FFF the signed reading is the same number; above it the
      // integer part is taken unsigned.
      const double v = whole <= 0x7FFF ? int32_t(u) / 65536.0 : whole + (u & 0xFFFF) / 65536.0;
      AppendFixedPoint(out, v, 2);
      return kErrNone;
    }
    case kStatFormatPoint:
      if (!need(4)) break;
      AppendNumber(out, Get16(data));
      out->push_back(',');
      AppendNumber(out, Get16(data + 2));
      return kErrNone;
    case kStatFormatRect: {
      if (!need(8)) break;
      // Stored top, left, bottom, right; shown left, top, right, bottom.
      const int order[4] = {1, 0, 3, 2};
      for (int i = 0; i < 4; ++i) {
        if (i > 0) out->push_back(',');
        AppendNumber(out, Get16(data + 2 * order[i]));
      }
      return kErrNone;
    }
    case kStatFormatOSType:
      if (size >= 4) {
        // A four-char code stored as a native word, shown most significant
        // character first.
        const uint32_t code = Get32(data);
        for (int shift = 24; shift >= 0; shift -= 8) out->push_back(CodeChar(uint8_t(code >> shift)));
      } else {
        for (size_t i = 0; i < size; ++i) out->push_back(CodeChar(data[i]));
      }
      return kErrNone;
    case kStatFormatString:
      out->assign(reinterpret_cast<const char*>(data), size);
      return kErrNone;
    default:
      break;
  }
  out->clear();
  return kErrStreamBadData;
}

// A text into a caller's buffer: length-prefixed (at most 255 characters)
// or NUL-terminated, cut to the buffer. Null or empty buffers are skipped.
void PutText(uint32_t itemFlags, char* buffer, uint32_t size, const char* text, size_t length) {
  if (buffer == nullptr || size == 0) return;
  size_t n = std::min<size_t>(length, size - 1);
  if (itemFlags & kStatItemPascalStrings) {
    n = std::min<size_t>(n, 255);
    buffer[0] = char(uint8_t(n));
    if (n > 0) std::memcpy(buffer + 1, text, n);
  } else {
    if (n > 0) std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
}

void PutText(uint32_t itemFlags, char* buffer, uint32_t size, const std::string& text) {
  PutText(itemFlags, buffer, size, text.data(), text.size());
}

std::string UnitsText(int16_t entry) {
  unsigned char s[256] = {};
  LMSGetModuleIndString(s, kStatUnitsStringList, entry);
  return std::string(reinterpret_cast<const char*>(s + 1), s[0]);
}

// ---------------------------------------------------------------------------
// Describing one statistic
// ---------------------------------------------------------------------------

LMSErr Describe(HostAtomContainer c, HostAtom statistic, uint32_t stream, LMSStatItem* item) {
  LMSErr result = kErrNone;
  FourCC tag = 0;
  HostAtomGetTypeAndID(c, statistic, &tag, nullptr);
  item->tag = tag;
  item->stream = stream;

  std::vector<uint8_t> bytes;
  if (item->name != nullptr && item->nameSize > 0) {
    std::string name;
    if (ChildBytes(c, statistic, kStatNameAtom, &bytes, &result)) {
      name.assign(bytes.begin(), bytes.end());
    } else if (item->nameSize >= 5) {
      for (int shift = 24; shift >= 0; shift -= 8) name.push_back(char(uint8_t(tag >> shift)));
    }
    PutText(item->flags, item->name, item->nameSize, name);
  }

  // The value type and data, read once for the units and the value.
  std::vector<uint8_t> formatBytes, data;
  const bool hasFormat = ChildBytes(c, statistic, kStatFormatAtom, &formatBytes, &result);
  const bool hasData = ChildBytes(c, statistic, kStatDataAtom, &data, &result);
  FourCC format = 0;
  const bool formatKnown = hasFormat && NativeWord(formatBytes, &format);
  const bool wantValue = item->value != nullptr && item->valueSize > 0;
  bool valueDone = false;

  if (item->units != nullptr && item->unitsSize > 0) {
    std::string units;
    uint32_t code = 0;
    if (ChildBytes(c, statistic, kStatUnitsNameAtom, &bytes, &result)) {
      units.assign(bytes.begin(), bytes.end());
    } else if (ChildBytes(c, statistic, kStatUnitsAtom, &bytes, &result) && NativeWord(bytes, &code)) {
      if (code == kStatUnitsPercent) {
        units = UnitsText(1);
      } else if (code == kStatUnitsFramesPerSecond) {
        units = UnitsText(2);
      } else if (code == kStatUnitsBitsPerSecond) {
        uint32_t v = 0;
        if (wantValue && hasData && formatKnown && (format == kStatFormatSInt32 || format == kStatFormatUInt32) &&
            NativeWord(data, &v)) {
          char number[32];
          const int16_t entry = LMSStatFormatBitRate(v, number, sizeof number);
          units = UnitsText(entry);
          PutText(item->flags, item->value, item->valueSize, number, std::strlen(number));
          valueDone = true;
        } else {
          units = UnitsText(3);
        }
      }
    }
    PutText(item->flags, item->units, item->unitsSize, units);
  }

  if (wantValue && !valueDone) {
    std::string value;
    if (hasFormat && hasData) {
      const LMSErr e =
          formatKnown ? FormatValueText(format, data.data(), data.size(), &value) : LMSErr(kErrStreamBadData);
      if (result == kErrNone) result = e;
    }
    PutText(item->flags, item->value, item->valueSize, value);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Walking the helper's container
// ---------------------------------------------------------------------------

// The child (any type) at position (from 1) under parent, 0 when there is
// none. Steps on from the cached atom when it is the one before and the
// container did not change since.
HostAtom ChildAt(LMSStatHelperRecord* h, HostAtom parent, uint32_t position) {
  HostAtom current = 0;
  uint32_t at = 0;
  if (h->cachedGeneration == h->generation && h->cachedParent == parent && h->cachedAtom != 0 &&
      h->cachedPosition + 1 == position) {
    current = h->cachedAtom;
    at = h->cachedPosition;
  }
  while (at < position) {
    HostAtom next = 0;
    if (HostAtomNextChildAnyType(h->container, parent, current, &next) != kErrNone || next == 0) return 0;
    current = next;
    ++at;
  }
  h->cachedGeneration = h->generation;
  h->cachedParent = parent;
  h->cachedPosition = position;
  h->cachedAtom = current;
  return current;
}

FourCC TypeOf(HostAtomContainer c, HostAtom atom) {
  FourCC type = 0;
  HostAtomGetTypeAndID(c, atom, &type, nullptr);
  return type;
}

// Statistics under parent: its children that are not 'strm' atoms.
uint32_t CountStatistics(HostAtomContainer c, HostAtom parent) {
  const int32_t all = HostAtomCountChildren(c, parent);
  const int32_t streams = HostAtomCountChildrenOfType(c, parent, kStatStreamAtom);
  return all > streams ? uint32_t(all - streams) : 0;
}

constexpr uint32_t kMaxAtomIndex = 0xFFFF;

}  // namespace

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

LMSErr LMSStatFindOrAddStreamAtom(HostAtomContainer container, uint32_t stream, HostAtom* outAtom) {
  if (outAtom != nullptr) *outAtom = 0;
  // Id 0 would make the host choose an id: a stream always has its own.
  if (container == nullptr || outAtom == nullptr || stream == 0) return kErrParam;
  HostAtom atom = HostAtomFindChildByID(container, 0, kStatStreamAtom, stream, nullptr);
  if (atom == 0) {
    if (LMSErr e = HostAtomInsertChild(container, 0, kStatStreamAtom, stream, 0, 0, nullptr, &atom)) return e;
  }
  *outAtom = atom;
  return kErrNone;
}

LMSErr LMSStatSetValue(HostAtomContainer container, HostAtom parent, FourCC tag, const void* data, int32_t size,
                       FourCC format, uint32_t flags) {
  if (container == nullptr || size < 0 || (size > 0 && data == nullptr)) return kErrParam;
  const bool override = (flags & kStatOverride) != 0;
  HostAtom statistic = 0;
  if ((flags & kStatOnlyExisting) && !override) {
    statistic = HostAtomFindChildByIndex(container, parent, tag, 1, nullptr);
  } else if (LMSErr e = FindOrInsertChildAtom(container, parent, tag, &statistic, nullptr)) {
    return e;
  }
  if (statistic == 0) return kErrNone;
  if ((flags & kStatNoValue) && !override) return kErrNone;
  if (LMSErr e = WriteChildOnce(container, statistic, kStatFormatAtom, &format, 4)) return e;
  HostAtom value = 0;
  if (LMSErr e = FindOrInsertChildAtom(container, statistic, kStatDataAtom, &value, nullptr)) return e;
  return HostAtomSetData(container, value, size, data);
}

LMSErr LMSStatSetName(HostAtomContainer container, HostAtom parent, FourCC tag, const char* name, int32_t length) {
  if (container == nullptr || length < 0 || (length > 0 && name == nullptr)) return kErrParam;
  HostAtom statistic = 0;
  if (LMSErr e = FindOrInsertChildAtom(container, parent, tag, &statistic, nullptr)) return e;
  return WriteChildOnce(container, statistic, kStatNameAtom, name, length);
}

LMSErr LMSStatSetUnits(HostAtomContainer container, HostAtom parent, FourCC tag, FourCC units,
                       const char* unitsName, int32_t nameLength) {
  if (container == nullptr || (unitsName != nullptr && nameLength < 0)) return kErrParam;
  HostAtom statistic = 0;
  if (LMSErr e = FindOrInsertChildAtom(container, parent, tag, &statistic, nullptr)) return e;
  if (unitsName != nullptr) {
    if (LMSErr e = WriteChildOnce(container, statistic, kStatUnitsNameAtom, unitsName, nameLength)) return e;
  }
  return WriteChildOnce(container, statistic, kStatUnitsAtom, &units, 4);
}

LMSErr LMSStatWriteEntry(const LMSStatEntrySpec* entry) {
  if (entry == nullptr) return kErrParam;
  const LMSStatEntrySpec& s = *entry;
  if (LMSErr e = LMSStatSetValue(s.container, s.parent, s.tag, s.value, s.valueSize, s.format, s.flags)) return e;
  if (s.flags & (kStatWriteName | kStatOverride)) {
    if (s.name != nullptr && s.nameLength > 0) {
      if (LMSErr e = LMSStatSetName(s.container, s.parent, s.tag, s.name, s.nameLength)) return e;
    } else if (s.component != 0) {
      unsigned char name[256] = {};
      Component owner = HostComponentOfInstance(s.component);
      if (owner == 0) owner = s.component;
      if (HostGetComponentString(owner, s.stringListID, s.stringIndex, name) == kErrNone && name[0] > 0) {
        if (LMSErr e = LMSStatSetName(s.container, s.parent, s.tag, reinterpret_cast<const char*>(name + 1), name[0]))
          return e;
      }
    }
  }
  if ((s.flags & (kStatWriteUnits | kStatOverride)) && s.units != 0) {
    if (LMSErr e = LMSStatSetUnits(s.container, s.parent, s.tag, s.units, nullptr, 0)) return e;
  }
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

LMSErr LMSStatFormatValue(FourCC format, const void* data, int32_t size, char* text, uint32_t capacity) {
  std::string value;
  LMSErr e = kErrParam;
  if (size >= 0 && (size == 0 || data != nullptr))
    e = FormatValueText(format, static_cast<const uint8_t*>(data), size_t(size), &value);
  PutText(0, text, capacity, value);
  return e;
}

int16_t LMSStatFormatBitRate(uint32_t bitsPerSecond, char* text, uint32_t capacity) {
  std::string number;
  int16_t entry;
  if (bitsPerSecond < 2048) {
    AppendNumber(&number, bitsPerSecond);
    entry = 3;
  } else if (bitsPerSecond < 1048576) {
    AppendFixedPoint(&number, float(bitsPerSecond) / 1024.0f, 1);
    entry = 4;
  } else {
    // Whole kilobits, then megabits: exact in a double over the whole
    // 32-bit range (a 16.16 ratio would wrap from 32768 megabits).
    AppendFixedPoint(&number, double(bitsPerSecond >> 10) / 1024.0, 1);
    entry = 5;
  }
  PutText(0, text, capacity, number);
  return entry;
}

// ---------------------------------------------------------------------------
// The helper
// ---------------------------------------------------------------------------

LMSErr LMSStatHelper(uint32_t presentation, uint32_t stream, uint32_t flags, uint32_t, LMSStatHelperRef* outHelper) {
  if (outHelper == nullptr) return kErrParam;
  *outHelper = nullptr;
  auto* h = new (std::nothrow) LMSStatHelperRecord;
  if (h == nullptr) return kErrMemFull;
  h->presentation = presentation;
  h->stream = stream;
  h->flags = flags;
  LMSErr e = HostNewAtomContainer(&h->container);
  if (e == kErrNone && stream != 0) e = LMSStatFindOrAddStreamAtom(h->container, stream, &h->streamAtom);
  if (e != kErrNone) {
    LMSDisposeStatHelper(h);
    return e;
  }
  *outHelper = h;
  return kErrNone;
}

LMSErr LMSDisposeStatHelper(LMSStatHelperRef helper) {
  if (helper == nullptr) return kErrNone;
  if (helper->container != nullptr) HostDisposeAtomContainer(helper->container);
  delete helper;
  return kErrNone;
}

LMSErr LMSStatHelperUpdateWith(LMSStatHelperRef helper, LMSStatGetInfoProc getInfo) {
  if (helper == nullptr || getInfo == nullptr) return kErrParam;
  LMSStatHelperRecord& h = *helper;
  // The stream's atom is found again: whoever wrote the container last
  // may have moved or removed it.
  if (h.stream != 0) {
    if (LMSErr e = LMSStatFindOrAddStreamAtom(h.container, h.stream, &h.streamAtom)) return e;
  }
  h.request = {h.flags, h.container, h.streamAtom, h.requestValue};
  const LMSErr e = getInfo(h.presentation, h.stream, kStatInfoSelector, &h.request);
  ++h.generation;
  if (e == kErrUnimplementedSelector || e == kErrStreamUnsupported) return kErrNone;
  if (e != kErrNone) return e;
  h.requestValue = kStatLaterRequest;
  return kErrNone;
}

LMSErr LMSStatHelperUpdate(LMSStatHelperRef helper) { return LMSStatHelperUpdateWith(helper, LMSPresGetInfo); }

LMSErr LMSStatHelperReset(LMSStatHelperRef helper) {
  if (helper == nullptr) return kErrParam;
  helper->streamIndex = 0;
  helper->childPosition = 0;
  helper->currentStreamID = 0;
  return kErrNone;
}

bool LMSStatHelperNextItem(LMSStatHelperRef helper, LMSStatItem* item) {
  if (helper == nullptr || item == nullptr) return false;
  LMSStatHelperRecord& h = *helper;
  for (;;) {
    HostAtom parent = 0;
    if (h.streamIndex != 0) {
      if (h.streamIndex > kMaxAtomIndex) return false;
      parent = HostAtomFindChildByIndex(h.container, 0, kStatStreamAtom, uint16_t(h.streamIndex), &h.currentStreamID);
      if (parent == 0) return false;
    }
    const HostAtom child = ChildAt(&h, parent, h.childPosition + 1);
    if (child == 0) {
      // This level is done: on to the next 'strm' atom.
      ++h.streamIndex;
      h.childPosition = 0;
      continue;
    }
    ++h.childPosition;
    if (TypeOf(h.container, child) == kStatStreamAtom) continue;
    const uint32_t stream = h.streamIndex == 0 ? 0 : h.currentStreamID;
    return Describe(h.container, child, stream, item) == kErrNone;
  }
}

uint32_t LMSStatGetItemCount(LMSStatHelperRef helper) {
  if (helper == nullptr) return 0;
  HostAtomContainer c = helper->container;
  uint32_t count = CountStatistics(c, 0);
  const int32_t streams = HostAtomCountChildrenOfType(c, 0, kStatStreamAtom);
  for (int32_t i = 1; i <= streams && i <= int32_t(kMaxAtomIndex); ++i) {
    const HostAtom s = HostAtomFindChildByIndex(c, 0, kStatStreamAtom, uint16_t(i), nullptr);
    if (s != 0) count += CountStatistics(c, s);
  }
  return count;
}

HostAtomContainer LMSStatHelperContainer(LMSStatHelperRef helper) {
  return helper == nullptr ? nullptr : helper->container;
}

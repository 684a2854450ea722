// The foundation library's objects and their routines: reference counts,
// strings, numbers, booleans, dates, data, arrays and dictionaries, and the
// addresses of the exported constants.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "platform/host/host_internal.h"
#include "platform/plinth/plinth_internal.h"

namespace plinth {

// The tag is what AsObject checks before it accepts a pointer, so zeroing it withdraws the mark of
// a live object.
Object::~Object() { tag = 0; }

// Only a typed array owns references to its items. An untyped one holds plain pointers that it
// never retained, so it must not release them.
Array::~Array() {
  if (typed)
    for (const void* v : items) Release(v);
}

// Keys and values are owned independently: a dictionary may be typed in one and hold plain
// pointers in the other.
Dictionary::~Dictionary() {
  for (auto& [k, v] : entries) {
    if (typedKeys) Release(k);
    if (typedValues) Release(v);
  }
}

namespace {

constexpr size_t kIndexFrom = 16;  // entries below which a linear search is as quick

// The string a key is, when it can be indexed: an immutable string.
const String* IndexableString(const void* key) {
  const Object* o = AsObject(key);
  // The text of a mutable string can still change by an append, which would leave its old hash in
  // the index. Such keys stay out of the index and are found by the linear scan in Find.
  if (o == nullptr || o->kind != Kind::String || o->mutableObject) return nullptr;
  return static_cast<const String*>(o);
}

}  // namespace

// The caller holds indexLock. The index maps the hash of a key's text to the key's position in
// entries, so it goes stale as soon as a removal shifts positions.
void Dictionary::BuildIndexLocked() const {
  stringIndex.clear();
  unindexedKeys = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (const String* s = IndexableString(entries[i].first)) {
      stringIndex.emplace(std::hash<std::string>{}(s->utf8), i);
    } else {
      // Find needs this count to know whether a miss in the index settles the matter.
      ++unindexedKeys;
    }
  }
  indexValid = true;
}

// Call this after the new entry is at the back of entries, since it indexes the last position.
void Dictionary::Added() {
  std::lock_guard guard(indexLock);
  // With no valid index there is nothing to extend; the next Find that needs one builds it from
  // all the entries, this one included.
  if (!indexValid) return;
  const size_t i = entries.size() - 1;
  if (const String* s = IndexableString(entries[i].first)) {
    stringIndex.emplace(std::hash<std::string>{}(s->utf8), i);
  } else {
    ++unindexedKeys;
  }
}

// Answers the position in entries, or -1. A typed dictionary of 16 entries or more looks an
// immutable string up through the hash index, which is built on first use; any other search walks
// the entries in order.
PNIndex Dictionary::Find(const void* key) const {
  if (typedKeys && entries.size() >= kIndexFrom) {
    if (const String* wanted = IndexableString(key)) {
      // Lookups are const yet may build the index, so the lock keeps two of them from building it
      // at once. It covers the index only, not entries.
      std::lock_guard guard(indexLock);
      if (!indexValid) BuildIndexLocked();
      auto [from, to] = stringIndex.equal_range(std::hash<std::string>{}(wanted->utf8));
      // Different texts can share a hash, so each candidate is compared in full before its
      // position is accepted.
      for (auto it = from; it != to; ++it)
        if (Equal(entries[it->second].first, key)) return PNIndex(it->second);
      // A miss is final only if each key is in the index. Otherwise a mutable string key with the
      // same text may exist, and the scan below has to look for it.
      if (unindexedKeys == 0) return -1;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const void* k = entries[i].first;
    // Typed keys match by value, untyped keys by address alone.
    if (k == key || (typedKeys && Equal(k, key))) return PNIndex(i);
  }
  return -1;
}

// A non-null ref must point to readable memory, because its tag is read. Callers treat a null
// answer as "not one of our objects".
const Object* AsObject(PNTypeRef ref) {
  if (ref == nullptr) return nullptr;
  const Object* o = static_cast<const Object*>(ref);
  return o->tag == Object::kTag ? o : nullptr;
}

void Retain(const void* ref) {
  const Object* o = AsObject(ref);
  if (o == nullptr || o->immortal) return;
  // Relaxed order is enough to add a reference: the caller already holds one, so the object cannot
  // go away meanwhile.
  const_cast<Object*>(o)->refs.fetch_add(1, std::memory_order_relaxed);
}

void Release(const void* ref) {
  const Object* o = AsObject(ref);
  if (o == nullptr || o->immortal) return;
  // fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes what other threads wrote before their own releases visible to
  // the thread that deletes.
  if (const_cast<Object*>(o)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

namespace {

int Compare3(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareNumbers(const Number* a, const Number* b) {
  // Two integers are compared as integers because double cannot tell all of them apart:
  // 9007199254740992 and 9007199254740993 become the same double. As soon as one side is a float
  // both go through double, so integer 3 equals 3.0.
  if (!a->isFloat && !b->isFloat) return a->i < b->i ? -1 : (a->i > b->i ? 1 : 0);
  const double x = a->isFloat ? a->d : double(a->i);
  const double y = b->isFloat ? b->d : double(b->i);
  return Compare3(x, y);
}

}  // namespace

// Equality by value, recursive for containers. The same address is equal whatever it points to;
// otherwise both must be objects of the same kind, so the boolean true does not equal the number
// 1.
bool Equal(const void* a, const void* b) {
  if (a == b) return true;
  const Object* x = AsObject(a);
  const Object* y = AsObject(b);
  if (x == nullptr || y == nullptr || x->kind != y->kind) return false;
  switch (x->kind) {
    case Kind::String: return static_cast<const String*>(x)->utf8 == static_cast<const String*>(y)->utf8;
    case Kind::Number: return CompareNumbers(static_cast<const Number*>(x), static_cast<const Number*>(y)) == 0;
    case Kind::Boolean: return static_cast<const Boolean*>(x)->value == static_cast<const Boolean*>(y)->value;
    case Kind::Date: return static_cast<const Date*>(x)->at == static_cast<const Date*>(y)->at;
    case Kind::Data: return static_cast<const Data*>(x)->bytes == static_cast<const Data*>(y)->bytes;
    case Kind::URL: return static_cast<const URL*>(x)->text == static_cast<const URL*>(y)->text;
    case Kind::Array: {
      const auto& p = static_cast<const Array*>(x)->items;
      const auto& q = static_cast<const Array*>(y)->items;
      if (p.size() != q.size()) return false;
      for (size_t i = 0; i < p.size(); ++i)
        if (!Equal(p[i], q[i])) return false;
      return true;
    }
    case Kind::Dictionary: {
      const auto* d = static_cast<const Dictionary*>(x);
      const auto* e = static_cast<const Dictionary*>(y);
      if (d->entries.size() != e->entries.size()) return false;
      // Order does not matter: each key of one dictionary is looked up in the other, by the
      // other's own key rule.
      for (const auto& [k, v] : d->entries) {
        const PNIndex j = e->Find(k);
        if (j < 0 || !Equal(v, e->entries[size_t(j)].second)) return false;
      }
      return true;
    }
  }
  return false;
}

const Boolean* True() {
  static const Boolean* b = new Boolean(true);  // lives until exit
  return b;
}
const Boolean* False() {
  static const Boolean* b = new Boolean(false);  // lives until exit
  return b;
}

// Answers null when the object itself cannot be allocated, and the create routines hand that null
// on to their callers.
const String* NewString(std::string utf8, bool isMutable) { return new (std::nothrow) String(std::move(utf8), isMutable); }
const Date* NewDate(double at) { return new (std::nothrow) Date(at); }

}  // namespace plinth

namespace {

using namespace plinth;

// The exported constants. The allocator constant is the default allocator
// (null); the callbacks records are those every typed container uses; the
// property key is a constant string.
const void* RetainCallBack(PNAllocatorRef, const void* v) {
  Retain(v);
  return v;
}
void ReleaseCallBack(PNAllocatorRef, const void* v) { Release(v); }
bool EqualCallBack(const void* a, const void* b) { return Equal(a, b); }

// The records have the same contents but are three objects, so each exported name has an address
// of its own.
const PNContainerCallBacks kTypeCallBacks[3] = {
    {0, RetainCallBack, ReleaseCallBack, nullptr, EqualCallBack, nullptr},
    {0, RetainCallBack, ReleaseCallBack, nullptr, EqualCallBack, nullptr},
    {0, RetainCallBack, ReleaseCallBack, nullptr, EqualCallBack, nullptr},
};
const PNContainerCallBacks& kDictionaryKeyCallBacks = kTypeCallBacks[0];
const PNContainerCallBacks& kDictionaryValueCallBacks = kTypeCallBacks[1];
const PNContainerCallBacks& kArrayCallBacks = kTypeCallBacks[2];

// Decides whether a container is typed, that is, whether it retains, releases and compares by
// value. A caller's own copy of a record is recognised by its retain and equal functions. Null or
// other callbacks give an untyped container; since only this bool is passed on, their functions
// are not called.
bool IsTypeCallBacks(const PNContainerCallBacks* cb) {
  return cb != nullptr && (cb == &kDictionaryKeyCallBacks || cb == &kDictionaryValueCallBacks ||
                           cb == &kArrayCallBacks || (cb->retain == RetainCallBack && cb->equal == EqualCallBack));
}

// Decodes bytes of an encoding into UTF-8; false when the bytes are not
// valid in that encoding or the encoding is unknown.
bool DecodeToUtf8(const uint8_t* bytes, size_t n, PNStringEncoding encoding, std::string* out) {
  // When the answer is false, out may hold the part decoded so far, so callers must ignore it.
  out->clear();
  switch (encoding) {
    case kPNStringEncodingASCII:
      for (size_t i = 0; i < n; ++i) {
        if (bytes[i] >= 0x80) return false;
        out->push_back(char(bytes[i]));
      }
      return true;
    case kPNStringEncodingMacRoman:
    case kPNStringEncodingLatin1:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (c < 0x80) {
          out->push_back(char(c));
        } else {
          // The byte value is taken as the code point and written as two UTF-8 bytes: 0xE9 gives
          // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
          out->push_back(char(0xC0 | (c >> 6)));
          out->push_back(char(0x80 | (c & 0x3F)));
        }
      }
      return true;
    case kPNStringEncodingUTF8: {
      size_t i = 0;
      while (i < n) {
        const uint8_t c = bytes[i];
        // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 gives 0 and is refused, as is a sequence that would run
        // past the end.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
          if ((bytes[i + k] & 0xC0) != 0x80) return false;
          cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. It refuses overlong
        // forms: 0xC0 0x80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are
        // refused too.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out->append(reinterpret_cast<const char*>(bytes + i), len);
        i += len;
      }
      return true;
    }
    default:
      return false;
  }
}

// Code points of valid UTF-8 text.
std::vector<uint32_t> CodePoints(const std::string& s) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    // The text must already be valid, since any other first byte is taken to start four bytes. For
    // example 0xE2 0x82 0xAC starts as 2, becomes 0x82 and ends as 0x20AC.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

// Encodes UTF-8 text; false when a character has no form in the encoding.
bool EncodeFromUtf8(const std::string& s, PNStringEncoding encoding, std::string* out) {
  if (encoding == kPNStringEncodingUTF8) {
    *out = s;
    return true;
  }
  // The highest code point that fits the encoding's single byte; 0 marks an encoding this routine
  // does not know.
  const uint32_t limit = encoding == kPNStringEncodingASCII ? 0x7F
                         : (encoding == kPNStringEncodingLatin1 || encoding == kPNStringEncodingMacRoman) ? 0xFF
                                                                                                           : 0;
  if (limit == 0) return false;
  out->clear();
  for (uint32_t cp : CodePoints(s)) {
    // One character out of range fails the whole text; nothing is replaced or dropped. What is
    // already in out is then not to be used.
    if (cp > limit) return false;
    out->push_back(char(cp));
  }
  return true;
}

// Sets isFloat and just one of i and d; the other keeps the value the caller gave it.
template <class T>
bool ReadNumber(PNNumberType type, const void* value, bool* isFloat, int64_t* i, double* d) {
  T v;
  // Copied bytewise because the caller's pointer need not be aligned for T.
  std::memcpy(&v, value, sizeof v);
  if constexpr (std::is_floating_point_v<T>) {
    *isFloat = true;
    *d = double(v);
  } else {
    *isFloat = false;
    *i = int64_t(v);
  }
  (void)type;
  return true;
}

// Writes the number as type T: integers saturate, floats convert.
template <class T>
void StoreAs(const Number* n, void* out, bool* exact) {
  T v;
  if constexpr (std::is_floating_point_v<T>) {
    // A float target rounds when it has to: integer 16777217 becomes 16777216 as a 32-bit float,
    // and exact turns false.
    v = n->isFloat ? T(n->d) : T(n->i);
    *exact = n->isFloat ? (double(v) == n->d || std::isnan(n->d)) : int64_t(v) == n->i;
  } else {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (n->isFloat) {
      // Fractions are cut toward zero, so 3.7 is stored as 3 and is not exact. NaN is stored as 0,
      // also not exact.
      const double x = std::isnan(n->d) ? 0.0 : std::trunc(n->d);
      // The range is tested before the cast because casting an out-of-range double to an integer
      // is undefined. For int64_t, double(hi) rounds up to 2^63, so the test has to be >= and not
      // >.
      v = x <= double(lo) ? lo : x >= double(hi) ? hi : T(x);
      *exact = double(v) == n->d;
    } else {
      // 300 read as an 8-bit integer is stored as 127 with exact false.
      v = n->i < int64_t(lo) ? lo : n->i > int64_t(hi) ? hi : T(n->i);
      *exact = int64_t(v) == n->i;
    }
  }
  std::memcpy(out, &v, sizeof v);
}

// Interned constant strings (never freed).
struct ConstantStrings {
  // Guards the table, so two threads asking for the same text get the same string.
  std::mutex mutex;
  std::unordered_map<std::string, const String*> table;
};
ConstantStrings& Constants() {
  static auto* c = new ConstantStrings;  // lives until exit
  return *c;
}

// Equal texts give the same pointer for the life of the process. Null or invalid UTF-8 text gives
// null.
const String* ConstantString(const char* text) {
  std::string utf8;
  if (text == nullptr || !DecodeToUtf8(reinterpret_cast<const uint8_t*>(text), std::strlen(text), kPNStringEncodingUTF8, &utf8))
    return nullptr;
  ConstantStrings& c = Constants();
  std::lock_guard lock(c.mutex);
  auto it = c.table.find(utf8);
  if (it != c.table.end()) return it->second;
  auto* s = new (std::nothrow) String(utf8);
  if (s == nullptr) return nullptr;
  // Set before the string is published in the table: Retain and Release then leave it alone, and
  // an extra release by a client cannot free what the table points to.
  s->immortal = true;
  c.table.emplace(utf8, s);
  return s;
}

// The constant words: each is a pointer-size slot holding the constant's
// value (the callbacks constants are the records themselves).
struct ConstantWords {
  const void* allocatorDefault = nullptr;
  // The same interned object that HostPNMakeConstantString answers for this text.
  const void* modificationTime = ConstantString("kPNURLFileLastModificationTime");
  const void* booleanTrue = True();
  const void* booleanFalse = False();
};
// Clients are given the addresses of these slots, so the record must neither move nor be freed.
const ConstantWords& Words() {
  static const auto* w = new ConstantWords;  // lives until exit
  return *w;
}

void AddItem(Array* a, const void* v) {
  if (a->typed) Retain(v);
  a->items.push_back(v);
}

// The one way entries get in. With replace false an existing value is kept; with add false a
// missing key is not added. Replacing changes only the value: the key object first stored stays,
// and the new key is not retained.
void PutEntry(Dictionary* d, const void* key, const void* value, bool replace, bool add) {
  const PNIndex i = d->Find(key);
  if (i >= 0) {
    if (!replace) return;
    auto& e = d->entries[size_t(i)];
    if (d->typedValues) {
      // Retain comes first because the new value may be the old one; releasing first could delete
      // it when the dictionary holds the last reference.
      Retain(value);
      Release(e.second);
    }
    e.second = value;
    return;
  }
  if (!add) return;
  if (d->typedKeys) Retain(key);
  if (d->typedValues) Retain(value);
  d->entries.emplace_back(key, value);
  // Must follow emplace_back, as Added indexes the last entry.
  d->Added();
}

}  // namespace

namespace plinth {
// Used by the URL routines.
const String* MakeConstantString(const char* text) { return ConstantString(text); }
}  // namespace plinth

namespace lumaro {

// For most names the answer is the address of a slot, so the client reads through it once to get
// the value: the default allocator gives a non-null address whose content is null. The callbacks
// names answer the records themselves, and an unknown name gives null.
const void* HostPNGetConstantAddress(const char* name) {
  if (name == nullptr) return nullptr;
  const ConstantWords& w = Words();
  const std::string_view n(name);
  if (n == "kPNAllocatorDefault") return &w.allocatorDefault;
  if (n == "kPNTypeDictionaryKeyCallBacks") return &kDictionaryKeyCallBacks;
  if (n == "kPNTypeDictionaryValueCallBacks") return &kDictionaryValueCallBacks;
  if (n == "kPNTypeArrayCallBacks") return &kArrayCallBacks;
  if (n == "kPNURLFileLastModificationTime") return &w.modificationTime;
  if (n == "kPNBooleanTrue") return &w.booleanTrue;
  if (n == "kPNBooleanFalse") return &w.booleanFalse;
  return nullptr;
}

PNTypeRef HostPNRetain(PNTypeRef object) {
  Retain(object);
  return object;
}
void HostPNRelease(PNTypeRef object) { Release(object); }
PNIndex HostPNGetRetainCount(PNTypeRef object) {
  const Object* o = AsObject(object);
  if (o == nullptr) return 0;
  // An immortal object has no meaningful count and reports the largest value. For others the
  // number is a snapshot that another thread may change at once.
  return o->immortal ? std::numeric_limits<PNIndex>::max() : PNIndex(o->refs.load());
}
PNTypeID HostPNGetTypeID(PNTypeRef object) {
  const Object* o = AsObject(object);
  return o == nullptr ? 0 : TypeIdOf(o->kind);
}
// A null reference equals nothing here, not even another null, although Equal alone would accept
// two identical pointers.
bool HostPNEqual(PNTypeRef a, PNTypeRef b) { return a != nullptr && b != nullptr && Equal(a, b); }

// ---- strings ----
PNTypeID HostPNStringGetTypeID() { return TypeIdOf(Kind::String); }
PNStringRef HostPNMakeConstantString(const char* text) { return ConstantString(text); }

PNStringRef HostPNStringCreateWithBytes(PNAllocatorRef, const uint8_t* bytes, PNIndex length, PNStringEncoding encoding,
                                        bool) {
  // Null bytes are accepted with length 0 and give an empty string.
  if (length < 0 || (bytes == nullptr && length != 0)) return nullptr;
  std::string utf8;
  if (!DecodeToUtf8(bytes, size_t(length), encoding, &utf8)) return nullptr;
  return NewString(std::move(utf8));
}

PNStringRef HostPNStringCreateWithCString(PNAllocatorRef allocator, const char* text, PNStringEncoding encoding) {
  if (text == nullptr) return nullptr;
  return HostPNStringCreateWithBytes(allocator, reinterpret_cast<const uint8_t*>(text), PNIndex(std::strlen(text)),
                                     encoding, false);
}

// The PNIndex argument is ignored. The const_cast only undoes the const in NewString's return
// type; the object was not created const.
PNMutableStringRef HostPNStringCreateMutable(PNAllocatorRef, PNIndex) {
  return const_cast<String*>(NewString(std::string(), true));
}

void HostPNStringAppendCString(PNMutableStringRef string, const char* text, PNStringEncoding encoding) {
  String* s = AsMutable<String>(string, Kind::String);
  if (s == nullptr || text == nullptr) return;
  std::string utf8;
  // The text is decoded into a local first, so text that is invalid in its encoding leaves the
  // string unchanged.
  if (DecodeToUtf8(reinterpret_cast<const uint8_t*>(text), std::strlen(text), encoding, &utf8)) s->utf8 += utf8;
}

PNIndex HostPNStringGetLength(PNStringRef string) {
  const String* s = As<String>(string, Kind::String);
  if (s == nullptr) return 0;
  PNIndex n = 0;
  // The length is not the number of characters or bytes: U+1F600 counts as 2, though it is one
  // code point and four UTF-8 bytes.
  for (uint32_t cp : CodePoints(s->utf8)) n += cp > 0xFFFF ? 2 : 1;  // 16-bit units
  return n;
}

bool HostPNStringGetCString(PNStringRef string, char* buffer, PNIndex bufferSize, PNStringEncoding encoding) {
  const String* s = As<String>(string, Kind::String);
  if (s == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  std::string out;
  // The buffer needs room for the terminator as well: "abc" takes 4 bytes. Text that does not fit
  // is not truncated; the buffer is left as an empty string.
  if (!EncodeFromUtf8(s->utf8, encoding, &out) || out.size() + 1 > size_t(bufferSize)) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return true;
}

PNComparisonResult HostPNStringCompare(PNStringRef a, PNStringRef b, uintptr_t) {
  const String* x = As<String>(a, Kind::String);
  const String* y = As<String>(b, Kind::String);
  // A reference that is not a string counts as null: it sorts before every string and ties with
  // another such reference.
  if (x == nullptr || y == nullptr) return x == y ? 0 : (x == nullptr ? -1 : 1);
  // Compares UTF-8 bytes, which gives code point order; the options argument is ignored.
  const int c = x->utf8.compare(y->utf8);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- numbers and booleans ----
PNTypeID HostPNNumberGetTypeID() { return TypeIdOf(Kind::Number); }

PNNumberRef HostPNNumberCreate(PNAllocatorRef, PNNumberType type, const void* value) {
  if (value == nullptr) return nullptr;
  bool isFloat = false;
  int64_t i = 0;
  double d = 0;
  // The type decides how many bytes are read from value, so it must match what the caller's
  // pointer refers to. An unknown type reads nothing and gives null.
  switch (type) {
    case kPNNumberSInt8: ReadNumber<int8_t>(type, value, &isFloat, &i, &d); break;
    case kPNNumberSInt16: ReadNumber<int16_t>(type, value, &isFloat, &i, &d); break;
    case kPNNumberSInt32: ReadNumber<int32_t>(type, value, &isFloat, &i, &d); break;
    case kPNNumberSInt64: ReadNumber<int64_t>(type, value, &isFloat, &i, &d); break;
    case kPNNumberFloat32: ReadNumber<float>(type, value, &isFloat, &i, &d); break;
    case kPNNumberFloat64: ReadNumber<double>(type, value, &isFloat, &i, &d); break;
    default: return nullptr;
  }
  return new (std::nothrow) Number(isFloat, i, d, type);
}

// False has two meanings. For a reference that is not a number, a null outValue or an unknown type
// nothing is written; after an inexact conversion the rounded or saturated value is in outValue
// all the same.
bool HostPNNumberGetValue(PNNumberRef number, PNNumberType type, void* outValue) {
  const Number* n = As<Number>(number, Kind::Number);
  if (n == nullptr || outValue == nullptr) return false;
  bool exact = false;
  switch (type) {
    case kPNNumberSInt8: StoreAs<int8_t>(n, outValue, &exact); break;
    case kPNNumberSInt16: StoreAs<int16_t>(n, outValue, &exact); break;
    case kPNNumberSInt32: StoreAs<int32_t>(n, outValue, &exact); break;
    case kPNNumberSInt64: StoreAs<int64_t>(n, outValue, &exact); break;
    case kPNNumberFloat32: StoreAs<float>(n, outValue, &exact); break;
    case kPNNumberFloat64: StoreAs<double>(n, outValue, &exact); break;
    default: return false;
  }
  return exact;
}

PNComparisonResult HostPNNumberCompare(PNNumberRef a, PNNumberRef b, void*) {
  const Number* x = As<Number>(a, Kind::Number);
  const Number* y = As<Number>(b, Kind::Number);
  if (x == nullptr || y == nullptr) return x == y ? 0 : (x == nullptr ? -1 : 1);
  return CompareNumbers(x, y);
}

bool HostPNNumberIsFloatType(PNNumberRef number) {
  const Number* n = As<Number>(number, Kind::Number);
  return n != nullptr && n->isFloat;
}

PNTypeID HostPNBooleanGetTypeID() { return TypeIdOf(Kind::Boolean); }
bool HostPNBooleanGetValue(PNBooleanRef boolean) {
  const Boolean* b = As<Boolean>(boolean, Kind::Boolean);
  return b != nullptr && b->value;
}

// ---- data ----
PNTypeID HostPNDataGetTypeID() { return TypeIdOf(Kind::Data); }
PNDataRef HostPNDataCreate(PNAllocatorRef, const uint8_t* bytes, PNIndex length) {
  if (length < 0 || (bytes == nullptr && length != 0)) return nullptr;
  // Both the vector's copy and the new object can run out of memory; either way the caller gets
  // null and no exception leaves the routine.
  try {
    return new Data(std::vector<uint8_t>(bytes, bytes + length));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
PNIndex HostPNDataGetLength(PNDataRef data) {
  const Data* d = As<Data>(data, Kind::Data);
  return d == nullptr ? 0 : PNIndex(d->bytes.size());
}
// The bytes belong to the data object, so the pointer is good only while the caller keeps that
// object alive.
const uint8_t* HostPNDataGetBytePtr(PNDataRef data) {
  const Data* d = As<Data>(data, Kind::Data);
  return d == nullptr ? nullptr : d->bytes.data();
}

// ---- dates ----
PNTypeID HostPNDateGetTypeID() { return TypeIdOf(Kind::Date); }
PNAbsoluteTime HostPNAbsoluteTimeGetCurrent() { return WallClockAbsoluteTime(); }
// Infinities and NaN are refused, so comparing and subtracting dates works on finite times only.
PNDateRef HostPNDateCreate(PNAllocatorRef, PNAbsoluteTime at) { return std::isfinite(at) ? NewDate(at) : nullptr; }
PNAbsoluteTime HostPNDateGetAbsoluteTime(PNDateRef date) {
  const Date* d = As<Date>(date, Kind::Date);
  // A null or wrong reference reads as time 0.0, and the comparison and interval routines below
  // treat it as that time.
  return d == nullptr ? 0.0 : d->at;
}
PNComparisonResult HostPNDateCompare(PNDateRef a, PNDateRef b, void*) {
  return Compare3(HostPNDateGetAbsoluteTime(a), HostPNDateGetAbsoluteTime(b));
}
// Positive when date is the later one: times 10 and 4 give 6.
PNTimeInterval HostPNDateGetTimeIntervalSinceDate(PNDateRef date, PNDateRef other) {
  return HostPNDateGetAbsoluteTime(date) - HostPNDateGetAbsoluteTime(other);
}

// ---- arrays ----
PNTypeID HostPNArrayGetTypeID() { return TypeIdOf(Kind::Array); }
PNMutableArrayRef HostPNArrayCreateMutable(PNAllocatorRef, PNIndex, const PNContainerCallBacks* callBacks) {
  // The PNIndex argument is ignored; the array grows as items are added.
  return new (std::nothrow) Array(IsTypeCallBacks(callBacks), true);
}
PNIndex HostPNArrayGetCount(PNArrayRef array) {
  const Array* a = As<Array>(array, Kind::Array);
  return a == nullptr ? 0 : PNIndex(a->items.size());
}
const void* HostPNArrayGetValueAtIndex(PNArrayRef array, PNIndex index) {
  const Array* a = As<Array>(array, Kind::Array);
  if (a == nullptr || index < 0 || size_t(index) >= a->items.size()) return nullptr;
  // The item is not retained for the caller, who must retain it to keep it beyond the array's own
  // reference.
  return a->items[size_t(index)];
}
void HostPNArrayAppendValue(PNMutableArrayRef array, const void* value) {
  if (Array* a = AsMutable<Array>(array, Kind::Array)) AddItem(a, value);
}
void HostPNArraySetValueAtIndex(PNMutableArrayRef array, PNIndex index, const void* value) {
  Array* a = AsMutable<Array>(array, Kind::Array);
  // An index equal to the count is allowed and appends: with 3 items, index 3 adds a fourth and
  // index 4 is ignored.
  if (a == nullptr || index < 0 || size_t(index) > a->items.size()) return;
  if (size_t(index) == a->items.size()) return AddItem(a, value);
  if (a->typed) {
    // Retain first, in case the new value is the item already stored here.
    Retain(value);
    Release(a->items[size_t(index)]);
  }
  a->items[size_t(index)] = value;
}
void HostPNArrayRemoveValueAtIndex(PNMutableArrayRef array, PNIndex index) {
  Array* a = AsMutable<Array>(array, Kind::Array);
  if (a == nullptr || index < 0 || size_t(index) >= a->items.size()) return;
  // The pointer is saved before erase drops it, and released only after the array no longer lists
  // it, since the release may delete the item.
  const void* v = a->items[size_t(index)];
  a->items.erase(a->items.begin() + index);
  if (a->typed) Release(v);
}

// ---- dictionaries ----
PNTypeID HostPNDictionaryGetTypeID() { return TypeIdOf(Kind::Dictionary); }

PNDictionaryRef HostPNDictionaryCreate(PNAllocatorRef, const void** keys, const void** values, PNIndex count,
                                       const PNContainerCallBacks* keyCallBacks,
                                       const PNContainerCallBacks* valueCallBacks) {
  if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  auto* d = new (std::nothrow) Dictionary(IsTypeCallBacks(keyCallBacks), IsTypeCallBacks(valueCallBacks), false);
  if (d == nullptr) return nullptr;
  // With a repeated key the last value wins and the first key object is kept, so the dictionary
  // can end up with fewer than count entries.
  for (PNIndex i = 0; i < count; ++i) PutEntry(d, keys[i], values[i], true, true);
  return d;
}

PNMutableDictionaryRef HostPNDictionaryCreateMutable(PNAllocatorRef, PNIndex, const PNContainerCallBacks* keyCallBacks,
                                                     const PNContainerCallBacks* valueCallBacks) {
  return new (std::nothrow) Dictionary(IsTypeCallBacks(keyCallBacks), IsTypeCallBacks(valueCallBacks), true);
}

PNIndex HostPNDictionaryGetCount(PNDictionaryRef dictionary) {
  const Dictionary* d = As<Dictionary>(dictionary, Kind::Dictionary);
  return d == nullptr ? 0 : PNIndex(d->entries.size());
}

const void* HostPNDictionaryGetValue(PNDictionaryRef dictionary, const void* key) {
  const Dictionary* d = As<Dictionary>(dictionary, Kind::Dictionary);
  if (d == nullptr) return nullptr;
  const PNIndex i = d->Find(key);
  // The value is not retained for the caller. Null can mean a missing key or a stored null.
  return i < 0 ? nullptr : d->entries[size_t(i)].second;
}

void HostPNDictionarySetValue(PNMutableDictionaryRef dictionary, const void* key, const void* value) {
  if (Dictionary* d = AsMutable<Dictionary>(dictionary, Kind::Dictionary)) PutEntry(d, key, value, true, true);
}
void HostPNDictionaryAddValue(PNMutableDictionaryRef dictionary, const void* key, const void* value) {
  // Unlike HostPNDictionarySetValue, this leaves the value of an existing key as it is.
  if (Dictionary* d = AsMutable<Dictionary>(dictionary, Kind::Dictionary)) PutEntry(d, key, value, false, true);
}
void HostPNDictionaryRemoveValue(PNMutableDictionaryRef dictionary, const void* key) {
  Dictionary* d = AsMutable<Dictionary>(dictionary, Kind::Dictionary);
  if (d == nullptr) return;
  const PNIndex i = d->Find(key);
  if (i < 0) return;
  // A copy of the pair, because erase moves later entries down over this position.
  const auto e = d->entries[size_t(i)];
  d->entries.erase(d->entries.begin() + i);
  // Later entries have moved down by one, so positions held in the index no longer fit; this has
  // to come before the next Find.
  d->EntriesChanged();
  if (d->typedKeys) Release(e.first);
  if (d->typedValues) Release(e.second);
}
// Each array given must have room for as many elements as HostPNDictionaryGetCount answers; either
// may be null to skip it. keys[i] and values[i] belong together, and neither is retained for the
// caller.
void HostPNDictionaryGetKeysAndValues(PNDictionaryRef dictionary, const void** keys, const void** values) {
  const Dictionary* d = As<Dictionary>(dictionary, Kind::Dictionary);
  if (d == nullptr) return;
  for (size_t i = 0; i < d->entries.size(); ++i) {
    if (keys != nullptr) keys[i] = d->entries[i].first;
    if (values != nullptr) values[i] = d->entries[i].second;
  }
}

}  // namespace lumaro

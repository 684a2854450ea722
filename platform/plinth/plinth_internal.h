// The foundation library's object model inside the host library: every
// object starts with a common header (a tag word, its kind and an atomic
// reference count); containers hold either retained objects compared by
// value or plain pointers compared by address.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host/host_types.h"

#pragma GCC visibility push(hidden)

namespace plinth {

enum class Kind : uint8_t { String = 1, Number, Boolean, Date, Data, Array, Dictionary, URL };

// Type ids handed out by the ...GetTypeID routines.
constexpr PNTypeID TypeIdOf(Kind k) { return PNTypeID(k) + 0x100; }

struct Object {
  static constexpr uint32_t kTag = 0x504e4f62;  // "PNOb"
  explicit Object(Kind k, bool isMutable = false) : kind(k), mutableObject(isMutable) {}
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  uint32_t tag = kTag;
  Kind kind;
  bool mutableObject;
  bool immortal = false;  // constant strings, booleans: retain and release do nothing
  std::atomic<int32_t> refs{1};
};

struct String : Object {
  explicit String(std::string text, bool isMutable = false) : Object(Kind::String, isMutable), utf8(std::move(text)) {}
  std::string utf8;  // always valid UTF-8
};

struct Number : Object {
  Number(bool isFloat, int64_t i, double d, PNNumberType t) : Object(Kind::Number), isFloat(isFloat), i(i), d(d), type(t) {}
  bool isFloat;
  int64_t i;
  double d;
  PNNumberType type;
};

struct Boolean : Object {
  explicit Boolean(bool v) : Object(Kind::Boolean), value(v) { immortal = true; }
  bool value;
};

struct Date : Object {
  explicit Date(double at) : Object(Kind::Date), at(at) {}
  double at;
};

struct Data : Object {
  explicit Data(std::vector<uint8_t> b, bool isMutable = false) : Object(Kind::Data, isMutable), bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
};

struct Array : Object {
  Array(bool typed, bool isMutable) : Object(Kind::Array, isMutable), typed(typed) {}
  ~Array() override;
  bool typed;  // retains its values
  std::vector<const void*> items;
};

struct Dictionary : Object {
  Dictionary(bool typedKeys, bool typedValues, bool isMutable)
      : Object(Kind::Dictionary, isMutable), typedKeys(typedKeys), typedValues(typedValues) {}
  ~Dictionary() override;
  bool typedKeys;
  bool typedValues;
  std::vector<std::pair<const void*, const void*>> entries;  // in insertion order
  // Index of key, or -1. Large dictionaries with typed keys find
  // immutable string keys through a hash index, so lookups (and building
  // a dictionary entry by entry) stay fast at any size.
  PNIndex Find(const void* key) const;
  // Call after entries were added or removed other than through Added.
  void EntriesChanged() { indexValid = false; }
  // Call after appending one entry.
  void Added();

 private:
  void BuildIndexLocked() const;
  mutable std::mutex indexLock;
  mutable std::unordered_multimap<size_t, size_t> stringIndex;  // text hash -> entry position
  mutable size_t unindexedKeys = 0;                             // typed keys kept out of the index
  mutable bool indexValid = false;
};

struct URL : Object {
  URL() : Object(Kind::URL) {}
  std::string text;      // the URL as given (or made from a path)
  std::string filePath;  // file URLs: the path they were made from
  bool isFile = false;
  bool isDirectory = false;
};

// The object behind ref when it is a live object of kind k (or of any
// kind with Kind{} ), else null.
const Object* AsObject(PNTypeRef ref);
template <class T>
const T* As(PNTypeRef ref, Kind k) {
  const Object* o = AsObject(ref);
  return o != nullptr && o->kind == k ? static_cast<const T*>(o) : nullptr;
}
template <class T>
T* AsMutable(const void* ref, Kind k) {
  const Object* o = AsObject(ref);
  return o != nullptr && o->kind == k && o->mutableObject ? const_cast<T*>(static_cast<const T*>(o)) : nullptr;
}

void Retain(const void* ref);
void Release(const void* ref);
bool Equal(const void* a, const void* b);

// The two boolean constants.
const Boolean* True();
const Boolean* False();

// New objects (one reference for the caller).
const String* NewString(std::string utf8, bool isMutable = false);
const Date* NewDate(double at);

// Property lists.
const Object* ReadPropertyList(const uint8_t* bytes, size_t length, uintptr_t options, std::string* error);
bool WritePropertyList(const void* list, std::string* out);

// Limits of the property-list reader.
constexpr size_t kMaxPropertyListBytes = size_t(16) << 20;
constexpr int kMaxPropertyListDepth = 64;

}  // namespace plinth

#pragma GCC visibility pop

// The frame every component of the library shares: selector tables built
// at compile time from each routine's C++ signature, the dispatch and
// can-do rules, delegation to a 'gnrc' base instance, the Target routines,
// and the calling side (interface calls).
//
// A component writes its table as a list of {selector, entry} rows:
//
//   constexpr auto kFooRows = [] { return std::array{
//       SelectorRow{kComponentOpenSelect,  LMS_ROUTINE(Foo_Open, 0x3F0)},
//       SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Foo_Close, 0xF0)},
//       SelectorRow{kComponentCanDoSelect, CanDoEntry()},
//       SelectorRow{0x1502,                LMS_ROUTINE(Foo_RcvData, 0xFFF0)},
//   }; };
//   constexpr auto kFooTable = MakeSelectorTable<6>(kFooRows);
//   extern "C" ComponentResult Foo_ComponentDispatch(ComponentParameters* p, void* s) {
//     return ComponentDispatch(kFooTable.view(), ComponentKind::Derived, p, s);
//   }
//
// LMS_ROUTINE checks at compile time that the layout word written beside a
// routine matches the routine's signature.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/host_calls.h"

// Every instance record begins with these three fields.
struct ComponentRecordHeader {
  ComponentInstance self;
  ComponentInstance target;
  ComponentInstance delegate;
};

enum class EntryKind : uint8_t {
  NotHandled,      // marker 0: derived components delegate, bases answer not implemented
  NotImplemented,  // marker -1
  Accepted,        // marker -2: result 0
  Routine,         // a real routine
  CanDo,           // the shared CanDo routine, evaluated against the component's own table
};

struct SelectorEntry {
  EntryKind kind = EntryKind::NotHandled;
  ComponentFunction routine = nullptr;
  uint32_t layout = 0;  // parameter-layout word; 0 marks an entry that cannot be called
};

struct SelectorRow {
  int16_t selector;
  SelectorEntry entry;
};

struct SelectorRange {
  uint16_t count;
  uint16_t offset;  // index of the range's first entry in the entry array
};

// A read-only view of a generated table.
struct SelectorTable {
  const SelectorEntry* negative;  // index selector + negCount
  int16_t negCount;
  const SelectorRange* ranges;  // index selector >> 8
  uint16_t rangeCount;
  const SelectorEntry* entries;
};

// Lookup: one shift, one bounds test, one indexed load.
inline const SelectorEntry* SelectorLookup(const SelectorTable& t, int16_t s) {
  const int h = s >> 8;
  if (h < 0) {
    const int i = s + t.negCount;
    return i < 0 ? nullptr : &t.negative[i];
  }
  if (h >= t.rangeCount) return nullptr;
  const SelectorRange& r = t.ranges[h];
  const unsigned low = unsigned(s) & 0xFF;
  return low < r.count ? &t.entries[r.offset + low] : nullptr;
}

enum class ComponentKind : uint8_t { Base, Derived };

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------
namespace lmsframe {

template <class T>
inline uintptr_t ToSlot(T v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<uintptr_t>(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) <= sizeof(uintptr_t));
    uintptr_t s = 0;
    std::memcpy(&s, &v, sizeof v);
    return s;
  } else {
    static_assert(std::is_integral_v<T>, "component arguments are integers, pointers or floats");
    return static_cast<uintptr_t>(v);  // signed values sign-extend
  }
}

template <class T>
inline T FromSlot(uintptr_t s) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(s);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(static_cast<std::underlying_type_t<T>>(s));
  } else if constexpr (std::is_floating_point_v<T>) {
    T v;
    std::memcpy(&v, &s, sizeof v);
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return (s & 0xFF) != 0;
  } else {
    return static_cast<T>(s);  // narrowing keeps the low bytes
  }
}

template <class T>
constexpr uint32_t SizeCode() {
  if constexpr (std::is_void_v<T>) {
    return 0;
  } else if constexpr (sizeof(T) == 1) {
    return 1;
  } else if constexpr (sizeof(T) == 2) {
    return 2;
  } else {
    return 3;  // one whole slot
  }
}

template <class F>
struct RoutineTraits;
template <class R, class Rec, class... A>
struct RoutineTraits<R (*)(Rec*, A...)> {
  using Result = R;
  using Record = Rec;
  static constexpr size_t kArity = sizeof...(A);
  static constexpr uint32_t Layout() {
    uint32_t w = SizeCode<R>() << 4;
    uint32_t shift = 6;
    w |= 3u << shift;  // the instance record
    ((shift += 2, w |= SizeCode<A>() << shift), ...);
    return w;
  }
  template <auto F, size_t... I>
  static ComponentResult Invoke(void* storage, const uintptr_t* slots, std::index_sequence<I...>) {
    Rec* rec = static_cast<Rec*>(storage);
    if constexpr (std::is_void_v<R>) {
      F(rec, FromSlot<A>(slots[I])...);
      return 0;
    } else {
      return static_cast<ComponentResult>(F(rec, FromSlot<A>(slots[I])...));
    }
  }
};

// The typed adapter that the host runs with instance storage.
template <auto F>
ComponentResult Adapter(void* storage, ComponentParameters* params) {
  using T = RoutineTraits<decltype(F)>;
  if (params == nullptr || ComponentParamCount(params) < T::kArity) return kErrParam;
  return T::template Invoke<F>(storage, ComponentParamSlots(params),
                               std::make_index_sequence<T::kArity>{});
}

}  // namespace lmsframe

// The layout word of a routine as its signature gives it.
template <auto F>
constexpr uint32_t RoutineLayout() {
  return lmsframe::RoutineTraits<decltype(F)>::Layout();
}

template <auto F>
constexpr SelectorEntry RoutineEntry(uint32_t layout) {
  return SelectorEntry{EntryKind::Routine, &lmsframe::Adapter<F>, layout};
}

// A routine entry whose written layout word is checked against the
// routine's signature.
#define LMS_ROUTINE(fn, layout)                                                          \
  ([] {                                                                                  \
    static_assert(RoutineLayout<&fn>() == (layout), "layout word does not match " #fn); \
    return RoutineEntry<&fn>(layout);                                                    \
  }())

constexpr SelectorEntry NotHandledEntry() { return {EntryKind::NotHandled, nullptr, 0}; }
constexpr SelectorEntry NotImplementedEntry() { return {EntryKind::NotImplemented, nullptr, 0}; }
constexpr SelectorEntry AcceptedEntry() { return {EntryKind::Accepted, nullptr, 0xF0}; }
constexpr SelectorEntry CanDoEntry() { return {EntryKind::CanDo, nullptr, 0x2F0}; }

// ---------------------------------------------------------------------------
// Table generation
// ---------------------------------------------------------------------------
template <size_t NNeg, size_t H, size_t NEntries>
struct SelectorTableStorage {
  std::array<SelectorEntry, NNeg == 0 ? 1 : NNeg> negative{};
  std::array<SelectorRange, H == 0 ? 1 : H> ranges{};
  std::array<SelectorEntry, NEntries == 0 ? 1 : NEntries> entries{};
  constexpr SelectorTable view() const {
    return SelectorTable{negative.data(), int16_t(NNeg), ranges.data(), uint16_t(H), entries.data()};
  }
};

namespace lmsframe {

template <class Rows>
constexpr size_t RangeCountOf(const Rows& rows) {
  int h = -1;
  for (const auto& r : rows)
    if (r.selector >= 0 && (r.selector >> 8) > h) h = r.selector >> 8;
  return size_t(h + 1);
}

template <class Rows>
constexpr size_t RangeLength(const Rows& rows, int h) {
  int low = -1;
  for (const auto& r : rows)
    if (r.selector >= 0 && (r.selector >> 8) == h && (r.selector & 0xFF) > low) low = r.selector & 0xFF;
  return size_t(low + 1);
}

template <class Rows>
constexpr size_t EntryCountOf(const Rows& rows) {
  size_t n = 0;
  for (int h = 0; h < int(RangeCountOf(rows)); ++h) n += RangeLength(rows, h);
  return n;
}

template <class Rows>
constexpr bool RowsValid(const Rows& rows, int negCount) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].selector < 0 && rows[i].selector + negCount < 0) return false;  // outside the negative table
    for (size_t j = i + 1; j < rows.size(); ++j)
      if (rows[i].selector == rows[j].selector) return false;  // duplicate
  }
  return true;
}

}  // namespace lmsframe

// Builds the table of a component with a negative table of NNeg entries
// (the standard selectors -NNeg .. -1) from its rows. Rows not given are
// marker 0.
template <int NNeg, class RowsFn>
constexpr auto MakeSelectorTable(RowsFn rowsFn) {
  constexpr auto rows = RowsFn{}();
  static_assert(lmsframe::RowsValid(rows, NNeg), "duplicate selector or one outside the negative table");
  constexpr size_t H = lmsframe::RangeCountOf(rows);
  constexpr size_t N = lmsframe::EntryCountOf(rows);
  (void)rowsFn;
  SelectorTableStorage<NNeg, H, N> t{};
  size_t offset = 0;
  for (size_t h = 0; h < H; ++h) {
    t.ranges[h].count = uint16_t(lmsframe::RangeLength(rows, int(h)));
    t.ranges[h].offset = uint16_t(offset);
    offset += t.ranges[h].count;
  }
  for (const auto& r : rows) {
    if (r.selector < 0) {
      t.negative[size_t(r.selector + NNeg)] = r.entry;
    } else {
      const auto& range = t.ranges[size_t(r.selector >> 8)];
      t.entries[range.offset + size_t(r.selector & 0xFF)] = r.entry;
    }
  }
  return t;
}

// ---------------------------------------------------------------------------
// Dispatch, CanDo and the shared routines
// ---------------------------------------------------------------------------
// The body of every X_ComponentDispatch.
ComponentResult ComponentDispatch(const SelectorTable& table, ComponentKind kind,
                                  ComponentParameters* params, void* storage);

// CanDo against a table: 1 for a routine or marker -2; otherwise what the
// delegate answers (derived components with a delegate), else 0.
ComponentResult ComponentTableCanDo(const SelectorTable& table, ComponentKind kind,
                                    const ComponentRecordHeader* record, int16_t selector);

ComponentResult Target_StoreOnly(ComponentRecordHeader* record, ComponentInstance target);
ComponentResult Target_StoreAndForward(ComponentRecordHeader* record, ComponentInstance target);
ComponentResult Target_StoreAndForwardIfDelegate(ComponentRecordHeader* record, ComponentInstance target);
ComponentResult ReturnZero(ComponentRecordHeader* record);

// Open of a base component: allocate the cleared record (size bytes, which
// begin with a ComponentRecordHeader), store self, register it as the
// instance storage and make self the target.
ComponentResult OpenBaseRecord(ComponentInstance self, size_t size, void** outRecord);
// Open of a derived component: as above, then open the base (type, 'gnrc')
// as the delegate and make self the base's target. When the base cannot
// be opened the record stays registered and Close releases it.
ComponentResult OpenDerivedRecord(ComponentInstance self, FourCC type, size_t size, void** outRecord);
// Close: closes the delegate and frees the record (null record: 0). The
// component disposes its own state first.
ComponentResult CloseRecord(ComponentRecordHeader* record);

// ---------------------------------------------------------------------------
// Interface calls
// ---------------------------------------------------------------------------
template <class... A>
ComponentResult CallComponentSelector(ComponentInstance ci, int16_t what, A... args) {
  static_assert(kComponentSlotBytes * sizeof...(A) <= UINT8_MAX, "the parameter size is one byte");
  ComponentParamBlock<sizeof...(A)> block{};
  block.head.flags = 0;
  block.head.paramSize = uint8_t(kComponentSlotBytes * sizeof...(A));
  block.head.what = what;
  size_t i = 0;
  ((block.slots[i++] = lmsframe::ToSlot(args)), ...);
  (void)i;
  return HostCallComponent(ci, &block.head);
}

inline ComponentResult ComponentCanDo(ComponentInstance ci, int16_t selector) {
  return CallComponentSelector(ci, kComponentCanDoSelect, selector);
}
inline ComponentResult ComponentTarget(ComponentInstance ci, ComponentInstance target) {
  return CallComponentSelector(ci, kComponentTargetSelect, target);
}
inline ComponentResult ComponentVersion(ComponentInstance ci) {
  return CallComponentSelector(ci, kComponentVersionSelect);
}

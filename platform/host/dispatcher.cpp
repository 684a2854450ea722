// The dispatcher of the host library: one adapter per line of
// host_routines.def, found in constant time through tables built at
// compile time from the same lines. A selector is split into its group
// (high 16 bits), a page (the next 8 bits) and a slot (the low 8 bits):
// the group's entry names its run of pages, the page's entry its run of
// slots, and the slot holds the adapter. Each adapter unpacks the
// caller's typed frame into the routine's declared parameters and stores
// the result back. An unknown selector answers kErrHostNoSuchRoutine and
// is logged once.
#include <array>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <tuple>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

using RowAdapter = void (*)(void* frame);

struct DispatchRow {
  uint32_t selector;
  RowAdapter adapter;
};

// Runs Fn with the frame's arguments. Exceptions never cross the host
// boundary: an allocation failure answers -108, anything else -50.
template <class F, auto Fn>
void RunRow(void* frame) {
  using R = typename lmshost::FnTraits<F>::Result;
  auto* f = static_cast<lmshost::FrameOf<F>*>(frame);
  try {
    if constexpr (std::is_void_v<R>) {
      std::apply(Fn, f->args);
    } else {
      f->result = std::apply(Fn, f->args);
    }
  } catch (const std::bad_alloc&) {
    lumaro::HostSetMemoryError(kErrMemFull);
    if constexpr (!std::is_void_v<R>) f->result = lmshost::ErrorResult<R>(kErrMemFull);
  } catch (...) {
    if constexpr (!std::is_void_v<R>) f->result = lmshost::ErrorResult<R>(kErrParam);
  }
}

constexpr DispatchRow kRows[] = {
#define LMS_HOST_ROUTINE(sel, name, R, params, args) \
  DispatchRow{sel, &RunRow<HostFn_##name, &lumaro::name>},
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE
};

constexpr uint32_t GroupOf(uint32_t selector) { return selector >> 16; }
constexpr uint32_t PageOf(uint32_t selector) { return (selector >> 8) & 0xff; }
constexpr uint32_t SlotOf(uint32_t selector) { return selector & 0xff; }

// Pages of a group run from page 0 to its highest used page; slots of a
// page from slot 0 to its highest used slot.
constexpr uint32_t PagesOfGroup(uint32_t group) {
  uint32_t count = 0;
  for (const DispatchRow& r : kRows)
    if (GroupOf(r.selector) == group && PageOf(r.selector) + 1 > count) count = PageOf(r.selector) + 1;
  return count;
}

constexpr uint32_t SlotsOfPage(uint32_t group, uint32_t page) {
  uint32_t count = 0;
  for (const DispatchRow& r : kRows)
    if (GroupOf(r.selector) == group && PageOf(r.selector) == page && SlotOf(r.selector) + 1 > count)
      count = SlotOf(r.selector) + 1;
  return count;
}

constexpr uint32_t kGroupCount = [] {
  uint32_t count = 0;
  for (const DispatchRow& r : kRows)
    if (GroupOf(r.selector) + 1 > count) count = GroupOf(r.selector) + 1;
  return count;
}();

constexpr uint32_t kPageCount = [] {
  uint32_t count = 0;
  for (uint32_t g = 0; g < kGroupCount; ++g) count += PagesOfGroup(g);
  return count;
}();

constexpr uint32_t kSlotCount = [] {
  uint32_t count = 0;
  for (uint32_t g = 0; g < kGroupCount; ++g)
    for (uint32_t p = 0; p < PagesOfGroup(g); ++p) count += SlotsOfPage(g, p);
  return count;
}();

struct Run {
  uint16_t first = 0;  // index of the run's first entry
  uint16_t count = 0;
};

struct DispatchTables {
  std::array<Run, kGroupCount> groups{};  // group -> its pages
  std::array<Run, kPageCount> pages{};    // page -> its slots
  std::array<RowAdapter, kSlotCount> slots{};
  bool unique = true;  // no two rows share a selector
};

static_assert(kPageCount <= UINT16_MAX && kSlotCount <= UINT16_MAX, "dispatch tables outgrew their indexes");

constexpr DispatchTables kTables = [] {
  DispatchTables t;
  uint16_t nextPage = 0;
  uint16_t nextSlot = 0;
  for (uint32_t g = 0; g < kGroupCount; ++g) {
    t.groups[g] = Run{nextPage, uint16_t(PagesOfGroup(g))};
    for (uint32_t p = 0; p < t.groups[g].count; ++p) {
      t.pages[nextPage + p] = Run{nextSlot, uint16_t(SlotsOfPage(g, p))};
      nextSlot = uint16_t(nextSlot + t.pages[nextPage + p].count);
    }
    nextPage = uint16_t(nextPage + t.groups[g].count);
  }
  for (const DispatchRow& r : kRows) {
    const Run& group = t.groups[GroupOf(r.selector)];
    const Run& page = t.pages[group.first + PageOf(r.selector)];
    RowAdapter& slot = t.slots[page.first + SlotOf(r.selector)];
    if (slot != nullptr) t.unique = false;
    slot = r.adapter;
  }
  return t;
}();
static_assert(kTables.unique, "two host routines share a selector");

RowAdapter FindAdapter(uint32_t selector) {
  const uint32_t g = GroupOf(selector);
  if (g >= kGroupCount) return nullptr;
  const Run group = kTables.groups[g];
  const uint32_t p = PageOf(selector);
  if (p >= group.count) return nullptr;
  const Run page = kTables.pages[group.first + p];
  const uint32_t s = SlotOf(selector);
  if (s >= page.count) return nullptr;
  return kTables.slots[page.first + s];
}

std::mutex gUnknownMutex;
std::set<uint32_t>& UnknownSelectors() {
  static std::set<uint32_t> seen;
  return seen;
}

[[gnu::noinline]] void NoteUnknownSelector(uint32_t selector) {
  try {
    std::lock_guard<std::mutex> lock(gUnknownMutex);
    if (UnknownSelectors().insert(selector).second)
      std::fprintf(stderr, "Lumaro: no host routine for selector 0x%08x\n", selector);
  } catch (...) {
    // Logging is best effort.
  }
}

}  // namespace

LUMARO_EXPORT int32_t theLumaroDispatcher(uint32_t selector, void* frame) {
  const RowAdapter adapter = FindAdapter(selector);
  if (adapter == nullptr) [[unlikely]] {
    NoteUnknownSelector(selector);
    return kErrHostNoSuchRoutine;
  }
  if (frame == nullptr) [[unlikely]] return kErrParam;
  adapter(frame);
  return 0;
}

LUMARO_EXPORT ComponentResult _CallComponent(ComponentInstance ci, ComponentParameters* params) {
  try {
    return lumaro::HostCallComponent(ci, params);
  } catch (const std::bad_alloc&) {
    return kErrMemFull;
  } catch (...) {
    return kErrParam;
  }
}

// The library's selector tables hold typed adapters of the shape
// (storage, block), so running one is a plain call.
LUMARO_EXPORT ComponentResult _CallComponentFunctionWithStorage(void* storage, ComponentParameters* params,
                                                                ComponentFunction routine) {
  if (routine == nullptr) return kErrParam;
  try {
    return routine(storage, params);
  } catch (const std::bad_alloc&) {
    return kErrMemFull;
  } catch (...) {
    return kErrParam;
  }
}

LUMARO_EXPORT int32_t LumaroHost_UnknownSelectorCount() {
  std::lock_guard<std::mutex> lock(gUnknownMutex);
  return int32_t(UnknownSelectors().size());
}

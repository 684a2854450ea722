// The dispatcher of the host library: one table row per line of
// host_routines.def, sorted by selector at compile time and searched by
// binary search. Each row's adapter unpacks the caller's typed frame into
// the routine's declared parameters and stores the result back. An
// unknown selector answers kErrHostNoSuchRoutine and is logged once.
#include <algorithm>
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

constexpr auto kRows = [] {
  std::array rows{
#define LMS_HOST_ROUTINE(sel, name, R, params, args) \
  DispatchRow{sel, &RunRow<HostFn_##name, &lumaro::name>},
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE
  };
  std::sort(rows.begin(), rows.end(),
            [](const DispatchRow& a, const DispatchRow& b) { return a.selector < b.selector; });
  return rows;
}();

constexpr bool SelectorsUnique() {
  for (size_t i = 1; i < kRows.size(); ++i)
    if (kRows[i - 1].selector == kRows[i].selector) return false;
  return true;
}
static_assert(SelectorsUnique(), "two host routines share a selector");

const DispatchRow* FindRow(uint32_t selector) {
  auto it = std::lower_bound(kRows.begin(), kRows.end(), selector,
                             [](const DispatchRow& r, uint32_t s) { return r.selector < s; });
  return (it != kRows.end() && it->selector == selector) ? &*it : nullptr;
}

std::mutex gUnknownMutex;
std::set<uint32_t>& UnknownSelectors() {
  static std::set<uint32_t> seen;
  return seen;
}

void NoteUnknownSelector(uint32_t selector) {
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
  const DispatchRow* row = FindRow(selector);
  if (row == nullptr) {
    NoteUnknownSelector(selector);
    return kErrHostNoSuchRoutine;
  }
  if (frame == nullptr) return kErrParam;
  row->adapter(frame);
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

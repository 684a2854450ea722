// The 'lmsd' streaming API table: 214 numbered slots installed into the
// host so that other modules call the library's routines by number.
// Inside the library the same routines are called directly.

#include <array>
#include <type_traits>

#include "core/bandwidth_cache.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/logs.h"
#include "core/lmsd_table.h"
#include "core/media_params.h"
#include "core/memory.h"
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "core/pres_export.h"
#include "core/presenter.h"
#include "core/statistics.h"
#include "core/view_status.h"
#include "core/wait_policy.h"
#include "core/msgblock.h"
#include "core/payload_lookup.h"
#include "core/text_encoding.h"
#include "core/transport_settings.h"
#include "core/user_agent.h"

namespace {

// Slots whose routine is not built yet: "not implemented", whatever the
// arguments (the routine reads none of them).
LMSErr LMSRoutineNotBuilt() { return kErrStreamNotImplemented; }

// The routines not built yet, under their table names. A routine that
// gets built must lose its line here: until then its name is ambiguous
// and this file does not compile.

template <class F>
HostProcPtr Erase(F f) {
  static_assert(std::is_function_v<std::remove_pointer_t<F>>, "a table slot holds a routine");
  return reinterpret_cast<HostProcPtr>(f);
}

}  // namespace

// The tables stand outside the unnamed namespace, so that a name listed
// there and also declared by a header is ambiguous here. Being const, they
// stay private to this file all the same.
const std::array<LMSRoutineEntry, kLMSDSlotCount> kTable = {{
#define LMSD_SLOT(n, name, bytes) {Erase(name), 0, bytes},
#define LMSD_EMPTY(n) {nullptr, 0, 0},
#include "core/lmsd_slots.def"
#undef LMSD_SLOT
#undef LMSD_EMPTY
}};

constexpr std::array<const char*, kLMSDSlotCount> kNames = {{
#define LMSD_SLOT(n, name, bytes) #name,
#define LMSD_EMPTY(n) nullptr,
#include "core/lmsd_slots.def"
#undef LMSD_SLOT
#undef LMSD_EMPTY
}};

namespace {

// Slot numbers are the row order of the table definition.
constexpr bool SlotsInOrder() {
  int expected = 0;
  bool ok = true;
#define LMSD_SLOT(n, name, bytes) ok = ok && (n) == expected++;
#define LMSD_EMPTY(n) ok = ok && (n) == expected++;
#include "core/lmsd_slots.def"
#undef LMSD_SLOT
#undef LMSD_EMPTY
  return ok && expected == int(kLMSDSlotCount);
}
static_assert(SlotsInOrder(), "the table rows must be slots 0 .. 213 in order");

}  // namespace

const LMSRoutineEntry* LMSGetRoutineTable(uint32_t* count) {
  if (count) *count = kLMSDSlotCount;
  return kTable.data();
}

const char* LMSRoutineName(uint32_t slot) { return slot < kLMSDSlotCount ? kNames[slot] : nullptr; }

bool LMSRoutineIsBuilt(uint32_t slot) {
  return slot < kLMSDSlotCount && kTable[slot].routine != nullptr &&
         kTable[slot].routine != Erase(&LMSRoutineNotBuilt);
}

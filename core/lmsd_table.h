// The 'lmsd' streaming API table.
#pragma once

#include "platform/host/host_types.h"

constexpr uint32_t kLMSDSlotCount = 214;

// The table (214 entries, slot = selector) and its entry count.
const LMSRoutineEntry* LMSGetRoutineTable(uint32_t* count);
// The routine name of a slot (null for an empty slot).
const char* LMSRoutineName(uint32_t slot);
// True when the slot holds a built routine (not the "not implemented" stub).
bool LMSRoutineIsBuilt(uint32_t slot);

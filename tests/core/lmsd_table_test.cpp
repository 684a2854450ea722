// The 'lmsd' table: which slots hold built routines and what the others
// answer.
#include "core/lmsd_table.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(LmsdTable, OnlyTheUnbuiltRoutinesAnswerNotImplemented) {
  const std::set<uint32_t> empty = {0, 21, 66, 109, 131, 132, 185};
  // Every routine of the table is built.
  const std::set<uint32_t> unbuilt = {};
  uint32_t count = 0;
  const LMSRoutineEntry* table = LMSGetRoutineTable(&count);
  ASSERT_EQ(count, kLMSDSlotCount);
  const HostProcPtr stub = unbuilt.empty() ? nullptr : table[*unbuilt.begin()].routine;
  for (uint32_t slot = 0; slot < count; ++slot) {
    SCOPED_TRACE(slot);
    if (empty.count(slot)) {
      EXPECT_EQ(LMSRoutineName(slot), nullptr);
      EXPECT_FALSE(LMSRoutineIsBuilt(slot));
      EXPECT_EQ(table[slot].routine, nullptr);
      EXPECT_EQ(table[slot].argBytes, 0u);
      continue;
    }
    ASSERT_NE(LMSRoutineName(slot), nullptr);
    ASSERT_NE(table[slot].routine, nullptr);
    const bool built = !unbuilt.count(slot);
    EXPECT_EQ(LMSRoutineIsBuilt(slot), built) << LMSRoutineName(slot);
    EXPECT_EQ(table[slot].routine == stub, !built) << LMSRoutineName(slot);
    EXPECT_EQ(table[slot].reserved, 0u);
  }
  if (!unbuilt.empty()) {
    EXPECT_EQ(reinterpret_cast<LMSErr (*)()>(stub)(), kErrStreamNotImplemented);
  }
  EXPECT_EQ(LMSRoutineName(kLMSDSlotCount), nullptr);
  EXPECT_FALSE(LMSRoutineIsBuilt(kLMSDSlotCount));
}

}  // namespace

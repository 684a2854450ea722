// The 'lmsd' table: which slots hold built routines and what the others
// answer.
#include "core/lmsd_table.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(LmsdTable, OnlyTheUnbuiltRoutinesAnswerNotImplemented) {
  const std::set<uint32_t> empty = {0, 21, 66, 109, 131, 132, 185};
  // Packetizer and reassembler lookup, and the presentation export.
  const std::set<uint32_t> unbuilt = {137, 138, 139, 140, 146, 151, 152, 190};
  uint32_t count = 0;
  const LMSRoutineEntry* table = LMSGetRoutineTable(&count);
  ASSERT_EQ(count, kLMSDSlotCount);
  const HostProcPtr stub = table[190].routine;
  ASSERT_NE(stub, nullptr);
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
  EXPECT_EQ(reinterpret_cast<LMSErr (*)()>(table[137].routine)(), kErrStreamNotImplemented);
  EXPECT_EQ(LMSRoutineName(kLMSDSlotCount), nullptr);
  EXPECT_FALSE(LMSRoutineIsBuilt(kLMSDSlotCount));
}

}  // namespace

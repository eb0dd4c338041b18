// cpu_cache_table as assembled: which row, and which three routines, the
// dispatch rule picks for a given MIDR. The rule (first row with
// ((MIDR ^ match) & mask) == 0) is applied to the table's own words, and each
// slot instruction is decoded to the routine it reaches, so the test sees
// the rows' values, their order and their slots exactly as the image has them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "include/cpu_cache_table.h"
#include "include/types.hpp"

#include "tests/unit/boot/cache_routine_symbols.hpp"

namespace {

const u32 row_count = static_cast<u32>(cpu_cache_table_end - cpu_cache_table);
constexpr u32 return_to_caller = 0xe1a0f00e;  // mov pc, lr: cache_op_none

struct Routine {
  const char* name;
  void (*address)();
};

const Routine routines[] = {
    {"enable_v7", enable_v7},         {"enable_mmu_v6", enable_mmu_v6},
    {"enable_mmu_v4", enable_mmu_v4}, {"enable_mmu_fa526", enable_mmu_fa526},
    {"enable_mpu_v4", enable_mpu_v4}, {"enable_mpu_v3", enable_mpu_v3},
    {"disable_v7", disable_v7},       {"disable_mmu_v4", disable_mmu_v4},
    {"disable_mpu_v4", disable_mpu_v4}, {"disable_mpu_v3", disable_mpu_v3},
    {"clean_v7", clean_v7},           {"clean_v6", clean_v6},
    {"clean_v5tej", clean_v5tej},     {"clean_v4", clean_v4},
    {"clean_fa526", clean_fa526},     {"clean_mpu_v4", clean_mpu_v4},
    {"clean_v3", clean_v3},
};

// What a slot does: "none", a routine's name, or a note on what it is not.
std::string slot_action(const u32& slot_word) {
  const u32* slot = &slot_word;
  const u32 insn = *slot;
  if (insn == return_to_caller) return "none";
  if ((insn & 0xff000000) != 0xea000000) return "not a branch";
  const s32 offset = static_cast<s32>(insn << 8) >> 6;  // imm24 * 4, signed
  const uintptr_t target = reinterpret_cast<uintptr_t>(slot) + 8 + offset;
  for (const Routine& r : routines)
    if (reinterpret_cast<uintptr_t>(r.address) == target) return r.name;
  return "branch to an unknown place";
}

u32 selected_row(u32 midr) {  // 1-based, as the rows are numbered
  for (u32 row = 0; row < row_count; ++row) {
    const CpuCacheEntry& entry = cpu_cache_table[row];
    if (((midr ^ entry.match) & entry.mask) == 0) return row + 1;
  }
  return 0;
}

struct MidrCase {
  u32 midr;
  u32 row;
  const char* enable;
  const char* disable;
  const char* clean;
};

const MidrCase midr_cases[] = {
    // No specific row: implementer 0x12, architecture 4, bits 15-12 = 8.
    {0x12048000, 19, "none", "none", "none"},
    // One MIDR per row.
    {0x41560610, 1, "none", "none", "none"},
    {0x41007100, 2, "none", "none", "none"},
    {0x41807203, 3, "enable_mmu_v4", "disable_mmu_v4", "none"},
    {0x41807401, 4, "enable_mpu_v3", "disable_mpu_v3", "clean_v3"},
    {0x41059461, 5, "enable_mpu_v4", "disable_mpu_v4", "clean_mpu_v4"},
    {0x41069265, 6, "enable_mmu_v4", "disable_mmu_v4", "clean_v5tej"},
    {0x41007700, 7, "none", "none", "none"},
    {0x4401a105, 8, "enable_mmu_v4", "disable_mmu_v4", "clean_v4"},
    {0x6901b119, 9, "enable_mmu_v4", "disable_mmu_v4", "clean_v4"},
    {0x56056930, 10, "enable_mmu_v4", "disable_mmu_v4", "clean_v4"},
    {0x56158123, 11, "enable_mmu_v4", "disable_mmu_v4", "clean_v5tej"},
    {0x56251000, 12, "enable_mmu_v4", "disable_mmu_v4", "clean_v5tej"},
    {0x66015261, 13, "enable_mmu_fa526", "disable_mmu_v4", "clean_fa526"},
    {0x41129200, 14, "enable_mmu_v4", "disable_mmu_v4", "clean_v4"},
    {0x69052100, 15, "enable_mmu_v4", "disable_mmu_v4", "clean_v4"},
    {0x4106a262, 16, "enable_mmu_v4", "disable_mmu_v4", "clean_v5tej"},
    {0x4117b363, 17, "enable_mmu_v6", "disable_mmu_v4", "clean_v6"},
    {0x412fc0f1, 18, "enable_v7", "disable_v7", "clean_v7"},
    // Row 7 shadows later rows: bits 15-12 = 7 with architecture 0xf (would
    // be row 18), architecture 5 of implementer 0x56 (row 12), ARMv4T (14).
    {0x410f7070, 7, "none", "none", "none"},
    {0x56057000, 7, "none", "none", "none"},
    {0x41127000, 7, "none", "none", "none"},
    // Neighbours that must miss the narrow rows.
    {0x4401a125, 19, "none", "none", "none"},  // part 0xa12: not row 8
    {0x41017200, 7, "none", "none", "none"},   // bit 23 clear: not row 3
    {0x66015260, 19, "none", "none", "none"},  // revision bit 0 clear: not row 13
    {0x41049260, 19, "none", "none", "none"},  // part 0x926, architecture 4: not row 6
    // Cores QEMU models, as the system tests boot them.
    {0x4107b362, 17, "enable_mmu_v6", "disable_mmu_v4", "clean_v6"},    // arm1136 r0
    {0x410fb767, 18, "enable_v7", "disable_v7", "clean_v7"},            // arm1176
    {0x410fc075, 18, "enable_v7", "disable_v7", "clean_v7"},            // cortex-a7
    {0x410fc090, 18, "enable_v7", "disable_v7", "clean_v7"},            // cortex-a9
    {0x69054117, 15, "enable_mmu_v4", "disable_mmu_v4", "clean_v4"},    // pxa270
    {0x54029252, 14, "enable_mmu_v4", "disable_mmu_v4", "clean_v4"},    // ti925t
};

class CpuCacheDispatch : public ::testing::TestWithParam<MidrCase> {};

TEST_P(CpuCacheDispatch, PicksRowAndRoutines) {
  const MidrCase& c = GetParam();
  const u32 row = selected_row(c.midr);
  ASSERT_EQ(row, c.row) << std::hex << "MIDR " << c.midr;
  const CpuCacheEntry& entry = cpu_cache_table[row - 1];
  EXPECT_EQ(slot_action(entry.enable_op), c.enable);
  EXPECT_EQ(slot_action(entry.disable_op), c.disable);
  EXPECT_EQ(slot_action(entry.clean_op), c.clean);
}

INSTANTIATE_TEST_SUITE_P(Midrs, CpuCacheDispatch, ::testing::ValuesIn(midr_cases),
                         [](const auto& info) {
                           char name[24];
                           std::snprintf(name, sizeof name, "midr_%08x_row%u",
                                         info.param.midr, info.param.row);
                           return std::string(name);
                         });

// The scan has no end test: the last row must catch everything, and a row
// whose match has bits outside its mask could never be taken.
TEST(CpuCacheTable, LastRowMatchesEveryMidrAndNoMatchLeavesItsMask) {
  ASSERT_GT(row_count, 0u);
  EXPECT_EQ(cpu_cache_table[row_count - 1].mask, 0u);
  for (u32 row = 0; row < row_count; ++row) {
    const CpuCacheEntry& entry = cpu_cache_table[row];
    EXPECT_EQ(entry.match & ~entry.mask, 0u) << "row " << row + 1;
  }
}

}  // namespace

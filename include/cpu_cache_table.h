/*
 * The processor table's row (cpu_cache_table in boot/cache_routines.S),
 * laid out once for its assembly and for the C++ that reads it. A row: the
 * MIDR value and mask that select it, then three slots of one instruction
 * each, a branch to the core's switch-on, switch-off and clean routine, or
 * a return for a step the core does not need. The dispatch runs the slot at
 * the column's offset in the first row with ((MIDR ^ match) & mask) == 0.
 */
#ifndef TAVIK_CPU_CACHE_TABLE_H
#define TAVIK_CPU_CACHE_TABLE_H

#define CPU_CACHE_ROW_MATCH	0
#define CPU_CACHE_ROW_MASK	4
#define CPU_CACHE_ROW_ENABLE	8
#define CPU_CACHE_ROW_DISABLE	12
#define CPU_CACHE_ROW_CLEAN	16
#define CPU_CACHE_ROW_SIZE	20

#if !defined(__ASSEMBLER__)
#include "include/types.hpp"

struct CpuCacheEntry {
  u32 match;
  u32 mask;
  u32 enable_op;  // instructions, not addresses: a branch or mov pc, lr
  u32 disable_op;
  u32 clean_op;
};
static_assert(offsetof(CpuCacheEntry, match) == CPU_CACHE_ROW_MATCH);
static_assert(offsetof(CpuCacheEntry, mask) == CPU_CACHE_ROW_MASK);
static_assert(offsetof(CpuCacheEntry, enable_op) == CPU_CACHE_ROW_ENABLE);
static_assert(offsetof(CpuCacheEntry, disable_op) == CPU_CACHE_ROW_DISABLE);
static_assert(offsetof(CpuCacheEntry, clean_op) == CPU_CACHE_ROW_CLEAN);
static_assert(sizeof(CpuCacheEntry) == CPU_CACHE_ROW_SIZE);

// The rows, and one past the last: the table's length is theirs.
extern "C" const CpuCacheEntry cpu_cache_table[];
extern "C" const CpuCacheEntry cpu_cache_table_end[];
#endif

#endif

// The boot heap: a bump region from which the XZ decoder takes its records.
//
// Its bounds and counters live in the zero data and are reached through
// global_offset_table, so the heap works wherever the image runs once the
// boot entry has fixed up the slots. No block headers, no free list: the heap
// counts live blocks and rewinds to heap_start when the count drops to 0.
#pragma once
#include "include/types.hpp"

// A 4-byte-aligned block of at least size bytes, or null when size is
// negative or the block would reach heap_end. A refused request still
// advances the cursor, so every later request fails until the heap rewinds.
void* heap_alloc(s32 size);

// Gives one block back; the address is not looked at. When no block is left
// live the next allocation starts at heap_start again.
void heap_release(void* block);

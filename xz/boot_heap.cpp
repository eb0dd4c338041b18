#include "include/boot_heap.hpp"

#include "include/global_offset_table.hpp"

void* heap_alloc(s32 size) {
  if (size < 0) return nullptr;
  GlobalOffsetTable& got = global_offset_table;
  u8* end = *got.heap_end;
  u8* cursor = *got.heap_cursor;
  uintptr_t raw = reinterpret_cast<uintptr_t>(cursor ? cursor : *got.heap_start);
  uintptr_t p = (raw + 3) & ~uintptr_t{3};
  uintptr_t next = p + static_cast<u32>(size);
  // The cursor moves before the bound test: once a request is refused, every
  // later one is refused too until all live blocks are back.
  *got.heap_cursor = reinterpret_cast<u8*>(next);
  // A block whose end would wrap past the top of the address space is refused
  // as well, bounded heap or not.
  bool wrapped = p < raw || next < p;
  if (wrapped || (end != nullptr && next >= reinterpret_cast<uintptr_t>(end))) return nullptr;
  *got.heap_live += 1;
  return reinterpret_cast<void*>(p);
}

void heap_release(void*) {
  GlobalOffsetTable& got = global_offset_table;
  *got.heap_live -= 1;
  if (*got.heap_live == 0) *got.heap_cursor = *got.heap_start;
}

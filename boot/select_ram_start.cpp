// RAM-start selection: checks the boot core's first choice of RAM start
// against the memory nodes of the device tree.
//
// Runs before anything in the image has been fixed up, from wherever the boot
// loader put the image: it and what it calls (libfdt, the string routines)
// reach code and constant strings relative to the program counter only.
//
// Choices left to us, besides those of the tree reading (boot/boot_tree.cpp):
// a tree that cannot be read, or whose cell counts are 0 or above 2, gives
// default_start; so does a lowest region start above 0xffe00000, which has no
// 2 MiB boundary below 4 GiB.
#include "boot/select_ram_start.hpp"

#include "support/stack_guard.hpp"

namespace {

constexpr u32 no_region = 0xffffffff;
constexpr u32 ram_start_granule_mask = 0x1fffff;  // 2 MiB
constexpr u32 highest_roundable_start = 0xffe00000;

}  // namespace

extern "C" u32 select_ram_start(u32 default_start, const void* tree) {
  bind_fdt_stack_guard();  // before the first libfdt call
  if (tree == nullptr || !tree_is_readable(tree)) return default_start;
  MemoryRanges ranges(tree);
  if (!ranges.usable()) return default_start;

  u32 lowest = no_region;
  for (MemoryRange range; ranges.next(range);) {
    if (range.start <= default_start && u64{default_start} < u64{range.start} + range.size) return default_start;
    if (range.start < lowest) lowest = range.start;
  }

  if (lowest == no_region || lowest > highest_roundable_start) return default_start;
  return ((lowest - 1) | ram_start_granule_mask) + 1;
}

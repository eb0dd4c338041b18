// RAM-start selection: checks the boot core's first choice of RAM start
// against the memory nodes of the device tree.
//
// Runs before anything in the image has been fixed up, from wherever the boot
// loader put the image: it and what it calls (libfdt, the string routines)
// reach code and constant strings relative to the program counter only.
//
// Choices the tree format leaves to us:
//  - "#address-cells" or "#size-cells" of 0 gives no readable entry, so such
//    a tree is not used (default_start), like counts above 2;
//  - a lowest region start above 0xffe00000 has no 2 MiB boundary below
//    4 GiB: default_start;
//  - "device_type" is compared within its property length, so a value without
//    its NUL is simply not "memory";
//  - a tree whose header libfdt refuses (blocks that do not fit inside its
//    totalsize, an unknown version) is not used: libfdt's readers trust the
//    header's block offsets and would read outside the tree;
//  - a tree whose tags do not all move forward (see tags_move_forward) is not
//    used: libfdt would never finish reading it.
#include "boot/select_ram_start.hpp"

#include <libfdt.h>
#include <string.h>

#include "support/stack_guard.hpp"

namespace {

constexpr u8 fdt_magic_bytes[4] = {0xd0, 0x0d, 0xfe, 0xed};
constexpr u32 max_cell_count = 2;
constexpr u32 no_region = 0xffffffff;
constexpr u32 ram_start_granule_mask = 0x1fffff;  // 2 MiB
constexpr u32 highest_roundable_start = 0xffe00000;
constexpr u32 cell_bytes = 4;
// Compared with its NUL: "memory" and nothing longer.
constexpr char memory_device_type[] = "memory";

// Big-endian cell; the tree may sit at any address, so byte loads only.
inline u32 cell_at(const u8* value, u32 index) {
  const u8* p = value + index * cell_bytes;
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

bool has_fdt_magic(const void* tree) {
  const auto* bytes = static_cast<const u8*>(tree);
  return bytes[0] == fdt_magic_bytes[0] && bytes[1] == fdt_magic_bytes[1] && bytes[2] == fdt_magic_bytes[2] &&
         bytes[3] == fdt_magic_bytes[3];
}

bool is_memory_node(const void* tree, int node) {
  int length = 0;
  const void* type = fdt_getprop(tree, node, "device_type", &length);
  return type != nullptr && length >= static_cast<int>(sizeof memory_device_type) &&
         memcmp(type, memory_device_type, sizeof memory_device_type) == 0;
}

// libfdt steps from tag to tag by the lengths stored in the tree. A property
// whose length is -9 to -12 makes a step land on its own start, and every walk
// of libfdt's that reaches it then spins for ever: the boot would hang on a
// damaged tree instead of falling back to the first choice. One pass over the
// tags with libfdt's own step finds such a tree; every other damage ends
// libfdt's walks by itself (a step out of the block reads as the end).
bool tags_move_forward(const void* tree) {
  int offset = 0;
  for (;;) {
    int next = 0;
    if (fdt_next_tag(tree, offset, &next) == FDT_END) return true;
    if (next <= offset) return false;
    offset = next;
  }
}

// "tavik,usable-memory" when present (whatever its length), else "reg".
const u8* memory_regions(const void* tree, int node, int* length) {
  const void* value = fdt_getprop(tree, node, "tavik,usable-memory", length);
  if (value == nullptr) value = fdt_getprop(tree, node, "reg", length);
  return static_cast<const u8*>(value);
}

}  // namespace

u32 root_cell_count(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < static_cast<int>(cell_bytes)) return 1;
  return cell_at(static_cast<const u8*>(value), 0);
}

extern "C" u32 select_ram_start(u32 default_start, const void* tree) {
  bind_fdt_stack_guard();  // before the first libfdt call
  if (tree == nullptr || !has_fdt_magic(tree) || fdt_check_header(tree) != 0 || !tags_move_forward(tree))
    return default_start;

  const u32 address_cells = root_cell_count(tree, "#address-cells");
  const u32 size_cells = root_cell_count(tree, "#size-cells");
  // Counts of 0 wrap round and fail the test as well as counts above 2.
  if (address_cells - 1 >= max_cell_count || size_cells - 1 >= max_cell_count) return default_start;
  const u32 entry_cells = address_cells + size_cells;

  u32 lowest = no_region;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;
    int length = 0;
    const u8* regions = memory_regions(tree, node, &length);
    if (regions == nullptr) continue;
    // Whole entries only: a short tail is ignored. Signed on purpose: libfdt
    // can hand out a damaged property with a negative length, which holds no
    // entry at all.
    const int cells = length >> 2;
    for (int first = 0; first + static_cast<int>(entry_cells) <= cells; first += static_cast<int>(entry_cells)) {
      const u8* entry = regions + static_cast<u32>(first) * cell_bytes;
      const u64 size = size_cells == 1 ? cell_at(entry, address_cells)
                                       : (u64{cell_at(entry, address_cells)} << 32) | cell_at(entry, address_cells + 1);
      if (size == 0) continue;
      if (address_cells == 2 && cell_at(entry, 0) != 0) continue;  // at or above 4 GiB
      const u32 start = cell_at(entry, address_cells - 1);
      if (start <= default_start && u64{default_start} < u64{start} + size) return default_start;
      if (start < lowest) lowest = start;
    }
  }

  if (lowest == no_region || lowest > highest_roundable_start) return default_start;
  return ((lowest - 1) | ram_start_granule_mask) + 1;
}

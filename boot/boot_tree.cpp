// The boot core's readings of a legacy boot loader's device tree (see
// boot/boot_tree.hpp).
//
// Runs before anything in the image has been fixed up, from wherever the boot
// loader put the image: it and what it calls (libfdt, the string routines)
// reach code and constant strings relative to the program counter only. The
// callers bind libfdt's stack guard first.
//
// Choices the tree format leaves to us:
//  - "#address-cells" or "#size-cells" of 0 gives no readable entry, so such
//    a tree describes no memory, like counts above 2;
//  - "device_type" is compared within its property length, so a value without
//    its NUL is simply not "memory";
//  - a tree whose header libfdt refuses (blocks that do not fit inside its
//    totalsize, an unknown version) is not read: libfdt's readers trust the
//    header's block offsets and would read outside the tree;
//  - a tree whose tags do not all move forward (see tags_move_forward) is not
//    read: libfdt would never finish reading it.
#include "boot/boot_tree.hpp"

#include <libfdt.h>
#include <string.h>

namespace {

constexpr u8 fdt_magic_bytes[4] = {0xd0, 0x0d, 0xfe, 0xed};
constexpr u32 max_cell_count = 2;
constexpr u32 cell_bytes = 4;
// Compared with its NUL: "memory" and nothing longer.
constexpr char memory_device_type[] = "memory";

bool is_memory_node(const void* tree, int node) {
  int length = 0;
  const void* type = fdt_getprop(tree, node, "device_type", &length);
  return type != nullptr && length >= static_cast<int>(sizeof memory_device_type) &&
         memcmp(type, memory_device_type, sizeof memory_device_type) == 0;
}

// libfdt steps from tag to tag by the lengths stored in the tree. A property
// whose length is -9 to -12 makes a step land on its own start, and every walk
// of libfdt's that reaches it then spins for ever: the boot would hang on a
// damaged tree instead of going on without it. One pass over the tags with
// libfdt's own step finds such a tree; every other damage ends libfdt's walks
// by itself (a step out of the block reads as the end).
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

bool has_fdt_magic(const void* tree) {
  const auto* bytes = static_cast<const u8*>(tree);
  return bytes[0] == fdt_magic_bytes[0] && bytes[1] == fdt_magic_bytes[1] && bytes[2] == fdt_magic_bytes[2] &&
         bytes[3] == fdt_magic_bytes[3];
}

bool tree_is_readable(const void* tree) {
  return has_fdt_magic(tree) && fdt_check_header(tree) == 0 && tags_move_forward(tree);
}

u32 root_cell_count(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < static_cast<int>(cell_bytes)) return 1;
  return fdt_cell_at(static_cast<const u8*>(value), 0);
}

MemoryRanges::MemoryRanges(const void* tree)
    : tree_(tree),
      address_cells_(root_cell_count(tree, "#address-cells")),
      size_cells_(root_cell_count(tree, "#size-cells")),
      // Counts of 0 wrap round and fail the test as well as counts above 2.
      usable_(address_cells_ - 1 < max_cell_count && size_cells_ - 1 < max_cell_count) {}

// The next memory node that has a value to read, from the root on.
bool MemoryRanges::next_node() {
  for (node_ = fdt_next_node(tree_, node_, nullptr); node_ >= 0; node_ = fdt_next_node(tree_, node_, nullptr)) {
    if (!is_memory_node(tree_, node_)) continue;
    int length = 0;
    entries_ = memory_regions(tree_, node_, &length);
    if (entries_ == nullptr) continue;
    // Whole entries only: a short tail is ignored. Signed on purpose: libfdt
    // can hand out a damaged property with a negative length, which holds no
    // entry at all.
    cells_ = length >> 2;
    cell_ = 0;
    return true;
  }
  return false;
}

bool MemoryRanges::next(MemoryRange& range) {
  if (!usable_ || done_) return false;
  const int entry_cells = static_cast<int>(address_cells_ + size_cells_);
  for (;;) {
    while (entries_ == nullptr || cell_ + entry_cells > cells_) {
      if (!next_node()) {
        // Over for good: libfdt would start again from the root at a
        // negative offset.
        done_ = true;
        return false;
      }
    }
    const u8* entry = entries_ + static_cast<u32>(cell_) * cell_bytes;
    cell_ += entry_cells;
    const u64 size = size_cells_ == 1 ? fdt_cell_at(entry, address_cells_)
                                      : (u64{fdt_cell_at(entry, address_cells_)} << 32) |
                                            fdt_cell_at(entry, address_cells_ + 1);
    if (size == 0) continue;
    if (address_cells_ == 2 && fdt_cell_at(entry, 0) != 0) continue;  // at or above 4 GiB
    range = {fdt_cell_at(entry, address_cells_ - 1), size};
    return true;
  }
}

// What the boot core reads from the device tree that a legacy boot loader
// passes, before anything in the image has been fixed up: whether the tree
// can be read at all, the root's cell counts and the memory ranges of its
// memory nodes. The RAM-start selection and the self-copy's placement share
// these readings, so that both see the same RAM.
#pragma once
#include "include/types.hpp"

// Begins with the magic bytes d0 0d fe ed.
bool has_fdt_magic(const void* tree);

// A tree that libfdt may walk: magic, a header libfdt accepts (blocks inside
// the total size, a known version) and tags that all move forward (a walk of
// libfdt's could otherwise spin for ever on a damaged tree).
bool tree_is_readable(const void* tree);

// First cell of the root's property `name` when the root is found and the
// value holds at least one cell; 1 otherwise.
u32 root_cell_count(const void* tree, const char* name);

// One usable range of a memory node: below 4 GiB, size not 0.
struct MemoryRange {
  u32 start;
  u64 size;  // 64 bits: a range may reach 4 GiB or beyond
};

// The memory ranges of a readable tree, node by node in document order, each
// node's "tavik,usable-memory" when present (whatever its length), else its
// "reg". Only whole entries count; entries of size 0 and entries at or above
// 4 GiB are passed over.
class MemoryRanges {
 public:
  explicit MemoryRanges(const void* tree);
  // Root cell counts of 1 or 2: anything else gives no readable entry.
  bool usable() const { return usable_; }
  // The next range into `range`; false once there is none.
  bool next(MemoryRange& range);

 private:
  bool next_node();

  const void* tree_;
  u32 address_cells_;
  u32 size_cells_;
  bool usable_;
  bool done_ = false;
  int node_ = -1;
  const u8* entries_ = nullptr;
  int cells_ = 0;  // cells in the current node's value
  int cell_ = 0;   // first cell of the next entry
};

// Big-endian cell `index` of a value; the tree may sit at any address, so
// byte loads only.
inline u32 fdt_cell_at(const u8* value, u32 index) {
  const u8* p = value + index * 4;
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

// Fuzz target: the RAM-start selection on arbitrary device trees, with the
// host's libfdt. The input is the tree; it is placed so that its last byte
// lies right before an inaccessible page, which turns any read past the tree
// into a crash even inside libfdt (which is not instrumented). A tree is the
// totalsize bytes its header claims, so a header claiming more than the input
// holds is cut down to the input's length.
//
// Besides staying inside the tree, every answer must be the first choice or
// a 2 MiB boundary. The self-copy's readings of the same tree (the input with
// the magic put first) must stay inside it too: the kept tree starts at the
// tree, an initrd ends at or after its start, and the RAM test ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/place_self_copy.hpp"
#include "boot/select_ram_start.hpp"
#include "tests/unit/support/guarded_buffer.hpp"

namespace {

constexpr size_t max_tree = 1 << 16;
constexpr size_t fdt_alignment = 8;
constexpr size_t totalsize_offset = 4;
constexpr size_t header_size = 40;
constexpr uint32_t granule_mask = 0x1fffff;
constexpr uint32_t first_choices[] = {0, 0x08000000, 0x40000000, 0x48000000, 0x80000000, 0xf8000000};
constexpr uint8_t fdt_magic[4] = {0xd0, 0x0d, 0xfe, 0xed};

// max_tree bytes whose end is the guard page.
uint8_t* guarded_area() {
  static GuardedRegion area(max_tree);
  return area.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size &= ~(fdt_alignment - 1);  // libfdt wants the tree 8-byte aligned
  if (size > max_tree || size < header_size) return 0;
  uint8_t* tree = guarded_area() + max_tree - size;
  if (size != 0) std::memcpy(tree, data, size);
  {
    const uint8_t* t = tree + totalsize_offset;
    const uint32_t claimed = uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
    if (claimed > size) {
      const uint32_t s = static_cast<uint32_t>(size);
      const uint8_t cut[4] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
      std::memcpy(tree + totalsize_offset, cut, sizeof cut);
    }
  }
  for (uint32_t first : first_choices) {
    const uint32_t chosen = select_ram_start(first, tree);
    if (chosen != first && (chosen & granule_mask) != 0) abort();
  }
  // The placement reads only a tree with the magic here: anything else at r2
  // it walks as an ATAG list, which may run past the input.
  std::memcpy(tree, fdt_magic, sizeof fdt_magic);
  const KeptRanges kept = read_kept_ranges(tree);
  const uint64_t at = reinterpret_cast<uintptr_t>(tree);
  // On the host the tree lies above 4 GiB, where the kept end is clamped.
  if (kept.boot_data.start != at) abort();
  if (kept.initrd.end < kept.initrd.start || kept.initrd.end > uint64_t{1} << 32) abort();
  for (uint32_t first : first_choices) boot_data_ram_holds(tree, first, uint64_t{first} + 0x1000000);
  return 0;
}

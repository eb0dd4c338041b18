// The self-copy's placement (boot/place_self_copy.hpp): the boot data that
// the copy keeps clear of, the RAM that must hold it, and the boot entry's
// call.
//
// Runs from overlap_check, on the boot stack, before anything in the image
// has been fixed up, and again in the copy: like the RAM-start selection it
// reaches code and constant strings relative to the program counter only.
//
// Choices the boot data leaves to us:
//  - a tree with the magic keeps its whole total size from the copy even when
//    libfdt cannot read it; its initrd and RAM are read only from a readable
//    tree;
//  - an ATAG list is one that begins with ATAG_CORE and reaches its end
//    record (ATAG_NONE, or any record shorter than its own header) within
//    16 KiB; anything else at r2 keeps nothing and describes no RAM;
//  - an initrd start or end that is neither one nor two cells, an end below
//    the start, or a start at or above 4 GiB names no initrd.
#include "boot/place_self_copy.hpp"

#include <libfdt.h>

#include "boot/boot_tree.hpp"
#include "support/string_routines.hpp"
#include "include/halt.hpp"
#include "support/stack_guard.hpp"

namespace {

constexpr u32 fdt_totalsize_offset = 4;
// A loader names the initrd in /chosen under its own vendor prefix,
// "VENDOR,initrd-start" and "VENDOR,initrd-end" (QEMU's loader and U-Boot
// write theirs; one cell or two, whatever the root's cell counts say).
constexpr char initrd_start_suffix[] = ",initrd-start";
constexpr char initrd_end_suffix[] = ",initrd-end";

constexpr u32 atag_none = 0;
constexpr u32 atag_core = 0x54410001;
constexpr u32 atag_mem = 0x54410002;
constexpr u32 atag_initrd2 = 0x54420005;
constexpr u32 atag_header_words = 2;
constexpr u32 atag_list_limit = 0x4000;

constexpr char copy_wraps_text[] = "Kernel size out of range: no room above the kernel to move the image to";
constexpr char no_ram_text[] = "Not enough RAM above the kernel to move the image to";

// Byte loads: the boot data may sit at any address.
u32 load_le32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }

// [start, start + size) with the end clamped to 4 GiB.
AddressRange span(u64 start, u64 size) {
  const u64 end = start + size;
  return {start, end < self_copy::address_space_end ? end : self_copy::address_space_end};
}

// Calls visit(tag, record, words) for each record of an ATAG list before its
// end record; gives the list's length with the end record's header, or 0
// when `list` is no ATAG list (see the choices above).
template <typename Visit>
u32 walk_atags(const u8* list, Visit visit) {
  if (load_le32(list + 4) != atag_core) return 0;
  // 64 bits: no record's size takes the walk round to an earlier offset.
  for (u64 offset = 0; offset + atag_header_words * 4 <= atag_list_limit; offset += u64{load_le32(list + offset)} * 4) {
    const u32 words = load_le32(list + offset);
    const u32 tag = load_le32(list + offset + 4);
    if (tag == atag_none || words < atag_header_words) return static_cast<u32>(offset) + atag_header_words * 4;
    visit(tag, list + offset, words);
  }
  return 0;
}

// One cell or two (high first); false for any other length.
bool read_address(const void* value, int length, u64& address) {
  const auto* cells = static_cast<const u8*>(value);
  if (value == nullptr || (length != 4 && length != 8)) return false;
  address = length == 4 ? fdt_cell_at(cells, 0) : (u64{fdt_cell_at(cells, 0)} << 32) | fdt_cell_at(cells, 1);
  return true;
}

bool ends_with(const char* name, const char* suffix) {
  const size_t name_length = strlen(name);
  const size_t suffix_length = strlen(suffix);
  return name_length > suffix_length && memcmp(name + name_length - suffix_length, suffix, suffix_length) == 0;
}

// Should a tree carry the initrd under more than one prefix, the copy keeps
// clear of all of them: the lowest start and the highest end that read.
AddressRange tree_initrd(const void* tree) {
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return {};
  u64 start = self_copy::address_space_end;
  u64 end = 0;
  bool any_start = false;
  bool any_end = false;
  int property;
  fdt_for_each_property_offset(property, tree, chosen) {
    const char* name = nullptr;
    int length = 0;
    const void* value = fdt_getprop_by_offset(tree, property, &name, &length);
    u64 address = 0;
    if (name == nullptr || !read_address(value, length, address)) continue;
    if (ends_with(name, initrd_start_suffix)) {
      any_start = true;
      start = address < start ? address : start;
    } else if (ends_with(name, initrd_end_suffix)) {
      any_end = true;
      end = address > end ? address : end;
    }
  }
  if (!any_start || !any_end || end < start || start >= self_copy::address_space_end) return {};
  return span(start, end - start);
}

// visit(range) for each RAM range the boot data describes; false when it
// describes RAM in no form that is read here.
template <typename Visit>
bool for_each_ram_range(const void* boot_data, Visit visit) {
  if (has_fdt_magic(boot_data)) {
    if (!tree_is_readable(boot_data)) return false;
    MemoryRanges ranges(boot_data);
    for (MemoryRange range; ranges.next(range);) visit(span(range.start, range.size));
    return true;
  }
  return walk_atags(static_cast<const u8*>(boot_data), [&](u32 tag, const u8* record, u32 words) {
           if (tag == atag_mem && words >= 4) visit(span(load_le32(record + 12), load_le32(record + 8)));
         }) != 0;
}

}  // namespace

KeptRanges read_kept_ranges(const void* boot_data) {
  KeptRanges kept{};
  if (boot_data == nullptr) return kept;
  const auto* bytes = static_cast<const u8*>(boot_data);
  const u64 at = reinterpret_cast<uintptr_t>(boot_data);
  if (has_fdt_magic(boot_data)) {
    kept.boot_data = span(at, fdt_cell_at(bytes, fdt_totalsize_offset / 4));
    if (tree_is_readable(boot_data)) kept.initrd = tree_initrd(boot_data);
    return kept;
  }
  const u32 length = walk_atags(bytes, [&](u32 tag, const u8* record, u32 words) {
    if (tag == atag_initrd2 && words >= 4) kept.initrd = span(load_le32(record + 8), load_le32(record + 12));
  });
  if (length == 0) return {};
  kept.boot_data = span(at, length);
  return kept;
}

// Ranges that meet end to end count as one: each pass takes the cursor to
// the end of the range that holds it, until it reaches `end` or no range
// holds it. Every pass moves the cursor forward, so the passes end.
RamAnswer boot_data_ram_holds(const void* boot_data, u64 start, u64 end) {
  if (boot_data == nullptr) return RamAnswer::unknown;
  u64 cursor = start;
  while (cursor < end) {
    bool any = false;
    bool moved = false;
    const bool read = for_each_ram_range(boot_data, [&](AddressRange range) {
      any = true;
      if (range.start <= cursor && cursor < range.end) {
        cursor = range.end;
        moved = true;
      }
    });
    if (!read || !any) return RamAnswer::unknown;
    if (!moved) return RamAnswer::not_held;
  }
  return RamAnswer::holds;
}

extern "C" u32 place_self_copy(u32 kernel, u32 unpacked_size, const void* boot_data, u32 source, u32 resume,
                               u32 stack_top) {
  bind_fdt_stack_guard();  // before the first libfdt call, in the copy too
  const SelfCopyRequest request{kernel, unpacked_size, source, resume, stack_top};
  const SelfCopyPlan plan = plan_self_copy(
      request, [&] { return read_kept_ranges(boot_data); },
      [&](u64 start, u64 end) { return boot_data_ram_holds(boot_data, start, end); });
  switch (plan.verdict) {
    case CopyVerdict::stay: return 0;
    case CopyVerdict::copy: return plan.destination;
    case CopyVerdict::wraps: halt_with_message(copy_wraps_text);
    case CopyVerdict::no_room: halt_with_message(no_ram_text);
  }
  return 0;
}

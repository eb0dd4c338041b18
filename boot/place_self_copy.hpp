// Where the boot entry's self-copy goes: above the unpacked kernel as before,
// but never over what the boot loader handed over with the image (the device
// tree or ATAG list at r2, the initrd it names), never round the end of the
// address space and, where the boot data describes the RAM, never past it.
#pragma once
#include "include/boot_layout.h"
#include "include/types.hpp"

// [start, end) in 64 bits: an end may be 4 GiB.
struct AddressRange {
  u64 start;
  u64 end;
};

// What the self-copy must leave alone: the tree (its whole total size) or
// the ATAG list (up to its end record), and the initrd the one or the other
// names. Empty ranges (start == end) keep nothing.
struct KeptRanges {
  AddressRange boot_data;
  AddressRange initrd;
};

// The running image as the boot entry sees it at overlap_check.
struct SelfCopyRequest {
  u32 kernel;         // kernel address, caches_deferred clear
  u32 unpacked_size;  // from unpacked_size_word
  u32 source;         // first byte the copy takes: overlap_check, 32-byte aligned down
  u32 resume;         // after_relocation: a kernel ending at or below it leaves the image alone
  u32 stack_top;      // the image's boot stack top; the heap lies above it
};

enum class CopyVerdict {
  stay,     // nothing overlaps: no copy
  copy,     // copy to `destination`
  wraps,    // the kernel's end or the copy would pass 4 GiB
  no_room,  // the RAM the boot data describes does not hold the copy
};

struct SelfCopyPlan {
  CopyVerdict verdict;
  u32 destination;  // for CopyVerdict::copy
};

enum class RamAnswer { unknown, holds, not_held };

namespace self_copy {
inline constexpr u64 address_space_end = u64{1} << 32;
inline constexpr u32 margin = 0x900;
inline constexpr u64 alignment = 0x100;
inline constexpr u32 heap_and_table = TAVIK_BOOT_HEAP_SIZE + SECTION_TABLE_SIZE;
inline constexpr u32 heap_size = TAVIK_BOOT_HEAP_SIZE;

inline bool overlaps(AddressRange a, AddressRange b) { return a.start < b.end && b.start < a.end; }
}  // namespace self_copy

// The placement, the boot entry's overlap test included. `read_kept()` gives
// the KeptRanges, `ram_holds(start, end)` answers for [start, end) from the
// boot data's RAM (unknown when it describes none); both are asked only once
// a copy is due, so a boot without one never reads the boot data.
// Everything in 64 bits, so no sum wraps unseen.
//   - kernel at or above the stack top + heap + section table, or kernel end
//     at or below `resume`: stay (the boot data is not looked at);
//   - destination = (kernel end + 0x900) rounded down to 256 bytes; when the
//     copy there, up to its heap end, overlaps a kept range, it goes to the
//     highest kept end rounded up to 256 bytes instead;
//   - the copy's heap end past 4 GiB (so too a kernel end past it): wraps;
//     not held by known RAM: no_room.
template <typename ReadKept, typename RamHolds>
SelfCopyPlan plan_self_copy(const SelfCopyRequest& request, ReadKept read_kept, RamHolds ram_holds) {
  using namespace self_copy;
  if (u64{request.kernel} >= u64{request.stack_top} + heap_and_table) return {CopyVerdict::stay, 0};
  // A kernel end past 4 GiB puts the copy there too: the test below sees it.
  const u64 kernel_end = u64{request.kernel} + request.unpacked_size;
  if (kernel_end <= request.resume) return {CopyVerdict::stay, 0};

  // The copy takes the image from `source` up to its heap's end.
  const u64 footprint = u64{request.stack_top} + heap_size - request.source;
  u64 destination = (kernel_end + margin) & ~(alignment - 1);
  const KeptRanges kept = read_kept();
  if (overlaps({destination, destination + footprint}, kept.boot_data) ||
      overlaps({destination, destination + footprint}, kept.initrd)) {
    const u64 highest = kept.boot_data.end > kept.initrd.end ? kept.boot_data.end : kept.initrd.end;
    destination = (highest + alignment - 1) & ~(alignment - 1);
  }
  if (destination + footprint > address_space_end) return {CopyVerdict::wraps, 0};
  if (ram_holds(destination, destination + footprint) == RamAnswer::not_held) return {CopyVerdict::no_room, 0};
  return {CopyVerdict::copy, static_cast<u32>(destination)};
}

// What the boot data at r2 keeps from the copy: a device tree (by its magic)
// or an ATAG list (by its ATAG_CORE record); anything else keeps nothing.
KeptRanges read_kept_ranges(const void* boot_data);

// Whether the RAM that the boot data describes (the tree's memory nodes, read
// as the RAM-start selection reads them, or the list's ATAG_MEM records)
// holds [start, end), ranges that meet end to end counting as one.
RamAnswer boot_data_ram_holds(const void* boot_data, u64 start, u64 end);

// The boot entry's call at overlap_check: the destination of the self-copy,
// or 0 when the image stays. Halts with a message when the copy would wrap
// or finds no RAM. AAPCS, six arguments (the last two on the stack).
extern "C" u32 place_self_copy(u32 kernel, u32 unpacked_size, const void* boot_data, u32 source, u32 resume,
                               u32 stack_top);

// The runtime regions' virtual addresses, written into the final memory map
// by the exit callback, when nothing may be allocated any more: the copies
// go to a buffer the caller set aside (the first map's).
#include "uefi/handoff/runtime_map.hpp"

#include "support/string_routines.hpp"
#include "uefi/memory/memory_map.hpp"
#include "uefi/options/option_flags.hpp"

namespace stub {
namespace {

constexpr u64 runtime_granule = 0x10000;         // 64 KiB
constexpr u64 runtime_large_granule = 0x200000;  // 2 MiB
constexpr u32 descriptor_virtual_start = offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart);

u64 round_up(u64 value, u64 granule) { return (value + granule - 1) & ~(granule - 1); }

bool is_runtime(const EFI_MEMORY_DESCRIPTOR& descriptor) {
  return (descriptor.Attribute & EFI_MEMORY_RUNTIME) != 0;
}

void store_virtual_start(u8* slot, u64 virtual_start) {
  memcpy(slot + descriptor_virtual_start, &virtual_start, sizeof(virtual_start));
}

}  // namespace

UINTN runtime_copy_bytes(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size, UINTN stride) {
  if (virtual_map_disabled) return 0;
  UINTN bytes = 0;
  for_each_descriptor(memory_map, map_size, stride, [&](u8*, const EFI_MEMORY_DESCRIPTOR& d) {
    if (is_runtime(d)) bytes += stride;
    return true;
  });
  return bytes;
}

void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size,
                                      UINTN descriptor_size, EFI_MEMORY_DESCRIPTOR* runtime_copies,
                                      u32* count) {
  u8* next_copy = reinterpret_cast<u8*>(runtime_copies);
  *count = 0;
  u64 base = runtime_va_start;
  for_each_descriptor(memory_map, map_size, descriptor_size,
                      [&](u8* slot, const EFI_MEMORY_DESCRIPTOR& d) {
    if (!is_runtime(d)) return true;
    u64 virtual_start = d.PhysicalStart;
    if (virtual_map_disabled) {
      store_virtual_start(slot, virtual_start);
      return true;
    }
    if (!runtime_identity_map) {
      // Each region keeps its offset within 64 KiB, so that the kernel can
      // map it with 64 KiB pages; a 2 MiB-aligned region of 2 MiB or more
      // keeps 2 MiB alignment for section mappings.
      const u64 offset = d.PhysicalStart % runtime_granule;
      const u64 length = d.NumberOfPages * EFI_PAGE_SIZE + offset;
      const bool large = d.PhysicalStart % runtime_large_granule == 0 &&
                         length >= runtime_large_granule;
      base = round_up(base, large ? runtime_large_granule : runtime_granule);
      virtual_start = base + offset;
      base += length;
    }
    store_virtual_start(slot, virtual_start);
    memcpy(next_copy, slot, descriptor_size);
    next_copy += descriptor_size;
    ++*count;
    return true;
  });
}

void withdraw_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size,
                                        UINTN descriptor_size) {
  for_each_descriptor(memory_map, map_size, descriptor_size,
                      [](u8* slot, const EFI_MEMORY_DESCRIPTOR& d) {
    if (is_runtime(d)) store_virtual_start(slot, 0);
    return true;
  });
}

}  // namespace stub

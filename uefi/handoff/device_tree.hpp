// The device tree that the kernel receives, and the way out of the boot
// services with it.
//
// The tree is a packed copy (of the given tree, or an empty one) in 2 MiB of
// its own below 4 GiB, without memory reservations, with /chosen carrying the
// command line, the initial RAM disk, the system table and the final memory
// map. The memory-map properties are written as placeholders of their final
// lengths and rewritten in place by the exit callback, which runs after the
// final map fetch, when nothing may be allocated any more.
//
// The first memory map's buffer outlives its map: it receives copies of the
// final map's runtime descriptors, with their virtual addresses, and becomes
// the map handed to SetVirtualAddressMap.
#pragma once
#include "uefi/firmware/efi_tables.hpp"
#include "uefi/memory/memory_map.hpp"

namespace stub {

inline constexpr u32 handoff_tree_bytes = 0x200000;  // 2 MiB
inline constexpr u32 handoff_tree_limit = 0xffffffff;

// What the exit callback works with, built on the hand-off's stack.
struct ExitContext {
  EFI_MEMORY_DESCRIPTOR* runtime_copies;  // the first map's buffer
  u32* runtime_copy_count;                // descriptors in runtime_copies
  void* handoff_tree;
  // Bytes that runtime_copies holds: the copies never go beyond it.
  UINTN runtime_copies_capacity;
};
static_assert(offsetof(ExitContext, runtime_copies) == 0);
static_assert(offsetof(ExitContext, runtime_copy_count) == sizeof(void*));
static_assert(offsetof(ExitContext, handoff_tree) == 2 * sizeof(void*));
static_assert(sizeof(ExitContext) == 4 * sizeof(void*));

// Builds the tree and leaves the boot services. `tree` receives the new
// tree's address as soon as its pages are claimed; every later failure has
// given those pages back already. `command_line` may be null, `given_tree`
// too; `given_size` 0 means the given tree's size is not known. On success
// the boot services are gone and the runtime virtual map is set (unless the
// virtual map is disabled; a refused map leaves VirtualStart 0 everywhere).
[[nodiscard]] EFI_STATUS build_tree_and_leave_boot_services(EFI_HANDLE image_handle, u32* tree,
                                                            u64 initrd_address, u64 initrd_size,
                                                            const char* command_line,
                                                            const void* given_tree,
                                                            u32 given_size);

// The exit callback (context: an ExitContext): the runtime descriptors get
// their virtual addresses and copies, and /chosen the final map.
[[nodiscard]] EFI_STATUS finalize_map_and_chosen(const MemoryMapRequest* request, void* context);

// Sets VirtualStart of each runtime descriptor of the map (walked at
// `descriptor_size`) and copies it behind the previous copy; *count becomes
// the number copied. Runtime regions get addresses upwards from
// `runtime_va_start`, each at its offset within 64 KiB (2 MiB regions on a
// 2 MiB boundary); `runtime_identity_map` keeps them at their physical
// addresses; `virtual_map_disabled` does that too and copies nothing.
void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size,
                                      UINTN descriptor_size, EFI_MEMORY_DESCRIPTOR* runtime_copies,
                                      u32* count);

// The firmware's own device tree (its configuration table), or null when it
// has none or its header is not valid; *size receives its total size.
[[nodiscard]] void* device_tree_from_config_table(u32* size);

}  // namespace stub

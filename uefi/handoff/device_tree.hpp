// The device tree that the kernel receives.
//
// The tree is a packed copy (of the given tree, or an empty one) in 2 MiB of
// its own below 4 GiB, without memory reservations, with /chosen carrying the
// command line, the initial RAM disk, the system table and the final memory
// map. The memory-map properties are written as placeholders of their final
// lengths and rewritten in place by the exit callback (handoff_exit.hpp),
// which runs after the final map fetch, when nothing may be allocated any
// more.
#pragma once
#include "uefi/firmware/efi_tables.hpp"

namespace stub {

inline constexpr u32 handoff_tree_bytes = 0x200000;  // 2 MiB
inline constexpr u32 handoff_tree_limit = 0xffffffff;

// Builds the kernel's tree in the handoff_tree_bytes at `tree`, step by step
// as the kernel expects it; false when a step fails, after the step's own
// message where it has one. `command_line` may be null, `given_tree` too;
// `given_size` 0 means the given tree's size is not known. Needs libfdt's
// stack guard bound.
[[nodiscard]] bool construct_handoff_tree(void* tree, u64 initrd_address, u64 initrd_size,
                                          const char* command_line, const void* given_tree,
                                          u32 given_size);

// Rewrites the memory-map placeholders of /chosen in place with the final
// map; no allocation, no firmware call. False when the tree has no /chosen
// or a placeholder is missing.
[[nodiscard]] bool write_memory_map_properties(void* tree, const EFI_MEMORY_DESCRIPTOR* memory_map,
                                               UINTN map_size, UINTN descriptor_size,
                                               u32 descriptor_version);

// The firmware's own device tree (its configuration table), or null when it
// has none or its header is not valid; *size receives its total size.
[[nodiscard]] void* device_tree_from_config_table(u32* size);

}  // namespace stub

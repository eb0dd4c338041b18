// The way out of the boot services with the kernel's tree: the first memory
// map, the tree's pages and content, the exit with its callback, and the
// runtime services' virtual map.
//
// The first memory map's buffer outlives its map: it receives copies of the
// final map's runtime descriptors, with their virtual addresses, and becomes
// the map handed to SetVirtualAddressMap.
#pragma once
#include "uefi/firmware/efi_tables.hpp"
#include "uefi/memory/memory_map.hpp"

namespace stub {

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
// their virtual addresses and copies, and /chosen the final map. Outside
// input: the final map, walked only over descriptors that lie whole within
// its reported size, which must not exceed its buffer.
[[nodiscard]] EFI_STATUS finalize_map_and_chosen(const MemoryMapRequest* request, void* context);

}  // namespace stub

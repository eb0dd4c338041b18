// Where the runtime services go in the kernel's virtual map: the values the
// stub settles before the exit from the boot services, and the assignment
// of virtual addresses to the final map's runtime descriptors. The globals
// are defined with the others in uefi/stub_globals.cpp (image order).
#pragma once
#include "include/types.hpp"
#include "uefi/firmware/efi_tables.hpp"

namespace stub {

// Hidden: the stub reaches them PC-relative, never through a GOT slot.
#pragma GCC visibility push(hidden)
extern "C" {
extern u64 runtime_va_start;     // first virtual address for runtime regions
extern u8 runtime_identity_map;  // runtime regions keep virtual = physical
}
#pragma GCC visibility pop

// The value the image stores (512 MiB).
inline constexpr u64 runtime_va_start_initial = 0x20000000;

// Sets VirtualStart of each runtime descriptor of the map (walked at
// `descriptor_size`) and copies it behind the previous copy; *count becomes
// the number copied. Runtime regions get addresses upwards from
// `runtime_va_start`, each at its offset within 64 KiB (2 MiB regions on a
// 2 MiB boundary); `runtime_identity_map` keeps them at their physical
// addresses; `virtual_map_disabled` does that too and copies nothing.
void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size,
                                      UINTN descriptor_size, EFI_MEMORY_DESCRIPTOR* runtime_copies,
                                      u32* count);

// Bytes that assign_runtime_virtual_addresses will copy out of this map.
[[nodiscard]] UINTN runtime_copy_bytes(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size,
                                       UINTN descriptor_size);

// VirtualStart 0 in every runtime descriptor: the firmware refused the
// virtual map and keeps running at its physical addresses, so the kernel's
// map must not promise it virtual ones.
void withdraw_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size,
                                        UINTN descriptor_size);

}  // namespace stub

// RAM for the unpacked kernel, found while the boot services still own
// memory and held allocated through their exit: a 34 MiB first-fit block,
// a 2 MiB-aligned kernel_base near its start, 32 MiB kept from
// kernel_base + 0x3000 and the rest of the block given back. The boot core
// puts its section table at kernel_base + 0x4000 and unpacks the kernel at
// kernel_base + 0x8000, the address handed on.
#pragma once
#include "include/boot_layout.h"
#include "include/types.hpp"
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

inline constexpr u32 kernel_block_size = 0x2200000;  // allocated first fit
inline constexpr u32 kernel_base_alignment = 0x200000;
// alloc at most this far past a 2 MiB boundary rounds kernel_base down: the
// kept range then still starts inside the block.
inline constexpr u32 kernel_base_slack = 0x3000;
inline constexpr u32 kernel_reserve_offset = 0x3000;  // reserve_addr - kernel_base
inline constexpr u32 kernel_reserve_size = 0x2000000;
// image_addr - kernel_base: the boot core's kernel offset, so that its
// section table (SECTION_TABLE_SIZE below the kernel) falls inside the range.
inline constexpr u32 kernel_image_offset = KERNEL_OFFSET;
static_assert(kernel_image_offset - SECTION_TABLE_SIZE >= kernel_reserve_offset);
// The longest kernel that, unpacked at image_addr, ends inside the kept range.
inline constexpr u32 kernel_unpacked_room =
    kernel_reserve_size - (kernel_image_offset - kernel_reserve_offset);
static_assert(kernel_unpacked_room == 0x1ffb000);

// On success: *image_addr = kernel_base + 0x8000, *image_size = 0, and
// [*reserve_addr, + *reserve_size) allocated as EfiLoaderData. On failure
// nothing is written and nothing stays allocated: a kernel whose unpacked
// length (the image's size word) exceeds the kept range is refused before
// any allocation, with an error message. loaded_image is not used.
[[nodiscard]] EFI_STATUS reserve_kernel_region(u32* image_addr, u32* image_size, u32* reserve_addr,
                                               u32* reserve_size,
                                               EFI_LOADED_IMAGE_PROTOCOL* loaded_image);

// The kernel's unpacked length from the image's size word (test and fuzz
// builds define `unpacked_size_word` themselves).
u32 kernel_unpacked_size();

}  // namespace stub

// Register values at the three boundaries of the boot core.
#pragma once
#include "include/types.hpp"

// Boot loader -> boot_entry: r0 not read, r1 = machine number, r2 = boot data
// (a device tree when it begins with the magic bytes d0 0d fe ed).
// UEFI stub -> uefi_boot_entry: r0 = kernel address, r1 = device tree,
// r2 = the tree's size in bytes.
// Boot core -> kernel: r0 = 0, r1 = machine number, r2 = device tree.
struct BootRegisters {
  u32 r0;
  u32 r1;
  u32 r2;
};

inline constexpr u32 uefi_machine_number = 0xffffffff;  // r1 on the UEFI path
inline constexpr u32 fdt_magic_be = 0xd00dfeed;          // first word, big-endian

// The boot core's entry for the UEFI stub, once the boot services are gone
// (boot/handoff.S): unpacks the kernel at kernel_address and enters it.
extern "C" [[noreturn]] void uefi_boot_entry(u32 kernel_address, u32 device_tree, u32 tree_size);

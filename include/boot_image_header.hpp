// The first 64 bytes of the image and the loader record they point to.
// boot/image_header.S lays them out; tools/layout_check.py reads them back.
#pragma once
#include "include/boot_layout.h"
#include "include/types.hpp"

struct BootImageHeader {
  u32 nop_lead_in[8];     // two "MZ" no-op words, then six mov r0, r0
  u32 entry_branch;       // b boot_entry (offset 0x1000)
  u32 image_magic;        // 0x016f2818
  u32 start_address;      // 0: runs at any address
  u32 end_address;        // file length
  u32 endian_word;        // 0x04030201
  u32 table_flag_word;    // 0x45454545: info_table_offset is valid
  u32 info_table_offset;  // file offset of LoaderInfoTable
  u32 e_lfanew;           // file offset of the PE signature
};
static_assert(sizeof(BootImageHeader) == 64);
static_assert(offsetof(BootImageHeader, entry_branch) == 0x20);
static_assert(offsetof(BootImageHeader, info_table_offset) == 0x38);
static_assert(offsetof(BootImageHeader, e_lfanew) == 0x3c);

namespace boot_image {
inline constexpr u32 mz_nop = 0xe2255a4d;      // eor r5, r5, #0x4d000; bytes "MZ"...
inline constexpr u32 mov_r0_r0 = 0xe1a00000;
inline constexpr u32 entry_branch = 0xea0003f6; // b 0x1000 from offset 0x20
inline constexpr u32 image_magic = 0x016f2818;
inline constexpr u32 endian_word = 0x04030201;
inline constexpr u32 table_flag_word = 0x45454545;
inline constexpr u32 pe_header_offset = 0x40;
inline constexpr u32 code_offset = 0x1000;     // boot_entry; also SizeOfHeaders
inline constexpr u32 kernel_offset = KERNEL_OFFSET;       // kernel address above the RAM start
inline constexpr u32 heap_size = TAVIK_BOOT_HEAP_SIZE;    // boot heap above the stack top
inline constexpr u32 stack_size = TAVIK_BOOT_STACK_SIZE;  // boot stack below the heap
}  // namespace boot_image

// Read by boot loaders only: where the unpacked-size word lies, the kernel
// offset and the heap size. Nothing in the image reads it.
struct LoaderInfoTable {
  u32 record_words;         // 6
  u32 tag;                  // "VQRM"
  u32 size_word_position;   // file offset of unpacked_size_word
  u32 opaque_loader_value;  // 0x38f50, stored for loaders
  u32 kernel_offset;        // 0x8000
  u32 heap_size;            // 0x10000
  u32 end_marker;           // 0
};
static_assert(sizeof(LoaderInfoTable) == 28);

namespace loader_info {
inline constexpr u32 record_words = 6;
inline constexpr u32 tag = 0x4d525156;  // "VQRM" little-endian
inline constexpr u32 opaque_loader_value = 0x38f50;
}  // namespace loader_info

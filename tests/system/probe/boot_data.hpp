// Readers of what the boot registers point at: a flattened device tree or
// an ATAG list at r2, and the UEFI tables that the tree's /chosen node
// names. Each reports what it finds as facts.
#pragma once
#include "types.hpp"

#pragma GCC visibility push(hidden)

// Big-endian and little-endian loads a byte at a time: the blobs need not
// be aligned, and the probe runs with alignment checking as it was left.
inline u32 load_be32(const u8* p) {
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}
inline u64 load_be64(const u8* p) { return (u64{load_be32(p)} << 32) | load_be32(p + 4); }
inline u32 load_le32(const u8* p) {
  return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}
inline u64 load_le64(const u8* p) { return u64{load_le32(p)} | (u64{load_le32(p + 4)} << 32); }

inline constexpr u32 fdt_magic = 0xd00dfeed;
inline constexpr u32 atag_core = 0x54410001;

// Where the UEFI stub said its tables are (zero when /chosen lacks them).
struct UefiPointers {
  u64 system_table;
  u64 mmap_start;
  u32 mmap_size;
  u32 mmap_desc_size;
  bool have_system_table;
  bool have_mmap;
};

// Reports fdt.*, mem*, chosen.*; fills `uefi` from /chosen. Returns false
// when the tree's header is unusable (reported as fdt.header=bad).
bool walk_device_tree(const u8* tree, UefiPointers& uefi);

// Reports atags.*, mem*.
void walk_atags(const u8* list);

// Reports efi.*.
void walk_uefi_tables(const UefiPointers& uefi);

#pragma GCC visibility pop

// Readers of what the boot registers point at: a flattened device tree or
// an ATAG list at r2, and the UEFI tables that the tree's /chosen node
// names. Each reports what it finds as facts.
#pragma once
#include "include/types.hpp"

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

// What the boot data point at beyond themselves: the UEFI tables that
// /chosen names and the initial RAM disk (from /chosen or an ATAG).
struct BootPointers {
  u64 system_table;
  u64 mmap_start;
  u32 mmap_size;
  u32 mmap_desc_size;
  u64 initrd_start;
  u64 initrd_end;
  bool have_system_table;
  bool have_mmap;
  bool have_initrd;
};

// Reports fdt.*, mem*, chosen.*; fills `found` from /chosen. Returns false
// when the tree's header is unusable (reported as fdt.header=bad).
bool walk_device_tree(const u8* tree, BootPointers& found);

// Reports atags.*, mem*; fills the initrd of `found`.
void walk_atags(const u8* list, BootPointers& found);

// Reports efi.*; `self_base` and `self_size` are the probe's own bytes,
// looked up in the memory map (efi.mmap.self_type, efi.mmap.self_covered).
void walk_uefi_tables(const BootPointers& found, u32 self_base, u32 self_size);

// Reports the fields of a record that the UEFI stub installs for the kernel
// (efi.cpu.*, efi.memreserve.*, efi.rng.*, efi.tpmlog.*, efi.fb.*) and of
// the firmware's TPM final-events table (efi.tpm.*); other GUIDs are left
// alone. `table` is the record's physical address.
void report_uefi_record(const u8* guid, const u8* table);

// Reports initrd.start, initrd.size and the initrd's sums (initrd.sum,
// initrd.fold: the probe's checksum over its bytes, the last word padded
// with zeros), so a test can tell that the right bytes arrived.
void report_initrd(const BootPointers& found);

#pragma GCC visibility pop

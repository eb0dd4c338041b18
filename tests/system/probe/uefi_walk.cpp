// What the kernel can reach of UEFI after the boot services have gone: the
// system table named by /chosen, its configuration tables and the final
// memory map. Runs with the MMU off, so pointers that SetVirtualAddressMap
// turned virtual are taken back to physical through the map's runtime
// descriptors.
#include "tests/system/probe/boot_data.hpp"
#include "tests/system/probe/report.hpp"

#pragma GCC visibility push(hidden)

namespace {

// 32-bit EFI_SYSTEM_TABLE fields used here (offsets in bytes).
constexpr u64 system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr u32 systab_revision = 8;
constexpr u32 systab_runtime_services = 56;
constexpr u32 systab_boot_services = 60;
constexpr u32 systab_table_count = 64;
constexpr u32 systab_tables = 68;
constexpr u32 config_entry_bytes = 20;  // EFI_GUID + 32-bit VendorTable
constexpr u32 most_tables = 64;

// EFI_MEMORY_DESCRIPTOR fields.
constexpr u32 desc_type = 0;
constexpr u32 desc_physical = 8;
constexpr u32 desc_virtual = 16;
constexpr u32 desc_pages = 24;
constexpr u32 desc_attribute = 32;
constexpr u32 smallest_descriptor = 40;
constexpr u64 memory_runtime = 1ull << 63;
constexpr u32 most_descriptors = 4096;

const u8* at_address(u64 address) { return reinterpret_cast<const u8*>(static_cast<u32>(address)); }

struct MemoryMap {
  const u8* first;
  u32 count;
  u32 stride;
};

// A pointer that lies in a runtime region's virtual range, back to physical.
u64 to_physical(const MemoryMap& map, u64 address) {
  for (u32 i = 0; i < map.count; ++i) {
    const u8* d = map.first + i * map.stride;
    if ((load_le64(d + desc_attribute) & memory_runtime) == 0) continue;
    u64 physical = load_le64(d + desc_physical);
    u64 virt = load_le64(d + desc_virtual);
    u64 bytes = load_le64(d + desc_pages) << 12;
    if (virt != 0 && virt != physical && address >= virt && address - virt < bytes)
      return physical + (address - virt);
  }
  return address;
}

void format_guid(const u8* g, Key& key) {
  const char* hex = "0123456789abcdef";
  auto put = [&](u8 byte) {
    char two[2] = {hex[byte >> 4], hex[byte & 0xf]};
    key.add(two, 2);
  };
  // Data1..Data3 little-endian, Data4 as stored.
  for (int i = 3; i >= 0; --i) put(g[i]);
  key.add("-");
  put(g[5]), put(g[4]);
  key.add("-");
  put(g[7]), put(g[6]);
  key.add("-");
  put(g[8]), put(g[9]);
  key.add("-");
  for (int i = 10; i < 16; ++i) put(g[i]);
}

// The descriptor that holds the probe's first byte: its type, and whether
// it holds the probe's last byte too (the kernel's memory must be kept).
void report_own_region(const MemoryMap& map, u32 self_base, u32 self_size) {
  for (u32 i = 0; i < map.count; ++i) {
    const u8* d = map.first + i * map.stride;
    u64 start = load_le64(d + desc_physical);
    u64 bytes = load_le64(d + desc_pages) << 12;
    if (self_base < start || self_base - start >= bytes) continue;
    fact_decimal("efi.mmap.self_type", load_le32(d + desc_type));
    fact_decimal("efi.mmap.self_covered", u64{self_base} + self_size <= start + bytes);
    // How far the descriptor reaches past the kernel's first byte: the
    // room the kernel was given.
    fact_hex("efi.mmap.self_room", start + bytes - self_base);
    return;
  }
  fact_text("efi.mmap.self_type", "none");
}

MemoryMap report_memory_map(const BootPointers& found) {
  MemoryMap map{nullptr, 0, 0};
  if (!found.have_mmap) return map;
  if (found.mmap_desc_size < smallest_descriptor || (found.mmap_desc_size & 7) != 0) {
    fact_text("efi.mmap", "bad descriptor size");
    return map;
  }
  map.first = at_address(found.mmap_start);
  map.stride = found.mmap_desc_size;
  // Counted by stepping, as the firmware's walkers do (and without a divide).
  for (u32 at = 0; at + map.stride <= found.mmap_size && map.count < most_descriptors;
       at += map.stride)
    ++map.count;
  u32 runtime = 0;
  u32 remapped = 0;
  u32 identity = 0;
  u32 loader_data = 0;
  u64 lowest_virtual = ~0ull;
  for (u32 i = 0; i < map.count; ++i) {
    const u8* d = map.first + i * map.stride;
    if (load_le32(d + desc_type) == 2) ++loader_data;  // EfiLoaderData
    if ((load_le64(d + desc_attribute) & memory_runtime) == 0) continue;
    ++runtime;
    u64 virt = load_le64(d + desc_virtual);
    u64 physical = load_le64(d + desc_physical);
    if (virt == physical) ++identity;
    if (virt != 0 && virt != physical) {
      ++remapped;
      if (virt < lowest_virtual) lowest_virtual = virt;
    }
  }
  fact_decimal("efi.mmap.count", map.count);
  fact_decimal("efi.mmap.runtime", runtime);
  fact_decimal("efi.mmap.remapped", remapped);
  fact_decimal("efi.mmap.identity", identity);
  if (remapped != 0) fact_hex("efi.mmap.lowest_virtual", lowest_virtual);
  fact_decimal("efi.mmap.loader_data", loader_data);
  return map;
}

}  // namespace

void walk_uefi_tables(const BootPointers& found, u32 self_base, u32 self_size) {
  MemoryMap map = report_memory_map(found);
  if (map.count != 0) report_own_region(map, self_base, self_size);
  if (!found.have_system_table) return;
  if (found.system_table >> 32) {
    fact_text("efi.systab", "above 4 GiB");
    return;
  }
  const u8* st = at_address(found.system_table);
  if (load_le64(st) != system_table_signature) {
    fact_text("efi.systab", "bad signature");
    return;
  }
  fact_text("efi.systab", "ok");
  fact_hex("efi.systab.revision", load_le32(st + systab_revision));
  fact_hex("efi.systab.boot_services", load_le32(st + systab_boot_services));
  fact_hex("efi.systab.runtime_services", load_le32(st + systab_runtime_services));
  u32 count = load_le32(st + systab_table_count);
  fact_decimal("efi.tables.count", count);
  if (count > most_tables) count = most_tables;
  const u8* tables = at_address(to_physical(map, load_le32(st + systab_tables)));
  for (u32 i = 0; i < count; ++i) {
    const u8* entry = tables + i * config_entry_bytes;
    Key key("efi.table.");
    format_guid(entry, key);
    u64 table = to_physical(map, load_le32(entry + 16));
    fact_hex(key, table);
    report_uefi_record(entry, at_address(table));
  }
}

#pragma GCC visibility pop

// The kernel's device tree and the exit from the boot services.
//
// Outside input handled here: the given tree (from a file or the firmware)
// and the firmware's memory maps. The given tree is read only within its
// given size, when there is one; a map is walked only over descriptors that
// lie whole within its reported size, so neither a short stride nor a size
// that is no multiple of it reads beyond the map.
#include "uefi/handoff/device_tree.hpp"

#include <libfdt.h>

#include "support/stack_guard.hpp"
#include "support/string_routines.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/utilities.hpp"
#include "uefi/memory/boot_services_exit.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/options/option_flags.hpp"
#include "uefi/handoff/runtime_map.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

constexpr char chosen_name[] = "chosen";
constexpr char chosen_path[] = "/chosen";
constexpr char root_path[] = "/";
constexpr char address_cells_property[] = "#address-cells";
constexpr char size_cells_property[] = "#size-cells";
constexpr u32 empty_tree_cells = 2;
constexpr char bootargs_property[] = "bootargs";
constexpr char initrd_start_property[] = "tavik,initrd-start";
constexpr char initrd_end_property[] = "tavik,initrd-end";
constexpr char system_table_property[] = "tavik,uefi-system-table";
constexpr char mmap_start_property[] = "tavik,uefi-mmap-start";
constexpr char mmap_size_property[] = "tavik,uefi-mmap-size";
constexpr char mmap_desc_size_property[] = "tavik,uefi-mmap-desc-size";
constexpr char mmap_desc_ver_property[] = "tavik,uefi-mmap-desc-ver";
// The memory-map properties until the exit callback knows their values.
constexpr u64 placeholder64 = ~u64{0};
constexpr u32 placeholder32 = ~u32{0};

constexpr u64 runtime_granule = 0x10000;      // 64 KiB
constexpr u64 runtime_large_granule = 0x200000;  // 2 MiB
constexpr u32 descriptor_virtual_start = offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart);

// Addresses travel in 32 bits (the firmware is a 32-bit one).
u32 address32(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }
void* pointer_at(u32 address) { return reinterpret_cast<void*>(uintptr_t{address}); }

u64 round_up(u64 value, u64 granule) { return (value + granule - 1) & ~(granule - 1); }

// Calls visit(slot, descriptor) for each descriptor that lies whole within
// the map's size. The stride is the firmware's and need not keep the records
// aligned, so a descriptor is read into a copy; visit writes back what it
// changes through the slot.
template <typename Visit>
void for_each_descriptor(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size, UINTN stride,
                         Visit visit) {
  if (stride < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size < stride) return;
  u8* bytes = reinterpret_cast<u8*>(memory_map);
  for (UINTN offset = 0; offset <= map_size - stride; offset += stride) {
    EFI_MEMORY_DESCRIPTOR descriptor;
    memcpy(&descriptor, bytes + offset, sizeof(descriptor));
    visit(bytes + offset, descriptor);
  }
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR& descriptor) {
  return (descriptor.Attribute & EFI_MEMORY_RUNTIME) != 0;
}

void store_virtual_start(u8* slot, u64 virtual_start) {
  memcpy(slot + descriptor_virtual_start, &virtual_start, sizeof(virtual_start));
}

// Bytes that assign_runtime_virtual_addresses will copy out of this map.
UINTN runtime_copy_bytes(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size, UINTN stride) {
  if (virtual_map_disabled) return 0;
  UINTN bytes = 0;
  for_each_descriptor(memory_map, map_size, stride, [&](u8*, const EFI_MEMORY_DESCRIPTOR& d) {
    if (is_runtime(d)) bytes += stride;
  });
  return bytes;
}

// Bytes from the header to the end of a valid tree's last block, the free
// space behind them left out. fdt_check_header has seen every block lie
// within the total size, so no end computed here wraps. A tree older than
// version 17 records no structure size, and one whose reservation list runs
// off its end has no known content: such trees count whole.
u32 tree_content_bytes(const void* tree) {
  const int reservations = fdt_num_mem_rsv(tree);
  if (fdt_version(tree) < 17 || reservations < 0) return fdt_totalsize(tree);
  u32 end = sizeof(fdt_header);
  auto reach = [&end](u32 offset, u32 size) {
    if (offset + size > end) end = offset + size;
  };
  // The reservation block ends with its terminating empty entry.
  reach(fdt_off_mem_rsvmap(tree),
        static_cast<u32>(reservations + 1) * sizeof(fdt_reserve_entry));
  reach(fdt_off_dt_struct(tree), fdt_size_dt_struct(tree));
  reach(fdt_off_dt_strings(tree), fdt_size_dt_strings(tree));
  return end;
}

// fdt_open_into copies the whole total size of a tree whose blocks are in
// order, and firmware hands its tree over with room to grow (EDK2 at twice
// its total size): a tree refused for that is copied by its content, then
// opened in place. Only content beyond the 2 MiB is refused.
[[nodiscard]] bool open_by_content(const void* given_tree, void* tree) {
  const u32 content = tree_content_bytes(given_tree);
  if (content > handoff_tree_bytes) return false;
  memcpy(tree, given_tree, content);
  fdt_set_totalsize(tree, content);
  return fdt_open_into(tree, tree, handoff_tree_bytes) == 0;
}

template <typename Value>
[[nodiscard]] bool set_property(void* tree, int node, const char* name, Value value) {
  return fdt_setprop(tree, node, name, &value, sizeof(value)) == 0;
}

template <typename Value>
[[nodiscard]] bool rewrite_property(void* tree, int node, const char* name, Value value) {
  return fdt_setprop_inplace(tree, node, name, &value, sizeof(value)) == 0;
}

// Step by step as the kernel expects the tree; false when a step fails, after
// the step's own message where it has one.
[[nodiscard]] bool construct_tree(void* tree, u64 initrd_address, u64 initrd_size,
                                  const char* command_line, const void* given_tree,
                                  u32 given_size) {
  if (given_tree) {
    // A given size bounds every read of the given tree, its header's too.
    if ((given_size != 0 && given_size < sizeof(fdt_header)) || fdt_check_header(given_tree) != 0) {
      stub_log(LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    if (given_size != 0 && given_size < fdt_totalsize(given_tree)) {
      stub_log(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    if (fdt_open_into(given_tree, tree, handoff_tree_bytes) != 0 &&
        !open_by_content(given_tree, tree))
      return false;
  } else {
    if (fdt_create_empty_tree(tree, handoff_tree_bytes) != 0) return false;
    const int root = fdt_path_offset(tree, root_path);
    const fdt32_t cells = cpu_to_fdt32(empty_tree_cells);
    (void)set_property(tree, root, address_cells_property, cells);
    (void)set_property(tree, root, size_cells_property, cells);
  }

  // The kernel must not keep regions reserved for an earlier owner of the
  // memory: the UEFI memory map is its only source.
  for (int n = fdt_num_mem_rsv(tree); n > 0; --n) (void)fdt_del_mem_rsv(tree, n - 1);

  int chosen = fdt_subnode_offset(tree, 0, chosen_name);
  if (chosen < 0) chosen = fdt_add_subnode(tree, 0, chosen_name);
  if (chosen < 0) return false;

  if (command_line) {
    const size_t length = strlen(command_line);
    if (length > 0 &&
        fdt_setprop(tree, chosen, bootargs_property, command_line, static_cast<int>(length + 1)) != 0)
      return false;
  }

  if (initrd_size != 0) {
    if (!set_property(tree, chosen, initrd_start_property, cpu_to_fdt64(initrd_address)) ||
        !set_property(tree, chosen, initrd_end_property, cpu_to_fdt64(initrd_address + initrd_size)))
      return false;
  }

  // A libfdt offset holds only until the tree changes: look the node up again.
  chosen = fdt_subnode_offset(tree, 0, chosen_name);
  return set_property(tree, chosen, system_table_property,
                      cpu_to_fdt64(u64{address32(system_table)})) &&
         set_property(tree, chosen, mmap_start_property, placeholder64) &&
         set_property(tree, chosen, mmap_size_property, placeholder32) &&
         set_property(tree, chosen, mmap_desc_size_property, placeholder32) &&
         set_property(tree, chosen, mmap_desc_ver_property, placeholder32);
}

}  // namespace

void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size,
                                      UINTN descriptor_size, EFI_MEMORY_DESCRIPTOR* runtime_copies,
                                      u32* count) {
  u8* next_copy = reinterpret_cast<u8*>(runtime_copies);
  *count = 0;
  u64 base = runtime_va_start;
  for_each_descriptor(memory_map, map_size, descriptor_size,
                      [&](u8* slot, const EFI_MEMORY_DESCRIPTOR& d) {
    if (!is_runtime(d)) return;
    u64 virtual_start = d.PhysicalStart;
    if (virtual_map_disabled) {
      store_virtual_start(slot, virtual_start);
      return;
    }
    if (!runtime_identity_map) {
      // Each region keeps its offset within 64 KiB, so that the kernel can
      // map it with 64 KiB pages; a 2 MiB-aligned region of 2 MiB or more
      // keeps 2 MiB alignment for section mappings.
      const u64 offset = d.PhysicalStart % runtime_granule;
      const u64 length = d.NumberOfPages * EFI_PAGE_SIZE + offset;
      const bool large = d.PhysicalStart % runtime_large_granule == 0 &&
                         length >= runtime_large_granule;
      base = round_up(base, large ? runtime_large_granule : runtime_granule);
      virtual_start = base + offset;
      base += length;
    }
    store_virtual_start(slot, virtual_start);
    memcpy(next_copy, slot, descriptor_size);
    next_copy += descriptor_size;
    ++*count;
  });
}

EFI_STATUS finalize_map_and_chosen(const MemoryMapRequest* request, void* context) {
  auto* exit = static_cast<ExitContext*>(context);
  EFI_MEMORY_DESCRIPTOR* memory_map = *request->memory_map;
  const UINTN map_size = *request->memory_map_size;
  const UINTN stride = *request->descriptor_size;

  // Neither a map reported larger than its buffer nor more runtime copies
  // than the first buffer holds may be walked or written.
  if (map_size > *request->allocated_size ||
      runtime_copy_bytes(memory_map, map_size, stride) > exit->runtime_copies_capacity)
    return EFI_LOAD_ERROR;
  assign_runtime_virtual_addresses(memory_map, map_size, stride, exit->runtime_copies,
                                   exit->runtime_copy_count);

  void* tree = exit->handoff_tree;
  const int chosen = fdt_path_offset(tree, chosen_path);
  if (chosen < 0) return EFI_LOAD_ERROR;
  const bool rewritten =
      rewrite_property(tree, chosen, mmap_start_property, cpu_to_fdt64(u64{address32(memory_map)})) &&
      rewrite_property(tree, chosen, mmap_size_property, cpu_to_fdt32(static_cast<u32>(map_size))) &&
      rewrite_property(tree, chosen, mmap_desc_size_property, cpu_to_fdt32(static_cast<u32>(stride))) &&
      rewrite_property(tree, chosen, mmap_desc_ver_property, cpu_to_fdt32(*request->descriptor_version));
  return rewritten ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

EFI_STATUS build_tree_and_leave_boot_services(EFI_HANDLE image_handle, u32* tree,
                                              u64 initrd_address, u64 initrd_size,
                                              const char* command_line, const void* given_tree,
                                              u32 given_size) {
  bind_fdt_stack_guard();  // before the first libfdt call
  EFI_BOOT_SERVICES* boot = boot_services();

  EFI_MEMORY_DESCRIPTOR* runtime_copies = nullptr;
  UINTN map_size = 0, descriptor_size = 0, map_key = 0, allocated_size = 0;
  u32 descriptor_version = 0;
  MemoryMapRequest request{&runtime_copies, &map_size,   &descriptor_size,
                           &descriptor_version, &map_key, &allocated_size};
  EFI_STATUS status = fetch_memory_map(&request);
  if (efi_error(status)) {
    stub_log(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  // The first buffer stays ours for the runtime copies; the final fetch
  // fills a second variable.
  const UINTN runtime_copies_capacity = allocated_size;
  EFI_MEMORY_DESCRIPTOR* final_map = nullptr;
  request.memory_map = &final_map;

  stub_log(LOG_INFO "Exiting boot services...\n");

  status = claim_pages_below(handoff_tree_bytes, tree, handoff_tree_limit);
  if (efi_error(status)) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    (void)boot->FreePool(runtime_copies);
    return EFI_LOAD_ERROR;
  }
  void* new_tree = pointer_at(*tree);

  if (!construct_tree(new_tree, initrd_address, initrd_size, command_line, given_tree, given_size)) {
    stub_log(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    release_pages(handoff_tree_bytes, *tree);
    (void)boot->FreePool(runtime_copies);
    return EFI_LOAD_ERROR;
  }
  (void)fdt_pack(new_tree);

  u32 runtime_copy_count = 0;
  ExitContext context{runtime_copies, &runtime_copy_count, new_tree, runtime_copies_capacity};
  status = exit_boot_services_with_map(image_handle, &request, &context, finalize_map_and_chosen);
  if (efi_error(status)) {
    stub_log(LOG_ERROR "ERROR: Exit boot services failed.\n");
    release_pages(handoff_tree_bytes, *tree);
    (void)boot->FreePool(runtime_copies);
    return EFI_LOAD_ERROR;
  }

  // The boot services are gone: only the runtime services remain.
  if (virtual_map_disabled) return EFI_SUCCESS;
  status = runtime_services()->SetVirtualAddressMap(
      runtime_copy_count * descriptor_size, descriptor_size, descriptor_version, runtime_copies);
  if (efi_error(status)) {
    // The firmware keeps running at its physical addresses: the kernel's map
    // must not promise it virtual ones.
    for_each_descriptor(final_map, map_size, descriptor_size,
                        [](u8* slot, const EFI_MEMORY_DESCRIPTOR& d) {
      if (is_runtime(d)) store_virtual_start(slot, 0);
    });
  }
  return EFI_SUCCESS;
}

void* device_tree_from_config_table(u32* size) {
  bind_fdt_stack_guard();  // before the first libfdt call
  void* tree = find_config_table(EFI_DTB_TABLE_GUID);
  if (!tree) return nullptr;
  if (fdt_check_header(tree) != 0) {
    stub_log(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}

}  // namespace stub

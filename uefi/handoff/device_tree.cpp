// The kernel's device tree: a packed copy of the given tree (or an empty
// one) with /chosen as the kernel expects it, and the memory-map properties
// that the exit callback rewrites in place.
//
// Outside input handled here: the given tree (from a file or the firmware).
// It is read only within its given size, when there is one.
#include "uefi/handoff/device_tree.hpp"

#include <libfdt.h>

#include "support/stack_guard.hpp"
#include "support/string_routines.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/firmware/utilities.hpp"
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

// Addresses travel in 32 bits (the firmware is a 32-bit one).
u32 address32(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }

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

}  // namespace

bool construct_handoff_tree(void* tree, u64 initrd_address, u64 initrd_size,
                            const char* command_line, const void* given_tree, u32 given_size) {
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
  const bool built = set_property(tree, chosen, system_table_property,
                                  cpu_to_fdt64(u64{address32(system_table)})) &&
                     set_property(tree, chosen, mmap_start_property, placeholder64) &&
                     set_property(tree, chosen, mmap_size_property, placeholder32) &&
                     set_property(tree, chosen, mmap_desc_size_property, placeholder32) &&
                     set_property(tree, chosen, mmap_desc_ver_property, placeholder32);
  if (built) (void)fdt_pack(tree);
  return built;
}

bool write_memory_map_properties(void* tree, const EFI_MEMORY_DESCRIPTOR* memory_map,
                                 UINTN map_size, UINTN descriptor_size, u32 descriptor_version) {
  const int chosen = fdt_path_offset(tree, chosen_path);
  if (chosen < 0) return false;
  return rewrite_property(tree, chosen, mmap_start_property, cpu_to_fdt64(u64{address32(memory_map)})) &&
         rewrite_property(tree, chosen, mmap_size_property, cpu_to_fdt32(static_cast<u32>(map_size))) &&
         rewrite_property(tree, chosen, mmap_desc_size_property,
                          cpu_to_fdt32(static_cast<u32>(descriptor_size))) &&
         rewrite_property(tree, chosen, mmap_desc_ver_property, cpu_to_fdt32(descriptor_version));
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

// The hand-off's exit from the boot services: every firmware call between
// the first memory map and SetVirtualAddressMap, in that order, and the
// exit callback that ties the final map to the tree and the runtime map.
#include "uefi/handoff/handoff_exit.hpp"

#include "support/stack_guard.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/handoff/device_tree.hpp"
#include "uefi/handoff/runtime_map.hpp"
#include "uefi/memory/boot_services_exit.hpp"
#include "uefi/options/option_flags.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {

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

  return write_memory_map_properties(exit->handoff_tree, memory_map, map_size, stride,
                                     *request->descriptor_version)
             ? EFI_SUCCESS
             : EFI_LOAD_ERROR;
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
  void* new_tree = reinterpret_cast<void*>(uintptr_t{*tree});

  if (!construct_handoff_tree(new_tree, initrd_address, initrd_size, command_line, given_tree,
                              given_size)) {
    stub_log(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    release_pages(handoff_tree_bytes, *tree);
    (void)boot->FreePool(runtime_copies);
    return EFI_LOAD_ERROR;
  }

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
  if (efi_error(status)) withdraw_runtime_virtual_addresses(final_map, map_size, descriptor_size);
  return EFI_SUCCESS;
}


}  // namespace stub

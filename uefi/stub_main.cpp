// The stub's main sequence: the PE/COFF entry point. Firmware calls it as an
// EFI application; it runs every preparation step under the boot services in
// a fixed order, has the device-tree hand-off leave them, and enters the boot
// core, never to return. Before the boot services are gone every failure is
// reported and unwound, and the firmware gets a status back.
//
// Runs where the firmware loaded the image, before any fix-up: everything is
// reached relative to the program counter (no GOT, no absolute pointers).
#include "uefi/stub_main.hpp"

#include <libfdt.h>

#include "include/boot_registers.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/efi_tables.hpp"
#include "uefi/firmware/secure_boot.hpp"
#include "uefi/firmware/utilities.hpp"
#include "uefi/handoff/cpu_snapshot.hpp"
#include "uefi/handoff/device_tree.hpp"
#include "uefi/handoff/handoff_exit.hpp"
#include "uefi/handoff/entropy.hpp"
#include "uefi/handoff/event_log.hpp"
#include "uefi/handoff/graphics_output.hpp"
#include "uefi/loaders/initrd.hpp"
#include "uefi/loaders/option_files.hpp"
#include "uefi/memory/kernel_region.hpp"
#include "uefi/memory/memory_map.hpp"
#include "uefi/options/boot_options.hpp"
#include "uefi/stub_globals.hpp"
#include "support/string_routines.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

// The empty head of the kernel's memory-reservation list.
struct ReservationListHead {
  s32 entry_slots;
  s32 entries_used;
  u64 next_block;
};
static_assert(sizeof(ReservationListHead) == 16);
static_assert(offsetof(ReservationListHead, entries_used) == 4);
static_assert(offsetof(ReservationListHead, next_block) == 8);

constexpr u32 no_limit = 0xffffffff;
// The randomised runtime base: 512 MiB plus r/2^32 of 0x7f000000.
constexpr u64 randomised_va_base = 0x20000000;
constexpr u64 randomised_va_scale = 1016;
constexpr u32 randomised_va_shift = 11;

// "dtb=" as the UTF-16 text that the file loader looks for.
constexpr CHAR16 dtb_option[] = {'d', 't', 'b', '='};
constexpr u32 dtb_option_bytes = sizeof(dtb_option);
static_assert(dtb_option_bytes == 8);

// What has to be given back when a later step fails (the unwinding levels
// build on one another: the command line, then the framebuffer table, then
// the kernel's pages).
struct Held {
  char* command_line = nullptr;
  FramebufferRecord* framebuffer = nullptr;
  u32 image_addr = 0;
  u32 image_size = 0;
  u32 reserve_addr = 0;
  u32 reserve_size = 0;
};

void release_command_line(Held& held) { boot_services()->FreePool(held.command_line); }

void release_framebuffer(Held& held) {
  if (held.framebuffer != nullptr) withdraw_framebuffer_table(held.framebuffer);
  release_command_line(held);
}

void release_kernel_region(Held& held) {
  release_pages(held.image_size, held.image_addr);
  release_pages(held.reserve_size, held.reserve_addr);
  release_framebuffer(held);
}

// Graphics is optional: a frame buffer is described only when some handle
// carries the graphics output protocol, and a failed setup withdraws it.
FramebufferRecord* set_up_graphics() {
  EFI_GUID protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  UINTN size = 0;
  EFI_STATUS status =
      boot_services()->LocateHandle(ByProtocol, &protocol, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  FramebufferRecord* record = install_framebuffer_table();
  if (record != nullptr && configure_graphics_output(record, &protocol, size) != EFI_SUCCESS) {
    withdraw_framebuffer_table(record);
    record = nullptr;
  }
  return record;
}

// The firmware's runtime properties: whether runtime regions must keep
// virtual = physical, and whether SetVirtualAddressMap may be called.
void read_runtime_properties() {
  auto* properties = static_cast<const EFI_PROPERTIES_TABLE*>(
      find_config_table(EFI_PROPERTIES_TABLE_GUID));
  runtime_identity_map =
      properties != nullptr ? static_cast<u8>(properties->MemoryProtectionAttribute & 1) : 0;
  auto* rt_properties = static_cast<const EFI_RT_PROPERTIES_TABLE*>(
      find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
  if (rt_properties != nullptr &&
      (rt_properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
    virtual_map_disabled = 1;
}

void randomise_runtime_base() {
  if (kaslr_disabled != 0 || runtime_identity_map != 0) return;
  u32 r = 0;
  if (draw_rng_bytes(sizeof(r), &r) != EFI_SUCCESS) return;
  runtime_va_start = randomised_va_base + ((u64{r} * randomised_va_scale) >> randomised_va_shift);
}

// The firmware room reads the state without a word; the sequence reports an
// unreadable one as an error and an enforced one as information.
SecureBootState read_and_report_secure_boot_state() {
  const SecureBootState state = read_secure_boot_state();
  if (state == secure_boot_undetermined)
    stub_log(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
  else if (state == secure_boot_enabled)
    stub_log(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return state;
}

void install_reservation_list() {
  void* pool = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, sizeof(ReservationListHead),
                                               &pool) != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  auto* head = static_cast<ReservationListHead*>(pool);
  head->entry_slots = 0;
  head->entries_used = 0;
  head->next_block = 0;
  EFI_GUID guid = reservation_list_guid;
  if (boot_services()->InstallConfigurationTable(&guid, head) != EFI_SUCCESS)
    stub_log(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
}

}  // namespace
}  // namespace stub

using namespace stub;

// The entry point named in the PE/COFF header. Returns only on failure.
extern "C" [[gnu::section(".text.stub_entry")]] EFI_STATUS stub_image_entry(
    EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
  system_table = table;
  Held held;
  u32 tree_file_addr = 0;
  u32 tree_file_size = 0;
  const void* source_tree = nullptr;
  u32 source_tree_size = 0;
  u32 handoff_tree = 0;
  u32 initrd_addr = 0;
  u32 initrd_size = 0;

  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = snapshot_cpu_and_check_lpae();
  if (status != EFI_SUCCESS) return status;

  EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  void* interface = nullptr;
  status = boot_services()->HandleProtocol(image_handle, &loaded_image_guid, &interface);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }
  auto* loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);

  s32 command_line_size = 0;
  held.command_line = load_options_to_utf8(loaded_image, &command_line_size);
  if (held.command_line == nullptr) {
    stub_log(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  // The converter reports at least 1, so the converted line is the one
  // applied; an empty built-in line would only stand in for size 0.
  status = apply_command_line_options(command_line_size > 0 ? held.command_line : "");
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to parse options\n");
    release_command_line(held);
    return status;
  }

  stub_log(LOG_INFO "Booting Tavik Kernel...\n");

  held.framebuffer = set_up_graphics();

  status = reserve_kernel_region(&held.image_addr, &held.image_size, &held.reserve_addr,
                                 &held.reserve_size, loaded_image);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to relocate kernel\n");
    release_framebuffer(held);
    return status;
  }

  publish_event_log_copy();

  if (read_and_report_secure_boot_state() == secure_boot_disabled) {
    status = load_option_files(loaded_image, dtb_option, dtb_option_bytes, no_limit, no_limit,
                               &tree_file_addr, &tree_file_size);
    if (status != EFI_SUCCESS) {
      stub_log(LOG_ERROR "ERROR: Failed to load device tree!\n");
      release_kernel_region(held);
      return status;
    }
    source_tree = reinterpret_cast<const void*>(tree_file_addr);
    source_tree_size = tree_file_size;
  } else if (strstr(held.command_line, "dtb=") != nullptr) {
    stub_log(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  if (source_tree != nullptr) {
    stub_log(LOG_INFO "Using DTB from command line\n");
  } else {
    source_tree = device_tree_from_config_table(&source_tree_size);
    if (source_tree != nullptr)
      stub_log(LOG_INFO "Using DTB from configuration table\n");
    else
      stub_log(LOG_INFO "Generating empty DTB\n");
  }

  if (initrd_disabled == 0) {
    status = fetch_initrd_by_loadfile2(loaded_image, &initrd_addr, &initrd_size, no_limit,
                                       initrd_hard_limit(held.image_addr));
    if (status != EFI_SUCCESS) stub_log(LOG_ERROR "ERROR: Failed to load initrd!\n");
  }

  (void)install_rng_seed_table();
  read_runtime_properties();
  randomise_runtime_base();
  install_reservation_list();

  status = build_tree_and_leave_boot_services(image_handle, &handoff_tree, initrd_addr,
                                              initrd_size, held.command_line, source_tree,
                                              source_tree_size);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    release_pages(initrd_size, initrd_addr);
    if (tree_file_addr != 0) release_pages(tree_file_size, tree_file_addr);
    release_kernel_region(held);
    return status;
  }

  // The boot services are gone: nothing below may fail or call the firmware.
  snapshot_cpu_at_exit();
  uefi_boot_entry(held.image_addr, handoff_tree,
                  fdt_totalsize(reinterpret_cast<const void*>(handoff_tree)));
}

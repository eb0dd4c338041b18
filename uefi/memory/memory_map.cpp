#include "uefi/memory/memory_map.hpp"

#include "uefi/firmware/system_table.hpp"
#include "support/string_routines.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

constexpr u32 descriptor_record_size = sizeof(EFI_MEMORY_DESCRIPTOR);
// First fit hands back 32-bit addresses: a block must end at or below this.
constexpr u64 four_gib = u64{1} << 32;

// Pages that hold size bytes, without the wrap of size + 4095.
u32 page_count(u32 size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0);
}

void* physical_pointer(u32 address) { return reinterpret_cast<void*>(uintptr_t{address}); }

}  // namespace

EFI_STATUS fetch_memory_map(const MemoryMapRequest* request) {
  EFI_BOOT_SERVICES* boot = boot_services();
  *request->descriptor_size = descriptor_record_size;
  *request->memory_map_size = memory_map_initial_descriptors * descriptor_record_size;
  *request->allocated_size = *request->memory_map_size;

  for (;;) {
    void* buffer = nullptr;
    EFI_STATUS status = boot->AllocatePool(EfiLoaderData, *request->allocated_size, &buffer);
    if (efi_error(status)) return status;

    UINTN key = 0;
    u32 version = 0;
    *request->descriptor_size = 0;
    status = boot->GetMemoryMap(request->memory_map_size, static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer),
                                &key, request->descriptor_size, &version);
    UINTN stride = *request->descriptor_size;
    // A stride of 0 would divide by zero below, and a stride below the record
    // makes every walk read past the map's end: give the firmware control back.
    // A too-small answer carries no map to walk (UEFI promises only the size
    // with it), so its stride is not judged: it goes round again.
    if (status != EFI_BUFFER_TOO_SMALL && stride < descriptor_record_size) {
      boot->FreePool(buffer);
      stub_log(LOG_ERROR "ERROR: Unusable memory map: descriptor size %u.\n",
               static_cast<u32>(stride));
      return efi_error(status) ? status : EFI_UNSUPPORTED;
    }

    // Accepted only with room for the spare descriptors behind the map. A map
    // reported larger than the buffer has no room at all; a failure reporting
    // such a size brought no map to make room for, and its status is returned.
    UINTN map_size = *request->memory_map_size;
    UINTN allocated = *request->allocated_size;
    bool roomy = status != EFI_BUFFER_TOO_SMALL &&
                 (map_size > allocated
                      ? efi_error(status)
                      : (allocated - map_size) / stride >= memory_map_spare_descriptors);
    if (!roomy) {
      boot->FreePool(buffer);
      UINTN grown = 0;
      if (__builtin_mul_overflow(stride, UINTN{memory_map_spare_descriptors}, &grown) ||
          __builtin_add_overflow(map_size, grown, &grown))
        return EFI_OUT_OF_RESOURCES;  // no pool of that size exists
      *request->memory_map_size = grown;
      *request->allocated_size = grown;
      continue;
    }
    if (efi_error(status)) {
      boot->FreePool(buffer);
      return status;
    }

    if (request->map_key) *request->map_key = key;
    if (request->descriptor_version) *request->descriptor_version = version;
    *request->memory_map = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
    return EFI_SUCCESS;
  }
}

EFI_STATUS claim_pages_below(u32 size, u32* address, u32 maximum) {
  // The last byte of the last whole page at or below maximum (32-bit).
  u32 limit = ((maximum + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
  EFI_PHYSICAL_ADDRESS at = limit;
  EFI_STATUS status =
      boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, page_count(size), &at);
  if (!efi_error(status)) *address = static_cast<u32>(at);
  return status;
}

void release_pages(u32 size, u32 address) {
  if (size == 0) return;
  boot_services()->FreePages(EFI_PHYSICAL_ADDRESS{address}, page_count(size));
}

EFI_STATUS allocate_first_fit_above(u32 size, u32 alignment, u32* address, u32 minimum) {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, stride = 0, allocated = 0;
  MemoryMapRequest request = {&map, &map_size, &stride, nullptr, nullptr, &allocated};
  EFI_STATUS status = fetch_memory_map(&request);
  if (efi_error(status)) return status;

  // In 64 bits, so that a size near 4 GiB cannot round up to nothing.
  u64 bytes = (u64{size} + EFI_PAGE_SIZE - 1) & ~u64{EFI_PAGE_SIZE - 1};
  u64 pages = bytes >> EFI_PAGE_SHIFT;
  u64 align_mask = u64{alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment} - 1;

  // Each candidate that fails a test is passed over: the walk goes on (true).
  status = EFI_NOT_FOUND;
  for_each_descriptor(map, map_size, stride, [&](u8*, const EFI_MEMORY_DESCRIPTOR& d) {
    if (d.Type != EfiConventionalMemory) return true;
    if (d.NumberOfPages < pages) return true;
    u64 start = d.PhysicalStart > minimum ? d.PhysicalStart : u64{minimum};
    // Candidates that would reach past 4 GiB are skipped before the rounding,
    // which therefore cannot wrap.
    if (bytes > four_gib || start > four_gib - bytes) return true;
    start = ((start - 1) | align_mask) + 1;  // a start of 0 stays 0
    if (start > four_gib - bytes) return true;
    // The region must reach start + bytes: NumberOfPages * 4096 >= that end
    // less PhysicalStart, compared in pages so that no product can wrap.
    u64 reach = start + bytes - d.PhysicalStart;
    if (d.NumberOfPages < (reach + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT) return true;
    EFI_PHYSICAL_ADDRESS at = start;
    if (efi_error(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                 static_cast<UINTN>(pages), &at)))
      return true;
    *address = static_cast<u32>(start);
    status = EFI_SUCCESS;
    return false;
  });
  boot_services()->FreePool(map);
  return status;
}

EFI_STATUS move_image_to(u32* image_address, u32 image_size, u32 allocation_size,
                         u32 preferred_address, u32 alignment, u32 minimum) {
  if (!image_address || image_size == 0 || allocation_size == 0 || image_size > allocation_size)
    return EFI_INVALID_PARAMETER;

  u32 new_address = preferred_address;
  EFI_PHYSICAL_ADDRESS at = preferred_address;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                     page_count(allocation_size), &at);
  if (efi_error(status)) {
    status = allocate_first_fit_above(allocation_size, alignment, &new_address, minimum);
    if (efi_error(status)) {
      stub_log(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(physical_pointer(new_address), physical_pointer(*image_address), image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}

}  // namespace stub

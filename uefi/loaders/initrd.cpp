// The initrd through load file 2. The size comes from the firmware twice: the
// probe's size is what the pages are claimed for, and a load that then
// reports more than that is refused, since the kernel would be told of bytes
// beyond the block. A load that reports fewer gives the pages behind its
// bytes back at once, so that the block held is always the one the reported
// size describes, which is what the caller gives back on a later failure.
#include "uefi/loaders/initrd.hpp"

#include "uefi/memory/memory_map.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

u64 whole_pages(u32 size) { return (u64{size} + EFI_PAGE_SIZE - 1) & ~u64{EFI_PAGE_SIZE - 1}; }

EFI_STATUS no_initrd(u32* address_out, u32* size_out) {
  *address_out = 0;
  *size_out = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS fetch_initrd_by_loadfile2(EFI_LOADED_IMAGE_PROTOCOL* /*loaded_image*/,
                                     u32* address_out, u32* size_out, u32 /*soft_limit*/,
                                     u32 hard_limit) {
  if (!address_out || !size_out) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* boot = boot_services();

  // The firmware only moves the pointer along the path; it never writes it.
  auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
  if (status == EFI_NOT_FOUND) return no_initrd(address_out, size_out);
  if (efi_error(status)) return status;

  void* interface = nullptr;
  status = boot->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (status == EFI_NOT_FOUND) return no_initrd(address_out, size_out);
  if (efi_error(status)) return status;
  auto* load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);

  UINTN probed = 0;
  status = load_file->LoadFile(load_file, rest, 0, &probed, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  u32 size = static_cast<u32>(probed);

  u32 block = 0;
  // An initrd on offer that finds no room is a failure like any other: the
  // user asked for it, and the kernel would fail far from the cause.
  status = claim_pages_below(size, &block, hard_limit);
  if (efi_error(status)) return status;

  UINTN loaded = size;
  status = load_file->LoadFile(load_file, rest, 0, &loaded,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(block)));
  if (efi_error(status) || loaded > size) {
    release_pages(size, block);
    return EFI_LOAD_ERROR;
  }

  // Both ends lie within the block, below 4 GiB.
  const u64 kept = whole_pages(static_cast<u32>(loaded));
  const u64 claimed = whole_pages(size);
  if (kept < claimed)
    release_pages(static_cast<u32>(claimed - kept), block + static_cast<u32>(kept));

  *address_out = loaded != 0 ? block : 0;
  *size_out = static_cast<u32>(loaded);
  stub_log(LOG_INFO "Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

}  // namespace stub

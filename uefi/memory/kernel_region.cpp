#include "uefi/memory/kernel_region.hpp"

#include "uefi/memory/memory_map.hpp"
#include "uefi/text/stub_log.hpp"

// The image's size word, behind the .xz payload and not word aligned.
#pragma GCC visibility push(hidden)
extern "C" const u8 unpacked_size_word[4];
#pragma GCC visibility pop

namespace stub {

u32 kernel_unpacked_size() {
  // Four byte loads, low byte first: the word is not aligned.
  return u32{unpacked_size_word[0]} | u32{unpacked_size_word[1]} << 8 |
         u32{unpacked_size_word[2]} << 16 | u32{unpacked_size_word[3]} << 24;
}

EFI_STATUS reserve_kernel_region(u32* image_addr, u32* image_size, u32* reserve_addr,
                                 u32* reserve_size, EFI_LOADED_IMAGE_PROTOCOL* /*loaded_image*/) {
  // Unpacked past the kept range, the kernel would overwrite memory the
  // firmware or the kernel's own data own: refuse it while the firmware can
  // still take control back.
  u32 unpacked = kernel_unpacked_size();
  if (unpacked > kernel_unpacked_room) {
    stub_log(LOG_ERROR "ERROR: Kernel of %u bytes does not fit the %u bytes kept for it.\n",
             unpacked, kernel_unpacked_room);
    return EFI_LOAD_ERROR;
  }

  u32 alloc = 0;
  EFI_STATUS status = allocate_first_fit_above(kernel_block_size, EFI_PAGE_SIZE, &alloc, 0);
  if (efi_error(status)) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  constexpr u32 mask = kernel_base_alignment - 1;
  u32 kernel_base;
  if ((alloc & mask) <= kernel_base_slack) {
    kernel_base = alloc & ~mask;
  } else {
    kernel_base = ((alloc - 1) | mask) + 1;
    stub_log(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
             static_cast<unsigned long>(alloc), static_cast<unsigned long>(kernel_base));
  }
  u32 reserve = kernel_base + kernel_reserve_offset;
  // The head (none when alloc is 0x3000 past a boundary) and the tail, which
  // is 2 MiB less the head, go back to the firmware.
  release_pages(reserve - alloc, alloc);
  u32 tail = reserve + kernel_reserve_size;
  release_pages(alloc + kernel_block_size - tail, tail);

  *image_addr = kernel_base + kernel_image_offset;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = kernel_reserve_size;
  stub_log(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
           static_cast<unsigned long>(*image_addr), static_cast<unsigned long>(reserve));
  return EFI_SUCCESS;
}

}  // namespace stub

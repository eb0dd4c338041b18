// The initial RAM disk, from whoever publishes EFI_LOAD_FILE2_PROTOCOL on the
// stub's vendor media path.
#pragma once
#include "include/types.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

// One vendor media node naming TAVIK_EFI_INITRD_MEDIA_GUID, then the end node.
struct InitrdMediaPath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(InitrdMediaPath) == 24);
static_assert(offsetof(InitrdMediaPath, end) == 20);

namespace detail {
// The GUID's bytes in EFI_GUID order, for the packed node.
constexpr VENDOR_DEVICE_PATH vendor_media_node(const EFI_GUID& guid) {
  VENDOR_DEVICE_PATH node{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, {}};
  for (u32 i = 0; i < 4; ++i) node.Guid[i] = static_cast<u8>(guid.Data1 >> (8 * i));
  for (u32 i = 0; i < 2; ++i) node.Guid[4 + i] = static_cast<u8>(guid.Data2 >> (8 * i));
  for (u32 i = 0; i < 2; ++i) node.Guid[6 + i] = static_cast<u8>(guid.Data3 >> (8 * i));
  for (u32 i = 0; i < 8; ++i) node.Guid[8 + i] = guid.Data4[i];
  return node;
}
}  // namespace detail

// Plain constexpr (one copy per translation unit, reached PC-relative): an
// inline variable would be a weak symbol, reached through the GOT.
constexpr InitrdMediaPath initrd_media_path = {
    detail::vendor_media_node(TAVIK_EFI_INITRD_MEDIA_GUID),
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// The highest address the initrd may reach for a kernel at kernel_address:
// below the kernel address's 4 MiB boundary plus 512 MiB, where an early
// kernel can reach it. Summed without wrap, so that a kernel high in the
// address space does not get a limit below itself; the sum is clamped to
// the 32-bit address space.
inline constexpr u32 initrd_window_align = 0x3fffff;
inline constexpr u32 initrd_window = 0x20000000;
constexpr u32 initrd_hard_limit(u32 kernel_address) {
  const u64 limit = u64{kernel_address & ~initrd_window_align} + initrd_window;
  return limit > 0xffffffff ? 0xffffffff : static_cast<u32>(limit);
}

// Loads the initial RAM disk into EfiLoaderData pages below hard_limit.
// EFI_SUCCESS with address and size 0 when nobody offers one; on any
// failure, no room below the limit included, the places are left alone and
// no pages remain. loaded_image and soft_limit are not read.
[[nodiscard]] EFI_STATUS fetch_initrd_by_loadfile2(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                   u32* address_out, u32* size_out,
                                                   u32 soft_limit, u32 hard_limit);

}  // namespace stub

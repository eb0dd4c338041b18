// Files named by an option of the raw load options ("dtb=" for the device
// tree), read from the volume the image was loaded from into one block of
// pages, back to back.
#pragma once
#include "include/types.hpp"
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

// Longest file name taken from the load options, in UTF-16 units.
inline constexpr u32 option_file_name_max = 255;

// What GetInfo is handed: the fixed part of EFI_FILE_INFO and room for a name
// of option_file_name_max units and its NUL. The name to open is built in the
// name area; GetInfo may overwrite it.
struct FileInfoRecord {
  EFI_FILE_INFO fixed;
  CHAR16 name[option_file_name_max + 1];
};
static_assert(sizeof(FileInfoRecord) == 592);
static_assert(offsetof(FileInfoRecord, name) == 80);

// Loads every file that `option` (UTF-16, option_size bytes) names in the
// loaded image's LoadOptions into one EfiLoaderData block, claimed below
// soft_limit first when that is below hard_limit, else below hard_limit.
// On EFI_SUCCESS *address_out and *size_out receive the block and the total
// of file bytes (both 0 when nothing was loaded); on failure they are left
// alone and no block remains.
[[nodiscard]] EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                           const CHAR16* option, u32 option_size, u32 soft_limit,
                                           u32 hard_limit, u32* address_out, u32* size_out);

}  // namespace stub

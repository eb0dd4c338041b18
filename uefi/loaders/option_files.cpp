// The "dtb=" loader. The load options come from the firmware as they are:
// no NUL is required, so every read is bounded by the count of units left,
// and the firmware's buffer is never written.
//
// Sizes come from the file system and are not trusted to fit: the block is a
// 32-bit range of whole pages, so a file or a total that cannot be rounded up
// to pages below 4 GiB is refused like a failed claim, and a Read that
// reports more than it was asked for, or success with nothing delivered
// while bytes are left (a loop without end otherwise), fails the load.
#include "uefi/loaders/option_files.hpp"

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/memory/memory_map.hpp"
#include "uefi/options/boot_options.hpp"
#include "uefi/firmware/system_table.hpp"
#include "support/string_routines.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

// The largest total whose page rounding stays below 4 GiB.
constexpr u64 block_bytes_max = 0x100000000ull - EFI_PAGE_SIZE;

constexpr u32 page_round_up(u32 bytes) { return (bytes + (EFI_PAGE_SIZE - 1)) & ~(EFI_PAGE_SIZE - 1); }

u8* block_bytes(u32 address) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(address)); }

bool ends_name(CHAR16 unit) { return unit == 0 || unit == u' ' || unit == u'\n'; }

// Load options still to be searched: everything before `units` is done with.
struct OptionCursor {
  const CHAR16* units;
  u32 left;

  // Position of the next occurrence of the option, or `left` when there is
  // none. The option needs at least one unit behind it.
  u32 find(const CHAR16* option, u32 option_size) const {
    u32 length = option_size / 2;
    if (length >= left) return left;
    for (u32 p = 0; p < left - length; ++p)
      if (memcmp(units + p, option, option_size) == 0) return p;
    return left;
  }

  // The file name behind the option at `start` into name (NUL-terminated),
  // past any leading separators, with '/' stored as '\'; moves past it and
  // the unit that ended it.
  void take_name(u32 start, CHAR16* name) {
    u32 i = start;
    while (i < left && (units[i] == u'\\' || units[i] == u'/')) ++i;
    u32 n = 0;
    while (i < left && n < option_file_name_max) {
      CHAR16 unit = units[i++];
      if (ends_name(unit)) break;
      name[n++] = unit == u'/' ? u'\\' : unit;
    }
    name[n] = 0;
    units += i;
    left -= i;
  }
};

// A new block for new_total bytes, below soft_limit first when that is the
// lower one.
EFI_STATUS claim_block(u32 new_total, u32* address, u32 soft_limit, u32 hard_limit) {
  if (soft_limit < hard_limit) {
    EFI_STATUS status = claim_pages_below(new_total, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return claim_pages_below(new_total, address, hard_limit);
}

// Reads size bytes of file to destination; a short Read is followed by more.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL* file, u8* destination, u32 size) {
  u32 done = 0;
  while (done < size) {
    UINTN count = size - done;
    EFI_STATUS status = file->Read(file, &count, destination + done);
    if (efi_error(status)) return status;
    if (count == 0 || count > size - done) return EFI_LOAD_ERROR;
    done += static_cast<u32>(count);
  }
  return EFI_SUCCESS;
}

// Every failure once a file is open: the file and the root closed, the block
// (of `bytes`) given back.
void give_up_file(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL* root, u32 bytes, u32 block) {
  file->Close(file);
  root->Close(root);
  release_pages(bytes, block);
}

}  // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* option,
                             u32 option_size, u32 soft_limit, u32 hard_limit, u32* address_out,
                             u32* size_out) {
  if (!address_out || !size_out) return EFI_INVALID_PARAMETER;

  void* options = loaded_image->LoadOptions;
  u32 options_size = loaded_image->LoadOptionsSize;
  adjust_load_options(&options, &options_size);
  OptionCursor cursor{static_cast<const CHAR16*>(options), options ? options_size / 2 : 0};

  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_FILE_PROTOCOL* root = nullptr;
  u32 block = 0;
  u32 total = 0;  // a block exists exactly while total is not 0
  FileInfoRecord info;

  for (;;) {
    u32 at = cursor.find(option, option_size);
    if (at == cursor.left) break;
    cursor.take_name(at + option_size / 2, info.name);

    EFI_STATUS status;
    if (!root) {
      void* interface = nullptr;
      status = boot->HandleProtocol(loaded_image->DeviceHandle,
                                    &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
      if (efi_error(status)) {
        stub_log(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
      }
      auto* volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
      status = volume->OpenVolume(volume, &root);
      if (efi_error(status)) {
        root = nullptr;
        stub_log(LOG_ERROR "ERROR: Failed to open volume\n");
        return status;
      }
    }

    EFI_FILE_PROTOCOL* file = nullptr;
    status = root->Open(root, &file, info.name, EFI_FILE_MODE_READ, 0);
    if (efi_error(status)) {
      stub_log(LOG_ERROR "ERROR: Failed to open file: %ls\n", info.name);
      root->Close(root);
      release_pages(total, block);
      return status;
    }

    UINTN info_size = sizeof(info);
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &info);
    if (efi_error(status)) {
      stub_log(LOG_ERROR "ERROR: Failed to get file info\n");
      give_up_file(file, root, total, block);
      return status;
    }

    // The file must fit, with what is already in, into pages below 4 GiB.
    if (info.fixed.FileSize > block_bytes_max - total) status = EFI_OUT_OF_RESOURCES;
    u32 size = static_cast<u32>(info.fixed.FileSize);
    u32 new_total = total + size;
    bool grows = page_round_up(new_total) > page_round_up(total);
    u32 new_block = 0;
    if (!efi_error(status) && grows)
      status = claim_block(new_total, &new_block, soft_limit, hard_limit);
    if (efi_error(status)) {
      stub_log(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
      give_up_file(file, root, total, block);
      return status;
    }
    if (grows) {
      if (total != 0) {
        memcpy(block_bytes(new_block), block_bytes(block), total);
        release_pages(total, block);
      }
      block = new_block;
    }

    status = read_whole(file, block_bytes(block) + total, size);
    if (efi_error(status)) {
      stub_log(LOG_ERROR "ERROR: Failed to read file\n");
      give_up_file(file, root, new_total, block);
      return status;
    }
    file->Close(file);
    total = new_total;
  }

  *address_out = total != 0 ? block : 0;
  *size_out = total;
  if (root) root->Close(root);
  return EFI_SUCCESS;
}

}  // namespace stub

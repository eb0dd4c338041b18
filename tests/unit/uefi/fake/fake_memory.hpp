// The fake firmware's memory: a memory map that allocations and frees edit
// as a firmware does, and the page ranges the code under test owns.
//
// Allocating retypes the pages in place: the conventional descriptor that
// held them splits into up to three, in address order where it stood, and
// the new piece merges with a neighbour in the list that continues it with
// the same type and attributes. Freeing does the reverse, so that freeing
// everything restores the map that the test gave (descriptors that were
// adjacent and alike may then have merged). Descriptors the test gave keep
// their order: a map need not be sorted.
//
// Only pages allocated through the model can be freed. Freeing any other
// page, an unaligned address, or a map whose descriptors overlap fails the
// test (the model does not guess what a firmware would do).
#pragma once
#include <optional>
#include <vector>

#include "uefi/firmware/efi_tables.hpp"

namespace fake {

using namespace stub;  // as in fake_firmware.hpp

struct PageRange {
  u64 address;
  u64 pages;
  EFI_MEMORY_TYPE type;
};

// A descriptor for test maps.
EFI_MEMORY_DESCRIPTOR descriptor(EFI_MEMORY_TYPE type, u64 start, u64 pages, u64 attribute = 0);

class MemoryModel {
 public:
  void set_map(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors, u32 descriptor_size,
               u32 descriptor_version);
  // A conventional region of real, writable memory (page aligned), appended
  // to the map; returns its address.
  u32 add_ram(u32 bytes);
  // The next GetMemoryMap answer finds `descriptors` more entries (small
  // boot-services regions above the map's highest address), as when the
  // firmware's own allocations split free memory between two calls.
  void grow_on_next_fetch(u32 descriptors) { pending_growth_ += descriptors; }

  // The services, after the firmware's call recording and scripting.
  EFI_STATUS allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                      EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS free(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // The map at the configured stride (the bytes past the record zero) when
  // it fits *size; *size is the map's size either way. key is the firmware's.
  EFI_STATUS get_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN key, UINTN* map_key,
                     UINTN* descriptor_size, u32* descriptor_version);

  const std::vector<EFI_MEMORY_DESCRIPTOR>& map() const { return descriptors_; }
  const std::vector<PageRange>& owned() const { return owned_; }
  u64 owned_pages() const;
  u32 descriptor_size() const { return descriptor_size_; }

 private:
  bool covered_by_conventional(u64 address, u64 end) const;
  bool owned_whole(u64 address, u64 end) const;
  std::optional<u64> highest_free_start(u64 bytes, u64 limit_end) const;
  void retype(u64 address, u64 end, EFI_MEMORY_TYPE type);
  void apply_growth();

  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_;
  u32 descriptor_size_ = sizeof(EFI_MEMORY_DESCRIPTOR);
  u32 descriptor_version_ = 1;
  u32 pending_growth_ = 0;
  std::vector<PageRange> owned_;
  std::vector<std::vector<u8>> ram_;
};

}  // namespace fake

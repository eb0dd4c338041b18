// The stub's layer over the firmware's memory services: the memory map in a
// pool buffer with room to spare, pages below a limit, pages given back,
// pages first fit at or above a minimum, and an image moved into such pages.
//
// Runs only while the boot services are available. Addresses are kept in
// 32-bit variables: what goes to the firmware is zero-extended, what comes
// back is cut to its low 32 bits. Apart from the copy of move_image_to,
// nothing here reads or writes the memory it manages.
#pragma once
#include "include/types.hpp"
#include "support/string_routines.hpp"
#include "uefi/firmware/efi_tables.hpp"

namespace stub {

// Pointers to the caller's variables, filled by fetch_memory_map. The same
// request may be fetched into more than once; descriptor_version and map_key
// may be null, the other four must be set.
struct MemoryMapRequest {
  EFI_MEMORY_DESCRIPTOR** memory_map;  // receives the pool buffer holding the map
  UINTN* memory_map_size;              // in: size offered to GetMemoryMap; out: the map's size
  UINTN* descriptor_size;              // the firmware's stride
  u32* descriptor_version;
  UINTN* map_key;                      // for ExitBootServices
  UINTN* allocated_size;               // the size of the buffer in *memory_map
};
static_assert(!efi_layout_pinned || sizeof(MemoryMapRequest) == 24);
static_assert(!efi_layout_pinned || offsetof(MemoryMapRequest, descriptor_version) == 12);
static_assert(!efi_layout_pinned || offsetof(MemoryMapRequest, allocated_size) == 20);

// The one walk over a map: calls visit(slot, descriptor) for each descriptor
// that lies whole within map_size, in map order, until visit returns false.
// The stride is the firmware's and need not keep the records aligned, so
// each descriptor is read into a copy; visit writes back what it changes
// through the slot. A stride below the record, or a map smaller than one
// stride, is not walked.
template <typename Visit>
void for_each_descriptor(EFI_MEMORY_DESCRIPTOR* memory_map, UINTN map_size, UINTN stride,
                         Visit visit) {
  if (stride < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size < stride) return;
  u8* bytes = reinterpret_cast<u8*>(memory_map);
  for (UINTN offset = 0; offset <= map_size - stride; offset += stride) {
    EFI_MEMORY_DESCRIPTOR descriptor;
    memcpy(&descriptor, bytes + offset, sizeof(descriptor));
    if (!visit(bytes + offset, descriptor)) return;
  }
}

// Every fetch starts from a buffer of this many descriptors of the record's
// size, and keeps room for at least memory_map_spare_descriptors more behind
// the map, so that the map can be fetched again into the same buffer.
inline constexpr u32 memory_map_initial_descriptors = 32;
inline constexpr u32 memory_map_spare_descriptors = 8;

// The current map into a new EfiLoaderData pool buffer that the caller owns
// on success (and frees with FreePool). On failure the caller owns no buffer
// and map_key and descriptor_version are not written. A firmware whose
// descriptors are smaller than EFI_MEMORY_DESCRIPTOR is refused with an
// error message: such a map cannot be walked.
[[nodiscard]] EFI_STATUS fetch_memory_map(const MemoryMapRequest* request);

// size bytes (rounded up to pages) of EfiLoaderData at or below maximum
// (rounded down to the end of a page). *address is written on success only.
[[nodiscard]] EFI_STATUS claim_pages_below(u32 size, u32* address, u32 maximum);

// Gives back the pages of [address, address + size); size 0 does nothing.
// The firmware's status is not reported: no caller could act on it.
void release_pages(u32 size, u32 address);

// size bytes of EfiLoaderData at the first conventional region, in map
// order, that holds them at or above minimum, aligned to alignment (a power
// of two, at least a page). Never memory at or above 4 GiB. EFI_SUCCESS,
// EFI_NOT_FOUND, or the status of a failed map fetch; *address is written
// on success only.
[[nodiscard]] EFI_STATUS allocate_first_fit_above(u32 size, u32 alignment, u32* address,
                                                  u32 minimum);

// Copies image_size bytes from *image_address into allocation_size bytes of
// new pages, at preferred_address when the firmware grants it, else first fit
// above minimum; *image_address then holds the new address. The old copy is
// neither freed nor cleared.
[[nodiscard]] EFI_STATUS move_image_to(u32* image_address, u32 image_size, u32 allocation_size,
                                       u32 preferred_address, u32 alignment, u32 minimum);

}  // namespace stub

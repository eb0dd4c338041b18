// Fuzz target: a hostile firmware under the memory-map fetch, the first-fit
// allocator and the kernel region. Its GetMemoryMap answers with sizes,
// strides, statuses, counts and descriptor bytes that the input chooses; its
// AllocatePages and FreePages grant, refuse and check. Pool blocks are of
// exactly the size asked for, and the part of a map buffer that the firmware
// did not fill is poisoned, so AddressSanitizer reports any read or write
// outside what the firmware handed over. Every call must end, give back all
// pool, hold exactly the pages it reports, and return only what it can.
#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/memory/kernel_region.hpp"
#include "uefi/memory/memory_map.hpp"
#include "uefi/stub_globals.hpp"

// The image's size word, which the stub reads behind the payload.
extern "C" {
u8 unpacked_size_word[4];
}

using namespace stub;

namespace {

constexpr u64 page = EFI_PAGE_SIZE;
constexpr u64 four_gib = u64{1} << 32;
constexpr UINTN largest_pool = 1 << 22;  // a firmware has no more to give
// More map fetches than any input can pay for: the loop must have ended.
constexpr u32 fetch_bound = 1 << 16;

struct Input {
  const u8* data;
  size_t size;
  size_t pos = 0;
  bool empty() const { return pos >= size; }
  u8 byte() { return pos < size ? data[pos++] : 0; }
  u32 word() {
    u32 v = 0;
    for (int i = 0; i < 4; ++i) v |= u32{byte()} << (8 * i);
    return v;
  }
};

Input input{nullptr, 0};
decltype(EFI_BOOT_SERVICES::AllocatePool) original_allocate_pool;
decltype(EFI_BOOT_SERVICES::FreePool) original_free_pool;
std::map<void*, UINTN> pool_sizes;  // live map buffers and their sizes
fuzz::PageLedger held;              // pages the stub holds (addresses only)
u32 fetches = 0;

// The map last handed over: its descriptors as the stub may read them.
std::vector<EFI_MEMORY_DESCRIPTOR> last_map;

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (size > largest_pool) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = original_allocate_pool(type, size, buffer);
  if (status == EFI_SUCCESS) pool_sizes[*buffer] = size;
  return status;
}

EFI_STATUS free_pool(void* buffer) {
  auto it = pool_sizes.find(buffer);
  if (it == pool_sizes.end()) fuzz::fail("FreePool of a block that is not allocated");
  __asan_unpoison_memory_region(buffer, it->second);
  pool_sizes.erase(it);
  return original_free_pool(buffer);
}

u32 pick_stride() {
  static const u32 strides[] = {0, 1, 24, 39, 40, 44, 48, 56, 64, 4096};
  u8 choice = input.byte();
  if (choice < 2 * sizeof(strides) / sizeof(strides[0])) return strides[choice % 10];
  return input.word();
}

EFI_STATUS pick_status() {
  static const EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,
                                        EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, 1 /* a warning */};
  return statuses[input.byte() % 6];
}

void put_descriptor(u8* slot, u32 room) {
  u8 shape = input.byte();
  if (shape & 1) {  // raw bytes
    for (u32 i = 0; i < room; ++i) slot[i] = input.byte();
    return;
  }
  // Mostly plausible regions below 4 GiB, so that the walks find blocks;
  // now and then any 64-bit start or length, or a start inside a page.
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = shape & 2 ? EfiConventionalMemory : (shape >> 4);
  d.PhysicalStart = shape & 4 ? u64{input.word()} << 32 | input.word() : input.word() & ~u32{0xfff};
  if (shape & 0x40) d.PhysicalStart |= input.byte();
  d.NumberOfPages = shape & 8 ? u64{input.word()} << 32 | input.word() : input.word() >> (input.byte() & 31);
  d.Attribute = shape & 0x20 ? EFI_MEMORY_RUNTIME : 0;
  memcpy(slot, &d, std::min<u32>(room, sizeof(d)));
  for (u32 i = sizeof(d); i < room; ++i) slot[i] = 0xee;
}

EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                          UINTN* descriptor_size, u32* version) {
  if (++fetches > fetch_bound) fuzz::fail("the memory-map fetch does not end");
  auto block = pool_sizes.find(map);
  if (block == pool_sizes.end()) fuzz::fail("GetMemoryMap into a buffer that is not pool");
  if (*size != block->second) fuzz::fail("GetMemoryMap offered a size other than the buffer's");
  UINTN offered = *size;
  u8* out = reinterpret_cast<u8*>(map);
  last_map.clear();

  if (input.empty()) {  // out of choices: an honest, empty map
    *descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    *size = 0;
    *key = 1;
    *version = 1;
    __asan_poison_memory_region(out, offered);
    return EFI_SUCCESS;
  }
  u32 stride = pick_stride();
  EFI_STATUS status = pick_status();
  u32 count = input.byte();
  UINTN reported = u64{count} * stride;
  if (input.byte() & 1) reported = input.word();
  *descriptor_size = stride;
  *key = input.byte();
  *version = input.byte();

  // Fill what fits of the reported map, one descriptor at a time.
  UINTN filled = std::min(offered, reported);
  if (status != EFI_SUCCESS && status != 1) filled = 0;
  for (UINTN at = 0; at < filled && stride != 0; at += stride) {
    u32 room = static_cast<u32>(std::min<UINTN>(stride, filled - at));
    put_descriptor(out + at, room);
    if (room >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, out + at, sizeof(d));
      last_map.push_back(d);
    }
  }
  __asan_poison_memory_region(out + filled, offered - filled);
  *size = reported;
  return status;
}

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* memory) {
  if (type != AllocateAddress) fuzz::fail("AllocatePages other than AllocateAddress");
  if (memory_type != EfiLoaderData) fuzz::fail("AllocatePages of a type other than EfiLoaderData");
  u64 start = *memory, end = start + u64{pages} * page;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  if (start % page != 0 || end > four_gib)
    fuzz::fail("AllocatePages of an unaligned or 4 GiB-crossing range");
  if (input.byte() % 4 == 3 || held.overlaps(start, end)) return EFI_NOT_FOUND;
  held.grant(start, pages);
  return EFI_SUCCESS;
}

// The stub may give back only pages it holds; a refused free keeps them.
EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  u64 start = memory, end = start + u64{pages} * page;
  if (pages == 0 || !held.holds(start, end)) fuzz::fail("FreePages of pages the stub does not hold");
  if (input.byte() % 8 == 7) return EFI_INVALID_PARAMETER;
  (void)held.release(start, pages);
  return EFI_SUCCESS;
}

// [start, start + bytes) inside one conventional descriptor of the last map.
bool inside_conventional(u64 start, u64 bytes) {
  for (const EFI_MEMORY_DESCRIPTOR& d : last_map) {
    if (d.Type != EfiConventionalMemory || d.PhysicalStart > start) continue;
    // In pages, so that no product wraps.
    if (d.NumberOfPages >= (start + bytes - d.PhysicalStart + page - 1) / page) return true;
  }
  return false;
}

void check_fetch() {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, stride = 0, allocated = 0, key = 0;
  u32 version = 0;
  stub::MemoryMapRequest request{&map, &map_size, &stride, &version, &key, &allocated};
  if (stub::fetch_memory_map(&request) != EFI_SUCCESS) {
    if (!pool_sizes.empty()) fuzz::fail("a failed fetch left pool allocated");
    return;
  }
  if (pool_sizes.size() != 1 || pool_sizes.begin()->first != map)
    fuzz::fail("a fetch must leave exactly its map buffer");
  if (pool_sizes.begin()->second != allocated) fuzz::fail("allocated_size is not the buffer's size");
  if (stride < sizeof(EFI_MEMORY_DESCRIPTOR)) fuzz::fail("a map accepted at a stride below the record");
  if (map_size > allocated || (allocated - map_size) / stride < stub::memory_map_spare_descriptors)
    fuzz::fail("a map accepted without room for 8 more descriptors");
  free_pool(map);
}

void check_first_fit() {
  u32 size = input.word() >> (input.byte() & 31);
  u32 alignment = u32{1} << (input.byte() % 32);
  u32 minimum = input.word();
  u32 address = 0xdeadbeef;
  EFI_STATUS status = stub::allocate_first_fit_above(size, alignment, &address, minimum);
  if (!pool_sizes.empty()) fuzz::fail("first fit left pool allocated");
  if (status != EFI_SUCCESS) {
    if (address != 0xdeadbeef || held.blocks() != 0) fuzz::fail("a failed first fit wrote or held");
    return;
  }
  u64 bytes = (u64{size} + page - 1) / page * page;
  u64 align = std::max<u64>(alignment, page);
  if (held.blocks() != 1 || held.block_end(address) != address + bytes)
    fuzz::fail("first fit holds other pages than it reports");
  if (address % align != 0 || address < minimum || address + bytes > four_gib)
    fuzz::fail("first fit broke its alignment, minimum or 4 GiB bound");
  if (bytes != 0 && !inside_conventional(address, bytes))
    fuzz::fail("first fit took pages outside conventional memory");
}

void check_kernel_region() {
  u32 length = input.word() >> (input.byte() & 7);
  memcpy(unpacked_size_word, &length, 4);
  u32 image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
  EFI_STATUS status =
      stub::reserve_kernel_region(&image_addr, &image_size, &reserve_addr, &reserve_size, nullptr);
  if (!pool_sizes.empty()) fuzz::fail("the kernel region left pool allocated");
  if (status != EFI_SUCCESS) {
    if (image_addr != 1 || reserve_size != 1 || held.blocks() != 0)
      fuzz::fail("a failed kernel region wrote or held");
    return;
  }
  if (length > stub::kernel_unpacked_room) fuzz::fail("a kernel longer than the kept range accepted");
  if (image_size != 0 || reserve_size != stub::kernel_reserve_size ||
      image_addr != reserve_addr + (stub::kernel_image_offset - stub::kernel_reserve_offset) ||
      (reserve_addr - stub::kernel_reserve_offset) % stub::kernel_base_alignment != 0)
    fuzz::fail("kernel region outputs out of shape");
  // The kept range is held; a refused free may keep more, nothing else is.
  if (!held.holds(reserve_addr, u64{reserve_addr} + reserve_size))
    fuzz::fail("the kept range is not held");
  if (held.pages() > stub::kernel_block_size / page) fuzz::fail("more held than the block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset_firmware();
  input = {data, size};
  pool_sizes.clear();
  held.clear();
  fetches = 0;
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  original_allocate_pool = boot->AllocatePool;
  original_free_pool = boot->FreePool;
  boot->AllocatePool = allocate_pool;
  boot->FreePool = free_pool;
  boot->GetMemoryMap = get_memory_map;
  boot->AllocatePages = allocate_pages;
  boot->FreePages = free_pages;
  log_threshold = 8;  // every message through the formatter and console

  switch (input.byte() % 3) {
    case 0: check_fetch(); break;
    case 1: check_first_fit(); break;
    default: check_kernel_region(); break;
  }
  if (fuzz::live_pool_blocks() != 0) fuzz::fail("pool left allocated");
  return 0;
}

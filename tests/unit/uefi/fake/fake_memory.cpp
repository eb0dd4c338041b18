#include "tests/unit/uefi/fake/fake_memory.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

namespace fake {
namespace {

constexpr u64 page_mask = EFI_PAGE_SIZE - 1;
// A 32-bit firmware hands out AnyPages below 4 GiB.
constexpr u64 any_pages_end = u64{1} << 32;

u64 end_of(const EFI_MEMORY_DESCRIPTOR& d) {
  return d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
}

u64 overlap(u64 a, u64 a_end, u64 b, u64 b_end) {
  u64 lo = std::max(a, b), hi = std::min(a_end, b_end);
  return hi > lo ? hi - lo : 0;
}

// [start, end) of d, as a descriptor of its own.
EFI_MEMORY_DESCRIPTOR piece(const EFI_MEMORY_DESCRIPTOR& d, u64 start, u64 end) {
  EFI_MEMORY_DESCRIPTOR p = d;
  p.PhysicalStart = start;
  p.NumberOfPages = (end - start) >> EFI_PAGE_SHIFT;
  if (d.VirtualStart != 0) p.VirtualStart = d.VirtualStart + (start - d.PhysicalStart);
  return p;
}

}  // namespace

EFI_MEMORY_DESCRIPTOR descriptor(EFI_MEMORY_TYPE type, u64 start, u64 pages, u64 attribute) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  d.Attribute = attribute;
  return d;
}

void MemoryModel::set_map(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors, u32 descriptor_size,
                          u32 descriptor_version) {
  for (size_t i = 0; i < descriptors.size(); ++i)
    for (size_t j = i + 1; j < descriptors.size(); ++j)
      if (overlap(descriptors[i].PhysicalStart, end_of(descriptors[i]), descriptors[j].PhysicalStart,
                  end_of(descriptors[j])) != 0)
        ADD_FAILURE() << "memory map descriptors " << i << " and " << j << " overlap";
  descriptors_ = std::move(descriptors);
  descriptor_size_ = descriptor_size;
  descriptor_version_ = descriptor_version;
}

u32 MemoryModel::add_ram(u32 bytes) {
  u32 pages = (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  ram_.emplace_back((pages + 1) * size_t{EFI_PAGE_SIZE});
  uintptr_t start = reinterpret_cast<uintptr_t>(ram_.back().data());
  start = (start + page_mask) & ~uintptr_t{page_mask};
  descriptors_.push_back(descriptor(EfiConventionalMemory, start, pages));
  return static_cast<u32>(start);
}

EFI_STATUS MemoryModel::allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory) {
  if (!memory || pages == 0 || memory_type >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  u64 bytes = u64{pages} << EFI_PAGE_SHIFT;
  u64 start = 0;
  if (type == AllocateAddress) {
    start = *memory;
    if ((start & page_mask) != 0) return EFI_INVALID_PARAMETER;
    if (start + bytes < start || !covered_by_conventional(start, start + bytes)) return EFI_NOT_FOUND;
  } else if (type == AllocateMaxAddress || type == AllocateAnyPages) {
    u64 limit_end = type == AllocateAnyPages ? any_pages_end
                    : *memory >= ~u64{0} - page_mask ? ~page_mask
                                                     : (*memory + 1) & ~page_mask;
    std::optional<u64> found = highest_free_start(bytes, limit_end);
    if (!found) return EFI_NOT_FOUND;
    start = *found;
  } else {
    ADD_FAILURE() << "AllocatePages with allocation type " << type;
    return EFI_INVALID_PARAMETER;
  }
  retype(start, start + bytes, memory_type);
  owned_.push_back({start, pages, memory_type});
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryModel::free(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  u64 end = memory + (u64{pages} << EFI_PAGE_SHIFT);
  if ((memory & page_mask) != 0 || pages == 0) {
    ADD_FAILURE() << "FreePages of an unaligned or empty range: 0x" << std::hex << memory << " + "
                  << std::dec << pages << " pages";
    return EFI_INVALID_PARAMETER;
  }
  if (end < memory || !owned_whole(memory, end)) {
    ADD_FAILURE() << "FreePages of pages never allocated: 0x" << std::hex << memory << " + "
                  << std::dec << pages << " pages";
    return EFI_NOT_FOUND;
  }
  std::vector<PageRange> kept;
  for (const PageRange& r : owned_) {
    u64 r_end = r.address + (r.pages << EFI_PAGE_SHIFT);
    if (r_end <= memory || r.address >= end) {
      kept.push_back(r);
      continue;
    }
    if (r.address < memory) kept.push_back({r.address, (memory - r.address) >> EFI_PAGE_SHIFT, r.type});
    if (r_end > end) kept.push_back({end, (r_end - end) >> EFI_PAGE_SHIFT, r.type});
  }
  owned_ = std::move(kept);
  retype(memory, end, EfiConventionalMemory);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryModel::get_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN key, UINTN* map_key,
                                UINTN* descriptor_size, u32* descriptor_version) {
  if (!size) return EFI_INVALID_PARAMETER;
  apply_growth();
  UINTN needed = static_cast<UINTN>(descriptors_.size() * descriptor_size_);
  if (descriptor_size) *descriptor_size = descriptor_size_;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map && needed != 0) return EFI_INVALID_PARAMETER;
  u8* out = reinterpret_cast<u8*>(map);
  for (size_t i = 0; i < descriptors_.size() && descriptor_size_ != 0; ++i) {
    u8* slot = out + i * descriptor_size_;
    memset(slot, 0, descriptor_size_);
    memcpy(slot, &descriptors_[i], std::min<size_t>(sizeof(EFI_MEMORY_DESCRIPTOR), descriptor_size_));
  }
  *size = needed;
  if (map_key) *map_key = key;
  if (descriptor_version) *descriptor_version = descriptor_version_;
  return EFI_SUCCESS;
}

u64 MemoryModel::owned_pages() const {
  u64 total = 0;
  for (const PageRange& r : owned_) total += r.pages;
  return total;
}

bool MemoryModel::covered_by_conventional(u64 address, u64 end) const {
  u64 covered = 0;
  for (const EFI_MEMORY_DESCRIPTOR& d : descriptors_)
    if (d.Type == EfiConventionalMemory) covered += overlap(address, end, d.PhysicalStart, end_of(d));
  return covered == end - address;
}

bool MemoryModel::owned_whole(u64 address, u64 end) const {
  u64 covered = 0;
  for (const PageRange& r : owned_)
    covered += overlap(address, end, r.address, r.address + (r.pages << EFI_PAGE_SHIFT));
  return covered == end - address;
}

// Top-down, as firmware commonly allocates: the highest start that keeps the
// block inside one conventional descriptor and below limit_end.
std::optional<u64> MemoryModel::highest_free_start(u64 bytes, u64 limit_end) const {
  std::optional<u64> best;
  for (const EFI_MEMORY_DESCRIPTOR& d : descriptors_) {
    if (d.Type != EfiConventionalMemory) continue;
    u64 end = std::min(end_of(d), limit_end) & ~page_mask;
    if (end < d.PhysicalStart || end - d.PhysicalStart < bytes) continue;
    u64 start = end - bytes;
    if (!best || start > *best) best = start;
  }
  return best;
}

// Gives [address, end) the type: the descriptors it crosses split, in
// place, and each new piece merges with a list neighbour that continues it
// with the same type and attributes.
void MemoryModel::retype(u64 address, u64 end, EFI_MEMORY_TYPE type) {
  std::vector<std::pair<EFI_MEMORY_DESCRIPTOR, bool>> pieces;  // piece, retyped
  for (const EFI_MEMORY_DESCRIPTOR& d : descriptors_) {
    u64 d_end = end_of(d);
    if (overlap(address, end, d.PhysicalStart, d_end) == 0) {
      pieces.push_back({d, false});
      continue;
    }
    u64 lo = std::max(address, d.PhysicalStart), hi = std::min(end, d_end);
    if (d.PhysicalStart < lo) pieces.push_back({piece(d, d.PhysicalStart, lo), false});
    EFI_MEMORY_DESCRIPTOR middle = piece(d, lo, hi);
    middle.Type = type;
    pieces.push_back({middle, true});
    if (hi < d_end) pieces.push_back({piece(d, hi, d_end), false});
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> merged;
  bool last_retyped = false;
  for (const auto& [d, retyped] : pieces) {
    if (!merged.empty() && (retyped || last_retyped)) {
      EFI_MEMORY_DESCRIPTOR& last = merged.back();
      if (end_of(last) == d.PhysicalStart && last.Type == d.Type && last.Attribute == d.Attribute) {
        last.NumberOfPages += d.NumberOfPages;
        last_retyped = last_retyped || retyped;
        continue;
      }
    }
    merged.push_back(d);
    last_retyped = retyped;
  }
  descriptors_ = std::move(merged);
}

void MemoryModel::apply_growth() {
  u64 top = 0x80000000;
  for (const EFI_MEMORY_DESCRIPTOR& d : descriptors_) top = std::max(top, end_of(d));
  // One page each, a page apart, so that none merges with another.
  for (u32 i = 0; i < pending_growth_; ++i)
    descriptors_.push_back(descriptor(EfiBootServicesData, top + u64{i} * 2 * EFI_PAGE_SIZE + EFI_PAGE_SIZE, 1));
  pending_growth_ = 0;
}

}  // namespace fake

/*
 * Plays the firmware's side for the fuzz targets: static tables whose services check each call and
 * abort on a broken contract, and a ledger of granted pages. reset_firmware rebuilds the tables
 * and empties the pool, so one input cannot affect the next. The ledger is separate from that
 * state and belongs to the target that creates it.
 */
#include "tools/uefi/fuzz_firmware.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <set>

#include "uefi/stub_globals.hpp"

namespace fuzz {
using namespace stub;

namespace {

// A piece holds at most 127 units before its NUL (the console writer's
// contract); anything longer means the conversion buffer overflowed.
constexpr size_t max_piece_units = 127;

EFI_SYSTEM_TABLE table;
EFI_BOOT_SERVICES boot;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
std::set<void*> pool;

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  // malloc(0) may return null, which would pass for exhausted memory; one byte gives an empty
  // request a distinct block.
  void* block = malloc(size == 0 ? 1 : size);
  if (!block) return EFI_OUT_OF_RESOURCES;
  pool.insert(block);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS free_pool(void* buffer) {
  // Erasing before the free catches double frees and foreign pointers, null included, since only
  // live blocks are in the set.
  if (pool.erase(buffer) == 0) fail("FreePool of a block that is not allocated");
  free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text) {
  if (self != &con_out) fail("OutputString with a This that is not ConOut");
  size_t units = 0;
  while (text[units] != 0) ++units;
  if (units > max_piece_units) fail("a console piece longer than 127 units");
  if (units == 0) fail("an empty console piece");
  return EFI_SUCCESS;
}

}  // namespace

void reset_firmware() {
  // Leftover blocks are released silently here, so a target has to check live_pool_blocks before
  // the next reset.
  for (void* block : pool) free(block);
  pool.clear();
  boot = {};
  boot.AllocatePool = allocate_pool;
  boot.FreePool = free_pool;
  con_out = {};
  con_out.OutputString = output_string;
  table = {};
  table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  table.BootServices = &boot;
  table.ConOut = &con_out;

  load_image_globals();
  // Set after the globals are restored, so that the restore cannot replace this pointer.
  system_table = &table;
}

size_t live_pool_blocks() { return pool.size(); }

// The end is exclusive: 2 pages at 0x1000 are stored as [0x1000, 0x3000). The lookups below rely
// on blocks that do not overlap.
void PageLedger::grant(u64 start, u64 pages, std::shared_ptr<GuardedRegion> memory) {
  blocks_[start] = Block{start + pages * EFI_PAGE_SIZE, std::move(memory)};
}

bool PageLedger::overlaps(u64 start, u64 end) const {
  // Finds the first block that begins after start; only its predecessor can reach over start. With
  // [0x1000, 0x3000) held, a query from 0x2000 overlaps and one from 0x3000 does not.
  auto it = blocks_.upper_bound(start);
  if (it != blocks_.begin() && std::prev(it)->second.end > start) return true;
  return it != blocks_.end() && it->first < end;
}

// Adjacent blocks are not joined, so a range across their border is not held.
bool PageLedger::holds(u64 start, u64 end) const {
  auto it = blocks_.upper_bound(start);
  if (it == blocks_.begin()) return false;
  --it;
  return it->first <= start && end <= it->second.end;
}

std::optional<u64> PageLedger::block_end(u64 start) const {
  auto it = blocks_.find(start);
  if (it == blocks_.end()) return std::nullopt;
  return it->second.end;
}

std::optional<PageLedger::Range> PageLedger::block_holding(u64 address) const {
  if (!holds(address, address + 1)) return std::nullopt;
  auto it = std::prev(blocks_.upper_bound(address));
  return Range{it->first, it->second.end};
}

bool PageLedger::release(u64 start, u64 pages) {
  const u64 end = start + pages * EFI_PAGE_SIZE;
  if (pages == 0 || !holds(start, end)) return false;
  auto it = std::prev(blocks_.upper_bound(start));
  const u64 block_start = it->first;
  // The copy keeps the end and the backing memory alive past the erase. Releasing one page at
  // 0x2000 from [0x1000, 0x4000) leaves [0x1000, 0x2000) and [0x3000, 0x4000), both sharing that
  // memory.
  const Block block = it->second;
  blocks_.erase(it);
  if (block_start < start) blocks_[block_start] = Block{start, block.memory};
  if (end < block.end) blocks_[end] = Block{block.end, block.memory};
  return true;
}

u64 PageLedger::pages() const {
  u64 total = 0;
  for (const auto& [start, block] : blocks_) total += (block.end - start) / EFI_PAGE_SIZE;
  return total;
}

void fail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

}  // namespace fuzz

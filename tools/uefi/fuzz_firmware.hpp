// The least firmware the stub's fuzz targets need: pool memory of exactly
// the size asked for (so AddressSanitizer sees any access beyond it), a
// console that checks every piece the stub writes, and the books of the pages
// a target's firmware grants. Host only; the unit tests use the full fake
// firmware of tests/unit/uefi, whose memory model keeps a whole map and
// retypes its descriptors: the fuzz targets answer GetMemoryMap from their
// input instead, so they keep only which pages the stub holds.
#pragma once
#include <stddef.h>

#include <map>
#include <memory>
#include <optional>

#include "tests/unit/support/guarded_buffer.hpp"
#include "uefi/firmware/efi_protocols.hpp"

namespace fuzz {

// Points `system_table` at a fresh firmware and puts the stub's globals back
// to their stored values. Call at the start of every input.
void reset_firmware();

// Pool blocks allocated and not freed since the last reset.
size_t live_pool_blocks();

// Aborts (so that libFuzzer reports the input) with a message.
[[noreturn]] void fail(const char* what);

// The pages a target's firmware has granted and the stub not yet given back,
// as blocks [start, end). Giving back part of a block splits it. A block may
// be backed by real memory (a GuardedRegion), which its pieces share and the
// last of them unmaps; a target whose pages are mere addresses gives none.
class PageLedger {
 public:
  void grant(u64 start, u64 pages, std::shared_ptr<GuardedRegion> memory = nullptr);
  // Whether any granted page lies in [start, end).
  [[nodiscard]] bool overlaps(u64 start, u64 end) const;
  // Whether one block holds the whole of [start, end).
  [[nodiscard]] bool holds(u64 start, u64 end) const;
  // The end of the block that begins at start, if one does.
  [[nodiscard]] std::optional<u64> block_end(u64 start) const;
  struct Range {
    u64 start;
    u64 end;
  };
  // The block that holds the page at address, if one does.
  [[nodiscard]] std::optional<Range> block_holding(u64 address) const;
  // Gives back [start, start + pages * 4096); false (nothing changes) when
  // one block does not hold it whole.
  [[nodiscard]] bool release(u64 start, u64 pages);
  [[nodiscard]] u64 pages() const;
  [[nodiscard]] size_t blocks() const { return blocks_.size(); }
  void clear() { blocks_.clear(); }

 private:
  struct Block {
    u64 end;
    std::shared_ptr<GuardedRegion> memory;
  };
  std::map<u64, Block> blocks_;  // by start
};

}  // namespace fuzz

// The initial RAM disk as the kernel finds it: where, how big, and the
// probe's sums over its bytes, which a test compares with the file it gave.
#include "tests/system/probe/boot_data.hpp"
#include "tests/system/probe/checksum.hpp"
#include "tests/system/probe/report.hpp"

#pragma GCC visibility push(hidden)

namespace {
constexpr u64 largest_initrd = 0x10000000;  // 256 MiB: more is not an initrd here
}

void report_initrd(const BootPointers& found) {
  if (!found.have_initrd) return;
  u64 size = found.initrd_end - found.initrd_start;
  fact_hex("initrd.start", found.initrd_start);
  fact_hex("initrd.size", size);
  if (size == 0) return;
  if ((found.initrd_start & 3) != 0 || (found.initrd_end >> 32) != 0 || size > largest_initrd) {
    fact_text("initrd.sum", "not summed");
    return;
  }
  const u8* first = reinterpret_cast<const u8*>(static_cast<u32>(found.initrd_start));
  u32 bytes = static_cast<u32>(size);
  CheckSums sums{0, 0};
  add_words(sums, reinterpret_cast<const u32*>(first), bytes / 4);
  u32 tail = bytes % 4;
  if (tail != 0) {
    u8 last[4] = {0, 0, 0, 0};
    for (u32 i = 0; i < tail; ++i) last[i] = first[bytes - tail + i];
    add_words(sums, reinterpret_cast<const u32*>(last), 1);
  }
  fact_hex("initrd.sum", sums.sum);
  fact_hex("initrd.fold", sums.fold);
}

#pragma GCC visibility pop

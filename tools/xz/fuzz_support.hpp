// Shared by the decoder's fuzz targets: a boot heap, and a multi-call decode
// that tells how many bytes a stream produces before it ends or fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "xz/xz_decompress.hpp"

namespace xz {

// Sets up a 64 KiB boot heap and builds the CRC table.
void fuzz_reset_heap();

struct MultiCallOutcome {
  DecodeStatus status;
  std::vector<uint8_t> out;
};

// Decodes with mode_fixed_window over a window large enough for every
// dictionary (address space reserved once, touched only where written), in
// pieces taken from `splits` (1 to 64 bytes each; all at once when empty),
// and stops once more than out_cap bytes came out. Aborts when a call writes
// at or beyond its dst_len.
MultiCallOutcome fuzz_multi_call(const uint8_t* data, size_t size, const std::vector<uint32_t>& splits,
                                 size_t out_cap);

}  // namespace xz

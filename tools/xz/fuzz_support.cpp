/*
 * Pushes a stream through the decoder in pieces and gathers the output until the decoder leaves
 * status_progress or the cap is passed. Decodes share one static heap and one window mapping, so
 * callers reset the heap before each decode.
 */
#include "tools/xz/fuzz_support.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "include/global_offset_table.hpp"
#include "xz/crc32.hpp"
#include "xz/xz_decompress.hpp"

namespace xz {
namespace {
alignas(8) uint8_t heap[0x10000];
constexpr uint32_t window_size = 0xfffffff0;  // above the largest dictionary, 3 GiB
}  // namespace

void fuzz_reset_heap() {
  heap_start = heap;
  heap_end = heap + sizeof heap;
  heap_cursor = nullptr;
  heap_live = 0;
  crc32_build_table();
}

MultiCallOutcome fuzz_multi_call(const uint8_t* data, size_t size, const std::vector<uint32_t>& splits,
                                 size_t out_cap) {
  // Mapped on the first call and kept for later ones; MAP_NORESERVE lets nearly 4 GiB be reserved
  // without memory behind it.
  static auto* window = static_cast<uint8_t*>(
      mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (window == MAP_FAILED) abort();
  MultiCallOutcome r{status_progress, {}};
  XzStreamDecoder* s = xz_stream_open(mode_fixed_window, window_size);
  if (s == nullptr) abort();
  xz_stream_attach_window(s, window);
  size_t in_at = 0;
  for (size_t call = 0; r.status == status_progress; ++call) {
    uint32_t piece = splits.empty() ? 1u << 16 : splits[call % splits.size()];
    uint32_t in_n = static_cast<uint32_t>(std::min<size_t>(splits.empty() ? size : piece, size - in_at));
    // Output takes the next entry, so with 37 splits call 36 pairs splits[36] for input with
    // splits[0] for output.
    uint32_t out_n = splits.empty() ? 1u << 16 : splits[(call + 1) % splits.size()];
    // Exactly sized copies: the sanitizer sees any read or write past them.
    std::vector<uint8_t> src(data + in_at, data + in_at + in_n);
    std::vector<uint8_t> dst(out_n);
    DecodeBuffers b{src.data(), 0, in_n, dst.data(), 0, out_n};
    r.status = xz_stream_decode(s, &b);
    if (b.src_pos > in_n || b.dst_pos > out_n) abort();
    in_at += b.src_pos;
    r.out.insert(r.out.end(), dst.begin(), dst.begin() + b.dst_pos);
    // Leaves status_progress in the result, which tells a capped run from a finished one.
    if (r.out.size() > out_cap) break;
  }
  xz_stream_close(s);
  if (heap_live != 0) abort();
  return r;
}

}  // namespace xz

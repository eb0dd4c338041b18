// libFuzzer target for the multi-call decoder: the first byte chooses a
// split of input and output into pieces of 1 to 64 bytes; the output must
// equal that of one multi-call pass with whole buffers, and no call may read
// or write outside its pieces. Its seeds are streams behind such a byte
// (make_seeds.sh), so that it starts from valid magic.
#include <cstdlib>
#include <vector>

#include "tools/xz/fuzz_support.hpp"

using namespace xz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  std::vector<uint32_t> splits(37);
  for (auto& s : splits) {
    seed = seed * 1103515245u + 12345u;
    s = 1 + ((seed >> 16) % 64);
  }
  fuzz_reset_heap();
  MultiCallOutcome whole = fuzz_multi_call(data + 1, size - 1, {}, 4u << 20);
  if (whole.out.size() > (4u << 20)) return 0;
  fuzz_reset_heap();
  MultiCallOutcome pieces = fuzz_multi_call(data + 1, size - 1, splits, 4u << 20);
  if (whole.status == status_end) {
    if (pieces.status != status_end || pieces.out != whole.out) abort();
  } else if (pieces.status == status_end) {
    abort();
  }
  return 0;
}

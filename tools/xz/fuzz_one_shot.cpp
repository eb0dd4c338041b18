// libFuzzer target for the one-shot entry. Its input is a payload as the image
// carries it: a stream and, as its last four bytes, the unpacked-size word
// that bounds the output. A multi-call pass over the same bytes, with no
// bound, tells what the stream itself produces; the one-shot call must then
// agree with it: where the stream produces no more than the word, on the
// result, the message and every byte; where it produces more, on refusing it
// as corrupt. The output region ends at an inaccessible page right behind
// dst + word, so that any write past the word faults.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/global_offset_table.hpp"
#include "tests/unit/support/guarded_buffer.hpp"
#include "tools/xz/fuzz_support.hpp"
#include "xz/xz_decompress.hpp"

using namespace xz;

namespace {
std::string message;
void remember(const char* m) { message = m; }
constexpr size_t out_cap = 16u << 20;
constexpr size_t failing_room = 256u << 20;

// failing_room bytes whose end is the guard page.
uint8_t* failing_region() {
  static GuardedRegion region(failing_room);
  return region.data();
}

// The payload's last four bytes, little-endian; none in a shorter input.
uint32_t size_word(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* w = data + size - 4;
  return w[0] | w[1] << 8 | w[2] << 16 | uint32_t{w[3]} << 24;
}
}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reset_heap();
  MultiCallOutcome ref = fuzz_multi_call(data, size, {}, out_cap);
  if (ref.out.size() > out_cap) return 0;
  if (ref.status == status_progress || ref.status == status_dict_limit) abort();
  const uint32_t word = size_word(data, size);
  const bool beyond_word = ref.out.size() > word;
  const bool ok = ref.status == status_end && !beyond_word;

  fuzz_reset_heap();
  std::vector<uint8_t> src(data, data + size);
  uint8_t* const region = failing_region();
  uint8_t* out = region + failing_room - (word < failing_room ? word : failing_room);
  message.clear();
  int rc = xz_decompress_buffer(src.empty() ? out : src.data(), static_cast<uint32_t>(size), out, remember);
  if ((rc == 0) != ok) abort();
  if (ok && !ref.out.empty() && memcmp(out, ref.out.data(), ref.out.size()) != 0) abort();
  if (!ok && message != xz_status_message(beyond_word ? status_corrupt : ref.status)) abort();
  if (heap_live != 0 || heap_cursor != heap_start) abort();
  madvise(region, failing_room, MADV_DONTNEED);  // keep the resident size down
  return 0;
}

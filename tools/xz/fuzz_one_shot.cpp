// libFuzzer target for the one-shot entry. The one-shot output has no bound
// of its own, so a multi-call pass first finds how much the input produces.
// A stream that decodes gets an output buffer of exactly that size, watched by
// the address sanitizer; a failing one may legitimately write on to the end
// of its block before the failure shows, so it gets a large region that ends
// at an inaccessible page. Both decodes must agree on the result, the message
// and every byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/global_offset_table.hpp"
#include "tools/xz/fuzz_support.hpp"
#include "xz/xz_decompress.hpp"

using namespace xz;

namespace {
std::string message;
void remember(const char* m) { message = m; }
constexpr size_t out_cap = 16u << 20;
constexpr size_t failing_room = 256u << 20;

uint8_t* failing_region() {
  static uint8_t* region = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* r = static_cast<uint8_t*>(mmap(nullptr, failing_room + page, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (r == MAP_FAILED) abort();
    mprotect(r + failing_room, page, PROT_NONE);
    return r;
  }();
  return region;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reset_heap();
  MultiCallOutcome ref = fuzz_multi_call(data, size, {}, out_cap);
  if (ref.out.size() > out_cap) return 0;
  bool ok = ref.status == status_end;
  if (!ok && (ref.status == status_progress || ref.status == status_dict_limit)) abort();

  fuzz_reset_heap();
  std::vector<uint8_t> src(data, data + size);
  auto* out = ok ? static_cast<uint8_t*>(malloc(ref.out.size() ? ref.out.size() : 1)) : failing_region();
  message.clear();
  int rc = xz_decompress_buffer(src.empty() ? out : src.data(), static_cast<uint32_t>(size), out, remember);
  if ((rc == 0) != ok) abort();
  if (ok && !ref.out.empty() && memcmp(out, ref.out.data(), ref.out.size()) != 0) abort();
  if (!ok && message != xz_status_message(ref.status)) abort();
  if (heap_live != 0 || heap_cursor != heap_start) abort();
  if (ok) {
    free(out);
  } else {
    madvise(out, failing_room, MADV_DONTNEED);  // keep the resident size down
  }
  return 0;
}

// xzdecode IN OUT: decodes IN with the one-shot entry into one flat buffer
// sized from the stream's Index and writes it to OUT ('-' for standard
// output). On failure it prints the entry's message, writes nothing and exits
// with status 1.
//
// The one-shot entry puts no bound on its output, so the buffer ends right at
// an inaccessible guard page: a damaged stream that would write past the size
// its Index gives is stopped there and reported as corrupt data.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "global_offset_table.hpp"
#include "tools/xz/stream_size.hpp"
#include "xz/crc32.hpp"
#include "xz/xz_decompress.hpp"

using namespace xz;

namespace {

// When no Index can be read: as much as the address space spares.
constexpr size_t fallback_capacity = sizeof(size_t) == 8 ? static_cast<size_t>(uint64_t{1} << 32) : size_t{1} << 30;
const char* failure_message = nullptr;

void remember_failure(const char* message) { failure_message = message; }

void on_guard_fault(int) {
  static const char text[] = "xzdecode: XZ-compressed data is corrupt\n";
  (void)!write(2, text, sizeof text - 1);
  _exit(1);
}

// The whole input in one malloc'd block (not zero-filled first).
struct Input {
  uint8_t* data = nullptr;
  size_t size = 0;
};

bool read_file(const char* path, Input& in) {
  FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (!f) return false;
  struct stat st;
  size_t capacity = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 1 << 16;
  in.data = static_cast<uint8_t*>(std::malloc(capacity));
  for (size_t n = 1; in.data != nullptr && n != 0;) {
    if (in.size == capacity) {
      capacity *= 2;
      in.data = static_cast<uint8_t*>(std::realloc(in.data, capacity));
      if (in.data == nullptr) break;
    }
    n = std::fread(in.data + in.size, 1, capacity - in.size, f);
    in.size += n;
  }
  bool ok = in.data != nullptr && !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xzdecode IN OUT   (OUT may be - for standard output)\n");
    return 2;
  }
  Input input;
  if (!read_file(argv[1], input)) {
    std::perror(argv[1]);
    return 2;
  }
  if (input.size > 0xffffffffu) {
    std::fprintf(stderr, "xzdecode: input larger than 4 GiB\n");
    return 2;
  }

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto sized = first_stream_unpacked_size(input.data, input.size);
  // An Index may claim more than the address space holds; the decode itself
  // then tells what is wrong with the stream.
  if (sized && *sized > fallback_capacity) sized.reset();
  size_t out_size = sized ? static_cast<size_t>(*sized) : fallback_capacity;
  size_t mapped = (out_size + page - 1) / page * page;
  // A sized output is mapped in at once rather than page by page as the
  // decoder reaches it.
  const int populate = sized ? MAP_POPULATE : 0;
  auto* region = static_cast<uint8_t*>(mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | populate, -1, 0));
  if (region == MAP_FAILED) {
    std::perror("xzdecode: mmap");
    return 2;
  }
  mprotect(region + mapped, page, PROT_NONE);
  uint8_t* out = region + (mapped - out_size);
  signal(SIGSEGV, on_guard_fault);
  signal(SIGBUS, on_guard_fault);

  // The boot heap: 64 KiB, as in the image.
  alignas(8) static uint8_t heap[0x10000];
  heap_start = heap;
  heap_end = heap + sizeof heap;

  if (sized) {
    if (xz_decompress_buffer(input.data, static_cast<uint32_t>(input.size), out, remember_failure) != 0) {
      std::fprintf(stderr, "xzdecode: %s\n", failure_message);
      return 1;
    }
  } else {
    // No Index to go by (something other than padding or a whole stream
    // follows the first one): the same one-shot decode, through its parts,
    // so that the output's length is known afterwards.
    crc32_build_table();
    XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
    DecodeBuffers b{input.data, 0, static_cast<uint32_t>(input.size), out, 0, unbounded_output};
    DecodeStatus status = s ? xz_stream_decode(s, &b) : status_out_of_memory;
    if (s) xz_stream_close(s);
    if (status != status_end) {
      std::fprintf(stderr, "xzdecode: %s\n", xz_status_message(status));
      return 1;
    }
    out_size = b.dst_pos;
  }
  FILE* f = std::strcmp(argv[2], "-") == 0 ? stdout : std::fopen(argv[2], "wb");
  if (!f) {
    std::perror(argv[2]);
    return 2;
  }
  bool ok = std::fwrite(out, 1, out_size, f) == out_size;
  ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
  return ok ? 0 : 2;
}

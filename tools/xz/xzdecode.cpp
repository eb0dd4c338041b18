// xzdecode IN OUT: decodes the first .xz stream of IN with the one-shot
// decoder into one flat buffer and writes the bytes it produced to OUT ('-'
// for standard output). Exit status:
//   0  decoded and written;
//   1  the decoder refused the input: its message is printed, nothing written;
//   2  a problem of this command: usage, a file, or an output larger than the
//      buffer it can reserve;
//   3  a crash: a memory fault anywhere but at the output buffer's guard page.
//
// The one-shot decoder puts no bound on its output, so the buffer is a
// reservation as large as the decoder's 32-bit output position can reach (as
// much as a 32-bit address space spares), followed by an inaccessible guard
// page. The unpacked size that the file's tail announces is read only to map
// that much of the reservation in at once: whatever the bytes behind the
// first stream say, the decoded length alone decides what is written.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "include/global_offset_table.hpp"
#include "tools/xz/stream_size.hpp"
#include "xz/crc32.hpp"
#include "xz/xz_decompress.hpp"

using namespace xz;

namespace {

constexpr int exit_refused = 1;
constexpr int exit_trouble = 2;
constexpr int exit_crashed = 3;

constexpr size_t output_capacity = sizeof(size_t) == 8 ? static_cast<size_t>(uint64_t{1} << 32) : size_t{1} << 30;

// The guard page behind the output buffer, for the fault handler.
uintptr_t guard_begin = 0;
uintptr_t guard_end = 0;

void write_text(const char* text) { (void)!write(2, text, std::strlen(text)); }

void on_fault(int signal, siginfo_t* info, void*) {
  // Only a fault that the kernel raised for an access to the guard page is the
  // output running past the buffer; anything else (a stray pointer, a signal
  // sent from outside) is a crash and must not pass for a verdict on the data.
  auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (signal == SIGSEGV && info->si_code == SEGV_ACCERR && at >= guard_begin && at < guard_end) {
    write_text(sizeof(size_t) == 8 ? "xzdecode: output larger than 4 GiB\n" : "xzdecode: output larger than 1 GiB\n");
    _exit(exit_trouble);
  }
  write_text(signal == SIGSEGV ? "xzdecode: crashed: SIGSEGV\n" : "xzdecode: crashed: SIGBUS\n");
  _exit(exit_crashed);
}

void catch_faults() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

// The whole input in one block: a regular file mapped (read-only, no copy),
// anything else read into a malloc'd block (not zero-filled first).
struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

bool read_file(const char* path, Input& in) {
  FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (!f) return false;
  struct stat st;
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) {
    void* mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(f), 0);
    if (mapped != MAP_FAILED) {
      in.data = static_cast<const uint8_t*>(mapped);
      in.size = static_cast<size_t>(st.st_size);
      if (f != stdin) std::fclose(f);
      return true;
    }
  }
  size_t capacity = regular ? static_cast<size_t>(st.st_size) + 1 : 1 << 16;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(capacity));
  for (size_t n = 1; block != nullptr && n != 0;) {
    if (in.size == capacity) {
      capacity *= 2;
      block = static_cast<uint8_t*>(std::realloc(block, capacity));
      if (block == nullptr) break;
    }
    n = std::fread(block + in.size, 1, capacity - in.size, f);
    in.size += n;
  }
  in.data = block;
  bool ok = block != nullptr && !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// Not GuardedRegion (tests/unit/support): a shipped tool, whose guard a fault
// handler reads and whose room takes huge pages.
// The output reservation and its guard page; the first expected bytes mapped
// in at once rather than page by page as the decoder reaches them, in huge
// pages where the system gives them: a far match's source is then seldom a
// translation miss as well as a cache miss.
uint8_t* reserve_output(size_t expected) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* region = static_cast<uint8_t*>(mmap(nullptr, output_capacity + page, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (region == MAP_FAILED) return nullptr;
  if (mprotect(region + output_capacity, page, PROT_NONE) != 0) return nullptr;
  guard_begin = reinterpret_cast<uintptr_t>(region + output_capacity);
  guard_end = guard_begin + page;
  size_t populated = (expected + page - 1) / page * page;
  (void)madvise(region, output_capacity, MADV_HUGEPAGE);
  if (populated > 0 && populated <= output_capacity) (void)madvise(region, populated, MADV_POPULATE_WRITE);
  return region;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xzdecode IN OUT   (OUT may be - for standard output)\n");
    return exit_trouble;
  }
  Input input;
  if (!read_file(argv[1], input)) {
    std::perror(argv[1]);
    return exit_trouble;
  }
  if (input.size > 0xffffffffu) {
    std::fprintf(stderr, "xzdecode: input larger than 4 GiB\n");
    return exit_trouble;
  }

  // A hint only: the tail may belong to no stream at all.
  auto announced = first_stream_unpacked_size(input.data, input.size);
  uint8_t* out = reserve_output(announced && *announced <= output_capacity ? static_cast<size_t>(*announced) : 0);
  if (out == nullptr) {
    std::perror("xzdecode: mmap");
    return exit_trouble;
  }
  catch_faults();

  // The boot heap: 64 KiB, as in the image.
  alignas(8) static uint8_t heap[0x10000];
  heap_start = heap;
  heap_end = heap + sizeof heap;

  // The one-shot entry's steps, so that the output's length is known after.
  crc32_build_table();
  XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
  DecodeBuffers b{input.data, 0, static_cast<uint32_t>(input.size), out, 0, unbounded_output};
  DecodeStatus status = s ? xz_stream_decode(s, &b) : status_out_of_memory;
  if (s) xz_stream_close(s);
  if (status != status_end) {
    std::fprintf(stderr, "xzdecode: %s\n", xz_status_message(status));
    return exit_refused;
  }

  FILE* f = std::strcmp(argv[2], "-") == 0 ? stdout : std::fopen(argv[2], "wb");
  if (!f) {
    std::perror(argv[2]);
    return exit_trouble;
  }
  bool ok = std::fwrite(out, 1, b.dst_pos, f) == b.dst_pos;
  ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
  return ok ? 0 : exit_trouble;
}

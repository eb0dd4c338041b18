// The boot core's bridge to the XZ decoder: hands it the boot heap and unpacks
// the carried kernel to its run address in one call. Runs on the boot stack,
// after the boot entry has fixed up global_offset_table and cleared the zero
// data, so every global is reached through its slot.
#include "boot/run_decompression.hpp"
#include "include/global_offset_table.hpp"
#include "include/halt.hpp"
#include "xz/xz_decompress.hpp"

namespace {
constexpr char uncompressing_text[] = "Uncompressing Tavik...";
constexpr char done_text[] = " done, booting the kernel.\n";
constexpr char decoder_error_text[] = "decompressor returned an error";
}  // namespace

extern "C" void run_decompression(u8* output, u8* heap_start, u8* heap_end, u32 machine_number) {
  GlobalOffsetTable& got = global_offset_table;
  *got.heap_start = heap_start;
  *got.heap_end = heap_end;
  *got.unpack_target = output;
  *got.machine_id = machine_number;

  boot_console_write(uncompressing_text);
  // The length covers the stream and the size word behind it; the decoder
  // stops at the Stream Footer and never reads the word.
  u32 length = static_cast<u32>(got.payload_end - got.payload_start);
  if (xz::xz_decompress_buffer(got.payload_start, length, output, got.halt_with_message) != 0)
    halt_with_message(decoder_error_text);
  boot_console_write(done_text);
}

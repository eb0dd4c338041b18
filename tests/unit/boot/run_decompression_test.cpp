// The decompression driver with the real failure handlers: what the console
// receives, the globals it sets, and the halt on a damaged payload.
#include "boot/run_decompression.hpp"
#include "include/halt.hpp"
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

class RunDecompressionTest : public BootHeapTest {
 protected:
  void SetUp() override {
    BootHeapTest::SetUp();
    saved = global_offset_table;
    boot_console_record().clear();
  }
  void TearDown() override { global_offset_table = saved; }

  // Points the payload slots at a stream with its size word behind it.
  void carry(const Bytes& stream, u32 size_word) {
    payload = stream;
    put_le32(payload, size_word);
    global_offset_table.payload_start = payload.data();
    global_offset_table.payload_end = payload.data() + payload.size();
  }

  GlobalOffsetTable saved;
  Bytes payload;
  u8 heap[0x10000];
};

const Bytes kernel = {'k', 'e', 'r', 'n', 'e', 'l', ' ', 'i', 'm', 'a', 'g', 'e'};

TEST_F(RunDecompressionTest, UnpacksAndReports) {
  carry(make_stream({TestBlock{stored_lzma2(kernel), kernel, true}}), static_cast<u32>(kernel.size()));
  Bytes out(kernel.size());
  run_decompression(out.data(), heap, heap + sizeof heap, 0x8e0);
  EXPECT_EQ(out, kernel);
  EXPECT_EQ(boot_console_record(), "Uncompressing Tavik... done, booting the kernel.\n");
  EXPECT_EQ(heap_start, heap);
  EXPECT_EQ(heap_end, heap + sizeof heap);
  EXPECT_EQ(unpack_target, out.data());
  EXPECT_EQ(machine_id, 0x8e0u);
  EXPECT_EQ(heap_live, 0u);
}

TEST_F(RunDecompressionTest, DamagedPayloadHaltsWithTheDecodersMessage) {
  Bytes stream = make_stream({TestBlock{stored_lzma2(kernel), kernel, true}});
  stream[12 + 12 + 5] ^= 0x20;  // a byte of the stored data: the check fails
  carry(stream, static_cast<u32>(kernel.size()));
  Bytes out(64);
  try {
    run_decompression(out.data(), heap, heap + sizeof heap, 0);
    FAIL() << "run_decompression returned";
  } catch (const BootHalted& h) {
    EXPECT_EQ(h.console, std::string("Uncompressing Tavik...\n\nXZ-compressed data is corrupt\n\n -- System halted"));
  }
}

TEST_F(RunDecompressionTest, WrongMagicHaltsWithItsMessage) {
  Bytes stream = make_stream({TestBlock{stored_lzma2(kernel), kernel}});
  stream[1] = 'X';
  carry(stream, 0);
  Bytes out(64);
  try {
    run_decompression(out.data(), heap, heap + sizeof heap, 0);
    FAIL() << "run_decompression returned";
  } catch (const BootHalted& h) {
    EXPECT_NE(h.console.find(std::string("\n\n") + bad_magic_text + "\n\n -- System halted"), std::string::npos);
  }
}

// Should the error callback ever come back, the driver halts by itself.
void returning_callback(const char*) {}

TEST_F(RunDecompressionTest, CallbackThatReturnsEndsInTheDriversOwnHalt) {
  Bytes stream(24, 0);
  carry(stream, 0);
  global_offset_table.halt_with_message = returning_callback;
  Bytes out(64);
  try {
    run_decompression(out.data(), heap, heap + sizeof heap, 0);
    FAIL() << "run_decompression returned";
  } catch (const BootHalted& h) {
    EXPECT_EQ(h.console, "Uncompressing Tavik...\n\ndecompressor returned an error\n\n -- System halted");
  }
}

}  // namespace
}  // namespace xz

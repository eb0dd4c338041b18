// Damage of any single byte of a small CRC32 stream: the one-shot entry gives
// one of its five messages, or, where the format cannot notice the change,
// the stream's own output; it never writes past what the stream may produce
// (the output region ends at an inaccessible page).
#include <set>

#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

class ByteChangeTest : public BootHeapTest {
 protected:
  // capacity: room for what a damaged chunk header could still ask for.
  void check_every_change(const std::string& stream, const std::string& plain, bool every_value) {
    const Bytes in = read_file(streams_dir() + "/" + stream);
    const Bytes want = read_file(streams_dir() + "/" + plain);
    const std::set<std::string> messages = {corrupt_text, unsupported_text, bad_magic_text,
                                            out_of_memory_text, "Bug in the XZ decompressor"};
    size_t unnoticed = 0, tried = 0;
    for (size_t at = 0; at < in.size(); ++at) {
      for (u32 delta = 1; delta < 256; delta = every_value ? delta + 1 : delta * 2 + 1) {
        Bytes damaged = in;
        damaged[at] = static_cast<u8>(damaged[at] ^ delta);
        OneShotResult r = decode_one_shot(damaged, capacity, want.size());
        ++tried;
        if (r.rc == 0) {
          ++unnoticed;
          ASSERT_TRUE(std::equal(want.begin(), want.end(), r.out.begin()))
              << "byte " << at << " ^ " << delta << " decoded to other bytes";
        } else {
          ASSERT_EQ(r.rc, -1);
          ASSERT_TRUE(messages.count(r.message)) << r.message;
          // Never the internal-fault message: every failure has its cause.
          ASSERT_NE(r.message, "Bug in the XZ decompressor") << "byte " << at << " ^ " << delta;
        }
        ASSERT_EQ(heap_live, 0u);
      }
    }
    // Only the range coder's first byte plays no part in the output.
    EXPECT_LE(unnoticed, every_value ? 255u : 8u) << "of " << tried;
  }
  static constexpr size_t capacity = 8u << 20;
};

TEST_F(ByteChangeTest, EveryValueOfEveryByteOfASmallArmStream) {
  check_every_change("small-arm.xz", "small-code.bin", true);
}

TEST_F(ByteChangeTest, SampledValuesOfEveryByteOfALargerStream) {
  check_every_change("small-text.xz", "small-text.bin", false);
}

}  // namespace
}  // namespace xz

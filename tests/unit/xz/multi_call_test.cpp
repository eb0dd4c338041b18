// The multi-call modes: any split of input and output into pieces of 1 to 64
// bytes gives the one-shot output, and no call writes at or beyond dst_len.
#include <random>

#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

// mode_grow takes its windows from the boot heap: give it room for them.
class MultiCallTest : public BootHeapTest {
 protected:
  void SetUp() override {
    BootHeapTest::SetUp();
    big_heap.resize(20u << 20);
    heap_start = big_heap.data();
    heap_end = big_heap.data() + big_heap.size();
  }
  std::vector<u8> big_heap;
};

std::vector<u32> random_pieces(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<u32> size(1, 64);
  std::vector<u32> p(n);
  for (auto& x : p) x = size(rng);
  return p;
}

struct SplitCase {
  const char* stream;
  const char* plain;
  u32 dict;  // the stream's dictionary: the fixed window's size
};

class SplitTest : public MultiCallTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, EverySplitGivesTheOneShotOutput) {
  const SplitCase& c = GetParam();
  const Bytes in = read_file(streams_dir() + "/" + c.stream);
  const Bytes want = read_file(streams_dir() + "/" + c.plain);
  OneShotResult one = decode_one_shot(in, want.size());
  ASSERT_EQ(one.rc, 0) << one.message;
  ASSERT_EQ(one.out, want);
  std::mt19937 rng(1234);
  for (int round = 0; round < 3; ++round) {
    std::vector<u32> ins = random_pieces(rng, 97), outs = random_pieces(rng, 89);
    for (DecoderMode mode : {mode_fixed_window, mode_grow}) {
      MultiCallResult m = decode_multi_call(in, mode, c.dict, ins, outs);
      EXPECT_EQ(m.status, status_end) << "mode " << mode << " round " << round;
      EXPECT_TRUE(m.out == want) << "mode " << mode << " round " << round;
      EXPECT_FALSE(m.wrote_past_limit) << "mode " << mode << " round " << round;
      EXPECT_EQ(heap_live, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SplitTest,
    ::testing::Values(SplitCase{"small-arm.xz", "small-code.bin", 8u << 20},
                      SplitCase{"small-text.xz", "small-text.bin", 8u << 20},
                      SplitCase{"arm-ten.xz", "ten.bin", 8u << 20},
                      SplitCase{"dict-4KiB.xz", "text.bin", 4096},
                      SplitCase{"dict-6KiB.xz", "text.bin", 6144},
                      SplitCase{"blocks.xz", "text.bin", 8u << 20},
                      SplitCase{"blocks-arm.xz", "code.bin", 8u << 20},
                      SplitCase{"check-none-arm.xz", "code.bin", 8u << 20},
                      SplitCase{"incompressible.xz", "random.bin", 8u << 20},
                      SplitCase{"empty.xz", "empty.bin", 4096},
                      SplitCase{"two-streams.xz", "code.bin", 8u << 20}),
    [](const auto& info) { return test_name(info.param.stream); });

TEST_F(MultiCallTest, DictionaryAboveTheCeilingIsRefused) {
  const Bytes in = read_file(streams_dir() + "/small-text.xz");  // 8 MiB dictionary
  for (DecoderMode mode : {mode_fixed_window, mode_grow}) {
    MultiCallResult m = decode_multi_call(in, mode, 1u << 20, {64}, {64});
    EXPECT_EQ(m.status, status_dict_limit) << mode;
  }
}

TEST_F(MultiCallTest, GrowWithoutHeapForTheWindowIsOutOfMemory) {
  const Bytes in = read_file(streams_dir() + "/small-text.xz");
  heap_end = heap_start + 0x10000;  // records fit, an 8 MiB window does not
  MultiCallResult m = decode_multi_call(in, mode_grow, 64u << 20, {64}, {64});
  EXPECT_EQ(m.status, status_out_of_memory);
  EXPECT_EQ(heap_live, 0u);
}

TEST_F(MultiCallTest, GrowTakesALargerWindowOnlyWhenABlockNeedsOne) {
  // Two streams' worth of blocks: a 4 KiB block, then one of 8 MiB, then 4 KiB.
  XzStreamDecoder* s = xz_stream_open(mode_grow, 16u << 20);
  ASSERT_EQ(lzma2_reset(s->lzma2, 0), status_progress);
  u8* small = s->lzma2->window.base;
  EXPECT_EQ(s->lzma2->window.alloc_size, 4096u);
  ASSERT_EQ(lzma2_reset(s->lzma2, 22), status_progress);
  EXPECT_EQ(s->lzma2->window.alloc_size, 8u << 20);
  EXPECT_NE(s->lzma2->window.base, nullptr);
  u8* large = s->lzma2->window.base;
  ASSERT_EQ(lzma2_reset(s->lzma2, 0), status_progress);
  EXPECT_EQ(s->lzma2->window.base, large);  // never shrinks
  EXPECT_EQ(s->lzma2->window.capacity, 4096u);
  (void)small;
  xz_stream_close(s);
  EXPECT_EQ(heap_live, 0u);
}

TEST_F(MultiCallTest, FixedWindowWithoutWindowIsOutOfMemory) {
  XzStreamDecoder* s = xz_stream_open(mode_fixed_window, 1u << 20);
  EXPECT_EQ(lzma2_reset(s->lzma2, 0), status_out_of_memory);
  xz_stream_close(s);
}

TEST_F(MultiCallTest, NoProgressTwiceIsStalled) {
  const Bytes in = read_file(streams_dir() + "/small-text.xz");
  XzStreamDecoder* s = xz_stream_open(mode_grow, 16u << 20);
  Bytes half(in.begin(), in.begin() + in.size() / 2);
  Bytes out(1 << 16);
  DecodeBuffers b{half.data(), 0, static_cast<u32>(half.size()), out.data(), 0, static_cast<u32>(out.size())};
  EXPECT_EQ(xz_stream_decode(s, &b), status_progress);
  EXPECT_EQ(b.src_pos, half.size());
  EXPECT_EQ(xz_stream_decode(s, &b), status_progress);  // nothing new: first time
  EXPECT_EQ(xz_stream_decode(s, &b), status_stalled);   // and again
  xz_stream_close(s);
}

// Every cut of a small stream into two calls, for streams whose Index has
// one, two and three bytes of Index Padding: what a call reads before it runs
// dry (of the Index, its padding and its CRC32 too) counts as read.
TEST_F(MultiCallTest, EveryCutIntoTwoCallsGivesTheStream) {
  // Stored blocks: 6 bytes give the record (26, 6), 120 bytes (140, 120),
  // whose Unpadded Size takes two bytes.
  const Bytes small = {'p', 'a', 'd', 'd', 'e', 'd'};
  const Bytes longer(120, 'b');
  const TestBlock a{stored_lzma2(small), small}, b{stored_lzma2(longer), longer};
  struct Fixture {
    const char* name;
    std::vector<TestBlock> blocks;
  };
  const Fixture fixtures[] = {
      {"no_padding", {a}},             // 00 01 1a 06
      {"one_padding_byte", {a, b}},    // 00 02 1a 06 8c 01 78, 00
      {"two_padding_bytes", {a, a}},   // 00 02 1a 06 1a 06, 00 00
      {"three_padding_bytes", {b}},    // 00 01 8c 01 78, 00 00 00
  };
  for (const Fixture& f : fixtures) {
    const Bytes in = make_stream(f.blocks);
    Bytes want;
    for (const TestBlock& b : f.blocks) want.insert(want.end(), b.plain.begin(), b.plain.end());
    for (u32 cut = 1; cut < in.size(); ++cut) {
      for (DecoderMode mode : {mode_fixed_window, mode_grow}) {
        MultiCallResult m = decode_multi_call(in, mode, 4096, {cut, 1u << 20}, {1u << 16});
        ASSERT_EQ(m.status, status_end) << f.name << " cut at " << cut << " mode " << mode;
        ASSERT_EQ(m.out, want) << f.name << " cut at " << cut;
        ASSERT_FALSE(m.wrote_past_limit);
      }
    }
  }
}

// Only two calls in a row without progress are stalled: a call that made
// progress in between clears the count.
TEST_F(MultiCallTest, ProgressBetweenCallsWithoutProgressIsNotStalled) {
  const Bytes in = read_file(streams_dir() + "/small-text.xz");
  XzStreamDecoder* s = xz_stream_open(mode_grow, 16u << 20);
  ASSERT_NE(s, nullptr);
  Bytes out(1 << 16);
  u32 fed = 100;
  DecodeBuffers b{in.data(), 0, fed, out.data(), 0, static_cast<u32>(out.size())};
  EXPECT_EQ(xz_stream_decode(s, &b), status_progress);  // made progress
  ASSERT_EQ(b.src_pos, fed);
  // None, some, none, none again: only the last is stalled.
  const struct {
    u32 more_input;
    DecodeStatus want;
  } calls[] = {{0, status_progress}, {100, status_progress}, {0, status_progress}, {0, status_stalled}};
  for (size_t i = 0; i < std::size(calls); ++i) {
    fed += calls[i].more_input;
    b.src_len = fed;
    b.dst_pos = 0;
    EXPECT_EQ(xz_stream_decode(s, &b), calls[i].want) << "call " << i + 2;
  }
  xz_stream_close(s);
}

}  // namespace
}  // namespace xz

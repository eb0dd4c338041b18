// The one-shot entry: its messages, the heap it leaves, and the open's undo.
#include <algorithm>

#include "include/boot_heap.hpp"
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

class OneShotTest : public BootHeapTest {};

const Bytes hello = {'h', 'e', 'l', 'l', 'o'};

std::string seen_message;
void remember(const char* m) { seen_message = m; }

// No input, or less than a size word: nothing to decode.
TEST_F(OneShotTest, EmptyOrShorterThanTheSizeWordIsCorrupt) {
  const Bytes s = make_stream({TestBlock{stored_lzma2(hello), hello}});
  for (u32 n = 0; n < 4; ++n) {
    u8 out[16];
    seen_message.clear();
    EXPECT_EQ(xz_decompress_buffer(s.data(), n, out, remember), -1) << n;
    EXPECT_EQ(seen_message, corrupt_text) << n;
    EXPECT_EQ(heap_live, 0u);
  }
}

TEST_F(OneShotTest, NullInputIsRefusedAsCorrupt) {
  std::string message;
  static std::string* seen;
  seen = &message;
  u8 out[16];
  EXPECT_EQ(xz_decompress_buffer(nullptr, 100, out, [](const char* m) { *seen = m; }), -1);
  EXPECT_EQ(message, corrupt_text);
  EXPECT_EQ(heap_live, 0u);
}

TEST_F(OneShotTest, WrongMagicIsNotXz) {
  Bytes s = make_stream({TestBlock{stored_lzma2(hello), hello}});
  s[0] = 0xfe;
  EXPECT_EQ(decode_one_shot(s, 16).message, bad_magic_text);
}

TEST_F(OneShotTest, ExtraBytesBehindTheStreamAreNotRead) {
  Bytes s = make_stream({TestBlock{stored_lzma2(hello), hello}});
  s.insert(s.end(), {0xde, 0xad, 0xbe, 0xef});
  OneShotResult r = decode_one_shot(s, hello.size());
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.out, hello);
}

TEST_F(OneShotTest, StatusMessages) {
  const std::pair<DecodeStatus, const char*> table[] = {
      {status_progress, "Bug in the XZ decompressor"}, {status_end, "Bug in the XZ decompressor"},
      {status_check_unverifiable, "Bug in the XZ decompressor"}, {status_out_of_memory, out_of_memory_text},
      {status_dict_limit, "Bug in the XZ decompressor"}, {status_bad_magic, bad_magic_text},
      {status_unsupported, unsupported_text}, {status_corrupt, corrupt_text},
      {status_stalled, corrupt_text}, {DecodeStatus{9}, "Bug in the XZ decompressor"},
      {DecodeStatus{0xffffffff}, "Bug in the XZ decompressor"},
  };
  for (auto [status, message] : table) EXPECT_STREQ(xz_status_message(status), message) << status;
}

// Heaps too small for one, two or all three records: the open undoes what
// it took, so no block stays live and the heap is back at its start.
TEST_F(OneShotTest, HeapTooSmallForTheRecords) {
  Bytes s = make_stream({TestBlock{stored_lzma2(hello), hello}});
  const u32 sizes[] = {16, sizeof(XzStreamDecoder) + 8, sizeof(XzStreamDecoder) + sizeof(BranchFilter) + 64};
  for (u32 size : sizes) {
    heap_cursor = nullptr;
    heap_live = 0;
    heap_end = heap_start + size;
    OneShotResult r = decode_one_shot(s, 16);
    EXPECT_EQ(r.rc, -1) << size;
    EXPECT_EQ(r.message, out_of_memory_text) << size;
    EXPECT_EQ(heap_live, 0u) << size;
    if (size > sizeof(XzStreamDecoder) + 4) {
      EXPECT_EQ(heap_cursor, heap_start) << size;
    }
  }
}

TEST_F(OneShotTest, CloseRewindsTheHeapAfterEveryOutcome) {
  Bytes good = make_stream({TestBlock{stored_lzma2(hello), hello}});
  Bytes bad = good;
  bad[bad.size() - 1] = 'X';
  for (const Bytes* s : {&good, &bad}) {
    decode_one_shot(*s, 16);
    EXPECT_EQ(heap_live, 0u);
    EXPECT_EQ(heap_cursor, heap_start);
  }
}

TEST_F(OneShotTest, CallbackThatReturnsStillGivesMinusOne) {
  Bytes s(12, 0);
  u8 out[4];
  static int calls;
  calls = 0;
  EXPECT_EQ(xz_decompress_buffer(s.data(), 12, out, [](const char*) { ++calls; }), -1);
  EXPECT_EQ(calls, 1);
}

// The size word behind the stream bounds the output: a stream that unpacks
// to more than the word says is refused as corrupt, and not a byte past
// dst + word is written, whatever the stream's last symbol is. The output
// buffer reaches a chunk's worth past the word, filled with a canary.
class OutputBoundTest : public BootHeapTest {
 protected:
  static constexpr u8 canary = 0xa5;  // a byte none of the plain texts holds
  static constexpr size_t slack = 2u << 20;

  struct Outcome {
    int rc;
    std::string message;
    Bytes out;          // the first `word` bytes
    size_t first_touched;  // first byte past the word that lost its canary, or slack
  };

  Outcome decode(const Bytes& stream, u32 word) {
    Bytes in = stream;
    put_le32(in, word);
    Bytes dst(word + slack, canary);
    seen_message.clear();
    int rc = xz_decompress_buffer(in.data(), static_cast<u32>(in.size()), dst.data(), remember);
    auto past = std::find_if(dst.begin() + word, dst.end(), [](u8 c) { return c != canary; });
    return {rc, seen_message, Bytes(dst.begin(), dst.begin() + word), static_cast<size_t>(past - (dst.begin() + word))};
  }
};

Bytes letters(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>('a' + (i * 7 + i / 13) % 26);
  return b;
}

struct BoundFixture {
  const char* name;
  Bytes stream;
  Bytes plain;
};

std::vector<BoundFixture> bound_fixtures() {
  const Bytes text = letters(300);
  // Twenty literals, then one match of 200 at distance 20 (the copy moves in
  // wide rounds), then literals again: the word falls into the match.
  LzmaWriter w;
  for (int i = 0; i < 20; ++i) w.literal(text[i]);
  w.match(20, 200);
  for (int i = 0; i < 30; ++i) w.literal(text[i + 100]);
  Bytes lz = lzma_chunk(0xe0, static_cast<u32>(w.plain().size()), w.finish(), w.props());
  lz.push_back(0x00);
  Bytes half(text.begin(), text.begin() + 150);
  return {
      {"stored", make_stream({TestBlock{stored_lzma2(text), text}}), text},
      {"lzma_match", make_stream({TestBlock{lz, w.plain()}}), w.plain()},
      {"arm_filter", make_stream({TestBlock{lz, w.plain(), true}}), w.plain()},
      {"two_blocks", make_stream({TestBlock{stored_lzma2(half), half}, TestBlock{lz, w.plain()}}),
       [&] { Bytes p = half; p.insert(p.end(), w.plain().begin(), w.plain().end()); return p; }()},
  };
}

TEST_F(OutputBoundTest, AWordBelowTheStreamsOutputIsCorruptAndNothingPastItIsWritten) {
  for (const BoundFixture& f : bound_fixtures()) {
    const u32 size = static_cast<u32>(f.plain.size());
    for (u32 word : {size - 1, size - 17, size / 2 + 3, 21u, 1u, 0u}) {
      Outcome r = decode(f.stream, word);
      EXPECT_EQ(r.rc, -1) << f.name << " word " << word;
      EXPECT_EQ(r.message, corrupt_text) << f.name << " word " << word;
      EXPECT_EQ(r.first_touched, slack) << f.name << " word " << word << ": written past the word";
      EXPECT_EQ(heap_live, 0u);
    }
  }
}

TEST_F(OutputBoundTest, AWordAtOrAboveTheStreamsOutputDecodesIt) {
  for (const BoundFixture& f : bound_fixtures()) {
    const u32 size = static_cast<u32>(f.plain.size());
    Outcome exact = decode(f.stream, size);
    EXPECT_EQ(exact.rc, 0) << f.name << ": " << exact.message;
    EXPECT_EQ(exact.out, f.plain) << f.name;
    EXPECT_EQ(exact.first_touched, slack) << f.name;
    Outcome roomy = decode(f.stream, size + 1000);
    EXPECT_EQ(roomy.rc, 0) << f.name << ": " << roomy.message;
    EXPECT_TRUE(std::equal(f.plain.begin(), f.plain.end(), roomy.out.begin())) << f.name;
    EXPECT_EQ(std::count(roomy.out.begin() + size, roomy.out.end(), canary), 1000) << f.name;
  }
}

}  // namespace
}  // namespace xz

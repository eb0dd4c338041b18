// The one-shot entry: its messages, the heap it leaves, and the open's undo.
#include "include/boot_heap.hpp"
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

class OneShotTest : public BootHeapTest {};

const Bytes hello = {'h', 'e', 'l', 'l', 'o'};

TEST_F(OneShotTest, EmptyInputIsCorrupt) {
  OneShotResult r = decode_one_shot({}, 16);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, corrupt_text);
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

}  // namespace
}  // namespace xz

// The boot heap's bump allocation, counted blocks and rewind.
#include "include/boot_heap.hpp"
#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

// Checks heap_alloc and heap_release through the globals they share: heap_start, heap_end,
// heap_cursor and the block count heap_live. Requests move the cursor up, and it goes back only
// when the count of live blocks falls to 0. Some tests write the cursor or the end directly to
// reach an edge that ordinary requests would not.
class HeapTest : public BootHeapTest {};

TEST_F(HeapTest, NegativeSizeChangesNothing) {
  ASSERT_NE(heap_alloc(8), nullptr);
  u8* cursor = heap_cursor;
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_alloc(INT32_MIN), nullptr);
  EXPECT_EQ(heap_cursor, cursor);
  EXPECT_EQ(heap_live, 1u);
}

TEST_F(HeapTest, FirstBlockStartsAtHeapStartAndZeroSizeSucceeds) {
  void* a = heap_alloc(0);
  EXPECT_EQ(a, heap_start);
  void* b = heap_alloc(5);
  EXPECT_EQ(b, heap_start);  // a size of 0 leaves the cursor where it was
  EXPECT_EQ(heap_alloc(1), heap_start + 8);  // the next request rounds up to 4
  EXPECT_EQ(heap_live, 3u);
}

TEST_F(HeapTest, UnalignedCursorRoundsUp) {
  heap_cursor = heap_start + 1;
  EXPECT_EQ(heap_alloc(4), heap_start + 4);
  heap_cursor = heap_start + 7;
  EXPECT_EQ(heap_alloc(4), heap_start + 8);
}

TEST_F(HeapTest, BlockEndingOnHeapEndIsRefusedAndSoAreLaterOnes) {
  const s32 size = static_cast<s32>(heap_end - heap_start);
  EXPECT_EQ(heap_alloc(size), nullptr);
  EXPECT_EQ(heap_alloc(4), nullptr);  // the cursor stayed advanced
  EXPECT_EQ(heap_live, 0u);
  // No block is live, so no release can rewind the advanced cursor. A null cursor makes the next
  // request start at heap_start again.
  heap_cursor = nullptr;
  EXPECT_EQ(heap_alloc(size - 1), heap_start);  // one byte short of heap_end fits
}

TEST_F(HeapTest, RefusedRequestBlocksUntilEveryBlockIsBack) {
  void* a = heap_alloc(16);
  ASSERT_NE(a, nullptr);
  // The refused request is not counted, so a stays the one live block and its release alone brings
  // the cursor back.
  EXPECT_EQ(heap_alloc(0x10000), nullptr);
  EXPECT_EQ(heap_alloc(4), nullptr);
  heap_release(a);
  EXPECT_EQ(heap_cursor, heap_start);
  EXPECT_EQ(heap_alloc(4), heap_start);
}

TEST_F(HeapTest, ReleasingOneOfTwoOnlyCounts) {
  void* a = heap_alloc(16);
  void* b = heap_alloc(16);
  u8* cursor = heap_cursor;
  heap_release(a);
  EXPECT_EQ(heap_cursor, cursor);
  EXPECT_EQ(heap_live, 1u);
  heap_release(b);
  EXPECT_EQ(heap_cursor, heap_start);
  EXPECT_EQ(heap_live, 0u);
}

TEST_F(HeapTest, NoBoundWhenHeapEndIsZero) {
  heap_end = nullptr;
  // With no end set, two requests that together reach 2 GiB succeed. Only the addresses are
  // compared; the memory behind them must not be touched.
  EXPECT_EQ(heap_alloc(0x7fffff00), heap_start);
  EXPECT_NE(heap_alloc(0x100), nullptr);
}

TEST_F(HeapTest, RequestWrappingPastTheAddressSpaceIsRefused) {
  heap_end = nullptr;
  // The cursor ends in 0xf0 and is already aligned, so adding 64 wraps to 0x30. This has to be
  // refused even though a null heap_end switches the upper bound off.
  heap_cursor = reinterpret_cast<u8*>(~uintptr_t{0} - 15);
  EXPECT_EQ(heap_alloc(64), nullptr);
  EXPECT_EQ(heap_live, 0u);
}

TEST_F(HeapTest, DecoderRecordsFitWithRoomToSpare) {
  XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
  ASSERT_NE(s, nullptr);
  // Opening a one-shot decoder takes three counted blocks, and closing must give back all three or
  // the cursor would not rewind.
  EXPECT_EQ(heap_live, 3u);
  EXPECT_LT(static_cast<size_t>(heap_cursor - heap_start), size_t{0x10000} / 2);
  xz_stream_close(s);
  EXPECT_EQ(heap_live, 0u);
  EXPECT_EQ(heap_cursor, heap_start);
}

}  // namespace
}  // namespace xz

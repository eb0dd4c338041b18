// memcpy, memmove and memset against the C library, for every combination of
// source and destination alignment, lengths around the word and block steps,
// and overlapping moves in both directions. Bytes around the destination must
// stay untouched, and a source that ends at a page boundary must not be read
// past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "support/string_routines.hpp"
#include "tests/unit/support/guarded_buffer.hpp"

namespace {

constexpr size_t arena_size = 1024;
constexpr size_t margin = 16;
// Short, around one word, around the four-word step, and long.
const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 15, 16, 17, 19, 31, 32, 33, 63, 64, 65, 255, 300};

std::vector<uint8_t> patterned(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
  return v;
}

TEST(StringMove, MemcpyMatchesCLibraryForEveryAlignment) {
  for (size_t n : lengths) {
    for (size_t src_off = 0; src_off < 8; ++src_off) {
      for (size_t dst_off = 0; dst_off < 8; ++dst_off) {
        const std::vector<uint8_t> src = patterned(arena_size, 3);
        std::vector<uint8_t> ours = patterned(arena_size, 101);
        std::vector<uint8_t> theirs = ours;
        void* r = tavik_memcpy(ours.data() + margin + dst_off, src.data() + src_off, n);
        std::memcpy(theirs.data() + margin + dst_off, src.data() + src_off, n);
        ASSERT_EQ(r, ours.data() + margin + dst_off);
        ASSERT_EQ(ours, theirs) << "n=" << n << " src_off=" << src_off << " dst_off=" << dst_off;
      }
    }
  }
}

TEST(StringMove, MemmoveMatchesCLibraryForOverlapsBothWays) {
  // Distances from one word-and-a-bit below to above, inside one buffer.
  for (size_t n : lengths) {
    for (long distance = -9; distance <= 9; ++distance) {
      for (size_t src_off = 0; src_off < 4; ++src_off) {
        std::vector<uint8_t> ours = patterned(arena_size, 55);
        std::vector<uint8_t> theirs = ours;
        const size_t src = 64 + src_off;
        const size_t dst = static_cast<size_t>(static_cast<long>(src) + distance);
        void* r = tavik_memmove(ours.data() + dst, ours.data() + src, n);
        std::memmove(theirs.data() + dst, theirs.data() + src, n);
        ASSERT_EQ(r, ours.data() + dst);
        ASSERT_EQ(ours, theirs) << "n=" << n << " distance=" << distance << " src_off=" << src_off;
      }
    }
  }
}

TEST(StringMove, MemmoveFarApartAndLongOverlap) {
  struct Case {
    size_t src, dst, n;
  };
  const Case cases[] = {
      {0, 512, 500}, {512, 0, 500}, {3, 261, 700}, {261, 3, 700}, {1, 2, 1000}, {2, 1, 1000}, {0, 0, 100},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ours = patterned(2048, 9);
    std::vector<uint8_t> theirs = ours;
    tavik_memmove(ours.data() + c.dst, ours.data() + c.src, c.n);
    std::memmove(theirs.data() + c.dst, theirs.data() + c.src, c.n);
    EXPECT_EQ(ours, theirs) << "src=" << c.src << " dst=" << c.dst << " n=" << c.n;
  }
}

TEST(StringMove, MemsetMatchesCLibrary) {
  const int values[] = {0, 0xa5, 0x1ff, -1};  // only the low byte counts
  for (int value : values) {
    for (size_t n : lengths) {
      for (size_t off = 0; off < 8; ++off) {
        std::vector<uint8_t> ours = patterned(arena_size, 17);
        std::vector<uint8_t> theirs = ours;
        void* r = tavik_memset(ours.data() + margin + off, value, n);
        std::memset(theirs.data() + margin + off, value, n);
        ASSERT_EQ(r, ours.data() + margin + off);
        ASSERT_EQ(ours, theirs) << "value=" << value << " n=" << n << " off=" << off;
      }
    }
  }
}

TEST(StringMove, SourceEndingAtAPageIsNotReadPastItsEnd) {
  // Sources at every skew relative to the destination, ending on the guard.
  for (size_t n : {9u, 13u, 64u, 301u}) {
    for (size_t skew = 0; skew < 4; ++skew) {
      const std::vector<uint8_t> bytes = patterned(n, 77);
      GuardedBuffer src(bytes);
      std::vector<uint8_t> dst(n + 8, 0);
      tavik_memcpy(dst.data() + skew, src.data(), n);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dst.begin() + static_cast<long>(skew)));
      std::vector<uint8_t> moved(n + 8, 0);
      tavik_memmove(moved.data() + skew, src.data(), n);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), moved.begin() + static_cast<long>(skew)));
    }
  }
}

}  // namespace

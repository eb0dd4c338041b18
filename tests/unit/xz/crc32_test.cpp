// CRC-32 of the .xz format: known values, chaining, and the lanes of long
// runs against the plain byte-wise rule.
#include <random>

#include "tests/unit/xz/xz_test_support.hpp"
#include "xz/crc32.hpp"

namespace xz {
namespace {

// Compares crc32_update and the table crc32_lut with fixed values and with a slow reference that
// works one bit at a time. A known short input checks the polynomial and the inversions, and
// random data then puts long runs and chained calls against the reference.
class Crc32Test : public BootHeapTest {};

// Inverting on entry and exit lets a result go back in as crc for the next piece, and n of 0
// returns crc unchanged. 0u - (c & 1) is all ones when the low bit is set, so the polynomial is
// applied without a branch.
u32 bytewise(u32 crc, const u8* p, size_t n) {
  u32 c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST_F(Crc32Test, TableEntries) {
  EXPECT_EQ(crc32_lut[0], 0u);
  EXPECT_EQ(crc32_lut[1], 0x77073096u);
  EXPECT_EQ(crc32_lut[128], 0xedb88320u);
  EXPECT_EQ(crc32_lut[255], 0x2d02ef8du);
}

TEST_F(Crc32Test, KnownValues) {
  const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32_update(0, check, 9), 0xcbf43926u);
  EXPECT_EQ(crc32_update(0x12345678, check, 0), 0x12345678u);
  const u8 flags[] = {0x00, 0x01};  // the Stream Flags of a CRC32 stream
  EXPECT_EQ(crc32_update(0, flags, 2), 0x36de2269u);
}

TEST_F(Crc32Test, LongRunsAndChainingMatchTheByteRule) {
  std::mt19937 rng(7);
  Bytes data(300'000);
  for (auto& b : data) b = static_cast<u8>(rng());
  for (size_t n : {1023ul, 1024ul, 1025ul, 1027ul, 4096ul, 65539ul, 300'000ul}) {
    EXPECT_EQ(crc32_update(0, data.data(), n), bytewise(0, data.data(), n)) << n;
    EXPECT_EQ(crc32_update(0xdeadbeef, data.data(), n), bytewise(0xdeadbeef, data.data(), n)) << n;
  }
  u32 chained = 0;
  // Pieces of 1, 4, 13, 40 and so on start at 0, 1, 5, 18, which gives varied lengths and
  // alignments; std::min cuts the last one to the bytes left.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
    chained = crc32_update(chained, data.data() + at, static_cast<u32>(std::min(step, data.size() - at)));
  EXPECT_EQ(chained, bytewise(0, data.data(), data.size()));
}

}  // namespace
}  // namespace xz

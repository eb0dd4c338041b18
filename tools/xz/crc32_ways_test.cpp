// The host's ways of the CRC-32, each against the bit-by-bit rule: the table
// that every processor runs, and carry-less multiplication where this
// processor has it. Lengths around the folding's steps (one lane set of 64
// bytes, its 16-byte blocks, the table's tail) at every start within a
// block, from a fresh and a continued register.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "include/global_offset_table.hpp"
#include "xz/crc32.hpp"

namespace xz {
namespace {

u32 bitwise(u32 crc, const u8* p, size_t n) {
  u32 c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (crc32_polynomial & (0u - (c & 1)));
  }
  return ~c;
}

using Way = u32 (*)(u32, const u8*, u32);

class Crc32WaysTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (GetParam() == &crc32_update_carryless && !crc32_carryless_available())
      GTEST_SKIP() << "this processor has no carry-less multiplication";
    crc32_build_table();
  }
};

TEST_P(Crc32WaysTest, MatchesTheBitRuleAtEveryLengthAndStart) {
  std::mt19937 rng(11);
  std::vector<u8> data(70'000);
  for (auto& b : data) b = static_cast<u8>(rng());
  const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(bitwise(0, check, 9), 0xcbf43926u);  // the rule itself
  const Way way = GetParam();
  const u32 lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 143, 191, 192,
                         255, 256, 1023, 2048, 4099, 65'536, 69'984};
  for (u32 start = 0; start < 16; ++start) {
    for (u32 n : lengths) {
      const u8* p = data.data() + start;
      ASSERT_EQ(way(0, p, n), bitwise(0, p, n)) << "length " << n << " from " << start;
      ASSERT_EQ(way(0xdeadbeef, p, n), bitwise(0xdeadbeef, p, n)) << "length " << n << " from " << start;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByTable, Crc32WaysTest, ::testing::Values(&crc32_update_by_table));
INSTANTIATE_TEST_SUITE_P(Chosen, Crc32WaysTest, ::testing::Values(&crc32_update));
INSTANTIATE_TEST_SUITE_P(Carryless, Crc32WaysTest, ::testing::Values(&crc32_update_carryless));

}  // namespace
}  // namespace xz

// __aeabi_uidiv and __aeabi_uidivmod: a table with the extreme values, a
// sweep against the compiler's own division, and the zero divisor, which must
// end in the halt with its message.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "include/halt.hpp"
#include "support/aeabi.hpp"

namespace {

struct Division {
  uint32_t n, d, quotient, remainder;
};

const Division divisions[] = {
    {0, 1, 0, 0},
    {1, 1, 1, 0},
    {0xffffffff, 1, 0xffffffff, 0},
    {0xffffffff, 0xffffffff, 1, 0},
    {0xfffffffe, 0xffffffff, 0, 0xfffffffe},
    {0xffffffff, 2, 0x7fffffff, 1},
    {0xffffffff, 3, 0x55555555, 0},
    {0xffffffff, 10, 429496729, 5},
    {0xffffffff, 0x80000000, 1, 0x7fffffff},
    {0x80000000, 0x80000001, 0, 0x80000000},
    {0xffffffff, 0x10000, 0xffff, 0xffff},
    {0xffffffff, 0x7fffffff, 2, 1},
    {12345, 1, 12345, 0},
    {7, 100, 0, 7},
    {100, 7, 14, 2},
    {0x12345678, 0x1234, 0x10004, 0x0da8},
    {0x55f210, 48, 117344, 16},  // a memory-map size by a descriptor size
    {0x1000, 0x1000, 1, 0},
    {0x1fff, 0x1000, 1, 0xfff},
};

uint64_t uidivmod(uint32_t n, uint32_t d) { return tavik___aeabi_uidivmod(n, d); }

TEST(Divide, Table) {
  for (const Division& c : divisions) {
    EXPECT_EQ(tavik___aeabi_uidiv(c.n, c.d), c.quotient) << c.n << " / " << c.d;
    const uint64_t both = uidivmod(c.n, c.d);
    EXPECT_EQ(static_cast<uint32_t>(both), c.quotient) << c.n << " / " << c.d;
    EXPECT_EQ(static_cast<uint32_t>(both >> 32), c.remainder) << c.n << " % " << c.d;
  }
}

TEST(Divide, AgreesWithTheCompilersDivisionOnRandomOperands) {
  std::mt19937 random(20261226);
  for (int i = 0; i < 20000; ++i) {
    // Vary the operand widths so that every quotient length is exercised.
    const uint32_t n = random() >> (random() % 32);
    const uint32_t d = (random() >> (random() % 32)) | 1u << (random() % 3);
    const uint64_t both = uidivmod(n, d);
    ASSERT_EQ(static_cast<uint32_t>(both), n / d) << n << " / " << d;
    ASSERT_EQ(static_cast<uint32_t>(both >> 32), n % d) << n << " % " << d;
    ASSERT_EQ(tavik___aeabi_uidiv(n, d), n / d);
  }
}

// Operands at both ends of every width, 2^k - 1 and 2^k: where a count of
// the leading zero bits, done without clz, is off by one first.
TEST(Divide, EveryOperandWidthAtItsEnds) {
  for (uint32_t k = 1; k <= 32; ++k) {
    const uint32_t ends[] = {k == 32 ? 0xffffffffu : (1u << k) - 1, 1u << (k - 1)};
    for (uint32_t d : ends)
      for (uint32_t n : {0xffffffffu, d, d * 2 + 1, d - 1, ends[0], ends[1]}) {
        const uint64_t both = uidivmod(n, d);
        ASSERT_EQ(static_cast<uint32_t>(both), n / d) << n << " / " << d;
        ASSERT_EQ(static_cast<uint32_t>(both >> 32), n % d) << n << " % " << d;
      }
  }
}

TEST(Divide, ZeroDivisorHalts) {
  const std::string expected = "\n\nAttempting division by 0!\n\n -- System halted";
  const uint32_t dividends[] = {0, 1, 0xffffffff};
  for (uint32_t n : dividends) {
    boot_console_record().clear();
    try {
      tavik___aeabi_uidiv(n, 0);
      ADD_FAILURE() << "uidiv returned for " << n << " / 0";
    } catch (const BootHalted& halted) {
      EXPECT_EQ(halted.console, expected);
    }
    try {
      uidivmod(n, 0);
      ADD_FAILURE() << "uidivmod returned for " << n << " / 0";
    } catch (const BootHalted& halted) {
      EXPECT_EQ(halted.console, expected);
    }
  }
}

}  // namespace

// Unsigned 32-bit division for cores without a divide instruction: restoring
// shift-and-subtract, starting at the quotient's highest possible bit, so
// small quotients take few steps.
#include "support/aeabi.hpp"
#include "include/halt.hpp"

namespace {

struct QuotientRemainder {
  u32 quotient;
  u32 remainder;
};

// Leading zero bits of x > 0 in five steps. Not clz: the boot path runs on
// ARMv4 cores, which lack it, and the compiler's stand-in is libgcc's.
inline unsigned leading_zeros(u32 x) {
  unsigned count = 0;
  if (x <= 0xffff) count += 16, x <<= 16;
  if (x <= 0xffffff) count += 8, x <<= 8;
  if (x <= 0xfffffff) count += 4, x <<= 4;
  if (x <= 0x3fffffff) count += 2, x <<= 2;
  if (x <= 0x7fffffff) count += 1;
  return count;
}

inline QuotientRemainder divide(u32 n, u32 d) {
  if (d == 0) SUPPORT_SYMBOL(__aeabi_idiv0)();
  if (n < d) return {0, n};
  if ((d & (d - 1)) == 0) {
    // Powers of two, which the stub's size computations divide by most.
    const unsigned shift = 31 - leading_zeros(d);
    return {n >> shift, n & (d - 1)};
  }
  // n >= d > 0, so the quotient has at most (lz(d) - lz(n) + 1) bits.
  const unsigned top = leading_zeros(d) - leading_zeros(n);
  u32 divisor = d << top;
  u32 quotient = 0;
  for (unsigned step = 0; step <= top; ++step) {
    quotient <<= 1;
    if (n >= divisor) {
      n -= divisor;
      quotient |= 1;
    }
    divisor >>= 1;
  }
  return {quotient, n};
}

}  // namespace

extern "C" {

u32 SUPPORT_SYMBOL(__aeabi_uidiv)(u32 n, u32 d) { return divide(n, d).quotient; }

u64 SUPPORT_SYMBOL(__aeabi_uidivmod)(u32 n, u32 d) {
  const QuotientRemainder r = divide(n, d);
  return (static_cast<u64>(r.remainder) << 32) | r.quotient;
}

void SUPPORT_SYMBOL(__aeabi_idiv0)() { on_division_by_zero(); }

}  // extern "C"

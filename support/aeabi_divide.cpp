// Unsigned 32-bit division for cores without a divide instruction: restoring
// shift-and-subtract, starting at the quotient's highest possible bit (found
// with clz, present from ARMv5 on), so small quotients take few steps.
#include "support/aeabi.hpp"
#include "include/halt.hpp"

namespace {

struct QuotientRemainder {
  u32 quotient;
  u32 remainder;
};

inline QuotientRemainder divide(u32 n, u32 d) {
  if (d == 0) SUPPORT_SYMBOL(__aeabi_idiv0)();
  if (n < d) return {0, n};
  if ((d & (d - 1)) == 0) {
    // Powers of two, which the stub's size computations divide by most.
    const unsigned shift = 31 - static_cast<unsigned>(__builtin_clz(d));
    return {n >> shift, n & (d - 1)};
  }
  // n >= d > 0, so the quotient has at most (clz(d) - clz(n) + 1) bits.
  const unsigned top = static_cast<unsigned>(__builtin_clz(d) - __builtin_clz(n));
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

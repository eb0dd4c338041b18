// The run-time ABI helpers that the compiler calls for this code base:
// 32-bit unsigned division (the A32 cores of the boot floor have no divide
// instruction) and its zero-divisor hook. Test builds reach them through
// SUPPORT_SYMBOL (see support_symbol.hpp).
#pragma once
#include "support/support_symbol.hpp"
#include "include/types.hpp"

extern "C" {
// n / d.
u32 SUPPORT_SYMBOL(__aeabi_uidiv)(u32 n, u32 d);
// Quotient in r0, remainder in r1: the two halves of the 64-bit result.
u64 SUPPORT_SYMBOL(__aeabi_uidivmod)(u32 n, u32 d);
// Called by the divisions for d == 0; ends in on_division_by_zero.
[[noreturn]] void SUPPORT_SYMBOL(__aeabi_idiv0)();
}

// The probe's view of the processor: the assembly readers of
// probe_entry.S and what the report calls each mode.
#pragma once
#include "types.hpp"

#pragma GCC visibility push(hidden)

// What probe_entry saw, pushed on the stack in this order.
struct EntryState {
  u32 r0;
  u32 r1;
  u32 r2;
  u32 cpsr;
  u32 base;  // address of the probe's first byte
};
static_assert(sizeof(EntryState) == 20);

extern "C" {
u32 read_cpsr();
u32 read_midr();
u32 read_sctlr();
u32 read_hsctlr();
u32 read_dfar();
u32 read_hdfar();
u32 read_ifar();
void install_fault_vectors(u32 in_hyp);
u32 semihost_call(u32 operation, const void* argument);
}

namespace cpsr_bits {
inline constexpr u32 mode_mask = 0x1f;
inline constexpr u32 fiq_masked = 1u << 6;
inline constexpr u32 irq_masked = 1u << 7;
inline constexpr u32 async_abort_masked = 1u << 8;
inline constexpr u32 thumb = 1u << 5;
inline constexpr u32 mode_user = 0x10;
inline constexpr u32 mode_hyp = 0x1a;
}  // namespace cpsr_bits

// "usr", "svc", "hyp", ... or "unknown" for a reserved mode value.
const char* mode_name(u32 cpsr);

// True when the core implements the ARMv7 CPUID scheme (MIDR architecture
// field 0xf), so VBAR and the v7 barriers exist.
bool has_cpuid_scheme(u32 midr);

#pragma GCC visibility pop

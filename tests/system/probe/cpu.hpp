// The probe's view of the processor: the assembly readers of
// probe_entry.S and what the report calls each mode.
#pragma once
#include "include/arch/registers.hpp"
#include "include/types.hpp"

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

// "usr", "svc", "hyp", ... or "unknown" for a reserved mode value.
const char* mode_name(arch::Cpsr cpsr);

#pragma GCC visibility pop

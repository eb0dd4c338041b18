// The processor registers the stub reads: the only ones it needs assembly
// for (cpu_registers.S). The unit tests link their own definitions instead
// (the fake processor), since their programs run in User mode.
#pragma once
#include "include/types.hpp"

#pragma GCC visibility push(hidden)
extern "C" {
u32 read_cpsr();
u32 read_sctlr();
u32 read_hsctlr();  // HYP mode only: undefined in any other mode
u32 read_id_mmfr0();
}
#pragma GCC visibility pop

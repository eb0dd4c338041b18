// A fake processor for the stub's register reads (uefi/handoff/cpu_registers.hpp):
// the unit tests run in User mode, where CP15 and HYP registers cannot be
// read, so the reads return the values a test sets here. Without a live
// FakeCpu the reads see an ordinary firmware start: SVC mode, MMU and caches
// on, a processor with LPAE. Reading HSCTLR outside HYP mode is undefined on
// the real processor and fails the test. Only one FakeCpu may exist at a time.
#pragma once
#include "include/types.hpp"

namespace fake {

struct CpuState {
  u32 cpsr = 0x600001d3;   // SVC, IRQ and FIQ masked
  u32 sctlr = 0x00c5187d;  // M, C, I set
  u32 hsctlr = 0x30c5187d;
  u32 id_mmfr0 = 0x10201105;  // VMSA field 5: LPAE
  u32 hsctlr_reads = 0;
  u32 sctlr_reads = 0;
};

struct FakeCpu : CpuState {
  FakeCpu();
  ~FakeCpu();
  FakeCpu(const FakeCpu&) = delete;
  FakeCpu& operator=(const FakeCpu&) = delete;
};

}  // namespace fake

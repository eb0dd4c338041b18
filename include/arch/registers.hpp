// Typed views of the system registers that the stub, the probe and the tests
// read: a view holds the raw 32-bit value as read and names its fields, so a
// caller writes cpsr.mode() == ProcessorMode::hyp instead of masking by hand.
//
// Views only decode; reading a register stays in assembly (or in a test's
// own fixture). Everything is constexpr and header-only: the same code serves
// the image, the armel unit tests and the host tools.
#pragma once
#include "include/arch/processor.h"
#include "include/types.hpp"

namespace arch {

// The mode field of CPSR/SPSR. Reserved values can be read too; they match no
// enumerator.
enum class ProcessorMode : u32 {
  user = CPSR_MODE_USR,
  fiq = CPSR_MODE_FIQ,
  irq = CPSR_MODE_IRQ,
  supervisor = CPSR_MODE_SVC,
  monitor = CPSR_MODE_MON,
  abort = CPSR_MODE_ABT,
  hyp = CPSR_MODE_HYP,
  undefined = CPSR_MODE_UND,
  system = CPSR_MODE_SYS,
};

struct Cpsr {
  u32 value;

  constexpr ProcessorMode mode() const { return ProcessorMode{value & cpsr_mode_mask}; }
  constexpr bool in_hyp() const { return mode() == ProcessorMode::hyp; }
  constexpr bool thumb() const { return (value & cpsr_t_bit) != 0; }
  constexpr bool fiq_masked() const { return (value & cpsr_f_bit) != 0; }
  constexpr bool irq_masked() const { return (value & cpsr_i_bit) != 0; }
  constexpr bool async_abort_masked() const { return (value & cpsr_a_bit) != 0; }
};

// SCTLR and HSCTLR share the places of M, C and I (processor.h asserts it),
// so code that reads whichever of the two is in force takes a SystemControl.
struct SystemControl {
  u32 value;

  constexpr bool mmu_enabled() const { return (value & sctlr_m_bit) != 0; }    // M
  constexpr bool dcache_enabled() const { return (value & sctlr_c_bit) != 0; } // C
  constexpr bool icache_enabled() const { return (value & sctlr_i_bit) != 0; } // I
};

struct Sctlr : SystemControl {
  constexpr bool high_vectors() const { return (value & sctlr_v_bit) != 0; }  // V
};

// HSCTLR adds TE, the instruction set in which HYP mode takes exceptions.
struct Hsctlr : SystemControl {
  constexpr bool thumb_exceptions() const { return (value & hsctlr_te_bit) != 0; }  // TE
};

// ID_MMFR0's VMSA field (bits 3-0): 0 no VMSA, 1 and 2 before ARMv7, 3
// VMSAv7, 4 with PXN, 5 to 7 with the long-descriptor format (LPAE) as well;
// values with bit 3 set are not ones a 32-bit kernel knows, so they do not
// count as LPAE.
struct IdMmfr0 {
  u32 value;

  constexpr u32 vmsa() const { return (value >> id_mmfr0_vmsa_shift) & id_mmfr0_vmsa_mask; }
  constexpr bool has_vmsa() const { return vmsa() != 0; }
  constexpr bool has_lpae() const { return vmsa() >= 5 && vmsa() <= 7; }
};

struct Midr {
  u32 value;

  constexpr u32 architecture() const { return (value >> midr_arch_shift) & midr_arch_mask; }
  // The CPUID scheme (architecture field 0xf): the feature registers exist.
  // ARMv6 cores such as the ARM1176 report it too, so it does not promise
  // VBAR or the ARMv7 barrier instructions.
  constexpr bool has_cpuid_scheme() const { return architecture() == midr_arch_cpuid; }
};

static_assert(sizeof(Cpsr) == 4 && sizeof(Sctlr) == 4 && sizeof(Hsctlr) == 4 &&
              sizeof(IdMmfr0) == 4 && sizeof(Midr) == 4);
static_assert(Cpsr{0x600001da}.in_hyp() && Cpsr{0x600001da}.async_abort_masked());
static_assert(Cpsr{0xd3}.mode() == ProcessorMode::supervisor && Cpsr{0xd3}.irq_masked() &&
              Cpsr{0xd3}.fiq_masked() && !Cpsr{0xd3}.thumb());
static_assert(!Hsctlr{~hsctlr_m_bit}.mmu_enabled() && Hsctlr{hsctlr_m_bit}.mmu_enabled());
static_assert(IdMmfr0{0x10201105}.has_lpae() && !IdMmfr0{0x10201104}.has_lpae());

}  // namespace arch

// The register views decode the values that the stub and the probe read:
// the mode field with the mask bits around it, M and C in either control
// register, and the VMSA field whose value decides the LPAE refusal.
#include <gtest/gtest.h>

#include "include/arch/registers.hpp"

namespace {

using arch::Cpsr;
using arch::Hsctlr;
using arch::IdMmfr0;
using arch::Midr;
using arch::ProcessorMode;
using arch::Sctlr;

struct CpsrCase {
  u32 value;
  ProcessorMode mode;
  bool irq, fiq, async_abort, thumb;
};

TEST(CpsrView, ModeAndMasks) {
  const CpsrCase cases[] = {
      // SVC with IRQ and FIQ masked, as the boot core leaves it.
      {0x000001d3, ProcessorMode::supervisor, true, true, true, false},
      // HYP, as U-Boot starts an image under virtualization=on; flags set.
      {0x600001da, ProcessorMode::hyp, true, true, true, false},
      // User mode, nothing masked, Thumb.
      {0x00000030, ProcessorMode::user, false, false, false, true},
      {0x0000001f, ProcessorMode::system, false, false, false, false},
      // Only the A bit: the masks are independent of each other.
      {0x00000113, ProcessorMode::supervisor, false, false, true, false},
  };
  for (const CpsrCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    const Cpsr cpsr{c.value};
    EXPECT_EQ(cpsr.mode(), c.mode);
    EXPECT_EQ(cpsr.in_hyp(), c.mode == ProcessorMode::hyp);
    EXPECT_EQ(cpsr.irq_masked(), c.irq);
    EXPECT_EQ(cpsr.fiq_masked(), c.fiq);
    EXPECT_EQ(cpsr.async_abort_masked(), c.async_abort);
    EXPECT_EQ(cpsr.thumb(), c.thumb);
  }
}

TEST(CpsrView, HypModeIsTheWholeField) {
  // 0x0a and 0x1b differ from 0x1a in one bit each: neither is HYP mode.
  EXPECT_FALSE(Cpsr{0x0a}.in_hyp());
  EXPECT_FALSE(Cpsr{0x1b}.in_hyp());
  EXPECT_TRUE(Cpsr{0xffffffda}.in_hyp());
}

TEST(ControlViews, MmuAndCacheBits) {
  struct Case {
    u32 value;
    bool m, c, i;
  } const cases[] = {
      {0x00c50078, false, false, false},  // reset value of a Cortex-A15
      {0x00c5187d, true, true, true},     // EDK2: MMU and caches on
      {0x00c50879, true, false, false},   // MMU on, data cache off
      {0x30c51878, false, false, true},   // HSCTLR at reset, I set
      {0xfffffffa, false, false, true},   // every bit but M and C
      {0x00000005, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    for (const arch::SystemControl control : {arch::SystemControl{Sctlr{c.value}},
                                               arch::SystemControl{Hsctlr{c.value}}}) {
      EXPECT_EQ(control.mmu_enabled(), c.m);
      EXPECT_EQ(control.dcache_enabled(), c.c);
      EXPECT_EQ(control.icache_enabled(), c.i);
    }
  }
  EXPECT_TRUE(Sctlr{0x00002000}.high_vectors());
  EXPECT_FALSE(Sctlr{0xffffdfff}.high_vectors());
  EXPECT_TRUE(Hsctlr{0x40000000}.thumb_exceptions());
  EXPECT_FALSE(Hsctlr{0xbfffffff}.thumb_exceptions());
}

TEST(IdMmfr0View, VmsaFieldAndLpae) {
  struct Case {
    u32 value;
    u32 vmsa;
    bool lpae;
  } const cases[] = {
      {0x10201105, 5, true},   // Cortex-A15, Cortex-A7
      {0x00100103, 3, false},  // Cortex-A9: VMSAv7 without LPAE
      {0x10101104, 4, false},  // with PXN, still no long descriptors
      {0x00000006, 6, true},
      {0xfffffff7, 7, true},   // the other fields do not count
      {0x00000008, 8, false},  // bit 3 set: unknown, refused
      {0x0000000f, 15, false},
      {0x00000000, 0, false},  // no VMSA at all
      {0x00000050, 0, false},  // a 5 in the next field is not the VMSA field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    const IdMmfr0 id{c.value};
    EXPECT_EQ(id.vmsa(), c.vmsa);
    EXPECT_EQ(id.has_vmsa(), c.vmsa != 0);
    EXPECT_EQ(id.has_lpae(), c.lpae);
  }
}

TEST(MidrView, CpuidScheme) {
  EXPECT_TRUE(Midr{0x412fc0f1}.has_cpuid_scheme());    // Cortex-A15
  EXPECT_FALSE(Midr{0x41069265}.has_cpuid_scheme());   // ARM926EJ-S
  EXPECT_FALSE(Midr{0x4107b362}.has_cpuid_scheme());   // ARM1136, ARMv6
  EXPECT_EQ(Midr{0x4107b362}.architecture(), 7u);
}

}  // namespace

/*
 * The processor's bits and register encodings, named once for assembly and
 * C++. Plain defines only above the C++ part, so that a .S file can take them
 * through the preprocessor (#include "include/arch/processor.h").
 *
 * A coprocessor register is named by its whole encoding, coprocessor first:
 * `read_cp15 r0, SCTLR` in assembly (include/arch/asm_macros.inc) expands to
 * `mrc p15, 0, r0, c1, c0, 0`. CP15 operations that carry no register value
 * (barriers, cache and TLB maintenance) are named the same way.
 *
 * Values are written so that both GNU as and a C++ compiler read them alike:
 * no integer suffixes, shifts only below bit 31.
 */
#ifndef TAVIK_ARCH_PROCESSOR_H
#define TAVIK_ARCH_PROCESSOR_H

/* CPSR and SPSR */
#define CPSR_MODE_MASK		0x1f
#define CPSR_MODE_USR		0x10
#define CPSR_MODE_FIQ		0x11
#define CPSR_MODE_IRQ		0x12
#define CPSR_MODE_SVC		0x13
#define CPSR_MODE_MON		0x16
#define CPSR_MODE_ABT		0x17
#define CPSR_MODE_HYP		0x1a
#define CPSR_MODE_UND		0x1b
#define CPSR_MODE_SYS		0x1f
/* Mode bits 1-0 are 0 only in User mode among the modes a loader uses. */
#define CPSR_MODE_USR_LOW_BITS	0x3
#define CPSR_T_BIT		(1 << 5)
#define CPSR_F_BIT		(1 << 6)
#define CPSR_I_BIT		(1 << 7)
#define CPSR_A_BIT		(1 << 8)

/* Identification (opc1 = 0) */
#define MIDR			p15, 0, c0, c0, 0
#define CTR			p15, 0, c0, c0, 1
#define MPIDR			p15, 0, c0, c0, 5
#define ID_PFR1			p15, 0, c0, c1, 1
#define ID_MMFR0		p15, 0, c0, c1, 4
#define ID_MMFR1		p15, 0, c0, c1, 5
/* Cache geometry (ARMv7): CSSELR selects the level whose CCSIDR reads */
#define CCSIDR			p15, 1, c0, c0, 0
#define CLIDR			p15, 1, c0, c0, 1
#define CSSELR			p15, 2, c0, c0, 0

#define MIDR_ARCH_SHIFT		16
#define MIDR_ARCH_MASK		0xf
#define MIDR_ARCH_CPUID		0xf	/* the ARMv7 CPUID scheme */
/* CTR DminLine: log2 of the smallest data-cache line, in words */
#define CTR_DMINLINE_SHIFT	16
#define CTR_DMINLINE_MASK	0xf
/* CTR bits 31-29: 0b100 in the ARMv7 layout, where CLIDR exists; ARMv6
 * cores of the CPUID scheme have the older layout and no CLIDR. */
#define CTR_FORMAT_SHIFT	29
#define CTR_FORMAT_V7		0x4
/* CLIDR: a 3-bit cache type per level from bit 0, the Level of Coherency
 * in bits 26-24. Types 2 and up hold data (data only, separate, unified). */
#define CLIDR_LOC_SHIFT		24
#define CLIDR_LOC_MASK		0x7
#define CLIDR_CTYPE_BITS	3
#define CLIDR_CTYPE_MASK	0x7
#define CLIDR_CTYPE_DATA	2
/* CCSIDR: log2(line words) - 2 in bits 2-0, ways - 1 in bits 12-3, sets -
 * 1 in bits 27-13. A set/way operand holds the level times 2 (the CSSELR
 * value of its data side) in bits 3-1, the set from bit log2(line bytes)
 * and the way in the top bits. */
#define CCSIDR_LINE_MASK	0x7
#define CCSIDR_LINE_BIAS	4	/* log2 of the line in bytes = field + 4 */
#define CCSIDR_WAYS_SHIFT	3
#define CCSIDR_WAYS_WIDTH	10
#define CCSIDR_SETS_SHIFT	13
#define CCSIDR_SETS_WIDTH	15
/* Pre-ARMv7 CTR: data-cache size and line fields */
#define CTR_V4_DSIZE_SHIFT	18
#define CTR_V4_DSIZE_MASK	0x7
#define CTR_V4_DSIZE_M_BIT	(1 << 14)	/* size times 1.5 */
#define CTR_V4_DLEN_SHIFT	12
#define CTR_V4_DLEN_MASK	0x3
/* ID_MMFR0 bits 3-0: VMSA support, nonzero when the core has an MMU */
#define ID_MMFR0_VMSA_SHIFT	0
#define ID_MMFR0_VMSA_MASK	0xf
/* ID_MMFR1 bits 19-16: whole-cache operations on a level-1 Harvard cache */
#define ID_MMFR1_L1_HVD_MASK	0xf0000
/* ID_PFR1 bits 31-28: the GIC system-register interface */
#define ID_PFR1_GIC_MASK	0xf0000000

/* System control (opc1 = 0) */
#define SCTLR			p15, 0, c1, c0, 0
#define SCTLR_M_BIT		(1 << 0)
#define SCTLR_A_BIT		(1 << 1)
#define SCTLR_C_BIT		(1 << 2)
#define SCTLR_W_BIT		(1 << 3)
/* Bit 4: P before ARMv6, read-as-one later; bit 5: D before ARMv6, then
 * CP15BEN (the CP15 barrier operations). */
#define SCTLR_P_BIT		(1 << 4)
#define SCTLR_D_BIT		(1 << 5)
#define SCTLR_CP15BEN_BIT	(1 << 5)
#define SCTLR_ITD_BIT		(1 << 7)
#define SCTLR_SED_BIT		(1 << 8)
#define SCTLR_I_BIT		(1 << 12)
#define SCTLR_V_BIT		(1 << 13)	/* high vectors */
#define SCTLR_RR_BIT		(1 << 14)
#define SCTLR_WXN_BIT		(1 << 19)
#define SCTLR_UWXN_BIT		(1 << 20)
#define SCTLR_U_BIT		(1 << 22)
#define SCTLR_TRE_BIT		(1 << 28)

/* Faults and vectors (opc1 = 0) */
#define DFAR			p15, 0, c6, c0, 0
#define IFAR			p15, 0, c6, c0, 2
#define VBAR			p15, 0, c12, c0, 0

/* Translation (opc1 = 0) */
#define TTBR0			p15, 0, c2, c0, 0
#define TTBCR			p15, 0, c2, c0, 2
#define DACR			p15, 0, c3, c0, 0
#define TTBCR_EAE_BIT		0x80000000
#define TTBCR_PD0_BIT		(1 << 4)
#define TTBCR_N_MASK		0x7
#define DACR_ALL_MANAGER	0xffffffff
#define DACR_D0_CLIENT		0xfffffffd	/* domains 1-15 manager */

/* First-level section descriptors (short format) */
#define SECTION_SIZE		0x100000	/* 1 MiB */
#define SECTION_TYPE		0x2
#define SECTION_B_BIT		(1 << 2)
#define SECTION_C_BIT		(1 << 3)
/* Bit 4: XN on ARMv7; before ARMv7 it should be one. */
#define SECTION_BIT4		(1 << 4)
#define SECTION_AP_FULL		0xc00		/* AP = 0b11: full access */

/* Protection unit of pre-ARMv6 cores: region 7 and its attributes; opc2
 * 0 is the data side, 1 the instruction side. */
#define MPU_REGION7_D		p15, 0, c6, c7, 0
#define MPU_REGION7_I		p15, 0, c6, c7, 1
#define MPU_CACHEABLE_D		p15, 0, c2, c0, 0
#define MPU_CACHEABLE_I		p15, 0, c2, c0, 1
#define MPU_BUFFERABLE		p15, 0, c3, c0, 0
#define MPU_ACCESS_D		p15, 0, c5, c0, 0
#define MPU_ACCESS_I		p15, 0, c5, c0, 1
#define MPU_REGION_4G_ENABLED	0x3f	/* base 0, size 4 GiB, enabled */
#define MPU_REGION7_BIT		(1 << 7)
#define MPU_REGION7_FULL_ACCESS	0xc000

/* Barriers as CP15 operations. On cores before ARMv7 CP15DSB is the drain
 * of the write buffer. */
#define CP15DSB			p15, 0, c7, c10, 4
#define CP15ISB			p15, 0, c7, c5, 4

/* Cache maintenance (opc1 = 0, CRn = c7) */
#define CACHE_INV_ALL_V3	p15, 0, c7, c0, 0	/* ARMv3: the one cache */
#define ICIALLU			p15, 0, c7, c5, 0
#define BPIALL			p15, 0, c7, c5, 6
#define DCIALL			p15, 0, c7, c6, 0	/* pre-ARMv7 */
#define IDCIALL			p15, 0, c7, c7, 0	/* pre-ARMv7 */
#define DCCIALL			p15, 0, c7, c14, 0	/* pre-ARMv7 and some v7 */
#define DCCIMVAC		p15, 0, c7, c14, 1
#define DCCISW			p15, 0, c7, c14, 2	/* ARMv7: by set/way; the encoding
						   of DCCI_SEG_INDEX */
#define DCCI_SEG_INDEX		p15, 0, c7, c14, 2	/* protection-unit cores */
#define DC_TEST_CLEAN_INV	p15, 0, c7, c14, 3	/* into the flags: Z = clean */
#define UCCIALL			p15, 0, c7, c15, 0	/* unified cache, ARMv6 */
/* TLB maintenance (opc1 = 0, CRn = c8) */
#define TLBIALL			p15, 0, c8, c7, 0

/* HYP mode registers (opc1 = 4) */
#define VPIDR			p15, 4, c0, c0, 0
#define VMPIDR			p15, 4, c0, c0, 5
#define HSCTLR			p15, 4, c1, c0, 0
#define HCR			p15, 4, c1, c1, 0
#define HDCR			p15, 4, c1, c1, 1
#define HCPTR			p15, 4, c1, c1, 2
#define HSTR			p15, 4, c1, c1, 3
#define HTCR			p15, 4, c2, c0, 2
#define HDFAR			p15, 4, c6, c0, 0
#define TLBIALLH		p15, 4, c8, c7, 0
#define HMAIR0			p15, 4, c10, c2, 0
#define HVBAR			p15, 4, c12, c0, 0
#define ICC_HSRE		p15, 4, c12, c9, 5
#define ICH_HCR			p15, 4, c12, c11, 0
/* 64-bit registers (mrrc/mcrr): coprocessor, opc1, CRm */
#define HTTBR_64		p15, 4, c2

#define HSCTLR_M_BIT		(1 << 0)
#define HSCTLR_C_BIT		(1 << 2)
#define HSCTLR_I_BIT		(1 << 12)
#define HSCTLR_TE_BIT		(1 << 30)
#define HDCR_HPMN_MASK		0x1f
#define ICC_HSRE_SRE_BIT	(1 << 0)
#define ICC_HSRE_ENABLE_BIT	(1 << 3)

#if !defined(__ASSEMBLER__)
/* The same values for C++, typed. include/arch/registers.hpp builds the
 * register views on them. */
#include "include/types.hpp"

namespace arch {

inline constexpr u32 cpsr_mode_mask = CPSR_MODE_MASK;
inline constexpr u32 cpsr_mode_hyp = CPSR_MODE_HYP;
inline constexpr u32 cpsr_mode_svc = CPSR_MODE_SVC;
inline constexpr u32 cpsr_mode_usr = CPSR_MODE_USR;
inline constexpr u32 cpsr_t_bit = CPSR_T_BIT;
inline constexpr u32 cpsr_f_bit = CPSR_F_BIT;
inline constexpr u32 cpsr_i_bit = CPSR_I_BIT;
inline constexpr u32 cpsr_a_bit = CPSR_A_BIT;

inline constexpr u32 sctlr_m_bit = SCTLR_M_BIT;
inline constexpr u32 sctlr_c_bit = SCTLR_C_BIT;
inline constexpr u32 sctlr_i_bit = SCTLR_I_BIT;
inline constexpr u32 sctlr_v_bit = SCTLR_V_BIT;
inline constexpr u32 hsctlr_m_bit = HSCTLR_M_BIT;
inline constexpr u32 hsctlr_c_bit = HSCTLR_C_BIT;
inline constexpr u32 hsctlr_i_bit = HSCTLR_I_BIT;
inline constexpr u32 hsctlr_te_bit = HSCTLR_TE_BIT;

inline constexpr u32 id_mmfr0_vmsa_shift = ID_MMFR0_VMSA_SHIFT;
inline constexpr u32 id_mmfr0_vmsa_mask = ID_MMFR0_VMSA_MASK;
inline constexpr u32 midr_arch_shift = MIDR_ARCH_SHIFT;
inline constexpr u32 midr_arch_mask = MIDR_ARCH_MASK;
inline constexpr u32 midr_arch_cpuid = MIDR_ARCH_CPUID;

// Every mode value lies inside the mode field, and the mask bits lie
// outside it: a mode test never sees a mask bit.
static_assert((CPSR_MODE_HYP & ~CPSR_MODE_MASK) == 0);
static_assert((CPSR_MODE_SVC & ~CPSR_MODE_MASK) == 0);
static_assert(((CPSR_I_BIT | CPSR_F_BIT | CPSR_A_BIT | CPSR_T_BIT) & CPSR_MODE_MASK) == 0);
static_assert((CPSR_MODE_USR & CPSR_MODE_USR_LOW_BITS) == 0);
static_assert((CPSR_MODE_SVC & CPSR_MODE_USR_LOW_BITS) != 0 &&
              (CPSR_MODE_HYP & CPSR_MODE_USR_LOW_BITS) != 0 &&
              (CPSR_MODE_SYS & CPSR_MODE_USR_LOW_BITS) != 0);
// The architecture puts M, C and I at the same places in both control
// registers; the boot core and the stub rely on it when they read whichever
// of the two is in force.
static_assert(SCTLR_M_BIT == HSCTLR_M_BIT && SCTLR_C_BIT == HSCTLR_C_BIT &&
              SCTLR_I_BIT == HSCTLR_I_BIT);
static_assert(SCTLR_D_BIT == SCTLR_CP15BEN_BIT);
static_assert(u32{TTBCR_EAE_BIT} == 1u << 31 && u32{ID_PFR1_GIC_MASK} == 0xfu << 28);
static_assert(ID_MMFR1_L1_HVD_MASK == 0xf << 16);

}  // namespace arch
#endif

#endif

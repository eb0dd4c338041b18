@ Cache and MMU control: the three entries the boot entry calls, the
@ processor table that picks the routines for the running core by its MIDR,
@ the first-level section table, and one family of switch-on, switch-off and
@ clean routines per kind of core.
@
@ Everything here runs before memory can be trusted: before and right after
@ the self-copy, partly before the offset table is fixed up. So no routine
@ uses a stack, every address is formed relative to the program counter, and
@ the only memory written is the section table.
@
@ The file is one input section (but for clean_all_v7, see below), placed
@ right behind the boot entry:
@ switch-on routines, dispatch, table, then switch-off and clean routines.
@ The UEFI entry cleans the whole boot code up to the HYP retention code,
@ this file included, before the caches go off. The section must end no further than
@ after_relocation + 0x802, the lowest address a self-copy may write.
@ clean_all_v7 runs only at the hand-off, never while a self-copy writes,
@ so it lives in a section of its own behind that bound
@ (.text.boot_cache_all).
@
@ The routines are global so that the processor table's slots can be checked
@ against them by name.
@
@ CP15 registers and operations go by their names in
@ include/arch/processor.h (read_cp15, write_cp15). Barriers are the CP15
@ operations wherever a row may select ARMv6 cores as well as ARMv7 ones;
@ they need SCTLR.CP15BEN on ARMv7, which the ARMv7 routines set first.
@
@ A TLB or cache invalidate that precedes a switch-on is followed by a DSB
@ (the drain on older cores) before the SCTLR write: on ARMv6 and ARMv7 the
@ operation is complete only then, and an ISB does not wait for it. The
@ ARMv3 protection-unit cores have no such operation. A switch-off on an
@ ARMv6 or ARMv7 core is followed by an ISB before a data-cache operation
@ and before the routine leaves. The unit suite boot_switch_barrier_test
@ checks both orders in the assembled code.

	.syntax unified
	.arm
	@ Only the ARMv7 routines use the ISB instruction, and only on cores
	@ that have it; every other routine sticks to ARMv4 instructions.
	.arch armv7-a

#include "include/arch/asm_macros.inc"
#include "include/boot_layout.h"
#include "include/cpu_cache_table.h"

	@ ram_flags for the section table: C, B and bit 4 before ARMv7; C and
	@ B on ARMv7, where bit 4 is execute-never.
	.equ	RAM_FLAGS_V4, SECTION_BIT4 | SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE
	.equ	RAM_FLAGS_V7, SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE

	.equ	SECTION_COUNT, 4096
	.equ	RAM_WINDOW_SIZE, 0x10000000	@ 256 sections

	.section .text.boot_cache, "ax", %progbits

@ ---------------------------------------------------------------------------
@ caches_enable: switch caches and MMU (or protection unit) on.
@   in:        r4 = kernel address, caches_deferred clear
@   preserves: r4, r5, r7, r8, sp
@   clobbers:  r0-r3, r6, r9-r12, lr, flags
func caches_enable
	mov	r3, #CPU_CACHE_ROW_ENABLE
	b	cpu_cache_dispatch
endfunc caches_enable

@ build_section_table: write the flat first-level table 16 KiB below the
@ kernel address: every MiB maps onto itself, the 256 MiB RAM window and the
@ two sections holding this code cacheable, everything else not.
@   in:        r4 = kernel address, r6 = ram_flags
@   out:       r3 = table address T
@   clobbers:  r0-r2, r9, r10, flags
@   preserves: every other register; writes the 16 KiB table
func build_section_table
	sub	r3, r4, #SECTION_TABLE_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14			@ T, 16 KiB aligned
	mov	r9, r3, lsr #18
	mov	r9, r9, lsl #18			@ lo: T rounded down to 256 KiB
	add	r10, r9, #RAM_WINDOW_SIZE	@ hi, may wrap past 4 GiB
	mov	r1, #SECTION_AP_FULL
	orr	r1, r1, #(SECTION_BIT4 | SECTION_TYPE)	@ v: section 0
	mov	r0, r3
	mov	r2, #SECTION_COUNT
1:	@ The window test looks at the whole descriptor, attribute bits and
	@ all: with lo a multiple of 256 KiB it selects whole sections.
	cmp	r1, r9
	cmphs	r10, r1				@ hs: lo <= v <= hi
	bic	r1, r1, #(SECTION_BIT4 | SECTION_C_BIT | SECTION_B_BIT)
	orrhs	r1, r1, r6
	orrlo	r1, r1, #SECTION_BIT4
	str	r1, [r0], #4
	add	r1, r1, #SECTION_SIZE
	subs	r2, r2, #1
	bne	1b

	@ The two sections this code runs in stay cacheable wherever they lie.
	@ In the last MiB there is no second one inside the table.
	adr	r2, build_section_table
	mov	r2, r2, lsr #20			@ k
	orr	r1, r6, #SECTION_AP_FULL
	orr	r1, r1, #SECTION_B_BIT
	orr	r1, r1, r2, lsl #20
	str	r1, [r3, r2, lsl #2]
	add	r2, r2, #1
	cmp	r2, #SECTION_COUNT
	addlo	r1, r1, #SECTION_SIZE
	strlo	r1, [r3, r2, lsl #2]
	mov	pc, lr
endfunc build_section_table

@ mmu_switch_on: common tail of the pre-ARMv7 MMU switch-ons.
@   in:        r0 = SCTLR value without M, C, W; r3 = table address
@   clobbers:  r0, r1
@   Returns only once the SCTLR write has taken effect: the return address
@   depends on the read-back.
func_local mmu_switch_on
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	write_cp15 r3, TTBR0		@ no walk attributes
	@ Every domain a manager: no access is checked against the AP bits,
	@ so nothing the boot core touches can take a permission fault; before
	@ ARMv6 a section has no execute-never bit that would need a client.
	mvn	r1, #(DACR_ALL_MANAGER ^ 0xffffffff)
	write_cp15 r1, DACR
	b	1f
	@ The write, the read-back and the return share one 32-byte block,
	@ so that they are fetched together once the MMU comes on.
	.balignl 32, 0xe1a00000			@ mov r0, r0: every core has it
1:	write_cp15 r0, SCTLR
	read_cp15 r0, SCTLR
	sub	pc, lr, r0, lsr #32		@ lr - 0, after the read-back
endfunc mmu_switch_on

@ ---------------------------------------------------------------------------
@ Switch-on routines. Entered by a branch from a table slot with r9 = MIDR;
@ they return to the caller of caches_enable. Their own return address is
@ kept in r12 across build_section_table and mmu_switch_on.

@ enable_v7: ARMv7 and CPUID-scheme cores.
func enable_v7
	mov	r12, lr
	read_cp15 r0, SCTLR
	tst	r0, #SCTLR_CP15BEN_BIT
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN_BIT
	write_cp15 r0, SCTLR
	isb					@ CP15 barriers were disabled
1:	read_cp15 r11, ID_MMFR0
	ands	r11, r11, #ID_MMFR0_VMSA_MASK	@ nonzero: the core has a VMSA
	movne	r6, #RAM_FLAGS_V7
	blne	build_section_table
	mov	r0, #0
	write_cp15 r0, CP15DSB
	cmp	r11, #0
	write_cp15 r0, TLBIALL, ne
	read_cp15 r0, SCTLR
	@ TRE off: the section table's C and B bits mean what they say, not
	@ an index into the remap registers. A off: no alignment faults; the
	@ loader may have left them on.
	bic	r0, r0, #(SCTLR_TRE_BIT | SCTLR_A_BIT)
	@ I: instruction cache on. RR: round-robin replacement, where the core
	@ offers the choice.
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	@ C: data cache on. W, P: should-be-one on ARMv7, the write buffer
	@ and the 32-bit configuration on the ARMv6 cores of the row. CP15BEN:
	@ the CP15 barrier operations stay usable.
	orr	r0, r0, #(SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_P_BIT | SCTLR_CP15BEN_BIT)
	@ U: the ARMv6 alignment model (read-as-one on ARMv7).
	orr	r0, r0, #SCTLR_U_BIT
	cmp	r11, #0
	beq	2f
	orr	r0, r0, #SCTLR_M_BIT		@ MMU on, with a VMSA only
	read_cp15 r1, TTBCR
	bic	r1, r1, #TTBCR_EAE_BIT		@ short descriptors
	bic	r1, r1, #(TTBCR_PD0_BIT | TTBCR_N_MASK)
	write_cp15 r3, TTBR0
	@ Domain 0, which every section names, a client: execute-never takes
	@ effect only in a client domain, and the table marks all but RAM and
	@ this code XN. The other domains stay managers.
	mvn	r2, #(DACR_D0_CLIENT ^ 0xffffffff)
	write_cp15 r2, DACR
	write_cp15 r1, TTBCR
2:	mov	r1, #0
	write_cp15 r1, CP15DSB			@ the TLB invalidate completes
	write_cp15 r1, CP15ISB
	write_cp15 r0, SCTLR
	read_cp15 r0, SCTLR
	write_cp15 r1, CP15ISB
	mov	pc, r12
endfunc enable_v7

@ enable_mmu_v6: ARMv6 before the CPUID scheme: the ARMv6 alignment model
@ first, then the same as enable_mmu_v4.
func enable_mmu_v6
	read_cp15 r0, SCTLR
	bic	r0, r0, #SCTLR_A_BIT
	orr	r0, r0, #SCTLR_U_BIT
	write_cp15 r0, SCTLR
	@ fall through
endfunc enable_mmu_v6

@ enable_mmu_v4: ARMv4 to ARMv6 cores with an MMU.
func enable_mmu_v4
	mov	r12, lr
	mov	r6, #RAM_FLAGS_V4
	bl	build_section_table
	mov	r0, #0
	write_cp15 r0, CP15DSB		@ drain the write buffer
	write_cp15 r0, TLBIALL
	write_cp15 r0, CP15DSB		@ ARMv6: the invalidate completes
	read_cp15 r0, SCTLR
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	orr	r0, r0, #(SCTLR_P_BIT | SCTLR_D_BIT)
	b	mmu_on_and_return
endfunc enable_mmu_v4

@ enable_mmu_fa526: like enable_mmu_v4, but the caches are invalidated
@ before and only the instruction cache bit joins M, C and W.
func enable_mmu_fa526
	mov	r12, lr
	mov	r6, #RAM_FLAGS_V4
	bl	build_section_table
	mov	r0, #0
	write_cp15 r0, IDCIALL		@ invalidate I and D caches
	write_cp15 r0, CP15DSB		@ drain
	write_cp15 r0, TLBIALL
	write_cp15 r0, CP15DSB
	read_cp15 r0, SCTLR
	orr	r0, r0, #SCTLR_I_BIT
mmu_on_and_return:
	bl	mmu_switch_on
	mov	r0, #0
	write_cp15 r0, TLBIALL
	mov	pc, r12
endfunc enable_mmu_fa526

@ enable_mpu_v4: ARMv4 cores with a protection unit: region 7 over the
@ whole 4 GiB, cacheable, bufferable, full access.
func enable_mpu_v4
	mov	r0, #MPU_REGION_4G_ENABLED
	write_cp15 r0, MPU_REGION7_D
	write_cp15 r0, MPU_REGION7_I
	mov	r0, #MPU_REGION7_BIT
	write_cp15 r0, MPU_CACHEABLE_D	@ cacheable, data
	write_cp15 r0, MPU_CACHEABLE_I	@ cacheable, instruction
	write_cp15 r0, MPU_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL_ACCESS
	write_cp15 r0, MPU_ACCESS_I
	write_cp15 r0, MPU_ACCESS_D
	mov	r0, #0
	write_cp15 r0, CP15DSB		@ drain
	write_cp15 r0, ICIALLU		@ invalidate I cache
	write_cp15 r0, DCIALL		@ invalidate D cache
	write_cp15 r0, CP15DSB		@ drain
	read_cp15 r0, SCTLR
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_CP15BEN_BIT)
	orr	r0, r0, #SCTLR_I_BIT
	write_cp15 r0, SCTLR
	mov	r0, #0
	write_cp15 r0, ICIALLU
	write_cp15 r0, DCIALL
	mov	pc, lr
endfunc enable_mpu_v4

@ enable_mpu_v3: ARMv3 cores with a protection unit and one unified cache.
func enable_mpu_v3
	mov	r0, #MPU_REGION_4G_ENABLED
	write_cp15 r0, MPU_REGION7_D
	mov	r0, #MPU_REGION7_BIT
	write_cp15 r0, MPU_CACHEABLE_D
	write_cp15 r0, MPU_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL_ACCESS
	write_cp15 r0, MPU_ACCESS_D
	mov	r0, #0
	write_cp15 r0, CACHE_INV_ALL_V3	@ invalidate the cache
	read_cp15 r0, SCTLR
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	write_cp15 r0, SCTLR
	mov	r0, #0
	write_cp15 r0, CACHE_INV_ALL_V3
	mov	pc, lr
endfunc enable_mpu_v3

@ ---------------------------------------------------------------------------
@ cpu_cache_dispatch: run the selected slot of the first row that matches.
@   in:  r3 = column selector (CPU_CACHE_ROW_ENABLE, _DISABLE or _CLEAN), lr =
@        the entry's caller
@   out: continues in the slot with r9 = MIDR, r12 = the row's address
@   clobbers: r1, r2, flags
@ The last row matches every MIDR, so the scan has no end test.
func cpu_cache_dispatch
	read_cp15 r9, MIDR
	adr	r12, cpu_cache_table
1:	ldr	r1, [r12, #CPU_CACHE_ROW_MATCH]
	ldr	r2, [r12, #CPU_CACHE_ROW_MASK]
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3
	add	r12, r12, #CPU_CACHE_ROW_SIZE
	b	1b
endfunc cpu_cache_dispatch

@ One slot: a branch to a routine, or the return to the entry's caller.
	.macro	cache_slot routine
	.ifc	\routine, none
	mov	pc, lr				@ cache_op_none
	.else
	b	\routine
	.endif
	.endm

	.macro	cache_row match, mask, enable, disable, clean
.Lrow\@:
	.word	\match, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
	.if	. - .Lrow\@ - CPU_CACHE_ROW_SIZE
	.error	"a row is CPU_CACHE_ROW_SIZE bytes (include/cpu_cache_table.h)"
	.endif
	.endm

@ cpu_cache_table: CpuCacheEntry rows (include/cpu_cache_table.h), tried in
@ order; the first with ((MIDR ^ match) & mask) == 0 is taken. Beside each
@ row: the MIDR fields it selects and the cores they identify. The ARMv3
@ cores (rows 1 and 2, ARMv3 parts of row 7) cannot run the image: they have
@ no halfword loads (see the README).
	.balign	4
object cpu_cache_table
	@ 1: ARM, bits 15-12 zero, the pre-ARM7 identification: ARM600, ARM610,
	@ ARM620 (ARMv3)
	cache_row 0x41000000, 0xff00f000, none, none, none
	@ 2: ARM parts 0x700-0x71f in the old layout: ARM700, ARM710, ARM710a,
	@ ARM7100 (ARMv3)
	cache_row 0x41007000, 0xfff8fe00, none, none, none
	@ 3: ARM, 0x418072xx: ARM720T (ARMv4T)
	cache_row 0x41807200, 0xffffff00, enable_mmu_v4, disable_mmu_v4, none
	@ 4: ARM parts 0x74x: ARM740T (ARMv4T), protection unit, one unified
	@ cache
	cache_row 0x41007400, 0xff00ff00, enable_mpu_v3, disable_mpu_v3, clean_v3
	@ 5: ARM parts 0x94x: ARM940T (ARMv4T), ARM946E-S (ARMv5TE), protection
	@ unit, Harvard caches
	cache_row 0x41009400, 0xff00ff00, enable_mpu_v4, disable_mpu_v4, clean_mpu_v4
	@ 6: ARM part 0x926, architecture 6: ARM926EJ-S (ARMv5TEJ)
	cache_row 0x41069260, 0xff0ffff0, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 7: bits 15-12 = 7, the ARM7 layout: ARM7TDMI and ARM7TDMI-S (ARMv4T),
	@ any other ARM7-layout part; no cache control
	cache_row 0x00007000, 0x0000f000, none, none, none
	@ 8: DEC (0x44) parts 0xa10, 0xa11: StrongARM SA-110, SA-1100 (ARMv4)
	cache_row 0x4401a100, 0xffffffe0, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 9: Intel (0x69) part 0xb11: StrongARM SA-1110 (ARMv4)
	cache_row 0x6901b110, 0xfffffff0, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 10: Marvell (0x56), ARMv5TE, parts 0x690-0x69f
	cache_row 0x56056900, 0xffffff00, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 11: Marvell, variant 1, ARMv5TE, parts 0x800-0x8ff: the PJ1 (Mohawk)
	@ cores
	cache_row 0x56158000, 0xfffff000, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 12: Marvell, ARMv5TE, any other part: the Feroceon cores (88FR131 and
	@ its kin)
	cache_row 0x56050000, 0xff0f0000, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 13: Faraday (0x66) part 0x526: FA526 (ARMv4)
	cache_row 0x66015261, 0xff01fff1, enable_mmu_fa526, disable_mmu_v4, clean_fa526
	@ 14: architecture 2, ARMv4T: ARM920T, ARM922T, ARM925T
	cache_row 0x00020000, 0x000f0000, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 15: architecture 5, ARMv5TE: XScale (PXA25x, PXA27x, IXP4xx),
	@ ARM1020E, ARM1022E
	cache_row 0x00050000, 0x000f0000, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 16: architecture 6, ARMv5TEJ: ARM1026EJ-S
	cache_row 0x00060000, 0x000f0000, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 17: architecture 7, parts 0xbxx, ARMv6 before the CPUID scheme:
	@ ARM1136J(F)-S r0
	cache_row 0x0007b000, 0x000ff000, enable_mmu_v6, disable_mmu_v4, clean_v6
	@ 18: architecture 0xf, the CPUID scheme: ARM1136 r1, ARM1156, ARM1176,
	@ every ARMv7 core (Cortex-A, Cortex-R)
	cache_row 0x000f0000, 0x000f0000, enable_v7, disable_v7, clean_v7
	@ 19: everything else, no cache control
	cache_row 0x00000000, 0x00000000, none, none, none
	.global	cpu_cache_table_end
cpu_cache_table_end:				@ one past the last row
endobject cpu_cache_table

@ ---------------------------------------------------------------------------
@ caches_disable: switch MMU (or protection unit) and data cache off.
@   in:        r5 = firmware_caches (read by disable_v7 only)
@   preserves: r4-r8, r10, r11, sp, lr
@   clobbers:  r0-r3, r9, r12, flags
func caches_disable
	mov	r3, #CPU_CACHE_ROW_DISABLE
	b	cpu_cache_dispatch
endfunc caches_disable

@ caches_clean_range: clean the data cache to memory and invalidate the
@ caches, for [start, end) where a routine works by line.
@   in:        r0 = start, r1 = end (exclusive), r4 bit 0 = caches_deferred
@   preserves: r4-r8, sp, lr
@   clobbers:  r0-r3, r9-r12, flags
@ The routine reached finds the start in r0 and the end in r11.
func caches_clean_range
	mov	r11, r1
	mov	r3, #CPU_CACHE_ROW_CLEAN
	b	cpu_cache_dispatch
endfunc caches_clean_range

@ in_hyp_mode scratch: Z set when the processor runs in HYP mode; scratch
@ is changed. On the UEFI path the clean and switch-off routines may run in
@ HYP mode under the firmware's HYP MMU. There the CP15 barrier operations
@ hang on HSCTLR.CP15BEN, which the firmware may have left clear (SCTLR's
@ bit governs only the modes below), so those routines use the barrier
@ instructions in HYP mode instead: HYP mode exists only on ARMv7 cores
@ with the virtualization extensions, which all have them. Elsewhere they
@ keep the CP15 forms, since ARMv6 cores with the CPUID scheme reach them
@ too.
	.macro	in_hyp_mode scratch
	mrs	\scratch, cpsr
	and	\scratch, \scratch, #CPSR_MODE_MASK
	teq	\scratch, #CPSR_MODE_HYP
	.endm

@ ---------------------------------------------------------------------------
@ Switch-off routines: entered from a slot, return to caches_disable's
@ caller; they use r0 (disable_v7 also r1, and more when it cleans by
@ set/way). The instruction-cache bit stays as it was.

@ disable_v7: M and C off, then TLBs and branch predictor invalidated.
@ The barriers take the HYP-mode form when the routine runs in HYP mode
@ (see in_hyp_mode).
@   in:  r5 = firmware_caches: nonzero on the UEFI path when the firmware
@        left the MMU and data cache on below HYP mode. Whatever it wrote
@        through the cache (memory map, tables the kernel reads) may still
@        be dirty, so once C is off and in effect every data and unified
@        cache is cleaned by set/way (clean_all_v7). Where the boot core
@        switched the caches on itself, only the kernel's range can matter,
@        and that was cleaned by line. In HYP mode the firmware's HYP MMU
@        is still on here: the hand-off does the same once it goes off
@        (hyp_mmu_off_and_jump).
@   clobbers: r0, r1 (and what clean_all_v7 clobbers when it runs)
func disable_v7
	read_cp15 r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	write_cp15 r0, SCTLR
	mov	r0, #0
	write_cp15 r0, TLBIALL
	write_cp15 r0, BPIALL
	in_hyp_mode r1
	beq	1f
	write_cp15 r0, CP15DSB		@ r0 = 0, as ARMv6 cores want it
	write_cp15 r0, CP15ISB
	teq	r5, #0
	bne	clean_all_v7			@ returns to caches_disable's caller
	mov	pc, lr
1:	dsb
	isb
	mov	pc, lr
endfunc disable_v7

	.section .text.boot_cache_all, "ax", %progbits

@ clean_all_v7: clean and invalidate every data and unified cache level up
@ to the Level of Coherency, by set/way, so that all that was written
@ through the caches is in RAM. Run with the data cache already off, so
@ that no line is allocated behind the walk.
@   in:        nothing; ARMv7 with the CPUID scheme, any mode at PL1 or PL2
@   clobbers:  r0-r3, r9, r12, flags
@   preserves: every other register; returns through lr
@ The barriers are the instructions, defined in HYP mode whatever
@ HSCTLR.CP15BEN says: only cores with the ARMv7 cache type register get
@ there. ARMv6 cores of the CPUID scheme (the older layout, no CLIDR) get
@ the whole-cache clean they offer instead.
func clean_all_v7
	read_cp15 r0, CTR
	mov	r0, r0, lsr #CTR_FORMAT_SHIFT
	teq	r0, #CTR_FORMAT_V7
	beq	1f
	mov	r0, #0
	write_cp15 r0, DCCIALL
	write_cp15 r0, CP15DSB
	mov	pc, lr
1:	mov	r12, #0				@ level * 2: the CSSELR value
2:	read_cp15 r0, CLIDR
	mov	r1, r0, lsr #(CLIDR_LOC_SHIFT - 1)
	and	r1, r1, #(CLIDR_LOC_MASK << 1)	@ LoC * 2
	cmp	r12, r1
	bhs	6f
	add	r1, r12, r12, lsr #1		@ level * CLIDR_CTYPE_BITS
	mov	r0, r0, lsr r1
	and	r0, r0, #CLIDR_CTYPE_MASK
	cmp	r0, #CLIDR_CTYPE_DATA
	blo	5f				@ no cache, or instructions only
	write_cp15 r12, CSSELR
	isb					@ CCSIDR follows the selection
	read_cp15 r0, CCSIDR
	and	r1, r0, #CCSIDR_LINE_MASK
	add	r1, r1, #CCSIDR_LINE_BIAS	@ the set field's shift
	ubfx	r2, r0, #CCSIDR_WAYS_SHIFT, #CCSIDR_WAYS_WIDTH	@ way: ways - 1 down
	clz	r3, r2				@ the way field's shift; 32: one way
3:	@ The set count is read again for each way: no register is left
	@ to keep it.
	read_cp15 r9, CCSIDR
	ubfx	r9, r9, #CCSIDR_SETS_SHIFT, #CCSIDR_SETS_WIDTH	@ set: sets - 1 down
4:	orr	r0, r12, r2, lsl r3
	orr	r0, r0, r9, lsl r1
	write_cp15 r0, DCCISW
	subs	r9, r9, #1
	bpl	4b
	subs	r2, r2, #1
	bpl	3b
5:	add	r12, r12, #2
	b	2b
6:	mov	r0, #0
	write_cp15 r0, CSSELR			@ level 1 selected again
	dsb					@ the operations complete
	isb
	mov	pc, lr
endfunc clean_all_v7

	.section .text.boot_cache, "ax", %progbits

@ disable_mmu_v4: M, C and the write buffer off.
func disable_mmu_v4
	read_cp15 r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	write_cp15 r0, SCTLR
	mov	r0, #0
	write_cp15 r0, IDCIALL		@ invalidate I and D caches
	write_cp15 r0, TLBIALL
	mov	pc, lr
endfunc disable_mmu_v4

@ disable_mpu_v4: protection unit, data cache and write buffer off.
func disable_mpu_v4
	read_cp15 r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	write_cp15 r0, SCTLR
	mov	r0, #0
	write_cp15 r0, CP15DSB		@ drain
	write_cp15 r0, DCIALL		@ invalidate D cache
	write_cp15 r0, ICIALLU		@ invalidate I cache
	mov	pc, lr
endfunc disable_mpu_v4

@ disable_mpu_v3: protection unit, cache and write buffer off.
func disable_mpu_v3
	read_cp15 r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	write_cp15 r0, SCTLR
	mov	r0, #0
	write_cp15 r0, CACHE_INV_ALL_V3	@ invalidate the cache
	mov	pc, lr
endfunc disable_mpu_v3

@ ---------------------------------------------------------------------------
@ Clean routines: entered from a slot with r0 = start, r11 = end, r9 = MIDR,
@ r4 bit 0 = caches_deferred; return to caches_clean_range's caller. While
@ the caches are deferred they are still off: the pre-ARMv6 routines have
@ nothing to do, the ARMv6 and ARMv7 ones keep their instruction-side work.

@ clean_v7: by line over the range, or the whole data cache where the core
@ offers whole-cache operations.
func clean_v7
	read_cp15 r1, SCTLR
	tst	r1, #SCTLR_CP15BEN_BIT
	bne	1f
	orr	r1, r1, #SCTLR_CP15BEN_BIT
	write_cp15 r1, SCTLR
	isb
1:	tst	r4, #CACHES_DEFERRED
	bne	3f
	read_cp15 r1, ID_MMFR1
	tst	r1, #ID_MMFR1_L1_HVD_MASK	@ whole-cache operations, L1 Harvard
	beq	2f
	mov	r1, #0
	write_cp15 r1, DCCIALL		@ clean and invalidate the D cache
	b	3f
2:	read_cp15 r1, CTR		@ CTR
	mov	r1, r1, lsr #CTR_DMINLINE_SHIFT
	and	r1, r1, #CTR_DMINLINE_MASK
	mov	r2, #4
	mov	r2, r2, lsl r1			@ L: smallest D-cache line, bytes
	cmp	r11, r0
	bls	3f				@ empty range: no line
	sub	r3, r2, #1
	bic	r0, r0, r3			@ first line
	sub	r11, r11, #1
	bic	r11, r11, r3			@ last line; the walk stops on it
4:	write_cp15 r0, DCCIMVAC
	cmp	r0, r11
	add	r0, r0, r2
	bne	4b
3:	mov	r1, #0
	in_hyp_mode r2
	beq	5f
	write_cp15 r1, CP15DSB
	write_cp15 r1, ICIALLU
	write_cp15 r1, CP15DSB
	write_cp15 r1, CP15ISB
	mov	pc, lr
5:	dsb
	write_cp15 r1, ICIALLU
	dsb
	isb
	mov	pc, lr
endfunc clean_v7

@ clean_v6: whole caches; the range is not used.
func clean_v6
	mov	r1, #0
	tst	r4, #CACHES_DEFERRED
	write_cp15 r1, DCCIALL, eq	@ clean and invalidate D cache
	write_cp15 r1, ICIALLU		@ invalidate I cache
	write_cp15 r1, UCCIALL, eq	@ clean and invalidate unified
	write_cp15 r1, CP15DSB		@ drain
	mov	pc, lr
endfunc clean_v6

@ clean_v5tej: test, clean and invalidate until the data cache is clean.
func clean_v5tej
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
1:	read_cp15 APSR_nzcv, DC_TEST_CLEAN_INV
	bne	1b
	mov	r1, #0
	write_cp15 r1, ICIALLU		@ invalidate I cache
	write_cp15 r1, CP15DSB		@ drain
	mov	pc, lr
endfunc clean_v5tej

@ clean_v4: no clean operation on these cores: the data cache is emptied by
@ reading a stretch of the running image at least as large as the cache.
@ A core without a cache type register answers MIDR, or, as QEMU's SA-1110
@ does, 0: neither describes the cache, so both keep the defaults (from a
@ CTR of 0 the stretch would be 1 KiB, far short of the 8 KiB data cache).
func clean_v4
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	read_cp15 r1, CTR		@ or MIDR again without one
	mov	r2, #0x10000			@ S: 64 KiB
	mov	r3, #32				@ L: 32 bytes
	teq	r1, r9
	teqne	r1, #0
	beq	1f
	mov	r10, r1, lsr #CTR_V4_DSIZE_SHIFT
	and	r10, r10, #CTR_V4_DSIZE_MASK
	mov	r2, #0x400
	mov	r2, r2, lsl r10			@ 1 KiB << size field
	tst	r1, #CTR_V4_DSIZE_M_BIT
	addne	r2, r2, r2, lsr #1		@ times 1.5
	mov	r10, r1, lsr #CTR_V4_DLEN_SHIFT
	and	r10, r10, #CTR_V4_DLEN_MASK
	mov	r3, #8
	mov	r3, r3, lsl r10			@ 8 << line field
1:	adr	r10, clean_v4
	bic	r10, r10, #0x3f			@ B
	add	r2, r10, r2			@ B + S
2:	ldr	r1, [r10], r3
	cmp	r10, r2
	blo	2b
	mov	r1, #0
	write_cp15 r1, ICIALLU		@ invalidate I cache
	write_cp15 r1, DCIALL		@ invalidate D cache
	write_cp15 r1, CP15DSB		@ drain
	mov	pc, lr
endfunc clean_v4

@ clean_fa526: whole data cache in one operation.
func clean_fa526
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #0
	write_cp15 r1, DCCIALL		@ clean and invalidate D cache
	write_cp15 r1, ICIALLU		@ invalidate I cache
	write_cp15 r1, CP15DSB		@ drain
	mov	pc, lr
endfunc clean_fa526

@ clean_mpu_v4: every entry by segment and index, segments 7 to 0, indices
@ 63 to 0 in each.
func clean_mpu_v4
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #7				@ segment
1:	mov	r2, #63				@ index
2:	mov	r3, r2, lsl #26
	orr	r3, r3, r1, lsl #5
	write_cp15 r3, DCCI_SEG_INDEX	@ clean and invalidate entry
	subs	r2, r2, #1
	bpl	2b
	subs	r1, r1, #1
	bpl	1b
	mov	r1, #0
	write_cp15 r1, ICIALLU		@ invalidate I cache
	write_cp15 r1, CP15DSB		@ drain
	mov	pc, lr
endfunc clean_mpu_v4

@ clean_v3: these cores have only the whole-cache invalidate.
func clean_v3
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #0
	write_cp15 r1, CACHE_INV_ALL_V3	@ invalidate the cache
	mov	pc, lr
endfunc clean_v3

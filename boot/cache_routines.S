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
@ The whole file is one input section, placed right behind the boot entry:
@ switch-on routines, dispatch, table, then switch-off and clean routines.
@ The UEFI entry cleans the stretch from cpu_cache_dispatch onwards, so the
@ routines that still run after that clean (dispatch, table, switch-off,
@ clean) must stay behind it. The section must also end no further than
@ after_relocation + 0x802, the lowest address a self-copy may write.
@
@ The routines are global so that the processor table's slots can be checked
@ against them by name.
@
@ Notation in the comments: (CRn, CRm, opc2) of a CP15 operation, opc1 = 0.
@ Barriers are the CP15 operations wherever a row may select ARMv6 cores as
@ well as ARMv7 ones; they need SCTLR.CP15BEN on ARMv7, which the ARMv7
@ routines set first.

	.syntax unified
	.arm
	@ Only the ARMv7 routines use the ISB instruction, and only on cores
	@ that have it; every other routine sticks to ARMv4 instructions.
	.arch armv7-a

	.equ	SCTLR_M, 1 << 0
	.equ	SCTLR_A, 1 << 1
	.equ	SCTLR_C, 1 << 2
	.equ	SCTLR_W, 1 << 3
	.equ	SCTLR_CP15BEN, 1 << 5
	.equ	SCTLR_I, 1 << 12
	.equ	SCTLR_RR, 1 << 14
	.equ	SCTLR_U, 1 << 22
	.equ	SCTLR_TRE, 1 << 28

	.equ	CACHES_DEFERRED, 1	@ bit 0 of r4, the kernel address

	@ Column selectors: byte offsets of the three slots in a table row.
	.equ	ROW_ENABLE, 8
	.equ	ROW_DISABLE, 12
	.equ	ROW_CLEAN, 16
	.equ	ROW_SIZE, 20

	@ ram_flags for the section table: C, B and bit 4 before ARMv7; C and
	@ B on ARMv7, where bit 4 is execute-never.
	.equ	RAM_FLAGS_V4, 0x1e
	.equ	RAM_FLAGS_V7, 0x0e

	.equ	SECTION_TABLE_BELOW_KERNEL, 0x4000
	.equ	SECTION_COUNT, 4096
	.equ	RAM_WINDOW_SIZE, 0x10000000	@ 256 sections

	.section .text.boot_cache, "ax", %progbits

@ ---------------------------------------------------------------------------
@ caches_enable: switch caches and MMU (or protection unit) on.
@   in:        r4 = kernel address, caches_deferred clear
@   preserves: r4, r5, r7, r8, sp
@   clobbers:  r0-r3, r6, r9-r12, lr, flags
	.global caches_enable
	.type caches_enable, %function
caches_enable:
	mov	r3, #ROW_ENABLE
	b	cpu_cache_dispatch
	.size caches_enable, . - caches_enable

@ build_section_table: write the flat first-level table 16 KiB below the
@ kernel address: every MiB maps onto itself, the 256 MiB RAM window and the
@ two sections holding this code cacheable, everything else not.
@   in:        r4 = kernel address, r6 = ram_flags
@   out:       r3 = table address T
@   clobbers:  r0-r2, r9, r10, flags
@   preserves: every other register; writes the 16 KiB table
	.global build_section_table
	.type build_section_table, %function
build_section_table:
	sub	r3, r4, #SECTION_TABLE_BELOW_KERNEL
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14			@ T, 16 KiB aligned
	mov	r9, r3, lsr #18
	mov	r9, r9, lsl #18			@ lo: T rounded down to 256 KiB
	add	r10, r9, #RAM_WINDOW_SIZE	@ hi, may wrap past 4 GiB
	mov	r1, #0xc00
	orr	r1, r1, #0x12			@ v: section 0, full access, bit 4
	mov	r0, r3
	mov	r2, #SECTION_COUNT
1:	@ The window test looks at the whole descriptor, attribute bits and
	@ all: with lo a multiple of 256 KiB it selects whole sections.
	cmp	r1, r9
	cmphs	r10, r1				@ hs: lo <= v <= hi
	bic	r1, r1, #0x1c
	orrhs	r1, r1, r6
	orrlo	r1, r1, #0x10
	str	r1, [r0], #4
	add	r1, r1, #0x100000
	subs	r2, r2, #1
	bne	1b

	@ The two sections this code runs in stay cacheable wherever they lie.
	@ In the last MiB there is no second one inside the table.
	adr	r2, build_section_table
	mov	r2, r2, lsr #20			@ k
	orr	r1, r6, #0xc00
	orr	r1, r1, #0x04
	orr	r1, r1, r2, lsl #20
	str	r1, [r3, r2, lsl #2]
	add	r2, r2, #1
	cmp	r2, #SECTION_COUNT
	addlo	r1, r1, #0x100000
	strlo	r1, [r3, r2, lsl #2]
	mov	pc, lr
	.size build_section_table, . - build_section_table

@ mmu_switch_on: common tail of the pre-ARMv7 MMU switch-ons.
@   in:        r0 = SCTLR value without M, C, W; r3 = table address
@   clobbers:  r0, r1
@   Returns only once the SCTLR write has taken effect: the return address
@   depends on the read-back.
	.type mmu_switch_on, %function
mmu_switch_on:
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r3, c2, c0, 0		@ TTBR0, no walk attributes
	mvn	r1, #0
	mcr	p15, 0, r1, c3, c0, 0		@ DACR: every domain manager
	b	1f
	@ The write, the read-back and the return share one 32-byte block,
	@ so that they are fetched together once the MMU comes on.
	.balignl 32, 0xe1a00000			@ mov r0, r0: every core has it
1:	mcr	p15, 0, r0, c1, c0, 0
	mrc	p15, 0, r0, c1, c0, 0
	sub	pc, lr, r0, lsr #32		@ lr - 0, after the read-back
	.size mmu_switch_on, . - mmu_switch_on

@ ---------------------------------------------------------------------------
@ Switch-on routines. Entered by a branch from a table slot with r9 = MIDR;
@ they return to the caller of caches_enable. Their own return address is
@ kept in r12 across build_section_table and mmu_switch_on.

@ enable_v7: ARMv7 and CPUID-scheme cores.
	.global enable_v7
	.type enable_v7, %function
enable_v7:
	mov	r12, lr
	mrc	p15, 0, r0, c1, c0, 0
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN
	mcr	p15, 0, r0, c1, c0, 0
	isb					@ CP15 barriers were disabled
1:	mrc	p15, 0, r11, c0, c1, 4		@ ID_MMFR0
	ands	r11, r11, #0xf			@ nonzero: the core has a VMSA
	movne	r6, #RAM_FLAGS_V7
	blne	build_section_table
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		@ DSB
	cmp	r11, #0
	mcrne	p15, 0, r0, c8, c7, 0		@ TLBIALL
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | 0x10 | SCTLR_CP15BEN)
	orr	r0, r0, #SCTLR_U
	cmp	r11, #0
	beq	2f
	orr	r0, r0, #SCTLR_M
	mrc	p15, 0, r1, c2, c0, 2		@ TTBCR
	bic	r1, r1, #0x80000000		@ EAE: short descriptors
	bic	r1, r1, #0x17			@ PD0, N = 0
	mcr	p15, 0, r3, c2, c0, 0		@ TTBR0
	mvn	r2, #2
	mcr	p15, 0, r2, c3, c0, 0		@ DACR 0xfffffffd: domain 0 client
	mcr	p15, 0, r1, c2, c0, 2		@ TTBCR
2:	mov	r1, #0
	mcr	p15, 0, r1, c7, c5, 4		@ ISB
	mcr	p15, 0, r0, c1, c0, 0		@ SCTLR
	mrc	p15, 0, r0, c1, c0, 0
	mcr	p15, 0, r1, c7, c5, 4		@ ISB
	mov	pc, r12
	.size enable_v7, . - enable_v7

@ enable_mmu_v6: ARMv6 before the CPUID scheme: the ARMv6 alignment model
@ first, then the same as enable_mmu_v4.
	.global enable_mmu_v6
	.type enable_mmu_v6, %function
enable_mmu_v6:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	mcr	p15, 0, r0, c1, c0, 0
	@ fall through
	.size enable_mmu_v6, . - enable_mmu_v6

@ enable_mmu_v4: ARMv4 to ARMv6 cores with an MMU.
	.global enable_mmu_v4
	.type enable_mmu_v4, %function
enable_mmu_v4:
	mov	r12, lr
	mov	r6, #RAM_FLAGS_V4
	bl	build_section_table
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		@ drain the write buffer
	mcr	p15, 0, r0, c8, c7, 0		@ TLBIALL
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(0x10 | 0x20)
	b	mmu_on_and_return
	.size enable_mmu_v4, . - enable_mmu_v4

@ enable_mmu_fa526: like enable_mmu_v4, but the caches are invalidated
@ before and only the instruction cache bit joins M, C and W.
	.global enable_mmu_fa526
	.type enable_mmu_fa526, %function
enable_mmu_fa526:
	mov	r12, lr
	mov	r6, #RAM_FLAGS_V4
	bl	build_section_table
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0		@ invalidate I and D caches
	mcr	p15, 0, r0, c7, c10, 4		@ drain
	mcr	p15, 0, r0, c8, c7, 0		@ TLBIALL
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #SCTLR_I
mmu_on_and_return:
	bl	mmu_switch_on
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		@ TLBIALL
	mov	pc, r12
	.size enable_mmu_fa526, . - enable_mmu_fa526

@ enable_mpu_v4: ARMv4 cores with a protection unit: region 7 over the
@ whole 4 GiB, cacheable, bufferable, full access.
	.global enable_mpu_v4
	.type enable_mpu_v4, %function
enable_mpu_v4:
	mov	r0, #0x3f			@ base 0, 4 GiB, enabled
	mcr	p15, 0, r0, c6, c7, 0
	mcr	p15, 0, r0, c6, c7, 1
	mov	r0, #0x80			@ region 7
	mcr	p15, 0, r0, c2, c0, 0		@ cacheable, data
	mcr	p15, 0, r0, c2, c0, 1		@ cacheable, instruction
	mcr	p15, 0, r0, c3, c0, 0		@ bufferable
	mov	r0, #0xc000			@ region 7 full access
	mcr	p15, 0, r0, c5, c0, 1
	mcr	p15, 0, r0, c5, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		@ drain
	mcr	p15, 0, r0, c7, c5, 0		@ invalidate I cache
	mcr	p15, 0, r0, c7, c6, 0		@ invalidate D cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_CP15BEN)
	orr	r0, r0, #SCTLR_I
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0
	mcr	p15, 0, r0, c7, c6, 0
	mov	pc, lr
	.size enable_mpu_v4, . - enable_mpu_v4

@ enable_mpu_v3: ARMv3 cores with a protection unit and one unified cache.
	.global enable_mpu_v3
	.type enable_mpu_v3, %function
enable_mpu_v3:
	mov	r0, #0x3f
	mcr	p15, 0, r0, c6, c7, 0
	mov	r0, #0x80
	mcr	p15, 0, r0, c2, c0, 0
	mcr	p15, 0, r0, c3, c0, 0
	mov	r0, #0xc000
	mcr	p15, 0, r0, c5, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		@ invalidate the cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0
	mov	pc, lr
	.size enable_mpu_v3, . - enable_mpu_v3

@ ---------------------------------------------------------------------------
@ cpu_cache_dispatch: run the selected slot of the first row that matches.
@   in:  r3 = column selector (ROW_ENABLE, ROW_DISABLE, ROW_CLEAN), lr = the
@        entry's caller
@   out: continues in the slot with r9 = MIDR, r12 = the row's address
@   clobbers: r1, r2, flags
@ The last row matches every MIDR, so the scan has no end test.
	.global cpu_cache_dispatch
	.type cpu_cache_dispatch, %function
cpu_cache_dispatch:
	mrc	p15, 0, r9, c0, c0, 0		@ MIDR
	adr	r12, cpu_cache_table
1:	ldr	r1, [r12, #0]			@ match
	ldr	r2, [r12, #4]			@ mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3
	add	r12, r12, #ROW_SIZE
	b	1b
	.size cpu_cache_dispatch, . - cpu_cache_dispatch

@ One slot: a branch to a routine, or the return to the entry's caller.
	.macro	cache_slot routine
	.ifc	\routine, none
	mov	pc, lr				@ cache_op_none
	.else
	b	\routine
	.endif
	.endm

	.macro	cache_row match, mask, enable, disable, clean
	.word	\match, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
	.endm

@ cpu_cache_table: CpuCacheEntry rows { match, mask, enable_op, disable_op,
@ clean_op }, tried in order; the first with ((MIDR ^ match) & mask) == 0
@ is taken.
	.global cpu_cache_table
	.type cpu_cache_table, %object
	.balign	4
cpu_cache_table:
	@ 1: pre-ARM7 identification
	cache_row 0x41000000, 0xff00f000, none, none, none
	@ 2: ARM7 parts 0x700-0x71f in the old layout
	cache_row 0x41007000, 0xfff8fe00, none, none, none
	@ 3: ARM720T-style 0x418072xx
	cache_row 0x41807200, 0xffffff00, enable_mmu_v4, disable_mmu_v4, none
	@ 4: ARM740-style protection unit
	cache_row 0x41007400, 0xff00ff00, enable_mpu_v3, disable_mpu_v3, clean_v3
	@ 5: ARM94x-style protection unit
	cache_row 0x41009400, 0xff00ff00, enable_mpu_v4, disable_mpu_v4, clean_mpu_v4
	@ 6: part 0x926, architecture 6
	cache_row 0x41069260, 0xff0ffff0, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 7: any ARM7-format identification
	cache_row 0x00007000, 0x0000f000, none, none, none
	@ 8: implementer 0x44, parts 0xa10/0xa11
	cache_row 0x4401a100, 0xffffffe0, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 9: implementer 0x69, part 0xb11
	cache_row 0x6901b110, 0xfffffff0, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 10: implementer 0x56, architecture 5, parts 0x69x
	cache_row 0x56056900, 0xffffff00, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 11: implementer 0x56, variant 1, architecture 5, parts 0x8xx
	cache_row 0x56158000, 0xfffff000, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 12: implementer 0x56, architecture 5
	cache_row 0x56050000, 0xff0f0000, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 13: implementer 0x66, part 0x526
	cache_row 0x66015261, 0xff01fff1, enable_mmu_fa526, disable_mmu_v4, clean_fa526
	@ 14: ARMv4T
	cache_row 0x00020000, 0x000f0000, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 15: ARMv5TE
	cache_row 0x00050000, 0x000f0000, enable_mmu_v4, disable_mmu_v4, clean_v4
	@ 16: ARMv5TEJ
	cache_row 0x00060000, 0x000f0000, enable_mmu_v4, disable_mmu_v4, clean_v5tej
	@ 17: ARMv6 before the CPUID scheme
	cache_row 0x0007b000, 0x000ff000, enable_mmu_v6, disable_mmu_v4, clean_v6
	@ 18: CPUID scheme (ARMv7 and later)
	cache_row 0x000f0000, 0x000f0000, enable_v7, disable_v7, clean_v7
	@ 19: everything else
	cache_row 0x00000000, 0x00000000, none, none, none
	.size cpu_cache_table, . - cpu_cache_table

@ ---------------------------------------------------------------------------
@ caches_disable: switch MMU (or protection unit) and data cache off.
@   preserves: r4-r8, r10, r11, sp, lr
@   clobbers:  r0-r3, r9, r12, flags
	.global caches_disable
	.type caches_disable, %function
caches_disable:
	mov	r3, #ROW_DISABLE
	b	cpu_cache_dispatch
	.size caches_disable, . - caches_disable

@ caches_clean_range: clean the data cache to memory and invalidate the
@ caches, for [start, end) where a routine works by line.
@   in:        r0 = start, r1 = end (exclusive), r4 bit 0 = caches_deferred
@   preserves: r4-r8, sp, lr
@   clobbers:  r0-r3, r9-r12, flags
@ The routine reached finds the start in r0 and the end in r11.
	.global caches_clean_range
	.type caches_clean_range, %function
caches_clean_range:
	mov	r11, r1
	mov	r3, #ROW_CLEAN
	b	cpu_cache_dispatch
	.size caches_clean_range, . - caches_clean_range

@ ---------------------------------------------------------------------------
@ Switch-off routines: entered from a slot, return to caches_disable's
@ caller; they use r0 only. The instruction-cache bit stays as it was.

@ disable_v7: M and C off, then TLBs and branch predictor invalidated.
	.global disable_v7
	.type disable_v7, %function
disable_v7:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		@ TLBIALL
	mcr	p15, 0, r0, c7, c5, 6		@ BPIALL
	mcr	p15, 0, r0, c7, c10, 4		@ DSB
	mcr	p15, 0, r0, c7, c5, 4		@ ISB
	mov	pc, lr
	.size disable_v7, . - disable_v7

@ disable_mmu_v4: M, C and the write buffer off.
	.global disable_mmu_v4
	.type disable_mmu_v4, %function
disable_mmu_v4:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0		@ invalidate I and D caches
	mcr	p15, 0, r0, c8, c7, 0		@ TLBIALL
	mov	pc, lr
	.size disable_mmu_v4, . - disable_mmu_v4

@ disable_mpu_v4: protection unit, data cache and write buffer off.
	.global disable_mpu_v4
	.type disable_mpu_v4, %function
disable_mpu_v4:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		@ drain
	mcr	p15, 0, r0, c7, c6, 0		@ invalidate D cache
	mcr	p15, 0, r0, c7, c5, 0		@ invalidate I cache
	mov	pc, lr
	.size disable_mpu_v4, . - disable_mpu_v4

@ disable_mpu_v3: protection unit, cache and write buffer off.
	.global disable_mpu_v3
	.type disable_mpu_v3, %function
disable_mpu_v3:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		@ invalidate the cache
	mov	pc, lr
	.size disable_mpu_v3, . - disable_mpu_v3

@ ---------------------------------------------------------------------------
@ Clean routines: entered from a slot with r0 = start, r11 = end, r9 = MIDR,
@ r4 bit 0 = caches_deferred; return to caches_clean_range's caller. While
@ the caches are deferred they are still off: the pre-ARMv6 routines have
@ nothing to do, the ARMv6 and ARMv7 ones keep their instruction-side work.

@ clean_v7: by line over the range, or the whole data cache where the core
@ offers whole-cache operations.
	.global clean_v7
	.type clean_v7, %function
clean_v7:
	mrc	p15, 0, r1, c1, c0, 0
	tst	r1, #SCTLR_CP15BEN
	bne	1f
	orr	r1, r1, #SCTLR_CP15BEN
	mcr	p15, 0, r1, c1, c0, 0
	isb
1:	tst	r4, #CACHES_DEFERRED
	bne	3f
	mrc	p15, 0, r1, c0, c1, 5		@ ID_MMFR1
	tst	r1, #0xf0000			@ whole-cache operations, L1 Harvard
	beq	2f
	mov	r1, #0
	mcr	p15, 0, r1, c7, c14, 0		@ clean and invalidate the D cache
	b	3f
2:	mrc	p15, 0, r1, c0, c0, 1		@ CTR
	mov	r1, r1, lsr #16
	and	r1, r1, #0xf
	mov	r2, #4
	mov	r2, r2, lsl r1			@ L: smallest D-cache line, bytes
	cmp	r11, r0
	bls	3f				@ empty range: no line
	sub	r3, r2, #1
	bic	r0, r0, r3			@ first line
	sub	r11, r11, #1
	bic	r11, r11, r3			@ last line; the walk stops on it
4:	mcr	p15, 0, r0, c7, c14, 1		@ DCCIMVAC
	cmp	r0, r11
	add	r0, r0, r2
	bne	4b
3:	mov	r1, #0
	mcr	p15, 0, r1, c7, c10, 4		@ DSB
	mcr	p15, 0, r1, c7, c5, 0		@ ICIALLU
	mcr	p15, 0, r1, c7, c10, 4		@ DSB
	mcr	p15, 0, r1, c7, c5, 4		@ ISB
	mov	pc, lr
	.size clean_v7, . - clean_v7

@ clean_v6: whole caches; the range is not used.
	.global clean_v6
	.type clean_v6, %function
clean_v6:
	mov	r1, #0
	tst	r4, #CACHES_DEFERRED
	mcreq	p15, 0, r1, c7, c14, 0		@ clean and invalidate D cache
	mcr	p15, 0, r1, c7, c5, 0		@ invalidate I cache
	mcreq	p15, 0, r1, c7, c15, 0		@ clean and invalidate unified
	mcr	p15, 0, r1, c7, c10, 4		@ drain
	mov	pc, lr
	.size clean_v6, . - clean_v6

@ clean_v5tej: test, clean and invalidate until the data cache is clean.
	.global clean_v5tej
	.type clean_v5tej, %function
clean_v5tej:
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
1:	mrc	p15, 0, APSR_nzcv, c7, c14, 3
	bne	1b
	mov	r1, #0
	mcr	p15, 0, r1, c7, c5, 0		@ invalidate I cache
	mcr	p15, 0, r1, c7, c10, 4		@ drain
	mov	pc, lr
	.size clean_v5tej, . - clean_v5tej

@ clean_v4: no clean operation on these cores: the data cache is emptied by
@ reading a stretch of the running image at least as large as the cache.
	.global clean_v4
	.type clean_v4, %function
clean_v4:
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mrc	p15, 0, r1, c0, c0, 1		@ CTR, or MIDR again without one
	mov	r2, #0x10000			@ S: 64 KiB
	mov	r3, #32				@ L: 32 bytes
	teq	r1, r9
	beq	1f
	mov	r10, r1, lsr #18
	and	r10, r10, #7
	mov	r2, #0x400
	mov	r2, r2, lsl r10			@ 1 KiB << size field
	tst	r1, #(1 << 14)
	addne	r2, r2, r2, lsr #1		@ times 1.5
	mov	r10, r1, lsr #12
	and	r10, r10, #3
	mov	r3, #8
	mov	r3, r3, lsl r10			@ 8 << line field
1:	adr	r10, clean_v4
	bic	r10, r10, #0x3f			@ B
	add	r2, r10, r2			@ B + S
2:	ldr	r1, [r10], r3
	cmp	r10, r2
	blo	2b
	mov	r1, #0
	mcr	p15, 0, r1, c7, c5, 0		@ invalidate I cache
	mcr	p15, 0, r1, c7, c6, 0		@ invalidate D cache
	mcr	p15, 0, r1, c7, c10, 4		@ drain
	mov	pc, lr
	.size clean_v4, . - clean_v4

@ clean_fa526: whole data cache in one operation.
	.global clean_fa526
	.type clean_fa526, %function
clean_fa526:
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #0
	mcr	p15, 0, r1, c7, c14, 0		@ clean and invalidate D cache
	mcr	p15, 0, r1, c7, c5, 0		@ invalidate I cache
	mcr	p15, 0, r1, c7, c10, 4		@ drain
	mov	pc, lr
	.size clean_fa526, . - clean_fa526

@ clean_mpu_v4: every entry by segment and index, segments 7 to 0, indices
@ 63 to 0 in each.
	.global clean_mpu_v4
	.type clean_mpu_v4, %function
clean_mpu_v4:
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #7				@ segment
1:	mov	r2, #63				@ index
2:	mov	r3, r2, lsl #26
	orr	r3, r3, r1, lsl #5
	mcr	p15, 0, r3, c7, c14, 2		@ clean and invalidate entry
	subs	r2, r2, #1
	bpl	2b
	subs	r1, r1, #1
	bpl	1b
	mov	r1, #0
	mcr	p15, 0, r1, c7, c5, 0		@ invalidate I cache
	mcr	p15, 0, r1, c7, c10, 4		@ drain
	mov	pc, lr
	.size clean_mpu_v4, . - clean_mpu_v4

@ clean_v3: these cores have only the whole-cache invalidate.
	.global clean_v3
	.type clean_v3, %function
clean_v3:
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #0
	mcr	p15, 0, r1, c7, c0, 0		@ invalidate the cache
	mov	pc, lr
	.size clean_v3, . - clean_v3

@ Calls build_section_table (or a copy of it) from C++ under its own register
@ contract, and reports which registers it failed to keep.

#include "include/arch/asm_macros.inc"

	.syntax unified
	.arm

	.text

@ u32 run_build_section_table(u32 kernel_address, u32 ram_flags,
@                             const void* routine, u32* changed)
@   Runs `routine` with r4 = kernel_address, r6 = ram_flags and a marker in
@   each of r5, r7, r8, r11 and r12. Returns r3, the table address. *changed
@   gets bit n set for each register rn that the contract keeps but the
@   routine did not: r4-r8, r11, r12 and lr (14). A routine that moved sp
@   would not come back here at all.
func run_build_section_table
	push	{r4-r11, lr}
	push	{r0, r1, r3}			@ kernel address, flags, changed
	mov	r4, r0
	mov	r6, r1
	ldr	r5, marker_r5
	ldr	r7, marker_r7
	ldr	r8, marker_r8
	ldr	r11, marker_r11
	ldr	r12, marker_r12
	blx	r2
returned:
	mov	r1, #0
	@ kept reg, where its value was, bit: r1 |= bit unless reg still holds it
	.macro	kept reg, source, bit
	ldr	r0, \source
	cmp	\reg, r0
	orrne	r1, r1, #(1 << \bit)
	.endm
	kept	r4, "[sp, #0]", 4
	kept	r5, marker_r5, 5
	kept	r6, "[sp, #4]", 6
	kept	r7, marker_r7, 7
	kept	r8, marker_r8, 8
	kept	r11, marker_r11, 11
	kept	r12, marker_r12, 12
	adr	r0, returned
	cmp	lr, r0
	orrne	r1, r1, #(1 << 14)
	ldr	r0, [sp, #8]
	str	r1, [r0]
	mov	r0, r3
	add	sp, sp, #12
	pop	{r4-r11, pc}

marker_r5:	.word	0xa0a0a005
marker_r7:	.word	0xa0a0a007
marker_r8:	.word	0xa0a0a008
marker_r11:	.word	0xa0a0a00b
marker_r12:	.word	0xa0a0a00c
endfunc run_build_section_table

@ Calls clean_all_v7 from C++ under its own register contract and reports
@ which registers it failed to keep.

#include "include/arch/asm_macros.inc"

	.syntax unified
	.arm

	.text

@ u32 run_clean_all(void)
@   Runs clean_all_v7 with a marker in each of r4-r8, r10 and r11. Returns
@   bit n set for each register rn that the contract keeps but the routine
@   did not, and bit 14 when it came back elsewhere than to its caller.
func run_clean_all
	push	{r4-r11, lr}
	ldr	r4, marker_r4
	add	r5, r4, #1
	add	r6, r4, #2
	add	r7, r4, #3
	add	r8, r4, #4
	add	r10, r4, #6
	add	r11, r4, #7
	bl	clean_all_v7
returned:
	mov	r0, #0
	adr	r1, returned
	cmp	lr, r1
	orrne	r0, r0, #(1 << 14)
	ldr	r1, marker_r4
	@ kept reg, offset, bit: r0 |= bit unless reg == marker + offset
	.macro	kept reg, offset, bit
	add	r2, r1, #\offset
	cmp	\reg, r2
	orrne	r0, r0, #(1 << \bit)
	.endm
	kept	r4, 0, 4
	kept	r5, 1, 5
	kept	r6, 2, 6
	kept	r7, 3, 7
	kept	r8, 4, 8
	kept	r10, 6, 10
	kept	r11, 7, 11
	pop	{r4-r11, pc}

marker_r4:	.word	0xa0a0a004
endfunc run_clean_all

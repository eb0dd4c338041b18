@ Calls relocate_offset_table from C++ under its own register contract and
@ reports which registers it failed to keep.

#include "include/arch/asm_macros.inc"

	.syntax unified
	.arm

	.text

@ u32 run_relocate_offset_table(u32* start, u32* end, u32 displacement)
@   Runs relocate_offset_table over [start, end) with a marker in each of
@   r1, r2, r4-r8, r11 and r12. Returns bit n set for each register rn that
@   the contract keeps (r0: the displacement; r3 and r10: the end) but the
@   routine did not, and bit 14 when it came back elsewhere than to its
@   caller.
func run_relocate_offset_table
	push	{r4-r11, lr}
	push	{r1, r2}			@ end, displacement
	mov	r3, r0
	mov	r10, r1
	mov	r0, r2
	ldr	r1, marker
	add	r2, r1, #2
	add	r4, r1, #4
	add	r5, r1, #5
	add	r6, r1, #6
	add	r7, r1, #7
	add	r8, r1, #8
	add	r11, r1, #11
	add	r12, r1, #12
	add	r1, r1, #1
	bl	relocate_offset_table
returned:
	push	{r0, r3, r10, lr}		@ then end and displacement at 16, 20
	mov	r9, #0				@ the routine's own: the result
	@ expect slot, wanted, bit: r9 |= bit unless [sp, slot] == wanted
	.macro	expect slot, wanted, bit
	ldr	r0, [sp, #\slot]
	cmp	r0, \wanted
	orrne	r9, r9, #(1 << \bit)
	.endm
	ldr	r3, [sp, #20]
	expect	0, r3, 0
	ldr	r3, [sp, #16]
	expect	4, r3, 3
	expect	8, r3, 10
	adr	r3, returned
	expect	12, r3, 14
	add	sp, sp, #24
	ldr	r10, marker
	@ kept reg, n: r9 |= bit n unless reg == marker + n
	.macro	kept reg, n
	add	r3, r10, #\n
	cmp	\reg, r3
	orrne	r9, r9, #(1 << \n)
	.endm
	kept	r1, 1
	kept	r2, 2
	kept	r4, 4
	kept	r5, 5
	kept	r6, 6
	kept	r7, 7
	kept	r8, 8
	kept	r11, 11
	kept	r12, 12
	mov	r0, r9
	pop	{r4-r11, pc}

marker:	.word	0xa0a0a000
endfunc run_relocate_offset_table

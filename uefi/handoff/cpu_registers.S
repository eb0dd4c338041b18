@ Register reads for the stub's processor snapshot. Each routine takes no
@ argument, returns the register's value in r0 and changes nothing else.

#include "include/arch/asm_macros.inc"

	.syntax	unified
	.arm
	.text

@ read_cpsr: r0 = CPSR.
func read_cpsr
	mrs	r0, cpsr
	bx	lr
endfunc read_cpsr

@ read_sctlr: r0 = SCTLR.
func read_sctlr
	read_cp15 r0, SCTLR
	bx	lr
endfunc read_sctlr

@ read_hsctlr: r0 = HSCTLR. Only in HYP mode; the instruction is undefined
@ in every other mode, so the caller tests CPSR first.
func read_hsctlr
	read_cp15 r0, HSCTLR
	bx	lr
endfunc read_hsctlr

@ read_id_mmfr0: r0 = ID_MMFR0.
func read_id_mmfr0
	read_cp15 r0, ID_MMFR0
	bx	lr
endfunc read_id_mmfr0

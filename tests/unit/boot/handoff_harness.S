@ What handoff.S reaches outside the files the barrier test links, so that
@ the hand-off's routines can be read as assembled. Nothing here runs.

#include "include/arch/asm_macros.inc"

	.syntax unified
	.arm

	.text

@ The boot entry's join point and the linker script's bounds: names only.
func after_relocation
	udf	#0
endfunc after_relocation

	.global	text_start
	.global	boot_hyp_end
	.global	boot_stack_top
text_start:
boot_hyp_end:
boot_stack_top:
	.word	0

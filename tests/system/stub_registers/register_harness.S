@ A bare-metal program that runs the stub's register reads
@ (uefi/handoff/cpu_registers.S) on an emulated processor: QEMU's loader
@ enters it like a kernel, in HYP mode with virtualization=on and in SVC mode
@ otherwise. register_checks.cpp calls the reads and reports what they give;
@ the writes here let it change a register and see the read follow.
@
@ Linked at 0 and position independent.

#include "include/arch/asm_macros.inc"

	.syntax unified
	.arm
	.arch armv7-a

	.section .text.start, "ax", %progbits
	.global _start
_start:
	adrl	r0, stack_top
	mov	sp, r0
	bl	harness_main			@ never returns
	b	.

@ u32 semihost(u32 operation, const void* argument)
func semihost
	svc	0x123456
	bx	lr
endfunc semihost

@ void write_sctlr(u32 value): SCTLR = r0. Clobbers nothing else.
func write_sctlr
	write_cp15 r0, SCTLR
	isb
	bx	lr
endfunc write_sctlr

@ void write_hsctlr(u32 value): HSCTLR = r0; HYP mode only.
func write_hsctlr
	write_cp15 r0, HSCTLR
	isb
	bx	lr
endfunc write_hsctlr

@ The stack, in the same section so that _start reaches it PC-relative.
	.balign	8
	.space	0x1000
stack_top:

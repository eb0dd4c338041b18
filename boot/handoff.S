@ The way into the kernel, and the UEFI stub's way into the boot core.
@
@ Registers held across the boot core (see boot_entry.S): r4 = kernel
@ address with caches_deferred in bit 0, r7 = machine number, r8 = device
@ tree address.
@
@ uefi_boot_entry first cleans every instruction of the boot core that may
@ run with the caches off, from the boot entry to the end of the HYP
@ retention code: see boot_code_start_offset.

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt

#include "include/arch/asm_macros.inc"
#include "boot/svc_mode.inc"
#include "include/boot_layout.h"

	.section .text.boot_handoff, "ax", %progbits

@ handoff_vectors: the HYP vector table in force for the final jump. A
@ hypervisor call from SVC mode arrives at slot 5, one from HYP mode (the
@ firmware's HYP MMU still on) at slot 2.
	.balign	32
func handoff_vectors
	b	.				@ 0: not used
	b	.				@ 1: undefined instruction
	b	hyp_mmu_off_and_jump		@ 2: hypervisor call in HYP mode
	b	.				@ 3: prefetch abort
	b	.				@ 4: data abort
	b	jump_to_kernel			@ 5: HYP trap
	b	.				@ 6: IRQ
	b	.				@ 7: FIQ
endfunc handoff_vectors

@ jump_to_kernel: enter the kernel with the boot registers.
@   in:  r4 = kernel address (caches_deferred clear), r7 = machine number,
@        r8 = device tree address
@   out: never returns; the kernel sees r0 = 0, r1 = r7, r2 = r8
func jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc jump_to_kernel

@ hyp_mmu_off_and_jump: in HYP mode under the firmware's HYP MMU, switch
@ the HYP MMU and data cache off, then enter the kernel. When the firmware
@ had the HYP data cache on, what it and the stub wrote through it may
@ still be dirty: once C is off and in effect, every data and unified cache
@ is cleaned by set/way (clean_all_v7).
@   in:  as jump_to_kernel; clobbers r0-r3, r9, r12, lr, flags
func hyp_mmu_off_and_jump
	read_cp15 r0, HSCTLR
	tst	r0, #HSCTLR_C_BIT
	bic	r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
	write_cp15 r0, HSCTLR
	isb
	blne	clean_all_v7
	b	jump_to_kernel
endfunc hyp_mmu_off_and_jump

@ uefi_boot_entry: the UEFI stub's entry, after the boot services are gone.
@   in:  r0 = kernel address, r1 = device tree address, r2 = tree size;
@        the mode, masks and MMU state the firmware left
@   out: never returns; joins boot_entry at after_relocation
@ The image unpacks from where the firmware loaded it: no RAM-start choice,
@ no overlap test, no self-copy. r6 keeps the tree's end: neither
@ caches_clean_range nor prepare_hyp_mode touches it. r5 becomes
@ caches_used for caches_disable (see disable_v7): nonzero when the
@ firmware left the MMU and data cache on in the mode below HYP that the
@ boot core keeps; where the caches start off, after_relocation sets it as
@ it switches the boot core's own on. caches_enable and the decompression
@ preserve it.
func uefi_boot_entry
	bic	r4, r0, #CACHES_DEFERRED
	mov	r8, r1
	add	r6, r1, r2
	mov	r5, #0
	@ Our own code that still runs once the caches go off reaches memory.
	ldr	r0, boot_code_start_offset
	adr	r1, boot_code_start_offset
	add	r0, r0, r1			@ boot_entry
	ldr	r2, boot_code_end_offset
	adr	r1, boot_code_end_offset
	add	r1, r1, r2			@ end of the HYP retention code
	bl	caches_clean_range
	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ entry_mode_record
	and	r0, r0, #CPSR_MODE_MASK
	teq	r0, #CPSR_MODE_HYP
	bne	2f
	read_cp15 r0, HSCTLR
	tst	r0, #HSCTLR_M_BIT
	beq	1f
	@ The firmware's HYP MMU is on: stay in HYP mode under its tables;
	@ HYP exceptions taken in A32 state land in handoff_vectors.
	bic	r0, r0, #HSCTLR_TE_BIT
	write_cp15 r0, HSCTLR
	adr	r0, handoff_vectors
	write_cp15 r0, HVBAR
	isb
	b	3f
1:	@ HYP MMU off: keep HYP mode for the kernel, work in SVC mode.
	mov	r9, r4
	bl	prepare_hyp_mode
	svc_value r0
	leave_hyp_for_svc r0, r1
	mov	r0, #CPSR_MODE_HYP
	msr	spsr_cxsf, r0			@ entry_mode_record: HYP
	orr	r4, r9, #CACHES_DEFERRED
	b	3f
2:	@ Any other mode stays as the firmware left it. With its MMU on, its
	@ tables stay in use and the caches are never switched by us.
	read_cp15 r0, SCTLR
	tst	r0, #SCTLR_M_BIT
	orreq	r4, r4, #CACHES_DEFERRED
	andne	r5, r0, #SCTLR_C_BIT		@ caches_used
3:	mov	r0, r8
	mov	r1, r6
	bl	caches_clean_range
	adr	r0, uefi_stack_word
	ldr	r1, [r0]
	add	sp, r0, r1
	mvn	r7, #0				@ machine number 0xffffffff
	b	after_relocation
endfunc uefi_boot_entry

@ The stretch cleaned first, as distances from these words. The firmware
@ may have made the loaded image coherent only to the point of
@ unification, and with the caches off every instruction comes from RAM:
@ the rest of the boot entry after the decompression, the switch-off and
@ clean routines, hvc_load_hvbar and the HYP vectors and this file's jumps.
@ When the caches start off (MMU off at entry) the fix-up, the zero-data
@ clear and the switch-on run uncached too. All of them lie in
@ [text_start, boot_hyp_end), with the decoder and string routines between.
boot_code_start_offset:
	.word	text_start - boot_code_start_offset
boot_code_end_offset:
	.word	boot_hyp_end - boot_code_end_offset
@ The boot stack top, as a distance from this word.
	.global uefi_stack_word
uefi_stack_word:
	.word	boot_stack_top - uefi_stack_word

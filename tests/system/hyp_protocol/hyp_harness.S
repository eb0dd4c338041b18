@ A bare-metal program that drives the boot core's HYP retention directly:
@ QEMU's loader enters it like a kernel (HYP mode with virtualization=on,
@ SVC mode otherwise). It runs prepare_hyp_mode, leaves HYP mode for SVC
@ mode and makes hypervisor calls with every other register holding a
@ marker, saving what comes back for hyp_checks.cpp to judge.
@
@ Linked at 0 and position independent, like the image.

#include "include/arch/asm_macros.inc"

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt

	.equ	MARKER, 0xa5000000		@ rn holds MARKER + n
	.equ	FLAGS_MARKER, 0xa0000000	@ N and C set

@ pcrel reg, label: reg = run-time address of label, at any distance.
	.macro	pcrel reg, label
	ldr	\reg, 98f
97:	add	\reg, pc, \reg
	b	99f
98:	.word	\label - (97b + 8)
99:
	.endm

	.section .text.start, "ax", %progbits
	.global _start
_start:
	pcrel	r0, hyp_stack_top		@ sp of the entry mode
	mov	sp, r0
	mrs	r0, cpsr
	and	r0, r0, #CPSR_MODE_MASK
	teq	r0, #CPSR_MODE_HYP
	bne	entered_outside_hyp

	bl	seed_gic_state
	adr	r0, prepare_saved
	bl	call_prepare_hyp_mode
	bl	record_hyp_state
	@ To SVC mode with A, I and F masked, as the boot entry does.
	mrs	r0, cpsr
	bic	r0, r0, #CPSR_MODE_MASK
	orr	r0, r0, #(CPSR_MODE_SVC | CPSR_I_BIT | CPSR_F_BIT)
	orr	r0, r0, #CPSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r0, 1f
	msr	elr_hyp, r0
	eret
1:	pcrel	r0, stack_top
	mov	sp, r0
	mov	r0, #1
	bl	harness_main			@ never returns
	b	.

entered_outside_hyp:
	adr	r0, prepare_saved
	bl	call_prepare_hyp_mode
	mov	r0, #0
	bl	harness_main
	b	.

@ void call_prepare_hyp_mode(u32 saved[16])
@   Runs prepare_hyp_mode with r1-r12 holding markers (r0 = the buffer)
@   and saves r0-r12, lr, CPSR and sp as they come back (see
@   hvc_with_markers).
func_local call_prepare_hyp_mode
	push	{r4-r11, lr}
	str	r0, saved_pointer
	bl	load_markers
	ldr	r1, markers + 1 * 4
	adr	lr, 2f
	b	prepare_hyp_mode
2:	str	lr, lr_after
	bl	save_registers
	pop	{r4-r11, pc}
endfunc call_prepare_hyp_mode

@ u32 hvc_with_markers(u32 code, u32 argument, u32 saved[16])
@   HVC #0 with r0 = code, r1 = argument, r2-r12 and lr = markers and the
@   flags N and C set. saved[0..13] = r0-r12, lr after the call,
@   saved[14] = CPSR, saved[15] = sp (sp before the call in sp_before).
func hvc_with_markers
	push	{r4-r11, lr}
	str	r2, saved_pointer
	str	sp, sp_before
	str	r0, call_code
	str	r1, call_argument
	bl	load_markers
	ldr	r0, call_code
	ldr	r1, call_argument
	ldr	lr, markers + 14 * 4
	msr	cpsr_f, #FLAGS_MARKER
	.global after_hvc
	hvc	#0
after_hvc:
	str	lr, lr_after
	bl	save_registers
	pop	{r4-r11, pc}
endfunc hvc_with_markers

@ load_markers: r2-r12 = MARKER + n; keeps r0, r1, lr.
load_markers:
	adr	r2, markers + 2 * 4
	ldmia	r2, {r2-r12}
	mov	pc, lr

@ save_registers: called right after the call under test, once lr has been
@ put into lr_after; saves r0-r12, lr_after, the CPSR and sp into the
@ buffer at saved_pointer.
save_registers:
	str	r0, scratch_r0
	mrs	r0, cpsr
	str	r0, scratch_cpsr
	ldr	r0, saved_pointer
	stmib	r0, {r1-r12}
	ldr	r1, scratch_r0
	str	r1, [r0]
	ldr	r1, lr_after
	str	r1, [r0, #13 * 4]
	ldr	r1, scratch_cpsr
	str	r1, [r0, #14 * 4]
	str	sp, [r0, #15 * 4]
	mov	pc, lr

@ The branch target of function code 1: still in HYP mode. Saves r0-r12,
@ the CPSR, ELR_hyp and SPSR_hyp into hyp_branch_saved, then returns to the
@ caller through the exception-return state the trap left.
func hyp_branch_target
	str	r0, scratch_r0
	adr	r0, hyp_branch_saved
	stmib	r0, {r1-r12}
	ldr	r1, scratch_r0
	str	r1, [r0]
	mrs	r1, cpsr
	str	r1, [r0, #13 * 4]
	mrs	r1, elr_hyp
	str	r1, [r0, #14 * 4]
	mrs	r1, spsr
	str	r1, [r0, #15 * 4]
	eret
endfunc hyp_branch_target

@ The target given to hvc_branch_in_hyp: records r0, r1 and the CPSR in
@ HYP mode into wrapper_branch_saved, then returns to SVC mode at
@ resume_caller, which goes back to the C caller of hvc_branch_in_hyp
@ (its lr is untouched, as the SVC registers are).
func wrapper_branch_target
	adr	r2, wrapper_branch_saved
	str	r0, [r2]
	str	r1, [r2, #4]
	mrs	r0, cpsr
	str	r0, [r2, #8]
	adr	r0, resume_caller
	msr	elr_hyp, r0
	eret
resume_caller:
	mov	pc, lr
endfunc wrapper_branch_target

@ A HYP vector table of our own: function code 0 loads it, the next call
@ lands in its slot 5, which counts the visit, puts the retention vectors
@ back and returns r0 = 0x7e57.
	.balign	32
	.global test_vectors
test_vectors:
	b	.
	b	.
	b	.
	b	.
	b	.
	b	test_vector_hit
	b	.
	b	.
test_vector_hit:
	push	{r1}
	ldr	r0, test_vector_visits
	add	r0, r0, #1
	str	r0, test_vector_visits
	adr	r1, symbol_offsets
	ldr	r0, [r1]
	add	r0, r0, r1			@ hyp_retention_vectors
	write_cp15 r0, HVBAR
	pop	{r1}
	movw	r0, #0x7e57
	eret

@ void seed_gic_state(): where the GIC system registers exist, leave the
@ virtual interface on (ICH_HCR.En), for prepare_hyp_mode to switch off.
func_local seed_gic_state
	read_cp15 r0, ID_PFR1
	tst	r0, #ID_PFR1_GIC_MASK
	moveq	pc, lr
	read_cp15 r0, ICC_HSRE			@ SRE, so ICH_HCR can be written
	orr	r0, r0, #ICC_HSRE_SRE_BIT
	write_cp15 r0, ICC_HSRE
	isb
	mov	r0, #1
	write_cp15 r0, ICH_HCR			@ En
	mov	pc, lr
endfunc seed_gic_state

@ void record_hyp_state(): the HYP registers prepare_hyp_mode set, read
@ back in HYP mode into hyp_state[]: HVBAR, HCR, HCPTR, HSTR, HSCTLR,
@ HDCR, VPIDR, MIDR, VMPIDR, MPIDR, SCTLR, ID_PFR1 and, with the GIC
@ system registers, ICC_HSRE and ICH_HCR.
@ record REGISTER: store it at r1 and step r1; changes r0.
	.macro	record coproc, opc1, crn, crm, opc2
	read_cp15 r0, \coproc, \opc1, \crn, \crm, \opc2
	str	r0, [r1], #4
	.endm

func_local record_hyp_state
	adr	r1, hyp_state
	record	HVBAR
	record	HCR
	record	HCPTR
	record	HSTR
	record	HSCTLR
	record	HDCR
	record	VPIDR
	record	MIDR
	record	VMPIDR
	record	MPIDR
	record	SCTLR
	record	ID_PFR1
	tst	r0, #ID_PFR1_GIC_MASK		@ GIC system registers?
	moveq	pc, lr
	record	ICC_HSRE
	record	ICH_HCR
	mov	pc, lr
endfunc record_hyp_state

@ u32 semihost(u32 operation, const void* argument)
func semihost
	svc	0x123456
	mov	pc, lr
endfunc semihost

@ Link-time offsets of the symbols harness_main needs, as run-time
@ addresses: the program is linked at 0 and runs where it was loaded.
@ u32 symbol_address(u32 which): 0 hyp_retention_vectors, 1 test_vectors,
@ 2 hyp_branch_target, 3 after_hvc, 4 prepare_hyp_mode, 5 wrapper_branch_target
func symbol_address
	adr	r1, symbol_offsets
	ldr	r0, [r1, r0, lsl #2]
	add	r0, r0, r1
	mov	pc, lr
symbol_offsets:
	.word	hyp_retention_vectors - symbol_offsets
	.word	test_vectors - symbol_offsets
	.word	hyp_branch_target - symbol_offsets
	.word	after_hvc - symbol_offsets
	.word	prepare_hyp_mode - symbol_offsets
	.word	wrapper_branch_target - symbol_offsets
endfunc symbol_address

	.balign	4
markers:
	.word	MARKER + 0, MARKER + 1, MARKER + 2, MARKER + 3, MARKER + 4
	.word	MARKER + 5, MARKER + 6, MARKER + 7, MARKER + 8, MARKER + 9
	.word	MARKER + 10, MARKER + 11, MARKER + 12, MARKER + 13, MARKER + 14

@ Writable words: the program runs from RAM with the MMU off.
saved_pointer:	.word	0
call_code:	.word	0
call_argument:	.word	0
lr_after:	.word	0
scratch_r0:	.word	0
scratch_cpsr:	.word	0
	.global sp_before, test_vector_visits, hyp_branch_saved, hyp_state, prepare_saved
	.global wrapper_branch_saved
sp_before:	.word	0
test_vector_visits:	.word	0
hyp_branch_saved:	.space	16 * 4
hyp_state:	.space	14 * 4
prepare_saved:	.space	16 * 4
wrapper_branch_saved:	.space	3 * 4
	.balign	8
	.space	0x1000
stack_top:
	.space	0x100
hyp_stack_top:

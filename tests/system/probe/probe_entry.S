@ The probe kernel's entry, its header and the few routines that only
@ assembly can give: the boot registers at entry, CP15 reads, the
@ semihosting trap and the fault vectors.
@
@ A32 only, position independent: nothing here holds a run-time address.
@ The .word values below are link-time values of a file linked at 0, so they
@ are offsets inside the probe, which the host tool and the probe read as
@ such.

	.syntax unified
	.arm

@ ---------------------------------------------------------------------------
@ Header (layout in probe_layout.hpp), then the entry.
	.section .text.probe_header, "ax", %progbits
	.global probe_header
	.hidden probe_header
	.type probe_header, %object
probe_header:
	b	probe_entry		@ entry_branch
	.word	0			@ check_sum    (host tool)
	.word	0			@ check_fold   (host tool)
	.word	0x42505654		@ magic "TVPB"
	.word	0			@ covered_size (host tool)
	.word	probe_core_end		@ core_size
	.word	probe_rw_start		@ rw_start
	.word	probe_rw_end		@ rw_end
	.word	probe_expectations	@ expect_offset
	.word	48			@ expect_capacity
	.word	0			@ expect_count (host tool)
	.word	1			@ layout_version
	.size probe_header, . - probe_header

@ probe_entry: the kernel entry point.
@   in:  r0, r1, r2 as the boot loader or boot wrapper left them, any mode
@        the hand-off allows (SVC or HYP), MMU and data cache off.
@   out: never returns; probe_main ends the run through semihosting.
@   Records r0-r2, CPSR and the run address before anything is touched,
@   then runs on the probe's own stack inside its writable zone.
	.type probe_entry, %function
probe_entry:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	adr	r8, probe_header		@ where the probe runs
	ldr	r9, .Lstack_top_offset
	add	sp, r8, r9
	push	{r4-r8}			@ EntryState: r0, r1, r2, cpsr, base
	mov	r0, sp
	bl	probe_main
1:	b	1b
.Lstack_top_offset:
	.word	probe_stack_top		@ offset: linked at 0
	.size probe_entry, . - probe_entry

@ ---------------------------------------------------------------------------
@ The expectation records: zero here, written by the host tool.
	.section .rodata.probe_expectations, "a", %progbits
	.balign 8
	.global probe_expectations
	.hidden probe_expectations
	.type probe_expectations, %object
probe_expectations:
	.space	48 * 136
	.size probe_expectations, . - probe_expectations

@ ---------------------------------------------------------------------------
	.section .text.probe_cpu, "ax", %progbits

@ u32 semihost_call(u32 operation, const void* argument)
@   in: r0 = semihosting operation, r1 = its argument block
@   out: r0 = the result; clobbers lr of the current mode only on a core that
@   would take the trap for real (QEMU answers it before the exception).
	.global semihost_call
	.hidden semihost_call
	.type semihost_call, %function
semihost_call:
	push	{r4, lr}
	svc	0x123456
	pop	{r4, pc}
	.size semihost_call, . - semihost_call

@ Single-register readers. Each: out r0 = the register; clobbers nothing else.
.macro reader name, insn:vararg
	.global \name
	.hidden \name
	.type \name, %function
\name:
	\insn
	bx	lr
	.size \name, . - \name
.endm

	reader read_cpsr,   mrs r0, cpsr
	reader read_midr,   mrc p15, 0, r0, c0, c0, 0
	reader read_sctlr,  mrc p15, 0, r0, c1, c0, 0
	reader read_hsctlr, mrc p15, 4, r0, c1, c0, 0
	reader read_dfar,   mrc p15, 0, r0, c6, c0, 0
	reader read_hdfar,  mrc p15, 4, r0, c6, c0, 0
	reader read_ifar,   mrc p15, 0, r0, c6, c0, 2

@ void install_fault_vectors(u32 in_hyp)
@   in: r0 = 1 to load HVBAR (running in HYP mode), 0 to load VBAR.
@   Only for cores with the security extensions (VBAR) or the
@   virtualisation extensions (HVBAR); the caller checks. Clobbers r1.
	.global install_fault_vectors
	.hidden install_fault_vectors
	.type install_fault_vectors, %function
install_fault_vectors:
	adr	r1, probe_vectors
	cmp	r0, #0
	mcrne	p15, 4, r1, c12, c0, 0	@ HVBAR
	mcreq	p15, 0, r1, c12, c0, 0	@ VBAR
	.inst	0xf57ff06f		@ isb (ARMv7 only; so is this routine)
	bx	lr
	.size install_fault_vectors, . - install_fault_vectors

@ Fault vectors: any exception that reaches them is a fault of the probe or
@ of what it was handed (a pointer into nothing). Each slot passes its index.
	.balign 32
probe_vectors:
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7
	b	fault_slot_\slot
	.endr
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7
fault_slot_\slot:
	mov	r0, #\slot
	b	fault_common
	.endr

@ fault_common
@   in: r0 = vector slot, lr = the exception's return address.
@   Switches to the fault stack (sp of the exception mode is not set) and
@   calls probe_fault(slot, lr, cpsr), which never returns.
fault_common:
	mov	r1, lr
	ldr	r3, .Lfault_stack_rel
.Lfault_pc:
	add	sp, pc, r3
	mrs	r2, cpsr
	bl	probe_fault
1:	b	1b
.Lfault_stack_rel:
	.word	probe_fault_stack_top - (.Lfault_pc + 8)

@ ---------------------------------------------------------------------------
@ Stacks, inside the writable zone (stored in the file as zeros).
	.section .bss.probe_stacks, "aw", %nobits
	.balign 16
	.space	0x400
	.global probe_fault_stack_top
	.hidden probe_fault_stack_top
probe_fault_stack_top:
	.space	0x2000
	.global probe_stack_top
	.hidden probe_stack_top
probe_stack_top:

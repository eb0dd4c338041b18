@ The probe kernel's entry, its header and the few routines that only
@ assembly can give: the boot registers at entry, CP15 reads, the
@ semihosting trap and the fault vectors.
@
@ A32 only, position independent: nothing here holds a run-time address.
@ The .word values below are link-time values of a file linked at 0, so they
@ are offsets inside the probe, which the host tool and the probe read as
@ such.

#include "include/arch/asm_macros.inc"

	.syntax unified
	.arm

@ ---------------------------------------------------------------------------
@ Header (layout in probe_layout.hpp), then the entry.
	.section .text.probe_header, "ax", %progbits
	.hidden probe_header
object probe_header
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
endobject probe_header

@ probe_entry: the kernel entry point.
@   in:  r0, r1, r2 as the boot loader or boot wrapper left them, any mode
@        the hand-off allows (SVC or HYP), MMU and data cache off.
@   out: never returns; probe_main ends the run through semihosting.
@   Records r0-r2, CPSR and the run address before anything is touched,
@   then runs on the probe's own stack inside its writable zone.
func_local probe_entry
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
endfunc probe_entry

@ ---------------------------------------------------------------------------
@ The expectation records: zero here, written by the host tool.
	.section .rodata.probe_expectations, "a", %progbits
	.balign 8
	.hidden probe_expectations
object probe_expectations
	.space	48 * 136
endobject probe_expectations

@ ---------------------------------------------------------------------------
	.section .text.probe_cpu, "ax", %progbits

@ u32 semihost_call(u32 operation, const void* argument)
@   in: r0 = semihosting operation, r1 = its argument block
@   out: r0 = the result; clobbers lr of the current mode only on a core that
@   would take the trap for real (QEMU answers it before the exception).
	.hidden semihost_call
func semihost_call
	push	{r4, lr}
	svc	0x123456
	pop	{r4, pc}
endfunc semihost_call

@ Single-register readers. Each: out r0 = the register; clobbers nothing else.
.macro reader name, insn:vararg
	.hidden \name
func \name
	\insn
	mov	pc, lr
endfunc \name
.endm

	reader read_cpsr,   mrs r0, cpsr
	reader read_midr,   read_cp15 r0, MIDR
	reader read_sctlr,  read_cp15 r0, SCTLR
	reader read_hsctlr, read_cp15 r0, HSCTLR
	reader read_dfar,   read_cp15 r0, DFAR
	reader read_hdfar,  read_cp15 r0, HDFAR
	reader read_ifar,   read_cp15 r0, IFAR

@ void install_fault_vectors(u32 in_hyp)
@   in: r0 = 1 to load HVBAR (running in HYP mode), 0 to load VBAR.
@   Only for cores with the security extensions (VBAR) or the
@   virtualisation extensions (HVBAR); the caller checks. Clobbers r1.
	.hidden install_fault_vectors
func install_fault_vectors
	adr	r1, probe_vectors
	cmp	r0, #0
	write_cp15 r1, HVBAR, ne
	write_cp15 r1, VBAR, eq
	.inst	0xf57ff06f		@ isb (ARMv7 only; so is this routine)
	mov	pc, lr
endfunc install_fault_vectors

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

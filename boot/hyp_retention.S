@ HYP mode retention: the boot core does its work in SVC mode but enters the
@ kernel in HYP mode again when it was entered there. Before it leaves HYP
@ mode, prepare_hyp_mode neutralises the HYP registers and installs
@ hyp_retention_vectors; from SVC mode a hypervisor call (HVC #0) then asks
@ for a new HYP vector base or for a branch in HYP mode.
@
@ Protocol at the HVC #0 (the immediate is not read):
@   r0 = 0 (hvc_code_load_hvbar), r1 = vector base: HVBAR = r1, r0 = 0
@   r0 = 1 (hvc_code_branch),     r1 = address: branch there in HYP mode
@   any other r0: no effect, r0 = 0x0badca11 (hvc_result_unhandled)
@ Every other register keeps its value.
@
@ Only cores with the virtualization extensions run anything here beyond the
@ mode test of prepare_hyp_mode, so ARMv7 instructions are fine.

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt

#include "include/arch/asm_macros.inc"

	.equ	HVC_CODE_LOAD_HVBAR, 0
	.equ	HVC_CODE_BRANCH, 1
	.equ	HVC_RESULT_UNHANDLED, 0x0badca11

	.section .text.boot_hyp, "ax", %progbits

@ prepare_hyp_mode: in HYP mode, put the HYP registers into a neutral state
@ and install hyp_retention_vectors; elsewhere do nothing.
@   in:        nothing
@   out:       r4 = the current mode value
@   clobbers:  r4, r7, flags
@   preserves: r0-r3 and every other register; uses no stack
func prepare_hyp_mode
	mrs	r4, cpsr
	and	r4, r4, #CPSR_MODE_MASK
	teq	r4, #CPSR_MODE_HYP
	movne	pc, lr
	adr	r7, hyp_retention_vectors
	write_cp15 r7, HVBAR
	@ No traps of PL1 and PL0 work, no stage 2, HYP MMU and caches off.
	mov	r7, #0
	write_cp15 r7, HCR
	write_cp15 r7, HCPTR
	write_cp15 r7, HSTR
	write_cp15 r7, HSCTLR
	@ Keep only the count of counters left to PL1.
	read_cp15 r7, HDCR
	and	r7, r7, #HDCR_HPMN_MASK
	write_cp15 r7, HDCR
	@ PL1 gets the CP15 barriers and none of the stricter execute rules.
	read_cp15 r7, SCTLR
	orr	r7, r7, #SCTLR_CP15BEN_BIT
	bic	r7, r7, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
	bic	r7, r7, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
	write_cp15 r7, SCTLR
	@ SVC mode reads the processor's own identification.
	read_cp15 r7, MIDR
	write_cp15 r7, VPIDR
	read_cp15 r7, MPIDR
	write_cp15 r7, VMPIDR
	@ With a GIC system-register interface, let PL1 use it and switch the
	@ virtual interface off.
	read_cp15 r7, ID_PFR1
	tst	r7, #ID_PFR1_GIC_MASK
	moveq	pc, lr
	read_cp15 r7, ICC_HSRE
	orr	r7, r7, #(ICC_HSRE_SRE_BIT | ICC_HSRE_ENABLE_BIT)
	write_cp15 r7, ICC_HSRE
	isb
	read_cp15 r7, ICC_HSRE
	tst	r7, #ICC_HSRE_SRE_BIT
	movne	r7, #0
	write_cp15 r7, ICH_HCR, ne
	mov	pc, lr
endfunc prepare_hyp_mode

@ hvc_load_hvbar: have HYP mode load a new vector base.
@   in:        r0 = vector base, 32-byte aligned
@   out:       r0 = 0
@   clobbers:  r1
@   preserves: every other register
func hvc_load_hvbar
	mov	r1, r0
	mov	r0, #HVC_CODE_LOAD_HVBAR
	hvc	#0
	mov	pc, lr
endfunc hvc_load_hvbar

@ hvc_branch_in_hyp: continue at an address in HYP mode.
@   in:  r0 = address
@   out: does not return; r0 = 1 and r1 = the address at the target
func hvc_branch_in_hyp
	mov	r1, r0
	mov	r0, #HVC_CODE_BRANCH
	hvc	#0
1:	b	1b
endfunc hvc_branch_in_hyp

@ hvc_dispatch: behind slot 5 of hyp_retention_vectors, in HYP mode.
@   in:  r0 = function code, r1 = its argument, as the caller left them
@   out: ERET with r0 = 0 or 0x0badca11, or a branch to r1 (code 1)
@   Every entry through slot 5 counts as a hypervisor call: with the traps
@   cleared by prepare_hyp_mode nothing else reaches it.
func_local hvc_dispatch
	cmp	r0, #HVC_CODE_BRANCH
	moveq	pc, r1				@ ELR_hyp and SPSR_hyp stay as set
	cmp	r0, #HVC_CODE_LOAD_HVBAR
	write_cp15 r1, HVBAR, eq		@ r0 is already 0
	movwne	r0, #:lower16:HVC_RESULT_UNHANDLED
	movtne	r0, #:upper16:HVC_RESULT_UNHANDLED
	eret
endfunc hvc_dispatch

@ hyp_retention_vectors: only the HYP trap (slot 5) is live; every other
@ exception ends in its own endless branch.
	.balign	32
func hyp_retention_vectors
	b	.				@ 0: not used
	b	.				@ 1: undefined instruction
	b	.				@ 2: hypervisor call in HYP mode
	b	.				@ 3: prefetch abort
	b	.				@ 4: data abort
	b	hvc_dispatch			@ 5: HYP trap
	b	.				@ 6: IRQ
	b	.				@ 7: FIQ
endfunc hyp_retention_vectors

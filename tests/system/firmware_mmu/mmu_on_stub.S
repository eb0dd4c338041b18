@ A boot loader that behaves like UEFI firmware towards uefi_boot_entry: it
@ turns its own MMU and caches on over an identity map, in the mode the core
@ reset into, and enters the image there. In HYP mode (virtualization=on)
@ that is the HYP MMU with long descriptors, as U-Boot leaves it; in SVC
@ mode the PL1 MMU with short-descriptor sections, as EDK2 leaves it.
@
@ Position independent. The test appends nothing: it patches the four words
@ at `handover` (r0, r1, r2 and the entry address) in the binary.
@ The SVC table (16 KiB) is built at `svc_table_offset` below the stub.

	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt

#include "include/arch/asm_macros.inc"

	.equ	RAM_GIB, 1			@ virt: RAM from 1 GiB
	.equ	SVC_TABLE_BELOW, 0x100000	@ 1 MiB below the stub, 16 KiB aligned
	.equ	SECTION_DEVICE, 0xc02		@ full access, strongly ordered
	.equ	SECTION_RAM, 0xc0e		@ full access, cacheable, bufferable

	.text
	.global	mmu_on_stub
mmu_on_stub:
	mrs	r0, cpsr
	and	r0, r0, #CPSR_MODE_MASK
	teq	r0, #CPSR_MODE_HYP
	bne	svc_mmu_on

@ HYP: four 1 GiB blocks, RAM normal write-back, the rest device memory.
	ldr	r0, =0x000004ff			@ attr0 normal WB, attr1 device
	write_cp15 r0, HMAIR0
	ldr	r0, =0x80803500			@ T0SZ 0, WB walks, inner shareable
	write_cp15 r0, HTCR
	adr	r0, hyp_table
	mov	r1, #0
	write_cp15_64 r0, r1, HTTBR_64
	write_cp15 r0, TLBIALLH
	dsb
	isb
	read_cp15 r0, HSCTLR
	orr	r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
	orr	r0, r0, #HSCTLR_I_BIT
	write_cp15 r0, HSCTLR
	isb
	b	enter

@ SVC: 4096 flat sections, the RAM GiB cacheable.
svc_mmu_on:
	adr	r0, mmu_on_stub
	sub	r0, r0, #SVC_TABLE_BELOW
	bic	r0, r0, #0x3f00
	bic	r0, r0, #0x00ff			@ 16 KiB aligned
	mov	r1, #0				@ section index
	ldr	r3, =SECTION_DEVICE
1:	mov	r2, r1, lsr #10			@ GiB of this section
	teq	r2, #RAM_GIB
	ldr	r2, =SECTION_RAM
	movne	r2, r3
	orr	r2, r2, r1, lsl #20
	str	r2, [r0, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #4096
	bne	1b
	write_cp15 r0, TTBR0
	mov	r1, #0
	write_cp15 r1, TTBCR			@ short descriptors, N = 0
	mvn	r1, #(DACR_ALL_MANAGER ^ 0xffffffff)
	write_cp15 r1, DACR
	write_cp15 r1, TLBIALL
	dsb
	isb
	read_cp15 r0, SCTLR
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	orr	r0, r0, #SCTLR_I_BIT
	write_cp15 r0, SCTLR
	isb

enter:
	adr	r3, handover
	ldm	r3, {r0, r1, r2, r3}
	bx	r3

	.ltorg

	.balign	32
hyp_table:					@ level 1, one block per GiB
	.word	0x00000445, 0			@ 0 GiB: device, AF, AP[1]
	.word	0x40000741, 0			@ 1 GiB: RAM, AF, inner shareable
	.word	0x80000445, 0
	.word	0xc0000445, 0

	.global	handover
handover:					@ patched by the test
	.word	0, 0, 0, 0

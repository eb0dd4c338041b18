@ boot_entry: where the image header's entry_branch lands, at offset 0x1000.
@
@ It runs on the bare processor before any memory can be trusted, so all it
@ keeps lives in registers:
@   r4  kernel address; bit 0 = caches_deferred (caches and MMU still off,
@       switched on at after_relocation). Kernel addresses are multiples of
@       0x8000, so the bit is free.
@   r5  firmware_caches, from overlap_check or uefi_boot_entry on: nonzero
@       when the firmware left its data cache on (see disable_v7)
@   r7  machine number
@   r8  device tree address (passed on unchanged, whatever it points to)
@   sp  boot stack top
@ The cache entries, hvc_load_hvbar, select_ram_start and place_self_copy
@ preserve r4, r7, r8 and sp; caches_clean_range also preserves r6 (the self-copy's
@ displacement); none preserves r2.
@
@ entry_mode_record: the SPSR of the mode the boot core runs in holds the
@ CPSR at entry; mode 0x1a there means it was entered in HYP mode. Nothing
@ takes an exception into that mode before it is read.
@
@ Legacy path: entry -> SVC mode (HYP retained) -> RAM start and kernel
@ address -> caches on or deferred -> self-copy if the kernel would overlap
@ -> fix-up, zero-data clear -> decompression -> clean, caches off ->
@ kernel (through HYP mode if entered there). uefi_boot_entry joins at
@ after_relocation.

	.syntax unified
	.arm
	@ The HYP-only steps need ARMv7 with the virtualization extensions;
	@ they run only on cores that entered in HYP mode.
	.arch armv7-a
	.arch_extension virt

#include "include/arch/asm_macros.inc"
#include "boot/svc_mode.inc"
#include "include/boot_layout.h"

	.equ	SEMIHOSTING_ENTER_SVC, 0x17
	.equ	RAM_START_GRANULE, 0xf8000000	@ 128 MiB
	.equ	COPY_GRANULE, 32

	.section .text.boot_entry, "ax", %progbits

@ boot_entry
@   in:  any mode, A32; r1 = machine number, r2 = boot data (device tree when
@        it begins with the magic); r0 not read
@   out: never returns; the kernel gets r0 = 0, r1, r2 as passed, MMU and
@        data cache off, in SVC mode with IRQ and FIQ masked, or in HYP mode
@        when entered there
func boot_entry
	mrs	r9, cpsr
	bl	prepare_hyp_mode		@ changes r4, r7 only
	mov	r7, r1
	mov	r8, r2
	tst	r9, #CPSR_MODE_USR_LOW_BITS
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	0x123456
1:	svc_value r0
	mrs	r1, cpsr
	and	r1, r1, #CPSR_MODE_MASK
	teq	r1, #CPSR_MODE_HYP
	msrne	cpsr_c, r0			@ mode and I, F; A as it was
	bne	2f
	leave_hyp_for_svc r0, r1
2:	msr	spsr_cxsf, r9			@ entry_mode_record

	@ RAM start: the running address rounded down to 128 MiB, checked
	@ against the device tree.
	mov	r0, pc
	and	r0, r0, #RAM_START_GRANULE
	adr	r2, head_relative_table
	ldr	r1, [r2]			@ stack_top_offset
	add	sp, r2, r1
	mov	r1, r8
	bl	select_ram_start
	add	r4, r0, #KERNEL_OFFSET

	@ Caches on now, unless the kernel lies above the running code but below
	@ defer_limit: the section table 16 KiB below the kernel could then fall
	@ on the image, its stack or its heap, so the caches go on only after
	@ the fix-up, once a self-copy has moved the image clear.
	ldr	r1, defer_limit_offset
defer_limit_pc:
	mov	r0, pc				@ defer_limit_reference
	add	r1, r0, r1			@ defer_limit
	cmp	r0, r4
	cmplo	r4, r1
	orrlo	r4, r4, #CACHES_DEFERRED
	blhs	caches_enable
	.set	defer_limit_reference, defer_limit_pc + 8
	.global defer_limit_reference

@ overlap_check: also where a self-copy starts over, with its own tables.
@ r5 = firmware_caches (see disable_v7) is 0 on this path: the caches are
@ the boot core's own, and the self-copy loop below uses r5.
	.global overlap_check
overlap_check:
	mov	r5, #0
	adr	r12, head_relative_table
	ldr	r0, [r12]			@ stack_top_offset
	add	sp, r12, r0
	ldr	r0, [r12, #4]			@ data_end_offset
	add	r10, r12, r0			@ end of the initialised data
	bl	read_unpacked_size
	@ place_self_copy makes the overlap test and, when the kernel reaches
	@ the image, picks the copy's place: 256-byte aligned, at least 0x801
	@ bytes past the kernel's end (above everything that still runs from
	@ here) and clear of the loader's tree or ATAGs and initrd. It halts
	@ when no such place fits.
	mov	r1, r0				@ unpacked size
	adr	r0, after_relocation
	mov	r2, sp				@ stack top
	stmdb	sp!, {r0, r2}			@ arguments 5 and 6
	bic	r0, r4, #CACHES_DEFERRED	@ kernel address
	mov	r2, r8				@ boot data
	adr	r3, overlap_check
	bic	r3, r3, #(COPY_GRANULE - 1)	@ source
	bl	place_self_copy
	add	sp, sp, #8
	movs	r9, r0				@ destination
	beq	after_relocation		@ 0: nothing overlaps

	adr	r11, overlap_check
	bic	r11, r11, #(COPY_GRANULE - 1)	@ source
	mrs	r0, spsr
	and	r0, r0, #CPSR_MODE_MASK
	teq	r0, #CPSR_MODE_HYP
	bne	3f
	@ Entered in HYP mode: the copy's retention vectors take over.
	ldr	r0, retention_vectors_offset
	adr	r1, retention_vectors_offset
	add	r0, r0, r1			@ hyp_retention_vectors
	sub	r0, r0, r11
	add	r0, r0, r9
	bl	hvc_load_hvbar
3:	sub	r0, r10, r11
	add	r0, r0, #(COPY_GRANULE - 1)
	bic	r0, r0, #(COPY_GRANULE - 1)	@ length; no zero data, stack, heap
	add	r1, r11, r0			@ source end
	add	r2, r9, r0			@ destination end
	@ Downwards: the destination lies above the source.
4:	ldmdb	r1!, {r0, r3, r5, r6, r9, r10, r12, lr}
	stmdb	r2!, {r0, r3, r5, r6, r9, r10, r12, lr}
	cmp	r1, r11
	bhi	4b
	sub	r6, r2, r11			@ displacement; r2 = destination
	mov	r0, r2
	add	r1, sp, r6			@ the copy's own stack top
	bl	caches_clean_range
@ self_copy_jump: the last block before the copy runs (named for the
@ instruction counter, which splits the boot there).
	.global self_copy_jump
self_copy_jump:
	adr	r0, overlap_check
	add	pc, r0, r6			@ start over in the copy

@ after_relocation: fix up the offset table, clear the zero data, unpack,
@ clean, and hand over.
	.global after_relocation
after_relocation:
	adr	r12, head_layout_table
	ldmia	r12, {r0, r1, r2, r3, r10}	@ self, zero start/end, table start/end
	subs	r0, r12, r0			@ displacement
	beq	6f
	add	r1, r1, r0
	add	r2, r2, r0
	add	r3, r3, r0
	add	r10, r10, r0
	bl	relocate_offset_table
	@ 16 bytes a step, the end tested after each: up to 15 bytes past the
	@ zero data's end land at the bottom of the unused stack.
6:	mov	r3, #0
	mov	r9, #0
	mov	r10, #0
	mov	r11, #0
7:	stmia	r1!, {r3, r9, r10, r11}
	cmp	r1, r2
	blo	7b
	tst	r4, #CACHES_DEFERRED
	bicne	r4, r4, #CACHES_DEFERRED
	blne	caches_enable

	mov	r0, r4				@ output
	mov	r1, sp				@ heap start: the stack top
	add	r2, sp, #TAVIK_BOOT_HEAP_SIZE	@ heap end
	mov	r3, r7				@ machine number
	bl	run_decompression		@ returns only on success

	bl	read_unpacked_size
	add	r1, r4, r0
	mov	r0, r4
	bl	caches_clean_range
	bl	caches_disable
	mrs	r0, spsr
	and	r0, r0, #CPSR_MODE_MASK
	teq	r0, #CPSR_MODE_HYP
	bne	jump_to_kernel
	@ Back to HYP mode for the kernel: from SVC mode the HVC below traps to
	@ slot 5 of handoff_vectors; still in HYP mode (firmware's HYP MMU on)
	@ the call inside hvc_load_hvbar already lands in slot 2.
	ldr	r0, handoff_vectors_offset
	adr	r1, handoff_vectors_offset
	add	r0, r0, r1			@ handoff_vectors
	bl	hvc_load_hvbar
	hvc	#0
8:	b	8b
endfunc boot_entry

@ read_unpacked_size: the kernel's unpacked length from unpacked_size_word,
@ which need not be aligned: four byte loads, low byte first.
@   out:      r0 = length
@   clobbers: r1, r2, flags
func_local read_unpacked_size
	adr	r2, size_word_offset
	ldr	r0, [r2]
	add	r2, r2, r0			@ unpacked_size_word
	ldrb	r0, [r2]
	ldrb	r1, [r2, #1]
	orr	r0, r0, r1, lsl #8
	ldrb	r1, [r2, #2]
	orr	r0, r0, r1, lsl #16
	ldrb	r1, [r2, #3]
	orr	r0, r0, r1, lsl #24
	mov	pc, lr
endfunc read_unpacked_size

@ relocate_offset_table: add the displacement to every word of the offset
@ table. Its own section, so that a test can run it without the rest of the
@ boot entry.
@   in:        r0 = displacement, r3 = table start, r10 = table end, above
@              the start (the table is never empty)
@   out:       r3 = r10
@   clobbers:  r9, flags
@   preserves: every other register; uses no stack
	.section .text.boot_relocate, "ax", %progbits
func relocate_offset_table
1:	ldr	r9, [r3]
	add	r9, r9, r0
	str	r9, [r3], #4
	cmp	r3, r10
	blo	1b
	mov	pc, lr
endfunc relocate_offset_table

	.section .text.boot_entry, "ax", %progbits

@ Distances from the word itself to code in other sections.
retention_vectors_offset:
	.word	hyp_retention_vectors - retention_vectors_offset
handoff_vectors_offset:
	.word	handoff_vectors - handoff_vectors_offset

@ HeadLayoutTable: link-time addresses, loaded together. Its own address
@ against the first word gives the displacement from the link address.
	.balign	4
object head_layout_table
	.word	head_layout_table		@ table_self
	.word	zero_data_start
	.word	zero_data_end
	.word	offset_table_start
	.word	offset_table_end
endobject head_layout_table

@ HeadRelativeTable: distances from a reference point, valid wherever the
@ image runs.
object head_relative_table
	.word	boot_stack_top - head_relative_table		@ stack_top_offset
	.word	image_data_end - head_relative_table		@ data_end_offset
defer_limit_offset:
	.word	defer_limit - defer_limit_reference		@ defer_limit_offset
size_word_offset:
	.word	unpacked_size_word - size_word_offset		@ size_word_offset
endobject head_relative_table

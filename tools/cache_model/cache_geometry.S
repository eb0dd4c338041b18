@ cache_geometry: reads the cache identification registers as the core
@ answers them and stops at `geometry_read`, where the cache model's rig
@ takes them from QEMU's register dump; then ends the run through
@ semihosting. Entered at its first byte by QEMU's loader, any core.
@   at geometry_read: r0 = MIDR, r1 = CTR; with the ARMv7 CTR layout also
@   r2 = CLIDR, r4-r7 = CCSIDR of level 1 data, level 1 instruction,
@   level 2 and level 3 (unified or data); 0 where not read

	.syntax unified
	.arm
	.arch armv7-a

	.equ	CTR_FORMAT_V7, 4
	.equ	SYS_EXIT, 0x18
	.equ	ADP_STOPPED_APPLICATION_EXIT, 0x20026

	.macro	ccsidr_of reg, selector
	mov	r3, #\selector
	mcr	p15, 2, r3, c0, c0, 0		@ CSSELR
	isb
	mrc	p15, 1, \reg, c0, c0, 0		@ CCSIDR
	.endm

	.global	_start
_start:
	mrc	p15, 0, r0, c0, c0, 0		@ MIDR
	mrc	p15, 0, r1, c0, c0, 1		@ CTR
	mov	r2, #0
	mov	r4, #0
	mov	r5, #0
	mov	r6, #0
	mov	r7, #0
	mov	r3, r1, lsr #29
	cmp	r3, #CTR_FORMAT_V7
	bne	geometry_read			@ older layout: no CLIDR
	mrc	p15, 1, r2, c0, c0, 1		@ CLIDR
	ccsidr_of r4, 0
	ccsidr_of r5, 1
	ccsidr_of r6, 2
	ccsidr_of r7, 4
	.global	geometry_read
geometry_read:
	mov	r0, #SYS_EXIT
	ldr	r1, =ADP_STOPPED_APPLICATION_EXIT
	svc	0x123456
	b	.

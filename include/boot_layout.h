/*
 * The boot core's layout values that its assembly and the C++ records share,
 * as plain defines (assembly takes this file through the preprocessor).
 *
 * The boot stack and heap sizes come from the build: CMake's
 * TAVIK_BOOT_STACK_SIZE and TAVIK_BOOT_HEAP_SIZE reach the compilers under
 * those names and the linker script as BOOT_STACK_SIZE and BOOT_HEAP_SIZE
 * (--defsym), so all three read one value.
 */
#ifndef TAVIK_BOOT_LAYOUT_H
#define TAVIK_BOOT_LAYOUT_H

#if !defined(TAVIK_BOOT_STACK_SIZE) || !defined(TAVIK_BOOT_HEAP_SIZE)
#error "TAVIK_BOOT_STACK_SIZE and TAVIK_BOOT_HEAP_SIZE come from the build (cmake/tavik.cmake)"
#endif

/* The kernel address above the RAM start. */
#define KERNEL_OFFSET		0x8000
/* The first-level section table: 16 KiB right below the kernel address. */
#define SECTION_TABLE_SIZE	0x4000
/* Bit 0 of r4, the kernel address: caches and MMU still off, switched on
 * after the fix-up. Kernel addresses are multiples of 0x8000. */
#define CACHES_DEFERRED		1

#if !defined(__ASSEMBLER__)
static_assert((KERNEL_OFFSET & CACHES_DEFERRED) == 0, "caches_deferred must be a free bit");
static_assert(SECTION_TABLE_SIZE <= KERNEL_OFFSET, "the section table lies above the RAM start");
static_assert((TAVIK_BOOT_STACK_SIZE & 7) == 0 && (TAVIK_BOOT_HEAP_SIZE & 3) == 0,
              "the stack top must stay 8-byte aligned, the heap word aligned");
#endif

#endif

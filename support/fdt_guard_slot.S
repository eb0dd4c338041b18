// bind_fdt_stack_guard: points libfdt's GOT slot for __stack_chk_guard at the
// canary where the image runs now (see stack_guard.hpp for why).
//
// The linker gives the image exactly one GOT slot besides global_offset_table:
// the one that libfdt's canary loads use. Its offset from the GOT base is the
// link-time constant __stack_chk_guard(GOT); the GOT base and the canary are
// found relative to the program counter, so the routine works at any address
// and before any fix-up.
//
// In:  nothing.
// Out: the slot holds the run-time address of __stack_chk_guard.
// Clobbers r0-r2; uses no stack; preserves every other register.

#include "include/arch/asm_macros.inc"

        .syntax unified
        .arm
        .section .text.fdt_guard_slot, "ax", %progbits
        .balign 4
        .hidden bind_fdt_stack_guard
func bind_fdt_stack_guard
        ldr     r0, .Lgot_base_offset
        ldr     r1, .Lslot_offset
        ldr     r2, .Lguard_offset
.Lgot_base_pc:
        add     r0, pc, r0              @ r0 = run-time GOT base
.Lguard_pc:
        add     r2, pc, r2              @ r2 = run-time address of the canary
        str     r2, [r0, r1]
        mov     pc, lr

.Lgot_base_offset:
        .word   _GLOBAL_OFFSET_TABLE_ - (.Lgot_base_pc + 8)
.Lslot_offset:
        .word   __stack_chk_guard(GOT)
.Lguard_offset:
        .word   __stack_chk_guard - (.Lguard_pc + 8)
endfunc bind_fdt_stack_guard

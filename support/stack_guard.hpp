// The stack-protector canary that libfdt checks, and the one place that makes
// libfdt find it wherever the image runs.
//
// Debian's libfdt is built position independent with the stack protector: it
// loads the address of __stack_chk_guard from a GOT slot that the linker fills
// with the link-time address. The boot core's RAM-start selection and the
// UEFI stub both call libfdt before anything has fixed up an address (and the
// boot core's fix-up adjusts only the ten slots of global_offset_table), so
// each of them calls bind_fdt_stack_guard first.
#pragma once
#include "support/support_symbol.hpp"
#include "include/types.hpp"

extern "C" {
extern u32 SUPPORT_SYMBOL(__stack_chk_guard);
// Called by stack-protected code when the canary was overwritten.
[[noreturn]] void SUPPORT_SYMBOL(__stack_chk_fail)();
#if defined(TAVIK_IMAGE)
// Stores the run-time address of __stack_chk_guard into its GOT slot.
// Needs no stack; clobbers r0-r2 only. Safe to call any number of times.
void bind_fdt_stack_guard();
#else
// Test builds link libfdt against the C library's canary, and the dynamic
// linker has filled the slot already.
inline void bind_fdt_stack_guard() {}
#endif
}

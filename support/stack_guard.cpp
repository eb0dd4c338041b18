// The canary word and the stack-protector failure hook. The canary sits in
// the initialised data, so a PE loader and a legacy loader both find it in
// place; its value is arbitrary but holds a zero byte, which stops string
// over-runs that copy up to a NUL from reproducing it.
#include "support/stack_guard.hpp"
#include "include/halt.hpp"

extern "C" {

constinit u32 SUPPORT_SYMBOL(__stack_chk_guard) = 0x7a3c00e5;

void SUPPORT_SYMBOL(__stack_chk_fail)() { on_stack_guard_failure(); }

}  // extern "C"

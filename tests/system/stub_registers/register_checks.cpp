// Calls the stub's register reads and prints one "name=0x........" line per
// value through semihosting, then exits QEMU with 0. The test judges the
// values against what it knows of the emulated processor. Toggling SCTLR.I
// (and HSCTLR.I in HYP mode), which has no effect on a processor without
// modelled caches, shows that each read follows its own register.
#include <stdint.h>

#include "include/arch/processor.h"
#include "uefi/handoff/cpu_registers.hpp"

#pragma GCC visibility push(hidden)

extern "C" {
u32 semihost(u32 operation, const void* argument);
void write_sctlr(u32 value);
void write_hsctlr(u32 value);
[[noreturn]] void harness_main();
}

namespace {

constexpr u32 semihost_write0 = 0x04;
constexpr u32 semihost_exit_extended = 0x20;
constexpr u32 exit_application = 0x20026;

void report(const char* name, u32 value) {
  semihost(semihost_write0, name);
  char text[13] = {'=', '0', 'x'};
  for (int i = 0; i < 8; ++i) text[3 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 15];
  text[11] = '\n';
  text[12] = 0;
  semihost(semihost_write0, text);
}

}  // namespace

void harness_main() {
  const u32 cpsr = read_cpsr();
  report("cpsr", cpsr);
  const u32 sctlr = read_sctlr();
  report("sctlr", sctlr);
  write_sctlr(sctlr ^ arch::sctlr_i_bit);
  report("sctlr_toggled", read_sctlr());
  write_sctlr(sctlr);
  if ((cpsr & arch::cpsr_mode_mask) == arch::cpsr_mode_hyp) {
    const u32 hsctlr = read_hsctlr();
    report("hsctlr", hsctlr);
    write_hsctlr(hsctlr ^ arch::hsctlr_i_bit);
    report("hsctlr_toggled", read_hsctlr());
    report("sctlr_while_hsctlr_toggled", read_sctlr());
    write_hsctlr(hsctlr);
  }
  report("id_mmfr0", read_id_mmfr0());
  const u32 block[2] = {exit_application, 0};
  semihost(semihost_exit_extended, block);
  for (;;) {
  }
}

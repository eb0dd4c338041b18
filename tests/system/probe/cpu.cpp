#include "cpu.hpp"

#pragma GCC visibility push(hidden)

const char* mode_name(u32 cpsr) {
  switch (cpsr & cpsr_bits::mode_mask) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1a: return "hyp";
    case 0x1b: return "und";
    case 0x1f: return "sys";
    default: return "unknown";
  }
}

bool has_cpuid_scheme(u32 midr) { return ((midr >> 16) & 0xf) == 0xf; }

#pragma GCC visibility pop

#include "tests/system/probe/cpu.hpp"

#pragma GCC visibility push(hidden)

const char* mode_name(arch::Cpsr cpsr) {
  using arch::ProcessorMode;
  switch (cpsr.mode()) {
    case ProcessorMode::user: return "usr";
    case ProcessorMode::fiq: return "fiq";
    case ProcessorMode::irq: return "irq";
    case ProcessorMode::supervisor: return "svc";
    case ProcessorMode::monitor: return "mon";
    case ProcessorMode::abort: return "abt";
    case ProcessorMode::hyp: return "hyp";
    case ProcessorMode::undefined: return "und";
    case ProcessorMode::system: return "sys";
  }
  return "unknown";
}

#pragma GCC visibility pop
